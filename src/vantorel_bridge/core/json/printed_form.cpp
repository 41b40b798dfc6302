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

// The form reads on from the value's start and ends where the value does,
// by depth: finding the end first would be one more pass over a value that
// may take most of a 100 MiB message, when a failure shows 64 bytes of it.
PrintedForm::PrintedForm(const std::optional<Value>& v) : _value(v) {
  if (!v) return;
  const auto& at = v->place();
  _p = at.begin;
  _end = at.end;
}

// Token by token, resumable between any two (and within strings and long
// integers, at a character): any depth costs no stack, and a huge value is
// never held whole.
bool PrintedForm::next(std::string& out, std::size_t until) {
  if (_value) _value->place();
  if (!_p) {
    if (!_done) out += "None";
    _done = true;
    return false;
  }
  // A piece of a long run ends after whole UTF-8 characters; the run is
  // looked at no further than the piece reaches.
  auto piece_end = [&](const char* run_end) {
    std::string_view run(_p, static_cast<std::size_t>(run_end - _p));
    return _p + whole_characters(run, std::max<std::size_t>(until - out.size(), 4));
  };
  // Past a whole token: the form has ended if that closed the value.
  auto token_done = [&] { _done = _depth == 0; };
  while (!_done && out.size() < until) {
    if (_digits_end) {  // an integer beyond 64 bits: its digits as they came
      const char* e = piece_end(_digits_end);
      out.append(_p, e);
      if ((_p = e) == _digits_end) {
        _digits_end = nullptr;
        token_done();
      }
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
        token_done();
      } else {
        char piece[4];
        std::size_t n = decode_escape(q, _end, piece);
        append_quoted_body(out, {piece, n}, _quote);
        _p = q;
      }
      continue;
    }
    if ((_p = skip_blanks(_p, _end)) == _end) {  // not in validated text, which holds the whole value
      _done = true;
      break;
    }
    switch (*_p) {
      case '{':
      case '[':
        ++_depth;
        out += *_p++;
        break;
      case '}':
      case ']':
        --_depth;
        out += *_p++;
        token_done();
        break;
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
        token_done();
        break;
      case 'f':
        out += "False";
        _p += 5;
        token_done();
        break;
      case 'n':
        out += "None";
        _p += 4;
        token_done();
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
        token_done();
      }
    }
  }
  return !_done;
}

}  // namespace vb
