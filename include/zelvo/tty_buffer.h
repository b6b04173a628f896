/*
 * Flip buffers (drivers/tty/tty_buffer.cpp): the chain of received
 * characters between a driver and its line discipline, one per port.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/llist.h>
#include <zelvo/mutex.h>
#include <zelvo/workqueue.h>

struct tty_buffer {
	union {
		struct tty_buffer *next;
		struct llist_node free;
	};
	int used;
	int size;
	int commit;
	int lookahead;
	int read;
	bool has_flags;
	/* Characters, then (with has_flags) one flag byte per character. */
	unsigned long data[0];
};

struct tty_bufhead {
	struct tty_buffer *head;
	struct work_struct work;
	struct mutex lock;
	atomic_t priority;
	struct tty_buffer sentinel;
	struct llist_head free;
	atomic_t mem_used;
	int mem_limit;
	struct tty_buffer *tail;
};

#define TTY_BUFFER_PAGE (((4096 - sizeof(struct tty_buffer)) / 2) & ~0xffUL)
static_assert(TTY_BUFFER_PAGE == 1792);
#define TTYB_DEFAULT_MEM_LIMIT 655360
#define TTYB_ALIGN_MASK 0xff

/* Received-byte flags. */
#define TTY_NORMAL 0
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4

static inline u8 *char_buf_ptr(struct tty_buffer *b, int ofs) { return ((u8 *)b->data) + ofs; }
static inline u8 *flag_buf_ptr(struct tty_buffer *b, int ofs) { return char_buf_ptr(b, ofs) + b->size; }

struct tty_port;
struct tty_struct;
struct tty_ldisc;

void tty_flip_init(struct tty_port *port);
void tty_flip_free_all(struct tty_port *port);
void tty_flip_flush(struct tty_struct *tty, struct tty_ldisc *ld);
void tty_flip_restart_work(struct tty_port *port);
bool tty_flip_cancel_work(struct tty_port *port);
void tty_flip_flush_work(struct tty_port *port);
