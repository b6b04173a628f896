// The block-device files' control requests over any numbers and records:
// each step of the input picks a file (the read-write or the read-only
// node of a RAM disk that discards, zeroes and erases and whose driver has
// the ioctl, read-only and reservation operations, or the read-write node
// of its partition 1), a request (one of the known numbers, or any 32-bit
// number), the argument value and the bytes of the user memory the
// argument points at.
//
// Input: steps of [selector, argument (4 bytes), length n, n bytes of user
// memory]. Selector bits 0-5: the request (63: the next 4 bytes are the
// number itself), bit 6: the read-only file, bit 7: the partition.
//
// The partition-edit request's data pointer is folded to at most 64 bytes
// after the request (on the host, memory outside the simulated user range
// is the test's own), so that the step's bytes hold the partition record.
//
// Invariants: every request answers 0 or a negative error number; every
// range the device was asked to discard, zero or erase lies inside the
// disk, and none came from the read-only file; partitions lie inside the
// disk; nothing outlives the input (added partitions are deleted, the
// read-only policy, block size and read-ahead reset).
#include "fuzz.h"
#include "sim/ram_bdev.h"

#include <zelvo/backing-dev-defs.h>
#include <zelvo/blkdev.h>
#include <zelvo/err.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/kdev_t.h>
#include <uapi/blkdev_ioctl.h>
#include <uapi/fcntl.h>
#include <arch/uaccess.h>

// From support/kfs.h, whose test-framework headers a fuzz target leaves out.
void ktest_vfs_settle();

namespace {

const unsigned int requests[] = {
	HDIO_GETGEO,	 BLKROSET,	  BLKROGET,	   BLKRRPART,	  BLKGETSIZE,	   BLKFLSBUF,
	BLKRASET,	 BLKRAGET,	  BLKFRASET,	   BLKFRAGET,	  BLKSECTSET,	   BLKSECTGET,
	BLKSSZGET,	 BLKPG,		  BLKBSZGET,	   BLKBSZSET,	  BLKGETSIZE64,	   BLKTRACESETUP,
	BLKTRACESTART,	 BLKDISCARD,	  BLKIOMIN,	   BLKIOOPT,	  BLKALIGNOFF,	   BLKPBSZGET,
	BLKDISCARDZEROES, BLKSECDISCARD,  BLKROTATIONAL,   BLKZEROOUT,	  BLKGETDISKSEQ,   BLKREPORTZONE,
	BLKGETZONESZ,	 BLKGETNRZONES,	  IOC_PR_REGISTER, IOC_PR_RESERVE, IOC_PR_RELEASE,  IOC_PR_PREEMPT,
	IOC_PR_PREEMPT_ABORT, IOC_PR_CLEAR,
};
constexpr unsigned int nr_requests = sizeof(requests) / sizeof(requests[0]);

constexpr u64 disk_sectors = 256;
ram_bdev *disk;
struct file *whole_rw, *whole_ro, *part_rw;

struct file *open_node(const char *path, unsigned int minor, int flags)
{
	fuzz_check(init_mknod(path, S_IFBLK | 0600, (8u << 8) | minor) == 0, "%s", path);
	struct file *f = filp_open(path, flags, 0);
	fuzz_check(!IS_ERR(f), "open %s: %ld", path, PTR_ERR(f));
	return f;
}

void check_ranges(const std::vector<std::pair<u64, u64>> &ranges)
{
	for (const auto &r : ranges)
		fuzz_check(r.first <= disk_sectors && r.second <= disk_sectors - r.first, "range %llu+%llu",
			   (unsigned long long)r.first, (unsigned long long)r.second);
}

size_t ranges_seen()
{
	return disk->discards.size() + disk->zeroed.size() + disk->erased.size() + disk->log.size();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	host_user_reset();
	disk = new ram_bdev(MKDEV(8, 0), disk_sectors,
			    ram_bdev::DISCARD | ram_bdev::WRITE_ZEROES | ram_bdev::SECURE_ERASE | ram_bdev::DRIVER_OPS,
			    "fuzzdisk", 16);
	fuzz_check(partition_add_op(&disk->disk, 1, 64, 64) == 0);
	whole_rw = open_node("/fuzzdisk", 0, O_RDWR);
	whole_ro = open_node("/fuzzdisk_ro", 0, O_RDONLY);
	part_rw = open_node("/fuzzdisk1", 1, O_RDWR);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 0x4000)
		return 0;
	fuzz::Bytes in(data, size);
	const uint8_t *p = in.data(), *end = p + size;

