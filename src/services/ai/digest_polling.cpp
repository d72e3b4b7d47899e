// The digest poll: delivery times compared as instants, the release of scheduled digests, the
// upsert of the cloud's objects with their sanitised content, and the service running the poll.
#include "services/ai/digest_polling.hpp"

#include <array>

#include "extractor/sanitizer.hpp"
#include "log/log.hpp"
#include "models/ai/cloud_object.hpp"
#include "runtime/slot.hpp"
#include "services/index/fts.hpp"
#include "utils/json.hpp"
#include "utils/stored_time.hpp"

namespace zoral::services::ai {
namespace {

using database::Connection;
using models::ai::any_member;
using models::ai::integer_member;
using models::ai::text_member;

// Takes pending digests from the cloud into the digests table and turns scheduled ones into
// delivered ones when their time comes. A poll fetches first, then releases stored digests that
// are due, stores the fetched ones and last confirms the stored ids to the cloud. The two delivery
// functions decide between scheduled and delivered; releasing and storing each write in one
// transaction that also brings the search index up to date. The service keeps the set of ids
// already warned about, so it lasts from poll to poll.
constexpr std::array<const char*, 5> kRequiredKeys = {"id", "headline", "content", "sequence_number", "generated_at"};

auto digest_polling_logger() { return log::get("zoral.services.ai.digest_polling"); }

constinit runtime::Slot<DigestPollingService> digest_polling_slot;

// The delivery time the cloud service gives: without an offset it counts as the user's local
// time already (the service schedules digests by the user's day).
std::optional<utils::Instant> deliver_instant(const std::string& deliver_at) {
  return utils::stored_instant(deliver_at, utils::Offsetless::local);
}

// Builds the "not scheduled" result: the delivery time is set as local text with seconds, which
// callers rely on when they dereference it.
DigestDelivery delivered(utils::Instant at, bool unreadable = false) {
  return {false, utils::format_local_seconds(utils::local_at(at)), unreadable};
}

void warn_unreadable(const DigestDelivery& delivery, const std::string& digest_id, const std::string& deliver_at) {
  if (delivery.unreadable)
    digest_polling_logger()->warn("Digest {} has an unreadable deliver_at '{}'; delivering it now", digest_id, deliver_at);
}

// Names the first key that is absent, in the order of kRequiredKeys: an object with only id and
// headline gives "content". For the other keys presence is enough, but the id must also be a
// non-empty text, since it becomes the row's key. Something that is not an object is reported as
// lacking its id.
std::optional<std::string> missing_key(const nlohmann::ordered_json& digest) {
  if (!digest.is_object()) return "id";
  for (const char* key : kRequiredKeys)
    if (!digest.contains(key)) return key;
  const auto id = text_member(digest, "id");
  if (!id || id->empty()) return "id";
  return std::nullopt;
}

// The digest's action: its own, else its older topic id, else the only cached action.
std::optional<std::string> resolve_action(const nlohmann::ordered_json& digest, const std::string& digest_id,
                                          const std::vector<std::string>& cached_action_ids) {
  for (const char* key : {"action_id", "topic_id"})
    if (auto id = text_member(digest, key); id && !id->empty()) return id;
  // The list holds at most two ids, which is enough to tell a single action from several. With
  // several the choice would be a guess, so the digest stays without an action and a warning is
  // logged; with none it stays without one silently.
  if (cached_action_ids.size() == 1) return cached_action_ids.front();
  if (cached_action_ids.size() > 1) digest_polling_logger()->warn("Digest {} has no action_id and multiple actions exist", digest_id);
  return std::nullopt;
}

// Whatever is not an array is stored as an empty one, so readers of the column find a JSON list.
std::string json_list_text(const nlohmann::ordered_json& digest, const char* key) {
  const auto value = any_member(digest, key);
  return utils::dump_spaced_ascii(value.is_array() ? value : nlohmann::ordered_json::array());
}

// Outside HTML: only the sanitiser's allow-list reaches the store, the shell and promoted notes.
std::optional<std::string> sanitised_content(const nlohmann::ordered_json& digest) {
  const auto content = text_member(digest, "content");
  if (!content) return std::nullopt;
  return extractor::sanitize_html(*content);
}

void upsert_digest(Connection& connection, const nlohmann::ordered_json& digest, const std::string& digest_id,
                   const std::optional<std::string>& action_id, const DigestDelivery& delivery,
                   const std::string& deliver_at) {
  // On a repeated id the text, sources and topics are refreshed, but sequence_number, deliver_at,
  // generated_at, delivered_at and status keep their first values. A digest already delivered
  // therefore does not fall back to scheduled when the cloud sends it again. The stored action_id
  // gives way only to a non-empty one. context_stale is set only by a JSON true; a number 1 counts
  // as false.
  connection.execute(
      "INSERT INTO digests (id, action_id, headline, content, sequence_number, sources, sources_web_count,"
      " sources_kg_count, context_stale, key_topics, deliver_at, generated_at, delivered_at, status)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
      " ON CONFLICT (id) DO UPDATE SET headline = excluded.headline, content = excluded.content,"
      " sources = excluded.sources, sources_web_count = excluded.sources_web_count,"
      " sources_kg_count = excluded.sources_kg_count, context_stale = excluded.context_stale,"
      " key_topics = excluded.key_topics,"
      " action_id = CASE WHEN COALESCE(excluded.action_id, '') <> '' THEN excluded.action_id ELSE digests.action_id END",
      {digest_id, action_id, text_member(digest, "headline"), sanitised_content(digest),
       integer_member(digest, "sequence_number"), json_list_text(digest, "sources"),
       integer_member(digest, "sources_web_count").value_or(0), integer_member(digest, "sources_kg_count").value_or(0),
       any_member(digest, "context_stale") == true, json_list_text(digest, "key_topics"),
       deliver_at.empty() ? database::Value() : database::Value(deliver_at), text_member(digest, "generated_at"),
       delivery.delivered_at, delivery.scheduled ? "scheduled" : "delivered"});
}

std::vector<std::string> cached_action_ids(Connection& connection) {
  std::vector<std::string> ids;
  // Two rows are enough for resolve_action, which only needs to know whether there is none, one or
  // more than one.
  for (const auto& row : connection.query("SELECT id FROM actions LIMIT 2")) ids.push_back(row["id"].as_text());
  return ids;
}

void warn_skipped(const std::vector<SkippedDigest>& skipped, std::set<std::string>& warned) {
  for (const auto& digest : skipped)
    if (warned.insert(digest.id).second)
      digest_polling_logger()->warn("Skipped pending digest '{}': it has no {}", digest.id, digest.missing_key);
}

}  // namespace

// Decides for a digest just fetched. One whose time has passed is stamped with `now`, the moment
// it really arrived: planned for 08:00 and fetched at 08:20, it gets 08:20.
DigestDelivery delivery_on_arrival(const std::string& deliver_at, utils::Instant now) {
  if (deliver_at.empty()) return delivered(now);
  const auto at = deliver_instant(deliver_at);
  if (!at) return delivered(now, true);
  // A time equal to `now` counts as reached; only a later one is scheduled.
  if (*at > now) return {true, std::nullopt, false};
  return delivered(now);
}

// Decides for a digest already stored as scheduled. It differs from delivery_on_arrival in the
// last line: the planned time is the stamp, so one planned for 08:00 and released at 08:20 gets
// 08:00.
DigestDelivery delivery_on_release(const std::string& deliver_at, utils::Instant now) {
  if (deliver_at.empty()) return delivered(now);
  const auto at = deliver_instant(deliver_at);
  if (!at) return delivered(now, true);
  if (*at > now) return {true, std::nullopt, false};
  return delivered(*at);
}

// Works in two steps: the due digests are collected first, then updated together. The transaction
// is opened only if there is something to write.
int release_scheduled_digests(Connection& connection, utils::Instant now) {
  std::vector<std::pair<std::string, std::string>> due;  // id, delivered_at
  for (const auto& row : connection.query("SELECT id, deliver_at FROM digests WHERE status = 'scheduled'")) {
    const std::string id = row["id"].as_text();
    const std::string deliver_at = row.text("deliver_at").value_or("");
    const auto delivery = delivery_on_release(deliver_at, now);
    warn_unreadable(delivery, id, deliver_at);
    if (!delivery.scheduled) due.emplace_back(id, *delivery.delivered_at);
  }
  if (due.empty()) return 0;
  database::Transaction transaction(connection);
  for (const auto& [id, delivered_at] : due) {
    connection.execute("UPDATE digests SET status = 'delivered', delivered_at = ? WHERE id = ?", {delivered_at, id});
    // Runs after the update and inside the same transaction, so the index sees the new status and
    // both are committed together.
    index::sync_digest_fts(connection, id);
  }
  transaction.commit();
  digest_polling_logger()->info("Promoted {} scheduled digest(s) to delivered", due.size());
  return static_cast<int>(due.size());
}

// Stores what it can and reports the rest. The result is returned only after the commit, so the
// ids in `stored` are rows that are really in the table; an error on one digest leaves the
// function before the commit and reports none.
StoredDigests store_pending_digests(Connection& connection, const DigestObjects& digests, utils::Instant now) {
  StoredDigests outcome;
  const auto action_ids = cached_action_ids(connection);
  database::Transaction transaction(connection);
  for (const auto& digest : digests) {
    // A digest lacking a key is noted and passed over, so it does not hold up the others. Past
    // this check the id is known to be a non-empty text, which the dereference below depends on.
    if (const auto key = missing_key(digest)) {
      outcome.skipped.push_back({digest.is_object() ? text_member(digest, "id").value_or("") : "", *key});
      continue;
    }
    const std::string id = *text_member(digest, "id");
    const std::string deliver_at = text_member(digest, "deliver_at").value_or("");
    const auto delivery = delivery_on_arrival(deliver_at, now);
    warn_unreadable(delivery, id, deliver_at);
    upsert_digest(connection, digest, id, resolve_action(digest, id, action_ids), delivery, deliver_at);
    index::sync_digest_fts(connection, id);
    outcome.stored.push_back(id);
  }
  transaction.commit();
  return outcome;
}

void poll_digests(const database::ConnectionFactory& factory, zoral::ai::ProxyClient& client, utils::Instant now,
                  std::set<std::string>& warned) {
  nlohmann::ordered_json reply;
  try {
    reply = client.get_pending_digests();
  } catch (const std::exception& error) {
    digest_polling_logger()->debug("Digest fetch failed: {}", error.what());
    // Ends the poll before a connection is opened, so the release below runs only in polls whose
    // fetch succeeded.
    return;
  }
  auto connection = factory();
  // Comes before the check for new digests, because stored ones can fall due when the cloud has
  // nothing to send.
  release_scheduled_digests(*connection, now);
  const auto digests = any_member(reply, "digests");
  if (!digests.is_array() || digests.empty()) return;
  const auto outcome = store_pending_digests(*connection, digests, now);
  // Given up before the confirmation, so the connection is not held during a network call.
  connection.reset();
  warn_skipped(outcome.skipped, warned);
  if (outcome.stored.empty()) return;
  try {
    // Only committed ids are confirmed; skipped digests are left out. A failed confirmation undoes
    // nothing: if the cloud sends the same digests again, the upsert finds their ids and adds no
    // second row.
    client.confirm_digests(outcome.stored);
  } catch (const std::exception& error) {
    digest_polling_logger()->debug("Digest confirmation failed: {}", error.what());
  }
  digest_polling_logger()->info("Stored {} digest(s)", outcome.stored.size());
}

DigestPollingService::DigestPollingService(database::ConnectionFactory factory, Options options)
    : PeriodicService(options.schedule, {"zoral.services.ai.digest_polling",
                                         runtime::started_with_interval("Digest polling service", options.schedule),
                                         "Digest polling service stopped", "Digest poll failed"}),
      factory_(std::move(factory)),
      clock_(std::move(options.clock)) {}

// The clock may tick finer than microseconds, so the time is floored to the precision that the
// delivery times are compared in. warned_ is passed by reference and keeps its ids for the next
// pass.
void DigestPollingService::run_pass() {
  poll_digests(factory_, zoral::ai::get_proxy_client(), std::chrono::floor<std::chrono::microseconds>(clock_()),
               warned_);
}

std::shared_ptr<DigestPollingService> init_digest_polling_service(database::ConnectionFactory factory,
                                                                  DigestPollingService::Options options) {
  // The slot and the caller receive the same service object.
  auto service = std::make_shared<DigestPollingService>(std::move(factory), std::move(options));
  digest_polling_slot.install(service);
  return service;
}

std::shared_ptr<DigestPollingService> get_digest_polling_service() { return digest_polling_slot.get(); }

}  // namespace zoral::services::ai
