// The box's buses on the Windows side: the NAND controller and its flash
// window at their uncached addresses, the LCD's register window through the
// device-driver kit's calls, and the control library's four-digit display.
// Each drives the same models (sim/) as the Linux box, at the same cost.
#include "platform/hw.h"
#include "winbox/layer.h"
#include "winbox/live.h"

namespace winbox {
namespace {

constexpr DWORD kSegmentMask = 0xE0000000u;
constexpr DWORD kUncachedSegment = 0xA0000000u;
constexpr DWORD kPhysMask = 0x1FFFFFFFu;

// The LCD: bus address 0 of interface type 16, bus 2, translated to this
// physical address; its window is a page that traps when touched directly.
constexpr INTERFACE_TYPE kLcdInterfaceType = static_cast<INTERFACE_TYPE>(16);
constexpr ULONG kLcdBusNumber = 2;
constexpr uint64_t kLcdPhysAddress = 0x1A000000u;
constexpr uint32_t kLcdWindowSize = 4096;
constexpr uint64_t kLcdBusAccessNs = 1000;
void *g_lcdWindow = nullptr;

// The LCD register an address in the live window reaches, or -1.
long LcdRegister(volatile BYTE *reg) {
  auto *base = static_cast<volatile BYTE *>(g_lcdWindow);
  if (base == nullptr || reg < base || reg >= base + kLcdWindowSize) return -1;
  return reg - base;
}

}  // namespace
}  // namespace winbox

DWORD HwRead32(DWORD dwUncachedAddress) {
  winbox::NoteNandDriver();
  winbox::Box &b = winbox::TheBox();
  if ((dwUncachedAddress & winbox::kSegmentMask) != winbox::kUncachedSegment)
    b.protocol.Add("read at 0x%08lX: not an uncached address (physical | 0xA0000000)", dwUncachedAddress);
  return b.nand.Read32(dwUncachedAddress & winbox::kPhysMask);
}

void HwWrite32(DWORD dwUncachedAddress, DWORD dwValue) {
  winbox::NoteNandDriver();
  winbox::Box &b = winbox::TheBox();
  if ((dwUncachedAddress & winbox::kSegmentMask) != winbox::kUncachedSegment)
    b.protocol.Add("write at 0x%08lX: not an uncached address (physical | 0xA0000000)", dwUncachedAddress);
  b.nand.Write32(dwUncachedAddress & winbox::kPhysMask, dwValue);
}

extern "C" BOOL HalTranslateBusAddress(INTERFACE_TYPE InterfaceType, ULONG BusNumber,
                                       PHYSICAL_ADDRESS BusAddress, PULONG AddressSpace,
                                       PPHYSICAL_ADDRESS TranslatedAddress) {
  if (InterfaceType != winbox::kLcdInterfaceType || BusNumber != winbox::kLcdBusNumber ||
      BusAddress.QuadPart != 0 || AddressSpace == nullptr || *AddressSpace != 0 ||
      TranslatedAddress == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TranslatedAddress->QuadPart = static_cast<LONGLONG>(winbox::kLcdPhysAddress);
  return TRUE;
}

extern "C" PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, ULONG NumberOfBytes, BOOLEAN) {
  if (static_cast<uint64_t>(PhysicalAddress.QuadPart) != winbox::kLcdPhysAddress || NumberOfBytes == 0 ||
      NumberOfBytes > winbox::kLcdWindowSize || winbox::g_lcdWindow != nullptr)
    return nullptr;  // only the LCD's window exists, and it is mapped once at a time
  winbox::g_lcdWindow =
      VirtualAlloc(nullptr, winbox::kLcdWindowSize, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
  return winbox::g_lcdWindow;
}

extern "C" void MmUnmapIoSpace(PVOID BaseAddress, ULONG) {
  if (BaseAddress == nullptr || BaseAddress != winbox::g_lcdWindow) return;
  VirtualFree(winbox::g_lcdWindow, 0, MEM_RELEASE);
  winbox::g_lcdWindow = nullptr;
}

BYTE HwRead8(volatile BYTE *pRegister) {
  winbox::Box &b = winbox::TheBox();
  BYTE value = 0xFF;  // an open bus reads all ones
  EnterCriticalSection(&b.panelLock);
  if (winbox::LcdRegister(pRegister) == 0) value = b.lcd->ReadStatus();
  LeaveCriticalSection(&b.panelLock);
  winbox::Clock().AdvanceNs(winbox::kLcdBusAccessNs);
  return value;
}

void HwWrite8(volatile BYTE *pRegister, BYTE bValue) {
  winbox::Box &b = winbox::TheBox();
  EnterCriticalSection(&b.panelLock);
  const long reg = winbox::LcdRegister(pRegister);
  if (reg == 0)
    b.lcd->WriteInstruction(bValue);
  else if (reg == 1)
    b.lcd->WriteData(bValue);
  // What the LCD shows, when that changed.
  static std::string shown;
  const std::string now = std::string(b.lcd->DisplayOn() ? "1 " : "0 ") + b.lcd->VisibleText();
  const bool changed = now != shown;
  shown = now;
  LeaveCriticalSection(&b.panelLock);
  if (changed) winbox::LiveText('L', winbox::Clock().NowMs(), "", now);
  winbox::Clock().AdvanceNs(winbox::kLcdBusAccessNs);
}

// The control library's export 123: four pattern bytes, leftmost digit first.
DWORD QvCtrlShowSegments(DWORD dwDigit0, DWORD dwDigit1, DWORD dwDigit2, DWORD dwDigit3) {
  winbox::Box &b = winbox::TheBox();
  EnterCriticalSection(&b.panelLock);
  b.display.Show({static_cast<uint8_t>(dwDigit0), static_cast<uint8_t>(dwDigit1),
                  static_cast<uint8_t>(dwDigit2), static_cast<uint8_t>(dwDigit3)});
  const std::string shown = b.display.Text(), art = b.display.Art();
  LeaveCriticalSection(&b.panelLock);
  winbox::LiveText('A', winbox::Clock().NowMs(), "", art);
  winbox::LiveText('D', winbox::Clock().NowMs(), "", shown);
  return 0;
}
