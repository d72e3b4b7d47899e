// The meeting note's HTML: Markdown with RE2 line rules, cards and layout as plain text joins,
// and mentions placed by splicing the source at the offsets gumbo gives its text nodes, so the
// markup around them is kept byte for byte.
#include "services/meetings/note_html.hpp"

#include <gumbo.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <memory>
#include <unordered_map>

#include "extractor/dom.hpp"
#include "extractor/html_document.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"

namespace zoral::services::meetings {
namespace {

constexpr std::string_view kInProgress = "Meeting in progress...";
// The headings and the rule are both written by build_note_text and searched for by
// before_job_layout. Changing one means that notes already stored with the old text are no longer
// recognised as the job's layout.
constexpr std::string_view kMinutesHeading = "<p><strong>Meeting Minutes</strong></p>";
// Left without its closing tag, because actions_heading appends the counts and then closes the
// paragraph.
constexpr std::string_view kActionsHeadingStart = "<p><strong>Suggested Actions</strong>";
constexpr std::string_view kRule = "<hr/>";
// Compared with the start of the trimmed note only, so whatever follows such a start does not
// matter. "<p><strong>Meeting Minutes" also catches a note that the job wrote without user notes
// and cards.
constexpr std::array<std::string_view, 6> kPlaceholderStarts = {
    "<h2>Meeting Summary", "<h2>Meeting Minutes", "<p><strong>Meeting Minutes", "<p><em>Meeting in progress",
    "Meeting in progress", "<p></p>"};
std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  extractor::append_escaped_text(out, text);
  return out;
}

// Quotes are escaped too, because the values stand between double quotes. Each input byte is
// handled once, so nothing is escaped twice: a&"b becomes a&amp;&quot;b.
std::string escape_attribute(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---- Markdown ----

class ListState {
 public:
  // At most one of the two lists is open at a time, since bullet and number each close the other
  // kind first; the order of the two calls is therefore free.
  void close_all(std::string& out) {
    close_bullets(out);
    close_numbers(out);
  }
  // The opening tag is written for the first item of a run only, so three bullet lines in a row
  // share one list.
  void bullet(std::string& out, std::string_view item) {
    close_numbers(out);
    if (!bullets_) out += "<ul>";
    bullets_ = true;
    out += "<li>" + inline_markdown(item) + "</li>";
  }
  void number(std::string& out, std::string_view item) {
    close_bullets(out);
    if (!numbers_) out += "<ol>";
    numbers_ = true;
    out += "<li>" + inline_markdown(item) + "</li>";
  }

 private:
  void close_bullets(std::string& out) {
    if (bullets_) out += "</ul>";
    bullets_ = false;
  }
  void close_numbers(std::string& out) {
    if (numbers_) out += "</ol>";
    numbers_ = false;
  }
  bool bullets_ = false;
  bool numbers_ = false;
};

// Expects a trimmed line without its newline, so indented items land on the same level as the
// others. Any line that is not an item closes the open list, also an empty one: two numbered items
// with a blank line between them become two lists.
void convert_line(std::string& out, ListState& lists, std::string_view line) {
  static const RE2 heading(R"(^(#{1,3})\s+(.+)$)");
  // The space after the marker is required, which keeps a line such as "**Decision** taken" out of
  // the bullets and makes it a paragraph.
  static const RE2 bullet(R"(^[-*]\s+(.+)$)");
  static const RE2 numbered(R"(^\d+\.\s+(.+)$)");
  const re2::StringPiece input(line.data(), line.size());
  // Both pieces point into `line` and copy nothing, so they are good only as long as the line is.
  re2::StringPiece hashes, text;
  const auto captured = [&text] { return std::string_view(text.data(), text.size()); };
  if (line.empty()) {
    lists.close_all(out);
  } else if (RE2::FullMatch(input, heading, &hashes, &text)) {
    lists.close_all(out);
    // Headings move down two levels: "#" gives h3 and "###" gives h5. Four or more hashes do not
    // match the pattern and end up as a paragraph.
    const std::string tag = "h" + std::to_string(hashes.size() + 2);
    out += "<" + tag + ">" + inline_markdown(captured()) + "</" + tag + ">";
  } else if (RE2::FullMatch(input, bullet, &text)) {
    lists.bullet(out, captured());
  } else if (RE2::FullMatch(input, numbered, &text)) {
    lists.number(out, captured());
  } else {
    lists.close_all(out);
    out += "<p>" + inline_markdown(line) + "</p>";
  }
}

// ---- layout ----

std::string text_without_tags(std::string_view html) {
  static const RE2 tag("<[^>]+>");
  std::string text(html);
  RE2::GlobalReplace(&text, tag, "");
  return utils::trim(text);
}

// Tells text from bare markup: "<p> </p>" strips to nothing, and "<p><em>Meeting in
// progress...</em></p>" strips to exactly the in-progress text; both count as empty.
bool has_real_text(std::string_view html) {
  const std::string text = text_without_tags(html);
  return !text.empty() && text != kInProgress;
}

bool is_placeholder(std::string_view text) {
  if (text.empty() || text == "<p></p>") return true;
  return std::any_of(kPlaceholderStarts.begin(), kPlaceholderStarts.end(),
                     [text](std::string_view start) { return text.starts_with(start); });
}

// The text before the layout an earlier run of the job wrote, when it holds one.
std::string_view before_job_layout(std::string_view text) {
  // Without user notes, build_note_text starts with the actions heading and no rule before it, so
  // nothing in the text is the user's.
  if (text.starts_with(kActionsHeadingStart)) return {};
  // Cuts at the rule in front of either heading, whichever stands first: "<p>x</p><hr/>" followed
  // by the minutes heading leaves "<p>x</p>". The result is a view into the argument, so the
  // caller has to keep that text alive.
  for (const std::string_view heading : {kActionsHeadingStart, kMinutesHeading}) {
    const auto found = text.find(std::string(kRule) + std::string(heading));
    if (found != std::string_view::npos) text = text.substr(0, found);
  }
  return text;
}

std::string plural(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// Two tasks and one calendar event give "(2 tasks, 1 event)"; a type with no cards is left out
// instead of shown as zero.
std::string actions_heading(const std::vector<NoteCard>& cards) {
  const auto count = [&cards](std::string_view type) {
    return static_cast<std::size_t>(std::count_if(cards.begin(), cards.end(),
                                                  [type](const NoteCard& card) { return card.suggestion_type == type; }));
  };
  std::vector<std::string> parts;
  if (const auto tasks = count("task")) parts.push_back(plural(tasks, "task"));
  if (const auto events = count("calendar_event")) parts.push_back(plural(events, "event"));
  std::string counts;
  for (const auto& part : parts) counts += (counts.empty() ? "" : ", ") + part;
  return std::string(kActionsHeadingStart) + " <span class=\"suggestion-count\">(" + counts + ")</span></p>";
}

// Any first or second level heading at the start counts, whatever it says. Otherwise the words are
// looked for, in any ASCII case, within the first 100 code points, so a mention deep in the text
// does not suppress the heading.
bool minutes_have_heading(std::string_view minutes) {
  const std::string trimmed = utils::trim(minutes);
  if (trimmed.starts_with("# ") || trimmed.starts_with("## ")) return true;
  return utils::lower_ascii(utils::truncate_code_points(trimmed, 100)).find("meeting minutes") != std::string::npos;
}

// ---- mentions ----

bool is_word_byte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// Mentions that are already in the note are recognised by either attribute; text_ranges skips
// them, so a name inside one is not wrapped again.
bool is_mention_span(const GumboNode* node) {
  return extractor::tag_of(node) == GUMBO_TAG_SPAN && (extractor::attribute(node, "data-type") == "mention" ||
                                                       extractor::attribute(node, "class") == "mention");
}

// Byte offsets into the HTML source, with `end` one past the last byte.
struct Range {
  std::size_t begin, end;
};

// Byte ranges of the document's text, outside mention spans, scripts and styles, in source order.
std::vector<Range> text_ranges(const std::string& html) {
  // The deleter frees the parse tree on every way out. The ranges hold offsets rather than
  // pointers into the tree, so they outlive it.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
      [](GumboOutput* parsed) { gumbo_destroy_output(&kGumboDefaultOptions, parsed); });
  std::vector<Range> ranges;
  // An explicit stack replaces recursion, so the depth of the document does not use up the call
  // stack.
  std::vector<const GumboNode*> stack = {output->root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_TEXT) {
      const GumboStringPiece& source = node->v.text.original_text;
      // Only text whose source piece lies within the buffer can be spliced, so a node without a
      // place in `html` is left out.
      if (source.data >= html.data() && source.data + source.length <= html.data() + html.size()) {
        const auto begin = static_cast<std::size_t>(source.data - html.data());
        ranges.push_back({begin, begin + source.length});
      }
    } else if (node->type == GUMBO_NODE_ELEMENT) {
      const GumboTag tag = node->v.element.tag;
      if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || is_mention_span(node)) continue;
      const GumboVector& children = node->v.element.children;
      // Children are pushed last to first, so that the first child is popped first.
      for (unsigned i = children.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
    }
  }
  // Tree order can differ from source order, since an HTML parser moves misplaced text, for
  // example out of a table. Sorting makes "first occurrence" mean first in the source.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  return ranges;
}

// The document's text ranges with every whole word in them indexed by its text, and the places
// already claimed: finding a name costs the occurrences of its first word, not the document's
// length, so many names that are not there cost no more than one.
class TextIndex {
 public:
  // Keeps a reference to `html`, and the keys of the word index are views into it, so the string
  // must outlive the index and stay unchanged. With "Ann Lee" in the range 3 to 10, "Ann" is
  // stored at 3 and "Lee" at 7, both with range end 10.
  TextIndex(const std::string& html, std::vector<Range> ranges) : html_(html), ranges_(std::move(ranges)) {
    const std::string_view source(html_);
    for (const auto& range : ranges_) {
      for (std::size_t at = range.begin; at < range.end;) {
        if (!is_word_byte(static_cast<unsigned char>(html_[at]))) {
          ++at;
          continue;
        }
        std::size_t end = at;
        while (end < range.end && is_word_byte(static_cast<unsigned char>(html_[end]))) ++end;
        // The ranges come sorted, so the places of each word are in source order and find can
        // return the first that fits.
        words_[source.substr(at, end - at)].push_back({at, range.end});
        at = end;
      }
    }
  }

