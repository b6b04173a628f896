// What the MTD core's files share among themselves.
#pragma once

// The character devices of major 90 (mtdchar.cpp): 0 or a negative error.
int mtd_chardev_register(void);
void mtd_chardev_unregister(void);

// Start-up at the device level: the class, the backing device, /proc/mtd,
// the character devices and the debugfs directory.
int mtd_core_start(void);

struct list_head;
// The partition parsers, newest first (mtdpart.cpp).
extern struct list_head part_parsers;
// Set by the first root-file-system split: no partition is split after it.
extern bool rootfs_found;

// Start-up at the device level after the core: "fixed-partitions", then
// "ofoldpart" (ofpart.cpp).
int ofpart_parser_init(void);

// Start-up at the device level, before the chip drivers: the caching block
// driver "mtdblock" on major 31 (mtdblock.cpp).
int init_mtdblock(void);
