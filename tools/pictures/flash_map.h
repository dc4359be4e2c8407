// The flash as a map: one cell per block, coloured by what the block holds
// as the independent dump reader finds it, with a legend and each block's
// addresses on hover.
#ifndef TOOLS_PICTURES_FLASH_MAP_H
#define TOOLS_PICTURES_FLASH_MAP_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/dumpreader/dump_reader.h"

namespace pictures {

enum class BlockRole {
  kErased,       // every byte 0xFF, spare areas included
  kFlashReader,  // block 0 holding data
  kHeader,       // a session's first block (its header page)
  kData,         // a later block of a session
  kInfoBlock,    // the directory page's block
  kFactoryBad,   // marked bad in its first page
  kGrownBad,     // went bad during a run (known from that run, not the dump)
  kUnreadable,   // holds a page whose ECC fails
  kStale,        // written, but in no session and no other role
};
const char *BlockRoleName(BlockRole role);

struct BlockCell {
  BlockRole role = BlockRole::kErased;
  uint32_t tag = 0;  // the session's tag for kHeader and kData
  int session = -1;  // its index in the chain
  BlockRole under = BlockRole::kErased;  // for kUnreadable: the role it would have
};

struct FlashMap {
  dumpreader::Part part;
  std::vector<BlockCell> blocks;
};

// Classifies every block. grownBad: block numbers a run found bad that carry
// no factory mark.
FlashMap MapFlash(const dumpreader::Dump &dump, const std::vector<uint32_t> &grownBad = {});

// The map as a stand-alone SVG document, and as an <svg> element for a page.
std::string FlashMapSvg(const FlashMap &map, const std::string &title);
std::string FlashMapSvgElement(const FlashMap &map, const std::string &title);

struct FlashMapLayout {
  static constexpr int kColumns = 64;
  static constexpr int kCell = 10;  // pitch; each cell is kCell - 1 square
  static constexpr int kLeft = 92, kTop = 40;
};

}  // namespace pictures

#endif  // TOOLS_PICTURES_FLASH_MAP_H