  // The first whole-word occurrence of `needle` inside one of the ranges and outside every claim.
  std::optional<std::size_t> find(std::string_view needle) const {
    // Reads the first byte, so the needle must not be empty; insert_mentions removes empty names
    // before it searches.
    if (!is_word_byte(static_cast<unsigned char>(needle.front()))) return find_anywhere(needle);
    const auto first_word_end = std::find_if(needle.begin(), needle.end(), [](char c) {
      return !is_word_byte(static_cast<unsigned char>(c));
    });
    // Only the first word is looked up: for "Ann Lee" the places of "Ann" are fetched, and the
    // whole needle is then compared at each of them. The needle must also end within the range its
    // first word came from.
    const auto found = words_.find(needle.substr(0, static_cast<std::size_t>(first_word_end - needle.begin())));
    if (found == words_.end()) return std::nullopt;
    for (const auto& word : found->second)
      if (word.begin + needle.size() <= word.range_end && places(needle, word.begin)) return word.begin;
    return std::nullopt;
  }

  // Callers claim what find has just returned, which is free by then. That keeps the claims
  // disjoint, as is_claimed requires.
  void claim(Range range) { claimed_.emplace(range.begin, range.end); }

 private:
  struct Word {
    std::size_t begin, range_end;
  };

  // A needle that starts with no word byte may start anywhere: every range is searched.
  std::optional<std::size_t> find_anywhere(std::string_view needle) const {
    const std::string_view source(html_);
    for (const auto& range : ranges_) {
      const std::string_view text = source.substr(range.begin, range.end - range.begin);
      // Goes on one byte after a refused place, not after the whole needle, so an overlapping
      // occurrence still gets its chance.
      for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
        if (places(needle, range.begin + at)) return range.begin + at;
    }
    return std::nullopt;
  }

