/*
 * Splice (fs/splice.cpp): filling pipes from files, sockets and user
 * memory, draining them into files, sockets and user memory, and the
 * direct file-to-file path through a task's private pipe.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/pipe_fs_i.h>

struct file;
struct page;
struct iov_iter;

#define SPLICE_F_MOVE 0x01
#define SPLICE_F_NONBLOCK 0x02
#define SPLICE_F_MORE 0x04
#define SPLICE_F_GIFT 0x08
#define SPLICE_F_ALL (SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE | SPLICE_F_GIFT)

/* Progress of one drain of a pipe. */
struct splice_desc {
	size_t total_len;
	unsigned int len;
	unsigned int flags;
	union {
		struct file *file;
		void *data;
	} u;
	void (*splice_eof)(struct splice_desc *sd);
	loff_t pos;
	loff_t *opos;
	size_t num_spliced;
	bool need_wakeup;
};

struct partial_page {
	unsigned int offset;
	unsigned int len;
	unsigned long private_;
};
static_assert(sizeof(struct partial_page) == 12);

/* A batch of pages to put into a pipe. */
struct splice_pipe_desc {
	struct page **pages;
	struct partial_page *partial;
	unsigned int nr_pages;
	unsigned int nr_pages_max;
	const struct pipe_buf_operations *ops;
	void (*spd_release)(struct splice_pipe_desc *spd, unsigned int i);
};

/* Consumes up to sd->len bytes of buf: the bytes taken or an error. */
typedef int(splice_actor)(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd);
/* Drains the private pipe of the direct path. */
typedef int(splice_direct_actor)(struct pipe_inode_info *pipe, struct splice_desc *sd);

/* The pipe is locked by the caller for these. */
ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
ssize_t add_to_pipe(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
void splice_shrink_spd(struct splice_pipe_desc *spd);
ssize_t copy_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			 unsigned int flags);
long vfs_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len, unsigned int flags);

long splice_file_to_pipe(struct file *in, struct pipe_inode_info *opipe, loff_t *offset, size_t len,
			 unsigned int flags);
ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor);
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor);
ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags, splice_actor *actor);
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			       unsigned int flags);
ssize_t splice_to_socket(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags);
/* Offsets are kernel pointers here. */
long do_splice(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out, size_t len, unsigned int flags);
long do_tee(struct file *in, struct file *out, size_t len, unsigned int flags);
