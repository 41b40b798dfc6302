#include "vantorel_bridge/server/pairing.hpp"

#include <gmock/gmock.h>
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
  // A table laid out by hand, a case or a row of cases to a line.
  // clang-format off
  struct Case { std::string_view a, b; bool equal; };
  for (const auto& c : std::vector<Case>{
           {"012345", "012345", true}, {"012345", "12345", false}, {"012345", "0123456", false},
           {"012345", "012346", false}, {"", "", true}, {"01234\xc3\xa9", "012345", false}})
    EXPECT_EQ(tokens_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
  // clang-format on
}

using Origin = PairingThrottle::Origin;
using Clock = PairingThrottle::Clock;

// One step of a throttle's life at a time after the start: an attempt that is
// admitted or not (and fails when admitted, with the wrong token it
// presented), and the warning it makes due.
struct Step {
  Clock::duration at;
  Origin origin;
  bool admitted;
  std::string warning = {};  // a part of the warning due after it; "" for none
  std::optional<std::string> token = std::nullopt;
};

std::string site(int i) { return "https://s" + std::to_string(i) + ".evil.example"; }

void play(PairingThrottle& t, Clock::time_point t0, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    bool admitted = t.admit(s.origin, t0 + s.at);
    EXPECT_EQ(admitted, s.admitted) << "step " << i;
    if (admitted) t.record_failure(s.origin, t0 + s.at, s.token);
    auto warning = t.take_warning();
    if (s.warning.empty())
      EXPECT_FALSE(warning) << "step " << i << ": " << *warning;
    else
      EXPECT_THAT(warning.value_or(""), testing::HasSubstr(s.warning)) << "step " << i;
  }
}

// `n` failures from origins of their own at `at`, the last one with `warning`.
void spend(std::vector<Step>& steps, Clock::duration at, int n, std::string warning = {}, int first = 0) {
  for (int i = 0; i < n; ++i) steps.push_back({at, site(first + i), true, i == n - 1 ? warning : ""});
}

