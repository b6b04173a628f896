/*
 * Socket messages and psocks (net/core/skmsg.cpp).
 *
 * A message is a small ring of scatter-gather elements that point into
 * pages; data moves between sockets of a socket map as page references in
 * such rings. A psock is the per-socket state a socket gets when it first
 * enters a socket map: the operations it had before, the programs the maps
 * give it, the data redirected to it and the worker that delivers that data.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/rcupdate.h>
#include <zelvo/refcount.h>
#include <zelvo/scatterlist.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/workqueue.h>
#include <net/sock.h>

struct bpf_map;
struct bpf_prog;
struct iov_iter;
struct msghdr;

/* ---- The message ring ----------------------------------------------------- */

/* Elements per message: as many as a socket buffer has page fragments. */
#define MAX_MSG_FRAGS 17
/* Ring slots: one stays free so that start == end means empty. */
#define NR_MSG_FRAG_IDS (MAX_MSG_FRAGS + 1)
static_assert(NR_MSG_FRAG_IDS == 18);

struct sk_msg_sg {
	u32 start;
	u32 curr;
	u32 end;
	u32 size;
	u32 copybreak;
	/* Bit i: element i's page is shared and must not be written (19 bits used). */
	u32 copy;
	/* The 18 ring slots and one entry for chaining a wrapped ring. */
	struct scatterlist data[MAX_MSG_FRAGS + 2];
};
static_assert(MAX_MSG_FRAGS + 2 <= 32, "the copy bits fit one word");

struct sk_msg {
	struct sk_msg_sg sg;
	/* The bytes a message program may read directly, or null. */
	void *data;
	void *data_end;
	u32 apply_bytes;
	u32 cork_bytes;
	/* Redirect flags; BPF_F_INGRESS (bit 0) delivers to the target's receive side. */
	u32 flags;
	/* The buffer the message was built over: it owns the pages and their charge. */
	struct sk_buff *skb;
	struct sock *sk_redir;
	struct sock *sk;
	struct list_head list;
};

#define sk_msg_iter_var_prev(var)                      \
	do {                                           \
		if ((var) == 0)                        \
			(var) = NR_MSG_FRAG_IDS - 1;   \
		else                                   \
			(var)--;                       \
	} while (0)

#define sk_msg_iter_var_next(var)                      \
	do {                                           \
		(var)++;                               \
		if ((var) == NR_MSG_FRAG_IDS)          \
			(var) = 0;                     \
	} while (0)

/* Steps msg->sg.start, curr or end. */
#define sk_msg_iter_prev(msg, which) sk_msg_iter_var_prev((msg)->sg.which)
#define sk_msg_iter_next(msg, which) sk_msg_iter_var_next((msg)->sg.which)

static inline u32 sk_msg_iter_dist(u32 start, u32 end) { return end >= start ? end - start : end + (NR_MSG_FRAG_IDS - start); }
static inline u32 sk_msg_elem_used(const struct sk_msg *msg) { return sk_msg_iter_dist(msg->sg.start, msg->sg.end); }
static inline bool sk_msg_full(const struct sk_msg *msg) { return sk_msg_elem_used(msg) == MAX_MSG_FRAGS; }

static inline struct scatterlist *sk_msg_elem(struct sk_msg *msg, int which) { return &msg->sg.data[which]; }
static inline struct scatterlist sk_msg_elem_cpy(struct sk_msg *msg, int which) { return msg->sg.data[which]; }
static inline struct page *sk_msg_page(struct sk_msg *msg, int which) { return sg_page(sk_msg_elem(msg, which)); }

static inline bool sk_msg_to_ingress(const struct sk_msg *msg) { return msg->flags & 1u; }

static inline void sk_msg_sg_copy(struct sk_msg *msg, u32 i, bool copy_state)
{
	do {
		if (copy_state)
			msg->sg.copy |= 1u << i;
		else
			msg->sg.copy &= ~(1u << i);
		sk_msg_iter_var_next(i);
		if (i == msg->sg.end)
			break;
	} while (sk_msg_elem(msg, (int)i)->length);
}
static inline void sk_msg_sg_copy_set(struct sk_msg *msg, u32 start) { sk_msg_sg_copy(msg, start, true); }
static inline void sk_msg_sg_copy_clear(struct sk_msg *msg, u32 start) { sk_msg_sg_copy(msg, start, false); }
static inline bool sk_msg_elem_is_copy(const struct sk_msg *msg, u32 i) { return msg->sg.copy & (1u << i); }

/* A message starts zeroed with the end mark on entry 17. */
static inline void sk_msg_init(struct sk_msg *msg)
{
	static_assert(sizeof(msg->sg.data) / sizeof(msg->sg.data[0]) == MAX_MSG_FRAGS + 2);
	__builtin_memset(msg, 0, sizeof(*msg));
	sg_mark_end(&msg->sg.data[NR_MSG_FRAG_IDS - 1]);
}

