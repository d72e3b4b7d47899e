// E-mail domain anonymisation: what counts as an address, placeholder numbering, restoring
// replies, JSON walks with addresses in keys, and a long transcript round trip.
#include "ai/anonymizer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zoral::ai {
namespace {

using nlohmann::ordered_json;

// The label becomes part of the GoogleTest name, so it must be unique within the table and hold
// only letters, digits or underscores.
struct TextCase {
  const char* label;
  std::string text;
  std::string anonymized;
};

const TextCase TEXT_CASES[] = {
    {"Empty", "", ""},
    {"NoAddress", "no address here", "no address here"},
    {"DomainsDifferingInCaseShareOnePlaceholder", "ada@Example.com, bob@example.COM",
     "ada@domain1.anon, bob@domain1.anon"},
    {"NumberedInOrderOfFirstUse", "a@x.org b@y.org c@x.org", "a@domain1.anon b@domain2.anon c@domain1.anon"},
    {"LocalPartKept", "first.last+tag_1%x-y@mail.example.org", "first.last+tag_1%x-y@domain1.anon"},
    {"ClosingBracketAndFinalPointStayOutside", "(ada@a.org) and bob@b.io.", "(ada@domain1.anon) and bob@domain2.anon."},
    {"DomainEndsAtLastPointWithLetters", "a@b.co.uk-x a@c.com.42", "a@domain1.anon-x a@domain2.anon.42"},
    {"NoWordBoundaryNeeded", "<ada@a.org>mail:bob@b.org", "<ada@domain1.anon>mail:bob@domain2.anon"},
    {"BareHostNameKept", "see example.com", "see example.com"},
    {"OneLetterTopLevelKept", "a@b.c", "a@b.c"},
    {"NoLocalPartKept", "@example.com", "@example.com"},
    {"DoubleAtSign", "x@@a@b.com", "x@@a@domain1.anon"},
    {"AddressRightAfterAddress", "a@x.com.b@y.org", "a@domain1.anon.b@domain2.anon"},
};

class AnonymizeText : public testing::TestWithParam<TextCase> {};

TEST_P(AnonymizeText, ReplacesDomainsOnly) {
  EmailAnonymizer anonymizer;
  EXPECT_EQ(anonymizer.anonymize_text(GetParam().text), GetParam().anonymized);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnonymizeText, testing::ValuesIn(TEXT_CASES),
                         [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.label); });

TEST(DeanonymizeText, RestoresIssuedPlaceholdersOnly) {
  EmailAnonymizer anonymizer;
  // Called only for its effect: it issues domain1 for example.com, the one placeholder the replies
  // below can be restored from.
  anonymizer.anonymize_text("ada@Example.COM");
  const struct {
    std::string reply;
    std::string restored;
  } cases[] = {
      {"Ask ada@domain1.anon.", "Ask ada@example.com."},   // lower case restored
      {"bob@DOMAIN1.ANON", "bob@example.com"},             // placeholder in capitals
      {"x@domain2.anon", "x@domain2.anon"},                // never issued
      {"domain1.anon alone", "domain1.anon alone"},        // no local part
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(anonymizer.deanonymize_text(c.reply), c.restored) << c.reply;
}

TEST(AnonymizePayload, WalksKeysBeforeValuesInDocumentOrder) {
  // The numbers follow the walk: the key's zeta.com gets 1, its value's alpha.org gets 2, the
  // list's zeta.com reuses 1 although its case differs, and beta.net gets 3. Visiting values
  // before keys would swap the first two.
  const auto payload = ordered_json::parse(R"({
    "zed@Zeta.com": {"email": "amy@alpha.org", "count": 3},
    "list": ["x@zeta.com", 1.5, true, null, {"cc@beta.net": false}],
    "plain": "no address"
  })");
  const auto expected = ordered_json::parse(R"({
    "zed@domain1.anon": {"email": "amy@domain2.anon", "count": 3},
    "list": ["x@domain1.anon", 1.5, true, null, {"cc@domain3.anon": false}],
    "plain": "no address"
  })");

  const auto [anonymized, anonymizer] = anonymize_payload(payload);
  EXPECT_EQ(anonymized.dump(), expected.dump());  // dump also compares member order

  // Restored domains come back in lower case.
  EXPECT_EQ(deanonymize_response(anonymized, anonymizer).dump(),
            ordered_json::parse(R"({
              "zed@zeta.com": {"email": "amy@alpha.org", "count": 3},
              "list": ["x@zeta.com", 1.5, true, null, {"cc@beta.net": false}],
              "plain": "no address"
            })").dump());
}

// Here domain1 stands for one.com in one payload and for two.com in the other, so a reply can only
// be restored with the anonymizer returned for its own request.
TEST(AnonymizePayload, EachRequestNumbersFromOne) {
  const ordered_json first = {{"to", "a@one.com"}};
  const ordered_json second = {{"to", "b@two.com"}};
  EXPECT_EQ(anonymize_payload(first).first["to"], "a@domain1.anon");
  EXPECT_EQ(anonymize_payload(second).first["to"], "b@domain1.anon");
}

TEST(AnonymizePayload, ScalarsPassThrough) {
  // The braces build an array, not an object, since the elements are not pairs that start with a
  // string.
  const ordered_json payload = {42, -1.25, false, nullptr};
  const auto [anonymized, anonymizer] = anonymize_payload(payload);
  EXPECT_EQ(anonymized, payload);
  EXPECT_EQ(deanonymize_response(payload, anonymizer), payload);
}

// A meeting transcript of 200,000 characters with many speakers and organisations.
std::string long_transcript() {
  std::string transcript;
  // A line is under 100 characters, so the text takes over 2,000 lines. That is far more than
  // either domain modulus, so each of the 61 org domains and 13 partner domains occurs, many times
  // over.
  for (int line = 0; transcript.size() < 200'000; ++line) {
    transcript += "[" + std::to_string(line) + "] person" + std::to_string(line % 97) + "@org" +
                  std::to_string(line % 61) + ".example.com: let us loop in cc" + std::to_string(line) +
                  "@partner" + std::to_string(line % 13) + ".io about the plan.\n";
  }
  // The loop overshoots by less than one line; the cut brings the text to exactly 200,000 bytes,
  // which are as many characters because it is all ASCII.
  return transcript.substr(0, 200'000);
}

TEST(AnonymizePayload, LongTranscriptRoundTrip) {
  const std::string transcript = long_transcript();
  const auto [anonymized, anonymizer] = anonymize_payload({{"transcript", transcript}});
  const std::string& text = anonymized["transcript"].get_ref<const std::string&>();

  EXPECT_EQ(text.find(".example.com"), std::string::npos);
  EXPECT_EQ(text.find("@partner"), std::string::npos);
  EXPECT_NE(text.find("@domain74.anon"), std::string::npos);  // 61 + 13 organisations
  // A 75th placeholder would mean that a domain seen before was given a second number.
  EXPECT_EQ(text.find("@domain75.anon"), std::string::npos);
  // An exact match is possible because the transcript's domains are in lower case from the start;
  // capitals would not come back.
  EXPECT_EQ(deanonymize_response(anonymized, anonymizer)["transcript"], transcript);
}

}  // namespace
}  // namespace zoral::ai
