/*
 * Start-up of the flash file system: the sysfs set /sys/fs/ubifs and the
 * debugfs directory "ubifs" that every mount hangs its own entries under.
 */
#include <zelvo/init.h>

#include "ubifs.h"

static int __init ubifs_init(void)
{
	int err = ubifs_sysfs_init();

	if (err)
		return err;
	ubifs_debugfs_init();
	return 0;
}
late_initcall(ubifs_init);
