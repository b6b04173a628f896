// Requests to MTD block devices as the tests and the fuzz target send them:
// sector reads and writes through bios of whole pages, and requests
// without data (flush, discard, ...) sent straight to the queue as the
// block layer's own sequences send them.
#pragma once

#include <algorithm>
#include <vector>

#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/completion.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>

namespace blktrans_test {

// count sectors from sector through one bio of separate pages, to or from
// buf (none: the pages' own zeroes); the pages are kept in *keep when
// given. 0 or the bio's error.
inline int sector_io(struct block_device *bdev, u32 op, sector_t sector, unsigned int count, u8 *buf = nullptr,
		     std::vector<struct page *> *keep = nullptr)
{
	unsigned int bytes = count * 512, pages = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
	struct bio *bio = bio_alloc(bdev, (unsigned short)pages, op, GFP_KERNEL);
	std::vector<struct page *> pg;

	bio->cursor.sector = sector;
	for (unsigned int i = 0; i < pages; i++) {
		unsigned int len = std::min(bytes - i * (unsigned int)PAGE_SIZE, (unsigned int)PAGE_SIZE);

		pg.push_back(alloc_page(GFP_KERNEL | __GFP_ZERO));
		page_flag_set(pg.back(), PG_arch_1);
		if (buf && op_is_write(op))
			memcpy(page_address(pg.back()), buf + i * PAGE_SIZE, len);
		bio_add_page(bio, pg.back(), len, 0);
	}
	int ret = submit_bio_wait(bio);
	bio_put(bio);
	for (unsigned int i = 0; i < pages; i++) {
		if (buf && !op_is_write(op))
			memcpy(buf + i * PAGE_SIZE, page_address(pg[i]),
			       std::min(bytes - i * (unsigned int)PAGE_SIZE, (unsigned int)PAGE_SIZE));
		if (keep)
			keep->push_back(pg[i]);
		else
			__free_page(pg[i]);
	}
	return ret;
}

// A request of op without data over bytes from sector: 0 or its error.
inline int request(struct block_device *bdev, u32 op, sector_t sector = 0, unsigned int bytes = 0)
{
	struct completion done;
	struct bio *bio = bio_alloc(bdev, 0, op, GFP_KERNEL);

	init_completion(&done);
	bio->cursor.sector = sector;
	bio->cursor.size = bytes;
	bio->private_data = &done;
	bio->end_io = [](struct bio *b) { complete((struct completion *)b->private_data); };
	submit_bio_unchecked(bio);
	wait_for_completion(&done);
	int ret = blk_status_to_errno(bio->status);
	bio_put(bio);
	return ret;
}

inline int flush(struct block_device *bdev) { return request(bdev, BIO_OP_FLUSH); }

} // namespace blktrans_test
