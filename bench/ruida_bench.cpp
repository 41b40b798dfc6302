// The Ruida link through the whole bridge, side by side with this machine's
// floor, in one run:
//   Floor:      a minimal program sends the job's datagrams from port 40200
//               and waits for the one-byte answer to each;
//   Stream:     the bridge streams the same job, progress to the browser
//               included (a WebSocket client that reads every message);
//   BigJob:     a 64 MiB job in one message: time from the end of its send
//               to the first datagram, and the bridge's peak resident memory;
//   Message:    the bridge's peak resident memory for one paired message of
//               95 MiB in each pathological shape (a long array of zeros, an
//               unclosed nesting, a deep valid nesting, many members), from
//               a fresh process to its answer; and a 95 MiB "type" (a
//               string, an array) and "backend" (an object), which the
//               answer shows in full, and a 95 MiB serial "path" (a string,
//               an array) and Ruida "host", and a 95 MiB "baud" that fails
//               its reading;
//   Pause:      "ruida_pause" during a job against a controller that
//               acknowledges after 2 ms: job chunks between the chunk in
//               flight and the pause command (D8 02), and the time from that
//               chunk's acknowledgement to the command;
//   Stop:       "ruida_stop" during a job, same controller: the time from
//               the request to the stop command (D8 01) at the controller,
//               and the job chunks between the two.
// The simulator (tools/ruida_sim) acknowledges at once for the first three.
// Needs the fixed ports free: run it through bench/ruida_bench.sh, which
// builds a release tree and gives the run a network namespace of its own.
#include "vantorel_bridge/core/json/base64.hpp"
#include "vantorel_bridge/core/json/message.hpp"
#include "vantorel_bridge/ruida/codec.hpp"
#include "vantorel_bridge/ruida/link.hpp"

#include <benchmark/benchmark.h>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using vb::Bytes;
using Clock = std::chrono::steady_clock;

double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

std::string sibling(const char* env, const std::string& relative) {
  if (const char* v = std::getenv(env)) return v;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / relative).string();
}

// A child process with its standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;

  static Child start(const std::vector<std::string>& argv) {
    int to[2], from[2];
    if (::pipe(to) < 0 || ::pipe(from) < 0) throw std::runtime_error("pipe");
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[1]);
      ::close(from[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      _exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    c.in = ::fdopen(to[1], "w");
    c.out = ::fdopen(from[0], "r");
    return c;
  }
  std::string line() {
    char buf[65536];
    if (!std::fgets(buf, sizeof buf, out)) throw std::runtime_error("child ended");
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void say(const std::string& text) {
    std::fputs((text + "\n").c_str(), in);
    std::fflush(in);
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    std::fclose(in);
    std::fclose(out);
  }
};

std::size_t status_kib(pid_t pid, const char* field) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(field)) return std::stoul(line.substr(std::strlen(field) + 1));
  return 0;
}

// The simulator; its event lines (when not quiet) are gathered by a thread.
struct Simulator {
  Child child;
  std::thread reader;
  std::mutex m;
  std::vector<std::pair<double, std::string>> events;  // (t, raw hex)
  std::string stats_line;

  Simulator() {
    child = Child::start({sibling("VB_TOOLS", "tools") + "/ruida_sim", "udp", "--quiet"});
    if (!child.line().starts_with("ready udp")) throw std::runtime_error("simulator did not start");
    reader = std::thread([this] {
      try {
        for (;;) {
          auto l = child.line();
          std::lock_guard g(m);
          if (l.starts_with("{\"stats\"")) {
            stats_line = l;
            continue;
          }
          auto t = std::stod(l.substr(l.find("\"t\": ") + 5));
          auto raw = l.find("\"raw\": \"") + 8;
          events.emplace_back(t, l.substr(raw, l.find('"', raw) - raw));
        }
      } catch (...) {
      }
    });
  }
  ~Simulator() {
    child.stop();
    reader.join();
  }
  // The simulator's monotonic time of the first datagram since the last reset.
  double first_datagram() {
    for (;;) {
      {
        std::lock_guard g(m);
        stats_line.clear();
      }
      child.say("stats");
      std::string s;
      for (int i = 0; i < 1000 && s.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::lock_guard g(m);
        s = stats_line;
      }
      if (s.find("\"received\": 0,") == std::string::npos) return std::stod(s.substr(s.find("\"first_t\": ") + 11));
    }
  }
};

