// SerialSession against pseudo-terminals: the test holds the master side,
// the session opens the slave by its path.
#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/serial/backend.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <numeric>
#include <string>
#include <vector>

using namespace vb;
using namespace vb::testing;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The kernel's termios2, to read back the exact line speed.
struct Termios2 {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};

// A pseudo-terminal whose slave is raw from the start, so that bytes written
// to the master before the session opens arrive unchanged.
class Pty {
 public:
  explicit Pty(asio::any_io_executor ex) : master(ex) {
    int m = -1, s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) < 0) throw std::runtime_error("openpty failed");
    termios t{};
    ::tcgetattr(s, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
    path = ::ttyname(s);
    // The slave stays closed here: the session is its only user.
    ::close(s);
    master.assign(m);
  }

  void feed(const Bytes& b) { asio::write(master, asio::buffer(b)); }

  // The next `n` bytes the session wrote, or fewer if none come for 5 s.
  awaitable<Bytes> take(std::size_t n) {
    using namespace asio::experimental::awaitable_operators;
    Bytes out(n);
    asio::steady_timer timer(master.get_executor(), std::chrono::seconds(5));
    auto got = co_await (asio::async_read(master, asio::buffer(out), asio::use_awaitable) ||
                         timer.async_wait(asio::use_awaitable));
    if (got.index() == 1) throw std::runtime_error("device got no data");
    co_return out;
  }

  // What the session's termios holds (ioctls on a master act on its slave).
  Termios2 settings() {
    Termios2 t{};
    ::ioctl(master.native_handle(), _IOR('T', 0x2A, Termios2), &t);
    return t;
  }

  void unplug() { master.close(); }

  asio::posix::stream_descriptor master;
  std::string path;
};

struct Received {
  std::vector<Bytes> pieces;
  std::vector<std::string> closes;

  Bytes joined() const {
    Bytes all;
    for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
};

std::shared_ptr<SerialSession> make_session(const std::string& path, std::int64_t baud, Received& r) {
  return std::make_shared<SerialSession>(
      path, baud,
      [&r](std::span<const std::uint8_t> b) -> awaitable<void> {
        r.pieces.emplace_back(b.begin(), b.end());
        co_return;
      },
      [&r](const std::string& reason) { r.closes.push_back(reason); });
}


awaitable<void> settle(Clock::duration pause = 50ms) { co_await sleep_for(pause); }

// Polls `done` until it holds or 5 s have passed.
template <class P>
awaitable<bool> eventually(P done) {
  for (int i = 0; i < 2500 && !done(); ++i) co_await sleep_for(2ms);
  co_return done();
}

Bytes all_byte_values() {
  Bytes b(256);
  std::iota(b.begin(), b.end(), 0);
  return b;
}

}  // namespace

TEST(SerialSession, BytesPassUnchangedBothWays) {
  Received r;
  run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
    Pty pty(ex);
    auto s = make_session(pty.path, 115200, r);
    co_await s->open();
    EXPECT_TRUE(s->is_open());

    Bytes in = all_byte_values();  // CR, LF, XON, XOFF, NUL and 0xFF included
    pty.feed(in);
    auto all_in = [&] { return r.joined().size() >= in.size(); };
    EXPECT_TRUE(co_await eventually(all_in));
    EXPECT_EQ(r.joined(), in);
    for (const auto& p : r.pieces) {
      EXPECT_FALSE(p.empty());
      EXPECT_LE(p.size(), SerialSession::READ_SIZE);
    }

    Bytes out = all_byte_values();
    std::reverse(out.begin(), out.end());
    co_await s->write(Bytes{});  // writes nothing: the next byte seen is out's first
    co_await s->write(out);
    EXPECT_EQ(co_await pty.take(out.size()), out);
    co_await s->close();
  });
  EXPECT_TRUE(r.closes.empty());
}

TEST(SerialSession, OpensAtTheRequestedSpeedEightNOneWithoutFlowControl) {
  for (std::int64_t baud : {9600, 115200, 250000}) {
    SCOPED_TRACE(baud);
    Received r;
    run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
      Pty pty(ex);
      auto s = make_session(pty.path, baud, r);
      co_await s->open();
      auto t = pty.settings();
      EXPECT_EQ(t.c_ospeed, baud);
      EXPECT_EQ(t.c_ispeed, baud);
      EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
      EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
      EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
      co_await s->close();
    });
  }
}

// Bytes already waiting when the reader starts come in full pieces at once,
// not after any time-out.
TEST(SerialSession, ThreeHundredWaitingBytesArriveAsPiecesOfAtMost256) {
  Received r;
  Bytes in(300);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 7);
  run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
    Pty pty(ex);
    pty.feed(in);
    auto s = make_session(pty.path, 115200, r);
    co_await s->open();
    auto all_in = [&] { return r.joined().size() >= in.size(); };
    EXPECT_TRUE(co_await eventually(all_in));
    co_await s->close();
  });
  EXPECT_EQ(r.joined(), in);
  ASSERT_EQ(r.pieces.size(), 2u);
  EXPECT_EQ(r.pieces[0].size(), 256u);
  EXPECT_EQ(r.pieces[1].size(), 44u);
}

