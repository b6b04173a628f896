/*
 * Protocol sockets (net/core/sock.cpp, net/core/proto.cpp): the record a
 * transport protocol extends, its ownership lock with the softirq
 * backlog, its memory accounting, and the protocol record (`proto`) a
 * transport registers to get socks of its own size, a slot in the
 * namespaces' in-use counters and a line in /proc/net/protocols.
 *
 * Two counts keep a sock alive: skc_refcnt (its holders) and
 * sk_wmem_alloc (buffers in flight plus the sock's own unit). The last put
 * of the first drops that unit; the sock goes when the second reaches 0.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/bitops.h>
#include <zelvo/refcount.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/seqlock.h>
#include <zelvo/wait.h>
#include <zelvo/timer.h>
#include <zelvo/gfp.h>
#include <zelvo/uidgid.h>
#include <zelvo/cgroup.h>
#include <zelvo/skbuff.h>
#include <zelvo/netdev_features.h>
#include <uapi/in6.h>
#include <uapi/socket.h>
#include <uapi/errqueue.h>
#include <net/net_namespace.h>
#include <zelvo/net.h>

struct proto;
struct mem_cgroup;
struct dst_entry;
struct sk_filter;
struct xfrm_policy;
struct socket;
struct socket_wq;
struct sock_reuseport;
struct pid;
struct cred;
struct cgroup;
struct module;
struct msghdr;
struct kmem_cache;
struct net_device;
struct user_namespace;
struct seq_file;

/* ---- The part shared with request and time-wait socks --------------------- */

struct sock_common {
	__be32 skc_daddr;
	__be32 skc_rcv_saddr;
	u32 skc_hash;
	__be16 skc_dport;
	u16 skc_num;
	u16 skc_family;
	u8 skc_state;
	u8 skc_reuse : 4;
	u8 skc_reuseport : 1;
	u8 skc_ipv6only : 1;
	/* Set: a counted namespace reference (user socks); clear: a passive one. */
	u8 skc_net_refcnt : 1;
	int skc_bound_dev_if;
	struct hlist_node skc_bind_node;
	struct proto *skc_prot;
	struct net_namespace *skc_net;
	struct in6_addr skc_v6_daddr;
	struct in6_addr skc_v6_rcv_saddr;
	atomic64_t skc_cookie;
	unsigned long skc_flags;
	/*
	 * Nothing from here through skc_refcnt is copied by a clone. Allocation
	 * from a cache keeps skc_node's first word, so a lockless reader that
	 * walks onto a reused sock still meets a valid end of its list.
	 */
	struct hlist_node skc_node;
	u16 skc_tx_queue_mapping;
	u16 skc_rx_queue_mapping;
	int skc_incoming_cpu;
	refcount_t skc_refcnt;
	u32 skc_rxhash;
};
static_assert(offsetof(struct sock_common, skc_node) < offsetof(struct sock_common, skc_refcnt));

/* The ownership lock: the spin lock is bottom-half disabling on this uniprocessor system. */
struct sk_owner_lock {
	spinlock_t slock;
	int owned;
	struct wait_queue_head wq;
};

/* Receive memory charged and the chain of packets parked while the sock is owned. */
struct sk_backlog_queue {
	atomic_t rmem_alloc;
	int len;
	struct sk_buff *head;
	struct sk_buff *tail;
};

/* The per-sock page that send data is copied into. */
struct page_fragment {
	struct page *page;
	u16 offset;
	u16 size;
};

struct sock_cgroup_state {
	struct sock_cgroup_data cgroup;
	u32 classid;
};

