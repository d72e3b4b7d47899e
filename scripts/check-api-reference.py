#!/usr/bin/env python3
"""Checks that docs/api.md and docs/openapi.json list exactly the routes the back end serves, with
the fields of the records they take and answer.

The generator (zoral-api-reference, built with the tests) writes both files from the router's own
table and the records' field lists; they must equal the committed ones, and the OpenAPI document must pass the npm validator
of tests/mcp (installed from its package-lock.json as the MCP tests install theirs). Every route must
be described: its RouteDoc names its reply and statuses.

Usage: check-api-reference.py GENERATOR [--write]   (--write puts the generated files into docs/)
Exits 0 when both hold, 1 otherwise.
"""
import difflib
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
FILES = ("api.md", "openapi.json")



def generate(generator, folder):
    subprocess.run([generator, str(folder)], check=True)


def differences(generated):
    problems = []
    for name in FILES:
        committed = DOCS / name
        old = committed.read_text(encoding="utf-8").splitlines() if committed.exists() else []
        new = (generated / name).read_text(encoding="utf-8").splitlines()
        if old != new:
            diff = list(difflib.unified_diff(old, new, f"docs/{name}", "generated", lineterm="", n=1))
            problems.append(f"docs/{name} differs from the routes and records the program serves:\n" + "\n".join(diff[:40]))
    return problems


def undescribed_routes(openapi_file):
    """The "METHOD /path" of every operation the generator marked as not described yet."""
    paths = json.loads(openapi_file.read_text(encoding="utf-8"))["paths"]
    return {f"{method.upper()} {path}" for path, operations in paths.items() for method, operation in operations.items()
            if "2XX" in operation["responses"]}


def description_problems(generated):
    """A line for each route registered without a RouteDoc."""
    return [f"{route} has no description: give it a RouteDoc where it is registered"
            for route in sorted(undescribed_routes(generated / "openapi.json"))]


def validate_openapi():
    subprocess.run(["bash", str(ROOT / "scripts" / "npm-test-deps.sh")], check=True)
    result = subprocess.run(["node", str(ROOT / "tests" / "mcp" / "validate-openapi.mjs"), str(DOCS / "openapi.json")],
                            capture_output=True, text=True)
    return [result.stderr.strip() or "the OpenAPI document is not valid"] if result.returncode else []


def main():
    args = sys.argv[1:]
    if len(args) not in (1, 2) or (len(args) == 2 and args[1] != "--write"):
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory(prefix="zoral-api-") as scratch:
        generated = pathlib.Path(scratch)
        generate(args[0], generated)
        if len(args) == 2:
            DOCS.mkdir(exist_ok=True)
            for name in FILES:
                shutil.copyfile(generated / name, DOCS / name)
        problems = differences(generated) + description_problems(generated)
    if problems:
        problems.append(f"After changing a route or a record's fields, run: python3 scripts/check-api-reference.py {args[0]} --write")
    else:
        problems = validate_openapi()
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
