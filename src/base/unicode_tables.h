// Generated Unicode tables (unicode_tables.cc, from gen_unicode_tables.py).
// Internal to base: use the functions of text.h instead.
#ifndef QUORIN_BASE_UNICODE_TABLES_H_
#define QUORIN_BASE_UNICODE_TABLES_H_

#include <cstddef>
#include <cstdint>

namespace quorin::unicode {

struct RuneRange {
  uint32_t lo, hi;  // inclusive
};
struct RunePair {
  uint32_t from, to;
};

// Printable characters (categories L, M, N, P, S and the ASCII space), sorted.
extern const RuneRange kPrintRanges[];
extern const size_t kPrintRangeCount;

// Simple lower-case mapping, sorted by `from`; characters not listed map to
// themselves.
extern const RunePair kLowerPairs[];
extern const size_t kLowerPairCount;

}  // namespace quorin::unicode

#endif  // QUORIN_BASE_UNICODE_TABLES_H_