struct sock : sock_common {
	struct dst_entry *sk_rx_dst;
	int sk_rx_dst_ifindex;
	u32 sk_rx_dst_cookie;
	struct sk_owner_lock sk_lock;
	atomic_t sk_drops;
	int sk_rcvlowat;
	/* Queue heads stand in for buffers at their ends, so they keep a buffer's alignment. */
	struct sk_buff_head sk_error_queue __attribute__((aligned(8)));
	struct sk_buff_head sk_receive_queue __attribute__((aligned(8)));
	struct sk_backlog_queue sk_backlog;
	int sk_forward_alloc;
	u32 sk_reserved_mem;
	unsigned int sk_ll_usec;
	unsigned int sk_napi_id;
	int sk_rcvbuf;
	int sk_disconnects;
	struct sk_filter *sk_filter;
	struct socket_wq *sk_wq;
	struct xfrm_policy *sk_policy[2];
	struct dst_entry *sk_dst_cache;
	atomic_t sk_omem_alloc;
	int sk_sndbuf;
	int sk_wmem_queued;
	refcount_t sk_wmem_alloc;
	unsigned long sk_tsq_flags;
	struct sk_buff *sk_send_head;
	struct sk_buff_head sk_write_queue __attribute__((aligned(8)));
	s32 sk_peek_off;
	int sk_write_pending;
	u32 sk_dst_pending_confirm;
	u32 sk_pacing_status;
	long sk_sndtimeo;
	struct timer_list sk_timer;
	u32 sk_priority;
	u32 sk_mark;
	unsigned long sk_pacing_rate;
	unsigned long sk_max_pacing_rate;
	struct page_fragment sk_frag;
	u64 sk_route_caps;
	int sk_gso_type;
	unsigned int sk_gso_max_size;
	gfp_t sk_allocation;
	u32 sk_txhash;
	u8 sk_gso_disabled : 1;
	u8 sk_kern_sock : 1;
	u8 sk_no_check_tx : 1;
	u8 sk_no_check_rx : 1;
	u8 sk_userlocks : 4;
	u8 sk_pacing_shift;
	u16 sk_type;
	u16 sk_protocol;
	u16 sk_gso_max_segs;
	unsigned long sk_lingertime;
	/* The record whose cache the sock came from: freed through it even if skc_prot changed. */
	struct proto *sk_prot_creator;
	rwlock_t sk_callback_lock;
	int sk_err;
	int sk_err_soft;
	u32 sk_ack_backlog;
	u32 sk_max_ack_backlog;
	kuid_t sk_uid;
	u8 sk_txrehash;
	u8 sk_prefer_busy_poll;
	u16 sk_busy_poll_budget;
	spinlock_t sk_peer_lock;
	int sk_bind_phc;
	struct pid *sk_peer_pid;
	const struct cred *sk_peer_cred;
	long sk_rcvtimeo;
	s64 sk_stamp;
	seqcount_t sk_stamp_seq;
	atomic_t sk_tskey;
	atomic_t sk_zckey;
	u32 sk_tsflags;
	u8 sk_shutdown;
	u8 sk_clockid;
	u8 sk_txtime_deadline_mode : 1;
	u8 sk_txtime_report_errors : 1;
	bool sk_use_task_frag;
	struct socket *sk_socket;
	/* Bit 0 set: not copied by a clone. */
	void *sk_user_data;
	struct sock_cgroup_state sk_cgrp_data;
	struct mem_cgroup *sk_memcg;
	void (*sk_state_change)(struct sock *sk);
	void (*sk_data_ready)(struct sock *sk);
	void (*sk_write_space)(struct sock *sk);
	void (*sk_error_report)(struct sock *sk);
	int (*sk_backlog_rcv)(struct sock *sk, struct sk_buff *skb);
	struct sk_buff *(*sk_validate_xmit_skb)(struct sock *sk, struct net_device *dev, struct sk_buff *skb);
	void (*sk_destruct)(struct sock *sk);
	struct sock_reuseport *sk_reuseport_cb;
	void *sk_bpf_storage;
	struct callback_head sk_rcu;
	struct hlist_node sk_bind2_node;
};

/* The time of a sock that has never been stamped. */
#define SK_STAMP_NEVER (-1000000000LL)

// Lookups read any of the three kinds of sock through its common part.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(struct sock, skc_daddr) == 0, "a sock begins with its common part");
static_assert(offsetof(struct sock, sk_rx_dst) >= sizeof(struct sock_common));
#pragma GCC diagnostic pop

/* Connection states, TCP's numbering. */
enum {
	SK_ST_ESTABLISHED = 1,
	SK_ST_SYN_SENT,
	SK_ST_SYN_RECV,
	SK_ST_FIN_WAIT1,
	SK_ST_FIN_WAIT2,
	SK_ST_TIME_WAIT,
	SK_ST_CLOSE,
	SK_ST_CLOSE_WAIT,
	SK_ST_LAST_ACK,
	SK_ST_LISTEN,
	SK_ST_CLOSING,
	SK_ST_NEW_SYN_RECV,
};

/* Bits of skc_flags. */
enum sock_flag_bit {
	SK_FLAG_DEAD = 0,
	SK_FLAG_DONE = 1,
	SK_FLAG_URGINLINE = 2,
	SK_FLAG_KEEPOPEN = 3,
	SK_FLAG_LINGER = 4,
	SK_FLAG_DESTROY = 5,
	SK_FLAG_BROADCAST = 6,
	SK_FLAG_TIMESTAMP = 7,
	SK_FLAG_ZAPPED = 8,
	SK_FLAG_USE_WRITE_QUEUE = 9,
	SK_FLAG_DBG = 10,
	SK_FLAG_RCVTSTAMP = 11,
	SK_FLAG_RCVTSTAMPNS = 12,
	SK_FLAG_LOCALROUTE = 13,
	SK_FLAG_MEMALLOC = 14,
	SK_FLAG_TIMESTAMPING_RX_SOFTWARE = 15,
	SK_FLAG_FASYNC = 16,
	SK_FLAG_RXQ_OVFL = 17,
	SK_FLAG_ZEROCOPY = 18,
	SK_FLAG_WIFI_STATUS = 19,
	SK_FLAG_NOFCS = 20,
	SK_FLAG_FILTER_LOCKED = 21,
	SK_FLAG_SELECT_ERR_QUEUE = 22,
	SK_FLAG_RCU_FREE = 23,
	SK_FLAG_TXTIME = 24,
	SK_FLAG_XDP = 25,
	SK_FLAG_TSTAMP_NEW = 26,
	SK_FLAG_RCVMARK = 27,
};

