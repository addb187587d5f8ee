// The control program for memcheck: built without sanitizers, against the
// library built with HMEM_VALGRIND and HMEM_SMALL_BLOCKS_FROM_MALLOC, and run
// under `valgrind --tool=memcheck` by check_valgrind.cmake.
//
// It commits each fault below exactly once, between two marker lines on
// stderr, where memcheck writes its reports too, so the script can tell that
// each fault drew exactly one report of the expected kind and that the
// library's own work before, between and after them drew none:
//
//   1  read a disposed handle's data, its zone destroyed with it
//   2  write one byte past a 13-byte heap-zone handle (into its slack)
//   3  write one byte past a 24-byte heap-zone handle (into the next block's
//      header)
//   4  write one byte past a 10,000-byte global-zone handle
//   5  read a disposed handle's data, its zone kept alive by another handle
//   6  read a block's old place after a shrink moved it
//   7  read a block's old place after growth moved it to the global zone
//   8  read one byte past a 13-byte sized pointer block (which the build
//      must take from malloc, as HMEM_SMALL_BLOCKS_FROM_MALLOC does)
//
// Memcheck reports the writes but does not stop them, so they go where no
// harm follows: slack nobody reads, and a header the arena writes anew
// before it reads it again. The program runs the same with or without
// memcheck. Exits 0 when every
// step went as planned, 1 at the first that did not; what memcheck reported
// is for the script to judge.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "handles/handles.h"
#include "handles/last_error.h"
#include "handles/state.h"
#include "hmem.h"
#include "store/store.h"

namespace {

// Nothing after a step that went otherwise than planned would show anything.
void expect(bool ok, const char* what) {
  if (ok) return;
  (void)std::fprintf(stderr, "valgrind_control: not as planned: %s\n", what);
  std::_Exit(1);  // stderr is unbuffered: nothing is lost
}

void begin(int fault, const char* what) {
  (void)std::fprintf(stderr, "valgrind_control: begin fault %d: %s\n", fault, what);
}
void end(int fault) {
  (void)std::fprintf(stderr, "valgrind_control: end fault %d\n", fault);
}

void writeByte(char* p) {
  volatile char* v = p;
  *v = 1;
}
char readByte(const char* p) {
  const volatile char* v = p;
  return *v;
}

bool inGlobalZone(Handle h) {
  Zel::CriticalSectionLock guard(hmem::handles::g_handles.lock, "valgrind_control");
  return hmem::handles::recordOf(h)->zone == hmem::store::globalZone();
}
std::size_t heapZones() {
  Zel::CriticalSectionLock guard(hmem::handles::g_handles.lock, "valgrind_control");
  return hmem::store::zoneCount();
}

// In-bounds use of a whole block, writing then reading every byte.
void useAll(Handle h, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) (*h)[i] = static_cast<char>(i);
  bool same = true;
  for (std::uint32_t i = 0; i < n; ++i) same = same && (*h)[i] == static_cast<char>(i);
  expect(same, "a block keeps what was written to it");
}

}  // namespace

int main() {
  // Fault 1 needs a zone with a single handle, so it comes first, while no
  // heap zone exists.
  expect(heapZones() == 0, "no heap zone at start");
  Handle only = HmNewHandle(40);
  expect(only != nullptr && heapZones() == 1, "the first handle makes the first zone");
  useAll(only, 40);
  Ptr gone = *only;
  HmDisposeHandle(only);
  expect(heapZones() == 0, "disposing of a zone's only handle destroys the zone");
  begin(1, "read a disposed handle's data, its zone destroyed with it");
  (void)readByte(gone);
  end(1);

  Handle odd = HmNewHandle(13);
  // 24 bytes leave no slack behind them (blocks step by 8, by 16 on 64-bit
  // builds, after an 8-byte header).
  Handle even = HmNewHandle(24);
  Handle next = HmNewHandle(24);
  Handle global = HmNewHandle(10000);
  expect(odd && even && next && global, "handles for the overruns");
  expect(*next == *even + 24 + 8, "the next block right behind the 24-byte one and its header");
  expect(inGlobalZone(global) && !inGlobalZone(odd), "the zones of the overrun handles");
  useAll(odd, 13);
  useAll(even, 24);
  useAll(next, 24);
  useAll(global, 10000);
  // The last block of the zone grows in place, into the free space behind it.
  Ptr before = *next;
  expect(HmSetHandleSize(next, 64) == 0 && *next == before, "growth in place");
  useAll(next, 64);

  begin(2, "write one byte past a 13-byte heap-zone handle");
  writeByte(*odd + 13);
  end(2);
  begin(3, "write one byte past a 24-byte heap-zone handle");
  writeByte(*even + 24);
  end(3);
  // The byte written is the first of the next block's header, which the
  // arena writes anew when the block before it is freed.
  HmDisposeHandle(even);
  begin(4, "write one byte past a 10,000-byte global-zone handle");
  writeByte(*global + 10000);
  end(4);

  Handle h = HmNewHandle(40);
  expect(h != nullptr && !inGlobalZone(h), "a second handle in the zone");
  Ptr old = *h;
  HmDisposeHandle(h);
  expect(heapZones() == 1, "the zone outlives one of its handles");
  begin(5, "read a disposed handle's data, its zone kept alive by another handle");
  (void)readByte(old);
  end(5);

  Handle shrunk = HmNewHandle(200);
  expect(shrunk != nullptr, "a handle to shrink");
  useAll(shrunk, 200);
  old = *shrunk;
  expect(HmSetHandleSize(shrunk, 100) == 0 && *shrunk != old, "the shrink moves the block");
  begin(6, "read a block's old place after a shrink moved it");
  (void)readByte(old);
  end(6);
  useAll(shrunk, 100);

  Handle promoted = HmNewHandle(100);
  expect(promoted != nullptr && !inGlobalZone(promoted), "a heap-zone handle to grow");
  useAll(promoted, 100);
  old = *promoted;
  expect(HmSetHandleSize(promoted, 9000) == 0 && inGlobalZone(promoted),
         "growth past 8,192 bytes moves the block to the global zone");
  begin(7, "read a block's old place after growth moved it to the global zone");
  (void)readByte(old + 99);
  end(7);
  useAll(promoted, 9000);

  Ptr p = HmNewPtr(13);
  expect(p != nullptr, "a pointer block");
  for (std::uint32_t i = 0; i < 13; ++i) p[i] = static_cast<char>(i);
  begin(8, "read one byte past a 13-byte sized pointer block");
  (void)readByte(p + 13);
  end(8);
  HmDisposePtr(p);

  for (Handle k : {odd, next, global, shrunk, promoted}) HmDisposeHandle(k);
  expect(heapZones() == 0, "every zone gone with its handles");
  (void)std::fprintf(stderr, "valgrind_control: done\n");
  return 0;
}
