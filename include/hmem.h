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
 *   - any resize of that handle (HmSetHandleSize, HmReallocateHandle, and
 *     the content operations that resize: appends, item inserts/deletes),
 *   - HmEmptyHandle and HmDisposeHandle of that handle, and MemoryTerminate,
 *   - any allocation or in-place resize that fails in the same zone and has
 *     to purge (only purgeable, unlocked blocks are freed by a purge),
 *   - HmCompactMem (hmem_compact.h), for the blocks of unlocked handles.
 * Locking a handle protects its block against purging and compaction; a
 * locked handle still moves when it is resized.
 *
 * Threads: the library keeps one manager lock. Creating, resizing, emptying
 * and disposing of handles, marking them purgeable or not, the content
 * operations, MemoryTerminate and HmCompactMem are serialized by it; the
 * other attribute operations change a record's flag word atomically without
 * it. The lock protects the library's own structures, not the bytes of a
 * block: two threads that use the same handle's data at once must
 * synchronize themselves. The sized pointer family is thread-safe on its
 * own.
 *
 * What a host locks: a handle whose `*h` it reads or writes while another
 * thread may move or purge blocks (HmCompactMem, MemoryTerminate, any
 * allocation), from before it reads `*h` until it is done with the address.
 * The library's calls need no lock for their own sake: whatever bytes of a
 * block they touch, they touch under the manager lock or with the block
 * kept in place.
 *
 * Errors: operations that can fail record a result code in a per-thread
 * last-error cell (0 on success), and report failure by a null result or by
 * returning 1 (the resize operations).
 */
#ifndef HMEM_H
#define HMEM_H

#include <stdbool.h>
#include <stdint.h>

/* HMEM_API: how the exports are linked. On Windows a program sees them as
 * imported from hmem.dll (dllimport), unless it defines HMEM_STATIC because
 * it links the library's objects in itself. In the shared library on ELF
 * they are the only symbols left visible.
 * HMEM_CALL: every export, and every function the library calls back, is
 * __cdecl on Windows, whatever default convention the program is compiled
 * with (/Gz, /Gr, /Gv); declare callbacks with it. */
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
HMEM_API Handle HMEM_CALL HmNewHandle(uint32_t size);
/* As HmNewHandle, with all `size` bytes zero. */
HMEM_API Handle HMEM_CALL HmNewHandleClear(uint32_t size);
/* The handle's size in bytes; 0 for NULL or an empty handle. A resource
 * handle reports 10 bytes less than its stored size (0 if that is below 10). */
HMEM_API uint32_t HMEM_CALL HmGetHandleSize(Handle h);
/* Frees the handle's block and its record. A locked handle is unlocked first.
 * kMemErrNilHandle for NULL or an address that is not one of the library's
 * records (nothing is touched); kMemErrHandleFault if the platform refused to
 * free the block (the handle keeps its block). */
HMEM_API void HMEM_CALL HmDisposeHandle(Handle h);
/* Disposes of `h` if it is not NULL and returns NULL, so callers can write
 * `h = NilHandle(h);`. */
HMEM_API Handle HMEM_CALL NilHandle(Handle h);

/* ---- Resizing and emptying handles -----------------------------------------
 * HmSetHandleSize: resizes to `size` bytes, keeping the first min(old, new)
 * bytes. The block may move (even when locked); re-read `*h`. Size 0 empties
 * the handle and keeps its flags. Returns 0 on success, 1 on failure:
 * kMemErrHandleFault for NULL, kMemErrNoRoom when no block can be placed
 * (the handle then keeps its old block, address, contents and size). The
 * handle being resized is never purged by the call itself. Grown bytes are
 * not promised to be zero. */
HMEM_API int32_t HMEM_CALL HmSetHandleSize(Handle h, uint32_t size);
/* The same operation as HmSetHandleSize. */
HMEM_API int32_t HMEM_CALL HmReallocateHandle(Handle h, uint32_t size);
/* Frees the handle's block and leaves the handle empty and valid, with its
 * locked, purgeable and resource flags cleared. An already-empty handle only
 * loses its lock. kMemErrNilHandle for NULL; kMemErrHandleFault if the
 * platform refused to free the block (the handle is emptied anyway). */
