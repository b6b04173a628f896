/*
 * The stream parser: cuts a byte stream, arriving as socket buffers, into
 * the messages its user's parse operation delimits, and hands each one over
 * as a single buffer (a head with the further pieces chained to it). With a
 * socket it reads the socket on its data-ready event; without one the user
 * pushes buffers in.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/workqueue.h>
#include <zelvo/skbuff.h>

struct socket;
struct strparser;
struct read_descriptor;

struct parser_callbacks {
	/* Length of the message starting at the message offset, 0 for more bytes, or an error. */
	int (*parse_msg)(struct strparser *strp, struct sk_buff *skb);
	/* The message is the user's now. */
	void (*rcv_msg)(struct strparser *strp, struct sk_buff *skb);
	/* Reads the socket in place of its own read operation. */
	int (*read_sock)(struct strparser *strp, struct read_descriptor *desc,
			 int (*actor)(struct read_descriptor *, struct sk_buff *, unsigned int, size_t));
	/* Called after each socket read; returns the error to report. */
	int (*read_sock_done)(struct strparser *strp, int err);
	void (*abort_parser)(struct strparser *strp, int err);
	void (*lock)(struct strparser *strp);
	void (*unlock)(struct strparser *strp);
};

struct strp_stats {
	u64 msgs;
	u64 bytes;
	u32 mem_fail;
	u32 need_more_hdr;
	u32 msg_too_big;
	u32 msg_timeouts;
	u32 bad_hdr_len;
};

struct strparser {
	struct sock *sk;
	u32 stopped : 1;
	u32 paused : 1;
	u32 aborted : 1;
	u32 interrupted : 1;
	u32 unrecov_intr : 1;
	struct sk_buff **skb_nextp;
	struct sk_buff *skb_head;
	u32 need_bytes;
	struct delayed_work msg_timer_work;
	struct work_struct work;
	struct strp_stats stats;
	struct parser_callbacks cb;
};

/* The message record kept in a buffer's control block while it is parsed and once delivered. */
struct parser_msg {
	int full_len;
	int offset;
	int accum_len;
};

/* Where the record sits in the 48-byte control block: after what the protocol keeps there. */
inline constexpr unsigned int STRP_MSG_CB_OFFSET = 24;
static_assert(STRP_MSG_CB_OFFSET + sizeof(struct parser_msg) <= sizeof(((struct sk_buff *)nullptr)->cb));

static inline struct parser_msg *strp_msg(struct sk_buff *skb)
{
	return (struct parser_msg *)(skb->cb + STRP_MSG_CB_OFFSET);
}

int strp_init(struct strparser *strp, struct sock *sk, const struct parser_callbacks *cb);
int strp_process(struct strparser *strp, struct sk_buff *orig_skb, unsigned int orig_offset, size_t orig_len,
		 size_t max_msg_size, long timeo);
void strp_data_ready(struct strparser *strp);
void strp_stop(struct strparser *strp);
void strp_done(struct strparser *strp);
void strp_unpause(struct strparser *strp);
void __strp_unpause(struct strparser *strp);
void strp_check_rcv(struct strparser *strp);

/* The "kstrp" queue: made at start-up; none before. */
extern struct workqueue_struct *strp_wq;
int strp_dev_init(void);
