// Sector reads, writes and flushes in any order and size through the
// caching block driver on a small NOR RAM master, checked against a
// plain copy of what was written: the eraseblock cache must never lose,
// mix up or reorder data, whatever block it holds.
//
// Input: steps of [operation, sector, count, seed]. Operation % 4: 0 a
// read, 1 a write of count sectors of bytes from the seed, 2 a flush
// request, 3 a close and reopen of the disk (the last close writes the
// cache back). Sectors wrap at the device's end; counts are 1 to 16.
//
// Invariants: every read returns the copy's bytes; flash outside the
// cached eraseblock always equals the copy after a flush or a close;
// every call the master sees lies inside it; at the end of the input the
// disk is closed and the flash equals the copy.
#include <algorithm>
#include <map>
#include <set>
#include <gtest/gtest.h>
#include "fuzz.h"
#include "support/ktask.h"
#include "sim/mtd_ram.h"
#include "drivers/mtd/blktrans_test.h"

#include <zelvo/mtd/mtd.h>
#include <zelvo/bio.h>
#include <zelvo/blk_mq.h>
#include <zelvo/blkdev.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mm.h>
#include <zelvo/device.h>
#include <zelvo/err.h>

#include "../../drivers/mtd/mtdcore.h"

void ktest_vfs_boot();

namespace {

constexpr u32 BLOCK = 0x1000;
constexpr unsigned int NR_BLOCKS = 8, SECTORS = NR_BLOCKS * BLOCK / 512;

mtd_ram *nor;
struct block_device *bdev;
std::vector<u8> copy;

void open_disk()
{
	bdev = blkdev_get_by_dev(MKDEV(MTD_BLOCK_MAJOR, (unsigned int)nor->mtd.index), BLK_OPEN_READ | BLK_OPEN_WRITE,
				 nullptr, nullptr);
	fuzz_check(!IS_ERR(bdev), "open: %ld", PTR_ERR(bdev));
}

// The flash equals the copy, except in the eraseblock skip (none: ~0u).
void check_flash(unsigned int skip)
{
	for (unsigned int b = 0; b < NR_BLOCKS; b++)
		if (b != skip)
			fuzz_check(!memcmp(nor->data.data() + b * BLOCK, copy.data() + b * BLOCK, BLOCK),
				   "eraseblock %u differs from what was written", b);
	for (const auto &c : nor->calls)
		fuzz_check(c.addr <= nor->mtd.size && c.len <= nor->mtd.size - c.addr, "%s at 0x%llx+0x%llx",
			   c.op.c_str(), (unsigned long long)c.addr, (unsigned long long)c.len);
	nor->calls.clear();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_vfs_boot();
	ktest_proc_root_boot();
	ktest_disk_boot();
	ktest_workers_boot();
	fuzz_check(mtd_core_start() == 0);
	fuzz_check(init_mtdblock() == 0);
	nor = new mtd_ram(mtd_ram::NOR, {.size = NR_BLOCKS * BLOCK, .erasesize = BLOCK}, "nor");
	fuzz_check(mtd_device_register(&nor->mtd, nullptr, 0) == 0);
	copy = nor->data;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 0x1000)
		return 0;
	fuzz::Bytes in(data, size);
	const uint8_t *p = in.data(), *end = p + size;
	static u8 buf[16 * 512];
	// The eraseblock the last write touched: the only one the cache may hold dirty.
	unsigned int dirty = ~0u;

	open_disk();
	nor->calls.clear();
	for (; end - p >= 4; p += 4) {
		unsigned int op = p[0] % 4, sector = p[1] % SECTORS, count = p[2] % 16 + 1;
		count = std::min(count, SECTORS - sector);
		switch (op) {
		case 0:
			fuzz_check(blktrans_test::sector_io(bdev, BIO_OP_READ, sector, count, buf) == 0);
			fuzz_check(!memcmp(buf, copy.data() + sector * 512, count * 512), "read of %u+%u differs", sector,
				   count);
			break;
		case 1:
			for (unsigned int i = 0; i < count * 512; i++)
				buf[i] = (u8)(p[3] + i * 31 + (i >> 9));
			fuzz_check(blktrans_test::sector_io(bdev, BIO_OP_WRITE, sector, count, buf) == 0);
			memcpy(copy.data() + sector * 512, buf, count * 512);
			dirty = (sector + count - 1) * 512 / BLOCK;
			// Blocks written before the last are on the flash already.
			check_flash(dirty);
			break;
		case 2:
			fuzz_check(blktrans_test::flush(bdev) == 0);
			check_flash(~0u);
			break;
		case 3:
			blkdev_put(bdev, nullptr);
			check_flash(~0u);
			open_disk();
			break;
		}
	}
	blkdev_put(bdev, nullptr);
	bdev = nullptr;
	check_flash(~0u);
	return 0;
}
