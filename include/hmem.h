/**
 * @file hmem.h
 * @brief hmem: relocatable memory blocks reached through handles, and
 * sized pointer blocks.
 *
 * A Handle is the address of a record owned by the library whose first field
 * is the address of the handle's data, so `*h` is the data. The library may
 * move the data when the handle is resized, and may free the data of
 * purgeable, unlocked handles when it needs room (the handle is then left
 * empty: `*h == NULL`, size 0). Re-read `*h` after any call that can move or
 * purge a block; keeping a copy of `*h` across such a call is a bug.
 *
 * Calls that can move or free a handle's block:
 *   - any resize of that handle (HmSetHandleSize, HmReallocateHandle, and
 *     the content operations that resize: appends, item inserts/deletes),
 *   - HmEmptyHandle and HmDisposeHandle of that handle, and MemoryTerminate,
 *   - any allocation or in-place resize that fails in the same zone and has
 *     to purge (only purgeable, unlocked blocks are freed by a purge),
 *   - HmCompactMem (hmem_compact.h), for the blocks of unlocked handles.
 * Locking a handle protects its block against purging and compaction; a
 * locked handle still moves when it is resized. The lock is one bit, not a
 * count: locked twice and unlocked once, a handle is unlocked.
 *
 * Threads: one manager lock serializes the calls that change the store;
 * the attribute calls change a record's flag word atomically. It guards the
 * library's structures, not a block's bytes. A host locks a handle before
 * it reads or writes `*h` while another thread may move or purge blocks
 * (HmCompactMem, MemoryTerminate, any allocation), and keeps it locked
 * while it uses the address; threads sharing a handle keep a count of
 * their users and the first locks it, the last unlocks it. Each call on a
 * handle is whole: it needs no lock from the host for its own sake. Sized
 * pointer blocks are thread-safe on their own. The guide and an example:
 * docs/usage.md, "Threads".
 *
 * Errors: the calls that can fail write a per-thread last-error cell (0 on
 * success), which HmMemError() (hmem_debug.h) reads, and report failure by
 * a null result, a code, or 1 (the resizes). Each function's errors say
 * whether it writes the cell or leaves it alone; docs/usage.md has them
 * as one table.
 *
 * What each target gives:
 *
 * | target       | handle data | pointer data | largest handle | largest Ptr  | live handles |
 * |--------------|-------------|--------------|----------------|--------------|--------------|
 * | Linux x86_64 | 16-aligned  | 16n + 4      | 2^32 - 17      | 2^32 - 5     | 136,059      |
 * | Linux i686   | 8-aligned   | 16n + 4      | 2^31 - 1 (*)   | 2^31 - 5 (*) | 233,415      |
 * | 32-bit DLL   | 8-aligned   | 8n + 4       | 2^31 - 1 (*)   | 2^31 - 5 (*) | 233,415      |
 * | 64-bit DLL   | 16-aligned  | 16n + 4      | 2^32 - 1       | 2^32 - 5     | 136,059      |
 *
 * Handle data is aligned so in heap zones and in the global zone; a pointer
 * block's (a Ptr's) data follows its 4-byte size prefix, so it lies 4 bytes
 * past a multiple of 16 (of 8 on 32-bit Windows). (*) Or less, when the address
 * space holds no free range that large. A larger request fails at once,
 * purging nothing. Past the live-handle cap HmNewHandle fails with
 * kMemErrNoRoom however much room the zones have.
 */
#ifndef HMEM_H
#define HMEM_H

#include <stdbool.h>
#include <stdint.h>

#include "hmem_version.h"

/** @def HMEM_API
 * How the exports are linked. On Windows a program sees them as imported
 * from hmem.dll (dllimport), unless it defines HMEM_STATIC because it links
 * the library's objects in itself. In the shared library on ELF they are
 * the only symbols left visible. */
/** @def HMEM_CALL
 * The calling convention of every export and of every function the library
 * calls back: __cdecl on Windows, whatever default convention the program
 * is compiled with (/Gz, /Gr, /Gv); declare callbacks with it. Empty
 * elsewhere. */
