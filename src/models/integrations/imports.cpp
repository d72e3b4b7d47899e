// Body parsing and JSON shapes of the import records. The two import bodies are read by moving
// their texts out of the parsed JSON, so a large import holds its notes once, not twice.
#include "models/integrations/imports.hpp"

#include "http/validation.hpp"
#include "models/base.hpp"
#include "models/body_fields.hpp"

namespace zoral::models::integrations {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Issues = std::vector<http::ValidationIssue>;

// Turns request bodies into records and records into replies. The two imports that carry whole
// documents take the body as an rvalue: read_list finds the list, an ItemReader checks each item
// and moves its texts out, and the problems gather in one Issues list that throw_if_any raises as
// a single error at the end. The to_json methods build objects whose keys keep the order written
// here. After such a parse the body has lost its texts, even when the parse throws.
json location(std::initializer_list<json> parts) { return json(parts); }

// The list under `key` of the body, or nothing with its problem recorded.
json* list_member(json& body, const char* key, Issues& issues) {
  if (!body.is_object()) {
    issues.push_back({location({"body"}), "Input should be a valid dictionary", "dict_type"});
    return nullptr;
  }
  const auto found = body.find(key);
  if (found == body.end()) {
    issues.push_back(http::missing_field(location({"body", key})));
    return nullptr;
  }
  // A null list is reported here too, since null is not an array; an empty list passes and gives
  // no items.
  if (!found->is_array()) {
    issues.push_back(http::type_issue<std::vector<std::string>>(location({"body", key})));
    return nullptr;
  }
  return &*found;
}

// Reads the fields of one object of a body's list, moving its texts out; problems are located
// under the list's key and the item's position.
class ItemReader {
 public:
  ItemReader(json& item, const char* list_key, std::size_t index, Issues& issues)
      : item_(item), list_key_(list_key), index_(index), issues_(issues) {
    // One issue stands for the whole item: take_text then returns empty texts without adding an
    // issue for each key.
    if (!item_.is_object())
      issues_.push_back({location({"body", list_key_, index_}), "Input should be a valid dictionary", "dict_type"});
  }

  // Moves the text out of the item, so a key can be read only once: the member stays in the JSON
  // without its contents. A missing key and a value that is not a string, null included, record an
  // issue and give an empty text; an empty string is accepted. A third note without a name is
  // located at ["body", "notes", 2, "name"].
  std::string take_text(const char* key) {
    if (!item_.is_object()) return {};
    const auto found = item_.find(key);
    if (found == item_.end()) {
      issues_.push_back(http::missing_field(location({"body", list_key_, index_, key})));
      return {};
    }
    if (!found->is_string()) {
      issues_.push_back(http::type_issue<std::string>(location({"body", list_key_, index_, key})));
      return {};
    }
    // get_ref reaches the string held in the JSON; get would copy it first and the move would save
    // nothing.
    return std::move(found->get_ref<std::string&>());
  }

 private:
  json& item_;
  const char* list_key_;
  std::size_t index_;
  Issues& issues_;
};

// The objects of the body's list under `key`, each read by `read` (ItemReader&) -> Item; every
// problem of the body is collected before one 422 is thrown.
template <class Item, class Read>
std::vector<Item> read_list(json& body, const char* key, Issues& issues, Read read) {
  std::vector<Item> items;
  if (json* list = list_member(body, key, issues)) {
    items.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      ItemReader item((*list)[i], key, i, issues);
      // An item with problems still adds a partly empty record, so that the later items are
      // checked too; the parse methods throw before such a record can leave them.
      items.push_back(read(item));
    }
  }
  return items;
}

void throw_if_any(const Issues& issues) {
  if (!issues.empty()) throw http::ValidationError(issues);
}

}  // namespace

ImportRequest ImportRequest::parse(json&& body) {
  Issues issues;
  ImportRequest request;
  // Braced initialisers run from left to right, so issues come in the order of the fields. The six
  // texts must follow the member order of AppleNoteImport, as a swap would still compile.
  request.notes = read_list<AppleNoteImport>(body, "notes", issues, [](ItemReader& item) {
    return AppleNoteImport{item.take_text("id"),            item.take_text("name"),
                           item.take_text("body"),          item.take_text("creation_date"),
                           item.take_text("modification_date"), item.take_text("folder")};
  });
  if (body.is_object()) {
    // Absent and null both keep the default of true; a number such as 0 is an issue and does not
    // count as false.
    if (const auto flag = body.find("create_folder"); flag != body.end() && !flag->is_null()) {
      if (flag->is_boolean()) request.create_folder = flag->get<bool>();
      else issues.push_back(http::type_issue<bool>(location({"body", "create_folder"})));
    }
  }
  // Comes after the flag check so that a bad note and a bad create_folder are reported together.
  throw_if_any(issues);
  return request;
}

