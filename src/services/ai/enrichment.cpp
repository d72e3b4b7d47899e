// Enrichment of one item: checks, the features to ask for, the vocabulary, the cloud call and the
// store of its reply in one transaction; and apply_suggestion. Cloud replies are outside input:
// members of the wrong type count as absent, tag and folder names pass the user's limits.
#include "services/ai/enrichment.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "ai/proxy_client.hpp"
#include "log/log.hpp"
#include "models/content/tag.hpp"
#include "models/content_types.hpp"
#include "services/content/folders.hpp"
#include "services/content/tags.hpp"
#include "services/index/fts.hpp"
#include "services/settings/ai_settings.hpp"
#include "utils/ids.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"

namespace zoral::services::ai {
namespace {

using database::Connection;
using models::ai::AiSettings;
using zoral::ai::CloudJson;

auto enrichment_logger() { return log::get("zoral.services.enrichment"); }

// Caps the vocabulary query in cloud_request, so a user with 1,000 tags sends the 200 most used
// and the request stays bounded.
constexpr std::size_t kVocabularyTags = 200;
constexpr std::size_t kMaxFolderNameLength = 100;  // the folder records' limit

namespace types = models::content_types;

// What differs between the three content types.
struct ContentKind {
  // type is both the entity_type stored in the shared tables and the content type sent to the
  // cloud. table is joined into SQL text, since an identifier cannot be bound as a parameter, so
  // it must only come from the constants below.
  std::string_view type;
  std::string_view table;
  std::string_view settings_prefix;  // "notes", "reads", "finds"
  std::string_view not_found;
  index::SyncFts sync_fts;
};

// These three objects are compared by address (&kind == &kFindKind), so a kind is passed on by
// reference. A copy with equal fields would match none of those tests and would lose the find and
// note special cases.
constexpr ContentKind kNoteKind{types::note.name, types::note.table, "notes", "Note not found", index::sync_note_fts};
constexpr ContentKind kReadKind{types::read.name, types::read.table, "reads", "Read not found", index::sync_read_fts};
constexpr ContentKind kFindKind{types::find.name, types::find.table, "finds", "Find not found", index::sync_find_fts};

// Answers a reference to one of the constants above, which keeps the address comparisons valid. An
// unknown name throws instead of falling back to some kind, so no SQL is built for a table that
// was not chosen.
const ContentKind& kind_of(std::string_view entity_type) {
  for (const ContentKind* kind : {&kNoteKind, &kReadKind, &kFindKind})
    if (kind->type == entity_type) return *kind;
  throw std::invalid_argument("Unknown content type: " + std::string(entity_type));
}

// Joins the three parts with underscores: the note kind with "title" and "suggest" gives
// "notes_title_suggest". The first part is the plural settings_prefix, not type.
std::string setting_key(const ContentKind& kind, std::string_view suggestion_type, std::string_view switch_name) {
  return std::string(kind.settings_prefix) + "_" + std::string(suggestion_type) + "_" + std::string(switch_name);
}

// ---- the item and what to ask for ----

// The live item as the cloud service is sent it.
struct ItemToEnrich {
  std::string text;
  std::optional<std::string> title;
  // Kept apart from text because a find's text can be non-empty through its description alone
  // while there is still no page content to analyse.
  bool has_content = true;
  // Cleared by the loaders when no title should be requested. It limits the request only: a title
  // that comes back in the reply is still handled by store_title.
  bool may_ask_title = true;
};

EnrichmentResult skipped(std::string_view reason) { return {{"skipped", true}, {"reason", reason}}; }

// Nothing is answered for a deleted or unknown note, which enrich turns into the not-found error.
// has_content keeps its default of true, so an empty note is not skipped for lack of content.
std::optional<ItemToEnrich> load_note(Connection& connection, const std::string& id) {
  const auto row = connection.query_one("SELECT text, title FROM notes WHERE id = ? AND is_deleted = 0", {id});
  if (!row) return std::nullopt;
  ItemToEnrich item{(*row)["text"].as_text(), (*row)["title"].as_optional_text()};
  // A title is asked for only when the text is longer than the minimum, not equal to it, and the
  // note has none; NULL and "" both count as none. The length is in code points, so accented
  // letters do not count double.
  item.may_ask_title = utils::code_point_length(item.text) > kTitleMinTextLength && item.title.value_or("").empty();
  return item;
}

// Content may be NULL in the table. It becomes "" here and clears has_content, so enrich stops
// before any cloud call.
std::optional<ItemToEnrich> load_read(Connection& connection, const std::string& id) {
  const auto row = connection.query_one("SELECT content, title FROM reads WHERE id = ? AND is_deleted = 0", {id});
  if (!row) return std::nullopt;
  ItemToEnrich item{(*row)["content"].as_optional_text().value_or(""), (*row)["title"].as_optional_text()};
  item.has_content = !item.text.empty();
  item.may_ask_title = false;
  return item;
}

// A find's text leads with the user's own description of it, when there is one.
std::optional<ItemToEnrich> load_find(Connection& connection, const std::string& id) {
  const auto row =
      connection.query_one("SELECT name, content, description FROM finds WHERE id = ? AND is_deleted = 0", {id});
  if (!row) return std::nullopt;
  const std::string content = (*row)["content"].as_optional_text().value_or("");
  const std::string description = (*row)["description"].as_optional_text().value_or("");
  ItemToEnrich item{content, (*row)["name"].as_optional_text()};
  // With description "A" and content "B" the text is "User's note: A", a blank line, "Page
  // content:" and then "B". Without a description the bare content is sent.
  if (!description.empty()) item.text = "User's note: " + description + "\n\nPage content:\n" + content;
  // Tested on the content column, not on item.text, which the line above may already have filled
  // with the description and its headings.
  item.has_content = !content.empty();
  return item;
}

// Reads the kinds whatever their status, so a suggestion that is pending, applied or anything else
// keeps its kind from being asked for again.
std::vector<std::string> existing_kinds(Connection& connection, const ContentKind& kind, const std::string& id) {
  std::vector<std::string> kinds;
  for (const auto& row : connection.query(
           "SELECT suggestion_type FROM ai_suggestions WHERE entity_type = ? AND entity_id = ?", {kind.type, id}))
    kinds.push_back(row["suggestion_type"].as_text());
  return kinds;
}

// A kind is asked for when the item allows it, its switch is on and no suggestion of that kind is
// stored. For an untitled long note with all switches on and "tags" stored, the answer is title,
// summary and folder. The names must equal the suggestion_type values store_reply writes, or the
// check against existing would never match.
std::vector<std::string> features_to_ask(const ContentKind& kind, const ItemToEnrich& item, const AiSettings& settings,
                                         const std::vector<std::string>& existing) {
  std::vector<std::string> features;
  for (std::string_view feature : {"title", "summary", "tags", "folder"}) {
    if (feature == "title" && !item.may_ask_title) continue;
    if (!settings::is_feature_enabled(settings, setting_key(kind, feature, "suggest"))) continue;
    if (std::find(existing.begin(), existing.end(), feature) != existing.end()) continue;
    features.emplace_back(feature);
  }
  return features;
}

std::vector<std::string> names_of(Connection& connection, std::string_view sql, const database::Params& params) {
  std::vector<std::string> names;
  for (const auto& row : connection.query(sql, params)) names.push_back(row["name"].as_text());
  return names;
}

// Takes item and features by value because their texts are moved into the request. The tags
// already on the item and the user's wider vocabulary are sent as separate lists.
zoral::ai::EnrichmentRequest cloud_request(Connection& connection, const ContentKind& kind, const std::string& id,
                                           ItemToEnrich item, std::vector<std::string> features) {
  zoral::ai::EnrichmentRequest request;
  request.content_type = kind.type;
  request.content_text = std::move(item.text);
  request.content_title = std::move(item.title);
  request.existing_tags = names_of(connection,
                                   "SELECT t.name FROM tags t JOIN entity_tags et ON et.tag_id = t.id"
                                   " WHERE et.entity_type = ? AND et.entity_id = ? ORDER BY t.name",
                                   {kind.type, id});
  // Ordering by name after usage_count makes the cut at the limit stable among tags used equally
  // often.
  request.all_user_tags = names_of(connection, "SELECT name FROM tags ORDER BY usage_count DESC, name LIMIT ?",
                                   {static_cast<std::int64_t>(kVocabularyTags)});
  // DISTINCT sends a name shared by several folders of this type once. Deleted folders are left
  // out, and so are folders of the other content types.
  request.existing_folders =
      names_of(connection, "SELECT DISTINCT name FROM folders WHERE entity_type = ? AND is_deleted = 0 ORDER BY name",
               {kind.type});
  request.features = std::move(features);
  return request;
}

// ---- the cloud call ----

EnrichmentResult cloud_failure(const ContentKind& kind, const std::string& id, const zoral::ai::ProxyError& error) {
  // The message is present for each kind of failure; access_denied or usage_limit is added beside
  // it so a caller can tell those two apart without reading the text. Both are logged as warnings,
  // the rest as errors.
  EnrichmentResult result = {{"error", error.what()}};
  if (dynamic_cast<const zoral::ai::ProxyAccessError*>(&error)) {
    enrichment_logger()->warn("AI access denied while enriching {} {}: {}", kind.type, id, error.what());
    result["access_denied"] = true;
  } else if (dynamic_cast<const zoral::ai::ProxyUsageLimitError*>(&error)) {
    enrichment_logger()->warn("AI usage limit reached while enriching {} {}: {}", kind.type, id, error.what());
    result["usage_limit"] = true;
  } else {
    enrichment_logger()->error("AI enrichment of {} {} failed: {}", kind.type, id, error.what());
  }
  return result;
}

// ---- the reply, read as outside input ----

std::string reply_text_or_empty(const CloudJson& reply, std::string_view key) {
  // find answers end() when the reply is not an object, so a list or a null in its place also
  // reads as "". Callers therefore need a single empty() test for absent, wrongly typed and empty
  // members.
  const auto found = reply.find(key);
  return found != reply.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The texts of a list member; a member that is no list, and items that are no texts, count as absent.
std::vector<std::string> reply_text_list(const CloudJson& reply, std::string_view key) {
  std::vector<std::string> texts;
  const auto found = reply.find(key);
  if (found == reply.end() || !found->is_array()) return texts;
  for (const auto& item : *found)
    if (item.is_string()) texts.push_back(item.get<std::string>());
  return texts;
}

// Names the user could give a tag; the others are dropped with a warning.
std::vector<std::string> acceptable_tag_names(const std::vector<std::string>& names) {
  // Order and duplicates are kept, and accepted names pass through unchanged. One bad name costs
  // only itself: of three names with one refused, the other two are still used.
  std::vector<std::string> accepted;
  for (const auto& name : names) {
    if (const auto problem = models::content::tag_name_problem(name)) {
      enrichment_logger()->warn("Skipping suggested tag: {}", *problem);
      continue;
    }
    accepted.push_back(name);
  }
  return accepted;
}

bool acceptable_folder_name(const std::string& name) {
  // Counted in code points: 100 two-byte letters pass although they take 200 bytes, while 101 of
  // them do not. An empty name is refused as well.
  const std::size_t length = utils::code_point_length(name);
  return length >= 1 && length <= kMaxFolderNameLength;
}

// ---- the store ----

struct StoreOutcome {
  std::vector<std::string> created;       // kinds stored as pending, in store order
  std::vector<std::string> auto_applied;  // kinds applied, in store order
  // Collected over the whole store so that store_reply refreshes the full-text row at most once,
  // however many kinds changed it.
  bool index_changed = false;             // the item's full-text row needs a refresh
};

void upsert_suggestion(Connection& connection, const ContentKind& kind, const std::string& id,
                       std::string_view suggestion_type, const std::string& value, bool applied,
                       StoreOutcome& outcome) {
  // One row exists per item and kind. On a conflict the row keeps its old id, the newly made one
  // being discarded, while value and status are both replaced, so the status always describes the
  // value beside it. The conflict clause relies on a unique index over those three columns.
  connection.execute(
      "INSERT INTO ai_suggestions (id, entity_type, entity_id, suggestion_type, suggestion_value, status)"
      " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (entity_type, entity_id, suggestion_type)"
      " DO UPDATE SET suggestion_value = excluded.suggestion_value, status = excluded.status",
      {utils::new_id(), kind.type, id, suggestion_type, value, applied ? "auto_applied" : "pending"});
  (applied ? outcome.auto_applied : outcome.created).emplace_back(suggestion_type);
}

// A find's title goes to ai_title at once; a note's fills its empty title only while the user
// asked for titles to be applied; anything else waits for the user.
void store_title(Connection& connection, const ContentKind& kind, const std::string& id, const std::string& title,
                 const AiSettings& settings, StoreOutcome& outcome) {
  bool applied = false;
  if (&kind == &kFindKind) {
    connection.execute("UPDATE finds SET ai_title = ? WHERE id = ?", {title, id});
    applied = true;
  } else if (&kind == &kNoteKind && settings::is_auto_apply_enabled(settings, "notes_title_auto_apply")) {
    // The empty-title test is repeated inside the UPDATE because the title may have been filled in
    // while the cloud call was running. In that case no row changes, applied stays false, and the
    // suggestion is stored as pending instead of overwriting the text.
    applied =
        connection.execute("UPDATE notes SET title = ? WHERE id = ? AND COALESCE(title, '') = ''", {title, id}) > 0;
    outcome.index_changed = outcome.index_changed || applied;
  }
  upsert_suggestion(connection, kind, id, "title", title, applied, outcome);
}

// The long text goes into the summary column, the one skip_before_loading tests, so writing it
// here also decides whether later enrichments run.
void write_summary(Connection& connection, const ContentKind& kind, const std::string& id,
                   const std::string& short_text, const std::string& long_text) {
  connection.execute("UPDATE " + std::string(kind.table) + " SET ai_summary_short = ?, summary = ? WHERE id = ?",
                     {short_text, long_text, id});
}

// The keys "short" and "long" must stay the ones apply_summary reads, since a stored value can be
// handed back to it as text.
std::string summary_value(const std::string& short_text, const std::string& long_text) {
  return utils::dump_spaced_ascii(nlohmann::ordered_json{{"short", short_text}, {"long", long_text}});
}

void store_content_summary(Connection& connection, const ContentKind& kind, const std::string& id,
                   const std::string& short_text, const std::string& long_text, StoreOutcome& outcome) {
  connection.execute(
      "INSERT OR REPLACE INTO ai_summaries (entity_type, entity_id, summary_short, summary_long) VALUES (?, ?, ?, ?)",
      {kind.type, id, short_text, long_text});
  write_summary(connection, kind, id, short_text, long_text);
  upsert_suggestion(connection, kind, id, "summary", summary_value(short_text, long_text), true, outcome);
  outcome.index_changed = true;
}

// Each name is resolved to an existing or new tag first, because the link is made by tag id. Both
// callers run this inside their open transaction, so created tags and links stand or fall together
// with the rest.
void link_tags(Connection& connection, const ContentKind& kind, const std::string& id,
               const std::vector<std::string>& names) {
  for (const auto& name : names)
    content::add_tag_to_entity(connection, content::get_or_create_tag(connection, name).summary.id,
                               std::string(kind.type), id);
}

// These go to ai_tags only: they are not linked as the user's tags, get no suggestion row and do
// not appear in the outcome. OR IGNORE lets a tag that is already recorded pass without failing
// the surrounding transaction.
void store_hidden_tags(Connection& connection, const ContentKind& kind, const std::string& id,
                       const std::vector<std::string>& tags) {
  for (const auto& tag : tags)
    connection.execute("INSERT OR IGNORE INTO ai_tags (entity_type, entity_id, tag) VALUES (?, ?, ?)",
                       {kind.type, id, tag});
}

// The folder is looked up by name within the item's own content type and created when there is
// none, so the id written to the item always belongs to a folder of that name.
void file_in_folder(Connection& connection, const ContentKind& kind, const std::string& id, const std::string& name) {
  const auto folder = content::get_or_create_folder_by_name(connection, name, std::string(kind.type));
  connection.execute("UPDATE " + std::string(kind.table) + " SET folder_id = ? WHERE id = ?",
                     {folder.folder.base.id, id});
}

void store_folder(Connection& connection, const ContentKind& kind, const std::string& id, const std::string& name,
                  const AiSettings& settings, StoreOutcome& outcome) {
  // Without auto-apply only the name is stored. The folder itself is not created until the
  // suggestion is applied, so ignored suggestions leave no empty folders behind.
  const bool applied = settings::is_auto_apply_enabled(settings, setting_key(kind, "folder", "auto_apply"));
  if (applied) file_in_folder(connection, kind, id, name);
  upsert_suggestion(connection, kind, id, "folder", name, applied, outcome);
}

// Every kind the reply carries, asked for or not, in one transaction, which also holds the tag
// and folder services' pushes.
StoreOutcome store_reply(Connection& connection, const ContentKind& kind, const std::string& id, const CloudJson& reply,
                         const AiSettings& settings) {
  StoreOutcome outcome;
  // Opened only now that the reply is in hand, so this transaction is not held during the network
  // call. An exception before commit leaves none of the writes below in place.
  database::Transaction transaction(connection);
  if (const auto title = reply_text_or_empty(reply, "title"); !title.empty())
    store_title(connection, kind, id, title, settings, outcome);
  const auto short_text = reply_text_or_empty(reply, "summary_short");
  const auto long_text = reply_text_or_empty(reply, "summary_long");
  // One of the two texts is enough; the missing one is stored as "".
  if (!short_text.empty() || !long_text.empty()) store_content_summary(connection, kind, id, short_text, long_text, outcome);
  // When the limits refuse each suggested tag, no tags row is written, so a later enrichment may
  // ask for tags again.
  if (const auto tags = acceptable_tag_names(reply_text_list(reply, "suggested_tags")); !tags.empty()) {
    link_tags(connection, kind, id, tags);
    // The stored value lists the accepted names only, as a JSON list, which is the form apply_tags
    // parses.
    upsert_suggestion(connection, kind, id, "tags", utils::dump_spaced_ascii(nlohmann::ordered_json(tags)), true,
                      outcome);
  }
  store_hidden_tags(connection, kind, id, acceptable_tag_names(reply_text_list(reply, "hidden_tags")));
  if (const auto folder = reply_text_or_empty(reply, "folder_suggestion"); !folder.empty()) {
    if (acceptable_folder_name(folder))
      store_folder(connection, kind, id, folder, settings, outcome);
    else
      enrichment_logger()->warn("Skipping suggested folder of {} characters", utils::code_point_length(folder));
  }
  // Runs after all column updates and before the commit, so the index is built from the final
  // title and summary and becomes visible together with them.
  if (outcome.index_changed) index::sync_fts_in_change(connection, kind.sync_fts, id);
  transaction.commit();
  return outcome;
}

// ---- one enrichment ----

using ItemLoader = std::optional<ItemToEnrich> (*)(Connection&, const std::string&);

// Runs before the item is loaded, so the skip reasons win over the not-found error. An id with no
// row passes through here and is reported by enrich after loading.
std::optional<EnrichmentResult> skip_before_loading(Connection& connection, const ContentKind& kind,
                                                    const std::string& id, const AiSettings& settings) {
  if (!settings::is_feature_enabled(settings, "ai_enabled")) return skipped("AI disabled");
  // Deleted or not: a summary the user has stops every later enrichment.
  const auto summary = connection.query_one("SELECT summary FROM " + std::string(kind.table) + " WHERE id = ?", {id});
  // The test is for NULL, so an empty text in the column counts as a summary too.
  if (summary && !(*summary)["summary"].is_null()) return skipped("Already has accepted summary");
  return std::nullopt;
}

std::string_view no_content_reason(const ContentKind& kind) {
  return &kind == &kFindKind ? "No content to analyze - extract content first" : "No content to analyze";
}

// The cheap local checks come first and the cloud is called only when at least one feature is left
// to ask for. Skips and cloud failures come back as results; database errors are thrown to the
// caller.
EnrichmentResult enrich(Connection& connection, const ContentKind& kind, ItemLoader load, const std::string& id) {
  const auto settings = settings::get_ai_settings(connection);
  if (auto skip = skip_before_loading(connection, kind, id, settings)) return *skip;
  auto item = load(connection, id);
  if (!item) return {{"error", kind.not_found}};
  if (!item->has_content) return skipped(no_content_reason(kind));
  const auto existing = existing_kinds(connection, kind, id);
  auto features = features_to_ask(kind, *item, settings, existing);
  if (features.empty()) {
    // Any stored kind selects the second reason, even when switches ruled out the remaining kinds.
    // The list under "existing" shows which kinds are stored.
    auto result = skipped(existing.empty() ? "No features enabled" : "All suggestions already exist");
    result["existing"] = existing;
    return result;
  }
  CloudJson reply;
  try {
    // item and features are moved from here and must not be read afterwards. The try block covers
    // ProxyError alone, and since store_reply comes after it, a failed call writes nothing.
    reply = zoral::ai::get_proxy_client().enrich_content(
        cloud_request(connection, kind, id, std::move(*item), std::move(features)));
  } catch (const zoral::ai::ProxyError& error) {
    return cloud_failure(kind, id, error);
  }
  const auto outcome = store_reply(connection, kind, id, reply, settings);
  const auto tokens = reply.find("tokens_used");
  // tokens_used is passed on as the cloud sent it; a missing or null member becomes an empty
  // object, so the key is present in each successful result.
  return {{"success", true},
          {"suggestions_created", outcome.created},
          {"auto_applied", outcome.auto_applied},
          {"tokens_used", tokens != reply.end() && !tokens->is_null() ? *tokens : CloudJson::object()}};
}

// ---- applying one suggestion ----

// A text value parsed as JSON; anything else used as it is.
nlohmann::json json_value(const nlohmann::json& value, std::string_view suggestion_type) {
  // Lets callers pass either the stored text or an already parsed value: the text ["a"] and the
  // list itself give the same result. Only the syntax is checked here; the shape is checked by
  // apply_summary and apply_tags.
  if (!value.is_string()) return value;
  try {
    return nlohmann::json::parse(value.get<std::string>());
  } catch (const nlohmann::json::parse_error&) {
    throw InvalidSuggestionValue("The stored " + std::string(suggestion_type) + " suggestion is not valid JSON");
  }
}

// A string is used without JSON quotes; other values are written out as JSON, so the number 42
// becomes "42".
std::string text_of(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string object_text(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void apply_title(Connection& connection, const ContentKind& kind, const std::string& id, const std::string& title) {
  // A find keeps its own name and receives the suggestion in ai_title. Unlike store_title, this
  // replaces a title that is already there, because applying is an explicit request.
  const char* column = &kind == &kFindKind ? "ai_title" : "title";
  connection.execute("UPDATE " + std::string(kind.table) + " SET " + column + " = ? WHERE id = ?", {title, id});
}

void apply_summary(Connection& connection, const ContentKind& kind, const std::string& id,
                   const nlohmann::json& value) {
  const auto summary = json_value(value, "summary");
  if (!summary.is_object()) throw InvalidSuggestionValue("The stored summary suggestion is not a JSON object");
  // A missing or non-text member reads as "", so {"short": "A"} is accepted and stores an empty
  // long text.
  const std::string short_text = object_text(summary, "short");
  const std::string long_text = object_text(summary, "long");
  // An existing summary row keeps its id and has both texts replaced. The same two texts are then
  // written to the item's own columns, so the two places agree.
  connection.execute(
      "INSERT INTO ai_summaries (id, entity_type, entity_id, summary_short, summary_long) VALUES (?, ?, ?, ?, ?)"
      " ON CONFLICT (entity_type, entity_id) DO UPDATE SET summary_short = excluded.summary_short,"
      " summary_long = excluded.summary_long",
      {utils::new_id(), kind.type, id, short_text, long_text});
  write_summary(connection, kind, id, short_text, long_text);
}

void apply_tags(Connection& connection, const ContentKind& kind, const std::string& id, const nlohmann::json& value) {
  const auto names = json_value(value, "tags");
  if (!names.is_array()) throw InvalidSuggestionValue("The stored tags suggestion is not a JSON list");
  std::vector<std::string> texts;
  for (const auto& name : names)
    if (name.is_string()) texts.push_back(name.get<std::string>());
  // The names pass the tag limits again because the value comes from the caller and need not be
  // the list store_reply filtered. If none is left, nothing is linked and no error is raised.
  link_tags(connection, kind, id, acceptable_tag_names(texts));
}

}  // namespace

// Kind and loader must belong together: the loader reads one fixed table, while the checks and the
// store use the kind's table.
EnrichmentResult enrich_note(Connection& connection, const std::string& note_id) {
  return enrich(connection, kNoteKind, load_note, note_id);
}

EnrichmentResult enrich_read(Connection& connection, const std::string& read_id) {
  return enrich(connection, kReadKind, load_read, read_id);
}

EnrichmentResult enrich_find(Connection& connection, const std::string& find_id) {
  return enrich(connection, kFindKind, load_find, find_id);
}

void apply_suggestion(Connection& connection, std::string_view entity_type, const std::string& entity_id,
                      std::string_view suggestion_type, const nlohmann::json& value) {
  // Resolved before the transaction starts, so an unknown entity type throws without opening one.
  // An InvalidSuggestionValue thrown further down leaves before the commit and changes nothing.
  const ContentKind& kind = kind_of(entity_type);
  database::Transaction transaction(connection);
  if (suggestion_type == "title") {
    apply_title(connection, kind, entity_id, text_of(value));
    // Title and summary are followed by a full-text refresh within the same transaction, so a
    // search does not see the new text without its index row or the reverse.
    index::sync_fts_in_change(connection, kind.sync_fts, entity_id);
  } else if (suggestion_type == "summary") {
    apply_summary(connection, kind, entity_id, value);
    index::sync_fts_in_change(connection, kind.sync_fts, entity_id);
  } else if (suggestion_type == "tags") {
    apply_tags(connection, kind, entity_id, value);
  } else if (suggestion_type == "folder") {
    file_in_folder(connection, kind, entity_id, text_of(value));
  }
  transaction.commit();
}

}  // namespace zoral::services::ai
