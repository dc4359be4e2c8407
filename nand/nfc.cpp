// NAND controller access: DMA transfers between memory and the flash window,
// the two-stage wait after a program or erase command, and the device status.
#include "nand/nand.h"
#include "platform/hw.h"

DWORD NandDma(DWORD dwMemPhys, DWORD dwFlashPhys, DWORD dwLength, DWORD dwDirection) {
  HwWrite32(NFC_DMA_COUNT, dwLength >> 2);
  HwWrite32(NFC_DMA_FLASH_ADDR, dwFlashPhys);
  HwWrite32(NFC_DMA_MEM_ADDR, dwMemPhys);
  HwWrite32(NFC_DMA_CLEAR, NFC_DMA_DONE);
  HwWrite32(NFC_DMA_CTRL, dwDirection | NFC_DMA_CTRL_START);
  for (DWORD dwPoll = 0; dwPoll < NFC_DMA_POLLS; dwPoll++) {
    if (HwRead32(NFC_DMA_STATUS) & NFC_DMA_DONE) return 1;
  }
  g_dwNandTimeouts++;
  return 0;
}

DWORD WaitNandReady(void) {
  DWORD dwPoll = 0;
  while (!(HwRead32(NFC_ACK_STATUS) & NFC_ACK_DONE)) {
    if (++dwPoll >= NFC_WAIT_POLLS) {
      FlashLog("ERROR: Timeout (ack done)\r\n");
      g_dwNandTimeouts++;
      return 0;
    }
  }
  dwPoll = 0;
  while (!(HwRead32(NFC_XIO_STATUS) & NFC_XIO_ACK)) {
    if (++dwPoll >= NFC_WAIT_POLLS) {
      FlashLog("ERROR: Timeout (xio ack)\r\n");
      g_dwNandTimeouts++;
      return 0;
    }
  }
  return 1;
}

DWORD CheckNandStatus(void) {
  HwWrite32(NFC_COMMAND, NandCommand(NFC_CMD_STATUS));
  DWORD dwStatus = HwRead32(g_pFlashWindow);
  if (!(dwStatus & NAND_STATUS_NOT_WP)) {
    FlashLog("ERROR: write protected\r\n");
    return 0;
  }
  // The ready loop is bounded, so that a device that never becomes ready
  // cannot hold the run (nor fill the debug output) for ever.
  DWORD dwPoll = 1;
  while (!(dwStatus & NAND_STATUS_READY)) {
    if (dwPoll >= NAND_STATUS_POLLS) {
      FlashLog("ERROR: Timeout (NAND busy)\r\n");
      g_dwNandTimeouts++;
      return 0;
    }
    FlashLog("NAND busy, waiting...\r\n");
    dwStatus = HwRead32(g_pFlashWindow);
    dwPoll++;
  }
  dwStatus = HwRead32(g_pFlashWindow);
  if (dwStatus & NAND_STATUS_FAIL) {
    FlashLog("ERROR: programming failed\r\n");
    return 0;
  }
  return 1;
}
