// The box's program loader and runtime start-up for the updater.
#include "host/program.h"

#include <cstdio>
#include <cstdlib>

#include "host/windows.h"

// The compiled resource script, linked in with the program (qfu_app_resources).
extern const unsigned char qfu_updater_res[];
extern const size_t qfu_updater_res_size;

namespace host {

HINSTANCE ProgramInstance() {
  return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x00010000));
}

void LoadProgramModule() {
  if (!RegisterModuleResources(ProgramInstance(), qfu_updater_res, qfu_updater_res_size)) {
    std::fprintf(stderr, "box: the program's resources are not a valid resource file\n");
    std::abort();
  }
}

int RunUpdaterProgram() {
  LoadProgramModule();
  wchar_t commandLine[1] = {L'\0'};
  return WinMain(ProgramInstance(), nullptr, commandLine, SW_SHOW);
}

}  // namespace host
