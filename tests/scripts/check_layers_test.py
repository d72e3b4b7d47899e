#!/usr/bin/env python3
"""The layer check on scratch trees: a tree that points downwards passes, and each kind of upward
include, a loop between folders and a folder missing from the rank table fail it."""
import importlib.util
import pathlib
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers.py"
spec = importlib.util.spec_from_file_location("check_layers", SCRIPT)
check_layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_layers)

# A small tree that points downwards: one file in each folder the cases use.
CLEAN_TREE = {
    "app/app.cpp": '#include "routers/notes.hpp"\n#include "sync/polling.hpp"\n',
    "routers/notes.hpp": '#include "services/content/notes.hpp"\n#include "models/note.hpp"\n',
    "sync/polling.hpp": '#include "services/content/notes.hpp"\n#include "sync/outbox.hpp"\n',
    "sync/outbox.hpp": '#include "database/connection.hpp"\n',
    "services/content/notes.hpp": '#include "sync/outbox.hpp"\n#include <vector>\n#include "../../utils/text.hpp"\n',
    "models/note.hpp": '#include <utils/text.hpp>\n',
    "extractor/article.hpp": '#include "http/client.hpp"\n',
    "database/connection.hpp": '#include "utils/text.hpp"\n#include <sqlite3.h>\n',
    "http/client.hpp": '#include "utils/text.hpp"\n',
    "utils/text.hpp": "#include <string>\n",
}

UPWARD = [
    # (case, file, its text)
    ("services include routers", "services/content/notes.cpp", '#include "routers/notes.hpp"\n'),
    ("utils include services", "utils/text.cpp", '#include "services/content/notes.hpp"\n'),
    ("http includes routers", "http/client.cpp", '#include "routers/notes.hpp"\n'),
    ("extractor includes services", "extractor/article.cpp", '#include "services/content/notes.hpp"\n'),
    ("sync includes routers", "sync/polling.cpp", '#include "routers/notes.hpp"\n'),
    ("models include app", "models/note.cpp", '#include "app/app.cpp"\n'),
    ("routers include app", "routers/notes.cpp", '#include "app/app.cpp"\n'),
    ("services include sync beyond its outbox", "services/content/push.cpp", '#include "sync/polling.hpp"\n'),
    ("the outbox includes services", "sync/outbox.cpp", '#include "services/content/notes.hpp"\n'),
    ("the outbox includes the rest of sync", "sync/outbox.cpp", '#include "sync/polling.hpp"\n'),
    ("a relative include", "utils/text.cpp", '#include "../services/content/notes.hpp"\n'),
    ("an angle-bracket include", "models/note.cpp", "#include <services/content/notes.hpp>\n"),
    ("an include with spaces", "database/connection.cpp", '  #  include   "models/note.hpp"\n'),
]


def write_tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class CheckLayers(unittest.TestCase):
    def faults(self, extra):
        with tempfile.TemporaryDirectory() as scratch:
            src = pathlib.Path(scratch).resolve() / "src"
            write_tree(src, {**CLEAN_TREE, **extra})
            return check_layers.check(src)

    def test_a_tree_that_points_downwards_passes(self):
        self.assertEqual(self.faults({}), [])

    def test_each_upward_include_fails(self):
        for case, name, text in UPWARD:
            with self.subTest(case):
                faults = self.faults({name: text})
                self.assertTrue(any(fault.startswith(name + ": includes") for fault in faults), faults)

    def test_a_loop_between_folders_fails_with_the_includes_behind_it(self):
        faults = self.faults({"utils/text.cpp": '#include "http/client.hpp"\n'})
        self.assertIn("loop between http, utils: http/client.hpp -> utils/text.hpp; utils/text.cpp -> http/client.hpp",
                      faults)

    def test_a_folder_missing_from_the_rank_table_fails(self):
        faults = self.faults({"plugins/one.cpp": '#include "utils/text.hpp"\n'})
        self.assertIn("plugins/: not in the rank table of scripts/check-layers.py", faults)

    def test_includes_of_files_outside_src_are_not_counted(self):
        self.assertEqual(self.faults({"utils/text.cpp": '#include "routers/gone.hpp"\n#include <asio.hpp>\n'}), [])

    def test_the_real_tree_passes(self):
        self.assertEqual(check_layers.check(SCRIPT.parent.parent.resolve() / "src"), [])


if __name__ == "__main__":
    unittest.main()
