# A session block that fails to erase is passed over like a bad block, and
# the session goes on in the next one; but the block is not marked bad, so
# every reader counts it as part of the session.
set(BROKEN_FILE nand/session.cpp)
set(BROKEN_FROM [==[  while (ulAddress < GetInfoBlockAddress() && IsBadBlock(ulAddress)) {]==])
set(BROKEN_TO [==[  while (ulAddress < GetInfoBlockAddress() && (IsBadBlock(ulAddress) || !EraseBlock(ulAddress))) {]==])
set(BROKEN_FROM2 [==[  if (ulAddress < GetInfoBlockAddress()) return EraseBlock(ulAddress);]==])
set(BROKEN_TO2 [==[  if (ulAddress < GetInfoBlockAddress()) return 1;]==])
