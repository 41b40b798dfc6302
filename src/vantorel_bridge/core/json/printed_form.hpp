// The printed form of a received value, as the bridge's texts show it
// ("unknown message 'x'"): whole, or in pieces for a value whose form may be
// larger than its message.
#pragma once
#include "vantorel_bridge/core/json/message.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace vb {

// The printed form: None, 'text', 12, 1.5, True, False, [1, 'a'], {'k': 1}.
std::string printed_form(const std::optional<Value>& v);

// The printed form in pieces, for a value whose form may be several times
// the size of its message ("1E15" prints as "1000000000000000.0"): each
// piece ends after a whole character, so each can be escaped on its own.
// Lives no longer than the value's message object, and like a view, fails
// once the message's text has changed.
class PrintedForm {
 public:
  explicit PrintedForm(const std::optional<Value>& v);
  // Appends to `out` until it holds `until` bytes (a few more at most) or the
  // form has ended; false once it has.
  bool next(std::string& out, std::size_t until);

 private:
  std::optional<Value> _value;        // checked at each piece
  const char* _p = nullptr;           // nothing: the form is None
  const char* _end = nullptr;         // the message's, not the value's
  std::size_t _depth = 0;             // of containers open in the form
  char _quote = 0;                    // inside a string: its quote
  const char* _digits_end = nullptr;  // inside an integer beyond 64 bits
  bool _done = false;
};

}  // namespace vb
