// A migrated database in a temporary data folder, made once per fuzzing process and seeded with
// a few notes, people and events, for the harnesses whose entry point reads or writes the store.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "app/app.hpp"
#include "database/connection.hpp"
#include "database/init.hpp"
#include "log/log.hpp"

namespace zoral::fuzz {

inline database::Connection& seeded_store() {
  static const auto connection = [] {
    const auto home = std::filesystem::temp_directory_path() / fmt::format("zoral-fuzz-{}", getpid());
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    database::init_db(app::migrations_folder());
    auto opened = database::get_connection();
    for (int i = 0; i < 3; ++i) {
      opened->execute("INSERT INTO notes (id, title, text, date, timestamp) VALUES (?, ?, ?, '2026-01-05', ?)",
                      {fmt::format("note-{}", i), fmt::format("Budget {}", i), "<p>Plans with Ada and Grace</p>",
                       "2026-01-05T09:00:00+00:00"});
      opened->execute("INSERT INTO people (id, name) VALUES (?, ?)",
                      {fmt::format("person-{}", i), fmt::format("Person {}", i)});
    }
    return opened;
  }();
  return *connection;
}

// The fuzzer's bytes as text.
inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace zoral::fuzz
