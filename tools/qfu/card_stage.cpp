/*
 * Builds the card view that the box program under Wine reads. Starting from each volume's real
 * folder, it lists every folder it can reach, resolves each entry with realpath, and records
 * folders, regular files and other entries as numbered nodes of a cardview::View. Entries whose
 * real path leaves their volume, or cannot be stat'ed, all point at one shared "gone" node. Each
 * distinct regular file gets the staged name "fN" and its real path is appended to the target
 * list, so StageCard can create the links files/fN in that same order.
 */
#include "tools/qfu/card_stage.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "host/fs.h"
#include "tools/qfu/cli.h"
#include "tools/qfu/output.h"

namespace qfu {

namespace {

// Gives the absolute path with every link resolved, or "" when realpath fails (a missing entry, a
// dangling link); callers treat "" as out of reach.
std::string RealPath(const std::string &path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::string();
  return buf;
}

// As the Linux box: the real path lies in the volume's real folder.
bool IsInside(const std::string &real, const std::string &dir) {
  // An unresolved path ("" from RealPath) never counts as inside a volume.
  if (dir.empty() || real.empty()) return false;
  if (real == dir || dir == "/") return true;
  // The '/' check keeps "/mnt/card2" from counting as inside "/mnt/card".
  return real.size() > dir.size() && real.compare(0, dir.size(), dir) == 0 && real[dir.size()] == '/';
}

// The host name's bytes are decoded once, and each wide character is copied into the box's name
// type.
cardview::Name BoxName(const std::string &hostName) {
  const std::wstring wide = host::DecodeHostName(hostName);
  return cardview::Name(wide.begin(), wide.end());
}

// The host folder's names in the Linux box's listing order (byte order).
std::vector<std::string> HostNames(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const struct dirent *e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // Sorting makes the listing independent of the order readdir happens to return.
  std::sort(names.begin(), names.end());
  return names;
}

class Viewer {
 public:
  // The first Add returns 0, so node 0 of every view is the gone node; ViewCard relies on this for
  // volumes it cannot resolve.
  explicit Viewer(std::vector<std::string> *targets) : targets_(targets) {
    gone_ = Add(cardview::Kind::kGone, nullptr);
  }

  // A folder of one volume, listed once however many links lead to it.
  int Folder(size_t volume, const std::string &real) {
    // The key includes the volume, so one host folder reached from two volumes gets two nodes,
    // each checked against its own volume's bounds.
    const auto key = std::make_pair(volume, real);
    const auto known = folders_.find(key);
    if (known != folders_.end()) return known->second;
    struct stat st;
    // When stat fails, the node keeps the default size and mtime.
    const int node = Add(cardview::Kind::kFolder, ::stat(real.c_str(), &st) == 0 ? &st : nullptr);
    folders_[key] = node;
    // Folder only creates and queues the node; ListAll fills in its entries later.
    pending_.push_back({node, volume, real});
    return node;
  }

  // Lists every folder reached, following the links that stay on a volume.
  void ListAll(const std::vector<std::string> &volumeDirs) {
    // Taking from the back lists depth first; it ends even with link cycles, because each (volume,
    // real path) pair is queued at most once.
    while (!pending_.empty()) {
      // Copied out before pop_back, which destroys the element.
      const Pending p = pending_.back();
      pending_.pop_back();
      std::vector<cardview::Entry> entries;
      for (const std::string &name : HostNames(p.real)) {
        const std::string real = RealPath(p.real + "/" + name);
        struct stat st;
        int node = gone_;
        // stat follows the resolved path, so a link to a file inside the volume becomes that
        // file's node.
        if (IsInside(real, volumeDirs[p.volume]) && ::stat(real.c_str(), &st) == 0) {
          if (S_ISDIR(st.st_mode)) {
            node = Folder(p.volume, real);
          } else if (S_ISREG(st.st_mode)) {
            node = File(real, st);
          } else {
            node = Add(cardview::Kind::kOther, &st);
          }
        }
        // The entry keeps the name as listed in this folder, not the name of its link target.
        entries.push_back({BoxName(name), node});
      }
      // Indexed instead of held by reference, because Add pushes into nodes during the loop and
      // can reallocate them.
      view_.nodes[static_cast<size_t>(p.node)].entries = std::move(entries);
    }
  }

