// The simulated box's register access, the host build's variant of
// platform/hw.h (this directory comes first on every host target's include
// path). HwWrite32, HwRead8 and HwWrite8 land in the host layer
// (host/nand_bus.cpp, host/ceddk.cpp); HwRead32 has a fast path here.
//
// The status polls of the target's waits are almost every register access of
// an update (about 2,000 a page program, 20,000 an erase). The simulated
// controller grants the polls that are sure to read 0 (sim/quiet_polls.h),
// and they are answered here, inline in the waiting loop, without a call.
// Each such poll still happens, in the same order, and is counted: `left`
// goes down by one on every poll, in whichever file it is made. Any other
// access, and any poll the grant does not cover, goes to the bus
// (HwRead32Bus), which ends or hands out grants.
//
// The grant is reached through a constant pointer so that the loop addresses
// `left` off a register: the processor then forwards one poll's store to the
// next poll's load quickly, where an absolute address made each poll more
// than twice as slow on the build machine.
//
// The target code is compiled with this directory and its own headers only on
// its include path, so it cannot name anything of host/ or sim/; the grant's
// record is reached from here by its place in the source tree.
#ifndef PLATFORM_HW_H
#define PLATFORM_HW_H

#include "platform/ce.h"
#include "../../../sim/quiet_polls.h"

DWORD HwRead32Bus(DWORD dwUncachedAddress);
extern SimQuietPolls *const g_hwQuietPolls;

inline DWORD HwRead32(DWORD dwUncachedAddress) {
  SimQuietPolls &grant = *g_hwQuietPolls;
  if (dwUncachedAddress == grant.address && grant.left != 0) {
    grant.left = grant.left - 1;
    return 0;
  }
  return HwRead32Bus(dwUncachedAddress);
}

void HwWrite32(DWORD dwUncachedAddress, DWORD dwValue);
BYTE HwRead8(volatile BYTE *pRegister);
void HwWrite8(volatile BYTE *pRegister, BYTE bValue);

#endif  // PLATFORM_HW_H
