// The bridge's entry: serve until Ctrl+C (or a termination request, or the
// terminal closing), then close every device and stop.
#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/log.hpp"
#include "vantorel_bridge/core/platform.hpp"
#include "vantorel_bridge/server/failure_report.hpp"
#include "vantorel_bridge/server/listener.hpp"

#include <cstdio>

int main() {
  using namespace vb;
  ignore_broken_pipes();
  asio::io_context loop(1);
  auto server = spawn(loop.get_executor(), server::run_server());

  bool interrupted = false;
  asio::signal_set signals(loop);
  add_stop_signals(signals);
  signals.async_wait([&](error_code ec, int) {
    if (ec) return;
    interrupted = true;
    server.cancel();
  });
  // Windows: closing the console, Ctrl+Break, logoff and shutdown stop it alike.
  Console console(loop.get_executor(), [&] {
    interrupted = true;
    server.cancel();
  });
  // A server that ends by itself (a failed bind) must not leave the signal wait pending.
  auto watcher = [](Task server, asio::signal_set& signals) -> awaitable<void> {
    co_await server.wait();
    error_code ignored;
    signals.cancel(ignored);
  }(server, signals);
  asio::co_spawn(loop, std::move(watcher), asio::detached);

  loop.run();

  auto failure = server.failure();
  if (!(interrupted && is_cancellation(failure))) {
    log::SERVER.exception(fmt::format("cannot serve on ws://{}:{}", server::HOST, server::PORT), failure,
                          {{}, server::failure_hint(server::Device::listener, failure)});
    log::finish();
    console.keep_failure_readable();
    return 1;
  }
  log::finish();
  std::printf("\nBridge stopped.\n");
  std::fflush(stdout);
  return 0;
}
