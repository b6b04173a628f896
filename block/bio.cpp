// Bios on their owners' storage: setting one up, adding page segments,
// completing it; the table of completion states.
#include <zelvo/bio.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

static const struct {
	int errno_value;
	const char *name;
} blk_status_table[BLK_STATUS_COUNT] = {
	{ 0, "" },
	{ -EOPNOTSUPP, "operation not supported" },
	{ -ETIMEDOUT, "timeout" },
	{ -ENOSPC, "critical space allocation" },
	{ -ENOLINK, "recoverable transport" },
	{ -EREMOTEIO, "critical target" },
	{ -EBADE, "reservation conflict" },
	{ -ENODATA, "critical medium" },
	{ -EILSEQ, "protection" },
	{ -ENOMEM, "kernel resource" },
	{ -EIO, "I/O" },
	{ -EREMCHG, "dm internal retry" },
	{ -EAGAIN, "nonblocking retry" },
	{ -EBUSY, "device resource" },
	{ 0, nullptr },
	{ -ETOOMANYREFS, "open zones exceeded" },
	{ -EOVERFLOW, "active zones exceeded" },
	{ -ENODEV, "device offline" },
	{ -ETIME, "duration limit exceeded" },
};

// A code outside the table is an I/O error.
int blk_status_to_errno(blk_status_t status)
{
	return status < BLK_STATUS_COUNT ? blk_status_table[status].errno_value : -EIO;
}

blk_status_t errno_to_blk_status(int error)
{
	for (unsigned int i = 0; i < BLK_STATUS_COUNT; i++)
		if (blk_status_table[i].errno_value == error && blk_status_table[i].name)
			return (blk_status_t)i;
	return BLK_STATUS_IOERR;
}

void bio_init(struct bio *bio, struct block_device *bdev, struct bio_vec *table, unsigned short max_vecs, u32 opf)
{
	memset(bio, 0, sizeof(*bio));
	bio->bdev = bdev;
	bio->opf = opf;
	atomic_set(&bio->remaining, 1);
	bio->poll_cookie = ~0u;
	atomic_set(&bio->refs, 1);
	bio->vecs = table;
	bio->vec_capacity = max_vecs;
}

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	if (bio->vec_count >= bio->vec_capacity || bio->cursor.size + len < bio->cursor.size)
		return 0;
	struct bio_vec *bv = &bio->vecs[bio->vec_count++];
	bv->bv_page = page;
	bv->bv_len = len;
	bv->bv_offset = offset;
	bio->cursor.size += len;
	return (int)len;
}

void bio_endio(struct bio *bio)
{
	if (bio->end_io)
		bio->end_io(bio);
}
