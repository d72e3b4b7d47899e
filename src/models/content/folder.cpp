// Parsing of folder bodies and the JSON of stored folders.
// Pure conversions; no database access.
#include "models/content/folder.hpp"

#include "models/body_fields.hpp"
#include "models/reply_fields.hpp"

namespace zoral::models::content {
namespace {

// Turns folder bodies into records by the keys and rules of each record's body_fields(), and
// stored folders into JSON by their fields(). FolderCounts is built by hand instead, because its
// inner keys are folder ids, known only from the data.
constexpr std::size_t kMaxFolderNameLength = 100;

}  // namespace

const TextRule& folder_name_rule() {
  static const TextRule rule = length_rule(1, kMaxFolderNameLength);
  return rule;
}

FolderCreate FolderCreate::parse(const http::Json& body) { return parse_body<FolderCreate>(body); }

FolderUpdate FolderUpdate::parse(const http::Json& body) { return parse_body<FolderUpdate>(body); }

FolderReorder FolderReorder::parse(const http::Json& body) { return parse_body<FolderReorder>(body); }

MoveToFolder MoveToFolder::parse(const http::Json& body) { return parse_body<MoveToFolder>(body); }

Folder Folder::from_row(const database::Row& row) { return record_from_row<Folder>(row); }

nlohmann::ordered_json Folder::to_json() const { return record_tree(*this); }

nlohmann::ordered_json FolderWithCount::to_json() const { return record_tree(*this); }

nlohmann::ordered_json FolderCounts::to_json() const {
  // Starts as an object so that no folders gives {}; a default-constructed value would be written
  // as null.
  nlohmann::ordered_json by_folder = nlohmann::ordered_json::object();
  // The map is sorted by id and ordered_json keeps insertion order, so the ids come out sorted.
  for (const auto& [folder_id, count] : folders) by_folder[folder_id] = count;
  return {{"all", all}, {"folders", std::move(by_folder)}};
}

}  // namespace zoral::models::content
