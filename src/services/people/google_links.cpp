// Google-contact links: each call is one write transaction holding its push and its index resync.
// Addresses are compared ignoring ASCII case, as everywhere people are matched by e-mail.
#include "services/people/google_links.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "models/integrations/google_contact.hpp"
#include "utils/text.hpp"
#include "services/index/fts.hpp"
#include "services/people/people.hpp"
#include "sync/outbox.hpp"
#include "utils/ids.hpp"

namespace zoral::services::people {
namespace {

using database::Connection;
using database::Transaction;
using models::people::PersonContactCreate;
using models::integrations::ContactEntry;
using models::integrations::GoogleContact;


// A missing contact comes back as an empty optional, which link_google_contact turns into its own
// empty answer before any transaction opens.
std::optional<GoogleContact> read_contact(Connection& connection, const std::string& contact_id) {
  const auto row = connection.query_one("SELECT * FROM google_contacts WHERE id = ?", {contact_id});
  if (!row) return std::nullopt;
  return GoogleContact::from_row(*row);
}

// The e-mail entries with an address not among `known` (lower-cased addresses the person has),
// each stored lower-cased; the first entry is primary only for a person without any address yet.
std::vector<PersonContactCreate> new_email_contacts(const std::vector<ContactEntry>& entries,
                                                    const std::set<std::string>& known) {
  std::vector<PersonContactCreate> contacts;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    auto address = utils::lower_ascii(entry.value);
    // Both sides have to be lower-cased for this lookup to work: email_addresses lowers what it
    // puts into the set, and `address` was lowered just above. A blank entry is dropped here too.
    if (address.empty() || known.contains(address)) continue;
    contacts.push_back({"email", entry.type, std::move(address), i == 0 && known.empty()});
  }
  return contacts;
}

// Used for a newly made person only; linking to an existing person adds e-mail addresses and
// leaves the phone list as it is. Numbers are stored exactly as the contact has them, and none is
// marked primary.
std::vector<PersonContactCreate> phone_contacts(const std::vector<ContactEntry>& entries) {
  std::vector<PersonContactCreate> contacts;
  for (const auto& entry : entries)
    if (!entry.value.empty()) contacts.push_back({"phone", entry.type, entry.value, false});
  return contacts;
}

// Reads the stored contacts through get_contacts and lowers them in memory, so addresses typed
// with capitals still count as known. An empty set means that the person has no e-mail contact,
// which is what lets new_email_contacts name a primary.
std::set<std::string> email_addresses(Connection& connection, const std::string& person_id) {
  std::set<std::string> addresses;
  for (const auto& contact : get_contacts(connection, person_id))
    if (contact.fields.contact_type == "email") addresses.insert(utils::lower_ascii(contact.fields.contact_value));
  return addresses;
}

// Null and the empty string both count as "no value", so a profile field that was cleared to ""
// can be filled again from a contact.
bool is_blank(const std::optional<std::string>& text) { return !text || text->empty(); }

// Sets the link and fills the person's empty photo, company and role from the contact; answers
// whether an indexed field (company, role) changed.
bool take_contact_details(Connection& connection, const models::people::Person& person, const GoogleContact& contact) {
  const auto& company = person.texts[models::people::profile_text_index("company")];
  const auto& role = person.texts[models::people::profile_text_index("role")];
  // A field is filled only when the person's side is blank and the contact's side is not. A person
  // with role "Editor" keeps it even if the contact says "Writer"; a person with a null role
  // becomes "Writer". Without the second test a blank contact field would overwrite null with ""
  // and report a change that needs no index resync.
  const bool fill_company = is_blank(company) && !is_blank(contact.organization);
  const bool fill_role = is_blank(role) && !is_blank(contact.job_title);
  const bool fill_photo = is_blank(person.photo_url) && !is_blank(contact.photo_url);
  // One fixed statement serves every combination of fills: each flag is bound just before its
  // value, and a false flag makes the CASE write the column's own value back. The order of the
  // parameters must follow the order of the CASE pairs, with the person's id last.
  connection.execute(
      "UPDATE people SET linked_google_contact_id = ?, photo_url = CASE WHEN ? THEN ? ELSE photo_url END,"
      " company = CASE WHEN ? THEN ? ELSE company END, role = CASE WHEN ? THEN ? ELSE role END WHERE id = ?",
      {contact.id, fill_photo, contact.photo_url, fill_company, contact.organization, fill_role, contact.job_title,
       person.base.id});
  // The photo is left out of the answer because it is not an indexed field; filling only the photo
  // changes the row without an index resync.
  return fill_company || fill_role;
}

std::optional<models::people::PersonWithContacts> link_to_person(Connection& connection, const GoogleContact& contact,
                                                         const std::string& person_id) {
  // Declared outside the block because it is set inside the transaction's scope. That scope ends
  // before the final read, so the person is read again after the commit.
  bool indexed_fields_changed = false;
  {
    Transaction transaction(connection);
    const auto person = get_person(connection, person_id);
    // Leaves before the first write, so an unknown or deleted person ends the transaction with
    // nothing to commit.
    if (!person) return std::nullopt;
    indexed_fields_changed = take_contact_details(connection, person->person, contact);
    // The known addresses are read inside the same transaction as the insert, so linking the same
    // contact again finds the addresses added the first time and does not add them twice.
    insert_contacts(connection, person_id, new_email_contacts(contact.emails, email_addresses(connection, person_id)));
    // The push comes after the profile and contact writes and before the commit, so the queued
    // change and the data it stands for are stored together or not at all.
    sync::push_change(connection, person_id, kPersonType, sync::OP_UPSERT);
    if (indexed_fields_changed) index::sync_fts_in_change(connection, index::sync_person_fts, person_id);
    transaction.commit();
  }
  return get_person(connection, person_id);
}

// Deleted people are skipped, so a contact whose linked person was deleted can give a new person.
// If several live people carry the link, the lowest rowid wins, which keeps the answer the same
// from call to call.
std::optional<std::string> person_linked_to(Connection& connection, const std::string& contact_id) {
  const auto row = connection.query_one(
      "SELECT id FROM people WHERE linked_google_contact_id = ? AND is_deleted = 0 ORDER BY rowid LIMIT 1", {contact_id});
  if (!row) return std::nullopt;
  return (*row)["id"].as_text();
}

// A new person from the contact, unless a live person is linked to it already (a second click
// on the same contact): that person is the answer then, and nothing is written.
models::people::PersonWithContacts person_from_contact(Connection& connection, const GoogleContact& contact) {
  std::string person_id;
  {
    Transaction transaction(connection);
    // The check shares one transaction with the insert below, so no other writer can add a linked
    // person between the two. The dereference relies on person_linked_to returning live people
    // only, the same condition get_person applies.
    if (const auto linked = person_linked_to(connection, contact.id)) return *get_person(connection, *linked);
    person_id = utils::new_id();
    // Formatted once and reused: only the fixed timestamp expression is spliced in, for both
    // created_at and updated_at, while all contact data is bound as parameters.
    static const std::string sql = fmt::format(
        "INSERT INTO people (id, name, company, role, photo_url, linked_google_contact_id, last_interaction_at,"
        " last_interaction_type, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, datetime('now'), 'manual', {0}, {0})",
        sync::kSyncedNowSql);
    connection.execute(
        sql,
        {person_id, contact.name_or("Unknown Contact"), contact.organization, contact.job_title, contact.photo_url,
         contact.id});
    // The empty set says that the new person has no address yet, so the contact's first e-mail
    // entry becomes primary if it is not blank.
    insert_contacts(connection, person_id, new_email_contacts(contact.emails, {}));
    insert_contacts(connection, person_id, phone_contacts(contact.phone_numbers));
    sync::push_change(connection, person_id, kPersonType, sync::OP_UPSERT);
    // Unconditional here, unlike in link_to_person: a new person has no index row yet, whatever
    // fields the contact filled.
    index::sync_fts_in_change(connection, index::sync_person_fts, person_id);
    transaction.commit();
  }
  return *get_person(connection, person_id);
}

}  // namespace

std::optional<models::people::PersonWithContacts> link_google_contact(Connection& connection,
                                                              const std::string& google_contact_id,
                                                              const std::optional<std::string>& person_id) {
  const auto contact = read_contact(connection, google_contact_id);
  if (!contact) return std::nullopt;
  // A given id never falls back to making a person: if link_to_person finds nobody, the caller
  // gets an empty answer.
  if (person_id) return link_to_person(connection, *contact, *person_id);
  return person_from_contact(connection, *contact);
}

std::optional<models::people::PersonWithContacts> unlink_google_contact(Connection& connection, const std::string& person_id) {
  {
    Transaction transaction(connection);
    // Checked inside the transaction and before the update, so an unknown or deleted person gets
    // neither a write nor a queued push.
    if (!get_person(connection, person_id)) return std::nullopt;
    // Only the link column is cleared. Company, role and photo taken from the contact stay, so no
    // indexed field changes and no index resync follows.
    connection.execute("UPDATE people SET linked_google_contact_id = NULL WHERE id = ?", {person_id});
    sync::push_change(connection, person_id, kPersonType, sync::OP_UPSERT);
    transaction.commit();
  }
  return get_person(connection, person_id);
}

}  // namespace zoral::services::people
