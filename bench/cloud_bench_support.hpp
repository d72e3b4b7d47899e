// Helpers of the benchmarks that talk to the fake cloud service: a throw-away folder, generated
// prose, and the bare libcurl POST that cloud calls are measured against. Bench programs only.
#pragma once

#include <curl/curl.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace zoral::bench {

inline std::filesystem::path make_temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zoral-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("Cannot create a temporary folder");
  return pattern;
}

// Sentences of ordinary words, `chars` characters long.
inline std::string prose(std::size_t chars, int seed) {
  static const char* const words[] = {"garden", "budget", "meeting", "review", "tomato", "release", "plan",
                                      "family", "travel", "design",  "notes",  "search", "summer",  "draft"};
  std::string text;
  for (int i = seed; text.size() < chars; ++i) text += std::string(words[(i * 7) % 14]) + (i % 9 == 0 ? ". " : " ");
  text.resize(chars);
  return text;
}

inline std::size_t discard_reply(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One POST of a prepared body with prepared headers over a new libcurl handle; answers the status.
inline long bare_post(const std::string& url, const std::string& body, curl_slist* headers) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_reply);
  curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

}  // namespace zoral::bench
