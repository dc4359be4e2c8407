// qfu flash map: a dump's blocks drawn as an SVG map. The dump is only read.
#include <cstdio>

#include "tools/pictures/flash_map.h"
#include "tools/qfu/cli.h"
#include "tools/qfu/commands.h"
#include "tools/qfu/output.h"
#include "tools/qfu/part.h"

namespace qfu {

// Needs exactly one dump and --svg FILE. The output name must be an SVG name and must not be the
// dump itself; both are checked before the dump is loaded, so a bad command fails without reading
// it.
int CmdFlashMap(const Args &args) {
  if (args.positionals().size() != 1) throw UsageError("expected one dump file");
  const std::string path = args.positionals()[0];
  if (!args.has("svg")) throw UsageError("--svg FILE is needed (where the map goes)");
  const std::string out = args.get("svg");
  const PartInfo &part = PartByName(args.get("part", "nand512"));
  RequireSvgName("--svg", out);
  CheckOutputNotInput("--svg", out, {path});
  const dumpreader::Dump dump = LoadDump(path, part);
  const pictures::FlashMap map = pictures::MapFlash(dump);
  // The map's title names the dump path and the part's description.
  WriteOutputFile(out, pictures::FlashMapSvg(map, "Flash " + path + ": " + part.description));
  std::printf("Flash map of %s (%u blocks): %s\n", path.c_str(), part.geometry.BlockCount(), out.c_str());
  return kExitDone;
}

}  // namespace qfu
