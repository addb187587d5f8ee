/* A stale-pointer bug, and scramble mode catching it.
 *
 * The bug: code keeps a copy of *h across a call that can move the block.
 * Usually the block grows in place and the copy keeps working, so the bug
 * hides until the day the block moves. Scramble mode makes every resize
 * move the block and fills the old place with 0x55, so the stale copy reads
 * garbage on the first run. (Under AddressSanitizer the stale read is also
 * reported as a use after free.) */
#include <stdio.h>
#include <string.h>

#include "hmem.h"
#include "hmem_debug.h"

/* The buggy routine: it remembers where the name is, grows the handle to
 * append to it, and then reads the name through the old address. */
static int appendAndReadBack(Handle h, char* out, size_t outSize) {
  const char* name = *h; /* BUG: a copy of *h kept across a resize */
  if (HmSetHandleSize(h, HmGetHandleSize(h) + 32) != 0) return -1;
  strncpy(out, name, outSize - 1); /* reads through the stale copy */
  out[outSize - 1] = '\0';
  return 0;
}

static int run(uint32_t mode) {
  char seen[16];
  Handle h = HmNewHandle(16);
  if (h == NULL) return -1;
  static const char kName[] = "record-42";
  memcpy(*h, kName, sizeof kName);
  HmSetDebugMode(mode);
  const int ok = appendAndReadBack(h, seen, sizeof seen);
  HmSetDebugMode(0);
  const int right = ok == 0 && strcmp(seen, "record-42") == 0;
  printf("  %-14s the stale copy reads \"%s\": %s\n",
         mode ? "scramble on:" : "scramble off:", right ? seen : "\\x55\\x55...",
         right ? "the bug hides" : "the bug shows");
  HmDisposeHandle(h);
  return right;
}

int main(void) {
  printf("a copy of *h kept across HmSetHandleSize:\n");
  const int hidden = run(0);
  const int shown = run(kHmDebugScramble);
  /* The demonstration works when the bug hides without the mode and shows
   * with it. */
  if (hidden == 1 && shown == 0) {
    printf("scramble mode caught the stale pointer\n");
    return 0;
  }
  printf("unexpected: the bug %s without scramble and %s with it\n", hidden ? "hid" : "showed",
         shown ? "hid" : "showed");
  return 1;
}
