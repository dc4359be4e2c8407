#include "host/box.h"

namespace host {

void BootNandBus(const sim::NandConfig &) {}
void ShutdownNandBus() {}

}  // namespace host
