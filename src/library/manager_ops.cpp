// The manager-level exports: initialise, terminate, and the memory queries.
#include "handles/lock.h"
#include "hmem.h"
#include "store/store.h"

int32_t InitMemoryMgr(void) {
  // Everything is made on first use and the lock exists from load, so there
  // is nothing to do.
  return 0;
}

int32_t MemoryTerminate(void) {
  // Purges walk and change zone lists that other threads' allocations use,
  // so they run under the manager lock. No zone is destroyed, not even one
  // left without blocks, and the library stays usable.
  hmem::handles::LockedEntry entry("MemoryTerminate", hmem::store::EntrySubject::everything());
  hmem::store::purgeAllZones(hmem::store::Keep{});
  return 0;
}

uint32_t GetMaxAllocInHeap(void) {
  return hmem::store::kInHeapLimit;
}

// The prototype is the interface's: p is not const there.
uint32_t HmMaxMem(uint32_t* p) {  // NOLINT(readability-non-const-parameter)
  return p == nullptr ? 0 : *p;
}

void HmPurgeSpace(void) {}
