// "flashing.txt" as the updater reads it (ReadUpdateConfig on a booted box,
// the file on a storage card): any bytes are read without a crash, the image
// directory comes back NUL-terminated within its 100 characters with nothing
// written beyond them, and both settings agree with the qfu tool's own reader
// of the same bytes (the tool checks cards before they go to the field, so the
// two must read a card alike).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/box.h"
#include "platform/ce.h"
#include "tests/fuzz/fuzz_target.h"
#include "tools/qfu/card.h"
#include "update/update.h"

namespace {

constexpr size_t kStoreChars = 100;
constexpr size_t kGuardChars = 16;
constexpr WCHAR kGuard = 0xBEEF;

// One box for the whole process: a storage card backed by a scratch folder.
const std::string &CardFolder() {
  // Kept for the process (the removal at exit still needs it).
  static const std::string &folder = *new std::string([] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/qfu_fuzz_card_XXXXXX";
    const char *dir = mkdtemp(tmpl.data());
    if (dir == nullptr) std::abort();
    std::string path = dir;
    host::BoxConfig box;
    host::RootEntry card;
    card.name = "Card";
    card.hostDir = path;
    box.fs.entries.push_back(card);
    host::BootBox(box);
    std::atexit([] {
      std::string cmd = "rm -rf '" + CardFolder() + "'";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove the fuzz card folder\n");
    });
    return path;
  }());
  return folder;
}

}  // namespace

QFU_FUZZ_TARGET(FuzzConfigFile) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  {
    std::ofstream f(CardFolder() + "/flashing.txt", std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(f.good(), "the card file is written");
  }
  host::Debug().Clear();

  WCHAR store[kStoreChars + kGuardChars];
  for (WCHAR &c : store) c = kGuard;
  DWORD mode = 0xA5A5A5A5u;
  const BOOL ok = ReadUpdateConfig(L"\\Card\\flashing.txt", &mode, store);
  FUZZ_CHECK(ok == 1, "an existing file is read");

  size_t length = 0;
  while (length < kStoreChars && store[length] != L'\0') ++length;
  FUZZ_CHECK(length < kStoreChars, "the image directory ends within 100 characters");
  for (size_t i = kStoreChars; i < kStoreChars + kGuardChars; ++i)
    FUZZ_CHECK(store[i] == kGuard, "nothing is written beyond the 100 characters");
  std::string narrowStore;
  for (size_t i = 0; i < length; ++i) {
    FUZZ_CHECK(store[i] != L'\n' && store[i] <= 0xFF, "the directory holds card bytes, no line end");
    narrowStore += static_cast<char>(store[i]);
  }

  qfu::CardConfig reference;
  qfu::ParseConfig(bytes, reference);
  char expected[96];
  std::snprintf(expected, sizeof expected, "mode 0x%08X, tool reads 0x%08X", static_cast<unsigned>(mode),
                static_cast<unsigned>(reference.mode));
  FUZZ_CHECK(mode == reference.mode,
             std::string("the updater and the tool read the same mode word: ") + expected);
  FUZZ_CHECK(narrowStore == reference.store, "the updater and the tool read the same directory: '" +
                                                 narrowStore + "' / '" + reference.store + "'");
  return 0;
}
