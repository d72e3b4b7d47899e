#!/usr/bin/env python3
"""Runs clang's thread-safety analysis over the library and the two programs, syntax only, on the
compile lines of a configured build's compile database. Fails on any finding, so a member marked
ZORAL_GUARDED_BY that is touched without its mutex, or a ZORAL_REQUIRES function called without
it, stops `make test` before the build starts.

Each compile line of those targets is checked as it stands: under ZORAL_UNITY a line compiles a
batch of one folder's sources, so the headers are read once per batch rather than once per file.
Only the analysis's own warnings are on (the GCC build holds every other one), and of each line
only what shapes the code's meaning is kept: its defines, include paths, language level and the
prefix header it includes (ZORAL_PCH's third-party headers), which is precompiled here once for
each set of flags that includes it.

Usage: check-thread-safety.py BUILD_DIR [JOBS] [SOURCE...]
  BUILD_DIR  a configured build folder holding compile_commands.json (CMAKE_EXPORT_COMPILE_COMMANDS)
  JOBS       clang processes at once (default: the machine's cores)
  SOURCE     files to check instead, with the flags of the library's first compile line
"""
import concurrent.futures
import json
import os
import pathlib
import shlex
import subprocess
import sys
import tempfile
import time

CLANG = os.environ.get("CLANG", "clang++")
ANALYSIS_FLAGS = ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror"]
# The targets built from src/: the library, the MCP tool groups and the two programs.
TARGETS = ("zoral_core", "zoral_mcp_tools", "zoral-backend", "zoral-mcp-server")
KEPT_PREFIXES = ("-D", "-I", "-isystem", "-std=", "-pthread")


class CompileLine:
    """One source of the compile database and the flags that the analysis keeps from its line."""

    def __init__(self, entry):
        words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
        output = words[words.index("-o") + 1] if "-o" in words else ""
        self.target = next((name for name in TARGETS if f"CMakeFiles/{name}.dir/" in output), None)
        self.precompiled_header = "-x" in words  # CMake's precompiled header, not a source
        self.source = pathlib.Path(entry["directory"], entry["file"])
        self.flags = kept_flags(words[1:])
        self.prefix_header = words[words.index("-include") + 1] if "-include" in words else None


def kept_flags(words):
    """The flags among words that KEPT_PREFIXES names, each with its separate argument if any."""
    flags = []
    words = iter(words)
    for word in words:
        if word in ("-I", "-isystem", "-D"):
            flags += [word, next(words)]
        elif word.startswith(KEPT_PREFIXES):
            flags.append(word)
    return flags


def library_lines(build_dir):
    """The compile lines of TARGETS' sources in the build's compile database."""
    database = pathlib.Path(build_dir) / "compile_commands.json"
    if not database.is_file():
        raise SystemExit(f"{database} is missing: configure the build first")
    lines = [CompileLine(entry) for entry in json.loads(database.read_text())]
    lines = [line for line in lines if line.target and not line.precompiled_header]
    if not lines:
        raise SystemExit(f"{database} has no compile line of {', '.join(TARGETS)}")
    return lines


def check_file(flags, source):
    """clang's findings for one source: an empty string when it passes."""
    result = subprocess.run([CLANG, *ANALYSIS_FLAGS, *flags, str(source)], capture_output=True, text=True)
    return "" if result.returncode == 0 else (result.stderr or f"{source}: clang exited {result.returncode}\n")


def with_prefix_headers(jobs, folder, pool):
    """The jobs' flags (a job: flags, prefix header or None, source), each prefix header
    precompiled into `folder` on `pool` once for each distinct pair of flags and header. Stops the
    run if a header does not precompile."""
    builds = {}
    for flags, header, _ in jobs:
        if header and (tuple(flags), header) not in builds:
            output = pathlib.Path(folder, f"prefix-{len(builds)}.pch")
            command = [CLANG, "-x", "c++-header", *flags, header, "-o", str(output)]
            builds[(tuple(flags), header)] = (output, pool.submit(subprocess.run, command, capture_output=True, text=True))
    for (_, header), (_, build) in builds.items():
        if (result := build.result()).returncode != 0:
            raise SystemExit(f"{header} does not precompile:\n{result.stderr}")
    return [[*flags, "-include-pch", str(builds[(tuple(flags), header)][0])] if header else flags
            for flags, header, _ in jobs]


def check(build_dir, jobs, sources=()):
    """(sources checked, their findings): every library line, or `sources` with the library's flags
    (they include what they use, so without its prefix header)."""
    lines = library_lines(build_dir)
    jobs_to_run = ([(lines[0].flags, None, source) for source in sources]
                   or [(line.flags, line.prefix_header, line.source) for line in lines])
    with tempfile.TemporaryDirectory() as folder, concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        flags = with_prefix_headers(jobs_to_run, folder, pool)
        findings = list(pool.map(check_file, flags, [source for _, _, source in jobs_to_run]))
    return len(jobs_to_run), [text for text in findings if text]


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    jobs = int(argv[2]) if len(argv) > 2 else os.cpu_count()
    started = time.monotonic()
    checked, findings = check(argv[1], jobs, argv[3:])
    for text in findings:
        sys.stderr.write(text)
    print(f"thread-safety: {checked - len(findings)} of {checked} compile lines clean "
          f"({jobs} jobs, {time.monotonic() - started:.0f} s)")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
