// A disk's "queue" directory in sysfs: the queue's limits and flag bits,
// the few of them an administrator may change, and the directory's
// registration with the "mq" tree, the queue's debugfs directory, the
// access ranges and the scheduler's attributes.
#include <zelvo/backing-dev.h>
#include <zelvo/blk_mq.h>
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/debugfs.h>
#include <zelvo/elevator.h>
#include <zelvo/errno.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/kobject.h>
#include <zelvo/kstrtox.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sysfs.h>

// The fewest requests a queue may be given.
#define BLKDEV_MIN_RQ 4

// One file of the queue directory. queue_attr_show and queue_attr_store get from the embedded attr
// back to this entry with container_of and call the function here with sysfs_lock held, so the
// handlers of one queue run one at a time and must not take that lock themselves. A null store
// marks a read-only file.
struct queue_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct request_queue *q, char *page);
	ssize_t (*store)(struct request_queue *q, const char *page, size_t count);
};

static ssize_t queue_var_show(unsigned long var, char *page) { return sprintf(page, "%lu\n", var); }

// Shared by the stores that take an unsigned long. On failure *var is left unwritten, so a caller
// must test for a negative result before using it; on success the whole count is returned, which
// tells sysfs that the write was consumed.
static ssize_t queue_var_store(unsigned long *var, const char *page, size_t count)
{
	unsigned long v;

	if (kstrtoul(page, 10, &v))
		return -EINVAL;
	*var = v;
	return (ssize_t)count;
}

static ssize_t queue_bytes_show(u32 sectors, char *page)
{
	// The cast applies before the shift: 8388608 sectors are 4294967296 bytes, which would wrap to
	// 0 in 32 bits.
	return sprintf(page, "%llu\n", (unsigned long long)sectors << SECTOR_SHIFT);
}

// Limits shown as they are, and sector counts shown in bytes.
#define QUEUE_LIMIT_SHOW(_name, _field)                                                                       \
	static ssize_t queue_##_name##_show(struct request_queue *q, char *page)                              \
	{                                                                                                     \
		return queue_var_show(q->limits._field, page);                                                \
	}
// Token pasting builds the function name: the use with discard_max defines queue_discard_max_show,
// the name that the entry macros further down expect.
#define QUEUE_LIMIT_BYTES_SHOW(_name, _field)                                                                 \
	static ssize_t queue_##_name##_show(struct request_queue *q, char *page)                              \
	{                                                                                                     \
		return queue_bytes_show(q->limits._field, page);                                              \
	}

static ssize_t queue_flag_show(struct request_queue *q, unsigned int flag, char *page)
{
	return queue_var_show(test_bit(flag, &q->queue_flags) ? 1 : 0, page);
}

// Non-zero sets the flag, zero clears it (inverted for the flags that say "not").
static ssize_t queue_flag_store(struct request_queue *q, unsigned int flag, bool inverted, const char *page,
				size_t count)
{
	unsigned long v;
	ssize_t ret = queue_var_store(&v, page, count);

	if (ret < 0)
		return ret;
	// !v is true for a written zero. Uninverted, 0 gives true != false and clears the bit, while 5
	// gives false != false and sets it. Inverted, 1 gives false != true and clears the bit, which
	// is what the rotational file needs with its NONROT flag.
	if (!v != inverted)
		blk_queue_flag_clear(flag, q);
	else
		blk_queue_flag_set(flag, q);
	return ret;
}

// A flag bit shown as 0 or 1; a non-zero write sets it, zero clears it.
#define QUEUE_FLAG_ATTR(_name, _flag)                                                                         \
	static ssize_t queue_##_name##_show(struct request_queue *q, char *page)                              \
	{                                                                                                     \
		return queue_flag_show(q, _flag, page);                                                       \
	}                                                                                                     \
	static ssize_t queue_##_name##_store(struct request_queue *q, const char *page, size_t count)         \
	{                                                                                                     \
		return queue_flag_store(q, _flag, false, page, count);                                        \
	}

static ssize_t queue_requests_show(struct request_queue *q, char *page) { return queue_var_show(q->nr_requests, page); }

