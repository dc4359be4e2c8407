// Page, spare-area and block operations: reading pages with ECC check and
// correction, programming main and spare areas (with or without read-back),
// erasing blocks and recognising bad blocks.
//
// Spare-area image of every page this system programs (offsets as seen
// through the flash window):
//   8-bit bus:  0-7 0xFF (byte 5 of a block's first page: bad-block mark),
//               8-10 ECC of bytes 0-255, 11-13 ECC of bytes 256-511,
//               14 0xFF, 15 0xFE (ECC marker)
//   16-bit bus: 0-1 0xFF (first bad-block mark), 2-4 ECC of bytes 0-255,
//               5-7 ECC of bytes 256-511, 8-9 0xFF, 10-11 0xFF (second
//               bad-block mark), 12-14 0xFF, 15 0xFE (ECC marker)
#include <string.h>

#include "nand/nand.h"
#include "platform/hw.h"

namespace {

const DWORD kPageMask = NAND_PAGE_SIZE - 1u;
const DWORD kBlockMask = NAND_BLOCK_SIZE - 1u;
const DWORD kPhysMask = 0x1FFFFFFFu;

const DWORD kSpareEccOffset8Bit = 8u;
const DWORD kSpareEccOffset16Bit = 2u;
const DWORD kSpareMarker = 15u;
const BYTE kEccMarker = 0xFEu;
const DWORD kSpareBadMark8Bit = 5u;

bool IsAligned4(const void *p) {
  return (reinterpret_cast<ULONG_PTR>(p) & 3u) == 0;
}

DWORD SpareEccOffset() {
  return (g_dwNandFlags & NAND_FLAG_8BIT) ? kSpareEccOffset8Bit : kSpareEccOffset16Bit;
}

// A spare area as the window presents it: four words, kept word-aligned.
union SpareBuffer {
  DWORD adw[NAND_SPARE_SIZE / 4u];
  BYTE ab[NAND_SPARE_SIZE];
};

// The spare image of a page that holds pData: the ECC of both halves and the
// marker; every other byte unprogrammed.
void ComposeSpareArea(const BYTE *pData, BYTE *pSpare) {
  memset(pSpare, 0xFF, NAND_SPARE_SIZE);
  pSpare[kSpareMarker] = kEccMarker;
  BYTE *pEcc = pSpare + SpareEccOffset();
  ComputeEcc256(pData, pEcc);
  ComputeEcc256(pData + 256, pEcc + 3);
}

// Checks shared by the main and spare program operations.
bool CheckProgramAddress(DWORD ulAddress) {
  if (ulAddress & kPageMask) {
    FlashLog("ERROR: ulAddress not aligned\r\n");
    return false;
  }
  if (ulAddress >= NandDeviceSize()) {
    FlashLog("ERROR: ulAddress exceeds device size\r\n");
    return false;
  }
  return true;
}

// Writes the pointer command and makes the discarded load that issues it.
void IssuePointer(DWORD dwPointerCommand, DWORD ulAddress) {
  HwWrite32(NFC_ACK_CLEAR, NFC_ACK_DONE);
  HwWrite32(NFC_COMMAND, NandCommand(dwPointerCommand));
  (void)HwRead32(g_pFlashWindow + ulAddress);
}

DWORD ReadStatusByte() {
  return HwRead32(g_pFlashWindow) & 0xFFu;
}

}  // namespace

DWORD ReadSpareArea(DWORD ulAddress, BYTE *pSpare) {
  if (!IsAligned4(pSpare)) return 0;
  if (ulAddress >= NandDeviceSize()) return 0;
  HwWrite32(NFC_COMMAND, NandCommand(NFC_CMD_READ_SPARE));
  DWORD dwPage = ulAddress & ~kPageMask;
  for (DWORD i = 0; i < NAND_SPARE_SIZE / 4u; ++i)
    NandPutLe32(pSpare + 4u * i, HwRead32(g_pFlashWindow + dwPage + 4u * i));
  return 1;
}

DWORD ReadMainArea(DWORD ulAddress, BYTE *pData, DWORD dwDataPhys, DWORD dwLength) {
  (void)pData;  // the transfer goes by the physical address
  if (dwLength == 0) return 1;
  DWORD dwSize = NandDeviceSize();
  if ((ulAddress & 3u) || ulAddress >= dwSize) return 0;
  // Rounded up to whole words; done in 64 bits so that a length near 4 GB
  // cannot wrap to a short transfer.
  ULONGLONG n = (static_cast<ULONGLONG>(dwLength) + 3u) & ~static_cast<ULONGLONG>(3u);
  if (static_cast<ULONGLONG>(ulAddress) + n > dwSize) return 0;
  HwWrite32(NFC_COMMAND, NandCommand(NFC_CMD_READ_MAIN));
  return NandDma(dwDataPhys, (g_pFlashWindow + ulAddress) & kPhysMask, static_cast<DWORD>(n),
                 NFC_DMA_TO_MEMORY);
}

