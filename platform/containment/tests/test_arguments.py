"""Every program refuses a command line it does not know before it touches anything.

Each program of the table is started with arguments it does not know, in a fresh
empty sandbox root: it ends at once with its status and its usage, and the root stays
empty (no folder, no log, no pid file, no kernel-parameter file). Only the update tool
keeps the answer its command table gives (the help on standard output, status 1).

Needs the built programs (TARVELLE_BUILD_DIR, default <source>/build).
"""
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
SOURCE = os.path.realpath(os.environ.get("TARVELLE_SOURCE_DIR") or os.path.join(HERE, "..", "..", ".."))
BUILD = os.path.realpath(os.environ.get("TARVELLE_BUILD_DIR") or os.path.join(SOURCE, "build"))

# program, arguments, exit status, the stream that carries the usage, a text of it
CASES = [
    ("tarvelleos", ["--no-such-flag"], 2, "stderr", "usage: tarvelleos"),
    ("tarvelleos", ["--print-routes", "extra"], 2, "stderr", "usage: tarvelleos"),
    ("tarvelleos", ["test", "--print-listen"], 2, "stderr", "usage: tarvelleos"),
    ("tarvellecore", ["--no-such-flag"], 2, "stderr", "usage: tarvellecore"),
    ("tarvellecore", ["run", "--config"], 2, "stderr", "usage: tarvellecore"),
    ("tarvellecore", ["version", "extra"], 2, "stderr", "usage: tarvellecore"),
    ("tarvelleai", ["--no-such-flag"], 2, "stderr", "usage: tarvelleai"),
    ("tarvelleai", ["--listen"], 2, "stderr", "usage: tarvelleai"),
    ("tarveapt", ["--no-such-flag"], 1, "stdout", "Tarvelle软件包管理器"),
    ("tarveapt", ["frobnicate"], 1, "stdout", "Tarvelle软件包管理器"),
    ("pagewell", ["--no-such-flag"], 2, "stderr", "usage: pagewell"),
    ("sdk-example", ["--print-routes"], 2, "stderr", "usage: sdk-example"),
]


def tree(root):
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        found += [os.path.relpath(os.path.join(dirpath, n), root) for n in dirnames + filenames]
    return sorted(found)


class UnknownArgumentsTest(unittest.TestCase):
    def test_refused_before_anything_is_touched(self):
        for prog, args, status, stream, usage in CASES:
            with self.subTest(program=prog, args=args):
                binary = os.path.join(BUILD, "bin", prog)
                self.assertTrue(os.access(binary, os.X_OK), "%s is not built" % binary)
                root = tempfile.mkdtemp(prefix="tvl-args-")
                self.addCleanup(shutil.rmtree, root, True)
                env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TARVELLE_ROOT": root,
                       "HOME": os.path.join(root, "home-of-caller")}
                r = subprocess.run([binary] + args, env=env, capture_output=True, timeout=60)
                out, err = r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
                self.assertEqual(r.returncode, status, out + err)
                self.assertIn(usage, out if stream == "stdout" else err)
                self.assertEqual(tree(root), [], "created under the sandbox root")


if __name__ == "__main__":
    unittest.main()
