// qfu media new: a sample update card.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "tools/qfu/card.h"
#include "tools/qfu/cli.h"
#include "tools/qfu/commands.h"

namespace qfu {

int CmdMediaNew(const Args &args) {
  if (args.positionals().size() != 1) throw UsageError("expected one folder, the card to write");
  const std::string dir = args.positionals()[0];
  if (dir.empty()) throw UsageError("the folder name is empty");
  SampleCardOptions options;
  if (args.has("mode"))
    options.mode = static_cast<uint32_t>(ParseNumber(args.get("mode"), "mode", 0xFFFFFFFFu));
  options.store = args.get("store");
  // A --store value is refused if it contains ".." anywhere or begins with '/'.
  if (options.store.find("..") != std::string::npos || (!options.store.empty() && options.store[0] == '/')) {
    throw UsageError("--store names a subfolder of the card");
  }
  if (args.has("sizes")) {
    // A plain SIZE sets every image; NAME=SIZE sets one.
    const std::string list = args.get("sizes");
    size_t start = 0;
    // The test uses <= rather than <, so an empty item after a trailing comma is still parsed. The
    // loop ends when start reaches size + 1.
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      const std::string item = list.substr(start, comma - start);
      const size_t eq = item.find('=');
      // Items apply in order, so a later item wins. For example, "wince=2M,16k" ends with wince at
      // 16k, while "16k,wince=2M" keeps wince at 2M.
      if (eq == std::string::npos) {
        // Every image but the flash reader, which is one block.
        const uint64_t size = ParseSize(item, "size");
        for (size_t i = 0; i < ImagePlan().size(); ++i) {
          // A plain SIZE never touches the flash reader, so only NAME=SIZE can set it.
          if (ImagePlan()[i].flag != kImgFlashReader) options.sizes[i] = size;
        }
      } else {
        const PlanEntry *entry = FindPlanEntry(item.substr(0, eq));
        if (entry == nullptr) throw UsageError("bad --sizes item '" + item + "': unknown image name");
        // The index is the entry's position in ImagePlan(), taken from its pointer.
        options.sizes[entry - ImagePlan().data()] = ParseSize(item.substr(eq + 1), "size");
      }
      start = comma + 1;
    }
  }
  // Cards the box refuses are written all the same, to try that case, with a note.
  for (size_t i = 0; i < ImagePlan().size(); ++i) {
    const uint64_t size = options.sizes[i];
    // The note is printed only when the mode's image set includes the flash reader and its size is
    // neither 0 nor kMinImageSize.
    if (ImagePlan()[i].flag == kImgFlashReader && size != 0 && size != kMinImageSize &&
        (ExpandImageSet(options.mode) & kImgFlashReader) != 0) {
      std::fprintf(stderr,
                   "qfu media new: note: the box takes a flash reader of 16384 bytes only (one block); it refuses "
                   "this one of %llu bytes (flashreader=16k, or no flashreader= in --sizes, makes one it takes)\n",
                   static_cast<unsigned long long>(size));
    }
  }
  for (uint64_t s : options.sizes) {
    // At most one note is printed, however many images are too small.
    if (s != 0 && s < kMinImageSize) {
      std::fprintf(stderr, "qfu media new: note: images below 16384 bytes are refused by the updater\n");
      break;
    }
  }
  // Its files would be overwritten: only when asked.
  struct stat st;
  // lstat also finds a dangling symlink, so the name counts as taken and --force is required.
  if (lstat(dir.c_str(), &st) == 0 && !args.has("force"))
    throw UsageError("'" + dir + "' exists; use --force to write the card into it");
  const std::vector<std::string> files = WriteSampleCard(dir, options);
  const uint32_t set = ExpandImageSet(options.mode);
  std::printf("Sample update card in %s: mode 0x%X, images %s\n", dir.c_str(), options.mode,
              DescribeSet(set).c_str());
  for (const std::string &f : files) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(f, ec);
    // A file whose size cannot be read is listed with 0 bytes.
    std::printf("  %-40s %10llu bytes\n", f.c_str(), static_cast<unsigned long long>(ec ? 0 : size));
  }
  return kExitDone;
}

}  // namespace qfu
