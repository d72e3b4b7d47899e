// Builders of the rows the knowledge-graph runner reads: content items of every type, user and
// AI tags, suggestions, person interactions and people. Plain inserts into a migrated database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/connection.hpp"

namespace zoral::test {

class KgFixtures {
 public:
  explicit KgFixtures(database::Connection& connection) : connection_(connection) {}

  // `updated_at` as stored text; nothing leaves it to the table's trigger or default.
  void note(const std::string& id, const std::optional<std::string>& updated_at = std::nullopt,
            const std::string& text = "note text");
  void read(const std::string& id, const std::string& url = "https://example.com/a",
            const std::optional<std::string>& author = std::nullopt);
  void find(const std::string& id, const std::string& url = "https://example.com/f");
  void task(const std::string& id, const std::string& text = "a task long enough to be polled");
  void event(const std::string& id, const std::optional<std::string>& attendees = std::nullopt,
             const std::optional<std::string>& location = std::nullopt);
  void digest(const std::string& id, const std::string& status = "delivered",
              const std::string& key_topics = "[]", const std::string& sources = "[]");
  void person(const std::string& id, const std::string& name);

  void tag(const std::string& entity_type, const std::string& entity_id, const std::string& name);
  void ai_tag(const std::string& entity_type, const std::string& entity_id, const std::string& tag);
  void suggestion(const std::string& entity_type, const std::string& entity_id, const std::string& type,
                  const std::string& value, const std::optional<std::string>& created_at = std::nullopt);
  // A person interaction; `person_id` nothing for an unmatched attendee.
  void interaction(const std::string& content_type, const std::string& content_id, const std::string& name,
                   const std::optional<std::string>& person_id, const std::string& interaction_type = "mention",
                   const std::optional<std::string>& email = std::nullopt);

  // Enough content of three kinds that the graph activates.
  void activate();

 private:
  database::Connection& connection_;
  std::int64_t next_ = 0;
};

}  // namespace zoral::test