// A consumer that cannot keep up holds the reader back: the device's bytes
// wait in the system meanwhile, and none is lost or reordered. A close ends
// the reader's wait for the consumer.
TEST(SerialSession, TheReaderWaitsForItsConsumer) {
  Received r;
  Bytes in(2000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
  bool gate_open = false;
  run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
    Pty pty(ex);
    asio::steady_timer gate(ex, asio::steady_timer::time_point::max());
    auto consumer = [&](std::span<const std::uint8_t> b) -> awaitable<void> {
      r.pieces.emplace_back(b.begin(), b.end());
      while (!gate_open) {
        error_code opened;
        co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, opened));
        co_await check_cancelled();
      }
    };
    auto s = std::make_shared<SerialSession>(pty.path, 115200, consumer, [](const std::string&) {});
    co_await s->open();
    pty.feed(in);
    co_await settle(200ms);
    EXPECT_EQ(r.pieces.size(), 1u);
    gate_open = true;
    gate.cancel();
    auto all_in = [&] { return r.joined().size() >= in.size(); };
    EXPECT_TRUE(co_await eventually(all_in));
    EXPECT_EQ(r.joined(), in);

    gate_open = false;
    pty.feed(in);
    auto held = [&] { return r.joined().size() > in.size(); };
    EXPECT_TRUE(co_await eventually(held));
    auto delivered = r.pieces.size();
    co_await s->close();
    co_await settle();
    EXPECT_EQ(s.use_count(), 1);  // the reader has ended
    EXPECT_EQ(r.pieces.size(), delivered);
  });
}

TEST(SerialSession, UnpluggedDeviceIsReportedOnceAfterItsDataAndTheSessionCloses) {
  Received r;
  const Bytes line = {'o', 'k', '\n'};
  const Bytes one = {1};
  std::string log;
  std::string write_failure;
  ::testing::internal::CaptureStderr();
  run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
    Pty pty(ex);
    auto s = make_session(pty.path, 115200, r);
    co_await s->open();
    pty.feed(line);
    auto line_in = [&] { return r.joined() == line; };
    EXPECT_TRUE(co_await eventually(line_in));
    pty.unplug();
    auto reported = [&] { return !r.closes.empty(); };
    EXPECT_TRUE(co_await eventually(reported));
    co_await settle();
    EXPECT_FALSE(s->is_open());
    try {
      co_await s->write(one);
    } catch (...) {
      write_failure = failure_text(std::current_exception());
    }
    co_await s->close();  // after the reader's own close: nothing happens
    // The reader has ended and let go of the session.
    EXPECT_EQ(s.use_count(), 1);
  });
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.joined(), line);
  EXPECT_EQ(r.closes, std::vector<std::string>{"device disconnected"});
  EXPECT_EQ(write_failure, "port not open");
  const std::string warning = "WARNING vantorel_bridge.serial_backend: serial read failed: ";
  auto at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
}

TEST(SerialSession, NothingIsDeliveredAfterCloseAndCloseReportsNothing) {
  Received r;
  const Bytes three = {1, 2, 3};
  const Bytes one = {1};
  std::string write_failure;
  ::testing::internal::CaptureStderr();
  run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
    Pty pty(ex);
    auto s = make_session(pty.path, 115200, r);
    co_await s->open();
    co_await settle();   // the reader now waits in its read
    co_await s->close();
    co_await s->close();
    EXPECT_FALSE(s->is_open());
    pty.feed(three);
    co_await settle(200ms);
    try {
      co_await s->write(one);
    } catch (...) {
      write_failure = failure_text(std::current_exception());
    }
    EXPECT_EQ(s.use_count(), 1);
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(r.pieces.empty());
  EXPECT_TRUE(r.closes.empty());
  EXPECT_EQ(write_failure, "port not open");
}

// A write the device does not take blocks until close, which ends it.
TEST(SerialSession, CloseEndsAWriteUnderWay) {
  Received r;
  std::string write_failure;
  run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
    Pty pty(ex);
    auto s = make_session(pty.path, 115200, r);
    co_await s->open();
    auto writer = spawn(ex, [](std::shared_ptr<SerialSession> s, std::string& failure) -> awaitable<void> {
      Bytes big(4 << 20, 'x');  // far beyond what a pty buffers
      try {
        co_await s->write(big);
      } catch (...) {
        failure = failure_text(std::current_exception());
      }
    }(s, write_failure));
    co_await settle();
    EXPECT_FALSE(writer.done());
    co_await s->close();
    co_await writer.wait();
  });
  EXPECT_EQ(write_failure, "port not open");
  EXPECT_TRUE(r.closes.empty());
}

TEST(SerialSession, FailedOpenHoldsNothingAndWritesFail) {
  struct Case {
    std::string path;
    std::int64_t baud;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"/dev/does-not-exist", 115200, "No such file or directory"},
      {"", 115200, "No such file or directory"},
      {"/dev/null", 115200, "Inappropriate ioctl for device"},
      {"(pty)", -1, "Invalid argument"},
      {"(pty)", std::int64_t{1} << 32 | 9600, "Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.baud));
    Received r;
    std::string open_failure, write_failure;
    run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
      Pty pty(ex);
      auto s = make_session(c.path == "(pty)" ? pty.path : c.path, c.baud, r);
      try {
        co_await s->open();
      } catch (...) {
        open_failure = failure_text(std::current_exception());
      }
      EXPECT_FALSE(s->is_open());
      try {
        co_await s->write(Bytes{});
      } catch (...) {
        write_failure = failure_text(std::current_exception());
      }
      co_await s->close();
      co_await s->close();
      EXPECT_EQ(s.use_count(), 1);
    });
    EXPECT_EQ(open_failure, c.failure);
    EXPECT_EQ(write_failure, "port not open");
    EXPECT_TRUE(r.pieces.empty());
    EXPECT_TRUE(r.closes.empty());
  }
}
