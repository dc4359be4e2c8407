// The --help texts of every subcommand.
#include "tools/qfu/commands.h"

namespace qfu {

const char kHelpMain[] = R"(Usage: qfu <command> [options]

Runs the box's firmware updater on a simulated box and looks inside NAND flash dumps.

Commands:
  run            run an update from card folders on a simulated box
  sweep          cut the power at every flash operation of an update and check recovery
  sweep merge    report the shards of a sweep split across machines as one sweep
  media new      write a sample update card folder
  flash new      create an erased flash dump for a part
  flash info     show a dump's bad blocks, sessions and InfoBlock
  flash verify   check that a card's images are in a dump byte for byte
  flash extract  copy an image out of a dump
  flash dump     hex-dump pages with their spare areas
  flash map      draw a dump's blocks as an SVG map
  version        print qfu's version and the commit it was built from (also --version)

'qfu <command> --help' describes a command.

Exit status:
  0    done
  1    the update (or a check) failed, or an output could not be written
  2    no update card, or no "flashing.txt" the box can read
  64   usage error
  65   bad input (unreadable or malformed dump, wrong size for the part,
       missing folder, flash file in use by another qfu)
  99   a --fault powercut ended the run
  128+N  stopped by signal N (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP): qfu says
       where it stopped and removes its temporary files
)";

const char kHelpSweep[] = R"(Usage: qfu sweep --media DIR [--media DIR ...] --flash FILE [options]
       qfu sweep --media DIR [--media DIR ...] --fleet FILE [options]

Is the update safe if the power fails at any moment? Runs the update once on a
copy of FILE to count its flash operations (programs and erases), then for each
operation, from the same initial flash: cuts the power at it, checks with the
independent dump reader that no session header and no InfoBlock claims an image
that is not whole, powers the box up again and reruns the card without fault:
the rerun must finish and leave the card's images in the flash byte for byte.
FILE is never changed (a missing FILE stands for an erased flash). Each cut runs
in its own processes on a private copy of the flash.

Options:
  --media DIR        a storage volume (repeatable), as for qfu run
  --flash FILE       the initial raw flash dump
  --part NAME        k9f5616, nand512 (default), hynix or unknown
  --ram MB           128 or 256 (default)
  --bad-blocks LIST  factory bad blocks of the erased flash when FILE is missing
  --jobs N           cuts run in parallel (default: the number of cores)
  --stride N         cut every Nth operation (1, 1+N, 1+2N, ...; default 1): a
                     sample, which ends with status 1 unless --allow-sample
  --allow-sample     a sample whose every cut recovered ends with status 0
  --torn             the cut operation happens partly (default)
  --clean            the cut operation does not happen at all
  --both             each operation cut both ways
  --fault FAULT      a fault the box meets after the power cut: added to the
                     rerun that must recover (repeatable), as for qfu run
  --fault-before-cut FAULT  a fault every run meets, the cut run included
                     (repeatable; no power cut)
  --second-cut N     cut the recovery run too, at its Nth operation; a third
                     run without fault must then recover
  --no-replay        run the box for every recovery run (by default a cut
                     whose flash holds the same bytes wherever the worker's
                     last recorded recovery run looked replays that run)
  --check-replays N  run every Nth cut that could replay for real and fail
                     where the two differ (default 64; 0: never)
  --strict           a claim the flash held before over data that fails its
                     ECC (left by a torn erase) fails the sweep
  --shard K/N        run only shard K of N (0 <= K < N) of the cuts, chosen by
                     each cut's identity, and print them as a part (JSON) for
                     qfu sweep merge; exits 0 once the part is printed, the
                     verdict is the merge's. auto/N takes K from
                     JOB_COMPLETION_INDEX (Kubernetes Indexed Job),
                     SLURM_ARRAY_TASK_ID (Slurm, --array=0-(N-1)) or
                     CI_NODE_INDEX (1..N, with CI_NODE_TOTAL N)
  --fleet FILE       sweep from every starting state FILE lists, one a line:
                     NAME then flash=DUMP, or part=, ram=, bad-blocks=LIST,
                     earlier=CARD (repeatable: installed first), and
                     grown-bad-blocks=LIST; a row per state (instead of
                     --flash, --part, --ram and --bad-blocks)
  --json             print the result as JSON (every cut under "results")

Each cut is recovered, false complete (a header or the InfoBlock claims an
image that is not whole, or a claim this run made is over data that fails
its ECC), not recovered (the rerun fails or the images differ) or a tool
failure (the cut did not happen where asked, a process died, a checked
replay disagreed). Claims the flash held before over such data are listed
apart. On a terminal a progress bar with the time left is shown on stderr.
The table lists, for each failure, the operation (which page or block, and
what the uncut update writes there) and a qfu run command line that
reproduces it.

Exit status: 0 every cut recovered, 1 not every cut recovered (with --strict:
or an earlier claim damaged), only a sample cut without --allow-sample, or
the update does not finish without a cut, 2 no card with "flashing.txt",
64 usage error, 65 bad input (or FILE in use by a run, or a fault in the
fleet file), 128+N stopped by signal N (its working folder removed, its
processes ended). A fleet ends with 1 when any state failed.
)";

