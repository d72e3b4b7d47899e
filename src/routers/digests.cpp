// The digests route set; the fixed paths are registered before /api/digests/{digest_id}.
#include "routers/digests.hpp"

#include "ai/proxy_client.hpp"
#include "database/connection.hpp"
#include "models/ai/digests.hpp"
#include "routers/found.hpp"
#include "routers/route_doc.hpp"
#include "services/ai/digests.hpp"

namespace zoral::routers {
namespace {

namespace digests = services::ai;
// Shared by the three handlers that take an id, so an unknown digest is refused in the same words
// whether it is read, marked or promoted.
constexpr const char* kDigestNotFound = "Digest not found";

http::Response unread_count(http::Request&) {
  auto connection = database::get_connection();
  return http::Response::json({{"count", digests::count_unread_digests(*connection)}});
}

http::Response list_digests(http::Request& request) {
  // Parsing the query first means that a bad date or limit is refused before a connection is
  // opened.
  const auto filter = models::ai::DigestFilter::parse(request);
  auto connection = database::get_connection();
  return http::Response::json_ordered(digests::list_digests(*connection, filter));
}

http::Response today(http::Request&) {
  auto connection = database::get_connection();
  return http::Response::json_ordered(digests::list_today_digests(*connection));
}

http::Response one(http::Request& request) {
  auto connection = database::get_connection();
  return http::Response::json_ordered(
      found_or_404(digests::get_digest(*connection, request.param("digest_id")), kDigestNotFound));
}

http::Response mark_read(http::Request& request) {
  auto connection = database::get_connection();
  // The result is used only for its presence: found_or_404 throws when there is no such digest,
  // and otherwise the value is dropped in favour of a plain success reply.
  found_or_404(digests::mark_digest_read(*connection, ai::get_proxy_client(), request.param("digest_id")), kDigestNotFound);
  return http::Response::json({{"success", true}});
}

http::Response promote(http::Request& request) {
  auto connection = database::get_connection();
  // Here the found value is kept, because the reply is built from it. Promoting a digest again is
  // not an error: the reply then also carries "already_promoted".
  const auto promotion =
      found_or_404(digests::promote_digest(*connection, ai::get_proxy_client(), request.param("digest_id")), kDigestNotFound);
  return http::Response::json_ordered(promotion.to_json());
}

}  // namespace

void add_digest_routes(http::Router& router) {
  const char* digest = "a stored digest with its action's \"topic_label\" and \"action_type\"";
  router.get("/api/digests/unread/count", unread_count, {.reply_text = "{\"count\": unread digests}"});
  // "total" counts every match and not just the page, so a caller can work out the pages: with 45
  // matches and the default limit of 20, offsets 0, 20 and 40 cover them, the last page holding 5.
  router.get("/api/digests", list_digests,
             {.query = {{"action_id"},
                        {"date", "string", "YYYY-MM-DD"},
                        {"limit", "integer", "default 20"},
                        {"offset", "integer", "default 0"}},
              .reply_text = "{\"digests\": the page, newest first, \"total\": every match}",
              .errors = {422}});
  // Must stay ahead of the {digest_id} route below. That pattern also fits this path, and would
  // look up a digest whose id is "today" and normally answer 404.
  router.get("/api/digests/today", today, {.reply_text = "array of the digests of today's local date, newest first"});
  router.get("/api/digests/{digest_id}", one, {.reply_text = digest, .errors = {404}});
  router.post("/api/digests/{digest_id}/read", mark_read, {.reply_text = kSuccessReply, .errors = {404}});
  router.post("/api/digests/{digest_id}/promote", promote,
              {.reply_text = "{\"success\": true, \"note_id\"}, with \"already_promoted\": true when it was",
               .errors = {404}});
}

}  // namespace zoral::routers
