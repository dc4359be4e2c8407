# Shared by the broken updaters that write a session's header page early:
# LastDataPage() and WriteHeaderNow() in the session code, and a close that
# does not write the header page again.
set(BROKEN_FROM2 [==[DWORD WriteNandPage(const BYTE *pData, DWORD dwDataPhys, DWORD size) {]==])
set(BROKEN_TO2 [==[static DWORD g_dwEarlyHeader = NAND_NO_ADDRESS;  // the session whose header is written

static bool LastDataPage() {
  NandWriteSession &s = g_NandWriteSession;
  return !HeaderlessSession() && s.dwImageLength != 0 &&
         s.dwCurrentAddress - s.dwFirstBlock >= ((s.dwImageLength + NAND_PAGE_SIZE - 1u) & ~(NAND_PAGE_SIZE - 1u));
}

static DWORD WriteHeaderNow() {
  NandWriteSession &s = g_NandWriteSession;
  ULONG ulPhys = 0;
  BYTE *pHeader = static_cast<BYTE *>(AllocPhysMem(NAND_PAGE_SIZE, kDmaProtect, 0, 0, &ulPhys));
  if (!pHeader) return 0;
  memset(pHeader, 0, NAND_PAGE_SIZE);
  NandPutLe32(pHeader + offsetof(SessionHeader, dwTag), s.dwTag);
  NandPutLe32(pHeader + offsetof(SessionHeader, dwImageLength), s.dwImageLength);
  NandPutLe32(pHeader + offsetof(SessionHeader, dwTag2), s.dwTag);
  NandPutLe32(pHeader + offsetof(SessionHeader, dwImageParam), s.dwImageParam);
  const DWORD ok = WritePageVerified(s.dwFirstBlock, pHeader, ulPhys, s.pPageBuffer, s.dwPageBufferPhys);
  (void)FreePhysMem(pHeader);
  g_dwEarlyHeader = s.dwFirstBlock;
  return ok;
}

DWORD WriteNandPage(const BYTE *pData, DWORD dwDataPhys, DWORD size) {]==])
set(BROKEN_FROM3 [==[  if (!HeaderlessSession()) {
    FlashLog("Closing session at 0x%X\r\n", s.dwFirstBlock);]==])
set(BROKEN_TO3 [==[  if (!HeaderlessSession() && g_dwEarlyHeader != s.dwFirstBlock) {
    FlashLog("Closing session at 0x%X\r\n", s.dwFirstBlock);]==])