DWORD ReadNandPage(DWORD ulAddress, BYTE *pData, DWORD dwDataPhys, DWORD dwLength) {
  if (!ReadMainArea(ulAddress, pData, dwDataPhys, dwLength)) return NAND_READ_FAILED;
  SpareBuffer sb;
  BYTE *spare = sb.ab;
  if (!ReadSpareArea(ulAddress, spare)) {
    FlashLog("Failed to read spare area\r\n");
    return NAND_READ_FAILED;
  }
  if (spare[kSpareMarker] & 1u) return NAND_READ_OK;  // no ECC on this page

  BYTE computed[6];
  ComputeEcc256(pData, computed);
  ComputeEcc256(pData + 256, computed + 3);
  BYTE *pStored = spare + SpareEccOffset();
  // Both halves are always compared so that a correctable half is repaired
  // even when the other one fails.
  DWORD dwFirst = CorrectEcc256(pData, pStored, computed);
  DWORD dwSecond = CorrectEcc256(pData + 256, pStored + 3, computed + 3);
  bool bFailed = false, bCorrected = false;
  const DWORD results[2] = {dwFirst, dwSecond};
  for (DWORD i = 0; i < 2u; ++i) {
    if (results[i] == ECC_ERROR_IN_ECC || results[i] == ECC_UNCORRECTABLE) bFailed = true;
    if (results[i] == ECC_CORRECTED) bCorrected = true;
  }
  if (bFailed) return NAND_READ_FAILED;
  return bCorrected ? NAND_READ_CORRECTED : NAND_READ_OK;
}

DWORD IsBadBlock(DWORD ulAddress) {
  if (g_dwNandFlags & NAND_FLAG_NO_BADBLOCK) return 0;
  SpareBuffer sb;
  const BYTE *spare = sb.ab;
  if (!ReadSpareArea(ulAddress & ~kBlockMask, sb.ab)) return 1;
  if (g_dwNandFlags & NAND_FLAG_8BIT) return spare[kSpareBadMark8Bit] == 0xFFu ? 0 : 1;
  bool bGood = spare[0] == 0xFFu && spare[1] == 0xFFu && spare[10] == 0xFFu && spare[11] == 0xFFu;
  return bGood ? 0 : 1;
}

DWORD WriteSpareArea(DWORD ulAddress, const BYTE *pSpare) {
  if (!CheckProgramAddress(ulAddress)) return 0;
  IssuePointer(NFC_CMD_PTR_SPARE, ulAddress);
  HwWrite32(NFC_COMMAND, NandCommand(NFC_CMD_PROGRAM));
  for (DWORD i = 0; i < NAND_SPARE_SIZE / 4u; ++i)
    HwWrite32(g_pFlashWindow + ulAddress + 4u * i, NandGetLe32(pSpare + 4u * i));
  if (!WaitNandReady()) {
    FlashLog("ERROR: Timeout in WriteSpareArea\r\n");
    return 0;
  }
  return CheckNandStatus();
}

DWORD WriteMainArea(DWORD ulAddress, const BYTE *pData, DWORD dwDataPhys) {
  (void)pData;  // the transfer goes by the physical address
  if (!CheckProgramAddress(ulAddress)) return 0;
  IssuePointer(NFC_CMD_PTR_MAIN, ulAddress);
  HwWrite32(NFC_COMMAND, NandCommand(NFC_CMD_PROGRAM));
  if (!NandDma(dwDataPhys, (g_pFlashWindow + ulAddress) & kPhysMask, NAND_PAGE_SIZE, NFC_DMA_TO_FLASH)) {
    FlashLog("ERROR: DMA failed in WriteMainArea()\r\n");
    return 0;
  }
  if (!WaitNandReady()) {
    FlashLog("ERROR: Timeout in WriteMainArea\r\n");
    return 0;
  }
  return CheckNandStatus();
}

DWORD ProgramSpareArea(DWORD ulAddress, const BYTE *pData) {
  SpareBuffer sbImage;
  BYTE *image = sbImage.ab;
  ComposeSpareArea(pData, image);

  if (!WriteSpareArea(ulAddress, image)) {
    FlashLog("Failed to write spare area\r\n");
    return 0;
  }
  SpareBuffer sbReadback;
  BYTE *readback = sbReadback.ab;
  if (!ReadSpareArea(ulAddress, readback)) {
    FlashLog("Failed to verify spare area\r\n");
    return 0;
  }
  for (DWORD i = 0; i < NAND_SPARE_SIZE / 4u; ++i) {
    DWORD dwWritten = NandGetLe32(image + 4u * i);
    DWORD dwRead = NandGetLe32(readback + 4u * i);
    if (dwWritten != dwRead) {
      FlashLog("ERROR: DWORD 0x%X not stored correctly, %X <> %X\r\n", ulAddress, dwWritten, dwRead);
      return 0;
    }
  }
  return 1;
}

