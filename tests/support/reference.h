// The reference model that the model test and the fuzz harness check the
// library against: every live handle's bytes, size and flags and every
// pointer block's bytes, kept the plain way; the effect each operation has
// on them once the library's call succeeds; and the comparison of the model
// with what the library holds.
//
// Nothing here reports a failure itself: a check returns a Mismatch, empty
// when the library agrees, and each user reports it its own way (a test
// assertion, or an abort that a fuzzer sees as a crash).
#ifndef HMEM_TESTS_REFERENCE_H
#define HMEM_TESTS_REFERENCE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "handles/handles.h"
#include "hmem.h"
#include "hmem_compact.h"
#include "hmem_debug.h"
#include "store/store.h"
#include "support/diagnostics.h"

namespace hmem::testing::reference {

using Bytes = std::vector<unsigned char>;

// What the library does differently from the model; empty when it agrees.
using Mismatch = std::string;

inline std::ptrdiff_t at(std::size_t offset) {
  return static_cast<std::ptrdiff_t>(offset);
}

// ---- the content operations, on a handle's bytes --------------------------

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

// ---- the state kept per handle and pointer block -----------------------------

struct ModelHandle {
  Handle h = nullptr;
  Bytes bytes;  // stored contents; size() is the stored size
  bool locked = false;
  bool purgeable = false;
  bool resource = false;

  std::uint32_t stored() const { return static_cast<std::uint32_t>(bytes.size()); }
  // What HmGetHandleSize reports: a resource handle reports 10 bytes less
  // than it stores, and 0 when it stores fewer.
  std::uint32_t reported() const {
    const std::uint32_t n = stored();
    if (!resource || n == 0) return n;
    return n >= 10 ? n - 10 : 0;
  }
  // The bytes a copy or an append of this handle takes: its reported size.
  Bytes logical() const { return {bytes.begin(), bytes.begin() + at(reported())}; }
  // A purge may take its block: purgeable, unlocked and holding data.
  bool purgeableNow() const { return purgeable && !locked && !bytes.empty(); }
};

struct ModelPtr {
  Ptr p = nullptr;
  Bytes bytes;
};

// ---- the model ---------------------------------------------------------------

// Handles and pointer blocks are kept in the order they arrived, and one
// that leaves is replaced by the last: the fuzz harness picks them by index,
// so this order belongs to what an input means. A reference into the model
// lasts until the next call that adds or removes a handle or block
// (absorbPurges and terminated among them).
class Model {
 public:
  // -- handles

  std::size_t handleCount() const { return handles_.size(); }
  const std::vector<ModelHandle>& handles() const { return handles_; }
  ModelHandle& handleAt(std::size_t i) { return handles_[i]; }

  ModelHandle* find(Handle h) {
    for (ModelHandle& m : handles_) {
      if (m.h == h) return &m;
    }
    return nullptr;
  }
  const ModelHandle* find(Handle h) const {
    for (const ModelHandle& m : handles_) {
      if (m.h == h) return &m;
    }
    return nullptr;
  }

  ModelHandle& add(Handle h, Bytes bytes) {
    ModelHandle m;
    m.h = h;
    m.bytes = std::move(bytes);
    handles_.push_back(std::move(m));
    return handles_.back();
  }

  void remove(Handle h) {
    for (std::size_t i = 0; i < handles_.size(); ++i) {
      if (handles_[i].h == h) {
        removeAt(i);
        return;
      }
    }
  }

  void clear() {
    handles_.clear();
    ptrs_.clear();
  }

  // -- pointer blocks

  std::size_t ptrCount() const { return ptrs_.size(); }
  const std::vector<ModelPtr>& ptrs() const { return ptrs_; }
  ModelPtr& ptrAt(std::size_t i) { return ptrs_[i]; }
  ModelPtr& addPtr(Ptr p, Bytes bytes) {
    ModelPtr& m = ptrs_.emplace_back();
    m.p = p;
    m.bytes = std::move(bytes);
    return m;
  }
  void removePtrAt(std::size_t i) {
    ptrs_[i] = std::move(ptrs_.back());
    ptrs_.pop_back();
  }

  // -- fresh contents

  // n bytes of a pattern no earlier call of this model made, so a block
  // that overlaps another shows up as a mismatch.
  Bytes tagged(std::size_t n) {
    const std::uint32_t tag = nextTag_++;
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i) {
      v[i] =
          static_cast<unsigned char>((std::size_t{tag} * 0x9Du) ^ (i * std::size_t{7}) ^ (i >> 8));
    }
    return v;
  }

  // Writes fresh tagged bytes over [from, size) of both the block and the
  // model.
  void stamp(ModelHandle& m, std::size_t from) { stampBytes(*m.h, m.bytes, from); }
  void stamp(ModelPtr& m, std::size_t from) { stampBytes(m.p, m.bytes, from); }

