#include "vantorel_bridge/core/log.hpp"

#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/json.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace vb::log {
namespace {

std::atomic<int> g_threshold{static_cast<int>(Level::info)};
std::mutex g_write_mutex;

const char* level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
  }
  return "LOG";
}

// A failure's text as the log shows it: a few hundred bytes at most, so that
// a failure that shows a huge value (the browser gets it whole) neither
// floods the console nor is copied for it.
std::string shortened(std::string_view text) {
  constexpr std::size_t SHOWN_MAX = 300;
  if (text.size() <= SHOWN_MAX) return std::string(text);
  return fmt::format("{}... ({} bytes in all)", text.substr(0, whole_characters(text, SHOWN_MAX)), text.size());
}

}  // namespace

void set_threshold(Level level) { g_threshold = static_cast<int>(level); }
bool enabled(Level level) { return static_cast<int>(level) >= g_threshold; }

void write(Level level, std::string_view logger, std::string_view message,
           const std::exception_ptr& failure, std::string_view context) {
  if (!enabled(level)) return;
  std::string out = fmt::format("{} {}: {}\n", level_name(level), logger, message);
  if (!context.empty()) out += fmt::format("  {}\n", context);
  if (failure) {
    out += fmt::format("  {}: {}\n", failure_kind(failure), shortened(*shared_failure_text(failure)));
    if (auto where = failure_origin(failure); !where.empty())
      out += fmt::format("  at {}\n", where);
  }
  std::lock_guard lock(g_write_mutex);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vb::log
