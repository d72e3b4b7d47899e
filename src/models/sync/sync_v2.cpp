// Parsing of the device sync routes' bodies: each refuses a missing, non-text, empty or
// overlong field with one 422, so nothing reaches the cloud service.
#include "models/sync/sync_v2.hpp"

#include "models/body_fields.hpp"

namespace zoral::models::sync {

const TextRule& device_field_rule() {
  static const TextRule rule = length_rule(1, kMaxDeviceFieldLength);
  return rule;
}

RegisterRequest RegisterRequest::parse(const http::Json& body) { return parse_body<RegisterRequest>(body); }

BootstrapRequest BootstrapRequest::parse(const http::Json& body) { return parse_body<BootstrapRequest>(body); }

}  // namespace zoral::models::sync
