#include "vantorel_bridge/server.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace vb::server;
using namespace std::chrono_literals;

TEST(Pairing, TokenIsSixDigitsAndVaries) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = draw_token();
    ASSERT_EQ(t.size(), 6u);
    for (char c : t) EXPECT_TRUE(c >= '0' && c <= '9') << t;
    seen.insert(t);
  }
  EXPECT_GT(seen.size(), 45u);
}

TEST(Pairing, TokensCompareAsWholeByteStrings) {
  struct Case { std::string_view a, b; bool equal; };
  for (const auto& c : std::vector<Case>{
           {"012345", "012345", true}, {"012345", "12345", false}, {"012345", "0123456", false},
           {"012345", "012346", false}, {"", "", true}, {"01234\xc3\xa9", "012345", false}})
    EXPECT_EQ(tokens_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Pairing, ThrottleBlocksOneOriginAfterFiveFailuresForFiveMinutes) {
  PairingThrottle t;
  auto t0 = PairingThrottle::clock::now();
  std::optional<std::string> evil = "https://evil.example", other = "http://localhost";
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(t.record_failure(evil, t0 + i * 1s));
  EXPECT_FALSE(t.blocked(evil, t0 + 5s));
  EXPECT_TRUE(t.record_failure(evil, t0 + 5s));  // the fifth starts the block
  EXPECT_TRUE(t.blocked(evil, t0 + 6s));
  EXPECT_FALSE(t.blocked(other, t0 + 6s));
  EXPECT_FALSE(t.blocked(std::nullopt, t0 + 6s));
  EXPECT_TRUE(t.blocked(evil, t0 + 5s + 299s));
  EXPECT_FALSE(t.blocked(evil, t0 + 5s + 300s));
}

TEST(Pairing, ThrottleForgetsFailuresOlderThanTheWindow) {
  PairingThrottle t;
  auto t0 = PairingThrottle::clock::now();
  for (int i = 0; i < 4; ++i) t.record_failure(std::nullopt, t0);
  // Four old failures have aged out: four more do not block.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(t.record_failure(std::nullopt, t0 + 301s));
  EXPECT_FALSE(t.blocked(std::nullopt, t0 + 302s));
  EXPECT_TRUE(t.record_failure(std::nullopt, t0 + 302s));
}
