// The InfoBlock and the image directory: finding sessions by their header
// pages, finding where a session ends, and reading, rebuilding and writing the
// directory page in the highest good block.
#include <string.h>

#include "nand/nand.h"

DWORD g_dwImageStart[3] = {NAND_NO_ADDRESS, NAND_NO_ADDRESS, NAND_NO_ADDRESS};

namespace {

const DWORD kBlockMask = NAND_BLOCK_SIZE - 1u;
const DWORD kWords = NAND_PAGE_SIZE / 4u;
// Walks of the chain for a directory, at most, until two in a row agree.
const DWORD kMaxWalks = 3u;

// Header reads of the session scans that failed their ECC.
DWORD g_dwHeaderReadFailures = 0;

DWORD PageWord(const BYTE *pBuffer, DWORD i) {
  return NandGetLe32(pBuffer + 4u * i);
}

bool SameFamily(DWORD a, DWORD b) {
  return (a & TAG_FAMILY_MASK) == (b & TAG_FAMILY_MASK);
}

// Steps over the session whose header block holds dwPosition: good blocks are
// counted until they hold the header page and dwLength data bytes. The result
// is the block after the session's last good block, or NAND_NO_ADDRESS when
// the session would reach beyond the end of the device.
DWORD SkipSession(DWORD dwPosition, DWORD dwLength) {
  const ULONGLONG ullNeeded = static_cast<ULONGLONG>(dwLength) + NAND_PAGE_SIZE;
  const DWORD dwSize = NandDeviceSize();
  DWORD dwBlock = dwPosition & ~kBlockMask;
  ULONGLONG ullCounted = 0;
  while (ullCounted < ullNeeded) {
    if (dwBlock >= dwSize) return NAND_NO_ADDRESS;
    if (!IsBadBlock(dwBlock)) ullCounted += NAND_BLOCK_SIZE;
    dwBlock += NAND_BLOCK_SIZE;
  }
  return dwBlock;
}

// The end of the last session of the family in the flash, found by walking
// the chain from block 1; block 1 when the flash holds no session. A session
// reaching beyond the device makes the whole device count as session data.
// Unlike the chain scans the boot loader shares, this walk does not stop at a
// first page that cannot be read (a header torn by a power cut, say): it
// passes over that block and goes on to the end, so that sessions behind it
// still count.
DWORD LastSessionEnd(BYTE *pBuffer, DWORD dwBufferPhys) {
  const DWORD dwLimit = NandDeviceSize() - 1u;
  DWORD dwEnd = NAND_BLOCK_SIZE;
  DWORD dwPosition = NAND_BLOCK_SIZE;
  for (;;) {
    DWORD dwLength = 0, dwParam = 0, dwExact = 0;
    if (!FindSessionHeader(pBuffer, dwBufferPhys, TAG_WCE0, &dwLength, &dwParam, &dwPosition, &dwExact)) {
      // Below the scan limit the scan stopped at an unreadable first page.
      if (dwPosition >= dwLimit) break;
      dwPosition = (dwPosition & ~kBlockMask) + NAND_BLOCK_SIZE;
      continue;
    }
    dwPosition = SkipSession(dwPosition, dwLength);
    if (dwPosition == NAND_NO_ADDRESS) return NandDeviceSize();
    dwEnd = dwPosition;
  }
  return dwEnd;
}

// Entry of the directory for the session tagged dwTag, searched from the end
// of the session before it: its data start, or NAND_NO_ADDRESS.
DWORD ValidateEntry(BYTE *pBuffer, DWORD dwBufferPhys, DWORD dwTag, DWORD dwEntry) {
  DWORD dwLength = 0, dwParam = 0, dwExact = 0;
  DWORD dwPosition = dwEntry;
  if (!FindSessionHeader(pBuffer, dwBufferPhys, dwTag, &dwLength, &dwParam, &dwPosition, &dwExact) ||
      !dwExact)
    return NAND_NO_ADDRESS;
  return dwPosition;
}

// The directory's entries from a walk of the chain, into g_dwImageStart.
void WalkForDirectory(BYTE *pBuffer, DWORD dwBufferPhys) {
  g_dwImageStart[0] = FindSessionEnd(TAG_WCE0, pBuffer, dwBufferPhys);
  g_dwImageStart[1] = FindSessionEnd(TAG_WCE1, pBuffer, dwBufferPhys);
  g_dwImageStart[2] = FindSessionEnd(TAG_WCE2, pBuffer, dwBufferPhys);

  if (g_dwImageStart[0] != NAND_NO_ADDRESS)
    g_dwImageStart[0] = ValidateEntry(pBuffer, dwBufferPhys, TAG_WCE1, g_dwImageStart[0]);
  if (g_dwImageStart[1] != NAND_NO_ADDRESS)
    g_dwImageStart[1] = ValidateEntry(pBuffer, dwBufferPhys, TAG_WCE2, g_dwImageStart[1]);
  if (g_dwImageStart[1] != NAND_NO_ADDRESS && g_dwImageStart[2] != NAND_NO_ADDRESS)
    g_dwImageStart[2] = ValidateEntry(pBuffer, dwBufferPhys, TAG_WCE3, g_dwImageStart[2]);
}

void ComposeInfoBlock(BYTE *pBuffer) {
  DWORD words[kWords];
  memset(words, 0, sizeof(words));
  words[0] = INFOBLOCK_MAGIC;
  words[1] = TAG_WCE1;
  words[2] = g_dwImageStart[0];
  if (g_dwImageStart[1] != NAND_NO_ADDRESS) {
    words[3] = TAG_WCE2;
    words[4] = g_dwImageStart[1];
    if (g_dwImageStart[2] != NAND_NO_ADDRESS) {
      words[5] = TAG_WCE3;
      words[6] = g_dwImageStart[2];
    }
  }
  for (DWORD i = 0; i < kWords; ++i) NandPutLe32(pBuffer + 4u * i, words[i]);
}

// A page whose write failed its verification may still hold the directory as
// every reader reads it: when the ECC marker alone reads unprogrammed (a cell
// that does not take its charge, or a bit that reads inverted), the page reads
// as one without ECC, and its data as they stand. Such a page is the
// directory the boot loader reads, and taking it keeps the box bootable where
// moving down would not: the boot loader reads only the highest good block.
// The page is read into pBuffer.
bool DirectoryReadsBack(DWORD dwBlock, BYTE *pBuffer, DWORD dwBufferPhys) {
  BYTE abComposed[NAND_PAGE_SIZE];
  ComposeInfoBlock(abComposed);
  if (!PageReadsWithoutItsEcc(dwBlock, abComposed, pBuffer, dwBufferPhys)) return false;
  FlashLog("WARNING: InfoBlock at 0x%X reads back without its ECC\r\n", dwBlock);
  return true;
}

// Recomputes the directory from the session headers and writes the InfoBlock
// page, moving down a block whenever the block fails to erase or program
// (unless the page reads back whole all the same, see DirectoryReadsBack).
// The retry never goes below the end of the last session, so no block that
// holds session data is erased, and it stops when an attempt ended in a wait
// that timed out: a controller or device that does not answer would fail the
// same way on every block, each time after its full timeout. Nothing is
// written when a read of the walk timed out. Returns nonzero when the page
// was written.
// With bVerify the page is read back into pVerify and compared.
DWORD RebuildInfoBlock(BYTE *pBuffer, DWORD dwBufferPhys, bool bVerify, BYTE *pVerify, DWORD dwVerifyPhys) {
  const DWORD dwWalkTimeouts = g_dwNandTimeouts;
  // A header read that failed its ECC looks like no session as well, and the
  // error may not come again: a directory composed from that walk would leave
  // out an image the boot loader finds. The walk is taken when no header read
  // failed, or when a second walk finds the same directory (a page that fails
  // on every read is no session to the boot loader either).
  DWORD adwLast[3];
  for (DWORD dwWalk = 1;; ++dwWalk) {
    const DWORD dwFailures = g_dwHeaderReadFailures;
    WalkForDirectory(pBuffer, dwBufferPhys);
    if (g_dwHeaderReadFailures == dwFailures) break;
    if (dwWalk > 1u && memcmp(adwLast, g_dwImageStart, sizeof(adwLast)) == 0) break;
    if (dwWalk == kMaxWalks) {
      FlashLog("ERROR: session headers read differently on every walk - InfoBlock not written at 0x%X\r\n",
               g_dwInfoBlockAddress);
      return 0;
    }
    memcpy(adwLast, g_dwImageStart, sizeof(adwLast));
  }
  // A header read that timed out looks like no session: a directory composed
  // from such a walk would leave out images that are in the flash.
  if (g_dwNandTimeouts != dwWalkTimeouts) {
    FlashLog("ERROR: NAND not answering - InfoBlock not written at 0x%X\r\n", g_dwInfoBlockAddress);
    return 0;
  }

  bool bFloorKnown = false;
  DWORD dwFloor = 0;
  while (g_dwInfoBlockAddress != 0) {
    // Composed anew on every attempt: the floor's walk reads pages into pBuffer.
    ComposeInfoBlock(pBuffer);
    const DWORD dwTimeouts = g_dwNandTimeouts;
    if (EraseBlock(g_dwInfoBlockAddress)) {
      DWORD dwWritten =
          bVerify ? WritePageVerified(g_dwInfoBlockAddress, pBuffer, dwBufferPhys, pVerify, dwVerifyPhys)
                  : WritePage(g_dwInfoBlockAddress, pBuffer, dwBufferPhys);
      if (dwWritten) return 1;
      if (g_dwNandTimeouts == dwTimeouts && DirectoryReadsBack(g_dwInfoBlockAddress, pBuffer, dwBufferPhys))
        return 1;
    }
    if (g_dwNandTimeouts != dwTimeouts) {
      FlashLog("ERROR: NAND not answering - InfoBlock not written at 0x%X\r\n", g_dwInfoBlockAddress);
      return 0;
    }
    FlashLog("WARNING: InfoBlock bad - try another: 0x%X\r\n", g_dwInfoBlockAddress);
    if (!bFloorKnown) {
      dwFloor = LastSessionEnd(pBuffer, dwBufferPhys);
      bFloorKnown = true;
    }
    g_dwInfoBlockAddress -= NAND_BLOCK_SIZE;
    if (g_dwInfoBlockAddress < dwFloor) g_dwInfoBlockAddress = 0;
  }
  return 0;
}

// The highest good block above block 0, where the boot loader reads the
// directory; 0 when there is none.
DWORD TopGoodBlock() {
  DWORD dwBlock = NandDeviceSize() - NAND_BLOCK_SIZE;
  while (dwBlock != 0 && IsBadBlock(dwBlock)) dwBlock -= NAND_BLOCK_SIZE;
  return dwBlock;
}

enum InfoPage {
  kNoDirectory,  // the page holds no directory (whether or not it passes its ECC)
  kDirectory,    // the magic word reads, with or without ECC errors
  kNotAnswering  // the read timed out: nothing is known of the page
};

InfoPage ReadInfoPage(DWORD dwBlock, BYTE *pBuffer, DWORD dwBufferPhys) {
  const DWORD dwTimeouts = g_dwNandTimeouts;
  (void)ReadNandPage(dwBlock, pBuffer, dwBufferPhys, NAND_PAGE_SIZE);
  if (g_dwNandTimeouts != dwTimeouts) return kNotAnswering;
  // A reader that finds the magic word takes the page for a directory, even
  // when the page fails its ECC.
  return PageWord(pBuffer, 0) == INFOBLOCK_MAGIC ? kDirectory : kNoDirectory;
}

// Every good block from the top good block down to dwLowest: a block whose
// first page reads as a directory is erased and read again. Returns 1 when
// none holds a directory any more. An erased page that fails its ECC (its
// marker bit reading as programmed) is no reason to stop: a directory written
// there reads back to every reader without its ECC (DirectoryReadsBack).
DWORD ClearStaleInfoBlocks(BYTE *pBuffer, DWORD dwBufferPhys, DWORD dwLowest) {
  if (dwLowest < NAND_BLOCK_SIZE) dwLowest = NAND_BLOCK_SIZE;
  const DWORD dwTop = TopGoodBlock();
  for (DWORD dwBlock = dwTop; dwBlock >= dwLowest; dwBlock -= NAND_BLOCK_SIZE) {
    if (IsBadBlock(dwBlock)) continue;
    InfoPage page = ReadInfoPage(dwBlock, pBuffer, dwBufferPhys);
    if (page == kDirectory) {
      FlashLog("WARNING: InfoBlock found at 0x%X - erasing it\r\n", dwBlock);
      // Whatever the erase reports, the page read after it decides.
      (void)EraseBlock(dwBlock);
      page = ReadInfoPage(dwBlock, pBuffer, dwBufferPhys);
    }
    if (page == kNotAnswering) {
      FlashLog("ERROR: InfoBlock at 0x%X not readable - NAND not answering\r\n", dwBlock);
      return 0;
    }
    if (page == kDirectory) {
      FlashLog("ERROR: InfoBlock at 0x%X not erased\r\n", dwBlock);
      return 0;
    }
  }
  return 1;
}

}  // namespace

