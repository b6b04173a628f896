/*
 * Disks and block devices (block/). Only what the formatters read so far;
 * the block layer grows both records in place.
 */
#pragma once

#include <zelvo/types.h>

typedef u64 sector_t;

#define DISK_NAME_LEN 32

struct gendisk {
	int major;
	int first_minor;
	int minors;
	char disk_name[DISK_NAME_LEN];
};

/* A disk (partition number 0) or one of its partitions. */
struct block_device {
	sector_t bd_start_sect;
	sector_t bd_nr_sectors;
	struct gendisk *bd_disk;
	u8 bd_partno;
};