/* The sum of the element lengths from start to end: what size must say. */
static inline u32 sk_msg_elem_bytes(const struct sk_msg *msg)
{
	u32 sum = 0;

	for (u32 i = msg->sg.start; i != msg->sg.end;) {
		sum += msg->sg.data[i].length;
		sk_msg_iter_var_next(i);
	}
	return sum;
}
static inline bool sk_msg_size_ok(const struct sk_msg *msg) { return msg->sg.size == sk_msg_elem_bytes(msg); }

/* Whole-ring consistency, checked in debug builds after every change. */
#ifndef NDEBUG
#define sk_msg_debug_check(msg) WARN_ON_ONCE(!sk_msg_size_ok(msg))
#else
#define sk_msg_debug_check(msg) do { } while (0)
#endif

/* Moves one element, or its first size bytes, from src to dst (same slot). */
static inline void sk_msg_xfer(struct sk_msg *dst, struct sk_msg *src, int which, u32 size)
{
	dst->sg.data[which] = src->sg.data[which];
	dst->sg.data[which].length = size;
	dst->sg.size += size;
	src->sg.size -= size;
	src->sg.data[which].length -= size;
	src->sg.data[which].offset += size;
}

/* Moves the whole ring from src to dst, leaving src empty. */
static inline void sk_msg_xfer_full(struct sk_msg *dst, struct sk_msg *src)
{
	__builtin_memcpy(dst, src, sizeof(*src));
	sk_msg_init(src);
}

/* The window a message program reads: none over a shared page, nor over an empty ring. */
static inline void sk_msg_compute_data_pointers(struct sk_msg *msg)
{
	struct scatterlist *sge = sk_msg_elem(msg, (int)msg->sg.start);

	if (sk_msg_elem_is_copy(msg, msg->sg.start) || !sg_page(sge)) {
		msg->data = nullptr;
		msg->data_end = nullptr;
	} else {
		msg->data = sg_virt(sge);
		msg->data_end = (char *)msg->data + sge->length;
	}
}

/*
 * Appends a shared page by reference: len bytes at offset. Returns len, or
 * -ENOSPC with the ring full.
 */
static inline int sk_msg_page_add(struct sk_msg *msg, struct page *page, u32 len, u32 offset)
{
	struct scatterlist *sge;

	if (sk_msg_full(msg))
		return -ENOSPC;
	get_page(page);
	sge = sk_msg_elem(msg, (int)msg->sg.end);
	sg_set_page(sge, page, len, offset);
	sg_unmark_end(sge);
	msg->sg.copy |= 1u << msg->sg.end;
	msg->sg.size += len;
	sk_msg_iter_next(msg, end);
	return (int)len;
}

/* Message operations; those that charge or uncharge take the owning socket first. */
[[nodiscard]] struct sk_msg *alloc_sk_msg(gfp_t gfp);
int sk_msg_alloc(struct sock *sk, struct sk_msg *msg, int len, int elem_first_coalesce);
int sk_msg_clone(struct sock *sk, struct sk_msg *dst, struct sk_msg *src, u32 off, u32 len);
void sk_msg_trim(struct sock *sk, struct sk_msg *msg, int len);
int sk_msg_zerocopy_from_iter(struct sock *sk, struct iov_iter *from, struct sk_msg *msg, u32 bytes);
int sk_msg_memcopy_from_iter(struct sock *sk, struct iov_iter *from, struct sk_msg *msg, u32 bytes);
void sk_msg_return_zero(struct sock *sk, struct sk_msg *msg, int bytes);
void sk_msg_return(struct sock *sk, struct sk_msg *msg, int bytes);
/* Free every element, release the buffer and re-initialise: the bytes freed. */
int sk_msg_free(struct sock *sk, struct sk_msg *msg);
int sk_msg_free_nocharge(struct sock *sk, struct sk_msg *msg);
void sk_msg_free_partial(struct sock *sk, struct sk_msg *msg, u32 bytes);
void sk_msg_free_partial_nocharge(struct sock *sk, struct sk_msg *msg, u32 bytes);

struct sk_psock;
/* Copies queued ingress messages to the user: bytes copied or -EFAULT. */
int sk_msg_recvmsg(struct sock *sk, struct sk_psock *psock, struct msghdr *msg, int len, int flags);
/* The protocol's readable test while the socket is in a map. */
bool sk_msg_is_readable(struct sock *sk);

/* ---- Psocks ------------------------------------------------------------------- */

