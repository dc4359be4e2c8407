// The CE file system of the simulated box: a root ("\") whose entries are
// listed in a fixed, configured order, each backed by a host folder.
#ifndef HOST_FS_H
#define HOST_FS_H

#include <string>
#include <vector>

namespace host {

struct RootEntry {
  std::string name;     // name in the CE root, e.g. "Storage Card"
  std::string hostDir;  // host folder that backs it
  bool storageVolume = true;  // listed with FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_DIRECTORY
};

struct FsConfig {
  std::vector<RootEntry> entries;  // listing order of the root
};

void BootFileSystem(const FsConfig &config);
void ShutdownFileSystem();

}  // namespace host

#endif  // HOST_FS_H
