// What differs between operating systems, in one place.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <cstddef>
#include <functional>

namespace vb {

// Raises the process's limit of open descriptors to the most the system
// allows it, and returns the limit (SIZE_MAX where there is none). Every
// connection holds one descriptor.
std::size_t raise_descriptor_limit();

// A console that goes away (a `tee` ended by Ctrl+C before the bridge, a
// `less` quit) is no reason to stop: from this call on, a write to a pipe
// whose reader has ended fails with EPIPE, as every other failed write does,
// instead of ending the process. POSIX: SIGPIPE ignored; Windows has no such
// signal. Called first thing in main().
void ignore_broken_pipes();

// Adds the signals that stop the bridge: Ctrl+C and a termination request
// everywhere, and on POSIX the closing of its terminal (SIGHUP).
void add_stop_signals(boost::asio::signal_set& signals);

// Fills `out` from the operating system's cryptographically secure source.
void secure_random(unsigned char* out, std::size_t size);

// Readies an opened, not yet bound socket for the fixed port it binds next
// (the listener's, the Ruida link's), so that while we hold the port no
// other program takes it, not even a second bridge or another program's
// Ruida link that asks for address reuse.
// - POSIX: the listener gets SO_REUSEADDR, so that a restart binds at once
//   over the previous run's connections lingering in TIME_WAIT; Linux
//   refuses a second bind of a port that is listened on all the same. The
//   UDP socket gets nothing: without reuse a second bind of its port fails.
// - Windows: SO_EXCLUSIVEADDRUSE on both, since Windows lets any socket with
//   SO_REUSEADDR take a port in use unless its owner asks for it alone.
void prepare_fixed_port(boost::asio::ip::tcp::acceptor& listener);
void prepare_fixed_port(boost::asio::ip::udp::socket& socket);

// The console the bridge runs in, for as long as main() runs. On Windows:
// output in UTF-8, and the console's close, Ctrl+Break, logoff and shutdown
// run `stop` on the loop as Ctrl+C does. The system ends the process as soon
// as the handler of such an event returns, so the handler waits until this
// object is destroyed (after "Bridge stopped."), at most CONSOLE_GRACE, which
// is within the five seconds Windows allows. Elsewhere signals do all that.
// Also on Windows, when standard input is a console: QuickEdit goes off,
// because while a mouse selection is active every write to the console
// blocks, and with it the event loop and every device. The user's console
// modes come back when this object is destroyed. And the bridge holds a
// named mutex until the process ends, by which the installer sees that it
// runs.
inline constexpr std::chrono::milliseconds CONSOLE_GRACE{4500};
class Console {
 public:
  Console(boost::asio::any_io_executor loop, std::function<void()> stop);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // After a failure that ends the bridge: on Windows, when the console window
  // was made for the bridge alone (started by a double-click), says "Press
  // Enter to close this window." and waits for Enter, so that the failure
  // stays readable; the user's console modes are back by then, and closing
  // the window ends the wait. Never waits when standard input is no console
  // or the console is shared with the shell that started the bridge, nor on
  // POSIX, where a terminal outlives its programs.
  void keep_failure_readable();
};

}  // namespace vb
