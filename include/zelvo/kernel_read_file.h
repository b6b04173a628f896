/*
 * Whole-file reads for the kernel (fs/kernel_read_file.cpp): a file's
 * contents loaded in one go, with writes held off while it is read.
 */
#pragma once

#include <zelvo/types.h>

struct file;

/* What the read is for; the caller names it, nothing here looks at it yet. */
enum kernel_read_file_id {
	READING_UNKNOWN,
	READING_FIRMWARE,
	READING_MODULE,
	READING_POLICY,
	READING_MAX_ID,
};

/*
 * Reads file from offset into *buf (of buf_size bytes; with *buf null a
 * page-mapped buffer of the file's size is allocated here, stored in *buf
 * and freed by the caller with vfree). file_size, when given, receives the
 * file's size. Bytes read or a negative error.
 */
ssize_t kernel_read_file(struct file *file, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
			 enum kernel_read_file_id id);
/* The same by name, opened read-only from the caller's root and working directory. */
ssize_t kernel_read_file_from_path(const char *path, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
				   enum kernel_read_file_id id);
/* The same by name, resolved from the first task's root: the system's file whatever the caller's name space. */
ssize_t kernel_read_file_from_path_initns(const char *path, loff_t offset, void **buf, size_t buf_size,
					  size_t *file_size, enum kernel_read_file_id id);
/* The same through a descriptor of the caller: -EBADF unless it is open for reading. */
ssize_t kernel_read_file_from_fd(int fd, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
				 enum kernel_read_file_id id);
