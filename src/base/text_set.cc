/*
 * Keeps a set of distinct texts by open addressing with linear probing over a power-of-two slot
 * table, each slot holding a text's hash, length and offset into one buffer the texts are appended
 * to. Insert calls find, and doubles the table before the load passes three quarters.
 */
#include "base/text_set.h"

#include <functional>

namespace quorin {
namespace {

uint32_t hashOf(std::string_view s) {
  const size_t h = std::hash<std::string_view>()(s);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// Slots for `n` entries at a load of at most three quarters.
size_t slotsFor(size_t n) {
  size_t slots = 16;
  while (slots / 4 * 3 < n) slots *= 2;
  return slots;
}

}  // namespace

TextSet::TextSet(size_t expected)
    : slots_(slotsFor(expected), Slot{0, 0, kEmpty}) {}

size_t TextSet::find(std::string_view s, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  // The probe ends because the load never passes three quarters, so a free slot always exists.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.Offset == kEmpty) return i;
    if (slot.Hash == hash && slot.Size == s.size() &&
        std::string_view(text_).substr(slot.Offset, slot.Size) == s) {
      return i;
    }
  }
}

bool TextSet::Contains(std::string_view s) const {
  return slots_[find(s, hashOf(s))].Offset != kEmpty;
}

bool TextSet::Insert(std::string_view s) {
  const uint32_t hash = hashOf(s);
  size_t i = find(s, hash);
  if (slots_[i].Offset != kEmpty) return false;
  if (count_ + 1 > slots_.size() / 4 * 3) {
    grow();
    // Doubling moves every entry, so the free slot is found again.
    i = find(s, hash);
  }
  slots_[i] = Slot{hash, static_cast<uint32_t>(s.size()), text_.size()};
  text_.append(s);
  ++count_;
  return true;
}

void TextSet::grow() {
  std::vector<Slot> old(slots_.size() * 2, Slot{0, 0, kEmpty});
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.Offset == kEmpty) continue;
    size_t i = slot.Hash & mask;
    while (slots_[i].Offset != kEmpty) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

}  // namespace quorin