DWORD EraseInfoBlock(void) {
  // Without an InfoBlock address there is nothing to erase; block 0 holds the
  // flash reader and is never taken for the InfoBlock.
  if (g_dwInfoBlockAddress == 0) {
    FlashLog("ERROR: No InfoBlock to erase\r\n");
    return 0;
  }
  return EraseBlock(g_dwInfoBlockAddress);
}

DWORD ClearInfoBlock(BYTE *pBuffer, DWORD dwBufferPhys) {
  if (g_dwInfoBlockAddress == 0) return 0;
  if (!ClearStaleInfoBlocks(pBuffer, dwBufferPhys, g_dwInfoBlockAddress)) return 0;
  // The rebuild starts where the boot loader reads the directory.
  g_dwInfoBlockAddress = TopGoodBlock();
  return 1;
}

DWORD InfoBlockWhereRead(BYTE *pBuffer, DWORD dwBufferPhys) {
  if (g_dwInfoBlockAddress == 0) return 0;
  if (!ClearStaleInfoBlocks(pBuffer, dwBufferPhys, g_dwInfoBlockAddress + NAND_BLOCK_SIZE)) return 0;
  const DWORD dwTop = TopGoodBlock();
  if (g_dwInfoBlockAddress != dwTop) {
    FlashLog("ERROR: InfoBlock at 0x%X is below the highest good block 0x%X\r\n", g_dwInfoBlockAddress,
             dwTop);
    return 0;
  }
  return 1;
}

