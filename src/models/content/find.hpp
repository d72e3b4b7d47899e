// Request and reply records of finds: the bodies of creating and updating (422 on bad input)
// and the Find record of a stored row. Pure conversions; no database access.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "database/row.hpp"
#include "http/validation.hpp"
#include "models/base.hpp"
#include "models/record_fields.hpp"

namespace zoral::models::content {

struct FindCreate {
  std::string name;
  std::optional<std::string> url;
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::optional<std::string> why_interesting;
  std::optional<std::string> date_added;  // YYYY-MM-DD
  std::string status = "to_try";          // not checked
  std::optional<std::string> folder_id;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("name", &FindCreate::name).optional("url", &FindCreate::url);
    in.optional("description", &FindCreate::description).optional("category", &FindCreate::category);
    in.optional("why_interesting", &FindCreate::why_interesting);
    in.optional("date_added", &FindCreate::date_added, date_rule()).optional("status", &FindCreate::status);
    in.optional("folder_id", &FindCreate::folder_id);
  }
  static FindCreate parse(const http::Json& body);
};

// Only the keys sent with a value count: a key sent as null is ignored, never a clear.
struct FindUpdate {
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::string> description;
  std::optional<std::string> summary;
  std::optional<std::string> category;
  std::optional<std::string> why_interesting;
  std::optional<std::string> status;  // not checked here; the status route checks it
  std::optional<bool> is_favorite;
  std::optional<std::string> folder_id;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.optional("name", &FindUpdate::name).optional("url", &FindUpdate::url);
    in.optional("description", &FindUpdate::description).optional("summary", &FindUpdate::summary);
    in.optional("category", &FindUpdate::category).optional("why_interesting", &FindUpdate::why_interesting);
    in.optional("status", &FindUpdate::status).optional("is_favorite", &FindUpdate::is_favorite);
    in.optional("folder_id", &FindUpdate::folder_id);
  }
  static FindUpdate parse(const http::Json& body);
};

// A stored find without its source, soft-delete, retry and sync columns.
struct Find {
  std::string id;
  std::string name;
  std::optional<std::string> url, description, summary, why_interesting, category, icon_url, screenshot_url;
  std::string status = "to_try";
  std::optional<std::string> date_added, date_tried;
  bool is_favorite = false;
  std::optional<std::string> folder_id, content;
  std::optional<utils::DateTime> extracted_at, created_at, updated_at;
  std::optional<std::string> extraction_status, og_title, og_description, og_image, source_domain, ai_title,
      ai_summary_short;

  // The columns named by fields() below, read as models::record_from_row says.
  static Find from_row(const database::Row& row);
  template <class Fields>
  void fields(Fields& out) const {
    out("id", id)("name", name)("url", url)("description", description)("summary", summary);
    out("why_interesting", why_interesting)("category", category)("icon_url", icon_url);
    out("screenshot_url", screenshot_url)("status", status)("date_added", date_added)("date_tried", date_tried);
    out("is_favorite", is_favorite)("folder_id", folder_id)("content", content)("extracted_at", extracted_at);
    out("created_at", created_at)("updated_at", updated_at)("extraction_status", extraction_status);
    out("og_title", og_title)("og_description", og_description)("og_image", og_image);
    out("source_domain", source_domain)("ai_title", ai_title)("ai_summary_short", ai_summary_short);
  }
  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::content
