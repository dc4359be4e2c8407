// The program's compiled resources: the dialog template's bytes against the
// dialog's definition, and the icon group.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/resource.h"
#include "host/program.h"
#include "host/windows.h"

namespace {

// Reads the template's little-endian fields in order.
class Bytes {
 public:
  // The reader moves off_ forward with each field. D reads the low word first, then the high word.
  Bytes(const uint8_t *p, size_t size) : p_(p), size_(size) {}
  uint16_t W() {
    EXPECT_LE(off_ + 2, size_);
    uint16_t v = static_cast<uint16_t>(p_[off_] | (p_[off_ + 1] << 8));
    off_ += 2;
    return v;
  }
  uint32_t D() {
    uint32_t lo = W();
    return lo | (static_cast<uint32_t>(W()) << 16);
  }
  int16_t S() { return static_cast<int16_t>(W()); }
  std::string Str() {
    std::string s;
    // This reads 16-bit units up to a zero unit and keeps the low byte of each, which is enough
    // for ASCII text.
    for (uint16_t c = W(); c != 0; c = W()) s += static_cast<char>(c);
    return s;
  }
  // This rounds the offset up to a multiple of 4 (for example 46 becomes 48), since each control's
  // entry in the template starts on a four-byte boundary.
  void Align() { off_ = (off_ + 3) & ~size_t{3}; }
  size_t off() const { return off_; }

