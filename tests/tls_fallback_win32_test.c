/* hmem.dll loaded into a process with no thread-local storage slot left:
 * the library then keeps its per-thread cells in one value for the whole
 * process. One of them counts the reports a thread is delivering, so that
 * the checks of the calls a hook makes deliver nothing more; threads
 * delivering at once all change that one value, and it must come back to
 * zero, or the check-every-call mode delivers no report again. The store is
 * damaged in a harmless way (a stored size made wrong), threads deliver
 * what HmCheckHeap finds to a hook that takes its time, and afterwards a
 * call with the check on every call must still reach the hook. */
#include <windows.h>

#include <stdio.h>

#include "hmem.h"
#include "hmem_debug.h"
#include "loader.h"

typedef void(HMEM_CALL* SetReportProc)(HmProblemReport, void*);
typedef uint32_t(HMEM_CALL* SetModeProc)(uint32_t);
typedef int32_t(HMEM_CALL* CheckProc)(HmProblemReport, void*);
typedef int32_t(HMEM_CALL* MemErrorProc)(void);

enum { kThreads = 16, kChecks = 1000, kMostSlots = 4096 };

static CheckProc checkHeap;
static MemErrorProc memError;
static int32_t seenElsewhere;

static DWORD WINAPI readError(LPVOID unused) {
  (void)unused;
  seenElsewhere = memError();
  return 0;
}
static volatile LONG reports;

static void HMEM_CALL countReport(const char* problem, void* context) {
  (void)problem;
  (void)context;
  /* For a while that varies from call to call, so that the deliveries of
   * the threads begin and end at any time. */
  const LONG n = InterlockedIncrement(&reports);
  const int pauses = (int)(((unsigned)n * 2654435761u) >> 20);
  for (int i = 0; i < pauses; ++i) YieldProcessor();
}

static DWORD WINAPI check(LPVOID unused) {
  (void)unused;
  for (int i = 0; i < kChecks; ++i) checkHeap(countReport, NULL);
  return 0;
}

/* The stored size, the record's fourth field, after two pointers and the
 * stamp. */
static uint32_t* storedSize(Handle h) {
  return (uint32_t*)((char*)h + 2 * sizeof(void*) + sizeof(uint32_t));
}

int main(void) {
  static DWORD taken[kMostSlots];
  int slots = 0;
  while (slots < kMostSlots && (taken[slots] = TlsAlloc()) != TLS_OUT_OF_INDEXES) ++slots;
  const char* why = "";
  HmLibrary* module = hmLoad(hmDefaultLibraryName(), &why);
  for (int i = 0; i < slots; ++i) TlsFree(taken[i]);
  if (module == NULL) {
    fprintf(stderr, "%s\n", why);
    return 1;
  }
  HmNewHandleProc newHandle = (HmNewHandleProc)hmFind(module, "HmNewHandle");
  HmDisposeHandleProc disposeHandle = (HmDisposeHandleProc)hmFind(module, "HmDisposeHandle");
  SetReportProc setReport = (SetReportProc)hmFind(module, "HmSetDebugReport");
  SetModeProc setMode = (SetModeProc)hmFind(module, "HmSetDebugMode");
  checkHeap = (CheckProc)hmFind(module, "HmCheckHeap");
  memError = (MemErrorProc)hmFind(module, "HmMemError");
  if (newHandle == NULL || disposeHandle == NULL || setReport == NULL || setMode == NULL ||
      checkHeap == NULL || memError == NULL) {
    fprintf(stderr, "missing exports\n");
    return 1;
  }
  /* Without a slot of its own, the last-error cell is one for the process:
   * another thread sees what this one's call left there. */
  disposeHandle(NULL);
  HANDLE reader = CreateThread(NULL, 0, readError, NULL, 0, NULL);
  WaitForSingleObject(reader, INFINITE);
  CloseHandle(reader);
  if (seenElsewhere != kMemErrNilHandle) {
    fprintf(stderr, "the library found a thread-local slot after all\n");
    return 1;
  }

  Handle damaged = newHandle(100);
  *storedSize(damaged) = 7;
  HANDLE threads[kThreads];
  for (int i = 0; i < kThreads; ++i) threads[i] = CreateThread(NULL, 0, check, NULL, 0, NULL);
  WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
  for (int i = 0; i < kThreads; ++i) CloseHandle(threads[i]);
  const LONG during = reports;

  reports = 0;
  setReport(countReport, NULL);
  setMode(kHmDebugCheckEveryCall);
  disposeHandle(newHandle(16));
  const LONG after = reports;
  setMode(0);
  setReport(NULL, NULL);
  *storedSize(damaged) = 100;
  disposeHandle(damaged);
  hmUnload(module);

  printf("%d slots taken before the load; %ld reports from %d threads, then %ld of 2\n", slots,
         (long)during, kThreads, (long)after);
  if (after != 2) {
    fprintf(stderr, "a call after the threads' reports delivered %ld of its 2\n", (long)after);
    return 1;
  }
  printf("thread-local fallback test passed\n");
  return 0;
}
