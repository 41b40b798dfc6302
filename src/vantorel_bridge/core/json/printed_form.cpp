#include "vantorel_bridge/core/json/printed_form.hpp"

#include "vantorel_bridge/core/json/detail.hpp"
#include "vantorel_bridge/core/json/writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vb {

using namespace detail;

namespace {

char repr_quote(bool has_single, bool has_double) { return has_single && !has_double ? '"' : '\''; }

// The characters of a string between quotes `q`, escaped as repr does.
void append_quoted_body(std::string& out, std::string_view s, char q) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == q || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
}

std::string integer_repr(std::string_view digits) {
  auto n = integer_of(digits);
  return n.is_signed ? std::to_string(n.i) : std::to_string(n.u);
}

}  // namespace

std::string printed_form(const std::optional<Value>& v) {
  std::string out;
  PrintedForm(v).next(out, std::string::npos);
  return out;
}

PrintedForm::PrintedForm(const std::optional<Value>& v) : _value(v) {
  if (!v) return;
  auto json = v->json();
  _p = json.data();
  _end = json.data() + json.size();
}

// Token by token, resumable between any two (and within strings and long
// integers, at a character): any depth costs no stack, and a huge value is
// never held whole.
bool PrintedForm::next(std::string& out, std::size_t until) {
  if (_value) _value->place();
  if (!_p) {
    if (!_none_done) out += "None";
    _none_done = true;
    return false;
  }
  // A piece of a long run ends after whole UTF-8 characters; the run is
  // looked at no further than the piece reaches.
  auto piece_end = [&](const char* run_end) {
    std::string_view run(_p, static_cast<std::size_t>(run_end - _p));
    return _p + whole_characters(run, std::max<std::size_t>(until - out.size(), 4));
  };
  while (out.size() < until) {
    if (_digits_end) {  // an integer beyond 64 bits: its digits as they came
      const char* e = piece_end(_digits_end);
      out.append(_p, e);
      if ((_p = e) == _digits_end) _digits_end = nullptr;
      continue;
    }
    if (_quote) {  // inside a string
      bool high = false;
      const char* q = scan_plain(_p, piece_end(_end), high);
      if (q > _p) {
        append_quoted_body(out, {_p, static_cast<std::size_t>(q - _p)}, _quote);
        _p = q;
      } else if (*q == '"') {
        out += std::exchange(_quote, 0);
        _p = q + 1;
      } else {
        char piece[4];
        std::size_t n = decode_escape(q, _end, piece);
        append_quoted_body(out, {piece, n}, _quote);
        _p = q;
      }
      continue;
    }
    if ((_p = skip_blanks(_p, _end)) == _end) return false;
    switch (*_p) {
      case '{':
      case '[':
      case '}':
      case ']': out += *_p++; break;
      case ',':
        out += ", ";
        ++_p;
        break;
      case ':':
        out += ": ";
        ++_p;
        break;
      case '"': {
        bool single = false, dbl = false;
        decode_string(_p + 1, _end, [&](const char* s, std::size_t n) {
          single = single || std::memchr(s, '\'', n);
          dbl = dbl || std::memchr(s, '"', n);
          return !(single && dbl);
        });
        _quote = repr_quote(single, dbl);
        out += _quote;
        ++_p;
        break;
      }
      case 't':
        out += "True";
        _p += 4;
        break;
      case 'f':
        out += "False";
        _p += 5;
        break;
      case 'n':
        out += "None";
        _p += 4;
        break;
      default: {
        bool whole = false;
        const char* e = number_end(_p, _end, &whole);
        std::string_view text(_p, static_cast<std::size_t>(e - _p));
        if (whole && !integer_of(text).fits) {
          _digits_end = e;
          continue;
        }
        out += whole ? integer_repr(text) : float_repr(double_of(text));
        _p = e;
      }
    }
  }
  return _quote || _digits_end || skip_blanks(_p, _end) < _end;
}

}  // namespace vb
