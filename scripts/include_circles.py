#!/usr/bin/env python3
"""Include circles among the project's own files, from their #include lines.

Usage: include_circles.py [PATH...]

Reads every C and C++ file of the repository (the files git knows, or every
file outside the build directories when there is no git checkout) under the
given paths (files or folders, relative to the repository root; default:
the whole tree) and follows their `#include "..."` lines. A name is looked
up beside the including file first, then at the repository root; names that
are not files of the tree (system and library headers) are left out, as are
files outside the given paths.

Two kinds of circle are reported:

  file circle    a cycle among units, a unit being a header together with
                 the source of the same name in the same folder (a.h and
                 a.cc): a.cc including b.h while b.h includes a.h makes the
                 two depend on each other as surely as two headers would.
  folder circle  a cycle among folders: a file of folder A includes one of
                 folder B, and B's files reach back to A. A folder's own
                 files including each other do not count; a subfolder is a
                 folder of its own.

Each circle is printed with one include line per step. Exit status 1 when
there is a circle, 0 when there is none, 2 on a usage error.
"""

import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".inc", ".c", ".cc", ".cpp", ".cxx")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SKIPPED_DIRS = {".git", ".cache"}


def repository_root():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.dirname(here)


def tree_files(root):
    """Every source file of the tree, as paths relative to `root`."""
    try:
        out = subprocess.run(
            ["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            check=True, capture_output=True).stdout
        names = [n for n in out.decode("utf-8", "surrogateescape").split("\0") if n]
        # A file deleted in the work tree but still in the index is gone.
        names = [n for n in names if os.path.isfile(os.path.join(root, n))]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("build")]
            rel = os.path.relpath(folder, root)
            for f in files:
                names.append(os.path.normpath(os.path.join(rel, f)))
    return sorted(n for n in names if n.endswith(SOURCE_SUFFIXES))


def within(path, prefixes):
    return any(p == "" or path == p or path.startswith(p + "/") for p in prefixes)


def unit_of(path):
    return os.path.splitext(path)[0]


def folder_of(path):
    return os.path.dirname(path) or "."


def read_includes(root, path, files):
    """(line number, included file) for each project include of `path`."""
    found = []
    folder = os.path.dirname(path)
    try:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                name = m.group(1)
                for candidate in (os.path.join(folder, name), name):
                    candidate = os.path.normpath(candidate)
                    if candidate in files:
                        found.append((number, candidate))
                        break
    except OSError:
        pass
    return found


def strongly_connected(nodes, edges):
    """Tarjan's components (iterative) of the graph; those of more than one
    node, or of one node with an edge to itself."""
    index = {}
    low = {}
    on_stack = set()
    stack = []
    components = []
    counter = 0
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1 or node in edges.get(node, ()):
                    components.append(sorted(component))
    return sorted(components)


def shortest_cycle(start, members, edges):
    """A shortest path start -> ... -> start inside `members` (breadth first)."""
    members = set(members)
    previous = {}
    frontier = [start]
    seen = set()
    while frontier:
        following = []
        for node in frontier:
            for child in sorted(edges.get(node, ())):
                if child not in members:
                    continue
                if child == start:
                    path = [node]
                    while path[-1] != start:
                        path.append(previous[path[-1]])
                    return [start] + path[::-1][1:] + [start] if len(path) > 1 else [start, start]
                if child not in seen:
                    seen.add(child)
                    previous[child] = node
                    following.append(child)
        frontier = following
    return [start]


def report(kind, components, edges, evidence, show):
    for members in components:
        cycle = shortest_cycle(members[0], members, edges)
        print("%s circle: %s" % (kind, " -> ".join(show(n) for n in cycle)))
        if len(members) > len(cycle) - 1:
            print("  (one of %d %ss that reach each other: %s)"
                  % (len(members), kind, ", ".join(show(n) for n in members)))
        for a, b in zip(cycle, cycle[1:]):
            path, number, target = evidence[(a, b)]
            print("  %s:%d includes %s" % (path, number, target))


def main(argv):
    if any(a in ("-h", "--help") for a in argv):
        print(__doc__.strip())
        return 0
    root = repository_root()
    prefixes = []
    for a in argv:
        p = os.path.normpath(os.path.relpath(os.path.abspath(a), root)) if os.path.isabs(a) \
            else os.path.normpath(a)
        if p.startswith(".."):
            print("include-circles: %s is outside the repository" % a, file=sys.stderr)
            return 2
        if not os.path.exists(os.path.join(root, p)):
            print("include-circles: no such path: %s" % a, file=sys.stderr)
            return 2
        prefixes.append("" if p == "." else p)
    if not prefixes:
        prefixes = [""]

    everything = tree_files(root)
    files = set(everything)
    chosen = [f for f in everything if within(f, prefixes)]
    chosen_set = set(chosen)

    unit_edges = {}
    folder_edges = {}
    unit_evidence = {}
    folder_evidence = {}
    for path in chosen:
        for number, target in read_includes(root, path, files):
            if target not in chosen_set:
                continue
            a, b = unit_of(path), unit_of(target)
            if a != b:
                unit_edges.setdefault(a, set()).add(b)
                unit_evidence.setdefault((a, b), (path, number, target))
            fa, fb = folder_of(path), folder_of(target)
            if fa != fb:
                folder_edges.setdefault(fa, set()).add(fb)
                folder_evidence.setdefault((fa, fb), (path, number, target))

    unit_circles = strongly_connected({unit_of(f) for f in chosen}, unit_edges)
    folder_circles = strongly_connected({folder_of(f) for f in chosen}, folder_edges)
    report("file", unit_circles, unit_edges, unit_evidence, lambda n: n)
    report("folder", folder_circles, folder_edges, folder_evidence, lambda n: n + "/")
    if unit_circles or folder_circles:
        print("include-circles: %d file circle(s), %d folder circle(s) in %d files"
              % (len(unit_circles), len(folder_circles), len(chosen)))
        return 1
    print("include-circles: no circles in %d files" % len(chosen))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
