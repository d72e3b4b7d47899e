// Scoring, choice of the top candidate, sibling merging, conditional cleaning and the fallback.
// Touches nothing outside memory.
#include "extractor/main_content.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "extractor/content_output.hpp"
#include "extractor/dom.hpp"
#include "utils/text.hpp"

namespace zoral::extractor {
namespace {

// Below this many characters a result is retried with milder pruning.
constexpr std::uint32_t kEnoughContentChars = 500;
// Paragraphs shorter than this are too short to tell content from boilerplate.
constexpr std::uint32_t kMinParagraphChars = 25;
// The secondary algorithm takes paragraphs of at least this many characters.
constexpr std::uint32_t kMinHarvestChars = 70;
// How far up a paragraph's score spreads.
constexpr int kScoredAncestorLevels = 5;

bool is_heading_tag(GumboTag tag) { return tag >= GUMBO_TAG_H1 && tag <= GUMBO_TAG_H6; }

double tag_score(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_MAIN:
      return 5;
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_TD:
    case GUMBO_TAG_BLOCKQUOTE:
      return 3;
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_FORM:
      return -3;
    case GUMBO_TAG_TH:
      return -5;
    default:
      return is_heading_tag(tag) ? -5 : 0;
  }
}

// Lower case with single spaces, for comparing headings with the title.
std::string comparable(std::string_view text) { return utils::lower_text(utils::collapse_spaces(text)); }

struct Attempt {
  PruneRules rules;
  bool clean = true;
};

class Scorer {
 public:
  Scorer(ContentTree& tree, std::string_view title, bool clean) : tree_(tree), title_(title), clean_(clean) {}

  std::vector<int> run() {
    score_paragraphs();
    const std::optional<int> top = top_candidate();
    if (!top) return {};
    std::vector<int> roots = with_siblings(*top);
    if (clean_) {
      for (int root : roots) clean_subtree(root);
    }
    return roots;
  }

 private:
  bool is_paragraph(const ContentNode& node) const {
    if (node.is_text) return node.parent >= 0 && tree_[node.parent].has_block_child;
    switch (node.tag) {
      case GUMBO_TAG_P:
      case GUMBO_TAG_PRE:
        return true;
      // A cell that holds paragraphs is a container: its paragraphs count, not the cell.
      case GUMBO_TAG_TD:
        return !node.has_block_descendant;
      case GUMBO_TAG_DIV:
      case GUMBO_TAG_SECTION:
      case GUMBO_TAG_ARTICLE:
        return !node.has_block_child;
      default:
        return false;
    }
  }

  void ensure_candidate(int index) {
    ContentNode& node = tree_[index];
    if (node.scored) return;
    node.scored = true;
    node.score = tag_score(node.tag) + node.class_weight;
    candidates_.push_back(index);
  }

  void score_paragraphs() {
    for (int i = 0; i < tree_.size(); ++i) {
      const ContentNode& node = tree_[i];
      if (!is_paragraph(node) || node.chars < kMinParagraphChars || node.parent < 0) continue;
      const double score = 1.0 + node.commas + std::min(node.chars / 100.0, 3.0);
      int ancestor = node.parent;
      for (int level = 0; level < kScoredAncestorLevels && ancestor >= 0; ++level, ancestor = tree_[ancestor].parent) {
        ensure_candidate(ancestor);
        const double divider = level == 0 ? 1 : level == 1 ? 2 : level * 3;
        tree_[ancestor].score += score / divider;
      }
    }
    for (int index : candidates_) tree_[index].score *= 1.0 - tree_.link_density(index);
    best_inner_.assign(static_cast<std::size_t>(tree_.size()), 0.0);
    for (int i = tree_.size() - 1; i >= 0; --i) {
      double& best = best_inner_[static_cast<std::size_t>(i)];
      if (tree_[i].scored) best = std::max(best, tree_[i].score);
      if (tree_[i].parent >= 0) {
        double& up = best_inner_[static_cast<std::size_t>(tree_[i].parent)];
        up = std::max(up, best);
      }
    }
  }

  std::optional<int> top_candidate() const {
    if (candidates_.empty()) return std::nullopt;
    int top = candidates_.front();
    for (int index : candidates_) {
      if (tree_[index].score > tree_[top].score) top = index;
    }
    return climb(top);
  }

