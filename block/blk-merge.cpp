// Bios cut to their queue's limits, bios joined to requests and requests
// to each other, and a request's pages turned into a scatter-gather list.
// Segments are counted as the device sees them: a run of bytes up to the
// next segment boundary and at most the segment size, with a device that
// has a virtual boundary unable to continue past a misaligned end.
#include <zelvo/bio.h>
#include <zelvo/blk_mq.h>
#include <zelvo/bug.h>
#include <zelvo/elevator.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/kernel.h>
#include <zelvo/log2.h>
#include <zelvo/mm.h>
#include <zelvo/percpu.h>
#include <zelvo/sched.h>
#include <zelvo/scatterlist.h>

#define SPLIT_PAGE_SIZE 4096u
// One sector more would be 8388608 * 512 = 4294967296 bytes, which no longer fits a 32-bit byte
// count.
#define MAX_DISCARD_REQUEST_SECTORS 8388607u
// Bounds the time spent looking for a merge in a long list.
#define LIST_MERGE_TRIES 8

// ---- Walking a bio's data ----

// The rest of a bio's data, one vector at a time from its cursor.
struct bio_piece {
	struct page *page;
	// Counted from the start of page, and may exceed a page when the vector spans several.
	unsigned int offset;
	unsigned int len;
};

// Calls fn for the pieces in order until the data ends or fn returns false.
template <typename Fn> static inline void bio_for_each_piece(const struct bio *bio, Fn fn)
{
	unsigned int left = bio->cursor.size;
	// A clone (the part a split takes off, a stacked copy) shares its
	// parent's vectors and counts none of its own: its cursor says how far.
	bool clone = bio_flagged(bio, BIO_STATE_CLONE);

	// Such a bio has a size but no vectors, so the walk must stop before it reads any.
	if (bio_has_no_data_pages(bio))
		return;
	for (unsigned int i = bio->cursor.index; left && (clone || i < bio->vec_count); i++) {
		const struct bio_vec *bv = &bio->vecs[i];
		// Bytes already done count in the first vector alone. With done 1024, size 4096 and
		// vectors of 4096 bytes, the pieces are 3072 and 1024 bytes.
		unsigned int done = i == bio->cursor.index ? bio->cursor.done : 0;
		struct bio_piece p = { bv->bv_page, bv->bv_offset + done, min(bv->bv_len - done, left) };

		left -= p.len;
		if (!fn(p))
			return;
	}
}

static inline phys_addr_t piece_phys(const struct bio_piece &p) { return page_to_phys(p.page) + p.offset; }

// The first or the last piece of the bio's data (all zero without data).
static struct bio_piece bio_edge_piece(const struct bio *bio, bool last)
{
	struct bio_piece edge = {};

	bio_for_each_piece(bio, [&](const struct bio_piece &p) {
		edge = p;
		// For the first piece this stops the walk at once; for the last, edge is overwritten until
		// the data runs out.
		return last;
	});
	return edge;
}

// ---- Segments ----

// Bytes from addr up to the next segment boundary, at most the segment size and len.
static unsigned int max_segment_at(const struct queue_limits *lim, phys_addr_t addr, unsigned int len)
{
	u64 mask = lim->segment_boundary_mask;
	// With mask 0xffff and address 0x1f000 this is 0xffff - 0xf000 + 1 = 0x1000. It is 64 bits
	// wide because a mask of 0xffffffff can give 0x100000000.
	u64 to_boundary = mask - ((u64)addr & mask) + 1;

	return (unsigned int)min3((u64)len, (u64)lim->max_segment_size, to_boundary);
}

// Counts the segments of len bytes at addr within the limits; whether the data must be split here.
static bool piece_count_segments(const struct queue_limits *lim, phys_addr_t addr, unsigned int len, unsigned int *nsegs,
			    unsigned int *bytes, unsigned int max_segs, unsigned int max_bytes)
{
	// Needs *bytes to be at most max_bytes on entry, or the subtraction wraps.
	unsigned int room = max_bytes - *bytes;
	unsigned int max_len = min(len, room), total = 0;

	while (max_len && *nsegs < max_segs) {
		unsigned int seg = max_segment_at(lim, addr + total, max_len);

		(*nsegs)++;
		total += seg;
		max_len -= seg;
		// A segment that ends off the virtual boundary cannot be followed by another, so whatever
		// is left of the piece has to go into a different bio.
		if ((addr + total) & lim->virt_boundary_mask)
			break;
	}
	*bytes += total;
	// Bytes left over, or cut off by room, mean a split. With 4096-byte segments, 12288 bytes and
	// two segments free, 8192 bytes are counted and 4096 remain.
	return max_len || len > room;
}

