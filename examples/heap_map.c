/* A fragmented heap, described and ready to be drawn.
 *
 * A host makes a few hundred handles of mixed sizes, disposes of most of
 * the older ones, keeps a few locked (so their zones cannot go back), marks
 * some purgeable and some as resources, and holds a few large blocks in the
 * global zone. With kHmDebugTrackSites on, each handle remembers the line
 * that made it. HmDescribeHeap then writes the store as JSON lines, which
 * tools/hmem-heapmap draws (./scripts/run-example.sh --heap-map):
 *     heap_map DESCRIPTION.jsonl
 *     tools/hmem-heapmap DESCRIPTION.jsonl -o MAP.svg */
#include <stdio.h>
#include <string.h>

#include "hmem.h"
#include "hmem_debug.h"

enum { kHandles = 420 };

static void HMEM_CALL writeLine(const char* line, void* file) {
  fputs(line, (FILE*)file);
  fputc('\n', (FILE*)file);
}

static Handle makeRecord(uint32_t size) {
  return HmNewHandle(size); /* the site every record's handle shows */
}

int main(int argc, char** argv) {
  static Handle handles[kHandles];
  if (argc != 2) {
    fprintf(stderr, "usage: %s DESCRIPTION.jsonl\n", argv[0]);
    return 2;
  }
  HmSetDebugMode(kHmDebugTrackSites);
  for (int i = 0; i < kHandles; ++i) {
    handles[i] = makeRecord((uint32_t)(64 + (i * 7919) % 6000));
    if (handles[i] == NULL) return 1;
    memset(*handles[i], i & 0xFF, HmGetHandleSize(handles[i]));
  }
  /* Most of the older handles go, the newer ones mostly stay: the zones
   * made first are left sparse. A few survivors are locked, pinning their
   * zones; some are purgeable, some resource handles. */
  for (int i = 0; i < kHandles; ++i) {
    const int older = i < kHandles * 2 / 3;
    if ((older && i % 5 != 0) || (!older && i % 4 == 0)) {
      HmDisposeHandle(handles[i]);
      handles[i] = NULL;
    } else if (i % 15 == 0) {
      HmHLock(handles[i]);
    } else if (i % 3 == 0) {
      HmHPurge(handles[i]);
    } else if (i % 7 == 1) {
      SetResHandle(handles[i], 1);
    }
  }
  /* Grown in place or moved: the resize site is kept too. */
  for (int i = kHandles - 1; i >= kHandles - 40; --i) {
    if (handles[i] != NULL) (void)HmSetHandleSize(handles[i], HmGetHandleSize(handles[i]) + 512);
  }
  Handle large[3] = {HmNewHandle(20000), HmNewHandle(65536), HmNewHandle(150000)};
  HmHLock(large[1]);
  Handle empty = HmNewHandle(0);

  FILE* out = fopen(argv[1], "w");
  if (out == NULL) {
    perror(argv[1]);
    return 1;
  }
  const int32_t lines = HmDescribeHeap(writeLine, out);
  if (fclose(out) != 0 || lines < 2) {
    fprintf(stderr, "the description could not be written\n");
    return 1;
  }
  HmStats s;
  memset(&s, 0, sizeof s);
  s.size = sizeof s;
  HmGetStats(&s);
  printf("%d lines describe %llu heap zones, %llu handles, %llu blocks: %s\n", lines,
         (unsigned long long)s.zonesAlive, (unsigned long long)s.recordsInUse,
         (unsigned long long)(s.heapZoneBlocks + s.globalZoneBlocks), argv[1]);

  for (int i = 0; i < kHandles; ++i) NilHandle(handles[i]);
  for (int i = 0; i < 3; ++i) HmDisposeHandle(large[i]);
  HmDisposeHandle(empty);
  return 0;
}
