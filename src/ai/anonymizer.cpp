// E-mail domain anonymisation: a linear address scanner, the two text rewrites built on it,
// and the JSON walk shared by both directions. Touches only its arguments.
#include "ai/anonymizer.hpp"

#include <optional>

#include "utils/outside_json.hpp"
#include "utils/text.hpp"

namespace zoral::ai {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }
bool is_local_char(char c) {
  return is_ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_domain_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; }

// Where the domain after the at sign at `at` ends: the longest stretch of domain characters
// that still ends in a point and two or more letters, so a trailing point or bracket stays out.
std::optional<std::size_t> domain_end_after(std::string_view text, std::size_t at) {
  std::size_t run_end = at + 1;
  while (run_end < text.size() && is_domain_char(text[run_end])) ++run_end;
  // The last point with at least one domain character before it and two letters after it.
  for (std::size_t dot = run_end; dot-- > at + 2;) {
    if (text[dot] == '.' && dot + 2 < run_end && is_ascii_letter(text[dot + 1]) &&
        is_ascii_letter(text[dot + 2])) {
      std::size_t end = dot + 3;
      while (end < run_end && is_ascii_letter(text[end])) ++end;
      return end;
    }
  }
  return std::nullopt;
}

// Copies `text` with the domain of each address replaced by `replace(domain)`. Addresses are
// taken from left to right without overlap, each starting as early as it can. Linear: a local
// part is read backwards only as far as the previous at sign or the previous address.
template <typename Replace>
std::string rewrite_domains(std::string_view text, Replace&& replace) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text[0, copied) is already in `out`
  std::size_t at = text.find('@');
  while (at != std::string_view::npos) {
    std::size_t local_start = at;
    while (local_start > copied && is_local_char(text[local_start - 1])) --local_start;
    const auto domain_end = local_start < at ? domain_end_after(text, at) : std::nullopt;
    if (domain_end) {
      out.append(text.substr(copied, at + 1 - copied));
      out.append(replace(text.substr(at + 1, *domain_end - at - 1)));
      copied = *domain_end;
    }
    at = text.find('@', domain_end ? *domain_end : at + 1);
  }
  out.append(text.substr(copied));
  return out;
}

// Rebuilds `value` with every text and member key passed through `treat`, keys before their
// values and members in their order, so placeholders are numbered in document order.
template <typename Treat>
nlohmann::ordered_json walk(const nlohmann::ordered_json& value, Treat& treat) {
  if (value.is_string()) return treat(value.get_ref<const std::string&>());
  if (value.is_array()) {
    auto result = nlohmann::ordered_json::array();
    for (const auto& item : value) result.push_back(walk(item, treat));
    return result;
  }
  if (value.is_object()) {
    auto result = nlohmann::ordered_json::object();
    utils::OrderedMembers members(result);
    for (auto member = value.begin(); member != value.end(); ++member) {
      std::string key = treat(member.key());  // its own statement: the key is treated first
      members.slot(std::move(key)) = walk(member.value(), treat);
    }
    return result;
  }
  return value;
}

}  // namespace

const std::string& EmailAnonymizer::placeholder_for(const std::string& domain) {
  const auto [entry, inserted] = domain_map_.try_emplace(domain);
  if (inserted) {
    entry->second = "domain" + std::to_string(++counter_) + ".anon";
    reverse_map_.emplace(entry->second, domain);
  }
  return entry->second;
}

std::string EmailAnonymizer::anonymize_text(std::string_view text) {
  return rewrite_domains(text, [this](std::string_view domain) -> std::string {
    return placeholder_for(utils::lower_ascii(domain));
  });
}

std::string EmailAnonymizer::deanonymize_text(std::string_view text) const {
  return rewrite_domains(text, [this](std::string_view domain) -> std::string {
    const auto real = reverse_map_.find(utils::lower_ascii(domain));
    return real != reverse_map_.end() ? real->second : std::string(domain);
  });
}

nlohmann::ordered_json EmailAnonymizer::anonymize_value(const nlohmann::ordered_json& value) {
  auto treat = [this](const std::string& text) { return anonymize_text(text); };
  return walk(value, treat);
}

nlohmann::ordered_json EmailAnonymizer::deanonymize_value(const nlohmann::ordered_json& value) const {
  auto treat = [this](const std::string& text) { return deanonymize_text(text); };
  return walk(value, treat);
}

std::pair<nlohmann::ordered_json, EmailAnonymizer> anonymize_payload(const nlohmann::ordered_json& payload) {
  EmailAnonymizer anonymizer;
  auto anonymized = anonymizer.anonymize_value(payload);
  return {std::move(anonymized), std::move(anonymizer)};
}

nlohmann::ordered_json deanonymize_response(const nlohmann::ordered_json& response,
                                            const EmailAnonymizer& anonymizer) {
  return anonymizer.deanonymize_value(response);
}

}  // namespace zoral::ai
