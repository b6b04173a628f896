// Queue limits: what a new queue assumes its device can take, the setters
// drivers describe their devices with (each keeping the limits consistent
// with one another), the stacking of component devices' limits into a
// stacking driver's, and the read-ahead sizing derived from them. Nothing
// is ever bounced: the bounce limit is only stored and stacked.
#include <zelvo/blkdev.h>
#include <zelvo/blk-rq-qos.h>
#include <zelvo/backing-dev-defs.h>
#include <zelvo/bug.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/gcd.h>
#include <zelvo/lcm.h>
#include <zelvo/minmax.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>

// The read-ahead window is at least 32 pages (128 KiB).
#define BLK_MIN_READAHEAD_PAGES 32ul

// Sector counts are in 512-byte units, so 255 sectors is 127.5 KiB. A zero in device_max_sectors
// or user_max_sectors means no such limit is set, and dma_alignment is a mask, so 511 asks for
// 512-byte alignment.
static constexpr struct queue_limits blk_default_limits = {
	.bounce_limit = 0,
	.segment_boundary_mask = 0xffffffff,
	.virt_boundary_mask = 0,
	.max_hw_sectors = 255,
	.device_max_sectors = 0,
	.chunk_sectors = 0,
	.max_sectors = 255,
	.user_max_sectors = 0,
	.max_segment_size = 65536,
	.physical_block_size = 512,
	.logical_block_size = 512,
	.alignment_offset = 0,
	.io_min = 512,
	.io_opt = 0,
	.max_discard_sectors = 0,
	.hw_max_discard_sectors = 0,
	.max_secure_erase_sectors = 0,
	.max_write_zeroes_sectors = 0,
	.max_zone_append_sectors = 0,
	.discard_granularity = 0,
	.discard_alignment = 0,
	.zone_write_granularity = 0,
	.max_segments = 128,
	.max_integrity_segments = 0,
	.max_discard_segments = 1,
	.limits_misaligned = 0,
	.discard_limits_misaligned = 0,
	.partial_stripes_expensive = 0,
	.zoned = 0,
	.dma_alignment = 511,
};

// What a stacking driver starts from: no limit of its own until its devices' are stacked in.
static constexpr struct queue_limits blk_stacking_limits = {
	.bounce_limit = 0,
	.segment_boundary_mask = 0xffffffff,
	.virt_boundary_mask = 0,
	.max_hw_sectors = 0xffffffff,
	.device_max_sectors = 0xffffffff,
	.chunk_sectors = 0,
	.max_sectors = 0xffffffff,
	.user_max_sectors = 0,
	.max_segment_size = 0xffffffff,
	.physical_block_size = 512,
	.logical_block_size = 512,
	.alignment_offset = 0,
	.io_min = 512,
	.io_opt = 0,
	.max_discard_sectors = 0,
	.hw_max_discard_sectors = 0,
	.max_secure_erase_sectors = 0,
	.max_write_zeroes_sectors = 0xffffffff,
	.max_zone_append_sectors = 0xffffffff,
	.discard_granularity = 0,
	.discard_alignment = 0,
	.zone_write_granularity = 0,
	.max_segments = 65535,
	.max_integrity_segments = 0,
	.max_discard_segments = 65535,
	.limits_misaligned = 0,
	.discard_limits_misaligned = 0,
	.partial_stripes_expensive = 0,
	.zoned = 0,
	.dma_alignment = 511,
};

// Both records leave partial_stripes_expensive as it is.
static void blk_limits_assign(struct queue_limits *lim, const struct queue_limits *from)
{
	// The struct copy below overwrites every field, and both tables hold 0 here, so a flag already
	// set would be lost without this. The old value is read, so lim must be initialised before the
	// first call.
	u8 partial_stripes_expensive = lim->partial_stripes_expensive;

	*lim = *from;
	lim->partial_stripes_expensive = partial_stripes_expensive;
}

void blk_set_default_limits(struct queue_limits *lim) { blk_limits_assign(lim, &blk_default_limits); }

// Fields that start at their maximum give way to the first smaller component value. Fields such as
// max_discard_sectors start at 0 instead and rely on min_not_zero in blk_stack_limits taking zero
// as unset.
void blk_set_stacking_limits(struct queue_limits *lim) { blk_limits_assign(lim, &blk_stacking_limits); }