HMEM_API void HMEM_CALL HmEmptyHandle(Handle h);

/* ---- Handle attributes -------------------------------------------------------
 * Each changes or reads the record's flag word atomically. HmHPurge and
 * HmHNoPurge also take the manager lock (the store counts purgeable
 * handles per zone); the others take no lock. None of them moves or frees
 * a block. Null `h`: the operation does nothing and, where noted, records
 * kMemErrHandleFault. A lock (HmHLock, HmHSetState with a non-zero state,
 * LockHandleHigh, HmHLockHi) returns only after any purge of that handle
 * already under way on another thread has finished, and HmHNoPurge runs
 * under the manager lock, so after either `*h` is the block, now safe from
 * purging, or NULL: check it before use. */
HMEM_API void HMEM_CALL HmHLock(Handle h);    /* locks; null: kMemErrHandleFault */
HMEM_API void HMEM_CALL HmHUnlock(Handle h);  /* unlocks; null: kMemErrHandleFault */
HMEM_API void HMEM_CALL HmHPurge(Handle h);   /* marks purgeable; null: kMemErrHandleFault */
HMEM_API void HMEM_CALL HmHNoPurge(Handle h); /* clears purgeable; null: kMemErrHandleFault */
/* 1 if locked, else 0 (also for NULL, with kMemErrHandleFault). Only the
 * locked bit is reported. */
HMEM_API int32_t HMEM_CALL HmHGetState(Handle h);
/* Non-zero `state` locks, zero unlocks; null: kMemErrHandleFault. */
HMEM_API void HMEM_CALL HmHSetState(Handle h, uint8_t state);
/* Same as HmHGetState. */
HMEM_API int32_t HMEM_CALL IsHandleLocked(Handle h);
/* Locks; returns true, also for NULL (which records kMemErrHandleFault). */
HMEM_API bool HMEM_CALL LockHandleHigh(Handle h);
/* Locks, like LockHandleHigh; NULL is ignored and records nothing. */
HMEM_API void HMEM_CALL HmHLockHi(Handle h);
/* Sets the resource flag to bit 0 of `isResource`. A purgeable resource
 * handle is released outright when purged. Returns 1, or 0 for NULL. */
HMEM_API int32_t HMEM_CALL SetResHandle(Handle h, int32_t isResource);
/* 1 if purgeable and not locked, else 0 (also for NULL). */
HMEM_API int32_t HMEM_CALL IsPurgeableHandle(Handle h);
/* 1 if the record is readable and either empty or its first data byte is
 * readable, else 0. Never faults. Does not prove the record is a live
 * handle. */
HMEM_API int32_t HMEM_CALL HmIsValidHandle(Handle h);

/* ---- Handle contents and block utilities ------------------------------------
 * The copy and append operations return 0, kMemErrNoRoom or kMemErrNilHandle.
 * They resize as HmSetHandleSize does and create as HmNewHandle does, so
 * blocks may move or be purged as there. The logical size of a handle is
 * what HmGetHandleSize reports.
 *
 * Locking: the operations on handles need no lock from the host for their
 * own sake. Each holds the manager lock from its first look at a handle it
 * is given to its last byte written, and a new handle's block stays where
 * it is until it is filled, so another thread's compaction or purge never
 * moves or frees a block under a call. A pointer the host passes (src or
 * dst) is the host's: when it points into a handle's data, the host's own
 * included, lock that handle before reading `*h` for it and keep it locked
 * across the call while another thread may compact or purge. */

/* Copies n bytes; overlapping ranges are handled. */
HMEM_API void HMEM_CALL HmBlockMove(const void* src, void* dst, uint32_t n);
/* Sets n bytes at dst to value. Note the order: count before value. */
HMEM_API void HMEM_CALL FillMem(void* dst, uint32_t n, uint8_t value);
/* Replaces *hp with a new handle holding a copy of its contents (flags
 * clear; the source is not touched). A null *hp gives a new empty handle.
 * kMemErrNilHandle for a null hp; kMemErrNoRoom if no handle can be made. */
