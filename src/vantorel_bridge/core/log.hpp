// Process-wide logging: "LEVEL logger.name: message" on standard error,
// threshold INFO. A record may carry a failure, whose details follow it.
//
// Records never wait for the console: each is formatted where it is made and
// handed to a writer thread through a bounded queue. When the console does
// not keep up (a paused terminal, a pipe nobody reads, a selection in a
// Windows console), records beyond the bound are dropped, and the next line
// written says how many.
#pragma once
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

namespace vb::log {

enum class Level { debug = 10, info = 20, warning = 30, error = 40 };

// Records below the threshold are dropped; INFO unless changed (tests only).
void set_threshold(Level level);
bool enabled(Level level);

// What a failure's record says besides the failure: what was being done
// (the request, and the device it was for), and what the user can do about it.
struct Details {
  std::string_view context;
  std::string_view hint;
};

// Queues one record; the details and then `failure`, when given, follow it on
// lines of their own: the context as it is, the failure's text and where in
// the source it was raised, then the hint.
void write(Level level, std::string_view logger, std::string_view message, const std::exception_ptr& failure = nullptr,
           Details details = {});

// Waits until the records queued so far are written, at most `bound`: a
// console that is blocked must not hold up the program's end.
void flush(std::chrono::milliseconds bound = std::chrono::seconds(1));

// The program's end: flushes as above, then ends the writer thread when it is
// not blocked in a write, so that the program ends with its one thread (a
// thread left running keeps ThreadSanitizer's runtime a second longer at
// exit). Records after it are written where they are made.
void finish(std::chrono::milliseconds bound = std::chrono::seconds(1));

// A name (a port's path, a host) as records show it: between single quotes,
// escaped, and cut short, as it may have come from a browser at any size.
std::string quoted(std::string_view name);

class Logger {
 public:
  constexpr explicit Logger(std::string_view name) : _name(name) {}
  std::string_view name() const { return _name; }

  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const {
    _log(Level::debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const {
    _log(Level::info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) const {
    _log(Level::warning, f, std::forward<A>(a)...);
  }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const {
    _log(Level::error, f, std::forward<A>(a)...);
  }

  // An error record that carries the failure being handled, what was being
  // done (the request, say) and a hint.
  void exception(std::string_view message, const std::exception_ptr& failure, Details details = {}) const {
    write(Level::error, _name, message, failure, details);
  }

 private:
  template <class... A>
  void _log(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (enabled(level)) write(level, _name, fmt::format(f, std::forward<A>(a)...));
  }
  std::string_view _name;
};

inline constexpr Logger SERVER{"vantorel_bridge.server"};
inline constexpr Logger RUIDA{"vantorel_bridge.ruida"};
inline constexpr Logger JCZ{"vantorel_bridge.jcz"};
inline constexpr Logger SERIAL{"vantorel_bridge.serial_backend"};

}  // namespace vb::log
