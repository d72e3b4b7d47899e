// JSON of the people views' reply records, keys in reply order. Pure conversions.
#include "models/people/directory.hpp"

namespace zoral::models::people {

using nlohmann::ordered_json;

// The two interaction keys are added to the person's own object, after its existing keys, so the
// reply stays flat instead of nesting the person.
ordered_json PersonWithInteraction::to_json() const {
  ordered_json json = person.to_json();
  json["interaction_context"] = optional_json(interaction_context);
  json["interaction_count"] = interaction_count;
  return json;
}

// The optional fields are written unconditionally, so a contact has the same ten keys whichever of
// them are absent.
ordered_json UnifiedContact::to_json() const {
  return {{"id", id},
          {"name", optional_json(name)},
          {"email", optional_json(email)},
          {"company", optional_json(company)},
          {"role", optional_json(role)},
          {"photo_url", optional_json(photo_url)},
          {"source", source},
          {"is_recent", is_recent},
          {"interaction_context", optional_json(interaction_context)},
          {"google_contact_id", optional_json(google_contact_id)}};
}

// Both lists are written as they stand, with no merging: a contact held in `recent` and in `all`
// appears in both.
ordered_json UnifiedSearchResult::to_json() const { return {{"recent", records_json(recent)}, {"all", records_json(all)}}; }

// `people` already holds JSON and goes in unchanged; the shape of its rows is decided by whoever
// fills the group.
ordered_json OrganizationGroup::to_json() const {
  return {{"organization", organization}, {"entity_id", optional_json(entity_id)}, {"source", source}, {"people", people}};
}

ordered_json PersonKgContext::to_json() const {
  // Started as an explicit array because a default-constructed JSON value is null: with no threads
  // the reply then holds [] and not null. The topics and related people below start the same way.
  ordered_json threads_json = ordered_json::array();
  for (const auto& thread : threads)
    threads_json.push_back({{"id", thread.id}, {"name", thread.name}, {"status", thread.status}, {"weight", thread.weight}});
  ordered_json topics_json = ordered_json::array();
  for (const auto& topic : topics)
    topics_json.push_back({{"id", topic.id},
                           {"name", topic.name},
                           {"entity_type", topic.entity_type},
                           {"evidence_count", topic.evidence_count}});
  ordered_json people_json = ordered_json::array();
  // An entity that names no live person still gets an entry: its entity_id, name and
  // evidence_count are set, and the four person keys are written all the same.
  for (const auto& person : related_people)
    people_json.push_back({{"entity_id", person.entity_id},
                           {"name", person.name},
                           {"evidence_count", person.evidence_count},
                           {"person_id", optional_json(person.person_id)},
                           {"person_name", optional_json(person.person_name)},
                           {"role", optional_json(person.role)},
                           {"company", optional_json(person.company)}});
  // The local arrays are moved because they are not used again, which spares copying each entry. A
  // default-constructed context still answers all six keys: kg_active false, three empty arrays
  // and a content_count of 0.
  return {{"kg_active", kg_active},
          {"entity_id", optional_json(entity_id)},
          {"threads", std::move(threads_json)},
          {"topics", std::move(topics_json)},
          {"related_people", std::move(people_json)},
          {"content_count", content_count}};
}

}  // namespace zoral::models::people
