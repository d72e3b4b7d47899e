// Hides the organisations behind e-mail addresses from the cloud service: every domain in a
// request becomes a numbered placeholder, and the reply gets the real domains back.
// Pure in-memory work for one request; nothing is stored or logged.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

namespace zoral::ai {

// The domain mapping of one request. Placeholders are "domain1.anon", "domain2.anon", ...
// in the order the domains are first met; local parts are kept so the model can still tell
// people apart. Domains are compared and restored in lower case.
class EmailAnonymizer {
 public:
  std::string anonymize_text(std::string_view text);
  std::string deanonymize_text(std::string_view text) const;

  // Walk any JSON value: texts and member keys are treated, keys before their values, in
  // document order; numbers, booleans and nulls pass through.
  nlohmann::ordered_json anonymize_value(const nlohmann::ordered_json& value);
  nlohmann::ordered_json deanonymize_value(const nlohmann::ordered_json& value) const;

 private:
  const std::string& placeholder_for(const std::string& domain);

  std::unordered_map<std::string, std::string> domain_map_;   // real domain -> placeholder
  std::unordered_map<std::string, std::string> reverse_map_;  // placeholder -> real domain
  int counter_ = 0;
};

// A copy of `payload` with placeholder domains, and the anonymiser that restores the reply.
std::pair<nlohmann::ordered_json, EmailAnonymizer> anonymize_payload(const nlohmann::ordered_json& payload);

nlohmann::ordered_json deanonymize_response(const nlohmann::ordered_json& response,
                                            const EmailAnonymizer& anonymizer);

}  // namespace zoral::ai
