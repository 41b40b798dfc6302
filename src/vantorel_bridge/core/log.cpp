#include "vantorel_bridge/core/log.hpp"

#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/json/writer.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace vb::log {
namespace {

std::atomic<int> g_threshold{static_cast<int>(Level::info)};

// Room for about a thousand failure records: a burst of failed requests
// waits out a slow console whole, a console that has stopped reading costs
// no more than this.
constexpr std::size_t QUEUE_MAX_BYTES = 128 * 1024;

std::string dropped_note(std::uint64_t count) {
  return fmt::format("WARNING vantorel_bridge: {} log record{} dropped: the console did not keep up\n", count,
                     count == 1 ? "" : "s");
}

// The one thread that writes to standard error. It sleeps on a condition
// variable while there is nothing to write, and a write that blocks holds up
// no one but it. A write that fails means the console has gone (a pipe whose
// reader has ended): from then on records are dropped as they come, and the
// thread sleeps until the program's end.
class Writer {
 public:
  // Never destroyed: at the program's end its thread may still be blocked in
  // a write to a console that does not read, and must find the queue there.
  static Writer& instance() {
    static Writer* const writer = new Writer;
    return *writer;
  }

  void push(std::string record) {
    {
      std::unique_lock lock(_mutex);
      if (_gone) return;
      if (_finished) {
        lock.unlock();
        bool written = _write(record);
        lock.lock();
        if (!written) _console_gone();
        return;
      }
      if (_bytes + record.size() > QUEUE_MAX_BYTES) {
        ++_dropped;
        return;
      }
      _take_dropped();
      _bytes += record.size();
      _queue.push_back(std::move(record));
    }
    _work.notify_one();
  }

  void flush(std::chrono::milliseconds bound) {
    std::unique_lock lock(_mutex);
    _drained.wait_for(lock, bound, [&] { return _queue.empty() && !_dropped && !_writing; });
  }

  void finish(std::chrono::milliseconds bound) {
    std::unique_lock lock(_mutex);
    _finishing = true;
    _work.notify_one();
    // Blocked in a write, it stays behind and the program ends without it.
    if (!_drained.wait_for(lock, bound, [&] { return _finished; })) return;
    lock.unlock();
    _thread.join();
  }

 private:
  Writer() : _thread([this] { _run(); }) {}

  // Writes the whole text; false once the console has gone, which any
  // failure but an interrupted write says (a stop signal may come while the
  // write waits for a console that is slow to read).
  static bool _write(std::string_view text) {
    while (!text.empty()) {
      errno = 0;
      text.remove_prefix(std::fwrite(text.data(), 1, text.size(), stderr));
      if (text.empty()) break;
      if (errno != EINTR) return false;
      std::clearerr(stderr);
    }
    return std::fflush(stderr) == 0;
  }

  // Called under the lock, after a failed write: what waits is dropped, as
  // is all that comes later.
  void _console_gone() {
    _gone = true;
    _queue.clear();
    _bytes = 0;
    _dropped = 0;
  }

  // Called under the lock: the count of records lost so far goes out as a
  // record of its own, ahead of what is queued after them.
  void _take_dropped() {
    if (!_dropped) return;
    auto note = dropped_note(std::exchange(_dropped, 0));
    _bytes += note.size();
    _queue.push_back(std::move(note));
  }

  void _run() {
    std::unique_lock lock(_mutex);
    for (;;) {
      // Records lost while the last batch was written are told of now, not
      // only once another record comes.
      _work.wait(lock, [&] { return !_queue.empty() || _dropped || _finishing; });
      if (_queue.empty() && !_dropped) {
        _finished = true;
        _drained.notify_all();
        return;
      }
      _take_dropped();
      std::string batch;
      for (auto& record : _queue) batch += record;
      _queue.clear();
      _writing = true;
      lock.unlock();
      bool written = _write(batch);
      lock.lock();
      // Counted until written: what a blocked write holds counts against the bound.
      _bytes -= batch.size();
      _writing = false;
      if (!written) _console_gone();
      if (_queue.empty()) _drained.notify_all();
    }
  }

  std::mutex _mutex;
  std::condition_variable _work;
  std::condition_variable _drained;
  std::deque<std::string> _queue;
  std::size_t _bytes = 0;
  std::uint64_t _dropped = 0;
  bool _writing = false;
  bool _finishing = false;  // the program is ending: stop once all is written
  bool _finished = false;   // stopped: records are written where they are made
  bool _gone = false;       // a write failed: nothing is written any more
  std::thread _thread;      // last: it starts once the rest is ready
};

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

void write(Level level, std::string_view logger, std::string_view message, const std::exception_ptr& failure,
           Details details) {
  if (!enabled(level)) return;
  std::string out = fmt::format("{} {}: {}\n", level_name(level), logger, message);
  if (!details.context.empty()) out += fmt::format("  {}\n", details.context);
  if (failure) {
    out += fmt::format("  {}\n", shortened(*shared_failure_text(failure, TextFor::console)));
    if (auto where = failure_origin(failure); !where.empty()) out += fmt::format("  at {}\n", where);
  }
  if (!details.hint.empty()) out += fmt::format("  hint: {}\n", details.hint);
  Writer::instance().push(std::move(out));
}

std::string quoted(std::string_view name) {
  constexpr std::size_t SHOWN_MAX = 64;
  std::string text = "'";
  append_json_escaped(text, name.substr(0, whole_characters(name, SHOWN_MAX)));
  return text + (name.size() > SHOWN_MAX ? "'..." : "'");
}

void flush(std::chrono::milliseconds bound) { Writer::instance().flush(bound); }
void finish(std::chrono::milliseconds bound) { Writer::instance().finish(bound); }

}  // namespace vb::log
