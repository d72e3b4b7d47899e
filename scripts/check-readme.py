#!/usr/bin/env python3
"""Checks that README.md still tells the truth.

1. Its environment table names every variable that src/ reads, and no variable that src/ no
   longer mentions.
2. Its `sh` blocks, pasted in order into one shell, work: they run against a scratch folder in
   which build/release points at the given build folder, each port they set (`name=18nnn`) replaced
   by a free one, so neither a copy of the recipes that a user runs nor another check collides.

Usage: check-readme.py BUILD_DIR (the folder holding zoral-backend and tests/zoral-fake-cloud).
Exits 0 when both hold, 1 otherwise.
"""
import os
import pathlib
import re
import socket
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
RECIPE_TIMEOUT_S = 240

# A variable read: its name as the first argument of an environment lookup.
READ_PATTERN = re.compile(r'\b(?:getenv|process_env|lookup|env_?|get)\(\s*"([A-Z][A-Z0-9_]*)"')
NAME_LITERAL = re.compile(r'"([A-Z][A-Z0-9_]*)"')
SH_BLOCK = re.compile(r"^```sh\n(.*?)^```$", re.S | re.M)
# A port the recipes set: a shell variable assigned a number in the recipes' range.
PORT_SETTING = re.compile(r"\b([a-z][a-z0-9_]*)=(18\d\d\d)\b")
PORT_LITERAL = re.compile(r"\b18\d\d\d\b")


def sources():
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix in (".cpp", ".hpp"):
            yield path.read_text(encoding="utf-8")


def documented_variables(readme):
    section = readme.split("## Environment", 1)[1].split("\n## ", 1)[0]
    names = set()
    for line in section.splitlines():
        if line.startswith("| `"):
            names.update(re.findall(r"`([A-Z][A-Z0-9_]*)`", line.split("|")[1]))
    return names


def check_environment_table(readme):
    texts = list(sources())
    read = {name for text in texts for name in READ_PATTERN.findall(text)}
    mentioned = {name for text in texts for name in NAME_LITERAL.findall(text)}
    documented = documented_variables(readme)
    problems = [f"README's environment table lacks {name}, which src/ reads" for name in sorted(read - documented)]
    problems += [f"README's environment table names {name}, which src/ never mentions"
                 for name in sorted(documented - mentioned)]
    return problems


def free_ports(count):
    """Distinct loopback ports that were free a moment ago (the sockets are held until all are found)."""
    sockets = [socket.socket() for _ in range(count)]
    try:
        for probe in sockets:
            probe.bind(("127.0.0.1", 0))
        return [probe.getsockname()[1] for probe in sockets]
    finally:
        for probe in sockets:
            probe.close()


def with_free_ports(script):
    """The script with each port it sets replaced by a free one; a port written anywhere else is a
    problem, since it could not be replaced."""
    settings = PORT_SETTING.findall(script)
    replacements = dict(zip((name for name, _ in settings), free_ports(len(settings))))
    script = PORT_SETTING.sub(lambda match: f"{match[1]}={replacements[match[1]]}", script)
    fixed = sorted(set(PORT_LITERAL.findall(script)))
    problems = [f"the README's recipes use the fixed port {port}: set it once as name={port} and use $name"
                for port in fixed]
    return script, problems


def run_recipes(readme, build_dir):
    script, problems = with_free_ports("\n".join(SH_BLOCK.findall(readme)))
    if problems:
        return problems
    with tempfile.TemporaryDirectory(prefix="zoral-readme-") as scratch:
        (pathlib.Path(scratch) / "build").mkdir()
        (pathlib.Path(scratch) / "build" / "release").symlink_to(pathlib.Path(build_dir).resolve())
        # Whatever a recipe left running ends with the shell.
        prelude = "set -euo pipefail\ntrap 'kill $(jobs -p) 2>/dev/null || true' EXIT\n"
        env = {key: value for key, value in os.environ.items() if not key.startswith(("ZORAL_", "XDG_", "GOOGLE_"))}
        env["HOME"] = scratch
        try:
            result = subprocess.run(["bash", "-c", prelude + script], cwd=scratch, env=env, text=True,
                                    capture_output=True, timeout=RECIPE_TIMEOUT_S)
        except subprocess.TimeoutExpired as expired:
            return [f"the README's recipes did not finish within {RECIPE_TIMEOUT_S} s:\n{expired.stdout}{expired.stderr}"]
    if result.returncode != 0:
        return [f"the README's recipes failed with status {result.returncode}:\n{result.stdout}{result.stderr}"]
    return []


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    readme = README.read_text(encoding="utf-8")
    problems = check_environment_table(readme) + run_recipes(readme, sys.argv[1])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
