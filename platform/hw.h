// Register access of the target code. On the box each call is one volatile
// access at the given (uncached) address; on Linux the host layer dispatches
// it to the simulated hardware. Target code never dereferences a hardware
// address itself.
#ifndef PLATFORM_HW_H
#define PLATFORM_HW_H

#include "platform/ce.h"

// 32-bit loads and stores at an uncached address of the processor's unmapped
// uncached segment (physical address | 0xA0000000): the NAND controller's
// registers and the flash window.
DWORD HwRead32(DWORD dwUncachedAddress);
void HwWrite32(DWORD dwUncachedAddress, DWORD dwValue);

// Byte accesses through a pointer that MmMapIoSpace returned (the LCD).
BYTE HwRead8(volatile BYTE *pRegister);
void HwWrite8(volatile BYTE *pRegister, BYTE bValue);

#endif  // PLATFORM_HW_H