const char kHelpSweepMerge[] = R"(Usage: qfu sweep merge PART... [--json]

Reports the parts printed by qfu sweep --shard K/N (one a shard, 0 to N-1) as
the one sweep they split: the same table or JSON and the same exit status,
its time the longest shard's. Refused, with status 65, unless every part is
of the same sweep (the same digest of card, flash, part and options) and of
the same N, every shard is there exactly once and holds exactly its own cuts.

Options:
  --json             print the result as JSON

Exit status: as qfu sweep; 65 a part missing, given twice, of another sweep
or not a part; 64 usage error.
)";

const char kHelpRun[] = R"(Usage: qfu run --media DIR [--media DIR ...] --flash FILE [options]

Boots a simulated box whose root lists each --media folder as a storage volume
(named after the folder, in the order given) and runs the updater on it. The
flash file is created erased when it is missing and kept afterwards.

Options:
  --media DIR        a storage volume (repeatable; the first holding
                     "flashing.txt" is the update card)
  --flash FILE       the raw flash dump (512+16 bytes a page)
  --part NAME        k9f5616 (16-bit, 32 MB), nand512 (8-bit, 64 MB, default),
                     hynix (8-bit, 64 MB) or unknown (an ID the updater does not
                     know; it assumes 8-bit 64 MB)
  --ram MB           128 or 256 (default): RAM size the box reports; picks the
                     root-application file names
  --no-lcd           the box has no front-panel LCD
  --bad-blocks LIST  factory bad blocks, comma-separated block numbers
                     (decimal or 0x-hex), marked when the flash file is created
  --trace FILE       write the box's debug output to FILE as it is emitted
  --json             print the summary as JSON
  --dry-run          run on a private copy of the flash; FILE is left untouched
  --fault FAULT      a fault of the simulated NAND (repeatable, or ';'-separated):
                     bad:block=N, program-fail:block=N|op=N,
                     erase-fail:block=N|op=N, bitflip:page=P,bit=B,
                     bitflip:rate=R[,seed=S], stuck:ack|xio|dma|busy
                     [,op=N[,count=K]] (from the Nth program or erase on,
                     for K of them), erase-noop:block=N[,count=K][,pages=P]
                     (erases report success, change nothing beyond page P),
                     weak-program:page=P,bit=B[,bits=N] (programs leave the
                     bits as they were), late-ready:reads=N, status-fail:read=N, wp,
                     powercut:op=N[,seed=S] (the power fails during the Nth
                     program or erase: the flash keeps the torn operation and
                     qfu ends at once with exit status 99),
                     powercut-clean:op=N (the same, but the operation does not
                     happen at all)
  --snapshot FILE    draw the box's front (dialog, LCD, four-digit display) as
                     an SVG picture from the simulated hardware's state
  --snapshot-at S    the moment to draw, in seconds of the box's clock
                     (default: the outcome as the dialog holds it)
  --report FILE      write one self-contained HTML report: outcome, the front
                     at every change under a slider, progress per image, the
                     flash map before and after, the searchable trace
  --box linux|wine   the box to run on: the simulated Linux box (default) or
                     the box program's Windows build under Wine (qfu_box.exe
                     beside qfu; no --dry-run, --snapshot or --report there)
  --box-program EXE  with --box wine: run this build of the box program
  --record FILE      write what the box showed: each dialog line's texts with
                     the box's time, the progress positions, the dialog's
                     result, LCD, display, flash operations, the debug output
                     as emitted (the same file from both boxes for one case)
  --escape-at TEXT   the user presses Escape when a dialog line shows TEXT
  --wine-pictures DIR  with --box wine: PNGs of the dialog as Wine draws it
                     (mid-run and at the outcome) with its controls' places

On a terminal the box is shown live (dialog, progress bar, LCD, four-digit
display); otherwise progress is printed as plain lines. The summary tells the
outcome with its message and panel digit, the images written and where, the
InfoBlock, the time the update takes on the box, flash operations and the bad
blocks met.

Exit status: 0 update finished, 1 update failed (or an output could not be
written), 2 no card with "flashing.txt", 64 usage error, 65 bad input, 99 a
--fault powercut ended the run, 128+N stopped by signal N (130 Ctrl-C): the
flash file then holds a cut update, as after a power cut, and the trace is
kept.
)";

const char kHelpMedia[] = R"(Usage: qfu media new DIR [options]

Commands:
  media new   write a sample update card folder
)";

const char kHelpMediaNew[] = R"(Usage: qfu media new DIR [--mode M] [--sizes LIST] [--store SUBDIR] [--force]

Writes a sample update card into DIR (created; an existing DIR only with
--force, as its files are overwritten): "flashing.txt" and
the image files of the mode's image set after the updater's dependency rule
(both RAM variants of the root applications). Every image is made of 32-byte
records "<file name>@<offset in hex>", so each page of a dump shows which
image and offset it holds.

