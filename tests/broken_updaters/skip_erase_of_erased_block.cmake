# A session block whose first page reads erased is taken for erased: the rest
# of a block that an erase cut short is programmed over.
set(BROKEN_FILE nand/session.cpp)
set(BROKEN_FROM [==[  if (ulAddress < GetInfoBlockAddress()) return EraseBlock(ulAddress);]==])
set(BROKEN_TO [==[  if (ulAddress < GetInfoBlockAddress()) {
    if (s.pPageBuffer &&
        ReadNandPage(ulAddress, s.pPageBuffer, s.dwPageBufferPhys, NAND_PAGE_SIZE) == NAND_READ_OK) {
      DWORD programmed = 0;
      for (DWORD i = 0; i < NAND_PAGE_SIZE / 4u; ++i) programmed |= ~NandGetLe32(s.pPageBuffer + 4u * i);
      if (programmed == 0) return 1;
    }
    return EraseBlock(ulAddress);
  }]==])
