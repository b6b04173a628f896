/*
 * Bad-block tables (block/badblocks.cpp): the ranges of a device known to
 * be unreadable or unwritable, as a sorted list of extents in one page,
 * each marked acknowledged once it is recorded somewhere persistent.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/blk_types.h>
#include <zelvo/seqlock.h>

struct device;

/*
 * An entry: bit 63 acknowledged, bits 9-62 the first block, bits 0-8 the
 * length minus 1 (1 to 512 blocks).
 */
#define BADBLOCKS_ACK_MASK 0x8000000000000000ULL
#define BADBLOCKS_START_MASK 0x7ffffffffffffe00ULL
#define BADBLOCKS_LEN_MASK 0x00000000000001ffULL
static_assert((BADBLOCKS_ACK_MASK ^ BADBLOCKS_START_MASK ^ BADBLOCKS_LEN_MASK) == ~0ULL);
static_assert((BADBLOCKS_ACK_MASK & BADBLOCKS_START_MASK) == 0 && (BADBLOCKS_START_MASK & BADBLOCKS_LEN_MASK) == 0);
static_assert(BADBLOCKS_START_MASK >> 9 == (1ULL << 54) - 1);

/* Blocks per entry, entries per table (one page of 64-bit entries). */
#define BADBLOCKS_MAX_LEN 512
#define BADBLOCKS_MAX_ENTRIES 512

static inline u64 badblocks_entry_start(u64 e) { return (e & BADBLOCKS_START_MASK) >> 9; }
static inline int badblocks_entry_len(u64 e) { return (int)(e & BADBLOCKS_LEN_MASK) + 1; }
static inline bool badblocks_entry_acked(u64 e) { return e & BADBLOCKS_ACK_MASK; }
static inline u64 badblocks_entry(u64 start, int len, bool acked)
{
	return ((start << 9) & BADBLOCKS_START_MASK) | (u64)(len - 1) | (acked ? BADBLOCKS_ACK_MASK : 0);
}

struct badblocks {
	/* Whose managed memory holds the page; null for heap memory. */
	struct device *dev;
	int count;
	/* Non-zero while unacknowledged entries may exist. */
	int unacked_exist;
	/* Blocks are 2^shift sectors; negative: the table is disabled. */
	int shift;
	u64 *page;
	/* Set by every change; the table's user clears it once it saved the table. */
	int changed;
	seqlock_t lock;
};

int badblocks_init(struct badblocks *bb, int enable);
int devm_init_badblocks(struct device *dev, struct badblocks *bb);
void badblocks_exit(struct badblocks *bb);
/* 0 no overlap, 1 only acknowledged entries overlap, -1 an unacknowledged one does; the lowest one is reported, in blocks. */
int badblocks_check(struct badblocks *bb, sector_t s, int sectors, sector_t *first_bad, int *bad_sectors);
/* 0, or 1 when the table is disabled or full (what did not fit is not recorded). Any interrupt state. */
int badblocks_set(struct badblocks *bb, sector_t s, int sectors, int acknowledged);
/* 0 or -ENOSPC (an entry would have to split in a full table). Interrupts enabled. */
int badblocks_clear(struct badblocks *bb, sector_t s, int sectors);
/* Marks every entry acknowledged, unless the table changed since it was saved. */
void ack_all_badblocks(struct badblocks *bb);
/* "<first sector> <sectors>\n" per entry (only unacknowledged ones when unack). */
ssize_t badblocks_show(struct badblocks *bb, char *page, int unack);
/* "<first sector> <sectors>" with or without a newline: the length, -EINVAL or -ENOSPC. */
ssize_t badblocks_store(struct badblocks *bb, const char *page, size_t len, int unack);