static ssize_t queue_requests_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long nr;
	int err;

	// blk_mq_queue_attr_visible already hides this file for other queues, so this is a second
	// guard.
	if (!queue_is_mq(q))
		return -EINVAL;
	ssize_t ret = queue_var_store(&nr, page, count);
	if (ret < 0)
		return ret;
	// Too small a number is raised, not refused: writing 1 asks for 4 requests, and the write
	// succeeds if the update does.
	if (nr < BLKDEV_MIN_RQ)
		nr = BLKDEV_MIN_RQ;
	err = blk_mq_update_nr_requests(q, (unsigned int)nr);
	return err ? err : ret;
}

static ssize_t queue_ra_show(struct request_queue *q, char *page)
{
	if (!q->disk)
		return -EINVAL;
	// Pages to KiB: with 4 KiB pages PAGE_SHIFT - 10 is 2, so 32 pages show as 128.
	return queue_var_show(q->disk->bdi->ra_pages << (PAGE_SHIFT - 10), page);
}

static ssize_t queue_ra_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long ra_kb;

	if (!q->disk)
		return -EINVAL;
	ssize_t ret = queue_var_store(&ra_kb, page, count);
	if (ret < 0)
		return ret;
	// The reverse shift rounds down to whole pages: with 4 KiB pages a write of 130 stores 32
	// pages and reads back as 128, and a write of 3 stores 0.
	q->disk->bdi->ra_pages = ra_kb >> (PAGE_SHIFT - 10);
	return ret;
}

static ssize_t queue_max_sectors_show(struct request_queue *q, char *page)
{
	// Two 512-byte sectors make one KiB, so 2560 sectors show as 1280.
	return queue_var_show(q->limits.max_sectors >> 1, page);
}

// Sets the largest request size in KiB. Zero drops the administrator's value and falls back to the
// default cap; other values must lie between one page and the hardware ceiling. The outcome goes
// to max_sectors and, in pages, to the backing device's io_pages. With 4 KiB pages and a ceiling
// of 1280, writing 512 stores 1024 sectors and 128 pages, while 2 and 1281 are refused.
static ssize_t queue_max_sectors_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long kb, hw_kb = q->limits.max_hw_sectors >> 1, max_kb;
	unsigned long flags;
	ssize_t ret = queue_var_store(&kb, page, count);

	if (ret < 0)
		return ret;
	// A device limit of 0 means that none was given, and it must not pull the ceiling down to 0.
	if (q->limits.device_max_sectors)
		hw_kb = min_t(unsigned long, hw_kb, q->limits.device_max_sectors >> 1);
	if (kb == 0) {
		q->limits.user_max_sectors = 0;
		max_kb = min_t(unsigned long, hw_kb, BLK_DEF_MAX_SECTORS_CAP >> 1);
	} else {
		if (kb > hw_kb || kb < (PAGE_SIZE >> 10))
			return -EINVAL;
		// user_max_sectors records the choice itself, with 0 for none, while max_sectors below
		// holds the value in force.
		q->limits.user_max_sectors = (u32)(kb << 1);
		max_kb = kb;
	}
	// With interrupts off, no interrupt handler on this processor can come between the two stores
	// and see a new max_sectors beside an old io_pages.
	local_irq_save(flags);
	q->limits.max_sectors = (u32)(max_kb << 1);
	if (q->disk)
		q->disk->bdi->io_pages = max_kb >> (PAGE_SHIFT - 10);
	local_irq_restore(flags);
	return ret;
}

static ssize_t queue_max_hw_sectors_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->limits.max_hw_sectors >> 1, page);
}

QUEUE_LIMIT_SHOW(max_segments, max_segments)
QUEUE_LIMIT_SHOW(max_discard_segments, max_discard_segments)
QUEUE_LIMIT_SHOW(max_integrity_segments, max_integrity_segments)
QUEUE_LIMIT_SHOW(max_segment_size, max_segment_size)
static ssize_t queue_logical_block_size_show(struct request_queue *q, char *page)
{
	// A limit left at 0 reads as 512, so that a tool dividing by it gets a usable size.
	return queue_var_show(q->limits.logical_block_size ? q->limits.logical_block_size : 512, page);
}

