/*
 * hmem diagnostics: for finding the three classic bugs of handle-based code
 * -- a data address kept across a call that moves the block, a purgeable
 * handle used without checking that it came back empty, and writes past a
 * block -- and for looking inside the store.
 *
 * With every mode off (the default) nothing here changes what the other
 * exports do. The modes are process-wide and may be switched at any time;
 * they are meant for test and debug runs of a host, not for production.
 */
#ifndef HMEM_DEBUG_H
#define HMEM_DEBUG_H

#include "hmem.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Debug modes, for HmSetDebugMode. */
enum {
  /* Every successful resize to a non-zero size moves the block, also when
   * it would have fitted in place; the old location is filled with 0x55 and
   * freed (AddressSanitizer builds report any later access to it), and
   * HmCompactMem (hmem_compact.h) moves every unlocked handle's block. A
   * stale copy of *h then reads garbage at once instead of working by
   * luck. */
  kHmDebugScramble = 1,
  /* Every allocation first purges every purgeable, unlocked handle in every
   * zone, so code that never checks for an emptied (or, for resource
   * handles, released) handle fails at once. */
  kHmDebugPurgeStress = 2,
  /* The heap check runs on entry to every operation that takes the manager
   * lock; each problem goes to the hook of HmSetDebugReport and is counted
   * in the statistics. */
  kHmDebugCheckEveryCall = 4,
  /* Bytes the library leaves unfilled (global-zone blocks not asked to be
   * cleared, bytes gained by a resize) are filled with 0xAA, and blocks
   * about to be freed with 0x55, so reads of uninitialised or freed data
   * show. */
  kHmDebugFill = 8,
  /* Every handle remembers where it was made: the address its creating
   * export returns to in the caller (HmNewHandle, HmNewHandleClear,
   * HmHandToHand, HmPtrToHand, also through the function table), where its
   * size last changed, and its creation number. HmWalkHandlesEx gives them
   * as addresses, HmDescribeHeap as module plus offset ("path+0x1a2b",
   * which `addr2line -e path 0x1a2b` turns into the calling line). Handles
   * made while the mode is off have none; turning it off forgets them all.
   * Kept beside the record pool in pages of the library's own: 40 bytes
   * per record on 64 bits, 32 on 32, at most one per record the pool can
   * hold. */
  kHmDebugTrackSites = 16,
  /* A disposed handle's record (or a resource handle's, released by a
   * purge) is held back from reuse: the last kHmQuarantineRecords of them
   * wait in a first-in first-out queue, and only the oldest goes back to
   * be reused when the queue is full. A stale copy of a disposed handle
   * thus stays a disposed handle, not a stranger's. Every export given one
   * refuses it exactly as it refuses any disposed handle, and the hook of
   * HmSetDebugReport gets one line naming the export and the handle, and
   * with kHmDebugTrackSites where it was made and where it was disposed
   * of (or "released by a purge"). Under AddressSanitizer a held record
   * is poisoned, so the host's own read of `*h` is reported too. The held
   * records count as free in HmGetStats, and are taken from the pool's
   * room for handles (on 64-bit Windows, 136,059 at once less 4,096).
   * Turning the mode off lets every held record go. */
  kHmDebugQuarantine = 32
};

/* How many disposed records kHmDebugQuarantine holds back at most. */
enum { kHmQuarantineRecords = 4096 };

/* A problem found by the heap check: one line, valid during the call.
 * Report hooks are called after the check, once the manager lock has been
 * released, on the thread that ran the check: a hook may call any export. */
typedef void(HMEM_CALL* HmProblemReport)(const char* problem, void* context);

/* The last-error cell's value as the calling thread's last operation left
 * it: 0, kMemErrNoRoom, kMemErrNilHandle or kMemErrHandleFault. */
HMEM_API int32_t HMEM_CALL HmMemError(void);

/* Walks the whole store under the manager lock and verifies every
 * invariant: zone and handle lists linked both ways, every record on exactly
 * one list and in the state its fields say, block counts and budgets, the
 * admission index, the platform heaps' own bookkeeping, and nothing the
 * platform gave left unaccounted for. Returns how many problems there were,
 * and then, with the lock released, calls `report` (may be NULL) with a
 * one-line description of each, in the order found. The lines are kept in
 * memory of the library's own from the system; should none be had for some,
 * a last line says how many were not kept (the count returned is always
 * complete). */
