// The multi-queue RAM disk model (see ram_mq.h).
#include "sim/ram_mq.h"

#include <zelvo/bio.h>
#include <zelvo/completion.h>
#include <zelvo/gfp.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

static struct ram_mq *ram_mq_of(struct request_queue *q) { return (struct ram_mq *)q->queuedata; }

// Moves the request's data between its pages and the disk.
static blk_status_t ram_mq_transfer(struct ram_mq *rm, struct request *rq)
{
	// Byte offset on the disk, moved on by each copied piece: request sector 8 starts at byte
	// 4096.
	u64 pos = blk_rq_pos(rq) << SECTOR_SHIFT;

	// Discarded, zeroed and erased sectors read back as zeroes.
	if (req_op(rq) == BIO_OP_DISCARD || req_op(rq) == BIO_OP_WRITE_ZEROES || req_op(rq) == BIO_OP_SECURE_ERASE) {
		// A range past the end, or a disk too large to keep data, is left alone and still reported
		// as done; reads and writes in the same position fail at the check in the loop below.
		if (rm->data && pos + blk_rq_bytes(rq) <= rm->sectors << SECTOR_SHIFT)
			memset(rm->data + pos, 0, blk_rq_bytes(rq));
		return BLK_STATUS_OK;
	}
	if (req_op(rq) != BIO_OP_READ && req_op(rq) != BIO_OP_WRITE)
		return BLK_STATUS_OK;
	// From each bio's cursor by its size: a split-off bio borrows the vectors of the original
	// (and counts none of its own).
	for (struct bio *bio = rq->bio; bio; bio = bio->next) {
		// Bytes this bio still has to move. It, and not a vector count, ends the inner loop.
		u32 left = bio->cursor.size;
		for (unsigned int i = bio->cursor.index; left; i++) {
			struct bio_vec *bv = &bio->vecs[i];
			// Only the first vector can be partly consumed. With a 4096-byte vector, 512 bytes
			// done and 1024 left, this copies 1024 bytes from offset 512; with 8192 left it copies
			// 3584 and goes on to the next vector.
			u32 done = i == bio->cursor.index ? bio->cursor.done : 0;
			u32 len = bv->bv_len - done < left ? bv->bv_len - done : left;
			u8 *mem = (u8 *)page_address(bv->bv_page) + bv->bv_offset + done;

			// Checked for each piece, so a request that runs off the end fails after its earlier
			// pieces have already been copied.
			if (!rm->data || pos + len > rm->sectors << SECTOR_SHIFT)
				return BLK_STATUS_IOERR;
			if (req_op(rq) == BIO_OP_READ)
				memcpy(mem, rm->data + pos, len);
			else
				memcpy(rm->data + pos, mem, len);
			pos += len;
			left -= len;
		}
	}
	return BLK_STATUS_OK;
}

void ram_mq_fire(struct ram_mq *rm)
{
	struct request *rq;

	// The head is read afresh each time round, so a request that a completion causes to be queued
	// is completed by this same loop.
	while ((rq = rm->inflight)) {
		// Unlinked before it is ended, because a finished request can be reused at once and its
		// rq_next overwritten.
		rm->inflight = rq->rq_next;
		// An emptied list needs its tail back at the head pointer; otherwise the next request
		// would be linked behind one already completed.
		if (!rm->inflight)
			rm->inflight_tail = &rm->inflight;
		// The device is done with it: its budget comes back.
		if (rm->ops.put_budget)
			rm->ops.put_budget(rq->q, 0);
		blk_mq_end_request(rq, ram_mq_transfer(rm, rq));
	}
}

static void ram_mq_interrupt(struct timer_list *t)
{
	struct ram_mq *rm = container_of(t, struct ram_mq, irq);

	// While held, the tick passes without effect and nothing rearms the timer. After hold is
	// cleared, the kept requests wait for ram_mq_fire or for the next queue_rq call to start the
	// timer.
	if (!rm->hold)
		ram_mq_fire(rm);
}

static blk_status_t ram_mq_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct ram_mq *rm = ram_mq_of(hctx->queue);
	struct request *rq = bd->rq;
	unsigned long flags;

	// Recorded before the script is consulted, so refused calls appear too. Once the table is
	// full, further calls are served but not recorded.
	if (rm->nr_calls < ARRAY_SIZE(rm->calls))
		rm->calls[rm->nr_calls++] = { rq, blk_rq_pos(rq), blk_rq_sectors(rq), bd->last, rq->cmd_flags };
	// Each call uses up one script entry. A nonzero one is returned before the request is started
	// or linked, so the model keeps nothing of a refused request.
	if (rm->script_pos < rm->script_len) {
		blk_status_t answer = rm->script[rm->script_pos++];

		if (answer)
			return answer;
	}
	// Counts accepted requests only; nr_calls includes the refused ones.
	rm->queued++;
	blk_mq_start_request(rq);
	// The timer handler takes requests off this same list, so it must not run between the two tail
	// updates.
	local_irq_save(flags);
	rq->rq_next = nullptr;
	*rm->inflight_tail = rq;
	rm->inflight_tail = &rq->rq_next;
	local_irq_restore(flags);
	// One pending tick is enough for any number of requests, since the handler drains the whole
	// list.
	if (!rm->hold && !timer_pending(&rm->irq))
		mod_timer(&rm->irq, jiffies + 1);
	return BLK_STATUS_OK;
}