QUEUE_LIMIT_SHOW(physical_block_size, physical_block_size)
QUEUE_LIMIT_SHOW(chunk_sectors, chunk_sectors)
QUEUE_LIMIT_SHOW(io_min, io_min)
QUEUE_LIMIT_SHOW(io_opt, io_opt)
QUEUE_LIMIT_SHOW(discard_granularity, discard_granularity)
QUEUE_LIMIT_BYTES_SHOW(discard_max, max_discard_sectors)
static ssize_t queue_discard_max_store(struct request_queue *q, const char *page, size_t count)
{
	// The file takes bytes and the limit is kept in sectors. The mask test finds multiples of a
	// power-of-two granularity: with 4096, 6144 & 4095 is 2048 and is refused, while 8192 passes
	// and becomes 16 sectors.
	unsigned long max_discard;
	ssize_t ret = queue_var_store(&max_discard, page, count);

	if (ret < 0)
		return ret;
	// With no granularity only 0 is a multiple of it.
	if (max_discard & (q->limits.discard_granularity - 1UL))
		return -EINVAL;
	max_discard >>= SECTOR_SHIFT;
	// Cut down, not refused, above the hardware's limit. The comparison is made in unsigned long,
	// so a huge number is not truncated to 32 bits before it is capped.
	q->limits.max_discard_sectors =
		(u32)min_t(unsigned long, max_discard, q->limits.hw_max_discard_sectors);
	return ret;
}

QUEUE_LIMIT_BYTES_SHOW(discard_max_hw, hw_max_discard_sectors)
static ssize_t queue_zero_show(struct request_queue *q, char *page)
{
	(void)q;
	return queue_var_show(0, page);
}

QUEUE_LIMIT_BYTES_SHOW(write_zeroes_max, max_write_zeroes_sectors)
QUEUE_LIMIT_BYTES_SHOW(zone_append_max, max_zone_append_sectors)
QUEUE_LIMIT_SHOW(zone_write_granularity, zone_write_granularity)
static ssize_t queue_rotational_show(struct request_queue *q, char *page)
{
	// The bit says non-rotational and the file says rotational, so the reader swaps 0 and 1 and
	// the writer below passes true for inverted.
	return queue_var_show(test_bit(QUEUE_FLAG_NONROT, &q->queue_flags) ? 0 : 1, page);
}

static ssize_t queue_rotational_store(struct request_queue *q, const char *page, size_t count)
{
	return queue_flag_store(q, QUEUE_FLAG_NONROT, true, page, count);
}

static ssize_t queue_zoned_show(struct request_queue *q, char *page)
{
	(void)q;
	return sprintf(page, "none\n");
}

static ssize_t queue_nomerges_show(struct request_queue *q, char *page)
{
	// The store below sets at most one of the two bits, so a value that came from it reads back as
	// 0, 1 or 2.
	return queue_var_show((test_bit(QUEUE_FLAG_NOMERGES, &q->queue_flags) ? 2 : 0) |
				      (test_bit(QUEUE_FLAG_NOXMERGES, &q->queue_flags) ? 1 : 0),
			      page);
}

static ssize_t queue_nomerges_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long nm;
	ssize_t ret = queue_var_store(&nm, page, count);

	if (ret < 0)
		return ret;
	// Both bits are cleared first, so that going from 2 to 1 does not leave NOMERGES behind. Then
	// 2 selects NOMERGES, and another non-zero number, be it 1 or 7, selects NOXMERGES. The
	// clearing follows the parse, so a write that is not a number changes nothing.
	blk_queue_flag_clear(QUEUE_FLAG_NOMERGES, q);
	blk_queue_flag_clear(QUEUE_FLAG_NOXMERGES, q);
	if (nm == 2)
		blk_queue_flag_set(QUEUE_FLAG_NOMERGES, q);
	else if (nm)
		blk_queue_flag_set(QUEUE_FLAG_NOXMERGES, q);
	return ret;
}

// Each use generates a reader and a writer for one bit of queue_flags; the pasted names must match
// the QUEUE_RW_ENTRY lines further down.
QUEUE_FLAG_ATTR(iostats, QUEUE_FLAG_IO_STAT)
QUEUE_FLAG_ATTR(stable_writes, QUEUE_FLAG_STABLE_WRITES)
QUEUE_FLAG_ATTR(random, QUEUE_FLAG_ADD_RANDOM)
static ssize_t queue_poll_show(struct request_queue *q, char *page) { return queue_flag_show(q, QUEUE_FLAG_POLL, page); }

