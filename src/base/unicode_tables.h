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
// Every character from `first` to `last` whose distance from `first` is a
// multiple of `stride` maps to itself plus `delta`.
struct RuneRun {
  uint32_t first, last;
  int32_t delta;
  uint32_t stride;
};

// Printable characters (categories L, M, N, P, S and the ASCII space), sorted.
extern const RuneRange kPrintRanges[];
extern const size_t kPrintRangeCount;

// Simple lower-case mapping, sorted; characters not listed map to themselves.
extern const RuneRun kLowerRuns[];
extern const size_t kLowerRunCount;

// Simple case folding to the smallest character of each case orbit, sorted;
// characters not listed fold to themselves.
extern const RuneRun kFoldRuns[];
extern const size_t kFoldRunCount;

}  // namespace quorin::unicode

#endif  // QUORIN_BASE_UNICODE_TABLES_H_
