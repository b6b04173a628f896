/*
 * Open files and the records around them (fs/). Only what the library's
 * formatters read so far; the file layer grows the record in place.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/path.h>

struct inode;
struct cred;
struct file_operations;

struct file {
	struct path f_path;
	struct inode *f_inode;
	const struct file_operations *f_op;
	unsigned int f_flags;
	fmode_t f_mode;
	loff_t f_pos;
	/* The credentials of the opener, for checks made later on its behalf. */
	const struct cred *f_cred;
	/* The handler's own state (a /proc file's sequence record). */
	void *private_data;
};

/* Copies count bytes at most from from + *ppos (of available) and advances *ppos. */
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available);
