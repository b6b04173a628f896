/*
 * Reading the kernel log from user space (kernel/printk/syslog.cpp): the
 * syslog actions of system call 103 and /proc/kmsg, and the operations of
 * /dev/kmsg on a per-open reader.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>

struct ctl_table;
struct iov_iter;
struct wait_queue_head;

#define SYSLOG_ACTION_CLOSE 0
#define SYSLOG_ACTION_OPEN 1
#define SYSLOG_ACTION_READ 2
#define SYSLOG_ACTION_READ_ALL 3
#define SYSLOG_ACTION_READ_CLEAR 4
#define SYSLOG_ACTION_CLEAR 5
#define SYSLOG_ACTION_CONSOLE_OFF 6
#define SYSLOG_ACTION_CONSOLE_ON 7
#define SYSLOG_ACTION_CONSOLE_LEVEL 8
#define SYSLOG_ACTION_SIZE_UNREAD 9
#define SYSLOG_ACTION_SIZE_BUFFER 10

/* Who asks: the system call, or /proc/kmsg (checked once, at open). */
#define SYSLOG_FROM_READER 0
#define SYSLOG_FROM_PROC 1

int syslog_do_action(int type, char __user *buf, int len, int source);

/* /dev/kmsg policy: rate-limited writes (default), always, or never; locked by the command line. */
#define DEVKMSG_MODE_RATELIMIT 0
#define DEVKMSG_MODE_ON 1
#define DEVKMSG_MODE_OFF 2
#define DEVKMSG_MODE_LOCK 4
#define DEVKMSG_STR_MAX_SIZE 10
extern int devkmsg_mode;
extern char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE];
/* "printk.devkmsg=" and the sysctl "printk_devkmsg". */
int devkmsg_mode_setup(char *str);
int devkmsg_mode_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* One open of /dev/kmsg: its own position, rate limit and output buffers. */
struct kmsg_reader;
/* 0, -1 (off or not allowed to read) or -12. */
int kmsg_reader_open(bool write_only, struct kmsg_reader **out);
void kmsg_reader_release(struct kmsg_reader *r);
/* One record in the extended form: its length, -11, -22 (too small; the record is consumed), -32 (lost records), -14. */
ssize_t kmsg_reader_read(struct kmsg_reader *r, char __user *buf, size_t count, bool nonblock);
/* A record from user space ("<N>" may give level and facility); the count, or -22, -12, -14. */
ssize_t kmsg_reader_write(struct kmsg_reader *r, struct iov_iter *from);
/* Offset 0 only: SEEK_SET the oldest record, SEEK_DATA the first after a clear, SEEK_END the next. */
int kmsg_reader_seek(struct kmsg_reader *r, loff_t offset, int whence);
/* The poll mask; the file glue registers on log_readers_wait, woken when records arrive. */
unsigned int kmsg_reader_poll(struct kmsg_reader *r);
extern struct wait_queue_head log_readers_wait;

/* Stores a record from /dev/kmsg with its facility (its text is not scanned for a level). */
int kmsg_dev_emit(int facility, int level, const char *fmt, ...) __printf(3, 4);
