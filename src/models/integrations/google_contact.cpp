// Decoding of a stored Google contact row. Pure conversions.
#include "models/integrations/google_contact.hpp"

#include <nlohmann/json.hpp>

#include "utils/text.hpp"

namespace zoral::models::integrations {
namespace {

// Builds a GoogleContact from a stored row. The plain columns are copied as optional texts, while
// the e-mail and phone columns hold JSON text that decode_entries turns into lists, reading
// unusable data as empty values rather than throwing. name_or and first_email then work on the
// decoded members alone.
std::string text_member(const nlohmann::json& entry, const char* key) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::vector<ContactEntry> decode_entries(const database::Row& row, std::string_view column) {
  const auto* stored = row.find(column);
  if (!stored || !stored->is_text()) return {};
  // With exceptions off, broken text gives a discarded value, which is not an array and so ends at
  // the next test.
  const auto list = nlohmann::json::parse(stored->as_text(), nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return {};
  std::vector<ContactEntry> entries;
  for (const auto& entry : list) {
    if (!entry.is_object()) {
      entries.push_back({"", "other"});  // keeps the positions of the entries after it
      continue;
    }
    auto type = text_member(entry, "type");
    entries.push_back({text_member(entry, "value"), type.empty() ? "other" : std::move(type)});
  }
  return entries;
}

}  // namespace

GoogleContact GoogleContact::from_row(const database::Row& row) {
  GoogleContact contact;
  contact.id = row["id"].as_text();
  contact.display_name = row["display_name"].as_optional_text();
  contact.given_name = row["given_name"].as_optional_text();
  contact.family_name = row["family_name"].as_optional_text();
  contact.organization = row["organization"].as_optional_text();
  contact.job_title = row["job_title"].as_optional_text();
  contact.photo_url = row["photo_url"].as_optional_text();
  contact.emails = decode_entries(row, "emails");
  contact.phone_numbers = decode_entries(row, "phone_numbers");
  return contact;
}

std::string GoogleContact::name_or(std::string_view fallback) const {
  if (display_name && !display_name->empty()) return *display_name;
  // The trim covers a missing half: no given name and "Ito" gives " Ito", then "Ito". With both
  // missing, the lone blank trims to empty and the fallback is used.
  auto joined = utils::trim(given_name.value_or("") + " " + family_name.value_or(""));
  return joined.empty() ? std::string(fallback) : joined;
}

std::optional<std::string> GoogleContact::first_email() const {
  // Looks at the front entry alone; if its value is empty, a later address is not tried.
  if (emails.empty() || emails.front().value.empty()) return std::nullopt;
  return emails.front().value;
}

}  // namespace zoral::models::integrations
