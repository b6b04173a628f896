/*
 * What the partition-table readers share with the scan (block/partitions/):
 * the scan state they fill, one slot per partition number, the reading of
 * table sectors through the whole-disk page cache, and the readers in the
 * order the scan tries them.
 */
#pragma once

#include <zelvo/blkdev.h>
#include <zelvo/types.h>

struct folio;

/* A partition's identity: its UUID text and its volume name, copied as one block. */
struct partition_meta {
	char uuid[37];
	u8 volname[64];
};
static_assert(sizeof(struct partition_meta) == 101);

/* Slot flags. */
#define ADDPART_FLAG_RAID (1 << 0)
#define ADDPART_FLAG_WHOLEDISK (1 << 1)
#define ADDPART_FLAG_READONLY (1 << 2)

struct partition_slot {
	u64 start;
	/* 0: no partition. */
	u64 size;
	int flags;
	bool has_info;
	struct partition_meta info;
};

/* Slot numbers 1 to 255 are usable; slot 0 never is. */
#define PARTITION_SLOTS 256
#define PARTITION_TEXT_LEN 4096
/* Table sectors are 512 bytes whatever the logical block size. */
#define PARTITION_SECTOR_BYTES (1u << SECTOR_SHIFT)

struct partition_scan_state {
	struct gendisk *disk;
	/* What partition numbers are printed after: the disk name, or "p" after a trailing digit. */
	char name[32];
	struct partition_slot *slots;
	/* The next logical partition's slot. */
	int next;
	int limit;
	/* A reader asked for a sector at or past the capacity. */
	bool beyond_end;
	/* The listing line, PARTITION_TEXT_LEN bytes. */
	char *text;
};

/* 1 table recognised, 0 none, negative an I/O error. */
typedef int (*partition_reader)(struct partition_scan_state *state);
/* Null-terminated: fixed partitions, GPT, MBR. */
extern const partition_reader partition_parsers[];

/* Appends to the listing; what does not fit is cut. */
[[gnu::format(printf, 2, 3)]] void partition_text_append(struct partition_scan_state *state, const char *fmt, ...);
/* Fills slot n and lists it; a number at or past the limit is ignored. */
void record_partition(struct partition_scan_state *state, int n, u64 start, u64 size);

/* The page holding a table sector, while the sector is in use. */
struct table_sector {
	struct folio *folio;
};
/* The 512 bytes of sector n, or null (past the capacity: beyond_end is set). */
const u8 *read_table_sector(struct partition_scan_state *state, u64 n, struct table_sector *handle);
void put_table_sector(struct table_sector *handle);

/* The logical block size over 512: 1 when the queue gives none. */
unsigned int partition_sector_factor(struct gendisk *disk);

int fixed_partitions_read(struct partition_scan_state *state);
int gpt_read_table(struct partition_scan_state *state);
int mbr_read_table(struct partition_scan_state *state);

/* Set by the "gpt" boot switch. */
extern int gpt_force;