HMEM_API int16_t HMEM_CALL HmHandToHand(Handle* hp);
/* *out = a new handle holding n bytes from src (n = 0: an empty handle).
 * kMemErrNilHandle for a null out, or a null src with n > 0 (nothing is
 * made); kMemErrNoRoom, with *out left alone, if no handle can be made. */
HMEM_API int16_t HMEM_CALL HmPtrToHand(const void* src, Handle* out, uint32_t n);
/* Appends n bytes from src to h. kMemErrNilHandle for a null src or h (the
 * last-error cell is not touched); kMemErrNoRoom, with h unchanged, when the
 * resize fails or the new size would not fit 32 bits. src may lie in h's own
 * stored bytes (a resource handle's 10 hidden bytes included): the bytes
 * there at the call are appended, wherever the resize moves the block. */
HMEM_API int16_t HMEM_CALL HmPtrAndHand(const void* src, Handle h, uint32_t n);
/* Appends a's contents to b; a and b may be the same handle. kMemErrNilHandle
 * when a is null or empty or b is null; kMemErrNoRoom, with b unchanged, when
 * the resize fails or the sum would not fit 32 bits. */
HMEM_API int16_t HMEM_CALL HmHandAndHand(Handle a, Handle b);
/* Treating h's data as items of itemSize bytes, inserts the item at src
 * before item `index` (-1, or an index past the end, appends). Bytes beyond
 * the last whole item are overwritten. Changes nothing for a null h or src,
 * itemSize <= 0, index < -1, a size that would not fit 32 bits, or a failed
 * resize. */
HMEM_API void HMEM_CALL InsertHandItem(int32_t index, Handle h, int16_t itemSize, const void* src);
/* Deletes item `index`; an index at or past the last item drops the last
 * item. Changes nothing for a null h, itemSize <= 0, index < 0, or a handle
 * without one whole item. */
HMEM_API void HMEM_CALL DeleteHandItem(int32_t index, Handle h, int16_t itemSize);
/* Copies n bytes from src to h's data at *offset and adds n to *offset
 * (16-bit arithmetic). Copies nothing and leaves *offset alone when the
 * field [*offset, *offset + n) does not lie within h's logical size, or for
 * a null h, offset or src, or a negative offset or length. */
HMEM_API void HMEM_CALL PackHandle(Handle h, int16_t* offset, int16_t n, const void* src);
/* The reverse of PackHandle: copies n bytes from h's data at *offset to dst,
 * under the same checks. */
HMEM_API void HMEM_CALL UnpackHandle(Handle h, int16_t* offset, int16_t n, void* dst);

/* ---- Sized pointer blocks ------------------------------------------------------
 * Plain, non-relocatable blocks with their size in a 4-byte prefix just
 * before the data a Ptr points at. They have nothing to do with handles,
 * zones, the manager lock or the last-error cell, and are safe to use from
 * any thread. */

/* n bytes, not cleared; NULL when no memory can be had or n + 4 would not
 * fit 32 bits. HmNewPtr(0) gives a valid pointer of size 0. */
HMEM_API Ptr HMEM_CALL HmNewPtr(uint32_t n);
/* As HmNewPtr, with the n bytes zero. */
HMEM_API Ptr HMEM_CALL HmNewPtrClear(uint32_t n);
/* The size asked for; 0 for NULL. */
HMEM_API uint32_t HMEM_CALL HmGetPtrSize(Ptr p);
/* Moves *pp to a new block of n bytes, keeping the first min(old, new)
 * bytes; a null *pp gets a new block. On failure (no memory, or n + 4 would
 * not fit 32 bits) *pp and its block are left untouched. A null pp does
 * nothing. */
HMEM_API void HMEM_CALL HmSetPtrSize(Ptr* pp, uint32_t n);
/* Gives the block back; NULL does nothing. */
HMEM_API void HMEM_CALL HmDisposePtr(Ptr p);

/* ---- The function table and the manager ----------------------------------------
 * MemFuncs holds the addresses of the most used exports, in a fixed slot
 * order. Cast a slot to its function's type before calling it, for example
 *     MemFuncs *t = GetMemFuncs();
 *     Handle h = ((HmNewHandleProc)(*t)[kMemFuncNewHandle])(16); */
