#!/usr/bin/env python3
"""The layer check on scratch trees: a tree that points downwards passes, and each kind of upward
include (between folders, between the parts of services/ and of sync/), a loop and a folder or part
missing from its rank table fail it, each culprit on one line of its own."""
import importlib.util
import pathlib
import shutil
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers.py"
module_spec = importlib.util.spec_from_file_location("check_layers", SCRIPT)
check_layers = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(check_layers)

# A small tree that points downwards: one file in each folder the cases use.
CLEAN_TREE = {
    "app/app.cpp": '#include "routers/notes.hpp"\n#include "sync/polling.hpp"\n',
    "routers/notes.hpp": '#include "services/content/notes.hpp"\n#include "models/note.hpp"\n',
    "sync/polling.hpp": '#include "services/content/notes.hpp"\n#include "sync/outbox.hpp"\n#include "sync/pull.hpp"\n',
    "sync/pull.hpp": '#include "sync/push_buffer.hpp"\n#include "sync/items/note.hpp"\n',
    "sync/push_buffer.cpp": '#include "sync/push_buffer.hpp"\n#include "sync/items/note.hpp"\n#include "sync/outbox.hpp"\n',
    "sync/push_buffer.hpp": '#include "sync/constants.hpp"\n',
    "sync/items/note.cpp": '#include "sync/items/note.hpp"\n#include "sync/constants.hpp"\n',
    "sync/items/note.hpp": '#include "services/index/fts.hpp"\n',
    "sync/constants.hpp": '#include "sync/outbox.hpp"\n',
    "sync/outbox.hpp": '#include "database/connection.hpp"\n',
    "services/search/query.hpp": '#include "services/people/people.hpp"\n#include "services/settings/ai_settings.hpp"\n',
    "services/people/people.hpp": '#include "services/index/fts.hpp"\n',
    "services/settings/ai_settings.hpp": '#include "database/connection.hpp"\n',
    "services/index/fts.hpp": '#include "database/connection.hpp"\n',
    "services/content/notes.hpp": '#include "sync/outbox.hpp"\n#include <vector>\n#include "../../utils/text.hpp"\n'
                                  '#include "services/people/people.hpp"\n',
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
    ("a content subsystem includes search", "services/people/people.cpp", '#include "services/search/query.hpp"\n'),
    ("the index includes a content subsystem", "services/index/fts.cpp", '#include "services/content/notes.hpp"\n'),
    ("the AI switches include search", "services/settings/ai_settings.cpp", '#include "services/search/query.hpp"\n'),
    ("a sync item includes the push buffer", "sync/items/note.cpp", '#include "sync/push_buffer.hpp"\n'),
    ("the push buffer includes the pull", "sync/push_buffer.cpp", '#include "sync/pull.hpp"\n'),
    ("sync's constants include a sync item", "sync/constants.hpp", '#include "sync/items/note.hpp"\n'),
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

    def test_a_loop_fails_with_one_line_for_its_upward_include(self):
        cases = [
            # (case, the include that closes the loop, the one line expected)
            ("between folders", {"utils/text.cpp": '#include "http/client.hpp"\n'},
             "utils/text.cpp: includes http/client.hpp (utils may not include http, above it)"),
            ("between subsystems of services", {"services/index/fts.cpp": '#include "services/search/query.hpp"\n'},
             "services/index/fts.cpp: includes services/search/query.hpp "
             "(services/index may not include services/search, above it)"),
            ("between parts of sync", {"sync/items/note.cpp": '#include "sync/pull.hpp"\n'},
             "sync/items/note.cpp: includes sync/pull.hpp (sync/items may not include sync/pull, above it)"),
        ]
        for case, planted, line in cases:
            with self.subTest(case):
                self.assertEqual(self.faults(planted), [line])

    def test_one_include_planted_in_the_real_tree_prints_one_line(self):
        planted = [
            ("services/search/query_plan.cpp", "services/ai/enrichment.hpp"),
            ("sync/items/tag.cpp", "sync/push_buffer.hpp"),
        ]
        for name, include in planted:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                src = pathlib.Path(scratch).resolve() / "src"
                shutil.copytree(SCRIPT.parent.parent / "src", src)
                with open(src / name, "a") as planted_file:
                    planted_file.write(f'#include "{include}"\n')
                faults = check_layers.check(src)
                self.assertEqual(len(faults), 1, faults)
                self.assertTrue(faults[0].startswith(f"{name}: includes {include} ("), faults)

    def test_a_folder_or_part_missing_from_its_rank_table_fails(self):
        cases = [
            ("a folder of src/", "plugins/one.cpp", "plugins/: not in the rank table of scripts/check-layers.py"),
            ("a subsystem of services/", "services/plugins/one.cpp",
             "services/plugins/: not in the rank table of services/ in scripts/check-layers.py"),
            ("a file of sync/", "sync/plugins.cpp", "sync/plugins: not in the rank table of sync/ in scripts/check-layers.py"),
        ]
        for case, name, line in cases:
            with self.subTest(case):
                self.assertIn(line, self.faults({name: '#include "utils/text.hpp"\n'}))

    def test_includes_of_files_outside_src_are_not_counted(self):
        self.assertEqual(self.faults({"utils/text.cpp": '#include "routers/gone.hpp"\n#include <asio.hpp>\n'}), [])

    def test_the_real_tree_passes(self):
        self.assertEqual(check_layers.check(SCRIPT.parent.parent.resolve() / "src"), [])


if __name__ == "__main__":
    unittest.main()
