// The byte scanner behind the text writers and the JSON scanner: finds the
// end of a run of plain bytes, the printable ASCII that both copy as it is.
// Quoting and JSON strings spend most of their time here, so it reads
// sixteen bytes at a time with SSE2 (every x86-64 has it), then eight at a
// time in a 64-bit word.
#ifndef QUORIN_BASE_PLAIN_RUN_H_
#define QUORIN_BASE_PLAIN_RUN_H_

#include <bit>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace quorin {

// Plain: 0x20..0x7E but the double quote and the backslash.
constexpr bool IsPlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// The first byte at or after `p` that is not IsPlainAscii, or `end`.
inline const char* PlainRunEnd(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i escape = _mm_set1_epi8('\\');
  const __m128i del = _mm_set1_epi8(0x7F);
  // Compared as signed bytes, 0x80..0xFF are below 0x20 too.
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i found = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, escape)),
        _mm_or_si128(_mm_cmpeq_epi8(b, del), _mm_cmplt_epi8(b, space)));
    if (const int mask = _mm_movemask_epi8(found); mask != 0) {
      return p + std::countr_zero(static_cast<unsigned>(mask));
    }
    p += 16;
  }
#endif
  // The "has a zero byte" and "has a byte below n" word tests flag the first
  // such byte exactly (a false flag can only follow a true one), and in
  // memory order that is the lowest flagged byte.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto zero = [](uint64_t v) { return (v - kOnes) & ~v; };
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) {
      w = std::byteswap(w);
    }
    const uint64_t found =
        (zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\')) |
         zero(w ^ (kOnes * 0x7F)) | ((w - kOnes * 0x20) & ~w) | w) &
        kHigh;
    if (found != 0) return p + std::countr_zero(found) / 8;
    p += 8;
  }
  while (p != end && IsPlainAscii(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace quorin

#endif  // QUORIN_BASE_PLAIN_RUN_H_
