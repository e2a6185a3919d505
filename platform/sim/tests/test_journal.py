"""journalctl: the window asked for, from the virtual appliance's journal file."""

import os
import time
import unittest
from datetime import datetime

from simtest import SimCase


class Journal(SimCase):
    def write(self, entries):
        os.makedirs(os.path.join(self.root, "sim"), exist_ok=True)
        with open(os.path.join(self.root, "sim", "journal.log"), "w") as f:
            for ts, unit, msg in entries:
                f.write("%d %s %s\n" % (ts, unit, msg))

    def lines(self, *args):
        p = self.run_tool("journalctl", *args)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout.splitlines()

    def test_window_by_relative_and_absolute_times(self):
        now = int(time.time())
        self.write([(now - 7200, "ssh", "two hours ago"), (now - 600, "tarvelleos", "ten minutes ago"),
                    (now - 5, "nats", "just now")])
        got = self.lines("--since", "1 hour ago", "--until", "now")
        self.assertEqual(len(got), 2)
        self.assertTrue(got[0].endswith("tarvelle tarvelleos: ten minutes ago"), got[0])
        stamp = datetime.fromtimestamp(now - 600).strftime("%b %d %H:%M:%S")
        self.assertTrue(got[0].startswith(stamp), got[0])
        since = datetime.fromtimestamp(now - 7300).strftime("%Y-%m-%d %H:%M:%S")
        until = datetime.fromtimestamp(now - 7000).strftime("%Y-%m-%d %H:%M:%S")
        got = self.lines("--since", since, "--until", until)
        self.assertEqual([g.split(": ", 1)[1] for g in got], ["two hours ago"])

    def test_empty_window_and_errors(self):
        self.assertEqual(self.lines("--since", "1 hour ago", "--until", "now"), ["-- No entries --"])
        for args in (["--since", "soon"], ["--bogus"], ["--since", "now", "--until", "1 hour ago"], ["--since"]):
            p = self.run_tool("journalctl", *args)
            self.assertNotEqual(p.returncode, 0, args)
            self.assertTrue(p.stderr.strip(), args)


if __name__ == "__main__":
    unittest.main()
