// A Ruida controller simulator for developing and testing against the bridge
// without a machine.
//
//   ruida_sim udp [--port 50200] [--answers LIST] [--default ANSWER] [--once HEX=ANSWER]
//                 [--position X,Y | --no-position] [--quiet]
//   ruida_sim pty [--reply-time SECONDS] [--late-reply SECONDS] [--position X,Y | --no-position] [--quiet]
//
// udp: listens on 127.0.0.1 and the other local addresses at the port. Each
// datagram's checksum is checked (a mismatch is answered with the checksum
// error), the payload is unswizzled and recorded, and the datagram is answered
// by the next scripted answer, or the default one when the script has run out.
// --once d801=silent answers the next receipt of that payload (hex, raw)
// with its own answer instead, whenever it comes: a stop lost on the
// network.
// An acknowledged memory read also gets its reply, a datagram of its own
// after the acknowledgement, as a controller sends it: the X and Y registers
// hold the position, every other address reads as zero.
//
// pty: opens a pseudo-terminal and plays the controller's USB serial port:
// the bytes are unswizzled and recorded, memory reads are replied to; nothing
// is acknowledged. Replies go out one at a time, in the order of their
// questions, each --reply-time after the one before it (none unless given);
// --late-reply 0.6 holds the next one back that long, as a controller busy
// for a moment answers, and the ones after it wait behind it.
//
// Answers: ack, enq (the are-you-there probe), nak, checksum, silent (no
// answer), empty (an empty datagram), or a byte such as 0x0A (sent swizzled,
// like the codes). Any of them may carry a delay, as a controller that is
// busy homing answers late: ack@7 answers after seven seconds. An answer may
// be several, joined by '+' and each timed from the datagram's arrival:
// enq@1+enq@2+ack@3. LIST is a comma-separated list of answers. Positions are
// register values in micrometres.
//
// Standard output: "ready udp PORT" or "ready pty PATH" first, then one JSON
// line per datagram or serial read, unless --quiet:
//   {"n": 1, "t": 1234.567890, "raw": "d802", "seen": 1, "checksum_ok": true, "answer": "ack"}
// "t" is the monotonic clock in seconds; "seen" counts the receipts of this
// same payload, this one included. Standard input takes commands, one per
// line: "answers LIST", "default ANSWER", "once HEX ANSWER", "late-reply SECONDS",
// "position X Y", "position none",
// "quiet on|off", "reset" (zeroes the counts) and "stats", which prints
// {"stats": {"received": n, "bytes": n, "repeated": n, "first_t": t, "last_t": t}}:
// the datagrams or reads, their payload bytes and the receipts of a payload
// that had come before, since the start or the last reset.
#include "vantorel_bridge/ruida/codec.hpp"
#include "vantorel_bridge/ruida/commands.hpp"
#include "vantorel_bridge/ruida/udp.hpp"

#include <fmt/format.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <deque>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using udp = asio::ip::udp;
using namespace vb::ruida;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// The monotonic clock's reading as the output lines give it.
double seconds(Clock::time_point t) { return Seconds(t.time_since_epoch()).count(); }

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// One thing sent back for a datagram, `delay` after it arrived.
struct Step {
  enum Kind { ack, enq, nak, checksum, silent, empty, byte } kind = ack;
  std::uint8_t value = 0;  // for `byte`
  Clock::duration delay{};

  std::string name() const {
    static constexpr const char* names[] = {"ack", "enq", "nak", "checksum", "silent", "empty"};
    std::string n = kind == byte ? fmt::format("0x{:02X}", value) : names[kind];
    return delay > Clock::duration::zero() ? fmt::format("{}@{}", n, Seconds(delay).count()) : n;
  }
  // The unswizzled code sent back, when one is sent.
  std::optional<std::uint8_t> code() const {
    switch (kind) {
      case ack: return ACK;
      case enq: return ENQ;
      case nak: return NAK;
      case checksum: return CHECKSUM_ERROR;
      case byte: return value;
      default: return std::nullopt;
    }
  }
};

