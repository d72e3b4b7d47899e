// Excerpts by type: the columns read of each type's live item (deleted rows excluded where rows
// are soft-deleted) and the rules that turn its row into title, text and date.
#include "mcp/context_excerpts.hpp"

#include <optional>
#include <vector>

#include "database/schema_errors.hpp"
#include "mcp/reply_text.hpp"
#include "mcp/text.hpp"
#include "models/content_types.hpp"
#include "services/content/content_items.hpp"
#include "utils/text.hpp"

namespace zoral::mcp {
namespace {

// Builds the title, text and date of one item from a single database row. fetch_excerpt finds the
// type in kExcerptSources, reads the columns listed there and hands the row to that entry's
// builder. The builders read columns by name, so a column list and its builder must change
// together. They fill gaps with a fallback title or an empty text, while an unlisted type or an
// absent row gives a wholly empty Excerpt, which fill_budget skips.
constexpr std::size_t kEventDescriptionLength = 200;

// Cuts a timestamp to its day: "2024-05-17T09:30:00" gives "2024-05-17". An absent value gives "",
// and a shorter one comes back whole.
std::string first_ten(const std::optional<std::string>& text) { return text.value_or("").substr(0, 10); }

// Present parts joined by ". ".
std::string joined_parts(const std::vector<std::optional<std::string>>& parts) {
  // The separator depends on `out`, not on the position, so a skipped first part leaves no leading
  // ". ".
  std::string out;
  for (const auto& part : parts)
    if (present(part)) out += (out.empty() ? "" : ". ") + *part;
  return out;
}

// Passes absence on, so joined_parts drops the label together with its value instead of showing a
// bare "Due: ".
std::optional<std::string> labelled(std::string_view label, const std::optional<std::string>& value) {
  if (!present(value)) return std::nullopt;
  return std::string(label) + *value;
}

Excerpt note_excerpt(const database::Row& row) {
  std::string text = row.text("summary").value_or("");
  // The body is converted from HTML only when the summary is absent or empty.
  if (text.empty()) {
    if (const auto html = row.text("text"); present(html)) text = html_to_markdown(*html);
  }
  // The note's own date wins and is used uncut; only the created_at that stands in for it is cut
  // to the day.
  const auto date = row.text("date");
  return {or_fallback(row.text("title"), "Untitled Note"), text, present(date) ? *date : first_ten(row.text("created_at"))};
}

Excerpt read_excerpt(const database::Row& row) {
  std::string title = or_fallback(row.text("title"), "Untitled Article");
  if (const auto domain = row.text("source_domain"); present(domain)) title += " (" + *domain + ")";
  return {title, row.text("summary").value_or(""), first_ten(row.text("created_at"))};
}

Excerpt find_excerpt(const database::Row& row) {
  auto text = row.text("description");
  // The reason for interest stands in only when there is no description; the two are not joined.
  if (!present(text)) text = row.text("why_interesting");
  return {or_fallback(row.text("name"), "Untitled Find"), text.value_or(""), first_ten(row.text("created_at"))};
}

Excerpt task_excerpt(const database::Row& row) {
  auto priority = row.text("priority");
  // A stored "none" counts as no priority, which keeps "Priority: none" out of the text.
  if (priority == "none") priority.reset();
  const auto due = row.text("due_date");
  // A completed task "Buy paint" of priority high reads "Buy paint. Priority: high. Status:
  // Completed. Due: 2024-05-17". A null is_completed counts as not completed.
  const std::string text = joined_parts({row.text("description"), labelled("Priority: ", priority),
                                         row["is_completed"].as_optional_int().value_or(0) != 0
                                             ? std::optional<std::string>("Status: Completed")
                                             : std::nullopt,
                                         labelled("Due: ", due)});
  return {or_fallback(row.text("text"), "Untitled Task"), text, present(due) ? *due : first_ten(row.text("created_at"))};
}

Excerpt digest_excerpt(const database::Row& row) {
  return {or_fallback(row.text("headline"), "Digest"), row.text("content").value_or(""), first_ten(row.text("generated_at"))};
}

Excerpt event_excerpt(const database::Row& row) {
  const auto start = row.text("start_time");
  std::optional<std::string> description = row.text("description");
  // Only the description is cut here, before the join, so the start and the location stay whole at
  // this step. They also come first, so the later cut to the type's limit takes from the end of
  // the description before it reaches them.
  if (description) description = std::string(utils::truncate_code_points(*description, kEventDescriptionLength));
  return {or_fallback(row.text("title"), "Event"),
          joined_parts({labelled("When: ", start), labelled("Location: ", row.text("location")), description}),
          first_ten(start)};
}

// One row of the lookup table: `columns` is the list handed to find_live_row, and `build` must
// read no column outside it.
struct ExcerptSource {
  const models::ContentType* type;
  std::string_view columns;
  Excerpt (*build)(const database::Row&);
};

// Deleted items never enter a briefing; the tables of digests and events may be missing.
constexpr ExcerptSource kExcerptSources[] = {
    {&models::content_types::note, "title, text, summary, date, created_at", note_excerpt},
    {&models::content_types::read, "title, summary, source_domain, created_at", read_excerpt},
    {&models::content_types::find, "name, description, why_interesting, created_at", find_excerpt},
    {&models::content_types::task, "text, description, due_date, priority, is_completed, created_at", task_excerpt},
    {&models::content_types::digest, "headline, content, generated_at", digest_excerpt},
    {&models::content_types::event, "title, start_time, location, description", event_excerpt},
};

}  // namespace

Excerpt fetch_excerpt(database::Connection& db, const std::string& type, const std::string& id) {
  for (const auto& source : kExcerptSources) {
    if (source.type->name != type) continue;
    // The query and the builder both run inside the callback, so a missing table or column met
    // there gives the empty Excerpt rather than failing the whole briefing.
    return database::unless_schema_missing(Excerpt{}, [&] {
      const auto row = services::content::find_live_row(db, *source.type, source.columns, id);
      return row ? source.build(*row) : Excerpt{};
    });
  }
  return {};
}

}  // namespace zoral::mcp
