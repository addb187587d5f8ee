/* A host may load and unload hmem.dll at any time while its threads come and
 * go: a thread that used the library exits normally after the library is
 * gone, and FreeLibrary really unloads it. A hang becomes a failure through
 * the timeouts here (and the test's own timeout in ctest). A library
 * unloaded with no handle live keeps nothing of that load. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "hmem.h"
#include "loader.h"

typedef int32_t(HMEM_CALL* MemErrorProc)(void);
typedef int32_t(HMEM_CALL* TerminateProc)(void);

typedef struct Library {
  HmLibrary* module;
  HmNewHandleProc newHandle;
  HmDisposeHandleProc disposeHandle;
  HmNewPtrProc newPtr;
  HmDisposePtrProc disposePtr;
  MemErrorProc memError;
  HmHPurgeProc purge;
  SetResHandleProc setResource;
  TerminateProc terminate;
} Library;

typedef struct Worker {
  const Library* lib;
  HANDLE used; /* set by the worker once it has used the library */
  HANDLE go;   /* set by the host when the worker may exit */
  HANDLE thread;
  int ok;
} Worker;

static const DWORD kWaitMs = 20000;

static MemFunc find(HmLibrary* module, const char* name) {
  MemFunc f = hmFind(module, name);
  if (f == NULL) fprintf(stderr, "missing export %s\n", name);
  return f;
}

static int load(Library* lib) {
  const char* why = "";
  memset(lib, 0, sizeof *lib);
  lib->module = hmLoad(hmDefaultLibraryName(), &why);
  if (lib->module == NULL) {
    fprintf(stderr, "%s\n", why);
    return 0;
  }
  lib->newHandle = (HmNewHandleProc)find(lib->module, "HmNewHandle");
  lib->disposeHandle = (HmDisposeHandleProc)find(lib->module, "HmDisposeHandle");
  lib->newPtr = (HmNewPtrProc)find(lib->module, "HmNewPtr");
  lib->disposePtr = (HmDisposePtrProc)find(lib->module, "HmDisposePtr");
  lib->memError = (MemErrorProc)find(lib->module, "HmMemError");
  lib->purge = (HmHPurgeProc)find(lib->module, "HmHPurge");
  lib->setResource = (SetResHandleProc)find(lib->module, "SetResHandle");
  lib->terminate = (TerminateProc)find(lib->module, "MemoryTerminate");
  return lib->newHandle != NULL && lib->disposeHandle != NULL && lib->newPtr != NULL &&
         lib->disposePtr != NULL && lib->memError != NULL && lib->purge != NULL &&
         lib->setResource != NULL && lib->terminate != NULL;
}

/* Uses every kind of per-thread state the library may keep: the last-error
 * cell, handles in heap zones and the global zone, and pointer blocks of
 * several sizes, some of them left live. */
static DWORD WINAPI work(LPVOID arg) {
  Worker* w = (Worker*)arg;
  const Library* lib = w->lib;
  int ok = 1;
  for (int i = 0; i < 200 && ok; ++i) {
    Handle small = lib->newHandle((uint32_t)(16 + i));
    Handle large = lib->newHandle(20000);
    Ptr p = lib->newPtr((uint32_t)(8 + 37 * i));
    Ptr q = lib->newPtr(100000);
    ok = small != NULL && large != NULL && p != NULL && q != NULL && lib->memError() == 0;
    if (small != NULL) lib->disposeHandle(small);
    if (large != NULL) lib->disposeHandle(large);
    if (i % 50 != 0) lib->disposePtr(p); /* a few stay live */
    lib->disposePtr(q);
  }
  w->ok = ok;
  SetEvent(w->used);
  WaitForSingleObject(w->go, INFINITE);
  return 0;
}

static int startWorker(Worker* w, const Library* lib) {
  memset(w, 0, sizeof *w);
  w->lib = lib;
  w->used = CreateEventA(NULL, TRUE, FALSE, NULL);
  w->go = CreateEventA(NULL, TRUE, FALSE, NULL);
  w->thread = CreateThread(NULL, 0, work, w, 0, NULL);
  if (w->used == NULL || w->go == NULL || w->thread == NULL) return 0;
  if (WaitForSingleObject(w->used, kWaitMs) != WAIT_OBJECT_0) {
    fprintf(stderr, "worker did not finish using the library\n");
    return 0;
  }
  return w->ok;
}

