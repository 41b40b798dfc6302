// Pairing: the six-digit token drawn at start-up, the throttle that bounds
// how many guesses at it are looked at, and the check of an unpaired
// connection's message against both.
#pragma once
#include "vantorel_bridge/core/aio.hpp"
#include "vantorel_bridge/core/json/message.hpp"

#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vb::server {

// Decides which pairing attempts are looked at. Two bounds:
//  - per origin (the upgrade's Origin header; connections without one count
//    together): 5 failures within 5 minutes block that origin for 5 minutes;
//  - across all origins, since any site can use as many subdomains as it
//    likes: a budget of GLOBAL_BURST failures that grows back by one every
//    GLOBAL_REFILL. While it is spent every attempt is refused unlooked-at,
//    the right token too: an attempt that could still pair would tell a
//    guesser whether its guess was right.
// The numbers: over any stretch of time t at most GLOBAL_BURST + t / 8 s
// guesses are looked at, whatever the rate and the number of origins. A token
// is one of 10^6, so a guesser needs 5 * 10^5 guesses on average:
// (5 * 10^5 - 20) * 8 s = 4.0 * 10^6 s, about 46 days. Once the guessing
// stops, the budget has room again within 8 s, so the user's next attempt
// pairs; 8 s is also the least such a wait can be at this bound, as an
// attempt looked at sooner would be one more guess for a guesser.
// A guess is a distinct wrong token: the same wrong token again from the same
// origin within the window is refused as before but counts for neither bound,
// as it tells the guesser nothing new. So a web app that keeps reconnecting
// with the token of a bridge that has since restarted does not lock its own
// site out, and the user's new token pairs at once. The budget still counts
// every distinct (origin, token) guess: a token sent from a new origin costs
// as before, so the bound above is unchanged; an origin's repeats are only
// known among its latest MAX_FAILURES guesses, and an older one counts again.
// The tokens are kept as a hash keyed with a random key drawn per throttle,
// never in the clear; see _guess_hash for why that is enough.
// Memory: only failures that were looked at make entries, so the table holds
// at most about GLOBAL_BURST + 5 min / 8 s of them, and never more than
// MAX_ORIGINS; an origin is kept whole only up to ORIGIN_KEY_MAX bytes.
// Every call costs O(1) amortised: entries leave in the order they expire.
class PairingThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t MAX_FAILURES = 5;
  static constexpr auto WINDOW = std::chrono::minutes(5);
  static constexpr auto BLOCK = std::chrono::minutes(5);
  static constexpr std::size_t GLOBAL_BURST = 20;
  static constexpr auto GLOBAL_REFILL = std::chrono::seconds(8);
  // How far the budget may be spent ahead and still take one more failure.
  static constexpr auto GLOBAL_ROOM = static_cast<int>(GLOBAL_BURST - 1) * GLOBAL_REFILL;
  static constexpr std::size_t MAX_ORIGINS = 1024;
  static constexpr std::size_t ORIGIN_KEY_MAX = 128;
  // Distinct origins named in the warning about refusing every origin.
  static constexpr std::size_t ORIGINS_SHOWN = 5;

  using Origin = std::optional<std::string>;

  PairingThrottle();

  // Whether an attempt from `origin` may be looked at now.
  bool admit(const Origin& origin, Clock::time_point now);
  // Counts one failure of an admitted attempt that presented `token`, unless
  // the origin guessed that token already within the window. Without a token
  // (a message that is no "hello", a token of no readable kind) it always counts.
  void record_failure(const Origin& origin, Clock::time_point now,
                      std::optional<std::string_view> token = std::nullopt);
  // The warning a refusal or a failure has made due, once per block: when an
  // origin's block starts, and when refusing every origin starts. Never the
  // token; origins shortened and escaped.
  std::optional<std::string> take_warning();

  std::size_t size() const { return _entries.size(); }

 private:
  struct Entry {
    // The latest failures, oldest first once MAX_FAILURES have come.
    std::array<Clock::time_point, MAX_FAILURES> failures{};
    // The guessed token of each failure, hashed; none for a failure without one.
    std::array<std::optional<std::size_t>, MAX_FAILURES> guesses{};
    std::size_t count = 0;
    Clock::time_point blocked_until{};
    Clock::time_point expires() const;
    bool guessed(std::size_t guess, Clock::time_point now) const;
  };
  static std::string _key(const Origin& origin);
  std::size_t _guess_hash(std::string_view token) const;
  void _expire(Clock::time_point now);
  bool _global_spent(Clock::time_point now) const;

  std::array<unsigned char, 16> _guess_key{};
  std::unordered_map<std::string, Entry> _entries;
  // (expiry at the time, key) in order of time: an entry whose expiry has
  // moved on since is met again further back.
  std::deque<std::pair<Clock::time_point, std::string>> _expiry;
  // The budget as the time at which it is whole again (nothing spent: past).
  Clock::time_point _global_full_at{};
  bool _global_warned = false;
  // Origins (shown form) of the latest failures and refusals, newest last.
  std::deque<std::string> _recent;
  std::optional<std::string> _warning;
};