static int ram_mq_init_request(struct blk_mq_tag_set *set, struct request *rq, unsigned int hctx_idx,
			       unsigned int numa_node)
{
	// Taken from the set, not through ram_mq_of: requests are set up with the tag set, before a
	// queue exists.
	struct ram_mq *rm = (struct ram_mq *)set->driver_data;

	(void)rq, (void)hctx_idx, (void)numa_node;
	// Compares the entries currently set up, not the calls ever made: with a limit of 3, 5 set up
	// and 2 torn down, the next is refused.
	if (rm->init_request_limit && rm->init_requests - rm->exit_requests >= rm->init_request_limit)
		return -ENOMEM;
	rm->init_requests++;
	return 0;
}

static void ram_mq_exit_request(struct blk_mq_tag_set *set, struct request *rq, unsigned int hctx_idx)
{
	(void)rq, (void)hctx_idx;
	((struct ram_mq *)set->driver_data)->exit_requests++;
}

// Map i takes hardware queue i for every CPU.
static void ram_mq_map_queues(struct blk_mq_tag_set *set)
{
	// Map i names hardware queue i, so the set needs at least as many hardware queues as maps.
	for (unsigned int i = 0; i < set->nr_maps; i++) {
		set->map[i].nr_queues = 1;
		set->map[i].queue_offset = i;
		set->map[i].mq_map[0] = i;
	}
}

// The token is the count before this call: with a limit of 2, callers get 0, then 1, then -1 for a
// refusal. Tokens may repeat, which is harmless as ram_mq_put_budget only lowers the count.
static int ram_mq_get_budget(struct request_queue *q)
{
	struct ram_mq *rm = ram_mq_of(q);

	if (rm->budget_limit && rm->budgets >= rm->budget_limit)
		return -1;
	return rm->budgets++;
}
static void ram_mq_put_budget(struct request_queue *q, int token) { (void)token, ram_mq_of(q)->budgets--; }
static int ram_mq_timeout(struct request *rq) { return (void)rq, 1; }
static int ram_mq_poll(struct blk_mq_hw_ctx *hctx, struct io_comp_batch *iob)
{
	(void)iob;
	// Only counts the call and reports nothing completed; polled requests still finish through the
	// timer or ram_mq_fire.
	ram_mq_of(hctx->queue)->polls++;
	return 0;
}

int ram_mq_tag_set(struct ram_mq *rm, enum ram_mq_shape shape, const struct ram_mq_config *config)
{
	struct blk_mq_tag_set *set = &rm->set;

	rm->ops.queue_rq = ram_mq_queue_rq;
	// The tail points into the structure itself, so a ram_mq must not be copied or moved from here
	// on.
	rm->inflight_tail = &rm->inflight;
	timer_setup(&rm->irq, ram_mq_interrupt, 0);
	switch (shape) {
	// This shape and the next never read config, which may be null for them; RAM_MQ_CUSTOM
	// requires it.
	case RAM_MQ_BLOCK_TRANSLATION:
		return blk_mq_alloc_sq_tag_set(set, &rm->ops, 2, TAG_SET_SHOULD_MERGE | TAG_SET_BLOCKING);
	case RAM_MQ_UBI:
		rm->ops.init_request = ram_mq_init_request;
		set->ops = &rm->ops;
		set->nr_hw_queues = 1;
		set->queue_depth = 64;
		set->cmd_size = 1288;
		set->numa_node = NUMA_NO_NODE;
		set->flags = TAG_SET_SHOULD_MERGE | TAG_SET_BLOCKING;
		set->driver_data = rm;
		return blk_mq_alloc_tag_set(set);
	case RAM_MQ_CUSTOM:
		break;
	}
	// Installed as a pair: ram_mq_fire hands a budget back whenever put_budget is present, so the
	// count would drift with only one of them.
	if (config->budget) {
		rm->ops.get_budget = ram_mq_get_budget;
		rm->ops.put_budget = ram_mq_put_budget;
	}
	if (config->timeout_op)
		rm->ops.timeout = ram_mq_timeout;
	if (config->poll_op)
		rm->ops.poll = ram_mq_poll;
	if (config->init_request) {
		rm->ops.init_request = ram_mq_init_request;
		rm->ops.exit_request = ram_mq_exit_request;
	}
	if (config->nr_maps > 1)
		rm->ops.map_queues = ram_mq_map_queues;
	set->ops = &rm->ops;
	set->nr_maps = config->nr_maps;
	set->nr_hw_queues = config->nr_hw_queues;
	set->queue_depth = config->queue_depth;
	set->reserved_tags = config->reserved_tags;
	set->cmd_size = config->cmd_size;
	set->numa_node = NUMA_NO_NODE;
	set->timeout = config->timeout;
	set->flags = config->flags;
	set->driver_data = rm;
	return blk_mq_alloc_tag_set(set);
}

