// The device-driver kit's bus types and calls that reach the front-panel LCD,
// and the maker's control library: declared alike for the host build
// (platform/ce.h) and the box build (platform/win32/platform/ce.h), which
// include this after their own base types.
#ifndef PLATFORM_CE_DDK_H
#define PLATFORM_CE_DDK_H

#include "platform/ce.h"  // the base types; ce.h includes this header in its place

// ---- device-driver kit (CEDDK) ----------------------------------------------
typedef enum _INTERFACE_TYPE {
  InterfaceTypeUndefined = -1,
  Internal,
  Isa,
  Eisa,
  MicroChannel,
  TurboChannel,
  PCIBus,
  VMEBus,
  NuBus,
  PCMCIABus,
  CBus,
  MPIBus,
  MPSABus,
  ProcessorInternal,
  InternalPowerBus,
  PNPISABus,
  PNPBus,
  MaximumInterfaceType
} INTERFACE_TYPE;
extern "C" BOOL HalTranslateBusAddress(INTERFACE_TYPE InterfaceType, ULONG BusNumber,
                                       PHYSICAL_ADDRESS BusAddress, PULONG AddressSpace,
                                       PPHYSICAL_ADDRESS TranslatedAddress);
extern "C" PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, ULONG NumberOfBytes, BOOLEAN CacheEnable);
extern "C" void MmUnmapIoSpace(PVOID BaseAddress, ULONG NumberOfBytes);

// ---- the maker's control library QV_Ctrl ------------------------------------
// Export ordinal 123: shows four segment patterns on the four-digit display,
// leftmost digit first. Its result carries no meaning.
DWORD QvCtrlShowSegments(DWORD dwDigit0, DWORD dwDigit1, DWORD dwDigit2, DWORD dwDigit3);

#endif  // PLATFORM_CE_DDK_H
