# The InfoBlock rebuild takes a directory page whose program failed for
# written whenever the NAND still answers: the test that the page reads back
# whole all the same is joined with "or" where "and" belongs.
set(BROKEN_FILE nand/infoblock.cpp)
set(BROKEN_FROM [==[if (g_dwNandTimeouts == dwTimeouts && DirectoryReadsBack(]==])
set(BROKEN_TO [==[if (g_dwNandTimeouts == dwTimeouts || DirectoryReadsBack(]==])