/* Bits of sk_userlocks. */
enum {
	SK_USERLOCK_SNDBUF = 1,
	SK_USERLOCK_RCVBUF = 2,
	SK_USERLOCK_BINDADDR = 4,
	SK_USERLOCK_BINDPORT = 8,
};

/* sk_shutdown bits. */
#define SK_RCV_SHUTDOWN 1
#define SK_SEND_SHUTDOWN 2

static inline bool sock_flag(const struct sock *sk, enum sock_flag_bit flag)
{
	return test_bit(flag, &sk->skc_flags);
}
static inline void sock_set_flag(struct sock *sk, enum sock_flag_bit flag) { __set_bit(flag, &sk->skc_flags); }
static inline void sock_reset_flag(struct sock *sk, enum sock_flag_bit flag) { __clear_bit(flag, &sk->skc_flags); }
static inline void sock_valbool_flag(struct sock *sk, enum sock_flag_bit flag, int on)
{
	if (on)
		sock_set_flag(sk, flag);
	else
		sock_reset_flag(sk, flag);
}

static inline struct net_namespace *sock_net(const struct sock *sk) { return sk->skc_net; }
/* Time-wait and new-SYN-received socks share only sock_common. */
static inline bool sk_fullsock(const struct sock *sk)
{
	return (1 << sk->skc_state) & ~((1 << SK_ST_TIME_WAIT) | (1 << SK_ST_NEW_SYN_RECV));
}
static inline int sk_rmem_alloc_get(const struct sock *sk) { return atomic_read(&sk->sk_backlog.rmem_alloc); }
static inline int sk_wmem_alloc_get(const struct sock *sk) { return (int)refcount_read(&sk->sk_wmem_alloc) - 1; }

/* ---- The protocol record ------------------------------------------------ */

struct request_sock;
/* A protocol's request-socket operations: registration fills in the cache. */
struct request_sock_ops {
	int family;
	unsigned int obj_size;
	struct kmem_cache *slab;
	char *slab_name;
	/* Sends the SYN-ACK again: 0 or the send's error. */
	int (*rtx_syn_ack)(const struct sock *sk, struct request_sock *req);
	/* Answers a segment for the request with a bare ACK or a reset. */
	void (*send_ack)(const struct sock *sk, struct sk_buff *skb, struct request_sock *req);
	void (*send_reset)(const struct sock *sk, struct sk_buff *skb);
	/* Releases what the protocol attached to a request before it goes back to the cache. */
	void (*destructor)(struct request_sock *req);
	/* Runs each time the request's SYN-ACK timer expires. */
	void (*syn_ack_timeout)(const struct request_sock *req);
};
struct timewait_sock_ops {
	struct kmem_cache *twsk_slab;
	char *twsk_slab_name;
	unsigned int twsk_obj_size;
	/* Whether a connect may take over the TIME_WAIT sock sktw's four-tuple: 1 with a reference taken on it, or 0. */
	int (*twsk_unique)(struct sock *sk, struct sock *sktw, void *twp);
	/* Releases what the protocol attached to a TIME_WAIT sock; may be null. */
	void (*twsk_destructor)(struct sock *sk);
};

/* Slots in the per-namespace in-use counters; this value of inuse_idx means none. */
#define PROTO_INUSE_NR 64

