/*
 * Pipes (fs/pipe.cpp) and the buffers splice moves through them
 * (fs/splice.cpp): a ring of page-sized slots, each carrying its page with
 * the operations that say how to check, release and share it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/mutex.h>
#include <zelvo/wait.h>

struct page;
struct pipe_inode_info;
struct fasync_struct;
struct user_struct;
struct file;
struct inode;

/* Slots of a new pipe, and of the batch arrays splice keeps on its stack. */
#define PIPE_DEF_BUFFERS 16
/* The magic number of pipefs. */
#define PIPEFS_MAGIC 0x50495045
/* pipe2's flag for notification pipes, which this system does not build. */
#define O_NOTIFICATION_PIPE 0x80

/* Slot flags. */
#define PIPE_BUF_FLAG_LRU 0x01
#define PIPE_BUF_FLAG_GIFT 0x04
#define PIPE_BUF_FLAG_PACKET 0x08
#define PIPE_BUF_FLAG_CAN_MERGE 0x10
#define PIPE_BUF_FLAG_WHOLE 0x20

/* One slot; a slot without ops is free. */
struct pipe_buffer {
	struct page *page;
	unsigned int offset;
	unsigned int len;
	const struct pipe_buf_operations *ops;
	unsigned int flags;
	unsigned long private_;
};

struct pipe_buf_operations {
	/* 0 when the page holds valid data, else a negative error. Empty: always ready. */
	int (*confirm)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	/* Drops what the slot holds; the caller has cleared the slot's ops first. */
	void (*release)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	/* True leaves the page locked and the slot's owner's alone. Empty: never. */
	bool (*try_steal)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	/* An extra page reference for a copy of the slot; false when none can be had. */
	bool (*get)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
};

struct pipe_inode_info {
	struct mutex mutex;
	struct wait_queue_head rd_wait;
	struct wait_queue_head wr_wait;
	/* Free-running producer and consumer indices; the slot is index & (ring_size - 1). */
	unsigned int head;
	unsigned int tail;
	unsigned int max_usage;
	unsigned int ring_size;
	unsigned int nr_accounted;
	unsigned int readers;
	unsigned int writers;
	/* Open files of the pipe; 0 for a task's private splice pipe. */
	unsigned int files;
	unsigned int r_counter;
	unsigned int w_counter;
	bool poll_usage;
	struct page *tmp_page;
	struct fasync_struct *fasync_readers;
	struct fasync_struct *fasync_writers;
	struct pipe_buffer *bufs;
	struct user_struct *user;
};

static inline unsigned int pipe_occupancy(unsigned int head, unsigned int tail) { return head - tail; }
static inline bool pipe_empty(unsigned int head, unsigned int tail) { return head == tail; }
static inline bool pipe_full(unsigned int head, unsigned int tail, unsigned int limit)
{
	return pipe_occupancy(head, tail) >= limit;
}
/* Free slots below max_usage, never negative. */
static inline unsigned int pipe_space_for_user(unsigned int head, unsigned int tail,
					       const struct pipe_inode_info *pipe)
{
	unsigned int used = pipe_occupancy(head, tail);
	return used >= pipe->max_usage ? 0 : pipe->max_usage - used;
}
static inline struct pipe_buffer *pipe_buf(const struct pipe_inode_info *pipe, unsigned int slot)
{
	return &pipe->bufs[slot & (pipe->ring_size - 1)];
}

static_assert(sizeof(struct pipe_buffer) == 24);

/* Checks a slot's page before it is copied or passed on. */
[[nodiscard]] static inline int pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	return buf->ops->confirm ? buf->ops->confirm(pipe, buf) : 0;
}
/* Frees the slot first, so that the release may refill it. */
static inline void pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	const struct pipe_buf_operations *ops = buf->ops;

	buf->ops = nullptr;
	ops->release(pipe, buf);
}
static inline bool pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	return buf->ops->try_steal ? buf->ops->try_steal(pipe, buf) : false;
}
[[nodiscard]] static inline bool pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	return buf->ops->get(pipe, buf);
}

/* Slot operations shared by several tables. */
bool generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
bool generic_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
/* Pages written into a pipe. */
extern const struct pipe_buf_operations anon_pipe_buf_ops;
/* Pages filled by the copying splice read. */
extern const struct pipe_buf_operations default_pipe_buf_ops;
/* Pages a socket lends: never stolen. */
extern const struct pipe_buf_operations nosteal_pipe_buf_ops;
/* Pages of the page cache spliced into a pipe. */
extern const struct pipe_buf_operations page_cache_pipe_buf_ops;
/* User pages vmsplice put into a pipe. */
extern const struct pipe_buf_operations user_page_pipe_buf_ops;

/* Limits of pipe memory: bytes per pipe, and pages per user (0: none). */
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_hard;
extern unsigned long pipe_user_pages_soft;

/* The pipe mutex; a task's private pipe (files 0) takes none. */
void pipe_lock(struct pipe_inode_info *pipe);
void pipe_unlock(struct pipe_inode_info *pipe);
/* Two different pipes, the lower address first. */
void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2);
/* Called locked: sleep until data or no writers (room or no readers); a signal ends it early. */
void pipe_wait_readable(struct pipe_inode_info *pipe);
void pipe_wait_writable(struct pipe_inode_info *pipe);

/* The pipe behind a pipe or FIFO file, else null. */
struct pipe_inode_info *get_pipe_info(struct file *file, bool for_splice);
struct pipe_inode_info *alloc_pipe_info(void);
void free_pipe_info(struct pipe_inode_info *pipe);
/* A new pipe: the read file in res[0], the write file in res[1]. */
int create_pipe_files(struct file **res, int flags);
/* 4096 at least, else the next power of two; 0 above 2^31. */
unsigned int round_pipe_size(unsigned long size);
/* Registers and mounts pipefs, and the pipe sysctls (an fs initcall). */
int init_pipe_fs(void);
/* pipe2's body: the two descriptors stored at fildes, read end first. */
long do_pipe2(int __user *fildes, int flags);
int pipe_resize_ring(struct pipe_inode_info *pipe, unsigned int nr_slots);

/* F_SETPIPE_SZ and F_GETPIPE_SZ of fcntl; -EBADF on a file that is no pipe. */
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
