// Tag name normalisation and the display name a new tag is stored with.
#include "models/content/tag.hpp"

#include <gtest/gtest.h>

namespace zoral::test {
namespace {

// Checks the two forms of a tag's name: the normalised one, reduced to a small alphabet, and the
// display name, which keeps its case and accents. Each table row runs as a test of its own through
// a parameterised suite. The plain tests after it cover which names are refused and where the
// display name comes from. A name may normalise to empty text, and tag_name_problem reports such
// names.
struct NormalisationCase {
  const char* name;
  const char* normalised;
};

class TagNormalisation : public ::testing::TestWithParam<NormalisationCase> {};

TEST_P(TagNormalisation, KeepsOnlyLowerCaseLettersDigitsAndHyphens) {
  EXPECT_EQ(models::content::normalize_tag_name(GetParam().name), GetParam().normalised) << GetParam().name;
}

// In "Q&A / Tips" each space around the slash becomes a hyphen and then the slash goes, which
// leaves two. Lower-casing has to come before the filter, or U+212A would be dropped instead of
// becoming k. Some literals are split because a following b or e would be read as part of the hex
// escape.
INSTANTIATE_TEST_SUITE_P(
    Names, TagNormalisation,
    ::testing::Values(NormalisationCase{"Machine Learning", "machine-learning"},
                      NormalisationCase{"Q&A / Tips", "qa--tips"},
                      NormalisationCase{"Machine  Learning", "machine-learning"},     // one hyphen per run of space
                      NormalisationCase{"Machine - Learning", "machine---learning"},  // hyphen runs are kept
                      NormalisationCase{"  \tTrimmed\n ", "trimmed"}, NormalisationCase{"snake_case", "snakecase"},
                      NormalisationCase{"Café Crème", "caf-crme"},  // letters outside a-z go
                      NormalisationCase{"日本語", ""},
                      NormalisationCase{"no\xC2\xA0"
                                        "break",
                                        "no-break"},  // U+00A0 is white space too
                      NormalisationCase{"\xE2\x84\xAA"
                                        "elvin",
                                        "kelvin"},  // U+212A lower-cases to k
                      NormalisationCase{"C++ 20", "c-20"},
                      NormalisationCase{"bro\xFF"
                                        "ken",
                                        "broken"}));  // bytes of broken UTF-8 go

// The limit is 50 characters, with 50 accepted and 51 refused. "&&&" is not empty but has nothing
// left once normalised, so it is refused like the empty name.
TEST(TagNames, ProblemsOfNamesNoTagCanHave) {
  EXPECT_FALSE(models::content::tag_name_problem("Machine Learning"));
  EXPECT_FALSE(models::content::tag_name_problem(std::string(50, 'a')));
  EXPECT_TRUE(models::content::tag_name_problem(std::string(51, 'a')));
  EXPECT_TRUE(models::content::tag_name_problem(""));
  EXPECT_TRUE(models::content::tag_name_problem("&&&"));
  EXPECT_TRUE(models::content::tag_name_problem("日本語"));
}

TEST(TagNames, DisplayNameFallsBackToTheTrimmedName) {
  EXPECT_EQ(models::content::tag_display_name("  Machine Learning ", std::nullopt), "Machine Learning");
  // An empty display name counts as not given, so the trimmed tag name is used.
  EXPECT_EQ(models::content::tag_display_name(" ML ", std::string("")), "ML");
  EXPECT_EQ(models::content::tag_display_name("ml", std::string("Machine Learning")), "Machine Learning");
  // Trimming removes U+00A0 as well as plain spaces, while the accented letter stays.
  EXPECT_EQ(models::content::tag_display_name("\xC2\xA0"
                                              "Café\xC2\xA0",
                                              std::nullopt),
            "Café");
}

}  // namespace
}  // namespace zoral::test
