# A session's header page is programmed just before its last data page.
set(BROKEN_FILE nand/session.cpp)
set(BROKEN_FROM [==[  if (!WritePageVerified(s.dwCurrentAddress, pData, dwDataPhys, s.pPageBuffer, s.dwPageBufferPhys)) {]==])
set(BROKEN_TO [==[  if (LastDataPage() && !WriteHeaderNow()) return 0;
  if (!WritePageVerified(s.dwCurrentAddress, pData, dwDataPhys, s.pPageBuffer, s.dwPageBufferPhys)) {]==])
include(${CMAKE_CURRENT_LIST_DIR}/early_header.cmake)
