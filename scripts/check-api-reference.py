#!/usr/bin/env python3
"""Checks that docs/api.md and docs/openapi.json list exactly the routes the back end serves, with
the fields of the records they take and answer.

The generator (zoral-api-reference, built with the tests) writes both files from the router's own
table and the records' field lists; they must equal the committed ones, and the OpenAPI document must pass the npm validator
of tests/mcp (installed from its package-lock.json as the MCP tests install theirs). Every route must
be described (its RouteDoc names its reply and statuses), but for those still listed in
NOT_DESCRIBED_YET; a listed route that gains its description must leave the list, so it only shrinks.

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

# The routes registered without a RouteDoc, in the reference's order. Nothing may join this list.
NOT_DESCRIBED_YET = {
    "GET /api/people/recent",
    "GET /api/people/by-organization",
    "GET /api/people/search",
    "GET /api/people/feature-status",
    "POST /api/people/feature-status/dismiss-onboarding",
    "GET /api/people/by-email",
    "POST /api/people/link-google/{google_contact_id}",
    "DELETE /api/people/{person_id}/google-link",
    "GET /api/people/{person_id}/interactions",
    "GET /api/people/{person_id}/interaction-context",
    "GET /api/people/{person_id}/summary",
    "GET /api/people/{person_id}/kg-context",
    "GET /api/people",
    "GET /api/people/self",
    "GET /api/people/{person_id}",
    "POST /api/people",
    "PUT /api/people/{person_id}",
    "DELETE /api/people/{person_id}",
    "GET /api/settings",
    "POST /api/settings/rebuild-fts",
    "GET /api/settings/{key}",
    "PUT /api/settings/{key}",
    "GET /api/search/suggestions",
    "GET /api/search",
    "POST /api/uploads/image",
    "GET /api/uploads/images/{filename:path}",
    "POST /api/webhooks/google/calendar",
    "POST /api/webhooks/google/calendar/verify",
    "GET /api/webhooks/status",
    "GET /api/meetings",
    "GET /api/meetings/config",
    "GET /api/meetings/rules",
    "DELETE /api/meetings/rules/{rule_id}",
    "POST /api/meetings/voice/auth",
    "GET /api/meetings/{meeting_id}",
    "POST /api/meetings",
    "PUT /api/meetings/{meeting_id}",
    "POST /api/meetings/{meeting_id}/complete",
    "DELETE /api/meetings/{meeting_id}",
    "POST /api/meetings/{meeting_id}/process",
    "GET /api/meetings/{meeting_id}/status",
    "POST /api/meetings/{meeting_id}/reprocess",
    "PUT /api/meetings/{meeting_id}/speakers/{speaker_label}",
    "GET /api/meetings/{meeting_id}/suggestions",
    "POST /api/meetings/{meeting_id}/suggestions/{suggestion_id}/respond",
    "GET /api/sync/devices",
    "DELETE /api/sync/devices/{device_id}",
    "GET /api/sync/pending/count",
    "GET /api/sync/count",
    "GET /api/sync/extracting-count",
    "POST /api/sync/process-extractions",
    "POST /api/sync/execute",
    "POST /api/sync-v2/register",
    "GET /api/sync-v2/status",
    "POST /api/sync-v2/link-code",
    "GET /api/sync-v2/devices",
    "POST /api/sync-v2/devices/{device_id}/revoke",
    "POST /api/sync-v2/deregister",
    "GET /api/sync-v2/recovery-status",
    "POST /api/sync-v2/recover/regenerate",
    "POST /api/sync-v2/recover/reset",
    "POST /api/sync-v2/bootstrap/generate",
    "GET /api/sync-v2/bootstrap/status",
    "GET /api/onboarding/state",
    "PUT /api/onboarding/state",
    "POST /api/onboarding/event",
    "GET /api/onboarding/should-show-explainer/{explainer}",
    "POST /api/onboarding/increment-items-count",
    "POST /api/onboarding/stop-calendar-prompt",
    "POST /api/onboarding/stop-recording-prompt",
    "POST /api/onboarding/seed-preview-items",
    "POST /api/onboarding/clear-preview-items",
    "GET /api/onboarding/preview-status",
    "GET /api/onboarding/preview-items",
    "GET /api/updates/tauri-check",
    "GET /api/mcp/status",
    "GET /api/mcp/config",
    "POST /api/mcp/record-usage",
    "GET /api/mcp/discovery-eligible",
    "POST /api/mcp/dismiss-discovery",
    "GET /api/mcp/claude-desktop-status",
    "POST /api/mcp/configure-claude-desktop",
    "DELETE /api/mcp/configure-claude-desktop",
    "GET /api/mcp/connections",
    "GET /api/mcp/connections/{connection_id}",
    "POST /api/mcp/connections",
    "PUT /api/mcp/connections/{connection_id}/permissions",
    "DELETE /api/mcp/connections/{connection_id}",
}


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
    undescribed = undescribed_routes(generated / "openapi.json")
    # The list names patterns as registered; OpenAPI writes {name:path} as {name}.
    listed = {route.replace(":path}", "}") for route in NOT_DESCRIBED_YET}
    problems = [f"{route} has no description: give it a RouteDoc where it is registered"
                for route in sorted(undescribed - listed)]
    problems += [f"{route} is described now: take it out of NOT_DESCRIBED_YET in {pathlib.Path(__file__).name}"
                 for route in sorted(listed - undescribed)]
    return problems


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
