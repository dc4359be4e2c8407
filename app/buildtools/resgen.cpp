// Build-time helper for the updater's resources (runs on the build machine).
//
//   resgen icon <out.ico>             draws the program icon: 64x64 and 32x32, 256 colours
//   resgen embed <in.res> <out.cpp>   turns a compiled resource file into a C++ array
//
// The resource compiler used on Linux stores control class names in upper
// case; the box's own resource compiler keeps them as written. `embed`
// restores the progress bar's class name so the template carries the same
// bytes as on the box.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Rgb {
  uint8_t r, g, b;
};

// Palette entries the picture uses; the rest of the 256 stay black.
enum Colour : uint8_t {
  kTransparent,
  kFrame,
  kPanel,
  kPanelLight,
  kChip,
  kChipEdge,
  kPin,
  kArrow,
  kArrowEdge,
  kCard
};
const Rgb kPalette[] = {
    {0, 0, 0},      {16, 32, 64},   {28, 74, 140},   {52, 110, 190}, {40, 44, 48},
    {96, 104, 112}, {200, 180, 90}, {250, 250, 240}, {150, 200, 60}, {230, 120, 30},
};

// Picture in a unit square: a blue rounded panel, a memory chip with pins in
// its lower half, a storage card at the upper left and a light arrow from the
// card down into the chip.
uint8_t Pixel(double x, double y) {
  auto inRoundRect = [](double px, double py, double x0, double y0, double x1, double y1, double r) {
    double cx = px < x0 + r ? x0 + r : (px > x1 - r ? x1 - r : px);
    double cy = py < y0 + r ? y0 + r : (py > y1 - r ? y1 - r : py);
    if (px < x0 || px > x1 || py < y0 || py > y1) return false;
    return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r;
  };
  if (!inRoundRect(x, y, 0.02, 0.02, 0.98, 0.98, 0.16)) return kTransparent;
  if (!inRoundRect(x, y, 0.06, 0.06, 0.94, 0.94, 0.13)) return kFrame;
  // Arrow: shaft and head from the card down to the chip.
  bool shaft = x > 0.44 && x < 0.56 && y > 0.18 && y < 0.46;
  bool head = y >= 0.44 && y < 0.60 && std::fabs(x - 0.5) < (0.60 - y) * 1.1;
  bool shaftEdge = x > 0.41 && x < 0.59 && y > 0.15 && y < 0.46;
  bool headEdge = y >= 0.41 && y < 0.63 && std::fabs(x - 0.5) < (0.63 - y) * 1.1 + 0.02;
  if (shaft || head) return kArrow;
  if (shaftEdge || headEdge) return kArrowEdge;
  // Storage card with a cut corner.
  if (x > 0.14 && x < 0.36 && y > 0.12 && y < 0.40 && !(x > 0.30 && y < 0.18 && (x - 0.30) > (y - 0.12)))
    return (y < 0.20 && x < 0.30) ? kPanelLight : kCard;
  // Chip body and pins.
  if (x > 0.22 && x < 0.78 && y > 0.64 && y < 0.86)
    return (y < 0.67 || x < 0.25 || x > 0.75) ? kChipEdge : kChip;
  if ((y > 0.86 && y < 0.92) || (y > 0.58 && y < 0.64))
    for (int i = 0; i < 5; ++i) {
      double px = 0.27 + 0.115 * i;
      if (x > px && x < px + 0.06) return kPin;
    }
  return (x + y < 0.9) ? kPanelLight : kPanel;
}

