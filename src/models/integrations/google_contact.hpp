// A mirrored Google contact as the people views and linking read it: its names, work details and
// its decoded e-mail and phone lists. Pure conversion of a stored row; no database access.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/row.hpp"

namespace zoral::models::integrations {

// One entry of a stored e-mail or phone list.
struct ContactEntry {
  std::string value;  // empty when the entry has none
  std::string type;   // "other" when the entry names none
};

struct GoogleContact {
  std::string id;
  std::optional<std::string> display_name, given_name, family_name, organization, job_title, photo_url;
  // In stored order; a list that is missing, not valid JSON or not a list reads as empty.
  std::vector<ContactEntry> emails, phone_numbers;

  // Reads the columns id, display_name, given_name, family_name, organization, job_title,
  // photo_url, emails and (when selected) phone_numbers.
  static GoogleContact from_row(const database::Row& row);

  // `display_name`, else the given and family names joined by a blank and trimmed, else `fallback`.
  std::string name_or(std::string_view fallback) const;
  // The first e-mail entry's address, when it has one.
  std::optional<std::string> first_email() const;
};

}  // namespace zoral::models::integrations