DWORD FindSessionHeader(BYTE *pBuffer, DWORD dwBufferPhys, DWORD tag, DWORD *pLength, DWORD *pImageParam,
                        DWORD *pPosition, DWORD *pExact) {
  *pExact = 0;
  *pLength = 0;
  const DWORD dwLimit = NandDeviceSize() - 1u;
  while (*pLength == 0) {
    if (*pPosition >= dwLimit) break;
    *pPosition &= ~kBlockMask;
    DWORD dwBlock = *pPosition;
    if (IsBadBlock(dwBlock)) {
      *pPosition += NAND_BLOCK_SIZE;
      continue;
    }
    if (ReadNandPage(dwBlock, pBuffer, dwBufferPhys, NAND_PAGE_SIZE) == NAND_READ_FAILED) {
      g_dwHeaderReadFailures++;
      return 0;
    }
    DWORD dwWord0 = PageWord(pBuffer, 0);
    DWORD dwWord2 = PageWord(pBuffer, 2);
    // A header that records no data is no session: the scan goes on, which
    // also keeps it from examining the same block again and again.
    if (SameFamily(dwWord0, tag) && SameFamily(dwWord2, tag) && PageWord(pBuffer, 1) != 0) {
      *pExact = (dwWord0 == tag && dwWord2 == tag) ? 1u : 0u;
      *pLength = PageWord(pBuffer, 1);
      *pImageParam = PageWord(pBuffer, 3);
      *pPosition = dwBlock + NAND_PAGE_SIZE;
    } else {
      *pPosition += NAND_BLOCK_SIZE;
    }
  }
  return *pLength;
}

