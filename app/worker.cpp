// The update worker: the whole update, from the dialog's opening texts to
// the outcome on the dialog, the front panel and the debug output.
#include "app/app.h"
#include "app/panel.h"
#include "app/resource.h"
#include "nand/nand.h"
#include "update/update.h"

// Runs the whole update on the worker thread. It shows the opening texts, finds the card and its
// configuration, and hands UpdateFlash the two callbacks. It then reports one of three outcomes.
// Each outcome sets the dialog text, writes a last LCD line, holds it and ends the dialog, which
// lets the main thread's wait finish. g_hProgressBar and g_bLcdPresent are set here for OnProgress
// to use.
HWND g_hProgressBar = NULL;
BOOL g_bLcdPresent = 0;

#define SUCCESS_HOLD_MS 5000u
#define FAILURE_HOLD_MS 30000u

// Gives the trace text and panel digit for each update error code. FindUpdateError searches it in
// order and gives NULL for any code not listed.
const UPDATE_ERROR_TEXT g_UpdateErrors[7] = {
    {ERR_UPD_FILE, L"Error reading flashimage file!\r\n", 3},
    {ERR_UPD_NAND_INIT, L"Error initializing flash storage!\r\n", 1},
    {ERR_UPD_WRITE, L"Error writing content to flash!\r\n", 3},
    {ERR_UPD_POSITION, L"Error getting position in flash to write data to!\r\n", 2},
    {ERR_UPD_FREE_MEM, L"Unknown Error!\r\n", 2},
    {ERR_UPD_VERSION, L"Internal Error: Incompatible version of nandflash library!\r\n", 2},
    {ERR_UPD_NO_FLAGS, L"'mode' entry not found or no flags specified!\r\n", 0},
};

const UPDATE_ERROR_TEXT *FindUpdateError(DWORD dwCode) {
  for (unsigned i = 0; i < sizeof g_UpdateErrors / sizeof g_UpdateErrors[0]; i++)
    if (g_UpdateErrors[i].dwCode == dwCode) return &g_UpdateErrors[i];
  return NULL;
}

static void SetMessage(UpdaterApp *pApp, const WCHAR *pszText) {
  SetDlgItemTextW(pApp->hDlg, IDC_MESSAGE, pszText);
  UpdateWindow(pApp->hDlg);
}

// The outcome's LCD text; the LCD is not written after it.
static void LcdFinalText(const char *pszText) {
  // Skipped when LcdInit failed, because the register window was then never mapped or was already
  // closed again.
  if (!g_bLcdPresent) return;
  LcdClear();
  LcdPuts(pszText);
  LcdClose();
}

static DWORD SucceededOutcome(UpdaterApp *pApp) {
  SetMessage(pApp, L"SW Update finished!");
  LcdFinalText("SW Update finished!");
  // The four-digit display keeps the last percentage.
  Sleep(SUCCESS_HOLD_MS);
  EndDialog(pApp->hDlg, IDOK);
  return 0;
}

static DWORD FlashingFailedOutcome(UpdaterApp *pApp) {
  // Read before any other call, so it holds the last error as UpdateFlash returned.
  DWORD dwError = GetLastError();
  NKDbgPrintfW(L"Error writing flash!\r\n");
  NKDbgPrintfW(L"Error code: %u!\r\n", dwError);
  const UPDATE_ERROR_TEXT *pError = FindUpdateError(dwError);
  if (pError != NULL) {
    NKDbgPrintfW(L"%s", pError->pszTrace);
    // The panel shows the error letters followed by the digit; for example, ERR_UPD_WRITE gives 3.
    // An unknown code leaves the last percentage showing.
    PanelShowError(pError->dwPanelDigit);
  } else {
    NKDbgPrintfW(L"Unknown Error code!\r\n");
  }
  SetMessage(pApp, L"ERROR writing updated software\nPlease power cycle the box to try again");
  LcdFinalText("ERROR writing SW");
  // The failure message stays up for 35 seconds in all: 30000 plus 5000 ms.
  Sleep(FAILURE_HOLD_MS);
  Sleep(SUCCESS_HOLD_MS);
  EndDialog(pApp->hDlg, IDOK);
  return 0;
}

static DWORD ConfigFailedOutcome(UpdaterApp *pApp) {
  NKDbgPrintfW(L"ERROR missing flashing configuration\r\n");
  SetMessage(pApp, L"ERROR in flashing config");
  LcdFinalText("ERROR flashing cfg");
  // Digit 0, the same digit the table gives ERR_UPD_NO_FLAGS.
  PanelShowError(0);
  Sleep(FAILURE_HOLD_MS);
  Sleep(SUCCESS_HOLD_MS);
  EndDialog(pApp->hDlg, IDOK);
  return 0;
}

DWORD UpdateWorker(UpdaterApp *pApp) {
  WCHAR szCardName[UPD_NAME_CHARS];
  WCHAR szConfigPath[UPD_NAME_CHARS];
  WCHAR szStore[UPD_NAME_CHARS];
  DWORD dwMode;
  UPDATE_INFO info;

  // Copied for OnProgress, which ignores its context and posts to this handle.
  g_hProgressBar = pApp->hProgress;
  dwMode = 0;
  szCardName[0] = L'\0';
  szStore[0] = L'\0';

  SetDlgItemTextW(pApp->hDlg, IDC_VERSION, L"Software Update V1.0.1.1");
  UpdateWindow(pApp->hDlg);
  SetMessage(pApp, L"");
  pApp->SetImageText(L"");
  Sleep(5000);

  if (LcdInit()) {
    g_bLcdPresent = 1;
    LcdPuts("SW Update started");
  } else {
    g_bLcdPresent = 0;
  }

  SetMessage(pApp, L"Software Update running...");
  if (g_bLcdPresent) {
    LcdClear();
    LcdPuts("  0% finished   ");
    LcdPuts("                ");
    LcdPuts("SW Update running...");
  }

  if (!FindUpdateSource(szCardName, UPD_NAME_CHARS)) return ConfigFailedOutcome(pApp);

  // FindUpdateSource names only a volume whose "\<card>\flashing.txt" it
  // has opened through a path of this size, so the path fits whole.
  _snwprintf(szConfigPath, UPD_NAME_CHARS, L"\\%s\\" UPD_CONFIG_FILE_NAME, szCardName);
  // _snwprintf leaves a truncated result unterminated, so the last element is set here.
  szConfigPath[UPD_NAME_CHARS - 1] = L'\0';

  if (!ReadUpdateConfig(szConfigPath, &dwMode, szStore)) return ConfigFailedOutcome(pApp);

  if (dwMode & MODE_NO_BADBLOCK_CHECK) DisableBadBlockCheck();

  info.dwVersion = 1;
  // An empty store name in the configuration means the images are read from the card's own volume.
  info.pszImageDir = szStore[0] != L'\0' ? szStore : szCardName;
  info.dwFlags = dwMode;
  info.pfnStatus = OnStatusText;
  info.pfnProgress = OnProgress;
  info.pvContext = pApp;
  info.dwFlagsSuccessful = 0;
  if (UpdateFlash(&info)) return SucceededOutcome(pApp);
  return FlashingFailedOutcome(pApp);
}
