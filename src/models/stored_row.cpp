// Row and reply-record JSON.
// Pure conversions; no database access.
#include "models/stored_row.hpp"

#include "models/base.hpp"

namespace zoral::models {
namespace {

using nlohmann::ordered_json;

ordered_json value_json(const database::Value& value) {
  if (value.is_int()) return value.as_int();
  if (value.is_double()) return value.as_double();
  if (value.is_text()) return value.as_text();
  return nullptr;  // NULL; no content table of these kinds holds blobs
}

ordered_json field_json(const database::Row& row, const ReplyField& field) {
  const database::Value* value = row.find(field.name);
  switch (field.kind) {
    case ReplyField::Kind::flag:
      return flag_column(row, field.name);
    case ReplyField::Kind::datetime:
      return datetime_json(datetime_column(row, field.name));
    case ReplyField::Kind::integer:
      if (value && value->is_int()) return value->as_int();
      return nullptr;
    case ReplyField::Kind::text:
      break;
  }
  if (value && value->is_text()) return value->as_text();
  if (!field.default_text.empty()) return field.default_text;
  return nullptr;
}

}  // namespace

ordered_json row_json(const database::Row& row) {
  ordered_json json = ordered_json::object();
  for (const auto& [name, value] : row) json[name] = value_json(value);
  return json;
}

ordered_json record_json(const database::Row& row, std::span<const ReplyField> fields) {
  ordered_json json = ordered_json::object();
  for (const auto& field : fields) json[std::string(field.name)] = field_json(row, field);
  return json;
}

}  // namespace zoral::models
