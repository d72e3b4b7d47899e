// Helpers that benchmarks use to place and fill the stores they generate: the home folder this
// process resolves its paths in, and rows inserted in bulk. Bench programs only.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace zoral::bench {

// Points HOME and the XDG data, config and cache folders into `home` (its data/, config/ and
// cache/), so that every path this process resolves from then on (the store, the installation's
// files) lies inside it, never in the user's own. Call before anything resolves a path: the
// store's path is resolved once per process. Neither creates nor empties the folder.
inline void use_home(const std::filesystem::path& home) {
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
}

// This run's own empty home folder for `name`'s benchmark, <temp>/zoral-<name>-bench-<pid>,
// created (whatever an earlier run of the same process id left there is removed first).
inline std::filesystem::path fresh_home(std::string_view name) {
  const auto home = std::filesystem::temp_directory_path() / fmt::format("zoral-{}-bench-{}", name, getpid());
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  return home;
}

// Runs the insert `sql` `count` times, `bind` setting the parameters of row i.
inline void insert_rows(SQLite::Database& db, const std::string& sql, int count,
                        const std::function<void(SQLite::Statement&, int)>& bind) {
  SQLite::Statement statement(db, sql);
  for (int i = 0; i < count; ++i) {
    bind(statement, i);
    statement.exec();
    statement.reset();
  }
}

}  // namespace zoral::bench