  // -- the effect of each operation, after the library's call succeeded

  // A resize keeps the first bytes up to the smaller size; any growth gets
  // fresh bytes, written to the block as well.
  template <typename Block>
  void resized(Block& m, std::uint32_t n) {
    const std::size_t old = m.bytes.size();
    m.bytes.resize(n);
    stamp(m, old);
  }

  // HmEmptyHandle frees the block and unlocks the handle; the purgeable and
  // resource bits go with the block, so an already-empty handle only loses
  // its lock.
  static void emptied(ModelHandle& m) {
    if (!m.bytes.empty()) m.purgeable = m.resource = false;
    m.locked = false;
    m.bytes.clear();
  }

  // HmDisposeHandle frees the record; it leaves the model.
  Mismatch disposed(Handle h) {
    if (!isFree(h)) return "a disposed record is not free";
    remove(h);
    return {};
  }

  // A new handle's block is zero-filled when it lies in a heap zone (8,192
  // bytes or fewer) or was asked to be cleared.
  static Mismatch zeroFilled(Handle h, std::uint32_t n, bool clear) {
    if (n == 0 || (n > 8192 && !clear)) return {};
    for (std::uint32_t i = 0; i < n; ++i) {
      if ((*h)[i] != 0) return "not zero-filled: byte " + std::to_string(i);
    }
    return {};
  }

  // -- purges

  // The handles the next call keeps out of its purges: the handle it resizes
  // or appends to, and the source it reads afterwards.
  void keep(Handle a = nullptr, Handle b = nullptr) {
    kept_[0] = a;
    kept_[1] = b;
  }
  bool isKept(Handle h) const { return h == kept_[0] || h == kept_[1]; }

  // Reconciles the model with the purges the last call made. Only an
  // allocating call purges, and only what purgeableNow() allows, never a
  // kept handle: an emptied block leaves the handle empty, a released
  // resource handle leaves the model. `created` is the handle the call made:
  // its record may be that of a resource handle the same call released.
  Mismatch absorbPurges(bool allocating, Handle created = nullptr) {
    for (std::size_t i = 0; i < handles_.size();) {
      ModelHandle& m = handles_[i];
      if (isKept(m.h)) {
        // The call's own handles are never purged; the caller checks the rest.
        if (isFree(m.h)) return "a kept handle was released";
        ++i;
        continue;
      }
      const bool mayPurge = allocating && m.purgeableNow();
      if (m.h == created || isFree(m.h)) {
        if (!mayPurge || !m.resource) {
          return "a record was released without cause" + describe(m, allocating);
        }
        ++purged_;
        removeAt(i);
        continue;
      }
      if (*m.h == nullptr && !m.bytes.empty()) {
        if (!mayPurge) return "a block was purged without cause" + describe(m, allocating);
        ++purged_;
        m.bytes.clear();
      }
      ++i;
    }
    return {};
  }

  // MemoryTerminate purges every purgeable, unlocked handle with data:
  // a resource handle is released, any other emptied. Every handle left is
  // compared with the library.
  Mismatch terminated() {
    for (std::size_t i = 0; i < handles_.size();) {
      ModelHandle& m = handles_[i];
      if (m.purgeableNow()) {
        ++purged_;
        if (m.resource) {
          if (!isFree(m.h)) return "terminate kept a purgeable resource handle";
          removeAt(i);
          continue;
        }
        m.bytes.clear();
      }
      Mismatch wrong = compare(m);
      if (!wrong.empty()) return wrong;
      ++i;
    }
    return {};
  }

  // Blocks emptied and records released by the purges absorbed so far.
  std::uint64_t purged() const { return purged_; }

  // -- compaction

  // What a compaction is checked against: every handle's block before it,
  // and the store's figures.
  struct BeforeCompaction {
    std::vector<std::pair<Handle, Ptr>> blocks;
    HmStats stats;
  };

  BeforeCompaction beforeCompaction() const {
    BeforeCompaction before{{}, stats()};
    for (const ModelHandle& m : handles_) before.blocks.emplace_back(m.h, *m.h);
    return before;
  }

