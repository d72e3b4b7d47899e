// The digests routes' reads and writes, with the cloud told of reads and promotions afterwards.
// Touches the digests table, the notes made from them and the cached actions' labels.
#include "services/ai/digests.hpp"

#include "log/log.hpp"
#include "models/stored_row.hpp"
#include "services/content/notes.hpp"
#include "utils/stored_time.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::ai {
namespace {

using database::Connection;

auto digests_logger() { return log::get("zoral.services.ai.digests"); }

// Every column of the digest, and the label and type of its cached action.
constexpr const char* kDigestColumns =
    "SELECT d.id, d.action_id, d.headline, d.content, d.sequence_number, d.sources, d.sources_web_count,"
    " d.sources_kg_count, d.context_stale, d.key_topics, d.deliver_at, d.generated_at, d.delivered_at, d.status,"
    " d.read_at, d.promoted_to_note_id, COALESCE(a.topic_label, '') AS topic_label,"
    " COALESCE(a.type, '') AS action_type FROM digests AS d LEFT JOIN actions AS a ON a.id = d.action_id";

DigestJson rows_json(const std::vector<database::Row>& rows) {
  DigestJson digests = DigestJson::array();
  for (const auto& row : rows) digests.push_back(models::StoredRow{row}.to_json());
  return digests;
}

// The cloud's copy is a courtesy: the local change stands whatever it answers.
template <class Notify>
void tell_cloud(const char* what, const std::string& digest_id, Notify notify) {
  try {
    notify();
  } catch (const std::exception& error) {
    digests_logger()->debug("Telling the cloud service that digest {} was {} failed: {}", digest_id, what, error.what());
  }
}

// The local day a digest was generated on: the cloud's generated_at is UTC.
std::string generated_day() { return utils::stored_local_date_sql("d.generated_at", utils::Offsetless::utc); }

// A digest's day: the local day of its delivered_at (the local wall time delivery writes), else
// the day it was generated on.
std::string digest_day() {
  return "coalesce(" + utils::stored_local_date_sql("NULLIF(d.delivered_at, '')", utils::Offsetless::local) + ", " +
         generated_day() + ")";
}

}  // namespace

std::int64_t count_unread_digests(Connection& connection) {
  return connection.query_one("SELECT COUNT(*) AS n FROM digests WHERE status = 'delivered'")->operator[]("n").as_int();
}

DigestJson list_digests(Connection& connection, const models::ai::DigestFilter& filter) {
  std::string where = " WHERE d.status <> 'scheduled'";
  database::Params params;
  if (filter.action_id) {
    where += " AND d.action_id = ?";
    params.push_back(*filter.action_id);
  }
  if (filter.date) {
    where += " AND " + digest_day() + " = ?";
    params.push_back(*filter.date);
  }
  const auto total = connection.query_one("SELECT COUNT(*) AS n FROM digests AS d" + where, params);
  params.insert(params.end(), {database::Value(filter.limit), database::Value(filter.offset)});
  const auto rows =
      connection.query(std::string(kDigestColumns) + where + " ORDER BY d.generated_at DESC LIMIT ? OFFSET ?", params);
  return {{"digests", rows_json(rows)}, {"total", (*total)["n"].as_int()}};
}

DigestJson list_today_digests(Connection& connection) {
  const auto today = std::chrono::floor<std::chrono::days>(utils::now_with_timezone().local);
  const auto first_instant = [](std::chrono::local_days day) {
    return utils::to_instant({std::chrono::local_time<std::chrono::microseconds>(day), std::nullopt});
  };
  // The text of generated_at is held within the written bounds of the day first, which its index
  // serves, so that the day of only the rows near today is read.
  return rows_json(connection.query(
      std::string(kDigestColumns) + " WHERE d.status <> 'scheduled' AND d.generated_at >= ? AND d.generated_at < ? AND " +
          generated_day() + " = ? ORDER BY d.generated_at DESC",
      {utils::written_floor(first_instant(today)), utils::written_ceiling(first_instant(today + std::chrono::days(1))),
       utils::format_iso({std::chrono::local_time<std::chrono::microseconds>(today), std::nullopt}).substr(0, 10)}));
}

std::optional<DigestJson> get_digest(Connection& connection, const std::string& digest_id) {
  const auto row = connection.query_one(std::string(kDigestColumns) + " WHERE d.id = ?", {digest_id});
  if (!row) return std::nullopt;
  return models::StoredRow{*row}.to_json();
}

bool mark_digest_read(Connection& connection, zoral::ai::ProxyClient& client, const std::string& digest_id) {
  {
    database::Transaction transaction(connection);
    if (connection.execute("UPDATE digests SET status = 'read', read_at = CURRENT_TIMESTAMP WHERE id = ?",
                           {digest_id}) == 0)
      return false;
    transaction.commit();
  }
  tell_cloud("read", digest_id, [&] { client.mark_digest_read(digest_id); });
  return true;
}

std::optional<models::ai::DigestPromotion> promote_digest(Connection& connection, zoral::ai::ProxyClient& client,
                                                          const std::string& digest_id) {
  models::ai::DigestPromotion promotion;
  {
    // BEGIN IMMEDIATE: a second promotion waits here and then sees the first one's note.
    database::Transaction transaction(connection);
    const auto digest = connection.query_one(
        "SELECT id, headline, content, promoted_to_note_id FROM digests WHERE id = ?", {digest_id});
    if (!digest) return std::nullopt;
    if (const auto note_id = digest->text("promoted_to_note_id"); note_id && !note_id->empty())
      return models::ai::DigestPromotion{*note_id, true};
    const nlohmann::json fields = nlohmann::json(models::StoredRow{*digest}.to_json());
    promotion.note_id = content::create_note_from_digest(connection, fields);
    connection.execute("UPDATE digests SET promoted_to_note_id = ? WHERE id = ?", {promotion.note_id, digest_id});
    transaction.commit();
  }
  tell_cloud("promoted", digest_id, [&] { client.mark_digest_promoted(digest_id); });
  return promotion;
}

}  // namespace zoral::services::ai
