// One post-order walk with an explicit stack serves both renderings: each frame gathers its
// children's output, and the node's own rule then wraps it. A parent whose output is just one
// child's takes that string over instead of copying it, so chains of wrappers cost nothing.
#include "integrations/granola/prosemirror.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "extractor/sanitizer.hpp"
#include "integrations/granola/records.hpp"
#include "utils/text.hpp"

namespace zoral::integrations::granola {
namespace {

using nlohmann::json;

// A missing attribute and one that is not a string both come out as "", so callers cannot tell
// them apart; attr_present can.
std::string attr(const json& node, const char* key) { return json_text(json_member(node, "attrs"), key).value_or(""); }

std::string type_of(const json& node) { return json_text(node, "type").value_or(""); }

// True for any value but null, so also for an empty string or a number, for which attr gives "".
bool attr_present(const json& node, const char* key) {
  const json& value = json_member(json_member(node, "attrs"), key);
  return !value.is_null();
}

// Keeps the level within 1 to 6, the headings HTML has: 0 becomes 1 and 9 becomes 6. A level that
// is absent, text or a fraction counts as 1.
int heading_level(const json& node) {
  const json& level = json_member(json_member(node, "attrs"), "level");
  if (!level.is_number_integer()) return 1;
  return static_cast<int>(std::clamp<std::int64_t>(level.get<std::int64_t>(), 1, 6));
}

// An address the note's viewer must not follow or load is dropped, as if absent.
std::string safe_href(const json& mark) {
  const std::string href = attr(mark, "href");
  return extractor::is_safe_link(href) ? href : std::string();
}

std::string safe_image_source(const json& node) {
  const std::string src = attr(node, "src");
  return extractor::is_safe_image_source(src) ? src : std::string();
}

// What a mark puts before and after the text it wraps.
struct MarkText {
  std::string open, close;
};

// One of the two rule sets that convert takes as its template argument; Markdown is the other, and
// both must offer the same three functions. text turns a text node's characters into output, mark
// gives the strings around marked content, and node wraps output that is already finished. Here
// only text and attribute values are escaped: `children` is markup by then, and escaping it again
// would show the tags as text.
struct Html {
  static std::string text(const std::string& text) { return escape_html(text); }

  static MarkText mark(const json& mark) {
    const std::string type = type_of(mark);
    if (type == "bold" || type == "strong") return {"<strong>", "</strong>"};
    if (type == "italic" || type == "em") return {"<em>", "</em>"};
    if (type == "code") return {"<code>", "</code>"};
    if (type == "strike") return {"<s>", "</s>"};
    if (type == "link") return {"<a href=\"" + escape_html(safe_href(mark)) + "\">", "</a>"};
    // An unknown mark adds nothing, so its text survives without formatting.
    return {};
  }

  static std::string node(const json& node, const std::string& type, std::string children) {
    if (type == "paragraph") return "<p>" + children + "</p>";
    if (type == "heading") {
      const std::string tag = "h" + std::to_string(heading_level(node));
      return "<" + tag + ">" + children + "</" + tag + ">";
    }
    if (type == "bulletList" || type == "bullet_list") return "<ul>" + children + "</ul>";
    if (type == "orderedList" || type == "ordered_list") return "<ol>" + children + "</ol>";
    if (type == "listItem" || type == "list_item") return "<li>" + children + "</li>";
    if (type == "codeBlock" || type == "code_block") {
      const std::string language = attr(node, "language");
      // The language comes from the document and lands inside a quoted attribute, so it is
      // escaped: a quote in it cannot end the attribute.
      const std::string open = language.empty() ? "<code>" : "<code class=\"language-" + escape_html(language) + "\">";
      return "<pre>" + open + children + "</code></pre>";
    }
    if (type == "blockquote") return "<blockquote>" + children + "</blockquote>";
    if (type == "horizontalRule" || type == "horizontal_rule") return "<hr>";
    if (type == "hardBreak" || type == "hard_break") return "<br>";
    if (type == "image")
      return "<img src=\"" + escape_html(safe_image_source(node)) + "\" alt=\"" + escape_html(attr(node, "alt")) + "\">";
    if (type == "actionItem") return "<li class=\"task-item\"><input type=\"checkbox\" disabled> " + children + "</li>";
    if (type == "mention") {
      const std::string name = attr(node, "name");
      // Only the name needs escaping; the fallback children were escaped when their text nodes
      // were rendered.
      return "<span class=\"mention\">@" + (name.empty() ? children : escape_html(name)) + "</span>";
    }
    if (type == "callout") return "<div class=\"callout\"><strong>Note:</strong> " + children + "</div>";
    // An unknown type, or a node without one, passes its children through, so new node types lose
    // their markup but not their text.
    return children;
  }
};

// Each line of the text with "> " in front, joined by line ends.
std::string quoted_lines(const std::string& text) {
  std::string quoted = "> ";
  for (char c : text) {
    quoted += c;
    if (c == '\n') quoted += "> ";
  }
  return quoted;
}

// The Markdown rules for convert. Blocks end with their own blank line, so siblings can simply be
// appended. There is no case for the list containers: they fall through to `children`, and the
// items supply the markers.
struct Markdown {
  static std::string text(const std::string& text) { return text; }

  static MarkText mark(const json& mark) {
    const std::string type = type_of(mark);
    if (type == "bold" || type == "strong") return {"**", "**"};
    if (type == "italic" || type == "em") return {"*", "*"};
    if (type == "code") return {"`", "`"};
    if (type == "strike") return {"~~", "~~"};
    if (type == "link") return {"[", "](" + safe_href(mark) + ")"};
    return {};
  }

