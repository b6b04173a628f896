// Test image: a partitioned disk in the running system. A late start-up
// call finds the test node of the board tree, copies the medium QEMU
// loaded at its range into the RAM model (block-translation shape) and
// adds the disk "ramdisk" (which takes discards), whose scan lists its MBR
// partitions. The disk stays for /init and for the root lookup.
#include "sim/ram_mq.h"

#include <zelvo/blkdev.h>
#include <zelvo/init.h>
#include <zelvo/io.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

static struct ram_mq partitions_image_disk;
// The model's disks are never added elsewhere: the driver's table is the image's.
static const struct block_device_operations partitions_image_ops = {};

static int partitions_image_add_disk(void)
{
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "zelvo,test-partition-disk");
	u32 reg[2];

	if (!np || of_property_read_u32_array(np, "reg", reg, 2)) {
		pr_info("part: no disk node\n");
		return 0;
	}
	void *medium = memremap(reg[0], reg[1], MEMREMAP_WB);
	if (!medium || ram_mq_setup(&partitions_image_disk, RAM_MQ_BLOCK_TRANSLATION, reg[1] >> SECTOR_SHIFT,
				    nullptr)) {
		pr_info("part: set-up failed\n");
		return 0;
	}
	memcpy(partitions_image_disk.data, medium, reg[1]);
	memunmap(medium);
	struct gendisk *disk = partitions_image_disk.disk;
	strscpy(disk->disk_name, "ramdisk", sizeof(disk->disk_name));
	// Discards for the device-node test, a sector at a time at the least.
	blk_queue_max_discard_sectors(disk->queue, reg[1] >> SECTOR_SHIFT);
	disk->queue->limits.discard_granularity = 1u << SECTOR_SHIFT;
	disk->disk_ops = &partitions_image_ops;
	int err = device_add_disk(nullptr, disk, nullptr);
	pr_info("part: added %s, %d\n", disk->disk_name, err);
	return 0;
}
late_initcall(partitions_image_add_disk);