struct proto {
	void (*close)(struct sock *sk, long timeout);
	int (*pre_connect)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
	int (*connect)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
	int (*disconnect)(struct sock *sk, int flags);
	struct sock *(*accept)(struct sock *sk, int flags, int *err, bool kern);
	int (*ioctl)(struct sock *sk, int cmd, int *karg);
	int (*init)(struct sock *sk);
	void (*destroy)(struct sock *sk);
	void (*shutdown)(struct sock *sk, int how);
	int (*setsockopt)(struct sock *sk, int level, int optname, void *optval, unsigned int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname, char *optval, int *option);
	void (*keepalive)(struct sock *sk, int valbool);
	int (*sendmsg)(struct sock *sk, struct msghdr *msg, size_t len);
	int (*recvmsg)(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len);
	void (*splice_eof)(struct socket *sock);
	int (*bind)(struct sock *sk, struct sockaddr *addr, int addr_len);
	int (*bind_add)(struct sock *sk, struct sockaddr *addr, int addr_len);
	int (*backlog_rcv)(struct sock *sk, struct sk_buff *skb);
	bool (*bpf_bypass_getsockopt)(int level, int optname);
	void (*release_cb)(struct sock *sk);
	int (*hash)(struct sock *sk);
	void (*unhash)(struct sock *sk);
	void (*rehash)(struct sock *sk);
	int (*get_port)(struct sock *sk, unsigned short snum);
	void (*put_port)(struct sock *sk);
	int (*psock_update_sk_prot)(struct sock *sk, void *psock, bool restore);
	unsigned int inuse_idx;
	int (*forward_alloc_get)(const struct sock *sk);
	bool (*stream_memory_free)(const struct sock *sk, int wake);
	bool (*sock_is_readable)(struct sock *sk);
	void (*enter_memory_pressure)(struct sock *sk);
	void (*leave_memory_pressure)(struct sock *sk);
	atomic_long_t *memory_allocated;
	int *per_cpu_fw_alloc;
	int *sockets_allocated;
	unsigned long *memory_pressure;
	long *sysctl_mem;
	int *sysctl_wmem;
	int *sysctl_rmem;
	u32 sysctl_wmem_offset;
	u32 sysctl_rmem_offset;
	int max_header;
	bool no_autobind;
	struct kmem_cache *slab;
	unsigned int obj_size;
	unsigned int ipv6_pinfo_offset;
	slab_flags_t slab_flags;
	unsigned int useroffset;
	unsigned int usersize;
	unsigned int *orphan_count;
	struct request_sock_ops *rsk_prot;
	struct timewait_sock_ops *twsk_prot;
	void *h;
	struct module *owner;
	char name[32];
	struct list_head node;
	int (*diag_destroy)(struct sock *sk, int err);
};
static_assert(sizeof(struct proto) == 65 * sizeof(void *), "65 slots");
static_assert(offsetof(struct proto, inuse_idx) == 26 * sizeof(void *));
static_assert(offsetof(struct proto, memory_allocated) == 32 * sizeof(void *));
static_assert(offsetof(struct proto, slab) == 43 * sizeof(void *));
static_assert(offsetof(struct proto, name) == 54 * sizeof(void *));
static_assert(offsetof(struct proto, node) == 62 * sizeof(void *));

static inline bool sk_has_account(const struct sock *sk) { return sk->skc_prot->memory_allocated != nullptr; }

/* ---- Settings the accounting reads (net.core) ----------------------------- */

extern int sysctl_rmem_default, sysctl_wmem_default, sysctl_rmem_max, sysctl_wmem_max;
extern int sysctl_optmem_max, sysctl_mem_pcpu_rsv;
extern unsigned int sysctl_net_busy_read;
/* "high_order_alloc_disable": page fragments take single pages only. */
extern int sysctl_high_order_alloc_disable;

#define SK_PAGE_SIZE 4096
/* The truesize of a buffer whose data area is x bytes. */
#define SK_TRUESIZE(x) ((x) + 448)
#define SOCK_MIN_RCVBUF 2240
#define SOCK_MIN_SNDBUF 4480
/* Sock memory is counted in pages of 4096 bytes whatever the kernel's page size. */
static inline int sk_mem_pages(int amt) { return (amt + SK_PAGE_SIZE - 1) / SK_PAGE_SIZE; }

/* Kinds of charge. */
#define SK_MEM_SEND 0
#define SK_MEM_RECV 1

/* Socks serving memory reclaim; while there are any, receive buffers may use emergency reserves. */
extern atomic_t memalloc_socks;
static inline bool sk_memalloc_socks(void) { return atomic_read(&memalloc_socks) > 0; }

/* ---- Life ------------------------------------------------------------------- */

struct sock *sk_alloc(struct net_namespace *net, int family, gfp_t priority, struct proto *prot, int kern);
void sk_free(struct sock *sk);
/* The last step of freeing: leaves its port-sharing group and releases everything, after a grace period if needed. */
void sk_destruct(struct sock *sk);
void sock_init_data(struct socket *sock, struct sock *sk);
void sock_init_data_uid(struct socket *sock, struct sock *sk, kuid_t uid);
struct sock *sk_clone_lock(const struct sock *sk, gfp_t priority);
void sk_free_unlock_clone(struct sock *sk);
void sk_common_release(struct sock *sk);
/* Deletes the sock's two IPsec policies. */
void xfrm_sk_free_policy(struct sock *sk);
/* In no lookup table (its table link is clear). */
static inline bool sk_unhashed(const struct sock *sk) { return hlist_unhashed(&sk->skc_node); }
static inline bool sk_hashed(const struct sock *sk) { return !sk_unhashed(sk); }
static inline void sk_acceptq_removed(struct sock *sk) { WRITE_ONCE(sk->sk_ack_backlog, sk->sk_ack_backlog - 1); }
static inline void sk_acceptq_added(struct sock *sk) { WRITE_ONCE(sk->sk_ack_backlog, sk->sk_ack_backlog + 1); }
void sk_net_refcnt_upgrade(struct sock *sk);
/* Orphans: no socket, no wait queue, no further wake-ups. */
void sock_orphan(struct sock *sk);
/* Attaches a sock made without a socket (an accepted one) to parent: wait record, socket and owner. */
void sock_graft(struct sock *sk, struct socket *parent);

