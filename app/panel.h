// The box's front panel: the character LCD (HD44780-compatible, reached
// through a register window mapped with the device-driver kit) and the
// four-digit seven-segment display (driven by the control library).
#ifndef APP_PANEL_H
#define APP_PANEL_H

#include "platform/ce.h"

#define LCD_WINDOW_SIZE 4096u
#define LCD_BUSY 0x80u
#define LCD_WAIT_MS 20u
#define LCD_MAX_PUTS 20

#define LCD_CMD_FUNCTION_SET 0x30u  // 8-bit interface, one line, 5x8 dots
#define LCD_CMD_DISPLAY_ON 0x0Cu    // display on, cursor and blinking off
#define LCD_CMD_CLEAR 0x01u
#define LCD_CMD_ENTRY_MODE 0x06u  // increment, no display shift
#define LCD_CMD_HOME 0x02u

#define LCD_INTERFACE_TYPE static_cast<INTERFACE_TYPE>(16)  // the box's own bus for the front panel
#define LCD_BUS_NUMBER 2u

#define SEG_LETTER_E 0x7Cu
#define SEG_LETTER_R 0x48u
#define SEG_LETTER_R_DP 0xC8u

extern volatile BYTE *g_pLcdBase;
extern volatile BYTE *g_pLcdCmd;
extern volatile BYTE *g_pLcdData;

extern const BYTE SegmentDigits[10];

BOOL LcdInit(void);
BOOL LcdWaitReady(void);
BOOL LcdWriteCommand(BYTE b);
BOOL LcdWriteData(BYTE b);
BOOL LcdPuts(const char *pszText);
BOOL LcdClear(void);
BOOL LcdHome(void);
BOOL LcdClose(void);
void PanelShowNumber(unsigned n);
void PanelShowError(unsigned n);

#endif  // APP_PANEL_H