Options:
  --mode M         the mode word (decimal or 0x-hex; default 0x7: flash
                   reader, wince0, wince1 and, by the dependency rule, both
                   root applications: a full set for a blank flash)
  --sizes LIST     image sizes, comma-separated: a SIZE sets every image,
                   NAME=SIZE one image; NAME is flashreader, wince0, wince1,
                   eboot, rootapp0 or rootapp1; SIZE in bytes with an optional
                   k or M suffix (for example 64k,wince0=2M)
  --store SUBDIR   put the images in DIR/SUBDIR and name it in a store line
  --force          write into DIR when it exists (its files are replaced)
)";

const char kHelpFlash[] = R"(Usage: qfu flash <command> FILE [options]

Commands:
  flash new      create an erased flash dump for a part
  flash info     show a dump's bad blocks, sessions and InfoBlock
  flash verify   check that a card's images are in a dump byte for byte
  flash extract  copy an image out of a dump
  flash dump     hex-dump pages with their spare areas
  flash map      draw a dump's blocks as an SVG map

Every command takes --part NAME (k9f5616, nand512 (default), hynix, unknown).
A dump is never changed by info, verify, extract, dump or map.
)";

const char kHelpFlashNew[] = R"(Usage: qfu flash new FILE [--part NAME] [--bad-blocks LIST] [--force]

Creates an erased flash dump: every byte 0xFF except the factory bad-block
marks of the listed blocks.

Options:
  --part NAME        k9f5616, nand512 (default), hynix or unknown
  --bad-blocks LIST  comma-separated block numbers (decimal or 0x-hex)
  --force            replace FILE when it exists
)";

const char kHelpFlashInfo[] = R"(Usage: qfu flash info FILE [--part NAME] [--json]

Shows the dump's factory bad blocks, the chain of write sessions from block 1
(tag, start, length, header word, pages with corrected or failed ECC), the
InfoBlock and whether it agrees with the sessions.

Options:
  --part NAME   k9f5616, nand512 (default), hynix or unknown
  --json        print as JSON

Exit status: 0 shown, 65 the dump is unreadable or the wrong size for the part.
)";

const char kHelpFlashVerify[] =
    R"(Usage: qfu flash verify FILE --media DIR [--media DIR ...] [--part NAME] [--ram MB] [--json]

Checks that the images the card's "flashing.txt" asks for are in the dump byte
for byte, where the updater puts them: the card is found and read, and its
images opened, by the updater's own code on a simulated box with these
volumes; the image set is expanded and the RAM variant picked as the updater
does. Each session's tag, length and header word are checked too, and whether
the InfoBlock agrees with the sessions.

Options:
  --media DIR   a storage volume, as for run (repeatable)
  --part NAME   k9f5616, nand512 (default), hynix or unknown
  --ram MB      128 or 256 (default)
  --json        print the result as JSON

Exit status: 0 every image is in place, 1 a difference was found or the
updater would refuse the card (no image named, an image file missing), 2 no
card with a "flashing.txt" the box can read, 65 a bad or busy dump.
)";

const char kHelpFlashExtract[] =
    R"(Usage: qfu flash extract FILE (--tag TAG | --flashreader LENGTH) -o OUT [--part NAME]

Copies an image out of the dump into OUT: the data of the session with the
given tag (WCE0 to WCE3; the first in the chain), cut to its recorded length,
or LENGTH bytes of the header-less flash reader in block 0. Pages are
ECC-corrected; a page that fails its ECC makes the command fail (status 1)
after writing what was read.

Options:
  --tag TAG            WCE0, WCE1, WCE2 or WCE3
  --flashreader LEN    the flash reader image, LEN bytes (decimal or 0x-hex)
  -o, --output OUT     the file to write
  --part NAME          k9f5616, nand512 (default), hynix or unknown
)";

const char kHelpFlashDump[] = R"(Usage: qfu flash dump FILE [--page N | --address A] [--count C] [--part NAME]

Hex-dumps pages with their spare areas, as stored (no ECC correction), with
the ECC verdict of each page.

Options:
  --page N      first page number (default 0)
  --address A   first page by flash address (rounded down to its page)
  --count C     number of pages (default 1)
  --part NAME   k9f5616, nand512 (default), hynix or unknown
)";

const char kHelpFlashMap[] = R"(Usage: qfu flash map FILE [--part NAME] --svg OUT

Draws the dump as an SVG map: one cell per 16 KB block (2,048 on a 32 MB part,
4,096 on a 64 MB one), coloured by what the block holds as the independent
dump reader finds it: the flash reader (block 0), each session's header and
data blocks, the InfoBlock, erased, factory bad, unreadable (a page fails its
ECC) and written but in no session. Hovering a cell shows its block number,
addresses and role. OUT is written whole or not at all.

Exit status: 0 written, 1 OUT could not be written, 64 usage error (OUT the
same file as the dump included), 65 the dump cannot be read or has the wrong
size.
)";

}  // namespace qfu
