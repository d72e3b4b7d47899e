#!/usr/bin/env python3
"""The thread-safety pass on small planted sources: locking it can follow passes, and each kind of
unguarded access to an annotated member fails it, naming the member.

Usage: check_thread_safety_test.py BUILD_DIR   (a configured build: the pass takes its flags there)
"""
import importlib.util
import pathlib
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-thread-safety.py"
module_spec = importlib.util.spec_from_file_location("check_thread_safety", SCRIPT)
check_thread_safety = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(check_thread_safety)

BUILD_DIR = None  # set from the command line

# A class in the shape of the library's: a mutex, a guarded member, a helper that needs the lock.
# Each case adds the body of `Counter::planted()`.
PLANTED = """#include <chrono>
#include <condition_variable>

#include "runtime/thread_annotations.hpp"

namespace zoral::planted {

class Counter {
 public:
  void planted();

 private:
  void bump_locked() ZORAL_REQUIRES(mutex_) { ++count_; }

  runtime::Mutex mutex_;
  std::condition_variable_any changed_;
  int count_ ZORAL_GUARDED_BY(mutex_) = 0;
};

void Counter::planted() {
%s
}

}  // namespace zoral::planted
"""

SOUND = [
    # (case, body of Counter::planted)
    ("a scoped lock", "  runtime::MutexLock lock(mutex_);\n  bump_locked();\n  ++count_;"),
    ("a lock released around a call and taken again",
     "  runtime::UniqueLock lock(mutex_);\n  ++count_;\n  lock.unlock();\n  changed_.notify_all();\n"
     "  lock.lock();\n  bump_locked();"),
    ("a wait whose predicate states the lock it runs under",
     "  runtime::UniqueLock lock(mutex_);\n"
     "  changed_.wait_for(lock, std::chrono::milliseconds(1), [this]() ZORAL_REQUIRES(mutex_) { return count_ > 0; });"),
]

UNGUARDED = [
    # (case, body of Counter::planted)
    ("a read without the lock", "  if (count_ > 1) changed_.notify_all();"),
    ("a write without the lock", "  count_ = 2;"),
    ("a helper that needs the lock called without it", "  bump_locked();"),
    ("a write after the lock was released", "  runtime::UniqueLock lock(mutex_);\n  lock.unlock();\n  ++count_;"),
    ("a write after the lock's scope ended", "  {\n    runtime::MutexLock lock(mutex_);\n  }\n  ++count_;"),
    ("a wait predicate that does not state its lock",
     "  runtime::UniqueLock lock(mutex_);\n"
     "  changed_.wait_for(lock, std::chrono::milliseconds(1), [this] { return count_ > 0; });"),
]


class CheckThreadSafety(unittest.TestCase):
    def findings(self, body):
        with tempfile.TemporaryDirectory() as scratch:
            source = pathlib.Path(scratch) / "planted.cpp"
            source.write_text(PLANTED % body)
            checked, findings = check_thread_safety.check(BUILD_DIR, 1, [source])
            self.assertEqual(checked, 1)
            return "".join(findings)

    def test_locking_the_analysis_can_follow_passes(self):
        for case, body in SOUND:
            with self.subTest(case):
                self.assertEqual(self.findings(body), "")

    def test_an_unguarded_access_fails_naming_the_member(self):
        for case, body in UNGUARDED:
            with self.subTest(case):
                findings = self.findings(body)
                self.assertIn("-Wthread-safety", findings)
                self.assertRegex(findings, r"'(count_|bump_locked)'")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    BUILD_DIR = sys.argv.pop(1)
    unittest.main()
