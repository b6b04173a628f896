// The RAM block device model (see ram_bdev.h).
#include <algorithm>
#include <cstring>

#include "support/kboot.h"
#include "sim/ram_bdev.h"

#include <zelvo/bug.h>
#include <zelvo/interrupt.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>

// Serves bios out of a host memory array so that tests can watch, hold back or fail block I/O.
// Submission records the bio and puts it on the inflight list; the injected interrupt drains that
// list in order and completes each bio, moving its data or giving it an error. With hold set
// nothing is injected, so bios wait until fire() or a later unheld submission. The callbacks find
// their model through the disk's private_data, which the constructor sets before it adds the disk
// and the destructor clears after removing it.
static bool ram_bdev_bad(struct ram_bdev *rd, struct bio *bio)
{
	// The range is half open: 4096 bytes at sector 8 cover 8 to 15, so a bad sector 16 does not
	// match.
	u64 first = bio->cursor.sector, end = first + (bio->cursor.size >> SECTOR_SHIFT);
	for (u64 s : rd->bad_sectors)
		if (s >= first && s < end)
			return true;
	return false;
}

// Each path through here ends the bio exactly once, and nothing touches the bio after bio_endio,
// since its owner may free it there.
static void ram_bdev_complete(struct ram_bdev *rd, struct bio *bio)
{
	u64 pos = bio->cursor.sector << SECTOR_SHIFT;

	u32 op = bio_op(bio);
	// A forced status ends the bio before anything is recorded, counted or moved. The bound keeps
	// an op number beyond the table from indexing it.
	if (op < sizeof(rd->op_status) && rd->op_status[op]) {
		bio->status = rd->op_status[op];
		bio_endio(bio);
		return;
	}
	switch (op) {
	case BIO_OP_DISCARD:
	case BIO_OP_WRITE_ZEROES:
	case BIO_OP_SECURE_ERASE:
		(op == BIO_OP_DISCARD ? rd->discards : op == BIO_OP_WRITE_ZEROES ? rd->zeroed : rd->erased)
			.emplace_back(bio->cursor.sector, bio->cursor.size >> SECTOR_SHIFT);
		// A disk whose capacity was raised past its host memory (tests of
		// requests above 4 GiB) records the range and zeroes what it holds.
		if (pos < rd->data.size())
			memset(rd->data.data() + pos, 0,
			       std::min<u64>(bio->cursor.size, rd->data.size() - pos));
		break;
	case BIO_OP_READ:
	case BIO_OP_WRITE:
		if (bio_op(bio) == BIO_OP_WRITE)
			rd->writes++;
		// Logged ahead of the failure checks, so failed transfers appear too. The hook also runs
		// before them and before the copy, so it can still make this very bio fail.
		rd->log.push_back({bio->cursor.sector, bio->cursor.size, bio_op(bio)});
		if (rd->on_complete)
			rd->on_complete(rd, bio);
		// One bad sector fails the whole bio, and none of its data moves.
		if ((bio_op(bio) == BIO_OP_READ ? rd->fail_reads : rd->fail_writes) || ram_bdev_bad(rd, bio)) {
			bio->status = BLK_STATUS_IOERR;
			bio_endio(bio);
			return;
		}
		// From the cursor on, for its size: a trimmed clone moves only its part.
		// A bio that carries a size and no vectors (tests of the queue) moves nothing.
		for (unsigned int i = bio->cursor.index, done = bio->cursor.done, left = bio->cursor.size;
		     left && bio->vecs; i++, done = 0) {
			struct bio_vec *bv = &bio->vecs[i];
			// Takes the smaller of what is left in the vector and in the bio. With 4096-byte
			// vectors, done 512 and size 5120, the first pass copies 3584 bytes and the second,
			// with done back at 0, copies 1536.
			unsigned int len = bv->bv_len - done < left ? bv->bv_len - done : left;
			u8 *mem = (u8 *)page_address(bv->bv_page) + bv->bv_offset + done;
			if (bio_op(bio) == BIO_OP_READ)
				memcpy(mem, rd->data.data() + pos, len);
			else
				memcpy(rd->data.data() + pos, mem, len);
			pos += len;
			left -= len;
		}
		break;
	// Writes reach the array as they complete, so a flush has nothing left to push out.
	case BIO_OP_FLUSH:
		break;
	}
	bio->status = BLK_STATUS_OK;
	bio_endio(bio);
}

