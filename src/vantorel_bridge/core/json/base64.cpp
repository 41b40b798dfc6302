#include "vantorel_bridge/core/json/base64.hpp"

#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/json/detail.hpp"

#include <array>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vb {

using namespace detail;

namespace {

// ---- Base64 tables ----

constexpr std::uint32_t BAD = 0x01000000;  // not a data character

struct Base64Tables {
  std::array<std::uint8_t, 256> value{};  // 0..63 data, 64 skip, 65 pad, 66 non-ASCII
  std::array<std::uint32_t, 256> d0{}, d1{}, d2{}, d3{};
  constexpr Base64Tables() {
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int c = 0; c < 256; ++c) {
      value[c] = c >= 0x80 ? 66 : 64;
      d0[c] = d1[c] = d2[c] = d3[c] = BAD;
    }
    value['='] = 65;
    for (std::uint32_t i = 0; i < 64; ++i) {
      auto c = static_cast<unsigned char>(alphabet[i]);
      value[c] = static_cast<std::uint8_t>(i);
      d0[c] = i << 18;
      d1[c] = i << 12;
      d2[c] = i << 6;
      d3[c] = i;
    }
  }
};
constexpr Base64Tables B64{};

// ---- The AVX2 kernel ----

#if defined(__x86_64__)
// Decodes whole blocks of 32 data characters into 24 bytes with AVX2 (the
// nibble-lookup method of Mula and Lemire), stopping before the first block
// that holds anything else. Returns the characters consumed; writes up to 8
// bytes past the last block's output, which the caller leaves room for.
__attribute__((target("avx2"))) std::size_t base64_decode_avx2(const unsigned char* s, std::size_t n, std::uint8_t* o) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                          0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                            -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pack_shuffle = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5,
                                                4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32, o += 24) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), mask_2f);
    __m256i lo = _mm256_shuffle_epi8(lut_lo, _mm256_and_si256(in, mask_2f));
    __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;  // a character outside the alphabet
    __m256i eq_2f = _mm256_cmpeq_epi8(in, mask_2f);
    __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
    __m256i values = _mm256_add_epi8(in, roll);
    __m256i merged = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    __m256i packed = _mm256_madd_epi16(merged, _mm256_set1_epi32(0x00011000));
    packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(packed, pack_shuffle), pack_lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), packed);
  }
  return i;
}
#endif

// ---- The decoder ----

// Standard Base64 fed piece by piece, characters outside the alphabet
// skipped. The output never overtakes the input: it may be written over text
// already fed, so a message can be decoded in place.
class Base64Decoder {
 public:
  // `out` has room for 3 bytes per 4 characters fed, plus 11.
  explicit Base64Decoder(std::uint8_t* out) : _o(out) {}

  void feed(const unsigned char* s, std::size_t n) {
    for (std::size_t i = 0; (i = _fast(s, n, i)) < n;) _step(s[i++]);
  }

  // Feeds the characters of the validated JSON string whose opening quote is
  // just before `p`, escapes decoded, in one pass: the fast paths stop at its
  // closing quote or a backslash as at any character outside the alphabet.
  void feed_json_string(const char* p, const char* end) {
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    const auto n = static_cast<std::size_t>(end - p);
    for (std::size_t i = 0;;) {
      i = _fast(s, n, i);
      if (s[i] == '"') return;
      if (s[i] != '\\') {
        _step(s[i++]);
        continue;
      }
      const char* q = p + i;
      char piece[4];
      std::size_t len = decode_escape(q, end, piece);
      for (std::size_t k = 0; k < len; ++k) _step(static_cast<unsigned char>(piece[k]));
      i = static_cast<std::size_t>(q - p);
    }
  }

  // Where the output ends; fails when the last group is incomplete.
  std::uint8_t* finish() const {
    if (_have || _pads) throw Error(_have == 1 && !_pads ? "Invalid base64-encoded string" : "Incorrect padding");
    return _o;
  }

