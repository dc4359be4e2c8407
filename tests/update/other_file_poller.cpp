// A status poller in a file of its own: platform/hw.h gives each file its own
// copy of the controller's grant of quiet polls, and poll_batching_test.cpp
// polls from two files in turn.
#include "platform/hw.h"

void PollFromAnotherFile(DWORD dwUncachedAddress, unsigned count) {
  for (unsigned i = 0; i < count; ++i) (void)HwRead32(dwUncachedAddress);
}
