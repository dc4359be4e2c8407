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
// are sure to read 0 (sim/quiet_polls.h), and they are answered here, inline
// in the waiting loop, without a call. Each such poll still happens, in the
// same order, and is counted: `left` goes down by one on every poll, in
// whichever file it is made. Any other access, and any poll the grant does
// not cover, goes to the bus (HwRead32Bus), which ends or hands out grants.
//
// The grant is reached through a constant pointer so that the loop addresses
// `left` off a register: the processor then forwards one poll's store to the
// next poll's load quickly, where an absolute address made each poll more
// than twice as slow on the build machine.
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

#endif  // PLATFORM_HW_H