// A sector count rounded down to whole logical blocks.
static unsigned int blk_round_down_to_block(unsigned int sectors, unsigned int logical_block_size)
{
	// The floor of 1 keeps the modulo below from dividing by zero when the block size is under
	// 512. With 4096-byte blocks per_block is 8, so 255 sectors become 248, and anything under 8
	// becomes 0.
	unsigned int per_block = max(logical_block_size >> SECTOR_SHIFT, 1u);

	return sectors - sectors % per_block;
}

void blk_queue_bounce_limit(struct request_queue *q, u32 limit) { q->limits.bounce_limit = limit; }

void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors)
{
	q->limits.chunk_sectors = chunk_sectors;
}

void blk_queue_max_secure_erase_sectors(struct request_queue *q, unsigned int max_sectors)
{
	q->limits.max_secure_erase_sectors = max_sectors;
}

void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max_sectors)
{
	q->limits.max_write_zeroes_sectors = max_sectors;
}

void blk_queue_max_discard_segments(struct request_queue *q, unsigned short max_segments)
{
	q->limits.max_discard_segments = max_segments;
}

void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors)
{
	// Both the limit in force and the hardware ceiling are replaced, so a lower
	// max_discard_sectors set earlier is lost.
	q->limits.max_discard_sectors = max_discard_sectors;
	q->limits.hw_max_discard_sectors = max_discard_sectors;
}

// Replaces the mask outright and can loosen it, while blk_queue_update_dma_alignment can only
// tighten it.
void blk_queue_dma_alignment(struct request_queue *q, int mask) { q->limits.dma_alignment = (u32)mask; }

void blk_queue_required_elevator_features(struct request_queue *q, unsigned int features)
{
	q->required_elevator_features = features;
}

void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout) { q->rq_timeout = timeout; }

// A queue may have no disk, and a disk may have no bdi, so callers must test the result for null.
static struct backing_dev_info *queue_bdi(struct request_queue *q) { return q->disk ? q->disk->bdi : nullptr; }

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors)
{
	struct queue_limits *lim = &q->limits;
	struct backing_dev_info *bdi;

	// Counted in 64 bits: a huge count must not wrap below a page.
	if (((u64)max_hw_sectors << SECTOR_SHIFT) < PAGE_SIZE) {
		max_hw_sectors = PAGE_SIZE >> SECTOR_SHIFT;
		pr_info("%s: set to minimum %d\n", __func__, (int)max_hw_sectors);
	}
	// Rounding uses the logical block size in force now; blk_queue_logical_block_size rounds again
	// if that size changes later.
	lim->max_hw_sectors = blk_round_down_to_block(max_hw_sectors, lim->logical_block_size);
	// The soft limit is worked out afresh from the hardware, device and user limits, so an earlier
	// max_sectors does not survive. A zero device_max_sectors is ignored. With 4096-byte blocks, a
	// hardware limit of 1023 becomes 1016 sectors, and if no other limit is lower, io_pages is 127
	// for 4 KiB pages.
	unsigned int max_sectors = min_not_zero(lim->max_hw_sectors, lim->device_max_sectors);
	max_sectors = min(max_sectors, lim->user_max_sectors ? lim->user_max_sectors : BLK_DEF_MAX_SECTORS_CAP);
	lim->max_sectors = blk_round_down_to_block(max_sectors, lim->logical_block_size);
	bdi = queue_bdi(q);
	if (bdi)
		bdi->io_pages = lim->max_sectors >> (PAGE_SHIFT - SECTOR_SHIFT);
}

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments)
{
	if (!max_segments) {
		max_segments = 1;
		pr_info("%s: set to minimum %d\n", __func__, max_segments);
	}
	q->limits.max_segments = max_segments;
}

void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
	// The mask is a boundary size minus one, so the smallest accepted with 4 KiB pages is 4095: a
	// segment may always fill a whole page.
	if (mask < PAGE_SIZE - 1) {
		mask = PAGE_SIZE - 1;
		pr_info("%s: set to minimum %lx\n", __func__, mask);
	}
	q->limits.segment_boundary_mask = (u32)mask;
}

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
	if (max_size < BLK_MIN_SEGMENT_SIZE) {
		max_size = BLK_MIN_SEGMENT_SIZE;
		pr_info("%s: set to minimum %d\n", __func__, (int)max_size);
	}
	// The virtual boundary already bounds the segments.
	WARN_ON_ONCE(q->limits.virt_boundary_mask);
	// The size is stored even when the warning fires. It then replaces the unlimited size set by
	// blk_queue_virt_boundary, so the order of the two calls matters.
	q->limits.max_segment_size = max_size;
}

