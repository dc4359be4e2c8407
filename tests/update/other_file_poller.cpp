// A status poller in a file of its own: platform/hw.h answers quiet polls
// inline in every file that includes it, and poll_batching_test.cpp polls
// from two files in turn.
#include "platform/hw.h"

void PollFromAnotherFile(DWORD dwUncachedAddress, unsigned count) {
  for (unsigned i = 0; i < count; ++i) (void)HwRead32(dwUncachedAddress);
}
