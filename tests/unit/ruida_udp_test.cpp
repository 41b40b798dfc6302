// The UDP link against a scripted controller socket on loopback. The link's
// ports are moved off 40200/50200 so that tests can run side by side.
#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/log.hpp"
#include "vantorel_bridge/ruida/codec.hpp"
#include "vantorel_bridge/ruida/commands.hpp"
#include "vantorel_bridge/ruida/udp.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

using namespace vb;
using namespace vb::testing;
using namespace vb::ruida;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

namespace {

// The tests drive the exchange steps themselves.
using Link = ExposedLink<RuidaUdp>;

const Bytes KEY_DOWN_PAUSE = B({0xA5, 0x50, 0x06});
const Bytes MEM_READ_X = B({0xDA, 0x00, 0x04, 0x21});
const Bytes ONE_BYTE = B({0xA5});

Bytes wire(std::uint8_t code) { return {swizzle_byte(code)}; }

std::uint16_t free_port() {
  asio::io_context ctx;
  udp::socket s(ctx, udp::endpoint(udp::v4(), 0));
  return s.local_endpoint().port();
}

Clock::duration since(Clock::time_point t0) { return Clock::now() - t0; }

// Something sent back, `after` the datagram it answers arrived.
struct Reply {
  Bytes data;
  Clock::duration after{};
};
// The answers to one datagram, in order; none: silent.
using Answers = std::vector<Reply>;

// Answers each datagram with the next scripted answers.
class Controller {
 public:
  explicit Controller(asio::any_io_executor ex, const char* address = "127.0.0.1")
      : sock(ex, udp::endpoint(asio::ip::make_address_v4(address), 0)) {
    task = spawn(ex, _serve());
  }
  ~Controller() { task.cancel(); }

  udp::socket sock;
  udp::endpoint last_from;
  std::vector<Bytes> received;
  std::deque<Answers> script;
  Task task;

  std::uint16_t port() const { return sock.local_endpoint().port(); }

