// Module resources of the simulated box, served from the bytes of a compiled
// resource file (.res): a sequence of entries, each a header (data size,
// header size, type and name as number or string, data version, memory
// flags, language, version, characteristics) followed by the data, both
// padded to four bytes. The first entry of such a file is an empty marker.
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/windows.h"
#include "platform/ce.h"

namespace host {
namespace {

constexpr DWORD kErrorResourceTypeNotFound = 1813;
constexpr DWORD kErrorResourceNameNotFound = 1814;

struct Id {
  int ordinal = -1;   // >= 0 for a number
  std::wstring name;  // upper case, as resource compilers store names
};

struct Resource {
  Id type;
  Id name;
  WORD language = 0;
  std::vector<DWORD> words;  // the data, in DWORD-aligned storage
  size_t size = 0;
};

struct ModuleTable {
  std::mutex mu;
  std::map<HMODULE, std::vector<std::unique_ptr<Resource>>> modules;
  std::map<HMODULE, std::pair<const void *, size_t>> sources;  // the bytes each module came from
  // Entries of a module registered again or unregistered: a pointer that
  // LoadResource gave out stays valid, as a module's image does.
  std::vector<std::unique_ptr<Resource>> retired;
};

ModuleTable &Modules() {
  static ModuleTable *t = new ModuleTable();  // lives until the process ends
  return *t;
}

// Reads a number-or-string field of a resource header; false when it runs
// past `end`.
bool ReadId(const BYTE *p, size_t end, size_t *off, Id *id) {
  auto word = [&](WORD *w) {
    if (*off + 2 > end) return false;
    std::memcpy(w, p + *off, 2);
    *off += 2;
    return true;
  };
  WORD w;
  if (!word(&w)) return false;
  if (w == 0xFFFF) {
    if (!word(&w)) return false;
    id->ordinal = w;
    return true;
  }
  id->ordinal = -1;
  while (w != 0) {
    id->name += static_cast<wchar_t>(std::towupper(w));
    if (!word(&w)) return false;
  }
  return true;
}

Id IdFromArg(LPCWSTR arg) {
  Id id;
  uintptr_t v = reinterpret_cast<uintptr_t>(arg);
  if (v <= 0xFFFF) {
    id.ordinal = static_cast<int>(v);
  } else {
    for (const WCHAR *c = arg; *c; ++c)
      id.name += static_cast<wchar_t>(std::towupper(static_cast<wint_t>(*c)));
    if (id.name.size() > 1 && id.name[0] == L'#') {  // "#101" names the number 101
      id.ordinal = static_cast<int>(std::wcstoul(id.name.c_str() + 1, nullptr, 10));
      id.name.clear();
    }
  }
  return id;
}

bool Same(const Id &a, const Id &b) {
  return a.ordinal == b.ordinal && a.name == b.name;
}

}  // namespace

bool RegisterModuleResources(HMODULE module, const void *res, size_t size) {
  {
    ModuleTable &t = Modules();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.sources.find(module);
    if (it != t.sources.end() && it->second == std::make_pair(res, size)) return true;  // already loaded
  }
  const BYTE *p = static_cast<const BYTE *>(res);
  std::vector<std::unique_ptr<Resource>> entries;
  size_t off = 0;
  while (off < size) {
    if (size - off < 32) return false;
    DWORD dataSize, headerSize;
    std::memcpy(&dataSize, p + off, 4);
    std::memcpy(&headerSize, p + off + 4, 4);
    if (headerSize < 32 || headerSize > size - off || dataSize > size - off - headerSize) return false;
    auto r = std::make_unique<Resource>();
    size_t field = off + 8;
    size_t headerEnd = off + headerSize;
    if (!ReadId(p, headerEnd, &field, &r->type) || !ReadId(p, headerEnd, &field, &r->name)) return false;
    field = (field + 3) & ~static_cast<size_t>(3);
    if (field + 16 > headerEnd) return false;
    std::memcpy(&r->language, p + field + 6, 2);
    r->size = dataSize;
    r->words.assign((dataSize + 3) / 4, 0);
    if (dataSize) std::memcpy(r->words.data(), p + headerEnd, dataSize);
    off = headerEnd + dataSize;
    off = (off + 3) & ~static_cast<size_t>(3);
    bool marker = dataSize == 0 && r->type.ordinal == 0 && r->name.ordinal == 0;
    if (!marker) entries.push_back(std::move(r));
  }
  ModuleTable &t = Modules();
  std::lock_guard<std::mutex> lock(t.mu);
  for (auto &old : t.modules[module]) t.retired.push_back(std::move(old));
  t.modules[module] = std::move(entries);
  t.sources[module] = std::make_pair(res, size);
  return true;
}

void UnregisterModuleResources(HMODULE module) {
  ModuleTable &t = Modules();
  std::lock_guard<std::mutex> lock(t.mu);
  for (auto &old : t.modules[module]) t.retired.push_back(std::move(old));
  t.modules.erase(module);
  t.sources.erase(module);
}

size_t ResourceSize(HMODULE module, HRSRC resource) {
  ModuleTable &t = Modules();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.modules.find(module);
  if (it == t.modules.end()) return 0;
  for (const auto &r : it->second)
    if (reinterpret_cast<HRSRC>(r.get()) == resource) return r->size;
  return 0;
}

}  // namespace host

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
  if (lpName == nullptr || lpType == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  host::Id name = host::IdFromArg(lpName);
  host::Id type = host::IdFromArg(lpType);
  host::ModuleTable &t = host::Modules();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.modules.find(hModule);
  if (it == t.modules.end()) {
    SetLastError(host::kErrorResourceTypeNotFound);
    return nullptr;
  }
  bool typeSeen = false;
  for (const auto &r : it->second) {
    if (!host::Same(r->type, type)) continue;
    typeSeen = true;
    if (host::Same(r->name, name)) return reinterpret_cast<HRSRC>(r.get());
  }
  SetLastError(typeSeen ? host::kErrorResourceNameNotFound : host::kErrorResourceTypeNotFound);
  return nullptr;
}

HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo) {
  host::ModuleTable &t = host::Modules();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.modules.find(hModule);
  if (it != t.modules.end())
    for (const auto &r : it->second)
      if (reinterpret_cast<HRSRC>(r.get()) == hResInfo) return r->words.data();
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}