// Polling follows the driver's queues; a write changes nothing.
static ssize_t queue_poll_store(struct request_queue *q, const char *page, size_t count)
{
	(void)page;
	// Without polling the write fails; with it the write reports success and leaves a rate-limited
	// message, so that a script writing in a loop does not flood the log.
	if (!test_bit(QUEUE_FLAG_POLL, &q->queue_flags))
		return -EINVAL;
	pr_info_ratelimited("writes to the poll attribute are ignored.\n");
	pr_info_ratelimited("please use driver specific parameters instead.\n");
	return (ssize_t)count;
}

static ssize_t queue_poll_delay_show(struct request_queue *q, char *page)
{
	(void)q;
	// The reading is -1 whatever was written, since the store accepts its input without looking at
	// it.
	return sprintf(page, "%d\n", -1);
}

static ssize_t queue_poll_delay_store(struct request_queue *q, const char *page, size_t count)
{
	(void)q;
	(void)page;
	return (ssize_t)count;
}

static ssize_t queue_wc_show(struct request_queue *q, char *page)
{
	if (test_bit(QUEUE_FLAG_WC, &q->queue_flags))
		return sprintf(page, "write back\n");
	return sprintf(page, "write through\n");
}

static ssize_t queue_wc_store(struct request_queue *q, const char *page, size_t count)
{
	// strncmp compares just the length of the keyword, so the newline that echo appends does not
	// matter, nor does other text after it.
	if (!strncmp(page, "write back", 10)) {
		// Write back can be chosen only where QUEUE_FLAG_HW_WC is set. Turning it off needs no
		// such check.
		if (!test_bit(QUEUE_FLAG_HW_WC, &q->queue_flags))
			return -EINVAL;
		blk_queue_flag_set(QUEUE_FLAG_WC, q);
	} else if (!strncmp(page, "write through", 13) || !strncmp(page, "none", 4)) {
		blk_queue_flag_clear(QUEUE_FLAG_WC, q);
	} else {
		return -EINVAL;
	}
	return (ssize_t)count;
}

static ssize_t queue_fua_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%u\n", test_bit(QUEUE_FLAG_FUA, &q->queue_flags) ? 1u : 0u);
}

static ssize_t queue_dax_show(struct request_queue *q, char *page) { return queue_flag_show(q, QUEUE_FLAG_DAX, page); }

QUEUE_LIMIT_SHOW(virt_boundary_mask, virt_boundary_mask)
static ssize_t queue_dma_alignment_show(struct request_queue *q, char *page)
{
	return queue_var_show(q ? q->limits.dma_alignment : 511, page);
}

static ssize_t queue_rq_affinity_show(struct request_queue *q, char *page)
{
	bool set = test_bit(QUEUE_FLAG_SAME_COMP, &q->queue_flags);
	bool force = test_bit(QUEUE_FLAG_SAME_FORCE, &q->queue_flags);

	// set alone gives 1, set with force gives 1 << 1 = 2, and without set the result is 0 whatever
	// force says.
	return queue_var_show((unsigned long)set << force, page);
}

// There is one processor: completing on the submitting one is all there is.
static ssize_t queue_rq_affinity_store(struct request_queue *q, const char *page, size_t count)
{
	(void)q;
	(void)page;
	(void)count;
	return -EINVAL;
}

static ssize_t queue_io_timeout_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%u\n", jiffies_to_msecs(q->rq_timeout));
}

static ssize_t queue_io_timeout_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned int ms;

	// Zero is refused along with text that does not parse. The file speaks milliseconds and
	// rq_timeout holds jiffies, so a reading may differ from the number written by the rounding
	// between the two.
	if (kstrtouint(page, 10, &ms) || ms == 0)
		return -EINVAL;
	blk_queue_rq_timeout(q, (unsigned int)msecs_to_jiffies(ms));
	return (ssize_t)count;
}