DWORD WritePageVerified(DWORD ulAddress, const BYTE *pData, DWORD dwDataPhys, BYTE *pVerify,
                        DWORD dwVerifyPhys) {
  if (!WriteMainArea(ulAddress, pData, dwDataPhys)) return 0;
  if (!ReadMainArea(ulAddress, pVerify, dwVerifyPhys, NAND_PAGE_SIZE)) {
    FlashLog("Failed to verify main area\r\n");
    return 0;
  }
  for (DWORD i = 0; i < NAND_PAGE_SIZE / 4u; ++i) {
    if (NandGetLe32(pVerify + 4u * i) == NandGetLe32(pData + 4u * i)) continue;
    // The message names the first differing byte of the first differing word.
    DWORD k = 4u * i;
    while (pVerify[k] == pData[k]) ++k;
    FlashLog("ERROR: Byte 0x%X not stored correctly, %B <> %B\r\n", ulAddress, static_cast<DWORD>(pVerify[k]),
             static_cast<DWORD>(pData[k]));
    return 0;
  }
  if (!ProgramSpareArea(ulAddress, pData)) return 0;
  return CheckNandStatus();
}

DWORD PageReadsWithoutItsEcc(DWORD ulAddress, const BYTE *pExpected, BYTE *pBuffer, DWORD dwBufferPhys) {
  SpareBuffer sbImage, sbRead;
  ComposeSpareArea(pExpected, sbImage.ab);
  sbImage.ab[kSpareMarker] |= 1u;  // the marker as it reads: no ECC
  if (!ReadSpareArea(ulAddress, sbRead.ab)) return 0;
  for (DWORD i = 0; i < NAND_SPARE_SIZE; ++i)
    if (sbRead.ab[i] != sbImage.ab[i]) return 0;
  if (ReadNandPage(ulAddress, pBuffer, dwBufferPhys, NAND_PAGE_SIZE) != NAND_READ_OK) return 0;
  for (DWORD i = 0; i < NAND_PAGE_SIZE; ++i)
    if (pBuffer[i] != pExpected[i]) return 0;
  return 1;
}

DWORD WritePage(DWORD ulAddress, const BYTE *pData, DWORD dwDataPhys) {
  if (!WriteMainArea(ulAddress, pData, dwDataPhys)) return 0;
  if (!ProgramSpareArea(ulAddress, pData)) return 0;
  return CheckNandStatus();
}

DWORD EraseBlock(DWORD ulAddress) {
  if (ulAddress & kBlockMask) {
    FlashLog("ERROR: Erase address not at start of block\r\n");
    return 0;
  }
  if (ulAddress >= NandDeviceSize()) {
    FlashLog("ERROR: Erase address exceeds device size\r\n");
    return 0;
  }
  if (IsBadBlock(ulAddress)) {
    FlashLog("ERROR: Block at 0x%X is bad, cannot erase\r\n", ulAddress);
    return 0;
  }
  HwWrite32(NFC_ACK_CLEAR, NFC_ACK_DONE);
  HwWrite32(NFC_COMMAND, NandCommand(NFC_CMD_ERASE));
  (void)HwRead32(g_pFlashWindow + ulAddress);
  if (!WaitNandReady()) {
    FlashLog("ERROR: Timeout in EraseBlock\r\n");
    return 0;
  }

  HwWrite32(NFC_COMMAND, NandCommand(NFC_CMD_STATUS));
  DWORD dwStatus = ReadStatusByte();
  if (!(dwStatus & NAND_STATUS_NOT_WP)) {
    FlashLog("ERROR: Erase - write protected\r\n");
    return 0;
  }
  // A device that never reports ready would hold the run for ever: the status
  // is read at most NAND_STATUS_POLLS times, as in CheckNandStatus.
  DWORD dwReads = 1;
  while (!(dwStatus & NAND_STATUS_READY)) {
    if (dwReads >= NAND_STATUS_POLLS) {
      FlashLog("ERROR: Erase - timeout (NAND busy)\r\n");
      g_dwNandTimeouts++;
      return 0;
    }
    FlashLog("Erase; NAND busy, waiting...\r\n");
    dwStatus = ReadStatusByte();
    ++dwReads;
  }
  dwStatus = ReadStatusByte();
  if (dwStatus & NAND_STATUS_FAIL) {
    FlashLog("ERROR: Erase failed\r\n");
    return 0;
  }
  return 1;
}