HMEM_API int32_t HMEM_CALL HmCheckHeap(HmProblemReport report, void* context);

/* Statistics. Set `size` to sizeof(HmStats) before calling HmGetStats; the
 * library fills as much of the struct as both sides know and sets `version`
 * to the version it filled (fields are only ever added at the end).
 * Figures since the library loaded (created, destroyed, run, ...) count up;
 * the others describe the store now. They add up: zonesAlive is
 * zonesCreated - zonesDestroyed; heapZoneBlocks and globalZoneBlocks count
 * the records holding blocks; recordsInUse + recordsFree is poolBlocks times
 * the records a pool block holds. */
enum { kHmStatsVersion = 1 };
typedef struct HmStats {
  uint32_t size;    /* in: the caller's sizeof(HmStats) */
  uint32_t version; /* out: kHmStatsVersion */
  uint64_t zonesAlive;
  uint64_t zonesCreated;
  uint64_t zonesDestroyed;
  uint64_t heapZoneBytes;   /* stored sizes of the blocks in heap zones */
  uint64_t globalZoneBytes; /* stored sizes of the blocks in the global zone */
  uint64_t heapZoneBlocks;
  uint64_t globalZoneBlocks;
  uint64_t recordsInUse; /* handles that exist, empty ones included */
  uint64_t recordsFree;
  uint64_t poolBlocks;
  uint64_t purgesRun;         /* zone purges that had something to consider */
  uint64_t blocksPurged;      /* blocks freed by purges */
  uint64_t resourcesReleased; /* resource handles released by purges */
  uint64_t movesOnResize;     /* resizes that placed a new block and copied */
  uint64_t failedPlacements;  /* requests no zone could place */
  uint64_t problemsFound;     /* by the check of kHmDebugCheckEveryCall */
} HmStats;
HMEM_API void HMEM_CALL HmGetStats(HmStats* out);

/* Calls `visit` for every live handle, under the manager lock: its size (as
 * HmGetHandleSize reports it), its flags (bit 0 purgeable, bit 1 locked,
 * bit 2 resource) and whether it is in the global zone (large blocks and
 * every empty handle). A non-zero return stops the walk. Returns how many
 * handles were visited. Unlike the report hooks, the visitor runs while the
 * manager lock is held (the handles it is given stay as they are during the
 * walk): it must not call operations that take the lock (creating,
 * resizing, emptying, disposing, purge marking, MemoryTerminate,
 * HmCompactMem, the functions here, and the content operations that
 * resize), nor keep the
 * data addresses. */
typedef int32_t(HMEM_CALL* HmHandleVisitor)(Handle h, uint32_t size, uint32_t flags,
                                            int32_t inGlobalZone, void* context);
HMEM_API int32_t HMEM_CALL HmWalkHandles(HmHandleVisitor visit, void* context);

/* One handle as HmWalkHandlesEx gives it. `size` is what the library
 * filled (sizeof(HmHandleInfo) of the library's own header) and `version`
 * the version it filled; fields are only ever added at the end, so read
 * no field beyond the smaller of `size` and your own sizeof(HmHandleInfo).
 * Sites are addresses inside the call instruction of the export's caller,
 * null when not tracked (kHmDebugTrackSites off when the handle was made or
 * resized). */
enum { kHmHandleInfoVersion = 1 };
typedef struct HmHandleInfo {
  uint32_t size;
  uint32_t version;
  uint64_t zone;       /* the id of its zone (HmZoneInfo): 0 for the global zone */
  uint64_t sequence;   /* creation number among tracked handles, from 1; 0: untracked */
  uint32_t handleSize; /* as HmGetHandleSize reports it */
  uint32_t storedSize; /* the block's stored size (a resource handle's is 10 more) */
  uint32_t flags;      /* bit 0 purgeable, bit 1 locked, bit 2 resource */
  uint32_t reserved;   /* 0 */
  Handle handle;
  const void* createdAt; /* where it was made */
  const void* resizedAt; /* where its size last changed */
} HmHandleInfo;
typedef int32_t(HMEM_CALL* HmHandleInfoVisitor)(const HmHandleInfo* info, void* context);
/* Calls `visit` for every live handle, under the manager lock, heap zones
 * newest first and then the global zone, each zone's handles newest first.
 * A non-zero return stops the walk. Returns how many handles were visited
 * (0 for a null visitor). The visitor runs while the manager lock is held,
 * as HmWalkHandles' does, with the same rules: it must not call operations
 * that take the lock (creating, resizing, emptying, disposing, purge
 * marking, MemoryTerminate, HmCompactMem, the functions here, and the
 * content operations that resize), nor keep data addresses; `info` is
 * valid during the call only. */
