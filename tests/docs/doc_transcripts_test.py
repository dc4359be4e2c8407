#!/usr/bin/env python3
"""The transcript runner itself: what it takes as a match and what it fails."""
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import doc_transcripts  # noqa: E402

# (name, Markdown, failed commands, text the report must hold)
CASES = [
    ("matches with gaps, masks, a status and a long command", """
Text.

    $ printf 'one\\ntwo\\nthree\\nfour\\n'
    one
    ...
    four
    $ printf 'a\\n' && \\
        printf 'b\\n'
    a
    b
    $ printf 'took 1m02s on 2024-05-01 at 10:11:12\\n'
    took 17m58s on 2023-01-31 at 09:00:00
    $ printf 'qfu 1.0.0\\ncommit 0123456789ab-dirty\\n"1.0.0 (commit 0123456789ab)"\\n'
    qfu 1.0.0
    commit fedcba987654
    "1.0.0 (commit unknown: built without git history)"
    $ printf 'x\\n'; exit 3
    x
    $ echo $?
    3
    $ printf 'trailing lines\\nmore\\n'
    trailing lines
    ...

A synopsis is not a transcript, nor a fenced block:

    qfu run --media DIR

```
$ false
```
""", 0, "transcripts 1, commands 7, failed 0"),
    ("a changed line", """
    $ printf 'reads 58346\\n'
    reads 58339
""", 1, "-reads 58339"),
    ("a missing line", """
    $ printf 'a\\nb\\n'
    a
""", 1, "+b"),
    ("a gap cannot hide a line that differs after it", """
    $ printf 'a\\nb\\nc\\n'
    a
    ...
    d
""", 1, "output differs"),
    ("stderr not shown", """
    $ printf 'oops\\n' >&2
""", 1, "oops"),
    ("stderr shown through 2>&1", """
    $ printf 'oops\\n' 2>&1 >&2
    oops
""", 0, "failed 0"),
    ("a failing status not shown", """
    $ exit 1
""", 1, "status 1"),
    ("a status shown wrong", """
    $ exit 2
    $ echo $?
    1
""", 1, "-1"),
    ("a figure that is not a duration is not masked", """
    $ printf '401 replayed\\n'
    409 replayed
""", 1, "+401 replayed"),
    ("every transcript of a file shares its folder", """
    $ printf 'card\\n' > made

Later:

    $ cat made
    card
""", 0, "failed 0"),
]


class TranscriptRunnerTest(unittest.TestCase):
    def test_cases(self):
        for name, markdown, failed, text in CASES:
            with self.subTest(name):
                with tempfile.NamedTemporaryFile("w", suffix=".md", delete=False) as f:
                    f.write(markdown)
                try:
                    out = io.StringIO()
                    failures, commands = doc_transcripts.run_file(f.name, "", 20, out)
                finally:
                    os.unlink(f.name)
                self.assertGreater(commands, 0)
                self.assertEqual(failures, failed, out.getvalue())
                self.assertIn(text, out.getvalue())


if __name__ == "__main__":
    unittest.main()
