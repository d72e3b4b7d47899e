// Digests as the routes serve them: the unread count, the lists, one digest, marking read and
// promotion into a note, each read and promotion told to the cloud service (whose failure is
// ignored). Owns the digests routes' SQL; the polling lives in digest_polling.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ai/proxy_client.hpp"
#include "database/connection.hpp"
#include "models/ai/digests.hpp"

namespace zoral::services::ai {

using DigestJson = nlohmann::ordered_json;

std::int64_t count_unread_digests(database::Connection& connection);
// {digests: the page, newest generated_at first, total: every match}; scheduled ones never show.
DigestJson list_digests(database::Connection& connection, const models::ai::DigestFilter& filter);
// The digests generated on today's local date, newest first.
DigestJson list_today_digests(database::Connection& connection);
// The digest with topic_label and action_type of its cached action ("" when none).
std::optional<DigestJson> get_digest(database::Connection& connection, const std::string& digest_id);

// Marks the digest read and commits, then tells the cloud; false (and nothing sent) for an
// unknown id.
bool mark_digest_read(database::Connection& connection, zoral::ai::ProxyClient& client, const std::string& digest_id);
// Makes the digest a note at most once: the claim and the note are written in one transaction,
// so of two racing requests one creates the note and the other answers it as already promoted.
// Nothing for an unknown id.
std::optional<models::ai::DigestPromotion> promote_digest(database::Connection& connection,
                                                          zoral::ai::ProxyClient& client,
                                                          const std::string& digest_id);

}  // namespace zoral::services::ai
