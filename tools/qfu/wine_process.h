// The processes of one Wine run, as one thing to start and to stop.
//
// A launcher, forked by qfu before the box boots, leads a session of its
// own: it starts an X server (Xvfb) when there is no display, then, once qfu
// hands it the command line, a wineserver for the prefix and the box
// program, both in a process group of their own. It watches a pipe that only
// qfu holds open:
//  - the program ends: the launcher waits for the prefix's wineserver it
//    started to end (Wine's own processes of the prefix go with it) and
//    reports the program's status;
//  - qfu asks it to stop (a signal) or qfu is gone (SIGKILL, a crash): the
//    launcher kills the program first, then every process of the prefix
//    (`wineserver -k`, when the server is the one it started: a server that
//    was already up is someone else's and stays) and the X server, and says
//    so; qfu releases the flash file only then. With qfu gone it also removes
//    the run's work folder.
// The launcher and its children ignore the terminal's signals: qfu decides.
#ifndef TOOLS_QFU_WINE_PROCESS_H
#define TOOLS_QFU_WINE_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qfu {

// What must hold before a Wine run starts (checked before any flash file is
// created): the box program is an x86-64 Windows program (not a folder, not
// another kind of file), the prefix can be used (WINEPREFIX absolute, a
// folder of this user that can be written, or one that can be made; HOME set
// when WINEPREFIX is not), and Xvfb is installed when there is no DISPLAY.
// Throws InputError (status 65) naming what is wrong.
void CheckWineSetup(const std::string &program);

class WineSession {
 public:
  // Makes the work folder (under TMPDIR, removed at a stop like any
  // temporary) and forks the launcher, which starts Xvfb when DISPLAY is
  // unset. Throws InputError when Xvfb cannot be started, Failure when the
  // folder or the launcher cannot be made.
  WineSession();
  ~WineSession();  // stops whatever still runs, removes the folder
  WineSession(const WineSession &) = delete;
  WineSession &operator=(const WineSession &) = delete;

  const std::string &workDir() const { return work_; }
  // The program's stderr (Wine's messages included) goes to the work
  // folder's "stderr.txt", for qfu to pass on in order with what the box
  // shows (wine_live.h).
  // Starts `argv` ("wine", the program, its arguments) and waits for its
  // end; returns its status (128 + N when a signal N ended it). From here
  // until it returns, a stop of qfu stops the program first (see Stop).
  // `whileRunning` is called every few tens of milliseconds meanwhile, and
  // once more after the end.
  int Run(const std::vector<std::string> &argv, const std::function<void()> &whileRunning);
  // Whether Run has started the program.
  static bool Started();

  // For qfu's stop hook (async-signal-safe): stops the box program and Wine,
  // and returns once they are gone. Nothing when no run is going.
  static void StopFromSignal();

 private:
  void Close();
  std::string work_;
};

}  // namespace qfu

#endif  // TOOLS_QFU_WINE_PROCESS_H
