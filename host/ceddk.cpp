// The device-driver kit calls of the simulated box, as far as the box uses
// them: the LCD's bus address is translated and its register window mapped.
// The mapping is a host page with no access rights, so a stray dereference
// by the program traps; register accesses through platform/hw.h are
// dispatched to the LCD model.
#include <sys/mman.h>

#include <cstdio>
#include <vector>

#include "host/box.h"
#include "host/panel.h"
#include "host/panel_internal.h"
#include "platform/ce.h"
#include "platform/hw.h"

namespace host {
namespace {

constexpr INTERFACE_TYPE kLcdInterfaceType = static_cast<INTERFACE_TYPE>(16);
constexpr ULONG kLcdBusNumber = 2;

enum class Access { kRead, kWrite };

// The LCD register an address inside the live window reaches, or -1 (with a
// bus fault counted) when the address is outside it. Called with the lock held.
long RegisterOffset(PanelState &p, volatile BYTE *reg) {
  auto *base = static_cast<volatile BYTE *>(p.windowBase);
  if (base == nullptr || reg < base || reg >= base + kLcdWindowSize) {
    ++p.busFaults;
    std::fprintf(stderr, "box: LCD register access at %p outside the mapped window\n",
                 static_cast<void *>(const_cast<BYTE *>(reg)));
    return -1;
  }
  return reg - base;
}

}  // namespace

void ShutdownLcdWindows() {
  PanelState &p = ThePanel();
  std::lock_guard<std::mutex> lock(p.mu);
  if (p.windowBase) munmap(p.windowBase, kLcdWindowSize);
  p.windowBase = nullptr;
}

}  // namespace host

BOOL HalTranslateBusAddress(INTERFACE_TYPE InterfaceType, ULONG BusNumber, PHYSICAL_ADDRESS BusAddress,
                            PULONG AddressSpace, PPHYSICAL_ADDRESS TranslatedAddress) {
  host::PanelState &p = host::ThePanel();
  std::lock_guard<std::mutex> lock(p.mu);
  ++p.translateCalls;
  if (p.config.translateFails) {
    SetLastError(p.config.translateError);
    return FALSE;
  }
  // The platform knows one device on this bus: the LCD's register block at bus address 0.
  if (InterfaceType != host::kLcdInterfaceType || BusNumber != host::kLcdBusNumber ||
      BusAddress.QuadPart != 0 || AddressSpace == nullptr || *AddressSpace != 0 ||
      TranslatedAddress == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TranslatedAddress->QuadPart = static_cast<LONGLONG>(host::kLcdPhysAddress);
  return TRUE;
}

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, ULONG NumberOfBytes, BOOLEAN) {
  host::PanelState &p = host::ThePanel();
  std::lock_guard<std::mutex> lock(p.mu);
  ++p.mapCalls;
  if (p.config.mapFails) return nullptr;
  if (static_cast<uint64_t>(PhysicalAddress.QuadPart) != host::kLcdPhysAddress || NumberOfBytes == 0 ||
      NumberOfBytes > host::kLcdWindowSize || p.windowBase != nullptr || !p.lcd)
    return nullptr;  // only the LCD's window exists, and it is mapped once at a time
  void *page = mmap(nullptr, host::kLcdWindowSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return nullptr;
  p.windowBase = page;
  return page;
}

void MmUnmapIoSpace(PVOID BaseAddress, ULONG) {
  host::PanelState &p = host::ThePanel();
  std::lock_guard<std::mutex> lock(p.mu);
  ++p.unmapCalls;
  if (BaseAddress == nullptr || BaseAddress != p.windowBase) {
    ++p.busFaults;
    std::fprintf(stderr, "box: MmUnmapIoSpace of %p, which is not a mapped window\n", BaseAddress);
    return;
  }
  munmap(p.windowBase, host::kLcdWindowSize);
  p.windowBase = nullptr;
}

BYTE HwRead8(volatile BYTE *pRegister) {
  host::PanelState &p = host::ThePanel();
  BYTE value = 0xFF;  // an open bus reads all ones
  {
    std::lock_guard<std::mutex> lock(p.mu);
    long reg = host::RegisterOffset(p, pRegister);
    if (reg >= 0) {
      ++p.registerAccesses;
      if (reg == 0) value = p.lcd->ReadStatus();
    }
  }
  host::Clock().AdvanceNs(host::kLcdBusAccessNs);
  return value;
}

void HwWrite8(volatile BYTE *pRegister, BYTE bValue) {
  host::PanelState &p = host::ThePanel();
  bool reached = false;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    long reg = host::RegisterOffset(p, pRegister);
    if (reg >= 0) {
      ++p.registerAccesses;
      reached = true;
      if (reg == 0)
        p.lcd->WriteInstruction(bValue);
      else if (reg == 1)
        p.lcd->WriteData(bValue);
    }
  }
  host::Clock().AdvanceNs(host::kLcdBusAccessNs);
  if (reached) host::NotifyPanel();
}