void Put16(std::vector<uint8_t> &v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void Put32(std::vector<uint8_t> &v, uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}

// One icon image: the bitmap header, the 256-entry palette, the colour rows
// bottom-up and the 1-bit transparency mask.
std::vector<uint8_t> IconImage(int size) {
  std::vector<uint8_t> v;
  const uint32_t xorBytes = static_cast<uint32_t>(size * size);
  const uint32_t maskStride = static_cast<uint32_t>(((size + 31) / 32) * 4);
  const uint32_t andBytes = maskStride * static_cast<uint32_t>(size);
  Put32(v, 40);
  Put32(v, static_cast<uint32_t>(size));
  Put32(v, static_cast<uint32_t>(size * 2));
  Put16(v, 1);
  Put16(v, 8);
  Put32(v, 0);
  Put32(v, xorBytes + andBytes);
  Put32(v, 0);
  Put32(v, 0);
  Put32(v, 256);
  Put32(v, 0);
  for (int i = 0; i < 256; ++i) {
    Rgb c = i < static_cast<int>(sizeof kPalette / sizeof kPalette[0]) ? kPalette[i] : Rgb{0, 0, 0};
    v.push_back(c.b);
    v.push_back(c.g);
    v.push_back(c.r);
    v.push_back(0);
  }
  std::vector<uint8_t> mask(andBytes, 0);
  for (int row = size - 1; row >= 0; --row) {
    for (int col = 0; col < size; ++col) {
      uint8_t p = Pixel((col + 0.5) / size, (row + 0.5) / size);
      v.push_back(p);
      if (p == kTransparent) {
        size_t bit = static_cast<size_t>(size - 1 - row) * maskStride * 8 + static_cast<size_t>(col);
        mask[bit / 8] = static_cast<uint8_t>(mask[bit / 8] | (0x80 >> (bit % 8)));
      }
    }
  }
  v.insert(v.end(), mask.begin(), mask.end());
  return v;
}

int MakeIcon(const char *out) {
  const int sizes[] = {64, 32};
  std::vector<std::vector<uint8_t>> images;
  for (int s : sizes) images.push_back(IconImage(s));
  std::vector<uint8_t> file;
  Put16(file, 0);
  Put16(file, 1);
  Put16(file, 2);
  uint32_t offset = 6 + 16 * 2;
  for (size_t i = 0; i < images.size(); ++i) {
    file.push_back(static_cast<uint8_t>(sizes[i]));
    file.push_back(static_cast<uint8_t>(sizes[i]));
    file.push_back(0);  // 256 colours
    file.push_back(0);
    Put16(file, 1);
    Put16(file, 8);
    Put32(file, static_cast<uint32_t>(images[i].size()));
    Put32(file, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const auto &img : images) file.insert(file.end(), img.begin(), img.end());
  std::ofstream f(out, std::ios::binary);
  f.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
  if (!f) {
    std::fprintf(stderr, "resgen: cannot write %s\n", out);
    return 1;
  }
  return 0;
}

std::vector<uint8_t> Utf16(const char *s) {
  std::vector<uint8_t> v;
  for (; *s; ++s) {
    v.push_back(static_cast<uint8_t>(*s));
    v.push_back(0);
  }
  return v;
}

int Embed(const char *in, const char *out) {
  std::ifstream f(in, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "resgen: cannot read %s\n", in);
    return 1;
  }
  std::vector<uint8_t> res((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::vector<uint8_t> folded = Utf16("MSCTLS_PROGRESS32");
  const std::vector<uint8_t> proper = Utf16("msctls_progress32");
  for (size_t i = 0; i + folded.size() <= res.size(); ++i)
    if (std::memcmp(&res[i], folded.data(), folded.size()) == 0)
      std::memcpy(&res[i], proper.data(), proper.size());

  std::string text =
      "// Generated by resgen from the compiled resource script; do not edit.\n"
      "#include <cstddef>\n\n"
      "extern const unsigned char qfu_updater_res[];\n"
      "extern const size_t qfu_updater_res_size;\n\n"
      "alignas(4) const unsigned char qfu_updater_res[] = {";
  char buf[16];
  for (size_t i = 0; i < res.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%u,", i % 16 == 0 ? "\n    " : " ", res[i]);
    text += buf;
  }
  text += "\n};\nconst size_t qfu_updater_res_size = sizeof qfu_updater_res;\n";
  std::ofstream o(out, std::ios::binary);
  o << text;
  if (!o) {
    std::fprintf(stderr, "resgen: cannot write %s\n", out);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "icon") == 0) return MakeIcon(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "embed") == 0) return Embed(argv[2], argv[3]);
  std::fprintf(stderr, "usage: resgen icon <out.ico> | resgen embed <in.res> <out.cpp>\n");
  return 2;
}