 private:
  // One character, the slow way.
  void _step(unsigned char c) {
    std::uint8_t v = B64.value[c];
    if (v == 66) throw Error("string argument should contain only ASCII characters");
    if (v == 64) return;
    if (v == 65) {
      // Padding completes a group of two or three characters; stray '=' are ignored.
      if (_have >= 2 && _have + (++_pads) == 4) {
        if (_have == 2) {
          *_o++ = static_cast<std::uint8_t>(_acc >> 4);
        } else {
          *_o++ = static_cast<std::uint8_t>(_acc >> 10);
          *_o++ = static_cast<std::uint8_t>(_acc >> 2);
        }
        _acc = 0;
        _have = _pads = 0;
      }
      return;
    }
    if (_pads) throw Error("Incorrect padding");
    _acc = (_acc << 6) | v;
    if (++_have == 4) {
      _o[0] = static_cast<std::uint8_t>(_acc >> 16);
      _o[1] = static_cast<std::uint8_t>(_acc >> 8);
      _o[2] = static_cast<std::uint8_t>(_acc);
      _o += 3;
      _acc = 0;
      _have = 0;
    }
  }

  // Data characters from s[i] on a group boundary: in vector blocks, then
  // two groups at a time (every load before the one store, so nothing is
  // reloaded), then one. Returns where they end.
  std::size_t _fast(const unsigned char* s, std::size_t n, std::size_t i) {
    if (_have || _pads) return i;
    std::uint8_t* o = _o;
#if defined(__x86_64__)
    if (paths == Paths::avx2) {
      std::size_t used = base64_decode_avx2(s + i, n - i, o);
      i += used;
      o += used / 4 * 3;
    }
#endif
    while (i + 8 <= n) {
      const unsigned char* p = s + i;
      std::uint32_t a = B64.d0[p[0]] | B64.d1[p[1]] | B64.d2[p[2]] | B64.d3[p[3]];
      std::uint32_t b = B64.d0[p[4]] | B64.d1[p[5]] | B64.d2[p[6]] | B64.d3[p[7]];
      if ((a | b) & BAD) break;
      const std::uint8_t six[6] = {static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
                                   static_cast<std::uint8_t>(a),       static_cast<std::uint8_t>(b >> 16),
                                   static_cast<std::uint8_t>(b >> 8),  static_cast<std::uint8_t>(b)};
      std::memcpy(o, six, 6);
      o += 6;
      i += 8;
    }
    while (i + 4 <= n) {
      std::uint32_t x = B64.d0[s[i]] | B64.d1[s[i + 1]] | B64.d2[s[i + 2]] | B64.d3[s[i + 3]];
      if (x & BAD) break;
      o[0] = static_cast<std::uint8_t>(x >> 16);
      o[1] = static_cast<std::uint8_t>(x >> 8);
      o[2] = static_cast<std::uint8_t>(x);
      o += 3;
      i += 4;
    }
    _o = o;
    return i;
  }

  std::uint8_t* _o;
  std::uint32_t _acc = 0;  // data characters of the group being gathered
  int _have = 0;           // how many of them
  int _pads = 0;           // '=' seen at the end of that group
};

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out((size + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3, o += 4) {
    std::uint32_t x = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    o[0] = alphabet[x >> 18];
    o[1] = alphabet[(x >> 12) & 63];
    o[2] = alphabet[(x >> 6) & 63];
    o[3] = alphabet[x & 63];
  }
  if (std::size_t rest = size - i) {
    std::uint32_t x = data[i] << 16;
    if (rest == 2) x |= data[i + 1] << 8;
    o[0] = alphabet[x >> 18];
    o[1] = alphabet[(x >> 12) & 63];
    if (rest == 2) o[2] = alphabet[(x >> 6) & 63];
  }
  return out;
}

Bytes base64_decode(std::string_view text) {
  Bytes out(text.size() / 4 * 3 + 11);
  Base64Decoder decoder(out.data());
  decoder.feed(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  out.resize(static_cast<std::size_t>(decoder.finish() - out.data()));
  return out;
}

std::uint8_t* base64_decode_json_string(const char* p, const char* end, std::uint8_t* out) {
  Base64Decoder decoder(out);
  decoder.feed_json_string(p, end);
  return decoder.finish();
}

}  // namespace vb
