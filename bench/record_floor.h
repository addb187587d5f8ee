// The floor of W1: what any design that gives out handles as records costs
// over the C library, with nothing of zones. A block comes from calloc, and
// a record like the library's (master pointer, zone, stamp, size, links,
// flags) from 16 KiB pool blocks, reused last in, first out; the record is
// linked at the front of one doubly linked list, as a zone's handle list,
// and disposing checks the stamp, unlinks the record and frees the block.
// Single-threaded, with no lock: it is the floor, not a rival.
#ifndef HMEM_BENCH_RECORD_FLOOR_H
#define HMEM_BENCH_RECORD_FLOOR_H

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace hmem::bench {

class RecordFloor {
 public:
  struct Record {
    char* master;
    void* zone;
    std::uint32_t stamp;
    std::uint32_t size;
    Record* next;
    Record* prev;
    std::uint16_t flags;
  };

  RecordFloor() = default;
  RecordFloor(const RecordFloor&) = delete;
  RecordFloor& operator=(const RecordFloor&) = delete;
  ~RecordFloor() {
    for (void* b : blocks_) std::free(b);
  }

  Record* make(std::uint32_t n) {
    char* data = static_cast<char*>(std::calloc(1, n));
    if (data == nullptr) return nullptr;
    Record* r = free_;
    if (r == nullptr) {
      carve();
      r = free_;
    }
    free_ = r->next;
    r->master = data;
    r->zone = this;
    r->stamp = kStamp;
    r->size = n;
    r->flags = 0;
    r->prev = nullptr;
    r->next = list_;
    if (list_ != nullptr) list_->prev = r;
    list_ = r;
    return r;
  }

  void dispose(Record* r) {
    if (r == nullptr || r->stamp != kStamp) return;
    if (r->prev != nullptr) {
      r->prev->next = r->next;
    } else {
      list_ = r->next;
    }
    if (r->next != nullptr) r->next->prev = r->prev;
    std::free(r->master);
    r->master = nullptr;
    r->zone = nullptr;
    r->size = 0;
    r->next = free_;
    free_ = r;
  }

 private:
  static constexpr std::uint32_t kStamp = 0x31323334;
  static constexpr std::size_t kBlockBytes = 16384;

  void carve() {
    auto* records = static_cast<Record*>(std::malloc(kBlockBytes));
    blocks_.push_back(records);
    const std::size_t count = kBlockBytes / sizeof(Record);
    for (std::size_t i = 0; i < count; ++i)
      records[i].next = i + 1 < count ? &records[i + 1] : free_;
    free_ = records;
  }

  Record* free_ = nullptr;
  Record* list_ = nullptr;
  std::vector<void*> blocks_;
};

}  // namespace hmem::bench

#endif  // HMEM_BENCH_RECORD_FLOOR_H