static inline void sock_hold(struct sock *sk) { refcount_inc(&sk->skc_refcnt); }
/* A put that must not be the last. */
static inline void __sock_put(struct sock *sk) { refcount_dec(&sk->skc_refcnt); }
static inline void sock_put(struct sock *sk)
{
	if (refcount_dec_and_test(&sk->skc_refcnt))
		sk_free(sk);
}

u64 sock_gen_cookie(struct sock *sk);

/* ---- Cached routes ------------------------------------------------------------ */

struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie);
struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie);
void sk_dst_reset(struct sock *sk);
/* Caches dst (its reference taken over), dropping the old route. */
void sk_dst_set(struct sock *sk, struct dst_entry *dst);
void sk_setup_caps(struct sock *sk, struct dst_entry *dst);

/* ---- Timers: a pending timer owns exactly one reference ------------------------ */

void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires);
void sk_stop_timer(struct sock *sk, struct timer_list *timer);
void sk_stop_timer_sync(struct sock *sk, struct timer_list *timer);

/* ---- Owner, capabilities, signals ------------------------------------------------ */

bool sk_capable(const struct sock *sk, int cap);
bool sk_net_capable(const struct sock *sk, int cap);
bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap);
kuid_t sock_i_uid(struct sock *sk);
unsigned long sock_i_ino(struct sock *sk);
unsigned long __sock_i_ino(struct sock *sk);
void sk_error_report(struct sock *sk);
void sk_send_sigurg(struct sock *sk);
int sk_set_peek_off(struct sock *sk, int val);
bool sk_busy_loop_end(void *p, unsigned long start_time);
/* The pending error, taken and cleared: 0 or a negative error. */
static inline int sock_error(struct sock *sk)
{
	if (likely(!READ_ONCE(sk->sk_err)))
		return 0;
	return -__atomic_exchange_n(&sk->sk_err, 0, __ATOMIC_SEQ_CST);
}

/* The default callbacks. */
void sk_default_state_change(struct sock *sk);
void sk_default_data_ready(struct sock *sk);
void sk_default_write_space(struct sock *sk);
void sk_default_error_report(struct sock *sk);
void sk_default_destruct(struct sock *sk);

/* ---- Sleepers and asynchronous users of a sock's socket ------------------------------ */

static inline struct wait_queue_head *sk_sleep(struct sock *sk) { return &sk->sk_wq->wait; }

static inline bool skwq_has_sleeper(struct socket_wq *wq) { return wq && wq_has_sleeper(&wq->wait); }

static inline void sk_wake_async(const struct sock *sk, int how, int band)
{
	if (sock_flag(sk, SK_FLAG_FASYNC)) {
		rcu_read_lock();
		sock_wake_async(rcu_dereference(sk->sk_wq), how, band);
		rcu_read_unlock();
	}
}

// The wait record's bits are only worth keeping for asynchronous users.
static inline void sk_set_bit(int nr, struct sock *sk)
{
	if (sk->sk_wq && sock_flag(sk, SK_FLAG_FASYNC))
		set_bit(nr, &sk->sk_wq->flags);
}
static inline void sk_clear_bit(int nr, struct sock *sk)
{
	if (sk->sk_wq && sock_flag(sk, SK_FLAG_FASYNC))
		clear_bit(nr, &sk->sk_wq->flags);
}

/* ---- The ownership lock and the backlog --------------------------------------------- */

