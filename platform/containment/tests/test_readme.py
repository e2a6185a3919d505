"""The README's walk-through works as printed.

Every code block of README.md that shows commands to type is taken from the file itself
and run in order, as a newcomer would, from a folder laid out as the repository
(scripts, platform and build beside var/root) against a fresh appliance that
scripts/run.sh started there, inside a network namespace of the test's own. Each
command must end well and answer what the README says beside it (its trailing
comment); a command without a comment must end with status 0 and, where it answers
an envelope, with "A00200". In a block of `$ ` lines, the lines below a command are
its exact output.

A comment this test has no check for fails the test, and so does a new code block it
does not know: a changed README is checked again, not trusted.
"""
import json
import os
import re
import subprocess
import sys
import unittest
import zipfile

from appliance_ns import BUILD, SOURCE, ApplianceInNamespace

README = os.path.join(SOURCE, "README.md")

# Blocks that are no walk-through, by their first line: the two make targets (this
# test runs inside `make test`), templates with a login's own name in them, the SDK's
# C++ and the update tool's command list (it installs and restarts the appliance).
NOT_WALKED = (
    "make run ",
    "sftp ",
    "ip netns exec ",
    "int main()",
    "tarveapt restart ",
)


def blocks(text):
    """(line number, lines) of every fenced code block."""
    out, cur, start = [], None, 0
    for n, line in enumerate(text.splitlines(), 1):
        if line.startswith("```"):
            if cur is None:
                cur, start = [], n + 1
            else:
                out.append((start, cur))
                cur = None
        elif cur is not None:
            cur.append(line)
    return out


def split_comment(line):
    """(command, comment) of one shell line: the comment starts at a '#' outside
    quotes that follows a blank."""
    quote = None
    for i, c in enumerate(line):
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1] in " \t"):
            return line[:i].rstrip(), line[i + 1:].strip()
    return line.rstrip(), ""


def commands(lines):
    """(command, comment, expected output or None) of one block, continued lines joined."""
    if lines and lines[0].startswith("$ "):
        out = []
        for line in lines:
            if line.startswith("$ "):
                out.append([line[2:], "", []])
            else:
                out[-1][2].append(line)
        return [(c, "", "\n".join(e) + "\n") for c, _, e in out]
    out, parts = [], []
    for line in lines:
        if not line.strip():
            continue
        cmd, comment = split_comment(line)
        if cmd.endswith("\\"):
            parts.append(cmd[:-1].rstrip())
            continue
        parts.append(cmd)
        out.append((" ".join(p.strip() for p in parts), comment, None))
        parts = []
    return out


def values_of(node, key):
    """Every value of `key` anywhere in a JSON value."""
    if isinstance(node, dict):
        return ([node[key]] if key in node else []) + [v for x in node.values() for v in values_of(x, key)]
    if isinstance(node, list):
        return [v for x in node for v in values_of(x, key)]
    return []


def envelope(text):
    try:
        j = json.loads(text)
    except ValueError:
        return None
    return j if isinstance(j, dict) and "code" in j else None


