#!/usr/bin/env python3
"""A small mutation pass over the target code's flash layer and update job.

Each mutant changes one thing on one line of a target file: a comparison or
condition (== and !=, < and <=, > and >=, && and ||, a dropped !; a && or ||
in a chain of three or more terms is changed with the operation it makes
bracketed, as the syntax tree would change it, so that the parentheses
warning lets it build), a constant
(a number one up; a row of a data table is one mutant, one of its entries),
or a call result (a result that is tested is ignored, the call still made; a
call made for its effect alone is dropped). The mutant is built (only the
changed library and the test binaries, through the dev build) and the tests
that cover the file are run, stopping at the first failure. A mutant that
makes a test fail or hang is killed; one the compiler refuses does not count;
one that passes every test survived and needs either a test or a reason why
it cannot matter.

Usage (from the worktree, after `cmake --preset dev`):
  scripts/mutate.py [--list] [--only N,M] [--ops A,B | --skip-ops A,B] [--results FILE] nand/infoblock.cpp ...
  scripts/mutate.py --retry ...    only the survivors in FILE again, after new tests
  scripts/mutate.py --summary ...  per file: tried, killed, survived; the survivors
or on a copy of the tree with its own build, so that work goes on meanwhile:
  git archive HEAD | tar -x -C /path/copy && cmake -S /path/copy -B /path/copy/build
  scripts/mutate.py --root /path/copy --build /path/copy/build nand/nfc.cpp

The results are appended to FILE (default build/dev/mutants.tsv) as
"file line operator status original -> mutant", one mutant a line, so that a
pass can be stopped and taken up again (mutants already in FILE are skipped).
"""
import argparse
import os
import re
import signal
import subprocess
import sys

# The tree mutated and its configured build (--root, --build): by default this
# worktree and its dev build; a copy of the tree lets work go on meanwhile.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "dev")

# Tests per file: (test binary, gtest filter). Fail-fast, so a killed mutant
# costs little; a survivor runs them all.
NAND_RUN = ("tests/update/test_update", "FlashRun*:Parts/FlashRunLayout*:UpdateFlashTest*")
TESTS = {
    "nand/infoblock.cpp": [("tests/nand/test_nand", "Parts/InfoBlockTest*:Parts/DetectTest*"), NAND_RUN],
    "nand/nfc.cpp": [("tests/nand/test_nand", "Cases/Nfc*:NfcTest*:NandBusTest*:Parts/PageOps*"), NAND_RUN],
    "nand/page_ops.cpp": [("tests/nand/test_nand", "Parts/PageOps*:Parts/InfoBlockTest*"), NAND_RUN],
    "nand/session.cpp": [("tests/nand/test_nand", "Parts/SessionTest*"),
                         ("tests/update/test_update", "Stream*:Files/*:Cases/*:FlashRun*")],
    "nand/detect.cpp": [("tests/nand/test_nand", "Parts/DetectTest*"), NAND_RUN],
    # The ECC tests hold the fast code to an independent bitwise reference.
    "nand/ecc.cpp": [("tests/nand/test_nand", "Ecc*")],
    "nand/flash_log.cpp": [("tests/nand/test_nand", "FlashLog*:Parts/InfoBlockTest*")],
    "nand/flash_state.cpp": [("tests/nand/test_nand", "FlashLogTest*:Parts/*:NfcTest*"), NAND_RUN],
    "update/image_plan.cpp": [NAND_RUN],
    "update/flash_run.cpp": [("tests/update/test_update", "FlashRun*:Parts/FlashRunLayout*:UpdateFlashTest*")],
    "update/update_flash.cpp": [("tests/update/test_update", "UpdateFlashTest*:FlashRun*:Parts/FlashRunLayout*")],
    "update/stream.cpp": [("tests/update/test_update", "Stream*:Files/*:Cases/*:FlashRun*")],
    "update/config.cpp": [("tests/update/test_update", "FindSourceTest*:KeyReaders*:Lines/*:CardFixture*")],
}
TEST_TIMEOUT = 180  # the slowest filter runs well under a minute alone