// The bridge with one paired browser connection.
struct Bridge {
  Child child;
  asio::io_context ctx;
  websocket::stream<tcp::socket> ws{ctx};
  beast::flat_buffer buf;

  Bridge() {
    child = Child::start({sibling("VB_BRIDGE", "vantorel-bridge")});
    std::string token;
    for (int i = 0; i < 6; ++i) {
      auto l = child.line();
      if (auto p = l.find("Pairing token:  "); p != std::string::npos) token = l.substr(p + 16);
    }
    for (int attempt = 0;; ++attempt) {
      boost::system::error_code ec;
      ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8722), ec);
      if (!ec) break;
      ws.next_layer().close();
      if (attempt > 500) throw std::runtime_error("bridge not listening");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ws.handshake("127.0.0.1:8722", "/");
    ws.read_message_max(0);
    send(R"({"type": "hello", "token": ")" + token + "\"}");
    expect("hello_ok");
    send(R"({"type": "open", "backend": "ruida", "host": "127.0.0.1"})");
    expect("opened");
  }
  ~Bridge() { child.stop(); }

  void send(const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
  }
  std::string read() {
    buf.clear();
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  }
  void expect(const std::string& type) {
    auto m = read();
    if (m.find("\"type\": \"" + type + "\"") == std::string::npos) throw std::runtime_error("unexpected " + m);
  }
  // Reads until the job has ended and its progress has reached `total`.
  void until_job_done(std::size_t total) {
    const std::string last = fmt::format("\"sent\": {}, \"total\": {}", total, total);
    bool done = false, all = false;
    while (!(done && all)) {
      auto m = read();
      if (m.find("ruida_job_done") != std::string::npos)
        done = true;
      else if (m.find(last) != std::string::npos)
        all = true;
      else if (m.find("ruida_progress") == std::string::npos)
        throw std::runtime_error("job ended with " + m);
    }
  }
};

// A raw command stream of about `size` bytes: opcodes with up to 29
// argument bytes each, like a cutting job's moves and cuts.
Bytes raw_job(std::size_t size) {
  std::mt19937 rng(42);
  Bytes out;
  out.reserve(size + 32);
  while (out.size() < size) {
    out.push_back(static_cast<std::uint8_t>(0x80 + rng() % 0x25));  // never A5, the key opcode
    for (unsigned n = rng() % 30; n; --n) out.push_back(static_cast<std::uint8_t>(rng() % 0x80));
  }
  return out;
}

std::string job_message(const Bytes& raw) {
  auto file = vb::ruida::swizzle(raw);
  return R"({"type": "ruida_send_job", "b64": ")" + vb::base64_encode(file) + "\"}";
}

constexpr std::size_t STREAM_JOB = 4 << 20;
Simulator* sim = nullptr;

// The minimal program: the same datagrams from port 40200, each waiting for
// its one-byte answer. Returns the seconds it took.
double floor_pass(const std::vector<Bytes>& datagrams) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{AF_INET, htons(40200), {htonl(INADDR_ANY)}, {}};
  sockaddr_in controller{AF_INET, htons(50200), {htonl(INADDR_LOOPBACK)}, {}};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) throw std::runtime_error("bind 40200");
  auto t0 = Clock::now();
  for (const auto& d : datagrams) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&controller), sizeof controller);
    std::uint8_t answer;
    ::recv(fd, &answer, 1, 0);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  return seconds;
}

