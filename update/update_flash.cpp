// The entry of the flashing library: UpdateFlash, the RAM-size query that
// picks the root-application variant, and the needed-file check that makes
// sure every image is present and large enough before the flash is touched.
#include "nand/nand.h"
#include "update/update.h"

namespace {

const DWORD PAGE_BUFFER_SIZE = 0x200;
const DWORD DMA_PROTECTION = PAGE_READWRITE | PAGE_NOCACHE;
const DWORD IMG_NEEDS_ROOTAPPS = IMG_WINCE1 | IMG_WINCE0 | IMG_EBOOT | IMG_ROOTAPP0;
const DWORD IMG_ROOTAPPS = IMG_ROOTAPP0 | IMG_ROOTAPP1;
// The flash reader is written header-less into block 0, and the WCE0 session
// begins with block 1: a larger reader would overwrite it.
const DWORD FLASHREADER_MAX_SIZE = 0x4000;
// The largest flash the box carries: no image can be longer.
const DWORD IMAGE_MAX_SIZE = 0x4000000;

// A DMA page buffer: its virtual and its physical address.
struct PageBuffer {
  BYTE *pData;
  DWORD dwPhys;
};

void ObtainPageBuffer(PageBuffer *pBuffer) {
  ULONG ulPhys = 0;
  pBuffer->pData = static_cast<BYTE *>(AllocPhysMem(PAGE_BUFFER_SIZE, DMA_PROTECTION, 0, 0, &ulPhys));
  pBuffer->dwPhys = ulPhys;
}

void ReleasePageBuffer(PageBuffer *pBuffer) {
  if (pBuffer->pData != NULL) FreePhysMem(pBuffer->pData);
  pBuffer->pData = NULL;
}

// The next image of the plan order whose flag is set, or NULL.
const UPDATE_IMAGE_PLAN *NextPlannedImage(DWORD dwFlags) {
  for (DWORD i = 0; i < sizeof g_ImagePlan / sizeof g_ImagePlan[0]; ++i)
    if (dwFlags & g_ImagePlan[i].dwFlag) return &g_ImagePlan[i];
  return NULL;
}

// ==== Second phase: the flashing run =========================================
// Entered once the needed-file check has passed; the run itself is
// FlashPlannedImages (flash_run.cpp). Either buffer may be missing (pData
// NULL) when AllocPhysMem failed; the caller releases both at the end.
BOOL RunFlashingPhase(UPDATE_INFO *pUpdateInfo, BOOL bUse128MB, const PageBuffer *pPage,
                      const PageBuffer *pVerify) {
  return FlashPlannedImages(pUpdateInfo, bUse128MB, pPage->pData, pPage->dwPhys, pVerify->pData,
                            pVerify->dwPhys);
}

}  // namespace

DWORD GetRamSize(void) {
  DWORD dwRamSize = 0;
  DWORD dwReturned = 0;
  if (!KernelIoControl(IOCTL_HAL_QV_GET_RAMSIZE, NULL, 0, &dwRamSize, sizeof dwRamSize, &dwReturned)) {
    NKDbgPrintfW(L"GetRamSize: KernelIoControl(IOCTL_HAL_QV_GET_RAMSIZE,...) failed (GLE=0x%04X)\r\n",
                 GetLastError());
    dwRamSize = 0;
  }
  return dwRamSize;
}

