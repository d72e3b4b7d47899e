// Markdown to HTML line by line, HTML to Markdown by pattern rules, and truncation. Every
// pattern is an RE2 expression (linear on any input); nothing here touches anything but memory.
#include "mcp/text.hpp"

#include <re2/re2.h>

#include <utility>
#include <vector>

#include "utils/text.hpp"

namespace zoral::mcp {
namespace {

// A pattern and what each match becomes (RE2 rewrite syntax: \1 for the first group).
struct Rule {
  const RE2& pattern;
  const char* rewrite;
};

void apply(std::string& text, const Rule& rule) { RE2::GlobalReplace(&text, rule.pattern, rule.rewrite); }

// ---- Markdown -----------------------------------------------------------------------------

// Inline rules over escaped text, in the order they run; each match as short as possible.
const std::vector<Rule>& inline_rules() {
  static const RE2 double_star(R"(\*\*(.+?)\*\*)");
  static const RE2 double_underscore(R"(__(.+?)__)");
  static const RE2 star(R"(\*(.+?)\*)");
  static const RE2 underscore(R"(_(.+?)_)");
  static const RE2 backtick(R"(`(.+?)`)");
  static const RE2 link(R"(\[(.+?)\]\((.+?)\))");
  static const std::vector<Rule> rules = {
      {double_star, R"(<strong>\1</strong>)"}, {double_underscore, R"(<strong>\1</strong>)"},
      {star, R"(<em>\1</em>)"},                {underscore, R"(<em>\1</em>)"},
      {backtick, R"(<code>\1</code>)"},        {link, R"(<a href="\2">\1</a>)"},
  };
  return rules;
}

std::string inline_html(std::string_view line) {
  std::string html = escape_html(line);
  // Most lines hold none of the marks; they skip the pattern passes.
  if (html.find_first_of("*_`[") == std::string::npos) return html;
  for (const Rule& rule : inline_rules()) apply(html, rule);
  return html;
}

bool is_blank_line(std::string_view line) { return line.find_first_not_of(" \t\r\f\v") == std::string_view::npos; }

class MarkdownConverter {
 public:
  std::string run(std::string_view text) {
    std::size_t start = 0;
    while (true) {
      const std::size_t end = text.find('\n', start);
      line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    close_list();
    if (in_code_) emit("</pre></code>");
    return std::move(out_);
  }

 private:
  void line(std::string_view line) {
    if (line.starts_with("```")) {
      if (in_code_) {
        emit("</pre></code>");
      } else {
        close_list();
        emit("<code><pre>");
      }
      in_code_ = !in_code_;
      return;
    }
    if (in_code_) return emit(escape_html(line));
    if (const auto level = heading_level(line)) {
      close_list();
      const std::string tag = "h" + std::to_string(level);
      return emit("<" + tag + ">" + escape_html(line.substr(level + 1)) + "</" + tag + ">");
    }
    if (line.starts_with("- ") || line.starts_with("* ")) {
      if (!in_list_) emit("<ul>");
      in_list_ = true;
      return emit("<li>" + inline_html(line.substr(2)) + "</li>");
    }
    close_list();
    if (is_blank_line(line)) return emit("");
    emit("<p>" + inline_html(line) + "</p>");
  }

  // 3, 2 or 1 for a line beginning "### ", "## " or "# "; 0 otherwise.
  static std::size_t heading_level(std::string_view line) {
    for (std::size_t level = 3; level >= 1; --level) {
      if (line.starts_with(std::string(level, '#') + " ")) return level;
    }
    return 0;
  }

  void close_list() {
    if (in_list_) emit("</ul>");
    in_list_ = false;
  }

  void emit(std::string_view line) {
    if (!first_) out_ += '\n';
    first_ = false;
    out_ += line;
  }

  std::string out_;
  bool first_ = true;
  bool in_list_ = false;
  bool in_code_ = false;
};

bool looks_like_html(std::string_view text) {
  const std::string trimmed = utils::trim(text);
  return trimmed.starts_with('<') &&
         (text.find("<p>") != std::string_view::npos || text.find("<div>") != std::string_view::npos);
}

// ---- HTML to Markdown ---------------------------------------------------------------------

// An element of one tag name (a whole name, any letter case) with its content up to the nearest
// closing tag of that name: "<name ...>(content)</name>".
std::string element_pattern(std::string_view names) {
  const std::string name = "(?:" + std::string(names) + ")";
  return "(?is)<" + name + R"((?:[\s/][^>]*)?>(.*?)</)" + name + R"(\s*>)";
}

// The rules in the order they run.
const std::vector<Rule>& markdown_rules() {
  // Script and style never reach a reader; unclosed, they run to the end as a browser reads them.
  static const RE2 script(R"((?is)<script(?:[\s/][^>]*)?>.*?(?:</script\s*>|\z))");
  static const RE2 style(R"((?is)<style(?:[\s/][^>]*)?>.*?(?:</style\s*>|\z))");
  static const RE2 h1(element_pattern("h1"));
  static const RE2 h2(element_pattern("h2"));
  static const RE2 h3(element_pattern("h3"));
  static const RE2 strong(element_pattern("strong|b"));
  static const RE2 em(element_pattern("em|i"));
  static const RE2 code(element_pattern("code"));
  static const RE2 pre(element_pattern("pre"));
  static const RE2 link(R"((?is)<a\s[^>]*?href=["']([^"']*)["'][^>]*>(.*?)</a\s*>)");
  static const RE2 item(element_pattern("li"));
  static const RE2 list_tag(R"((?i)</?(?:ul|ol)(?:[\s/][^>]*)?>)");
  static const RE2 paragraph(element_pattern("p"));
  static const RE2 line_break(R"((?i)<br\s*/?\s*>)");
  static const RE2 any_tag(R"(<[^>]*>)");
  static const std::vector<Rule> rules = {
      {script, ""},         {style, ""},           {h1, "# \\1\n"},         {h2, "## \\1\n"},
      {h3, "### \\1\n"},    {strong, "**\\1**"},   {em, "*\\1*"},           {code, "`\\1`"},
      {pre, "```\n\\1\n```"}, {link, "[\\2](\\1)"}, {item, "- \\1\n"},       {list_tag, ""},
      {paragraph, "\\1\n\n"}, {line_break, "\n"},  {any_tag, ""},
  };
  return rules;
}

constexpr std::pair<std::string_view, std::string_view> kReferences[] = {
    {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}};

// One pass, so that the ampersand "&amp;" yields never starts another reference.
std::string decode_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', pos)) {
    out.append(text.substr(pos, amp - pos));
    pos = amp + 1;
    out += '&';
    for (const auto& [reference, character] : kReferences) {
      if (text.substr(amp).starts_with(reference)) {
        out.back() = character[0];
        pos = amp + reference.size();
        break;
      }
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

Truncated truncate_content(std::string_view content, std::size_t max_size) {
  if (content.empty()) return {};
  const std::string_view kept = utils::truncate_code_points(content, max_size);
  if (kept.size() == content.size()) return {std::string(content), false};
  const std::size_t blank_line = kept.rfind("\n\n");
  if (blank_line != std::string_view::npos &&
      static_cast<double>(utils::code_point_offset(kept, blank_line)) > 0.8 * static_cast<double>(max_size)) {
    return {std::string(kept.substr(0, blank_line)), true};
  }
  return {std::string(kept), true};
}

std::string format_note_content(std::string_view text) {
  if (text.empty()) return "";
  if (looks_like_html(text)) return sanitize_html(text);
  return sanitize_html(markdown_to_html(text));
}

std::string markdown_to_html(std::string_view text) { return MarkdownConverter().run(text); }

std::string html_to_markdown(std::string_view html) {
  static const RE2 blank_lines(R"(\n{3,})");
  std::string text(html);
  for (const Rule& rule : markdown_rules()) apply(text, rule);
  text = decode_references(text);
  apply(text, {blank_lines, "\n\n"});
  return utils::trim(text);
}

}  // namespace zoral::mcp