# Operators: (name, regex, replacement). Each match on a line is one mutant.
OPERATORS = [
    ("eq->ne", r"==", "!="),
    ("ne->eq", r"!=", "=="),
    ("lt->le", r"(?<![<-])<(?![<=])", "<="),
    ("le->lt", r"<=", "<"),
    ("gt->ge", r"(?<![>-])>(?![>=])", ">="),
    ("ge->gt", r">=", ">"),
    ("and->or", r"&&", "||"),
    ("or->and", r"\|\|", "&&"),
    ("drop-not", r"(?<![!=])!(?!=)", ""),
    ("const+1", r"(?<![\w.])(0x[0-9A-Fa-f]+|\d+)u?(?![\w.])", None),
    # The call is still made (& evaluates both sides); its result is ignored.
    ("result-ignored", r"if \((!?)(\w+\()", r"if (0 & \1\2"),
    # "if (0)" keeps the call's arguments used, so that the compiler takes it.
    ("drop-call", r"^(\s*)(\(void\))?(\w+\(.*\);)\s*$", r"\1if (0) \3"),
    ("drop-count", r"^(\s*)((\+\+|--)\w+|\w+(\+\+|--));\s*$", r"\1if (0) \2;"),
]

SKIP_LINE = re.compile(r"^\s*(#|//|\*|/\*)|FlashLog\(|NKDbgPrintfW\(|^\s*(const\s+)?(DWORD|BYTE|WCHAR|char)\s+\w+\[")


def strip_comment(line):
    # Mutate code, not the comment after it.
    i = line.find("//")
    return (line, "") if i < 0 else (line[:i], line[i:])


def string_spans(code):
    return [m.span() for m in re.finditer(r'L?"(\\.|[^"\\])*"|\'(\\.|[^\'\\])*\'', code)]


# A row of a data table: numbers alone (after the initialiser's "= {", if the
# row opens it). Its const+1 is one mutant a row, not one an entry.
NUMBER = r"(?:0x[0-9A-Fa-f]+|\d+)u?"
TABLE_ROW = re.compile(r"^(.*=\s*\{)?\s*(" + NUMBER + r"\s*,\s*){3,}(" + NUMBER + r")?\s*,?\s*(\};?)?\s*$")


def table_entry(code, n, spans):
    # The one entry of a table row that const+1 changes, varied from row to
    # row (by the line number); None for a line that is no table row.
    m = TABLE_ROW.match(code)
    if not m:
        return None
    start = m.end(1) if m.group(1) else 0
    entries = [e.start() for e in re.finditer(r"(?<![\w.])" + NUMBER + r"(?![\w.])", code) if e.start() >= start]
    return entries[(7 * n) % len(entries)]


def logical_chain(code, start, end, op):
    """The chain of terms joined by op (&& or ||) around the operator at
    code[start:end], at its own depth of parentheses: a list of (begin, end)
    spans of the terms, and the index of the operator among the chain's
    operators. The chain ends at an unmatched bracket, the other logical
    operator, ?, :, a comma, a semicolon, an assignment, a return or the
    line's end."""
    # Strings are blanked so that their contents are never taken for tokens.
    text = list(code)
    for a, b in string_spans(code):
        for i in range(a + 1, b - 1):
            text[i] = "x"
    text = "".join(text)
    other = "||" if op == "&&" else "&&"

    def boundary(i):
        # The length of the token at i that ends the chain, or 0.
        if text.startswith(other, i):
            return 2
        if re.match(r"return\b", text[i:]) and not re.match(r"\w", text[i - 1:i]):
            return len("return")
        c = text[i]
        if c in "?,;":
            return 1
        if c == ":" and ":" not in (text[i - 1:i], text[i + 1:i + 2]):
            return 1
        if c == "=" and text[i - 1:i] not in ("=", "!", "<", ">") and text[i + 1:i + 2] != "=":
            return 1
        return 0

    # The chain's left end: back from the operator to its first boundary.
    depth, left = 0, 0
    for i in range(start - 1, -1, -1):
        c = text[i]
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth == 0:
                left = i + 1
                break
            depth -= 1
        elif depth == 0 and boundary(i):
            left = i + boundary(i)
            break
    # On from there to the right end, splitting at the chain's operators.
    terms, ops, depth, i, begin = [], [], 0, left, left
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif depth == 0 and text.startswith(op, i):
            terms.append((begin, i))
            ops.append(i)
            begin = i = i + 2
            continue
        elif depth == 0 and boundary(i):
            break
        i += 1
    terms.append((begin, i))
    return terms, ops.index(start)


