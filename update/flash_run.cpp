// The flashing run, second phase of UpdateFlash: bring the NAND layer up,
// make sure every image fits where it will go, erase the InfoBlock, write the
// images in plan order, each at its fixed position or behind the session
// before it, and rebuild the InfoBlock from the sessions now in the flash.
#include "nand/nand.h"
#include "update/update.h"

namespace {

const DWORD kBlockMask = NAND_BLOCK_SIZE - 1u;
const DWORD kPlanImages = sizeof g_ImagePlan / sizeof g_ImagePlan[0];
const DWORD kChainTags = 4;  // WCE0 to WCE3

// Index 0..3 of a chain tag, or kChainTags for any other value.
DWORD ChainIndex(DWORD dwTag) {
  return (dwTag >= TAG_WCE0 && dwTag <= TAG_WCE3) ? dwTag - TAG_WCE0 : kChainTags;
}

DWORD PageWord(const BYTE *pPage, DWORD i) {
  return NandGetLe32(pPage + 4u * i);
}

const WCHAR *ImageFileName(const UPDATE_IMAGE_PLAN *pImage, BOOL bUse128MB) {
  return bUse128MB ? pImage->pszFileName128MB : pImage->pszFileName;
}

// Builds "\dir\name" into a buffer of UPD_NAME_CHARS; FALSE when it does not
// fit (a cut-off path is never used).
BOOL BuildImagePath(WCHAR *pszPath, const WCHAR *pszImageDir, const WCHAR *pszFileName) {
  const int n = _snwprintf(pszPath, UPD_NAME_CHARS, L"\\%s\\%s", pszImageDir, pszFileName);
  if (n < 0 || n >= static_cast<int>(UPD_NAME_CHARS)) {
    pszPath[UPD_NAME_CHARS - 1] = L'\0';
    return FALSE;
  }
  return TRUE;
}

// Where a session of dwLength bytes opened at dwPosition lies: it starts at
// the first good block from dwPosition on (the open passes over bad blocks)
// and takes ceil((length + 512) / 16384) good blocks. *pdwEnd receives the
// block after its last good block. FALSE when it would reach dwLimit.
BOOL SessionExtent(DWORD dwPosition, DWORD dwLength, DWORD dwLimit, DWORD *pdwStart, DWORD *pdwEnd) {
  DWORD dwBlock = dwPosition & ~kBlockMask;
  while (dwBlock < dwLimit && IsBadBlock(dwBlock)) dwBlock += NAND_BLOCK_SIZE;
  *pdwStart = dwBlock;
  const ULONGLONG ullNeeded = static_cast<ULONGLONG>(dwLength) + NAND_PAGE_SIZE;
  ULONGLONG ullCounted = 0;
  while (ullCounted < ullNeeded) {
    if (dwBlock >= dwLimit) {
      *pdwEnd = dwLimit;
      return FALSE;
    }
    if (!IsBadBlock(dwBlock)) ullCounted += NAND_BLOCK_SIZE;
    dwBlock += NAND_BLOCK_SIZE;
  }
  *pdwEnd = dwBlock;
  return TRUE;
}

// The sessions of the chain as the placement lookups find them: for each of
// WCE0..WCE3 the header block and the end of the first session tagged exactly
// so, walking from block 1; NAND_NO_ADDRESS where there is none.
void ReadSessionChain(BYTE *pBuffer, DWORD dwBufferPhys, DWORD *pdwHeader, DWORD *pdwEnd) {
  for (DWORD i = 0; i < kChainTags; ++i) pdwHeader[i] = pdwEnd[i] = NAND_NO_ADDRESS;
  const DWORD dwSize = NandDeviceSize();
  DWORD dwPosition = NAND_BLOCK_SIZE;
  for (;;) {
    DWORD dwLength = 0, dwParam = 0, dwExact = 0;
    if (!FindSessionHeader(pBuffer, dwBufferPhys, TAG_WCE0, &dwLength, &dwParam, &dwPosition, &dwExact))
      return;
    const DWORD dwTag = PageWord(pBuffer, 0);
    const DWORD dwHeader = dwPosition & ~kBlockMask;
    DWORD dwStart = 0, dwEnd = 0;
    if (!SessionExtent(dwHeader, dwLength, dwSize, &dwStart, &dwEnd)) return;
    const DWORD i = ChainIndex(dwTag);
    if (i < kChainTags && dwTag == PageWord(pBuffer, 2) && pdwHeader[i] == NAND_NO_ADDRESS) {
      pdwHeader[i] = dwHeader;
      pdwEnd[i] = dwEnd;
    }
    dwPosition = dwEnd;
  }
}

// Before anything is erased: lays the run's images out in plan order, as the
// run will place them, and makes sure none of them reaches the header of a
// session that the run keeps (a chain session of WCE0..WCE3 whose tag the run
// does not write) or the InfoBlock. The first image of the chain that the run
// writes is placed in the chain as it is now, so a session it is to go behind
// that is not found now will not be found then either: it is refused here,
// with the flash untouched, as the run would refuse it once the InfoBlock is
// gone. A later image whose position or size cannot be known here (the images
// before it change the chain) is left to the run, which reports it in its own
// way.
BOOL CheckImagesFit(const UPDATE_INFO *pUpdateInfo, BOOL bUse128MB, BYTE *pBuffer, DWORD dwBufferPhys) {
  DWORD dwHeader[kChainTags], dwEnd[kChainTags];
  ReadSessionChain(pBuffer, dwBufferPhys, dwHeader, dwEnd);

  BOOL bRewritten[kChainTags] = {FALSE, FALSE, FALSE, FALSE};
  for (DWORD k = 0; k < kPlanImages; ++k) {
    const DWORD i = ChainIndex(g_ImagePlan[k].dwTag);
    if ((pUpdateInfo->dwFlags & g_ImagePlan[k].dwFlag) && i < kChainTags) bRewritten[i] = TRUE;
  }

  const DWORD dwLimit = GetInfoBlockAddress();
  BOOL bFirst = TRUE;
  for (DWORD k = 0; k < kPlanImages; ++k) {
    const UPDATE_IMAGE_PLAN *pImage = &g_ImagePlan[k];
    const DWORD i = ChainIndex(pImage->dwTag);
    if (!(pUpdateInfo->dwFlags & pImage->dwFlag) || i >= kChainTags) continue;

    const DWORD dwPosition = pImage->dwFixedPosition != NAND_NO_ADDRESS
                                 ? pImage->dwFixedPosition
                                 : dwEnd[ChainIndex(pImage->dwPlaceBehindTag)];
    if (dwPosition == NAND_NO_ADDRESS && bFirst) {
      NKDbgPrintfW(L"Could not get flash position to start!\r\n");
      return FALSE;
    }
    bFirst = FALSE;
    WCHAR szPath[UPD_NAME_CHARS];
    if (dwPosition == NAND_NO_ADDRESS ||
        !BuildImagePath(szPath, pUpdateInfo->pszImageDir, ImageFileName(pImage, bUse128MB)))
      return TRUE;
    HANDLE hFile = CreateFileW(szPath, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (hFile == INVALID_HANDLE_VALUE) return TRUE;
    const DWORD dwLength = GetFileSize(hFile, NULL);
    CloseHandle(hFile);

    DWORD dwStart = 0, dwImageEnd = 0;
    if (!SessionExtent(dwPosition, dwLength, dwLimit, &dwStart, &dwImageEnd)) {
      NKDbgPrintfW(
          L"ERROR: %s (0x%08X bytes) does not fit at 0x%08X: it would reach the InfoBlock at 0x%08X\r\n",
          ImageFileName(pImage, bUse128MB), dwLength, dwPosition, dwLimit);
      return FALSE;
    }
    for (DWORD j = 0; j < kChainTags; ++j) {
      if (bRewritten[j] || dwHeader[j] == NAND_NO_ADDRESS) continue;
      if (dwHeader[j] >= dwStart && dwHeader[j] < dwImageEnd) {
        NKDbgPrintfW(
            L"ERROR: %s (0x%08X bytes) does not fit at 0x%08X: it would overwrite the WCE%d session at "
            L"0x%08X\r\n",
            ImageFileName(pImage, bUse128MB), dwLength, dwPosition, j, dwHeader[j]);
        return FALSE;
      }
    }
    // Later images are placed behind this one.
    dwHeader[i] = dwStart;
    dwEnd[i] = dwImageEnd;
  }
  return TRUE;
}

}  // namespace

BOOL FlashPlannedImages(UPDATE_INFO *pUpdateInfo, BOOL bUse128MB, BYTE *pPage, DWORD dwPagePhys,
                        BYTE *pVerify, DWORD dwVerifyPhys) {
  NKDbgPrintfW(L"All files found. Start flashing...\r\n");

  if (pPage == NULL || pVerify == NULL || !InitNandFlash(pPage, dwPagePhys)) {
    NKDbgPrintfW(L"ERROR initialising NAND flash\r\n");
    SetLastError(ERR_UPD_NAND_INIT);
    return FALSE;
  }

  if (!CheckImagesFit(pUpdateInfo, bUse128MB, pPage, dwPagePhys)) {
    SetLastError(ERR_UPD_POSITION);
    return FALSE;
  }

  // The old directory must be gone before any image is rewritten: one that
  // survived, here or in a good block above it, would point the boot loader
  // at images the run is replacing. When it cannot be cleared nothing is
  // written, and the flash keeps the old images with whatever the failed
  // erase left of their directory.
  if (!EraseInfoBlock() || !ClearInfoBlock(pPage, dwPagePhys)) {
    NKDbgPrintfW(L"ERROR: InfoBlock could not be cleared, no image written\r\n");
    SetLastError(ERR_UPD_WRITE);
    return FALSE;
  }

  while (pUpdateInfo->dwFlags != 0) {
    const UPDATE_IMAGE_PLAN *pImage = NULL;
    for (DWORD k = 0; k < kPlanImages && pImage == NULL; ++k) {
      if (pUpdateInfo->dwFlags & g_ImagePlan[k].dwFlag) pImage = &g_ImagePlan[k];
    }
    if (pImage == NULL) break;  // the first phase masked dwFlags to the six images
    pUpdateInfo->dwFlags &= ~pImage->dwFlag;

    DWORD dwPosition = pImage->dwFixedPosition;
    if (dwPosition == NAND_NO_ADDRESS)
      dwPosition = FindSessionEnd(pImage->dwPlaceBehindTag, pPage, dwPagePhys);
    if (dwPosition == NAND_NO_ADDRESS) {
      NKDbgPrintfW(L"Could not get flash position to start!\r\n");
      SetLastError(ERR_UPD_POSITION);
      return FALSE;
    }

    const WCHAR *pszFileName = ImageFileName(pImage, bUse128MB);
    WCHAR szPath[UPD_NAME_CHARS];
    if (!BuildImagePath(szPath, pUpdateInfo->pszImageDir, pszFileName)) {
      NKDbgPrintfW(L"ERROR opening file %s\r\n", szPath);
      SetLastError(ERR_UPD_FILE);
      NKDbgPrintfW(L"%s not written.\r\n", pszFileName);
      return FALSE;
    }

    if (pUpdateInfo->pfnStatus != NULL && pUpdateInfo->pvContext != NULL)
      pUpdateInfo->pfnStatus(pUpdateInfo->pvContext, szPath);

    if (!FlashImageFile(szPath, dwPosition, pImage->dwTag, pImage->dwImageParam, pUpdateInfo->pfnProgress,
                        pUpdateInfo->pvContext)) {
      NKDbgPrintfW(L"%s not written.\r\n", pszFileName);
      return FALSE;
    }
    pUpdateInfo->dwFlagsSuccessful |= pImage->dwFlag;
  }

  // A box left without a directory its boot loader reads must not be told
  // that the update finished: the boot loader reads the highest good block,
  // so a directory the rebuild had to put lower is not found there, and a
  // page that one of its failed attempts left above must not be taken for it.
  if (!UpdateInfoBlock(pPage, dwPagePhys, pVerify, dwVerifyPhys) || !InfoBlockWhereRead(pPage, dwPagePhys)) {
    NKDbgPrintfW(L"ERROR: InfoBlock could not be written\r\n");
    SetLastError(ERR_UPD_WRITE);
    return FALSE;
  }
  return TRUE;
}
