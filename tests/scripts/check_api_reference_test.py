#!/usr/bin/env python3
"""The API reference check's rule for descriptions, on scratch documents: a route without one
fails unless the list of still-undescribed routes holds it, and a listed route that is described
or gone fails too, so the list only shrinks."""
import importlib.util
import json
import pathlib
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-api-reference.py"
module_spec = importlib.util.spec_from_file_location("check_api_reference", SCRIPT)
check_api_reference = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(check_api_reference)

# The responses the generator writes for a described route and for one that is not.
DESCRIBED = {"200": {"description": "OK"}, "404": {"description": "Not Found"}}
UNDESCRIBED = {"2XX": {"description": "The route's reply (not described yet)"}, "default": {"description": "An error"}}


def document(routes):
    """An OpenAPI document of (method, path, described) routes."""
    paths = {}
    for method, path, described in routes:
        paths.setdefault(path, {})[method] = {"responses": DESCRIBED if described else UNDESCRIBED}
    return {"openapi": "3.1.0", "paths": paths}


class DescriptionRule(unittest.TestCase):
    CASES = [
        # (what, routes, listed, expected problems)
        ("every route described, nothing listed", [("get", "/api/a", True), ("post", "/api/a", True)], [], []),
        ("a listed route still undescribed", [("get", "/api/a", False)], ["GET /api/a"], []),
        ("a planted route without a description", [("get", "/api/a", True), ("delete", "/api/a/{id}", False)], [],
         ["DELETE /api/a/{id} has no description: give it a RouteDoc where it is registered"]),
        ("a listed route now described", [("get", "/api/a", True)], ["GET /api/a"],
         ["GET /api/a is described now: take it out of NOT_DESCRIBED_YET in check-api-reference.py"]),
        ("a listed route that is gone", [("get", "/api/a", True)], ["PUT /api/b"],
         ["PUT /api/b is described now: take it out of NOT_DESCRIBED_YET in check-api-reference.py"]),
        ("a listed rest-of-path pattern", [("get", "/api/files/{name}", False)], ["GET /api/files/{name:path}"], []),
        ("the same path with another method undescribed", [("get", "/api/a", False), ("put", "/api/a", False)],
         ["GET /api/a"], ["PUT /api/a has no description: give it a RouteDoc where it is registered"]),
    ]

    def test_each_case(self):
        for what, routes, listed, expected in self.CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                folder = pathlib.Path(scratch)
                (folder / "openapi.json").write_text(json.dumps(document(routes)), encoding="utf-8")
                check_api_reference.NOT_DESCRIBED_YET = set(listed)
                self.assertEqual(check_api_reference.description_problems(folder), expected)


if __name__ == "__main__":
    unittest.main()
