#!/usr/bin/env python3
"""Compares the repository headers each package includes with the dependencies its
CMakeLists.txt declares (directly or through the declared packages' own, as the build
links them). An include of a package that is not among them fails the check.

Two rules of the layers hold besides, for the sources of the programs (test sources,
in a tests/ or testing/ folder, and the benchmarks under bench/ start or build the
parts they exercise and are left out):
- the OS service behind its faces: outside os/internal/osservice/ nothing includes a
  handler's folder os/internal/osservice/<domain>/; the faces are the headers directly
  in os/internal/osservice/ (interfaces, container, providers) and its testing/ folder;
- the OS service is a program of its own: nothing under core/, tarveapt/, ai/ or
  common/ includes anything under os/.

Usage: scripts/check_includes.py [root]"""
import os
import re
import sys

ROOTS = ["common", "schemarun", "imaging", "openxpanapi", "os", "core", "ai", "sdk", "apps", "tarveapt", "platform", "bench"]
CALL = re.compile(r"\b(tvl_library|tvl_test|tvl_program|add_library)\s*\(([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
KEYWORDS = {"SOURCES", "DEPS", "LABELS", "TIMEOUT", "PUBLIC_INCLUDE", "OBJECT", "STATIC", "INTERFACE"}

OSSERVICE = "os/internal/osservice/"
# The folders of os/internal/osservice/ that are faces, not handlers.
OSSERVICE_FACES = {"testing"}
# The parts of the repository that must not include the OS service.
NOT_OS = ("core/", "tarveapt/", "ai/", "common/")
# Includes of the OS service that a part outside it still makes, each with its reason.
# Keep it empty: every line is a door to close.
OS_ALLOWED: set = set()


def parse(root):
    targets = {}  # name -> {"dir", "deps", "sources"}
    for top in ROOTS:
        base = os.path.join(root, top)
        for d, _, files in os.walk(base):
            if "CMakeLists.txt" not in files or "/build" in d:
                continue
            text = open(os.path.join(d, "CMakeLists.txt"), encoding="utf-8").read()
            text = re.sub(r"#[^\n]*", "", text)
            variables = {m.group(1): m.group(2).split() for m in re.finditer(r"set\((\w+)\s+([^)]*)\)", text)}
            for m in CALL.finditer(text):
                words = m.group(2).split()
                if not words:
                    continue
                name, mode, deps, sources = words[0], None, [], []
                for w in words[1:]:
                    v = re.fullmatch(r"\$\{(\w+)\}", w)
                    expanded = variables.get(v.group(1), []) if v else [w]
                    for x in expanded:
                        if x in KEYWORDS:
                            mode = x
                        elif mode == "DEPS":
                            deps.append(x)
                        elif mode == "SOURCES" or (m.group(1) == "add_library" and mode in ("OBJECT", "STATIC")):
                            sources.append(os.path.normpath(os.path.join(d, x)))
                t = targets.setdefault(name, {"dir": d, "deps": [], "sources": [], "kind": m.group(1)})
                t["deps"] += deps
                t["sources"] += sources
            for m in re.finditer(r"target_link_libraries\((\w+)\s+(?:PUBLIC|PRIVATE|INTERFACE)?\s*([^)]*)\)", text):
                if m.group(1) in targets:
                    targets[m.group(1)]["deps"] += [w for w in m.group(2).split() if w not in ("PUBLIC", "PRIVATE", "INTERFACE")]
    return targets


def closure(targets, name, memo):
    if name in memo:
        return memo[name]
    memo[name] = {name}
    out = {name}
    for d in targets.get(name, {}).get("deps", []):
        if d in targets:
            out |= closure(targets, d, memo)
    memo[name] = out
    return out


def is_test_source(rel):
    parts = rel.split("/")[:-1]
    return rel.startswith("bench/") or "tests" in parts or "testing" in parts


def sources(root):
    """Every C++ source and header below the roots (build folders left out)."""
    for top in ROOTS:
        for d, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = [x for x in dirs if not x.startswith("build")]
            for f in files:
                if f.endswith((".h", ".cc")):
                    yield os.path.join(d, f)


def layer_failures(root):
    """The includes that break the two layer rules, one line each."""
    out = []
    for path in sources(root):
        rel = os.path.relpath(path, root).replace(os.sep, "/")
        if is_test_source(rel):
            continue
        text = open(path, encoding="utf-8", errors="replace").read()
        for inc in INCLUDE.findall(text):
            if not rel.startswith(OSSERVICE) and inc.startswith(OSSERVICE):
                folder = inc[len(OSSERVICE):].split("/")
                if len(folder) > 1 and folder[0] not in OSSERVICE_FACES:
                    out.append(f"{rel}: includes \"{inc}\" of the handler folder {OSSERVICE}{folder[0]}/ "
                               f"(outside {OSSERVICE} only its faces)")
            if rel.startswith(NOT_OS) and inc.startswith("os/") and (rel, inc) not in OS_ALLOWED:
                out.append(f"{rel}: includes \"{inc}\" of the OS service (nothing under "
                           f"{', '.join(p.rstrip('/') for p in NOT_OS)} includes os/)")
    return out


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    targets = parse(root)
    by_dir = {}
    for n, t in targets.items():
        by_dir.setdefault(t["dir"], []).append(n)
    memo = {}

    def package_dir(path):
        d = os.path.dirname(path)
        while d.startswith(root) and d != root:
            if d in by_dir:
                return d
            d = os.path.dirname(d)
        return None

    def users(path):
        """The targets that compile this file: those listing it, else every target of
        its package that is of the same kind (tests/ and testing/ files belong to the
        test targets and test helpers, the rest to the libraries)."""
        listing = [n for n, t in targets.items() if path in t["sources"]]
        if listing:
            return listing
        d = package_dir(path)
        names = by_dir.get(d, [])
        rel = os.path.relpath(path, d)
        if rel.startswith("tests" + os.sep):
            return [n for n in names if targets[n]["kind"] == "tvl_test"] or names
        return [n for n in names if targets[n]["kind"] != "tvl_test"] or names

    failures = []
    for path in sources(root):
        owner_dir = package_dir(path)
        if owner_dir is None:
            continue
        allowed = set()
        for u in users(path):
            allowed |= closure(targets, u, memo)
        text = open(path, encoding="utf-8", errors="replace").read()
        for inc in INCLUDE.findall(text):
            target_path = os.path.join(root, inc)
            if not os.path.exists(target_path):
                continue
            inc_dir = package_dir(target_path)
            if inc_dir is None or inc_dir == owner_dir:
                continue
            if not allowed & set(by_dir[inc_dir]):
                failures.append(f"{os.path.relpath(path, root)}: includes \"{inc}\" of package "
                                f"{os.path.relpath(inc_dir, root)} ({', '.join(by_dir[inc_dir])}) "
                                f"without declaring it")
    layers = layer_failures(root)
    for line in sorted(set(failures)) + sorted(set(layers)):
        print(line)
    if failures:
        print(f"{len(set(failures))} undeclared include(s)", file=sys.stderr)
    if layers:
        print(f"{len(set(layers))} include(s) across the layers", file=sys.stderr)
    return 1 if failures or layers else 0


if __name__ == "__main__":
    sys.exit(main())
