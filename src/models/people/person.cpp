// Parsing of person bodies and the JSON of stored people and contacts.
// Pure conversions; no database access.
#include "models/people/person.hpp"

#include "models/record_fields.hpp"
#include "models/reply_fields.hpp"

namespace zoral::models::people {
namespace {

using http::BodyReader;
using http::Json;
using http::ValidationIssue;
using nlohmann::ordered_json;

// The rule is built on the first call and shared afterwards, so its message and schema are made
// once. The match is exact: "Email" is refused with "Input should be 'email', 'phone' or 'other'".
const TextRule& contact_type_rule() {
  static const TextRule rule = choice_rule({"email", "phone", "other"});
  return rule;
}

// Each item gets a reader of its own, so its problems can be moved under its place in the list;
// for the third item the prefix is ["body", "contacts", 2]. A refused field falls back to "" or
// false, so the returned contact means something only if `issues` stays empty.
PersonContactCreate parse_contact(const Json& item, std::size_t index, std::vector<ValidationIssue>& issues) {
  BodyReader reader(item);
  PersonContactCreate contact;
  contact.contact_type =
      apply_rule(reader, "contact_type", reader.required<std::string>("contact_type"), contact_type_rule())
          .value_or("");
  contact.contact_label = reader.optional<std::string>("contact_label");
  contact.contact_value = reader.required<std::string>("contact_value").value_or("");
  contact.is_primary = reader.optional<bool>("is_primary").value_or(false);
  // issues_under returns the item's problems instead of throwing, so the items after a bad one are
  // still checked and reported in the same reply.
  auto found = issues_under(reader, Json::array({"body", "contacts", index}));
  issues.insert(issues.end(), found.begin(), found.end());
  return contact;
}

// The `contacts` list of a body; nothing when it is absent or null.
std::optional<std::vector<PersonContactCreate>> parse_contacts(BodyReader& reader,
                                                               std::vector<ValidationIssue>& issues) {
  auto items = reader.optional<Json>("contacts");
  // Null counts as absent here, while an empty array passes on and yields an empty list.
  // PersonUpdate depends on that difference.
  if (!items) return std::nullopt;
  if (!items->is_array()) {
    // A wrong type is a problem of the body's own field, so it goes to `reader` and not to the
    // list of item problems.
    reader.add_issue("contacts", "Input should be a valid list", "list_type");
    return std::nullopt;
  }
  std::vector<PersonContactCreate> contacts;
  // A contact is pushed even when it was refused, which is harmless because both callers end with
  // finish_with, and that throws once `issues` holds anything.
  for (std::size_t i = 0; i < items->size(); ++i) contacts.push_back(parse_contact((*items)[i], i, issues));
  return contacts;
}

}  // namespace

// Reads every field before failing, so one 422 names all the problems of the body and its contacts
// together.
PersonCreate PersonCreate::parse(const Json& body) {
  BodyReader reader(body);
  std::vector<ValidationIssue> contact_issues;
  PersonCreate person;
  person.name = reader.required<std::string>("name").value_or("");
  // The slot in `texts` and the name in kProfileTextFields share the index; from_row and to_json
  // rely on the same pairing.
  for (std::size_t i = 0; i < kProfileTextFields.size(); ++i)
    person.texts[i] = reader.optional<std::string>(kProfileTextFields[i]);
  person.birthday = apply_rule(reader, "birthday", reader.optional<std::string>("birthday"), date_rule());
  person.contacts = parse_contacts(reader, contact_issues).value_or(std::vector<PersonContactCreate>{});
  // This has to come before the return: until it has passed, "" in `name` may stand for a missing
  // or refused value.
  finish_with(reader, std::move(contact_issues));
  return person;
}

// Unlike PersonCreate::parse, this reads utils::Field values, which keep an absent key apart from
// a null one. apply_rule hands back a field without a value as it came, so a null birthday skips
// the date check.
PersonUpdate PersonUpdate::parse(const Json& body) {
  BodyReader reader(body);
  std::vector<ValidationIssue> contact_issues;
  PersonUpdate update;
  update.name = non_null_field<std::string>(reader, "name");
  for (std::size_t i = 0; i < kProfileTextFields.size(); ++i)
    update.texts[i] = reader.field<std::string>(kProfileTextFields[i]);
  update.birthday = apply_rule(reader, "birthday", reader.field<std::string>("birthday"), date_rule());
  // The optional is kept as it is: nothing leaves the stored contacts alone, whereas [] arrives as
  // an empty list.
  update.contacts = parse_contacts(reader, contact_issues);
  finish_with(reader, std::move(contact_issues));
  return update;
}

bool PersonUpdate::names_indexed_field() const {
  if (name.present()) return true;
  for (std::size_t i = 0; i < kProfileTextFields.size(); ++i) {
    const auto field = kProfileTextFields[i];
    // Fields are matched by name, not by position, so reordering kProfileTextFields changes
    // nothing here. An update with only "role" answers true, one with only "website_url" false.
    if (texts[i].present() && (field == "nickname" || field == "company" || field == "role" || field == "notes"))
      return true;
  }
  return false;
}

bool PersonUpdate::empty() const {
  // `contacts` is tested for being set, not for holding items, so a body of {"contacts": []} is
  // not an empty update.
  if (name.present() || birthday.present() || contacts) return false;
  for (const auto& text : texts)
    if (text.present()) return false;
  return true;
}

std::optional<std::string> PersonUpdate::sent_notes() const {
  // The slot is found by name; the return after the loop is reached only if kProfileTextFields has
  // no "notes".
  for (std::size_t i = 0; i < kProfileTextFields.size(); ++i)
    if (kProfileTextFields[i] == "notes") return texts[i].value_or_none();
  return std::nullopt;
}

PersonContact PersonContact::from_row(const database::Row& row) {
  PersonContact contact;
  contact.base = BaseDBModel::from_row(row);
  // The values fill PersonContactCreate in the order of its members. Swapping type and value would
  // still compile, since both are texts.
  contact.fields = {row["contact_type"].as_text(), row["contact_label"].as_optional_text(),
                    row["contact_value"].as_text(), flag_column(row, "is_primary")};
  contact.person_id = row["person_id"].as_text();
  return contact;
}

ordered_json PersonContact::to_json() const {
  // ordered_json keeps insertion order, so the base keys come first and the assignments below set
  // the reply's order.
  ordered_json json = base.to_json();
  json["contact_type"] = fields.contact_type;
  json["contact_label"] = optional_json(fields.contact_label);
  json["contact_value"] = fields.contact_value;
  json["is_primary"] = fields.is_primary;
  json["person_id"] = person_id;
  return json;
}

Person Person::from_row(const database::Row& row) {
  Person person;
  person.base = BaseDBModel::from_row(row);
  person.name = row["name"].as_text();
  // The profile fields double as column names, so a name added to kProfileTextFields must also be
  // a column of the row.
  for (std::size_t i = 0; i < kProfileTextFields.size(); ++i)
    person.texts[i] = row[kProfileTextFields[i]].as_optional_text();
  person.birthday = row["birthday"].as_optional_text();
  person.last_contacted_at = datetime_column(row, "last_contacted_at");
  person.is_archived = flag_column(row, "is_archived");
  person.is_deleted = flag_column(row, "is_deleted");
  person.deleted_at = datetime_column(row, "deleted_at");
  person.linked_google_contact_id = row["linked_google_contact_id"].as_optional_text();
  person.photo_url = row["photo_url"].as_optional_text();
  person.last_interaction_at = datetime_column(row, "last_interaction_at");
  person.last_interaction_type = row["last_interaction_type"].as_optional_text();
  person.is_self = flag_column(row, "is_self");
  return person;
}

ordered_json Person::to_json() const {
  ordered_json json = base.to_json();
  json["name"] = name;
  // These keys follow the order of kProfileTextFields, so reordering that array reorders the reply
  // as well.
  for (std::size_t i = 0; i < kProfileTextFields.size(); ++i)
    json[std::string(kProfileTextFields[i])] = optional_json(texts[i]);
  json["birthday"] = optional_json(birthday);
  json["last_contacted_at"] = datetime_json(last_contacted_at);
  json["is_archived"] = is_archived;
  json["is_deleted"] = is_deleted;
  json["deleted_at"] = datetime_json(deleted_at);
  json["linked_google_contact_id"] = optional_json(linked_google_contact_id);
  json["photo_url"] = optional_json(photo_url);
  json["last_interaction_at"] = datetime_json(last_interaction_at);
  json["last_interaction_type"] = optional_json(last_interaction_type);
  json["is_self"] = is_self;
  return json;
}

ordered_json PersonWithContacts::to_json() const {
  ordered_json json = person.to_json();
  json["contacts"] = records_json(contacts);
  return json;
}

// The keys come from the record's own fields() list, so a field added there appears here without
// further change.
ordered_json PersonSummary::to_json() const { return record_tree(*this); }

}  // namespace zoral::models::people
