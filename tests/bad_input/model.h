// The model every bad-input row starts from: live handles and pointer
// blocks of known bytes, sizes and flags, and the snapshots that show a row
// left each of them as it was.
#ifndef HMEM_TESTS_BAD_INPUT_MODEL_H
#define HMEM_TESTS_BAD_INPUT_MODEL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bad_input/rows.h"

namespace hmem::testing::bad_input {

struct ModelHandle {
  std::uint32_t size;
  bool zeroed;
  bool locked;
  bool purgeable;
  bool resource;
};

enum : std::size_t { kLive = 0, kGlobal = 4, kZeroed = 5, kZeroPtr = 0 };

inline constexpr std::array<ModelHandle, 6> kModelHandles = {{
    {24, false, false, false, false},   // the live handle rows use as a good argument
    {40, false, false, true, false},    // purgeable
    {64, false, true, false, false},    // locked
    {30, false, false, false, true},    // resource: reports 20
    {10000, false, true, true, false},  // global zone, locked and purgeable
    {16, true, false, false, false},    // zero bytes: the master pointer input
}};
inline constexpr std::array<std::uint32_t, 3> kModelPtrSizes = {16, 100,
                                                                0};  // [0] zeroed: the Ptr input

struct Model {
  std::array<Handle, kModelHandles.size()> h{};
  std::array<Ptr, kModelPtrSizes.size()> p{};
};

struct HandleShot {
  Ptr master;
  const store::Zone* zone;
  std::uint32_t stored;
  std::uint32_t reported;
  std::int32_t locked;
  std::int32_t purgeable;
  std::uint16_t flags;
  std::string bytes;
};

struct PtrShot {
  std::uint32_t size;
  std::string bytes;
};

struct Shot {
  std::vector<HandleShot> handles;
  std::vector<PtrShot> ptrs;
};

void makeModel(Model& m);
Shot shoot(const Model& m);
// The model after a purge of every zone: the purgeable, unlocked handles are
// empty on the global zone, flags kept.
Shot purged(Shot s);
// Every difference, one per line; empty when the model is as expected.
std::string differences(const Shot& want, const Shot& got);
// Records, zones and platform objects: a row must neither leak nor lose any.
std::string figures();
// Arms fault injection as a row's memory asks.
void arm(Memory memory);
// The bad value a row's input stands for.
void* addressFor(Input in, const Model& m, Handle empty, Handle disposed, Ptr* stackWord);

}  // namespace hmem::testing::bad_input

#endif  // HMEM_TESTS_BAD_INPUT_MODEL_H
