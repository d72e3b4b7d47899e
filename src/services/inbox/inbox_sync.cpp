// The inbox sync: paging over the cloud inbox, the per-item checks and inserts inside one
// transaction, the confirmation and the hand-off to the background extraction.
#include "services/inbox/inbox_sync.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <variant>

#include "extractor/url.hpp"
#include "log/log.hpp"
#include "services/index/fts.hpp"
#include "utils/ids.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::inbox {
namespace {

using database::Connection;
using models::inbox::InboxItem;
using models::inbox::SyncResult;
using Json = nlohmann::ordered_json;

// Counted in code points, not bytes, so find_name does not cut a multi-byte character in half.
constexpr std::size_t kMaxFindName = 500;

// The rows one sync inserted; their full-text rows are written in one pass before the commit.
struct NewRows {
  // Ids of new rows only; items stored by an earlier sync are not in here. The read ids also
  // become the work list of the background extraction.
  std::vector<std::string> reads, finds;
};

// An inbox item as parsed, or why it is broken.
using ParsedItem = std::variant<InboxItem, models::inbox::InvalidInboxItem>;

auto inbox_sync_logger() { return log::get("zoral.services.inbox"); }

// One sync at a time: a second one waits and then no longer sees what the first confirmed, instead
// of fetching, checking and confirming the same items beside it.
std::mutex& sync_in_process() {
  // A function-local static is initialised once even when two threads arrive together, and all
  // SyncService objects of the process share it. Another process is not held back by it.
  static std::mutex mutex;
  return mutex;
}

bool is_store_page(const InboxItem& item) {
  // Matches the store address anywhere in the URL; an item without a URL is not a store page.
  return item.url && item.url->find(EXTENSION_STORE_URL) != std::string::npos;
}

// Keeps one entry per item in the order received. A broken item becomes an entry of its own
// instead of ending the sync, so that store_items can log and count it.
std::vector<ParsedItem> parse_items(const std::vector<Json>& items) {
  std::vector<ParsedItem> parsed;
  parsed.reserve(items.size());
  for (const auto& item : items) {
    try {
      parsed.emplace_back(InboxItem::parse(item));
    } catch (const models::inbox::InvalidInboxItem& broken) {
      parsed.emplace_back(broken);
    }
  }
  return parsed;
}

bool any_store_page(const std::vector<ParsedItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const ParsedItem& parsed) {
    const auto* item = std::get_if<InboxItem>(&parsed);
    return item && is_store_page(*item);
  });
}

// No live read or find came from the extension yet; a failed check counts as no.
bool is_first_extension_save(Connection& connection) {
  try {
    // Only live rows count here, while already_stored looks at deleted ones too: a user who
    // deleted all extension saves is seen as new again.
    const auto row = connection.query_one(
        "SELECT EXISTS (SELECT 1 FROM reads WHERE is_deleted = 0 AND source = 'browser_extension')"
        " OR EXISTS (SELECT 1 FROM finds WHERE is_deleted = 0 AND source = 'browser_extension') AS saved");
    return (*row)["saved"].as_int() == 0;
  } catch (const std::exception& error) {
    inbox_sync_logger()->warn("First extension save check failed: {}", error.what());
    // The answer only decides about a hint, so a failed query must not keep the items from being
    // stored.
    return false;
  }
}

// Deleted rows count: an item whose row the user deleted is confirmed, never stored again.
bool already_stored(Connection& connection, const InboxItem& item) {
  // The item's type picks the table, and anything that is not a read is looked up among the finds.
  // The id compared is the inbox's own, which the inserts below write to sync_source_id.
  const char* sql =
      item.is_read() ? "SELECT 1 FROM reads WHERE sync_source_id = ?" : "SELECT 1 FROM finds WHERE sync_source_id = ?";
  return connection.query_one(sql, {item.id}).has_value();
}

// The local date of the save time (a time without offset is local already), else today.
std::string date_added(const std::optional<std::string>& saved_at) {
  // For example, 23:30 UTC on 1 March is stored as 2 March on a machine two hours ahead of UTC.
  // The first ten characters of the formatted time are the date; a time that cannot be parsed
  // falls through to today.
  if (saved_at) {
    if (const auto parsed = utils::parse_datetime(*saved_at))
      return utils::format_local_seconds(utils::local_at(utils::to_instant(*parsed))).substr(0, 10);
  }
  return utils::today_date();
}