DWORD FindSessionEnd(DWORD tag, BYTE *pBuffer, DWORD dwBufferPhys) {
  DWORD dwPosition = NAND_BLOCK_SIZE;
  for (;;) {
    DWORD dwLength = 0, dwParam = 0, dwExact = 0;
    if (!FindSessionHeader(pBuffer, dwBufferPhys, tag, &dwLength, &dwParam, &dwPosition, &dwExact))
      return NAND_NO_ADDRESS;
    dwPosition = SkipSession(dwPosition, dwLength);
    if (dwPosition == NAND_NO_ADDRESS) return NAND_NO_ADDRESS;
    if (dwExact) return dwPosition;
  }
}

DWORD LoadInfoBlock(BYTE *pBuffer, DWORD dwBufferPhys) {
  g_dwImageStart[0] = NAND_NO_ADDRESS;
  g_dwInfoBlockAddress = TopGoodBlock();
  if (g_dwInfoBlockAddress == 0) return 0;  // no good block above block 0

  if (ReadNandPage(g_dwInfoBlockAddress, pBuffer, dwBufferPhys, NAND_PAGE_SIZE) == NAND_READ_FAILED) return 0;
  if (PageWord(pBuffer, 0) != INFOBLOCK_MAGIC) return 0;
  if (PageWord(pBuffer, 1) == TAG_WCE1) g_dwImageStart[0] = PageWord(pBuffer, 2);
  if (PageWord(pBuffer, 3) == TAG_WCE2) g_dwImageStart[1] = PageWord(pBuffer, 4);
  if (PageWord(pBuffer, 5) == TAG_WCE3) g_dwImageStart[2] = PageWord(pBuffer, 6);
  return 1;
}

DWORD UpdateInfoBlock(BYTE *pBuffer, DWORD dwBufferPhys, BYTE *pVerify, DWORD dwVerifyPhys) {
  return RebuildInfoBlock(pBuffer, dwBufferPhys, true, pVerify, dwVerifyPhys);
}

void CreateInfoBlock(BYTE *pBuffer, DWORD dwBufferPhys) {
  (void)RebuildInfoBlock(pBuffer, dwBufferPhys, false, NULL, 0);
}
