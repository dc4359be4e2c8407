// The commands of qfu and their options, as people read them: the one table
// that --help, the manual page, the completion and the option parser use.
#include "tools/qfu/command_table.h"
#include "tools/qfu/commands.h"

namespace qfu {

namespace {

// Help text shared by every --part option through Part(). In zsh's list ShortHelp cuts it at the
// first parenthesis, so only "k9f5616" is shown there; the bash script shows no help texts at all,
// only the names, and the full text is left to the table's other readers.
const char kPartHelp[] =
    "k9f5616 (16-bit, 32 MB), nand512 (8-bit, 64 MB, default), hynix (8-bit, 64 MB) or unknown (an ID the "
    "updater does not know; it assumes 8-bit 64 MB)";

// Every command's --part option: it takes a NAME, is not repeatable and completes from
// Completes::kPart. The word list and short name are left at the struct's defaults. Because its
// arg is set, BashCompletion gives it an arm for its value and ZshCompletion writes it as --part=
// with a value spec.
OptionSpec Part() {
  return {"part", "NAME", kPartHelp, false, Completes::kPart};
}
// The value completes from the fixed words 128 and 256 in both shells. Each caller shown here
// passes its own help, and every one of those texts reduces to "128 or 256" in zsh, since
// ShortHelp cuts at the parenthesis.
OptionSpec Ram(const char *help = "128 or 256 (default): the RAM size the box reports") {
  return {"ram", "MB", help, false, Completes::kWords, "128 256"};
}
// A flag: its arg is nullptr, so BashCompletion gives it no value arm and ZshCompletion writes it
// with no '=' and no value spec. Callers vary only the help; sweep's, for one, says that every cut
// goes under "results".
OptionSpec Json(const char *help = "print the result as JSON") {
  return {"json", nullptr, help};
}
// Repeatable and folder-completed, so zsh marks --media with '*' and both shells complete
// directory names. The help has no default, so each command must state how its volumes are used.
OptionSpec Media(const char *help) {
  return {"media", "DIR", help, true, Completes::kFolder};
}

// Exit statuses of qfu run as its own entry lists them, each a status text beside its meaning.
// "128+N" is a label, not a number, and it and 99 also appear in ProgramExits with other wording.
// Being in the anonymous namespace, only this file's table refers to it.
const std::vector<ExitSpec> kRunExits = {
    {"0", "update finished"},
    {"1", "update failed (or an output could not be written)"},
    {"2", "no card with \"flashing.txt\""},
    {"64", "usage error"},
    {"65", "bad input"},
    {"99", "a --fault powercut ended the run (the summary, --snapshot and --report show the cut)"},
    {"128+N",
     "stopped by signal N (130 Ctrl-C): the flash file then holds a cut update, as after a power cut, and the "
     "trace is kept"},
};

}  // namespace

// A lowercase phrase that reads after the program's name; ProgramAbout gives the same content as a
// full sentence.
const char *ProgramSummary() {
  return "run the box's firmware updater on a simulated box and look inside NAND flash dumps";
}

const char *ProgramAbout() {
  return "Runs the box's firmware updater on a simulated box and looks inside NAND flash dumps.";
}

// Statuses for qfu as a whole, wider than any one command's list; single commands give narrower
// ones in their own entries, such as 0, 64 and 65 for flash new.
const std::vector<ExitSpec> &ProgramExits() {
  // A function-local static, built on the first call, so the returned reference stays valid for
  // the rest of the run and every caller shares the one list.
  static const std::vector<ExitSpec> kExits = {
      {"0", "done"},
      {"1", "the update (or a check) failed, or an output could not be written"},
      {"2", "no update card, or no \"flashing.txt\" the box can read"},
      {"64", "usage error"},
      {"65",
       "bad input (unreadable or malformed dump, wrong size for the part, missing folder, flash file in use by "
       "another qfu)"},
      {"99", "a --fault powercut ended the run"},
      {"128+N",
       "stopped by signal N (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP): qfu says where it stopped and removes its "
       "temporary files"},
  };
  return kExits;
}

// The words that start two-word commands. The completion scripts treat a word as a group only when
// it is here: bash starts cmd at it and offers its second words, and zsh asks for a second word
// after it.
const std::vector<GroupSpec> &GroupTable() {
  // Fields are the word, a usage line and a text for the whole group (empty for media). sweep is
  // no group although "sweep merge" exists, so ZshCompletion matches that pair by hand and bash
  // reaches it through the full command names.
  static const std::vector<GroupSpec> kGroups = {
      {"media", "qfu media new DIR [options]", ""},
      {"flash", "qfu flash <command> FILE [options]",
       "Every command takes --part NAME (k9f5616, nand512 (default), hynix, unknown). A dump is never changed "
       "by info, verify, extract, dump, map or diff."},
  };
  // Built once, like the other tables; callers keep the reference.
  return kGroups;
}

// One entry per command. Fields by position: the command's words, a one-line summary, usage lines,
// the description, its options, a closing text (empty for most), its exit statuses, what its
// positional arguments complete to, the words for that when it is kWords, and the handler declared
// in commands.h. So sweep offers "merge" as a positional word, completion offers "bash zsh", help
// completes command names, and run and version complete none.
const std::vector<CommandSpec> &CommandTable() {
  // Order matters to the completion scripts: zsh lists each first word once, with the summary of
  // the first entry holding it, so "sweep" shows the sweep entry's summary, not that of "sweep
  // merge"; bash builds its case arms in this order too. Among these entries only --output of
  // flash extract sets a short name ('o'), the options marked repeatable are the --media ones,
  // run's and sweep's --fault, --fault-before-cut and --inject, and every two-word name starts
  // with a group word except "sweep merge".
  static const std::vector<CommandSpec> kCommands = {
      {"run",
       "run an update from card folders on a simulated box",
       {"qfu run --media DIR [--media DIR ...] --flash FILE [options]"},
       "Boots a simulated box whose root lists each --media folder as a storage volume (named after the "
       "folder, in the order given) and runs the updater on it. The flash file is created erased when it is "
       "missing and kept afterwards.",
       {Media("a storage volume (repeatable; the first holding \"flashing.txt\" is the update card)"),
        {"flash", "FILE", "the raw flash dump (512+16 bytes a page)", false, Completes::kFile},
        Part(),
        Ram("128 or 256 (default): RAM size the box reports; picks the root-application file names"),
        {"no-lcd", nullptr, "the box has no front-panel LCD"},
        {"bad-blocks", "LIST",
         "factory bad blocks, comma-separated block numbers (decimal or 0x-hex), marked when the flash file is "
         "created"},
        {"trace", "FILE", "write the box's debug output to FILE as it is emitted", false, Completes::kFile},
        Json("print the summary as JSON (progress then goes to stderr)"),
        {"dry-run", nullptr, "run on a private copy of the flash; FILE is left untouched"},
        {"quiet", nullptr, "show no progress while the box runs, only the summary"},
        {"progress", nullptr, "show progress as plain lines, even on a terminal"},
        {"fault", "FAULT",
         "a fault of the simulated NAND (repeatable, or ';'-separated): bad:block=N, program-fail:block=N|op=N, "
         "erase-fail:block=N|op=N, grown-bad:op=N (the block of the Nth program or erase fails from then on), "
         "bitflip:page=P,bit=B, bitflip:read=N[,bit=B][,bits=K] (the Nth page read, once), "
         "bitflip:rate=R[,seed=S], stuck:ack|xio|dma|busy"
         "[,op=N[,count=K]] (from the Nth program or erase on, for K of them), "
         "erase-noop:block=N[,count=K][,pages=P] or erase-noop:op=N[,pages=P] (erases report success, change "
         "nothing beyond page P), weak-program:page=P,bit=B[,bits=N] or weak-program:op=N[,bits=K] (programs "
         "leave the bits as they were), late-ready:reads=N, "
         "status-fail:read=N, wp, powercut:op=N[,seed=S] (the power fails during the Nth program or erase: "
         "the flash keeps the torn operation and qfu ends at once with exit status 99), powercut-clean:op=N "
         "(the same, but the operation does not happen at all)",
         true, Completes::kFault},
        {"snapshot", "FILE",
         "draw the box's front (dialog, LCD, four-digit display) as an SVG picture from the simulated "
         "hardware's state (SVG only: a name such as front.png is refused)",
         false, Completes::kFile},
        {"snapshot-at", "S",
         "the moment to draw, in seconds of the box's clock (default: the outcome as the dialog holds it, or "
         "the moment of a power cut)"},
        {"report", "FILE",
         "write one self-contained HTML report: outcome, the front at every change under a slider, progress per "
         "image, the flash map before and after, the searchable trace",
         false, Completes::kFile},
        {"box", "linux|wine",
         "the box to run on: the simulated Linux box (default) or the box program's Windows build under Wine "
         "(qfu_box.exe beside qfu; no --dry-run, --snapshot or --report there)",
         false, Completes::kWords, "linux wine"},
        {"box-program", "EXE", "with --box wine: run this build of the box program", false, Completes::kFile},
        {"record", "FILE",
         "write what the box showed: each dialog line's texts with the box's time, the progress positions, the "
         "dialog's result, LCD, display, flash operations, the debug output as emitted (the same file from both "
         "boxes for one case)",
         false, Completes::kFile},
        {"escape-at", "TEXT", "the user presses Escape when a dialog line shows TEXT"},
        {"wine-pictures", "DIR",
         "with --box wine: PNGs of the dialog as Wine draws it (mid-run and at the outcome) with its controls' "
         "places",
         false, Completes::kFolder}},
       "On a terminal the box is shown live (dialog, progress bar, LCD, four-digit display); otherwise progress "
       "is printed as plain lines. Progress goes to stdout only when stdout is a terminal (and --json is not "
       "given): in a pipe or a file stdout holds the summary (or the JSON) alone, and progress goes to stderr. "
       "The summary tells the outcome with its message and panel digit, the images written and where, the "
       "InfoBlock, the time the update takes on the box, flash operations and the bad blocks met. When no card "
       "holds \"flashing.txt\", a note after the outcome lists the volumes seen and the names on them that come "
       "close (FLASHING.TXT.txt, flashing.txt in a subfolder).",
       kRunExits,
       Completes::kNothing,
       nullptr,
       CmdRun},
      {"sweep",
       "cut the power at every flash operation of an update and check recovery",
       {"qfu sweep --media DIR [--media DIR ...] --flash FILE [options]",
        "qfu sweep --media DIR [--media DIR ...] --fleet FILE [options]"},
       "Is the update safe if the power fails at any moment? Runs the update once on a copy of FILE to count "
       "its flash operations (programs and erases), then for each operation, from the same initial flash: cuts "
       "the power at it, checks with the independent dump reader that no session header and no InfoBlock claims "
       "an image that is not whole, powers the box up again and reruns the card without fault: the rerun must "
       "finish and leave the card's images in the flash byte for byte. FILE is never changed (a missing FILE "
       "stands for an erased flash). Each cut runs in its own processes on a private copy of the flash.",
       {Media("a storage volume (repeatable), as for qfu run"),
        {"flash", "FILE", "the initial raw flash dump", false, Completes::kFile},
        Part(),
        Ram("128 or 256 (default)"),
        {"bad-blocks", "LIST", "factory bad blocks of the erased flash when FILE is missing"},
        {"jobs", "N", "cuts run in parallel (default: the number of cores)"},
        {"stride", "N",
         "cut every Nth operation (1, 1+N, 1+2N, ...; default 1): a sample, which ends with status 1 unless "
         "--allow-sample"},
        {"allow-sample", nullptr, "a sample whose every cut recovered ends with status 0"},
        {"torn", nullptr, "the cut operation happens partly (default)"},
        {"clean", nullptr, "the cut operation does not happen at all"},
        {"both", nullptr, "each operation cut both ways"},
        {"fault", "FAULT",
         "a fault the box meets after the power cut: added to the rerun that must recover (repeatable), as for "
         "qfu run",
         true, Completes::kFault},
        {"fault-before-cut", "FAULT",
         "a fault every run meets, the cut run included (repeatable; no power cut)", true, Completes::kFault},
        {"inject", "KIND[,KIND...]",
         "instead of a power cut, put one chip fault at each place of the update, one case each (repeatable): "
         "program-fail, erase-fail (once), program-bad, erase-bad (the block stays bad from then on), "
         "erase-noop, erase-partial (an erase reports success, erases nothing or only its first 16 pages), "
         "weak-program, weak-program-2 (a program reports success with one or two bits not programmed), "
         "stuck-ack, stuck-xio, stuck-dma, stuck-busy (for one operation), read-flip, read-flip-2 (one page "
         "read with one or two bits wrong), or all. Each case runs the update with the fault to its end and is "
         "judged from the flash: finished, false finished, false claim, refused untouched, failed, recovers "
         "(a rerun finishes, or with a block that stays bad fails honestly again), boot lost (the directory "
         "agreed before and not after the run and a rerun), not recovered or tool failure",
         true, Completes::kWords,
         "program-fail erase-fail program-bad erase-bad erase-noop erase-partial weak-program weak-program-2 "
         "stuck-ack stuck-xio stuck-dma stuck-busy read-flip read-flip-2 all"},
        {"erased-read-stride", "N",
         "with --inject read-flip or read-flip-2: of the page reads of erased pages (the update's scans for bad "
         "blocks, free space and old directories), only every Nth gets the fault (default 64; 1: every one); a "
         "sample, which ends with status 1 unless --allow-sample. Reads of pages that hold data follow --stride"},
        {"second-cut", "N",
         "cut the recovery run too, at its Nth operation; a third run without fault must then recover"},
        {"no-replay", nullptr,
         "run the box for every recovery run (by default a cut whose flash holds the same bytes wherever the "
         "worker's last recorded recovery run looked replays that run)"},
        {"check-replays", "N",
         "run every Nth cut that could replay for real and fail where the two differ (default 64; 0: never)"},
        {"strict", nullptr,
         "a claim the flash held before over data that fails its ECC (left by a torn erase) fails the sweep"},
        {"shard", "K/N",
         "run only shard K of N (0 <= K < N, each decimal or 0x-hex) of the cuts, chosen by each cut's "
         "identity, and print them as a part (JSON) for qfu sweep merge; exits 0 once the part is printed, the "
         "verdict is the merge's. auto/N takes K from JOB_COMPLETION_INDEX (Kubernetes Indexed Job), "
         "SLURM_ARRAY_TASK_ID (Slurm, --array=0-(N-1)) or CI_NODE_INDEX (1..N, with CI_NODE_TOTAL N, which must be set); the variables' numbers are read as "
         "every option's"},
        {"fleet", "FILE",
         "sweep from every starting state FILE lists, one a line: NAME then flash=DUMP, or part=, ram=, "
         "bad-blocks=LIST, earlier=CARD (repeatable: installed first), and grown-bad-blocks=LIST; a row per state "
         "(instead of --flash, --part, --ram and --bad-blocks)",
         false, Completes::kFile},
        Json("print the result as JSON (every cut under \"results\")")},
       "Each cut is recovered, false complete (a header or the InfoBlock claims an image that is not whole, or "
       "a claim this run made is over data that fails its ECC), not recovered (the rerun fails or the images "
       "differ) or a tool failure (the cut did not happen where asked, a process died, a checked replay "
       "disagreed). Claims the flash held before over such data are listed apart. On a terminal a progress bar "
       "with the time left is shown on stderr. The table lists, for each failure, the operation (which page or "
       "block, and what the uncut update writes there) and a qfu run command line that reproduces it.",
       {{"0", "every cut recovered"},
        {"1",
         "not every cut recovered (with --strict: or an earlier claim damaged), only a sample cut without "
         "--allow-sample, or the update does not finish without a cut; a fleet ends with 1 when any state "
         "failed"},
        {"2", "no card with \"flashing.txt\""},
        {"64", "usage error"},
        {"65", "bad input (or FILE in use by a run, or a fault in the fleet file)"},
        {"128+N", "stopped by signal N (its working folder removed, its processes ended)"}},
       Completes::kWords,
       "merge",
       CmdSweep},
      {"sweep merge",
       "report the shards of a sweep split across machines as one sweep",
       {"qfu sweep merge PART... [--json]"},
       "Reports the parts printed by qfu sweep --shard K/N (one a shard, 0 to N-1) as the one sweep they split: "
       "the same table or JSON and the same exit status, its time the longest shard's. Refused, with status 65, "
       "unless every part is of the same sweep (the same digest of card, flash, part and options) and of the "
       "same N, every shard is there exactly once and holds exactly its own cuts.",
       {Json()},
       "",
       {{"0, 1, 2", "as qfu sweep"},
        {"64", "usage error"},
        {"65", "a part missing, given twice, of another sweep or not a part"}},
       Completes::kFile,
       nullptr,
       CmdSweepMerge},
      {"media new",
       "write a sample update card folder",
       {"qfu media new DIR [--mode M] [--sizes LIST] [--store SUBDIR] [--force]"},
       "Writes a sample update card into DIR (created; an existing DIR only with --force, as its files are "
       "overwritten): the image files of the mode's image set after the updater's dependency rule (both RAM "
       "variants of the root applications), then \"flashing.txt\", so that a card cut short by a full disk "
       "holds no \"flashing.txt\". Every image is made of 32-byte records \"<file name>@<offset in hex>\", so "
       "each page of a dump shows which image and offset it holds.",
       {{"mode", "M",
         "the mode word (decimal or 0x-hex; default 0x7: flash reader, wince0, wince1 and, by the dependency "
         "rule, both root applications: a full set for a blank flash)"},
        {"sizes", "LIST",
         "image sizes, comma-separated: a SIZE sets every image, NAME=SIZE one image; NAME is flashreader, "
         "wince0, wince1, eboot, rootapp0 or rootapp1; SIZE in bytes with an optional k or M suffix (for example "
         "64k,wince0=2M). A plain SIZE leaves the flash reader at 16384 bytes, the one size the box takes (one "
         "block); flashreader=SIZE of another size is written with a note, to try that case"},
        {"store", "SUBDIR", "put the images in DIR/SUBDIR and name it in a store line"},
        {"force", nullptr, "write into DIR when it exists (its files are replaced)"}},
       "",
       {{"0", "written"},
        {"1", "a file could not be written (the card is then left without \"flashing.txt\")"},
        {"64", "usage error"}},
       Completes::kFolder,
       nullptr,
       CmdMediaNew},
      {"flash new",
       "create an erased flash dump for a part",
       {"qfu flash new FILE [--part NAME] [--bad-blocks LIST] [--force]"},
       "Creates an erased flash dump: every byte 0xFF except the factory bad-block marks of the listed blocks.",
       {Part(),
        {"bad-blocks", "LIST", "comma-separated block numbers (decimal or 0x-hex)"},
        {"force", nullptr, "replace FILE when it exists"}},
       "",
       {{"0", "written"}, {"64", "usage error"}, {"65", "no space for the file, or FILE in use"}},
       Completes::kFile,
       nullptr,
       CmdFlashNew},
      {"flash info",
       "show a dump's bad blocks, sessions and InfoBlock",
       {"qfu flash info FILE [--part NAME] [--json]"},
       "Shows the dump's factory bad blocks, the chain of write sessions from block 1 (tag, start, length, "
       "header word, pages with corrected or failed ECC), the InfoBlock and whether it agrees with the "
       "sessions.",
       {Part(), Json("print as JSON")},
       "",
       {{"0", "shown"}, {"65", "the dump is unreadable or the wrong size for the part"}},
       Completes::kFile,
       nullptr,
       CmdFlashInfo},
      {"flash verify",
       "check that a card's images are in a dump byte for byte",
       {"qfu flash verify FILE --media DIR [--media DIR ...] [--part NAME] [--ram MB] [--json]"},
       "Checks that the images the card's \"flashing.txt\" asks for are in the dump byte for byte, where the "
       "updater puts them: the card is found and read, and its images opened, by the updater's own code on a "
       "simulated box with these volumes; the image set is expanded and the RAM variant picked as the updater "
       "does. Each session's tag, length and header word are checked too, and whether the InfoBlock agrees "
       "with the sessions.",
       {Media("a storage volume, as for run (repeatable)"), Part(), Ram("128 or 256 (default)"), Json()},
       "",
       {{"0", "every image is in place"},
        {"1",
         "a difference was found or the updater would refuse the card (no image named, an image file missing)"},
        {"2", "no card with a \"flashing.txt\" the box can read"},
        {"65", "a bad or busy dump"}},
       Completes::kFile,
       nullptr,
       CmdFlashVerify},
      {"flash extract",
       "copy an image out of a dump",
       {"qfu flash extract FILE (--tag TAG | --flashreader LENGTH) -o OUT [--part NAME]"},
       "Copies an image out of the dump into OUT: the data of the session with the given tag (WCE0 to WCE3; "
       "the first in the chain), cut to its recorded length, or LENGTH bytes of the header-less flash reader in "
       "block 0. Pages are ECC-corrected; a page that fails its ECC makes the command fail (status 1) after "
       "writing what was read.",
       {{"tag", "TAG", "WCE0, WCE1, WCE2 or WCE3", false, Completes::kWords, "WCE0 WCE1 WCE2 WCE3"},
        {"flashreader", "LEN", "the flash reader image, LEN bytes (decimal or 0x-hex)"},
        {"output", "OUT", "the file to write", false, Completes::kFile, nullptr, 'o'},
        Part()},
       "",
       {{"0", "written"}, {"1", "a page failed its ECC, or OUT could not be written"}, {"64", "usage error"},
        {"65", "a bad or busy dump"}},
       Completes::kFile,
       nullptr,
       CmdFlashExtract},
      {"flash dump",
       "hex-dump pages with their spare areas",
       {"qfu flash dump FILE [--page N | --address A] [--count C] [--part NAME]"},
       "Hex-dumps pages with their spare areas, as stored (no ECC correction), with the ECC verdict of each "
       "page.",
       {{"page", "N", "first page number (default 0)"},
        {"address", "A", "first page by flash address (rounded down to its page)"},
        {"count", "C", "number of pages (default 1)"},
        Part()},
       "",
       {{"0", "shown"}, {"64", "usage error"}, {"65", "a bad or busy dump"}},
       Completes::kFile,
       nullptr,
       CmdFlashDump},
      {"flash map",
       "draw a dump's blocks as an SVG map",
       {"qfu flash map FILE [--part NAME] --svg OUT"},
       "Draws the dump as an SVG map: one cell per 16 KB block (2,048 on a 32 MB part, 4,096 on a 64 MB one), "
       "coloured by what the block holds as the independent dump reader finds it: the flash reader (block 0), "
       "each session's header and data blocks, the InfoBlock, erased, factory bad, unreadable (a page fails its "
       "ECC) and written but in no session. Hovering a cell shows its block number, addresses and role. OUT is "
       "written whole or not at all.",
       {Part(), {"svg", "OUT", "the SVG file to write", false, Completes::kFile}},
       "",
       {{"0", "written"},
        {"1", "OUT could not be written"},
        {"64", "usage error (OUT the same file as the dump included)"},
        {"65", "the dump cannot be read or has the wrong size"}},
       Completes::kFile,
       nullptr,
       CmdFlashMap},
      {"flash diff",
       "hold two dumps of one part side by side",
       {"qfu flash diff A B [--part NAME] [--json]"},
       "Compares two dumps of the same part: which blocks differ, and what each of them holds in A and in B "
       "(as the flash map names it: the flash reader, a session's header or data, the InfoBlock, erased...), "
       "then the two session chains side by side (a '*' marks a row that differs) and the two InfoBlocks, as "
       "the independent dump reader finds them.",
       {Part(), Json()},
       "",
       {{"0", "the dumps are the same"},
        {"1", "they differ"},
        {"64", "usage error"},
        {"65", "a dump that cannot be read or has the wrong size for the part"}},
       Completes::kFile,
       nullptr,
       CmdFlashDiff},
      {"help",
       "describe a command, or print the manual page",
       {"qfu help [COMMAND]", "qfu help --man"},
       "'qfu help COMMAND' is 'qfu COMMAND --help' ('qfu help flash info'); without a command it describes qfu. "
       "--man prints the manual page qfu(1), made from the same texts as --help (install it as qfu.1: 'qfu "
       "help --man > qfu.1').",
       {{"man", nullptr, "print the manual page (roff) instead"}},
       "",
       {{"0", "printed"}, {"64", "no such command"}},
       Completes::kCommand,
       nullptr,
       CmdHelp},
      {"version",
       "print qfu's version and the commit it was built from (also --version)",
       {"qfu version", "qfu --version"},
       "Prints the version of qfu and the commit it was built from, as git describe names it (with -dirty when "
       "the sources had changes not committed). Every JSON document qfu prints starts with the same, as "
       "qfuVersion.",
       {},
       "",
       {{"0", "printed"}, {"64", "an argument given"}},
       Completes::kNothing,
       nullptr,
       CmdVersion},
      {"completion",
       "print a bash or zsh completion script",
       {"qfu completion bash|zsh"},
       "Prints a script that completes qfu's commands, options, part names and fault kinds (and file and "
       "folder names where an option takes one) for the shell named. For bash: 'source <(qfu completion bash)', "
       "or install it as /usr/share/bash-completion/completions/qfu; for zsh: install it as _qfu in a folder of "
       "$fpath.",
       {},
       "",
       {{"0", "printed"}, {"64", "no shell, or one other than bash and zsh"}},
       Completes::kWords,
       "bash zsh",
       CmdCompletion},
  };
  // A function-local static, built on the first call; the option parser, help and completion all
  // read this same vector, so a change to an entry reaches every one of them.
  return kCommands;
}

}  // namespace qfu