std::uint64_t cpu_ticks(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

// Each iteration runs the floor and then the bridge on the same job, so that
// both see the machine in the same state.
void BM_StreamVsFloor(benchmark::State& state) {
  Bytes raw = raw_job(STREAM_JOB);
  std::vector<Bytes> datagrams;
  for (auto c : vb::ruida::chunk_at_command_boundaries(raw, vb::ruida::CHUNK)) datagrams.push_back(vb::ruida::frame(c));
  auto message = job_message(raw);
  Bridge bridge;
  double floor_s = 0, bridge_s = 0;
  std::uint64_t ticks = 0;
  for (auto _ : state) {
    bridge.send(R"({"type": "close"})");  // frees port 40200 for the floor
    bridge.expect("closed");
    floor_s += floor_pass(datagrams);
    bridge.send(R"({"type": "open", "backend": "ruida", "host": "127.0.0.1"})");
    bridge.expect("opened");
    sim->child.say("reset");
    bridge.send(message);
    // From the first datagram on: the job's decoding is the big job's figure.
    double first = sim->first_datagram();
    auto c0 = cpu_ticks(bridge.child.pid);
    bridge.until_job_done(raw.size());
    double end = now_s();
    ticks += cpu_ticks(bridge.child.pid) - c0;
    bridge_s += end - first;
  }
  double chunks = static_cast<double>(datagrams.size() * state.iterations());
  state.counters["floor_chunks_per_s"] = chunks / floor_s;
  state.counters["bridge_chunks_per_s"] = chunks / bridge_s;
  state.counters["of_floor"] = floor_s / bridge_s;

  state.counters["bridge_cpu_us_per_chunk"] = static_cast<double>(ticks) * 1e6 /
                                              static_cast<double>(::sysconf(_SC_CLK_TCK)) / chunks;
}

void BM_BigJob(benchmark::State& state) {
  constexpr std::size_t SIZE = 64 << 20;
  Bytes raw = raw_job(SIZE);
  raw.resize(SIZE);
  auto message = job_message(raw);
  for (auto _ : state) {
    Bridge bridge;  // a fresh process, so that its peak is this job's
    auto idle = static_cast<double>(status_kib(bridge.child.pid, "VmHWM:"));
    sim->child.say("reset");
    bridge.send(message);
    double sent = now_s();
    double first = sim->first_datagram();
    bridge.until_job_done(raw.size());
    auto peak = static_cast<double>(status_kib(bridge.child.pid, "VmHWM:"));
    state.SetIterationTime(first - sent);
    state.counters["first_datagram_ms"] = (first - sent) * 1e3;
    state.counters["peak_MiB"] = peak / 1024;
    state.counters["idle_MiB"] = idle / 1024;
    state.counters["peak_of_limit"] = (peak / 1024) / (2.0 * 64 + 32);
  }
}

// 95 MiB messages of the shapes that cost a whole-document parser most.
std::string pathological(const std::string& shape) {
  constexpr std::size_t SIZE = 95 << 20;
  const std::string type = R"("type": "bench_probe")";
  std::string m;
  m.reserve(SIZE + 64);
  if (shape == "zeros") {
    m = "{" + type + R"(, "pad": [0)";
    while (m.size() < SIZE) m += ",0";
    m += "]}";
  } else if (shape == "unclosed") {
    m.assign(SIZE, '[');
  } else if (shape == "typestring") {
    // Unknown names are answered with their printed form, which may be larger
    // than the message: "1E15" prints as "1000000000000000.0".
    m = R"({"type": ")" + std::string(SIZE - 12, 'a') + R"("})";
  } else if (shape == "path" || shape == "host") {
    m = shape == "path" ? R"({"type": "open", "backend": "serial", "path": "/dev/)"
                        : R"({"type": "open", "backend": "ruida", "host": ")";
    m += std::string(SIZE - m.size() - 2, 'a') + R"("})";
  } else if (shape == "patharray") {
    // A path that is not a string is its printed form, half as large again.
    m = R"({"type": "open", "backend": "serial", "path": [0)";
    while (m.size() < SIZE) m += ",0";
    m += "]}";
  } else if (shape == "baud") {
    m = R"({"type": "open", "backend": "serial", "path": "/dev/null", "baud": ")";
    m += std::string(SIZE - m.size() - 2, 'a') + R"("})";
  } else if (shape == "typearray") {
    m = R"({"type": [1E15)";
    while (m.size() < SIZE) m += ",1E15";
    m += "]}";
  } else if (shape == "backend") {
    m = R"({"type": "open", "backend": {)";
    for (std::size_t i = 0; m.size() < SIZE; ++i) m += fmt::format("\"m{}\": 0, ", i);
    m += R"("e": "\u00e9"}})";
  } else if (shape == "deep") {
    std::size_t depth = (SIZE - 40) / 2;
    m = "{" + type + R"(, "pad": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
  } else {
    m = "{";
    for (std::size_t i = 0; m.size() < SIZE; ++i) m += fmt::format("\"m{}\": 0, ", i);
    m += type + "}";
  }
  return m;
}

