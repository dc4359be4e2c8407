// The box's file system on the Windows side. The box has no drives: its
// root ("\") lists the storage volumes (directories with the temporary
// attribute, which is how the updater tells a volume from a folder), and a
// path names a file on one of them ("\Storage Card\flashing.txt"). Every path
// the program gives is resolved against the card's view (winbox/card_view.h),
// which qfu made with the Linux box's rules, and listings are served from it;
// a file is then opened, read and streamed by Windows, through its link in
// the staging folder (TheBox().root).
#include <cwchar>

#include "winbox/layer.h"

namespace winbox {
namespace {

cardview::Name FromWide(LPCWSTR text) {
  cardview::Name out;
  for (const wchar_t *p = text; *p; ++p) {
    const char32_t c = static_cast<char16_t>(*p);
    if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
      out += 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(*++p) - 0xDC00);
    } else {
      out += c;
    }
  }
  return out;
}

std::wstring ToWide(const cardview::Name &name) {
  std::wstring out;
  for (char32_t c : name) {
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

// The card's file a path names, or nullptr with the box's error: the root
// and folders are no files (access denied), nor are FIFOs and devices (not
// found).
const cardview::Node *CardFile(LPCWSTR boxPath, DWORD *error) {
  const cardview::View &card = TheBox().card;
  const std::vector<cardview::Name> parts = cardview::SplitPath(FromWide(boxPath));
  uint32_t why = 0;
  const int at = cardview::Walk(card, parts, parts.size(), &why);
  if (at == -2) {
    *error = why;
    return nullptr;
  }
  const cardview::Node *node = at < 0 ? nullptr : &card.nodes[static_cast<size_t>(at)];
  if (node == nullptr || node->kind == cardview::Kind::kFolder) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  if (node->kind != cardview::Kind::kFile) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  return node;
}

std::wstring StagedPath(const cardview::Node &file) {
  return TheBox().root + L"\\" + ToWide(cardview::FromUtf8(file.staged));
}

FILETIME ToFileTime(int64_t t) {
  // 100-ns intervals since 1601-01-01.
  const uint64_t v = (static_cast<uint64_t>(t) + 11644473600ull) * 10000000ull;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

// A listing served from the view.
struct CardFind {
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

std::vector<CardFind *> &CardFinds() {
  static std::vector<CardFind *> *finds = new std::vector<CardFind *>();
  return *finds;
}

CardFind *AsCardFind(HANDLE h) {
  for (CardFind *f : CardFinds())
    if (static_cast<HANDLE>(f) == h) return f;
  return nullptr;
}

void AddFound(const cardview::Name &name, DWORD attributes, const cardview::Node *node, CardFind *find) {
  const std::wstring wide = ToWide(name);
  if (wide.size() >= MAX_PATH) return;  // cannot be named to the program
  WIN32_FIND_DATAW fd = {};
  fd.dwFileAttributes = attributes;
  if (node != nullptr) {
    fd.ftCreationTime = fd.ftLastAccessTime = fd.ftLastWriteTime = ToFileTime(node->mtime);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      fd.nFileSizeLow = static_cast<DWORD>(node->size);
      fd.nFileSizeHigh = static_cast<DWORD>(node->size >> 32);
    }
  }
  wmemcpy(fd.cFileName, wide.c_str(), wide.size() + 1);
  find->entries.push_back(fd);
}

}  // namespace
}  // namespace winbox

HANDLE CeCreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  winbox::WaitIfClosing();
  // The box's updater only reads; the card is not written.
  DWORD error = ERROR_ACCESS_DENIED;
  const cardview::Node *file = nullptr;
  if (lpFileName != nullptr && dwCreationDisposition == OPEN_EXISTING &&
      (dwDesiredAccess & ~GENERIC_READ) == 0)
    file = winbox::CardFile(lpFileName, &error);
  if (file == nullptr) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // The box's sharing rule is the box's own: under Wine every box of the
  // prefix shares one file system, and another box reading the same card
  // must not see this one's handles.
  return CreateFileW(winbox::StagedPath(*file).c_str(), dwDesiredAccess, dwShareMode | FILE_SHARE_READ,
                     lpSecurityAttributes, dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
}

HANDLE CeFindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  if (lpFileName == nullptr || lpFindFileData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const cardview::View &card = winbox::TheBox().card;
  const std::vector<cardview::Name> parts = cardview::SplitPath(winbox::FromWide(lpFileName));
  if (parts.empty()) {  // "\" alone names no entry
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  cardview::Name pattern = parts.back();
  if (pattern == U"*.*") pattern.assign(1, U'*');  // every name, with or without a dot
  uint32_t error = 0;
  const int at = cardview::Walk(card, parts, parts.size() - 1, &error);
  if (at == -2 || (at >= 0 && card.nodes[static_cast<size_t>(at)].kind != cardview::Kind::kFolder)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (pattern == U"." || pattern == U"..") {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto *find = new winbox::CardFind();
  const std::vector<cardview::Entry> &entries =
      at < 0 ? card.volumes : card.nodes[static_cast<size_t>(at)].entries;
  for (const cardview::Entry &e : entries) {
    if (!cardview::MatchPattern(pattern.c_str(), e.first.c_str())) continue;
    const cardview::Node &node = card.nodes[static_cast<size_t>(e.second)];
    if (at < 0) {
      winbox::AddFound(e.first, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY, nullptr, find);
    } else if (node.kind == cardview::Kind::kFolder) {
      winbox::AddFound(e.first, FILE_ATTRIBUTE_DIRECTORY, &node, find);
    } else if (node.kind == cardview::Kind::kFile) {
      winbox::AddFound(e.first, FILE_ATTRIBUTE_ARCHIVE, &node, find);
    }
  }
  if (find->entries.empty()) {
    delete find;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *lpFindFileData = find->entries[0];
  find->next = 1;
  winbox::CardFinds().push_back(find);
  return static_cast<HANDLE>(find);
}

BOOL CeFindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  winbox::CardFind *find = winbox::AsCardFind(hFindFile);
  if (find == nullptr || lpFindFileData == nullptr) {
    SetLastError(find ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (find->next >= find->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *lpFindFileData = find->entries[find->next++];
  return TRUE;
}

BOOL CeFindClose(HANDLE hFindFile) {
  winbox::CardFind *find = winbox::AsCardFind(hFindFile);
  if (find == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::vector<winbox::CardFind *> &finds = winbox::CardFinds();
  for (size_t i = 0; i < finds.size(); ++i)
    if (finds[i] == find) finds.erase(finds.begin() + static_cast<long>(i));
  delete find;
  return TRUE;
}

FILE *CeWfopen(const wchar_t *filename, const wchar_t *mode) {
  // Reading only, text or binary, as the box's C runtime on its card.
  bool known = filename != nullptr && mode != nullptr && mode[0] == L'r';
  for (const wchar_t *m = known ? mode + 1 : L""; *m; ++m) known = known && (*m == L'b' || *m == L't');
  DWORD error = ERROR_INVALID_PARAMETER;
  const cardview::Node *file = known ? winbox::CardFile(filename, &error) : nullptr;
  if (file == nullptr) {
    SetLastError(error);
    return nullptr;
  }
  return _wfopen(winbox::StagedPath(*file).c_str(), mode);
}
