// Request records of the app-lock routes, parsed and validated from their JSON bodies.
// Pure parsing; no database access.
#pragma once

#include <optional>
#include <string>

#include "http/http.hpp"

namespace zoral::models::shell {

struct PasswordRequest {
  std::string password;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("password", &PasswordRequest::password);
  }
  static PasswordRequest parse(const http::Json& body);
};

struct SetPasswordRequest {
  std::string password;
  std::optional<std::string> current_password;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("password", &SetPasswordRequest::password).optional("current_password", &SetPasswordRequest::current_password);
  }
  static SetPasswordRequest parse(const http::Json& body);
};

struct DisableLockRequest {
  std::optional<std::string> password;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.optional("password", &DisableLockRequest::password);
  }
  static DisableLockRequest parse(const http::Json& body);
};

}  // namespace zoral::models::shell
