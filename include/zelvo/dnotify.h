/*
 * Directory notification (F_NOTIFY). Not built yet: the call answers as
 * it does while "dir-notify-enable" is 0.
 */
#pragma once

#include <zelvo/errno.h>

struct file;

static inline int fcntl_dirnotify(int fd, struct file *filp, unsigned int arg)
{
	(void)fd;
	(void)filp;
	(void)arg;
	return -EINVAL;
}
