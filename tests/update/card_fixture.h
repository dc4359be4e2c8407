// A simulated box with storage volumes and folders backed by a fresh temp
// folder, for the tests of the update job.
#ifndef TESTS_UPDATE_CARD_FIXTURE_H
#define TESTS_UPDATE_CARD_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/box.h"
#include "host/handles.h"

class CardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfu_upd_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override {
    host::ShutdownBox();
    std::filesystem::remove_all(tmp_);
  }

  // Host folder of a root entry (created when missing).
  std::filesystem::path Dir(const std::string &rootName) {
    std::filesystem::path p = tmp_ / ("root_" + rootName);
    std::filesystem::create_directories(p);
    return p;
  }
  void AddRoot(const std::string &name, bool storageVolume) {
    cfg_.fs.entries.push_back({name, Dir(name).string(), storageVolume});
  }
  void WriteFile(const std::filesystem::path &p, const std::string &content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void WriteSized(const std::filesystem::path &p, size_t size) { WriteFile(p, std::string(size, '\x5A')); }
  void Boot() { host::BootBox(cfg_); }

  static std::string Raw() { return host::Debug().Raw(); }
  static std::vector<std::string> Lines() { return host::Debug().Lines(); }

  std::filesystem::path tmp_;
  host::BoxConfig cfg_;
};

#endif  // TESTS_UPDATE_CARD_FIXTURE_H