def mutate_logical(code, start, end, op, new_op):
    """code with the operator at code[start:end] turned into new_op, the
    changed operation bracketed so that the mutant is the one the syntax tree
    would give and builds without the parentheses warning: in a chain of
    three or more terms, a || b || c with its first || turned into && is
    (a && b) || c, not a && b || c."""
    terms, k = logical_chain(code, start, end, op)
    if len(terms) < 3:
        return code[:start] + new_op + code[end:]
    words = [code[a:b].strip() for a, b in terms]
    head = (" " + op + " ").join(words[: k + 1])
    group = ("(" + head + ")" if k else head) + " " + new_op + " " + words[k + 1]
    rest = "".join(" " + op + " " + w for w in words[k + 2:])
    body = "(" + group + ")" + rest if rest else group
    # The spaces that stood around the chain stay.
    a, b = terms[0][0], terms[-1][1]
    chain = code[a:b]
    pre, post = chain[: len(chain) - len(chain.lstrip())], chain[len(chain.rstrip()):]
    return code[:a] + pre + body + post + code[b:]


def mutants_of(path):
    lines = open(os.path.join(ROOT, path)).read().split("\n")
    out = []
    for n, line in enumerate(lines, 1):
        if SKIP_LINE.search(line) or not line.strip():
            continue
        code, comment = strip_comment(line)
        # Strings, the angle brackets of a cast and a table's declared size
        # (one more is a zero entry nothing reads) are left alone.
        spans = string_spans(code) + [m.span() for m in re.finditer(r"\w+_cast<[^<>;]*>|\[\w*\]\s*=\s*\{", code)]
        table = table_entry(code, n, spans)
        for name, pattern, repl in OPERATORS:
            for m in re.finditer(pattern, code):
                if any(a <= m.start() < b for a, b in spans):
                    continue
                if name == "const+1" and table is not None and m.start() != table:
                    continue
                if name == "const+1":
                    text = m.group(1)
                    value = int(text, 0) + 1
                    # A result of 1 (success) becomes 0, not 2, which callers take alike.
                    if re.match(r"\s*return\s+$", code[: m.start()]) and text in ("0", "1"):
                        value = 1 - int(text)
                    new = (hex(value) if text.lower().startswith("0x") else str(value)) + "u" * m.group(0).endswith("u")
                elif name in ("and->or", "or->and"):
                    mutated = mutate_logical(code, m.start(), m.end(), m.group(0), repl) + comment
                    if mutated != line:
                        out.append((n, name, line, mutated))
                    continue
                elif name in ("drop-call", "drop-count"):
                    if re.match(r"\s*(return|if|for|while|else|case|switch|delete)\b", code) or "=" in code:
                        continue
                    new = m.expand(repl)
                else:
                    new = m.expand(repl) if "\\" in repl else repl
                mutated = code[: m.start()] + new + code[m.end():] + comment
                if mutated != line:
                    out.append((n, name, line, mutated))
    return out


