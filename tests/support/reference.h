// What the content operations do to a handle's bytes, written the plain
// way, for the models that check the library against them: the model test
// and the fuzz harness apply these to their copy of a handle's bytes after
// the library's operation succeeds.
#ifndef HMEM_TESTS_REFERENCE_H
#define HMEM_TESTS_REFERENCE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hmem::testing::reference {

using Bytes = std::vector<unsigned char>;

inline std::ptrdiff_t at(std::size_t offset) {
  return static_cast<std::ptrdiff_t>(offset);
}

// An append: the handle keeps its first `kept` bytes (its logical size) and
// gains `tail` after them.
inline void append(Bytes& bytes, std::size_t kept, const Bytes& tail) {
  bytes.resize(kept + tail.size());
  std::copy(tail.begin(), tail.end(), bytes.begin() + at(kept));
}

// An item insert into `count` whole items: before item `index`, or after the
// last for -1 or an index past the end. Bytes beyond the last whole item
// are overwritten.
inline void insertItem(Bytes& bytes, std::size_t count, std::int32_t index, const Bytes& item) {
  const std::size_t size = item.size();
  const std::size_t slot = index < 0 || static_cast<std::size_t>(index) > count
                               ? count
                               : static_cast<std::size_t>(index);
  bytes.resize((count + 1) * size);
  std::copy_backward(bytes.begin() + at(slot * size), bytes.begin() + at(count * size),
                     bytes.begin() + at((count + 1) * size));
  std::copy(item.begin(), item.end(), bytes.begin() + at(slot * size));
}

// An item delete from `count` (at least 1) items of `size` bytes: item
// `index`, or the last one for an index at or past it.
inline void deleteItem(Bytes& bytes, std::size_t count, std::int32_t index, std::size_t size) {
  const std::size_t slot = std::min(static_cast<std::size_t>(index), count - 1);
  std::copy(bytes.begin() + at((slot + 1) * size), bytes.begin() + at(count * size),
            bytes.begin() + at(slot * size));
  bytes.resize((count - 1) * size);
}

}  // namespace hmem::testing::reference

#endif  // HMEM_TESTS_REFERENCE_H
