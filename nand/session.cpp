// Write sessions: one image goes into the flash as a run of good blocks led by
// a header page, which is programmed last, when the session is closed. The
// session opened at address 0 (the flash reader) has no header page and is
// confined to block 0.
#include <stddef.h>  // offsetof
#include <string.h>

#include "nand/nand.h"

NandWriteSession g_NandWriteSession = {NAND_NO_ADDRESS, 0, 0, 0, 0, NULL, 0};

namespace {

// Set once the close has put the whole session into the flash (its header
// page written, or none due): a failure after it, releasing a buffer, leaves
// a complete session behind.
bool g_bSessionComplete = false;

const DWORD kBlockMask = NAND_BLOCK_SIZE - 1u;
const DWORD kDmaProtect = PAGE_READWRITE | PAGE_NOCACHE;

bool SessionOpen() {
  return g_NandWriteSession.dwCurrentAddress != NAND_NO_ADDRESS;
}

bool HeaderlessSession() {
  return g_NandWriteSession.dwFirstBlock == 0;
}

// Releases the session's page buffer; false when the release failed.
bool ReleasePageBuffer() {
  NandWriteSession &s = g_NandWriteSession;
  if (!s.pPageBuffer) return true;
  BOOL bFreed = FreePhysMem(s.pPageBuffer);
  s.pPageBuffer = NULL;
  s.dwPageBufferPhys = 0;
  return bFreed != 0;
}

// Erases the session block at ulAddress. With bMayMove, bad blocks are
// passed over and the session's write position (and, while the session is
// still in its first block, its start) moves along; without it a bad block
// ends the erase as a failure.
DWORD EraseSessionBlockAt(DWORD ulAddress, bool bMayMove) {
  NandWriteSession &s = g_NandWriteSession;
  if (ulAddress & kBlockMask) {
    FlashLog("ERROR: Erase address not at start of block\r\n");
    return 0;
  }
  while (ulAddress < GetInfoBlockAddress() && IsBadBlock(ulAddress)) {
    FlashLog("WARNING: Block at 0x%X is bad\r\n", ulAddress);
    if (!bMayMove) return 0;
    ulAddress += NAND_BLOCK_SIZE;
    if (SessionOpen()) {
      if (s.dwCurrentAddress < s.dwFirstBlock + NAND_BLOCK_SIZE) s.dwFirstBlock += NAND_BLOCK_SIZE;
      s.dwCurrentAddress += NAND_BLOCK_SIZE;
    }
  }
  if (ulAddress < GetInfoBlockAddress()) return EraseBlock(ulAddress);
  FlashLog("ERROR: Erase address exceeds maximum\r\n");
  return 0;
}

}  // namespace

DWORD EraseSessionBlock(DWORD ulAddress) {
  return EraseSessionBlockAt(ulAddress, true);
}

DWORD OpenNandWriteSession(DWORD ulAddress, DWORD tag, DWORD length, DWORD dwImageParam) {
  NandWriteSession &s = g_NandWriteSession;
  s.dwCurrentAddress = NAND_NO_ADDRESS;
  g_bSessionComplete = false;
  // A session left open by an earlier failure must not keep its buffer.
  (void)ReleasePageBuffer();

  ULONG ulPhys = 0;
  s.pPageBuffer = static_cast<BYTE *>(AllocPhysMem(NAND_PAGE_SIZE, kDmaProtect, 0, 0, &ulPhys));
  s.dwPageBufferPhys = ulPhys;
  if (!s.pPageBuffer) {
    FlashLog("ERROR no memory for OpenNandWriteSession()\r\n");
    return 0;
  }
  if (ulAddress > GetInfoBlockAddress()) {
    FlashLog("ERROR: OpenNandWriteSession(0x%X) exceeds device size\r\n", ulAddress);
    (void)ReleasePageBuffer();
    return 0;
  }
  if (ulAddress & kBlockMask) {
    FlashLog("ERROR: OpenNandWriteSession(0x%X) not block aligned\r\n", ulAddress);
    (void)ReleasePageBuffer();
    return 0;
  }
  s.dwFirstBlock = ulAddress;

  if (ulAddress == 0) {
    FlashLog("Opening session in first flash block => no header page\r\n");
    s.dwTag = 0;
    s.dwImageLength = 0;
    s.dwImageParam = 0;
    s.dwCurrentAddress = 0;
    return 1;
  }

  FlashLog("Opening session '%c%c%c%c'\r\n", (tag >> 24) & 0xFFu, (tag >> 16) & 0xFFu, (tag >> 8) & 0xFFu,
           tag & 0xFFu);
  s.dwTag = tag;
  s.dwImageLength = length;
  s.dwImageParam = dwImageParam;
  s.dwCurrentAddress = ulAddress + NAND_PAGE_SIZE;  // the first page waits for the header
  if (!EraseSessionBlock(ulAddress)) {
    FlashLog("ERROR: Failed to erase first block of session at 0x%X\r\n", ulAddress);
    s.dwCurrentAddress = NAND_NO_ADDRESS;
    (void)ReleasePageBuffer();
    return 0;
  }
  return 1;
}