  // Whether `needle` stands at `begin` as whole words, outside every claim.
  bool places(std::string_view needle, std::size_t begin) const {
    // A word boundary is asked for only at an end of the needle that is itself a word byte. "Ann"
    // is refused in "Anna" and in "JoAnn", while "Lee Jr." may be followed by anything.
    const std::size_t end = begin + needle.size();
    if (std::string_view(html_).substr(begin, needle.size()) != needle) return false;
    if (is_word_byte(static_cast<unsigned char>(needle.front())) && begin > 0 &&
        is_word_byte(static_cast<unsigned char>(html_[begin - 1])))
      return false;
    if (is_word_byte(static_cast<unsigned char>(needle.back())) && end < html_.size() &&
        is_word_byte(static_cast<unsigned char>(html_[end])))
      return false;
    return !is_claimed(begin, end);
  }

  // Claims never overlap one another: only the last one starting before `end` can overlap.
  bool is_claimed(std::size_t begin, std::size_t end) const {
    // Takes the last claim that starts before `end` and checks whether it reaches past `begin`.
    // With 10 to 17 claimed, 14 to 17 is refused because 17 > 14, and 17 to 20 is free because the
    // claim ends where it begins.
    auto after = claimed_.lower_bound(end);
    return after != claimed_.begin() && std::prev(after)->second > begin;
  }

