// Register access of the box program's Windows build: each access is a call
// into the Windows-side layer (winbox/), which drives the simulated NAND
// controller and LCD (sim/) as the Linux box does. The calls are the seam's
// own declarations; this folder comes before platform/win32 on that build's
// include path so that the box's inline accesses are not the ones used.
#include "../../hw.h"