// Whether a piece starting at next after one ending at prev_end leaves a hole the device cannot take.
static bool piece_leaves_gap(const struct queue_limits *lim, phys_addr_t prev_end, unsigned int next_offset)
{
	// Both sides of the joint must be on the boundary. With mask 4095, an end at 0x2200 leaves a
	// gap, while an end at 0x2000 followed by offset 0 does not.
	return lim->virt_boundary_mask && ((next_offset & lim->virt_boundary_mask) || (prev_end & lim->virt_boundary_mask));
}

bool bvec_gap_to_prev(const struct queue_limits *lim, const struct bio_vec *prev, unsigned int offset)
{
	// Offsets stand in for physical addresses: pages start on page boundaries, so the low bits
	// that a mask below the page size tests are the same.
	return piece_leaves_gap(lim, prev->bv_offset + prev->bv_len, offset);
}

static bool pieces_contiguous(const struct queue_limits *lim, const struct bio_piece &a, const struct bio_piece &b)
{
	phys_addr_t a_end = piece_phys(a) + a.len - 1;
	phys_addr_t b_start = piece_phys(b);
	u64 mask = lim->segment_boundary_mask;

	if (a_end + 1 != b_start)
		return false;
	// OR-ing with the mask gives the last address of a boundary window, so this asks whether both
	// pieces lie in one. With mask 0xffff, 0x1e000 to 0x1ffff gives 0x1ffff twice; an end at
	// 0x20fff gives 0x2ffff and fails.
	return ((u64)piece_phys(a) | mask) == ((u64)(b_start + b.len - 1) | mask);
}

// ---- Splitting ----

static bool bio_may_exceed_limits(const struct bio *bio, const struct queue_limits *lim)
{
	// A cheap test that spares small bios the full walk. True means the limits must be checked,
	// not that a split will follow.
	switch (bio_op(bio)) {
	case BIO_OP_DISCARD:
	case BIO_OP_SECURE_ERASE:
	case BIO_OP_WRITE_ZEROES:
		return true;
	default:
		break;
	}
	// Even a small bio may cross a chunk boundary.
	if (lim->chunk_sectors)
		return true;
	if (bio->vec_count != 1)
		return true;
	return bio->vecs[0].bv_offset + bio->vecs[0].bv_len > SPLIT_PAGE_SIZE;
}

// Sectors left in the chunk that holds sector.
static unsigned int chunk_sectors_left(sector_t sector, unsigned int chunk)
{
	// For chunk 256 and sector 1000, 1000 & 255 is 232 and 24 sectors are left. The modulo below
	// does the same for other sizes: chunk 96 gives 96 - 40 = 56.
	if (is_power_of_2(chunk))
		return chunk - ((unsigned int)sector & (chunk - 1));
	return chunk - (unsigned int)(sector % chunk);
}

// The largest size for the front part of bio, chosen so that the next part starts on a physical
// block when the limit reaches that far.
unsigned int bio_max_io_sectors(const struct bio *bio, const struct queue_limits *lim)
{
	unsigned int pbs = lim->physical_block_size >> SECTOR_SHIFT;
	unsigned int lbs = lim->logical_block_size >> SECTOR_SHIFT;
	unsigned int max_sectors = lim->max_sectors, start, end;

	if (lim->chunk_sectors)
		max_sectors = min(max_sectors, chunk_sectors_left(bio->cursor.sector, lim->chunk_sectors));
	start = (unsigned int)bio->cursor.sector & (pbs - 1);
	// With 8-sector physical blocks, start 3 and a limit of 255, end is 258 rounded down to 256.
	// The part gets 253 sectors and the next one is aligned.
	end = (start + max_sectors) & ~(pbs - 1);
	if (end > start)
		return end - start;
	// The limit does not reach a physical boundary, so whole logical blocks have to do.
	return max_sectors & ~(lbs - 1);
}

// Completes the bio with an error. The caller must not touch it afterwards.
static void bio_end_with(struct bio *bio, blk_status_t status)
{
	bio->status = status;
	bio_endio(bio);
}

