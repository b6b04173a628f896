/*
 * Pipes (fs/pipe.cpp) and the buffers splice moves through them
 * (fs/splice.cpp): a ring of page-sized slots, each carrying its page with
 * the operations that say how to check, release and share it. So far only
 * what the page cache's splice read fills.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/mutex.h>
#include <zelvo/wait.h>

struct page;
struct pipe_inode_info;
struct fasync_struct;
struct user_struct;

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

/* Slot operations shared by several tables. */
bool generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
/* Pages of the page cache spliced into a pipe. */
extern const struct pipe_buf_operations page_cache_pipe_buf_ops;

/* F_SETPIPE_SZ and F_GETPIPE_SZ of fcntl; -EBADF on a file that is no pipe. */
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
