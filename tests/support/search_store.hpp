// A migrated database with small helpers that store searchable items (notes, reads, folders,
// tags, AI tags, people) and keep their full-text rows in step, for the search tests.
#pragma once

#include <string>
#include <vector>

#include "models/search/search.hpp"
#include "support/migrated_db.hpp"

namespace zoral::test {

class SearchStore {
 public:
  // `day` is YYYY-MM-DD; the note's timestamp is 09:00 UTC of that day.
  void note(const std::string& id, const std::string& text, const std::string& day, const char* folder_id = nullptr,
            const char* title = nullptr);
  void read(const std::string& id, const std::string& title, const std::string& day, const char* domain = nullptr,
            const char* folder_id = nullptr);
  void person(const std::string& id, const std::string& name);
  void folder(const std::string& id, const std::string& name, const std::string& type = "note");
  void tag(const std::string& type, const std::string& id, const std::string& name);
  // The enrichment table as it is laid out, created on first use.
  void ai_tag(const std::string& type, const std::string& id, const std::string& tag);

  static std::vector<std::string> ids(const std::vector<models::search::SearchResultItem>& items);

  MigratedDatabase db;
};

}  // namespace zoral::test