void BM_Message(benchmark::State& state, const std::string& shape) {
  auto message = pathological(shape);
  for (auto _ : state) {
    Bridge bridge;
    auto t0 = now_s();
    bridge.send(message);
    auto reply = bridge.read();
    state.SetIterationTime(now_s() - t0);
    auto peak = static_cast<double>(status_kib(bridge.child.pid, "VmHWM:"));
    state.counters["peak_MiB"] = peak / 1024;
    state.counters["peak_of_limit"] = (peak / 1024) / (2.0 * 95 + 32);
    state.SetLabel(reply.substr(0, 80));
  }
}

void BM_Pause(benchmark::State& state) {
  constexpr double ACK_DELAY = 0.002;
  sim->child.say(fmt::format("default ack@{}", ACK_DELAY));
  sim->child.say("quiet off");
  Bytes raw = raw_job(2 << 20);
  Bridge bridge;
  std::mt19937 rng(7);
  // The pause command, and the resume command that ends each round.
  const std::string pause = "d802", resume = "d803";
  int right_after = 0, one_later = 0, later = 0;
  std::vector<double> gaps_us, next_chunk_us;
  double race_us = 0;
  auto count = [](const std::string& raw) {
    std::lock_guard g(sim->m);
    return std::count_if(sim->events.begin(), sim->events.end(), [&](auto& e) { return e.second == raw; });
  };
  auto chunks_since_resume = [&] {
    std::lock_guard g(sim->m);
    auto last = std::find_if(sim->events.rbegin(), sim->events.rend(), [&](auto& e) { return e.second == resume; });
    return last - sim->events.rbegin();
  };
  // Sends the request and waits for its command at the controller.
  auto ask = [&](const char* request, const std::string& command) {
    auto before = count(command);
    bridge.send(request);
    while (count(command) == before) std::this_thread::sleep_for(std::chrono::microseconds(100));
  };
  for (auto _ : state) {
    {
      std::lock_guard g(sim->m);
      sim->events.clear();
    }
    bridge.send(job_message(raw));
    for (int n = 0; n < 20; ++n) {
      // Streaming again (a resumed job starts at its next pause poll), then at a random moment.
      while (n > 0 && chunks_since_resume() < 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::this_thread::sleep_for(std::chrono::microseconds(5000 + rng() % 20000));
      double requested = now_s();
      ask(R"({"type": "ruida_pause"})", pause);
      {
        std::lock_guard g(sim->m);
        auto& ev = sim->events;
        auto is_chunk = [&](auto& e) { return e.second != pause && e.second != resume; };
        auto command = std::find_if(ev.begin(), ev.end(),
                                    [&](auto& e) { return e.first > requested && e.second == pause; });
        // The chunk in flight: the first one not yet acknowledged when the request went out.
        auto in_flight = std::find_if(ev.begin(), command,
                                      [&](auto& e) { return is_chunk(e) && e.first + ACK_DELAY > requested; });
        if (in_flight == command) {
          ++right_after;  // requested between two chunks
        } else {
          auto between = std::count_if(std::next(in_flight), command, is_chunk);
          (between == 0 ? right_after : between == 1 ? one_later : later)++;
          if (between == 0) gaps_us.push_back((command->first - in_flight->first - ACK_DELAY) * 1e6);
          if (between == 1) race_us = std::max(race_us, (in_flight->first + ACK_DELAY - requested) * 1e6);
        }
      }
      ask(R"({"type": "ruida_resume"})", resume);
    }
    bridge.until_job_done(raw.size());
    // For comparison: from a chunk to the next one while streaming.
    std::lock_guard g(sim->m);
    auto& ev = sim->events;
    for (std::size_t i = 1; i < ev.size(); ++i)
      if (ev[i].second.size() > 6 && ev[i - 1].second.size() > 6)
        next_chunk_us.push_back((ev[i].first - ev[i - 1].first - ACK_DELAY) * 1e6);
  }
  sim->child.say("quiet on");
  sim->child.say("default ack");
  std::sort(gaps_us.begin(), gaps_us.end());
  state.counters["presses"] = right_after + one_later + later;
  state.counters["right_after_in_flight"] = right_after;
  state.counters["one_chunk_later"] = one_later;
  state.counters["later"] = later;
  // One later: the chunk in flight was acknowledged this soon after the
  // request went out, before the request had reached the bridge.
  if (one_later) state.counters["one_later_ack_after_request_us_max"] = race_us;
  if (!gaps_us.empty()) {
    state.counters["ack_to_pause_us_median"] = gaps_us[gaps_us.size() / 2];
    state.counters["ack_to_pause_us_max"] = gaps_us.back();
  }
  if (!next_chunk_us.empty()) {
    std::sort(next_chunk_us.begin(), next_chunk_us.end());
    state.counters["ack_to_next_chunk_us_median"] = next_chunk_us[next_chunk_us.size() / 2];
  }
}

void BM_Stop(benchmark::State& state) {
  constexpr double ACK_DELAY = 0.002;
  sim->child.say(fmt::format("default ack@{}", ACK_DELAY));
  sim->child.say("quiet off");
  const std::string stop = "d801";
  auto message = job_message(raw_job(2 << 20));
  Bridge bridge;
  std::mt19937 rng(11);
  std::vector<double> delays_ms;
  int chunks_between_max = 0;
  for (auto _ : state) {
    for (int n = 0; n < 20; ++n) {
      {
        std::lock_guard g(sim->m);
        sim->events.clear();
      }
      bridge.send(message);
      bridge.expect("ruida_progress");
      std::this_thread::sleep_for(std::chrono::microseconds(5000 + rng() % 20000));
      double requested = now_s();
      bridge.send(R"({"type": "ruida_stop"})");
      for (;;) {
        auto m = bridge.read();
        if (m.find("job aborted") != std::string::npos) break;
        if (m.find("ruida_progress") == std::string::npos) throw std::runtime_error("job ended with " + m);
      }
      for (;;) {
        {
          std::lock_guard g(sim->m);
          auto& ev = sim->events;
          auto at = std::find_if(ev.begin(), ev.end(), [&](auto& e) { return e.second == stop; });
          if (at != ev.end()) {
            delays_ms.push_back((at->first - requested) * 1e3);
            auto between = std::count_if(ev.begin(), at, [&](auto& e) { return e.first > requested; });
            chunks_between_max = std::max(chunks_between_max, static_cast<int>(between));
            break;
          }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
  }
  sim->child.say("quiet on");
  sim->child.say("default ack");
  std::sort(delays_ms.begin(), delays_ms.end());
  state.counters["stops"] = static_cast<double>(delays_ms.size());
  state.counters["request_to_stop_ms_median"] = delays_ms[delays_ms.size() / 2];
  state.counters["request_to_stop_ms_max"] = delays_ms.back();
  state.counters["chunks_between_max"] = chunks_between_max;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::RegisterBenchmark("Ruida/StreamVsFloor", BM_StreamVsFloor)
      ->Iterations(8)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Ruida/BigJob64MiB", BM_BigJob)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  for (const char* shape : {"zeros", "unclosed", "deep", "members", "typestring", "typearray", "backend", "path",
                            "patharray", "host", "baud"})
    benchmark::RegisterBenchmark(fmt::format("Message/{}95MiB", shape).c_str(), BM_Message, std::string(shape))
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Ruida/Pause", BM_Pause)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Ruida/Stop", BM_Stop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  Simulator simulator;
  sim = &simulator;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