  static std::string node(const json& node, const std::string& type, std::string children) {
    if (type == "paragraph") return children + "\n\n";
    if (type == "heading") return std::string(static_cast<std::size_t>(heading_level(node)), '#') + " " + children + "\n\n";
    // The item's paragraph arrives as "a\n\n"; trimming it gives "- a\n", which keeps the items on
    // consecutive lines.
    if (type == "listItem" || type == "list_item") return "- " + utils::trim(children) + "\n";
    if (type == "codeBlock" || type == "code_block") return "```" + attr(node, "language") + "\n" + children + "```\n\n";
    // Trimmed first, or the paragraph's closing blank line would be quoted as well. Two paragraphs
    // "a" and "b" arrive as "a\n\nb\n\n" and leave as "> a\n> \n> b\n\n".
    if (type == "blockquote") return quoted_lines(utils::trim(children)) + "\n\n";
    if (type == "horizontalRule" || type == "horizontal_rule") return "---\n\n";
    // Two spaces before the line end are Markdown's hard break; without them the lines would flow
    // together.
    if (type == "hardBreak" || type == "hard_break") return "  \n";
    if (type == "image") return "![" + attr(node, "alt") + "](" + safe_image_source(node) + ")\n\n";
    if (type == "actionItem") return "- [ ] " + utils::trim(children) + "\n";
    // The children stand in only when `name` is absent or null; a present but empty name gives a
    // bare "@", unlike the HTML rule, which then uses the children.
    if (type == "mention") return "@" + (attr_present(node, "name") ? attr(node, "name") : children);
    if (type == "callout") return "> **Note:** " + children + "\n\n";
    return children;
  }
};

// One open node of the walk: where it is, which child comes next, and the output its finished
// children have left. `node` points into the caller's document, which must stay alive and
// unchanged until convert returns.
struct Frame {
  const json* node;
  std::size_t next_child = 0;
  std::string children{};
};

// Answers a reference in either case, so the walk never copies a subtree. A `content` that is
// absent or not a list makes the node a leaf.
const json& children_of(const json& node) {
  static const json none = json::array();
  const json& content = json_member(node, "content");
  return content.is_array() ? content : none;
}

// `inner` inside the marks, the first mark innermost. Built once from both ends: wrapping mark by
// mark would copy the text once per mark.
template <class Rendering>
std::string with_marks(const json& marks, std::string inner) {
  if (!marks.is_array() || marks.empty()) return inner;
  std::vector<MarkText> texts;
  texts.reserve(marks.size());
  for (const json& mark : marks) texts.push_back(Rendering::mark(mark));
  std::string out;
  // Opening strings go out last mark first, closing strings in list order, so the pairs nest. In
  // Markdown, marks bold then link around "x" give "[**x**](address)".
  for (auto text = texts.rbegin(); text != texts.rend(); ++text) out += text->open;
  out += inner;
  for (const auto& text : texts) out += text.close;
  return out;
}

// Called once for each visited node, after its children are done. A text node takes its output
// from `text` and ignores any children. Marks are applied before the node's own rule, so they end
// up inside its tags: a bold paragraph becomes <p><strong>…</strong></p>.
template <class Rendering>
std::string render(const json& node, std::size_t depth, std::string children) {
  const std::string type = type_of(node);
  std::string out = type == "text" ? Rendering::text(json_text(node, "text").value_or("")) : std::move(children);
  // The root has depth 1, so depth 512 still gets its markup and 513 does not. Text below the
  // limit is still passed through Rendering::text, so in HTML it stays escaped.
  if (depth > kMaxRenderedDepth) return out;
  out = with_marks<Rendering>(json_member(node, "marks"), std::move(out));
  return type == "text" || type == "doc" ? out : Rendering::node(node, type, std::move(out));
}

template <class Rendering>
std::string convert(const json& root) {
  if (!root.is_object() || root.empty()) return {};
  std::vector<Frame> stack;
  stack.push_back({&root});
  std::string result;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const json& children = children_of(*top.node);
    if (top.next_child < children.size()) {
      // The index moves on before the child is pushed, so that the walk resumes at the next
      // sibling once the child is finished.
      const json& child = children[top.next_child++];
      // Pushing may move the frames in memory and leave `top` dangling, hence the immediate
      // continue. Children that are empty or not objects are passed over.
      if (child.is_object() && !child.empty()) stack.push_back({&child});
      continue;
    }
    // Must run before the pop: it moves the string out of the top frame, and the stack's size is
    // the node's depth only while the node is still on it.
    std::string out = render<Rendering>(*top.node, stack.size(), std::move(top.children));
    stack.pop_back();
    if (stack.empty()) {
      result = std::move(out);
    } else if (Frame& parent = stack.back(); parent.children.empty()) {
      parent.children = std::move(out);
    } else {
      parent.children += out;
    }
  }
  return result;
}

}  // namespace

std::string escape_html(std::string_view text) {
  static constexpr std::array<std::pair<char, std::string_view>, 5> kEntities = {
      {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#x27;"}}};
  if (text.find_first_of("&<>\"'") == std::string_view::npos) return std::string(text);  // most text
  std::string out;
  out.reserve(text.size());
  // A single pass over the input, so the ampersands of inserted entities are not escaped again:
  // "<" becomes "&lt;" and not "&amp;lt;".
  for (char c : text) {
    const auto entity = std::find_if(kEntities.begin(), kEntities.end(), [c](const auto& e) { return e.first == c; });
    if (entity == kEntities.end()) out += c;
    else out += entity->second;
  }
  return out;
}

std::string prosemirror_to_html(const nlohmann::json& node) { return convert<Html>(node); }

std::string prosemirror_to_markdown(const nlohmann::json& node) { return convert<Markdown>(node); }

}  // namespace zoral::integrations::granola
