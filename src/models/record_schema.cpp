// Names, nullable forms and shared components of the records' JSON Schemas.
// Pure; no I/O.
#include "models/record_schema.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace zoral::models {

std::string record_name(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                              &std::free);
  std::string name = status == 0 ? demangled.get() : type.name();
  if (constexpr std::string_view kOwn = "zoral::models::"; name.starts_with(kOwn)) name.erase(0, kOwn.size());
  for (auto at = name.find("::"); at != std::string::npos; at = name.find("::", at + 1)) name.replace(at, 2, ".");
  return name;
}

Schema nullable(Schema schema) {
  if (schema.empty()) return schema;  // any value admits null already
  if (const auto choices = schema.find("enum"); choices != schema.end()) choices->push_back(nullptr);
  const auto type = schema.find("type");
  if (type != schema.end() && type->is_string()) {
    *type = Schema::array({*type, "null"});
    return schema;
  }
  return {{"anyOf", Schema::array({std::move(schema), {{"type", "null"}}})}};
}

Schema component_ref(Schema& components, const std::string& name, const std::function<Schema(Schema&)>& make) {
  if (!components.contains(name)) {
    components[name] = Schema::object();  // taken, so a record that holds its own kind refers to itself
    Schema schema = make(components);
    components[name] = std::move(schema);
  }
  return {{"$ref", "#/components/schemas/" + name}};
}

}  // namespace zoral::models
