/*
 * Network namespaces (net/core/net_namespace.cpp). Each namespace is one
 * instance of the network stack; every per-namespace table hangs off its
 * record, either as a sub-record below or as a private area reached with
 * net_generic_ptr, and is set up and torn down only through registered
 * pernet_operations. Fields owned by other parts of the stack keep their
 * place here so that the record grows in place.
 */
#pragma once

#include <net/netns/ipv4.h>
#include <net/netns/nexthop.h>
#include <net/netns/ipv6.h>
#include <net/netns/xfrm.h>
#include <net/snmp.h>
#include <zelvo/types.h>
#include <zelvo/ns_common.h>
#include <zelvo/list.h>
#include <zelvo/llist.h>
#include <zelvo/refcount.h>
#include <zelvo/idr.h>
#include <zelvo/xarray.h>

struct tcp_fo_keyset;
#include <zelvo/spinlock.h>
#include <zelvo/mutex.h>
#include <zelvo/rwsem.h>
#include <zelvo/notifier.h>
#include <zelvo/sysctl.h>
#include <zelvo/rcupdate.h>
#include <zelvo/bug.h>
#include <zelvo/siphash.h>
#include <zelvo/gfp.h>
#include <net/nf_netns.h>

struct user_namespace;
struct ucounts;
struct proc_dir_entry;
struct key_tag;
struct sock;
struct net_device;
struct hlist_head;
struct ctl_table_header;
struct inet_peer_base;
struct ipv4_devconf;
struct sock_inuse_counts;
struct fqdir;
struct tcp_congestion_ops;
struct inet_hashinfo;

/* A namespace's TIME_WAIT socks of one protocol: their count, tables and limit. */
struct inet_tw_row {
	/* 1 at set-up, +1 per scheduled TIME_WAIT sock. */
	refcount_t tw_refcount;
	struct inet_hashinfo *hashinfo;
	int sysctl_max_tw_buckets;
};

/*
 * The per-namespace private-data array: word 0 its length in words (this
 * header included), words 1-2 the RCU head that frees it, then one pointer
 * per generic id, id N being word N.
 */
struct net_generic_slots {
	unsigned int len;
	struct callback_head rcu;
	/* Word N of the array: ptr[N - NET_GENERIC_FIRST_ID]. */
	void *ptr[];
};
#define NET_GENERIC_FIRST_ID 3
static_assert(sizeof(struct net_generic_slots) == NET_GENERIC_FIRST_ID * sizeof(void *));

/* Core settings of a namespace (net.core). */
struct net_core_settings {
	struct ctl_table_header *sysctl_hdr;
	int somaxconn;
	u8 txrehash;
};

