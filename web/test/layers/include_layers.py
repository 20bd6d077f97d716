#!/usr/bin/python3
"""The gateway's sources keep their layers: no include cycle between the
units of web/src (a header and its source file are one unit: Auth.cpp
including Forwarding.hpp while Forwarding.cpp includes Auth.hpp is a cycle),
and no include from a lower layer up into a higher one (files < http < api <
server). Quoted includes are resolved to the files of web/src by name; system
and library headers are left out.

usage: include_layers.py <web/src directory>
"""
import pathlib
import re
import sys

LAYERS = ["files", "http", "api", "server"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def include_graph(root):
    """Units (file names without extension) and the units each includes."""
    paths = [p for p in root.rglob("*") if p.suffix in (".hpp", ".cpp")]
    units = {p.stem: p.parent for p in paths}
    names = {p.name for p in paths}
    graph = {unit: set() for unit in units}
    for p in paths:
        for inc in INCLUDE.findall(p.read_text()):
            stem = pathlib.Path(inc).stem
            if inc in names and stem != p.stem:
                graph[p.stem].add(stem)
    return units, {unit: sorted(targets) for unit, targets in graph.items()}


def cycles(graph):
    """Every include cycle, each as the list of files along it."""
    found, state, stack = [], {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in graph[node]:
            if state.get(nxt) == "open":
                found.append(stack[stack.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node)
    return found


def upward_includes(files, graph):
    layer = {unit: LAYERS.index(folder.name) for unit, folder in files.items()
             if folder.name in LAYERS}
    return [(a, b) for a, targets in graph.items() for b in targets
            if a in layer and b in layer and layer[b] > layer[a]]


def main():
    root = pathlib.Path(sys.argv[1])
    files, graph = include_graph(root)
    problems = [" -> ".join(c) for c in cycles(graph)]
    problems += [f"{a} ({files[a].name}) includes {b} ({files[b].name})"
                 for a, b in upward_includes(files, graph)]
    for p in problems:
        print(p)
    print(f"{len(files)} units, {sum(map(len, graph.values()))} includes between them, "
          f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
