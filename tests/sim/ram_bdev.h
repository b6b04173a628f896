// A RAM block device for host tests, a disk whose driver takes bios itself:
// its sectors live in host memory, its queue (from queue_alloc) says
// rotating or solid-state, synchronous or not, whether it discards and
// whether it has a write-back cache. The driver takes every bio at submission and completes it at
// the device's next interrupt: the interrupt is raised at once (taken when
// interrupts are enabled), or, while completions are held, only when the
// test fires it. Data moves when a bio completes; a discard zeroes its
// range. Discards and the swap code's freed-slot notices are recorded.
// It is a disk added as a driver adds one, found by number.
#pragma once

#include <cstring>
#include <deque>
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

	// Without a name the disk is "ram" and its minor; minors is the range the driver reserves.
	ram_bdev(dev_t dev, u64 sectors, unsigned int features, const char *name = nullptr, int minors = 1);
	~ram_bdev();
	ram_bdev(const ram_bdev &) = delete;
	ram_bdev &operator=(const ram_bdev &) = delete;

	// Raises the interrupt that completes every queued bio.
	void fire();
};