void lock_sock_nested(struct sock *sk, int subclass);
static inline void lock_sock(struct sock *sk) { lock_sock_nested(sk, 0); }
void release_sock(struct sock *sk);
static inline bool sock_owned_by_user(const struct sock *sk) { return READ_ONCE(sk->sk_lock.owned); }
/* False with bottom halves still disabled (sock free), true when owned: finish with unlock_sock_fast. */
bool __lock_sock_fast(struct sock *sk);
static inline void unlock_sock_fast(struct sock *sk, bool slow)
{
	if (slow)
		release_sock(sk);
	else
		spin_unlock_bh(&sk->sk_lock.slock);
}
/* The spin lock alone, as softirq receive takes it. */
static inline void bh_lock_sock(struct sock *sk) { spin_lock_bh(&sk->sk_lock.slock); }
static inline void bh_unlock_sock(struct sock *sk) { spin_unlock_bh(&sk->sk_lock.slock); }
void __sk_flush_backlog(struct sock *sk);
void sockopt_lock_sock(struct sock *sk);
void sockopt_release_sock(struct sock *sk);
int __sk_receive_skb(struct sock *sk, struct sk_buff *skb, const int nested, unsigned int trim_cap, bool refcounted);
int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb);
int sk_wait_data(struct sock *sk, long *timeo, const struct sk_buff *skb);
/* Parks a buffer while the sock is owned: 0, or -ENOBUFS past limit (or an emergency buffer for an ordinary sock). */
int sk_add_backlog(struct sock *sk, struct sk_buff *skb, unsigned int limit);

/* ---- Waits of stream protocols (net/core/stream.cpp) --------------------------------------- */

/* The error a send reports: a pending socket error replaces -EPIPE, and a plain -EPIPE raises SIGPIPE. */
int sk_stream_error(struct sock *sk, int flags, int err);
/* Until connected: 0, the socket's error, -EPIPE, -EAGAIN, or -ERESTARTSYS/-EINTR on a signal. */
int sk_stream_wait_connect(struct sock *sk, long *timeo_p);
/* Until send memory is free: 0, -EPIPE, -EAGAIN (the no-space flag left set) or a signal's error. */
int sk_stream_wait_memory(struct sock *sk, long *timeo_p);
void sk_stream_wait_close(struct sock *sk, long timeout);
void sk_stream_kill_queues(struct sock *sk);
void sk_stream_write_space(struct sock *sk);

/* ---- Memory accounting ------------------------------------------------------------------ */

int __sk_mem_schedule(struct sock *sk, int size, int kind);
int __sk_mem_raise_allocated(struct sock *sk, int size, int amt, int kind);
void __sk_mem_reduce_allocated(struct sock *sk, int amount);
void __sk_mem_reclaim(struct sock *sk, int amount);
/* Returns the surplus of the forward allocation to the pool once it reaches a page. */
void sk_mem_reclaim(struct sock *sk);
long sk_memory_allocated(const struct sock *sk);
bool sk_under_memory_pressure(const struct sock *sk);
void sk_enter_memory_pressure(struct sock *sk);
void sk_leave_memory_pressure(struct sock *sk);
static inline bool sk_wmem_schedule(struct sock *sk, int size)
{
	if (!sk_has_account(sk))
		return true;
	return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}
static inline bool sk_rmem_schedule(struct sock *sk, struct sk_buff *skb, int size)
{
	if (!sk_has_account(sk))
		return true;
	int delta = size - sk->sk_forward_alloc;

	return delta <= 0 || __sk_mem_schedule(sk, delta, SK_MEM_RECV) || skb->pfmemalloc;
}
static inline void sk_mem_charge(struct sock *sk, int size)
{
	if (sk_has_account(sk))
		sk->sk_forward_alloc -= size;
}
static inline void sk_mem_uncharge(struct sock *sk, int size)
{
	if (!sk_has_account(sk))
		return;
	sk->sk_forward_alloc += size;
	sk_mem_reclaim(sk);
}

void skb_set_owner_r(struct sk_buff *skb, struct sock *sk);
void sock_rfree(struct sk_buff *skb);
/* Charges the buffer to the socket's write memory; the destructor gives it back. */
void skb_set_owner_w(struct sk_buff *skb, struct sock *sk);
void sock_wfree(struct sk_buff *skb);
/* The same for protocols that signal write space themselves. */
void __sock_wfree(struct sk_buff *skb);
void sock_efree(struct sk_buff *skb);
void sock_pfree(struct sk_buff *skb);
/* The destructor of a buffer that holds a reference on its socket (net/ipv4/). */
void sock_edemux(struct sk_buff *skb);
/* Puts a full, time-wait or request sock (net/ipv4/). */
void sock_gen_put(struct sock *sk);
void skb_orphan_partial(struct sk_buff *skb);

struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority);
struct sk_buff *sock_omalloc(struct sock *sk, unsigned long size, gfp_t priority);
struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len, int noblock,
				     int *errcode, int max_page_order);
void *sock_kmalloc(struct sock *sk, int size, gfp_t priority);
void sock_kfree_s(struct sock *sk, void *mem, int size);
void sock_kzfree_s(struct sock *sk, void *mem, int size);

int __sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
/* The sock's drop count when the buffer was queued (SK_FLAG_RXQ_OVFL), kept at the end of cb. */
static inline u32 *sock_skb_dropcount(struct sk_buff *skb) { return (u32 *)&skb->cb[sizeof(skb->cb) - 4]; }
int sock_queue_rcv_skb_reason(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason *reason);
static inline int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	return sock_queue_rcv_skb_reason(sk, skb, nullptr);
}

