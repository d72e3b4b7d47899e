// Parsing of the app-lock request records; every problem of a body answers one 422.
#include "models/shell/auth.hpp"

#include "http/validation.hpp"
#include "models/body_fields.hpp"

namespace zoral::models::shell {

PasswordRequest PasswordRequest::parse(const http::Json& body) { return parse_body<PasswordRequest>(body); }

SetPasswordRequest SetPasswordRequest::parse(const http::Json& body) { return parse_body<SetPasswordRequest>(body); }

DisableLockRequest DisableLockRequest::parse(const http::Json& body) { return parse_body<DisableLockRequest>(body); }

}  // namespace zoral::models::shell
