// The full-text upkeep of the content tables as the layers between database and services reach
// it: device sync's apply keeps the indexes current inside its own transaction without depending
// on the search service, which provides the upkeep; each program installs it at its start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "database/connection.hpp"

namespace zoral::database {

class FullTextUpkeep {
 public:
  virtual ~FullTextUpkeep() = default;
  // Brings the index row of the `content_table` row with this id up to date, inside the caller's
  // transaction when one is open. Throws std::invalid_argument for a table without an index.
  virtual void resync(Connection& connection, std::string_view content_table, const std::string& id) const = 0;
  // Removes the index row at this rowid of `content_table`; commits nothing.
  virtual void remove(Connection& connection, std::string_view content_table, std::int64_t rowid) const = 0;
};

// Makes `upkeep` the one that full_text_upkeep answers (it must outlive every use).
void install_full_text_upkeep(const FullTextUpkeep& upkeep);

// The installed upkeep; throws std::logic_error when none was installed.
const FullTextUpkeep& full_text_upkeep();

}  // namespace zoral::database