// Walks the data until a limit is hit. Returns null when the bio fits, the front part when it was
// split, or an error pointer once the bio has been ended. After a split *segs may be too high, as
// it is set before the byte count is rounded down.
struct bio *bio_split_rw(struct bio *bio, const struct queue_limits *lim, unsigned int *segs, struct bio_set *bs,
			 unsigned int max_bytes)
{
	unsigned int nsegs = 0, bytes = 0, align;
	bool split = false, have_prev = false;
	phys_addr_t prev_end = 0;

	bio_for_each_piece(bio, [&](const struct bio_piece &p) {
		if (have_prev && piece_leaves_gap(lim, prev_end, p.offset)) {
			split = true;
			return false;
		}
		// Takes a piece within one page as one segment without asking for boundaries. This relies
		// on the queue's segment size and segment boundary being no smaller than a page.
		if (nsegs < lim->max_segments && bytes + p.len <= max_bytes && p.offset + p.len <= PAGE_SIZE) {
			nsegs++;
			bytes += p.len;
		} else if (piece_count_segments(lim, piece_phys(p), p.len, &nsegs, &bytes, lim->max_segments, max_bytes)) {
			split = true;
			return false;
		}
		have_prev = true;
		prev_end = piece_phys(p) + p.len;
		return true;
	});

	*segs = nsegs;
	if (!split)
		return nullptr;
	// Splitting allocates and may sleep, which this bio does not allow, so it ends with a status
	// that asks for a retry.
	if (bio->opf & BIO_NO_WAIT) {
		bio_end_with(bio, BLK_STATUS_AGAIN);
		return (struct bio *)ERR_PTR(-EAGAIN);
	}
	align = lim->logical_block_size;
	// Write operations have odd numbers. On a zoned device a write is cut at the zone's write
	// granularity instead of the logical block.
	if ((bio_op(bio) & 1) && lim->zone_write_granularity)
		align = lim->zone_write_granularity;
	// 6656 bytes with an alignment of 4096 become 4096; the rest stays in the remaining bio.
	bytes = round_down(bytes, align);
	// Nothing whole to split off: the bio can never be issued.
	if (!bytes) {
		bio_end_with(bio, BLK_STATUS_IOERR);
		return (struct bio *)ERR_PTR(-EINVAL);
	}
	// Cleared before the split, so the front part, which takes over the flags, is not polled
	// either.
	bio->opf &= ~BIO_POLLED;
	return bio_split(bio, (int)(bytes >> SECTOR_SHIFT), GFP_NOIO, bs);
}

static struct bio *split_discard(struct bio *bio, const struct queue_limits *lim, unsigned int *nsegs,
				     struct bio_set *bs)
{
	// At least one sector, so the modulos below never divide by zero.
	unsigned int granularity = max(lim->discard_granularity >> SECTOR_SHIFT, 1u);
	unsigned int max_discard, split_sectors;
	// The largest whole number of logical blocks whose bytes fit in 32 bits.
	u64 lbs_cap = round_down(0xffffffffull, (u64)lim->logical_block_size) >> SECTOR_SHIFT;
	unsigned int alignment, tmp;

	*nsegs = 1;
	max_discard = (unsigned int)min((u64)lim->max_discard_sectors, lbs_cap);
	max_discard -= max_discard % granularity;
	// The limit holds no whole granule, so no useful cut exists and the bio is left as it is.
	if (unlikely(!max_discard))
		return nullptr;
	if (bio_sectors(bio) <= max_discard)
		return nullptr;
	split_sectors = max_discard;
	// The next part starts on a granularity boundary.
	alignment = (lim->discard_alignment >> SECTOR_SHIFT) % granularity;
	// The distance by which the next part would overshoot a boundary. With granularity 8, sector 3
	// and 64 sectors, 67 % 8 is 3, so the split takes 61 and the next part starts at 64.
	tmp = (unsigned int)((bio->cursor.sector + split_sectors - alignment) % granularity);
	// Without this test the front part could shrink to nothing.
	if (split_sectors > tmp)
		split_sectors -= tmp;
	return bio_split(bio, (int)split_sectors, GFP_NOIO, bs);
}

static struct bio *split_write_zeroes(struct bio *bio, const struct queue_limits *lim, unsigned int *nsegs,
					  struct bio_set *bs)
{
	*nsegs = 0;
	// A limit of zero gives no size to cut at, so the bio passes whole.
	if (!lim->max_write_zeroes_sectors || bio_sectors(bio) <= lim->max_write_zeroes_sectors)
		return nullptr;
	return bio_split(bio, (int)lim->max_write_zeroes_sectors, GFP_NOIO, bs);
}

// Returns the part to issue now, and sends any remainder back through submission, where it can be
// split again. Null means the bio has already been ended with an error and the caller has nothing
// to issue.
struct bio *bio_split_to_limits_counted(struct bio *bio, const struct queue_limits *lim, unsigned int *nr_segs)
{
	struct bio_set *bs = &bio->bdev->disk->split_bio_set;
	struct bio *split;

	switch (bio_op(bio)) {
	case BIO_OP_DISCARD:
	case BIO_OP_SECURE_ERASE:
		split = split_discard(bio, lim, nr_segs, bs);
		break;
	case BIO_OP_WRITE_ZEROES:
		split = split_write_zeroes(bio, lim, nr_segs, bs);
		break;
	default:
		split = bio_split_rw(bio, lim, nr_segs, bs, bio_max_io_sectors(bio, lim) << SECTOR_SHIFT);
		if (IS_ERR(split))
			return nullptr;
		break;
	}
	if (!split)
		return bio;
	// The front part was cut to the limits, so trying to merge it again would undo the split.
	split->opf |= BIO_NO_MERGE;
	bio_issue_stamp(split);
	// Must come before the remainder is submitted: the chain keeps bio from completing while the
	// front part is still in flight.
	bio_chain(split, bio);
	submit_bio_noacct(bio);
	return split;
}