 private:
  const uint8_t *p_;
  size_t size_;
  size_t off_ = 0;
};

// The program's module is loaded before each lookup. A missing resource returns nullptr and leaves
// *size unchanged.
const uint8_t *Resource(int id, LPCWSTR type, size_t *size) {
  host::LoadProgramModule();
  HRSRC res = FindResourceW(host::ProgramInstance(), MAKEINTRESOURCEW(id), type);
  if (!res) return nullptr;
  *size = host::ResourceSize(host::ProgramInstance(), res);
  return static_cast<const uint8_t *>(LoadResource(host::ProgramInstance(), res));
}

struct Item {
  int id;
  bool staticClass;  // the predefined class 0x0082; else the named class below
  const char *className;
  int x, y, cx, cy;
  uint32_t style;
  // When icon is 0 or more, the title is the ordinal mark 0xFFFF followed by that number;
  // otherwise it is a string.
  int icon;  // the text is this resource number; -1 for a text
  const char *text;
};

TEST(Resources, DialogTemplateCarriesTheDialogAsDefined) {
  size_t size = 0;
  const uint8_t *p = Resource(IDD_UPDATE, RT_DIALOG, &size);
  ASSERT_NE(p, nullptr);
  Bytes b(p, size);
  EXPECT_EQ(b.D(), 0x800008C0u) << "style";
  EXPECT_EQ(b.D(), 0u) << "extended style";
  // ASSERT rather than EXPECT, because the loop below reads exactly seven entries.
  ASSERT_EQ(b.W(), 7) << "controls";
  EXPECT_EQ(b.S(), 0);
  EXPECT_EQ(b.S(), 0);
  EXPECT_EQ(b.S(), 200);
  EXPECT_EQ(b.S(), 120);
  EXPECT_EQ(b.W(), 0) << "no menu";
  EXPECT_EQ(b.W(), 0) << "no class";
  EXPECT_EQ(b.W(), 0) << "empty title";
  EXPECT_EQ(b.W(), 14) << "point size";
  EXPECT_EQ(b.Str(), "Tahoma");

  const Item items[] = {
      {1001, true, nullptr, 5, 20, 189, 21, 0x50020201, -1, "message"},
      {1003, true, nullptr, 5, 47, 189, 9, 0x50020201, -1, "updating .... image..."},
      {1002, false, "msctls_progress32", 5, 62, 189, 6, 0x50000000, -1, "Progress1"},
      {-1, true, nullptr, 5, 78, 189, 11, 0x50020201, -1,
       "!! Do not power off before update has been finished !!"},
      {-1, true, nullptr, 31, 102, 138, 11, 0x50020201, -1, nullptr},
      {-1, true, nullptr, 173, 98, 20, 20, 0x50000003, IDI_APP, nullptr},
      {1004, true, nullptr, 5, 3, 189, 13, 0x50020201, -1, "version string"},
  };
  // Each entry holds style, extended style, position and size, the id (read signed, so 0xFFFF
  // compares as -1), the class, the title and a creation-data count.
  for (const Item &it : items) {
    SCOPED_TRACE(it.id);
    b.Align();
    EXPECT_EQ(b.D(), it.style);
    EXPECT_EQ(b.D(), 0u);
    EXPECT_EQ(b.S(), it.x);
    EXPECT_EQ(b.S(), it.y);
    EXPECT_EQ(b.S(), it.cx);
    EXPECT_EQ(b.S(), it.cy);
    EXPECT_EQ(static_cast<int16_t>(b.W()), it.id);
    if (it.staticClass) {
      EXPECT_EQ(b.W(), 0xFFFF);
      EXPECT_EQ(b.W(), 0x0082);
    } else {
      EXPECT_EQ(b.Str(), it.className);
    }
    if (it.icon >= 0) {
      EXPECT_EQ(b.W(), 0xFFFF);
      EXPECT_EQ(b.W(), it.icon);
    } else if (it.text) {
      EXPECT_EQ(b.Str(), it.text);
    } else {
      std::string website = b.Str();
      EXPECT_FALSE(website.empty());
      EXPECT_NE(website.find("www."), std::string::npos) << website;
    }
    EXPECT_EQ(b.W(), 0) << "no creation data";
  }
  EXPECT_LE(b.off(), size);
}

// The group header is a reserved 0, type 1 and an image count of 2. Each entry holds width and
// height bytes, a colour count whose 0 means 256, the planes, the bits per pixel, the image's byte
// size and its RT_ICON number.
TEST(Resources, IconGroupHolds64And32PixelImagesOf256Colours) {
  size_t size = 0;
  const uint8_t *group = Resource(IDI_APP, RT_GROUP_ICON, &size);
  ASSERT_NE(group, nullptr);
  Bytes b(group, size);
  EXPECT_EQ(b.W(), 0);
  EXPECT_EQ(b.W(), 1);
  ASSERT_EQ(b.W(), 2);
  std::vector<int> sizes;
  for (int i = 0; i < 2; ++i) {
    uint16_t wh = b.W();
    EXPECT_EQ(b.W() & 0xFF, 0) << "256 colours";
    EXPECT_EQ(b.W(), 1) << "planes";
    EXPECT_EQ(b.W(), 8) << "bits per pixel";
    uint32_t bytes = b.D();
    uint16_t id = b.W();
    // The low byte of the first word is the width; only the width is collected.
    sizes.push_back(wh & 0xFF);
    size_t imageSize = 0;
    const uint8_t *image = Resource(id, RT_ICON, &imageSize);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(imageSize, bytes);
    Bytes h(image, imageSize);
    EXPECT_EQ(h.D(), 40u);
    EXPECT_EQ(h.D(), static_cast<uint32_t>(wh & 0xFF));
    // The image header's height is twice the width (128 for a 64-pixel icon) because it covers
    // both the colour image and its mask.
    EXPECT_EQ(h.D(), 2u * (wh & 0xFF));
    EXPECT_EQ(h.W(), 1);
    EXPECT_EQ(h.W(), 8);
  }
  EXPECT_EQ(sizes, (std::vector<int>{64, 32}));
}

// Lookups fail for an unknown number, for the wrong type and for an unknown module handle.
// RegisterModuleResources rejects a 40-byte buffer of junk.
TEST(Resources, UnknownResourcesAndModulesAreNotFound) {
  host::LoadProgramModule();
  EXPECT_EQ(FindResourceW(host::ProgramInstance(), MAKEINTRESOURCEW(999), RT_DIALOG), nullptr);
  EXPECT_EQ(FindResourceW(host::ProgramInstance(), MAKEINTRESOURCEW(IDD_UPDATE), RT_ICON), nullptr);
  EXPECT_EQ(FindResourceW(reinterpret_cast<HMODULE>(0x1234), MAKEINTRESOURCEW(IDD_UPDATE), RT_DIALOG),
            nullptr);
  const uint8_t junk[40] = {1, 2, 3};
  EXPECT_FALSE(host::RegisterModuleResources(reinterpret_cast<HMODULE>(0x2000), junk, sizeof junk));
}

}  // namespace