HMEM_API int32_t HMEM_CALL HmWalkHandlesEx(HmHandleInfoVisitor visit, void* context);

/* One zone as HmWalkZones gives it, versioned as HmHandleInfo is. A heap
 * zone is one private heap holding blocks of at most 8,192 bytes; the
 * global zone holds larger blocks, one movable global object each, and
 * every empty handle. */
enum { kHmZoneInfoVersion = 1 };
enum { kHmLargestFreeUnknown = -1 }; /* largestFree when the platform cannot tell */
typedef struct HmZoneInfo {
  uint32_t size;
  uint32_t version;
  uint64_t id;           /* unique among the zones alive now; 0 for the global zone */
  uint32_t isGlobal;     /* 1 for the global zone, 0 for a heap zone */
  uint32_t nominalBytes; /* 261,120 for a heap zone, 0 for the global zone */
  uint32_t budgetLeft;   /* heap zones: bytes it still admits (its size plus 16 a block) */
  uint32_t debt;         /* heap zones: block overhead charged beyond the budget */
  uint64_t blockBytes;   /* stored sizes of its blocks */
  uint32_t blocks;       /* blocks in it */
  uint32_t handles;      /* handles on its list (the global zone's include empty ones) */
  uint32_t locked;       /* of those: locked */
  uint32_t purgeable;    /* purgeable */
  uint32_t resources;    /* resource handles */
  /* The largest block its heap could place now, as the platform reports
   * it; (uint32_t)kHmLargestFreeUnknown when it cannot tell (Windows), and
   * for the global zone. */
  uint32_t largestFree;
} HmZoneInfo;
typedef int32_t(HMEM_CALL* HmZoneVisitor)(const HmZoneInfo* info, void* context);
/* Calls `visit` for every zone, under the manager lock: heap zones newest
 * first, then the global zone. A non-zero return stops the walk. Returns
 * how many zones were visited (0 for a null visitor). The visitor runs with
 * the manager lock held, under the rules of HmWalkHandlesEx. */
HMEM_API int32_t HMEM_CALL HmWalkZones(HmZoneVisitor visit, void* context);

/* A destination for text: called once per line, without its line end; the
 * line is valid during the call only. */
typedef void(HMEM_CALL* HmTextSink)(const char* line, void* context);
/* Describes the whole store as JSON lines, for tools/hmem-heapmap or the
 * host's own: a header line with the format version, one object per zone,
 * one per handle, and a last line with the counts, so a truncated
 * description shows as one. The format is documented in docs/heap-map.md.
 * The store is read under the manager lock, at one moment; the lines are
 * made and given to `sink` after the lock is released, so the sink may
 * call any export. Nothing is written anywhere else. Returns the number of
 * lines given to the sink; 0 for a null sink; kMemErrNoRoom, with no line
 * given, when no memory could be had for the reading. */
HMEM_API int32_t HMEM_CALL HmDescribeHeap(HmTextSink sink, void* context);

/* Sets the debug modes (kHmDebug... flags) and returns the previous ones.
 * Turning kHmDebugQuarantine off lets every held record go back to be
 * reused; turning kHmDebugTrackSites off forgets every site. Either takes
 * the manager lock. */
HMEM_API uint32_t HMEM_CALL HmSetDebugMode(uint32_t flags);
HMEM_API uint32_t HMEM_CALL HmGetDebugMode(void);
/* Where the check of kHmDebugCheckEveryCall reports problems (NULL: they
 * are only counted). The hook is called when the operation whose entry
 * check found them releases the manager lock, before it returns, and may
 * call any export; the checks of exports it calls count what they find but
 * do not call the hook again, so a damaged store does not call a hook back
 * without end. kHmDebugQuarantine reports here too: one line for each held
 * handle an export is given, before the export runs, with the lock
 * released; a held handle given to an export inside the hook is refused
 * but not reported again. */
HMEM_API void HMEM_CALL HmSetDebugReport(HmProblemReport report, void* context);

#ifdef __cplusplus
}
#endif

#endif /* HMEM_DEBUG_H */
