// The operating-system parts for Linux and macOS.
#include "vantorel_bridge/platform.hpp"

#include <cerrno>
#include <system_error>

#if defined(__APPLE__)
#include <sys/random.h>
#include <unistd.h>
#else
#include <sys/random.h>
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

void own_port_exclusively(boost::asio::ip::tcp::acceptor& listener) {
  listener.set_option(boost::asio::socket_base::reuse_address(true));
}

void own_port_exclusively(boost::asio::ip::udp::socket&) {}

Console::Console(boost::asio::any_io_executor, std::function<void()>) {}
Console::~Console() = default;

}  // namespace vb
