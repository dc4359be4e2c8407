#include "host/box.h"

namespace host {

void BootPanel(const sim::PanelConfig &) {}
void ShutdownPanel() {}

}  // namespace host