bool skb_page_frag_refill(unsigned int sz, struct page_fragment *pfrag, gfp_t gfp);
bool sk_page_frag_refill(struct sock *sk, struct page_fragment *pfrag);

void sk_set_memalloc(struct sock *sk);
void sk_clear_memalloc(struct sock *sk);
void sk_get_meminfo(const struct sock *sk, u32 *meminfo);
/* SO_RESERVE_MEM: 0, -EOPNOTSUPP without a memory cgroup or accounting, -ENOMEM when refused. */
int sock_reserve_memory(struct sock *sk, int bytes);
/* Gives back the whole pages of bytes from the reservation. */
void sock_release_reserved_memory(struct sock *sk, int bytes);

/* ---- Registration and in-use counters (net/core/proto.cpp) ------------------------------ */

[[nodiscard]] int proto_register(struct proto *prot, int alloc_slab);
void proto_unregister(struct proto *prot);
/* Adds val to the namespace's count of the protocol's socks in use. */
void sock_prot_inuse_add(const struct net_namespace *net, const struct proto *prot, int val);
/* Adds val to the namespace's count of socks holding a counted reference on it. */
void sock_inuse_add(const struct net_namespace *net, int val);
int sock_prot_inuse_get(struct net_namespace *net, struct proto *proto);
int sock_inuse_get(struct net_namespace *net);
int sock_load_diag_module(int family, int protocol);
/* Start-up (core level): the per-namespace in-use counters (panics on failure) and /proc/net/protocols. */
int sock_inuse_counters_init(void);
int proto_proc_init(void);

/* ---- Message control data and timestamps (net/core/sock.cpp) ---------------------------- */

/* Timestamping flag bits (sk_tsflags). */
enum {
	SK_TS_TX_HARDWARE = 0x1,
	SK_TS_TX_SOFTWARE = 0x2,
	SK_TS_RX_HARDWARE = 0x4,
	SK_TS_RX_SOFTWARE = 0x8,
	SK_TS_SOFTWARE = 0x10,
	SK_TS_SYS_HARDWARE = 0x20,
	SK_TS_RAW_HARDWARE = 0x40,
	SK_TS_OPT_ID = 0x80,
	SK_TS_TX_SCHED = 0x100,
	SK_TS_TX_ACK = 0x200,
	SK_TS_OPT_CMSG = 0x400,
	SK_TS_OPT_TSONLY = 0x800,
	SK_TS_OPT_STATS = 0x1000,
	SK_TS_OPT_PKTINFO = 0x2000,
	SK_TS_OPT_TX_SWHW = 0x4000,
	SK_TS_BIND_PHC = 0x8000,
	SK_TS_OPT_ID_TCP = 0x10000,
	/* The transmit requests a send's control message may change. */
	SK_TS_TX_RECORD_MASK = SK_TS_TX_HARDWARE | SK_TS_TX_SOFTWARE | SK_TS_TX_SCHED | SK_TS_TX_ACK,
};

/* Transmit flag: the device layer took the stamp (look the device up by NAPI id). */
#define SKB_TSTAMP_BY_DEVICE 0x20

/* What a send's socket-level control messages set; the family presets
 * tsflags from sk_tsflags before sock_cmsg_send. */
struct sock_tx_params {
	u64 transmit_time;
	u32 mark;
	u32 tsflags;
};

int __sock_cmsg_send(struct sock *sk, const u8 *cmsg, struct sock_tx_params *params);
/* Walks a send's kernel control buffer; the first bad message's error aborts the send. */
int sock_cmsg_send(struct sock *sk, struct msghdr *msg, struct sock_tx_params *params);

/* sk_stamp, written and read inside its sequence counter so 64 bits never tear. */
static inline void sock_write_timestamp(struct sock *sk, s64 stamp)
{
	write_seqcount_begin(&sk->sk_stamp_seq);
	sk->sk_stamp = stamp;
	write_seqcount_end(&sk->sk_stamp_seq);
}
/* A new non-zero random transmit hash, when the socket has one and may re-draw it (SO_TXREHASH 1). */
bool sk_txhash_redraw(struct sock *sk);

static inline s64 sock_read_timestamp(const struct sock *sk)
{
	unsigned int seq;
	s64 stamp;

	do {
		seq = read_seqcount_begin(&sk->sk_stamp_seq);
		stamp = READ_ONCE(sk->sk_stamp);
	} while (read_seqcount_retry(&sk->sk_stamp_seq, seq));
	return stamp;
}

