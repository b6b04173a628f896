// Start-up for tests of software nodes: sysfs, /sys/kernel and the
// software_nodes set the nodes' directories go into.
#pragma once

#include "ktest.h"
#include "support/kfs.h"

#include <zelvo/kobject.h>
#include <zelvo/property.h>

inline void swnode_test_boot()
{
	ktest_vfs_boot();
	if (!kernel_kobj)
		ASSERT_EQ(kernel_sysfs_init(), 0);
	ASSERT_EQ(software_node_init(), 0);
}