/* IPv4's part of a namespace. */
struct net_ipv4_state {
	/* Serialises changes of the router-alert socket list. */
	struct mutex ra_mutex;
	/* Per-host records of the namespace's remote IPv4 addresses. */
	struct inet_peer_base *peers;
	/* Keys the identification values; drawn on first use while all zero. */
	siphash_key_t ip_id_key;
	/* Per-device IPv4 settings of "all" and "default", and the ip_forward file. */
	struct ipv4_devconf *devconf_all;
	struct ipv4_devconf *devconf_dflt;
	struct ctl_table_header *forw_hdr;
	/* Bumped to make every cached route stale. */
	atomic_t rt_genid;
	/* Counts address changes, for the consistency of address dumps. */
	atomic_t dev_addr_genid;
	/* The routing tables and their settings. */
	struct netns_fib fib;
	/* Route settings of the namespace and their files. */
	int ip_rt_min_pmtu;
	int ip_rt_mtu_expires;
	int ip_rt_min_advmss;
	struct ctl_table_header *route_hdr;
	/* Socket-level settings and the UDP table. */
	struct netns_inet inet;
	/* ---- TCP's per-namespace state (net/ipv4/tcp_ipv4.cpp sets it up) ---- */
	/* TIME_WAIT socks: their count, tables and limit. */
	struct inet_tw_row tcp_death_row;
	int sysctl_tcp_ecn;
	int sysctl_tcp_ecn_fallback;
	int sysctl_tcp_base_mss;
	int sysctl_tcp_min_snd_mss;
	int sysctl_tcp_mtu_probe_floor;
	int sysctl_tcp_probe_threshold;
	int sysctl_tcp_probe_interval;
	int sysctl_tcp_keepalive_time;
	int sysctl_tcp_keepalive_intvl;
	int sysctl_tcp_keepalive_probes;
	int sysctl_tcp_syn_retries;
	int sysctl_tcp_synack_retries;
	int sysctl_tcp_syncookies;
	int sysctl_tcp_reordering;
	int sysctl_tcp_retries1;
	int sysctl_tcp_retries2;
	int sysctl_tcp_orphan_retries;
	int sysctl_tcp_tw_reuse;
	int sysctl_tcp_fin_timeout;
	int sysctl_tcp_no_ssthresh_metrics_save;
	int sysctl_tcp_max_syn_backlog;
	int sysctl_tcp_sack;
	int sysctl_tcp_window_scaling;
	int sysctl_tcp_timestamps;
	int sysctl_tcp_early_retrans;
	int sysctl_tcp_recovery;
	int sysctl_tcp_slow_start_after_idle;
	int sysctl_tcp_retrans_collapse;
	int sysctl_tcp_max_reordering;
	int sysctl_tcp_adv_win_scale;
	int sysctl_tcp_moderate_rcvbuf;
	int sysctl_tcp_autocorking;
	int sysctl_tcp_dsack;
	int sysctl_tcp_app_win;
	int sysctl_tcp_frto;
	int sysctl_tcp_tso_win_divisor;
	int sysctl_tcp_limit_output_bytes;
	int sysctl_tcp_challenge_ack_limit;
	int sysctl_tcp_min_tso_segs;
	int sysctl_tcp_tso_rtt_log;
	int sysctl_tcp_min_rtt_wlen;
	int sysctl_tcp_invalid_ratelimit;
	int sysctl_tcp_pacing_ss_ratio;
	int sysctl_tcp_pacing_ca_ratio;
	int sysctl_tcp_comp_sack_delay_ns;
	int sysctl_tcp_comp_sack_slack_ns;
	int sysctl_tcp_comp_sack_nr;
	int sysctl_tcp_fastopen;
	int sysctl_tcp_fastopen_blackhole_timeout;
	int sysctl_tcp_plb_enabled;
	int sysctl_tcp_plb_idle_rehash_rounds;
	int sysctl_tcp_plb_rehash_rounds;
	int sysctl_tcp_plb_suspend_rto_sec;
	int sysctl_tcp_plb_cong_thresh;
	int sysctl_tcp_syn_linear_timeouts;
	int sysctl_tcp_shrink_window;
	int sysctl_tcp_fwmark_accept;
	int sysctl_tcp_mtu_probing;
	int sysctl_tcp_thin_linear_timeouts;
	int sysctl_tcp_stdurg;
	int sysctl_tcp_rfc1337;
	int sysctl_tcp_abort_on_overflow;
	int sysctl_tcp_fack;
	int sysctl_tcp_no_metrics_save;
	int sysctl_tcp_workaround_signed_windows;
	int sysctl_tcp_reflect_tos;
	u32 sysctl_tcp_notsent_lowat;
	unsigned int sysctl_tcp_child_ehash_entries;
	u8 sysctl_tcp_migrate_req;
	int sysctl_tcp_wmem[3];
	int sysctl_tcp_rmem[3];
	/* Challenge ACKs allowed in the current second, and that second (jiffies / HZ). */
	u32 tcp_challenge_timestamp;
	u32 tcp_challenge_count;
	/* Active Fast Open turned off after black-hole detections. */
	atomic_t tfo_active_disable_times;
	unsigned long tfo_active_disable_stamp;
	/* The namespace's Fast Open keys (net/ipv4/tcp_fastopen.cpp). */
	struct tcp_fo_keyset *tcp_fastopen_ctx;
	/* The default congestion control, holding a reference; replaced by exchange. */
	const struct tcp_congestion_ops *tcp_congestion_control;
	/* ---- end of TCP's state ---- */
	/* The IP, ICMP, UDP, TCP and extended counters (net/snmp.h). */
	struct netns_mib mib;
	/* The kernel socket that joins groups for addresses configured with auto-join. */
	struct sock *mc_autojoin_sk;
	/* The router-alert sockets. */
	struct netns_ip_road ip;
	/* Reassembly: the namespace's queues of IPv4 fragments and their settings. */
	struct fqdir *fqdir;
	struct ctl_table_header *frags_hdr;
	/* ---- IPv4 multicast routing (net/ipv4/ipmr.cpp) ---- */
	struct list_head mr_tables;
	/* The family-128 rules that choose a packet's table. */
	struct fib_rules_ops *mr_rules_ops;
	struct fib_notifier_ops *ipmr_notifier_ops;
	/* Grows with every interface and entry event sent to the FIB notifiers. */
	unsigned int ipmr_seq;
	/* ---- end of multicast routing ---- */
};

/* AF_UNIX's part of a namespace (net/unix/): its socket table and max_dgram_qlen. */
struct unix_table {
	spinlock_t *locks;
	struct hlist_head *buckets;
};
struct netns_unix {
	struct unix_table table;
	int sysctl_max_dgram_qlen;
	struct ctl_table_header *ctl;
};

