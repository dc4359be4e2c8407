// The NAND chip's array on the Windows side: the flash file (a raw dump,
// 528 bytes a page) opened and mapped the Windows way, shared so that every
// program and erase is in the file at once and a run that ends at a power cut
// leaves exactly the flash it cut. The file must exist with the part's size
// (qfu creates a missing one, with the factory bad blocks, before the run);
// no other program may write it while the box runs.
#include <stdexcept>

#include "sim/nand_chip.h"
#include "winbox/layer.h"

namespace sim {

void NandChip::OpenStorage(const NandConfig &config) {
  const size_t size = RawSize();
  if (config.flashFile.empty()) throw std::runtime_error("the Windows box needs a flash file");
  const int n = MultiByteToWideChar(CP_UTF8, 0, config.flashFile.c_str(), -1, nullptr, 0);
  std::wstring path(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, config.flashFile.c_str(), -1, &path[0], n);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw std::runtime_error("cannot open flash file \"" + config.flashFile + "\" (error " +
                             std::to_string(GetLastError()) + ")");
  LARGE_INTEGER fileSize;
  if (!GetFileSizeEx(file, &fileSize) || static_cast<uint64_t>(fileSize.QuadPart) != size) {
    CloseHandle(file);
    throw std::runtime_error("flash file \"" + config.flashFile + "\" does not have the " +
                             std::to_string(size) + " bytes of a dump of the " + Info().description);
  }
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  void *view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size) : nullptr;
  if (view == nullptr) {
    const DWORD error = GetLastError();
    if (mapping != nullptr) CloseHandle(mapping);
    CloseHandle(file);
    throw std::runtime_error("cannot map flash file \"" + config.flashFile + "\" (error " +
                             std::to_string(error) + ")");
  }
  raw_ = static_cast<uint8_t *>(view);
  release_ = [view, mapping, file] {
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(file);
  };
}

}  // namespace sim
