// The command layer over a fake transport whose transfers take a set time:
// chunking, job streaming with pause and abort, the order of transfers under
// the fair lock, queries and the position poll.
#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/log.hpp"
#include "vantorel_bridge/ruida/codec.hpp"
#include "vantorel_bridge/ruida/commands.hpp"
#include "vantorel_bridge/ruida/link.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>

using namespace vb;
using namespace vb::testing;
using namespace vb::ruida;
using namespace std::chrono_literals;

namespace {

using Chunks = std::vector<Bytes>;

Chunks chunked(const Bytes& data, std::int64_t max) {
  Chunks out;
  for (auto c : chunk_at_command_boundaries(data, max)) out.emplace_back(c.begin(), c.end());
  return out;
}

// Names what went over the transport: "c3" for the job command 83 03 03 03,
// "down6"/"up6" for key presses, "pause", "resume", "stop" for the process
// commands, "q" for a question (memory reads), "r" for a reply.
std::string name_of(std::span<const std::uint8_t> p) {
  if (p.size() == 3 && p[0] == KEY_OPCODE) return (p[1] == KEY_DOWN ? "down" : "up") + std::to_string(p[2]);
  if (std::equal(p.begin(), p.end(), PROCESS_PAUSE.begin(), PROCESS_PAUSE.end())) return "pause";
  if (std::equal(p.begin(), p.end(), PROCESS_RESUME.begin(), PROCESS_RESUME.end())) return "resume";
  if (std::equal(p.begin(), p.end(), PROCESS_STOP.begin(), PROCESS_STOP.end())) return "stop";
  if (!p.empty() && p[0] == CMD_MEM_READ[0]) return "q";
  if (!p.empty() && p[0] >= 0x80 && p[0] < 0xA0) return "c" + std::to_string(p[0] - 0x80);
  return "?";
}

class FakeLink : public RuidaLink {
 public:
  explicit FakeLink(std::size_t chunk = 4) : RuidaLink(chunk, 400ms) {}
  using RuidaLink::_lock;  // the tests look at who holds it

  std::vector<std::string> log;
  std::vector<Clock::duration> timeouts;
  std::vector<Resend> resends;  // of each send
  std::vector<Bytes> headers;   // of each reply asked for
  std::deque<Bytes> replies;
  Clock::duration transfer_time = 10ms;
  int fail_on = -1;  // the index of the send that fails

  awaitable<void> open() override { co_return; }
  void close() override {}
  std::string device_name() const override { return "fake"; }
  awaitable<void> _send_payload(std::span<const std::uint8_t> payload, Clock::duration timeout,
                                Resend resend) override {
    EXPECT_TRUE(_lock.locked());
    int index = static_cast<int>(timeouts.size());
    timeouts.push_back(timeout);
    resends.push_back(resend);
    if (index == fail_on) throw Error("link down");
    log.push_back(name_of(payload));
    co_await sleep_for(transfer_time);
  }
  awaitable<Bytes> _recv_reply(Clock::duration timeout, std::span<const std::uint8_t> header) override {
    EXPECT_TRUE(_lock.locked());
    timeouts.push_back(timeout);
    headers.emplace_back(header.begin(), header.end());
    co_await sleep_for(transfer_time);
    log.push_back("r");
    Bytes r;
    if (!replies.empty()) {
      r = std::move(replies.front());
      replies.pop_front();
    }
    co_return r;
  }
};

// A job in file form of n four-byte commands, 80+i i i i: with chunk size 4
// every chunk is one command.
Bytes job_file(int n) {
  Bytes raw;
  for (int i = 0; i < n; ++i) {
    auto b = static_cast<std::uint8_t>(i);
    raw.insert(raw.end(), {static_cast<std::uint8_t>(0x80 + i), b, b, b});
  }
  return swizzle(raw);
}

struct JobResult {
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  std::exception_ptr failure;
  bool done = false;
  int abort_checks = 0;  // how often the job asked whether to abort
};

awaitable<void> stream(RuidaLink& link, Bytes file, JobResult& r, const bool* abort) {
  RuidaLink::ProgressCallback progress = [&r](std::size_t s, std::size_t t) { r.progress.emplace_back(s, t); };
  RuidaLink::AbortPredicate should_abort;
  if (abort)
    should_abort = [abort, &r] {
      ++r.abort_checks;
      return *abort;
    };
  try {
    co_await link.send_job(file, std::move(progress), std::move(should_abort));
  } catch (...) {
    r.failure = std::current_exception();
  }
  r.done = true;
}

// Waits until `n` transfers have started.
awaitable<void> until_sent(const FakeLink& link, std::size_t n) {
  auto sent = [&link, n] { return link.log.size() >= n; };
  co_await wait_until(sent, std::chrono::seconds(5), "transfers to start");
}

Bytes mem_x_question() { return B({0xDA, 0x00, 0x04, 0x21}); }

std::vector<std::string> names(std::initializer_list<const char*> v) { return {v.begin(), v.end()}; }

}  // namespace

