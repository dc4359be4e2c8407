// The box's window manager and threads: cross-thread calls served by the
// dialog thread, posted progress-bar messages, ending the dialog from another
// thread, calls on a dialog that is gone, and the virtual clock's waits.
#include "host/windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/resource.h"
#include "host/box.h"
#include "host/handles.h"
#include "host/program.h"

namespace {

// Loads the program module first, then finds and loads the IDD_UPDATE dialog resource from the
// program instance, so the tests drive the same dialog layout the program uses.
LPCDLGTEMPLATEW Template() {
  host::LoadProgramModule();
  HRSRC res = FindResourceW(host::ProgramInstance(), MAKEINTRESOURCEW(IDD_UPDATE), RT_DIALOG);
  return static_cast<LPCDLGTEMPLATEW>(LoadResource(host::ProgramInstance(), res));
}

// What the test's "worker" does once the dialog is up; runs on its own thread.
std::function<void(HWND)> g_worker;
// Set by TestDlgProc when the dialog initialises; TearDown joins it if it is still joinable,
// before the box shuts down.
std::thread g_thread;

// The progress-bar range and position are posted before the worker starts, so the dialog thread
// applies them itself.
BOOL TestDlgProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_INITDIALOG) {
    HWND bar = GetDlgItem(hWnd, IDC_PROGRESS);
    PostMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    PostMessageW(bar, PBM_SETPOS, 40, 0);
    ShowWindow(hWnd, SW_SHOW);
    g_thread = std::thread(g_worker, hWnd);
    return TRUE;
  }
  // wParam is compared whole, so a command carrying a notification code in its high word matches
  // neither and leaves the dialog open.
  if (msg == WM_COMMAND && (wParam == IDOK || wParam == IDCANCEL)) EndDialog(hWnd, IDCANCEL);
  return FALSE;
}

class WindowsTest : public ::testing::Test {
 protected:
  // A default box per test; a test that needs another configuration boots again over it.
  void SetUp() override { host::BootBox({}); }
  void TearDown() override {
    if (g_thread.joinable()) g_thread.join();
    host::ShutdownBox();
  }
  INT_PTR RunDialog() {
    return DialogBoxIndirectParamW(host::ProgramInstance(), Template(), nullptr, TestDlgProc, 0);
  }
};

// The unknown control id and the two calls after the end are each counted as failed calls, hence
// at least 2 below.
TEST_F(WindowsTest, WorkerTextsAreServedSynchronouslyAndEndDialogEndsTheLoop) {
  std::atomic<bool> sawOwnText{false};
  std::atomic<BOOL> afterEnd{TRUE}, postAfterEnd{TRUE};
  g_worker = [&](HWND dlg) {
    EXPECT_TRUE(SetDlgItemTextW(dlg, IDC_MESSAGE, L"one"));
    // Served before the call returned: the dialog already holds the text.
    const host::ControlState *c = nullptr;
    host::DialogState d = host::Dialog();
    c = d.Control(IDC_MESSAGE);
    sawOwnText = c && c->text == L"one";
    EXPECT_TRUE(UpdateWindow(dlg));
    EXPECT_TRUE(SetDlgItemTextW(dlg, IDC_MESSAGE, L"two"));
    EXPECT_FALSE(SetDlgItemTextW(dlg, 4711, L"x")) << "no such control";
    EXPECT_TRUE(EndDialog(dlg, IDOK));
    // Wait for the window to go, then every call fails at once.
    while (host::Dialog().alive) std::this_thread::yield();
    afterEnd = SetDlgItemTextW(dlg, IDC_MESSAGE, L"three");
    postAfterEnd = PostMessageW(GetDlgItem(dlg, IDC_PROGRESS), PBM_SETPOS, 90, 0);
  };
  // The result is the IDOK the worker passed to EndDialog, not anything TestDlgProc chose.
  EXPECT_EQ(RunDialog(), IDOK);
  g_thread.join();
  EXPECT_TRUE(sawOwnText);
  EXPECT_FALSE(afterEnd);
  EXPECT_FALSE(postAfterEnd);
  host::DialogState d = host::Dialog();
  EXPECT_TRUE(d.created);
  EXPECT_FALSE(d.alive);
  // Only accepted texts are recorded: neither "x" nor "three" appears.
  EXPECT_EQ(d.Control(IDC_MESSAGE)->texts, (std::vector<std::wstring>{L"one", L"two"}));
  EXPECT_EQ(d.Control(IDC_VERSION)->text, L"version string") << "template text kept";
  EXPECT_EQ(d.Control(IDC_PROGRESS)->rangeMax, 100);
  EXPECT_EQ(d.Control(IDC_PROGRESS)->pos, 40);
  // One repaint, from the worker's single UpdateWindow call.
  EXPECT_EQ(d.repaints, 1u);
  EXPECT_GE(d.failedCalls, 2u);
  const host::ControlState *icon = nullptr;
  for (const host::ControlState &c : d.controls)
    if (c.iconId == IDI_APP) icon = &c;
  ASSERT_NE(icon, nullptr);
  EXPECT_TRUE(icon->iconFound);
}

