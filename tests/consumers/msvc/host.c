/* A host built the way Visual C++ builds a program (clang-cl for the MSVC
 * target, linked by lld-link against hmem.lib), run with hmem.dll beside it.
 * It is compiled as C and as C++, both with /Gz, so anything the headers
 * failed to declare __cdecl would be called, or called back, as __stdcall
 * and show at once (a link or compile error on 32 bits, where the two
 * differ). No C runtime is linked: the host declares the few Win32 calls it
 * makes and prints with WriteFile. */
#include <stddef.h>

#include "hmem.h"
#include "hmem_debug.h"

typedef MemFuncs*(HMEM_CALL* GetMemFuncsProc)(void);

#ifdef __cplusplus
extern "C" {
#endif
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) void* __stdcall GetModuleHandleA(const char* name);
/* Declared with the one type this host asks it for. */
__declspec(dllimport) GetMemFuncsProc __stdcall GetProcAddress(void* module, const char* name);
/* The entry point (/entry:hostMain): there is no runtime to call a main. */
void __stdcall hostMain(void);
#ifdef __cplusplus
}
#endif

static void say(const char* text) {
  unsigned long n = 0;
  unsigned long written = 0;
  while (text[n] != '\0') ++n;
  WriteFile(GetStdHandle((unsigned long)-11), text, n, &written, NULL);
}

static int checks = 0;
static int failures = 0;

static void check(int ok, const char* what) {
  ++checks;
  if (!ok) {
    ++failures;
    say("  FAILED: ");
    say(what);
    say("\n");
  }
}
#define CHECK(e) check((e) ? 1 : 0, #e)

static int bytesAre(const char* p, uint32_t n, char value) {
  uint32_t i;
  for (i = 0; i < n; ++i) {
    if (p[i] != value) return 0;
  }
  return 1;
}

/* Callbacks: the library calls them as __cdecl. */
static void HMEM_CALL countProblem(const char* problem, void* context) {
  (void)problem;
  ++*(int32_t*)context;
}
static int32_t HMEM_CALL sumSizes(Handle h, uint32_t size, uint32_t flags, int32_t inGlobalZone,
                                  void* context) {
  (void)h;
  (void)flags;
  (void)inGlobalZone;
  *(uint32_t*)context += size;
  return 0;
}

static void handles(void) {
  Handle h = HmNewHandle(16);
  Handle copy;
  CHECK(h != NULL && *h != NULL && HmGetHandleSize(h) == 16);
  if (h == NULL) return;
  FillMem(*h, 16, 'a');
  CHECK(HmSetHandleSize(h, 20000) == 0 && HmGetHandleSize(h) == 20000); /* to the global zone */
  CHECK(bytesAre(*h, 16, 'a'));
  CHECK(HmPtrAndHand("bc", h, 2) == 0 && HmGetHandleSize(h) == 20002 && (*h)[20001] == 'c');
  copy = h;
  CHECK(HmHandToHand(&copy) == 0 && copy != h && HmGetHandleSize(copy) == 20002);
  HmHLock(h);
  CHECK(HmHGetState(h) == 1 && IsHandleLocked(h) == 1);
  HmHUnlock(h);
  HmHPurge(copy);
  CHECK(IsPurgeableHandle(copy) == 1);
  CHECK(MemoryTerminate() == 0 && *copy == NULL && HmGetHandleSize(copy) == 0);
  CHECK(*h != NULL && HmGetHandleSize(h) == 20002); /* not purgeable: kept */
  HmDisposeHandle(copy);
  CHECK(NilHandle(h) == NULL);
}

static void pointers(void) {
  Ptr p = HmNewPtrClear(24);
  CHECK(p != NULL && HmGetPtrSize(p) == 24 && bytesAre(p, 24, 0));
  if (p == NULL) return;
  HmBlockMove("xyz", p, 3);
  HmSetPtrSize(&p, 4000);
  CHECK(p != NULL && HmGetPtrSize(p) == 4000 && p[0] == 'x' && p[2] == 'z');
  HmDisposePtr(p);
}

static void functionTable(void) {
  MemFuncs* t = GetMemFuncs();
  GetMemFuncsProc byName = GetProcAddress(GetModuleHandleA("hmem.dll"), "GetMemFuncs");
  Handle h;
  /* The same function by name and through the import table: an address
   * taken through dllimport is the DLL's own, not a stub in the program. */
  CHECK(byName != NULL && byName == GetMemFuncs && byName() == t && GetMemFuncs() == t);
  h = ((HmNewHandleProc)(*t)[kMemFuncNewHandle])(40);
  CHECK(h != NULL && ((HmGetHandleSizeProc)(*t)[kMemFuncGetHandleSize])(h) == 40);
  CHECK(((HmSetHandleSizeProc)(*t)[kMemFuncSetHandleSize])(h, 80) == 0 && HmGetHandleSize(h) == 80);
  ((HmDisposeHandleProc)(*t)[kMemFuncDisposeHandle])(h);
}

static void diagnostics(void) {
  int32_t problems = 0;
  uint32_t sizes = 0;
  Handle h = HmNewHandle(300);
  HmStats stats;
  HmDisposeHandle(NULL);
  CHECK(HmMemError() == kMemErrNilHandle);
  CHECK(HmCheckHeap(countProblem, &problems) == 0 && problems == 0);
  CHECK(HmWalkHandles(sumSizes, &sizes) == 1 && sizes == 300);
  stats.size = sizeof stats;
  HmGetStats(&stats);
  CHECK(stats.version == kHmStatsVersion && stats.recordsInUse == 1 && stats.heapZoneBytes == 300);
  HmDisposeHandle(h);
}

void __stdcall hostMain(void) {
  handles();
  pointers();
  functionTable();
  diagnostics();
  say(failures == 0 ? "msvc host: all checks passed\n" : "msvc host: checks failed\n");
  ExitProcess(failures == 0 && checks > 0 ? 0 : 1);
}
