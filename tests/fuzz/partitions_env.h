/*
 * What the partition-table fuzz targets share: one RAM disk whose medium
 * each input rewrites, a reader run on it as the scan makes one, the
 * invariants of a reader's slots and listing, and the whole scan with the
 * partitions it leaves checked against the disk.
 * Include after the system headers, like fuzz.h.
 */
#pragma once

#include "fuzz.h"
#include "sim/ram_bdev.h"

#include <zelvo/ctype.h>
#include <zelvo/kdev_t.h>
#include <zelvo/pagemap.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

#include "../../block/partitions/check.h"

/* The disk core boots with the VFS, whose hashes come from boot memory: before the rest. */
#define PARTITIONS_FUZZ_BOOT()                                                      \
	extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)                \
	{                                                                           \
		ktest_disk_boot();                                                  \
		ktest_boot();                                                       \
		partfuzz::disk();                                                   \
		return 0;                                                           \
	}

namespace partfuzz {

/* The disk every input lands on: 64 sectors, 16 minors. */
constexpr u64 DISK_SECTORS = 64;

inline ram_bdev &disk()
{
	static ram_bdev *rd = new ram_bdev(MKDEV(8, 0), DISK_SECTORS, 0, "sda", 16);
	return *rd;
}

/* The medium becomes data (zero past it), with logical blocks of lbs bytes. */
inline void set_medium(const uint8_t *data, size_t size, unsigned int lbs)
{
	ram_bdev &rd = disk();
	std::fill(rd.data.begin(), rd.data.end(), 0);
	memcpy(rd.data.data(), data, std::min(size, rd.data.size()));
	rd.queue->limits.logical_block_size = lbs;
	// Written behind the cache's back.
	truncate_inode_pages(rd.bdev.inode->i_map, 0);
}

/* The slots of the last reader run. */
inline std::vector<struct partition_slot> &slots()
{
	static std::vector<struct partition_slot> v(PARTITION_SLOTS);
	return v;
}

/* One reader run with the slots and listing checked. */
inline int run_reader(partition_reader reader)
{
	std::vector<struct partition_slot> &slots = partfuzz::slots();
	static char text[PARTITION_TEXT_LEN];
	struct partition_scan_state state = {};

	for (auto &s : slots)
		s = {};
	state.disk = &disk().disk;
	state.slots = slots.data();
	state.limit = PARTITION_SLOTS;
	state.text = text;
	snprintf(text, sizeof(text), " sda:");
	strscpy(state.name, "sda", sizeof(state.name));
	int ret = reader(&state);
	fuzz_check(ret >= -1 && ret <= 1, "result %d", ret);
	fuzz_check(strnlen(text, sizeof(text)) < sizeof(text), "listing unterminated");
	fuzz_check(!slots[0].size, "slot 0 used");
	for (int i = 1; i < PARTITION_SLOTS; i++) {
		const struct partition_slot &s = slots[i];
		fuzz_check(ret == 1 || !s.size, "slot %d filled without a table", i);
		fuzz_check(strnlen(s.info.uuid, sizeof(s.info.uuid)) < sizeof(s.info.uuid), "slot %d uuid", i);
		fuzz_check(strnlen((const char *)s.info.volname, sizeof(s.info.volname)) < sizeof(s.info.volname),
			   "slot %d name", i);
	}
	return ret;
}

/* The whole scan: every partition left lies inside the disk, numbered 1 to 255. */
inline void check_scan()
{
	ram_bdev &rd = disk();
	int ret = scan_disk_partitions(&rd.disk, BLK_OPEN_READ);
	fuzz_check(ret == 0 || ret == -EIO, "scan %d", ret);
	unsigned long idx = 1;
	struct block_device *part;
	while ((part = (struct block_device *)xa_find(&rd.disk.part_table, &idx, ~0UL, XA_PRESENT))) {
		fuzz_check(idx < PARTITION_SLOTS, "partition %lu", idx);
		fuzz_check(part->start_sector < DISK_SECTORS && part->nr_sectors &&
				   part->nr_sectors <= DISK_SECTORS - part->start_sector,
			   "partition %lu at %llu, %llu sectors", idx, (unsigned long long)part->start_sector,
			   (unsigned long long)part->nr_sectors);
		idx++;
	}
}

/* Drops every partition (a scan of an empty medium) and lets what they held go. */
inline void clear_partitions()
{
	set_medium(nullptr, 0, 512);
	fuzz_check(scan_disk_partitions(&disk().disk, BLK_OPEN_READ) == 0);
	unsigned long idx = 1;
	fuzz_check(!xa_find(&disk().disk.part_table, &idx, ~0UL, XA_PRESENT), "partitions left");
	// Inodes go after grace periods, some through work.
	for (int i = 0; i < 3; i++) {
		rcu_test_end_grace_period();
		ktest_run_work();
	}
	rcu_barrier();
}

} // namespace partfuzz