TEST(Pairing, ThrottleCases) {
  const Origin evil = "https://evil.example", app = "http://localhost:5173";
  const std::string evil_block =
      "pairing from origin \"https://evil.example\" refused for 5 minutes after 5 failed attempts";
  const std::string all_block = "pairing refused for every origin for now";
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  std::vector<Case> cases;

  // A table laid out by hand, a case or a row of cases to a line.
  // clang-format off
  cases.push_back({"five failures block one origin for five minutes, and only that one",
                   {{0s, evil, true}, {1s, evil, true}, {2s, evil, true}, {3s, evil, true},
                    {5s, evil, true, evil_block},
                    {6s, evil, false}, {6s, app, true}, {6s, std::nullopt, true},
                    {5s + 299s, evil, false}, {5s + 300s, evil, true}}});
  cases.push_back({"failures older than the window are forgotten",
                   {{0s, std::nullopt, true}, {0s, std::nullopt, true}, {0s, std::nullopt, true},
                    {0s, std::nullopt, true},
                    {301s, std::nullopt, true}, {301s, std::nullopt, true}, {301s, std::nullopt, true},
                    {302s, std::nullopt, true}, {302s, std::nullopt, true,
                     "pairing from origin (none) refused"}}});
  {
    // clang-format on
    // 20 failures from 20 sites spend the budget: every origin, the right
    // one included, is refused until it has grown back by one, 8 s later.
    Case c{"failures across origins spend the budget shared by all", {}};
    spend(c.steps, 0s, 20,
          all_block + " after too many failed attempts, the latest from "
                      "\"https://s19.evil.example\", \"https://s18.evil.example\", "
                      "\"https://s17.evil.example\", \"https://s16.evil.example\", "
                      "\"https://s15.evil.example\" and 15 more");
    c.steps.push_back({1s, app, false});
    c.steps.push_back({7s, app, false});
    c.steps.push_back({8s, app, true});  // admitted; its failure spends it again, in the same block
    c.steps.push_back({15s, app, false});
    c.steps.push_back({16s, app, true});
    cases.push_back(std::move(c));
  }
  {
    // One warning per block: a block ends when the budget is whole again.
    Case c{"a new block after the budget has grown back whole warns again", {}};
    spend(c.steps, 0s, 20, all_block);
    spend(c.steps, 8s, 1, "", 20);
    spend(c.steps, 8s + 160s, 20, all_block, 100);
    cases.push_back(std::move(c));
  }
  {
    Case c{"origins are named once each, shortened and escaped", {}};
    const std::string long_origin = "https://" + std::string(5000, 'a') + ".example";
    // 19 origins that differ only beyond what is shown.
    for (int i = 0; i < 19; ++i) c.steps.push_back({0s, long_origin + std::to_string(i), true});
    c.steps.push_back(
        {0s, "http://\"quoted\"\n", true,
         "the latest from \"http://\\\"quoted\\\"\\n\", \"" + long_origin.substr(0, 64) + "\"...; close"});
    cases.push_back(std::move(c));
  }

  {
    // A web app reconnecting with the token of a bridge that has restarted:
    // 100 tries are one guess, for its origin and for the budget (19 more
    // from other sites spend it, not 1).
    Case c{"a stale token retried from one origin is one guess", {}};
    for (int i = 0; i < 100; ++i) c.steps.push_back({0s, app, true, "", "111111"});
    spend(c.steps, 0s, 18);
    spend(c.steps, 0s, 1, all_block, 18);
    cases.push_back(std::move(c));
  }
  // A table laid out by hand, a case or a row of cases to a line.
  // clang-format off
  const std::string app_block = "pairing from origin \"http://localhost:5173\" refused for 5 minutes";
  cases.push_back({"every distinct wrong token from an origin is a guess, repeats among them are not",
                   {{0s, app, true, "", "a"}, {0s, app, true, "", "b"}, {0s, app, true, "", "a"},
                    {1s, app, true, "", "c"}, {1s, app, true, "", "b"}, {2s, app, true, "", "d"},
                    {2s, app, true, "", "a"}, {3s, app, true, app_block, "e"}, {4s, app, false, "", "a"}}});
  cases.push_back({"a token is a repeat of its own origin's guess only",
                   {{0s, app, true, "", "a"}, {0s, evil, true, "", "a"}, {0s, std::nullopt, true, "", "a"},
                    {0s, evil, true, "", "b"}, {0s, evil, true, "", "c"}, {0s, evil, true, "", "d"},
                    {0s, evil, true, evil_block, "e"}}});
  cases.push_back({"a guess older than the window counts again",
                   {{0s, app, true, "", "x"}, {300s, app, true, "", "x"}, {300s, app, true, "", "y"},
                    {300s, app, true, "", "z"}, {301s, app, true, "", "w"}, {301s, app, true, app_block, "v"}}});
  cases.push_back({"failures without a token always count",
                   {{0s, app, true}, {0s, app, true}, {0s, app, true}, {0s, app, true}, {0s, app, true, app_block}}});
  cases.push_back({"a token differs from no token",
                   {{0s, app, true, "", ""}, {0s, app, true}, {0s, app, true, "", ""}, {0s, app, true, "", "1"},
                    {0s, app, true}, {0s, app, true, app_block}}});
  // clang-format on

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairingThrottle t;
    play(t, Clock::now(), c.steps);
  }
}

TEST(Pairing, ThrottleWarningIsShortWhateverTheOrigin) {
  PairingThrottle t;
  auto t0 = Clock::now();
  const Origin huge = std::string(8000, '\xff');
  for (int i = 0; i < 5; ++i) t.record_failure(huge, t0);
  auto warning = t.take_warning();
  ASSERT_TRUE(warning);
  EXPECT_LT(warning->size(), 500u) << *warning;
}

