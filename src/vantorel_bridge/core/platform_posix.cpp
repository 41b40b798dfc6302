// The operating-system parts for Linux and macOS.
#include "vantorel_bridge/core/platform.hpp"

#include <sys/random.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>

#if defined(__APPLE__)
#include <sys/syslimits.h>
#include <unistd.h>
#endif

namespace vb {

void secure_random(unsigned char* out, std::size_t size) {
#if defined(__APPLE__)
  for (std::size_t done = 0; done < size;) {
    std::size_t n = size - done < 256 ? size - done : 256;  // getentropy's limit
    if (getentropy(out + done, n) != 0) throw std::system_error(errno, std::generic_category(), "getentropy");
    done += n;
  }
#else
  for (std::size_t done = 0; done < size;) {
    ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<std::size_t>(n);
  }
#endif
}

std::size_t raise_descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return SIZE_MAX;
  rlim_t want = r.rlim_max;
#if defined(__APPLE__)
  // macOS refuses a soft limit above OPEN_MAX, whatever the hard limit says.
  if (want > OPEN_MAX) want = OPEN_MAX;
#endif
  if (r.rlim_cur < want) {
    rlimit raised = r;
    raised.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(r.rlim_cur);
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void add_stop_signals(boost::asio::signal_set& signals) {
  signals.add(SIGINT);
  signals.add(SIGTERM);
  signals.add(SIGHUP);
}

void prepare_fixed_port(boost::asio::ip::tcp::acceptor& listener) {
  listener.set_option(boost::asio::socket_base::reuse_address(true));
}

void prepare_fixed_port(boost::asio::ip::udp::socket&) {}

Console::Console(boost::asio::any_io_executor, std::function<void()>) {}
Console::~Console() = default;
void Console::keep_failure_readable() {}

}  // namespace vb
