// The records of the browser extension's inbox: one inbox item as received from the cloud
// service, checked by kind; the result of one inbox sync; the body of a link-code request.
// Parsing and shaping only; no database or network access.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "models/record_fields.hpp"

namespace zoral::models::inbox {

// Longest inbox URL stored, in characters; a longer one is a broken item.
inline constexpr std::size_t kMaxInboxUrlLength = 8000;

// An inbox item whose members have the wrong kinds: counted as an error, never stored or confirmed.
class InvalidInboxItem : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One element of an inbox page's `items`. Texts of `item_data` that are absent or null are
// nothing; any other kind than text is an InvalidInboxItem.
struct InboxItem {
  std::string id;         // the cloud service's id, never empty
  std::string item_type;  // "read", "find", or anything else ("" when not text)
  // Only an http or https URL with a host; another scheme counts as no URL.
  std::optional<std::string> url;
  std::optional<std::string> title, name, note, description, domain;
  std::optional<std::string> saved_at;  // client_created_at, else source_created_at
  std::string source;                   // "browser_extension" when absent or empty

  bool is_read() const { return item_type == "read"; }

  static InboxItem parse(const nlohmann::ordered_json& item);
};

// What one inbox sync did: what sync_pending_items returns and POST /api/sync/execute answers.
struct SyncResult {
  int reads_synced = 0;  // read items confirmed: inserted, or already stored
  int finds_synced = 0;  // the same for every other type
  int errors = 0;        // items whose processing failed
  std::vector<std::string> synced_ids;
  bool extension_first_save_hint = false;

  // The hint only when true.
  nlohmann::ordered_json to_json() const;
};

// POST /api/sync/link-code: `device_type`, text of at most 50 characters, "chrome_extension"
// when absent or null.
// At most 50 characters.
const TextRule& device_type_rule();

struct LinkCodeRequest {
  std::string device_type = "chrome_extension";

  template <class Fields>
  static void body_fields(Fields& in) {
    in.optional("device_type", &LinkCodeRequest::device_type, device_type_rule());
  }
  static LinkCodeRequest parse(const http::Json& body);
};

}  // namespace zoral::models::inbox
