// The simulated box's window manager (dialogs, controls, resources).
#ifndef HOST_WINDOWS_H
#define HOST_WINDOWS_H

namespace host {

struct WindowConfig {
  bool dialogFails = false;  // DialogBoxIndirectParamW cannot create the dialog
};

void BootWindows(const WindowConfig &config);
void ShutdownWindows();

}  // namespace host

#endif  // HOST_WINDOWS_H