// A guesser as fast as it likes, from a new origin every time, for a day: no
// more guesses are looked at than the budget allows, and the table stays
// small. Sending each origin's token more than once buys it nothing more.
TEST(Pairing, ThrottleBoundsGuessesAcrossOriginsAtAnyRate) {
  for (int times : {1, 2, 5}) {
    SCOPED_TRACE(std::to_string(times) + " tries of each token");
    PairingThrottle t;
    auto t0 = Clock::now();
    const auto day = std::chrono::hours(24);
    // Distinct guesses looked at: a token that its origin already tried
    // tells nothing new.
    std::size_t looked_at = 0, largest = 0;
    int i = 0, last_guess = -1;
    for (auto at = Clock::duration::zero(); at < day; at += 50ms, ++i) {
      const int guess = i / times;
      Origin origin = "https://" + std::string(300, 'x') + std::to_string(guess) + ".evil.example";
      if (!t.admit(origin, t0 + at)) continue;
      if (guess != std::exchange(last_guess, guess)) ++looked_at;
      t.record_failure(origin, t0 + at, std::to_string(guess % 1000000));
      largest = std::max(largest, t.size());
    }
    const auto refill = PairingThrottle::GLOBAL_REFILL;
    EXPECT_LE(looked_at, PairingThrottle::GLOBAL_BURST + std::size_t(day / refill) + 1);
    EXPECT_GE(looked_at, std::size_t(day / refill));
    // Entries live 5 minutes: the budget's growth over that time, and the burst.
    EXPECT_LE(largest, PairingThrottle::GLOBAL_BURST + std::size_t(PairingThrottle::WINDOW / refill) + 1);
  }
}

TEST(Pairing, ThrottleTableHasABoundedNumberOfEntries) {
  PairingThrottle t;
  auto t0 = Clock::now();
  for (int i = 0; i < 5000; ++i) t.record_failure(site(i), t0);
  EXPECT_EQ(t.size(), PairingThrottle::MAX_ORIGINS);
  // The entries that stayed are the latest: the newest origin is still counted.
  for (int i = 0; i < 4; ++i) t.record_failure(site(4999), t0 + 1s);
  EXPECT_THAT(t.take_warning().value_or(""), testing::HasSubstr("s4999.evil.example\" refused for 5 minutes"));
}

TEST(Pairing, ThrottleKeepsLongOriginsApart) {
  // Origins beyond the key's length that share their beginning, and an origin
  // whose text looks like a key, each count on their own.
  PairingThrottle t;
  auto t0 = Clock::now();
  const std::string stem(PairingThrottle::ORIGIN_KEY_MAX * 2, 'o');
  // Built one by one: a braced list of five makes GCC 12 warn falsely (-Warray-bounds).
  std::vector<Origin> origins;
  for (const char* o : {"1", "2"}) origins.push_back(stem + o);
  for (const char* o : {"n", "=n"}) origins.push_back(o);
  origins.push_back(std::nullopt);
  for (const auto& o : origins)
    for (int i = 0; i < 3; ++i) t.record_failure(o, t0);
  EXPECT_EQ(t.size(), 5u);
}

// One step of what the console is told of refusals, at a time after the
// start: a refusal from `origin` for `reason`, or with no reason the summary's
// timer, which must fall due just then; and a part of the line written then
// ("" for none).
struct Told {
  Clock::duration at;
  Origin origin;
  const char* reason;
  std::string line = {};
};

