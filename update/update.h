// The update job: update source and configuration file, update request and
// image plan, image streaming and the flashing run.
#ifndef UPDATE_UPDATE_H
#define UPDATE_UPDATE_H

#include "platform/ce.h"

#define IMG_WINCE1 0x01u
#define IMG_WINCE0 0x02u
#define IMG_FLASHREADER 0x04u
#define IMG_EBOOT 0x08u
#define IMG_ROOTAPP0 0x10u
#define IMG_ROOTAPP1 0x20u
#define IMG_ALL 0x3Fu
#define MODE_NO_BADBLOCK_CHECK 0x10000u

#define ERR_UPD_FILE 0xE1790301u
#define ERR_UPD_NAND_INIT 0xE1790302u
#define ERR_UPD_WRITE 0xE1790303u
#define ERR_UPD_POSITION 0xE1790304u
#define ERR_UPD_FREE_MEM 0xE1790305u
#define ERR_UPD_VERSION 0xE1790306u
#define ERR_UPD_NO_FLAGS 0xE1790307u

#define UPD_NAME_CHARS 100  // names and paths are held in buffers of 100 wide characters
#define UPD_MIN_IMAGE_SIZE 0x4000u
#define UPD_RAM_128MB 0x8000000u

typedef void (*PFN_UPDATE_STATUS)(void *pvContext, const WCHAR *pszText);
typedef void (*PFN_UPDATE_PROGRESS)(void *pvContext, DWORD dwPercent);

typedef struct {
  DWORD dwVersion;
  const WCHAR *pszImageDir;
  DWORD dwFlags;
  PFN_UPDATE_STATUS pfnStatus;
  PFN_UPDATE_PROGRESS pfnProgress;
  void *pvContext;
  DWORD dwFlagsSuccessful;
} UPDATE_INFO;

// ---- update source and configuration file ----------------------------------
// The configuration file in the top directory of the update volume. The
// worker reads the file that FindUpdateSource opened: both build its path
// from this one name.
#define UPD_CONFIG_FILE_NAME L"flashing.txt"

// The first storage volume whose "\<name>\flashing.txt" opens; only names for
// which that path fits UPD_NAME_CHARS (and the name fits dwCapacity) are
// taken, so callers can build the path without a length check.
BOOL FindUpdateSource(WCHAR *pszName, DWORD dwCapacity);
BOOL ReadUpdateConfig(const WCHAR *pszPath, DWORD *pdwMode, WCHAR *pszStore);
BOOL ParseNumberKey(const WCHAR *pszLine, const WCHAR *pszKey, DWORD *pdwValue);
BOOL ParseStringKey(const WCHAR *pszLine, const WCHAR *pszKey, WCHAR *pszText);
BOOL WarnIgnoredKey(const WCHAR *pszLine, const WCHAR *pszKey);

// ---- update request and image plan -----------------------------------------------
typedef struct {
  DWORD dwFlag;
  const WCHAR *pszFileName;       // the 256 MB name for the root applications
  const WCHAR *pszFileName128MB;  // the 128 MB name (same as above for the others)
  DWORD dwTag;                    // session tag, 0 for the flash reader
  DWORD dwFixedPosition;          // flash position, or 0xFFFFFFFF when found behind dwPlaceBehindTag
  DWORD dwPlaceBehindTag;
  DWORD dwImageParam;
} UPDATE_IMAGE_PLAN;

extern const UPDATE_IMAGE_PLAN g_ImagePlan[6];  // in plan order

DWORD GetRamSize(void);
BOOL CheckImageFiles(DWORD dwFlags, const WCHAR *pszImageDir, BOOL bUse128MB);
BOOL UpdateFlash(UPDATE_INFO *pUpdateInfo);

// ---- image streaming -----------------------------------------------------------------
#define UPD_CHUNK_SIZE 0x100000u
BOOL FlashImageFile(const WCHAR *pszPath, DWORD dwFlashAddress, DWORD dwTag, DWORD dwImageParam,
                    PFN_UPDATE_PROGRESS pfnProgress, void *pvContext);
BOOL FlashChunk(HANDLE hFile, BYTE *pBuffer, DWORD dwBufferPhys, DWORD *pdwBytesRead, DWORD *pdwElapsedMs);

// ---- flashing run -------------------------------------------------------------------
// Second phase of UpdateFlash, once the needed-file check has passed: NAND
// start-up, InfoBlock erase, the images still set in dwFlags in plan order,
// InfoBlock rebuild. pPage is the NAND layer's working page buffer, pVerify the
// rebuild's verify buffer (either null when it could not be obtained). Returns
// the run's result, with the last error set on failure.
BOOL FlashPlannedImages(UPDATE_INFO *pUpdateInfo, BOOL bUse128MB, BYTE *pPage, DWORD dwPagePhys, BYTE *pVerify,
                        DWORD dwVerifyPhys);

#endif  // UPDATE_UPDATE_H
