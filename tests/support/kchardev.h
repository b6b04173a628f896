/*
 * A toy character driver for the tests of the file layer: open, release,
 * unlocked_ioctl and fasync that count their calls, owned by a module
 * record that a test can mark as going away. Include after the system
 * headers.
 */
#pragma once

#include <zelvo/fs.h>
#include <zelvo/module.h>

struct fasync_struct;

struct toydev_calls {
	int open, release, ioctl, fasync;
	unsigned int last_cmd;
	unsigned long last_arg;
	int open_result;
	/* What unlocked_ioctl answers. */
	long ioctl_result;
	/* The driver's fasync list. */
	struct fasync_struct *fasync_list;
};
extern toydev_calls toydev;
extern struct module toydev_module;
/* The driver's table, owned by toydev_module. */
extern const struct file_operations toydev_fops;
/* The same without unlocked_ioctl. */
extern const struct file_operations toydev_fops_noioctl;

/* Zeroes the counters and makes the module live with its base reference. */
void toydev_reset();
/* References on the module beyond the base one. */
int toydev_module_refs();
