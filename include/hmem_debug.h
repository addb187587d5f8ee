/**
 * @file hmem_debug.h
 * @brief hmem diagnostics: the last error, the heap check, statistics, the
 * handle walk and the debug modes.
 *
 * For finding the three classic bugs of handle-based code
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

/** @defgroup hmem_diagnostics Diagnostics
 * @brief The last error, the heap check, statistics, the handle walk and the
 * debug modes (hmem_debug.h).
 *
 * With every mode off (the default) nothing here changes what the other
 * exports do.
 * @{ */
/** @defgroup HmMemError HmMemError: the calling thread's last error */
/** @defgroup HmCheckHeap HmCheckHeap: verify the store's invariants */
/** @defgroup HmGetStats HmGetStats: the store's statistics */
/** @defgroup HmWalkHandles HmWalkHandles: visit every live handle */
/** @defgroup HmWalkHandlesEx HmWalkHandlesEx: visit every live handle, with its zone and sites */
/** @defgroup HmWalkZones HmWalkZones: visit every zone */
/** @defgroup HmDescribeHeap HmDescribeHeap: the whole store as JSON lines */
/** @defgroup HmSetDebugMode HmSetDebugMode: switch the debug modes */
/** @defgroup HmGetDebugMode HmGetDebugMode: the debug modes now */
/** @defgroup HmSetDebugReport HmSetDebugReport: where the check of every call reports */

