// Process-wide logging: "LEVEL logger.name: message" on standard error,
// threshold INFO. A record may carry a failure, whose details follow it.
#pragma once
#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>

namespace vb::log {

enum class Level { debug = 10, info = 20, warning = 30, error = 40 };

// Records below the threshold are dropped; INFO unless changed (tests only).
void set_threshold(Level level);
bool enabled(Level level);

// Writes one record; `context` and then `failure`, when given, follow it on
// lines of their own: the context as it is, the failure as its kind, text and
// origin.
void write(Level level, std::string_view logger, std::string_view message,
           const std::exception_ptr& failure = nullptr, std::string_view context = {});

class Logger {
 public:
  constexpr explicit Logger(std::string_view name) : _name(name) {}
  std::string_view name() const { return _name; }

  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const { _log(Level::debug, f, std::forward<A>(a)...); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const { _log(Level::info, f, std::forward<A>(a)...); }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) const { _log(Level::warning, f, std::forward<A>(a)...); }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const { _log(Level::error, f, std::forward<A>(a)...); }

  // An error record that carries the failure being handled, and what was
  // being done (the request, say).
  void exception(std::string_view message, const std::exception_ptr& failure,
                 std::string_view context = {}) const {
    write(Level::error, _name, message, failure, context);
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
