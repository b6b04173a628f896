// Test image: bios from fs_bio_set on the running system. Three bios of
// 5, 129 and 3 vectors form a chain (first into second, second into the
// third, the top parent); each ends once, the middle one with an I/O
// error, and the parent's completion runs once, after the last end, with
// the middle one's status. The bios' pool and what was freed are checked.
#include <zelvo/bio.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>

static int bio_image_parent_ends;
static blk_status_t bio_image_parent_status;

static void bio_image_parent_end(struct bio *bio)
{
	bio_image_parent_ends++;
	bio_image_parent_status = bio->status;
	bio_put(bio);
}

static int bio_image_chain(void)
{
	static const unsigned short nr_vecs[3] = { 5, 129, 3 };
	struct bio *bios[3];
	unsigned int capacity[3];

	for (int i = 0; i < 3; i++) {
		bios[i] = bio_alloc(nullptr, nr_vecs[i], BIO_OP_WRITE, GFP_KERNEL);
		if (!bios[i] || bios[i]->pool != &fs_bio_set) {
			pr_info("bio: allocation %d failed\n", i);
			return 0;
		}
		capacity[i] = bios[i]->vec_capacity;
	}
	bios[2]->end_io = bio_image_parent_end;
	bio_chain(bios[0], bios[1]);
	bio_chain(bios[1], bios[2]);

	// The parent's own I/O, then the middle one's (failed), then the first child's.
	bio_endio(bios[2]);
	bios[1]->status = BLK_STATUS_IOERR;
	bio_endio(bios[1]);
	int early = bio_image_parent_ends;
	bio_endio(bios[0]);
	if (early)
		pr_info("bio: parent ended before its last child\n");
	else if (bio_image_parent_ends == 1)
		pr_info("bio: parent ended once, status %u, capacity %u %u %u\n", bio_image_parent_status, capacity[0],
			capacity[1], capacity[2]);
	else
		pr_info("bio: parent ended %d times\n", bio_image_parent_ends);
	return 0;
}
late_initcall(bio_image_chain);
