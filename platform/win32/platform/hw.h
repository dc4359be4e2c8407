// The box build's register access: one volatile access each, at the address
// the target code gives (the processor's unmapped uncached segment for the
// NAND controller and flash window, the mapped window for the LCD).
#ifndef PLATFORM_HW_H
#define PLATFORM_HW_H

#include "platform/ce.h"

inline DWORD HwRead32(DWORD dwUncachedAddress) {
  return *reinterpret_cast<volatile DWORD *>(static_cast<ULONG_PTR>(dwUncachedAddress));
}

inline void HwWrite32(DWORD dwUncachedAddress, DWORD dwValue) {
  *reinterpret_cast<volatile DWORD *>(static_cast<ULONG_PTR>(dwUncachedAddress)) = dwValue;
}

inline BYTE HwRead8(volatile BYTE *pRegister) {
  return *pRegister;
}

inline void HwWrite8(volatile BYTE *pRegister, BYTE bValue) {
  *pRegister = bValue;
}

#endif  // PLATFORM_HW_H
