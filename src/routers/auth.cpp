// Routes under /api/auth: parse the body, run the lock service, shape the reply.
// Every password check that a stored hash guards goes through the shared attempt limiter.
#include "routers/auth.hpp"

#include "database/connection.hpp"
#include "models/auth.hpp"
#include "services/lock.hpp"
#include "utils/text.hpp"

namespace zoral::routers {
namespace {

namespace lock = services::lock;

constexpr std::size_t kMinPasswordLength = 4;

http::Response success() { return http::Response::json({{"success", true}}); }

// Answers 429 or 401 unless the password verifies.
void require_password(database::Connection& conn, const std::string& password) {
  switch (lock::check_password_limited(conn, password)) {
    case lock::CheckResult::verified: return;
    case lock::CheckResult::too_many_attempts: throw http::HttpError(429, "Too many unlock attempts. Try again later.");
    case lock::CheckResult::invalid_password: throw http::HttpError(401, "Invalid password");
  }
}

http::Response lock_status(http::Request&) {
  auto conn = database::get_connection();
  return http::Response::json({{"enabled", lock::is_lock_enabled(*conn)}});
}

http::Response unlock(http::Request& request) {
  auto body = models::PasswordRequest::parse(request.json_body());
  auto conn = database::get_connection();
  require_password(*conn, body.password);
  return success();
}

http::Response set_password(http::Request& request) {
  auto body = models::SetPasswordRequest::parse(request.json_body());
  if (utils::code_point_length(body.password) < kMinPasswordLength)
    throw http::HttpError(400, "Password must be at least 4 characters");
  if (!lock::fits_bcrypt(body.password))
    throw http::HttpError(400, "Password must be at most 72 bytes and contain no NUL characters");
  auto conn = database::get_connection();
  if (lock::has_password(*conn)) require_password(*conn, body.current_password.value_or(""));
  lock::set_password(*conn, body.password);
  return success();
}

http::Response disable_lock(http::Request& request) {
  auto body = models::DisableLockRequest::parse(request.json_body());
  auto conn = database::get_connection();
  if (lock::has_password(*conn)) require_password(*conn, body.password.value_or(""));
  lock::disable_lock(*conn);
  return success();
}

}  // namespace

void add_auth_routes(http::Router& router) {
  router.get("/api/auth/lock-status", lock_status);
  router.post("/api/auth/unlock", unlock);
  router.post("/api/auth/set-password", set_password);
  router.post("/api/auth/disable-lock", disable_lock);
}

}  // namespace zoral::routers
