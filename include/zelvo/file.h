/*
 * Descriptors of the current task (fs/file.cpp): reservation, installation,
 * long-term and short-term lookups, duplication and closing.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>
#include <zelvo/errno.h>

struct file;
struct task_struct;

/* A short-term lookup: the file with two flag bits in its low bits. */
struct fd {
	unsigned long word;
};
#define FDPUT_FPUT 1
#define FDPUT_POS_UNLOCK 2

static inline struct file *fd_file(struct fd f) { return (struct file *)(f.word & ~3UL); }
static inline bool fd_empty(struct fd f) { return f.word <= 3; }
static inline struct fd BORROWED_FD(struct file *f) { return {(unsigned long)f}; }
static inline struct fd CLONED_FD(struct file *f) { return {(unsigned long)f | FDPUT_FPUT}; }

void fput(struct file *file);
static inline void fdput(struct fd fd)
{
	if (fd.word & FDPUT_FPUT)
		fput(fd_file(fd));
}

struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
struct file *fget_task(struct task_struct *task, unsigned int fd);
struct fd __fdget(unsigned int fd);
struct fd __fdget_raw(unsigned int fd);
struct fd __fdget_pos(unsigned int fd);
void __f_unlock_pos(struct file *f);
static inline struct fd fdget(unsigned int fd) { return __fdget(fd); }
static inline struct fd fdget_raw(unsigned int fd) { return __fdget_raw(fd); }
static inline struct fd fdget_pos(unsigned int fd) { return __fdget_pos(fd); }
static inline void fdput_pos(struct fd f)
{
	if (f.word & FDPUT_POS_UNLOCK)
		__f_unlock_pos(fd_file(f));
	fdput(f);
}

int get_unused_fd_flags(unsigned int flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
int close_fd(unsigned int fd);
int replace_fd(unsigned int fd, struct file *file, unsigned int flags);
int receive_fd(struct file *file, unsigned int o_flags);
int __receive_fd(struct file *file, int __user *ufd, unsigned int o_flags);
/* Installs a passed file in a new descriptor whose number is stored at ufd. */
static inline int receive_fd_user(struct file *file, int __user *ufd, unsigned int o_flags)
{
	if (!ufd)
		return -EFAULT;
	return __receive_fd(file, ufd, o_flags);
}
/* A received socket file takes the receiving task's class id (net/socket.cpp). */
void __receive_sock(struct file *file);
int receive_fd_replace(int new_fd, struct file *file, unsigned int o_flags);
int f_dupfd(unsigned int from, struct file *file, unsigned int flags);
void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);

/* System-call bodies. */
long ksys_close(unsigned int fd);
long ksys_close_range(unsigned int fd, unsigned int max_fd, unsigned int flags);
long ksys_dup(unsigned int fildes);
long ksys_dup2(unsigned int oldfd, unsigned int newfd);
long ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
