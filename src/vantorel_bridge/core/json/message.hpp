// A received message, validated whole and then read where it lies through
// views of its values.
//
//   IncomingMessage m("{\"type\": \"open\", \"baud\": 9600}");
//   auto doc = m.parse();      // nothing when the text is not JSON
//   auto msg = doc->object();  // nothing when the value is not an object
//   auto backend = msg->member("backend");
//
// A view lives no longer than its message object. Once the message's text
// has moved, been emptied or been taken (prepare() growing it, reset(),
// release(), take_base64()), every view read from it before is stale: any
// read through one throws std::logic_error instead of reading freed memory.
#pragma once
#include "vantorel_bridge/core/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vb {

class IncomingMessage;
class Object;

namespace detail {
// Where a view's value lies: its first character and the end of its
// message's text (the value ends before it), and the message with the
// generation of its text that the value was read in.
struct Place {
  const char* begin;
  const char* end;
  IncomingMessage* message;
  std::uint64_t generation;
};
// Throws the failure of a read through a stale view.
[[noreturn]] void stale_view();
}  // namespace detail

// One JSON value of a message whose whole text is valid JSON: a view of its
// text, read only when asked.
class Value {
 public:
  enum class Kind { string, integer, fraction, boolean, null, array, object };
  // Made by the message and its objects.
  explicit Value(const detail::Place& place) : _place(place) {}
  Kind kind() const;
  bool is_string() const { return kind() == Kind::string; }
  bool is_integer() const { return kind() == Kind::integer; }
  bool is_object() const { return kind() == Kind::object; }
  // The value as an object, or nothing when it is none.
  std::optional<Object> object() const;
  // A string's characters with its escapes decoded; a lone surrogate escape
  // becomes its three-byte form, which json_string writes back as it came.
  std::string text() const;
  // The same characters appended to `out`.
  void append_text(std::string& out) const;
  // Whether a string's characters are `s`; reads no further than they agree.
  bool text_equals(std::string_view s) const;
  // A string's characters as text() gives them when they are at most `most`
  // bytes, else nothing; never holds more than `most` bytes of them.
  std::optional<std::string> text_within(std::size_t most) const;
  // The value's JSON text as it came.
  std::string_view json() const;
  // How many members an object has, or items an array.
  std::size_t size() const;
  // Where the value lies, for the reader's own parts (core/json/), checked:
  // throws std::logic_error when the view is stale. Every read goes through it.
  const detail::Place& place() const;

 private:
  detail::Place _place;
};

// A value known to be an object.
class Object {
 public:
  // Throws std::logic_error when `v` is not an object; Value::object() asks first.
  explicit Object(const Value& v);
  // The member `key` (the first one, when the key repeats), or nothing when
  // it is absent.
  std::optional<Value> member(std::string_view key) const;
  // How many members it has.
  std::size_t size() const { return _value.size(); }

 private:
  Value _value;
};

// The member `key` of `obj`; nothing when `obj` is nothing.
std::optional<Value> member(const std::optional<Object>& obj, std::string_view key);

// One received message: its text, in a buffer that grows by realloc, which
// moves a large block by remapping its pages instead of copying a job-sized
// message at every doubling.
class IncomingMessage {
 public:
  IncomingMessage() = default;
  explicit IncomingMessage(std::string_view text);
  IncomingMessage(const IncomingMessage&) = delete;
  IncomingMessage& operator=(const IncomingMessage&) = delete;
  ~IncomingMessage() { std::free(_data); }

  // Room for at least `n` more bytes at the end of the text.
  std::span<char> prepare(std::size_t n);
  void commit(std::size_t n);
  std::string_view text() const { return {_data, _size}; }
  // Empties the message and gives its memory back: an idle connection holds none.
  void reset();
  // The text's value, validated whole, or nothing when the text is not JSON
  // (RFC 8259 in UTF-8; any depth of nesting, numbers of any size and lone
  // surrogate escapes are JSON).
  std::optional<Value> parse();
  // Hands over the first `size` bytes of the buffer; the message is empty
  // afterwards.
  Buffer release(std::size_t size);
  // Decodes `string`, a string value of this message, as Base64 where it
  // lies, into the message's own buffer, and hands that over: the message is
  // empty afterwards, failure or not. The output, written from the buffer's
  // start, never overtakes what is still to be read, so a job costs no memory
  // beyond its message.
  Buffer take_base64(const Value& string);
  // Changes whenever the text moves, empties or is taken: the views' check.
  std::uint64_t generation() const { return _generation; }

 private:
  void _forget();
  char* _data = nullptr;
  std::size_t _size = 0;
  std::size_t _capacity = 0;
  std::uint64_t _generation = 0;
  std::vector<bool> _plain;  // per 64 KiB block: nothing but plain string characters
};

inline const detail::Place& Value::place() const {
  if (_place.generation != _place.message->generation()) [[unlikely]]
    detail::stale_view();
  return _place;
}

}  // namespace vb