static ssize_t queue_scheduler_show(struct request_queue *q, char *page) { return elv_iosched_show(q, page); }

static ssize_t queue_scheduler_store(struct request_queue *q, const char *page, size_t count)
{
	return elv_iosched_store(q, page, count);
}

// Pastes the prefix into the entry and reader names: the use with queue_fua defines
// queue_fua_entry and needs queue_fua_show declared above it. The null store backs up mode 0444,
// since queue_attr_store answers -EIO for it.
#define QUEUE_RO_ENTRY(_prefix, _name)                                                                        \
	static struct queue_sysfs_entry _prefix##_entry = {                                                   \
		.attr = { .name = _name, .mode = 0444 },                                                      \
		.show = _prefix##_show,                                                                       \
		.store = nullptr,                                                                             \
	}

// Mode 0644 leaves writing to the owner, root. Both functions must exist under the pasted names,
// or the use does not compile.
#define QUEUE_RW_ENTRY(_prefix, _name)                                                                        \
	static struct queue_sysfs_entry _prefix##_entry = {                                                   \
		.attr = { .name = _name, .mode = 0644 },                                                      \
		.show = _prefix##_show,                                                                       \
		.store = _prefix##_store,                                                                     \
	}

// The strings are the file names that user space sees, so changing one breaks the tools that read
// it; the C prefix may change freely.
QUEUE_RW_ENTRY(queue_requests, "nr_requests");
QUEUE_RW_ENTRY(queue_ra, "read_ahead_kb");
QUEUE_RW_ENTRY(queue_max_sectors, "max_sectors_kb");
QUEUE_RO_ENTRY(queue_max_hw_sectors, "max_hw_sectors_kb");
QUEUE_RO_ENTRY(queue_max_segments, "max_segments");
QUEUE_RO_ENTRY(queue_max_discard_segments, "max_discard_segments");
QUEUE_RO_ENTRY(queue_max_integrity_segments, "max_integrity_segments");
QUEUE_RO_ENTRY(queue_max_segment_size, "max_segment_size");
QUEUE_RW_ENTRY(queue_scheduler, "scheduler");

QUEUE_RO_ENTRY(queue_logical_block_size, "logical_block_size");
QUEUE_RO_ENTRY(queue_physical_block_size, "physical_block_size");
QUEUE_RO_ENTRY(queue_chunk_sectors, "chunk_sectors");
QUEUE_RO_ENTRY(queue_io_min, "minimum_io_size");
QUEUE_RO_ENTRY(queue_io_opt, "optimal_io_size");

QUEUE_RO_ENTRY(queue_discard_granularity, "discard_granularity");
QUEUE_RO_ENTRY(queue_discard_max_hw, "discard_max_hw_bytes");
QUEUE_RW_ENTRY(queue_discard_max, "discard_max_bytes");
QUEUE_RO_ENTRY(queue_write_zeroes_max, "write_zeroes_max_bytes");
QUEUE_RO_ENTRY(queue_zone_append_max, "zone_append_max_bytes");
QUEUE_RO_ENTRY(queue_zone_write_granularity, "zone_write_granularity");

QUEUE_RO_ENTRY(queue_zoned, "zoned");
QUEUE_RW_ENTRY(queue_nomerges, "nomerges");
QUEUE_RW_ENTRY(queue_rq_affinity, "rq_affinity");
QUEUE_RW_ENTRY(queue_poll, "io_poll");
QUEUE_RW_ENTRY(queue_poll_delay, "io_poll_delay");
QUEUE_RW_ENTRY(queue_wc, "write_cache");
QUEUE_RO_ENTRY(queue_fua, "fua");
QUEUE_RO_ENTRY(queue_dax, "dax");
QUEUE_RW_ENTRY(queue_io_timeout, "io_timeout");
QUEUE_RO_ENTRY(queue_virt_boundary_mask, "virt_boundary_mask");
QUEUE_RO_ENTRY(queue_dma_alignment, "dma_alignment");

QUEUE_RW_ENTRY(queue_rotational, "rotational");
QUEUE_RW_ENTRY(queue_iostats, "iostats");
QUEUE_RW_ENTRY(queue_stable_writes, "stable_writes");
QUEUE_RW_ENTRY(queue_random, "add_random");

