#!/usr/bin/env python3
"""Fails when an #include points up the layers of src/.

Rules: database/ includes only what lies below it (config, log, utils); models/ includes neither
services/ nor routers/; no file includes server/ (the program's entry); and kg/ and services/ do not
include each other.
"""
import pathlib
import re
import sys

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# folder -> top-level folders of src/ it may not include
FORBIDDEN = {
    "database": {"models", "services", "routers", "kg", "app", "runtime", "http", "ai", "sync", "mcp",
                 "integrations", "extractor", "telemetry", "data"},
    "models": {"services", "routers"},
}


def read_includes():
    """Each source file's project includes (those that name a file under src/)."""
    files = {}
    for path in sorted(SRC.rglob("*")):
        if path.suffix in (".hpp", ".cpp"):
            found = INCLUDE.findall(path.read_text(errors="replace"))
            files[path.relative_to(SRC)] = [name for name in found if (SRC / name).exists()]
    return files


def top(path):
    return pathlib.PurePath(path).parts[0]


def layer_faults(files):
    for relative, includes in files.items():
        for include in includes:
            if top(include) == "server":
                yield f"{relative}: includes {include} (nothing may include the program's entry folder)"
            if top(include) in FORBIDDEN.get(top(relative), ()):
                yield f"{relative}: includes {include} ({top(relative)}/ may not include {top(include)}/)"


def edges_between(files, source, target):
    return [f"{relative} -> {include}" for relative, includes in files.items() for include in includes
            if top(relative) == source and top(include) == target]


def kg_services_cycle(files):
    """kg/ and services/ may depend on each other in one direction only."""
    down, up = edges_between(files, "services", "kg"), edges_between(files, "kg", "services")
    if down and up:
        yield "kg/ and services/ include each other: " + "; ".join(down + up)


def main():
    files = read_includes()
    faults = list(layer_faults(files)) + list(kg_services_cycle(files))
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) point up the layers")
        return 1
    print("layers: every include points downwards")
    return 0


if __name__ == "__main__":
    sys.exit(main())
