#!/usr/bin/env python3
"""The API reference check's rule for descriptions, on scratch documents: every route is
described, so a route registered without its RouteDoc fails, named by method and path."""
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
        # (what, routes, expected problems)
        ("every route described", [("get", "/api/a", True), ("post", "/api/a", True)], []),
        ("a planted route without a description", [("get", "/api/a", True), ("delete", "/api/a/{id}", False)],
         ["DELETE /api/a/{id} has no description: give it a RouteDoc where it is registered"]),
        ("one method of a path undescribed", [("get", "/api/a", True), ("put", "/api/a", False)],
         ["PUT /api/a has no description: give it a RouteDoc where it is registered"]),
        ("each undescribed route named, in order", [("post", "/api/b", False), ("get", "/api/a", False)],
         ["GET /api/a has no description: give it a RouteDoc where it is registered",
          "POST /api/b has no description: give it a RouteDoc where it is registered"]),
    ]

    def test_each_case(self):
        for what, routes, expected in self.CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                folder = pathlib.Path(scratch)
                (folder / "openapi.json").write_text(json.dumps(document(routes)), encoding="utf-8")
                self.assertEqual(check_api_reference.description_problems(folder), expected)


if __name__ == "__main__":
    unittest.main()
