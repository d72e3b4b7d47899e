// The JSON Schema of records, for the API reference: a value's schema from its C++ type, and the
// schema of a record that lists its reply fields (models/reply_fields.hpp), read from that one
// list. A record is named once in a components object ({"content.Find": {...}}) and referred to
// by "$ref" everywhere else, so a record that holds records of its own kind is finite. Pure; it
// is called only by the reference's generator, never on the request path.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/row.hpp"
#include "models/reply_fields.hpp"
#include "utils/json_writer.hpp"
#include "utils/timezone.hpp"

namespace zoral::models {

using Schema = nlohmann::ordered_json;

// The name a record is listed under: its C++ name below zoral::models, "::" written "."
// ("content.Find"), as OpenAPI's component names allow.
std::string record_name(const std::type_info& type);

// `schema` that also admits null.
Schema nullable(Schema schema);

// Adds `name`'s schema, made by `make`, to `components` unless it is there (or being made), and
// answers the reference to it.
Schema component_ref(Schema& components, const std::string& name, const std::function<Schema(Schema&)>& make);

template <class T>
Schema value_schema(Schema& components);

namespace detail {
template <class T>
inline constexpr bool is_string_map = false;
template <class V>
inline constexpr bool is_string_map<std::map<std::string, V>> = true;
template <class V>
inline constexpr bool is_string_map<std::map<std::string, V, std::less<>>> = true;
}  // namespace detail

// What a record's fields() is handed when its reply schema is made: each call adds one property,
// from the field's type alone.
class ReplySchemaFields {
 public:
  ReplySchemaFields(Schema& components, Schema& properties) : components_(components), properties_(properties) {}

  template <class T>
  ReplySchemaFields& operator()(const utils::FieldName& name, const T&) {
    properties_[std::string(name.name())] = value_schema<T>(components_);
    return *this;
  }
  // A field named by data (a column's name): a record made without data has none to show, so
  // the schema says such fields exist.
  template <class T>
  ReplySchemaFields& named(std::string_view, const T&) {
    names_from_data_ = true;
    return *this;
  }
  bool names_from_data() const { return names_from_data_; }
  template <class Record>
  ReplySchemaFields& splice(const Record& record) {
    record.fields(*this);
    return *this;
  }

 private:
  Schema& components_;
  Schema& properties_;
  bool names_from_data_ = false;
};

// The object schema of a record that lists its reply fields, every field always written.
template <ListsFields Record>
Schema reply_record_schema(Schema& components) {
  Schema properties = Schema::object();
  ReplySchemaFields fields(components, properties);
  Record{}.fields(fields);
  Schema required = Schema::array();
  for (const auto& [name, schema] : properties.items()) required.push_back(name);
  Schema schema = {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
  if (fields.names_from_data()) schema["description"] = "Holds fields named by the data: a stored row's columns.";
  return schema;
}

template <class T>
Schema value_schema(Schema& components) {
  if constexpr (ListsFields<T>) {
    return component_ref(components, record_name(typeid(T)), reply_record_schema<T>);
  } else if constexpr (detail::is_optional<T>) {
    return nullable(value_schema<typename T::value_type>(components));
  } else if constexpr (detail::is_reference<T>) {
    return value_schema<typename T::type>(components);
  } else if constexpr (detail::is_vector<T>) {
    return {{"type", "array"}, {"items", value_schema<typename T::value_type>(components)}};
  } else if constexpr (detail::is_string_map<T>) {
    return {{"type", "object"}, {"additionalProperties", value_schema<typename T::mapped_type>(components)}};
  } else if constexpr (std::same_as<T, utils::DateTime>) {
    return {{"type", "string"}, {"format", "date-time"}};
  } else if constexpr (std::same_as<T, database::Value>) {
    return {{"description", "a stored column's value"}};
  } else if constexpr (std::same_as<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::integral<T>) {
    return {{"type", "integer"}};
  } else if constexpr (std::floating_point<T>) {
    return {{"type", "number"}};
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return {{"type", "string"}};
  } else if constexpr (std::same_as<T, nlohmann::json> || std::same_as<T, nlohmann::ordered_json>) {
    return Schema::object();  // any JSON value
  } else {
    static_assert(sizeof(T) == 0, "no schema for this field type");
  }
}

// The reply schema of a route that answers `Reply` (a record, or a list of records).
template <class Reply>
Schema reply_schema(Schema& components) {
  return value_schema<Reply>(components);
}

}  // namespace zoral::models
