#!/usr/bin/python3
"""The bridge's sources keep their layers: no include cycle between the units
of bridge/src (a header and its source file are one unit), and every include
stays within what a folder may see:

  shared      the frame model, events, framing, logging: nothing else
  interfaces  where the two sides meet: shared
  devices     the CAN side: interfaces, shared
  server      the network side: interfaces, shared (never devices)
  cli         the client: shared

The program's entry (server/main.cpp) is the one unit above both sides: it
builds the devices and the server and wires them together. Quoted includes
are resolved to the files of bridge/src by name; system, library and
generated headers are left out.

usage: include_layers.py <bridge/src directory>
"""
import pathlib
import re
import sys

SEES = {
    "shared": {"shared"},
    "interfaces": {"interfaces", "shared"},
    "devices": {"devices", "interfaces", "shared"},
    "server": {"server", "interfaces", "shared"},
    "cli": {"cli", "shared"},
}
ENTRY = ("server", "main")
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


def forbidden_includes(graph):
    return [(a, b) for a, targets in graph.items() for b in targets
            if a != ENTRY and b[0] not in SEES.get(a[0], set())]


def name(unit):
    return f"{unit[0]}/{unit[1]}"


def main():
    graph = include_graph(pathlib.Path(sys.argv[1]))
    unknown = sorted({unit[0] for unit in graph} - set(SEES))
    problems = [f"folder {folder} has no layer" for folder in unknown]
    problems += [" -> ".join(map(name, c)) for c in cycles(graph)]
    problems += [f"{name(a)} includes {name(b)}" for a, b in forbidden_includes(graph)]
    for p in problems:
        print(p)
    print(f"{len(graph)} units, {sum(map(len, graph.values()))} includes between them, "
          f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