int ram_mq_setup(struct ram_mq *rm, enum ram_mq_shape shape, u64 sectors, const struct ram_mq_config *config)
{
	int ret;

	// Wipes whatever the caller had set, so hold, the script and the limits have to be filled in
	// after this returns. To limit init_request during allocation, call ram_mq_tag_set directly.
	memset(rm, 0, sizeof(*rm));
	rm->sectors = sectors;
	// A large disk keeps no data: only operations without pages reach it.
	if (sectors <= RAM_MQ_MAX_DATA_SECTORS) {
		rm->data = (u8 *)vzalloc(sectors << SECTOR_SHIFT);
		if (!rm->data)
			return -ENOMEM;
	}
	ret = ram_mq_tag_set(rm, shape, config);
	if (ret)
		goto free_data;
	// Passing rm as queue data is what lets ram_mq_of find the model from a queue.
	rm->disk = __blk_mq_alloc_disk(&rm->set, rm, nullptr);
	if (IS_ERR(rm->disk)) {
		// The error is encoded in the pointer, so it is read out before the pointer is cleared.
		ret = (int)PTR_ERR(rm->disk);
		rm->disk = nullptr;
		goto free_set;
	}
	set_capacity(rm->disk, sectors);
	if (config && (config->write_cache || config->fua))
		blk_queue_write_cache(rm->disk->queue, config->write_cache, config->fua);
	rm->disk->private_data = rm;
	strscpy(rm->disk->disk_name, "rammq0", sizeof(rm->disk->disk_name));
	if (config && config->bad_blocks) {
		ret = badblocks_init(&rm->bb, 1);
		if (ret)
			goto put_disk;
		rm->disk->bad_blocks = &rm->bb;
	}
	if (config && config->ia_ranges) {
		unsigned int n = config->ia_ranges;
		struct blk_independent_access_ranges *iars = disk_alloc_independent_access_ranges(rm->disk, (int)n);

		if (!iars) {
			ret = -ENOMEM;
			goto exit_badblocks;
		}
		for (unsigned int i = 0; i < n; i++) {
			// The last range absorbs the remainder: 1000 sectors in 3 ranges start at 0, 333 and
			// 666, with lengths 333, 333 and 334.
			iars->ia_range[i].sector = i * (sectors / n);
			iars->ia_range[i].nr_sectors = i + 1 < n ? sectors / n : sectors - i * (sectors / n);
		}
		disk_set_independent_access_ranges(rm->disk, iars);
	}
	return 0;

// The labels undo the steps in reverse order, each falling into the next; the disk goes before the
// tag set its queue uses.
exit_badblocks:
	if (rm->disk->bad_blocks)
		badblocks_exit(&rm->bb);
put_disk:
	put_disk(rm->disk);
	rm->disk = nullptr;

free_set:
	blk_mq_free_tag_set(&rm->set);
free_data:
	vfree(rm->data);
	rm->data = nullptr;
	return ret;
}

static const struct block_device_operations ram_mq_disk_ops = {};

int ram_mq_add_disk(struct ram_mq *rm)
{
	if (!rm->disk->disk_ops)
		rm->disk->disk_ops = &ram_mq_disk_ops;
	// No partition scan: its read would wait for the model's timer, which host tests do not run.
	rm->disk->disk_flags |= GENHD_FL_NO_PART;
	return device_add_disk(nullptr, rm->disk, nullptr);
}

void ram_mq_teardown(struct ram_mq *rm)
{
	struct request_queue *q = rm->disk->queue;

	// Stopped first, so that the handler is not working on the list while ram_mq_fire empties it.
	del_timer_sync(&rm->irq);
	// Completes requests even while hold is set. The freeze below waits for outstanding requests
	// and would never return if one were still kept.
	ram_mq_fire(rm);
	// The disk was never added: nothing drains its queue on the way out but this.
	blk_mq_freeze_queue(q);
	blk_sync_queue(q);
	blk_mq_cancel_work_sync(q);
	blk_mq_unfreeze_queue(q);
	put_disk(rm->disk);
	rm->disk = nullptr;
	badblocks_exit(&rm->bb);
	blk_mq_free_tag_set(&rm->set);
	vfree(rm->data);
	rm->data = nullptr;
}

