// Routes under /api/auth: parse the body, run one lock request, turn its outcome into the answer.
#include "routers/auth.hpp"

#include "database/connection.hpp"
#include "models/shell/auth.hpp"
#include "routers/route_doc.hpp"
#include "services/shell/lock.hpp"

namespace zoral::routers {
namespace {

namespace lock = services::shell::lock;

// Only the done outcome returns; every other one leaves as an HttpError. The lock service reports
// by value, so the throw comes after its work has finished and cannot cut it short.
http::Response answer(lock::Outcome outcome) {
  switch (outcome) {
    case lock::Outcome::done:
      return http::Response::json({{"success", true}});
    case lock::Outcome::password_too_short:
      throw http::HttpError(400, "Password must be at least 4 characters");
    case lock::Outcome::password_unusable:
      throw http::HttpError(400, "Password must be at most 72 bytes and contain no NUL characters");
    case lock::Outcome::too_many_attempts:
      throw http::HttpError(429, "Too many unlock attempts. Try again later.");
    case lock::Outcome::invalid_password:
      throw http::HttpError(401, "Invalid password");
  }
  // The switch has no default, which lets compilers warn when a new outcome is left out. This line
  // is reached only by a value that has no case above, and it prevents running off the end of the
  // function.
  throw std::logic_error("unknown lock outcome");
}

// Reads one flag and does not pass through answer, so none of the refusals apply and the route
// lists no errors.
http::Response lock_status(http::Request&) {
  auto conn = database::get_connection();
  return http::Response::json({{"enabled", lock::is_lock_enabled(*conn)}});
}

http::Response unlock(http::Request& request) {
  auto body = models::shell::PasswordRequest::parse(request.json_body());
  auto conn = database::get_connection();
  return answer(lock::request_unlock(*conn, body.password));
}

http::Response set_password(http::Request& request) {
  auto body = models::shell::SetPasswordRequest::parse(request.json_body());
  auto conn = database::get_connection();
  // Both passwords go to the service together, and it alone decides whether the current one is
  // needed and correct; this handler makes no check of its own.
  return answer(lock::request_set_password(*conn, body.password, body.current_password));
}

http::Response disable_lock(http::Request& request) {
  auto body = models::shell::DisableLockRequest::parse(request.json_body());
  auto conn = database::get_connection();
  return answer(lock::request_disable_lock(*conn, body.password));
}

}  // namespace

void add_auth_routes(http::Router& router) {
  namespace records = models::shell;
  // Shared by the three routes that end in answer: 400 for an unacceptable password, 401 for a
  // wrong one, 429 for too many attempts. A new status in answer has to be added here too.
  const std::vector<int> refusals = {400, 401, 429};
  router.get("/api/auth/lock-status", lock_status, {.reply_text = "{\"enabled\": bool}"});
  router.post("/api/auth/unlock", unlock,
              {.body = body_of<records::PasswordRequest>, .reply_text = kSuccessReply, .errors = refusals});
  router.post("/api/auth/set-password", set_password,
              {.body = body_of<records::SetPasswordRequest>, .reply_text = kSuccessReply, .errors = refusals});
  router.post("/api/auth/disable-lock", disable_lock,
              {.body = body_of<records::DisableLockRequest>, .reply_text = kSuccessReply, .errors = refusals});
}

}  // namespace zoral::routers