  const std::string& html_;
  std::vector<Range> ranges_;
  std::unordered_map<std::string_view, std::vector<Word>> words_;
  std::map<std::size_t, std::size_t> claimed_;  // begin to end
};

// Shows the name's `shown` text, which may differ from the words it replaces. The label is escaped
// for the attribute and again, separately, for the visible text.
std::string mention_span(const MentionName& name) {
  return "<span class=\"mention\" data-type=\"mention\" data-id=\"" + escape_attribute(name.person_id) +
         "\" data-label=\"" + escape_attribute(name.shown) + "\">@" + escape_text(name.shown) + "</span>";
}

}  // namespace

std::string inline_markdown(std::string_view line) {
  static const RE2 strong_stars(R"(\*\*(.+?)\*\*)");
  static const RE2 strong_underscores(R"(__(.+?)__)");
  static const RE2 em_star(R"(\*(.+?)\*)");
  static const RE2 em_underscore(R"(_(.+?)_)");
  // Escaping comes first, so markup in the source line shows as text and the only tags in the
  // result are the ones added below.
  std::string html = escape_text(line);
  // The double markers must go before the single ones: run first, the single-star rule would turn
  // **a** into <em>*a</em>*. The strong tags contain neither stars nor underscores, so the later
  // rules leave them alone.
  RE2::GlobalReplace(&html, strong_stars, R"(<strong>\1</strong>)");
  RE2::GlobalReplace(&html, strong_underscores, R"(<strong>\1</strong>)");
  RE2::GlobalReplace(&html, em_star, R"(<em>\1</em>)");
  RE2::GlobalReplace(&html, em_underscore, R"(<em>\1</em>)");
  return html;
}

std::string markdown_to_html(std::string_view markdown) {
  std::string out;
  out.reserve(markdown.size() + markdown.size() / 4);
  ListState lists;
  std::size_t start = 0;
  // The last line needs no newline at its end. For "a\nb" the lines end at 1 and at 3, then start
  // becomes 4 and the loop stops; an empty input makes one pass with an empty line.
  while (start <= markdown.size()) {
    const auto end = std::min(markdown.find('\n', start), markdown.size());
    convert_line(out, lists, utils::trim(markdown.substr(start, end - start)));
    start = end + 1;
  }
  // Closes a list that runs up to the last line.
  lists.close_all(out);
  return out;
}

