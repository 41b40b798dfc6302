// SerialSession against pseudo-terminals: the test holds the master side,
// the session opens the slave by its path.
#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/log.hpp"
#include "vantorel_bridge/serial/backend.hpp"

#include "support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <pty.h>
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

// A fixed wait, only where it is the test ("nothing arrives meanwhile") or
// where what it waits for shows nowhere.
awaitable<void> settle(Clock::duration wait = std::chrono::milliseconds(50)) { co_await sleep_for(wait); }

constexpr auto WAIT = std::chrono::seconds(5);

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
    co_await wait_until(all_in, WAIT, "all 256 byte values");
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
    co_await wait_until(all_in, WAIT, "the 300 waiting bytes");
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
    auto first = [&] { return !r.pieces.empty(); };
    co_await wait_until(first, WAIT, "the first piece");
    co_await settle(200ms);  // the test: no second piece while the consumer holds the first
    EXPECT_EQ(r.pieces.size(), 1u);
    gate_open = true;
    gate.cancel();
    auto all_in = [&] { return r.joined().size() >= in.size(); };
    co_await wait_until(all_in, WAIT, "all 2000 bytes");
    EXPECT_EQ(r.joined(), in);

    gate_open = false;
    pty.feed(in);
    auto held = [&] { return r.joined().size() > in.size(); };
    co_await wait_until(held, WAIT, "a piece of the second 2000 bytes");
    auto delivered = r.pieces.size();
    co_await s->close();
    auto reader_ended = [&] { return s.use_count() == 1; };
    co_await wait_until(reader_ended, WAIT, "the reader to let go of the session");
    EXPECT_EQ(r.pieces.size(), delivered);
  });
}

TEST(SerialSession, UnpluggedDeviceIsReportedOnceAfterItsDataAndTheSessionCloses) {
  Received r;
  const Bytes line = {'o', 'k', '\n'};
  const Bytes one = {1};
  std::string log;
  log::flush();  // earlier records go out before the capture
  ::testing::internal::CaptureStderr();
  run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
    Pty pty(ex);
    auto s = make_session(pty.path, 115200, r);
    co_await s->open();
    pty.feed(line);
    auto line_in = [&] { return r.joined() == line; };
    co_await wait_until(line_in, WAIT, "the line");
    pty.unplug();
    auto reported = [&] { return !r.closes.empty(); };
    co_await wait_until(reported, WAIT, "the unplug to be reported");
    auto closed = [&] { return !s->is_open(); };
    co_await wait_until(closed, WAIT, "the session to close");
    expect_failure<Error>(co_await failure_in(s->write(one)), "port not open");
    // The bridge holds the port no more: a device plugged in again under
    // its name opens.
    EXPECT_FALSE(failure_of([&] { PortClaim::take(pty.path); }));
    co_await s->close();  // after the reader's own close: nothing happens
    // The reader has ended and let go of the session.
    EXPECT_EQ(s.use_count(), 1);
  });
  log::flush();  // records are written by a thread of their own
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.joined(), line);
  EXPECT_EQ(r.closes, std::vector<std::string>{"device disconnected"});
  const std::string warning = "WARNING vantorel_bridge.serial_backend: serial read failed: ";
  auto at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
}

TEST(SerialSession, NothingIsDeliveredAfterCloseAndCloseReportsOnlyTheClose) {
  Received r;
  std::string path;
  const Bytes three = {1, 2, 3};
  const Bytes one = {1};
  log::flush();  // earlier records go out before the capture
  ::testing::internal::CaptureStderr();
  run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
    Pty pty(ex);
    path = pty.path;
    auto s = make_session(pty.path, 115200, r);
    co_await s->open();
    co_await settle();  // the reader gets into its read, which shows nowhere
    co_await s->close();
    co_await s->close();
    EXPECT_FALSE(s->is_open());
    pty.feed(three);
    co_await settle(200ms);  // the test: nothing is delivered meanwhile
    expect_failure<Error>(co_await failure_in(s->write(one)), "port not open");
    EXPECT_EQ(s.use_count(), 1);
  });
  log::flush();  // records are written by a thread of their own
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "INFO vantorel_bridge.serial_backend: serial port '" + path +
                                                          "' opened at 115200 baud\n"
                                                          "INFO vantorel_bridge.serial_backend: serial port '" +
                                                          path + "' closed\n");
  EXPECT_TRUE(r.pieces.empty());
  EXPECT_TRUE(r.closes.empty());
}

// A write the device does not take blocks until close, which ends it.
TEST(SerialSession, CloseEndsAWriteUnderWay) {
  Received r;
  std::exception_ptr write_failure;
  run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
    Pty pty(ex);
    auto s = make_session(pty.path, 115200, r);
    co_await s->open();
    auto writer = spawn(ex, [](std::shared_ptr<SerialSession> s, std::exception_ptr& failure) -> awaitable<void> {
      Bytes big(4 << 20, 'x');  // far beyond what a pty buffers
      failure = co_await failure_in(s->write(big));
    }(s, write_failure));
    co_await settle();  // the test: the write is still under way
    EXPECT_FALSE(writer.done());
    co_await s->close();
    co_await writer.wait();
  });
  expect_failure<Error>(write_failure, "port not open");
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
      // A rate that cannot be is refused before any device is opened.
      {"/dev/does-not-exist", 0, "Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.baud));
    Received r;
    run_loop([&](asio::any_io_executor) -> awaitable<void> {
      auto s = make_session(c.path, c.baud, r);
      expect_failure<boost::system::system_error>(co_await failure_in(s->open()), c.failure);
      EXPECT_FALSE(s->is_open());
      expect_failure<Error>(co_await failure_in(s->write(Bytes{})), "port not open");
      co_await s->close();
      co_await s->close();
      EXPECT_EQ(s.use_count(), 1);
    });
    EXPECT_TRUE(r.pieces.empty());
    EXPECT_TRUE(r.closes.empty());
  }
}