// What the console says of refused pairings. A person who mistypes the token
// needs a few seconds for each try, and each refusal is written at once. A
// page that guesses comes faster than that (a browser's page opens about 30
// connections a second, one at a time): after one line, what comes
// within PERIOD is counted, and one line sums it up when the period is over,
// with how many were refused, why, from how many origins, and the latest few
// of them. So refusals write at most one line a period whatever their rate,
// and the records of the devices are neither scrolled away nor crowded out
// of the log's bounded queue; the throttle's own warning, which says to close
// the page, stays in sight.
class RefusalReport {
 public:
  using Clock = PairingThrottle::Clock;
  static constexpr auto PERIOD = std::chrono::seconds(3);
  // Origins named in a summary, the latest first.
  static constexpr std::size_t ORIGINS_SHOWN = 3;
  // Distinct origins counted in a summary; beyond, it says "or more".
  static constexpr std::size_t ORIGINS_COUNTED = 1024;

  // A refusal for `reason` at `now`: the line to write now, or nothing when
  // it is counted for the next summary.
  std::optional<std::string> refused(const PairingThrottle::Origin& origin, std::string_view reason,
                                     Clock::time_point now);
  // When the summary of what is counted falls due; nothing when nothing is.
  std::optional<Clock::time_point> due() const;
  // The line that sums up what is counted, as of `now`, and a new period
  // from there; nothing when nothing is counted.
  std::optional<std::string> summary(Clock::time_point now);

 private:
  // When the last line was written; nothing before the first. Set whenever
  // something is counted.
  std::optional<Clock::time_point> _last_line;
  std::size_t _count = 0;
  // Refusals by reason, in the order the reasons first came.
  std::vector<std::pair<std::string, std::size_t>> _reasons;
  std::unordered_set<std::size_t> _origins;  // hashes of the whole origins
  std::deque<std::string> _latest;           // shown forms, distinct, newest first
};

// Who may talk to one server: a connection that pairs with the token, its
// guesses throttled; and, once the server is stopping, nobody any more.
class Admission {
 public:
  explicit Admission(asio::any_io_executor ex) : _summary_due(ex) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  std::string token;
  PairingThrottle throttle;
  RefusalReport refusals;
  // Set by stop(): no conversation reads another message.
  bool stopping = false;

  // Whether an unpaired connection's message (its "type" `mtype`) pairs it:
  // a "hello" with the token, and only when the throttle lets the attempt
  // from `origin` (the upgrade's Origin header) be looked at. A failure
  // counts for the throttle; its warnings and the refusal go to the log.
  bool pairs(const PairingThrottle::Origin& origin, const std::optional<Value>& mtype, const Object& msg);
  // At shutdown: no conversation reads another message, and the refusals
  // counted so far are summed up at once, with no timer left waiting.
  void stop();

 private:
  // Writes the summary of the refusals counted once it is due.
  void _summarise_when_due();
  void _summarise_now();

  bool _summary_waiting = false;
  asio::steady_timer _summary_due;
  // What the timer's handler holds weakly: this admission, while it lives.
  std::shared_ptr<Admission*> _self = std::make_shared<Admission*>(this);
};

// Six digits from the operating system's secure random source.
std::string draw_token();
// Constant-time equality of two byte strings.
bool tokens_equal(std::string_view a, std::string_view b);

}  // namespace vb::server