  // A compaction that gave back `given` bytes may have moved the blocks of
  // unlocked handles and nothing else: locked handles keep their blocks,
  // and with `everyUnlocked` (the scramble mode) every other one with data
  // has a new block, unless a move found nowhere to go. No zone was made,
  // `given` counts the zones destroyed, and every handle is as the model
  // says: nothing purged, no size, byte or flag changed.
  Mismatch compacted(const BeforeCompaction& before, std::uint32_t given,
                     bool everyUnlocked) const {
    const HmStats after = stats();
    if (after.zonesCreated != before.stats.zonesCreated) return "a compaction made a zone";
    if (after.zonesAlive > before.stats.zonesAlive) return "more zones after a compaction";
    const std::uint64_t bytes =
        (after.zonesDestroyed - before.stats.zonesDestroyed) * kHmCompactZoneBytes;
    if (given != std::min<std::uint64_t>(bytes, UINT32_MAX)) {
      return differs("bytes given back", given, bytes);
    }
    const bool stopped = after.failedPlacements != before.stats.failedPlacements;
    for (const auto& [h, data] : before.blocks) {
      const ModelHandle* m = find(h);
      if (m == nullptr || data == nullptr) continue;
      if (m->locked && *h != data) return "a compaction moved a locked handle";
      if (everyUnlocked && !stopped && !m->locked && *h == data) {
        return "with scramble on, a compaction left an unlocked handle in its block";
      }
    }
    return compareAll();
  }

  // -- the comparison with the library

  static bool isFree(Handle h) { return handles::recordOf(h)->zone == nullptr; }

  static Mismatch compare(const ModelHandle& m) {
    const std::uint32_t stored = m.stored();
    const store::HandleRecord& r = *handles::recordOf(m.h);
    if (store::loadSize(r) != stored) return differs("stored size", store::loadSize(r), stored);
    if (HmGetHandleSize(m.h) != m.reported()) {
      return differs("reported size", HmGetHandleSize(m.h), m.reported());
    }
    if ((*m.h == nullptr) != (stored == 0))
      return differs("emptiness", *m.h == nullptr, stored == 0);
    if (stored != 0 && std::memcmp(*m.h, m.bytes.data(), stored) != 0) return "contents differ";
    if (HmHGetState(m.h) != (m.locked ? 1 : 0)) {
      return differs("locked state", HmHGetState(m.h), m.locked ? 1 : 0);
    }
    const std::int32_t purgeable = m.purgeable && !m.locked ? 1 : 0;
    if (IsPurgeableHandle(m.h) != purgeable) {
      return differs("purgeable state", IsPurgeableHandle(m.h), purgeable);
    }
    const bool resource = (store::loadFlags(r) & store::kResource) != 0;
    if (resource != m.resource) return differs("resource bit", resource, m.resource);
    return {};
  }

  static Mismatch compare(const ModelPtr& m) {
    const std::size_t size = m.bytes.size();
    if (HmGetPtrSize(m.p) != size) return differs("pointer size", HmGetPtrSize(m.p), size);
    if (size != 0 && std::memcmp(m.p, m.bytes.data(), size) != 0) {
      return "pointer contents differ";
    }
    return {};
  }

  Mismatch compare(Handle h) const {
    const ModelHandle* m = find(h);
    return m != nullptr ? compare(*m) : "the handle is not in the model";
  }

  // Every handle, then every pointer block; the first that differs.
  Mismatch compareAll() const {
    for (std::size_t i = 0; i < handles_.size(); ++i) {
      Mismatch wrong = compare(handles_[i]);
      if (!wrong.empty()) return "handle " + std::to_string(i) + ": " + wrong;
    }
    for (std::size_t i = 0; i < ptrs_.size(); ++i) {
      Mismatch wrong = compare(ptrs_[i]);
      if (!wrong.empty()) return "pointer block " + std::to_string(i) + ": " + wrong;
    }
    return {};
  }

 private:
  std::vector<ModelHandle> handles_;
  std::vector<ModelPtr> ptrs_;
  Handle kept_[2] = {nullptr, nullptr};
  std::uint32_t nextTag_ = 1;
  std::uint64_t purged_ = 0;

  static HmStats stats() { return testing::stats(); }

  void removeAt(std::size_t i) {
    handles_[i] = std::move(handles_.back());
    handles_.pop_back();
  }

  void stampBytes(Ptr block, Bytes& bytes, std::size_t from) {
    if (from >= bytes.size()) return;
    const Bytes fresh = tagged(bytes.size() - from);
    std::copy(fresh.begin(), fresh.end(), bytes.begin() + at(from));
    std::memcpy(block + from, fresh.data(), fresh.size());
  }

  template <typename L, typename M>
  static Mismatch differs(const char* what, L library, M model) {
    return std::string(what) + " differs: library " + std::to_string(library) + ", model " +
           std::to_string(model);
  }

  static std::string describe(const ModelHandle& m, bool allocating) {
    return ": allocating " + std::to_string(allocating) + ", purgeable " +
           std::to_string(m.purgeable) + ", locked " + std::to_string(m.locked) + ", resource " +
           std::to_string(m.resource) + ", bytes " + std::to_string(m.bytes.size()) + ", flags " +
           std::to_string(store::loadFlags(*handles::recordOf(m.h)));
  }
};

}  // namespace hmem::testing::reference

#endif  // HMEM_TESTS_REFERENCE_H