BOOL CheckImageFiles(DWORD dwFlags, const WCHAR *pszImageDir, BOOL bUse128MB) {
  WCHAR szPath[UPD_NAME_CHARS];
  BOOL bResult = 1;
  // The error code of a failed file, set as the last error once every file
  // was looked at: the calls for the files after it (a file that opens sets
  // the last error to 0) would not leave it there.
  DWORD dwError = 0;

  if (dwFlags == 0) return 1;

  while (dwFlags != 0) {
    const UPDATE_IMAGE_PLAN *pImage = NextPlannedImage(dwFlags);
    if (pImage == NULL) {
      NKDbgPrintfW(L"Internal error checking files!\r\n");
      return 0;
    }
    dwFlags &= ~pImage->dwFlag;
    const WCHAR *pszFileName = bUse128MB ? pImage->pszFileName128MB : pImage->pszFileName;

    // A path that does not fit its buffer is never opened: the image counts
    // as not found, traced with the part of the path that fits.
    int nPath = _snwprintf(szPath, UPD_NAME_CHARS, L"\\%s\\%s", pszImageDir, pszFileName);
    if (nPath < 0 || nPath >= UPD_NAME_CHARS) {
      szPath[UPD_NAME_CHARS - 1] = L'\0';
      NKDbgPrintfW(L"File not found: %s\r\n", szPath);
      dwError = ERR_UPD_FILE;
      bResult = 0;
      continue;
    }

    HANDLE hFile = CreateFileW(szPath, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (hFile == INVALID_HANDLE_VALUE) {
      NKDbgPrintfW(L"File not found: %s\r\n", szPath);
      dwError = ERR_UPD_FILE;
      bResult = 0;
      continue;
    }

    DWORD dwSizeHigh = 0;
    DWORD dwSize = GetFileSize(hFile, &dwSizeHigh);
    if (dwSizeHigh == 0 && dwSize < UPD_MIN_IMAGE_SIZE) {
      NKDbgPrintfW(L"ERROR: file to small: %s\r\n", szPath);
      dwError = ERR_UPD_FILE;
      bResult = 0;
    } else if (pImage->dwFlag == IMG_FLASHREADER && (dwSizeHigh != 0 || dwSize > FLASHREADER_MAX_SIZE)) {
      NKDbgPrintfW(L"ERROR: flash reader larger than one block: %s\r\n", szPath);
      dwError = ERR_UPD_FILE;
      bResult = 0;
    } else if (dwSizeHigh != 0 || dwSize > IMAGE_MAX_SIZE) {
      // Its size must be checked whole: the low word alone could pass.
      NKDbgPrintfW(L"ERROR: file larger than the flash: %s\r\n", szPath);
      dwError = ERR_UPD_FILE;
      bResult = 0;
    } else {
      NKDbgPrintfW(L"File found: %s\r\n", szPath);
    }
    CloseHandle(hFile);
  }
  if (!bResult) SetLastError(dwError);
  return bResult;
}

BOOL UpdateFlash(UPDATE_INFO *pUpdateInfo) {
  const DWORD dwRamSize = GetRamSize();

  if (pUpdateInfo == NULL || pUpdateInfo->dwVersion != 1) {
    SetLastError(ERR_UPD_VERSION);
    return 0;
  }
  if (pUpdateInfo->dwFlags == 0) {
    SetLastError(ERR_UPD_NO_FLAGS);
    return 0;
  }

  // The NAND layer's page buffers; a failure is reported by the flashing
  // phase, after the needed-file check.
  PageBuffer page;
  PageBuffer verify;
  ObtainPageBuffer(&page);
  ObtainPageBuffer(&verify);

  pUpdateInfo->dwFlagsSuccessful = 0;
  pUpdateInfo->dwFlags &= IMG_ALL;
  if ((pUpdateInfo->dwFlags & IMG_NEEDS_ROOTAPPS) != 0 &&
      (pUpdateInfo->dwFlags & IMG_ROOTAPPS) != IMG_ROOTAPPS) {
    NKDbgPrintfW(
        L"\r\n\r\nINFO: Flashing the requested image(s) requires to flash additional images too. This will "
        L"be done "
        L"automatically.\r\n\r\n");
    pUpdateInfo->dwFlags |= IMG_ROOTAPPS;
  }
  const DWORD dwRequested = pUpdateInfo->dwFlags;

  NKDbgPrintfW(L"Check for needed files:\r\n");
  BOOL bResult = CheckImageFiles(pUpdateInfo->dwFlags, pUpdateInfo->pszImageDir, dwRamSize == UPD_RAM_128MB);
  if (bResult) bResult = RunFlashingPhase(pUpdateInfo, dwRamSize == UPD_RAM_128MB, &page, &verify);

  // End of the run, whatever its outcome.
  NKDbgPrintfW(L"UpdateFlash() pUpdateInfo->dwFlags=0x%04X  pUpdateInfo->dwFlagsSuccessful=0x%04X\r\n",
               dwRequested, pUpdateInfo->dwFlagsSuccessful);
  ReleasePageBuffer(&page);
  ReleasePageBuffer(&verify);
  return bResult;
}