// The same reader under another name; kept for older tools.
static struct queue_sysfs_entry queue_hw_sector_size_entry = {
	.attr = { .name = "hw_sector_size", .mode = 0444 },
	.show = queue_logical_block_size_show,
	.store = nullptr,
};

// Unlike QUEUE_RO_ENTRY this names one shared reader, so the prefix needs no show function of its
// own.
#define QUEUE_ZERO_ENTRY(_prefix, _name)                                                                      \
	static struct queue_sysfs_entry _prefix##_entry = {                                                   \
		.attr = { .name = _name, .mode = 0444 },                                                      \
		.show = queue_zero_show,                                                                      \
		.store = nullptr,                                                                             \
	}

// Neither discards nor zones exist in forms that would make these non-zero.
QUEUE_ZERO_ENTRY(queue_discard_zeroes_data, "discard_zeroes_data");
QUEUE_ZERO_ENTRY(queue_write_same_max, "write_same_max_bytes");
QUEUE_ZERO_ENTRY(queue_nr_zones, "nr_zones");
// This entry and the next are listed in queue_attrs, yet queue_attr_visible gives them mode 0 and
// no file appears.
QUEUE_ZERO_ENTRY(queue_max_open_zones, "max_open_zones");
QUEUE_ZERO_ENTRY(queue_max_active_zones, "max_active_zones");

// The nullptr ends the array for sysfs. A new entry goes before it and raises the number in the
// assertion below.
static struct attribute *queue_attrs[] = {
	&queue_ra_entry.attr,
	&queue_max_hw_sectors_entry.attr,
	&queue_max_sectors_entry.attr,
	&queue_max_segments_entry.attr,
	&queue_max_discard_segments_entry.attr,
	&queue_max_integrity_segments_entry.attr,
	&queue_max_segment_size_entry.attr,
	&queue_hw_sector_size_entry.attr,
	&queue_logical_block_size_entry.attr,
	&queue_physical_block_size_entry.attr,
	&queue_chunk_sectors_entry.attr,
	&queue_io_min_entry.attr,
	&queue_io_opt_entry.attr,
	&queue_discard_granularity_entry.attr,
	&queue_discard_max_entry.attr,
	&queue_discard_max_hw_entry.attr,
	&queue_discard_zeroes_data_entry.attr,
	&queue_write_same_max_entry.attr,
	&queue_write_zeroes_max_entry.attr,
	&queue_zone_append_max_entry.attr,
	&queue_zone_write_granularity_entry.attr,
	&queue_rotational_entry.attr,
	&queue_zoned_entry.attr,
	&queue_nr_zones_entry.attr,
	&queue_max_open_zones_entry.attr,
	&queue_max_active_zones_entry.attr,
	&queue_nomerges_entry.attr,
	&queue_iostats_entry.attr,
	&queue_stable_writes_entry.attr,
	&queue_random_entry.attr,
	&queue_poll_entry.attr,
	&queue_wc_entry.attr,
	&queue_fua_entry.attr,
	&queue_dax_entry.attr,
	&queue_poll_delay_entry.attr,
	&queue_virt_boundary_mask_entry.attr,
	&queue_dma_alignment_entry.attr,
	nullptr,
};
// 37 attributes and the terminating nullptr. An entry added or dropped without changing the number
// stops the build.
static_assert(ARRAY_SIZE(queue_attrs) == 38);

// A group of their own lets blk_mq_queue_attr_visible hide these files together when the queue is
// not a multi-queue one.
static struct attribute *blk_mq_queue_attrs[] = {
	&queue_requests_entry.attr,
	&queue_scheduler_entry.attr,
	&queue_rq_affinity_entry.attr,
	&queue_io_timeout_entry.attr,
	nullptr,
};

// queue_kobj is embedded in the gendisk, so container_of gets from the kobject to the disk and
// from there to its queue. It must be given no other kind of kobject, or the pointer it works out
// is meaningless.
static struct request_queue *kobj_to_queue(struct kobject *kobj)
{
	return container_of(kobj, struct gendisk, queue_kobj)->queue;
}

