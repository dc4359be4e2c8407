# 32-bit little-endian MIPS Linux, the box's processor and word size: the
# whole project cross-built with Debian's mipsel toolchain, its programs and
# tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

set(QFU_MIPSEL_SYSROOT /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${QFU_MIPSEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QFU_QEMU_MIPSEL qemu-mipsel REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QFU_QEMU_MIPSEL} -L ${QFU_MIPSEL_SYSROOT})
