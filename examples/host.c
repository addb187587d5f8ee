/* An example host. It loads the library at run time, fetches the function
 * table, and drives the common operations through the table's slots as a
 * host would; the rest it finds by name. It prints an account of what
 * happened and exits non-zero if anything did not behave as documented.
 *
 * Usage: hmem_host [path-to-library] */
#include <stdio.h>
#include <string.h>

#include "hmem.h"
#include "loader.h"

/* Library calls go through pointers obtained at run time: first from the slots of the function
   table, then by name. One handle and a copy of it carry their state from step to step, so the
   expected sizes form a chain and a step moved or removed changes the later ones. Failures are
   counted in one place and reported at the end, while a missing library, export or block ends the
   run early. */
static int failures = 0;

static void step(int ok, const char* what) {
  printf("  %-62s %s\n", what, ok ? "ok" : "FAILED");
  if (!ok) failures++;
}

/* Exports reached by name rather than through the table; __cdecl, as all
 * of them are (HMEM_CALL). */
typedef int32_t(HMEM_CALL* HmHGetStateProc)(Handle);
typedef void(HMEM_CALL* HmEmptyHandleProc)(Handle);
typedef int32_t(HMEM_CALL* MemoryTerminateProc)(void);
typedef int16_t(HMEM_CALL* HmHandAndHandProc)(Handle, Handle);
typedef void(HMEM_CALL* DeleteHandItemProc)(int32_t, Handle, int16_t);
typedef void(HMEM_CALL* PackHandleProc)(Handle, int16_t*, int16_t, const void*);
typedef void(HMEM_CALL* UnpackHandleProc)(Handle, int16_t*, int16_t, void*);
typedef uint32_t(HMEM_CALL* GetMaxAllocInHeapProc)(void);
typedef MemFuncs*(HMEM_CALL* GetMemFuncsProc)(void);

/* Returns 2 when the library or an export cannot be had, and 1 when a step fails or a block needed
   by later steps is null. */