TEST(RuidaChunking, CutsBeforeOpcodeBytesWithinReach) {
  const Bytes s = B({0x88, 0x01, 0x02, 0x89, 0x03, 0x8A, 0x04});
  const struct {
    Bytes data;
    std::int64_t max;
    Chunks chunks;
  } cases[] = {
      {B({0xA5, 0x50, 0x06, 0xA5, 0x51, 0x06}), 4, {B({0xA5, 0x50, 0x06}), B({0xA5, 0x51, 0x06})}},
      {B({0x88, 1, 2, 3, 4, 5}), 3, {B({0x88, 1, 2}), B({3, 4, 5})}},
      {s, 3, {B({0x88, 1, 2}), B({0x89, 3}), B({0x8A, 4})}},
      {s, 5, {B({0x88, 1, 2, 0x89, 3}), B({0x8A, 4})}},
      {s, 7, {s}},
      {s, 100, {s}},
      {s, 1, {B({0x88}), B({1}), B({2}), B({0x89}), B({3}), B({0x8A}), B({4})}},
      {B({0x88, 0x89, 0x8A, 0x8B}), 2, {B({0x88, 0x89}), B({0x8A, 0x8B})}},
      {B({1, 2, 0x88, 3}), 3, {B({1, 2}), B({0x88, 3})}},
      {Bytes{}, 5, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chunked(c.data, c.max), c.chunks) << ::testing::PrintToString(c.data) << " " << c.max;
  for (std::int64_t bad : {0, -1}) {
    SCOPED_TRACE(bad);
    expect_failure<Error>([&] { chunk_at_command_boundaries(s, bad); }, "max_chunk must be positive");
  }
}

// Takes every chunk at once and keeps what it was given.
struct Recorder : FakeLink {
  using FakeLink::FakeLink;
  Bytes received;
  std::vector<std::size_t> sizes;
  awaitable<void> _send_payload(std::span<const std::uint8_t> p, Clock::duration timeout, Resend resend) override {
    EXPECT_EQ(resend, Resend::when_refused);
    received.insert(received.end(), p.begin(), p.end());
    sizes.push_back(p.size());
    EXPECT_EQ(timeout, CHUNK_TIMEOUT);
    co_return;
  }
};

void expect_streamed(const Bytes& raw, std::size_t chunk, const std::vector<std::size_t>& sizes) {
  Recorder link(chunk);
  JobResult r;
  run_loop([&](auto) { return stream(link, swizzle(raw), r, nullptr); });
  EXPECT_FALSE(r.failure);
  EXPECT_EQ(link.sizes, sizes);
  EXPECT_TRUE(link.received == raw);  // unswizzled once: the transport swizzles
  std::size_t sent = 0;
  ASSERT_EQ(r.progress.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(r.progress[i], std::pair(sent += sizes[i], raw.size()));
}

TEST(RuidaJob, RapidMovesStreamInWholeCommandsWithProgress) {
  Bytes raw;
  for (int i = 0; i < 200; ++i) {
    auto m = rapid_move_xy(i * 1000, -i * 500);
    raw.insert(raw.end(), m.begin(), m.end());
  }
  expect_streamed(raw, 1000, {988, 988, 624});
  expect_streamed(raw, 512, {507, 507, 507, 507, 507, 65});
}

TEST(RuidaJob, LargeJobGivesTheChunksOfTheWholeStream) {
  // Larger than the stretch unswizzled at a time, with commands longer than a chunk.
  Bytes raw;
  std::uint32_t x = 1;
  while (raw.size() < 300000) {
    x = x * 1103515245 + 12345;
    raw.push_back(static_cast<std::uint8_t>(0x80 | (x >> 16)));
    std::size_t n = (x >> 8) % 97 == 0 ? 2500 : (x >> 4) % 40;
    for (std::size_t i = 0; i < n; ++i) raw.push_back(static_cast<std::uint8_t>((x >> 3) + i * 7) & 0x7F);
  }
  std::vector<std::size_t> sizes;
  for (auto c : chunk_at_command_boundaries(raw, 1000)) sizes.push_back(c.size());
  expect_streamed(raw, 1000, sizes);
}

TEST(RuidaJob, EmptyFileOrEarlyAbortSendsNothing) {
  for (auto [file, abort, fails] :
       {std::tuple{Bytes{}, true, false}, std::tuple{job_file(2), true, true}, std::tuple{Bytes{}, false, false}}) {
    FakeLink link;
    JobResult r;
    bool flag = abort;
    run_loop([&](auto) { return stream(link, file, r, &flag); });
    EXPECT_TRUE(link.log.empty());
    EXPECT_TRUE(r.progress.empty());
    if (fails)
      expect_failure<Cancelled>(r.failure, "aborted");
    else
      EXPECT_FALSE(r.failure) << failure_text(r.failure);
  }
}

TEST(RuidaJob, PausedFromTheStartThenAbortedEndsWithinAPoll) {
  FakeLink link;
  link.feed_paused = true;
  JobResult r;
  bool abort = false;
  Clock::duration ended_after{};
  run_loop([&](auto ex) -> awaitable<void> {
    auto job = spawn(ex, stream(link, job_file(3), r, &abort));
    co_await sleep_for(250ms);  // the test: the paused job neither sends nor ends
    EXPECT_FALSE(r.done);
    abort = true;
    auto t0 = Clock::now();
    co_await job.wait();
    ended_after = Clock::now() - t0;
  });
  EXPECT_TRUE(link.log.empty());
  expect_failure<Cancelled>(r.failure, "aborted");
  EXPECT_LT(ended_after, 500ms);  // noticed at the next pause poll
}

TEST(RuidaJob, PauseAndResumeGoOnWithTheNextChunk) {
  FakeLink link;
  JobResult r;
  run_loop([&](auto ex) -> awaitable<void> {
    auto job = spawn(ex, stream(link, job_file(4), r, nullptr));
    co_await until_sent(link, 2);
    link.feed_paused = true;    // c1 is in flight and still goes
    co_await sleep_for(200ms);  // the test: nothing after c1 while paused
    EXPECT_EQ(link.log, names({"c0", "c1"}));
    link.feed_paused = false;
    co_await job.wait();
  });
  EXPECT_FALSE(r.failure);
  EXPECT_EQ(link.log, names({"c0", "c1", "c2", "c3"}));
  EXPECT_EQ(r.progress, (std::vector<std::pair<std::size_t, std::size_t>>{{4, 16}, {8, 16}, {12, 16}, {16, 16}}));
}

TEST(RuidaJob, AbortDuringAChunkLetsItCompleteUnlessItWasTheLast) {
  for (int n : {3, 2}) {
    FakeLink link;
    JobResult r;
    bool abort = false;
    run_loop([&](auto ex) -> awaitable<void> {
      auto job = spawn(ex, stream(link, job_file(n), r, &abort));
      co_await until_sent(link, 2);
      abort = true;
      co_await job.wait();
    });
    EXPECT_EQ(link.log, names({"c0", "c1"}));
    EXPECT_EQ(r.progress.size(), 2u);
    EXPECT_EQ(bool(r.failure), n == 3) << n;
  }
}

TEST(RuidaJob, FailedChunkEndsTheJobWithTheTransportTextAndFreesTheLock) {
  FakeLink link;
  link.fail_on = 1;
  JobResult r;
  run_loop([&](auto) { return stream(link, job_file(3), r, nullptr); });
  expect_failure<Error>(r.failure, "link down");
  EXPECT_EQ(r.progress, (std::vector<std::pair<std::size_t, std::size_t>>{{4, 12}}));
  EXPECT_FALSE(link._lock.locked());
}

// What goes between the chunks when requests arrive while chunk c1 is in
// flight: the orders the fair lock guarantees. Pause and stop as their
// requests make them: the flag first, then the process command.
TEST(RuidaJob, TransfersOfOtherTasksGoBetweenChunks) {
  enum Request { key, pause, stop, question, command };
  const struct {
    Request request;
    std::vector<std::string> order;
    bool aborted;
  } cases[] = {
      {key, names({"c0", "c1", "down6", "c2", "up6", "c3", "c4"}), false},
      {pause, names({"c0", "c1", "pause"}), false},
      {stop, names({"c0", "c1", "stop"}), true},
      {question, names({"c0", "c1", "q", "r", "c2", "c3", "c4"}), false},
      {command, names({"c0", "c1", "resume", "c2", "c3", "c4"}), false},
  };
  for (const auto& c : cases) {
    FakeLink link;
    JobResult r;
    bool abort = false;
    run_loop([&](auto ex) -> awaitable<void> {
      auto job = spawn(ex, stream(link, job_file(5), r, &abort));
      co_await until_sent(link, 2);
      switch (c.request) {
        case key: co_await link.press_key(KEY_PAUSE); break;
        case pause:
          link.feed_paused = true;
          co_await link.send_process_command(PROCESS_PAUSE);
          co_await sleep_for(150ms);  // the test: the paused job sends nothing more
          EXPECT_FALSE(r.done);
          break;
        case stop:
          abort = true;
          link.feed_paused = false;
          co_await link.send_process_command(PROCESS_STOP);
          break;
        case question: {
          auto q = mem_x_question();
          co_await link.query(q);
          break;
        }
        case command: co_await link.send_command(PROCESS_RESUME); break;
      }
      if (c.request == pause) {
        EXPECT_EQ(link.log, c.order);
        link.feed_paused = false;
      }
      co_await job.wait();
    });
    if (c.request != pause) {
      EXPECT_EQ(link.log, c.order) << c.request;
    }
    EXPECT_EQ(bool(r.failure), c.aborted) << c.request;
  }
}

// Only a process command may go again when its answer does not come: a job
// chunk, a raw command (even one that holds D8 01), a key or a question sent
// twice would be executed twice.
TEST(RuidaLinkCommand, OnlyProcessCommandsAreSentAgainWhenUnanswered) {
  using Op = std::function<awaitable<void>(FakeLink&)>;
  const auto refused = Resend::when_refused, unanswered = Resend::also_when_unanswered;
  const struct {
    const char* name;
    Op op;
    std::vector<Resend> resends;
  } cases[] = {
      {"stop", [](FakeLink& l) { return l.send_process_command(PROCESS_STOP); }, {unanswered}},
      {"pause", [](FakeLink& l) { return l.send_process_command(PROCESS_PAUSE); }, {unanswered}},
      {"resume", [](FakeLink& l) { return l.send_process_command(PROCESS_RESUME); }, {unanswered}},
      {"raw stop", [](FakeLink& l) { return l.send_command(PROCESS_STOP); }, {refused}},
      {"key", [](FakeLink& l) { return l.press_key(KEY_STOP); }, {refused, refused}},
      {"position", [](FakeLink& l) -> awaitable<void> { co_await l.read_position(); }, {refused, refused}},
      {"job",
       [](FakeLink& l) -> awaitable<void> {
         JobResult r;
         co_await stream(l, job_file(2), r, nullptr);
       },
       {refused, refused}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    run_loop([&](auto) { return c.op(link); });
    EXPECT_EQ(link.resends, c.resends);
  }
}

TEST(RuidaJob, KeyPressWhilePausedGoesOutWhole) {
  FakeLink link;
  link.feed_paused = true;
  JobResult r;
  bool abort = false;
  run_loop([&](auto ex) -> awaitable<void> {
    auto job = spawn(ex, stream(link, job_file(2), r, &abort));
    auto polling = [&r] { return r.abort_checks > 0; };
    co_await wait_until(polling, std::chrono::seconds(5), "the job's first pause poll");
    co_await link.press_key(KEY_PAUSE);
    abort = true;
    co_await job.wait();
  });
  EXPECT_EQ(link.log, names({"down6", "up6"}));
  EXPECT_EQ(link.timeouts, (std::vector<Clock::duration>{DEFAULT_TIMEOUT, DEFAULT_TIMEOUT}));
}

TEST(RuidaJob, CancelledAtEachWaitPointLeavesTheLockFree) {
  // Cancelled in the pause sleep, while waiting for the lock, and in a transfer.
  for (int where : {0, 1, 2}) {
    FakeLink link;
    link.feed_paused = where == 0;
    JobResult r;
    const bool never = false;
    run_loop([&](auto ex) -> awaitable<void> {
      AsyncMutex::Guard held;
      if (where == 1) held = co_await link._lock.lock();
      auto job = spawn(ex, stream(link, job_file(3), r, &never));
      auto there = [&] {
        return where == 0 ? r.abort_checks > 0 : where == 1 ? link._lock.waiting() == 1 : link.log.size() == 1;
      };
      co_await wait_until(there, std::chrono::seconds(5), "the job at its wait point");
      job.cancel();
      co_await job.wait();
      held.unlock();
    });
    EXPECT_TRUE(is_cancellation(r.failure)) << where;
    EXPECT_EQ(link.log.size(), where == 2 ? 1u : 0u) << where;
    EXPECT_FALSE(link._lock.locked()) << where;
    EXPECT_EQ(link._lock.waiting(), 0u) << where;
  }
}

// A command's memory reads are answered after its acknowledgement: each
// reply is taken in the same exchange, none is left for the next one.
TEST(RuidaLinkCommand, RepliesToItsMemoryReadsAreTakenInTheSameExchange) {
  const Bytes x_read = B({0xDA, 0x00, 0x04, 0x21});
  const Bytes two_reads = B({0xDA, 0x00, 0x04, 0x21, 0xDA, 0x00, 0x04, 0x31});
  const Bytes reply = B({0xDA, 0x01, 0x04, 0x21, 0, 0, 0, 0, 0});
  const Bytes home = B({HOME_XY[0], HOME_XY[1]});
  const struct {
    const char* name;
    Bytes command;
    std::deque<Bytes> replies;
    std::vector<std::string> log;
  } cases[] = {
      {"no read", home, {}, names({"?"})},
      {"one read", x_read, {reply}, names({"q", "r"})},
      {"two reads", two_reads, {reply, reply}, names({"q", "r", "r"})},
      {"no reply in time", two_reads, {Bytes{}}, names({"q", "r"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.replies = c.replies;
    run_loop([&](auto ex) -> awaitable<void> {
      // A job chunk that asks for the lock meanwhile goes after the replies.
      JobResult r;
      auto sending = spawn(ex, link.send_command(c.command));
      co_await until_sent(link, 1);
      auto job = spawn(ex, stream(link, job_file(1), r, nullptr));
      co_await sending.wait();
      co_await job.wait();
    });
    auto expected = c.log;
    expected.push_back("c0");
    EXPECT_EQ(link.log, expected);
    std::vector<Clock::duration> timeouts{DEFAULT_TIMEOUT};
    timeouts.resize(c.log.size(), 400ms);  // each reply within the link's reply_timeout
    timeouts.push_back(CHUNK_TIMEOUT);
    EXPECT_EQ(link.timeouts, timeouts);
    EXPECT_TRUE(link.replies.empty());
    // Whatever comes, in the order of the reads.
    EXPECT_EQ(link.headers, std::vector<Bytes>(c.log.size() - 1));
  }
}

TEST(RuidaPosition, ReadsBothRegisters) {
  const Bytes x_reply = B({0xDA, 0x01, 0x04, 0x21, 0x00, 0x00, 0x07, 0x44, 0x40});
  const Bytes y_reply = B({0xDA, 0x01, 0x04, 0x31, 0x7F, 0x7F, 0x7F, 0x78, 0x18});
  const Bytes x_zero = B({0xDA, 0x01, 0x04, 0x21, 0, 0, 0, 0, 0});
  const Bytes y_zero = B({0xDA, 0x01, 0x04, 0x31, 0, 0, 0, 0, 0});
  const struct {
    std::deque<Bytes> replies;
    std::optional<std::pair<double, double>> position;
  } cases[] = {
      {{x_reply, y_reply}, std::pair(123.456, -1.0)},
      {{x_zero, y_zero}, std::pair(0.0, 0.0)},
      {{Bytes{}, y_reply}, std::nullopt},
      {{y_reply, x_reply}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeLink link;
    link.replies = c.replies;
    std::optional<RuidaPosition> got;
    run_loop([&](auto) -> awaitable<void> { got = co_await link.read_position(); });
    EXPECT_EQ(link.log, names({"q", "r", "q", "r"}));
    EXPECT_EQ(link.timeouts, (std::vector<Clock::duration>(4, 400ms)));
    // Each reply is the one to its own question.
    EXPECT_EQ(link.headers, (std::vector<Bytes>{B({0xDA, 0x01, 0x04, 0x21}), B({0xDA, 0x01, 0x04, 0x31})}));
    ASSERT_EQ(bool(got), bool(c.position));
    if (got) {
      EXPECT_EQ(std::pair(got->x, got->y), *c.position);
    }
  }
}

TEST(RuidaPosition, TransportFailureGivesNothingAndADebugLine) {
  FakeLink link;
  link.fail_on = 2;  // the Y question
  link.replies = {B({0xDA, 0x01, 0x04, 0x21, 0, 0, 0, 0, 0})};
  std::optional<RuidaPosition> got{RuidaPosition{1, 1}};
  log::set_threshold(log::Level::debug);
  log::flush();  // earlier records go out before the capture
  ::testing::internal::CaptureStderr();
  run_loop([&](auto) -> awaitable<void> { got = co_await link.read_position(); });
  log::flush();  // records are written by a thread of their own
  auto err = ::testing::internal::GetCapturedStderr();
  log::set_threshold(log::Level::info);
  EXPECT_FALSE(got);
  EXPECT_NE(err.find("DEBUG vantorel_bridge.ruida: Ruida position poll failed: link down"), std::string::npos) << err;
}
