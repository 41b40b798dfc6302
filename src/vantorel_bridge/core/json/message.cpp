#include "vantorel_bridge/core/json/message.hpp"

#include "vantorel_bridge/core/json/base64.hpp"
#include "vantorel_bridge/core/json/detail.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace vb {

using namespace detail;

namespace {

// ---- JSON text ----
//
// A request is read where it lies in its message: the whole text is validated
// once (RFC 8259), and the few members a handler asks for are then found by
// walking the validated text again. simdjson's parsers need far more than
// the text itself for some shapes (stage 1 indexes 4 bytes per structural
// character, 380 MB for 95 MiB of "0,0,0"; the DOM adds 8 bytes per value
// and stops at 1024 levels of nesting) and refuse integers beyond 64 bits
// and lone surrogate escapes, which are JSON. The validator below needs one
// bit per level of nesting and nothing else; simdjson checks the UTF-8 of
// the strings that hold bytes outside ASCII.

// Which blocks of a message hold nothing but plain ASCII string characters,
// found while the message arrived (cache-hot, between two reads): the
// validation then skips them instead of reading a job's Base64 once more.
struct PlainBlocks {
  static constexpr std::size_t SIZE = 64 * 1024;
  const char* base = nullptr;
  const std::vector<bool>* plain = nullptr;
};

const char* plain_run_end(const char* p, const char* end, bool& high, const PlainBlocks* blocks) {
  if (!blocks) return scan_plain(p, end, high);
  for (;;) {
    auto b = static_cast<std::size_t>(p - blocks->base) / PlainBlocks::SIZE;
    if (b >= blocks->plain->size()) return scan_plain(p, end, high);
    const char* block_end = std::min(blocks->base + (b + 1) * PlainBlocks::SIZE, end);
    if (!(*blocks->plain)[b]) {
      p = scan_plain(p, block_end, high);
      if (p < block_end) return p;
    }
    p = block_end;
    if (p == end) return p;
  }
}

// Past the closing quote of the string whose opening quote is just before
// `p`, or nullptr when no valid string follows. Its UTF-8 is checked only
// when it holds bytes outside ASCII: nowhere else can they be valid.
const char* string_end(const char* p, const char* end, const PlainBlocks* blocks = nullptr) {
  const char* begin = p;
  bool high = false;
  for (;;) {
    p = plain_run_end(p, end, high, blocks);
    if (p == end) return nullptr;
    if (*p == '"') break;
    if (*p != '\\' || ++p == end) return nullptr;
    switch (*p) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': ++p; break;
      case 'u':
        if (end - p < 5 || !is_hex(p[1]) || !is_hex(p[2]) || !is_hex(p[3]) || !is_hex(p[4])) return nullptr;
        p += 5;
        break;
      default: return nullptr;
    }
  }
  if (high && !simdjson::validate_utf8(begin, static_cast<std::size_t>(p - begin))) return nullptr;
  return p + 1;
}

const char* literal_end(const char* p, const char* end) {
  for (std::string_view word : {"true", "false", "null"})
    if (static_cast<std::size_t>(end - p) >= word.size() && std::memcmp(p, word.data(), word.size()) == 0)
      return p + word.size();
  return nullptr;
}

// Past a scalar value at `p`, or nullptr when none is there.
const char* scalar_end(const char* p, const char* end, const PlainBlocks* blocks = nullptr) {
  if (*p == '"') return string_end(p + 1, end, blocks);
  if (*p == '-' || is_digit(*p)) return number_end(p, end);
  return literal_end(p, end);
}

// Past `"key":` at `p`, or nullptr.
const char* key_end(const char* p, const char* end, const PlainBlocks* blocks) {
  if (p == end || *p != '"' || !(p = string_end(p + 1, end, blocks))) return nullptr;
  p = skip_blanks(p, end);
  return p < end && *p == ':' ? p + 1 : nullptr;
}

