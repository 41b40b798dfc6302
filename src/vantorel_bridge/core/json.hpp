// JSON as the bridge reads and writes it: the writer of the exact form the
// bridge sends, and a received message, validated whole and then read where
// it lies through views of its values.
//
//   std::string out = message("devices").raw("serial", ports).raw("usb", boards).str();
//   Message m("{\"type\": \"open\", \"baud\": 9600}");
//   auto msg = m.parse();  // nothing when the text is not JSON
//   auto backend = member(*msg, "backend");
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

// ---- Writing ----

// A JSON string literal: quotes, escapes, and every character outside ASCII
// as \u escapes (surrogate pairs above U+FFFF). Invalid UTF-8 becomes U+FFFD.
std::string json_string(std::string_view text);
// The characters of json_string(text) between its quotes, appended to `out`;
// `text` split between whole characters gives the same text piece by piece.
void append_json_escaped(std::string& out, std::string_view text);
// Where a piece of `text` of at most `n` bytes ends after a whole UTF-8
// character: up to three bytes sooner, never inside a valid sequence.
std::size_t whole_characters(std::string_view text, std::size_t n);
// Shortest form that reads back as the same double, always with a decimal
// point or exponent ("12.0", "0.1", "1e+16"); NaN and infinities as null.
std::string json_number(double value);

// One JSON object written member by member in insertion order, with ", "
// between members and ": " between key and value.
class JsonObject {
 public:
  JsonObject();
  JsonObject& text(std::string_view key, std::string_view value);
  JsonObject& integer(std::string_view key, std::int64_t value);
  JsonObject& number(std::string_view key, double value);
  // `json` must already be valid JSON (an array or object written here).
  JsonObject& raw(std::string_view key, std::string_view json);
  std::string str() const;

 private:
  void _key(std::string_view key);
  std::string _buf;
  bool _empty = true;
};

// A bridge message: an object whose first member is "type".
JsonObject message(std::string_view type);
// A JSON array of already-written JSON values, joined with ", ".
std::string json_array(const std::vector<std::string>& items);

// ---- Reading ----

class Message;

// One JSON value of a message whose whole text is valid JSON: a view of its
// text, read only when asked. It lives as long as its message's text.
class Value {
 public:
  enum class Kind { string, integer, fraction, boolean, null, array, object };
  Kind kind() const;
  bool is_string() const { return kind() == Kind::string; }
  bool is_integer() const { return kind() == Kind::integer; }
  bool is_object() const { return kind() == Kind::object; }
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

 private:
  friend class Message;
  friend std::optional<Value> member(const Value& obj, std::string_view key);
  friend Bytes base64_reading(const std::optional<Value>& v);
  friend Buffer base64_reading_in_place(const std::optional<Value>& v);
  Value(const char* begin, const char* end, Message* owner) : _begin(begin), _end(end), _owner(owner) {}
  const char* _begin;  // the value's first character
  const char* _end;    // the end of the message's text: the value ends before it
  Message* _owner;
};
// A Value that is an object.
using Object = Value;

// One received message: its text, in a buffer that grows by realloc, which
// moves a large block by remapping its pages instead of copying a job-sized
// message at every doubling.
class Message {
 public:
  Message() = default;
  explicit Message(std::string_view text);
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() { std::free(_data); }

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

 private:
  friend Buffer base64_reading_in_place(const std::optional<Value>& v);
  char* _data = nullptr;
  std::size_t _size = 0;
  std::size_t _capacity = 0;
  std::vector<bool> _plain;  // per 64 KiB block: nothing but plain string characters
};

// The member `key` of `obj` (the first one, when the key repeats), or nothing
// when it is absent.
std::optional<Value> member(const Object& obj, std::string_view key);
std::optional<Value> member(const std::optional<Object>& obj, std::string_view key);

}  // namespace vb
