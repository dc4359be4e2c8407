#include "host/fs.h"

namespace host {

void BootFileSystem(const FsConfig &) {}
void ShutdownFileSystem() {}

}  // namespace host
