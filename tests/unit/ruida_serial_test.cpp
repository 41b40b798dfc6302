// The serial link on a pseudo-terminal: the test holds the master side and
// plays the controller.
#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/ruida/codec.hpp"
#include "vantorel_bridge/ruida/serial.hpp"

#include "support.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

using namespace vb;
using namespace vb::testing;
using namespace vb::ruida;
using namespace std::chrono_literals;

namespace {

// The tests drive the exchange steps themselves.
using Link = ExposedLink<RuidaSerial>;

const Bytes KEY_DOWN_PAUSE = B({0xA5, 0x50, 0x06});
const Bytes X_REPLY = B({0xDA, 0x01, 0x04, 0x21, 0x00, 0x00, 0x07, 0x44, 0x40});
const Bytes Y_REPLY = B({0xDA, 0x01, 0x04, 0x31, 0x7F, 0x7F, 0x7F, 0x78, 0x18});

Clock::duration since(Clock::time_point t0) { return Clock::now() - t0; }

class RuidaSerialPty : public ::testing::Test {
 public:
  void SetUp() override {
    char name[256];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios t;
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    path = name;
  }
  void TearDown() override {
    ::close(master);
    ::close(slave);
  }

  // What the controller sends, swizzled as on the line.
  void controller_sends(const Bytes& raw) {
    auto sw = swizzle(raw);
    ASSERT_EQ(::write(master, sw.data(), sw.size()), static_cast<ssize_t>(sw.size()));
  }
  // Everything the link has written so far, as it went over the line.
  Bytes line_bytes(std::chrono::milliseconds wait = 100ms) {
    Bytes out;
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) == 1) {
      std::uint8_t buf[4096];
      auto n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
      wait = 20ms;
    }
    return out;
  }

  template <class F>
  void with_link(F body) {
    asio::io_context ctx(1);
    auto run = [](std::string path, F body) -> awaitable<void> {
      Link link(path);
      co_await link.open();
      co_await body(link);
      link.close();
    };
    spawn(ctx.get_executor(), run(path, std::move(body)));
    ctx.run();
  }

  int master = -1;
  int slave = -1;
  std::string path;
};

}  // namespace

TEST_F(RuidaSerialPty, PayloadGoesOutSwizzledWithoutFraming) {
  with_link([](Link& link) -> awaitable<void> {
    co_await link._send_payload(KEY_DOWN_PAUSE, 3s, Resend::when_refused);
    co_await link._send_payload(Bytes{}, 3s, Resend::when_refused);
    co_await link._send_payload(KEY_DOWN_PAUSE, 5s, Resend::also_when_unanswered);
  });
  EXPECT_EQ(line_bytes(), B({0x2E, 0xD9, 0x8F, 0x2E, 0xD9, 0x8F}));
}

TEST_F(RuidaSerialPty, ReplyGathersNineBytesOrWhatCameByTheDeadline) {
  Bytes twenty(20, 0x11);
  Bytes leftover = B({0xCC, 0xCC});
  struct Case {
    const char* name;
    std::vector<Bytes> before;  // sent before the call
    Bytes later;                // sent 30 ms into the call
    Clock::duration timeout;
    Bytes expected;
    Clock::duration shortest, longest;
    Bytes header;  // of the reply asked for; none: any
  };
  const Bytes head(X_REPLY.begin(), X_REPLY.begin() + 5), tail(X_REPLY.begin() + 5, X_REPLY.end());
  const Bytes x_header(X_REPLY.begin(), X_REPLY.begin() + 4);
  Bytes leftover_then_reply = leftover;
  leftover_then_reply.insert(leftover_then_reply.end(), X_REPLY.begin(), X_REPLY.end());
  Bytes y_then_x_head = Y_REPLY;
  y_then_x_head.insert(y_then_x_head.end(), head.begin(), head.end());
  // Upper bounds are generous; those below the time-out show that a reply
  // ends the wait, not the deadline.
  const Case cases[] = {
      {"nothing", {}, {}, 200ms, {}, 200ms, 500ms, {}},
      {"waiting reply", {X_REPLY}, {}, 400ms, X_REPLY, 0ms, 300ms, {}},
      {"twenty at once", {twenty}, {}, 400ms, twenty, 0ms, 300ms, {}},
      {"leftovers first", {leftover, X_REPLY}, {}, 400ms, leftover_then_reply, 0ms, 300ms, {}},
      {"in two pieces", {head}, tail, 400ms, X_REPLY, 25ms, 350ms, {}},
      {"short by the deadline", {head}, {}, 100ms, head, 100ms, 400ms, {}},
      {"zero time-out", {X_REPLY}, {}, 0ms, {}, 0ms, 300ms, {}},
      // The reply asked for: what comes before it is another's, or noise.
      {"asked for, waiting", {X_REPLY}, {}, 400ms, X_REPLY, 0ms, 300ms, x_header},
      {"asked for, after leftovers", {leftover, X_REPLY}, {}, 400ms, X_REPLY, 0ms, 300ms, x_header},
      {"asked for, after a late one", {y_then_x_head}, tail, 400ms, X_REPLY, 25ms, 350ms, x_header},
      {"asked for, another's only", {Y_REPLY}, {}, 100ms, {}, 100ms, 400ms, x_header},
      {"asked for, noise only", {twenty}, {}, 100ms, {}, 100ms, 400ms, x_header},
  };
  for (const auto& c : cases) {
    for (const auto& b : c.before) controller_sends(b);
    Bytes got;
    Clock::duration took{};
    with_link([&](Link& link) -> awaitable<void> {
      auto t0 = Clock::now();
      Task later;
      if (!c.later.empty()) {
        auto send_later = [](RuidaSerialPty* self, Bytes b) -> awaitable<void> {
          co_await sleep_for(30ms);  // the case: a piece that comes while the link waits
          self->controller_sends(b);
        };
        later = spawn(co_await asio::this_coro::executor, send_later(this, c.later));
      }
      got = co_await link._recv_reply(c.timeout, c.header);
      took = since(t0);
      if (later.valid()) co_await later.wait();
    });
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_GE(took, c.shortest) << c.name;
    EXPECT_LE(took, c.longest) << c.name;
    tcflush(slave, TCIFLUSH);  // what a zero time-out left unread
  }
}

