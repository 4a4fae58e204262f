#!/usr/bin/env python3
"""bench/report.py over made-up wrk files: a row whose wrk answers held non-2xx responses (in any
round, on either side, in a rate, CPU or latency row) is marked not met with the count, and the
report exits 1 naming the rows; a row that misses its goal makes it exit 1 too; with neither it
exits 0."""
import os
import subprocess
import sys
import tempfile
import unittest

REPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "report.py")

RATE = "Running 10s test\n  100 requests in 10.00s\nRequests/sec:   {rate}\n"
CPU = ("  Latency Distribution\n     50%  100.00us\n     99%  200.00us\n"
       "  1000 requests in 10.00s\nRequests/sec:   100.00\nserver_ticks 50 100\n")


class ReportTest(unittest.TestCase):
    def run_report(self, files):
        with tempfile.TemporaryDirectory() as raw:
            for name, text in files.items():
                with open(os.path.join(raw, name), "w") as f:
                    f.write(text)
            results = os.path.join(raw, "RESULTS.md")
            done = subprocess.run([sys.executable, REPORT, raw, results, "--commit", "x",
                                   "--cores", "1", "--runs", "1", "--seconds", "1"],
                                  capture_output=True, text=True)
            with open(results) as f:
                return done.returncode, done.stderr, f.read()

    def row(self, table, cid):
        return next(line for line in table.splitlines() if line.startswith(f"| {cid} |"))

    def test_non_2xx_fails_the_rows_it_appears_in(self):
        cases = {
            "a rate row, ours": ({"B5-c64.ours.txt": RATE.format(rate=1000) +
                                  "  Non-2xx or 3xx responses: 7\n",
                                  "B5-c64.theirs.txt": RATE.format(rate=1000)}, "B5-c64", 7),
            "rounds added, theirs": ({"B5a.ours.txt": RATE.format(rate=10) * 2,
                                      "B5a.theirs.txt": (RATE.format(rate=10) +
                                                         "  Non-2xx or 3xx responses: 2\n") * 2},
                                     "B5a", 4),
            "a CPU row": ({"B5c-c16.ours.txt": CPU + "  Non-2xx or 3xx responses: 1\n",
                           "B5c-c16.theirs.txt": CPU}, "B5c-c16", 1),
        }
        for name, (files, cid, count) in cases.items():
            with self.subTest(name):
                code, err, table = self.run_report(files)
                self.assertEqual(code, 1, err)
                self.assertIn(f"{cid}: {count}", err)
                self.assertIn(f"**not met**: {count} non-2xx answers", self.row(table, cid))

    def test_clean_rows_pass(self):
        code, err, table = self.run_report({"B5-c64.ours.txt": RATE.format(rate=1000),
                                            "B5-c64.theirs.txt": RATE.format(rate=1000)})
        self.assertEqual(code, 0, err)
        self.assertIn("**met**", self.row(table, "B5-c64"))

    def test_a_missed_goal_fails_the_report(self):
        code, err, table = self.run_report({"B5-c64.ours.txt": RATE.format(rate=100),
                                            "B5-c64.theirs.txt": RATE.format(rate=1000)})
        self.assertEqual(code, 1, err)
        self.assertIn("goals not met (B5-c64)", err)
        self.assertIn("**not met**", self.row(table, "B5-c64"))


if __name__ == "__main__":
    unittest.main()
