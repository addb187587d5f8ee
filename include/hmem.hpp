/// @file hmem.hpp
/// @brief hmem for C++: ownership and scoping helpers over the C interface
/// in hmem.h.
///
/// Header-only (C++20); every member calls the C functions and adds no
/// behaviour of its own.
///
/// - hmem::UniqueHandle owns a handle and disposes of it on destruction;
///   move-only.
/// - hmem::ScopedLock locks a handle for a scope and puts back the state it
///   had (a handle locked before stays locked).
/// - hmem::bytes(h) is the handle's data as std::span<std::byte>, read now.
/// - hmem::HandleBytes is a view that reads `*h` and the size again on every
///   access, so it stays right across calls that move or empty the block; a
///   std::span taken from it does not.
#ifndef HMEM_HPP
#define HMEM_HPP

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "hmem.h"

/// @brief The C++ helpers over the C interface of hmem.h.
///
/// The C functions each have a page of their own: HmNewHandle(3) and the
/// others.
namespace hmem {

/// The handle's bytes as they are now: `*h` and its reported size. Re-take
/// the span after any call that can move or purge the block.
/// @param h a handle, or null.
/// @return the bytes; empty for a null or empty handle.
inline std::span<std::byte> bytes(Handle h) noexcept {
  if (h == nullptr || *h == nullptr) return {};
  return {reinterpret_cast<std::byte*>(*h), HmGetHandleSize(h)};
}

/// @brief Owns a handle and disposes of it (HmDisposeHandle()) on
/// destruction; move-only.
class UniqueHandle {
 public:
  /// Owns nothing.
  UniqueHandle() noexcept = default;
  /// Takes ownership of @p h.
  /// @param h a handle, or null.
  explicit UniqueHandle(Handle h) noexcept : h_(h) {}
  /// Disposes of the owned handle, if any.
  ~UniqueHandle() { reset(); }

  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  /// Takes over @p other's handle; @p other owns nothing afterwards.
  /// @param other the owner given up.
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  /// Disposes of the owned handle and takes over @p other's.
  /// @param other the owner given up.
  /// @return this owner.
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  /// A new handle of @p size bytes (HmNewHandle()); owns nothing on
  /// failure, with the reason in the last-error cell.
  /// @param size the block's size in bytes.
  /// @return the owner.
  static UniqueHandle make(std::uint32_t size) noexcept { return UniqueHandle(HmNewHandle(size)); }
  /// As make(), with every byte zero (HmNewHandleClear()).
  /// @param size the block's size in bytes.
  /// @return the owner.
  static UniqueHandle makeClear(std::uint32_t size) noexcept {
    return UniqueHandle(HmNewHandleClear(size));
  }

  /// @return the owned handle, or null.
  Handle get() const noexcept { return h_; }
  /// @return whether a handle is owned.
  explicit operator bool() const noexcept { return h_ != nullptr; }
  /// Gives up ownership without disposing of the handle.
  /// @return the handle, or null.
  Handle release() noexcept { return std::exchange(h_, nullptr); }
  /// Disposes of the owned handle, then owns @p h.
  /// @param h a handle, or null.
  void reset(Handle h = nullptr) noexcept {
    Handle old = std::exchange(h_, h);
    if (old != nullptr) HmDisposeHandle(old);
  }

  /// @return the handle's size (HmGetHandleSize()); 0 when nothing is owned.
  std::uint32_t size() const noexcept { return HmGetHandleSize(h_); }
  /// Resizes the handle (HmSetHandleSize()). The block may move.
  /// @param size the new size in bytes.
  /// @return true on success.
  bool resize(std::uint32_t size) noexcept { return HmSetHandleSize(h_, size) == 0; }
  /// @return the handle's bytes as they are now (hmem::bytes()).
  std::span<std::byte> bytes() const noexcept { return hmem::bytes(h_); }

 private:
  Handle h_ = nullptr;
};

/// @brief Locks a handle for a scope (HmHLock()) and puts back the state it
/// had: a handle locked before stays locked.
class ScopedLock {
 public:
  /// Locks @p h.
  /// @param h the handle.
  explicit ScopedLock(Handle h) noexcept : h_(h), wasLocked_(HmHGetState(h) != 0) { HmHLock(h); }
  /// Locks the handle @p h owns.
  /// @param h the owner.
  explicit ScopedLock(const UniqueHandle& h) noexcept : ScopedLock(h.get()) {}
  /// Puts back the locked state the handle had.
  ~ScopedLock() { HmHSetState(h_, wasLocked_ ? 1 : 0); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Handle h_;
  bool wasLocked_;
};

/// @brief A view of a handle's bytes that reads `*h` and the size again on
/// every access.
///
/// It stays right across calls that move or empty the block; a std::span
/// taken from it does not.
class HandleBytes {
 public:
  /// A view of @p h.
  /// @param h the handle.
  explicit HandleBytes(Handle h) noexcept : h_(h) {}
  /// A view of the handle @p h owns.
  /// @param h the owner.
  explicit HandleBytes(const UniqueHandle& h) noexcept : h_(h.get()) {}

  // Each of these reads *h and the size at the moment of the call.
  /// @return the bytes now (hmem::bytes()).
  std::span<std::byte> span() const noexcept { return hmem::bytes(h_); }
  /// @return the size now (HmGetHandleSize()).
  std::size_t size() const noexcept { return HmGetHandleSize(h_); }
  /// @return whether the handle has no bytes now.
  bool empty() const noexcept { return span().empty(); }
  /// @return `*h` now, or null.
  std::byte* data() const noexcept { return span().data(); }
  /// @param i a byte's offset, below size().
  /// @return the byte at @p i now.
  std::byte& operator[](std::size_t i) const noexcept { return span()[i]; }

 private:
  Handle h_;
};

}  // namespace hmem

#endif  // HMEM_HPP