struct bio *bio_split_to_limits(struct bio *bio)
{
	const struct queue_limits *lim = &bio->bdev->queue->limits;
	unsigned int nr_segs;

	if (!bio_may_exceed_limits(bio, lim))
		return bio;
	return bio_split_to_limits_counted(bio, lim, &nr_segs);
}

bool bio_needs_split_check(const struct bio *bio, const struct queue_limits *lim)
{
	return bio_may_exceed_limits(bio, lim);
}

unsigned int request_count_segments(struct request *rq)
{
	const struct queue_limits *lim = &rq->q->limits;
	unsigned int nr = 0;

	if (!rq->bio)
		return 0;
	switch (req_op(rq)) {
	case BIO_OP_DISCARD:
	case BIO_OP_SECURE_ERASE:
		// A device that takes several ranges in one discard gets one for each bio; otherwise the
		// whole request is a single range.
		if (lim->max_discard_segments > 1) {
			for (struct bio *bio = rq->bio; bio; bio = bio->next)
				nr++;
			return nr;
		}
		return 1;
	case BIO_OP_WRITE_ZEROES:
		return 0;
	default:
		break;
	}
	for (struct bio *bio = rq->bio; bio; bio = bio->next)
		bio_for_each_piece(bio, [&](const struct bio_piece &p) {
			// Restarted for each piece, so the byte limit never applies here. Neighbouring pieces
			// are counted apart even when they touch.
			unsigned int bytes = 0;

			piece_count_segments(lim, piece_phys(p), p.len, &nr, &bytes, UINT_MAX, UINT_MAX);
			return true;
		});
	return nr;
}

unsigned int request_max_sectors(struct request_queue *q, u32 opf, sector_t sector)
{
	const struct queue_limits *lim = &q->limits;
	u32 op = opf & BIO_OP_MASK;
	unsigned int max;

	// Pass-through commands are bound by the hardware limit and not by the lower one for ordinary
	// I/O.
	if (op == BIO_OP_DRV_IN || op == BIO_OP_DRV_OUT)
		return lim->max_hw_sectors;
	if (op == BIO_OP_DISCARD || op == BIO_OP_SECURE_ERASE)
		return min(lim->max_discard_sectors, MAX_DISCARD_REQUEST_SECTORS);
	max = op == BIO_OP_WRITE_ZEROES ? lim->max_write_zeroes_sectors : lim->max_sectors;
	// The room depends on where the request starts, so a front merge has to ask with its new start
	// sector.
	if (lim->chunk_sectors)
		max = min(max, chunk_sectors_left(sector, lim->chunk_sectors));
	return max;
}

// ---- Merging ----

static void rq_mark_nomerge(struct request_queue *q, struct request *rq)
{
	rq->cmd_flags |= BIO_NO_MERGE;
	// Drops the queue's shortcut to this request, which would otherwise keep offering it for
	// merges.
	if (rq == q->last_merge)
		q->last_merge = nullptr;
}

bool rq_may_merge(const struct request *rq)
{
	switch (req_op(rq)) {
	case BIO_OP_DRV_IN:
	case BIO_OP_DRV_OUT:
	case BIO_OP_FLUSH:
	case BIO_OP_WRITE_ZEROES:
	case BIO_OP_ZONE_APPEND:
		return false;
	default:
		break;
	}
	if (rq->cmd_flags & (BIO_NO_MERGE | BIO_PREFLUSH | BIO_FUA))
		return false;
	// A started request is already with the driver, and one with a payload sends special_vec in
	// place of its bios' data. Neither can grow.
	return !(rq->rq_flags & (RQF_STARTED | RQF_FLUSH_STEP | RQF_PAYLOAD));
}

static bool bio_may_merge(const struct bio *bio) { return !(bio->opf & (BIO_NO_MERGE | BIO_FUA | BIO_PREFLUSH)); }

static bool bio_accounted_root(const struct bio *bio) { return bio->opf & (BIO_META | BIO_SWAP); }

static bool cgroup_rule_holds(const struct request *rq, const struct bio *bio)
{
	// The request's first bio can stand for the others, since a bio had to pass this same test to
	// join.
	return rq->bio->blkg == bio->blkg && bio_accounted_root(rq->bio) == bio_accounted_root(bio);
}

// Readahead counts as fail-fast in every respect, whatever bits the bio carries.
static u32 bio_failfast(const struct bio *bio)
{
	if (bio->opf & BIO_READAHEAD)
		return BIO_FAILFAST_MASK;
	return bio->opf & BIO_FAILFAST_MASK;
}