/* Lets the worker exit and waits for it: the step that hung. */
static int endWorker(Worker* w) {
  SetEvent(w->go);
  const DWORD waited = WaitForSingleObject(w->thread, kWaitMs);
  CloseHandle(w->thread);
  CloseHandle(w->used);
  CloseHandle(w->go);
  if (waited != WAIT_OBJECT_0) {
    fprintf(stderr, "a worker's exit hung after the library was unloaded\n");
    return 0;
  }
  return 1;
}

static int unloaded(void) {
  if (GetModuleHandleA("hmem.dll") == NULL) return 1;
  fprintf(stderr, "FreeLibrary left hmem.dll loaded\n");
  return 0;
}

/* One host cycle: load, `workers` threads use the library and stay alive
 * while it is unloaded, then they exit. The host's own thread, which lives
 * through every cycle, uses each load too. */
static int cycle(int workers) {
  Library lib;
  Worker w[4];
  int ok = load(&lib);
  for (int i = 0; ok && i < workers; ++i) ok = startWorker(&w[i], &lib);
  if (ok) {
    Handle h = lib.newHandle(64);
    Ptr p = lib.newPtr(64);
    ok = h != NULL && p != NULL;
    lib.disposeHandle(h);
    lib.disposePtr(p);
  }
  if (!ok) return 0;
  hmUnload(lib.module);
  ok = unloaded();
  for (int i = 0; i < workers; ++i) ok = endWorker(&w[i]) && ok;
  return ok;
}

/* The address space no one has reserved, in bytes. */
static unsigned long long freeAddressSpace(void) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  unsigned long long free = 0;
  const char* at = (const char*)system.lpMinimumApplicationAddress;
  MEMORY_BASIC_INFORMATION region;
  while (at < (const char*)system.lpMaximumApplicationAddress &&
         VirtualQuery(at, &region, sizeof region) != 0) {
    if (region.State == MEM_FREE) free += region.RegionSize;
    at = (const char*)region.BaseAddress + region.RegionSize;
  }
  return free;
}

enum { kHandles = 300 };

/* One load that makes every kind of memory the handle store has: heap
 * zones (two of them, left without blocks by a purge), global objects,
 * records, a released resource handle; then gives every handle back and
 * unloads. Fails when a handle cannot be made. */
static int loadUseUnload(void) {
  Library lib;
  int ok = load(&lib);
  Handle h[kHandles] = {0};
  for (int i = 0; ok && i < kHandles; ++i) {
    h[i] = lib.newHandle(i % 100 == 0 ? 20000 : 1500);
    if (h[i] == NULL) {
      fprintf(stderr, "HmNewHandle failed with %d\n", (int)lib.memError());
      ok = 0;
    }
  }
  Handle released = ok ? lib.newHandle(64) : NULL;
  if (released != NULL) {
    lib.setResource(released, 1);
    lib.purge(released);
  }
  for (int i = 0; ok && i < kHandles; ++i) lib.purge(h[i]);
  if (ok) lib.terminate(); /* the zones stay, without blocks */
  for (int i = 0; i < kHandles; ++i) {
    if (h[i] != NULL) lib.disposeHandle(h[i]);
  }
  if (lib.module == NULL) return 0;
  hmUnload(lib.module);
  return ok && unloaded();
}

int main(void) {
  /* A worker alive across the unload, then exiting. */
  if (!cycle(1)) return 1;
  /* The library loaded and unloaded 100 times while workers come and go. */
  for (int i = 0; i < 100; ++i) {
    if (!cycle(1 + i % 3)) {
      fprintf(stderr, "cycle %d failed\n", i);
      return 1;
    }
  }
  /* Loaded, used and unloaded 1,000 times with nothing left live: no load
   * keeps anything, so the free address space stays flat and the last load
   * works as the first did. */
  unsigned long long early = 0;
  for (int i = 1; i <= 1000; ++i) {
    if (!loadUseUnload()) {
      fprintf(stderr, "load, use and unload %d failed\n", i);
      return 1;
    }
    if (i == 10) early = freeAddressSpace();
  }
  const unsigned long long late = freeAddressSpace();
  printf("free address space after 10 and 1,000 loads: %llu and %llu KiB\n", early / 1024,
         late / 1024);
  if (late + (4u << 20) < early) {
    fprintf(stderr, "the loads kept %llu KiB of address space\n", (early - late) / 1024);
    return 1;
  }
  printf("unload test passed\n");
  return 0;
}
