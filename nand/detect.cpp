// Flash start-up: checks the controller's NAND configuration, computes the
// flash window, identifies the part by its ID word and loads (or creates) the
// InfoBlock.
#include "nand/nand.h"
#include "platform/hw.h"

namespace {

const DWORD kConfigNand = 0x1u;
const DWORD kConfigTypeMask = 0x18u;
const DWORD kConfigTypeNand = 0x10u;
const DWORD kWindowSize = 0x800000u;
const DWORD kUncached = 0xA0000000u;

struct KnownPart {
  DWORD dwIdMask;
  DWORD dwId;
  const char *pszName;
  DWORD dwFlags;
};

// Tested in this order; an ID that matches none is taken as an 8-bit 64 MB part.
const KnownPart kKnownParts[] = {
    {0x00FF00FFu, 0x005500ECu, "Samsung K9F5616U0C, 16bit, 32MB\r\n", 0},
    {0x0000FFFFu, 0x00007620u, "ST NAND512W3A, 8bit, 64MB\r\n", NAND_FLAG_8BIT | NAND_FLAG_64MB},
    {0x0000FFFFu, 0x000076ADu, "Hynix, 8bit, 64MB\r\n", NAND_FLAG_8BIT | NAND_FLAG_64MB},
};

}  // namespace

DWORD InitNandFlash(BYTE *pBuffer, DWORD dwBufferPhys) {
  g_dwNandTimeouts = 0;
  DWORD dwConfig = HwRead32(NFC_CONFIG);
  if (!(dwConfig & kConfigNand)) return 0;
  if ((dwConfig & kConfigTypeMask) != kConfigTypeNand) return 0;

  g_pFlashWindow = (HwRead32(NFC_WINDOW_BASE) + ((dwConfig >> 5) & 0xFu) * kWindowSize) | kUncached;

  HwWrite32(NFC_COMMAND, NFC_CMD_READ_ID);
  DWORD dwId = HwRead32(g_pFlashWindow);

  const char *pszName = "Unknown device, assuming 8bit 64MB\r\n";
  DWORD dwFlags = NAND_FLAG_8BIT | NAND_FLAG_64MB;
  for (DWORD i = 0; i < sizeof(kKnownParts) / sizeof(kKnownParts[0]); ++i) {
    const KnownPart &part = kKnownParts[i];
    if ((dwId & part.dwIdMask) == part.dwId) {
      pszName = part.pszName;
      dwFlags = part.dwFlags;
      break;
    }
  }
  FlashLog(pszName);
  g_dwNandFlags = (g_dwNandFlags & ~(NAND_FLAG_8BIT | NAND_FLAG_64MB)) | dwFlags;

  if (!LoadInfoBlock(pBuffer, dwBufferPhys)) {
    FlashLog("No InfoBlock found - creating one\r\n");
    CreateInfoBlock(pBuffer, dwBufferPhys);
  }
  return 1;
}
