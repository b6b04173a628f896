// /proc/kmsg: the kernel log consumed by one reader (the log daemon);
// what it reads is gone for the next read.
#include "internal.h"
#include <zelvo/init.h>
#include <zelvo/syslog.h>
#include <zelvo/poll.h>
#include <zelvo/fs.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>

static int kmsg_open(struct inode *inode, struct file *file)
{
	return syslog_do_action(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC);
}

static int kmsg_release(struct inode *inode, struct file *file)
{
	(void)syslog_do_action(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
	return 0;
}

static ssize_t kmsg_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	if ((file->f_flags & O_NONBLOCK) && !syslog_do_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
		return -EAGAIN;
	return syslog_do_action(SYSLOG_ACTION_READ, buf, (int)(count > 0x7fffffff ? 0x7fffffff : count),
				SYSLOG_FROM_PROC);
}

static __poll_t kmsg_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, &log_readers_wait, wait);
	if (syslog_do_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC) > 0)
		return EPOLLIN | EPOLLRDNORM;
	return 0;
}

static const struct proc_ops kmsg_proc_ops = {
	.proc_flags = PROC_ENTRY_PERMANENT,
	.proc_open = kmsg_open,
	.proc_read = kmsg_read,
	.proc_lseek = generic_file_llseek,
	.proc_release = kmsg_release,
	.proc_poll = kmsg_poll,
};

int kmsg_start(void)
{
	proc_create("kmsg", S_IRUSR, nullptr, &kmsg_proc_ops);
	return 0;
}
fs_initcall(kmsg_start);