  // A parent that scores higher than the best child holds more of the article (the paragraphs
  // were split over several containers); a parent that is nothing but the child's wrapper adds
  // nothing and is skipped too, so that siblings are looked for at the right level.
  int climb(int top) const {
    double last = tree_[top].score;
    for (int up = tree_[top].parent; up > 0; up = tree_[up].parent) {
      const ContentNode& parent = tree_[up];
      if (!parent.scored) continue;
      if (parent.score < last / 3) break;
      if (parent.score > last) {
        top = up;
        break;
      }
      last = parent.score;
    }
    while (tree_[top].parent > 0 && tree_[tree_[top].parent].chars == tree_[top].chars) top = tree_[top].parent;
    return top;
  }

  // A sibling belongs to the article when it, or a container inside it, scores close to the
  // best candidate (articles split by figures or ads into several wrappers), or when it is a
  // paragraph of plain prose.
  bool is_content_sibling(int index, int top) const {
    const ContentNode& node = tree_[index];
    const ContentNode& best = tree_[top];
    double bonus = 0;
    if (!node.is_text && !attribute(best.source, "class").empty() &&
        attribute(node.source, "class") == attribute(best.source, "class")) {
      bonus = best.score * 0.2;
    }
    const double density = tree_.link_density(index);
    if (best_inner_[static_cast<std::size_t>(index)] + bonus >= std::max(10.0, best.score * 0.2) && density < 0.5) {
      return true;
    }
    if (node.is_text) return node.chars > 80;
    if (node.tag == GUMBO_TAG_TABLE) return node.header_cells > 0;  // a data table beside the text
    if (node.tag != GUMBO_TAG_P) return false;
    if (node.chars > 80) return density < 0.25;
    return node.chars > 0 && density == 0 && has_sentence_end(index);
  }

  bool has_sentence_end(int index) const {
    const ContentNode& node = tree_[index];
    for (int child = node.first_child; child >= 0; child = tree_[child].next_sibling) {
      const ContentNode& part = tree_[child];
      if (part.is_text && std::string_view(part.source->v.text.text).find(". ") != std::string_view::npos) return true;
    }
    return false;
  }

  std::vector<int> with_siblings(int top) const {
    const int parent = tree_[top].parent;
    if (parent < 0) return {top};
    std::vector<int> roots;
    for (int child = tree_[parent].first_child; child >= 0; child = tree_[child].next_sibling) {
      if (child == top || is_content_sibling(child, top)) roots.push_back(child);
    }
    return roots;
  }

  // Link lists, image galleries and form remnants that sit inside the chosen content.
  bool is_clutter(int index) const {
    const ContentNode& node = tree_[index];
    // Quotations (embedded posts among them) are the article's own material, whatever their
    // wrappers are called.
    if (2 * node.quoted > node.chars) return false;
    if (is_heading_tag(node.tag)) return node.class_weight < 0 || tree_.link_density(index) > 0.33 || repeats_title(index);
    // Bylines, datelines, credits and captions: short, and named as such or dated.
    if (node.chars < 200 && node.class_weight < 0) return true;
    if (node.chars < 100 && node.times > 0) return true;
    // Pages laid out with tables keep their menus in cells of their own.
    if (node.tag == GUMBO_TAG_TD && tree_.link_density(index) > 0.5 && !in_data_table(index)) return true;
    switch (node.tag) {
      case GUMBO_TAG_TABLE:
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
      case GUMBO_TAG_DIV:
      case GUMBO_TAG_SECTION:
      case GUMBO_TAG_FORM:
      case GUMBO_TAG_FIELDSET:
        break;
      default:
        return false;
    }
    const double weight = node.class_weight;
    if (weight + (node.scored ? node.score : 0) < 0) return true;
    // Tables inside an article hold data, however short; only tables of links are navigation.
    if (node.tag == GUMBO_TAG_TABLE) return tree_.link_density(index) > 0.5;
    if (node.commas >= 10) return false;
    const bool is_list = node.tag == GUMBO_TAG_UL || node.tag == GUMBO_TAG_OL;
    const double paragraphs = node.paragraphs;
    const double images = node.images;
    const double list_items = static_cast<double>(node.list_items) - 100;
    const double density = tree_.link_density(index);
    const double heading_density = node.chars == 0 ? 0 : static_cast<double>(node.headings) / node.chars;
    const bool in_figure = tree_.has_ancestor(index, GUMBO_TAG_FIGURE, 3);
    if (images > 1 && paragraphs / images < 0.5 && !in_figure) return true;
    if (!is_list && list_items > paragraphs) return true;
    if (!is_list && heading_density < 0.9 && node.chars < kMinParagraphChars && (images == 0 || images > 2) &&
        !in_figure)
      return true;
    if (!is_list && weight < 25 && density > 0.2) return true;
    if (weight >= 25 && density > 0.5) return true;
    return false;
  }