// Zoned devices are not supported: their limits are not shown.
static umode_t queue_attr_visible(struct kobject *kobj, struct attribute *attr, int n)
{
	(void)kobj;
	(void)n;
	if (attr == &queue_max_open_zones_entry.attr || attr == &queue_max_active_zones_entry.attr)
		return 0;
	return attr->mode;
}

static umode_t blk_mq_queue_attr_visible(struct kobject *kobj, struct attribute *attr, int n)
{
	struct request_queue *q = kobj_to_queue(kobj);

	(void)n;
	// Mode 0 leaves the file out of the directory altogether; it does not make an unreadable one.
	if (!queue_is_mq(q))
		return 0;
	// The queue_is_mq test has to come first, because mq_ops is dereferenced here. Without a
	// timeout callback in the driver there is no io_timeout file.
	if (attr == &queue_io_timeout_entry.attr && !q->mq_ops->timeout)
		return 0;
	return attr->mode;
}

static const struct attribute_group queue_attr_group = {
	.is_visible = queue_attr_visible,
	.attrs = queue_attrs,
};

static const struct attribute_group blk_mq_queue_attr_group = {
	.is_visible = blk_mq_queue_attr_visible,
	.attrs = blk_mq_queue_attrs,
};

static const struct attribute_group *blk_queue_attr_groups[] = {
	&queue_attr_group,
	&blk_mq_queue_attr_group,
	nullptr,
};

// Serves reads of the files in this directory. sysfs_lock keeps a reader from seeing a store half
// done, and holds it off while queue_sysfs_register and queue_sysfs_unregister change the
// scheduler's attributes and the access ranges.
static ssize_t queue_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	struct queue_sysfs_entry *entry = container_of(attr, struct queue_sysfs_entry, attr);
	struct request_queue *q = kobj_to_queue(kobj);
	ssize_t res;

	if (!entry->show)
		return -EIO;
	mutex_lock(&q->sysfs_lock);
	res = entry->show(q, page);
	mutex_unlock(&q->sysfs_lock);
	return res;
}

static ssize_t queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
	struct queue_sysfs_entry *entry = container_of(attr, struct queue_sysfs_entry, attr);
	struct request_queue *q = kobj_to_queue(kobj);
	ssize_t res;

	if (!entry->store)
		return -EIO;
	mutex_lock(&q->sysfs_lock);
	res = entry->store(q, page, length);
	mutex_unlock(&q->sysfs_lock);
	return res;
}

static const struct sysfs_ops queue_sysfs_ops = {
	.show = queue_attr_show,
	.store = queue_attr_store,
};

// The kobject lives in the disk and goes with it.
static void blk_queue_release(struct kobject *kobj) { (void)kobj; }

// kobject_add creates the files of the default groups itself, so they can be opened before
// queue_sysfs_register has finished the rest.
static const struct kobj_type blk_queue_ktype = {
	.release = blk_queue_release,
	.sysfs_ops = &queue_sysfs_ops,
	.default_groups = blk_queue_attr_groups,
};

// Serves both the error path of registration and the end of unregistration. The three pointers are
// cleared in the same debugfs_mutex section as the removal, so code that takes the mutex does not
// find a pointer to a directory that is gone.
static void blk_debugfs_remove(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;

	mutex_lock(&q->debugfs_mutex);
	debugfs_remove_recursive(q->debugfs_dir);
	q->debugfs_dir = nullptr;
	q->sched_debugfs_dir = nullptr;
	q->rqos_debugfs_dir = nullptr;
	mutex_unlock(&q->debugfs_mutex);
}