/* Verdicts inside the psock; programs return SK_PASS (1) or SK_DROP (0). */
enum __sk_action {
	__SK_DROP = 0,
	__SK_PASS = 1,
	__SK_REDIRECT = 2,
	__SK_NONE = 3,
};

/* The programs a psock carries, shared in this order with the maps. */
struct sk_psock_progs {
	struct bpf_prog *msg_parser;
	/* No attach type fills this one; it stays empty. */
	struct bpf_prog *stream_parser;
	struct bpf_prog *stream_verdict;
	struct bpf_prog *skb_verdict;
};

enum sk_psock_state_bits {
	SK_PSOCK_TX_ENABLED = 0,
};

/* One map slot holding the socket. */
struct sk_psock_link {
	struct list_head list;
	struct bpf_map *map;
	void *link_raw;
};

/* Where the backlog stopped inside the buffer at the head of ingress_skb. */
struct sk_psock_work_state {
	u32 len;
	u32 off;
};

struct sk_psock {
	struct sock *sk;
	struct sock *sk_redir;
	u32 apply_bytes;
	u32 cork_bytes;
	u32 eval;
	bool redir_ingress;
	struct sk_msg *cork;
	struct sk_psock_progs progs;
	/* A queue head stands in for a buffer at its ends, so it keeps a buffer's alignment. */
	struct sk_buff_head ingress_skb __attribute__((aligned(8)));
	struct list_head ingress_msg;
	spinlock_t ingress_lock;
	unsigned long state;
	struct list_head link;
	spinlock_t link_lock;
	refcount_t refcnt;
	void (*saved_unhash)(struct sock *sk);
	void (*saved_destroy)(struct sock *sk);
	void (*saved_close)(struct sock *sk, long timeout);
	void (*saved_write_space)(struct sock *sk);
	void (*saved_data_ready)(struct sock *sk);
	/* The protocol's swap hook, as its proto slot holds it (the psock passed as void *). */
	int (*psock_update_sk_prot)(struct sock *sk, void *psock, bool restore);
	struct proto *sk_proto;
	struct mutex work_mutex;
	struct sk_psock_work_state work_state;
	struct delayed_work work;
	/* AF_UNIX stream peer held while the psock lives. */
	struct sock *sk_pair;
	struct rcu_work rwork;
};

/* Flag bits of the socket's user-data word. */
#define SK_USER_DATA_NOCOPY 1UL
#define SK_USER_DATA_BPF 2UL
#define SK_USER_DATA_PSOCK 4UL
#define SK_USER_DATA_PTRMASK (~7UL)

static inline unsigned long sk_user_data_word(const struct sock *sk)
{
	return (unsigned long)__atomic_load_n(&sk->sk_user_data, __ATOMIC_CONSUME);
}

/* The socket's psock, or null: read under RCU. */
static inline struct sk_psock *sk_psock_lookup(const struct sock *sk)
{
	unsigned long w = sk_user_data_word(sk);

	if (!(w & SK_USER_DATA_PSOCK))
		return nullptr;
	return (struct sk_psock *)(w & SK_USER_DATA_PTRMASK);
}

static inline bool sk_psock_test_state(const struct sk_psock *psock, enum sk_psock_state_bits bit)
{
	return test_bit(bit, &psock->state);
}
static inline void sk_psock_set_state(struct sk_psock *psock, enum sk_psock_state_bits bit) { set_bit(bit, &psock->state); }
static inline void sk_psock_clear_state(struct sk_psock *psock, enum sk_psock_state_bits bit)
{
	clear_bit(bit, &psock->state);
}

struct sk_psock *sk_psock_init(struct sock *sk, int node);
void sk_psock_drop(struct sock *sk, struct sk_psock *psock);
/* Disables the psock (nothing more is queued) and frees the cork. */
void sk_psock_stop(struct sk_psock *psock);

/* A referenced psock, or null when there is none or it is going away. */
static inline struct sk_psock *sk_psock_get(struct sock *sk)
{
	struct sk_psock *psock;

	rcu_read_lock();
	psock = sk_psock_lookup(sk);
	if (psock && !refcount_inc_not_zero(&psock->refcnt))
		psock = nullptr;
	rcu_read_unlock();
	return psock;
}
static inline void sk_psock_put(struct sock *sk, struct sk_psock *psock)
{
	if (refcount_dec_and_test(&psock->refcnt))
		sk_psock_drop(sk, psock);
}

void sk_psock_start_verdict(struct sock *sk, struct sk_psock *psock);
void sk_psock_stop_verdict(struct sock *sk, struct sk_psock *psock);
/* Runs the message program: a __sk_action. */
int sk_psock_msg_verdict(struct sock *sk, struct sk_psock *psock, struct sk_msg *msg);
/* Runs the stream-verdict program on a record a TLS receive path hands over. */
int sk_psock_tls_strp_read(struct sk_psock *psock, struct sk_buff *skb);
/* Wakes the socket's readers. */
void sk_psock_data_ready(struct sock *sk, struct sk_psock *psock);
/* Queues an ingress message if the psock is enabled; else frees it and returns false. */
bool sk_psock_queue_msg(struct sk_psock *psock, struct sk_msg *msg);
struct sk_psock_link *sk_psock_link_pop(struct sk_psock *psock);