static void ram_bdev_interrupt(host_irq_source *src)
{
	struct ram_bdev *rd = container_of(src, struct ram_bdev, irq);

	hardirq_enter();
	// The bio leaves the list before it completes, because its end handler may submit another;
	// testing the list afresh each round lets this loop pick that one up.
	while (!rd->inflight.empty()) {
		struct bio *bio = rd->inflight.front();
		rd->inflight.pop_front();
		ram_bdev_complete(rd, bio);
	}
	hardirq_exit();
}

static void ram_bdev_submit(struct bio *bio)
{
	struct ram_bdev *rd = (struct ram_bdev *)bio->bdev->disk->private_data;

	rd->submitted.emplace_back(bio->opf, bio->cursor.sector);
	// Must come before the injection, since the handler works only from this list.
	rd->inflight.push_back(bio);
	if (!rd->hold)
		host_irq_inject(&rd->irq);
}

static void ram_bdev_slot_freed(struct block_device *bdev, unsigned long offset)
{
	((struct ram_bdev *)bdev->disk->private_data)->freed_slots.push_back(offset);
}

static struct ram_bdev *ram_bdev_of(struct block_device *bdev)
{
	return (struct ram_bdev *)bdev->disk->private_data;
}

static int ram_bdev_set_read_only(struct block_device *bdev, bool ro)
{
	struct ram_bdev *rd = ram_bdev_of(bdev);
	rd->driver_calls.push_back("ro " + std::to_string(ro));
	return rd->driver_result;
}

static int ram_bdev_ioctl(struct block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg)
{
	struct ram_bdev *rd = ram_bdev_of(bdev);
	char text[64];
	snprintf(text, sizeof(text), "ioctl %#x mode %#x arg %#lx", cmd, mode, arg);
	rd->driver_calls.push_back(text);
	return rd->driver_result;
}

// Formats each reservation call as a name and four numbers, with unused places zero: releasing key
// 5 of type 1 gives "release 5 1 0 0".
static int ram_bdev_pr_call(struct block_device *bdev, const char *what, u64 a, u64 b, u64 c, u64 d)
{
	struct ram_bdev *rd = ram_bdev_of(bdev);
	char text[96];
	snprintf(text, sizeof(text), "%s %llu %llu %llu %llu", what, (unsigned long long)a, (unsigned long long)b,
		 (unsigned long long)c, (unsigned long long)d);
	rd->driver_calls.push_back(text);
	return rd->driver_result;
}

static const struct pr_ops ram_bdev_pr_ops = {
	.pr_register = [](struct block_device *b, u64 old_key, u64 new_key, u32 flags) {
		return ram_bdev_pr_call(b, "register", old_key, new_key, flags, 0);
	},
	.pr_reserve = [](struct block_device *b, u64 key, u32 type, u32 flags) {
		return ram_bdev_pr_call(b, "reserve", key, type, flags, 0);
	},
	.pr_release = [](struct block_device *b, u64 key, u32 type) {
		return ram_bdev_pr_call(b, "release", key, type, 0, 0);
	},
	.pr_preempt = [](struct block_device *b, u64 old_key, u64 new_key, u32 type, bool abort) {
		return ram_bdev_pr_call(b, "preempt", old_key, new_key, type, abort);
	},
	.pr_clear = [](struct block_device *b, u64 key) { return ram_bdev_pr_call(b, "clear", key, 0, 0, 0); },
};

