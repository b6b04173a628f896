/*
 * Misc character devices (drivers/char/misc.cpp): one node each on the
 * shared major 10, with a fixed minor or one handed out on registration.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>

struct device;
struct file_operations;
struct attribute_group;

#define MISC_MAJOR 10
/* Asks for a dynamic minor: 127 down to 0, then 256 up. */
#define MISC_DYNAMIC_MINOR 255
#define HWRNG_MINOR 183

struct miscdevice {
	int minor;
	const char *name;
	const struct file_operations *fops;
	struct list_head list;
	struct device *parent;
	struct device *this_device;
	const struct attribute_group **groups;
	const char *nodename;
	umode_t mode;
};

/* 0, -EBUSY (minor taken, or none free) or the device creation error. */
int misc_register(struct miscdevice *misc);
void misc_deregister(struct miscdevice *misc);
