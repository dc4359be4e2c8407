// Threads and time of the simulated box. Threads are host threads; time is
// the box's virtual clock: Sleep advances it, GetTickCount reads it, and
// nothing here waits in real time for time to pass.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "host/box.h"
#include "host/handles.h"
#include "platform/ce.h"

namespace host {
namespace {

// A thread's state outlives its handle: closing the handle never stops or
// frees a running thread.
struct ThreadState {
  std::mutex mu;
  std::condition_variable cv;
  DWORD suspendCount = 0;
  bool ended = false;
  DWORD exitCode = 0;
};

struct ThreadObject : KernelObject {
  std::shared_ptr<ThreadState> state;
};

std::atomic<DWORD> g_nextThreadId{0x1000};

}  // namespace
}  // namespace host

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE lpStartAddr, LPVOID lpvThreadParam,
                    DWORD fdwCreate, LPDWORD lpIDThread) {
  if (lpStartAddr == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto state = std::make_shared<host::ThreadState>();
  state->suspendCount = (fdwCreate & CREATE_SUSPENDED) ? 1 : 0;
  DWORD id = host::g_nextThreadId.fetch_add(4);
  std::thread([state, lpStartAddr, lpvThreadParam] {
    {
      std::unique_lock<std::mutex> lock(state->mu);
      state->cv.wait(lock, [&] { return state->suspendCount == 0; });
    }
    DWORD code = lpStartAddr(lpvThreadParam);
    std::lock_guard<std::mutex> lock(state->mu);
    state->exitCode = code;
    state->ended = true;
    state->cv.notify_all();
  }).detach();
  auto object = std::make_shared<host::ThreadObject>();
  object->state = state;
  if (lpIDThread) *lpIDThread = id;
  return host::RegisterHandle(object);
}

DWORD ResumeThread(HANDLE hThread) {
  auto object = host::LookupHandleAs<host::ThreadObject>(hThread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0xFFFFFFFFu;
  }
  host::ThreadState &t = *object->state;
  std::lock_guard<std::mutex> lock(t.mu);
  DWORD previous = t.suspendCount;
  if (t.suspendCount > 0 && --t.suspendCount == 0) t.cv.notify_all();
  return previous;
}

// A finite timeout is measured on the virtual clock, which the running
// threads advance. A thread that cannot run (suspended) never ends within any
// timeout, so the wait then lets its whole timeout pass on the clock at once.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  auto object = host::LookupHandleAs<host::ThreadObject>(hHandle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  host::ThreadState &t = *object->state;
  std::unique_lock<std::mutex> lock(t.mu);
  if (dwMilliseconds == INFINITE) {
    t.cv.wait(lock, [&] { return t.ended; });
    return WAIT_OBJECT_0;
  }
  if (t.ended) return WAIT_OBJECT_0;
  sim::VirtualClock &clock = host::Clock();
  const uint64_t deadline = clock.NowMs() + dwMilliseconds;
  if (dwMilliseconds == 0) return WAIT_TIMEOUT;
  if (t.suspendCount > 0) {
    lock.unlock();
    clock.AdvanceMs(dwMilliseconds);
    return WAIT_TIMEOUT;
  }
  while (!t.ended && clock.NowMs() < deadline) t.cv.wait_for(lock, std::chrono::milliseconds(1));
  return t.ended ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

// Sleep(0) hands the processor to another thread of the box that is ready
// to run, and returns at once when none is. Here every thread of the box has
// a host thread of its own, which the host runs alongside this one: a box
// thread that is ready is already running or waiting for a host core, never
// for this thread to step aside. So Sleep(0) keeps the core; yielding it
// would only give it to another process on a busy host (the LCD busy wait
// calls Sleep(0) over a hundred thousand times in an update). Sleep(0) takes
// no time on the box's clock either way.
void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) return;
  host::Clock().AdvanceMs(dwMilliseconds);
}

DWORD GetTickCount(void) {
  return static_cast<DWORD>(host::Clock().NowMs());
}
