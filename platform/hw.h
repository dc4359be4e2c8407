// Register access of the target code: the calls it makes, and nothing else.
// Each build puts its own variant of this header first on the include path
// and defines the calls there: platform/win32/platform/hw.h for the box (one
// volatile access each), host/seam/platform/hw.h for the simulated box.
// Target code never dereferences a hardware address itself.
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