// Compares properties but not positions; request_merge_kind does that next.
bool request_bio_mergeable(struct request *rq, struct bio *bio)
{
	if (!rq_may_merge(rq) || !bio_may_merge(bio))
		return false;
	if (req_op(rq) != bio_op(bio))
		return false;
	if (!cgroup_rule_holds(rq, bio))
		return false;
	return rq->ioprio == bio->ioprio;
}

int request_merge_kind(struct request *rq, struct bio *bio)
{
	// Checked first because the ranges of a multi-range discard need not be adjacent.
	if (req_op(rq) == BIO_OP_DISCARD && rq->q->limits.max_discard_segments > 1)
		return MERGE_KIND_DISCARD;
	// A request at sector 100 with 8 sectors takes a bio at 108 at its back; an 8-sector bio at 92
	// fits its front, as 100 - 8 is 92.
	if (blk_rq_pos(rq) + blk_rq_sectors(rq) == bio->cursor.sector)
		return MERGE_KIND_BACK;
	if (blk_rq_pos(rq) - bio_sectors(bio) == bio->cursor.sector)
		return MERGE_KIND_FRONT;
	return MERGE_KIND_NONE;
}

// Whether data of p followed by data of n leaves a hole the device cannot take.
static bool data_gap(const struct queue_limits *lim, const struct bio *first, const struct bio *p, const struct bio *n)
{
	struct bio_piece pb, nb;

	if (bio_has_no_data_pages(p) || !p->cursor.size || !lim->virt_boundary_mask)
		return false;
	// first is the bio that will lead the joined data. If it starts off the boundary, later joints
	// are hard to keep free of gaps, so the merge is refused.
	if (bio_edge_piece(first, false).offset & lim->virt_boundary_mask)
		return true;
	pb = bio_edge_piece(p, true);
	nb = bio_edge_piece(n, false);
	// Pieces that join into one segment have no joint the device would see.
	if (pieces_contiguous(lim, pb, nb))
		return false;
	return piece_leaves_gap(lim, piece_phys(pb) + pb.len, nb.offset);
}

// Every bio of the request takes the request's fail-fast bits.
static void rq_make_mixed(struct request *rq)
{
	u32 ff = rq->cmd_flags & BIO_FAILFAST_MASK;

	// The bios already carry their own bits, and those of merged ones may differ from the
	// request's; a second pass would mix them up.
	if (rq->rq_flags & RQF_MIXED_FAILFAST)
		return;
	for (struct bio *bio = rq->bio; bio; bio = bio->next) {
		WARN_ON_ONCE((bio->opf & BIO_FAILFAST_MASK) && (bio->opf & BIO_FAILFAST_MASK) != ff);
		bio->opf |= ff;
	}
	rq->rq_flags |= RQF_MIXED_FAILFAST;
}

static void rq_count_merge(struct request *rq)
{
	struct block_device *part = rq->part;

	if (!part || !(rq->rq_flags & RQF_IO_STAT) || req_op(rq) == BIO_OP_DRV_IN || req_op(rq) == BIO_OP_DRV_OUT)
		return;
	// Counts the merge on the partition and then on the whole disk, where the loop ends.
	for (;;) {
		if (part->stats)
			this_cpu_ptr(part->stats)->merges[blk_op_stat_group(req_op(rq))]++;
		if (!bdev_is_partition(part) || bdev_whole(part) == part)
			return;
		part = bdev_whole(part);
	}
}

// Must run before bio is linked into rq, because rq_make_mixed stamps the request's bits on
// whatever bios it finds there.
static void bio_reconcile_failfast(struct request *rq, struct bio *bio)
{
	if ((rq->cmd_flags & BIO_FAILFAST_MASK) != bio_failfast(bio))
		rq_make_mixed(rq);
	// In a mixed request the bio's own bits are what counts, so readahead's implied fail-fast is
	// written out.
	if ((rq->rq_flags & RQF_MIXED_FAILFAST) && (bio->opf & BIO_READAHEAD))
		bio->opf |= BIO_FAILFAST_MASK;
}

// The segment and group rules a merge of bio into rq must keep; a refusal marks rq.
static bool merge_segments_fit(struct request *rq, struct bio *bio, unsigned int nr_segs)
{
	if (!cgroup_rule_holds(rq, bio))
		goto no_merge;
	if (req_op(rq) != BIO_OP_DISCARD && rq->nr_phys_segments + nr_segs > rq->q->limits.max_segments)
		goto no_merge;
	// A successful check already changes the count, so the caller has to link the bio afterwards.
	rq->nr_phys_segments = (u16)(rq->nr_phys_segments + nr_segs);
	return true;

no_merge:
	rq_mark_nomerge(rq->q, rq);
	return false;
}