// An empty domain in the item counts as missing and is derived from the URL. Without a URL the
// column becomes NULL; with a URL that yields no domain it becomes an empty string.
std::optional<std::string> domain_of(const InboxItem& item) {
  if (item.domain && !item.domain->empty()) return item.domain;
  if (!item.url) return std::nullopt;
  return extractor::extract_domain(*item.url).value_or("");
}

std::optional<std::string> insert_read(Connection& connection, const InboxItem& item) {
  // Nothing is inserted and the empty result makes store_item leave the item unconfirmed.
  if (!item.url) {
    inbox_sync_logger()->warn("Inbox read {} has no http or https URL; it stays in the inbox", item.id);
    return std::nullopt;
  }
  const std::string id = utils::new_id();
  const std::string now = utils::now_iso();
  // The status starts as 'failed' so that a read whose background extraction never runs, say
  // because the app was closed, is still found by the manual batch. One timestamp serves both
  // synced_at and created_at.
  connection.execute(
      "INSERT INTO reads (id, url, title, notes, source_domain, date_added, source, sync_source_id, synced_at,"
      " created_at, extraction_status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'failed')",
      {id, item.url, item.title.value_or(""), item.note, domain_of(item), date_added(item.saved_at), item.source,
       item.id, now, now});
  return id;
}

// Takes the first non-empty value of title, name and URL, so a find always gets a visible name.
std::string find_name(const InboxItem& item) {
  for (const auto* candidate : {&item.title, &item.name, &item.url})
    if (*candidate && !(*candidate)->empty())
      return std::string(utils::truncate_code_points(**candidate, kMaxFindName));
  return "Untitled";
}

std::string insert_find(Connection& connection, const InboxItem& item) {
  const std::string id = utils::new_id();
  const std::string now = utils::now_iso();
  // An empty description gives way to the note, which may itself be missing and then leaves the
  // column NULL.
  const auto description = item.description && !item.description->empty() ? item.description : item.note;
  connection.execute(
      "INSERT INTO finds (id, name, url, description, source_domain, date_added, source, sync_source_id, synced_at,"
      " created_at, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'to_try')",
      {id, find_name(item), item.url, description, domain_of(item), date_added(item.saved_at), item.source, item.id,
       now, now});
  return id;
}

// Confirmed: stored now or before, or the store page. Left waiting: offered again next time.
enum class Outcome { confirmed, left_waiting };

// The ids collected here are what run() confirms to the cloud service. The counters follow them,
// not the inserts: a read stored by an earlier sync raises reads_synced although no row is added.
void count_confirmed(SyncResult& result, const InboxItem& item) {
  result.synced_ids.push_back(item.id);
  ++(item.is_read() ? result.reads_synced : result.finds_synced);
}

Outcome store_item(Connection& connection, const InboxItem& item, NewRows& new_rows) {
  // Comes first so that an item whose confirmation failed last time is confirmed now without a
  // second row.
  if (already_stored(connection, item)) return Outcome::confirmed;
  // Tested before the type, so a store page is confirmed and leaves the inbox whatever type it
  // carries.
  if (is_store_page(item)) {
    inbox_sync_logger()->info("Filtered the extension's store page from inbox item {}", item.id);
    return Outcome::confirmed;
  }
  if (item.is_read()) {
    const auto read_id = insert_read(connection, item);
    if (!read_id) return Outcome::left_waiting;
    new_rows.reads.push_back(*read_id);
    return Outcome::confirmed;
  }
  if (item.item_type == "find") {
    new_rows.finds.push_back(insert_find(connection, item));
    return Outcome::confirmed;
  }
  inbox_sync_logger()->warn("Inbox item {} has the unknown type '{}'; it stays in the inbox", item.id, item.item_type);
  return Outcome::left_waiting;
}

