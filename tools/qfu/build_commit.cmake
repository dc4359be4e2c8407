# Writes OUTPUT, the C++ definitions of qfu's version (VERSION) and of the
# commit the sources in SOURCE_DIR are (git describe, "-dirty" when the work
# tree has changes not committed; empty outside a git work tree). Run at
# every build; the file is rewritten only when its text changes, so that a
# build after a commit compiles this one file and links qfu again, and a
# build with nothing new does neither.
# Only a work tree whose top is SOURCE_DIR names it: sources unpacked from a
# tarball inside some other git work tree are not that tree's commit.
set(commit "")
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --show-toplevel
  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
file(REAL_PATH "${SOURCE_DIR}" source)
if(NOT failed AND top)
  file(REAL_PATH "${top}" top)
endif()
if(NOT failed AND top STREQUAL source)
  execute_process(
    COMMAND git -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed)
    set(commit "")
  endif()
endif()
set(text "// Written by tools/qfu/build_commit.cmake at build time.\n#include \"tools/qfu/version.h\"\n\nnamespace qfu {\nconst char kQfuVersion[] = \"${VERSION}\";\nconst char kQfuCommit[] = \"${commit}\";\n}  // namespace qfu\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