#ifndef HMEM_API
#if defined(HMEM_BUILDING_LIBRARY) && defined(__ELF__)
#define HMEM_API __attribute__((visibility("default")))
#elif defined(_WIN32) && !defined(HMEM_BUILDING_LIBRARY) && !defined(HMEM_STATIC)
#define HMEM_API __declspec(dllimport)
#else
#define HMEM_API
#endif
#endif
#ifdef _WIN32
#define HMEM_CALL __cdecl
#else
#define HMEM_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** @defgroup hmem_types Types and result codes
 * @brief Handles, pointer blocks and the codes of the last-error cell.
 * @{ */

/** The address of a sized pointer block's data (HmNewPtr()), and the type
 * of a handle's data address `*h`. */
typedef char* Ptr;
/** A handle: the address of a record the library owns whose first field is
 * the data address, so `*h` is the data, or NULL while the handle is empty.
 * Valid from HmNewHandle() (or a copy operation) until HmDisposeHandle(),
 * NilHandle(), or the purge that releases a purgeable resource handle. */
typedef Ptr* Handle;

/** Result codes: the values of the last-error cell (HmMemError()) and of
 * the copy and append operations' results. 0 means success. */
enum {
  kMemErrNoRoom = -108,     /**< no block or record could be obtained */
  kMemErrNilHandle = -109,  /**< null or invalid handle given to dispose, empty or append */
  kMemErrHandleFault = -111 /**< null handle given to a state or resize operation, or the
                               platform refused to free a block */
};
/** @} */

/** @defgroup hmem_create Creating and disposing handles
 * @brief Making handles, their size, and giving them back.
 *
 * @{ */
/** @defgroup HmNewHandle HmNewHandle: make a handle of a given size */
/** @defgroup HmNewHandleClear HmNewHandleClear: make a handle of zero bytes */
/** @defgroup HmGetHandleSize HmGetHandleSize: the size of a handle */
/** @defgroup HmDisposeHandle HmDisposeHandle: give a handle back */
/** @defgroup NilHandle NilHandle: dispose of a handle and clear the variable */

/**
 * @brief Makes a handle of @p size bytes.
 *
 * Blocks of at most 8,192 bytes (GetMaxAllocInHeap()) are placed in a heap
 * zone and zero-filled; larger blocks are movable global memory objects
 * and are not cleared (use HmNewHandleClear() for zeroes). Size 0 gives an
 * empty handle (`*h == NULL`), which HmSetHandleSize() can give a block
 * later. The new handle is unlocked, not purgeable and not a resource
 * handle. Takes the manager lock.
 *
 * @moves May purge the purgeable, unlocked handles of the zones it tries
 * (with the purge-stress mode of hmem_debug.h, of every zone): a block of
 * at most 8,192 bytes tries the heap zones that admit it, newest first,
 * each purged only when its own heap refuses; a larger one is a global
 * object, and purges only the global zone's handles. Purged blocks are
 * freed and their handles left empty; purgeable resource handles are
 * released. A request larger than the target's largest handle (see the
 * table above) purges nothing.
 *
 * @param size the block's size in bytes; 0 for an empty handle.
 * @return the new handle, or NULL when no block or record can be obtained,
 * @p size is larger than the target's largest handle, or the target's
 * live-handle cap is reached.
 * @errors 0 on success; #kMemErrNoRoom when NULL is returned.
 * @ingroup HmNewHandle
 */
HMEM_API Handle HMEM_CALL HmNewHandle(uint32_t size);

/**
 * @brief Makes a handle of @p size bytes, every one of them zero.
 *
 * As HmNewHandle(), in whichever zone the block lies. Takes the manager
 * lock.
 *
 * @moves As HmNewHandle(): may purge purgeable, unlocked handles.
 *
 * @param size the block's size in bytes; 0 for an empty handle.
 * @return the new handle, or NULL when no block or record can be obtained.
 * @errors 0 on success; #kMemErrNoRoom when NULL is returned.
 * @ingroup HmNewHandleClear
 */
HMEM_API Handle HMEM_CALL HmNewHandleClear(uint32_t size);

/**
 * @brief The handle's logical size in bytes.
 *
 * A resource handle (SetResHandle()) reports 10 bytes less than its stored
 * size, or 0 if it stores fewer than 10. Takes no lock.
 *
 * @param h a handle, or NULL.
 * @return the size; 0 for NULL or an empty handle.
 * @errors The last-error cell is left alone.
 * @ingroup HmGetHandleSize
 */
HMEM_API uint32_t HMEM_CALL HmGetHandleSize(Handle h);

/**
 * @brief Frees the handle's block and its record.
 *
 * A locked handle is unlocked first. Afterwards @p h must not be used: its
 * record goes back to the library and may be handed out again.
 * A heap zone left without blocks is destroyed. A handle already disposed
 * of, whose record nothing has reused, is left as it is. Takes the manager
 * lock.
 *
 * @moves Frees @p h's block.
 *
 * @param h the handle (anything else is refused, nothing touched).
 * @errors 0 on success, and for a handle already disposed of;
 * #kMemErrNilHandle for NULL or an address that is not one of the library's
 * records; #kMemErrHandleFault if the platform refused to free the block
 * (the handle then keeps its block and record, unlocked).
 * @ingroup HmDisposeHandle
 */
HMEM_API void HMEM_CALL HmDisposeHandle(Handle h);

/**
 * @brief Disposes of @p h if it is not NULL, and returns NULL, so callers
 * can write `h = NilHandle(h);`.
 *
 * @moves As HmDisposeHandle(): frees @p h's block.
 *
 * @param h the handle, or NULL (nothing is done).
 * @return NULL.
 * @errors As HmDisposeHandle() when @p h is not NULL; the cell is left
 * alone for NULL.
 * @ingroup NilHandle
 */
HMEM_API Handle HMEM_CALL NilHandle(Handle h);
/** @} */

/** @defgroup hmem_resize Resizing and emptying handles
 * @brief Changing a handle's size, and freeing its block while keeping the
 * handle.
 * @{ */
/** @defgroup HmSetHandleSize HmSetHandleSize: resize a handle */
/** @defgroup HmReallocateHandle HmReallocateHandle: resize a handle */
/** @defgroup HmEmptyHandle HmEmptyHandle: free a handle's block, keep the handle */

/**
 * @brief Resizes the handle to @p size bytes, keeping the first
 * min(old, new) bytes.
 *
 * Size 0 empties the handle (its block is freed) and keeps its flags. An
 * empty handle gets a new block. Grown bytes are not promised to be zero.
 * Takes the manager lock.
 *
 * @moves The block may move, even when the handle is locked: re-read `*h`.
 * May purge as HmNewHandle() does, in the zones it tries for the new size;
 * the handle being resized is never purged by the call itself, and a size
 * larger than the target's largest handle purges nothing.
 *
 * @param h the handle.
 * @param size the new size in bytes.
 * @return 0 on success, 1 on failure.
 * @errors 0 on success; #kMemErrHandleFault for NULL or a disposed handle;
 * #kMemErrNoRoom when no block can be placed (the handle then keeps its old
 * block, address, contents and size).
 * @ingroup HmSetHandleSize
 */
HMEM_API int32_t HMEM_CALL HmSetHandleSize(Handle h, uint32_t size);

/**
 * @brief The same operation as HmSetHandleSize().
 *
 * @moves As HmSetHandleSize(): the block may move, even when locked.
 *
 * @param h the handle.
 * @param size the new size in bytes.
 * @return 0 on success, 1 on failure.
 * @errors As HmSetHandleSize().
 * @ingroup HmReallocateHandle
 */
HMEM_API int32_t HMEM_CALL HmReallocateHandle(Handle h, uint32_t size);

/**
 * @brief Frees the handle's block and leaves the handle empty and valid,
 * with its locked, purgeable and resource flags cleared.
 *
 * An already-empty handle only loses its lock. A disposed handle is left as
 * it is. Takes the manager lock.
 *
 * @moves Frees @p h's block.
 *
 * @param h the handle.
 * @errors 0 on success; #kMemErrNilHandle for NULL; #kMemErrHandleFault if
 * the platform refused to free the block (the handle is emptied anyway).
 * @ingroup HmEmptyHandle
 */
HMEM_API void HMEM_CALL HmEmptyHandle(Handle h);
/** @} */

/** @defgroup hmem_attributes Handle attributes
 * @brief Locking, purgeability, the resource flag, and the validity probe.
 * @{ */
/** @defgroup HmHLock HmHLock: lock a handle */
/** @defgroup HmHUnlock HmHUnlock: unlock a handle */
/** @defgroup HmHPurge HmHPurge: mark a handle purgeable */
/** @defgroup HmHNoPurge HmHNoPurge: make a handle not purgeable */
/** @defgroup HmHGetState HmHGetState: whether a handle is locked */
/** @defgroup HmHSetState HmHSetState: lock or unlock a handle */
/** @defgroup IsHandleLocked IsHandleLocked: whether a handle is locked */
/** @defgroup LockHandleHigh LockHandleHigh: lock a handle, answering true */
/** @defgroup HmHLockHi HmHLockHi: lock a handle, quietly */
/** @defgroup SetResHandle SetResHandle: mark a handle as a resource handle or not */
/** @defgroup IsPurgeableHandle IsPurgeableHandle: whether a purge may free a handle's block */
/** @defgroup HmIsValidHandle HmIsValidHandle: probe whether an address looks like a handle */

/**
 * @brief Locks the handle: its block is no longer purged or compacted
 * (it still moves when the handle is resized).
 *
 * The lock is one bit, not a count: locking a locked handle changes
 * nothing, and one HmHUnlock() unlocks it however often it was locked.
 *
 * Returns only after any purge of this handle already under way on another
 * thread has finished, so afterwards `*h` is the block, now safe from
 * purging, or NULL if the purge freed it: check it before use. Takes no
 * lock; moves and frees nothing.
 *
 * @param h the handle.
 * @errors 0 on success; #kMemErrHandleFault for NULL or a disposed handle
 * (nothing is changed).
 * @ingroup HmHLock
 */
HMEM_API void HMEM_CALL HmHLock(Handle h);

/**
 * @brief Unlocks the handle: its block may be purged (if purgeable) and
 * compacted again. Takes no lock; moves and frees nothing.
 *
 * @param h the handle.
 * @errors 0 on success; #kMemErrHandleFault for NULL or a disposed handle
 * (nothing is changed).
 * @ingroup HmHUnlock
 */
HMEM_API void HMEM_CALL HmHUnlock(Handle h);

/**
 * @brief Marks the handle purgeable: while it is unlocked, a purge of its
 * zone may free its block and leave it empty (or, for a resource handle,
 * release it).
 *
 * Takes the manager lock (the store counts purgeable handles per zone).
 * Moves and frees nothing itself.
 *
 * @param h the handle.
 * @errors 0 on success; #kMemErrHandleFault for NULL or a disposed handle
 * (nothing is changed).
 * @ingroup HmHPurge
 */
HMEM_API void HMEM_CALL HmHPurge(Handle h);

/**
 * @brief Clears the handle's purgeable flag.
 *
 * Runs under the manager lock, so no purge is under way when it returns:
 * `*h` is then the block, safe from purging, or NULL if a purge freed it
 * before: check it before use. Moves and frees nothing.
 *
 * @param h the handle.
 * @errors 0 on success; #kMemErrHandleFault for NULL or a disposed handle
 * (nothing is changed).
 * @ingroup HmHNoPurge
 */
HMEM_API void HMEM_CALL HmHNoPurge(Handle h);

/**
 * @brief Whether the handle is locked. Only the locked bit is reported.
 * Takes no lock.
 *
 * @param h the handle.
 * @return 1 if locked, else 0 (also for NULL, and for a disposed handle).
 * @errors 0, or #kMemErrHandleFault for NULL.
 * @ingroup HmHGetState
 */
HMEM_API int32_t HMEM_CALL HmHGetState(Handle h);

/**
 * @brief Locks the handle for a non-zero @p state and unlocks it for 0.
 *
 * Locking waits for a purge under way as HmHLock() does. Takes no lock;
 * moves and frees nothing.
 *
 * @param h the handle.
 * @param state non-zero to lock, 0 to unlock.
 * @errors 0 on success; #kMemErrHandleFault for NULL or a disposed handle
 * (nothing is changed).
 * @ingroup HmHSetState
 */
HMEM_API void HMEM_CALL HmHSetState(Handle h, uint8_t state);

/**
 * @brief The same as HmHGetState().
 *
 * @param h the handle.
 * @return 1 if locked, else 0 (also for NULL, and for a disposed handle).
 * @errors 0, or #kMemErrHandleFault for NULL.
 * @ingroup IsHandleLocked
 */
HMEM_API int32_t HMEM_CALL IsHandleLocked(Handle h);

/**
 * @brief Locks the handle as HmHLock() does (waiting for a purge under way)
 * and returns true.
 *
 * @param h the handle.
 * @return true, also for NULL and for a disposed handle.
 * @errors 0 on success; #kMemErrHandleFault for NULL or a disposed handle
 * (nothing is changed).
 * @ingroup LockHandleHigh
 */
HMEM_API bool HMEM_CALL LockHandleHigh(Handle h);

/**
 * @brief Locks the handle as LockHandleHigh() does (waiting for a purge
 * under way).
 *
 * @param h the handle; NULL and disposed handles are ignored.
 * @errors The last-error cell is left alone, also for NULL.
 * @ingroup HmHLockHi
 */
HMEM_API void HMEM_CALL HmHLockHi(Handle h);

/**
 * @brief Sets the handle's resource flag to bit 0 of @p isResource.
 *
 * A purgeable resource handle is released outright when purged: its record
 * goes back to the library and the handle must not be used again. A
 * resource handle reports 10 bytes less than it stores (HmGetHandleSize()).
 * Takes no lock; moves and frees nothing.
 *
 * @param h the handle.
 * @param isResource bit 0 set to mark a resource handle, clear to unmark.
 * @return 1, or 0 for NULL or a disposed handle (nothing is changed).
 * @errors The last-error cell is left alone.
 * @ingroup SetResHandle
 */
HMEM_API int32_t HMEM_CALL SetResHandle(Handle h, int32_t isResource);

/**
 * @brief Whether the handle is purgeable and not locked. Takes no lock.
 *
 * @param h the handle.
 * @return 1 if purgeable and not locked, else 0 (also for NULL).
 * @errors The last-error cell is left alone.
 * @ingroup IsPurgeableHandle
 */
HMEM_API int32_t HMEM_CALL IsPurgeableHandle(Handle h);

/**
 * @brief Whether the record at @p h is readable and either empty or its
 * first data byte is readable.
 *
 * Never faults, whatever the address. Does not prove the record is a live
 * handle.
 *
 * @param h any address.
 * @return 1 if readable as described, else 0.
 * @errors The last-error cell is left alone.
 * @ingroup HmIsValidHandle
 */
HMEM_API int32_t HMEM_CALL HmIsValidHandle(Handle h);
/** @} */

/** @defgroup hmem_contents Handle contents and block utilities
 * @brief Copies, appends, item arrays, packing, and plain block moves and
 * fills.
 *
 * Each operation on a handle is whole: it holds the manager lock from its
 * first look at a handle to its last byte written, so another thread's
 * compaction or purge never moves or frees a block under it. A `src` or
 * `dst` the host passes into a handle's data is the host's: lock that
 * handle before reading `*h` for it and keep it locked across the call.
 * @{ */
/** @defgroup HmBlockMove HmBlockMove: copy bytes */
/** @defgroup FillMem FillMem: set bytes to a value */
/** @defgroup HmHandToHand HmHandToHand: copy a handle */
/** @defgroup HmPtrToHand HmPtrToHand: make a handle from bytes */
/** @defgroup HmPtrAndHand HmPtrAndHand: append bytes to a handle */
/** @defgroup HmHandAndHand HmHandAndHand: append one handle's contents to another */
/** @defgroup InsertHandItem InsertHandItem: insert an item into a handle's item array */
/** @defgroup DeleteHandItem DeleteHandItem: delete an item from a handle's item array */
/** @defgroup PackHandle PackHandle: write a field into a handle's data */
/** @defgroup UnpackHandle UnpackHandle: read a field from a handle's data */

/**
 * @brief Copies @p n bytes from @p src to @p dst; overlapping ranges are
 * handled. Note the order: source first.
 *
 * @param src the bytes to copy.
 * @param dst where they go.
 * @param n how many; 0 copies nothing.
 * @errors The last-error cell is left alone.
 * @ingroup HmBlockMove
 */
HMEM_API void HMEM_CALL HmBlockMove(const void* src, void* dst, uint32_t n);

/**
 * @brief Sets @p n bytes at @p dst to @p value. Note the order: count
 * before value.
 *
 * @param dst the first byte.
 * @param n how many; 0 sets nothing.
 * @param value the byte written.
 * @errors The last-error cell is left alone.
 * @ingroup FillMem
 */
HMEM_API void HMEM_CALL FillMem(void* dst, uint32_t n, uint8_t value);

/**
 * @brief Replaces `*hp` with a new handle holding a copy of its contents.
 *
 * The copy has the source's logical size (HmGetHandleSize()) and clear
 * flags; the source is not touched, and is kept out of any purge the new
 * handle's placement sets off. A null `*hp` gives a new empty handle.
 * Creates as HmNewHandle() does and copies, all under the manager lock.
 *
 * @moves As HmNewHandle(): may purge purgeable, unlocked handles of the
 * zone it allocates in (never the source).
 *
 * @param hp the variable holding the source handle; it receives the copy.
 * @return 0, #kMemErrNilHandle for a null @p hp, or #kMemErrNoRoom if no
 * handle can be made (`*hp` is then left alone).
 * @errors 0 on success and #kMemErrNoRoom on failure, as HmNewHandle()
 * sets them; left alone for a null @p hp.
 * @ingroup HmHandToHand
 */
HMEM_API int16_t HMEM_CALL HmHandToHand(Handle* hp);

/**
 * @brief Sets `*out` to a new handle holding @p n bytes from @p src
 * (n = 0: an empty handle).
 *
 * Creates as HmNewHandle() does, under the manager lock; the bytes are
 * copied after it, with the new block kept in place until they are.
 *
 * @moves As HmNewHandle(): may purge purgeable, unlocked handles of the
 * zone it allocates in.
 *
 * @param src the bytes; may be NULL when @p n is 0.
 * @param out receives the new handle.
 * @param n how many bytes.
 * @return 0; #kMemErrNilHandle for a null @p out, or a null @p src with
 * @p n > 0 (nothing is made); #kMemErrNoRoom, with `*out` left alone, if no
 * handle can be made.
 * @errors 0 on success and #kMemErrNoRoom on failure, as HmNewHandle()
 * sets them; left alone when #kMemErrNilHandle is returned.
 * @ingroup HmPtrToHand
 */
HMEM_API int16_t HMEM_CALL HmPtrToHand(const void* src, Handle* out, uint32_t n);

/**
 * @brief Appends @p n bytes from @p src to @p h.
 *
 * @p src may lie inside @p h's own stored data, a resource handle's 10
 * hidden bytes included: the bytes there at the call are appended,
 * wherever the resize moves the block. Resizes as HmSetHandleSize() does
 * and copies, all under the manager lock.
 *
 * @moves As HmSetHandleSize(): @p h's block may move (re-read `*h`), and
 * purgeable, unlocked handles of the zone may be purged, never @p h.
 *
 * @param src the bytes to append.
 * @param h the handle they are appended to.
 * @param n how many bytes.
 * @return 0; #kMemErrNilHandle for a null @p src or @p h, or a disposed
 * @p h; #kMemErrNoRoom, with @p h unchanged, when the resize fails or the
 * new size would not fit 32 bits.
 * @errors 0 on success and #kMemErrNoRoom on failure; left alone when
 * #kMemErrNilHandle is returned.
 * @ingroup HmPtrAndHand
 */
HMEM_API int16_t HMEM_CALL HmPtrAndHand(const void* src, Handle h, uint32_t n);

/**
 * @brief Appends @p a's contents (its logical size) to @p b; @p a and @p b
 * may be the same handle.
 *
 * @p a is kept out of any purge @p b's resize sets off. Resizes as
 * HmSetHandleSize() does and copies, all under the manager lock.
 *
 * @moves As HmSetHandleSize(): @p b's block may move (re-read `*b`), and
 * purgeable, unlocked handles of the zone may be purged, never @p a or
 * @p b.
 *
 * @param a the handle whose contents are appended.
 * @param b the handle they are appended to.
 * @return 0; #kMemErrNilHandle when @p a is null or empty, or @p b is null
 * or disposed; #kMemErrNoRoom, with @p b unchanged, when the resize fails
 * or the sum would not fit 32 bits.
 * @errors 0 on success and #kMemErrNoRoom on failure; left alone when
 * #kMemErrNilHandle is returned.
 * @ingroup HmHandAndHand
 */
HMEM_API int16_t HMEM_CALL HmHandAndHand(Handle a, Handle b);

/**
 * @brief Treating @p h's data as items of @p itemSize bytes, inserts the
 * item at @p src before item @p index.
 *
 * -1, or an index past the end, appends. The handle becomes one item
 * longer than its whole items: bytes beyond the last whole item are
 * overwritten. @p src may lie inside @p h's own data. Changes nothing for
 * a null @p h or @p src, @p itemSize <= 0, @p index < -1, a size that
 * would not fit 32 bits, or a failed resize. Resizes as HmSetHandleSize()
 * does and copies, all under the manager lock. Returns nothing: the
 * last-error cell is its one report.
 *
 * @moves As HmSetHandleSize(): @p h's block may move (re-read `*h`), and
 * purgeable, unlocked handles of the zone may be purged, never @p h.
 *
 * @param index the item the new one goes before; -1 to append.
 * @param h the handle.
 * @param itemSize the size of one item in bytes.
 * @param src the new item's @p itemSize bytes.
 * @errors Written on every call: 0 on success, and when @p itemSize or
 * @p index is out of range (nothing is inserted); #kMemErrNilHandle for a
 * null or disposed @p h or a null @p src; #kMemErrNoRoom when the resize
 * fails or the new size would not fit 32 bits.
 * @ingroup InsertHandItem
 */
HMEM_API void HMEM_CALL InsertHandItem(int32_t index, Handle h, int16_t itemSize, const void* src);

/**
 * @brief Treating @p h's data as items of @p itemSize bytes, deletes item
 * @p index; an index at or past the last item drops the last item.
 *
 * The handle shrinks to one item fewer than its whole items (to 0, which
 * empties it, when it held one). Changes nothing for a null @p h,
 * @p itemSize <= 0, @p index < 0, or a handle without one whole item; if
 * the shrink fails the items are put back as they were. Resizes as
 * HmSetHandleSize() does and moves the items, all under the manager lock.
 *
 * @moves As HmSetHandleSize(): @p h's block may move or, at size 0, be
 * freed (re-read `*h`).
 *
 * @param index the item to delete.
 * @param h the handle.
 * @param itemSize the size of one item in bytes.
 * @errors Written on every call: 0 on success, and when nothing is
 * deleted for @p itemSize, @p index or a handle without a whole item;
 * #kMemErrNilHandle for a null or disposed @p h; #kMemErrNoRoom when the
 * shrink fails (the items are put back).
 * @ingroup DeleteHandItem
 */
HMEM_API void HMEM_CALL DeleteHandItem(int32_t index, Handle h, int16_t itemSize);

/**
 * @brief Copies @p n bytes from @p src to @p h's data at `*offset` and adds
 * @p n to `*offset` (16-bit arithmetic).
 *
 * Copies nothing and leaves `*offset` alone when the field
 * [`*offset`, `*offset` + @p n) does not lie within @p h's logical size, or
 * for a null @p h, @p offset or @p src, or a negative offset or length.
 * @p src may lie inside @p h's own data. Copies under the manager lock;
 * moves and frees nothing.
 *
 * @param h the handle.
 * @param offset the field's offset in @p h's data; advanced past it.
 * @param n the field's length in bytes.
 * @param src the field's bytes; may be NULL when @p n is 0.
 * @errors The last-error cell is left alone.
 * @ingroup PackHandle
 */
HMEM_API void HMEM_CALL PackHandle(Handle h, int16_t* offset, int16_t n, const void* src);

/**
 * @brief The reverse of PackHandle(): copies @p n bytes from @p h's data at
 * `*offset` to @p dst and adds @p n to `*offset`, under the same checks.
 *
 * @p dst may lie inside @p h's own data. Copies under the manager lock;
 * moves and frees nothing.
 *
 * @param h the handle.
 * @param offset the field's offset in @p h's data; advanced past it.
 * @param n the field's length in bytes.
 * @param dst where the field's bytes go; may be NULL when @p n is 0.
 * @errors The last-error cell is left alone.
 * @ingroup UnpackHandle
 */
HMEM_API void HMEM_CALL UnpackHandle(Handle h, int16_t* offset, int16_t n, void* dst);
/** @} */

/** @defgroup hmem_pointers Sized pointer blocks
 * @brief Plain, non-relocatable blocks that carry their size.
 *
 * The size is in a 4-byte prefix just before the data. They have nothing
 * to do with handles, zones, the manager lock or the last-error cell, and
 * are safe to use from any thread.
 * @{ */
/** @defgroup HmNewPtr HmNewPtr: make a pointer block */
/** @defgroup HmNewPtrClear HmNewPtrClear: make a pointer block of zero bytes */
/** @defgroup HmGetPtrSize HmGetPtrSize: the size of a pointer block */
/** @defgroup HmSetPtrSize HmSetPtrSize: resize a pointer block */
/** @defgroup HmDisposePtr HmDisposePtr: give a pointer block back */

/**
 * @brief Makes a block of @p n bytes, not cleared.
 *
 * @param n the size in bytes; HmNewPtr(0) gives a valid pointer of size 0.
 * @return the block's data address, or NULL when no memory can be had or
 * @p n passes the target's largest pointer block (hmem.h's table).
 * @errors The last-error cell is left alone.
 * @ingroup HmNewPtr
 */
HMEM_API Ptr HMEM_CALL HmNewPtr(uint32_t n);

/**
 * @brief As HmNewPtr(), with the @p n bytes zero.
 *
 * @param n the size in bytes.
 * @return the block's data address, or NULL when no memory can be had or
 * @p n passes the target's largest pointer block (hmem.h's table).
 * @errors The last-error cell is left alone.
 * @ingroup HmNewPtrClear
 */
HMEM_API Ptr HMEM_CALL HmNewPtrClear(uint32_t n);

/**
 * @brief The size the block was asked for, read from its prefix.
 *
 * @param p a pointer block, or NULL.
 * @return the size; 0 for NULL.
 * @errors The last-error cell is left alone.
 * @ingroup HmGetPtrSize
 */
HMEM_API uint32_t HMEM_CALL HmGetPtrSize(Ptr p);

/**
 * @brief Moves `*pp` to a new block of @p n bytes, keeping the first
 * min(old, new) bytes; a null `*pp` gets a new block.
 *
 * The block always moves: the old one is freed once the copy is done.
 * On failure (no memory, or @p n past the target's largest pointer block)
 * `*pp` and its block are left untouched.
 *
 * @param pp the variable holding the block; it receives the new one. A
 *        null @p pp does nothing.
 * @param n the new size in bytes.
 * @errors The last-error cell is left alone.
 * @ingroup HmSetPtrSize
 */
HMEM_API void HMEM_CALL HmSetPtrSize(Ptr* pp, uint32_t n);

/**
 * @brief Gives the block back; @p p must not be used afterwards.
 *
 * @param p the block; NULL does nothing.
 * @errors The last-error cell is left alone.
 * @ingroup HmDisposePtr
 */
HMEM_API void HMEM_CALL HmDisposePtr(Ptr p);
/** @} */

/** @defgroup hmem_manager The function table and the manager
 * @brief The table of the most used exports, and the manager-level calls.
 *
 * MemFuncs holds the addresses of the most used exports, in a fixed slot
 * order. Cast a slot to its function's type before calling it, for example
 * @code
 *     MemFuncs *t = GetMemFuncs();
 *     Handle h = ((HmNewHandleProc)(*t)[kMemFuncNewHandle])(16);
 * @endcode
 * @{ */
/** @defgroup GetMemFuncs GetMemFuncs: the function table */
/** @defgroup InitMemoryMgr InitMemoryMgr: initialise the manager (nothing to do) */
/** @defgroup MemoryTerminate MemoryTerminate: purge every zone */
/** @defgroup GetMaxAllocInHeap GetMaxAllocInHeap: the largest block a heap zone holds */
/** @defgroup HmMaxMem HmMaxMem: read a 32-bit value */
/** @defgroup HmPurgeSpace HmPurgeSpace: nothing */

/** The type of a slot of the table; cast it to the slot's function type
 * (HmNewHandleProc and the others) before calling it. */
typedef void(HMEM_CALL* MemFunc)(void);
/** The slots of MemFuncs, in their fixed order. */
enum {
  kMemFuncFillMem = 0,         /**< FillMem() */
  kMemFuncInsertHandItem = 1,  /**< InsertHandItem() */
  kMemFuncBlockMove = 2,       /**< HmBlockMove() */
  kMemFuncDisposeHandle = 3,   /**< HmDisposeHandle() */
  kMemFuncDisposePtr = 4,      /**< HmDisposePtr() */
  kMemFuncGetHandleSize = 5,   /**< HmGetHandleSize() */
  kMemFuncGetPtrSize = 6,      /**< HmGetPtrSize() */
  kMemFuncHandToHand = 7,      /**< HmHandToHand() */
  kMemFuncHLock = 8,           /**< HmHLock() */
  kMemFuncHPurge = 9,          /**< HmHPurge() */
  kMemFuncHUnlock = 10,        /**< HmHUnlock() */
  kMemFuncNewHandle = 11,      /**< HmNewHandle() */
  kMemFuncNewHandleClear = 12, /**< HmNewHandleClear() */
  kMemFuncNewPtr = 13,         /**< HmNewPtr() */
  kMemFuncNewPtrClear = 14,    /**< HmNewPtrClear() */
  kMemFuncPtrAndHand = 15,     /**< HmPtrAndHand() */
  kMemFuncSetHandleSize = 16,  /**< HmSetHandleSize() */
  kMemFuncSetPtrSize = 17,     /**< HmSetPtrSize() */
  kMemFuncSetResHandle = 18,   /**< SetResHandle() */
  kMemFuncCount = 19           /**< the number of slots */
};
/** The function table GetMemFuncs() returns: one address per slot. */
typedef MemFunc MemFuncs[kMemFuncCount];

/** The type of the slot holding FillMem(). */
typedef void(HMEM_CALL* FillMemProc)(void*, uint32_t, uint8_t);
/** The type of the slot holding InsertHandItem(). */
typedef void(HMEM_CALL* InsertHandItemProc)(int32_t, Handle, int16_t, const void*);
/** The type of the slot holding HmBlockMove(). */
typedef void(HMEM_CALL* HmBlockMoveProc)(const void*, void*, uint32_t);
/** The type of the slot holding HmDisposeHandle(). */
typedef void(HMEM_CALL* HmDisposeHandleProc)(Handle);
/** The type of the slot holding HmDisposePtr(). */
typedef void(HMEM_CALL* HmDisposePtrProc)(Ptr);
/** The type of the slot holding HmGetHandleSize(). */
typedef uint32_t(HMEM_CALL* HmGetHandleSizeProc)(Handle);
/** The type of the slot holding HmGetPtrSize(). */
typedef uint32_t(HMEM_CALL* HmGetPtrSizeProc)(Ptr);
/** The type of the slot holding HmHandToHand(). */
typedef int16_t(HMEM_CALL* HmHandToHandProc)(Handle*);
/** The type of the slot holding HmHLock(). */
typedef void(HMEM_CALL* HmHLockProc)(Handle);
/** The type of the slot holding HmHPurge(). */
typedef void(HMEM_CALL* HmHPurgeProc)(Handle);
/** The type of the slot holding HmHUnlock(). */
typedef void(HMEM_CALL* HmHUnlockProc)(Handle);
/** The type of the slot holding HmNewHandle(). */
typedef Handle(HMEM_CALL* HmNewHandleProc)(uint32_t);
/** The type of the slot holding HmNewHandleClear(). */
typedef Handle(HMEM_CALL* HmNewHandleClearProc)(uint32_t);
/** The type of the slot holding HmNewPtr(). */
typedef Ptr(HMEM_CALL* HmNewPtrProc)(uint32_t);
/** The type of the slot holding HmNewPtrClear(). */
typedef Ptr(HMEM_CALL* HmNewPtrClearProc)(uint32_t);
/** The type of the slot holding HmPtrAndHand(). */
typedef int16_t(HMEM_CALL* HmPtrAndHandProc)(const void*, Handle, uint32_t);
/** The type of the slot holding HmSetHandleSize(). */
typedef int32_t(HMEM_CALL* HmSetHandleSizeProc)(Handle, uint32_t);
/** The type of the slot holding HmSetPtrSize(). */
typedef void(HMEM_CALL* HmSetPtrSizeProc)(Ptr*, uint32_t);
/** The type of the slot holding SetResHandle(). */
typedef int32_t(HMEM_CALL* SetResHandleProc)(Handle, int32_t);

/**
 * @brief The function table; the same address on every call.
 *
 * The library never writes to it, and neither may the host. (The
 * parentheses keep __cdecl on GetMemFuncs itself: clang would otherwise
 * give it to the function type inside the returned pointer's type.)
 *
 * @return the table.
 * @errors The last-error cell is left alone.
 * @ingroup GetMemFuncs
 */
HMEM_API MemFuncs*(HMEM_CALL GetMemFuncs)(void);

/**
 * @brief Does nothing: everything is made on first use.
 *
 * @return 0.
 * @errors The last-error cell is left alone.
 * @ingroup InitMemoryMgr
 */
HMEM_API int32_t HMEM_CALL InitMemoryMgr(void);

/**
 * @brief Purges every zone.
 *
 * Locked and non-purgeable handles keep their blocks; no zone is
 * destroyed. Takes the manager lock; may be called at any time, any number
 * of times, and the library stays usable.
 *
 * @moves Frees the blocks of every purgeable, unlocked handle and leaves
 * those handles empty; purgeable resource handles are released.
 *
 * @return 0.
 * @errors The last-error cell is left alone.
 * @ingroup MemoryTerminate
 */
HMEM_API int32_t HMEM_CALL MemoryTerminate(void);

/**
 * @brief The largest request placed in a heap zone; larger blocks are
 * movable global memory objects.
 *
 * @return 8,192.
 * @errors The last-error cell is left alone.
 * @ingroup GetMaxAllocInHeap
 */
HMEM_API uint32_t HMEM_CALL GetMaxAllocInHeap(void);

/**
 * @brief The 32-bit value at @p p; nothing is written.
 *
 * @param p the value's address, or NULL.
 * @return the value, or 0 for a null @p p.
 * @errors The last-error cell is left alone.
 * @ingroup HmMaxMem
 */
HMEM_API uint32_t HMEM_CALL HmMaxMem(uint32_t* p);

/**
 * @brief Does nothing.
 *
 * A host may call it at any time: it neither purges nor moves anything,
 * and leaves the last-error cell alone.
 * @ingroup HmPurgeSpace
 */
HMEM_API void HMEM_CALL HmPurgeSpace(void);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* HMEM_H */
