// The front door of the block layer: a bio is checked against its device
// and handed to the driver, which completes it (often later, from its
// interrupt). A failure is never returned: the bio completes with a status.
#include <zelvo/bio.h>
#include <zelvo/completion.h>
#include <zelvo/vmstat.h>
#include <zelvo/blkdev.h>
#include <zelvo/sched.h>

static void submit_bio_fail(struct bio *bio, blk_status_t status)
{
	bio->status = status;
	bio_endio(bio);
}

void submit_bio_noacct(struct bio *bio)
{
	struct block_device *bdev = bio->bdev;
	sector_t sectors = bio->cursor.size >> SECTOR_SHIFT;

	if (!bdev || !bdev->bd_disk || !bdev->bd_disk->disk_ops || !bdev->bd_disk->disk_ops->submit_bio)
		return submit_bio_fail(bio, BLK_STATUS_IOERR);
	if (bio_op(bio) == BIO_OP_DISCARD && !bdev_max_discard_sectors(bdev))
		return submit_bio_fail(bio, BLK_STATUS_NOTSUPP);
	// Nothing may reach past the end of the device.
	if (bio->cursor.sector > bdev->bd_nr_sectors || sectors > bdev->bd_nr_sectors - bio->cursor.sector)
		return submit_bio_fail(bio, BLK_STATUS_IOERR);
	bio->cursor.sector += bdev->bd_start_sect;
	bdev->bd_disk->disk_ops->submit_bio(bio);
}

void submit_bio(struct bio *bio)
{
	if (bio_op(bio) == BIO_OP_READ)
		count_vm_events(PGPGIN, bio_sectors(bio));
	else if (bio_op(bio) == BIO_OP_WRITE)
		count_vm_events(PGPGOUT, bio_sectors(bio));
	submit_bio_noacct(bio);
}

static void submit_bio_wait_done(struct bio *bio) { complete((struct completion *)bio->private_data); }

int submit_bio_wait(struct bio *bio)
{
	struct completion done;

	init_completion(&done);
	bio->private_data = &done;
	bio->end_io = submit_bio_wait_done;
	bio->opf |= BIO_SYNC;
	submit_bio(bio);
	wait_for_completion_io(&done);
	return blk_status_to_errno(bio->status);
}

void blk_start_plug(struct blk_plug *plug)
{
	struct task_struct *tsk = current;

	// Nested plugs join the outer one.
	if (tsk->block_plug)
		return;
	plug->mq_list = nullptr;
	plug->cached_rq = nullptr;
	plug->nr_ios = 1;
	plug->rq_count = 0;
	plug->multiple_queues = false;
	plug->has_elevator = false;
	INIT_LIST_HEAD(&plug->cb_list);
	tsk->block_plug = plug;
}

// Bios go to their drivers at submission, so a plug holds nothing to send.
void blk_plug_flush(struct blk_plug *plug, bool from_schedule)
{
	(void)from_schedule;
	plug->rq_count = 0;
}

void blk_finish_plug(struct blk_plug *plug)
{
	if (plug != current->block_plug)
		return;
	blk_plug_flush(plug, false);
	current->block_plug = nullptr;
}
