"""Checks that the folders of src/ include each other without a circle.

Follows every `#include "folder/file"` line of src/ and builds the graph of folders (an edge
from the folder of the including file to the folder named). Prints the graph, the folders in
an order in which each includes only those before it, and exits 1 (naming the folders) if
some include each other in a circle. Usage: python scripts/folder_includes.py [src]
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.M)


def folder_graph(src: pathlib.Path) -> dict[str, set[str]]:
    graph: dict[str, set[str]] = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or path.parent == src:
            continue
        folder = path.relative_to(src).parts[0]
        edges = graph.setdefault(folder, set())
        for named in INCLUDE.findall(path.read_text()):
            if named != folder:
                edges.add(named)
    return graph


def layered_order(graph: dict[str, set[str]]) -> tuple[list[str], set[str]]:
    """Folders in an order where each includes only earlier ones; what is left is in circles."""
    order: list[str] = []
    left = set(graph)
    while True:
        ready = sorted(f for f in left if not (graph[f] & left))
        if not ready:
            return order, left
        order += ready
        left -= set(ready)


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    graph = folder_graph(src)
    order, circled = layered_order(graph)
    for folder in order + sorted(circled):
        print(f"{folder} -> {', '.join(sorted(graph[folder])) or '(nothing)'}")
    if circled:
        print("folders that include each other in a circle: " + ", ".join(sorted(circled)))
        return 1
    print("no circle; from the bottom: " + " <- ".join(order))
    return 0


if __name__ == "__main__":
    sys.exit(main())
