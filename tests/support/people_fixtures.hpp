// Builders of the rows that people views, merging and linking read: people with contacts and
// stamps, Google accounts and contacts, and the graph's entities, aliases, edges, threads and
// content links. Plain inserts into a migrated database; no service runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"

namespace zoral::test {

struct PersonRow {
  std::string id;
  std::string name;
  std::optional<std::string> company, role, nickname;
  std::vector<std::string> emails;  // e-mail contacts in order, the first primary
  std::optional<std::string> stamp;  // last_interaction_at as SQL (e.g. "datetime('now', '-1 hour')")
  std::optional<std::string> stamp_type;
  bool is_self = false;
};

struct GoogleContactRow {
  std::string id;
  std::string connection_id = "conn-1";
  std::optional<std::string> display_name, given_name, family_name, organization, job_title, photo_url;
  std::optional<std::string> emails, phone_numbers;  // stored JSON text, as the sync writes it
};

class PeopleFixtures {
 public:
  explicit PeopleFixtures(database::Connection& connection) : connection_(connection) {}

  void person(const PersonRow& person);
  void google_connection(const std::string& id = "conn-1", bool active = true);
  void google_contact(const GoogleContactRow& contact);
  // A live note created `created_at` (stored text) that mentions `people`.
  void note(const std::string& id, const std::optional<std::string>& title, const std::string& created_at,
            const std::vector<std::string>& people);

  void entity(const std::string& id, const std::string& name, const std::string& type = "person",
              const std::optional<std::string>& person_id = std::nullopt, int mention_count = 1);
  void alias(const std::string& entity_id, const std::string& alias, const std::string& alias_type = "name");
  void edge(const std::string& source, const std::string& target, int evidence_count, double strength = 1.0,
            const std::string& last_seen_at = "2026-01-01 00:00:00");
  void thread(const std::string& id, const std::string& name, const std::string& status = "active");
  void thread_member(const std::string& thread_id, const std::string& entity_id, double weight = 1.0);
  void content_link(const std::string& entity_id, const std::string& content_type, const std::string& content_id,
                    const std::string& relationship = "mentions");

 private:
  database::Connection& connection_;
};

}  // namespace zoral::test