  cardview::View &view() { return view_; }

 private:
  struct Pending {
    int node;
    size_t volume;
    std::string real;
  };

  int Add(cardview::Kind kind, const struct stat *st) {
    // Checked before each push, so the view never holds more than kMaxStagedEntries nodes, the
    // gone node included.
    if (view_.nodes.size() >= kMaxStagedEntries) {
      throw InputError("the card holds more than " + std::to_string(kMaxStagedEntries) +
                       " files and folders within the box's reach; --box wine stages at most that many");
    }
    cardview::Node n;
    n.kind = kind;
    if (st != nullptr) {
      // Folders always carry size 0; only files and other entries take st_size.
      n.size = kind == cardview::Kind::kFolder ? 0 : static_cast<uint64_t>(st->st_size);
      n.mtime = static_cast<int64_t>(st->st_mtime);
    }
    view_.nodes.push_back(n);
    return static_cast<int>(view_.nodes.size() - 1);
  }

  int File(const std::string &real, const struct stat &st) {
    const auto known = files_.find(real);
    if (known != files_.end()) return known->second;
    const int node = Add(cardview::Kind::kFile, &st);
    // The staged name is the target's index: the first file gets "f0" and is targets_[0], the same
    // index StageCard uses to name its link.
    view_.nodes[static_cast<size_t>(node)].staged = "f" + std::to_string(targets_->size());
    targets_->push_back(real);
    files_[real] = node;
    return node;
  }

  cardview::View view_;
  std::vector<std::string> *targets_;
  int gone_ = 0;
  std::map<std::pair<size_t, std::string>, int> folders_;
  std::map<std::string, int> files_;
  std::vector<Pending> pending_;
};

}  // namespace

cardview::View ViewCard(const std::vector<Volume> &volumes, std::vector<std::string> *stagedTargets) {
  stagedTargets->clear();
  Viewer viewer(stagedTargets);
  std::vector<std::string> dirs;
  for (size_t i = 0; i < volumes.size(); ++i) {
    dirs.push_back(RealPath(volumes[i].hostDir));
    // A volume whose folder cannot be resolved points at node 0, the gone node.
    const int node = dirs.back().empty() ? 0 : viewer.Folder(i, dirs.back());
    viewer.view().volumes.push_back({BoxName(volumes[i].name), node});
  }
  viewer.ListAll(dirs);
  return std::move(viewer.view());
}

StagedCard StageCard(const std::vector<Volume> &volumes, const std::string &dir) {
  std::vector<std::string> targets;
  const cardview::View view = ViewCard(volumes, &targets);
  StagedCard staged{dir + "/files", dir + "/view.txt"};
  // mkdir fails when dir already exists, which enforces "must not exist"; when it fails, the inner
  // mkdir is not attempted.
  if (::mkdir(dir.c_str(), 0700) != 0 || ::mkdir(staged.folder.c_str(), 0700) != 0)
    throw Failure(1, "cannot make the card's staging folder " + dir + ": " + std::strerror(errno));
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string link = staged.folder + "/f" + std::to_string(i);
    // Link i points at targets[i], matching the "fi" name stored in the view.
    if (::symlink(targets[i].c_str(), link.c_str()) != 0)
      throw Failure(1, "cannot stage the card's file " + targets[i] + ": " + std::strerror(errno));
  }
  // The view is written only after every link exists.
  WriteOutputFile(staged.viewFile, cardview::Format(view));
  return staged;
}

}  // namespace qfu
