/* Unix-domain sockets: the sock record, its names, the per-buffer record and the family's entry points. */
#pragma once

#include <net/sock.h>
#include <net/scm.h>
#include <zelvo/mutex.h>
#include <zelvo/path.h>
#include <zelvo/refcount.h>
#include <zelvo/wait.h>
#include <uapi/un.h>
#include <zelvo/net.h>

struct file;
struct seq_file;

/* A bound name, shared by a listener and every socket accepted from it. */
struct unix_address {
	refcount_t refcnt;
	/* Bytes of name, the family field included. */
	int len;
	struct sockaddr_un name[];
};

/* What AF_UNIX keeps in every buffer it queues. */
struct unix_skb_parms {
	struct pid *pid;
	kuid_t uid;
	kgid_t gid;
	struct scm_fp_list *fp;
	/* Bytes of a stream buffer already read. */
	u32 consumed;
};
static_assert(sizeof(struct unix_skb_parms) <= sizeof(((struct sk_buff *)nullptr)->cb));
static inline struct unix_skb_parms *UNIXCB(struct sk_buff *skb) { return (struct unix_skb_parms *)skb->cb; }

/* An AF_UNIX socket whose file is in flight: a node of the collector's graph. */
struct unix_vertex {
	struct list_head entry;
	/* Outgoing edges: one per in-flight copy of the socket's file. */
	struct list_head edges;
	struct list_head scc_entry;
	unsigned long out_degree;
	unsigned long index;
	unsigned long scc_index;
};

/* One passed AF_UNIX socket: carried from predecessor's file to successor's receive queue. */
struct unix_edge {
	struct unix_sock *predecessor;
	struct unix_sock *successor;
	struct list_head vertex_entry;
	struct list_head stack_entry;
};

/* An AF_UNIX sock (also every embryo a connect makes). */
struct unix_sock : sock {
	struct unix_address *addr;
	struct path path;
	struct mutex iolock;
	struct mutex bindlock;
	struct sock *peer;
	struct sock *listener;
	struct unix_vertex *vertex;
	spinlock_t lock;
	/* Its head is peer_wait, where senders and connectors blocked on this sock's full queue sleep;
	 * the whole record is an embryo's wait record until accept grafts it. */
	struct socket_wq peer_wq;
	struct wait_queue_entry peer_wake;
	struct {
		atomic_t nr_fds;
		unsigned long nr_unix_fds;
	} scm_stat;
	struct sk_buff *oob_skb;
};
static inline struct unix_sock *unix_sk(const struct sock *sk) { return (struct unix_sock *)sk; }
static inline struct wait_queue_head *unix_peer_wait(struct sock *sk) { return &unix_sk(sk)->peer_wq.wait; }

/* Bucket counts: 256 for unbound and path-bound socks, as many again for abstract ones. */
#define UNIX_HASH_MOD 255
#define UNIX_HASH_SIZE 256
#define UNIX_HASH_BITS 8

/* Socket files of the whole system, path-bound, by inode number. */
extern struct hlist_head unix_bsd_buckets[UNIX_HASH_SIZE];
extern atomic_t unix_nr_socks;

struct sock *unix_peer_get(struct sock *sk);
bool unix_writable(const struct sock *sk, unsigned char state);
long unix_inq_len(struct sock *sk);
long unix_outq_len(struct sock *sk);

/* The AF_UNIX sock behind a socket file, or null (path-only files and other families). */
struct unix_sock *unix_get_socket(struct file *filp);

/* Descriptor passing and the collector of unreachable sockets in flight (net/unix/garbage.cpp). */
extern unsigned int unix_tot_inflight;
int unix_attach_fds(struct scm_cookie *scm, struct sk_buff *skb);
void unix_detach_fds(struct scm_cookie *scm, struct sk_buff *skb);
void unix_peek_fds(struct scm_cookie *scm, struct sk_buff *skb);
void unix_destruct_scm(struct sk_buff *skb);
int unix_prepare_fpl(struct scm_fp_list *fpl);
void unix_destroy_fpl(struct scm_fp_list *fpl);
void unix_add_edges(struct scm_fp_list *fpl, struct unix_sock *receiver);
void unix_del_edges(struct scm_fp_list *fpl);
void unix_update_edges(struct unix_sock *receiver);
void unix_gc(void);
void wait_for_unix_gc(struct scm_fp_list *fpl);
/* The collector's work item, for callers that must see a queued run finish. */
extern struct work_struct unix_gc_work;

/* The family's start-up (fs level). */
int af_unix_init(void);
/* The namespace's net/unix table. */
int unix_sysctl_register(struct net_namespace *net);
void unix_sysctl_unregister(struct net_namespace *net);
/* The family's own receives, for a socket-map receive that falls back to them. */
int __unix_dgram_recvmsg(struct sock *sk, struct msghdr *msg, size_t size, int flags);
int __unix_stream_recvmsg(struct sock *sk, struct msghdr *msg, size_t size, int flags);
extern struct proto unix_dgram_proto;
extern struct proto unix_stream_proto;
