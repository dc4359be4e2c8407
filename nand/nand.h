// The NAND flash layer: flash state and log, controller access, page ECC,
// page/spare/block operations, write sessions, the InfoBlock and device
// detection. Runs on the update worker thread only.
#ifndef NAND_NAND_H
#define NAND_NAND_H

#include "platform/ce.h"

// ---- geometry and device flags ---------------------------------------------
#define NAND_PAGE_SIZE 0x200u
#define NAND_SPARE_SIZE 16u
#define NAND_BLOCK_SIZE 0x4000u
#define NAND_PAGES_PER_BLOCK 32u
#define NAND_SIZE_32MB 0x2000000u
#define NAND_SIZE_64MB 0x4000000u

#define NAND_FLAG_8BIT 0x00000001u
#define NAND_FLAG_64MB 0x00000002u
#define NAND_FLAG_NO_BADBLOCK 0x00010000u

#define NAND_NO_ADDRESS 0xFFFFFFFFu

// ---- byte order of the flash format ------------------------------------------
// Every word the flash format stores (page words, session headers, the
// InfoBlock, the words the flash window presents) is little-endian, the box's
// own order. They are read and written byte by byte so that the layout does
// not depend on the order of the CPU that builds it.
inline DWORD NandGetLe32(const BYTE *p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}

inline void NandPutLe32(BYTE *p, DWORD dw) {
  p[0] = static_cast<BYTE>(dw);
  p[1] = static_cast<BYTE>(dw >> 8);
  p[2] = static_cast<BYTE>(dw >> 16);
  p[3] = static_cast<BYTE>(dw >> 24);
}

// ---- flash layer state -------------------------------------------------------
extern DWORD g_pFlashWindow;        // uncached base of the flash window
extern DWORD g_dwNandFlags;         // NAND_FLAG_*
extern DWORD g_dwInfoBlockAddress;  // InfoBlock address, upper bound of sessions

// Waits of the flash layer that ran out of polls since InitNandFlash: the
// controller's ack, xio-ack or DMA-complete bit, or the device's ready bit,
// never came. Unlike a failed status, such a timeout is no property of a block:
// a walk that would try the next block stops when it sees one.
extern DWORD g_dwNandTimeouts;

DWORD GetInfoBlockAddress(void);
void DisableBadBlockCheck(void);
DWORD NandDeviceSize(void);  // NAND_SIZE_64MB with NAND_FLAG_64MB, else NAND_SIZE_32MB

// ---- diagnostic log ------------------------------------------------------------
#define FLASH_LOG_LINE_MAX 500
extern int g_nLogLineLen;
extern char g_szLogLine[FLASH_LOG_LINE_MAX + 1];

void FlashLog(const char *format, ...);
void FlashLogPut(const char *text);

// ---- NAND controller ------------------------------------------------------------
#define NFC_BASE 0xBBE40000u  // physical 0x1BE40000, uncached
#define NFC_WINDOW_BASE (NFC_BASE + 0x058u)
#define NFC_DMA_FLASH_ADDR (NFC_BASE + 0x800u)
#define NFC_DMA_MEM_ADDR (NFC_BASE + 0x804u)
#define NFC_DMA_COUNT (NFC_BASE + 0x808u)
#define NFC_DMA_CTRL (NFC_BASE + 0x80Cu)
#define NFC_XIO_STATUS (NFC_BASE + 0x810u)
#define NFC_CONFIG (NFC_BASE + 0x814u)
#define NFC_COMMAND (NFC_BASE + 0x830u)
#define NFC_ACK_STATUS (NFC_BASE + 0xFB0u)
#define NFC_ACK_CLEAR (NFC_BASE + 0xFB8u)
#define NFC_DMA_STATUS (NFC_BASE + 0xFD0u)
#define NFC_DMA_CLEAR (NFC_BASE + 0xFD8u)

#define NFC_CMD_64MB 0x200000u
#define NFC_CMD_READ_ID 0x150090u
#define NFC_CMD_READ_MAIN 0x170000u
#define NFC_CMD_READ_SPARE 0x170050u
#define NFC_CMD_PTR_MAIN 0x040000u
#define NFC_CMD_PTR_SPARE 0x040050u
#define NFC_CMD_PROGRAM 0x1B1080u
#define NFC_CMD_ERASE 0x0AD060u
#define NFC_CMD_STATUS 0x140070u

#define NFC_DMA_TO_MEMORY 6u
#define NFC_DMA_TO_FLASH 7u
#define NFC_DMA_CTRL_START 0x290u
#define NFC_ACK_DONE 0x4000u
#define NFC_XIO_ACK 0x2u
#define NFC_DMA_DONE 0x1000u

#define NFC_DMA_POLLS 0xFFFFu
#define NFC_WAIT_POLLS 0x1000000u
// Status reads while the device reports busy after the controller's ack; each
// is logged, and 0x10000 reads last far longer than the longest erase.
#define NAND_STATUS_POLLS 0x10000u

#define NAND_STATUS_NOT_WP 0x80u
#define NAND_STATUS_READY 0x40u
#define NAND_STATUS_FAIL 0x01u

// The command word with NFC_CMD_64MB added on a 64 MB part.
DWORD NandCommand(DWORD dwCommand);

DWORD NandDma(DWORD dwMemPhys, DWORD dwFlashPhys, DWORD dwLength, DWORD dwDirection);
DWORD WaitNandReady(void);
DWORD CheckNandStatus(void);

