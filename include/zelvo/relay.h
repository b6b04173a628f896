/*
 * Relay channels: bulk data from the kernel to user space through a ring
 * of equal-sized sub-buffers. Writers copy records in without a lock, in
 * any context; readers use a file the channel's user creates (read, poll,
 * or a mapping of the whole buffer).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/irq_work.h>
#include <zelvo/list.h>
#include <zelvo/wait.h>
#include <zelvo/kref.h>
#include <zelvo/string.h>
#include <zelvo/irqflags.h>
#include <zelvo/percpu.h>

struct dentry;
struct page;
struct file_operations;

#define RELAYFS_CHANNEL_VERSION 7
/* Longest base file name, without the terminator. */
#define RELAY_NAME_MAX 255

struct relay_buf {
	void *start;
	void *data;
	size_t offset;
	size_t subbufs_produced;
	size_t subbufs_consumed;
	struct relay_chan *chan;
	struct wait_queue_head read_wait;
	struct irq_work wakeup_work;
	struct dentry *dentry;
	struct kref kref;
	struct page **page_array;
	unsigned int page_count;
	unsigned int finalized;
	size_t *padding;
	size_t prev_padding;
	size_t bytes_consumed;
	size_t early_bytes;
	unsigned int cpu;
};

struct relay_callbacks {
	/* A new sub-buffer starts: nonzero accepts the switch. */
	int (*subbuf_start)(struct relay_buf *buf, void *subbuf, void *prev_subbuf, size_t prev_padding);
	/* Creates the buffer's file (mandatory); a global channel sets *is_global. */
	struct dentry *(*create_buf_file)(const char *filename, struct dentry *parent, umode_t mode,
					  struct relay_buf *buf, int *is_global);
	/* Removes it (mandatory). */
	int (*remove_buf_file)(struct dentry *dentry);
};

struct relay_chan {
	size_t version;
	size_t subbuf_size;
	size_t n_subbufs;
	size_t alloc_size;
	const struct relay_callbacks *cb;
	struct kref kref;
	void *private_data;
	size_t last_toobig;
	struct relay_buf **buf;
	int is_global;
	struct list_head list;
	struct dentry *parent;
	int has_base_filename;
	char base_filename[RELAY_NAME_MAX + 1];
};

struct relay_chan *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size,
			      size_t n_subbufs, const struct relay_callbacks *cb, void *private_data);
int relay_late_setup_files(struct relay_chan *chan, const char *base_filename, struct dentry *parent);
void relay_close(struct relay_chan *chan);
void relay_flush(struct relay_chan *chan);
void relay_reset(struct relay_chan *chan);
/* Starts the next sub-buffer: length when the record fits in it, else 0. */
size_t relay_switch_subbuf(struct relay_buf *buf, size_t length);
void relay_subbufs_consumed(struct relay_chan *chan, unsigned int cpu, size_t consumed);
int relay_buf_full(struct relay_buf *buf);

extern const struct file_operations relay_file_operations;

/* Copies a record into this processor's buffer; a record that does not fit switches sub-buffers first. */
static inline void relay_write(struct relay_chan *chan, const void *data, size_t length)
{
	unsigned long flags;
	struct relay_buf *buf;

	local_irq_save(flags);
	buf = *per_cpu_ptr(chan->buf, 0);
	if (buf && (buf->offset + length > chan->subbuf_size))
		length = relay_switch_subbuf(buf, length);
	if (buf && length) {
		memcpy((char *)buf->data + buf->offset, data, length);
		buf->offset += length;
	}
	local_irq_restore(flags);
}
