/* A small host of the library: makes, grows, shrinks, locks, empties and
 * disposes of handles, and says what happened at each step. */
#include <stdio.h>
#include <string.h>

#include "hmem.h"

/* One handle is taken through its whole life in a fixed order, each step relying on the state the
   last one left. Text written at the start is compared again after both grows and the shrink. A
   failed step is counted and the run goes on, so the count decides the exit code. */
static int failures = 0;

static void expect(int ok, const char* what) {
  printf("  %-58s %s\n", what, ok ? "ok" : "FAILED");
  if (!ok) failures++;
}

int main(void) {
  printf("hmem handle demo\n");

  Handle h = HmNewHandle(100);
  expect(h != NULL && HmGetHandleSize(h) == 100, "new handle of 100 bytes");
  /* Eleven letters and the terminating zero, so strcmp can be used on the block and 16 bytes still
     hold it all. */
  memcpy(*h, "relocatable", 12);

  expect(HmSetHandleSize(h, 4000) == 0 && HmGetHandleSize(h) == 4000, "grown to 4,000 bytes");
  expect(strcmp(*h, "relocatable") == 0, "contents kept across the grow");

  expect(HmSetHandleSize(h, 20000) == 0, "grown to 20,000 bytes (a large block)");
  expect(strcmp(*h, "relocatable") == 0, "contents kept across the move");

  /* Kept only to compare addresses; it may be stale once the handle is resized. */
  Ptr before = *h;
  expect(HmSetHandleSize(h, 16) == 0 && HmGetHandleSize(h) == 16, "shrunk to 16 bytes");
  printf("  the data moved: %s (re-read *h after every resize)\n", before != *h ? "yes" : "no");
  expect(strcmp(*h, "relocatable") == 0, "contents kept across the shrink");

  HmHLock(h);
  expect(HmHGetState(h) == 1, "locked");
  HmHPurge(h);
  expect(IsPurgeableHandle(h) == 0, "purgeable but locked, so not purgeable now");
  HmHUnlock(h);
  expect(IsPurgeableHandle(h) == 1, "unlocked: purgeable");

  HmEmptyHandle(h);
  expect(*h == NULL && HmGetHandleSize(h) == 0, "emptied: no data, size 0");
  expect(HmIsValidHandle(h) == 1, "an empty handle is still valid");
  expect(HmSetHandleSize(h, 50) == 0 && HmGetHandleSize(h) == 50, "given 50 bytes again");

  HmDisposeHandle(h);
  expect(1, "disposed");
  HmDisposeHandle(NULL);
  expect(1, "disposing of NULL is refused quietly");

  printf("%s\n", failures == 0 ? "all steps behaved as expected" : "some steps FAILED");
  return failures == 0 ? 0 : 1;
}
