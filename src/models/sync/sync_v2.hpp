// The request records of the device sync routes: the name a device registers under and the
// device a bootstrap snapshot is meant for. Parsing only; no database or network access.
#pragma once

#include <cstddef>
#include <string>

#include "http/http.hpp"
#include "models/record_fields.hpp"

namespace zoral::models::sync {

// Longest device name or device id a route passes on to the cloud service, in characters.
inline constexpr std::size_t kMaxDeviceFieldLength = 200;
// From 1 to kMaxDeviceFieldLength characters.
const TextRule& device_field_rule();

// POST /api/sync-v2/register: `device_name`, required text of 1 to 200 characters.
struct RegisterRequest {
  std::string device_name;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("device_name", &RegisterRequest::device_name, device_field_rule());
  }

  static RegisterRequest parse(const http::Json& body);
};

// POST /api/sync-v2/bootstrap/generate: `target_device_id`, required text of 1 to 200 characters.
struct BootstrapRequest {
  std::string target_device_id;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("target_device_id", &BootstrapRequest::target_device_id, device_field_rule());
  }

  static BootstrapRequest parse(const http::Json& body);
};

}  // namespace zoral::models::sync
