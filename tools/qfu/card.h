// Update cards as the tool sees them: the storage volumes of a simulated box
// (host folders), the configuration file "flashing.txt" read with the same
// key rules as the updater (but by this tool's own small reader), the image
// plan with its dependency rule and RAM variants, and sample cards.
#ifndef TOOLS_QFU_CARD_H
#define TOOLS_QFU_CARD_H

#include <cstdint>
#include <string>
#include <vector>

namespace qfu {

constexpr uint32_t kImgWince1 = 0x01, kImgWince0 = 0x02, kImgFlashReader = 0x04, kImgEboot = 0x08,
                   kImgRootApp0 = 0x10, kImgRootApp1 = 0x20, kImgAll = 0x3F;
constexpr uint32_t kTagWce0 = 0x57434530, kTagWce1 = 0x57434531, kTagWce2 = 0x57434532, kTagWce3 = 0x57434533;
constexpr uint32_t kMinImageSize = 0x4000;
constexpr uint32_t kModeNoBadBlockCheck = 0x10000;

struct PlanEntry {
  uint32_t flag;
  const char *key;      // short name used on the command line: flashreader, wince0, ...
  const char *name256;  // file name (the 256 MB variant for the root applications)
  const char *name128;  // file name on a 128 MB box
  uint32_t tag;         // session tag, 0 for the flash reader (block 0, no header page)
  uint32_t imageParam;  // header word 3
};

// The six images in plan order (the order in which the updater takes them up).
const std::vector<PlanEntry> &ImagePlan();
const PlanEntry *FindPlanEntry(const std::string &key);
std::string FileName(const PlanEntry &entry, uint32_t ramMB);
std::string TagName(uint32_t tag);  // "WCE0"; "-" for 0; hex for anything unprintable

// The updater's dependency rule on the image bits of a mode word.
uint32_t ExpandImageSet(uint32_t mode);
// "wince0.nb0 + Zarnith_256M_0_t.mi ..." style list of a set's keys.
std::string DescribeSet(uint32_t set);

// A storage volume: listed in the box's root under the folder's own name.
struct Volume {
  std::string name;     // name in the box's root (the folder's last path component)
  std::string hostDir;  // the host folder
};

// Checks every --media folder (exists, is a folder, names unique) and names
// its volume. Throws InputError or UsageError.
std::vector<Volume> VolumesFromFolders(const std::vector<std::string> &folders);

// Case-insensitive lookup of one name in a host folder, as on the box's FAT
// volumes. Returns the host path or "" when there is no such entry.
std::string FindEntry(const std::string &hostDir, const std::string &name);

struct CardConfig {
  bool found = false;
  Volume volume;  // the card that holds "flashing.txt"
  std::string configPath;
  uint32_t mode = 0;               // 0 when the key is absent
  std::string store;               // "" when absent
  std::string imageDir;            // the store value, or the volume name when it is empty
  std::vector<std::string> notes;  // one line per key read, as the updater would trace it
};

// Reads the mode word and the image directory from a configuration file's
// bytes, with the updater's key rules. qfu itself reads cards through the
// box (box_card.h); this independent reading is what the fuzz target holds
// the updater's reader against.
void ParseConfig(const std::string &bytes, CardConfig &config);

// Resolves a box path from the root ("Card\images") against the volumes; ""
// when any component does not exist.
std::string ResolveBoxPath(const std::vector<Volume> &volumes, const std::string &boxPath);

// Sample update cards.
struct SampleCardOptions {
  // A full set for a blank flash: flash reader, wince0, wince1 and both root applications.
  uint32_t mode = kImgFlashReader | kImgWince0 | kImgWince1;
  std::string store;       // image subfolder of the card, "" for the card's top folder
  uint64_t sizes[6] = {};  // per plan entry; 0 for the default
};
uint64_t DefaultSampleSize(const PlanEntry &entry);
// Writes "flashing.txt" and the image files of the expanded set (both RAM
// variants of the root applications). Returns the files written.
std::vector<std::string> WriteSampleCard(const std::string &dir, const SampleCardOptions &options);
// The content of a sample image: a header line naming it, then a pattern
// that depends on the name and the offset.
std::string SampleImage(const std::string &fileName, uint64_t size);

}  // namespace qfu

#endif  // TOOLS_QFU_CARD_H
