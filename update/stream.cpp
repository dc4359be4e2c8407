// Image streaming: one image file into one write session, through a 1 MB
// physically contiguous chunk buffer whose pages go to the flash by DMA
// straight from the buffer.
#include "nand/nand.h"
#include "update/update.h"

namespace {

// Bytes per second of a chunk. A chunk that took under a millisecond counts
// as one millisecond: the figure is only a trace, and it must not stop the run.
DWORD ChunkThroughput(DWORD dwBytes, DWORD dwMs) {
  return dwBytes * 1000u / (dwMs != 0 ? dwMs : 1u);
}

// Percentage of the image written, computed on halves so that the product
// stays in 32 bits for every file that fits the flash. A file that shrank
// below two bytes since the needed-file check has no halves to divide by: it
// is complete once everything was read.
DWORD PercentWritten(DWORD dwTotal, DWORD dwFileSize) {
  if ((dwFileSize >> 1) == 0) return dwTotal >= dwFileSize ? 100u : 0u;
  return ((dwTotal >> 1) * 100u) / (dwFileSize >> 1);
}

}  // namespace

BOOL FlashChunk(HANDLE hFile, BYTE *pBuffer, DWORD dwBufferPhys, DWORD *pdwBytesRead, DWORD *pdwElapsedMs) {
  const DWORD dwStart = GetTickCount();
  BOOL bOk = TRUE;

  // Erased flash reads 0xFF: the tail of a last, partial page is written so.
  memset(pBuffer, 0xFF, UPD_CHUNK_SIZE);
  *pdwBytesRead = 0;
  if (!ReadFile(hFile, pBuffer, UPD_CHUNK_SIZE, pdwBytesRead, NULL)) {
    NKDbgPrintfW(L"ERROR reading from file\r\n");
    bOk = FALSE;
  }

  DWORD dwOffset = 0;
  while (bOk) {
    const DWORD dwLeft = *pdwBytesRead - dwOffset;
    const DWORD n = dwLeft < NAND_PAGE_SIZE ? dwLeft : NAND_PAGE_SIZE;
    if (n != 0 && !WriteNandPage(pBuffer + dwOffset, dwBufferPhys + dwOffset, n)) {
      NKDbgPrintfW(L"ERROR writing NAND page (%d bytes)\r\n", n);
      bOk = FALSE;
    }
    dwOffset += n;
    if (n != NAND_PAGE_SIZE) break;
  }

  *pdwElapsedMs = GetTickCount() - dwStart;
  return bOk;
}

BOOL FlashImageFile(const WCHAR *pszPath, DWORD dwFlashAddress, DWORD dwTag, DWORD dwImageParam,
                    PFN_UPDATE_PROGRESS pfnProgress, void *pvContext) {
  HANDLE hFile = CreateFileW(pszPath, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (hFile == INVALID_HANDLE_VALUE) {
    NKDbgPrintfW(L"ERROR opening file %s\r\n", pszPath);
    SetLastError(ERR_UPD_FILE);
    return FALSE;
  }

  const DWORD dwFileSize = GetFileSize(hFile, NULL);

  // The chunk buffer is obtained before the session opens, which erases the
  // session's first block: an image that cannot be streamed erases nothing.
  ULONG ulBufferPhys = 0;
  BYTE *pBuffer =
      static_cast<BYTE *>(AllocPhysMem(UPD_CHUNK_SIZE, PAGE_READWRITE | PAGE_NOCACHE, 0, 0, &ulBufferPhys));
  if (pBuffer == NULL) {
    NKDbgPrintfW(L"ERROR AllocPhysMem()\r\n");
    SetLastError(ERR_UPD_WRITE);
    CloseHandle(hFile);
    return FALSE;
  }

  if (!OpenNandWriteSession(dwFlashAddress, dwTag, dwFileSize, dwImageParam)) {
    NKDbgPrintfW(L"ERROR: Cannot write to page at 0x%08X\r\n", dwFlashAddress);
    if (!FreePhysMem(pBuffer)) NKDbgPrintfW(L"ERROR FreePhysMem()\r\n");
    SetLastError(ERR_UPD_WRITE);
    CloseHandle(hFile);
    return FALSE;
  }

  BOOL bFailed = FALSE;

  DWORD dwBytesRead = UPD_CHUNK_SIZE;
  DWORD dwTotal = 0;
  DWORD dwTimeSum = 0;
  while (dwBytesRead == UPD_CHUNK_SIZE && !bFailed) {
    DWORD dwElapsedMs = 0;
    if (!FlashChunk(hFile, pBuffer, ulBufferPhys, &dwBytesRead, &dwElapsedMs)) {
      SetLastError(ERR_UPD_WRITE);
      bFailed = TRUE;
    }
    dwTotal += dwBytesRead;
    const DWORD dwPercent = PercentWritten(dwTotal, dwFileSize);
    NKDbgPrintfW(L"0x%08X bytes written, %dms (%d Bytes/s), %d%%\r\n", dwBytesRead, dwElapsedMs,
                 ChunkThroughput(dwBytesRead, dwElapsedMs), dwPercent);
    if (pfnProgress != NULL && pvContext != NULL) pfnProgress(pvContext, dwPercent & 0xFFu);
    dwTimeSum += dwElapsedMs;
  }

  CloseHandle(hFile);

  // Only a whole image gets its header page. One that failed, or whose byte
  // count does not match the length the header would record, is ended without
  // it, so that no header in the flash claims an image that is not there.
  if (bFailed || dwTotal != dwFileSize) {
    AbortNandWriteSession();
  } else if (!CloseNandWriteSession()) {
    NKDbgPrintfW(L"ERROR: Cannot close write session at 0x%08X\r\n", dwFlashAddress);
    SetLastError(ERR_UPD_WRITE);
    bFailed = TRUE;
    // A close that failed leaves the session open with its page buffer held.
    AbortNandWriteSession();
  }

  if (!FreePhysMem(pBuffer)) {
    NKDbgPrintfW(L"ERROR FreePhysMem()\r\n");
    SetLastError(ERR_UPD_FREE_MEM);
    bFailed = TRUE;
  }

  if (dwTotal != dwFileSize) {
    NKDbgPrintfW(L"0x%08X bytes written <> 0x%08X file size\r\n", dwTotal, dwFileSize);
    SetLastError(ERR_UPD_WRITE);
    bFailed = TRUE;
  }

  if (bFailed) return FALSE;

  const DWORD dwTenths = (dwTimeSum + 50u) / 100u;
  NKDbgPrintfW(L"0x%08X bytes written OK, %d.%ds\r\n", dwTotal, dwTenths / 10u, dwTenths % 10u);
  return TRUE;
}
