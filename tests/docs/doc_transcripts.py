#!/usr/bin/env python3
"""Runs the terminal transcripts in Markdown files and compares their output.

A transcript is an indented code block (four spaces) whose first line is a
command after a "$ " prompt:

    $ qfu flash new flash.bin --bad-blocks 100
    Erased flash flash.bin: ST NAND512W3A, 8-bit bus, 64 MB, ...
    $ qfu flash verify flash.bin --media card
    ...
    $ echo $?
    1

Every other code block is left alone. In a transcript:

- "$ COMMAND" runs COMMAND with bash in the file's own empty folder, which
  every transcript of the file shares, in the order they appear (a later one
  may use the card an earlier one made). A line ending in "\\" goes on on the
  next line. Each command runs in a shell of its own: no variables or cd
  carry over.
- The lines after it, up to the next "$ ", are its standard output. A line
  "..." (indented or not) stands for any number of lines (none included).
- Its standard error must be empty: a transcript that shows an error message
  redirects it ("2>&1"), one that hides it says so ("2>/dev/null").
- A command that ends with a status other than 0 must be followed by
  "$ echo $?", which prints that status.
- Before comparing, each line of both sides goes through MASKS: durations of
  the wall clock, dates and times of day and the build's commit are each
  replaced by a placeholder, so that they may read as
  any real run printed them.

    doc_transcripts.py [--bin DIR] [--timeout SECONDS] FILE.md...

DIR (the built tools) comes first on PATH. The status is 0 when every
transcript matched, 1 otherwise (each mismatch is shown as a diff), 2 on a
usage error.
"""

import argparse
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile

PROMPT = "$ "
INDENT = "    "
ELLIPSIS = "..."

# What may differ between two runs of the same command, and so between the
# transcript and this run: each pattern is replaced by its placeholder on both
# sides.
MASKS = [
    # Wall-clock durations as qfu prints them: 3s, 1m17s, 2h05m.
    (re.compile(r"\b\d+(?:h\d\dm|m\d\ds|s)\b"), "<duration>"),
    # Wall-clock milliseconds in JSON.
    (re.compile(r'("milliseconds": )\d+'), r"\1<ms>"),
    # Dates and times of day.
    (re.compile(r"\b\d{4}-\d\d-\d\d\b"), "<date>"),
    (re.compile(r"\b\d\d:\d\d:\d\d\b"), "<time>"),
    # The commit qfu was built from: "commit a365e1d1b2c3-dirty" on a line of
    # its own (qfu --version), "(commit a365e1d1b2c3)" in a version text.
    (re.compile(r"^commit \S.*$"), "commit <commit>"),
    (re.compile(r"\(commit [^)]*\)"), "(commit <commit>)"),
]


class Transcript:
    def __init__(self, path, line):
        self.path = path
        self.line = line  # of its first command, counting from 1
        self.steps = []  # [command, its line, expected output lines]


def parse(path, text):
    """The transcripts of one Markdown file."""
    lines = text.split("\n")
    transcripts = []
    fenced = False
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.lstrip().startswith("```"):
            fenced = not fenced
            i += 1
            continue
        starts_block = i == 0 or lines[i - 1].strip() == ""
        if fenced or not starts_block or not line.startswith(INDENT + PROMPT):
            i += 1
            continue
        # The block: indented lines, and blank lines between them.
        block = []
        while i < len(lines) and (lines[i].startswith(INDENT) or lines[i].strip() == ""):
            block.append((i + 1, lines[i][len(INDENT):]))
            i += 1
        while block and block[-1][1].strip() == "":
            block.pop()
        t = Transcript(path, block[0][0])
        k = 0
        while k < len(block):
            number, text = block[k]
            k += 1
            if text.startswith(PROMPT):
                command = text[len(PROMPT):]
                while command.endswith("\\") and k < len(block):
                    command += "\n" + block[k][1]
                    k += 1
                t.steps.append([command, number, []])
            else:
                t.steps[-1][2].append(text)
        transcripts.append(t)
    return transcripts


