// Parsing of the MCP route bodies and the connection object's shape.
#include "models/mcp/connection.hpp"

#include <algorithm>

#include "http/validation.hpp"
#include "models/body_fields.hpp"
#include "utils/text.hpp"

namespace zoral::models::mcp {
namespace {

constexpr std::size_t kMaxClientIdLength = 100;

// Each byte is compared as unsigned because a plain char may be signed: the UTF-8 bytes of "é"
// (0xC3 0xA9) would then be negative and count as below 0x20. As written they pass, while a tab
// (0x09), a newline (0x0A) and DEL (0x7F) are refused.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// Length is counted in code points, so 100 two-byte letters (200 bytes) still fit. The checks
// don't exclude each other: an id of 101 characters with a tab in it gets both the length issue
// and the control-character issue.
void check_client_id_text(http::BodyReader& reader, const std::string& client_id) {
  const std::size_t length = utils::code_point_length(client_id);
  if (length == 0) reader.add_issue("client_id", "String should have at least 1 character", "string_too_short");
  if (length > kMaxClientIdLength) {
    reader.add_issue("client_id", "String should have at most 100 characters", "string_too_long");
  }
  if (has_control_character(client_id)) {
    reader.add_issue("client_id", "String should not contain control characters", "string_pattern_mismatch");
  }
}

// The fallback stands in for a missing column, for NULL and for a value that is neither integer
// nor text. A NULL total_reads therefore answers 0, and a NULL display_name answers null.
nlohmann::ordered_json column_or(const database::Row& row, std::string_view column, nlohmann::ordered_json fallback) {
  const auto* value = row.find(column);
  if (!value || value->is_null()) return fallback;
  if (value->is_int()) return value->as_int();
  if (value->is_text()) return value->as_text();
  return fallback;
}

// A missing column grants what a new profile gets; a stored NULL grants nothing.
bool right_granted(const database::Row& row, const Right& right) {
  const auto* value = row.find(right.column);
  if (!value) return right.granted_to_new_profiles;
  // Only a non-zero integer grants the right; a stored text such as "1" does not.
  return value->is_int() && value->as_int() != 0;
}

}  // namespace

MCPEnableRequest MCPEnableRequest::parse(const nlohmann::json& body) { return parse_body<MCPEnableRequest>(body); }

void MCPConnectionCreate::check_client_id(http::BodyReader& reader, const MCPConnectionCreate& record) {
  // Without this guard, a record whose client_id is still its default empty text would also be
  // given the too-short issue.
  if (reader.sent_text("client_id")) check_client_id_text(reader, record.client_id);
}

MCPConnectionCreate MCPConnectionCreate::parse(const nlohmann::json& body) {
  return parse_body<MCPConnectionCreate>(body);
}

MCPPermissionUpdate MCPPermissionUpdate::parse(const nlohmann::json& body) {
  auto update = parse_body<MCPPermissionUpdate>(body);
  // One index serves both arrays, so kKeys and kRights must keep the same order, or a value would
  // be attached to another right. A given false is kept as well: {"can_add_tag": false} yields one
  // pair, can_add_tag with false.
  for (std::size_t i = 0; i < kRights.size(); ++i)
    if (const auto& field = update.*kKeys[i]; field.has_value()) update.rights.emplace_back(kRights[i], field.value());
  return update;
}

nlohmann::ordered_json connection_json(const database::Row& row) {
  // ordered_json keeps insertion order, so the order of the statements below is the key order of
  // the reply.
  nlohmann::ordered_json object;
  for (const char* column : {"id", "client_id", "display_name"}) object[column] = column_or(row, column, nullptr);
  object["client_type"] = column_or(row, "client_type", "external");
  for (const auto& right : kRights) object[std::string(right.column)] = right_granted(row, right);
  for (const char* column : {"total_reads", "total_writes"}) object[column] = column_or(row, column, 0);
  for (const char* column : {"first_seen_at", "last_seen_at", "created_at"}) {
    object[column] = column_or(row, column, nullptr);
  }
  return object;
}

}  // namespace zoral::models::mcp
