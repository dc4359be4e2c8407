// Runs the updater on the booted box of this process, as the box's runtime
// starts it: the program's module with its compiled resources, then WinMain
// with the usual four arguments. Link the `qfu_program` library to use it.
#ifndef HOST_PROGRAM_H
#define HOST_PROGRAM_H

#include "platform/ce.h"

namespace host {

// The module handle the program runs as.
HINSTANCE ProgramInstance();
// Registers the program's resources with ProgramInstance() (idempotent).
void LoadProgramModule();
// Loads the module and calls WinMain; returns its result, the exit code.
// Blocks until the program ends (the progress dialog's loop runs on the
// calling thread).
int RunUpdaterProgram();

}  // namespace host

#endif  // HOST_PROGRAM_H
