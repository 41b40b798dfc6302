// Failures carry a message text; that text is what the browser sees.
#pragma once
#include <boost/assert/source_location.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace vb {

// A failure of the bridge's own making ("serial not open", "bad token", ...).
// It remembers where it was raised, for the log. (Boost's location rather
// than std::source_location: libstdc++ 12 offers the latter only to GCC, not
// to the clang 14 that builds the fuzzers.) Its text is taken over, not
// copied, and copies of the failure share it: a reading's failure shows the
// value that failed, which may be as large as its message.
struct Error : std::exception {
  explicit Error(std::string what, boost::source_location where = BOOST_CURRENT_LOCATION)
      : where(where), _text(std::make_shared<const std::string>(std::move(what))) {}
  const char* what() const noexcept override { return _text->c_str(); }
  const std::shared_ptr<const std::string>& text() const noexcept { return _text; }
  // The console's wording, where the browser's says more than the console
  // should (advice for another platform, which a hint gives there instead).
  Error& on_console(std::string text) {
    _console_text = std::make_shared<const std::string>(std::move(text));
    return *this;
  }
  const std::shared_ptr<const std::string>& console_text() const noexcept {
    return _console_text ? _console_text : _text;
  }
  boost::source_location where;

 private:
  std::shared_ptr<const std::string> _text;
  std::shared_ptr<const std::string> _console_text;
};

// A failure the platform reported as an error code, raised by the bridge's
// own code; like Error it remembers where, as Asio's own throws do.
struct SystemError : boost::system::system_error {
  explicit SystemError(boost::system::error_code ec, boost::source_location where = BOOST_CURRENT_LOCATION)
      : boost::system::system_error(ec), where(where) {}
  boost::source_location where;
};

// A task that was given up ("aborted"); handled exactly like a cancellation.
struct Cancelled : std::runtime_error {
  explicit Cancelled(const std::string& what = "aborted") : std::runtime_error(what) {}
};

// True for our own Cancelled and for Asio's operation_aborted.
bool is_cancellation(const std::exception_ptr& e);

// The text a failure shows to the user: our own texts as they are, platform
// errors as the platform's message (without Boost's "[category:value]" tail).
std::string failure_text(const std::exception_ptr& e);
// The same text, shared with the failure when it is our own: a huge one is
// then held once, however many readers it has. The console's may be shorter.
enum class TextFor { browser, console };
std::shared_ptr<const std::string> shared_failure_text(const std::exception_ptr& e, TextFor reader = TextFor::browser);

// The failure's kind (a readable type name), for a test's report of a failure it
// did not expect; the console records show no type names.
std::string failure_kind(const std::exception_ptr& e);

// Where in this program's source the failure was raised, as the file's path
// in the source tree and the line ("serial/backend.cpp:59"); empty when it
// was raised elsewhere (inside a library) or does not know.
std::string failure_origin(const std::exception_ptr& e);

}  // namespace vb