ordered_json ImportResultItem::to_json() const {
  return {{"source_id", source_id},
          {"status", status},
          {"note_id", optional_json(note_id)},
          {"title", optional_json(title)},
          {"error", optional_json(error)}};
}

ordered_json ImportResponse::to_json() const {
  return {{"imported", imported}, {"skipped", skipped}, {"failed", failed}, {"results", records_json(results)}};
}

const TextRule& import_source_rule() {
  static const TextRule rule = choice_rule({"apple_notes", "google_docs", "granola", "notion"});
  return rule;
}

CheckImportedRequest CheckImportedRequest::parse(const json& body) { return parse_body<CheckImportedRequest>(body); }

ordered_json check_imported_json(const std::vector<std::string>& imported_ids) {
  return {{"imported_ids", imported_ids}};
}

ordered_json GoogleDriveDocument::to_json() const {
  return {{"id", id},
          {"name", name},
          {"mime_type", mime_type},
          {"created_time", created_time},
          {"modified_time", modified_time},
          {"web_view_link", web_view_link},
          {"shared", shared}};
}

ordered_json GoogleDriveListResponse::to_json() const {
  return {{"documents", records_json(documents)}, {"next_page_token", optional_json(next_page_token)}};
}

ordered_json GoogleDriveFoldersResponse::to_json() const {
  const auto folder_list = [](const std::vector<DriveFolder>& list) {
    // Starts as an array so that a response without folders gives [] and not null.
    ordered_json items = ordered_json::array();
    for (const auto& folder : list) items.push_back({{"id", folder.id}, {"name", folder.name}});
    return items;
  };
  return {{"virtual_folders", folder_list(virtual_folders)}, {"folders", folder_list(folders)}};
}

ordered_json DriveAccess::to_json() const {
  return {{"has_access", has_access}, {"scopes", scopes}, {"reason", optional_json(reason)}};
}

ImportWithContentRequest ImportWithContentRequest::parse(json&& body) {
  Issues issues;
  ImportWithContentRequest request;
  request.documents = read_list<DocumentWithContent>(body, "documents", issues, [](ItemReader& item) {
    // The keys read here are camelCase, unlike the snake_case ones that GoogleDriveDocument
    // writes.
    return DocumentWithContent{item.take_text("id"),          item.take_text("name"),
                               item.take_text("mimeType"),    item.take_text("createdTime"),
                               item.take_text("modifiedTime"), item.take_text("htmlContent")};
  });
  throw_if_any(issues);
  return request;
}

// A NULL count reads as 0 and a missing text as empty, but the id is read without a fallback.
// completed_at stays optional, so a task without one differs from a task with an empty text there.
ImportTask ImportTask::from_row(const database::Row& row) {
  const auto integer = [&row](const char* column) { return row[column].as_optional_int().value_or(0); };
  ImportTask task;
  task.id = row["id"].as_text();
  task.source = text_column(row, "source").value_or("");
  task.status = text_column(row, "status").value_or("");
  task.total_items = integer("total_items");
  task.imported_count = integer("imported_count");
  task.skipped_count = integer("skipped_count");
  task.failed_count = integer("failed_count");
  task.error_message = text_column(row, "error_message").value_or("");
  task.created_at = text_column(row, "created_at").value_or("");
  task.completed_at = text_column(row, "completed_at");
  return task;
}

ordered_json ImportTask::to_json() const {
  return {{"id", id},
          {"source", source},
          {"status", status},
          {"total_items", total_items},
          {"imported_count", imported_count},
          {"skipped_count", skipped_count},
          {"failed_count", failed_count},
          {"error_message", error_message},
          {"created_at", created_at},
          {"completed_at", optional_json(completed_at)}};
}

}  // namespace zoral::models::integrations
