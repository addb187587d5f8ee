// What the portable binding's parts keep for reuse after the heaps and
// objects using it are gone, given back at an unload (unload.cpp): each
// part that keeps something gives it out here. Each keeps what a live heap
// or object still uses.
#ifndef HMEM_STORE_PLATFORM_PORTABLE_UNLOAD_H
#define HMEM_STORE_PLATFORM_PORTABLE_UNLOAD_H

namespace hmem::platform::native {

// The spaces left without heaps and, with no heap left, the pages of the
// heap records (heaps.cpp). The manager lock is held.
void giveBackKeptHeaps() noexcept;
// The arenas of global objects left without objects (global_objects.cpp).
void giveBackKeptGlobalArenas() noexcept;

}  // namespace hmem::platform::native

#endif  // HMEM_STORE_PLATFORM_PORTABLE_UNLOAD_H