static unsigned int ram_bdev_check_events(struct gendisk *disk, unsigned int clearing)
{
	struct ram_bdev *rd = (struct ram_bdev *)disk->private_data;
	rd->event_checks++;
	// Read before the latches are cleared, so the call that clears an event still reports it.
	unsigned int events =
		(rd->media_changed ? DISK_EVENT_MEDIA_CHANGE : 0u) | (rd->eject_requested ? DISK_EVENT_EJECT_REQUEST : 0u);
	// Latched until the block layer asks for them to be cleared.
	if (clearing & DISK_EVENT_MEDIA_CHANGE)
		rd->media_changed = false;
	if (clearing & DISK_EVENT_EJECT_REQUEST)
		rd->eject_requested = false;
	return events;
}

// Runs from the constructor's initialiser list, where the disk reference needs a real object to
// bind to; hence the boot step first and the BUG_ON.
static struct gendisk *ram_bdev_disk()
{
	ktest_disk_boot();
	struct gendisk *disk = blk_alloc_disk(NUMA_NO_NODE);
	BUG_ON(!disk);
	return disk;
}

ram_bdev::ram_bdev(dev_t dev, u64 sectors, unsigned int features, const char *name, int minors)
	: disk(*ram_bdev_disk()), queue(disk.queue), bdev(*disk.disk_bdev), data(sectors << SECTOR_SHIFT)
{
	ops.submit_bio = ram_bdev_submit;
	if (features & SLOT_NOTIFY)
		ops.swap_slot_free_notify = ram_bdev_slot_freed;
	// The low 20 bits of dev are the minor: 0x800003 gives major 8 and minor 3, and the default
	// name "ram3".
	disk.major = (int)(dev >> 20);
	disk.first_minor = (int)(dev & 0xfffff);
	disk.minors = minors;
	if (name)
		strscpy(disk.disk_name, name, sizeof(disk.disk_name));
	else
		snprintf(disk.disk_name, sizeof(disk.disk_name), "ram%u", disk.first_minor);
	// The disk holds a pointer to ops, so callbacks filled in below still count, provided they are
	// set before device_add_disk.
	disk.disk_ops = &ops;
	disk.private_data = this;
	if (features & NONROT)
		blk_queue_flag_set(QUEUE_FLAG_NONROT, queue);
	if (features & SYNCHRONOUS)
		blk_queue_flag_set(QUEUE_FLAG_SYNCHRONOUS, queue);
	if (features & DISCARD) {
		queue->limits.max_discard_sectors = 0x400000;
		queue->limits.discard_granularity = 512;
	}
	if (features & WRITE_CACHE)
		blk_queue_write_cache(queue, true, true);
	if (features & WRITE_ZEROES)
		queue->limits.max_write_zeroes_sectors = 0x10000;
	if (features & SECURE_ERASE)
		queue->limits.max_secure_erase_sectors = 0x400000;
	if (features & DRIVER_OPS) {
		ops.set_read_only = ram_bdev_set_read_only;
		ops.ioctl = ram_bdev_ioctl;
		ops.pr_ops = &ram_bdev_pr_ops;
	}
	if (features & MEDIA_EVENTS) {
		ops.check_events = ram_bdev_check_events;
		disk.events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
		disk.event_flags = DISK_EVENT_FLAG_UEVENT;
	}
	set_capacity(&disk, sectors);
	// Needed before the disk is added, as the partition scan already reads through the submit and
	// interrupt path.
	irq.handler = ram_bdev_interrupt;
	irq.name = disk.disk_name;
	BUG_ON(device_add_disk(nullptr, &disk, nullptr));
	// The partition scan's reads at the add are not the test's.
	submitted.clear();
	log.clear();
}

// What a deleted disk's driver answers: an open file may close after the model is gone.
static const struct block_device_operations ram_bdev_gone_ops = {};

ram_bdev::~ram_bdev()
{
	del_gendisk(&disk);
	// A file still open can keep the disk alive past this object, so its pointers into the model
	// are replaced before the reference is dropped.
	disk.disk_ops = &ram_bdev_gone_ops;
	disk.private_data = nullptr;
	put_disk(&disk);
}

// One injection is enough for any number of held bios, since the handler empties the list.
void ram_bdev::fire() { host_irq_inject(&irq); }
