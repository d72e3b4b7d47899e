// Helpers that benchmarks use to fill the stores they generate. Bench programs only.
#pragma once

#include <functional>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

namespace zoral::bench {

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
