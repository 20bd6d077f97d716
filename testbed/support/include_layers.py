#!/usr/bin/python3
"""A source tree keeps its layers: no include cycle between its units (a
header and its source file are one unit: A.cpp including B.hpp while B.cpp
includes A.hpp is a cycle), and every include stays within what its folder
may see. Quoted includes are resolved to the tree's files by name; system,
library and generated headers are left out.

usage: include_layers.py SOURCE_DIR FOLDER=SEEN,... [FOLDER=SEEN,...] [--entry FOLDER/UNIT]

Each FOLDER=SEEN,... names the folders whose files one folder's files may
include (its own among them); a folder without such a rule is a problem.
--entry names the one unit (a program's entry) that may include any folder.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def include_graph(root):
    """Units (folder, file name without extension) and the units each includes."""
    paths = [p for p in root.rglob("*") if p.suffix in (".hpp", ".cpp")]
    unit_of = {p.name: (p.parent.name, p.stem) for p in paths}
    graph = {unit_of[p.name]: set() for p in paths}
    for p in paths:
        for inc in INCLUDE.findall(p.read_text()):
            target = unit_of.get(pathlib.Path(inc).name)
            if target is not None and target != unit_of[p.name]:
                graph[unit_of[p.name]].add(target)
    return {unit: sorted(targets) for unit, targets in graph.items()}


def cycles(graph):
    """Every include cycle, each as the list of units along it."""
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


def forbidden_includes(graph, sees, entry):
    return [(a, b) for a, targets in graph.items() for b in targets
            if a != entry and b[0] not in sees.get(a[0], set())]


def name(unit):
    return f"{unit[0]}/{unit[1]}"


def parse(args):
    """The source directory, what each folder sees, and the entry unit."""
    root, sees, entry = pathlib.Path(args[0]), {}, None
    rest = iter(args[1:])
    for arg in rest:
        if arg == "--entry":
            entry = tuple(next(rest).split("/", 1))
        else:
            folder, seen = arg.split("=", 1)
            sees[folder] = set(seen.split(","))
    return root, sees, entry


def main():
    root, sees, entry = parse(sys.argv[1:])
    graph = include_graph(root)
    unknown = sorted({unit[0] for unit in graph} - set(sees))
    problems = [f"folder {folder} has no layer" for folder in unknown]
    problems += [" -> ".join(map(name, c)) for c in cycles(graph)]
    problems += [f"{name(a)} includes {name(b)}" for a, b in forbidden_includes(graph, sees, entry)]
    for p in problems:
        print(p)
    print(f"{len(graph)} units, {sum(map(len, graph.values()))} includes between them, "
          f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