void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_recv_cmsgs(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
/* Run by datagram families after copying a buffer out: control messages
 * only when the sock asked for some, else just the stamp kept for the ioctls. */
void sock_recv_cmsgs_gate(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
/* The timestamp ioctls: 8-byte {32-bit seconds, fraction} with time32, else 16 bytes. */
int sock_gettstamp(struct socket *sock, void __user *userstamp, bool timeval, bool time32);
/* ORs a send's transmit stamp requests into a buffer's transmit flags. */
void __sock_tx_timestamp(u16 tsflags, u8 *tx_flags);
/* Sends len bytes of a buffer from offset through the sock's socket, by its
 * locked send (the caller holds the sock lock) or its ordinary one: the bytes
 * sent, or the first send's error when none went. */
int skb_send_sock_locked(struct sock *sk, struct sk_buff *skb, int offset, int len);
int skb_send_sock(struct sock *sk, struct sk_buff *skb, int offset, int len);

/* ---- The error queue and transmit stamps (net/core/skb_errqueue.cpp) ---------------------- */

/* The extended error record and its origins: uapi/errqueue.h. */

/* The record in a notification's control block. */
struct sock_err_record {
	u32 header[6];
	struct sock_extended_err ee;
	u16 addr_offset;
	__be16 port;
	u8 opt_stats : 1;
};
static_assert(sizeof(struct sock_err_record) <= 48);
static_assert(__builtin_offsetof(struct sock_err_record, ee) == 24);
static inline struct sock_err_record *SKB_EXT_ERR(struct sk_buff *skb) { return (struct sock_err_record *)skb->cb; }

/* "tstamp_allow_data": timestamps with packet data go to unprivileged sockets. */
extern int sysctl_tstamp_allow_data;

int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb);
struct sk_buff *sock_dequeue_err_skb(struct sock *sk);
/* Frees every notification but timestamps and zerocopy completions. */
void skb_errqueue_purge(struct sk_buff_head *list);
void __skb_tstamp_tx(struct sk_buff *orig_skb, const struct sk_buff *ack_skb, const s64 *hwtstamp, struct sock *sk,
		     int tstype);
void skb_tstamp_tx(struct sk_buff *orig_skb, const s64 *hwtstamp);
void skb_complete_tx_timestamp(struct sk_buff *skb, s64 hwtstamp);
void skb_complete_wifi_ack(struct sk_buff *skb, bool acked);
/* Reads one notification from the error queue as data and an extended-error message. */
int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type);

/* ---- SOL_SOCKET options (net/core/sock.cpp) ------------------------------------------------- */

/* An option value or length: user memory for the system calls, kernel memory for in-kernel callers. */
struct sockopt_ptr {
	void *p;
	bool kernel;
};
static inline struct sockopt_ptr USER_SOCKOPT(void __user *p) { return {(void *)p, false}; }
static inline struct sockopt_ptr KERNEL_SOCKOPT(void *p) { return {p, true}; }
static inline bool sockopt_ptr_is_null(struct sockopt_ptr v) { return !v.p; }
/* 0, or -EFAULT. */
int copy_from_sockopt(void *dst, struct sockopt_ptr src, size_t size);
int copy_to_sockopt(struct sockopt_ptr dst, const void *src, size_t size);

struct sock_timeval_new;
int sk_setsockopt(struct sock *sk, int level, int optname, struct sockopt_ptr optval, unsigned int optlen);
int sk_getsockopt(struct sock *sk, int level, int optname, struct sockopt_ptr optval, struct sockopt_ptr optlen);
int sock_set_timestamping(struct sock *sk, int optname, int flags, int bind_phc);
int sock_set_timeout(long *timeo_p, struct sockopt_ptr optval, int optlen, bool old);
int sock_copy_user_timeval(struct sock_timeval_new *tv, struct sockopt_ptr optval, int optlen, bool old);
int sock_get_timeout(long timeo, void *optval, bool old);
int sock_bindtoindex(struct sock *sk, int ifindex, bool lock_sk);
bool sockopt_ns_capable(struct user_namespace *ns, int cap);
bool sockopt_capable(int cap);
void sock_enable_timestamp_flag(struct sock *sk, enum sock_flag_bit flag);
void sock_disable_timestamp_flag(struct sock *sk, enum sock_flag_bit flag);

void sock_set_reuseaddr(struct sock *sk);
void sock_set_reuseport(struct sock *sk);
void sock_no_linger(struct sock *sk);
void sock_set_priority(struct sock *sk, u32 priority);
void sock_set_sndtimeo(struct sock *sk, s64 secs);
void sock_set_keepalive(struct sock *sk);
void sock_set_rcvbuf(struct sock *sk, int val);
void sock_set_mark(struct sock *sk, u32 val);
void sock_enable_timestamps(struct sock *sk);
/* The proto_ops option slots that hand every level to the protocol. */
int sock_common_setsockopt(struct socket *sock, int level, int optname, void *optval, unsigned int optlen);
int sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