// The element has no content of its own; everything about the card is in its attributes. The JSON
// is escaped as a whole, since its quotes would otherwise end the attribute.
std::string suggestion_card(const NoteCard& card, const std::string& meeting_id) {
  return "<div data-type=\"meeting-suggestion\" data-suggestion-id=\"" + escape_attribute(card.suggestion_id) +
         "\" data-meeting-id=\"" + escape_attribute(meeting_id) + "\" data-suggestion-type=\"" +
         escape_attribute(card.suggestion_type) + "\" data-content=\"" +
         escape_attribute(utils::dump_spaced_ascii(card.content)) + "\" data-confidence=\"" +
         std::to_string(card.confidence) + "\" data-status=\"pending\" class=\"meeting-suggestion-block\"></div>";
}

// Notes handed in with the job win if they hold real text; otherwise the user's part is taken from
// the current note, with the layout of an earlier run cut off. So a repeated run does not stack a
// second set of cards and minutes.
std::string user_notes_part(const std::optional<std::string>& job_notes, const std::string& current_text) {
  if (job_notes && has_real_text(*job_notes)) return utils::trim(*job_notes);
  const std::string current = utils::trim(before_job_layout(utils::trim(current_text)));
  // Both checks are needed: "<p>Meeting in progress...</p>" matches none of the placeholder starts
  // and is caught only once its tags are stripped.
  if (is_placeholder(current) || !has_real_text(current)) return {};
  return current;
}

// A rule is written only when something stands before it, so the note does not begin with one. The
// order is user part, cards, minutes, and before_job_layout depends on it to find the user part
// again.
std::string build_note_text(const std::string& user_part, const std::vector<NoteCard>& cards,
                            const std::string& meeting_id, const std::string& minutes) {
  std::string text = user_part;
  if (!cards.empty()) {
    if (!text.empty()) text += kRule;
    text += actions_heading(cards);
    for (const auto& card : cards) text += suggestion_card(card, meeting_id);
  }
  if (!text.empty()) text += kRule;
  if (!minutes_have_heading(minutes)) text += kMinutesHeading;
  return text + markdown_to_html(minutes);
}

std::string insert_mentions(const std::string& html, std::vector<MentionName> names) {
  std::erase_if(names, [](const MentionName& name) { return name.find.empty(); });
  // Checked before the parse: a document nested too deeply is returned as it came, without
  // mentions.
  if (html.empty() || names.empty() || extractor::nests_too_deeply(html)) return html;
  // Longer names go first, so "Ann Lee" claims its place before "Ann" can take the first word of
  // it. Names of equal length keep the caller's order.
  std::stable_sort(names.begin(), names.end(),
                   [](const MentionName& a, const MentionName& b) { return a.find.size() > b.find.size(); });
  TextIndex text(html, text_ranges(html));
  std::vector<std::pair<Range, std::string>> replacements;
  for (const auto& name : names) {
    // The source holds entities, so the name is escaped the same way before the search: "R&D" is
    // looked for as "R&amp;D".
    const std::string needle = escape_text(name.find);
    const auto begin = text.find(needle);
    // A name that has no free place is skipped; one that has gets a single mention, at the first.
    if (!begin) continue;
    const Range range{*begin, *begin + needle.size()};
    text.claim(range);
    // The source is not changed yet, because every offset in the index refers to the unchanged
    // HTML.
    replacements.emplace_back(range, mention_span(name));
  }
  // The replacements were collected by name length, and the copy below needs them by position.
  std::sort(replacements.begin(), replacements.end(),
            [](const auto& a, const auto& b) { return a.first.begin < b.first.begin; });
  std::string out;
  out.reserve(html.size() + replacements.size() * 96);
  std::size_t copied = 0;
  // Copies the source up to each range, then the span in place of the name. Disjoint, sorted
  // ranges keep range.begin at or above `copied`, so the subtraction cannot wrap. For "<p>Ann</p>"
  // with the range 3 to 6 this writes "<p>" and the span, and "</p>" follows after the loop.
  for (const auto& [range, span] : replacements) {
    out.append(html, copied, range.begin - copied);
    out += span;
    copied = range.end;
  }
  out.append(html, copied);
  return out;
}

}  // namespace zoral::services::meetings