void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask)
{
	// A zero mask removes the boundary but leaves max_segment_size alone; a size replaced by an
	// earlier nonzero mask does not come back.
	q->limits.virt_boundary_mask = (u32)mask;
	if (mask)
		q->limits.max_segment_size = 0xffffffff;
}

void blk_queue_logical_block_size(struct request_queue *q, unsigned int size)
{
	struct queue_limits *lim = &q->limits;

	lim->logical_block_size = size;
	// The physical size is raised before io_min is compared with it, which keeps logical <=
	// physical <= io_min. Going from the defaults to 4096 lifts both to 4096 and cuts the
	// 255-sector limits to 248. A smaller size later lowers neither and does not restore the
	// sectors rounded off.
	if (lim->physical_block_size < size)
		lim->physical_block_size = size;
	if (lim->io_min < lim->physical_block_size)
		lim->io_min = lim->physical_block_size;
	lim->max_hw_sectors = blk_round_down_to_block(lim->max_hw_sectors, size);
	lim->max_sectors = blk_round_down_to_block(lim->max_sectors, size);
}

void blk_queue_physical_block_size(struct request_queue *q, unsigned int size)
{
	struct queue_limits *lim = &q->limits;

	// A size below the logical block is raised to it. io_min is only ever pushed up here, so
	// shrinking the physical size leaves it where it was.
	lim->physical_block_size = max(size, lim->logical_block_size);
	if (lim->io_min < lim->physical_block_size)
		lim->io_min = lim->physical_block_size;
}

void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset)
{
	// The mask works as a modulo only for a power-of-two physical block size, which must be set
	// first. With 4096-byte blocks an offset of 7168 becomes 3072.
	q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
	q->limits.limits_misaligned = 0;
}

void blk_limits_io_min(struct queue_limits *limits, unsigned int min)
{
	// Unlike the block size setters this can also lower io_min, though not below either block
	// size: asking for 512 on 4096-byte physical blocks gives 4096.
	limits->io_min = max(min, max(limits->logical_block_size, limits->physical_block_size));
}

void blk_queue_io_min(struct request_queue *q, unsigned int min) { blk_limits_io_min(&q->limits, min); }

void blk_limits_io_opt(struct queue_limits *limits, unsigned int opt) { limits->io_opt = opt; }

// Read-ahead covers two optimal transfers, and never less than the minimum window.
static unsigned long blk_readahead_pages(const struct queue_limits *lim)
{
	// An io_opt of 1 MiB gives 512 pages of 4 KiB; an io_opt of 0 gives the 32-page minimum. The
	// cast comes before the doubling so that, where long is 64 bits, a large io_opt does not wrap.
	return max((unsigned long)lim->io_opt * 2 / PAGE_SIZE, BLK_MIN_READAHEAD_PAGES);
}

void blk_queue_io_opt(struct request_queue *q, unsigned int opt)
{
	struct backing_dev_info *bdi;

	// The limit must be stored first, because the read-ahead size is computed from it.
	blk_limits_io_opt(&q->limits, opt);
	bdi = queue_bdi(q);
	if (bdi)
		bdi->ra_pages = blk_readahead_pages(&q->limits);
}

void disk_update_readahead(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;

	if (!disk->bdi)
		return;
	// Any window set on the bdi before is overwritten. The shift turns 512-byte sectors into
	// pages, so 248 sectors make 31 pages of 4 KiB.
	disk->bdi->ra_pages = blk_readahead_pages(&q->limits);
	disk->bdi->io_pages = q->limits.max_sectors >> (PAGE_SHIFT - SECTOR_SHIFT);
}

void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask)
{
	// The pad mask only grows, so a weaker request made later cannot undo a stricter one.
	if (mask > q->dma_pad_mask)
		q->dma_pad_mask = mask;
}

void blk_queue_update_dma_alignment(struct request_queue *q, int mask)
{
	BUG_ON(mask > (int)PAGE_SIZE);
	// A larger mask is the stricter one: with 511 in force, a request for 3 changes nothing.
	if ((u32)mask > q->limits.dma_alignment)
		q->limits.dma_alignment = (u32)mask;
}

