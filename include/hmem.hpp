// hmem for C++: ownership and scoping helpers over the C interface in
// hmem.h. Header-only (C++20); every member calls the C functions and adds
// no behaviour of its own.
//
//   hmem::UniqueHandle  owns a handle and disposes of it on destruction;
//                       move-only.
//   hmem::ScopedLock    locks a handle for a scope and puts back the state it
//                       had (a handle locked before stays locked).
//   hmem::bytes(h)      the handle's data as std::span<std::byte>, read now.
//   hmem::HandleBytes   a view that reads *h and the size again on every
//                       access, so it stays right across calls that move or
//                       empty the block; a std::span taken from it does not.
#ifndef HMEM_HPP
#define HMEM_HPP

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "hmem.h"

namespace hmem {

// The handle's bytes as they are now: *h and its reported size. Re-take the
// span after any call that can move or purge the block.
inline std::span<std::byte> bytes(Handle h) noexcept {
  if (h == nullptr || *h == nullptr) return {};
  return {reinterpret_cast<std::byte*>(*h), HmGetHandleSize(h)};
}

class UniqueHandle {
 public:
  UniqueHandle() noexcept = default;
  // Takes ownership of h (which may be null).
  explicit UniqueHandle(Handle h) noexcept : h_(h) {}
  ~UniqueHandle() { reset(); }

  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  // A new handle of `size` bytes (HmNewHandle); empty on failure, with the
  // reason in the last-error cell.
  static UniqueHandle make(std::uint32_t size) noexcept { return UniqueHandle(HmNewHandle(size)); }
  static UniqueHandle makeClear(std::uint32_t size) noexcept {
    return UniqueHandle(HmNewHandleClear(size));
  }

  Handle get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != nullptr; }
  // Gives up ownership without disposing of the handle.
  Handle release() noexcept { return std::exchange(h_, nullptr); }
  // Disposes of the owned handle, then owns h.
  void reset(Handle h = nullptr) noexcept {
    Handle old = std::exchange(h_, h);
    if (old != nullptr) HmDisposeHandle(old);
  }

  std::uint32_t size() const noexcept { return HmGetHandleSize(h_); }
  // HmSetHandleSize: true on success. The block may move.
  bool resize(std::uint32_t size) noexcept { return HmSetHandleSize(h_, size) == 0; }
  std::span<std::byte> bytes() const noexcept { return hmem::bytes(h_); }

 private:
  Handle h_ = nullptr;
};

class ScopedLock {
 public:
  explicit ScopedLock(Handle h) noexcept : h_(h), wasLocked_(HmHGetState(h) != 0) { HmHLock(h); }
  explicit ScopedLock(const UniqueHandle& h) noexcept : ScopedLock(h.get()) {}
  ~ScopedLock() { HmHSetState(h_, wasLocked_ ? 1 : 0); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Handle h_;
  bool wasLocked_;
};

class HandleBytes {
 public:
  explicit HandleBytes(Handle h) noexcept : h_(h) {}
  explicit HandleBytes(const UniqueHandle& h) noexcept : h_(h.get()) {}

  // Each of these reads *h and the size at the moment of the call.
  std::span<std::byte> span() const noexcept { return hmem::bytes(h_); }
  std::size_t size() const noexcept { return HmGetHandleSize(h_); }
  bool empty() const noexcept { return span().empty(); }
  std::byte* data() const noexcept { return span().data(); }
  std::byte& operator[](std::size_t i) const noexcept { return span()[i]; }

 private:
  Handle h_;
};

}  // namespace hmem

#endif  // HMEM_HPP
