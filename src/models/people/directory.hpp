// Reply records of the people views: recent people with how each was last met, the unified
// search over people and Google contacts, organisation groups and a person's graph context.
// Pure records and their JSON; no database access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/people/person.hpp"

namespace zoral::models::people {

struct PersonWithInteraction {
  PersonWithContacts person;
  std::optional<std::string> interaction_context;
  std::int64_t interaction_count = 0;

  nlohmann::ordered_json to_json() const;
};

// One hit of the people search: a person of the system ("zoral") or a Google contact ("google").
struct UnifiedContact {
  std::string id;
  std::optional<std::string> name, email, company, role, photo_url;
  std::string source;
  bool is_recent = false;
  std::optional<std::string> interaction_context;
  std::optional<std::string> google_contact_id;

  nlohmann::ordered_json to_json() const;
};

struct UnifiedSearchResult {
  std::vector<UnifiedContact> recent;
  std::vector<UnifiedContact> all;

  nlohmann::ordered_json to_json() const;
};

// People who share an e-mail domain ("email") or a company name ("company").
struct OrganizationGroup {
  std::string organization;
  std::optional<std::string> entity_id;  // the graph's company entity of that name
  std::string source;
  nlohmann::ordered_json people = nlohmann::ordered_json::array();  // stored rows, each with its contacts

  nlohmann::ordered_json to_json() const;
};

struct KgThreadMembership {
  std::string id, name, status;
  double weight = 0;
};

struct KgTopic {
  std::string id, name, entity_type;
  std::int64_t evidence_count = 0;
};

struct KgRelatedPerson {
  std::string entity_id, name;
  std::int64_t evidence_count = 0;
  // The live person of the related entity, when it names one.
  std::optional<std::string> person_id, person_name, role, company;
};

// A person's place in the knowledge graph; default-constructed it is the empty form.
struct PersonKgContext {
  bool kg_active = false;
  std::optional<std::string> entity_id;
  std::vector<KgThreadMembership> threads;
  std::vector<KgTopic> topics;
  std::vector<KgRelatedPerson> related_people;
  std::int64_t content_count = 0;

  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::people