bool blk_queue_can_use_dma_map_merging(struct request_queue *q, struct device *dev)
{
	unsigned long boundary = dma_get_merge_boundary(dev);

	// A zero boundary means the DMA layer cannot merge for this device, and the queue is left
	// untouched. Otherwise the question has a side effect: the queue takes on the boundary and its
	// max_segment_size becomes unlimited.
	if (!boundary)
		return false;
	blk_queue_virt_boundary(q, boundary);
	return true;
}

// Policies that size their limits by the depth are told of the new one.
void blk_set_queue_depth(struct request_queue *q, unsigned int depth)
{
	// The depth is stored before the hooks run, since they are passed only the policy and not the
	// new value.
	q->queue_depth = depth;
	if (q->rq_qos)
		__rq_qos_queue_depth_changed(q->rq_qos);
}

void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua)
{
	if (wc) {
		// The two write-cache flags move together, so a later call also overrides a WC flag that
		// was changed on its own. FUA is set independently of them.
		blk_queue_flag_set(QUEUE_FLAG_HW_WC, q);
		blk_queue_flag_set(QUEUE_FLAG_WC, q);
	} else {
		blk_queue_flag_clear(QUEUE_FLAG_HW_WC, q);
		blk_queue_flag_clear(QUEUE_FLAG_WC, q);
	}
	if (fua)
		blk_queue_flag_set(QUEUE_FLAG_FUA, q);
	else
		blk_queue_flag_clear(QUEUE_FLAG_FUA, q);
}

void blk_queue_max_zone_append_sectors(struct request_queue *q, unsigned int max_zone_append_sectors)
{
	(void)q;
	(void)max_zone_append_sectors;
	// Each call warns and drops its arguments, so the queue's zone append limit is unchanged.
	WARN_ON(1);
}

void blk_queue_zone_write_granularity(struct request_queue *q, unsigned int size)
{
	(void)q;
	(void)size;
	// No granularity is stored, and after the first call the warning is silent as well.
	WARN_ON_ONCE(1);
}

void disk_set_zoned(struct gendisk *disk, enum blk_zoned_model model)
{
	struct request_queue *q = disk->queue;

	switch (model) {
	case BLK_ZONED_NONE:
	case BLK_ZONED_HA:
		// A host-aware device works as a plain one.
		q->limits.zoned = BLK_ZONED_NONE;
		break;
	case BLK_ZONED_HM:
		// Nothing here can drive it; the model is recorded all the same.
		WARN_ON_ONCE(1);
		q->limits.zoned = BLK_ZONED_HM;
		blk_queue_zone_write_granularity(q, q->limits.logical_block_size);
		break;
	default:
		// An unknown model is reported and then handled as a plain device.
		WARN_ON_ONCE(1);
		q->limits.zoned = BLK_ZONED_NONE;
		break;
	}
}

// The offset by which sector lies off the device's natural alignment.
static unsigned int queue_limit_alignment_offset(const struct queue_limits *lim, sector_t sector)
{
	// Works in bytes within one interval of the larger of physical block and io_min. With 4096 for
	// both and no offset, sector 63 lies 3584 bytes in, so the result is 512; an alignment_offset
	// of 3584 makes it 0. Adding granularity before subtracting keeps the unsigned value from
	// wrapping.
	unsigned int granularity = max(lim->physical_block_size, lim->io_min);
	unsigned int alignment = (unsigned int)(sector % (granularity >> SECTOR_SHIFT)) << SECTOR_SHIFT;

	return (granularity + lim->alignment_offset - alignment) % granularity;
}

static unsigned int queue_limit_discard_alignment(const struct queue_limits *lim, sector_t sector)
{
	// A granularity under 512 would shift down to zero sectors and make the modulo below divide by
	// zero.
	if (!lim->max_discard_sectors || lim->discard_granularity < 512)
		return 0;
	unsigned int granularity = lim->discard_granularity >> SECTOR_SHIFT;
	unsigned int alignment = lim->discard_alignment >> SECTOR_SHIFT;
	unsigned int offset = (unsigned int)(sector % granularity);

	// Computed in sectors and returned in bytes: a 1 MiB granularity is 2048 sectors, so with no
	// alignment sector 63 gives 1985 sectors, or 1016320 bytes.
	return ((granularity + alignment - offset) % granularity) << SECTOR_SHIFT;
}

