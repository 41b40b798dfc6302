// The connection's writer against a real browser's end: a Beast WebSocket
// client over loopback TCP, which reads only once the test lets it. The
// kernel's buffers are kept small, so a browser that does not read holds the
// writer back after a few KiB, far below Outbox::LIMIT.
#include "vantorel_bridge/server/outbox.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace vb;
using namespace vb::server;
using namespace vb::testing;
namespace ip = asio::ip;

namespace {

using Browser = websocket::stream<ip::tcp::socket>;

constexpr int SOCKET_BUFFER = 4096;
const websocket::close_reason BYE(websocket::close_code::going_away, "bridge stopping");

// A message whose first letters name it, so that a failure lists names, not
// kilobytes of text: "m3", then dots up to `size`.
std::string message(std::string_view name, std::size_t size) {
  std::string text(name);
  text.resize(std::max(size, text.size()), '.');
  return text;
}

std::string names(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : " ") + t.substr(0, t.find('.'));
  return out;
}

// The bridge's end (the Outbox on it) and the browser's end of one connection.
struct Link {
  Link(WebSocket bridge_end, Browser browser_end) : bridge(std::move(bridge_end)), browser(std::move(browser_end)) {}

  WebSocket bridge;
  Browser browser;
  Outbox out{bridge};
  std::vector<std::string> received;
  error_code read_end;
  Task reader;

  // The browser reads every message up to the bridge's close frame, which
  // Beast answers; the read then ends with `closed`.
  void start_reading() {
    if (!reader.valid()) reader = spawn(browser.get_executor(), read_until_closed());
  }

  // Closes, lets the browser read everything, and waits for the close
  // handshake's end on both sides.
  awaitable<void> finish() {
    start_reading();
    out.close(BYE);
    co_await out.closed();
    co_await reader.wait();
  }

  awaitable<void> read_until_closed() {
    beast::flat_buffer buffer;
    for (;;) {
      co_await browser.async_read(buffer, asio::redirect_error(asio::use_awaitable, read_end));
      if (read_end) co_return;
      received.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
    }
  }
};

// A connection over loopback TCP, upgraded, with the Outbox's writer started.
awaitable<std::unique_ptr<Link>> connect(asio::any_io_executor ex) {
  ip::tcp::acceptor acceptor(ex, ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
  ip::tcp::socket client(ex);
  client.open(ip::tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(SOCKET_BUFFER));
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto server = co_await acceptor.async_accept(asio::use_awaitable);
  server.set_option(asio::socket_base::send_buffer_size(SOCKET_BUFFER));
  auto link = std::make_unique<Link>(WebSocket(std::move(server)), Browser(std::move(client)));
  using namespace asio::experimental::awaitable_operators;
  co_await (link->bridge.async_accept(asio::use_awaitable) &&
            link->browser.async_handshake("127.0.0.1", "/", asio::use_awaitable));
  link->out.start(nullptr);
  co_return link;
}

// Pushes `count` messages "m0", "m1", ... of `size` bytes, one after the other.
struct Pushes {
  int begun = 0;
  int done = 0;
  std::vector<std::size_t> queued_after;  // Outbox::queued_bytes() after each
};

awaitable<void> push_messages(Outbox& out, Pushes& pushes, int count, std::size_t size) {
  while (pushes.begun < count) {
    co_await out.push(message("m" + std::to_string(pushes.begun++), size));
    ++pushes.done;
    pushes.queued_after.push_back(out.queued_bytes());
  }
}

void expect_closed_with_bye(const Link& link) {
  EXPECT_EQ(link.read_end, websocket::error::closed) << link.read_end.message();
  EXPECT_EQ(link.browser.reason().code, BYE.code);
  EXPECT_EQ(link.browser.reason().reason, BYE.reason);
}

}  // namespace