// The rules a bio joining rq on one side must keep: no gap between the data that meets, the size
// limit at the new start, the segment and group rules; then the fail-fast bits are reconciled.
static bool merge_bio_allowed(struct request *rq, struct bio *bio, unsigned int nr_segs, bool back)
{
	struct request_queue *q = rq->q;
	// A front merge moves the request's start, and the chunk limit is measured from there.
	sector_t start = back ? blk_rq_pos(rq) : bio->cursor.sector;

	// A gap refuses this bio without marking the request, since another bio may still fit.
	if (back ? data_gap(&q->limits, rq->bio, rq->biotail, bio) : data_gap(&q->limits, bio, bio, rq->bio))
		return false;
	if (blk_rq_sectors(rq) + bio_sectors(bio) > request_max_sectors(q, rq->cmd_flags, start)) {
		rq_mark_nomerge(q, rq);
		return false;
	}
	if (!merge_segments_fit(rq, bio, nr_segs))
		return false;
	bio_set_flag(bio, BIO_STATE_QOS_MERGED);
	bio_reconcile_failfast(rq, bio);
	return true;
}

// On success rq's segment count and the fail-fast bits have already been updated; calling this
// without then linking bio leaves rq wrong.
bool request_back_merge_allowed(struct request *rq, struct bio *bio, unsigned int nr_segs)
{
	return merge_bio_allowed(rq, bio, nr_segs, true);
}

static int merge_bio_back(struct request *rq, struct bio *bio, unsigned int nr_segs)
{
	if (!merge_bio_allowed(rq, bio, nr_segs, true))
		return BIO_MERGE_FAILED;
	rq->biotail->next = bio;
	rq->biotail = bio;
	bio->next = nullptr;
	rq->data_len += bio->cursor.size;
	rq_count_merge(rq);
	return BIO_MERGE_OK;
}

static int merge_bio_front(struct request *rq, struct bio *bio, unsigned int nr_segs)
{
	if (!merge_bio_allowed(rq, bio, nr_segs, false))
		return BIO_MERGE_FAILED;
	bio->next = rq->bio;
	rq->bio = bio;
	// The request now starts where the new bio does.
	rq->sector = bio->cursor.sector;
	rq->data_len += bio->cursor.size;
	// The request's own fail-fast bits describe its first bio, which has just changed.
	if (rq->rq_flags & RQF_MIXED_FAILFAST) {
		rq->cmd_flags &= ~BIO_FAILFAST_MASK;
		rq->cmd_flags |= bio->opf & BIO_FAILFAST_MASK;
	}
	rq_count_merge(rq);
	return BIO_MERGE_OK;
}

// A discard that has not counted a segment still occupies one range.
static unsigned int rq_discard_segments(const struct request *rq) { return max(rq->nr_phys_segments, (u16)1); }

// Adds bio as one more range wherever it lies. Only the number of ranges and the total size limit
// this.
static int merge_bio_discard(struct request_queue *q, struct request *rq, struct bio *bio)
{
	if (rq_discard_segments(rq) >= q->limits.max_discard_segments ||
	    blk_rq_sectors(rq) + bio_sectors(bio) > request_max_sectors(q, rq->cmd_flags, blk_rq_pos(rq))) {
		rq_mark_nomerge(q, rq);
		return BIO_MERGE_FAILED;
	}
	bio_set_flag(bio, BIO_STATE_QOS_MERGED);
	rq->biotail->next = bio;
	rq->biotail = bio;
	bio->next = nullptr;
	rq->data_len += bio->cursor.size;
	rq->nr_phys_segments = (u16)(rq_discard_segments(rq) + 1);
	rq_count_merge(rq);
	return BIO_MERGE_OK;
}

// Asks the scheduler about requests it holds; without a scheduler or a hook the merge is allowed.
static bool sched_allows_merge(struct request_queue *q, struct request *rq, struct bio *bio)
{
	struct elevator_queue *e = q->elevator;

	return !(rq->rq_flags & RQF_SCHEDULED) || !e || !e->type->ops.allow_merge || e->type->ops.allow_merge(q, rq, bio);
}

// BIO_MERGE_NONE means the bio is not adjacent and another request may suit. BIO_MERGE_FAILED
// means it was adjacent but refused, and callers stop looking.
int request_try_merge_bio(struct request_queue *q, struct request *rq, struct bio *bio, unsigned int nr_segs,
			  bool sched_allow_merge)
{
	switch (request_merge_kind(rq, bio)) {
	case MERGE_KIND_BACK:
		if (sched_allow_merge && !sched_allows_merge(q, rq, bio))
			return BIO_MERGE_FAILED;
		return merge_bio_back(rq, bio, nr_segs);
	case MERGE_KIND_FRONT:
		if (sched_allow_merge && !sched_allows_merge(q, rq, bio))
			return BIO_MERGE_FAILED;
		return merge_bio_front(rq, bio, nr_segs);
	case MERGE_KIND_DISCARD:
		return merge_bio_discard(q, rq, bio);
	default:
		return BIO_MERGE_NONE;
	}
}