def run(cmd, timeout=None):
    try:
        return subprocess.run(cmd, cwd=BUILD, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        return "timeout"


def targets_of(paths):
    # Only the test binaries that cover the files are built.
    return sorted({os.path.basename(binary) for p in paths for binary, _ in TESTS[p]})


def stop(signum, frame):
    # A terminated pass still puts the source back (try_mutant's finally).
    raise KeyboardInterrupt


def try_mutant(path, n, mutated):
    full = os.path.join(ROOT, path)
    original = open(full).read()
    lines = original.split("\n")
    lines[n - 1] = mutated
    try:
        open(full, "w").write("\n".join(lines))
        if run(["cmake", "--build", ".", "-j2", "--target"] + targets_of([path])) != 0:
            return "invalid(build)"  # not counted: the compiler refused it
        for binary, gfilter in TESTS[path]:
            rc = run([os.path.join(BUILD, binary), "--gtest_brief=1", "--gtest_fail_fast", "--gtest_filter=" + gfilter],
                     timeout=TEST_TIMEOUT)
            if rc == "timeout":
                return "killed(hang)"
            if rc != 0:
                return "killed"
        return "survived"
    finally:
        open(full, "w").write(original)
        os.utime(full)  # newer than the mutant's objects: the next build takes the original again


def summary(results, files):
    # The last result of each mutant counts (a survivor tried again after a new
    # test was added); a mutant the compiler refused is not counted.
    last = {}
    for row in open(results):
        f = row.rstrip("\n").split("\t")
        if len(f) > 5 and f[0] in files:
            last[(f[0], f[1], f[5])] = f
    for path in files:
        rows = [f for k, f in last.items() if k[0] == path and not f[3].startswith("invalid")]
        killed = sum(1 for f in rows if f[3].startswith("killed"))
        print(f"{path}: {len(rows)} tried, {killed} killed, {len(rows) - killed} survived")
        for f in sorted(rows, key=lambda f: int(f[1])):
            if f[3] == "survived":
                print(f"  {f[0]}:{f[1]} {f[2]}: {f[5]}")


def main():
    global ROOT, BUILD
    ap = argparse.ArgumentParser()
    ap.add_argument("files", nargs="+")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--only", default="")
    ap.add_argument("--ops", default="", help="comma-separated operator names to try (default: all)")
    ap.add_argument("--skip-ops", default="", help="comma-separated operator names to leave out")
    ap.add_argument("--root", default=ROOT)
    ap.add_argument("--build", default=BUILD)
    ap.add_argument("--results", default="")
    ap.add_argument("--retry", action="store_true", help="try only the survivors in FILE again (after new tests)")
    ap.add_argument("--summary", action="store_true", help="count the results per file and list the survivors")
    args = ap.parse_args()
    ROOT, BUILD = os.path.abspath(args.root), os.path.abspath(args.build)
    args.results = args.results or os.path.join(BUILD, "mutants.tsv")
    if args.summary:
        return summary(args.results, args.files)
    done, survivors = set(), set()
    if os.path.exists(args.results):
        for row in open(args.results):
            f = row.split("\t")
            if len(f) > 5:
                key = (f[0], f[1], f[5].rstrip("\n"))
                if f[3] == "survived":
                    survivors.add(key)
                else:
                    survivors.discard(key)
                done.add(key)
    only = {int(x) for x in args.only.split(",") if x}
    ops = {x for x in args.ops.split(",") if x}
    skip_ops = {x for x in args.skip_ops.split(",") if x}
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)
    for path in args.files:
        for i, (n, name, line, mutated) in enumerate(mutants_of(path)):
            if only and i not in only:
                continue
            if (ops and name not in ops) or name in skip_ops:
                continue
            if args.list:
                print(f"{path}:{n} #{i} {name}: {mutated.strip()}")
                continue
            key = (path, str(n), mutated.strip())
            if (key not in survivors) if args.retry else (key in done):
                continue
            status = try_mutant(path, n, mutated)
            with open(args.results, "a") as out:
                out.write(f"{path}\t{n}\t{name}\t{status}\t{line.strip()}\t{mutated.strip()}\n")
            print(f"{path}:{n} {name} {status}: {mutated.strip()}", flush=True)
    # The tree as it was: rebuild what the last mutant left.
    if not args.list:
        run(["cmake", "--build", ".", "-j2", "--target"] + targets_of(args.files))


if __name__ == "__main__":
    sys.exit(main())
