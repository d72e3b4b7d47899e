// Parsing of the app-lock request records; every problem of a body answers one 422.
#include "models/shell/auth.hpp"

#include "http/validation.hpp"

namespace zoral::models::shell {

PasswordRequest PasswordRequest::parse(const http::Json& body) {
  http::BodyReader reader(body);
  auto password = reader.required<std::string>("password");
  reader.finish();
  return {*password};
}

SetPasswordRequest SetPasswordRequest::parse(const http::Json& body) {
  http::BodyReader reader(body);
  auto password = reader.required<std::string>("password");
  auto current_password = reader.optional<std::string>("current_password");
  reader.finish();
  return {*password, current_password};
}

DisableLockRequest DisableLockRequest::parse(const http::Json& body) {
  http::BodyReader reader(body);
  auto password = reader.optional<std::string>("password");
  reader.finish();
  return {password};
}

}  // namespace zoral::models::shell
