// The person format: one row of people with its tags, one email and one phone of people_contacts,
// the linked Google contact's resource name, and the people merged into this one.
#include "sync/items/person.hpp"

#include "models/content_types.hpp"
#include "services/index/fts.hpp"
#include "services/people/merging.hpp"
#include "sync/items/note.hpp"
#include "sync/items/tag.hpp"
#include "utils/ids.hpp"

namespace zoral::sync::items {
namespace {

namespace types = models::content_types;

using database::Connection;

const Upsert kPersonUpsert{UpsertShape{
    types::person.table, {{"name", "''"}, {"company"}, {"role"}, {"notes"}, {"created_at"}, {"updated_at"}},
    types::person.soft_delete}};

// Per kind, the first value, replaced by every later one marked primary.
struct ChosenContacts {
  std::optional<std::string> email, phone;

  void offer(std::string_view kind, std::string_view value, bool is_primary) {
    auto& chosen = kind == "email" ? email : phone;
    if (!chosen || is_primary) chosen = std::string(value);
  }
};

ChosenContacts chosen_contacts(Connection& connection, const std::string& person_id) {
  ChosenContacts chosen;
  connection.for_each_row(
      "SELECT contact_type, contact_value, is_primary FROM people_contacts"
      " WHERE person_id = ? AND contact_type IN ('email', 'phone') ORDER BY rowid",
      {person_id}, [&](const database::RowView& row) { chosen.offer(row.text(0), row.text(1), row.integer(2) != 0); });
  return chosen;
}

Blob google_contact_ids(Connection& connection, const std::string& person_id) {
  Blob ids = Blob::object();
  const auto contact = connection.query_one(
      "SELECT google_resource_name FROM google_contacts WHERE linked_person_id = ? ORDER BY rowid LIMIT 1",
      {person_id});
  if (contact) ids["google_contacts"] = (*contact)["google_resource_name"].as_text();
  return ids;
}

// The value becomes the one primary contact of its kind, added when the person lacks it.
void set_primary_contact(Connection& connection, const std::string& person_id, std::string_view kind,
                         const database::Value& value) {
  if (!value.is_text() || value.as_text().empty()) return;
  connection.execute("UPDATE people_contacts SET is_primary = 0 WHERE person_id = ? AND contact_type = ? AND is_primary <> 0",
                     {person_id, kind});
  const int marked = connection.execute(
      "UPDATE people_contacts SET is_primary = 1 WHERE rowid = (SELECT rowid FROM people_contacts"
      " WHERE person_id = ? AND contact_type = ? AND contact_value = ? ORDER BY rowid LIMIT 1)",
      {person_id, kind, value});
  if (marked == 0)
    connection.execute(
        "INSERT INTO people_contacts (id, person_id, contact_type, contact_value, is_primary) VALUES (?, ?, ?, ?, 1)",
        {utils::new_id(), person_id, kind, value});
}

// A merge into this person made on another device, taken in once: what points at the merged-away
// person here follows it, and so do the mentions waiting for that person, who is not to arrive.
void take_in_merge_of(Connection& connection, const std::string& person_id, const std::string& source_id) {
  if (services::people::take_in_merge(connection, person_id, source_id))
    _redirect_waiting_mentions(connection, source_id, services::people::merged_person_id(connection, source_id));
}

}  // namespace

Blob serialize_person(Connection& connection, const database::Row& row) {
  const std::string& id = row["id"].as_text();
  const ChosenContacts contacts = chosen_contacts(connection, id);
  Blob blob = {{"content_id", id},
               {"name", text_or(row, "name")},
               {"email", contacts.email.value_or("")},
               {"phone", contacts.phone.value_or("")},
               {"company", nullable_text(row, "company")},
               {"role", nullable_text(row, "role")},
               {"notes", nullable_text(row, "notes")},
               {"avatar_url", ""},
               {"external_ids", google_contact_ids(connection, id)},
               {"merged_people", services::people::people_merged_into(connection, id)},
               {"tags", _get_entity_tag_names(connection, id, types::person.name)},
               {"source", "manual"}};
  end_tagged_blob(connection, blob, row, types::person.name);
  return blob;
}

void deserialize_person(Connection& connection, const std::string& id, const Blob& blob) {
  const BlobFields fields(blob, "person blob");
  const NamedValues row = {{"name", fields.text("name")},
                           {"company", fields.text("company")},
                           {"role", fields.text("role")},
                           {"notes", fields.text("notes")},
                           {"created_at", fields.time("created_at")},
                           {"updated_at", fields.time("updated_at")}};
  const database::Value email = fields.text("email");
  const database::Value phone = fields.text("phone");
  const ItemTags tags = read_item_tags(connection, fields, id, types::person.name);
  const std::vector<std::string> merged_people = fields.strings("merged_people");

  kPersonUpsert.run(connection, id, row);
  // Before the contacts: the merged-away person's contacts join this person's, and the blob's
  // email and phone then stay the primary ones.
  for (const auto& source_id : merged_people) take_in_merge_of(connection, id, source_id);
  set_primary_contact(connection, id, "email", email);
  set_primary_contact(connection, id, "phone", phone);
  _resolve_tags(connection, id, types::person.name, tags);
  _link_waiting_mentions(connection, id);
  services::index::sync_person_fts(connection, id);
}

void delete_person(Connection& connection, const std::string& id) { soft_delete_indexed(connection, types::person.table, id); }

}  // namespace zoral::sync::items
