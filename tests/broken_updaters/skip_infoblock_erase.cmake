# The old InfoBlock is not erased before the images are rewritten: it points
# the boot loader at images the run is replacing (shows only over an earlier
# update).
set(BROKEN_FILE update/flash_run.cpp)
set(BROKEN_FROM [==[  if (!EraseInfoBlock() || !ClearInfoBlock(pPage, dwPagePhys)) {]==])
set(BROKEN_TO [==[  if (false) {]==])
