#!/usr/bin/env python3
"""Fails when an #include of src/ points up the layers or closes a loop between folders.

Every top-level folder of src/ has a rank in LAYERS, drawn from the top down; a file may include
only files of its own folder or of folders ranked below it. A few files rank apart from their
folder (sync/outbox: the services' face of device sync sits below services, the rest of sync/
above them). Both "quoted" includes (under src/ or relative to the including file) and <angled>
ones that name a file under src/ count. A folder missing from the table fails too, so that a new
folder gets its place on purpose.

Usage: check-layers.py [SRC]   (default: the src/ folder beside this script's folder)
"""
import collections
import pathlib
import re
import sys

# From the top layer down.
LAYERS = [
    "server",
    "mcp",
    "app",
    "routers",
    "sync",
    "services",
    "sync/outbox",
    "kg",
    "integrations",
    "models",
    "extractor",
    "telemetry",
    "ai",
    "database",
    "http",
    "runtime",
    "utils",
    "log",
    "config",
    "data",
]
RANK = {unit: rank for rank, unit in enumerate(LAYERS)}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".cc")


def unit_of(relative):
    """The LAYERS entry a path under src/ belongs to: its longest entry, by folder or file stem."""
    stem = relative.with_suffix("").as_posix()
    matches = [unit for unit in LAYERS if stem == unit or stem.startswith(unit + "/")]
    return max(matches, key=len) if matches else relative.parts[0]


def resolve(src, including, bracket, name):
    """The file under src/ that an include names, relative to src/, or None (a system header)."""
    candidates = [src / name]
    if bracket == '"':
        candidates.append(including.parent / name)
    for candidate in candidates:
        path = candidate.resolve()
        if path.is_file() and path.is_relative_to(src):
            return path.relative_to(src)
    return None


def read_includes(src):
    """Each source file's includes of files under src/, both relative to src/."""
    files = {}
    for path in sorted(src.rglob("*")):
        if path.suffix in SOURCE_SUFFIXES and path.is_file():
            found = INCLUDE.findall(path.read_text(errors="replace"))
            resolved = (resolve(src, path, bracket, name) for bracket, name in found)
            files[path.relative_to(src)] = [target for target in resolved if target is not None]
    return files


def folder_edges(files):
    """(including unit, included unit) -> the includes behind it, for includes across units."""
    edges = collections.defaultdict(list)
    for relative, includes in files.items():
        for include in includes:
            source, target = unit_of(relative), unit_of(include)
            if source != target:
                edges[(source, target)].append(f"{relative.as_posix()} -> {include.as_posix()}")
    return edges


def rank_faults(files):
    units = sorted({unit_of(relative) for relative in files})
    for unit in units:
        if unit not in RANK:
            yield f"{unit}/: not in the rank table of scripts/check-layers.py"
    for relative, includes in files.items():
        source = unit_of(relative)
        for include in includes:
            target = unit_of(include)
            if source == target or source not in RANK or target not in RANK:
                continue
            if RANK[target] < RANK[source]:
                yield f"{relative.as_posix()}: includes {include.as_posix()} ({source} may not include {target}, above it)"


def loops(edges):
    """The sets of units that reach each other through their includes (strongly connected)."""
    graph = collections.defaultdict(set)
    for source, target in edges:
        graph[source].add(target)
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(unit):
        index[unit] = low[unit] = len(index)
        stack.append(unit)
        on_stack.add(unit)
        for following in sorted(graph[unit]):
            if following not in index:
                visit(following)
                low[unit] = min(low[unit], low[following])
            elif following in on_stack:
                low[unit] = min(low[unit], index[following])
        if low[unit] == index[unit]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == unit:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for unit in sorted(graph):
        if unit not in index:
            visit(unit)
    return found


def loop_faults(edges):
    for component in loops(edges):
        members = set(component)
        behind = [line for (source, target), lines in sorted(edges.items()) if source in members and target in members
                  for line in lines]
        yield f"loop between {', '.join(component)}: " + "; ".join(behind)


def check(src):
    """Every fault of the tree under `src`, as lines to print."""
    files = read_includes(src)
    return list(rank_faults(files)) + list(loop_faults(folder_edges(files)))


def main(argv):
    src = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    faults = check(src.resolve())
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include fault(s): layers must point downwards")
        return 1
    print("layers: every include points downwards")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
