# The header page is programmed between the last data page's main area and
# its spare area (with the page's ECC).
set(BROKEN_FILE nand/session.cpp)
set(BROKEN_FROM [==[  if (!WritePageVerified(s.dwCurrentAddress, pData, dwDataPhys, s.pPageBuffer, s.dwPageBufferPhys)) {]==])
set(BROKEN_TO [==[  if (LastDataPage()) {
    if (!WriteMainArea(s.dwCurrentAddress, pData, dwDataPhys) || !WriteHeaderNow() ||
        !ProgramSpareArea(s.dwCurrentAddress, pData) || !CheckNandStatus())
      return 0;
  } else if (!WritePageVerified(s.dwCurrentAddress, pData, dwDataPhys, s.pPageBuffer, s.dwPageBufferPhys)) {]==])
include(${CMAKE_CURRENT_LIST_DIR}/early_header.cmake)
