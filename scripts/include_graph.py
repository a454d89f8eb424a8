#!/usr/bin/python3
"""Prints the module graph of the C++ sources and checks it has no cycle.

A module is the deepest folder with a CMakeLists.txt (other than the top
one) that holds the file; test sources (*_test.cpp, *_test_util.hpp and
anything under a testdata/ folder) form a module of their own, "<module>
(tests)", which may depend on more than the module it tests. Every
`#include "..."` that names a file of the tree (from the top of the tree, as
the sources do, or from the including file's folder) is an edge between the
two files' modules.

Beyond cycles, a few modules must not reach others at all, directly or
through other modules (RULES); a rule holds only in a tree that has both.

Usage: include_graph.py [ROOT]   (default: the folder above this script)
Prints the edges ("from -> to  (includes)") and then "no cycle", exit 0, or
"cycle: a -> b -> ... -> a" or "forbidden: a -> ... -> b (why)", exit 1.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".hpp", ".c", ".h")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


# (module, module it must not reach, why).
RULES = [
    ("streamer/monitor", "streamer/andor3", "the monitor knows the stream's frame record, not the controller"),
]


def skipped_dir(name):
    return name.startswith(".") or name.startswith("build")


def walk(root):
    """Yields (relative folder, file names) of the tree, build folders left out."""
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not skipped_dir(d))
        yield os.path.relpath(folder, root), files


def module_folders(root):
    return {folder for folder, files in walk(root) if "CMakeLists.txt" in files and folder != "."}


def is_test(path):
    name = os.path.basename(path)
    return (name.endswith("_test.cpp") or name.endswith("_test_util.hpp") or
            "/testdata/" in "/" + path)


def module_of(path, folders):
    folder = os.path.dirname(path)
    while folder and folder not in folders:
        folder = os.path.dirname(folder)
    if not folder:
        return None
    return folder + " (tests)" if is_test(path) else folder


def edges(root):
    folders = module_folders(root)
    found = {}
    for folder, files in walk(root):
        for name in files:
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.normpath(os.path.join(folder, name))
            source = module_of(path, folders)
            if source is None:
                continue
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    for candidate in (m.group(1), os.path.join(folder, m.group(1))):
                        candidate = os.path.normpath(candidate)
                        if os.path.isfile(os.path.join(root, candidate)):
                            target = module_of(candidate, folders)
                            if target is not None and target != source:
                                found[(source, target)] = found.get((source, target), 0) + 1
                            break
    return found


def find_cycle(graph):
    """One cycle of graph (a dict of node -> sorted successors) as a list of nodes, or None."""
    state = {}  # absent: unseen, 1: on the current path, 2: done
    path = []

    def visit(node):
        state[node] = 1
        path.append(node)
        for nxt in graph.get(node, ()):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                cycle = visit(nxt)
                if cycle:
                    return cycle
        path.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            cycle = visit(node)
            if cycle:
                return cycle
    return None


def path_between(graph, start, goal):
    """A path of modules from start to goal in graph, or None."""
    seen = {start}
    stack = [[start]]
    while stack:
        path = stack.pop()
        if path[-1] == goal:
            return path
        for nxt in graph.get(path[-1], ()):
            if nxt not in seen:
                seen.add(nxt)
                stack.append(path + [nxt])
    return None


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    found = edges(root)
    graph = {}
    for (source, target) in found:
        graph.setdefault(source, []).append(target)
    for successors in graph.values():
        successors.sort()
    for (source, target) in sorted(found):
        print(f"{source} -> {target}  ({found[(source, target)]})")
    cycle = find_cycle(graph)
    if cycle:
        print("cycle: " + " -> ".join(cycle))
        return 1
    folders = module_folders(root)
    for source, target, why in RULES:
        if source in folders and target in folders:
            path = path_between(graph, source, target)
            if path:
                print("forbidden: " + " -> ".join(path) + f" ({why})")
                return 1
    print("no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