typedef void(HMEM_CALL* MemFunc)(void);
enum {
  kMemFuncFillMem = 0,
  kMemFuncInsertHandItem = 1,
  kMemFuncBlockMove = 2,
  kMemFuncDisposeHandle = 3,
  kMemFuncDisposePtr = 4,
  kMemFuncGetHandleSize = 5,
  kMemFuncGetPtrSize = 6,
  kMemFuncHandToHand = 7,
  kMemFuncHLock = 8,
  kMemFuncHPurge = 9,
  kMemFuncHUnlock = 10,
  kMemFuncNewHandle = 11,
  kMemFuncNewHandleClear = 12,
  kMemFuncNewPtr = 13,
  kMemFuncNewPtrClear = 14,
  kMemFuncPtrAndHand = 15,
  kMemFuncSetHandleSize = 16,
  kMemFuncSetPtrSize = 17,
  kMemFuncSetResHandle = 18,
  kMemFuncCount = 19
};
typedef MemFunc MemFuncs[kMemFuncCount];

/* The type of each slot's function. */
typedef void(HMEM_CALL* FillMemProc)(void*, uint32_t, uint8_t);
typedef void(HMEM_CALL* InsertHandItemProc)(int32_t, Handle, int16_t, const void*);
typedef void(HMEM_CALL* HmBlockMoveProc)(const void*, void*, uint32_t);
typedef void(HMEM_CALL* HmDisposeHandleProc)(Handle);
typedef void(HMEM_CALL* HmDisposePtrProc)(Ptr);
typedef uint32_t(HMEM_CALL* HmGetHandleSizeProc)(Handle);
typedef uint32_t(HMEM_CALL* HmGetPtrSizeProc)(Ptr);
typedef int16_t(HMEM_CALL* HmHandToHandProc)(Handle*);
typedef void(HMEM_CALL* HmHLockProc)(Handle);
typedef void(HMEM_CALL* HmHPurgeProc)(Handle);
typedef void(HMEM_CALL* HmHUnlockProc)(Handle);
typedef Handle(HMEM_CALL* HmNewHandleProc)(uint32_t);
typedef Handle(HMEM_CALL* HmNewHandleClearProc)(uint32_t);
typedef Ptr(HMEM_CALL* HmNewPtrProc)(uint32_t);
typedef Ptr(HMEM_CALL* HmNewPtrClearProc)(uint32_t);
typedef int16_t(HMEM_CALL* HmPtrAndHandProc)(const void*, Handle, uint32_t);
typedef int32_t(HMEM_CALL* HmSetHandleSizeProc)(Handle, uint32_t);
typedef void(HMEM_CALL* HmSetPtrSizeProc)(Ptr*, uint32_t);
typedef int32_t(HMEM_CALL* SetResHandleProc)(Handle, int32_t);

/* The table; the same address on every call. The library never writes to
 * it, and neither may the host. (The parentheses keep __cdecl on
 * GetMemFuncs itself: clang would otherwise give it to the function type
 * inside the returned pointer's type.) */
HMEM_API MemFuncs*(HMEM_CALL GetMemFuncs)(void);
/* Returns 0. Nothing needs initialising: everything is made on first use. */
HMEM_API int32_t HMEM_CALL InitMemoryMgr(void);
/* Purges every zone: the blocks of purgeable, unlocked handles are freed and
 * those handles left empty (resource handles are released). Locked and
 * non-purgeable handles keep their blocks; no zone is destroyed. Takes the
 * manager lock; may be called at any time, any number of times, and the
 * library stays usable. Returns 0. */
HMEM_API int32_t HMEM_CALL MemoryTerminate(void);
/* The largest request placed in a heap zone: 8,192. */
HMEM_API uint32_t HMEM_CALL GetMaxAllocInHeap(void);
/* The 32-bit value at p (nothing is written); 0 for a null p. */
HMEM_API uint32_t HMEM_CALL HmMaxMem(uint32_t* p);
/* Does nothing. */
HMEM_API void HMEM_CALL HmPurgeSpace(void);

#ifdef __cplusplus
}
#endif

#endif /* HMEM_H */
