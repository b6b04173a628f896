/*
 * A fixture for the terminal tests that open lines: the file-layer
 * fixture with the loopback driver and the tests' disciplines registered
 * around each test, and character nodes of the test file system. Include
 * after the system headers.
 */
#pragma once

#include <string>

#include "support/kfiles.h"
#include "support/ktty.h"
#include <zelvo/kdev_t.h>

struct ktty_files_test : files_test {
	/* Driver flags of the loopback driver, set before SetUp. */
	unsigned long driver_flags = 0;
	/* Number 0 is the standard discipline instead of the tests' recording one (set before SetUp). */
	bool standard_ldisc = false;

	void SetUp() override
	{
		files_test::SetUp();
		ktty_ldisc_register();
		if (standard_ldisc)
			ASSERT_EQ(n_tty_init(), 0);
		ktty_register(driver_flags);
		ASSERT_NE(ktty.driver, nullptr);
	}
	void TearDown() override
	{
		settle();
		ktty_unregister();
		ktty_ldisc_unregister();
		files_test::TearDown();
	}
	struct dentry *node(dev_t dev)
	{
		std::string name = "tty-node" + std::to_string(next_ino);
		struct dentry *d = make(name.c_str(), S_IFCHR | 0600);
		init_special_inode(d->d_inode, S_IFCHR | 0600, dev);
		return d;
	}
	struct file *open_dev(dev_t dev, int flags = O_RDWR | O_NOCTTY) { return open(node(dev), flags); }
	/* A line of the loopback driver. */
	struct file *open_line(int index, int flags = O_RDWR | O_NOCTTY) { return open_dev(MKDEV(240, index), flags); }
};
