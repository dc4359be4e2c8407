// The flash layer's diagnostic log: printf-style messages with a few widened
// hexadecimal conversions, assembled into lines for the kernel debug output.
#include "nand/nand.h"

int g_nLogLineLen = 0;
char g_szLogLine[FLASH_LOG_LINE_MAX + 1];

// The rewriting stops once this many characters are written; an expansion
// begun just below it still fits the FLASH_LOG_LINE_MAX characters.
#define FLASH_LOG_FORMAT_STOP 498

// Characters written in place of a conversion letter, or 0 to copy it.
static const char *WidenedConversion(char chLetter) {
  switch (chLetter) {
    case 'B':
      return "02X";
    case 'H':
      return "04X";
    case 'X':
      return "08X";
    case 'x':
      return "X";
    default:
      return 0;
  }
}

void FlashLog(const char *format, ...) {
  char szFormat[FLASH_LOG_LINE_MAX + 1];
  char szText[FLASH_LOG_LINE_MAX + 1];
  int nLen = 0;

  for (int i = 0; format[i] != '\0' && nLen < FLASH_LOG_FORMAT_STOP; ++i) {
    const char *pszWide = (i > 0 && format[i - 1] == '%') ? WidenedConversion(format[i]) : 0;
    if (pszWide != 0) {
      while (*pszWide != '\0') szFormat[nLen++] = *pszWide++;
    } else {
      szFormat[nLen++] = format[i];
    }
  }
  szFormat[nLen] = '\0';

  va_list args;
  va_start(args, format);
  _vsnprintf(szText, FLASH_LOG_LINE_MAX, szFormat, args);
  va_end(args);
  szText[FLASH_LOG_LINE_MAX] = '\0';

  FlashLogPut(szText);
}

static void EmitLogLine(void) {
  g_szLogLine[g_nLogLineLen] = '\0';
  NKDbgPrintfW(L"%S\r\n", g_szLogLine);
  g_szLogLine[0] = '\0';
  g_nLogLineLen = 0;
}

void FlashLogPut(const char *text) {
  for (; *text != '\0'; ++text) {
    const char ch = *text;
    if (ch == '\n' || g_nLogLineLen >= FLASH_LOG_LINE_MAX) {
      EmitLogLine();
      if (ch == '\n') continue;
    }
    if (ch == '\r') continue;
    g_szLogLine[g_nLogLineLen++] = ch;
    g_szLogLine[g_nLogLineLen] = '\0';
  }
}