  // Data tables label their columns or rows; layout tables do not.
  bool in_data_table(int cell) const {
    for (int up = tree_[cell].parent; up >= 0; up = tree_[up].parent) {
      if (tree_[up].tag == GUMBO_TAG_TABLE) return tree_[up].header_cells > 0;
    }
    return false;
  }

  // The page title repeated as a heading inside the content.
  bool repeats_title(int index) const {
    if (title_.empty()) return false;
    const std::string heading = comparable(render_text(tree_, {index}, RenderOptions{}));
    if (heading.empty()) return false;
    return heading == title_ || (heading.size() >= 10 && title_.find(heading) != std::string::npos);
  }

  void clean_subtree(int root) {
    std::vector<int> stack;
    for (int child = tree_[root].first_child; child >= 0; child = tree_[child].next_sibling) stack.push_back(child);
    while (!stack.empty()) {
      const int index = stack.back();
      stack.pop_back();
      ContentNode& node = tree_[index];
      if (node.is_text) continue;
      if (is_clutter(index)) {
        node.removed = true;
        continue;
      }
      for (int child = node.first_child; child >= 0; child = tree_[child].next_sibling) stack.push_back(child);
    }
  }

  ContentTree& tree_;
  const std::string_view title_;
  bool clean_;
  std::vector<int> candidates_;
  std::vector<double> best_inner_;  // best candidate score inside each subtree
};

std::uint32_t kept_chars(const ContentTree& tree, const std::vector<int>& roots) {
  std::uint32_t chars = 0;
  for (int root : roots) {
    std::vector<int> stack{root};
    while (!stack.empty()) {
      const int index = stack.back();
      stack.pop_back();
      const ContentNode& node = tree[index];
      if (node.removed) continue;
      if (node.is_text) chars += node.chars;
      for (int child = node.first_child; child >= 0; child = tree[child].next_sibling) stack.push_back(child);
    }
  }
  return chars;
}

// Pruning gets milder with each attempt: a page whose wrapper carries a boilerplate-looking
// class name would otherwise lose all its content.
constexpr std::array<Attempt, 3> kAttempts = {
    Attempt{PruneRules{true, true}, true},
    Attempt{PruneRules{false, true}, true},
    Attempt{PruneRules{false, false}, false},
};

// Blocks that hold running text: paragraphs, quotations, list items, and containers or text
// runs without block structure of their own.
bool is_prose_block(const ContentTree& tree, const ContentNode& node) {
  if (node.is_text) return tree[node.parent].has_block_child;
  switch (node.tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE:
      return true;
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_LI:
      return !node.has_block_child;
    default:
      return false;
  }
}

// The secondary algorithm: every paragraph of prose on the page, wherever it sits. It wins where
// the scoring picked one fragment of an article spread over many small containers.
std::vector<int> harvest_paragraphs(const ContentTree& tree) {
  std::vector<bool> taken(static_cast<std::size_t>(tree.size()), false);
  std::vector<int> roots;
  for (int i = 0; i < tree.size(); ++i) {
    const ContentNode& node = tree[i];
    if (node.parent >= 0 && taken[static_cast<std::size_t>(node.parent)]) {
      taken[static_cast<std::size_t>(i)] = true;
      continue;
    }
    if (!is_prose_block(tree, node) || node.chars < kMinHarvestChars || tree.link_density(i) > 0.3 ||
        node.class_weight < 0)
      continue;
    taken[static_cast<std::size_t>(i)] = true;
    roots.push_back(i);
  }
  return roots;
}

}  // namespace

MainContent find_main_content(const HtmlDocument& document, std::string_view title, bool allow_fallback) {
  const std::string comparable_title = comparable(title);
  std::optional<MainContent> best;
  std::uint32_t best_chars = 0;
  for (const Attempt& attempt : kAttempts) {
    MainContent content{ContentTree(document, attempt.rules), {}};
    content.roots = Scorer(content.tree, comparable_title, attempt.clean).run();
    const std::uint32_t chars = kept_chars(content.tree, content.roots);
    if (!best || chars > best_chars) {
      best = std::move(content);
      best_chars = chars;
    }
    if (best_chars >= kEnoughContentChars) break;
  }
  if (allow_fallback && best_chars < kEnoughContentChars) {
    MainContent harvested{ContentTree(document, PruneRules{}), {}};
    harvested.roots = harvest_paragraphs(harvested.tree);
    if (kept_chars(harvested.tree, harvested.roots) > best_chars) return harvested;
  }
  return std::move(*best);
}

}  // namespace zoral::extractor