TEST_F(RuidaSerialPty, AReadsDeadlineNeverCancelsALaterWrite) {
  // The reply ends the read long before its deadline; then a chunk's write,
  // held back by a line that nobody reads yet, is still in flight when that
  // deadline passes, and must go out whole.
  const Bytes chunk(1 << 20, 0x11);
  std::size_t drained = 0;
  std::thread line([&] {
    std::this_thread::sleep_for(150ms);
    std::vector<std::uint8_t> buf(1 << 16);
    pollfd p{master, POLLIN, 0};
    while (drained < chunk.size() && ::poll(&p, 1, 2000) == 1) {
      auto n = ::read(master, buf.data(), buf.size());
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
  });
  controller_sends(X_REPLY);
  Bytes reply;
  std::string failure = "not run";
  with_link([&](Link& link) -> awaitable<void> {
    reply = co_await link._recv_reply(50ms, {});
    try {
      co_await link._send_payload(chunk, CHUNK_TIMEOUT, Resend::when_refused);
      failure.clear();
    } catch (...) {
      failure = failure_text(std::current_exception());
    }
  });
  line.join();
  EXPECT_EQ(reply, X_REPLY);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(drained, chunk.size());
}

// What waits on the line when the link writes is an earlier reply's, come
// after its question had given up: dropped, so that the next reply read is
// this question's.
TEST_F(RuidaSerialPty, WhatWaitsBeforeAWriteIsDropped) {
  Bytes reply;
  controller_sends(Y_REPLY);
  controller_sends(X_REPLY);
  with_link([&](Link& link) -> awaitable<void> {
    const Bytes question = B({0xDA, 0x00, 0x04, 0x21});
    co_await link._send_payload(question, 400ms, Resend::when_refused);
    EXPECT_EQ(unswizzle(line_bytes(50ms)), question);
    controller_sends(X_REPLY);
    reply = co_await link._recv_reply(400ms, {});
  });
  EXPECT_EQ(reply, X_REPLY);
}

TEST_F(RuidaSerialPty, PositionPollOverTheLine) {
  std::optional<RuidaPosition> position;
  with_link([&](Link& link) -> awaitable<void> {
    auto answer = [](RuidaSerialPty* self) -> awaitable<void> {
      // Replies as the questions arrive on the line.
      Bytes seen;
      for (const Bytes* reply : {&X_REPLY, &Y_REPLY}) {
        auto asked = [&] {
          auto b = self->line_bytes(0ms);
          seen.insert(seen.end(), b.begin(), b.end());
          return seen.size() >= (reply == &X_REPLY ? 4u : 8u);
        };
        co_await wait_until(asked, std::chrono::seconds(5), "the link's question");
        self->controller_sends(*reply);
      }
      EXPECT_EQ(unswizzle(seen), B({0xDA, 0x00, 0x04, 0x21, 0xDA, 0x00, 0x04, 0x31}));
    };
    auto controller = spawn(co_await asio::this_coro::executor, answer(this));
    position = co_await link.read_position();
    co_await controller.wait();
  });
  ASSERT_TRUE(position);
  EXPECT_EQ(position->x, 123.456);
  EXPECT_EQ(position->y, -1.0);
}

TEST_F(RuidaSerialPty, NotOpenAndClose) {
  asio::io_context ctx(1);
  auto body = [](std::string path) -> awaitable<void> {
    Link never(path), closed(path), failed("/dev/no-such-port");
    never.close();
    co_await closed.open();
    closed.close();
    closed.close();
    expect_failure<boost::system::system_error>(co_await failure_in(failed.open()), "No such file or directory");
    for (Link* link : {&never, &closed, &failed}) {
      EXPECT_FALSE(link->is_open());
      expect_failure<Error>(co_await failure_in(link->_send_payload(KEY_DOWN_PAUSE, 3s, Resend::when_refused)),
                            "not open");
      expect_failure<Error>(co_await failure_in(link->_recv_reply(100ms, {})), "not open");
    }
  };
  spawn(ctx.get_executor(), body(path));
  ctx.run();
  EXPECT_TRUE(line_bytes(20ms).empty());
}

TEST_F(RuidaSerialPty, CloseEndsAReadStillPending) {
  asio::io_context ctx(1);
  std::exception_ptr failure;
  Clock::duration took{};
  auto body = [](std::string path, std::exception_ptr& failure, Clock::duration& took) -> awaitable<void> {
    auto link = std::make_shared<Link>(path);
    co_await link->open();
    auto read = [](std::shared_ptr<Link> link, std::exception_ptr& failure) -> awaitable<void> {
      try {
        co_await link->_recv_reply(5s, {});
      } catch (...) {
        failure = std::current_exception();
      }
    };
    auto task = spawn(co_await asio::this_coro::executor, read(link, failure));
    co_await sleep_for(20ms);  // the read gets under way, which shows nowhere
    auto t0 = std::chrono::steady_clock::now();
    task.cancel();
    link->close();
    link.reset();
    co_await task.wait();
    took = since(t0);
  };
  spawn(ctx.get_executor(), body(path, failure, took));
  ctx.run();
  EXPECT_TRUE(is_cancellation(failure)) << failure_text(failure);
  EXPECT_LT(took, 500ms);
}
