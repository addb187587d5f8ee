/* The public header on its own, compiled as C99 with -pedantic and as C++:
 * every declaration must be acceptable to both. A short round trip proves
 * the program links and runs. */
#include "hmem.h"
#include "hmem_compact.h"
#include "hmem_debug.h"

#include <string.h>

int main(void) {
  MemFuncs* table = GetMemFuncs();
  HmNewHandleProc newHandle = (HmNewHandleProc)(*table)[kMemFuncNewHandle];
  Handle h = newHandle(8);
  Ptr p = HmNewPtr(4);
  int ok = h != NULL && HmGetHandleSize(h) == 8 && p != NULL && HmGetPtrSize(p) == 4;
  if (ok) {
    memcpy(*h, "abcdefg", 8);
    ok = HmSetHandleSize(h, 100) == 0 && strcmp(*h, "abcdefg") == 0;
  }
  ok = ok && LockHandleHigh(h) && HmHGetState(h) == 1 && kMemErrNoRoom == -108 &&
       kMemErrNilHandle == -109 && kMemErrHandleFault == -111 && kMemFuncCount == 19;
  {
    HmStats stats;
    stats.size = sizeof stats;
    HmGetStats(&stats);
    ok = ok && stats.version == kHmStatsVersion && HmGetDebugMode() == 0 &&
         HmCheckHeap(NULL, NULL) == 0 && HmCompactMem(0) % kHmCompactZoneBytes == 0;
  }
  HmDisposePtr(p);
  h = NilHandle(h);
  return ok && h == NULL ? 0 : 1;
}