// ---- page ECC ----------------------------------------------------------------------
#define ECC_OK 0u
#define ECC_CORRECTED 0x10F01801u
#define ECC_ERROR_IN_ECC 0x10F01802u
#define ECC_UNCORRECTABLE 0x10F01803u

void ComputeEcc256(const BYTE *pData, BYTE *pEcc);
DWORD CorrectEcc256(BYTE *pData, BYTE *pStoredEcc, const BYTE *pComputedEcc);

// ---- page, spare-area and block operations ---------------------------------------
#define NAND_READ_OK 0u
#define NAND_READ_CORRECTED 1u
#define NAND_READ_FAILED 2u

DWORD ReadSpareArea(DWORD ulAddress, BYTE *pSpare);
DWORD ReadMainArea(DWORD ulAddress, BYTE *pData, DWORD dwDataPhys, DWORD dwLength);
DWORD ReadNandPage(DWORD ulAddress, BYTE *pData, DWORD dwDataPhys, DWORD dwLength);
DWORD IsBadBlock(DWORD ulAddress);
DWORD WriteSpareArea(DWORD ulAddress, const BYTE *pSpare);
DWORD WriteMainArea(DWORD ulAddress, const BYTE *pData, DWORD dwDataPhys);
DWORD ProgramSpareArea(DWORD ulAddress, const BYTE *pData);
DWORD WritePageVerified(DWORD ulAddress, const BYTE *pData, DWORD dwDataPhys, BYTE *pVerify,
                        DWORD dwVerifyPhys);
DWORD WritePage(DWORD ulAddress, const BYTE *pData, DWORD dwDataPhys);
// After a write of pExpected to the page at ulAddress that failed its
// verification: 1 when the page reads back whole all the same, its ECC marker
// alone reading unprogrammed. Its spare area then reads as programmed but for
// that one bit, and every reader takes the page for one without ECC and gets
// its main area as it stands, which reads as pExpected. The page is read into
// pBuffer (a DMA page buffer other than pExpected, which may be any memory).
DWORD PageReadsWithoutItsEcc(DWORD ulAddress, const BYTE *pExpected, BYTE *pBuffer, DWORD dwBufferPhys);
DWORD EraseBlock(DWORD ulAddress);

// ---- write sessions --------------------------------------------------------------------
#define TAG_WCE0 0x57434530u
#define TAG_WCE1 0x57434531u
#define TAG_WCE2 0x57434532u
#define TAG_WCE3 0x57434533u
#define TAG_FAMILY_MASK 0xFFFFFFF8u
#define INFOBLOCK_MAGIC 0x494E464Fu

typedef struct {
  DWORD dwCurrentAddress;
  DWORD dwImageLength;
  DWORD dwTag;
  DWORD dwFirstBlock;
  DWORD dwImageParam;
  BYTE *pPageBuffer;
  DWORD dwPageBufferPhys;
} NandWriteSession;

typedef struct {
  DWORD dwTag;
  DWORD dwImageLength;
  DWORD dwTag2;
  DWORD dwImageParam;
  DWORD dwZero[124];
} SessionHeader;

extern NandWriteSession g_NandWriteSession;

DWORD OpenNandWriteSession(DWORD ulAddress, DWORD tag, DWORD length, DWORD dwImageParam);
DWORD WriteNandPage(const BYTE *pData, DWORD dwDataPhys, DWORD size);
DWORD CloseNandWriteSession(void);
// Ends the open session without its header page: the page buffer is released
// and the session is closed. A session whose data did not all reach the flash
// is ended this way, so that no header claims an incomplete image.
void AbortNandWriteSession(void);
DWORD EraseSessionBlock(DWORD ulAddress);

// ---- InfoBlock and image directory ------------------------------------------------------
extern DWORD g_dwImageStart[3];  // data starts of WCE1, WCE2, WCE3, or NAND_NO_ADDRESS

DWORD EraseInfoBlock(void);
// After EraseInfoBlock, before any image is written: no good block from the
// top good block down to the InfoBlock may still hold a directory (its magic
// word readable, with or without ECC errors). Each one found is erased and
// read again. The InfoBlock address then becomes the top good block, where
// the boot loader reads the directory. Nonzero when all of this holds; 0 when
// a directory stays or a page cannot be read because the NAND does not answer.
DWORD ClearInfoBlock(BYTE *pBuffer, DWORD dwBufferPhys);
// After the rebuild wrote the InfoBlock: the good blocks above it are cleared
// as above (a failed attempt of the rebuild may have left a readable page
// there). Nonzero when none holds a directory and the InfoBlock is the top
// good block, the one the boot loader reads.
DWORD InfoBlockWhereRead(BYTE *pBuffer, DWORD dwBufferPhys);
DWORD FindSessionHeader(BYTE *pBuffer, DWORD dwBufferPhys, DWORD tag, DWORD *pLength, DWORD *pImageParam,
                        DWORD *pPosition, DWORD *pExact);
DWORD FindSessionEnd(DWORD tag, BYTE *pBuffer, DWORD dwBufferPhys);
DWORD LoadInfoBlock(BYTE *pBuffer, DWORD dwBufferPhys);
// Nonzero when the InfoBlock page was written (and, here, verified); 0 when no
// InfoBlock could be written.
DWORD UpdateInfoBlock(BYTE *pBuffer, DWORD dwBufferPhys, BYTE *pVerify, DWORD dwVerifyPhys);
void CreateInfoBlock(BYTE *pBuffer, DWORD dwBufferPhys);

// ---- start-up ----------------------------------------------------------------------------
DWORD InitNandFlash(BYTE *pBuffer, DWORD dwBufferPhys);

#endif  // NAND_NAND_H