// Makes the directory under the disk's device and then what hangs from it: the mq tree, the
// debugfs directory, the access ranges and the scheduler's attributes. Locks nest as
// sysfs_dir_lock, sysfs_lock, debugfs_mutex. A step that fails jumps to the label that undoes the
// steps before it, and its error is returned with the locks released.
int queue_sysfs_register(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	int ret;

	mutex_lock(&q->sysfs_dir_lock);
	kobject_init(&disk->queue_kobj, &blk_queue_ktype);
	ret = kobject_add(&disk->queue_kobj, &disk_to_dev(disk)->kobj, "queue");
	if (ret < 0)
		goto out_put_queue_kobj;

	if (queue_is_mq(q)) {
		ret = blk_mq_sysfs_register(disk);
		if (ret)
			goto out_put_queue_kobj;
	}
	// Taken after the mq tree is made and held to the end of the set-up, so that reads and writes
	// of the files wait until the scheduler is in place.
	mutex_lock(&q->sysfs_lock);

	mutex_lock(&q->debugfs_mutex);
	q->debugfs_dir = debugfs_create_dir(disk->disk_name, blk_debugfs_root);
	mutex_unlock(&q->debugfs_mutex);

	ret = disk_register_independent_access_ranges(disk);
	if (ret)
		goto out_debugfs_remove;

	if (q->elevator) {
		ret = elv_register_queue(q, false);
		if (ret)
			goto out_unregister_ia_ranges;
	}

	// Set after the last step that can fail, so the flag stands for a complete registration;
	// queue_sysfs_unregister does nothing without it.
	blk_queue_flag_set(QUEUE_FLAG_REGISTERED, q);
	blk_throtl_register(disk);

	// User space hears of the directory once its contents are complete, and of the scheduler after
	// the queue.
	kobject_uevent(&disk->queue_kobj, KOBJ_ADD);
	if (q->elevator)
		kobject_uevent(&q->elevator->kobj, KOBJ_ADD);
	mutex_unlock(&q->sysfs_lock);
	mutex_unlock(&q->sysfs_dir_lock);

	// Until now the usage counter stayed shared so that set-up could freeze the queue cheaply.
	blk_queue_flag_set(QUEUE_FLAG_INIT_DONE, q);
	// From here on taking a usage reference touches a per-CPU counter, which is cheap, while
	// freezing the queue must first switch the counter back.
	percpu_ref_switch_to_percpu(&q->q_usage_counter);
	return ret;

// The labels fall through in the reverse of the set-up order, so each goto undoes just what was in
// place when it ran.
out_unregister_ia_ranges:
	disk_unregister_independent_access_ranges(disk);
out_debugfs_remove:
	blk_debugfs_remove(disk);
	// Dropped before the mq tree goes, so that blk_mq_sysfs_unregister runs under sysfs_dir_lock
	// alone, as it does in queue_sysfs_unregister.
	mutex_unlock(&q->sysfs_lock);
	if (queue_is_mq(q))
		blk_mq_sysfs_unregister(disk);
out_put_queue_kobj:
	// Needed even when kobject_add failed, because kobject_init has already set the reference
	// count to one.
	kobject_put(&disk->queue_kobj);
	mutex_unlock(&q->sysfs_dir_lock);
	return ret;
}

// Takes down what queue_sysfs_register built. A second call, or one after a failed registration,
// finds the REGISTERED flag clear and returns.
void queue_sysfs_unregister(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;

	if (WARN_ON(!q))
		return;
	if (!test_bit(QUEUE_FLAG_REGISTERED, &q->queue_flags))
		return;

	// The flag goes first, in a section of its own, so that code testing it under sysfs_lock sees
	// the queue as unregistered before anything is removed. The lock is then released because
	// sysfs_dir_lock is the outer one: taking that with sysfs_lock held would invert the order
	// used at registration and could deadlock.
	mutex_lock(&q->sysfs_lock);
	blk_queue_flag_clear(QUEUE_FLAG_REGISTERED, q);
	mutex_unlock(&q->sysfs_lock);

	mutex_lock(&q->sysfs_dir_lock);
	if (queue_is_mq(q))
		blk_mq_sysfs_unregister(disk);
	mutex_lock(&q->sysfs_lock);
	elv_unregister_queue(q);
	disk_unregister_independent_access_ranges(disk);
	mutex_unlock(&q->sysfs_lock);

	// Sent while the kobject still has its place in sysfs, since kobject_del takes away the path
	// that the event names. That call also waits for handlers in progress, and they take
	// sysfs_lock, so the lock must be free by then.
	kobject_uevent(&disk->queue_kobj, KOBJ_REMOVE);
	kobject_del(&disk->queue_kobj);
	mutex_unlock(&q->sysfs_dir_lock);

	blk_debugfs_remove(disk);
	// Drops the reference that kobject_init gave at registration.
	kobject_put(&disk->queue_kobj);
}
