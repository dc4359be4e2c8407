#include "host/windows.h"

namespace host {

void BootWindows(const WindowConfig &) {}
void ShutdownWindows() {}

}  // namespace host
