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
    "GET /api/health",
    "GET /api/integrations",
    "GET /api/integrations/configured",
    "GET /api/integrations/google/status",
    "GET /api/integrations/google/auth-url",
    "GET /api/integrations/google/callback",
    "POST /api/integrations/google/register-connection",
    "POST /api/integrations/google/disconnect",
    "GET /api/integrations/google/connections",
    "POST /api/integrations/google/connections/{connection_id}/disconnect",
    "GET /api/integrations/google/calendars",
    "PUT /api/integrations/google/calendars/{calendar_id}",
    "POST /api/integrations/google/calendars/select",
    "POST /api/integrations/google/calendars/sync-events",
    "GET /api/integrations/google/events",
    "GET /api/integrations/google/events/today",
    "GET /api/integrations/google/events/upcoming",
    "GET /api/integrations/google/events/{event_id}",
    "POST /api/integrations/google/events",
    "PUT /api/integrations/google/events/{event_id}",
    "DELETE /api/integrations/google/events/{event_id}",
    "GET /api/integrations/google/events/{event_id}/notes",
    "GET /api/integrations/google/events/{event_id}/attendees-enriched",
    "GET /api/integrations/google/events/{event_id}/meeting",
    "GET /api/integrations/google/events/{event_id}/kg-context",
    "POST /api/integrations/google/sync",
    "GET /api/integrations/google/contacts/search",
    "GET /api/integrations/google/contacts/autocomplete",
    "GET /api/integrations/sync-issues",
    "POST /api/integrations/sync-issues/{issue_id}/dismiss",
    "GET /api/backup/db-stats",
    "POST /api/import/apple-notes",
    "POST /api/import/check-imported",
    "GET /api/google-drive/check-access",
    "GET /api/google-drive/documents",
    "GET /api/google-drive/folders",
    "GET /api/google-drive/check-imported",
    "POST /api/google-drive/import",
    "POST /api/google-drive/import-with-content",
    "GET /api/granola/status",
    "GET /api/granola/meetings",
    "GET /api/granola/check-imported",
    "POST /api/granola/import",
    "GET /api/granola/notes/{note_id}/attendee-suggestions",
    "POST /api/granola/notes/{note_id}/confirm-attendees",
    "GET /api/import-tasks/active/current",
    "GET /api/import-tasks/{task_id}",
    "GET /api/kg/status",
    "POST /api/kg/dismiss-onboarding",
    "GET /api/kg/threads",
    "GET /api/kg/threads/connections",
    "GET /api/kg/threads/{thread_id}",
    "GET /api/kg/content/{content_type}/{content_id}",
    "GET /api/kg/entities",
    "GET /api/kg/entities/by-person/{person_id}",
    "GET /api/kg/entities/{entity_id}",
    "POST /api/kg/feedback",
    "POST /api/kg/rebuild",
    "POST /api/kg/reset",
    "GET /api/kg/inspector",
    "GET /api/kg/entity-annotations/{content_type}/{content_id}",
    "GET /api/kg/entity-context/{entity_id}",
    "POST /api/kg/entity-context/{entity_id}/summary",
    "GET /api/kg/debug/runner-state",
    "GET /api/kg/debug/health",
    "GET /api/kg/debug/entities",
    "GET /api/kg/debug/entities/{entity_id}",
    "GET /api/kg/debug/threads",
    "GET /api/kg/debug/threads/{thread_id}",
    "GET /api/kg/debug/cooccurrence-graph",
    "GET /api/kg/debug/content-entities",
    "GET /api/kg/debug/embeddings/similar",
    "GET /api/kg/debug/mega-thread-check",
    "GET /api/kg/debug/feedback",
    "GET /api/kg/debug/budget",
    "GET /api/kg/debug/processing-state",
    "POST /api/kg/debug/trigger/reembed",
    "POST /api/kg/debug/trigger/{phase}",
    "POST /api/kg/debug/leiden-rerun",
    "GET /api/actions",
    "DELETE /api/actions/{action_id}",
    "PATCH /api/actions/{action_id}/toggle",
    "GET /api/digests/unread/count",
    "GET /api/digests",
    "GET /api/digests/today",
    "GET /api/digests/{digest_id}",
    "POST /api/digests/{digest_id}/read",
    "POST /api/digests/{digest_id}/promote",
    "GET /api/ai/settings",
    "PUT /api/ai/settings",
    "POST /api/ai/enrich/note/{note_id}",
    "POST /api/ai/enrich/read/{read_id}",
    "POST /api/ai/enrich/find/{find_id}",
    "GET /api/ai/suggestions/{entity_type}/{entity_id}",
    "POST /api/ai/suggestions/{suggestion_id}/action",
    "POST /api/ai/enrich/person/{person_id}",
    "POST /api/ai/enrich/person/{person_id}/refresh",
    "POST /api/ai/enrich/event/{event_id}",
    "GET /api/ai/event/{event_id}/summary",
    "GET /api/ai/instance",
    "POST /api/ai/register",
    "GET /api/ai/usage",
    "POST /api/ai/voice/auth",
    "POST /api/ai/voice/process",
    "GET /api/ai/voice/config",
    "GET /api/ai/notifications",
    "POST /api/ai/notifications/dismiss",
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