#define ROUND_TRIP_PAGES 256

struct round_trip {
	atomic_t left;
	struct completion done;
	bool failed;
};

static void round_trip_end(struct bio *bio)
{
	struct round_trip *rt = (struct round_trip *)bio->private_data;

	if (bio->status)
		rt->failed = true;
	// Nothing may touch rt after the last complete: it lives on the stack of round_trip_pass,
	// which can return as soon as it is woken.
	bio_put(bio);
	if (atomic_dec_and_test(&rt->left))
		complete(&rt->done);
}

static bool round_trip_pass(struct ram_mq *rm, struct page **pages, u32 op, bool plugged)
{
	struct round_trip rt;
	struct blk_plug plug;

	// Set to the full count before any submission, so early completions cannot bring it to zero
	// while bios are still to come.
	atomic_set(&rt.left, ROUND_TRIP_PAGES);
	init_completion(&rt.done);
	rt.failed = false;
	if (plugged)
		blk_start_plug(&plug);
	for (unsigned int i = 0; i < ROUND_TRIP_PAGES; i++) {
		struct bio *bio = bio_alloc(rm->disk->disk_bdev, 1, op, GFP_KERNEL);

		// Page i goes to consecutive sectors: with 4 KiB pages, page 3 starts at sector 24.
		// Neighbouring bios therefore touch and can merge under the plug.
		bio->cursor.sector = (sector_t)i * (PAGE_SIZE >> SECTOR_SHIFT);
		bio_add_page(bio, pages[i], PAGE_SIZE, 0);
		bio->end_io = round_trip_end;
		bio->private_data = &rt;
		submit_bio(bio);
	}
	if (plugged)
		blk_finish_plug(&plug);
	// With hold set this waits until something else calls ram_mq_fire.
	wait_for_completion(&rt.done);
	return !rt.failed;
}

// The i >> 8 term keeps the pattern from repeating every 256 bytes: in page 1, byte 0 is 7 and
// byte 256 is 8. As 7 is odd, the 256 pages all differ, so a page that lands in the wrong place is
// noticed.
static u8 round_trip_byte(unsigned int page, unsigned int i) { return (u8)(page * 7 + i * 13 + (i >> 8)); }

int ram_mq_pattern_round_trip(struct ram_mq *rm, unsigned int *requests, unsigned int *merges)
{
	// The first half holds the pattern to write, the second half receives what is read. Zeroed, so
	// the cleanup can tell which pages were allocated.
	struct page **pages = (struct page **)kcalloc(2 * ROUND_TRIP_PAGES, sizeof(struct page *), GFP_KERNEL);
	int good = 0;

	if (!pages)
		return -ENOMEM;
	for (unsigned int i = 0; i < 2 * ROUND_TRIP_PAGES; i++) {
		pages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (!pages[i]) {
			good = -ENOMEM;
			goto out;
		}
	}
	for (unsigned int p = 0; p < ROUND_TRIP_PAGES; p++) {
		u8 *mem = (u8 *)page_address(pages[p]);

		for (unsigned int i = 0; i < PAGE_SIZE; i++)
			mem[i] = round_trip_byte(p, i);
	}
	// Both counters restart here so that the results cover these two passes alone.
	rm->queued = 0;
	memset(rm->disk->disk_bdev->stats, 0, sizeof(*rm->disk->disk_bdev->stats));
	// Equality is counted by whole pages: one wrong byte costs its page's full size, and a failed
	// pass gives 0.
	if (round_trip_pass(rm, pages, BIO_OP_WRITE, true) &&
	    round_trip_pass(rm, pages + ROUND_TRIP_PAGES, BIO_OP_READ, false))
		for (unsigned int p = 0; p < ROUND_TRIP_PAGES; p++)
			if (!memcmp(page_address(pages[p]), page_address(pages[ROUND_TRIP_PAGES + p]), PAGE_SIZE))
				good += PAGE_SIZE;
	*requests = rm->queued;
	*merges = 0;
	for (unsigned int g = 0; g < NR_STAT_GROUPS; g++)
		*merges += rm->disk->disk_bdev->stats->merges[g];
out:
	for (unsigned int i = 0; i < 2 * ROUND_TRIP_PAGES; i++)
		if (pages[i])
			__free_page(pages[i]);
	kfree(pages);
	return good;
}
