// Parsing of the device sync routes' bodies: each refuses a missing, non-text, empty or
// overlong field with one 422, so nothing reaches the cloud service.
#include "models/sync/sync_v2.hpp"

#include <string_view>

#include "http/validation.hpp"
#include "models/record_fields.hpp"

namespace zoral::models::sync {
namespace {

std::string device_field(const http::Json& body, std::string_view key) {
  http::BodyReader reader(body);
  auto value = apply_rule(reader, key, reader.required<std::string>(key), length_rule(1, kMaxDeviceFieldLength));
  reader.finish();
  return std::move(*value);
}

}  // namespace

RegisterRequest RegisterRequest::parse(const http::Json& body) { return {device_field(body, "device_name")}; }

BootstrapRequest BootstrapRequest::parse(const http::Json& body) {
  return {device_field(body, "target_device_id")};
}

}  // namespace zoral::models::sync
