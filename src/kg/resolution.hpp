// Entity resolution: maps each raw entity onto one row of kg_entities (creating it when nothing
// matches) through aliases, exact normalised names and, for people, the user's people records.
// Writes kg_entities and kg_entity_aliases without committing; reads people.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "kg/records.hpp"

namespace zoral::kg {

// Trimmed, lower-cased (every code point), leading "@" removed, white-space runs as one blank.
std::string normalise_text(std::string_view name);

// The Levenshtein distance between two texts over code points, or `limit` + 1 as soon as it is
// known to exceed `limit`.
std::size_t bounded_edit_distance(std::string_view a, std::string_view b, std::size_t limit);

// The live people (id and normalised name, in stored order), read on first use and then kept:
// one snapshot serves a whole item cycle.
class PeopleSnapshot {
 public:
  struct Person {
    std::string id;
    std::string normalised_name;
    std::u32string code_points;
    std::vector<std::string> words;
  };

  const std::vector<Person>& people(database::Connection& connection);

 private:
  std::optional<std::vector<Person>> people_;
};

// Resolves one raw entity and counts the mention (a new row is not counted); does not commit.
ResolvedEntity resolve_entity(database::Connection& connection, const RawEntity& raw, PeopleSnapshot& people);
// The same with a snapshot of its own.
ResolvedEntity resolve_entity(database::Connection& connection, const RawEntity& raw);

}  // namespace zoral::kg
