// A RAM block device for host tests, a disk whose driver takes bios itself:
// its sectors live in host memory, its queue (from queue_alloc) says
// rotating or solid-state, synchronous or not, whether it discards and
// whether it has a write-back cache. The driver takes every bio at submission and completes it at
// the device's next interrupt: the interrupt is raised at once (taken when
// interrupts are enabled), or, while completions are held, only when the
// test fires it. Data moves when a bio completes; a discard, write-zeroes
// or secure erase zeroes its range. Those ranges and the swap code's
// freed-slot notices are recorded, and any operation can be made to fail
// with a chosen status. Its driver may have the read-only, ioctl and
// reservation operations and report media events. It is a disk added as
// a driver adds one, found by number.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <arch/host_irq.h>
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>

struct ram_bdev {
	enum : unsigned int {
		NONROT = 1 << 0,
		SYNCHRONOUS = 1 << 1,
		DISCARD = 1 << 2,
		// The driver has a swap_slot_free_notify operation.
		SLOT_NOTIFY = 1 << 3,
		WRITE_CACHE = 1 << 4,
		// The device zeroes ranges itself (WRITE_ZEROES) and erases them securely.
		WRITE_ZEROES = 1 << 5,
		SECURE_ERASE = 1 << 6,
		// The driver has set_read_only, ioctl and reservation operations (recorded in driver_calls).
		DRIVER_OPS = 1 << 7,
		// The driver reports media changes and eject requests (the switches below), with uevents.
		MEDIA_EVENTS = 1 << 8,
	};

	struct block_device_operations ops {};
	struct gendisk &disk;
	struct request_queue *queue;
	struct block_device &bdev;
	std::vector<u8> data;
	host_irq_source irq{};
	std::deque<struct bio *> inflight;
	// While set, queued bios wait for fire().
	bool hold = false;
	// Recorded discards {first sector, sectors} and notified slots.
	std::vector<std::pair<u64, u64>> discards;
	std::vector<unsigned long> freed_slots;
	// Reads and writes complete with an I/O error while set; writes seen.
	bool fail_reads = false, fail_writes = false;
	unsigned int writes = 0;
	// What the driver was handed: {operation word, first sector} of each bio.
	std::vector<std::pair<u32, u64>> submitted;
	// Sectors whose reads or writes fail (a bio touching one fails whole).
	std::vector<u64> bad_sectors;
	// Every completed read or write: sector, length in bytes, operation.
	struct request {
		u64 sector;
		u32 bytes;
		u32 op;
	};
	std::vector<request> log;
	// Called at each read or write completion, before the bio ends.
	void (*on_complete)(struct ram_bdev *rd, struct bio *bio) = nullptr;
	// A status every bio of an operation (index: the operation code) completes with, data unmoved.
	blk_status_t op_status[BIO_OP_WRITE_ZEROES + 1] = {};
	// Zeroed and securely erased ranges {first sector, sectors}.
	std::vector<std::pair<u64, u64>> zeroed, erased;
	// What the driver operations were called with ("ro 1", "ioctl 0x..", "pr_register 1 2 0"...),
	// and what they answer.
	std::vector<std::string> driver_calls;
	int driver_result = 0;
	// The medium switches: latched events check_events reports until it is asked to clear them.
	bool media_changed = false, eject_requested = false;
	unsigned int event_checks = 0;

	// Without a name the disk is "ram" and its minor; minors is the range the driver reserves.
	ram_bdev(dev_t dev, u64 sectors, unsigned int features, const char *name = nullptr, int minors = 1);
	~ram_bdev();
	ram_bdev(const ram_bdev &) = delete;
	ram_bdev &operator=(const ram_bdev &) = delete;

	// Raises the interrupt that completes every queued bio.
	void fire();

	// Whether bytes [at, at + len) all hold v, or (v < 0) the fill pattern(i) of each.
	template <typename Pattern> bool bytes_are(u64 at, u64 len, int v, Pattern pattern) const
	{
		for (u64 i = at; i < at + len; i++)
			if (data[i] != (v < 0 ? pattern(i) : (unsigned char)v))
				return false;
		return true;
	}
};