TEST(Pairing, RefusalsFasterThanAPersonTypesAreSummedUp) {
  using R = RefusalReport;
  const Origin app = "http://localhost:5173", a = "https://a.example", b = "https://b.example", c = "https://c.example",
               d = "https://d.example";
  const char* wrong = "wrong token";
  const char* throttled = "throttled after failed attempts";
  const char* no_hello = "no \"hello\" first";
  const char* timer = nullptr;
  const std::string app_wrong = "pairing refused for origin \"http://localhost:5173\": wrong token";
  struct Case {
    std::string name;
    std::vector<Told> steps;
  };
  std::vector<Case> cases;
  // A table laid out by hand, a case or a row of cases to a line.
  // clang-format off
  cases.push_back({"a person's mistyped token is told at once, and so is each later try",
                   {{0s, app, wrong, app_wrong}, {3s, app, wrong, app_wrong}, {10s, app, wrong, app_wrong}}});
  cases.push_back({"a second try within the period is told when the period is over, as the first was",
                   {{0s, app, wrong, app_wrong}, {2s, app, wrong}, {3s, {}, timer, app_wrong},
                    {6s, app, wrong, app_wrong}}});
  cases.push_back({"origins are counted once each, the latest three named once each, the reasons counted",
                   {{0s, app, wrong, app_wrong}, {1s, a, wrong}, {1s, b, wrong}, {1s, a, no_hello}, {2s, c, wrong},
                    {2s, d, no_hello}, {2s, d, wrong},
                    {3s, {}, timer, "pairing refused 6 times in the last 3 s (wrong token: 4, no \"hello\" first: 2) "
                                    "from 4 origins, the latest \"https://d.example\", \"https://c.example\", "
                                    "\"https://a.example\" and 1 more"}}});
  cases.push_back({"one origin and one reason",
                   {{0s, a, throttled, "pairing refused for origin \"https://a.example\": throttled"},
                    {1s, a, throttled}, {2s, a, throttled},
                    {3s, {}, timer, "pairing refused 2 times in the last 3 s (throttled after failed attempts) "
                                    "from 1 origin, the latest \"https://a.example\""}}});
  cases.push_back({"a timer that comes late is not waited for",
                   {{0s, app, wrong, app_wrong}, {1s, a, wrong},
                    {4s, b, wrong, "pairing refused 2 times in the last 4 s (wrong token) from 2 origins"},
                    {5s, c, wrong}, {7s, {}, timer, "pairing refused for origin \"https://c.example\": wrong token"}}});
  cases.push_back({"after a quiet period the next refusal is told at once",
                   {{0s, app, wrong, app_wrong}, {1s, a, wrong},
                    {3s, {}, timer, "pairing refused for origin \"https://a.example\""}, {5s, b, wrong},
                    {6s, {}, timer, "pairing refused for origin \"https://b.example\""},
                    {9s, app, wrong, app_wrong}}});
  // clang-format on
  {
    // A page guessing at a browser's rate, from a new origin each time.
    Case guessing{"a page guessing at a browser's rate writes a line a period", {}};
    guessing.steps.push_back({0s, site(0), throttled, "pairing refused for origin \"https://s0.evil.example\""});
    for (int i = 1; i <= 90; ++i) guessing.steps.push_back({i * 33ms, site(i), throttled});
    guessing.steps.push_back({3s,
                              {},
                              timer,
                              "pairing refused 90 times in the last 3 s (throttled after failed attempts) from 90 "
                              "origins, the latest \"https://s90.evil.example\", \"https://s89.evil.example\", "
                              "\"https://s88.evil.example\" and 87 more"});
    for (int i = 91; i <= 180; ++i) guessing.steps.push_back({3s + (i - 90) * 33ms, site(i), throttled});
    guessing.steps.push_back({6s, {}, timer, "pairing refused 90 times in the last 3 s"});
    cases.push_back(std::move(guessing));
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    R report;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      std::optional<std::string> line;
      if (s.reason) {
        line = report.refused(s.origin, s.reason, t0 + s.at);
      } else {
        EXPECT_EQ(report.due(), t0 + s.at) << "step " << i;
        line = report.summary(t0 + s.at);
      }
      if (s.line.empty())
        EXPECT_FALSE(line) << "step " << i << ": " << *line;
      else
        EXPECT_THAT(line.value_or(""), testing::HasSubstr(s.line)) << "step " << i;
      // Whatever was counted went with a line: nothing is left to sum up.
      if (line) {
        EXPECT_FALSE(report.due()) << "step " << i;
      }
    }
    EXPECT_FALSE(report.due()) << "everything counted was told";
  }
}

TEST(Pairing, RefusalSummaryCountsOriginsUpToABound) {
  RefusalReport report;
  const auto t0 = Clock::now();
  report.refused(site(0), "wrong token", t0);
  for (int i = 0; i < 5000; ++i) report.refused(site(i) + std::string(5000, 'x'), "wrong token", t0 + 1s);
  auto line = report.summary(t0 + 3s).value_or("");
  EXPECT_THAT(line, testing::HasSubstr("from 1024 origins or more, the latest"));
  EXPECT_THAT(line, testing::EndsWith("xxx\"... and more"));
  EXPECT_LT(line.size(), 500u) << line;
}
