// Flash layer state shared by every operation of the flash layer.
#include "nand/nand.h"

DWORD g_pFlashWindow = 0;
DWORD g_dwNandFlags = 0;
DWORD g_dwInfoBlockAddress = 0;
// Callers compare it before and after an operation to tell a timeout from a failed status.
DWORD g_dwNandTimeouts = 0;

DWORD GetInfoBlockAddress(void) { return g_dwInfoBlockAddress; }

void DisableBadBlockCheck(void) {
  // IsBadBlock then reports every block as good, so scans and EraseBlock no longer pass over
  // marked blocks.
  g_dwNandFlags |= NAND_FLAG_NO_BADBLOCK;
  FlashLog("WARNING: Bad block detection disabled\r\n");
}

DWORD NandDeviceSize(void) { return (g_dwNandFlags & NAND_FLAG_64MB) ? NAND_SIZE_64MB : NAND_SIZE_32MB; }

DWORD NandCommand(DWORD dwCommand) {
  return (g_dwNandFlags & NAND_FLAG_64MB) ? (dwCommand | NFC_CMD_64MB) : dwCommand;
}