 private:
  awaitable<void> _serve() {
    std::array<std::uint8_t, 4096> buf;
    udp::endpoint from;
    for (;;) {
      auto n = co_await sock.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      auto t0 = Clock::now();
      received.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      last_from = from;
      if (script.empty()) continue;
      auto answers = std::move(script.front());
      script.pop_front();
      for (const auto& a : answers) {
        if (auto wait = t0 + a.after - Clock::now(); wait > Clock::duration::zero()) co_await sleep_for(wait);
        co_await sock.async_send_to(asio::buffer(a.data), from, asio::use_awaitable);
      }
    }
  }
};

struct Outcome {
  std::exception_ptr failure;  // none on success
  std::vector<Bytes> received;
  std::string log;
  Clock::duration took{};
};

// `stale`: datagrams from the controller's address already waiting at the
// link's socket when it sends.
Outcome exchange(std::deque<Answers> script, Bytes payload, int retries = RETRIES, Clock::duration timeout = 50ms,
                 std::vector<Bytes> stale = {}, Resend resend = Resend::when_refused) {
  Outcome out;
  log::flush();  // earlier records go out before the capture
  ::testing::internal::CaptureStderr();
  run_loop([&](auto ex) -> awaitable<void> {
    Controller controller(ex);
    controller.script = std::move(script);
    auto port = free_port();
    Link link("127.0.0.1", port, controller.port());
    co_await link.open();
    // Over loopback a datagram is in the receiver's queue once its send returns.
    for (const auto& d : stale)
      controller.sock.send_to(asio::buffer(d), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    auto t0 = std::chrono::steady_clock::now();
    out.failure = co_await failure_in(link._send_payload(payload, timeout, retries, resend));
    out.took = since(t0);
    out.received = controller.received;
    link.close();
  });
  log::flush();  // records are written by a thread of their own
  // The exchange's own records: the link's opening and closing are not its business.
  std::istringstream records(::testing::internal::GetCapturedStderr());
  for (std::string line; std::getline(records, line);)
    if (!line.starts_with("INFO ")) out.log += line + "\n";
  return out;
}

// What `body` gives, and the records written meanwhile (without the link's
// opening and closing).
template <class F>
awaitable<std::pair<std::string, std::string>> console(F body) {
  log::flush();  // earlier records go out before the capture
  ::testing::internal::CaptureStderr();
  auto result = co_await body();
  log::flush();  // records are written by a thread of their own
  std::istringstream records(::testing::internal::GetCapturedStderr());
  std::string log;
  for (std::string line; std::getline(records, line);)
    if (!line.ends_with(" opened over UDP") && !line.ends_with(" closed")) log += line + "\n";
  co_return std::pair(std::move(result), std::move(log));
}

// Checks that an exchange was acknowledged (`text` empty) or failed with our
// own `text`.
void expect_acknowledged_or(const std::exception_ptr& failure, const std::string& text) {
  if (text.empty())
    EXPECT_FALSE(failure) << failure_text(failure);
  else
    expect_failure<Error>(failure, text);
}

}  // namespace

Answers now(std::initializer_list<Bytes> data) {
  Answers out;
  for (const auto& d : data) out.push_back({d});
  return out;
}

// What the console says when a whole exchange gets nothing from the controller.
const std::string UNANSWERED =
    "WARNING vantorel_bridge.ruida: Ruida controller at '127.0.0.1' does not answer\n"
    "  hint: check that the controller is switched on, that its cable or network reaches this computer, and that "
    "its panel shows the address 127.0.0.1\n";

// The datagram is sent once and waited for; it is sent again when the
// controller says it did not take it (NAK, checksum error), and a process
// command also when its answer does not come. Attempts of 50 ms.
TEST(RuidaUdp, AcknowledgementExchange) {
  const std::string none = "Ruida controller did not acknowledge";
  const std::string t1 = "WARNING vantorel_bridge.ruida: Ruida ACK timeout (attempt 1)\n";
  const std::string t2 = "WARNING vantorel_bridge.ruida: Ruida ACK timeout (attempt 2)\n";
  const std::string t3 = "WARNING vantorel_bridge.ruida: Ruida ACK timeout (attempt 3)\n";
  const std::string checksum = "WARNING vantorel_bridge.ruida: Ruida checksum error \u2014 resending\n";
  const std::string nak = "WARNING vantorel_bridge.ruida: Ruida NAK \u2014 resending\n";
  const std::string last_nak = "WARNING vantorel_bridge.ruida: Ruida NAK \u2014 no attempts left\n";
  const std::string last_checksum = "WARNING vantorel_bridge.ruida: Ruida checksum error \u2014 no attempts left\n";
  const Bytes key(KEY_DOWN_PAUSE), stop(PROCESS_STOP.begin(), PROCESS_STOP.end());
  const auto once = Resend::when_refused, again = Resend::also_when_unanswered;
  Bytes ack_and_more = wire(ACK);
  ack_and_more.insert(ack_and_more.end(), {0x11, 0x22, 0x33});
  Bytes long_reply = wire(ACK);
  long_reply.resize(3000, 0x11);
  const struct {
    const char* name;
    Bytes payload;
    Resend resend;
    std::deque<Answers> script;
    std::string failure;
    std::size_t sends;
    std::string log;
    Clock::duration min_time;
  } cases[] = {
      {"ack", key, once, {now({wire(ACK)})}, "", 1, "", 0ms},
      {"silent", key, once, {}, none, 1, t1 + t2 + t3 + UNANSWERED, 150ms},
      {"late ack", key, once, {{{wire(ACK), 120ms}}}, "", 1, t1 + t2, 120ms},
      {"ack too late", key, once, {{{wire(ACK), 200ms}}}, none, 1, t1 + t2 + t3 + UNANSWERED, 150ms},
      {"enq enq ack", key, once, {now({wire(ENQ), wire(ENQ), wire(ACK)})}, "", 1, "", 0ms},
      {"enq then late ack", key, once, {{{wire(ENQ), 10ms}, {wire(ACK), 80ms}}}, "", 1, t1, 80ms},
      // A probe is an answer of sorts: the controller is there.
      {"enq always", key, once, {now({wire(ENQ), wire(ENQ), wire(ENQ)})}, none, 1, t1 + t2 + t3, 150ms},
      {"nak ack", key, once, {now({wire(NAK)}), now({wire(ACK)})}, "", 2, nak, 0ms},
      {"checksum ack", key, once, {now({wire(CHECKSUM_ERROR)}), now({wire(ACK)})}, "", 2, checksum, 0ms},
      {"nak always",
       key,
       once,
       {now({wire(NAK)}), now({wire(NAK)}), now({wire(NAK)})},
       none,
       3,
       nak + nak + last_nak,
       0ms},
      {"checksum error last",
       key,
       once,
       {now({wire(NAK)}), now({wire(NAK)}), now({wire(CHECKSUM_ERROR)})},
       none,
       3,
       nak + nak + last_checksum,
       0ms},
      {"nak then silent", key, once, {now({wire(NAK)})}, none, 2, nak + t2 + t3, 100ms},
      {"unexpected ack",
       key,
       once,
       {now({wire(0x0A), wire(ACK)})},
       "",
       1,
       "WARNING vantorel_bridge.ruida: Ruida unexpected response 0x0A\n",
       0ms},
      {"empty ack", key, once, {now({Bytes{}, wire(ACK)})}, "", 1, "", 0ms},
      // A datagram of several bytes is a reply, not an answer, whatever it begins with.
      {"reply then ack", key, once, {now({ack_and_more, long_reply, wire(ACK)})}, "", 1, "", 0ms},
      {"reply only", key, once, {now({ack_and_more})}, none, 1, t1 + t2 + t3, 150ms},
      // A process command lost on the way goes again, within the same attempts.
      {"stop lost once", stop, again, {{}, now({wire(ACK)})}, "", 2, t1, 50ms},
      {"stop silent", stop, again, {}, none, 3, t1 + t2 + t3 + UNANSWERED, 150ms},
      {"stop nak always",
       stop,
       again,
       {now({wire(NAK)}), now({wire(NAK)}), now({wire(NAK)})},
       none,
       3,
       nak + nak + last_nak,
       0ms},
      {"stop acknowledged", stop, again, {now({wire(ACK)})}, "", 1, "", 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = exchange(c.script, c.payload, RETRIES, 50ms, {}, c.resend);
    expect_acknowledged_or(out.failure, c.failure);
    ASSERT_EQ(out.received.size(), c.sends) << c.name;
    for (const auto& d : out.received) EXPECT_EQ(d, frame(c.payload)) << c.name;  // the same datagram every time
    EXPECT_EQ(out.log, c.log) << c.name;
    EXPECT_GE(out.took, c.min_time) << c.name;
  }
}

// Late answers and replies already waiting when the link sends belong to an
// earlier exchange: none is taken for this one's answer, none makes it resend.
TEST(RuidaUdp, AnswersWaitingBeforeTheSendAreDropped) {
  const Bytes reply = swizzle(B({0xDA, 0x01, 0x04, 0x21, 0, 0, 0, 0, 0}));
  for (const auto& stale : {wire(ACK), wire(NAK), wire(CHECKSUM_ERROR), reply, Bytes{}}) {
    SCOPED_TRACE(::testing::PrintToString(stale));
    auto silent = exchange({}, KEY_DOWN_PAUSE, 1, 50ms, {stale, stale});
    expect_failure<Error>(silent.failure, "Ruida controller did not acknowledge");
    EXPECT_EQ(silent.received.size(), 1u);
    EXPECT_EQ(silent.log, "WARNING vantorel_bridge.ruida: Ruida ACK timeout (attempt 1)\n" + UNANSWERED);
    auto acknowledged = exchange({now({wire(ACK)})}, KEY_DOWN_PAUSE, RETRIES, 50ms, {stale});
    EXPECT_FALSE(acknowledged.failure) << failure_text(acknowledged.failure);
    EXPECT_EQ(acknowledged.received.size(), 1u);
    EXPECT_EQ(acknowledged.log, "");
  }
}

TEST(RuidaUdp, EdgeCountsAndPayloads) {
  auto none = exchange({now({wire(ACK)})}, ONE_BYTE, 0);
  expect_failure<Error>(none.failure, "Ruida controller did not acknowledge");
  EXPECT_TRUE(none.received.empty());
  auto empty = exchange({now({wire(ACK)})}, Bytes{});
  EXPECT_FALSE(empty.failure) << failure_text(empty.failure);
  EXPECT_EQ(empty.received, std::vector<Bytes>{B({0x00, 0x00})});
}

TEST(RuidaUdp, OnlyTheControllersAddressAnswers) {
  if (under_wine()) GTEST_SKIP() << "Wine 8 sends from 127.0.0.1 whatever address the socket is bound to";
  // A stranger on 127.0.0.2 acknowledges at once; the controller is silent,
  // then (second round) acknowledges a little later.
  for (bool controller_answers : {false, true}) {
    std::exception_ptr failure;
    run_loop([&](auto ex) -> awaitable<void> {
      Controller controller(ex);
      if (controller_answers) controller.script = {{{wire(ACK), 30ms}}};
      auto port = free_port();
      Link link("127.0.0.1", port, controller.port());
      co_await link.open();
      udp::socket stranger(ex, udp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 0));
      auto poke = [](udp::socket& s, std::uint16_t port, const Controller& controller) -> awaitable<void> {
        // While the link waits for the controller's answer.
        auto asked = [&controller] { return !controller.received.empty(); };
        co_await wait_until(asked, std::chrono::seconds(5), "the link's datagram at the controller");
        auto ack = wire(ACK);
        co_await s.async_send_to(asio::buffer(ack), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                 asio::use_awaitable);
      };
      auto poker = spawn(ex, poke(stranger, port, controller));
      failure = co_await failure_in(link._send_payload(KEY_DOWN_PAUSE, 200ms, 1, Resend::when_refused));
      co_await poker.wait();
      link.close();
    });
    expect_acknowledged_or(failure, controller_answers ? "" : "Ruida controller did not acknowledge");
  }
}

TEST(RuidaUdp, ReplyIsOneDatagramUnswizzledUpTo2048Bytes) {
  // Each reply is already waiting when the link asks for it, and longer than
  // the reply it keeps, up to the largest datagram there is.
  for (std::size_t size : {std::size_t{2049}, std::size_t{3000}, DATAGRAM_MAX}) {
    Bytes reply, none;
    Clock::duration waited{};
    Bytes big(size);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
    run_loop([&](auto ex) -> awaitable<void> {
      Controller controller(ex);
      controller.script = {now({wire(ACK)})};
      Link link("127.0.0.1", free_port(), controller.port());
      co_await link.open();
      co_await link._send_payload(MEM_READ_X, 1s, Resend::when_refused);
      auto sw = swizzle(big);
      co_await controller.sock.async_send_to(asio::buffer(sw), controller.last_from, asio::use_awaitable);
      reply = co_await link._recv_reply(1s, {});
      auto t0 = Clock::now();
      none = co_await link._recv_reply(50ms, {});
      waited = since(t0);
      link.close();
    });
    EXPECT_EQ(reply, Bytes(big.begin(), big.begin() + 2048)) << size;
    EXPECT_TRUE(none.empty()) << size;
    EXPECT_GE(waited, 50ms) << size;
  }
}

TEST(RuidaUdp, NotOpenBeforeOpenAfterCloseAndAfterAFailedOpen) {
  run_loop([&](auto ex) -> awaitable<void> {
    Controller controller(ex);
    auto port = free_port();
    RuidaUdp holder("127.0.0.1", port, controller.port());
    co_await holder.open();
    Link never("127.0.0.1", port, controller.port()), closed("127.0.0.1", free_port(), controller.port()),
        failed("127.0.0.1", port, controller.port());
    never.close();  // harmless before open, and twice
    never.close();
    co_await closed.open();
    closed.close();
    closed.close();
    expect_failure<boost::system::system_error>(co_await failure_in(failed.open()),
                                                system_text(asio::error::address_in_use));
    for (Link* link : {&never, &closed, &failed}) {
      EXPECT_FALSE(link->is_open());
      expect_failure<Error>(co_await failure_in(link->_send_payload(ONE_BYTE, 50ms, Resend::when_refused)), "not open");
      expect_failure<Error>(co_await failure_in(link->_recv_reply(50ms, {})), "not open");
    }
    EXPECT_TRUE(controller.received.empty());
    // Once the holder lets go, the port can be bound again.
    holder.close();
    co_await failed.open();
    EXPECT_TRUE(failed.is_open());
    failed.close();
  });
}

TEST(RuidaUdp, PortHeldByAnotherProgramWithAddressReuseRefusesTheBind) {
  asio::io_context ctx;
  udp::socket other(ctx, udp::v4());
  other.set_option(asio::socket_base::reuse_address(true));
  other.bind(udp::endpoint(udp::v4(), 0));
  run_loop([&](auto) -> awaitable<void> {
    RuidaUdp link("127.0.0.1", other.local_endpoint().port());
    expect_failure<boost::system::system_error>(co_await failure_in(link.open()),
                                                system_text(asio::error::address_in_use));
  });
}

TEST(RuidaUdp, CloseEndsAWaitStillPendingOnTheSocket) {
  // As the session's cleanup does it: cancel the task, close at once; and a
  // close alone.
  for (bool cancel : {true, false}) {
    std::exception_ptr failure;
    Clock::duration took{};
    std::size_t sent = 0;
    run_loop([&](auto ex) -> awaitable<void> {
      Controller controller(ex);
      auto link = std::make_shared<Link>("127.0.0.1", free_port(), controller.port());
      co_await link->open();
      auto body = [](std::shared_ptr<Link> link, std::exception_ptr& failure) -> awaitable<void> {
        try {
          co_await link->_send_payload(KEY_DOWN_PAUSE, 5s, Resend::when_refused);
        } catch (...) {
          failure = std::current_exception();
        }
      };
      auto task = spawn(ex, body(link, failure));
      auto sent_one = [&controller] { return !controller.received.empty(); };
      co_await wait_until(sent_one, std::chrono::seconds(5), "the datagram at the controller");
      auto t0 = std::chrono::steady_clock::now();
      if (cancel) task.cancel();
      link->close();
      link.reset();  // the slot lets go; the suspended exchange holds its own
      co_await task.wait();
      took = since(t0);
      sent = controller.received.size();
    });
    EXPECT_TRUE(is_cancellation(failure)) << cancel << " " << failure_text(failure);
    EXPECT_LT(took, 500ms);
    EXPECT_EQ(sent, 1u);
  }
}

TEST(RuidaUdp, NamesResolveAnEmptyOrBadNameFailsWithTheSystemsText) {
  // No host, or one the resolver would cut at a NUL byte, names no
  // controller: it fails at once as a name that does not resolve.
  for (std::string host : {std::string(), std::string("127.0.0.1\0.evil", 15)}) {
    SCOPED_TRACE(host);
    expect_failure<boost::system::system_error>([&] { RuidaUdp link(host, free_port(), free_port()); },
                                                system_text(asio::error::host_not_found));
  }
  run_loop([&](auto ex) -> awaitable<void> {
    Controller controller(ex);
    controller.script = {now({wire(ACK)})};
    Link link("localhost", free_port(), controller.port());
    co_await link.open();
    co_await link._send_payload(KEY_DOWN_PAUSE, 1s, Resend::when_refused);
    link.close();
    EXPECT_EQ(controller.received.size(), 1u);
    Link nowhere("no-such-host.invalid", free_port(), controller.port());
    co_await nowhere.open();
    auto log = co_await console([&]() -> awaitable<std::string> {
      auto failure = co_await failure_in(nowhere._send_payload(ONE_BYTE, 50ms, Resend::when_refused));
      // The resolver's own text; which one depends on the machine's DNS.
      auto answer = failure_text(failure) == system_text(asio::error::host_not_found_try_again)
                        ? asio::error::host_not_found_try_again
                        : asio::error::host_not_found;
      expect_failure<boost::system::system_error>(failure, system_text(answer));
      // Said once, however often it fails.
      failure = co_await failure_in(nowhere._send_payload(ONE_BYTE, 50ms, Resend::when_refused));
      expect_failure<boost::system::system_error>(failure, system_text(answer));
      co_return system_text(answer);
    });
    EXPECT_EQ(log.second, "WARNING vantorel_bridge.ruida: Ruida controller at 'no-such-host.invalid': its name does "
                          "not resolve\n  " +
                              log.first +
                              "\n  hint: check the controller's address in the web app; the IP address its panel "
                              "shows needs no name lookup\n");
    EXPECT_EQ(controller.received.size(), 1u);
    nowhere.close();
  });
}

// A web app polls the position every second or so: a controller that does
// not answer is said once, at the end of the first exchange that got
// nothing, and once more when it answers again.
TEST(RuidaUdp, SilenceIsSaidOncePerRunOfFailedExchanges) {
  run_loop([&](auto ex) -> awaitable<void> {
    Controller controller(ex);
    // One datagram an exchange: two silent, then one acknowledged, then silence.
    controller.script = {{}, {}, now({wire(ACK)})};
    Link link("127.0.0.1", free_port(), controller.port());
    co_await link.open();
    auto log = co_await console([&]() -> awaitable<std::string> {
      for (int round = 0; round < 3; ++round) {
        auto failure = co_await failure_in(link._send_payload(ONE_BYTE, 20ms, Resend::when_refused));
        if (round < 2) expect_failure<Error>(failure, "Ruida controller did not acknowledge");
      }
      // A new run of failures is said again.
      co_await failure_in(link._send_payload(ONE_BYTE, 20ms, Resend::when_refused));
      co_return std::string();
    });
    const std::string timeouts = "WARNING vantorel_bridge.ruida: Ruida ACK timeout (attempt 1)\n"
                                 "WARNING vantorel_bridge.ruida: Ruida ACK timeout (attempt 2)\n"
                                 "WARNING vantorel_bridge.ruida: Ruida ACK timeout (attempt 3)\n";
    EXPECT_EQ(log.second, timeouts + UNANSWERED +
                              "INFO vantorel_bridge.ruida: Ruida controller at '127.0.0.1' answers again\n" + timeouts +
                              UNANSWERED);
    link.close();
  });
}
