// The HTML that meeting processing writes into a meeting's note: Markdown minutes converted line
// by line, the suggestion cards the editor turns into widgets, the fixed layout of the rewritten
// note, and speaker names turned into mention spans in the note's text (never inside markup).
// Pure functions over texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zoral::services::meetings {

// Minutes from the cloud service as HTML; every tag in the result is one the conversion made.
std::string markdown_to_html(std::string_view markdown);
// One line: escaped for HTML, then ** and __ as strong, * and _ as em (shortest spans).
std::string inline_markdown(std::string_view line);

struct NoteCard {
  std::string suggestion_id;
  std::string suggestion_type;
  nlohmann::json content;
  int confidence = 50;
};

// The empty div the editor renders as a suggestion widget.
std::string suggestion_card(const NoteCard& card, const std::string& meeting_id);

// The user's part of the new note: the job's notes when they hold real text, else the note's
// current text unless it is a placeholder; the layout a previous run wrote is never part of it.
std::string user_notes_part(const std::optional<std::string>& job_notes, const std::string& current_text);

// User part, the suggested actions with their cards, then the minutes under their heading.
std::string build_note_text(const std::string& user_part, const std::vector<NoteCard>& cards,
                            const std::string& meeting_id, const std::string& minutes);

struct MentionName {
  std::string find;   // the name as it appears in the text
  std::string shown;  // the label of the mention
  std::string person_id;
};

// The first whole-word, case-exact occurrence of each name in the HTML's text nodes becomes a
// mention span, longer names first; text inside tags, attribute values and existing mention
// spans is never touched. Markup nested too deeply to parse safely is returned unchanged.
std::string insert_mentions(const std::string& html, std::vector<MentionName> names);

}  // namespace zoral::services::meetings
