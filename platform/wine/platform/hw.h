// Register access of the box program's Windows build: each access is a call
// into the Windows-side layer (winbox/), which drives the simulated NAND
// controller and LCD (sim/) as the Linux box does.
#ifndef PLATFORM_HW_H
#define PLATFORM_HW_H

#include "platform/ce.h"

DWORD HwRead32(DWORD dwUncachedAddress);
void HwWrite32(DWORD dwUncachedAddress, DWORD dwValue);
BYTE HwRead8(volatile BYTE *pRegister);
void HwWrite8(volatile BYTE *pRegister, BYTE bValue);

#endif  // PLATFORM_HW_H