// Whether [p, end) is one JSON value with blanks around it, at any depth:
// the open containers are kept one bit each (object or array).
bool valid_json(const char* p, const char* end, const PlainBlocks* blocks) {
  std::vector<std::uint64_t> objects;
  std::size_t depth = 0;
  for (;;) {
    // A value.
    p = skip_blanks(p, end);
    if (p == end) return false;
    if (*p == '{' || *p == '[') {
      bool object = *p == '{';
      p = skip_blanks(p + 1, end);
      if (p < end && *p == (object ? '}' : ']')) {
        ++p;
      } else {
        if (depth / 64 == objects.size()) objects.push_back(0);
        auto bit = std::uint64_t{1} << (depth % 64);
        auto& word = objects[depth / 64];
        word = object ? word | bit : word & ~bit;
        ++depth;
        if (object && !(p = key_end(p, end, blocks))) return false;
        continue;
      }
    } else if (!(p = scalar_end(p, end, blocks))) {
      return false;
    }
    // What follows a value: the ends of containers, then the next item.
    for (;;) {
      p = skip_blanks(p, end);
      if (depth == 0) return p == end;
      if (p == end) return false;
      bool object = (objects[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1;
      if (*p == (object ? '}' : ']')) {
        ++p;
        --depth;
        continue;
      }
      if (*p != ',') return false;
      ++p;
      if (object && !(p = key_end(skip_blanks(p, end), end, blocks))) return false;
      break;
    }
  }
}

// Past the value at `p` in validated text.
const char* value_end(const char* p, const char* end) {
  if (*p != '{' && *p != '[') return scalar_end(p, end);
  std::size_t depth = 0;
  for (;;) {
    switch (*p) {
      case '"': p = string_end(p + 1, end); continue;
      case '{':
      case '[': ++depth; break;
      case '}':
      case ']':
        if (--depth == 0) return p + 1;
        break;
      default: break;
    }
    ++p;
  }
}

bool string_equals(const char* p, const char* end, std::string_view want) {
  bool same = true;
  std::size_t at = 0;
  decode_string(p, end, [&](const char* s, std::size_t n) {
    same = n <= want.size() - at && std::memcmp(s, want.data() + at, n) == 0;
    at += n;
    return same;
  });
  return same && at == want.size();
}

// Calls `f(key, value)` for each member of the validated object at `p`,
// `key` just past its opening quote, until `f` returns true.
template <class F>
void each_member(const char* p, const char* end, F&& f) {
  p = skip_blanks(p + 1, end);
  if (*p == '}') return;
  for (;;) {
    const char* key = p + 1;
    p = skip_blanks(skip_blanks(string_end(key, end), end) + 1, end);
    if (f(key, p)) return;
    p = skip_blanks(value_end(p, end), end);
    if (*p == '}') return;
    p = skip_blanks(p + 1, end);
  }
}

}  // namespace

// ---- Reading ----

void detail::stale_view() { throw std::logic_error("a JSON value was read after its message had changed"); }

IncomingMessage::IncomingMessage(std::string_view text) {
  auto room = prepare(text.size());
  if (!text.empty()) std::memcpy(room.data(), text.data(), text.size());
  commit(text.size());
}

std::span<char> IncomingMessage::prepare(std::size_t n) {
  if (_capacity - _size < n) {
    std::size_t want = std::max(_capacity * 2, _size + n);
    void* p = std::realloc(_data, want);
    if (!p) throw std::bad_alloc();
    _data = static_cast<char*>(p);
    _capacity = want;
    ++_generation;
  }
  return {_data + _size, _capacity - _size};
}

void IncomingMessage::commit(std::size_t n) {
  _size += n;
  for (std::size_t done = _plain.size() * PlainBlocks::SIZE; done + PlainBlocks::SIZE <= _size;
       done += PlainBlocks::SIZE) {
    bool high = false;
    const char* block = _data + done;
    _plain.push_back(scan_plain(block, block + PlainBlocks::SIZE, high) == block + PlainBlocks::SIZE && !high);
  }
}

// Empty, its buffer freed or handed over.
void IncomingMessage::_forget() {
  _data = nullptr;
  _size = _capacity = 0;
  _plain.clear();
  ++_generation;
}

void IncomingMessage::reset() {
  std::free(_data);
  _forget();
}

std::optional<Value> IncomingMessage::parse() {
  const char* end = _data + _size;
  PlainBlocks blocks{_data, &_plain};
  if (_size == 0 || !valid_json(_data, end, &blocks)) return std::nullopt;
  return Value({skip_blanks(_data, end), end, this, _generation});
}

Buffer IncomingMessage::release(std::size_t size) {
  if (size == 0) {
    reset();
    return {};
  }
  // Shrinking gives the rest of a large block back to the system at once.
  void* p = std::realloc(_data, size);
  Buffer out(p ? p : _data, size);
  _forget();
  return out;
}

Buffer IncomingMessage::take_base64(const Value& string) {
  const auto& at = string.place();
  if (at.message != this || *at.begin != '"') throw std::logic_error("take_base64 needs a string of its message");
  // The string starts past the message's first byte and yields at most 3
  // bytes for 4 characters, so the output stays behind what is still to be
  // read. On a failure the message is emptied all the same.
  auto* out = reinterpret_cast<std::uint8_t*>(_data);
  std::uint8_t* out_end;
  try {
    out_end = base64_decode_json_string(at.begin + 1, at.end, out);
  } catch (...) {
    reset();
    throw;
  }
  return release(static_cast<std::size_t>(out_end - out));
}

Value::Kind Value::kind() const {
  const char* begin = place().begin;
  switch (*begin) {
    case '"': return Kind::string;
    case '{': return Kind::object;
    case '[': return Kind::array;
    case 't':
    case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    default: {
      bool whole = false;
      number_end(begin, _place.end, &whole);
      return whole ? Kind::integer : Kind::fraction;
    }
  }
}

std::optional<Object> Value::object() const {
  if (!is_object()) return std::nullopt;
  return Object(*this);
}

std::string Value::text() const {
  std::string out;
  append_text(out);
  return out;
}

void Value::append_text(std::string& out) const {
  // Reserved whole: the decoded text is never longer than its JSON, and
  // growing step by step would hold a huge one one and a half times over.
  out.reserve(out.size() + json().size() - 2);
  decode_string(_place.begin + 1, _place.end, [&](const char* s, std::size_t n) {
    out.append(s, n);
    return true;
  });
}

bool Value::text_equals(std::string_view s) const { return string_equals(place().begin + 1, _place.end, s); }

std::optional<std::string> Value::text_within(std::size_t most) const {
  std::string out;
  bool within = true;
  decode_string(place().begin + 1, _place.end, [&](const char* s, std::size_t n) {
    within = n <= most - out.size();
    if (within) out.append(s, n);
    return within;
  });
  if (!within) return std::nullopt;
  return out;
}

std::string_view Value::json() const {
  const char* begin = place().begin;
  return {begin, static_cast<std::size_t>(value_end(begin, _place.end) - begin)};
}

std::size_t Value::size() const {
  std::size_t n = 0;
  const auto& at = place();
  const char *begin = at.begin, *end = at.end;
  if (*begin == '{') {
    each_member(begin, end, [&](const char*, const char*) {
      ++n;
      return false;
    });
  } else if (*begin == '[') {
    const char* p = skip_blanks(begin + 1, end);
    while (*p != ']') {
      ++n;
      p = skip_blanks(value_end(p, end), end);
      if (*p == ',') p = skip_blanks(p + 1, end);
    }
  }
  return n;
}

Object::Object(const Value& v) : _value(v) {
  if (!v.is_object()) throw std::logic_error("not a JSON object");
}

std::optional<Value> Object::member(std::string_view key) const {
  std::optional<Value> found;
  const auto& at = _value.place();
  each_member(at.begin, at.end, [&](const char* k, const char* v) {
    if (!string_equals(k, at.end, key)) return false;
    found = Value({v, at.end, at.message, at.generation});
    return true;
  });
  return found;
}

std::optional<Value> member(const std::optional<Object>& obj, std::string_view key) {
  if (!obj) return std::nullopt;
  return obj->member(key);
}

}  // namespace vb
