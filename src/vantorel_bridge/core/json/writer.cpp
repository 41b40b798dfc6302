#include "vantorel_bridge/core/json/writer.hpp"

#include "vantorel_bridge/core/json/detail.hpp"

#include <cmath>

namespace vb {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns U+FFFD for a broken one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

void append_u_escape(std::string& out, unsigned v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(v >> shift) & 0xF];
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_json_escaped(out, text);
  out += '"';
  return out;
}

void append_json_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // Copy the run of plain characters in one go.
      std::size_t j = i + 1;
      while (j < text.size()) {
        auto d = static_cast<unsigned char>(text[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(text.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: append_u_escape(out, c);
      }
      continue;
    }
    char32_t cp = next_code_point(text, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
}

std::size_t whole_characters(std::string_view text, std::size_t n) {
  if (n >= text.size()) return text.size();
  // A sequence is at most four bytes long: a longer run of continuation
  // bytes is no character, and is cut anywhere.
  for (std::size_t back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++back) --n;
  return n;
}

std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  return detail::float_repr(value);
}

OutgoingObject::OutgoingObject() : _buf("{") {}

void OutgoingObject::_key(std::string_view key) {
  if (!_empty) _buf += ", ";
  _empty = false;
  _buf += json_string(key);
  _buf += ": ";
}

OutgoingObject& OutgoingObject::text(std::string_view key, std::string_view value) {
  _key(key);
  _buf += json_string(value);
  return *this;
}

OutgoingObject& OutgoingObject::integer(std::string_view key, std::int64_t value) {
  _key(key);
  _buf += std::to_string(value);
  return *this;
}

OutgoingObject& OutgoingObject::number(std::string_view key, double value) {
  _key(key);
  _buf += json_number(value);
  return *this;
}

OutgoingObject& OutgoingObject::raw(std::string_view key, std::string_view json) {
  _key(key);
  _buf += json;
  return *this;
}

std::string OutgoingObject::str() const { return _buf + "}"; }

OutgoingObject outgoing(std::string_view type) { return std::move(OutgoingObject().text("type", type)); }

std::string json_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + "]";
}

}  // namespace vb
