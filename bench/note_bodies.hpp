// Note bodies that the note-writing benchmarks post. Bench programs only.
#pragma once

#include <string>

namespace zoral::bench {

// About 1 KB of editor HTML holding two mentions of the stored people with these ids.
inline std::string editor_html(const std::string& first, const std::string& second) {
  std::string html = "<p>Met <span class=\"mention\" data-id=\"" + first +
                     "\" data-label=\"Ada\">@Ada</span> and <span class=\"mention\" data-id=\"" + second +
                     "\" data-label=\"Bo\">@Bo</span> today.</p>";
  while (html.size() < 1000) html += "<p>We talked about the plans for the quarter and the harbour project.</p>";
  return html;
}

}  // namespace zoral::bench
