#!/usr/bin/env python3
"""Fails when an #include of src/ points up the layers.

Every top-level folder of src/ has a rank in LAYERS, drawn from the top down; a file may include
only files of its own folder or of folders ranked below it. A few files rank apart from their
folder (sync/outbox: the services' face of device sync sits below services, the rest of sync/
above them). Inside the folders of PARTS the same holds one level down: each subsystem folder of
services/, and each file (by stem) or folder of sync/, has a rank there too. Both "quoted" includes
(under src/ or relative to the including file) and <angled> ones that name a file under src/
count. A folder or part missing from its table fails too, so that a new one gets its place on
purpose.

Every rank is a single place in one order, so a loop of includes always holds an include that
points up: that include is the fault, and each one found prints one line naming its file.

Usage: check-layers.py [SRC]   (default: the src/ folder beside this script's folder)
"""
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

# The parts of a folder, from the top down, each a subfolder or a file stem of that folder.
PARTS = {
    "services": [
        # The subsystems that combine content: each uses those below it.
        "inbox",
        "ai",
        "meetings",
        "integrations",
        "graph",
        "imports",
        "mcp",
        "search",
        # The content subsystems.
        "content",
        "people",
        "shell",
        # What everything else uses: the AI feature switches, the full-text index upkeep.
        "settings",
        "index",
    ],
    "sync": [
        # The services that run device sync.
        "polling",
        "pull",
        "bootstrap",
        "registration",
        "push_buffer",
        # The item formats and how a pulled item meets the local one.
        "apply",
        "item_format",
        "merge",
        "items",
        "part_stamps",
        # The cloud service's client.
        "client",
        "credentials",
        "signing",
        "problems",
        # The shared bookkeeping.
        "local_status",
        "bookkeeping",
        "pull_events",
        "device_sync_lock",
        "timing",
        "errors",
        "constants",
    ],
}
PART_RANK = {folder: {part: rank for rank, part in enumerate(parts)} for folder, parts in PARTS.items()}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".cc")


def layer_of(relative):
    """The LAYERS entry a path under src/ belongs to: its longest entry, by folder or file stem."""
    stem = relative.with_suffix("").as_posix()
    matches = [unit for unit in LAYERS if stem == unit or stem.startswith(unit + "/")]
    return max(matches, key=len) if matches else relative.parts[0]


def unit_of(relative):
    """Where a path under src/ ranks: its layer, or inside a folder of PARTS the part of that
    folder it lies in ("services/search", "sync/push_buffer")."""
    layer = layer_of(relative)
    if layer not in PARTS:
        return layer
    part = relative.parts[1] if len(relative.parts) > 2 else relative.with_suffix("").name
    return f"{layer}/{part}"


def rank_of(unit):
    """The unit's place from the top, one order over every layer and part; None when a table
    misses it."""
    layer, _, part = unit.partition("/")
    if unit in RANK:
        return (RANK[unit], 0)
    if layer in PART_RANK and part in PART_RANK[layer]:
        return (RANK[layer], PART_RANK[layer][part])
    return None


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


def is_folder(unit, files):
    """True when the unit is a folder of files rather than one file's stem."""
    parts = tuple(unit.split("/"))
    return any(relative.parts[: len(parts)] == parts for relative in files)


def missing_units(files):
    for unit in sorted({unit_of(relative) for relative in files}):
        if rank_of(unit) is not None:
            continue
        layer = unit.partition("/")[0]
        table = f"the rank table of {layer}/ in" if unit != layer else "the rank table of"
        yield f"{unit}{'/' if is_folder(unit, files) else ''}: not in {table} scripts/check-layers.py"


def upward_includes(files):
    for relative, includes in files.items():
        source = unit_of(relative)
        for include in includes:
            target = unit_of(include)
            source_rank, target_rank = rank_of(source), rank_of(target)
            if source == target or source_rank is None or target_rank is None:
                continue
            if target_rank < source_rank:
                yield f"{relative.as_posix()}: includes {include.as_posix()} ({source} may not include {target}, above it)"


def check(src):
    """Every fault of the tree under `src`, as lines to print."""
    files = read_includes(src)
    return list(missing_units(files)) + list(upward_includes(files))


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
