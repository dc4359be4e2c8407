// Front panel: the character LCD and the four-digit display.
#include "app/panel.h"

#include "platform/hw.h"

volatile BYTE *g_pLcdBase = NULL;
volatile BYTE *g_pLcdCmd = NULL;
volatile BYTE *g_pLcdData = NULL;

// Segment patterns of the digits 0 to 9. Bits: 0 b, 1 c, 2 d, 3 e, 4 f, 5 a,
// 6 g, 7 decimal point.
const BYTE SegmentDigits[10] = {0x3F, 0x03, 0x6D, 0x67, 0x53, 0x76, 0x7E, 0x23, 0x7F, 0x77};

// Waits for the controller's busy flag to clear, giving up the processor
// between polls, for at most LCD_WAIT_MS.
BOOL LcdWaitReady(void) {
  DWORD dwStart = GetTickCount();
  DWORD dwNow = dwStart;
  while (dwNow - dwStart < LCD_WAIT_MS) {
    BYTE bStatus = HwRead8(g_pLcdCmd);
    Sleep(0);
    dwNow = GetTickCount();
    if ((bStatus & LCD_BUSY) == 0) break;
  }
  return (dwNow - dwStart < LCD_WAIT_MS) ? TRUE : FALSE;
}

BOOL LcdWriteCommand(BYTE b) {
  if (!LcdWaitReady()) return FALSE;
  HwWrite8(g_pLcdCmd, b);
  return TRUE;
}

BOOL LcdWriteData(BYTE b) {
  if (!LcdWaitReady()) return FALSE;
  HwWrite8(g_pLcdData, b);
  return TRUE;
}

BOOL LcdPuts(const char *pszText) {
  for (int i = 0; i < LCD_MAX_PUTS; i++) {
    if (pszText[i] == '\0') return TRUE;
    if (!LcdWriteData(static_cast<BYTE>(pszText[i]))) return FALSE;
  }
  return TRUE;
}

BOOL LcdClear(void) {
  return LcdWriteCommand(LCD_CMD_CLEAR);
}

BOOL LcdHome(void) {
  return LcdWriteCommand(LCD_CMD_HOME);
}

// Releases the register window. The pointers keep their values; nothing
// writes to the LCD after it.
BOOL LcdClose(void) {
  MmUnmapIoSpace(const_cast<BYTE *>(g_pLcdBase), LCD_WINDOW_SIZE);
  return TRUE;
}

BOOL LcdInit(void) {
  NKDbgPrintfW(L"LcdInit\r\n");

  ULONG ulAddressSpace = 0;  // memory space
  PHYSICAL_ADDRESS paBus;
  PHYSICAL_ADDRESS paTranslated;
  paBus.QuadPart = 0;
  paTranslated.QuadPart = 0;
  if (!HalTranslateBusAddress(LCD_INTERFACE_TYPE, LCD_BUS_NUMBER, paBus, &ulAddressSpace, &paTranslated)) {
    NKDbgPrintfW(L"LcdInit: HalTranslateBusAddress failed. GetLastError=%d\r\n", GetLastError());
    return FALSE;
  }

  volatile BYTE *pBase = static_cast<volatile BYTE *>(MmMapIoSpace(paTranslated, LCD_WINDOW_SIZE, FALSE));
  if (pBase == NULL) {
    // Without a window the registers cannot be reached: the LCD counts as absent.
    NKDbgPrintfW(L"LcdInit: MmMapIoSpace failed\r\n");
    return FALSE;
  }
  g_pLcdBase = pBase;
  g_pLcdCmd = pBase;
  g_pLcdData = pBase + 1;

  if (!LcdWriteCommand(LCD_CMD_FUNCTION_SET)) {
    NKDbgPrintfW(L"ERROR: LCD write failed\r\n");
    LcdClose();  // the window is not used again
    return FALSE;
  }
  LcdWriteCommand(LCD_CMD_FUNCTION_SET);
  LcdWriteCommand(LCD_CMD_DISPLAY_ON);
  LcdWriteCommand(LCD_CMD_CLEAR);

  // A working controller is still busy with the clear instruction; one that
  // is not counts as absent.
  if ((HwRead8(g_pLcdCmd) & LCD_BUSY) == 0) {
    NKDbgPrintfW(L"ERROR: LCD not busy\r\n");
    LcdClose();
    return FALSE;
  }
  LcdWriteCommand(LCD_CMD_ENTRY_MODE);
  return TRUE;
}

void PanelShowNumber(unsigned n) {
  BYTE bPattern[4];  // [0] rightmost
  for (int i = 0; i < 4; i++) {
    bPattern[i] = (i == 0 || n != 0) ? SegmentDigits[n % 10] : 0;
    n /= 10;
  }
  QvCtrlShowSegments(bPattern[3], bPattern[2], bPattern[1], bPattern[0]);
}

void PanelShowError(unsigned n) {
  QvCtrlShowSegments(SEG_LETTER_E, SEG_LETTER_R, SEG_LETTER_R_DP, SegmentDigits[n % 10]);
}
