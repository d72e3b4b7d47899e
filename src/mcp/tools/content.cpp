// The content tools: `get_note`, `get_read` and `get_find` answer one item in full as Markdown;
// `create_note` and `create_note_from_file` store a new note with its mention links and its
// full-text row in one transaction, through the content and people services. The note is not
// pushed, and asks for no enrichment.
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "database/schema_errors.hpp"
#include "log/log.hpp"
#include "mcp/clock.hpp"
#include "mcp/registry.hpp"
#include "mcp/reply_text.hpp"
#include "mcp/text.hpp"
#include "models/content_types.hpp"
#include "services/content/content_items.hpp"
#include "services/content/folders.hpp"
#include "services/content/notes.hpp"
#include "services/content/tags.hpp"
#include "services/index/fts.hpp"
#include "services/people/people.hpp"
#include "utils/ids.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::mcp {
namespace {

namespace fs = std::filesystem;

// Serves single items as Markdown and stores new notes. The three reading handlers share one
// lookup that gives either a row or a finished refusal, then build their replies line by line,
// leaving out absent fields. Both creating handlers end in create_note, which checks the draft,
// derives what is missing, converts the text to HTML and stores everything in one transaction. The
// file variant only adds path checks and reading before that, and recognises success by the first
// line of the reply it gets back.
auto content_logger() { return log::get("zoral.mcp.tools.content"); }

// Applied separately to a read's summary and to its notes. Note content has its own, larger bound
// in truncate_content.
constexpr std::size_t kReadTextLimit = 10000;
// Counted in code points and including the three dots of a shortened title.
constexpr std::size_t kTitleLength = 60;
// Also the mark of success: handle_create_note_from_file looks for it at the start of the reply,
// so no refusal may begin with this text.
constexpr std::string_view kCreatedLine = "**Note created successfully**";
// A note file is read whole into memory: larger ones are refused before any byte is read.
constexpr std::int64_t kMaxNoteFileBytes = 32LL * 1024 * 1024;
// Lower case and with the dot, because they are compared with the lower-cased result of
// path::extension, which keeps the dot.
constexpr std::array<std::string_view, 5> ALLOWED_EXTENSIONS = {".md", ".markdown", ".txt", ".html", ".htm"};

// ---- reading tools ------------------------------------------------------------------------

// What the reading tools look an item up by, and what they answer when it is missing or deleted.
struct ItemKind {
  std::string_view argument;  // note_id, read_id, find_id
  const models::ContentType* type;
  std::string_view label;     // Note, Read, Find
  // A plain function pointer, so the lambdas in the constants below must not capture anything.
  std::string (*deleted_reply)(const database::Row& item);
};

// The item named by the argument, with its folder's name; or the reply that refuses it.
std::variant<database::Row, std::string> live_item(const Arguments& arguments, ToolContext& context,
                                                   const ItemKind& kind) {
  const std::string id = arguments.text(kind.argument);
  if (id.empty()) return "Please provide a " + std::string(kind.argument) + ".";
  auto item = services::content::get_item_with_folder_name(context.db(), kind.type->name, id);
  if (!item) {
    return std::string(kind.label) + " not found (ID: " + id + "). It may have been deleted or the ID is incorrect.";
  }
  // Checked apart from the missing case, so that a deleted item gets its own answer instead of the
  // advice that the ID may be wrong.
  if ((*item)["is_deleted"].as_int() != 0) return kind.deleted_reply(*item);
  return std::move(*item);
}

constexpr ItemKind kNote = {"note_id", &models::content_types::note, "Note", [](const database::Row& note) {
                              return "This note was deleted on " + note.text("deleted_at").value_or("") + ".";
                            }};
constexpr ItemKind kRead = {"read_id", &models::content_types::read, "Read", [](const database::Row&) { return std::string("This read was deleted."); }};
constexpr ItemKind kFind = {"find_id", &models::content_types::find, "Find", [](const database::Row&) { return std::string("This find was deleted."); }};

// "**Tags**: a, b" from the item's tag links; nothing without any.
std::optional<std::string> tags_line(database::Connection& db, const std::string& entity_type, const std::string& id) {
  std::vector<std::string> names;
  for (const auto& tag : services::content::get_entity_tags(db, entity_type, id)) names.push_back(tag.display_name);
  // No value rather than an empty line, so the callers add nothing for an untagged item.
  if (names.empty()) return std::nullopt;
  return "**Tags**: " + join(names, ", ");
}

struct LinkedEvent {
  std::string title;
  std::string start_time;
};

// Left out when the event or its table is missing.
std::optional<LinkedEvent> linked_event(database::Connection& db, const std::string& event_id) {
  // A database without the events table, or without one of its columns, gives no event, and the
  // note that links to it is still answered.
  return database::unless_schema_missing<std::optional<LinkedEvent>>(std::nullopt, [&]() -> std::optional<LinkedEvent> {
    const auto row = services::content::find_live_row(db, models::content_types::event, "title, start_time", event_id);
    if (!row) return std::nullopt;
    // A NULL title or start becomes empty text, so the caller can print both without testing them.
    return LinkedEvent{row->text("title").value_or(""), row->text("start_time").value_or("")};
  });
}

// Returns only the bullets. The caller adds the heading after seeing that there are some, so a
// note without mentions shows no empty section.
std::vector<std::string> people_lines(database::Connection& db, const std::string& note_id) {
  std::vector<std::string> lines;
  for (const auto& person : services::content::get_mentioned_people(db, note_id)) {
    std::string line = "- **" + person.text("name").value_or("") + "**";
    if (const auto company = person.text("company"); present(company)) line += " (" + *company + ")";
    lines.push_back(line + " — ID: `" + person["id"].as_text() + "`");
  }
  return lines;
}

// "**Label**: value" when the value is there.
void add_field(std::vector<std::string>& lines, std::string_view label, const std::optional<std::string>& value) {
  if (present(value)) lines.push_back("**" + std::string(label) + "**: " + *value);
}

void add_section(std::vector<std::string>& lines, std::string_view heading, const std::optional<std::string>& text) {
  // Heading, text and a closing blank line go in together or not at all, so an absent text leaves
  // no bare heading behind.
  if (present(text)) lines.insert(lines.end(), {"## " + std::string(heading), *text, ""});
}

void add_saved_and_folder(std::vector<std::string>& lines, const database::Row& item) {
  if (const auto created = item.text("created_at"); present(created)) add_field(lines, "Saved", first_chars(created, 10));
  add_field(lines, "Folder", item.text("folder_name"));
  // Added even when neither field was printed, so the sections that follow are always set apart
  // from the lines above.
  lines.emplace_back();
}

std::string handle_get_note(const Arguments& arguments, ToolContext& context) {
  auto found = live_item(arguments, context, kNote);
  // The variant holds text only when the lookup refused, and that text is already the complete
  // reply.
  if (auto* refusal = std::get_if<std::string>(&found)) return *refusal;
  const auto& note = std::get<database::Row>(found);
  const std::string note_id = note["id"].as_text();
  auto& db = context.db();

  std::vector<std::string> lines = {"# " + or_fallback(note.text("title"), "Untitled Note"), "",
                                    "**Date**: " + note.text("date").value_or("")};
  if (const auto folder = note.text("folder_name")) lines.push_back("**Folder**: " + *folder);
  if (const auto type = note.text("type"); present(type)) lines.push_back("**Type**: " + *type);
  lines.emplace_back();
  const auto event_id = note.text("linked_event_id");
  // The right to read events is tested before the lookup, so a client without it gets the note but
  // neither the title nor the time of the linked event.
  if (context.permissions.can_read("event") && present(event_id)) {
    if (const auto event = linked_event(db, *event_id)) {
      lines.push_back("**Linked to event**: " + event->title + " (" + event->start_time + ")");
      lines.emplace_back();
    }
  }
  add_section(lines, "AI Summary", note.text("summary"));
  lines.emplace_back("## Content");
  const auto text = note.text("text");
  if (present(text)) {
    // Converted first and cut afterwards: the bound then counts the characters the client
    // receives, and no HTML tag can be split. With the default of 50000, a blank line must begin
    // after 40000 to be chosen as the cut.
    const auto content = truncate_content(html_to_markdown(*text));
    lines.push_back(content.text);
    if (content.truncated) lines.insert(lines.end(), {"", "*[Content truncated due to size]*"});
  } else {
    lines.emplace_back("*(No content)*");
  }
  // Mentioned people need their own right, as the linked event does. The names inside the note's
  // text are not affected by it.
  if (context.permissions.can_read("person")) {
    if (auto people = people_lines(db, note_id); !people.empty()) {
      lines.insert(lines.end(), {"", "## People Mentioned"});
      lines.insert(lines.end(), people.begin(), people.end());
    }
  }
  return reply_of(std::move(lines));
}

std::string handle_get_read(const Arguments& arguments, ToolContext& context) {
  auto found = live_item(arguments, context, kRead);
  if (auto* refusal = std::get_if<std::string>(&found)) return *refusal;
  const auto& read = std::get<database::Row>(found);

  std::vector<std::string> lines = {"# " + or_fallback(read.text("title"), "Untitled Article"), ""};
  add_field(lines, "Source", read.text("source_domain"));
  add_field(lines, "URL", read.text("url"));
  add_saved_and_folder(lines, read);
  if (const auto summary = read.text("summary"); present(summary)) {
    add_section(lines, "Summary", first_chars(summary, kReadTextLimit));
  }
  if (const auto notes = read.text("notes"); present(notes)) {
    // The notes are stored as HTML and are converted before the cut, so the limit applies to the
    // Markdown. The summary above is used as stored.
    add_section(lines, "Your Notes", first_chars(html_to_markdown(*notes), kReadTextLimit));
  }
  if (auto tags = tags_line(context.db(), "read", read["id"].as_text())) lines.push_back(std::move(*tags));
  return reply_of(std::move(lines));
}

std::string handle_get_find(const Arguments& arguments, ToolContext& context) {
  auto found = live_item(arguments, context, kFind);
  if (auto* refusal = std::get_if<std::string>(&found)) return *refusal;
  const auto& find = std::get<database::Row>(found);

  // A find keeps its heading in "name", where notes and reads use "title".
  std::vector<std::string> lines = {"# " + or_fallback(find.text("name"), "Untitled Find"), ""};
  add_field(lines, "URL", find.text("url"));
  add_saved_and_folder(lines, find);
  add_section(lines, "Description", find.text("description"));
  add_section(lines, "Why It's Interesting", find.text("why_interesting"));
  if (auto tags = tags_line(context.db(), "find", find["id"].as_text())) lines.push_back(std::move(*tags));
  return reply_of(std::move(lines));
}

// ---- creating notes -----------------------------------------------------------------------

// The title of a note given none: its first line without markup, shortened at a word.
std::string generated_title(std::string_view text) {
  static const RE2 leading_number_signs(R"(^#+\s*)");
  // Tags go first so that number signs which followed an opening tag come to the front, where the
  // next pattern can match them.
  std::string title = utils::remove_tags(text);
  // The pattern is anchored to the start of the whole text, so only the first heading mark is
  // removed: "# Weekly sync" becomes "Weekly sync".
  RE2::Replace(&title, leading_number_signs, "");
  std::erase(title, '*');
  // Trimmed before the first line is taken; a leading newline left by the removals would otherwise
  // make that line empty.
  title = utils::trim(title);
  title = utils::trim(title.substr(0, title.find('\n')));
  if (utils::code_point_length(title) > kTitleLength) {
    // Three code points are kept free for the dots. A 70-character title is cut to 57; if the last
    // blank is at position 52, the result is 52 characters and "...", 55 in all.
    std::string cut(utils::truncate_code_points(title, kTitleLength - 3));
    // A blank is a single byte in UTF-8, so cutting at its byte position cannot split a character.
    // Without any blank the 57 code points stay.
    if (const auto blank = cut.rfind(' '); blank != std::string::npos) cut.resize(blank);
    title = cut + "...";
  }
  // Text made only of markup, such as "***", leaves nothing and gets the fixed title.
  return title.empty() ? "Note from Claude" : title;
}

// "@" and capitalised words (A-Z then a-z), a following capitalised word always joining the
// name; each name once, in text order.
std::vector<std::string> mention_names(std::string_view text) {
  // In "@Jane Smith about" the match ends before the lower-case word, but "@Jane Smith Called"
  // takes all three words. Lower-case names such as "@jane" do not match.
  static const RE2 mention(R"(@([A-Z][a-z]+(?:\s+[A-Z][a-z]+)*))");
  std::vector<std::string> names;
  re2::StringPiece input(text.data(), text.size());
  std::string name;
  // Each match moves the start of input past itself, which is what ends the loop.
  while (RE2::FindAndConsume(&input, mention, &name)) {
    name = utils::collapse_spaces(name);  // a name broken across lines is still one name
    // Compared after the spaces are collapsed, so a name broken over two lines counts as the same
    // name as its unbroken form.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// Links each mention to the first live person of that name; answers the stored names linked.
std::vector<std::string> link_mentions(database::Connection& db, const std::string& note_id,
                                       const std::vector<std::string>& mentions) {
  std::vector<std::string> linked;
  for (const auto& name : mentions) {
    // One try block per name: a lookup or link that fails is logged, and the names after it are
    // still handled.
    try {
      const auto person = services::people::find_live_person_named(db, name);
      if (!person) continue;
      services::content::link_person_to_note(db, note_id, (*person)["id"].as_text());
      // The stored spelling is reported, so the reply shows which person was matched; the typed
      // name stands in when the stored one is NULL.
      linked.push_back(person->text("name").value_or(name));
    } catch (const std::exception& error) {
      content_logger()->warn("Failed to link mention {}: {}", name, error.what());
    }
  }
  return linked;
}

// Local time without an offset, microseconds when not zero.
std::string local_timestamp() {
  auto now = local_now();
  // Without an offset in the value, format_iso writes the plain local time.
  now.utc_offset.reset();
  return utils::format_iso(now);
}

// The text is what the client sent, not the HTML. An empty title or date is filled in by
// create_note, and an empty folder means none was asked for.
struct NoteDraft {
  std::string text;
  std::string title;
  std::string folder;
  std::string date;
};

struct StoredNote {
  std::string id;
  // Without a value both when no folder was asked for and when none of that name exists; the reply
  // tells the two apart by the draft's folder name.
  std::optional<std::string> folder_id;
  std::vector<std::string> linked;
};

// The note row, its mention links and its full-text row, committed together; a failing
// full-text row alone is logged and leaves the note stored.
StoredNote store_note(database::Connection& db, const NoteDraft& draft, const std::string& html,
                      const std::vector<std::string>& mentions, const std::string& source) {
  // The ID is made up front because the row, the mention links and the full-text row all refer to
  // it.
  StoredNote note{utils::new_id(), std::nullopt, {}};
  if (!draft.folder.empty()) {
    note.folder_id = services::content::find_folder_id_by_name(db, std::string(models::content_types::note.name), draft.folder);
    // An unknown folder does not stop the note; it is stored without one and the reply says so.
    if (!note.folder_id) content_logger()->info("Folder '{}' not found, creating note without folder", draft.folder);
  }
  // Taken once and passed for both time columns, so a new note carries two equal timestamps.
  const std::string timestamp = local_timestamp();
  database::Transaction transaction(db);
  models::content::NoteCreate row;
  row.text = html;
  row.title = draft.title;
  row.folder_id = note.folder_id;
  row.source = source;
  // The row goes in before the links and the full-text entry, which look it up by its ID. An
  // exception here leaves the function before the commit.
  services::content::insert_note(db, note.id, row, draft.date, timestamp, timestamp);
  note.linked = link_mentions(db, note.id, mentions);
  // Caught here so that the commit below is still reached; an exception passing out of this
  // function would lose the note as well.
  try {
    services::index::sync_note_fts(db, note.id);
  } catch (const std::exception& error) {
    content_logger()->warn("FTS sync failed: {}", error.what());
  }
  transaction.commit();
  return note;
}

std::string note_created_reply(const NoteDraft& draft, const StoredNote& note, const std::vector<std::string>& mentions) {
  std::vector<std::string> lines = {std::string(kCreatedLine), "", "- **Title**: " + draft.title,
                                    "- **Date**: " + draft.date, "- **ID**: `" + note.id + "`"};
  if (note.folder_id) {
    lines.push_back("- **Folder**: " + draft.folder);
  } else if (!draft.folder.empty()) {
    // The folder name is repeated as typed, so the user can spot a misspelling.
    lines.push_back("- **Folder**: _" + draft.folder + "_ (not found, saved without folder)");
  }
  // Linked people take precedence: the line about mentions not linked appears only when not a
  // single one was.
  if (!note.linked.empty()) {
    lines.push_back("- **People linked**: " + join(note.linked, ", "));
  } else if (!mentions.empty()) {
    lines.push_back("- **Mentions not linked**: " + join(mentions, ", ") + " (people not found)");
  }
  lines.insert(lines.end(), {"", "View in Zoral: **Notes → " + draft.date + "**"});
  return reply_of(std::move(lines));
}

// `draft` as the arguments give it (trimmed); its date "" for today.
std::string create_note(NoteDraft draft, ToolContext& context) {
  // All checks on the draft come before the database is opened, so a refused draft stores nothing.
  if (draft.text.empty()) return "Please provide text content for the note.";
  if (draft.date.empty()) {
    draft.date = local_today();
  } else if (!utils::iso_date(draft.date)) {
    return "Invalid date format: " + draft.date + ". Please use YYYY-MM-DD.";
  }
  // Made from the client's text, before its conversion to HTML.
  if (draft.title.empty()) draft.title = generated_title(draft.text);
  // Names are also read from the original text, where no tags or character references from the
  // conversion can stand between their words.
  const auto mentions = mention_names(draft.text);
  const std::string html = format_note_content(draft.text);
  // Opening the database and storing are both covered, so a failure in either becomes a readable
  // reply that does not start with kCreatedLine.
  try {
    const auto note = store_note(context.db(), draft, html, mentions, get_source_label(context.permissions.client_id));
    return note_created_reply(draft, note, mentions);
  } catch (const std::exception& error) {
    content_logger()->error("Failed to create note: {}", error.what());
    return std::string("Failed to create note: ") + error.what();
  }
}

std::string handle_create_note(const Arguments& arguments, ToolContext& context) {
  // The values fill NoteDraft by position. All four are strings, so the compiler would not notice
  // a changed field order.
  return create_note({arguments.text("text"), arguments.text("title"), arguments.text("folder"), arguments.text("date")},
                     context);
}

// ---- notes from files ---------------------------------------------------------------------

std::string sorted_extensions() {
  // The constant array cannot be sorted in place, so a copy is; the message then lists ".htm,
  // .html, .markdown, .md, .txt".
  std::vector<std::string> sorted(ALLOWED_EXTENSIONS.begin(), ALLOWED_EXTENSIONS.end());
  std::sort(sorted.begin(), sorted.end());
  return join(sorted, ", ");
}

// The refusal of a path whose last extension is not allowed; nothing when it is.
std::optional<std::string> extension_refusal(const fs::path& path) {
  // Only the last extension counts and its case does not: "plan.v2.MD" gives ".md". A file named
  // just ".md" has no extension by the rules of std::filesystem and is refused.
  const std::string extension = utils::lower_ascii(path.extension().string());
  if (std::find(ALLOWED_EXTENSIONS.begin(), ALLOWED_EXTENSIONS.end(), extension) != ALLOWED_EXTENSIONS.end()) {
    return std::nullopt;
  }
  return "Unsupported file type: " + extension + ". Supported: " + sorted_extensions();
}

fs::path expand_home(const std::string& path) {
  const char* home = std::getenv("HOME");
  // The slash is cut off with the tilde, because joining a path that begins with a slash would
  // replace the home directory. For "~" alone the minimum gives 1 and leaves an empty rest. Forms
  // such as "~name/x" stay as they are and later fail the absolute-path check.
  if (home && (path == "~" || path.starts_with("~/"))) return fs::path(home) / path.substr(std::min<std::size_t>(2, path.size()));
  return path;
}

struct FileText {
  // Test this for a value rather than for emptiness: an empty file is a successful read with empty
  // text.
  std::optional<std::string> text;
  std::string refusal;  // when there is no text
};

// Opened without blocking (a FIFO must not hang the program), then checked on the open
// descriptor, so that what is read is what was checked.
FileText read_note_file(const fs::path& resolved) {
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
  // the descriptor out of programs started later.
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {std::nullopt, "Failed to read file: " + std::string(std::strerror(errno))};
  struct stat info {};
  std::string text;
  std::string refusal;
  // Directories, FIFOs and devices get the same answer as a missing file. Their reported size
  // would say nothing about how much can be read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    refusal = "File not found: " + resolved.string();
  } else if (info.st_size > kMaxNoteFileBytes) {
    // Reached only above the limit; a file of exactly 33,554,432 bytes is accepted. The figure in
    // this message is typed by hand and must follow kMaxNoteFileBytes.
    refusal = "File is too large: " + grouped_thousands(info.st_size) + " bytes (the limit is 32 MiB).";
  } else {
    text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    // A read may return fewer bytes than asked for, so it is repeated from where the last one
    // stopped.
    while (done < text.size()) {
      const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
      // A signal that interrupts the call is not an error; the same read is tried again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) refusal = "Failed to read file: " + std::string(std::strerror(errno));
      // Zero means that the file ended early, having shrunk since its size was taken. What was
      // read until then is kept.
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    // Drops the unread rest of the buffer, which would otherwise remain as zero bytes. Bytes added
    // to the file after the size check are not read.
    text.resize(done);
  }
  ::close(fd);
  // Refusals are gathered in a variable and returned only here, after the descriptor has been
  // closed.
  if (!refusal.empty()) return {std::nullopt, refusal};
  if (!utils::is_valid_utf8(text)) return {std::nullopt, "Failed to read file: the file is not valid UTF-8 text"};
  return {std::move(text), ""};
}

// CR LF and lone CR read as LF.
std::string with_unix_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else {
      out += '\n';
      // Skips the LF of a CR LF pair, so it gives one newline and not two: "a\r\nb\rc" becomes
      // "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

std::string title_from_file_name(const fs::path& path) {
  // Only the last extension is removed: "weekly-sync_v1.2.md" becomes "weekly sync v1.2". A name
  // of dashes alone ends up empty, and create_note then makes a title from the text.
  std::string stem = path.stem().string();
  std::replace(stem.begin(), stem.end(), '-', ' ');
  std::replace(stem.begin(), stem.end(), '_', ' ');
  return utils::trim(stem);
}

std::string handle_create_note_from_file(const Arguments& arguments, ToolContext& context) {
  const std::string given = arguments.text("file_path");
  if (given.empty()) return "Please provide a file_path.";
  const fs::path path = expand_home(given);
  // Tested after the home directory is filled in, so "~/notes/a.md" is accepted while a path
  // relative to the working directory is not.
  if (!path.is_absolute()) return "Please provide an absolute file_path.";
  if (auto refusal = extension_refusal(path)) return *refusal;
  std::error_code error;
  // Resolves symbolic links and needs the file to exist; the error code form reports a failure
  // without throwing.
  const fs::path resolved = fs::canonical(path, error);
  if (error) return "File not found: " + path.lexically_normal().string();
  // The second check is for links: "notes.md" may point to a file of another type, and the name of
  // the target decides.
  if (auto refusal = extension_refusal(resolved)) return *refusal;
  const FileText file = read_note_file(resolved);
  if (!file.text) return file.refusal;
  std::string text = with_unix_newlines(*file.text);
  // Answered here because create_note would ask for text, which makes no sense to a caller who
  // passed a file.
  if (utils::trim(text).empty()) return "File is empty.";

  // Bytes after the newline conversion and before trimming, so a file with CR LF line ends shows
  // fewer than it has on disk.
  const std::size_t size = text.size();
  std::string title = arguments.text("title");
  if (title.empty()) title = title_from_file_name(resolved);
  std::string reply = create_note({utils::trim(text), title, arguments.text("folder"), arguments.text("date")}, context);
  // Any other beginning is a refusal or a failure, which is passed on without the source line.
  if (!reply.starts_with(kCreatedLine)) return reply;
  return reply + "\n- **Source file**: `" + resolved.filename().string() + "` (" +
         grouped_thousands(static_cast<std::int64_t>(size)) + " bytes)";
}

// ---- descriptors --------------------------------------------------------------------------

constexpr const char* kGetNoteDescription =
    "Retrieve the full content of a note by ID.\n"
    "\n"
    "Use after searching to get complete note content including:\n"
    "- Full text (converted to readable markdown)\n"
    "- @mentions of people\n"
    "- Linked events/meetings\n"
    "- Folder and tag information\n"
    "- AI-generated summary (if available)\n"
    "\n"
    "Example: get_note(note_id=\"abc123\")\n";

constexpr const char* kGetReadDescription =
    "Retrieve the full content of a saved article/read by ID.\n"
    "\n"
    "Use after searching to get complete article content including:\n"
    "- Full summary and notes\n"
    "- Original URL and source\n"
    "- Tags and folder information\n"
    "- Key highlights\n"
    "\n"
    "Example: get_read(read_id=\"xyz789\")\n";

constexpr const char* kGetFindDescription =
    "Retrieve the full content of a saved find by ID.\n"
    "\n"
    "Finds are interesting discoveries, products, tools, or resources the user saved.\n"
    "\n"
    "Use after searching to get complete find content including:\n"
    "- Description and why it's interesting\n"
    "- URL and source\n"
    "- Tags and folder information\n"
    "\n"
    "Example: get_find(find_id=\"def456\")\n";

// The word count is advice to the client only; create_note itself does not measure the text.
constexpr const char* kCreateNoteDescription =
    "Create a new note in Zoral. Best for short-to-medium content (under ~5000 words).\n"
    "\n"
    "For content over ~5000 words, or for any file already on disk, use `create_note_from_file` "
    "instead (write long content to a temporary file first). Never truncate, summarise or split "
    "long content to make it fit.\n"
    "\n"
    "**Content formatting:**\n"
    "- Plain text becomes paragraphs\n"
    "- Markdown becomes HTML (headings, bold, lists, code blocks)\n"
    "- @-mentions of a person's name (e.g. @Jane Smith) are linked to people\n"
    "\n"
    "**Parameters:**\n"
    "- text: the note content (plain text or markdown)\n"
    "- title: optional title (generated from the text if not given)\n"
    "- folder: optional folder name\n"
    "- date: optional note date as YYYY-MM-DD (default: today)\n"
    "\n"
    "**Examples:**\n"
    "- create_note(text=\"Summary of today's research...\", title=\"Research summary\")\n"
    "- create_note(text=\"Call with @Jane Smith about the launch\", folder=\"Work\")\n"
    "- create_note(text=\"# Weekly sync\\n\\n- Decisions\\n- Next steps\", title=\"Weekly sync notes\")\n";

// The 32 MiB stated here repeats kMaxNoteFileBytes and has to be changed with it.
constexpr const char* kCreateNoteFromFileDescription =
    "Create a new note in Zoral from a file on disk, up to 32 MiB.\n"
    "\n"
    "IMPORTANT — prefer this tool when:\n"
    "- The content is already in a file\n"
    "- The content is over ~5000 words\n"
    "- You are saving a full document or report\n"
    "\n"
    "Write long content to a temporary .md file first and pass its path. Never truncate, "
    "summarise or split the content: any file up to 32 MiB is stored whole; a larger one is "
    "refused.\n"
    "\n"
    "Calls are served one at a time, so a large file holds the others back while it is stored: "
    "a file of 30 MB takes about ten seconds.\n"
    "\n"
    "**Supported file types:** .md, .markdown, .txt, .html, .htm\n"
    "\n"
    "**Parameters:**\n"
    "- file_path: absolute path to the file\n"
    "- title: optional title (generated from the file name if not given)\n"
    "- folder: optional folder name\n"
    "- date: optional note date as YYYY-MM-DD (default: today)\n"
    "\n"
    "**Examples:**\n"
    "- create_note_from_file(file_path=\"/tmp/research-report.md\")\n"
    "- create_note_from_file(file_path=\"/home/user/notes/meeting.txt\", title=\"Team meeting\", folder=\"Work\")\n";

// Takes the tool's own property and adds the shared ones after it. ordered_json keeps the order of
// insertion, so "text" or "file_path" is listed first.
nlohmann::ordered_json note_properties(nlohmann::ordered_json first) {
  first["title"] = text_property("Note title (optional, auto-generated if not provided)");
  first["folder"] = text_property("Folder name to save in (optional)");
  first["date"] = text_property("Note date as YYYY-MM-DD (default: today)");
  return first;
}

using services::mcp::Counter;

const ToolGroup content_tools({
    {2, tool_descriptor("get_note", kGetNoteDescription, {{"note_id", text_property("The note ID (from search results)")}}, {"note_id"}),
     handle_get_note, {"note"}, std::nullopt, Counter::total_reads},
    {3, tool_descriptor("get_read", kGetReadDescription, {{"read_id", text_property("The read ID (from search results)")}}, {"read_id"}),
     handle_get_read, {"read"}, std::nullopt, Counter::total_reads},
    {4, tool_descriptor("get_find", kGetFindDescription, {{"find_id", text_property("The find ID (from search results)")}}, {"find_id"}),
     handle_get_find, {"find"}, std::nullopt, Counter::total_reads},
    {8, tool_descriptor("create_note", kCreateNoteDescription,
                        note_properties({{"text", text_property("Note content (plain text or markdown)")}}), {"text"}),
     handle_create_note, {}, "create_note", Counter::total_writes},
    {9, tool_descriptor("create_note_from_file", kCreateNoteFromFileDescription, [] {
       auto properties = note_properties({{"file_path", text_property("Absolute path to the file to import as a note")}});
       // Replaces the shared wording, since this tool takes its title from the file name. The key
       // already exists, so its place in the order does not change.
       properties["title"] = text_property("Note title (optional, auto-generated from filename if not provided)");
       return properties;
     }(), {"file_path"}),
     handle_create_note_from_file, {}, "create_note", Counter::total_writes},
});

}  // namespace
}  // namespace zoral::mcp