// Tries one request at most: the first in the plug's list that belongs to this queue. No scheduler
// hook is asked, as the request is still in the plug.
bool plug_try_merge_bio(struct request_queue *q, struct bio *bio, unsigned int nr_segs)
{
	struct blk_plug *plug = current->block_plug;

	if (!plug || !plug->mq_list)
		return false;
	for (struct request *rq = plug->mq_list; rq; rq = rq->rq_next) {
		if (rq->q == q) {
			if (!request_bio_mergeable(rq, bio))
				return false;
			return request_try_merge_bio(q, rq, bio, nr_segs, false) == BIO_MERGE_OK;
		}
		// Only a plug with several queues may hold this queue's newest further down.
		if (!plug->multiple_queues)
			break;
	}
	return false;
}

bool blk_bio_list_merge(struct request_queue *q, struct list_head *list, struct bio *bio, unsigned int nr_segs)
{
	struct request *rq;
	int checked = LIST_MERGE_TRIES;

	// Starts at the newest request, where the next sequential bio is most likely to fit.
	list_for_each_entry_reverse(rq, list, link) {
		if (!checked--)
			break;
		if (!request_bio_mergeable(rq, bio))
			continue;
		switch (request_try_merge_bio(q, rq, bio, nr_segs, true)) {
		case BIO_MERGE_NONE:
			continue;
		case BIO_MERGE_OK:
			return true;
		default:
			return false;
		}
	}
	return false;
}

// After a bio grew rq on one side, rq and its neighbour on that side may become one.
static void sched_merge_neighbour(struct request_queue *q, struct request *rq, int kind,
				  struct request **merged_request)
{
	// The caller must have made sure that the queue has an elevator.
	const struct elevator_mq_ops *ops = &q->elevator->type->ops;
	bool back = kind == MERGE_KIND_BACK;
	struct request *other = nullptr;

	if (back && ops->next_request)
		other = ops->next_request(q, rq);
	else if (!back && ops->former_request)
		other = ops->former_request(q, rq);
	// The request with the lower sectors survives. After a back merge the neighbour is absorbed;
	// after a front merge rq itself is, and goes out through merged_request. The scheduler hears
	// of rq's growth only when no join took place.
	if (other && request_try_merge_next(q, back ? rq : other, back ? other : rq))
		*merged_request = back ? other : rq;
	else if (ops->request_merged)
		ops->request_merged(q, rq, kind);
}

// True means the bio now belongs to a request. *merged_request is written only if two requests
// were joined too, and then names the emptied one, which the caller has to dispose of.
bool blk_mq_sched_try_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs,
			    struct request **merged_request)
{
	struct elevator_queue *e = q->elevator;
	struct request *rq = nullptr;
	int kind, ret;

	if (!e || !e->type->ops.request_merge)
		return false;
	kind = e->type->ops.request_merge(q, &rq, bio);
	switch (kind) {
	case MERGE_KIND_BACK:
	case MERGE_KIND_FRONT:
		if (!sched_allows_merge(q, rq, bio))
			return false;
		ret = kind == MERGE_KIND_BACK ? merge_bio_back(rq, bio, nr_segs) : merge_bio_front(rq, bio, nr_segs);
		if (ret != BIO_MERGE_OK)
			return false;
		sched_merge_neighbour(q, rq, kind, merged_request);
		return true;
	case MERGE_KIND_DISCARD:
		return merge_bio_discard(q, rq, bio) == BIO_MERGE_OK;
	default:
		return false;
	}
}

