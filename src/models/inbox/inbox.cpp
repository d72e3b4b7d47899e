// Parsing of inbox items and link-code bodies, and the sync result's reply form.
#include "models/inbox/inbox.hpp"

#include <string_view>

#include "extractor/url.hpp"
#include "http/validation.hpp"
#include "models/body_fields.hpp"
#include "utils/text.hpp"

namespace zoral::models::inbox {
namespace {

using Json = nlohmann::ordered_json;

// Turns one received JSON item into an InboxItem, or rejects it with InvalidInboxItem when a
// member it checks has the wrong kind. InboxItem::parse settles the id first, then reads the
// nested item_data through text_member, with non_empty folding empty strings into absence where an
// empty text would mislead. web_url separates a broken address, which throws, from an unusable
// one, which becomes nothing. Link-code bodies take the separate route through parse_body, using
// the length rule kept here.
constexpr std::size_t kMaxDeviceTypeLength = 50;

// The text at `key`: nothing when absent or null; any other kind breaks the item.
std::optional<std::string> text_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) throw InvalidInboxItem(std::string(key) + " is not text");
  return found->get<std::string>();
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// An address the extraction may fetch and the shell may open: http or https with a host.
bool is_web_url(std::string_view url) {
  const auto parts = extractor::parse_url(url);
  if (!parts || !parts->has_authority) return false;
  const std::string scheme = utils::lower_ascii(parts->scheme);
  const auto domain = extractor::extract_domain(url);
  return (scheme == "http" || scheme == "https") && domain && !domain->empty();
}

std::optional<std::string> web_url(const Json& data) {
  auto url = non_empty(text_member(data, "url"));
  if (!url) return std::nullopt;
  // The length test comes before the scheme test, so an over-long address throws whatever its
  // scheme, while a short ftp address just reads as nothing. Exactly 8000 characters still pass.
  if (utils::code_point_length(*url) > kMaxInboxUrlLength)
    throw InvalidInboxItem("url is longer than " + std::to_string(kMaxInboxUrlLength) + " characters");
  if (!is_web_url(*url)) return std::nullopt;
  return url;
}

// Returns a reference to one of its two arguments, so both must outlive the result.
const Json& item_data(const Json& item, const Json& empty) {
  const auto found = item.find("item_data");
  if (found == item.end() || found->is_null()) return empty;
  if (!found->is_object()) throw InvalidInboxItem("item_data is not an object");
  return *found;
}

}  // namespace

InboxItem InboxItem::parse(const Json& item) {
  if (!item.is_object()) throw InvalidInboxItem("the item is not an object");
  InboxItem parsed;
  parsed.id = non_empty(text_member(item, "id")).value_or("");
  if (parsed.id.empty()) throw InvalidInboxItem("the item has no id");
  // Unlike the other members, a type that is not text does not throw; it leaves item_type empty.
  if (const auto type = item.find("item_type"); type != item.end() && type->is_string()) parsed.item_type = *type;
  parsed.source = non_empty(text_member(item, "source")).value_or("browser_extension");

  // Needs a name: item_data may hand back a reference to it, and a temporary would be gone before
  // the reads below.
  const Json empty = Json::object();
  const Json& data = item_data(item, empty);
  parsed.url = web_url(data);
  parsed.title = text_member(data, "title");
  parsed.name = text_member(data, "name");
  parsed.note = text_member(data, "note");
  parsed.description = text_member(data, "description");
  parsed.domain = text_member(data, "domain");
  const auto client_created_at = non_empty(text_member(data, "client_created_at"));
  const auto source_created_at = non_empty(text_member(data, "source_created_at"));
  // An empty client time was already folded to nothing, so it falls through to the source time.
  parsed.saved_at = client_created_at ? client_created_at : source_created_at;
  return parsed;
}

Json SyncResult::to_json() const {
  Json reply = {
      {"reads_synced", reads_synced}, {"finds_synced", finds_synced}, {"errors", errors}, {"synced_ids", synced_ids}};
  if (extension_first_save_hint) reply["extension_first_save_hint"] = true;
  return reply;
}

const TextRule& device_type_rule() {
  static const TextRule rule = length_rule(0, kMaxDeviceTypeLength);
  return rule;
}

LinkCodeRequest LinkCodeRequest::parse(const http::Json& body) { return parse_body<LinkCodeRequest>(body); }

}  // namespace zoral::models::inbox
