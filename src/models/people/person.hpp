// Request and reply records of people and their contacts: parsing (422 on bad input) and the
// JSON of stored rows. Pure conversions; no database access.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/row.hpp"
#include "http/validation.hpp"
#include "models/base.hpp"
#include "utils/field.hpp"

namespace zoral::models::people {

// The free-text profile fields after `name`, in record order; `birthday` follows them.
inline constexpr std::array<std::string_view, 10> kProfileTextFields = {
    "nickname",     "company",        "role",          "relationship_type", "how_we_met",
    "linkedin_url", "twitter_handle", "github_handle", "website_url",       "notes"};

using ProfileTexts = std::array<std::optional<std::string>, kProfileTextFields.size()>;

// The position of `field` in kProfileTextFields; a name that is not there does not compile.
consteval std::size_t profile_text_index(std::string_view field) {
  for (std::size_t i = 0; i < kProfileTextFields.size(); ++i)
    if (kProfileTextFields[i] == field) return i;
  throw "not a profile text field";
}

struct PersonContactCreate {
  std::string contact_type;  // "email", "phone" or "other"
  std::optional<std::string> contact_label;
  std::string contact_value;
  bool is_primary = false;
};

struct PersonCreate {
  std::string name;
  ProfileTexts texts;  // by kProfileTextFields
  std::optional<std::string> birthday;
  std::vector<PersonContactCreate> contacts;

  static PersonCreate parse(const http::Json& body);
};

// Partial update: sent keys are written, a null clears the column; `name` refuses null.
struct PersonUpdate {
  utils::Field<std::string> name;
  std::array<utils::Field<std::string>, kProfileTextFields.size()> texts;  // by kProfileTextFields
  utils::Field<std::string> birthday;
  std::optional<std::vector<PersonContactCreate>> contacts;  // nothing: leave the contacts alone

  static PersonUpdate parse(const http::Json& body);
  // Whether a full-text column (name, nickname, company, role, notes) was sent.
  bool names_indexed_field() const;
  bool empty() const;
  // The `notes` key when it was sent with a text.
  std::optional<std::string> sent_notes() const;
};

struct PersonContact {
  BaseDBModel base;
  PersonContactCreate fields;
  std::string person_id;

  static PersonContact from_row(const database::Row& row);
  nlohmann::ordered_json to_json() const;
};

struct Person {
  BaseDBModel base;
  std::string name;
  ProfileTexts texts;
  std::optional<std::string> birthday;
  std::optional<utils::DateTime> last_contacted_at;
  bool is_archived = false;
  bool is_deleted = false;
  std::optional<utils::DateTime> deleted_at;
  std::optional<std::string> linked_google_contact_id;
  std::optional<std::string> photo_url;
  std::optional<utils::DateTime> last_interaction_at;
  std::optional<std::string> last_interaction_type;
  bool is_self = false;

  static Person from_row(const database::Row& row);
  nlohmann::ordered_json to_json() const;
};

struct PersonWithContacts {
  Person person;
  std::vector<PersonContact> contacts;

  nlohmann::ordered_json to_json() const;
};

// The minimal person of a note's mention list.
struct PersonSummary {
  std::string id;
  std::string name;

  template <class Fields>
  void fields(Fields& out) const {
    out("id", id)("name", name);
  }
  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::people