SyncResult store_items(Connection& connection, const std::vector<ParsedItem>& items, bool first_save,
                       NewRows& new_rows) {
  SyncResult result;
  for (const auto& parsed : items) {
    if (const auto* broken = std::get_if<models::inbox::InvalidInboxItem>(&parsed)) {
      inbox_sync_logger()->error("Skipped a broken inbox item: {}", broken->what());
      ++result.errors;
      continue;
    }
    const auto& item = std::get<InboxItem>(parsed);
    // The store page is never stored itself, yet it sets the hint: it shows that the extension was
    // tried before anything else was saved.
    if (first_save && is_store_page(item)) result.extension_first_save_hint = true;
    try {
      database::Transaction item_only(connection);  // a savepoint: a failing item leaves no trace
      const Outcome outcome = store_item(connection, item, new_rows);
      item_only.commit();
      // Counted only after the savepoint is committed. An item that throws is not confirmed and so
      // is offered again at the next sync.
      if (outcome == Outcome::confirmed) count_confirmed(result, item);
    } catch (const std::exception& error) {
      inbox_sync_logger()->error("Failed to store inbox item {}: {}", item.id, error.what());
      ++result.errors;
    }
  }
  return result;
}

}  // namespace

SyncService::SyncService(Connection& connection, zoral::ai::ProxyClient& client, SyncOptions options)
    : connection_(connection), client_(client), options_(std::move(options)) {}

SyncResult SyncService::sync_pending_items() {
  // Taken before the inbox is fetched and held until the confirmation is done. The mutex is not
  // recursive, so nothing called from run() on this thread may start another sync.
  std::lock_guard one_sync_at_a_time(sync_in_process());
  try {
    return run();
  } catch (const std::exception& error) {
    inbox_sync_logger()->error("Sync failed: {}", error.what());
    throw;
  }
}

SyncResult SyncService::run() {
  // All pages are fetched before the transaction opens, so the database is not locked while the
  // network is slow.
  const auto items = parse_items(fetch_all_items());
  if (items.empty()) {
    inbox_sync_logger()->info("No pending inbox items to sync");
    return {};
  }
  // Has to be settled before store_items, whose inserts would make the answer no. The query runs
  // only when a store page is among the items.
  const bool first_save = any_store_page(items) && is_first_extension_save(connection_);
  NewRows new_rows;
  SyncResult result;
  {
    database::Transaction transaction(connection_);
    result = store_items(connection_, items, first_save, new_rows);
    // The index rows are written inside the same transaction, so a failure here undoes the inserts
    // as well and nothing gets confirmed.
    index::sync_fts_in_change(connection_, index::sync_read_fts_many, new_rows.reads);
    index::sync_fts_in_change(connection_, index::sync_find_fts_many, new_rows.finds);
    // The commit must precede the confirmation. If the app stops in between, the items are offered
    // again and already_stored recognises them; the other way round they could be confirmed and
    // lost.
    transaction.commit();
  }
  // The stored rows get their articles even when the confirmation fails; the next sync
  // confirms them without storing them again.
  std::exception_ptr confirmation_failure;
  if (!result.synced_ids.empty()) {
    try {
      client_.confirm_sync(result.synced_ids);
    } catch (const std::exception&) {
      confirmation_failure = std::current_exception();
    }
  }
  if (!new_rows.reads.empty())
    start_extraction_batch(connection_.filename(), std::move(new_rows.reads), options_.extraction);
  // Thrown only now, after the extraction has been started, so that the caller still learns of the
  // failure. The summary below is then not logged.
  if (confirmation_failure) std::rethrow_exception(confirmation_failure);
  inbox_sync_logger()->info("Inbox sync: {} read(s), {} find(s), {} error(s)", result.reads_synced, result.finds_synced,
                 result.errors);
  return result;
}

// Follows the cursor from page to page, with none on the first request. An error on any page
// throws and discards the earlier pages; nothing has been stored or confirmed by then.
std::vector<Json> SyncService::fetch_all_items() {
  std::vector<Json> items;
  std::optional<std::string> cursor;
  for (;;) {
    const Json page = client_.get_pending_items(kInboxPageSize, cursor);
    if (const auto found = page.find("items"); found != page.end() && found->is_array())
      items.insert(items.end(), found->begin(), found->end());
    const auto more = page.find("has_more");
    // Only a literal JSON true continues; a missing or differently typed has_more ends the paging.
    if (more == page.end() || *more != true) return items;
    const auto next = page.find("cursor");
    // A repeated cursor would request the same page for ever: if the page fetched with "a" names
    // "a" again, the loop ends with what it has. On the first page the cursor is still unset, so
    // any string counts as new.
    if (next == page.end() || !next->is_string() || next->get<std::string>() == cursor) {
      inbox_sync_logger()->warn("An inbox page said more items wait but gave no new cursor; syncing what arrived");
      return items;
    }
    cursor = next->get<std::string>();
  }
}

}  // namespace zoral::services::inbox