// The answer to one datagram: its steps, in order.
struct Answer {
  std::vector<Step> steps{Step{}};

  std::string name() const {
    std::string n;
    for (const auto& s : steps) n += (n.empty() ? "" : "+") + s.name();
    return n;
  }
};

std::optional<Step> parse_step(std::string_view text) {
  Step a;
  if (auto at = text.find('@'); at != std::string_view::npos) {
    try {
      a.delay = std::chrono::duration_cast<Clock::duration>(Seconds(std::stod(std::string(text.substr(at + 1)))));
    } catch (...) {
      return std::nullopt;
    }
    text = text.substr(0, at);
  }
  if (text == "ack")
    a.kind = Step::ack;
  else if (text == "enq")
    a.kind = Step::enq;
  else if (text == "nak")
    a.kind = Step::nak;
  else if (text == "checksum")
    a.kind = Step::checksum;
  else if (text == "silent")
    a.kind = Step::silent;
  else if (text == "empty")
    a.kind = Step::empty;
  else if (text.starts_with("0x") && text.size() == 4) {
    a.kind = Step::byte;
    if (std::from_chars(text.data() + 2, text.data() + 4, a.value, 16).ec != std::errc()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return a;
}

// Steps joined by '+', each timed from the datagram's arrival: enq+ack@7.
std::optional<Answer> parse_answer(std::string_view text) {
  Answer a;
  a.steps.clear();
  for (;;) {
    auto plus = text.find('+');
    auto step = parse_step(text.substr(0, plus));
    if (!step) return std::nullopt;
    a.steps.push_back(*step);
    if (plus == std::string_view::npos) return a;
    text = text.substr(plus + 1);
  }
}

std::optional<Bytes> parse_hex(std::string_view text) {
  if (text.empty() || text.size() % 2) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    if (std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, out[i], 16).ec != std::errc())
      return std::nullopt;
  return out;
}

// A number of seconds, not negative, into `to`; false when it is not one.
bool read_seconds(std::string_view text, Clock::duration& to) {
  double s = 0;
  auto end = text.data() + text.size();
  if (text.empty() || std::from_chars(text.data(), end, s).ptr != end || s < 0) return false;
  to = std::chrono::duration_cast<Clock::duration>(Seconds(s));
  return true;
}

std::optional<std::deque<Answer>> parse_answers(std::string_view list) {
  std::deque<Answer> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto a = parse_answer(list.substr(0, comma));
    if (!a) return std::nullopt;
    out.push_back(*a);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return out;
}

struct Controller {
  std::deque<Answer> script;
  Answer fallback;
  // Payloads whose next receipt gets an answer of its own, out of the script.
  std::vector<std::pair<Bytes, Answer>> once;
  // Over the serial line: the time each reply takes, and how late the next comes.
  Clock::duration reply_time{};
  Clock::duration late_reply{};
  bool answer_reads = true;
  std::int64_t x_um = 0;
  std::int64_t y_um = 0;
  bool quiet = false;
  std::uint64_t received = 0;
  std::uint64_t bytes = 0;
  // How often each distinct payload has come, and the receipts of one that
  // had come before: "executed exactly once" is `repeated` 0. Not kept while
  // quiet, so that a benchmark's simulator costs what it always did.
  std::unordered_map<std::string, std::uint64_t> seen;
  std::uint64_t repeated = 0;
  Clock::time_point first_t{};
  Clock::time_point last_t{};

  Answer next_answer(std::span<const std::uint8_t> raw) {
    auto own = std::find_if(once.begin(), once.end(), [&](const auto& o) {
      return std::equal(o.first.begin(), o.first.end(), raw.begin(), raw.end());
    });
    if (own != once.end()) {
      Answer a = own->second;
      once.erase(own);
      return a;
    }
    if (script.empty()) return fallback;
    Answer a = script.front();
    script.pop_front();
    return a;
  }

  void record(std::span<const std::uint8_t> raw, std::string_view extra = {}) {
    auto t = Clock::now();
    if (received++ == 0) first_t = t;
    last_t = t;
    bytes += raw.size();
    if (quiet) return;
    auto times = ++seen[std::string(raw.begin(), raw.end())];
    if (times > 1) ++repeated;
    std::string line = fmt::format("{{\"n\": {}, \"t\": {:.6f}, \"raw\": \"{}\", \"seen\": {}{}}}\n", received,
                                   seconds(t), hex(raw), times, extra);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  // The unswizzled replies to the memory reads found in `raw`: the X and Y
  // registers hold the position, every other address reads as zero.
  std::vector<Bytes> replies(std::span<const std::uint8_t> raw) const {
    std::vector<Bytes> out;
    if (!answer_reads) return out;
    for (std::size_t p = 0; p + 4 <= raw.size(); ++p) {
      if (raw[p] != CMD_MEM_READ[0] || raw[p + 1] != CMD_MEM_READ[1]) continue;
      std::uint16_t addr = static_cast<std::uint16_t>(raw[p + 2] << 8 | raw[p + 3]);
      Bytes r{MEM_READ_REPLY[0], MEM_READ_REPLY[1], raw[p + 2], raw[p + 3]};
      auto v = encode_coord(addr == MEM_X_POS ? x_um : addr == MEM_Y_POS ? y_um : 0);
      r.insert(r.end(), v.begin(), v.end());
      out.push_back(std::move(r));
    }
    return out;
  }

  // "HEX ANSWER" (a command) or "HEX=ANSWER" (an option).
  bool add_once(std::string_view arg, char between) {
    auto at = arg.find(between);
    if (at == std::string_view::npos) return false;
    auto payload = parse_hex(arg.substr(0, at));
    auto a = parse_answer(arg.substr(at + 1));
    if (!payload || !a) return false;
    once.emplace_back(std::move(*payload), std::move(*a));
    return true;
  }

  // One command line from standard input; false when it is not understood.
  bool command(std::string_view line) {
    auto space = line.find(' ');
    auto verb = line.substr(0, space);
    auto arg = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (verb == "answers") {
      auto list = parse_answers(arg);
      if (!list) return false;
      script = std::move(*list);
    } else if (verb == "default") {
      auto a = parse_answer(arg);
      if (!a) return false;
      fallback = *a;
    } else if (verb == "once") {
      return add_once(arg, ' ');
    } else if (verb == "late-reply") {
      return read_seconds(arg, late_reply);
    } else if (verb == "position") {
      if (arg == "none") {
        answer_reads = false;
        return true;
      }
      long long x = 0, y = 0;
      if (std::sscanf(std::string(arg).c_str(), "%lld %lld", &x, &y) != 2) return false;
      answer_reads = true;
      x_um = x;
      y_um = y;
    } else if (verb == "quiet") {
      if (arg != "on" && arg != "off") return false;
      quiet = arg == "on";
    } else if (verb == "reset") {
      received = bytes = repeated = 0;
      seen.clear();
      first_t = last_t = {};
    } else if (verb == "stats") {
      std::printf("{\"stats\": {\"received\": %llu, \"bytes\": %llu, \"repeated\": %llu, \"first_t\": %.6f, "
                  "\"last_t\": %.6f}}\n",
                  static_cast<unsigned long long>(received), static_cast<unsigned long long>(bytes),
                  static_cast<unsigned long long>(repeated), seconds(first_t), seconds(last_t));
      std::fflush(stdout);
    } else {
      return verb.empty();
    }
    return true;
  }
};

class UdpController {
 public:
  UdpController(asio::io_context& ctx, Controller& c, std::uint16_t port) : _ctx(ctx), _c(c), _sock(ctx) {
    _sock.open(udp::v4());
    _sock.bind(udp::endpoint(asio::ip::address_v4::any(), port));
    _receive();
  }

 private:
  void _receive() {
    _sock.async_receive_from(asio::buffer(_buf), _from, [this](error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) _datagram(n);
      _receive();
    });
  }

  void _datagram(std::size_t n) {
    std::span<const std::uint8_t> data(_buf.data(), n);
    bool ok = n >= 2;
    if (ok) {
      std::uint32_t sum = 0;
      for (auto b : data.subspan(2)) sum += b;
      ok = (sum & 0xFFFF) == static_cast<std::uint32_t>(data[0] << 8 | data[1]);
    }
    Bytes raw = ok ? unswizzle(data.subspan(2)) : Bytes();
    Answer a = ok ? _c.next_answer(raw) : Answer{{Step{Step::checksum}}};
    std::string extra;
    if (!_c.quiet) extra = fmt::format(", \"checksum_ok\": {}, \"answer\": \"{}\"", ok ? "true" : "false", a.name());
    _c.record(raw, extra);
    auto shared_raw = std::make_shared<const Bytes>(std::move(raw));
    for (const auto& step : a.steps) {
      if (step.delay <= Clock::duration::zero()) {
        _answer(step, *shared_raw, _from);
        continue;
      }
      auto timer = std::make_shared<asio::steady_timer>(_ctx, step.delay);
      timer->async_wait([this, timer, step, shared_raw, to = _from](error_code ec) {
        if (!ec) _answer(step, *shared_raw, to);
      });
    }
  }

  // An acknowledgement is followed by the replies to the memory reads that
  // the datagram held, each a datagram of its own.
  void _answer(const Step& a, const Bytes& raw, const udp::endpoint& to) {
    error_code ignored;
    if (a.kind == Step::silent) return;
    if (a.kind == Step::empty) {
      _sock.send_to(asio::buffer(_buf.data(), 0), to, 0, ignored);
      return;
    }
    std::uint8_t wire = swizzle_byte(*a.code());
    _sock.send_to(asio::buffer(&wire, 1), to, 0, ignored);
    if (a.kind != Step::ack) return;
    for (const auto& r : _c.replies(raw)) {
      auto sw = swizzle(r);
      _sock.send_to(asio::buffer(sw), to, 0, ignored);
    }
  }

  asio::io_context& _ctx;
  Controller& _c;
  udp::socket _sock;
  udp::endpoint _from;
  std::array<std::uint8_t, 65536> _buf;
};

class PtyController {
 public:
  PtyController(asio::io_context& ctx, Controller& c) : _c(c), _master(ctx), _timer(ctx) {
    int master = -1;
    char name[256];
    if (::openpty(&master, &_slave, name, nullptr, nullptr) < 0)
      throw boost::system::system_error(errno, boost::system::system_category());
    termios t;
    ::tcgetattr(_slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(_slave, TCSANOW, &t);
    // The slave stays open here too, so that the master reads on while the
    // bridge has the port closed.
    _master.assign(master);
    path = name;
    _read();
  }
  ~PtyController() { ::close(_slave); }

  std::string path;

 private:
  void _read() {
    _master.async_read_some(asio::buffer(_buf), [this](error_code ec, std::size_t n) {
      if (ec) return;
      Bytes raw = unswizzle(std::span<const std::uint8_t>(_buf.data(), n));
      _c.record(raw);
      // A read may split a command: look across the end of the last one.
      Bytes window = _tail;
      window.insert(window.end(), raw.begin(), raw.end());
      for (const auto& r : _c.replies(window)) {
        // One at a time, in order: each after the one before it.
        auto after = _queue.empty() ? Clock::now() : std::max(Clock::now(), _queue.back().first);
        _queue.emplace_back(after + _c.reply_time + std::exchange(_c.late_reply, {}), swizzle(r));
      }
      _write_due();
      _tail.assign(window.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, window.size())), window.end());
      _read();
    });
  }

  // Writes the replies whose time has come, then waits for the next one.
  void _write_due() {
    while (!_queue.empty() && _queue.front().first <= Clock::now()) {
      error_code ignored;
      asio::write(_master, asio::buffer(_queue.front().second), ignored);
      _queue.pop_front();
    }
    if (_queue.empty()) return;
    _timer.expires_at(_queue.front().first);
    _timer.async_wait([this](error_code ec) {
      if (!ec) _write_due();
    });
  }

  Controller& _c;
  asio::posix::stream_descriptor _master;
  asio::steady_timer _timer;
  std::deque<std::pair<Clock::time_point, Bytes>> _queue;  // replies not yet written, in order
  int _slave = -1;
  Bytes _tail;
  std::array<std::uint8_t, 4096> _buf;
};