struct bpf_prog_array;

/* Program kinds attached to a whole namespace, by their index in its attach points. */
enum netns_bpf_attach_type {
	NETNS_BPF_FLOW_DISSECTOR = 0,
	NETNS_BPF_SK_LOOKUP = 1,
	MAX_NETNS_BPF_ATTACH_TYPE,
};

/*
 * The namespace's attach points, per kind: the run array the packet path
 * reads under RCU, the program attached directly, and the links in
 * attach order (kernel/bpf/net_namespace.cpp).
 */
struct netns_bpf {
	struct bpf_prog_array *run_array[MAX_NETNS_BPF_ATTACH_TYPE];
	struct bpf_prog *progs[MAX_NETNS_BPF_ATTACH_TYPE];
	struct list_head links[MAX_NETNS_BPF_ATTACH_TYPE];
};

struct uevent_sock;
struct net_namespace {
	/* Keep the record (and its generic array) alive, not the namespace. */
	refcount_t passive_refs;
	atomic_t unregistering_devices;
	u32 dev_list_seq;
	u32 ifindex_cursor;
	atomic_t ipv4_exception_genid;
	/* In net_namespace_list. */
	struct list_head ns_list_link;
	/* In a local list of namespaces whose operations run together. */
	struct list_head exit_link;
	struct llist_node free_link;
	struct llist_node cleanup_link;
	struct key_tag *key_domain_tag;
	struct user_namespace *owner_user_ns;
	struct ucounts *owner_ucounts;
	/* This namespace's ids of others (no reference on them), under peer_ids_lock. */
	struct idr peer_ids;
	spinlock_t peer_ids_lock;
	/* The namespace-file part; its count is the active reference count. */
	struct namespace_common ns;
	struct list_head dev_list;
	/* The namespace's /proc/net and /proc/net/stat. */
	struct proc_dir_entry *proc_dir;
	struct proc_dir_entry *proc_stat_dir;
	/* Its private /proc/sys/net tree. */
	struct ctl_table_set sysctl_set;
	struct sock *rtnl_sock;
	/* The kernel side of socket diagnostics. */
	struct sock *diag_nlsk;
	/* The uevent protocol's kernel socket (lib/kobject_uevent.cpp). */
	struct uevent_sock *uevent_sock;
	struct sock *genetlink_sock;
	struct hlist_head *dev_name_hash;
	struct hlist_head *dev_index_hash;
	struct xarray dev_by_ifindex;
	struct raw_notifier_head netdev_notifiers;
	/* Mixed into protocol hash keys so that namespaces spread apart. */
	u32 hash_salt;
	struct net_device *loopback;
	struct list_head rule_families;
	struct net_core_settings core_settings;
	struct net_ipv4_state ipv4;
	struct netns_unix unx;
	/* Per-CPU counts of socks in use, per protocol and in all (net/core/proto.cpp). */
	struct sock_inuse_counts *sock_inuse;
	struct netns_bpf bpf;
	/* Netfilter's hook arrays, loggers and settings. */
	struct netns_nf nf;
	/* The namespace's packet sockets, in creation order: changed under the mutex, read under RCU. */
	struct {
		struct mutex sklist_lock;
		struct hlist_head sklist;
	} packet;
	/* Nexthop objects (net/ipv4/nexthop.cpp). */
	struct netns_nexthop nexthop;
	/* IPv6 routing tables and their state (net/ipv6/ip6_fib.cpp, net/ipv6/route.cpp). */
	struct net_ipv6_state ipv6;
	/* IPsec policies and settings (net/xfrm/). */
	struct netns_xfrm xfrm;
	struct net_generic_slots *generic_slots;
	/* Unique, written once at set-up. */
	u64 cookie;
};
/* Later parts of the stack add their sub-records before generic_slots; these two stay at the ends. */
static_assert(offsetof(struct net_namespace, passive_refs) == 0);
static_assert(offsetof(struct net_namespace, cookie) + sizeof(u64) == sizeof(struct net_namespace));

/* The boot namespace: set up at start-up, never torn down. */
extern struct net_namespace init_net;
/* Live namespaces, init_net first: RCU readers, or net_rwsem. */
extern struct list_head net_namespace_list;
extern struct rw_semaphore net_rwsem;
extern struct rw_semaphore pernet_ops_rwsem;
/* 1: fallback tunnel devices only in init_net; 2: in none ("fb_tunnels="). */
extern int sysctl_fb_tunnels_only_for_init_net;
/* Where a new namespace's IPv4 device settings start: 0 or 1 the boot namespace's, 2 compiled, 3 the creator's. */
extern int sysctl_devconf_inherit_init_net;