TEST(Outbox, APushHeldAtTheLimitEndsWhenTheBrowserReadsTheCallerIsCancelledOrTheConnectionCloses) {
  constexpr std::size_t SIZE = 16 * 1024;
  constexpr int HELD_AT = Outbox::LIMIT / SIZE;  // pushes that find the queue below the limit
  constexpr int PUSHES = 4 * HELD_AT;
  const struct {
    const char* name;
    std::function<void(Link&, Task& pusher)> end_wait;
    int sent;  // messages that reach the browser
    bool cancelled;
  } cases[] = {
      {"the browser reads", [](Link& l, Task&) { l.start_reading(); }, PUSHES, false},
      {"the caller is cancelled", [](Link&, Task& pusher) { pusher.cancel(); }, HELD_AT, true},
      // The waiting message and every later one are dropped; the queued ones go out.
      {"the connection closes", [](Link& l, Task&) { l.out.close(BYE); }, HELD_AT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
      auto link = co_await connect(ex);
      Pushes pushes;
      Task pusher = spawn(ex, push_messages(link->out, pushes, PUSHES, SIZE));
      // A push is the pusher's only wait: one that has begun and not returned waits.
      auto held = [&] { return pushes.begun > pushes.done || pusher.done(); };
      co_await wait_until(held, std::chrono::seconds(10), "a push to wait");
      EXPECT_FALSE(pusher.done());
      EXPECT_EQ(pushes.done, HELD_AT);
      EXPECT_GE(link->out.queued_bytes(), Outbox::LIMIT / 2);

      c.end_wait(*link, pusher);
      co_await pusher.wait();
      EXPECT_EQ(is_cancellation(pusher.failure()), c.cancelled) << failure_text(pusher.failure());
      // Once the browser has read half of what was queued, and not before.
      if (c.sent > HELD_AT) {
        EXPECT_LT(pushes.queued_after.at(HELD_AT) - SIZE, Outbox::LIMIT / 2);
      }
      co_await link->finish();

      std::vector<std::string> expected;
      for (int i = 0; i < c.sent; ++i) expected.push_back(message("m" + std::to_string(i), SIZE));
      EXPECT_EQ(names(link->received), names(expected));
      EXPECT_TRUE(link->received == expected);
      expect_closed_with_bye(*link);
    });
  }
}

TEST(Outbox, ALaggingBrowserGetsOnlyTheNewestOfTheReportsStillWaiting) {
  // Steps: 'R' posts the next report (post_latest), 'F' posts LIMIT bytes,
  // 'W' waits until the writer has written all but the filler it is writing.
  const struct {
    const char* name;
    const char* steps;
    const char* received;
  } cases[] = {
      {"below the limit every report is sent", "RRR", "r1 r2 r3"},
      {"at the limit the newest takes the waiting one's place", "FRRR", "F r3"},
      {"a report queued before the limit was reached is replaced too", "RFR", "r2 F"},
      {"a report the writer has taken is sent, and the next ones queue behind", "RFWRR", "r1 F r3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
      auto link = co_await connect(ex);
      int reports = 0;
      std::size_t filler_bytes = 0;
      for (std::string_view steps = c.steps; char step : steps) {
        if (step == 'R') {
          link->out.post_latest("r" + std::to_string(++reports));
        } else if (step == 'F') {
          link->out.post(message("F", Outbox::LIMIT));
          filler_bytes += Outbox::LIMIT;
        } else {
          auto written = [&] { return link->out.queued_bytes() == filler_bytes; };
          co_await wait_until(written, std::chrono::seconds(10), "the reports to be written");
        }
      }
      co_await link->finish();
      EXPECT_EQ(names(link->received), c.received);
      expect_closed_with_bye(*link);
    });
  }
}

TEST(Outbox, TheCloseFrameFollowsWhatWasQueuedAndNothingFollowsIt) {
  run_loop([&](asio::any_io_executor ex) -> awaitable<void> {
    auto link = co_await connect(ex);
    auto& out = link->out;
    // One message written as it is made, frame by frame; it returns once written.
    std::vector<std::string> frames = {"pie", "c", "es"};
    std::size_t next_frame = 0;
    std::function<bool(std::string&)> pieces = [&](std::string& frame) {
      frame += frames[next_frame++];
      return next_frame < frames.size();
    };
    co_await out.push_pieces(std::move(pieces));
    co_await out.push("one");
    // More than the kernel's buffers take: still queued when the close comes.
    out.post(message("F1", 64 * 1024));
    out.post(message("F2", 64 * 1024));
    out.post_latest("report");
    const auto queued = out.queued_bytes();
    out.close(BYE);
    EXPECT_TRUE(out.closing());
    EXPECT_EQ(out.queued_bytes(), queued);

    out.post("late1");
    co_await out.push("late2");
    out.post_latest("late3");
    bool asked = false;
    std::function<bool(std::string&)> late_pieces = [&](std::string&) {
      asked = true;
      return false;
    };
    co_await out.push_pieces(std::move(late_pieces));
    EXPECT_FALSE(asked);

    co_await link->finish();
    EXPECT_EQ(names(link->received), "pieces one F1 F2 report");
    expect_closed_with_bye(*link);
  });
}