void read_commands(asio::posix::stream_descriptor& in, asio::streambuf& buf, Controller& c) {
  asio::async_read_until(in, buf, '\n', [&in, &buf, &c](error_code ec, std::size_t n) {
    if (ec) return;  // no more commands; keep simulating
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!c.command(line)) std::fprintf(stderr, "ruida_sim: not understood: %s\n", line.c_str());
    read_commands(in, buf, c);
  });
}

int usage() {
  std::fprintf(stderr,
               "usage: ruida_sim udp [--port N] [--answers LIST] [--default ANSWER] [--once HEX=ANSWER]\n"
               "                     [--position X,Y | --no-position] [--quiet]\n"
               "       ruida_sim pty [--reply-time SECONDS] [--late-reply SECONDS] [--position X,Y | --no-position]\n"
               "                     [--quiet]\n"
               "answers: ack enq nak checksum silent empty 0xHH, each optionally @SECONDS, several joined by +\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  if (mode != "udp" && mode != "pty") return usage();
  Controller c;
  std::uint16_t port = RUIDA_PORT;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--quiet") {
      c.quiet = true;
    } else if (arg == "--no-position") {
      c.answer_reads = false;
    } else if (arg == "--port") {
      port = static_cast<std::uint16_t>(std::stoi(std::string(value())));
    } else if (arg == "--answers") {
      auto list = parse_answers(value());
      if (!list) return usage();
      c.script = std::move(*list);
    } else if (arg == "--default") {
      auto a = parse_answer(value());
      if (!a) return usage();
      c.fallback = *a;
    } else if (arg == "--once") {
      if (!c.add_once(value(), '=')) return usage();
    } else if (arg == "--reply-time") {
      if (!read_seconds(value(), c.reply_time)) return usage();
    } else if (arg == "--late-reply") {
      if (!read_seconds(value(), c.late_reply)) return usage();
    } else if (arg == "--position") {
      long long x = 0, y = 0;
      if (std::sscanf(std::string(value()).c_str(), "%lld,%lld", &x, &y) != 2) return usage();
      c.x_um = x;
      c.y_um = y;
    } else {
      return usage();
    }
  }

  asio::io_context ctx(1);
  asio::signal_set signals(ctx, SIGINT, SIGTERM);
  signals.async_wait([&](error_code, int) { ctx.stop(); });
  asio::posix::stream_descriptor in(ctx);
  asio::streambuf in_buf;
  if (int fd = ::dup(0); fd >= 0) {
    in.assign(fd);
    read_commands(in, in_buf, c);
  }

  std::optional<UdpController> udp_sim;
  std::optional<PtyController> pty_sim;
  try {
    if (mode == "udp") {
      udp_sim.emplace(ctx, c, port);
      std::printf("ready udp %u\n", port);
    } else {
      pty_sim.emplace(ctx, c);
      std::printf("ready pty %s\n", pty_sim->path.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ruida_sim: %s\n", e.what());
    return 1;
  }
  std::fflush(stdout);
  ctx.run();
  return 0;
}
