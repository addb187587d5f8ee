/**
 * @file hmem_compact.h
 * @brief hmem compaction: giving back the memory of zones that disposals
 * left sparse.
 *
 * Blocks of at most 8,192 bytes live in heap zones of 261,120 bytes each.
 * After a host has disposed of most of its handles, many zones may each
 * keep their whole heap for a few blocks. HmCompactMem moves those blocks
 * into fewer zones and destroys the zones it empties. Nothing else in the
 * library compacts: it happens only when a host calls it.
 */
#ifndef HMEM_COMPACT_H
#define HMEM_COMPACT_H

#include "hmem.h"

#ifdef __cplusplus
extern "C" {
#endif

/** @defgroup hmem_compaction Compaction
 * @brief Moving blocks out of sparse zones to give the zones back
 * (hmem_compact.h).
 * @{ */
/** @defgroup HmCompactMem HmCompactMem: move blocks out of sparse zones and give the zones back */

/** What HmCompactMem counts for each zone it destroys: the zone's heap
 * maximum, its nominal 261,120 bytes and 256 bytes of slack. */
enum { kHmCompactZoneBytes = 261376 };

/**
 * @brief Moves the blocks of unlocked handles out of the sparsest heap
 * zones into the other zones, and destroys each zone left without blocks.
 *
 * Blocks go by the placement rule of new blocks: the newest zone that
 * admits a block first, never a zone being emptied.
 *
 * @moves The block of an unlocked handle may move; re-read `*h`. A locked handle
 * never moves, and a zone holding one is not emptied. No handle is purged,
 * and no handle's size, bytes or flags change. No zone is made: the zone
 * count afterwards is never above the count before. Zones without blocks
 * (a purge can leave them) are destroyed too.
 *
 * Takes the manager lock for the whole call. A lock taken on another
 * thread during it (HmHLock and the other locks) either takes effect before
 * the handle's block is looked at, and the block stays, or returns only
 * once the move has ended; either way `*h` is then the handle's block.
 *
 * A call that finds no zone to empty returns after one pass over the zones:
 * it walks no zone's handles where what the last call saw of the zone still
 * stands (a handle seen locked that is still locked there, or no lock taken
 * since it was seen without one), and measures and gives back nothing.
 *
 * What a host locks while another thread may compact: every handle whose
 * `*h` it reads, writes or passes on as a pointer, from before it reads
 * `*h` until it is done with the address. Nothing for the library's own
 * calls: a call on a handle, locked or not, touches its bytes under the
 * manager lock, and a new handle's block is not moved before it is filled.
 *
 * When a block finds nowhere to go, the call stops there: every handle is
 * valid, in its old block or its new one, and the zones already emptied
 * are given back. With the scramble mode of hmem_debug.h on, every
 * unlocked handle's block moves, global blocks included, as far as the
 * zones have room.
 *
 * @param flags none is defined; pass 0. Any other value moves nothing and
 *        returns 0.
 * @return the bytes of zones given back: kHmCompactZoneBytes per zone
 * destroyed (at most UINT32_MAX).
 * @errors The last-error cell is left alone.
 * @ingroup HmCompactMem
 */
HMEM_API uint32_t HMEM_CALL HmCompactMem(uint32_t flags);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* HMEM_COMPACT_H */