int bdev_alignment_offset(struct block_device *bdev)
{
	const struct queue_limits *lim = &bdev->queue->limits;

	// Misalignment is reported as -1, so callers must check the sign before using the result as a
	// byte offset. A partition's offset is worked out from its start sector, while a whole device
	// returns the stored one.
	if (lim->limits_misaligned)
		return -1;
	if (bdev_is_partition(bdev))
		return (int)queue_limit_alignment_offset(lim, bdev->start_sector);
	return (int)lim->alignment_offset;
}

unsigned int bdev_discard_alignment(struct block_device *bdev)
{
	const struct queue_limits *lim = &bdev->queue->limits;

	if (bdev_is_partition(bdev))
		return queue_limit_discard_alignment(lim, bdev->start_sector);
	return lim->discard_alignment;
}

// Stacked transfer limits: whole logical blocks, and at least a page.
static unsigned int blk_round_down_sectors(unsigned int sectors, unsigned int logical_block_size)
{
	// With 4096-byte blocks 7 sectors round down to 0, and the floor lifts that to 8 for 4 KiB
	// pages.
	return max(blk_round_down_to_block(sectors, logical_block_size), (unsigned int)(PAGE_SIZE >> SECTOR_SHIFT));
}

// Folds one component's limits b into the running result t, so it is called once per component; b
// is only read. start is the sector of b's device where the stacked data begins. A return of -1
// means something did not line up, but t is still fully updated and stays usable for the next
// component.
int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t start)
{
	unsigned int top, bottom, alignment;
	int ret = 0;

	t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
	t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
	t->device_max_sectors = min_not_zero(t->device_max_sectors, b->device_max_sectors);
	// Plain min here and on the next line, unlike the neighbours: zero means unsupported rather
	// than unset, so one component without the operation turns it off for the whole stack.
	t->max_write_zeroes_sectors = min(t->max_write_zeroes_sectors, b->max_write_zeroes_sectors);
	t->max_zone_append_sectors = min(t->max_zone_append_sectors, b->max_zone_append_sectors);
	t->bounce_limit = max(t->bounce_limit, b->bounce_limit);
	t->segment_boundary_mask = min_not_zero(t->segment_boundary_mask, b->segment_boundary_mask);
	t->virt_boundary_mask = min_not_zero(t->virt_boundary_mask, b->virt_boundary_mask);
	t->max_segments = min_not_zero(t->max_segments, b->max_segments);
	t->max_discard_segments = min_not_zero(t->max_discard_segments, b->max_discard_segments);
	t->max_integrity_segments = min_not_zero(t->max_integrity_segments, b->max_integrity_segments);
	t->max_segment_size = min_not_zero(t->max_segment_size, b->max_segment_size);
	t->limits_misaligned |= b->limits_misaligned;

	// A bottom aligned differently must still line up with the top's intervals.
	alignment = queue_limit_alignment_offset(b, start);
	if (t->alignment_offset != alignment) {
		// This must run before the sizes are merged below, since it compares t's old interval with
		// b's. Intervals of 4096 with offsets 0 and 512 give 4096 and 4608; the remainder of 512
		// marks the stack misaligned.
		top = max(t->physical_block_size, t->io_min) + t->alignment_offset;
		bottom = max(b->physical_block_size, b->io_min) + alignment;
		if (max(top, bottom) % min(top, bottom)) {
			t->limits_misaligned = 1;
			ret = -1;
		}
	}

	t->logical_block_size = max(t->logical_block_size, b->logical_block_size);
	t->physical_block_size = max(t->physical_block_size, b->physical_block_size);
	t->io_min = max(t->io_min, b->io_min);
	// The common multiple suits both components: 64 KiB and 96 KiB give 192 KiB. If one side is
	// zero, the other's value is used.
	t->io_opt = (u32)lcm_not_zero(t->io_opt, b->io_opt);
	t->dma_alignment = max(t->dma_alignment, b->dma_alignment);
	// The common divisor keeps an I/O inside the chunks of both: 256 and 384 sectors give 128. A t
	// still at 0 takes b's value, as gcd(0, x) is x.
	if (b->chunk_sectors)
		t->chunk_sectors = (u32)gcd(t->chunk_sectors, b->chunk_sectors);

	// Each size must be a multiple of the one below it.
	if (t->physical_block_size % t->logical_block_size) {
		t->physical_block_size = t->logical_block_size;
		t->limits_misaligned = 1;
		ret = -1;
	}
	// These checks run from the smallest size up because each relies on the value the previous one
	// may have corrected. An io_min of 6144 over 4096-byte physical blocks falls back to 4096.
	if (t->io_min % t->physical_block_size) {
		t->io_min = t->physical_block_size;
		t->limits_misaligned = 1;
		ret = -1;
	}
	// An optimal size that does not fit is dropped to 0, meaning no preference, rather than
	// rounded. An unset one passes, as 0 is a multiple of anything.
	if (t->io_opt % t->physical_block_size) {
		t->io_opt = 0;
		t->limits_misaligned = 1;
		ret = -1;
	}
	// Chunks are counted in sectors, so the physical size is converted first: 4096 bytes is 8
	// sectors, and a chunk of 12 is dropped.
	if (t->chunk_sectors % (t->physical_block_size >> SECTOR_SHIFT)) {
		t->chunk_sectors = 0;
		t->limits_misaligned = 1;
		ret = -1;
	}

	t->partial_stripes_expensive = max(t->partial_stripes_expensive, b->partial_stripes_expensive);

	// The lowest common alignment, which must fall on a logical block.
	t->alignment_offset = (u32)(lcm_not_zero(t->alignment_offset, alignment) % max(t->physical_block_size, t->io_min));
	if (t->alignment_offset % t->logical_block_size) {
		t->limits_misaligned = 1;
		ret = -1;
	}

	// Rounding waits until here because it needs the final logical block size, which b may have
	// raised.
	t->max_sectors = blk_round_down_sectors(t->max_sectors, t->logical_block_size);
	t->max_hw_sectors = blk_round_down_sectors(t->max_hw_sectors, t->logical_block_size);
	t->device_max_sectors = blk_round_down_sectors(t->device_max_sectors, t->logical_block_size);

	// A component without a discard granularity is passed over, so it neither restricts nor
	// disables discard for the stack. From here alignment holds b's discard offset instead of its
	// I/O offset.
	if (b->discard_granularity) {
		alignment = queue_limit_discard_alignment(b, start);
		if (t->discard_granularity && t->discard_alignment != alignment) {
			top = t->discard_granularity + t->discard_alignment;
			bottom = b->discard_granularity + alignment;
			if (max(top, bottom) % min(top, bottom))
				t->discard_limits_misaligned = 1;
		}
		t->max_discard_sectors = min_not_zero(t->max_discard_sectors, b->max_discard_sectors);
		t->hw_max_discard_sectors = min_not_zero(t->hw_max_discard_sectors, b->hw_max_discard_sectors);
		t->discard_granularity = max(t->discard_granularity, b->discard_granularity);
		// The granularity was just raised to at least b's nonzero one, so the modulo cannot divide
		// by zero.
		t->discard_alignment = (u32)(lcm_not_zero(t->discard_alignment, alignment) % t->discard_granularity);
	}

	t->max_secure_erase_sectors = min_not_zero(t->max_secure_erase_sectors, b->max_secure_erase_sectors);
	t->zone_write_granularity = max(t->zone_write_granularity, b->zone_write_granularity);
	t->zoned = max(t->zoned, b->zoned);
	// Zone limits mean nothing on a stack that is not zoned. Clearing them also keeps the
	// 0xffffffff from blk_stacking_limits from passing as a real append limit.
	if (!t->zoned) {
		t->zone_write_granularity = 0;
		t->max_zone_append_sectors = 0;
	}
	return ret;
}

void disk_stack_limits(struct gendisk *disk, struct block_device *bdev, sector_t offset)
{
	struct request_queue *t = disk->queue;

	// offset is in bytes and relative to bdev, while the limits describe the whole device, so it
	// is converted to sectors and the partition start is added. An offset of 1 MiB adds 2048
	// sectors. Misalignment is only logged, and the merged limits remain in force.
	if (blk_stack_limits(&t->limits, &bdev->queue->limits, bdev->start_sector + (offset >> SECTOR_SHIFT)) < 0)
		pr_notice("%s: Warning: Device %pg is misaligned\n", disk->disk_name, bdev);
	// Comes last because it reads the io_opt and max_sectors that the stacking has just changed.
	disk_update_readahead(disk);
}
