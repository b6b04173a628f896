/*
 * Block devices on MTD devices (drivers/mtd/mtd_blkdevs.cpp): a translation
 * driver registers its major, sector size and sector operations; the layer
 * gives every suitable MTD device a translation device with its own disk
 * and request queue, and serves each request in the submitter's context one
 * sector at a time. Disks become visible when the MTD core adds the pending
 * ones at the end of a master's registration.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/kref.h>
#include <zelvo/mutex.h>

struct mtd_info;
struct gendisk;
struct request_queue;
struct blk_mq_tag_set;
struct attribute_group;
struct hd_geometry;
struct module;
struct mtd_blktrans_ops;

struct mtd_blktrans_dev {
	struct mtd_blktrans_ops *tr;
	/* The link in the driver's devs. */
	struct list_head list;
	/* Cleared when the MTD device goes: requests then fail. */
	struct mtd_info *mtd;
	/* Serialises the sector operations, open and release. */
	struct mutex lock;
	/* -1 asks for the lowest free number. */
	int devnum;
	/* Asks a running background job to stop. */
	bool bg_stop;
	/* In sectors of the driver's blksize. */
	unsigned long size;
	int readonly;
	int open;
	/* The record and its disk go with the last reference. */
	struct kref ref;
	struct gendisk *disk;
	const struct attribute_group *disk_attributes;
	struct request_queue *rq;
	/* Requests accepted and not yet served, linked through their link; guarded by disabling interrupts. */
	struct list_head rq_list;
	struct blk_mq_tag_set *tag_set;
	void *priv;
	/* The last first open asked for write access. */
	bool writable;
};

struct mtd_blktrans_ops {
	const char *name;
	/* 0 asks for a dynamic major, stored here at registration. */
	int major;
	/* Minor bits of each disk kept for its partitions; 0: not partitioned. */
	int part_bits;
	/* A power of two; blkshift is its log2, set at registration. */
	int blksize;
	int blkshift;

	/* One sector each: 0 or a negative error. No writesect: every disk is read-only. */
	int (*readsect)(struct mtd_blktrans_dev *dev, unsigned long block, u8 *buffer);
	int (*writesect)(struct mtd_blktrans_dev *dev, unsigned long block, const u8 *buffer);
	/* The optional operations. */
	int (*discard)(struct mtd_blktrans_dev *dev, unsigned long block, unsigned int nr_blocks);
	void (*background)(struct mtd_blktrans_dev *dev);
	int (*getgeo)(struct mtd_blktrans_dev *dev, struct hd_geometry *geo);
	/* Its presence announces a volatile write cache. */
	int (*flush)(struct mtd_blktrans_dev *dev);
	/* The first open and the last close of a disk. */
	int (*open)(struct mtd_blktrans_dev *dev);
	void (*release)(struct mtd_blktrans_dev *dev);

	/* Called for every MTD device but absent ones and UBI volumes; it decides whether to add one. */
	void (*add_mtd)(struct mtd_blktrans_ops *tr, struct mtd_info *mtd);
	void (*remove_dev)(struct mtd_blktrans_dev *dev);

	/* This driver's devices by devnum; the link in the list of drivers. */
	struct list_head devs;
	struct list_head list;
	/* Held while one of the disks is open. */
	struct module *owner;
};

/* 0, or the error of the major's registration. */
int register_mtd_blktrans(struct mtd_blktrans_ops *tr);
int deregister_mtd_blktrans(struct mtd_blktrans_ops *tr);
/*
 * The driver's add_mtd and remove_dev, under mtd_table_mutex. Adding: 0,
 * -EBUSY for a taken number or one outside the minors and names, -ENOMEM;
 * the disk waits for mtd_blktrans_add_pending_disks.
 */
int add_mtd_blktrans_dev(struct mtd_blktrans_dev *new_dev);
int del_mtd_blktrans_dev(struct mtd_blktrans_dev *old);
/* Whether a background job should stop now. */
bool mtd_blktrans_cease_background(struct mtd_blktrans_dev *dev);
/* The MTD core's last registration step: every disk added but not yet live goes live. */
void mtd_blktrans_add_pending_disks(void);