def mask(line):
    for pattern, placeholder in MASKS:
        line = pattern.sub(placeholder, line)
    return line


def matches(expected, actual):
    """Whether the actual lines are the expected ones, "..." standing for any
    number of lines."""
    # memo[(i, j)]: expected[i:] matches actual[j:]
    memo = {}

    def at(i, j):
        if (i, j) in memo:
            return memo[(i, j)]
        if i == len(expected):
            ok = j == len(actual)
        elif expected[i].strip() == ELLIPSIS:
            ok = any(at(i + 1, k) for k in range(j, len(actual) + 1))
        else:
            ok = j < len(actual) and expected[i] == actual[j] and at(i + 1, j + 1)
        memo[(i, j)] = ok
        return ok

    sys.setrecursionlimit(max(10000, 4 * (len(expected) + len(actual))))
    return at(0, 0)


def run_file(path, bin_dir, timeout, out):
    """Runs every transcript of one file; returns the number of failed commands."""
    with open(path, encoding="utf-8") as f:
        transcripts = parse(path, f.read())
    folder = os.path.realpath(tempfile.mkdtemp(prefix="doc-transcripts-"))
    env = {
        "PATH": os.pathsep.join(p for p in [bin_dir, "/usr/local/bin", "/usr/bin", "/bin"] if p),
        "HOME": folder,
        "LC_ALL": "C.UTF-8",
        "TZ": "UTC",
        "COLUMNS": "80",
    }
    failures = 0
    commands = 0
    try:
        for t in transcripts:
            last_status = 0
            for n, (command, number, expected) in enumerate(t.steps):
                commands += 1
                where = "%s:%d" % (path, number)
                if command.strip() == "echo $?":
                    actual, error, status = ["%d" % last_status], "", 0
                else:
                    try:
                        p = subprocess.run(["bash", "-c", command], cwd=folder, env=env,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, timeout=timeout)
                    except subprocess.TimeoutExpired:
                        out.write("%s: '%s' did not end within %d s\n" % (where, command, timeout))
                        failures += 1
                        last_status = 0
                        continue
                    text = p.stdout.decode("utf-8", "replace")
                    actual = text.split("\n")
                    if actual and actual[-1] == "":
                        actual.pop()
                    error, status = p.stderr.decode("utf-8", "replace"), p.returncode
                problems = []
                masked_expected = [mask(x) for x in expected]
                masked_actual = [mask(x) for x in actual]
                if not matches(masked_expected, masked_actual):
                    diff = difflib.unified_diff(expected, actual, "transcript", "this run", lineterm="", n=2)
                    problems.append("output differs:\n" + "\n".join(diff))
                if error:
                    problems.append("wrote to stderr, which the transcript does not show (2>&1 shows it):\n" +
                                    error.rstrip("\n"))
                following = t.steps[n + 1][0].strip() if n + 1 < len(t.steps) else ""
                if status != 0 and following != "echo $?":
                    problems.append("ended with status %d, which no '$ echo $?' after it shows" % status)
                last_status = status
                if problems:
                    failures += 1
                    out.write("%s: $ %s\n" % (where, command))
                    for p in problems:
                        out.write("  " + p.replace("\n", "\n  ") + "\n")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    out.write("%s: transcripts %d, commands %d, failed %d\n" % (path, len(transcripts), commands, failures))
    return failures, commands


def main(argv):
    parser = argparse.ArgumentParser(description="Runs the terminal transcripts in Markdown files.")
    parser.add_argument("--bin", default="", help="folder of the built tools, first on PATH")
    parser.add_argument("--timeout", type=int, default=300, help="seconds a command may take")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args(argv)
    bin_dir = os.path.realpath(args.bin) if args.bin else ""
    failed = 0
    for path in args.files:
        failed += run_file(path, bin_dir, args.timeout, sys.stdout)[0]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
