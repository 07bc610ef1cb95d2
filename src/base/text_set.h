// A set of texts for duplicate checks over many names (tens of thousands of
// tunnel ids or proxy names): open addressing over one table, the texts
// copied into one buffer. No allocation per entry, and freeing it is two
// frees, where a node-based set would allocate and free a node (and often a
// string) for each.
#ifndef QUORIN_BASE_TEXT_SET_H_
#define QUORIN_BASE_TEXT_SET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

class TextSet {
 public:
  // Sized for `expected` entries; more are fine, the table then grows.
  explicit TextSet(size_t expected = 0);

  bool Contains(std::string_view s) const;
  // Adds `s`; false when it was there already.
  bool Insert(std::string_view s);
  size_t size() const { return count_; }

 private:
  struct Slot {
    uint32_t Hash;
    uint32_t Size;
    size_t Offset;  // in text_; kEmpty for a free slot
  };
  static constexpr size_t kEmpty = static_cast<size_t>(-1);

  // The slot that holds `s`, or the free slot where it would go.
  size_t find(std::string_view s, uint32_t hash) const;
  void grow();

  std::vector<Slot> slots_;  // a power of two in number
  std::string text_;
  size_t count_ = 0;
};

}  // namespace quorin

#endif  // QUORIN_BASE_TEXT_SET_H_
