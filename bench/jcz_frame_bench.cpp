// Galvo framing timings on a board emulated with umockdev, through the real
// controller and libusb transport:
//   - one command round trip (write and read of its reply);
//   - one framing circuit (four corner moves and dwells), against its floor
//     of four times one round trip plus FRAME_CORNER_DWELL_S;
//   - how long a ping waits while framing runs.
// Run: build/<dir>/bench/jcz_frame_bench
#include "vantorel_bridge/jcz/controller.hpp"

#include "../tools/jcz_emulated_board.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

using namespace vb;
using namespace std::chrono_literals;
using vb::testing::EmulatedBoards;

namespace {

const jcz::Bounds BOX{-10, -5, 10, 5};

// Benchmark counters and iteration times are plain numbers of seconds.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `op` on `ctx` until it has ended; other tasks (the frame task) go on.
template <class T>
void run(asio::io_context& ctx, awaitable<T> op) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, auto&&...) {
    failure = e;
    done = true;
  });
  while (!done) {
    if (ctx.stopped()) ctx.restart();
    ctx.run_one();
  }
  if (failure) std::rethrow_exception(failure);
}

// The board, an opened controller and its loop, for one benchmark.
struct Rig {
  EmulatedBoards boards{1};
  asio::io_context ctx{1};
  std::shared_ptr<JczController> ctl = std::make_shared<JczController>();
  Rig() { run(ctx, ctl->open()); }
  ~Rig() { run(ctx, ctl->close()); }

  Clock::duration round_trip(int n = 50) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) run(ctx, ctl->command(jcz::GET_VERSION));
    return (Clock::now() - t0) / n;
  }
  std::size_t moves_to_first_corner() {
    std::size_t n = 0;
    for (auto& c : boards.commands()) n += c.words[0] == jcz::GOTO_XY && c.words[1] == 26810 && c.words[2] == 29789;
    return n;
  }
};

void BM_CommandRoundTrip(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    auto t0 = Clock::now();
    run(rig.ctx, rig.ctl->command(jcz::GET_VERSION));
    state.SetIterationTime(seconds(Clock::now() - t0));
  }
}
BENCHMARK(BM_CommandRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(500);

void BM_FramingCircuit(benchmark::State& state) {
  Rig rig;
  auto rtt = rig.round_trip();
  run(rig.ctx, rig.ctl->start_frame(BOX, 110.0));
  auto at_first_corner = [&](std::size_t n) {
    while (rig.moves_to_first_corner() < n) run(rig.ctx, sleep_for(500us));
    Clock::time_point t{};
    for (auto& c : rig.boards.commands())
      if (c.words[0] == jcz::GOTO_XY && c.words[1] == 26810 && c.words[2] == 29789) t = c.time;
    return t;
  };
  std::size_t circuit = 1;
  auto last = at_first_corner(circuit);
  Clock::duration longest{};
  for (auto _ : state) {
    auto t = at_first_corner(++circuit);
    state.SetIterationTime(seconds(t - last));
    longest = std::max(longest, t - last);
    last = t;
  }
  run(rig.ctx, rig.ctl->stop_frame());
  state.counters["round_trip_ms"] = seconds(rtt) * 1e3;
  state.counters["floor_ms"] = seconds(4 * (rtt + jcz::FRAME_CORNER_DWELL_S)) * 1e3;
  state.counters["longest_ms"] = seconds(longest) * 1e3;
}
BENCHMARK(BM_FramingCircuit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_PingDuringFraming(benchmark::State& state) {
  Rig rig;
  auto rtt = rig.round_trip();
  run(rig.ctx, rig.ctl->start_frame(BOX, 110.0));
  Clock::duration longest{};
  int i = 0;
  for (auto _ : state) {
    // Land the pings at spread-out points of the corner cycle.
    state.PauseTiming();
    run(rig.ctx, sleep_for(7ms * (i++ % 9)));
    state.ResumeTiming();
    auto t0 = Clock::now();
    run(rig.ctx, rig.ctl->ping());
    auto wait = Clock::now() - t0;
    state.SetIterationTime(seconds(wait));
    longest = std::max(longest, wait);
  }
  run(rig.ctx, rig.ctl->stop_frame());
  state.counters["round_trip_ms"] = seconds(rtt) * 1e3;
  // The ping's own two commands plus at most the corner move in flight.
  state.counters["bound_ms"] = seconds(3 * rtt) * 1e3;
  state.counters["longest_ms"] = seconds(longest) * 1e3;
}
BENCHMARK(BM_PingDuringFraming)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  // libusb only sees the emulated board through umockdev's preload library.
  vb::testing::reexec_under_umockdev(argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
