// What the MTD core's files share among themselves.
#pragma once

// The character devices of major 90 (mtdchar.cpp): 0 or a negative error.
int mtd_chardev_register(void);
void mtd_chardev_unregister(void);

// Start-up at the device level: the class, the backing device, /proc/mtd,
// the character devices and the debugfs directory.
int mtd_core_start(void);