// Joins next to the end of rq. Everything is checked before anything but the no-merge mark
// changes, so after a refusal both requests keep their bios. After success next is empty.
bool request_try_merge_next(struct request_queue *q, struct request *rq, struct request *next)
{
	unsigned int segments;

	if (!rq_may_merge(rq) || !rq_may_merge(next) || req_op(rq) != req_op(next) || rq->ioprio != next->ioprio)
		return false;
	if (req_op(rq) == BIO_OP_DISCARD && q->limits.max_discard_segments > 1) {
		if (rq_discard_segments(rq) >= q->limits.max_discard_segments ||
		    blk_rq_sectors(rq) + bio_sectors(next->bio) > request_max_sectors(q, rq->cmd_flags, blk_rq_pos(rq))) {
			rq_mark_nomerge(q, rq);
			return false;
		}
		segments = rq_discard_segments(rq) + rq_discard_segments(next);
	} else {
		unsigned int limit = req_op(rq) == BIO_OP_DISCARD ? q->limits.max_discard_segments : q->limits.max_segments;

		// Outside multi-range discards next must begin exactly where rq ends.
		if (blk_rq_pos(rq) + blk_rq_sectors(rq) != blk_rq_pos(next))
			return false;
		if (data_gap(&q->limits, rq->bio, rq->biotail, next->bio))
			return false;
		if (blk_rq_sectors(rq) + blk_rq_sectors(next) > request_max_sectors(q, rq->cmd_flags, blk_rq_pos(rq)))
			return false;
		segments = rq->nr_phys_segments + next->nr_phys_segments;
		if (segments > limit)
			return false;
		if (!cgroup_rule_holds(rq, next->bio))
			return false;
	}
	rq->nr_phys_segments = (u16)segments;

	if (((rq->rq_flags | next->rq_flags) & RQF_MIXED_FAILFAST) ||
	    (rq->cmd_flags & BIO_FAILFAST_MASK) != (next->cmd_flags & BIO_FAILFAST_MASK)) {
		// Both are stamped before the chains are joined; afterwards next's bios would be given
		// rq's bits.
		rq_make_mixed(rq);
		rq_make_mixed(next);
	}
	// Keeps the older start, so that the joined request's time covers the one that waited longest.
	if (next->start_time_ns < rq->start_time_ns)
		rq->start_time_ns = next->start_time_ns;
	rq->biotail->next = next->bio;
	rq->biotail = next->biotail;
	rq->data_len += next->data_len;
	// Tells the scheduler to drop next. Multi-range discards leave this out.
	if (!(req_op(rq) == BIO_OP_DISCARD && q->limits.max_discard_segments > 1) && q->elevator)
		elv_merge_requests(q, rq, next);
	rq_count_merge(next);
	// next's I/O is rq's now.
	if (next->part && (next->rq_flags & RQF_IO_STAT) && next->part->stats)
		atomic_dec(&this_cpu_ptr(next->part->stats)->in_flight[req_op(next) & 1]);
	// next gives up its bios, or they would be completed twice.
	next->bio = next->biotail = nullptr;
	next->data_len = 0;
	return true;
}

// ---- Scatter-gather lists ----

static struct scatterlist *sg_take_next(struct scatterlist **sg, struct scatterlist *sglist)
{
	if (!*sg)
		return sglist;
	// An end mark from an earlier use of the table would make sg_next stop here.
	sg_unmark_end(*sg);
	return sg_next(*sg);
}

// The entries of one piece, cut at segment boundaries and the segment size.
static unsigned int piece_map_sg(const struct queue_limits *lim, const struct bio_piece &p,
				     struct scatterlist *sglist, struct scatterlist **sg)
{
	unsigned int nbytes = p.len, total = 0, nsegs = 0;

	while (nbytes > 0) {
		unsigned int offset = p.offset + total;
		unsigned int len = max_segment_at(lim, page_to_phys(p.page) + offset, nbytes);
		// The offset may lie beyond the first page. Offset 3072 plus 4096 bytes done is 7168,
		// which is page 1 at 3072.
		struct page *page = p.page + (offset >> PAGE_SHIFT);

		offset &= PAGE_SIZE - 1;
		*sg = sg_take_next(sg, sglist);
		sg_set_page(*sg, page, len, offset);
		total += len;
		nbytes -= len;
		nsegs++;
	}
	return nsegs;
}

// Fills sglist and returns the number of entries. *last_sg must be null to start at the head, and
// is left at the last entry used. The table needs room for the request's counted segments.
int __blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist,
		    struct scatterlist **last_sg)
{
	const struct queue_limits *lim = &q->limits;
	unsigned int nsegs = 0;

	// The payload vector replaces the data of the bios, which are not looked at.
	if (rq->rq_flags & RQF_PAYLOAD) {
		*last_sg = sg_take_next(last_sg, sglist);
		sg_set_page(*last_sg, rq->special_vec.bv_page, rq->special_vec.bv_len, rq->special_vec.bv_offset);
		nsegs = 1;
	} else {
		struct bio_piece prev = {};
		bool have_prev = false;

		for (struct bio *bio = rq->bio; bio; bio = bio->next) {
			bool first = true;

			bio_for_each_piece(bio, [&](const struct bio_piece &p) {
				// The first piece of a later bio may continue the entry before it.
				if (first && have_prev && *last_sg && (*last_sg)->length + p.len <= lim->max_segment_size &&
				    pieces_contiguous(lim, prev, p)) {
					(*last_sg)->length += p.len;
				} else if (p.offset + p.len <= PAGE_SIZE) {
					*last_sg = sg_take_next(last_sg, sglist);
					sg_set_page(*last_sg, p.page, p.len, p.offset);
					nsegs++;
				} else {
					nsegs += piece_map_sg(lim, p, sglist, last_sg);
				}
				// Pieces after a bio's first one begin a new entry, even if they touch the one
				// before.
				first = false;
				have_prev = true;
				prev = p;
				return true;
			});
		}
	}
	if (*last_sg)
		sg_mark_end(*last_sg);
	// Tables are sized from the counted segments, so more entries than that would mean writing
	// past the end.
	WARN_ON(nsegs > (rq->rq_flags & RQF_PAYLOAD ? 1u : rq->nr_phys_segments));
	return (int)nsegs;
}
