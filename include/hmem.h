/*
 * hmem: relocatable memory blocks reached through handles.
 *
 * A Handle is the address of a record owned by the library whose first field
 * is the address of the handle's data, so `*h` is the data. The library may
 * move the data when the handle is resized, and may free the data of
 * purgeable, unlocked handles when it needs room (the handle is then left
 * empty: `*h == NULL`, size 0). Re-read `*h` after any call that can move or
 * purge a block; keeping a copy of `*h` across such a call is a bug.
 *
 * Calls that can move or free a handle's block:
 *   - any resize of that handle (HmSetHandleSize, HmReallocateHandle),
 *   - HmEmptyHandle and HmDisposeHandle of that handle,
 *   - any allocation or in-place resize that fails in the same zone and has
 *     to purge (only purgeable, unlocked blocks are freed by a purge).
 * Locking a handle protects its block only against purging; a locked handle
 * still moves when it is resized.
 *
 * Threads: the library keeps one manager lock. Creating, resizing, emptying
 * and disposing of handles are serialized by it; the attribute operations
 * change a record's flag word atomically without it. The lock protects the
 * library's own structures, not the bytes of a block: two threads that use
 * the same handle's data at once must synchronize themselves.
 *
 * Errors: operations that can fail record a result code in a per-thread
 * last-error cell (0 on success), and report failure by a null result or by
 * returning 1 (the resize operations).
 */
#ifndef HMEM_H
#define HMEM_H

#include <stdbool.h>
#include <stdint.h>

#ifndef HMEM_API
#if defined(HMEM_BUILDING_LIBRARY) && defined(__ELF__)
#define HMEM_API __attribute__((visibility("default")))
#else
#define HMEM_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef char* Ptr;
typedef Ptr* Handle;

/* Result codes. 0 means success. */
enum {
  kMemErrNoRoom = -108,     /* no block or record could be obtained */
  kMemErrNilHandle = -109,  /* null or invalid handle given to dispose, empty or append */
  kMemErrHandleFault = -111 /* null handle given to a state or resize operation, or the
                               platform refused to free a block */
};

/* ---- Creating and disposing handles ---------------------------------------
 * HmNewHandle: a handle of `size` bytes. Blocks of at most 8,192 bytes are
 * zero-filled; larger blocks are not. Size 0 gives an empty handle.
 * Returns NULL with kMemErrNoRoom when no block or record can be obtained.
 * May purge purgeable, unlocked blocks of the zone it allocates in. */
HMEM_API Handle HmNewHandle(uint32_t size);
/* As HmNewHandle, with all `size` bytes zero. */
HMEM_API Handle HmNewHandleClear(uint32_t size);
/* The handle's size in bytes; 0 for NULL or an empty handle. A resource
 * handle reports 10 bytes less than its stored size (0 if that is below 10). */
HMEM_API uint32_t HmGetHandleSize(Handle h);
/* Frees the handle's block and its record. A locked handle is unlocked first.
 * kMemErrNilHandle for NULL or an address that is not one of the library's
 * records (nothing is touched); kMemErrHandleFault if the platform refused to
 * free the block (the handle keeps its block). */
HMEM_API void HmDisposeHandle(Handle h);
/* Disposes of `h` if it is not NULL and returns NULL, so callers can write
 * `h = NilHandle(h);`. */
HMEM_API Handle NilHandle(Handle h);

/* ---- Resizing and emptying handles -----------------------------------------
 * HmSetHandleSize: resizes to `size` bytes, keeping the first min(old, new)
 * bytes. The block may move (even when locked); re-read `*h`. Size 0 empties
 * the handle and keeps its flags. Returns 0 on success, 1 on failure:
 * kMemErrHandleFault for NULL, kMemErrNoRoom when no block can be placed
 * (the handle then keeps its old block, address, contents and size). The
 * handle being resized is never purged by the call itself. Grown bytes are
 * not promised to be zero. */
HMEM_API int32_t HmSetHandleSize(Handle h, uint32_t size);
/* The same operation as HmSetHandleSize. */
HMEM_API int32_t HmReallocateHandle(Handle h, uint32_t size);
/* Frees the handle's block and leaves the handle empty and valid, with its
 * locked, purgeable and resource flags cleared. kMemErrNilHandle for NULL;
 * kMemErrHandleFault if the platform refused to free the block (the handle is
 * emptied anyway). */
HMEM_API void HmEmptyHandle(Handle h);

/* ---- Handle attributes -------------------------------------------------------
 * Each changes or reads the record's flag word atomically, without the
 * manager lock. Null `h`: the operation does nothing and, where noted,
 * records kMemErrHandleFault. An operation that makes a handle unpurgeable
 * (lock, no-purge, set-state) returns only after any purge of that handle
 * already under way has finished, so after it `*h` is either the block, now
 * safe from purging, or NULL. */
HMEM_API void HmHLock(Handle h);    /* locks; null: kMemErrHandleFault */
HMEM_API void HmHUnlock(Handle h);  /* unlocks; null: kMemErrHandleFault */
HMEM_API void HmHPurge(Handle h);   /* marks purgeable; null: kMemErrHandleFault */
HMEM_API void HmHNoPurge(Handle h); /* clears purgeable; null: kMemErrHandleFault */
/* 1 if locked, else 0 (also for NULL, with kMemErrHandleFault). Only the
 * locked bit is reported. */
HMEM_API int32_t HmHGetState(Handle h);
/* Non-zero `state` locks, zero unlocks; null: kMemErrHandleFault. */
HMEM_API void HmHSetState(Handle h, uint8_t state);
/* Same as HmHGetState. */
HMEM_API int32_t IsHandleLocked(Handle h);
/* Locks; returns true, also for NULL (which records kMemErrHandleFault). */
HMEM_API bool LockHandleHigh(Handle h);
/* Locks, like LockHandleHigh; NULL is ignored and records nothing. */
HMEM_API void HmHLockHi(Handle h);
/* Sets the resource flag to bit 0 of `isResource`. A purgeable resource
 * handle is released outright when purged. Returns 1, or 0 for NULL. */
HMEM_API int32_t SetResHandle(Handle h, int32_t isResource);
/* 1 if purgeable and not locked, else 0 (also for NULL). */
HMEM_API int32_t IsPurgeableHandle(Handle h);
/* 1 if the record is readable and either empty or its first data byte is
 * readable, else 0. Never faults. Does not prove the record is a live
 * handle. */
HMEM_API int32_t HmIsValidHandle(Handle h);

#ifdef __cplusplus
}
#endif

#endif /* HMEM_H */
