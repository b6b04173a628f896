// Block control groups. Until groups throttle and account I/O, none is
// ever congested and no bio is charged to one: a bio keeps no group.
#include <zelvo/blk-cgroup.h>
#include <zelvo/bio.h>

bool blkcg_is_congested(void) { return false; }

void bio_associate_blkg(struct bio *bio) { (void)bio; }

void blk_cgroup_bio_start(struct bio *bio) { (void)bio; }

void bio_clone_blkg_association(struct bio *dst, struct bio *src)
{
	(void)dst;
	(void)src;
}

// A disk's group state: nothing until policies keep per-disk data.
int blkcg_init_disk(struct gendisk *disk)
{
	(void)disk;
	return 0;
}

void blkcg_exit_disk(struct gendisk *disk) { (void)disk; }