int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : hmDefaultLibraryName();
  const char* why = "unknown";
  HmLibrary* lib = hmLoad(path, &why);
  if (lib == NULL) {
    (void)fprintf(stderr, "cannot load %s: %s\n", path, why);
    return 2;
  }
  printf("hmem host: loaded %s\n", path);

  /* The cast alone states the signature, and the compiler cannot check it against the export, so
     the two must be kept in agreement by hand. */
  GetMemFuncsProc getMemFuncs = (GetMemFuncsProc)hmFind(lib, "GetMemFuncs");
  if (getMemFuncs == NULL) {
    (void)fprintf(stderr, "GetMemFuncs is not exported\n");
    return 2;
  }
  MemFuncs* t = getMemFuncs();
  /* t points to the table as a whole, hence the dereference before the index. Each slot is cast
     back to its function's own type before it is called. */
  HmNewHandleProc newHandle = (HmNewHandleProc)(*t)[kMemFuncNewHandle];
  HmSetHandleSizeProc setHandleSize = (HmSetHandleSizeProc)(*t)[kMemFuncSetHandleSize];
  HmGetHandleSizeProc getHandleSize = (HmGetHandleSizeProc)(*t)[kMemFuncGetHandleSize];
  HmDisposeHandleProc disposeHandle = (HmDisposeHandleProc)(*t)[kMemFuncDisposeHandle];
  HmHLockProc hLock = (HmHLockProc)(*t)[kMemFuncHLock];
  HmHUnlockProc hUnlock = (HmHUnlockProc)(*t)[kMemFuncHUnlock];
  HmHPurgeProc hPurge = (HmHPurgeProc)(*t)[kMemFuncHPurge];
  HmPtrAndHandProc ptrAndHand = (HmPtrAndHandProc)(*t)[kMemFuncPtrAndHand];
  HmHandToHandProc handToHand = (HmHandToHandProc)(*t)[kMemFuncHandToHand];
  InsertHandItemProc insertHandItem = (InsertHandItemProc)(*t)[kMemFuncInsertHandItem];
  HmNewPtrClearProc newPtrClear = (HmNewPtrClearProc)(*t)[kMemFuncNewPtrClear];
  HmSetPtrSizeProc setPtrSize = (HmSetPtrSizeProc)(*t)[kMemFuncSetPtrSize];
  HmGetPtrSizeProc getPtrSize = (HmGetPtrSizeProc)(*t)[kMemFuncGetPtrSize];
  HmDisposePtrProc disposePtr = (HmDisposePtrProc)(*t)[kMemFuncDisposePtr];
  FillMemProc fillMem = (FillMemProc)(*t)[kMemFuncFillMem];
  SetResHandleProc setResHandle = (SetResHandleProc)(*t)[kMemFuncSetResHandle];

  printf("through the function table:\n");
  step(getMemFuncs() == t, "the table is the same on every call");
  Handle h = newHandle(16);
  step(h != NULL && getHandleSize(h) == 16, "slot 11 made a 16-byte handle");
  if (h == NULL) return 1; /* nothing further can be shown */
  memcpy(*h, "relocatable", 12);
  step(setHandleSize(h, 20000) == 0 && strcmp(*h, "relocatable") == 0,
       "grown to 20,000 bytes; contents kept (re-read *h)");
  /* Twelve bytes are exactly the text and its terminating zero, so the next append lands after the
     zero, as byte 13. */
  step(setHandleSize(h, 12) == 0 && getHandleSize(h) == 12, "shrunk to 12 bytes");
  step(ptrAndHand("!", h, 1) == 0 && getHandleSize(h) == 13, "appended one byte");
  /* The call takes the handle's address and replaces it with the new handle. Starting from h lets
     copy != h show that the replacement happened; memcmp covers all 13 bytes, where strcmp would
     stop at the zero before the last one. */
  Handle copy = h;
  step(handToHand(&copy) == 0 && copy != h && memcmp(*copy, *h, 13) == 0,
       "copied into a new handle");
  int32_t item = 42;
  /* Sizes here count whole items: 13 bytes hold three items of 4, and the insert at index 0 makes
     four, so 16 is expected and not 17. */
  insertHandItem(0, copy, 4, &item);
  step(getHandleSize(copy) == 16 && memcmp(*copy, &item, 4) == 0, "inserted a 4-byte item");
  /* h stays both locked and purgeable until after MemoryTerminate, which is what the check on its
     block there depends on. */
  hLock(h);
  hPurge(h);
  step(1, "locked and marked purgeable");
  step(setResHandle(h, 0) == 1, "resource flag cleared");
  Ptr p = newPtrClear(64);
  step(p != NULL && getPtrSize(p) == 64 && p[63] == 0, "a cleared 64-byte pointer block");
  if (p == NULL) return 1;
  fillMem(p, 64, 0x5A);
  /* The block may move, so the call gets the address of p and p is read afresh afterwards. Byte 7
     is the last of the 8 kept. */
  setPtrSize(&p, 8);
  step(getPtrSize(p) == 8 && p[7] == 0x5A, "pointer block moved to 8 bytes, bytes kept");
  disposePtr(p);

  printf("by name:\n");
  HmHGetStateProc getState = (HmHGetStateProc)hmFind(lib, "HmHGetState");
  HmEmptyHandleProc emptyHandle = (HmEmptyHandleProc)hmFind(lib, "HmEmptyHandle");
  MemoryTerminateProc terminate = (MemoryTerminateProc)hmFind(lib, "MemoryTerminate");
  HmHandAndHandProc handAndHand = (HmHandAndHandProc)hmFind(lib, "HmHandAndHand");
  DeleteHandItemProc deleteHandItem = (DeleteHandItemProc)hmFind(lib, "DeleteHandItem");
  PackHandleProc packHandle = (PackHandleProc)hmFind(lib, "PackHandle");
  UnpackHandleProc unpackHandle = (UnpackHandleProc)hmFind(lib, "UnpackHandle");
  GetMaxAllocInHeapProc maxInHeap = (GetMaxAllocInHeapProc)hmFind(lib, "GetMaxAllocInHeap");
  /* Every name is checked before the first of these pointers is called. */
  if (!getState || !emptyHandle || !terminate || !handAndHand || !deleteHandItem || !packHandle ||
      !unpackHandle || !maxInHeap) {
    (void)fprintf(stderr, "an export is missing\n");
    return 2;
  }
  step(maxInHeap() == 8192, "blocks up to 8,192 bytes go to heap zones");
  step(getState(h) == 1, "the handle is locked");
  /* The handle is source and destination at once, and still locked: 13 + 13 = 26. */
  step(handAndHand(h, h) == 0 && getHandleSize(h) == 26, "appended to itself");
  deleteHandItem(0, copy, 4);
  step(getHandleSize(copy) == 12, "deleted the first item again");
  {
    int16_t offset = 0;
    uint16_t a = 0xBEEF, b = 0;
    packHandle(copy, &offset, 2, &a);
    /* The offset is passed by address and advances past the field, so it goes back to 0 for the
       unpack to read the same two bytes. */
    offset = 0;
    unpackHandle(copy, &offset, 2, &b);
    step(a == b && offset == 2, "packed and unpacked a field");
  }
  /* Now both handles are purgeable and only h is locked, so the lock alone explains why one block
     goes and the other stays. */
  hPurge(copy);
  step(terminate() == 0 && *copy == NULL, "MemoryTerminate emptied the purgeable handle");
  step(*h != NULL, "and kept the locked one's block");
  hUnlock(h);
  emptyHandle(h);
  step(*h == NULL && getHandleSize(h) == 0, "emptied");
  disposeHandle(h);
  disposeHandle(copy);
  step(1, "disposed of both handles");

  /* The function pointers and the table belong to the library, so both handles are disposed of
     before it is unloaded and nothing is called through them afterwards. */
  hmUnload(lib);
  printf("%s\n", failures == 0 ? "all steps behaved as documented" : "some steps FAILED");
  return failures == 0 ? 0 : 1;
}
