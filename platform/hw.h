// Register access of the target code. On the box each call is one volatile
// access at the given (uncached) address; on Linux the host layer dispatches
// it to the simulated hardware. Target code never dereferences a hardware
// address itself.
#ifndef PLATFORM_HW_H
#define PLATFORM_HW_H

#include "platform/ce.h"
#include "sim/quiet_polls.h"

// 32-bit loads and stores at an uncached address of the processor's unmapped
// uncached segment (physical address | 0xA0000000): the NAND controller's
// registers and the flash window. HwRead32 is defined inline below.
void HwWrite32(DWORD dwUncachedAddress, DWORD dwValue);

// Byte accesses through a pointer that MmMapIoSpace returned (the LCD).
BYTE HwRead8(volatile BYTE *pRegister);
void HwWrite8(volatile BYTE *pRegister, BYTE bValue);

// ---- host build: the status polls of the target's waits --------------------
// They are almost every register access of an update (about 2,000 a page
// program, 20,000 an erase). The simulated controller grants the polls that
// are sure to read 0 (sim/quiet_polls.h); this file's copy of the grant
// answers them here, inline in the waiting loop, without a call. Each such
// poll still happens, in the same order, and is counted: `left` is written
// back on every poll. Any other access, and any poll the copy does not
// cover (the grant has ended, or another file took it over), goes to the
// bus (HwRead32Bus), which also hands out the next grant.

struct HwRead32Answer {
  DWORD dwValue;       // what the register read
  DWORD dwQuietPolls;  // polls of the same register granted after this one
  DWORD dwGrant;       // the grant's number
};
HwRead32Answer HwRead32Bus(DWORD dwUncachedAddress);
extern SimQuietPolls g_hwQuietPolls;

namespace {
struct HwQuietCopy {
  DWORD dwLeft;
  DWORD dwGrant;
};
HwQuietCopy s_hwQuietCopy;
}  // namespace

inline DWORD HwRead32(DWORD dwUncachedAddress) {
  if (s_hwQuietCopy.dwGrant == g_hwQuietPolls.grant && dwUncachedAddress == g_hwQuietPolls.address &&
      s_hwQuietCopy.dwLeft != 0) {
    g_hwQuietPolls.left = --s_hwQuietCopy.dwLeft;
    return 0;
  }
  const HwRead32Answer answer = HwRead32Bus(dwUncachedAddress);
  s_hwQuietCopy.dwLeft = answer.dwQuietPolls;
  s_hwQuietCopy.dwGrant = answer.dwGrant;
  return answer.dwValue;
}

#endif  // PLATFORM_HW_H