DWORD WriteNandPage(const BYTE *pData, DWORD dwDataPhys, DWORD size) {
  NandWriteSession &s = g_NandWriteSession;
  if (!s.pPageBuffer) {
    FlashLog("ERROR no page buffer for WriteNandPage()\r\n");
    return 0;
  }
  if (size == 0) {
    FlashLog("Nothing to write at 0x%X\r\n", s.dwCurrentAddress);
    return 1;
  }
  // The header-less session holds block 0 only: the WCE0 session follows
  // right behind it.
  if (HeaderlessSession() && s.dwCurrentAddress >= NAND_BLOCK_SIZE) {
    FlashLog("Failed to write 0x%X bytes at 0x%X\r\n", size, s.dwCurrentAddress);
    return 0;
  }
  if ((s.dwCurrentAddress & kBlockMask) == 0 &&
      (HeaderlessSession() || s.dwCurrentAddress != s.dwFirstBlock)) {
    if (!EraseSessionBlockAt(s.dwCurrentAddress, !HeaderlessSession())) {
      FlashLog("Failed to write 0x%X bytes at 0x%X\r\n", size, s.dwCurrentAddress);
      return 0;
    }
  }
  const DWORD dwTimeouts = g_dwNandTimeouts;
  if (!WritePageVerified(s.dwCurrentAddress, pData, dwDataPhys, s.pPageBuffer, s.dwPageBufferPhys)) {
    // A page whose ECC marker alone reads unprogrammed reads whole to every
    // reader, the boot loader included, as a page without ECC: it is taken.
    if (g_dwNandTimeouts != dwTimeouts ||
        !PageReadsWithoutItsEcc(s.dwCurrentAddress, pData, s.pPageBuffer, s.dwPageBufferPhys)) {
      FlashLog("Failed to write main area\r\n");
      return 0;
    }
    FlashLog("WARNING: Page at 0x%X reads back without its ECC\r\n", s.dwCurrentAddress);
  }
  s.dwCurrentAddress += NAND_PAGE_SIZE;
  return 1;
}

DWORD CloseNandWriteSession(void) {
  NandWriteSession &s = g_NandWriteSession;
  if (!HeaderlessSession()) {
    FlashLog("Closing session at 0x%X\r\n", s.dwFirstBlock);
    s.dwCurrentAddress = s.dwFirstBlock;
    ULONG ulPhys = 0;
    BYTE *pHeader = static_cast<BYTE *>(AllocPhysMem(NAND_PAGE_SIZE, kDmaProtect, 0, 0, &ulPhys));
    if (!pHeader) {
      FlashLog("ERROR no memory for CloseNandWriteSession()\r\n");
      return 0;
    }
    memset(pHeader, 0, sizeof(SessionHeader));
    NandPutLe32(pHeader + offsetof(SessionHeader, dwTag), s.dwTag);
    NandPutLe32(pHeader + offsetof(SessionHeader, dwImageLength), s.dwImageLength);
    NandPutLe32(pHeader + offsetof(SessionHeader, dwTag2), s.dwTag);
    NandPutLe32(pHeader + offsetof(SessionHeader, dwImageParam), s.dwImageParam);
    if (!WriteNandPage(pHeader, ulPhys, NAND_PAGE_SIZE)) {
      FlashLog("ERROR writing header page\r\n");
      (void)FreePhysMem(pHeader);
      return 0;
    }
    g_bSessionComplete = true;
    if (!FreePhysMem(pHeader)) {
      FlashLog("ERROR FreePhysMem1 in CloseNandWriteSession()\r\n");
      return 0;
    }
  }
  g_bSessionComplete = true;
  s.dwCurrentAddress = NAND_NO_ADDRESS;
  if (!ReleasePageBuffer()) {
    FlashLog("ERROR FreePhysMem2 in CloseNandWriteSession()\r\n");
    return 0;
  }
  return 1;
}

void AbortNandWriteSession(void) {
  NandWriteSession &s = g_NandWriteSession;
  if (g_bSessionComplete)
    FlashLog(
        "Session at 0x%X is complete in the flash but reported failed: its buffers could not be released\r\n",
        s.dwFirstBlock);
  else
    FlashLog("Session at 0x%X ended without header page\r\n", s.dwFirstBlock);
  s.dwCurrentAddress = NAND_NO_ADDRESS;
  if (!ReleasePageBuffer()) FlashLog("ERROR FreePhysMem in AbortNandWriteSession()\r\n");
}
