// Random ids: length, alphabet and UUID layout.
// Pure; uses only the random generator.
#include <gtest/gtest.h>

#include <set>

#include "utils/ids.hpp"

namespace zoral::utils {
namespace {

const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

TEST(Ids, LengthAndAlphabetAndEverySymbolInUse) {
  const std::pair<std::string (*)(), std::size_t> makers[] = {{new_id, 21}, {new_contact_id, 12}};
  for (const auto& [make, length] : makers) {
    std::set<char> seen;
    std::set<std::string> ids;
    for (int i = 0; i < 2000; ++i) {
      const std::string id = make();
      ASSERT_EQ(id.size(), length);
      for (char c : id) ASSERT_NE(ALPHABET.find(c), std::string::npos) << id;
      seen.insert(id.begin(), id.end());
      ids.insert(id);
    }
    EXPECT_EQ(seen.size(), ALPHABET.size());
    EXPECT_EQ(ids.size(), 2000u);
  }
}

TEST(Ids, UuidIsVersionFourWithTheStandardVariant) {
  for (int i = 0; i < 200; ++i) {
    const std::string uuid = new_uuid();
    ASSERT_EQ(uuid.size(), 36u);
    for (std::size_t pos : {8, 13, 18, 23}) EXPECT_EQ(uuid[pos], '-');
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos) << uuid;
  }
}

}  // namespace
}  // namespace zoral::utils