	while (end - p >= 6) {
		uint8_t sel = *p++;
		uint32_t arg;
		memcpy(&arg, p, 4);
		p += 4;
		unsigned int cmd;
		if ((sel & 63) == 63) {
			if (end - p < 4)
				break;
			memcpy(&cmd, p, 4);
			p += 4;
		} else {
			cmd = requests[(sel & 63) % nr_requests];
		}
		size_t n = p < end ? *p++ : 0;
		n = std::min(n, (size_t)(end - p));
		// The record at the start of user memory; the argument points there unless it is a value.
		memset((void *)HOST_USER_START, 0, 512);
		memcpy((void *)HOST_USER_START, p, n);
		p += n;
		bool by_value = cmd == BLKRASET || cmd == BLKFRASET || cmd == BLKSECTSET;
		unsigned long uarg = by_value ? arg : HOST_USER_START + (arg & 0xff);
		if (cmd == BLKPG) {
			u32 ptr;
			memcpy(&ptr, (void *)(uarg + offsetof(struct blkpg_ioctl_arg, data)), 4);
			ptr = (u32)(uarg + sizeof(struct blkpg_ioctl_arg) + ptr % 64);
			memcpy((void *)(uarg + offsetof(struct blkpg_ioctl_arg, data)), &ptr, 4);
		}

		struct file *f = (sel & 0x80) ? part_rw : (sel & 0x40) ? whole_ro : whole_rw;
		size_t before = ranges_seen();
		long ret = vfs_ioctl(f, cmd, uarg);
		fuzz_check(ret <= 0 && ret >= -4095, "request 0x%x answered %ld", cmd, ret);
		if (f == whole_ro && (cmd == BLKDISCARD || cmd == BLKZEROOUT || cmd == BLKSECDISCARD))
			fuzz_check(ranges_seen() == before, "request 0x%x of a read-only file reached the device", cmd);
		check_ranges(disk->discards);
		check_ranges(disk->zeroed);
		check_ranges(disk->erased);
		void *entry;
		unsigned long idx;
		xa_for_each_start(&disk->disk.part_table, idx, entry, 1) {
			auto *part = (struct block_device *)entry;
			fuzz_check(part->start_sector <= disk_sectors && part->nr_sectors <= disk_sectors - part->start_sector,
				   "partition %lu at %llu+%llu", idx, (unsigned long long)part->start_sector,
				   (unsigned long long)part->nr_sectors);
		}
	}

	// Every partition the input added goes, whatever its number (extended
	// numbers reach past the disk's 16 minors).
	std::vector<unsigned long> added;
	void *entry;
	unsigned long idx;
	xa_for_each_start(&disk->disk.part_table, idx, entry, 2)
		added.push_back(idx);
	for (unsigned long n : added)
		partition_del_op(&disk->disk, (int)n);
	xa_for_each_start(&disk->disk.part_table, idx, entry, 2)
		fuzz_check(false, "partition %lu outlived its input", idx);
	partition_resize_op(&disk->disk, 1, 64, 64);
	for (struct file *f : { whole_rw, part_rw })
		I_BDEV(f->f_mapping->host)->read_only = false;
	fuzz_check(set_blocksize(&disk->bdev, 512) == 0);
	disk->disk.bdi->ra_pages = 32;
	disk->discards.clear();
	disk->zeroed.clear();
	disk->erased.clear();
	disk->log.clear();
	disk->submitted.clear();
	disk->driver_calls.clear();
	ktest_vfs_settle();
	return 0;
}