static inline struct sk_psock_link *sk_psock_init_link(void)
{
	return (struct sk_psock_link *)kzalloc(sizeof(struct sk_psock_link), GFP_ATOMIC | __GFP_NOWARN);
}
static inline void sk_psock_free_link(struct sk_psock_link *link) { kfree(link); }

/* Ingress messages, under ingress_lock. */
static inline struct sk_msg *sk_psock_peek_msg(struct sk_psock *psock)
{
	struct sk_msg *msg;

	spin_lock_bh(&psock->ingress_lock);
	msg = list_first_entry_or_null(&psock->ingress_msg, struct sk_msg, list);
	spin_unlock_bh(&psock->ingress_lock);
	return msg;
}
static inline struct sk_msg *sk_psock_next_msg(struct sk_psock *psock, struct sk_msg *msg)
{
	struct sk_msg *ret;

	spin_lock_bh(&psock->ingress_lock);
	ret = list_is_last(&msg->list, &psock->ingress_msg) ? nullptr : list_next_entry(msg, list);
	spin_unlock_bh(&psock->ingress_lock);
	return ret;
}
static inline struct sk_msg *sk_psock_dequeue_msg(struct sk_psock *psock)
{
	struct sk_msg *msg;

	spin_lock_bh(&psock->ingress_lock);
	msg = list_first_entry_or_null(&psock->ingress_msg, struct sk_msg, list);
	if (msg)
		list_del(&msg->list);
	spin_unlock_bh(&psock->ingress_lock);
	return msg;
}
/* Nothing waits: neither messages nor buffers. */
static inline bool sk_psock_queue_empty(const struct sk_psock *psock)
{
	return list_empty(&psock->ingress_msg) && skb_queue_empty(&psock->ingress_skb);
}

/* Frees the cork message and its record. */
static inline void sk_psock_cork_free(struct sk_psock *psock)
{
	if (psock->cork) {
		sk_msg_free(psock->sk, psock->cork);
		kfree(psock->cork);
		psock->cork = nullptr;
	}
}

/* Stores a program in a psock or map slot, releasing what was there. */
void psock_set_prog(struct bpf_prog **pprog, struct bpf_prog *prog);
/* Releases the four programs in slot order. */
void psock_progs_drop(struct sk_psock_progs *progs);

/* ---- The redirect word of a buffer in a verdict path -------------------------- */

/*
 * The buffer's route word is reused (after its route is dropped): a target
 * socket with bit 0 for delivery to its receive side and bit 1 for a
 * buffer that came through a stream parser.
 */
#define SKB_BPF_F_INGRESS 1UL
#define SKB_BPF_F_STRPARSER 2UL
#define SKB_BPF_F_PTR_MASK (~3UL)

static inline struct sock *skb_bpf_redirect_fetch(const struct sk_buff *skb)
{
	return (struct sock *)(skb->refdst & SKB_BPF_F_PTR_MASK);
}
static inline bool skb_bpf_ingress(const struct sk_buff *skb) { return skb->refdst & SKB_BPF_F_INGRESS; }
static inline void skb_bpf_set_ingress(struct sk_buff *skb) { skb->refdst |= SKB_BPF_F_INGRESS; }
static inline void skb_bpf_set_redir(struct sk_buff *skb, struct sock *sk_redir, bool ingress)
{
	skb->refdst = (unsigned long)sk_redir;
	if (ingress)
		skb->refdst |= SKB_BPF_F_INGRESS;
}
static inline void skb_bpf_redirect_clear(struct sk_buff *skb) { skb->refdst = 0; }

/*
 * TCP's accounting of a buffer a verdict program consumed (copied sequence,
 * receive space, window update); defined beside the verdict path that
 * calls it (net/core/skmsg.cpp).
 */
void tcp_eat_skb(struct sock *sk, struct sk_buff *skb);

/* ---- Message helpers of message programs (net/core/filter_msg.cpp) ------------- */

struct bpf_func_proto;
extern const struct bpf_func_proto bpf_msg_apply_bytes_proto;
extern const struct bpf_func_proto bpf_msg_cork_bytes_proto;
extern const struct bpf_func_proto bpf_msg_pull_data_proto;
extern const struct bpf_func_proto bpf_msg_push_data_proto;
extern const struct bpf_func_proto bpf_msg_pop_data_proto;
