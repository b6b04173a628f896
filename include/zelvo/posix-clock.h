/*
 * Clocks that drivers publish as character devices (kernel/time/posix-clock.cpp):
 * an open clock device's descriptor, as a clock id, serves the clock calls.
 * Every driver call holds the clock's rwsem for reading; unregistering
 * takes it for writing to mark the clock a zombie, so no driver call runs
 * after the driver has gone, while files still open report errors.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/rwsem.h>
#include <zelvo/time.h>
#include <zelvo/cdev.h>

struct module;
struct file;
struct device;
struct posix_clock;
struct poll_table_struct;
struct __kernel_timex;

struct posix_clock_ops {
	struct module *owner;
	int (*clock_adjtime)(struct posix_clock *pc, struct __kernel_timex *tx);
	int (*clock_gettime)(struct posix_clock *pc, struct timespec64 *ts);
	int (*clock_getres)(struct posix_clock *pc, struct timespec64 *ts);
	int (*clock_settime)(struct posix_clock *pc, const struct timespec64 *ts);
	long (*ioctl)(struct posix_clock *pc, unsigned int cmd, unsigned long arg);
	int (*open)(struct posix_clock *pc, fmode_t f_mode);
	unsigned int (*poll)(struct posix_clock *pc, struct file *file, struct poll_table_struct *wait);
	int (*release)(struct posix_clock *pc);
	ssize_t (*read)(struct posix_clock *pc, unsigned int flags, char __user *buf, size_t cnt);
};

/* Embedded by the driver in its own record. */
struct posix_clock {
	struct posix_clock_ops ops;
	/* The character device the clock is published as. */
	struct cdev cdev;
	struct device *dev;
	struct rw_semaphore rwsem;
	bool zombie;
};

/* A clock reached through an open file: the file and the clock, read lock held. */
struct posix_clock_desc {
	struct file *fp;
	struct posix_clock *clk;
};

/*
 * Publishes the clock as the character device of dev (whose number it
 * serves): 0 or a negative error, which is also logged.
 */
int posix_clock_register(struct posix_clock *clk, struct device *dev);
/* The driver has gone: files still open report -ENODEV from here on. */
void posix_clock_unregister(struct posix_clock *clk);

/*
 * The clock of a descriptor's clock id, read-locked, with a reference on
 * the descriptor's file (cd->fp) that the caller drops (fput) after
 * posix_clock_desc_put; 0, -EINVAL (no clock file) or -ENODEV.
 */
int posix_clock_desc_get(clockid_t id, struct posix_clock_desc *cd);
/* The clock an open clock file serves, read-locked; 0, -EINVAL or -ENODEV. */
int posix_clock_desc_bind(struct file *fp, struct posix_clock_desc *cd);
void posix_clock_desc_put(struct posix_clock_desc *cd);

/* The clock device files' operation table, and its calls on the clock a file was opened on. */
extern const struct file_operations posix_clock_file_operations;
int posix_clock_open(struct posix_clock *clk, struct file *fp);
int posix_clock_release(struct file *fp);
ssize_t posix_clock_read(struct file *fp, char __user *buf, size_t count);
unsigned int posix_clock_poll(struct file *fp, struct poll_table_struct *wait);
long posix_clock_ioctl(struct file *fp, unsigned int cmd, unsigned long arg);

/* The clock calls on a bound descriptor (what the descriptors' clock table runs). */
int posix_clock_desc_gettime(struct posix_clock_desc *cd, struct timespec64 *ts);
int posix_clock_desc_getres(struct posix_clock_desc *cd, struct timespec64 *ts);
int posix_clock_desc_settime(struct posix_clock_desc *cd, const struct timespec64 *ts);
int posix_clock_desc_adjtime(struct posix_clock_desc *cd, struct __kernel_timex *tx);
