/*
 * Character devices and device-number regions (fs/char_dev.cpp). Drivers
 * reserve number ranges (fixed or dynamic majors, 0..511), then add a
 * cdev for the numbers they serve; opening a character special file finds
 * the live cdev through the device map and switches the file to the
 * driver's operations.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/kobject.h>
#include <zelvo/list.h>

struct module;
struct file_operations;
struct inode;
struct file;
struct device;
struct seq_file;

struct cdev {
	struct kobject kobj;
	struct module *owner;
	const struct file_operations *ops;
	/* Inodes whose open resolved to this device (their i_device_link). */
	struct list_head list;
	dev_t dev;
	unsigned int count;
};

/* Majors 0..511 may be reserved; 0 asks for a dynamic one. */
#define CHRDEV_MAJOR_MAX 512
/* Chains of the region table: a region sits in chain major % 255. */
#define CHRDEV_MAJOR_HASH_SIZE 255
/* Dynamic majors: 254 down to 234 first, then 511 down to 384. */
#define CHRDEV_MAJOR_DYN_END 234
#define CHRDEV_MAJOR_DYN_EXT_START 511
#define CHRDEV_MAJOR_DYN_EXT_END 384

/* Reserves [from, from + count), split at major boundaries: 0 or a negative error. */
int register_chrdev_region(dev_t from, unsigned int count, const char *name);
/* Reserves count minors from baseminor under a dynamic major; *dev is the first number. */
int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned int count);
/* Reserves and adds a cdev of fops in one step: the dynamic major, 0 for a fixed one, or an error. */
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);
static inline int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
	return __register_chrdev(major, 0, 256, name, fops);
}
static inline void unregister_chrdev(unsigned int major, const char *name)
{
	__unregister_chrdev(major, 0, 256, name);
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops);
/* A zeroed cdev freed by its last put, or null. */
struct cdev *cdev_alloc(void);
void cdev_set_parent(struct cdev *p, struct kobject *kobj);
/* Makes p findable for [dev, dev + count): 0 or a negative error (-EBUSY for number 0). */
int cdev_add(struct cdev *p, dev_t dev, unsigned int count);
/* Makes p unfindable; files already open keep working until closed. */
void cdev_del(struct cdev *p);
/* cdev_add for the device's number (when it has one), then device_add. */
int cdev_device_add(struct cdev *cdev, struct device *dev);
void cdev_device_del(struct cdev *cdev, struct device *dev);
/* Drops a reference taken by an open. */
void cdev_put(struct cdev *p);

/* One major's lines of /proc/devices ("%3d %s\n" per region); offset 0..511. */
void chrdev_show(struct seq_file *f, off_t offset);
/* Start-up: the device map (with the VFS caches). */
void chrdev_init(void);
