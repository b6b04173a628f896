/*
 * Files by descriptor (fs/file.cpp): looking a descriptor up for one call,
 * reserving, installing and closing descriptors of the current task.
 */
#pragma once

#include <zelvo/types.h>

struct file;

/* A looked-up descriptor: the file, and whether fdput must drop a reference. */
#define FDPUT_FPUT 1
struct fd {
	struct file *file;
	unsigned int flags;
};

/* The file of fd with FDPUT_FPUT in the low bits when a reference was taken; 0 when not open. */
unsigned long __fdget(unsigned int fd);
static inline struct fd fdget(unsigned int fd)
{
	unsigned long v = __fdget(fd);
	return (struct fd){ (struct file *)(v & ~3UL), (unsigned int)(v & 3) };
}
void fput(struct file *f);
static inline void fdput(struct fd fd)
{
	if (fd.flags & FDPUT_FPUT)
		fput(fd.file);
}

/* The lowest free descriptor, reserved (flags: close-on-exec 0x80000), or -EMFILE. */
int get_unused_fd_flags(unsigned int flags);
/* Gives back a reserved descriptor that was never installed. */
void put_unused_fd(unsigned int fd);
/* Puts file (its reference passes to the table) in a reserved descriptor. */
void fd_install(unsigned int fd, struct file *file);
/* Takes the file out of the descriptor and drops the table's reference: 0 or -EBADF. */
int close_fd(unsigned int fd);
