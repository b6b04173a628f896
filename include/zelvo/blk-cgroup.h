/*
 * Block control groups (block/blk-cgroup.cpp): what the page cache and
 * bios ask of them. No group limits or accounts I/O yet, so no bio is
 * charged to one.
 */
#pragma once

struct bio;

/* Whether the current task's block group or an ancestor is congested. */
bool blkcg_is_congested(void);
/* Charges a bio to the current task's group on its device's queue. */
void bio_associate_blkg(struct bio *bio);
/* Starts the group's I/O statistics of a bio being issued. */
void blk_cgroup_bio_start(struct bio *bio);
/* Charges dst to the group src is charged to. */
void bio_clone_blkg_association(struct bio *dst, struct bio *src);

struct gendisk;
/* A disk's group state, made when the disk is allocated: 0 or an error. */
int blkcg_init_disk(struct gendisk *disk);
void blkcg_exit_disk(struct gendisk *disk);