/* What a subsystem sets up in every namespace and tears down again. */
struct pernet_operations {
	struct list_head ops_link;
	int (*init)(struct net_namespace *net);
	/* Run for every dying namespace before one grace period. */
	void (*pre_exit)(struct net_namespace *net);
	void (*exit)(struct net_namespace *net);
	/* A whole list of namespaces, linked through exit_link. */
	void (*exit_batch)(struct list_head *net_exit_list);
	/* Under RTNL; devices queued on the kill list go in one batch. */
	void (*rtnl_exit_batch)(struct list_head *net_exit_list, struct list_head *dev_kill_list);
	/* Receives the generic id when set; size bytes of private state per namespace with both. */
	unsigned int *id;
	size_t size;
};

/* Registration runs ops in every live namespace: 0 or the first error (nothing stays set up). */
[[nodiscard]] int register_pernet_subsys(struct pernet_operations *ops);
void unregister_pernet_subsys(struct pernet_operations *ops);
[[nodiscard]] int register_pernet_device(struct pernet_operations *ops);
void unregister_pernet_device(struct pernet_operations *ops);
/* The first device record of the operations list (the list head while there is none). */
struct list_head *pernet_first_device_pos(void);
extern unsigned int net_generic_max_slots;

/* A subsystem's private area (lock-free; an RCU reader or the namespace's owner). */
static inline void *net_generic_ptr(const struct net_namespace *net, unsigned int id)
{
	BUG_ON(id < NET_GENERIC_FIRST_ID);
	rcu_read_lock();
	struct net_generic_slots *ng = rcu_dereference(net->generic_slots);
	void *ptr = ng->ptr[id - NET_GENERIC_FIRST_ID];
	rcu_read_unlock();
	return ptr;
}

/* The old namespace referenced, or with the new-network flag a new one: or an error pointer. */
struct net_namespace *copy_net_ns(u64 flags, struct user_namespace *user_ns, struct net_namespace *old_net);

/* Active references keep the namespace's contents. */
static inline struct net_namespace *net_hold(struct net_namespace *net)
{
	atomic_inc(&net->ns.count);
	return net;
}
static inline struct net_namespace *get_net(struct net_namespace *net) { return net_hold(net); }
/* A reference unless the namespace is dying (null then). */
static inline struct net_namespace *net_tryhold(struct net_namespace *net)
{
	return atomic_inc_not_zero(&net->ns.count) ? net : nullptr;
}
/* Queues the teardown; called when the last active reference went. */
void __put_net(struct net_namespace *net);
static inline void net_release(struct net_namespace *net)
{
	if (atomic_dec_and_test(&net->ns.count))
		__put_net(net);
}

/* Passive references keep only the record. */
static inline void net_passive_inc(struct net_namespace *net) { refcount_inc(&net->passive_refs); }
void net_passive_dec(struct net_namespace *net);
/* net_passive_dec that ignores null. */
void net_drop_passive(void *net);

/* Returns once every namespace set-up and teardown running now has finished. */
void net_ns_barrier(void);

/* Referenced lookups: an error pointer when there is none. */
struct net_namespace *get_net_ns_by_pid(pid_t pid);
struct net_namespace *get_net_ns_by_fd(int fd);
/* The namespace net knows under id, referenced, or null. */
struct net_namespace *get_net_ns_by_id(const struct net_namespace *net, int id);
/* The common part referenced, or -EINVAL while the namespace dies. */
struct namespace_common *get_net_ns(struct namespace_common *ns);
/* Owner of the namespace's sysfs objects: what uid and gid 0 of its owning user namespace map to. */
void net_ns_get_ownership(const struct net_namespace *net, kuid_t *uid, kgid_t *gid);

/* The id under which net knows peer, or -1. */
int peernet2id(const struct net_namespace *net, struct net_namespace *peer);
/* Whether net knows peer under an id. */
bool peernet_has_id(const struct net_namespace *net, struct net_namespace *peer);
/* The id, a new one (announced) when there was none, or -1 when either namespace is dying. */
int peernet2id_alloc(struct net_namespace *net, struct net_namespace *peer, gfp_t gfp);
struct nlmsghdr;
/* Announces an id's assignment or removal to the namespace's id listeners. */
void netns_id_notify(struct net_namespace *net, int type, int id, u32 portid, const struct nlmsghdr *nlh, gfp_t gfp);

extern const struct namespace_ops netns_operations;

static inline bool net_eq(const struct net_namespace *a, const struct net_namespace *b) { return a == b; }

/* Start-up: the namespace cache, the "netns" workqueue and init_net. */
void net_ns_init(void);
/* Sets somaxconn and txrehash to their defaults. */
int net_core_defaults_init(struct net_namespace *net);
