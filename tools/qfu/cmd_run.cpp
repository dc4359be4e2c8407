// qfu run: an update on a simulated box.
#include "tools/qfu/cli.h"
#include "tools/qfu/commands.h"

namespace qfu {

int CmdRun(const ArgList &) {
  throw Failure(kExitFailed, "run is not available in this build yet");
}

}  // namespace qfu
