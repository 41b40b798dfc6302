#include "vantorel_bridge/server/pairing.hpp"

#include "vantorel_bridge/core/json/readings.hpp"
#include "vantorel_bridge/core/json/writer.hpp"
#include "vantorel_bridge/core/log.hpp"
#include "vantorel_bridge/core/platform.hpp"

#include <algorithm>
#include <vector>

namespace vb::server {

std::string draw_token() {
  std::string token;
  while (token.size() < 6) {
    unsigned char buf[16];
    secure_random(buf, sizeof buf);
    // 250 is the largest multiple of ten below 256: no digit is favoured.
    for (unsigned char b : buf)
      if (b < 250 && token.size() < 6) token += static_cast<char>('0' + b % 10);
  }
  return token;
}

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

namespace {

constexpr std::size_t ORIGIN_SHOWN_MAX = 64;

// An origin for the log: escaped, and cut short, as a page may send kilobytes.
std::string shown(const PairingThrottle::Origin& origin) {
  if (!origin) return "(none)";
  if (origin->size() <= ORIGIN_SHOWN_MAX) return json_string(*origin);
  return json_string(std::string_view(*origin).substr(0, ORIGIN_SHOWN_MAX)) + "...";
}

std::string refusal_line(std::string_view origin_shown, std::string_view reason) {
  return fmt::format("pairing refused for origin {}: {}", origin_shown, reason);
}

// The token as the pairing compares it: a string, or an integer's digits.
std::optional<std::string> presented_token(const Object& msg) {
  auto v = msg.member("token");
  if (!v) return std::string();
  if (v->is_string() || v->is_integer()) return text_reading(v);
  return std::nullopt;
}

}  // namespace

PairingThrottle::PairingThrottle() { secure_random(_guess_key.data(), _guess_key.size()); }

bool PairingThrottle::Entry::guessed(std::size_t guess, Clock::time_point now) const {
  for (std::size_t i = 0; i < std::min(count, MAX_FAILURES); ++i)
    if (guesses[i] == guess && now - failures[i] < WINDOW) return true;
  return false;
}

// Keyed with a random key drawn for each throttle: unkeyed, the hash of each
// of the 10^6 tokens is made in a moment, and the table would be a list of
// tokens to look up. Nothing stronger is needed: an entry lives at most the
// window, and only in this process's memory, where the right token itself
// is kept in the clear. A collision (about 2^-64 for a pair of tokens) only
// lets one guess go uncounted.
std::size_t PairingThrottle::_guess_hash(std::string_view token) const {
  std::string keyed(_guess_key.begin(), _guess_key.end());
  keyed += token;
  return std::hash<std::string>{}(keyed);
}

PairingThrottle::Clock::time_point PairingThrottle::Entry::expires() const {
  auto last_failure = count ? failures[(count - 1) % MAX_FAILURES] : Clock::time_point{};
  return std::max(last_failure + WINDOW, blocked_until);
}

// A tag keeps the three kinds apart: no Origin, one kept whole, and a long
// one kept as its beginning and a hash of the whole. Two long ones that
// collide only share a count, which blocks them sooner.
std::string PairingThrottle::_key(const Origin& origin) {
  if (!origin) return "n";
  if (origin->size() <= ORIGIN_KEY_MAX) return "=" + *origin;
  return fmt::format("#{:016x}{}", std::hash<std::string_view>{}(*origin),
                     std::string_view(*origin).substr(0, ORIGIN_KEY_MAX - 17));
}

// Entries leave in the order they expire; a full table also gives up its
// oldest. An item whose entry was touched after it is stale: the entry is met
// again further back.
void PairingThrottle::_expire(Clock::time_point now) {
  while (!_expiry.empty()) {
    const auto& [when, key] = _expiry.front();
    if (when > now && _entries.size() <= MAX_ORIGINS) break;
    if (auto it = _entries.find(key); it != _entries.end() && it->second.expires() == when) _entries.erase(it);
    _expiry.pop_front();
  }
  if (now >= _global_full_at) _global_warned = false;
}

bool PairingThrottle::_global_spent(Clock::time_point now) const { return _global_full_at - now > GLOBAL_ROOM; }

bool PairingThrottle::admit(const Origin& origin, Clock::time_point now) {
  _expire(now);
  if (_global_spent(now)) return false;
  auto it = _entries.find(_key(origin));
  return it == _entries.end() || now >= it->second.blocked_until;
}

void PairingThrottle::record_failure(const Origin& origin, Clock::time_point now,
                                     std::optional<std::string_view> token) {
  _expire(now);
  auto key = _key(origin);
  std::optional<std::size_t> guess;
  if (token) guess = _guess_hash(*token);
  if (auto it = _entries.find(key); guess && it != _entries.end() && it->second.guessed(*guess, now)) return;
  auto& e = _entries[key];
  e.guesses[e.count % MAX_FAILURES] = guess;
  e.failures[e.count++ % MAX_FAILURES] = now;
  // The oldest of the latest MAX_FAILURES, still within the window.
  if (e.count >= MAX_FAILURES && now - e.failures[e.count % MAX_FAILURES] < WINDOW) {
    e.count = 0;
    e.blocked_until = now + BLOCK;
    _warning = fmt::format("pairing from origin {} refused for {} minutes after {} failed attempts", shown(origin),
                           BLOCK.count(), MAX_FAILURES);
  }
  _expiry.emplace_back(e.expires(), std::move(key));
  _expire(now);  // a new entry may have overfilled the table

  _global_full_at = std::max(_global_full_at, now) + GLOBAL_REFILL;
  _recent.push_back(shown(origin));
  if (_recent.size() > GLOBAL_BURST) _recent.pop_front();
  if (_global_spent(now) && !_global_warned) {
    _global_warned = true;
    std::vector<std::string> names;
    for (auto r = _recent.rbegin(); r != _recent.rend(); ++r)
      if (std::find(names.begin(), names.end(), *r) == names.end()) names.push_back(*r);
    std::string list;
    for (std::size_t i = 0; i < names.size() && i < ORIGINS_SHOWN; ++i) list += (i ? ", " : "") + names[i];
    if (names.size() > ORIGINS_SHOWN) list += fmt::format(" and {} more", names.size() - ORIGINS_SHOWN);
    _warning = fmt::format(
        "pairing refused for every origin for now after too many failed attempts, the latest from {}; "
        "close the page that makes them",
        list);
  }
}

std::optional<std::string> PairingThrottle::take_warning() { return std::exchange(_warning, std::nullopt); }

std::optional<std::string> RefusalReport::refused(const PairingThrottle::Origin& origin, std::string_view reason,
                                                  Clock::time_point now) {
  if (!_count && (!_last_line || now - *_last_line >= PERIOD)) {
    _last_line = now;
    return refusal_line(shown(origin), reason);
  }
  ++_count;
  auto counted = std::find_if(_reasons.begin(), _reasons.end(), [&](const auto& r) { return r.first == reason; });
  if (counted == _reasons.end())
    _reasons.emplace_back(reason, 1);
  else
    ++counted->second;
  if (_origins.size() < ORIGINS_COUNTED) _origins.insert(origin ? std::hash<std::string>{}(*origin) : 0);
  auto name = shown(origin);
  if (auto it = std::find(_latest.begin(), _latest.end(), name); it != _latest.end()) _latest.erase(it);
  _latest.push_front(std::move(name));
  if (_latest.size() > ORIGINS_SHOWN) _latest.pop_back();
  // A summary that is due already goes with this refusal, whenever its timer comes.
  if (now >= *due()) return summary(now);
  return std::nullopt;
}

std::optional<RefusalReport::Clock::time_point> RefusalReport::due() const {
  if (!_count) return std::nullopt;
  return *_last_line + PERIOD;
}

std::optional<std::string> RefusalReport::summary(Clock::time_point now) {
  if (!_count) return std::nullopt;
  std::string line;
  if (_count == 1) {
    line = refusal_line(_latest.front(), _reasons.front().first);
  } else {
    const auto seconds = std::max<std::int64_t>(1, std::chrono::round<std::chrono::seconds>(now - *_last_line).count());
    line = fmt::format("pairing refused {} times in the last {} s (", _count, seconds);
    for (std::size_t i = 0; i < _reasons.size(); ++i) {
      if (i) line += ", ";
      line += _reasons[i].first;
      if (_reasons.size() > 1) line += fmt::format(": {}", _reasons[i].second);
    }
    line += fmt::format(") from {} origin{}{}, the latest ", _origins.size(), _origins.size() == 1 ? "" : "s",
                        _origins.size() == ORIGINS_COUNTED ? " or more" : "");
    for (std::size_t i = 0; i < _latest.size(); ++i) line += (i ? ", " : "") + _latest[i];
    if (_origins.size() == ORIGINS_COUNTED)
      line += " and more";
    else if (_origins.size() > _latest.size())
      line += fmt::format(" and {} more", _origins.size() - _latest.size());
  }
  _last_line = now;
  _count = 0;
  _reasons.clear();
  _origins.clear();
  _latest.clear();
  return line;
}

bool Admission::pairs(const PairingThrottle::Origin& origin, const std::optional<Value>& mtype, const Object& msg) {
  auto now = PairingThrottle::Clock::now();
  bool paired = false;
  const char* refusal = "throttled after failed attempts";
  if (throttle.admit(origin, now)) {
    auto presented = presented_token(msg);
    bool hello = name_matches(mtype, "hello");
    paired = hello && presented && tokens_equal(*presented, token);
    refusal = hello ? "wrong token" : "no \"hello\" first";
    std::optional<std::string_view> guess;
    if (hello && presented) guess = *presented;
    if (!paired) throttle.record_failure(origin, now, guess);
  }
  if (paired)
    log::SERVER.info("paired with origin {}", shown(origin));
  else if (auto line = refusals.refused(origin, refusal, now))
    log::SERVER.info("{}", *line);
  if (auto warning = throttle.take_warning()) log::SERVER.warning("{}", *warning);
  _summarise_when_due();
  return paired;
}

void Admission::stop() {
  stopping = true;
  _summary_due.cancel();
  _summary_waiting = false;
  _summarise_now();
}

void Admission::_summarise_when_due() {
  auto due = refusals.due();
  if (!due || _summary_waiting) return;
  if (stopping) return _summarise_now();
  _summary_waiting = true;
  _summary_due.expires_at(*due);
  // A wait that had already ended when stop() came still completes, maybe
  // once the admission is gone: it looks for it first.
  _summary_due.async_wait([self = std::weak_ptr<Admission*>(_self)](error_code ec) {
    auto admission = self.lock();
    if (ec || !admission || (*admission)->stopping) return;  // stopped, and summed up then
    (*admission)->_summary_waiting = false;
    (*admission)->_summarise_now();
  });
}

void Admission::_summarise_now() {
  if (auto line = refusals.summary(PairingThrottle::Clock::now())) log::SERVER.info("{}", *line);
}

}  // namespace vb::server