TEST_F(WindowsTest, AWorkerCallPendingWhenTheUserClosesTheDialogFailsInsteadOfBlocking) {
  std::atomic<int> failed{0};
  g_worker = [&](HWND dlg) {
    // Queued before any text, so the dialog loop ends the dialog first and each of the 50 later
    // calls fails instead of waiting.
    host::InjectDialogCommand(IDCANCEL);  // Escape, queued before the worker's texts
    for (int i = 0; i < 50; ++i)
      if (!SetDlgItemTextW(dlg, IDC_MESSAGE, L"late")) ++failed;
  };
  EXPECT_EQ(RunDialog(), IDCANCEL);
  g_thread.join();
  EXPECT_EQ(failed.load(), 50) << "the command was handled first";
  EXPECT_TRUE(host::Dialog().Control(IDC_MESSAGE)->texts.empty());
}

TEST_F(WindowsTest, ADialogThatCannotBeCreatedReturnsMinusOne) {
  host::BoxConfig cfg;
  cfg.windows.dialogFails = true;
  host::BootBox(cfg);
  g_worker = [](HWND) { ADD_FAILURE() << "no dialog procedure runs"; };
  // With dialogFails set, the call returns -1 with last error 8 and TestDlgProc never runs, so
  // g_worker's failure never fires.
  EXPECT_EQ(RunDialog(), -1);
  EXPECT_EQ(GetLastError(), 8u);
  EXPECT_FALSE(host::Dialog().created);
}

// Three one-second sleeps on the virtual clock, bumping the shared counter after each.
DWORD CountTo(LPVOID p) {
  for (int i = 0; i < 3; ++i) {
    Sleep(1000);
    ++*static_cast<std::atomic<int> *>(p);
  }
  return 7;
}

TEST_F(WindowsTest, ThreadsStartSuspendedAndWaitsUseTheVirtualClock) {
  std::atomic<int> counter{0};
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, CountTo, &counter, CREATE_SUSPENDED, &id);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(id, 0u);
  uint64_t t0 = host::Clock().NowMs();
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(h, 250), WAIT_TIMEOUT) << "a suspended thread cannot end";
  // The timed wait advances the virtual clock by exactly its timeout.
  EXPECT_EQ(host::Clock().NowMs() - t0, 250u);
  EXPECT_EQ(counter.load(), 0);
  // ResumeThread returns the previous suspend count, 1 for a thread created suspended.
  EXPECT_EQ(ResumeThread(h), 1u);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(counter.load(), 3);
  // Trace: t0, plus 250 ms of the timed wait, plus 3 x 1000 ms of the thread's sleeps.
  EXPECT_EQ(GetTickCount(), static_cast<DWORD>(t0 + 250 + 3000));
  EXPECT_EQ(WaitForSingleObject(h, 10), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(h));
  // Once the handle is closed, waiting on it fails instead of reporting the ended thread.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
}

TEST_F(WindowsTest, ClosingTheHandleDoesNotStopARunningThread) {
  std::atomic<int> counter{0};
  HANDLE h = CreateThread(nullptr, 0, CountTo, &counter, 0, nullptr);
  ASSERT_NE(h, nullptr);
  // Closing the handle leaves the thread running, so the counter still reaches 3 and the loop
  // ends.
  EXPECT_TRUE(CloseHandle(h));
  while (counter.load() < 3) std::this_thread::yield();
  EXPECT_EQ(counter.load(), 3);
}

}  // namespace
