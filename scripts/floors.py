#!/usr/bin/env python3
"""Checks the floors: fails when a file includes a header of a library its own library does not
depend on (directly or transitively) by the graph in cmake/floors.txt.

Run alone as scripts/floors.py [ROOT]; scripts/test.sh runs it before building. Tests (files
under a tests/ folder) may also include testing/; testing/ and bench/ may include anything;
only tests may include test headers. <stb_*.h> counts as a header of stb."""
import os
import re
import sys

SOURCE_EXT = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
NOT_CODE = {"build", "scripts", "cmake", ".git", ".github", "docs"}
ANYTHING = {"testing", "bench"}  # test support and benchmarks may include every library
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def read_graph(path):
    deps, paths = {}, {}
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            head, sep, rest = line.partition(":")
            words = head.split()
            if not sep or not 1 <= len(words) <= 2:
                sys.exit(f"floors: {path}:{n}: expected 'name [path/]: deps...'")
            name = words[0]
            paths[name] = (words[1] if len(words) == 2 else name + "/").rstrip("/") + "/"
            deps[name] = rest.split()
    for name, ds in deps.items():
        for d in ds:
            if d not in deps:
                sys.exit(f"floors: {path}: {name} depends on {d}, which has no line")
    closure = {}

    def reach(name, seen=()):
        if name in seen:
            sys.exit(f"floors: {path}: cycle through {name}")
        if name not in closure:
            out = set()
            for d in deps[name]:
                out |= {d} | reach(d, seen + (name,))
            closure[name] = out
        return closure[name]

    for name in deps:
        reach(name)
    return closure, paths


def library_of(rel, paths):
    """The library a repository path belongs to: the longest matching path, else its folder."""
    best = None
    for name, p in paths.items():
        if rel.startswith(p) and (best is None or len(p) > len(paths[best])):
            best = name
    return best


def is_test(rel):
    parts = rel.split("/")
    return parts[0] == "testing" or "tests" in parts[:-1]


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    closure, paths = read_graph(os.path.join(root, "cmake", "floors.txt"))
    faults = []
    for top in sorted(os.listdir(root)):
        topdir = os.path.join(root, top)
        if top in NOT_CODE or top.startswith(".") or not os.path.isdir(topdir):
            continue
        for dirpath, dirnames, filenames in os.walk(topdir):
            dirnames[:] = sorted(d for d in dirnames if d != "seeds")
            for fname in sorted(filenames):
                if not fname.endswith(SOURCE_EXT):
                    continue
                full = os.path.join(dirpath, fname)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                own = library_of(rel, paths)
                if top not in ANYTHING and own is None:
                    faults.append(f"{rel}: folder {top}/ has no line in cmake/floors.txt")
                    break
                check(root, full, rel, own, top, closure, paths, faults)
    for f in faults:
        print("floors: " + f, file=sys.stderr)
    if faults:
        print(f"floors: {len(faults)} fault(s); the graph is cmake/floors.txt", file=sys.stderr)
        return 1
    return 0


def check(root, full, rel, own, top, closure, paths, faults):
    test = is_test(rel)
    with open(full, errors="replace") as f:
        lines = f.readlines()
    for n, line in enumerate(lines, 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        kind, inc = m.groups()
        if kind == "<":
            if not re.fullmatch(r"stb_\w+\.h", inc):
                continue  # system and third-party headers
            target, target_rel = "stb", None
        else:
            local = os.path.normpath(os.path.join(os.path.dirname(full), inc))
            target_rel = os.path.relpath(local if os.path.exists(local) else os.path.join(root, inc), root)
            target_rel = target_rel.replace(os.sep, "/")
            if target_rel.startswith("../"):
                faults.append(f"{rel}:{n}: includes {inc}, outside the repository")
                continue
            if target_rel.split("/")[0] == "testing":
                target = "testing"
            else:
                target = library_of(target_rel, paths)
                if target is None:
                    continue  # not a header of the project (generated or third-party)
        if top in ANYTHING:
            continue
        if target_rel is not None and is_test(target_rel) and not test:
            faults.append(f"{rel}:{n}: includes the test header {inc} outside a test")
            continue
        if target == own or target in closure[own] or (test and target == "testing"):
            continue
        faults.append(f"{rel}:{n}: {own} includes {inc} of {target}, which it does not depend on")


if __name__ == "__main__":
    sys.exit(main())