/** Debug modes, for HmSetDebugMode(). */
enum {
  /** Every successful resize to a non-zero size moves the block, also when
   * it would have fitted in place; the old location is filled with 0x55 and
   * freed (AddressSanitizer builds report any later access to it), and
   * HmCompactMem (hmem_compact.h) moves every unlocked handle's block. A
   * stale copy of *h then reads garbage at once instead of working by
   * luck. */
  kHmDebugScramble = 1,
  /** Every allocation first purges every purgeable, unlocked handle in every
   * zone, so code that never checks for an emptied (or, for resource
   * handles, released) handle fails at once. */
  kHmDebugPurgeStress = 2,
  /** A check runs on entry to every operation that takes the manager lock, of
   * what that operation is about to touch: the record of the handle it names
   * (stamp, size, its links to its neighbours and theirs back, its block as
   * the heap's own header tells it) and that handle's zone (budget, debt,
   * marks, its entry in the admission index, the heap's count of blocks, its
   * links on the zone list); for an operation that places a block, the zone
   * placement will try first, and for a new handle the record it will take.
   * Each costs a few loads, and each zone address met a pass over the list
   * of zones' addresses (so that nothing is read through a damaged link):
   * about a microsecond with 500 zones. On one call in every 1 + (records +
   * zones) / 16 -- records: the most handles there have been at once; zones:
   * heap zones alive -- the check is HmCheckHeap's, of the whole store (the
   * heaps walked too, but not the pointer blocks), so every part of the
   * store is checked again within that many calls; HmCheckHeap starts the
   * count again, and MemoryTerminate and HmCompactMem, which go through the
   * whole store anyway, check all of it. With 100,000 handles that is one
   * call in about 6,300. Damage is reported at the entry of the first call
   * that touches it, or of the call that checks the whole store. Each
   * problem goes to the hook of HmSetDebugReport and is counted in the
   * statistics. */
  kHmDebugCheckEveryCall = 4,
  /** Bytes the library leaves unfilled (global-zone blocks not asked to be
   * cleared, bytes gained by a resize, a new pointer block's data) are
   * filled with 0xAA, and handle blocks about to be freed with 0x55, so
   * reads of uninitialised or freed data show. The slack of a new pointer
   * block (what its block has room for past its data, from 16 bytes into
   * the block) is filled with a pattern of its own, which HmCheckHeap
   * verifies: a write past a pointer block made in this mode is reported,
   * down to one byte, unless the slack is 4 bytes or less. Pointer blocks
   * made without the mode are not verified so. */
  kHmDebugFill = 8,
  /** Every handle remembers where it was made: the address its creating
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
  /** A disposed handle's record (or a resource handle's, released by a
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

/** How many disposed records kHmDebugQuarantine holds back at most. */
enum { kHmQuarantineRecords = 4096 };

/** A problem found by the heap check: one line, valid during the call.
 * Report hooks are called after the check, once the manager lock has been
 * released, on the thread that ran the check: a hook may call any export.
 * @param problem the line, without a newline.
 * @param context the value given with the hook. */
typedef void(HMEM_CALL* HmProblemReport)(const char* problem, void* context);

/**
 * @brief The last-error cell's value as the calling thread's last
 * operation left it.
 *
 * Each function's documentation says whether it sets the cell; those that
 * do clear it to 0 first.
 *
 * @return 0, #kMemErrNoRoom, #kMemErrNilHandle or #kMemErrHandleFault.
 * @ingroup HmMemError
 */
HMEM_API int32_t HMEM_CALL HmMemError(void);

/**
 * @brief Walks the whole store under the manager lock and verifies every
 * invariant.
 *
 * Checked: zone and handle lists linked both ways, every record on exactly
 * one list and in the state its fields say, block counts and budgets, the
 * admission index, the platform heaps' own bookkeeping, and nothing the
 * platform gave left unaccounted for. Then, under the small-block
 * allocator's locks instead, the pointer blocks: the allocator's own
 * bookkeeping (on Windows, the system's check of its heap, HeapValidate;
 * elsewhere its segments, pages, size classes and free lists), every live
 * pointer block's size against the block the allocator gave for that size
 * (which a write past the block before it overwrites), and the slack the
 * fill mode marked. Pointer blocks may be made and disposed of on other
 * threads during the check: a block that changes under it is not reported
 * (on Windows, one the system's heap has just handed out and whose size is
 * not yet written may be). Builds for memory tools, which take pointer
 * blocks from the C library's allocator, leave them to the tool. After the
 * walk, with the lock released, @p report is called with a one-line
 * description of each problem, in the order found. The lines are kept in
 * memory of the library's own from the system; should none be had for
 * some, a last line says how many were not kept (the count returned is
 * always complete). Moves and frees nothing.
 *
 * @param report called once per problem; NULL to only count them.
 * @param context passed to @p report.
 * @return how many problems there were, pointer blocks' included; 0 for a
 * sound store.
 * @errors The last-error cell is left alone.
 * @ingroup HmCheckHeap
 */
HMEM_API int32_t HMEM_CALL HmCheckHeap(HmProblemReport report, void* context);

/** The version of HmStats this library fills. */
enum { kHmStatsVersion = 1 };
/** @brief The store's statistics, as HmGetStats() fills them.
 *
 * Set `size` to sizeof(HmStats) before calling HmGetStats; the
 * library fills as much of the struct as both sides know and sets `version`
 * to the version it filled (fields are only ever added at the end).
 * Figures since the library loaded (created, destroyed, run, ...) count up;
 * the others describe the store now. They add up: zonesAlive is
 * zonesCreated - zonesDestroyed; heapZoneBlocks and globalZoneBlocks count
 * the records holding blocks; recordsInUse + recordsFree is poolBlocks times
 * the records a pool block holds. */
typedef struct HmStats {
  uint32_t size;              /**< in: the caller's sizeof(HmStats) */
  uint32_t version;           /**< out: kHmStatsVersion */
  uint64_t zonesAlive;        /**< heap zones now */
  uint64_t zonesCreated;      /**< heap zones made since the library loaded */
  uint64_t zonesDestroyed;    /**< heap zones destroyed since the library loaded */
  uint64_t heapZoneBytes;     /**< stored sizes of the blocks in heap zones */
  uint64_t globalZoneBytes;   /**< stored sizes of the blocks in the global zone */
  uint64_t heapZoneBlocks;    /**< records holding a block in a heap zone */
  uint64_t globalZoneBlocks;  /**< records holding a block in the global zone */
  uint64_t recordsInUse;      /**< handles that exist, empty ones included */
  uint64_t recordsFree;       /**< records ready for new handles */
  uint64_t poolBlocks;        /**< blocks of records the pool holds */
  uint64_t purgesRun;         /**< zone purges that had something to consider */
  uint64_t blocksPurged;      /**< blocks freed by purges */
  uint64_t resourcesReleased; /**< resource handles released by purges */
  uint64_t movesOnResize;     /**< resizes that placed a new block and copied */
  uint64_t failedPlacements;  /**< requests no zone could place */
  uint64_t problemsFound;     /**< by the check of kHmDebugCheckEveryCall */
} HmStats;

/**
 * @brief Fills @p out with the store's figures, as many fields as both the
 * caller's struct and the library's know.
 *
 * Set `out->size` to sizeof(HmStats) first; the library keeps it, sets
 * `out->version` to the version it filled and leaves the tail of a larger
 * struct untouched. Takes the manager lock for the figures; moves and frees
 * nothing.
 *
 * @param out the struct to fill; NULL, or a `size` below 8 (too small for
 *        `size` and `version`), does nothing.
 * @errors The last-error cell is left alone.
 * @ingroup HmGetStats
 */
HMEM_API void HMEM_CALL HmGetStats(HmStats* out);

/** The visitor HmWalkHandles() calls for each live handle.
 * @param h the handle.
 * @param size its size, as HmGetHandleSize() reports it.
 * @param flags bit 0 purgeable, bit 1 locked, bit 2 resource.
 * @param inGlobalZone 1 for a handle in the global zone (large blocks and
 *        every empty handle), else 0.
 * @param context the value given to HmWalkHandles().
 * @return 0 to go on, non-zero to stop the walk. */
typedef int32_t(HMEM_CALL* HmHandleVisitor)(Handle h, uint32_t size, uint32_t flags,
                                            int32_t inGlobalZone, void* context);

/**
 * @brief Calls @p visit for every live handle, under the manager lock: its
 * size (as HmGetHandleSize reports it), its flags (bit 0 purgeable, bit 1
 * locked, bit 2 resource) and whether it is in the global zone (large
 * blocks and every empty handle). A non-zero return stops the walk.
 *
 * Unlike the report hooks, the visitor runs while the manager lock is held
 * (the handles it is given stay as they are during the walk): it must not
 * call operations that take the lock (creating, resizing, emptying,
 * disposing, purge marking, MemoryTerminate, HmCompactMem, the functions
 * here, and the content operations that resize), nor keep the data
 * addresses. Moves and frees nothing.
 *
 * @param visit the visitor; NULL visits nothing.
 * @param context passed to @p visit.
 * @return how many handles were visited.
 * @errors The last-error cell is left alone.
 * @ingroup HmWalkHandles
 */
HMEM_API int32_t HMEM_CALL HmWalkHandles(HmHandleVisitor visit, void* context);

/** The version of HmHandleInfo this library fills. */
enum { kHmHandleInfoVersion = 1 };
/** @brief One handle as HmWalkHandlesEx() gives it.
 *
 * `size` is what the library filled (sizeof(HmHandleInfo) of the library's
 * own header) and `version` the version it filled; fields are only ever
 * added at the end, so read no field beyond the smaller of `size` and your
 * own sizeof(HmHandleInfo). Sites are addresses inside the call
 * instruction of the export's caller, null when not tracked
 * (#kHmDebugTrackSites off when the handle was made or resized). */
typedef struct HmHandleInfo {
  uint32_t size;         /**< what the library filled: its sizeof(HmHandleInfo) */
  uint32_t version;      /**< kHmHandleInfoVersion */
  uint64_t zone;         /**< the id of its zone (HmZoneInfo): 0 for the global zone */
  uint64_t sequence;     /**< creation number among tracked handles, from 1; 0: untracked */
  uint32_t handleSize;   /**< as HmGetHandleSize() reports it */
  uint32_t storedSize;   /**< the block's stored size (a resource handle's is 10 more) */
  uint32_t flags;        /**< bit 0 purgeable, bit 1 locked, bit 2 resource */
  uint32_t reserved;     /**< 0 */
  Handle handle;         /**< the handle */
  const void* createdAt; /**< where it was made */
  const void* resizedAt; /**< where its size last changed */
} HmHandleInfo;
/** The visitor of HmWalkHandlesEx().
 * @param info the handle; valid during the call only.
 * @param context the value given to HmWalkHandlesEx().
 * @return 0 to go on, non-zero to stop the walk. */
typedef int32_t(HMEM_CALL* HmHandleInfoVisitor)(const HmHandleInfo* info, void* context);
/**
 * @brief Calls @p visit for every live handle, with what the debug modes
 * noted of it.
 *
 * Under the manager lock: heap zones newest first and then the global
 * zone, each zone's handles newest first. The visitor runs while the
 * manager lock is held, as HmWalkHandles()' does, with the same rules: it
 * must not call operations that take the lock (creating, resizing,
 * emptying, disposing, purge marking, MemoryTerminate(), HmCompactMem(),
 * the functions here, and the content operations that resize), nor keep
 * data addresses. Moves and frees nothing.
 *
 * @param visit called once per handle; a non-zero return stops the walk.
 * @param context passed to @p visit.
 * @return how many handles were visited; 0 for a null visitor.
 * @errors The last-error cell is left alone.
 * @ingroup HmWalkHandlesEx
 */
HMEM_API int32_t HMEM_CALL HmWalkHandlesEx(HmHandleInfoVisitor visit, void* context);

/** The version of HmZoneInfo this library fills. */
enum { kHmZoneInfoVersion = 1 };
/** HmZoneInfo::largestFree when the platform cannot tell. */
enum { kHmLargestFreeUnknown = -1 };
/** @brief One zone as HmWalkZones() gives it, versioned as HmHandleInfo is.
 *
 * A heap zone is one private heap holding blocks of at most 8,192 bytes;
 * the global zone holds larger blocks, one movable global object each, and
 * every empty handle. */
typedef struct HmZoneInfo {
  uint32_t size;         /**< what the library filled: its sizeof(HmZoneInfo) */
  uint32_t version;      /**< kHmZoneInfoVersion */
  uint64_t id;           /**< unique among the zones alive now; 0 for the global zone */
  uint32_t isGlobal;     /**< 1 for the global zone, 0 for a heap zone */
  uint32_t nominalBytes; /**< 261,120 for a heap zone, 0 for the global zone */
  uint32_t budgetLeft;   /**< heap zones: bytes it still admits (its size plus 16 a block) */
  uint32_t debt;         /**< heap zones: block overhead charged beyond the budget */
  uint64_t blockBytes;   /**< stored sizes of its blocks */
  uint32_t blocks;       /**< blocks in it */
  uint32_t handles;      /**< handles on its list (the global zone's include empty ones) */
  uint32_t locked;       /**< of those: locked */
  uint32_t purgeable;    /**< of those: purgeable */
  uint32_t resources;    /**< of those: resource handles */
  /** The largest block its heap could place now, as the platform reports
   * it; (uint32_t)kHmLargestFreeUnknown when it cannot tell (Windows), and
   * for the global zone. */
  uint32_t largestFree;
} HmZoneInfo;
/** The visitor of HmWalkZones().
 * @param info the zone; valid during the call only.
 * @param context the value given to HmWalkZones().
 * @return 0 to go on, non-zero to stop the walk. */
typedef int32_t(HMEM_CALL* HmZoneVisitor)(const HmZoneInfo* info, void* context);
/**
 * @brief Calls @p visit for every zone.
 *
 * Under the manager lock: heap zones newest first, then the global zone.
 * The visitor runs with the manager lock held, under the rules of
 * HmWalkHandlesEx(). Moves and frees nothing.
 *
 * @param visit called once per zone; a non-zero return stops the walk.
 * @param context passed to @p visit.
 * @return how many zones were visited; 0 for a null visitor.
 * @errors The last-error cell is left alone.
 * @ingroup HmWalkZones
 */
HMEM_API int32_t HMEM_CALL HmWalkZones(HmZoneVisitor visit, void* context);

/** A destination for text, for HmDescribeHeap().
 * @param line one line, without its line end; valid during the call only.
 * @param context the value given to HmDescribeHeap(). */
typedef void(HMEM_CALL* HmTextSink)(const char* line, void* context);
/**
 * @brief Describes the whole store as JSON lines, for tools/hmem-heapmap or
 * the host's own tools.
 *
 * A header line with the format version, one object per zone, one per
 * handle, and a last line with the counts, so a truncated description
 * shows as one; the format is documented in docs/heap-map.md. The store is
 * read under the manager lock, at one moment; the lines are made and given
 * to @p sink after the lock is released, so the sink may call any export.
 * Nothing is written anywhere else. Moves and frees nothing.
 *
 * @param sink called once per line.
 * @param context passed to @p sink.
 * @return the number of lines given to the sink; 0 for a null sink;
 * #kMemErrNoRoom, with no line given, when no memory could be had for the
 * reading.
 * @errors The last-error cell is left alone.
 * @ingroup HmDescribeHeap
 */
HMEM_API int32_t HMEM_CALL HmDescribeHeap(HmTextSink sink, void* context);

/**
 * @brief Sets the debug modes (kHmDebug... flags) and returns the previous
 * ones.
 *
 * The modes are process-wide and may be switched at any time; the flags
 * are kept as given. Turning #kHmDebugQuarantine off lets every held record
 * go back to be reused; turning #kHmDebugTrackSites off forgets every
 * site. Either takes the manager lock; otherwise it takes no lock.
 *
 * @param flags the modes to have on: #kHmDebugScramble,
 *        #kHmDebugPurgeStress, #kHmDebugCheckEveryCall, #kHmDebugFill,
 *        #kHmDebugTrackSites, #kHmDebugQuarantine, or'd; 0 for none.
 * @return the flags before the call.
 * @errors The last-error cell is left alone.
 * @ingroup HmSetDebugMode
 */
HMEM_API uint32_t HMEM_CALL HmSetDebugMode(uint32_t flags);

/**
 * @brief The debug modes now, as HmSetDebugMode() last set them.
 *
 * @return the kHmDebug... flags; 0 when every mode is off.
 * @errors The last-error cell is left alone.
 * @ingroup HmGetDebugMode
 */
HMEM_API uint32_t HMEM_CALL HmGetDebugMode(void);

/**
 * @brief Where the check of kHmDebugCheckEveryCall reports problems (NULL:
 * they are only counted).
 *
 * The hook is called when the operation whose entry check found them
 * releases the manager lock, before it returns, and may call any export;
 * the checks of exports it calls count what they find but do not call the
 * hook again, so a damaged store does not call a hook back without end.
 * #kHmDebugQuarantine reports here too: one line for each held handle an
 * export is given, before the export runs, with the lock released; a held
 * handle given to an export inside the hook is refused but not reported
 * again. Takes the manager lock.
 *
 * @param report the hook, or NULL.
 * @param context passed to @p report.
 * @errors The last-error cell is left alone.
 * @ingroup HmSetDebugReport
 */
HMEM_API void HMEM_CALL HmSetDebugReport(HmProblemReport report, void* context);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* HMEM_DEBUG_H */