class Answers:
    """What the README's comments promise, each as a check of (status, output, folder)."""

    def __init__(self, test):
        self.t = test

    def ok_envelope(self, out):
        j = envelope(out)
        self.t.assertIsNotNone(j, "no envelope: %r" % out[:400])
        self.t.assertEqual(j["code"], "A00200", j)
        return j

    def pool(self, out, label):
        pools = [p for p in self.ok_envelope(out)["data"] if p.get("poolLabel") == label]
        self.t.assertEqual(len(pools), 1, out[:1000])
        return pools[0]

    @staticmethod
    def members(node):
        """(bay, state) of every disk below a pool or group."""
        out = []
        for v in node.get("vdevs") or []:
            out += [(v["slotNum"], v["state"])] if v.get("vdevType") == "disk" else Answers.members(v)
        return out

    def check(self, comment, out, where):
        t = self.t
        if comment == "200 once the OS service serves":
            t.assertRegex(out.splitlines()[0] if out else "", r"^HTTP/\S+ 200")
        elif comment == "the virtual disks and pools":
            t.assertIn("sda", out)
        elif comment == "what listens where, now":
            t.assertIn("127.0.0.1:40000", out)
        elif comment == "data: true (administrator)":
            t.assertIs(self.ok_envelope(out)["data"], True)
        elif comment == "the four bays":
            t.assertEqual(sorted(v for v in values_of(self.ok_envelope(out), "slotNum") if v), [1, 2, 3, 4], out[:1000])
        elif comment in ("a mirror of two disks", "upload", "folders", "FTP on"):
            self.ok_envelope(out)
        elif comment == "3":
            t.assertEqual(out.strip(), "3")
        elif comment == '"syspool", ONLINE, its members by bay':
            pool = self.pool(out, "syspool")
            t.assertEqual((pool["poolName"], pool["state"]), ("syspool", "ONLINE"))
            t.assertEqual(sorted(slot for slot, _ in self.members(pool)), [1, 2])
        elif comment == "a second pool":
            self.ok_envelope(out)
        elif comment == '"media" as "pool-" and 3 hex digits, DEGRADED, bay 4 FAULTED':
            pool = self.pool(out, "media")
            t.assertRegex(pool["poolName"], r"^pool-[0-9a-f]{3}$")
            t.assertEqual(pool["state"], "DEGRADED")
            t.assertEqual(sorted(self.members(pool)), [(3, "ONLINE"), (4, "FAULTED")])
        elif comment == "data.token":
            t.assertTrue(self.ok_envelope(out)["data"]["token"])
        elif comment == "hello":
            t.assertEqual(out, "hello\n")
        elif comment == "he (206)":
            t.assertEqual(out, "he")
        elif comment == "a ZIP of the folder":
            with zipfile.ZipFile(os.path.join(where, "docs.zip")) as z:
                t.assertIn("hello.txt", [os.path.basename(n) for n in z.namelist()])
        else:
            t.fail("the README promises %r; this test has no check for it" % comment)


class ReadmeWalkThroughTest(ApplianceInNamespace):
    ROOT = os.path.join("var", "root")

    def test_every_command_answers_as_the_readme_says(self):
        with open(README) as f:
            walked = [(n, lines) for n, lines in blocks(f.read()) if lines and not lines[0].startswith(NOT_WALKED)]
        self.assertGreater(len(walked), 3, "no walk-through found in the README")
        # The newcomer's folder: the repository's scripts, stand-ins and programs
        # beside the sandbox root.
        for name, target in (("scripts", os.path.join(SOURCE, "scripts")),
                             ("platform", os.path.join(SOURCE, "platform")), ("build", BUILD)):
            os.symlink(target, os.path.join(self.work, name))
        run, _ = self.start_run("run")
        # The commands run where the run's own programs do: its network and its mounts
        # (the appliance namespaces that its programs make are bound there).
        inside = ["nsenter", "-t", str(run.pid), "-m", "-n", "--wd=" + self.work, "--"]
        answers = Answers(self)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TARVELLE_", "TVL_"))}
        env["PWD"] = self.work
        for line, lines in walked:
            for cmd, comment, expected in commands(lines):
                with self.subTest(line=line, command=cmd):
                    # An assignment of a command's answer keeps it for the commands after it.
                    assign = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_]*)=\$\((.*)\)", cmd)
                    shell = 'printf %%s "$(%s)"' % assign.group(2) if assign else cmd
                    r = subprocess.run(inside + ["bash", "-o", "pipefail", "-c", shell], cwd=self.work, env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True, timeout=600)
                    # What the newcomer would have seen, for the reader of a failure.
                    sys.stderr.write("$ %s\n%s%s[exit %d]\n" % (cmd, r.stdout[-3000:], r.stderr[-1000:], r.returncode))
                    self.assertEqual(r.returncode, 0, "exit %d: %s%s" % (r.returncode, r.stdout[-800:], r.stderr[-800:]))
                    if assign:
                        self.assertTrue(r.stdout and r.stdout != "null", "%s is empty" % assign.group(1))
                        env[assign.group(1)] = r.stdout
                    elif expected is not None:
                        self.assertEqual(r.stdout, expected)
                    elif comment:
                        answers.check(comment, r.stdout, self.work)
                    else:
                        j = envelope(r.stdout)
                        if j is not None:
                            self.assertEqual(j["code"], "A00200", j)


if __name__ == "__main__":
    unittest.main()
