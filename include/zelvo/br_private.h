/*
 * The Ethernet bridge's own records (net/bridge): the bridge, its ports,
 * the forwarding database and the bridge's control block in a socket
 * buffer, with the calls the bridge files make of one another.
 * Configuration runs under RTNL; the frame paths read under RCU.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>
#include <zelvo/kobject.h>
#include <zelvo/rhashtable.h>
#include <zelvo/seqlock.h>
#include <uapi/if_bridge.h>
#include <zelvo/netdevice.h>
#include <zelvo/etherdevice.h>
#include <net/route.h>
#include <zelvo/rbtree.h>
#include <uapi/in6.h>

// Ties one bridge's state together for the files of the bridge driver. `net_bridge` sits in the
// private area of the bridge device and holds the port list, the FDB, the VLAN group and the
// multicast tables. A `net_bridge_port` is found through its device's `rx_handler_data`, which is
// how a received frame gets from a device to its bridge. Frames enter at `br_rx_handler()`, pass
// the hook points run by `br_nf_run()` and end in local delivery, forwarding or flooding, with
// their per-frame state in `BR_INPUT_SKB_CB`. The STP machine needs the bridge's `lock` held, the
// multicast database its `multicast_lock`.
struct netpoll;
struct netpoll_info;
struct net_bridge_vlan_group;
struct net_bridge_mdb_entry;
struct netlink_ext_ack;

/* Option bits of `net_bridge.options`: reported and toggled by number. */
enum net_bridge_opts {
	// These are bit numbers for `br_opt_get()` and `br_opt_toggle()`, not masks. The highest is
	// 16, and `options` is a single unsigned long, which has 32 bits in the layout asserted for
	// `br_skb_cb`, so a new option must stay below 32.
	BR_OPTION_VLAN_ENABLED = 0,
	BR_OPTION_VLAN_STATS_ENABLED = 1,
	BR_OPTION_NF_CALL_IPTABLES = 2,
	BR_OPTION_NF_CALL_IP6TABLES = 3,
	BR_OPTION_NF_CALL_ARPTABLES = 4,
	BR_OPTION_GROUP_ADDR_SET = 5,
	BR_OPTION_MULTICAST_ENABLED = 6,
	BR_OPTION_MULTICAST_QUERY_USE_IFADDR = 7,
	BR_OPTION_MULTICAST_STATS_ENABLED = 8,
	BR_OPTION_HAS_IPV6_ADDR = 9,
	BR_OPTION_NEIGH_SUPPRESS_ENABLED = 10,
	BR_OPTION_MTU_SET_BY_USER = 11,
	BR_OPTION_VLAN_STATS_PER_PORT = 12,
	BR_OPTION_NO_LL_LEARN = 13,
	BR_OPTION_VLAN_BRIDGE_BINDING = 14,
	BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED = 15,
	BR_OPTION_MST_ENABLED = 16,
};

/* Port flag bits of `net_bridge_port.flags`. */
#define BR_HAIRPIN_MODE (1UL << 0)
#define BR_BPDU_GUARD (1UL << 1)
#define BR_ROOT_BLOCK (1UL << 2)
#define BR_MULTICAST_FAST_LEAVE (1UL << 3)
#define BR_PORT_ADMIN_COST (1UL << 4)
#define BR_LEARNING (1UL << 5)
#define BR_FLOOD (1UL << 6)
#define BR_PORT_PROMISC (1UL << 7)
#define BR_PROXYARP (1UL << 8)
#define BR_PORT_LEARNING_SYNC (1UL << 9)
#define BR_PROXYARP_WIFI (1UL << 10)
#define BR_MCAST_FLOOD (1UL << 11)
#define BR_MULTICAST_TO_UNICAST (1UL << 12)
#define BR_PORT_VLAN_TUNNEL (1UL << 13)
#define BR_BCAST_FLOOD (1UL << 14)
#define BR_NEIGH_SUPPRESS (1UL << 15)
#define BR_ISOLATED (1UL << 16)
// Bits 17 to 19 have no name here. The values are masks to be tested with `&`, unlike the option
// and FDB flag enums, which hold bit numbers.
#define BR_PORT_TX_FWD_OFFLOAD (1UL << 20)
#define BR_PORT_LOCKED (1UL << 21)
#define BR_PORT_MAB (1UL << 22)
#define BR_PORT_NEIGH_VLAN_SUPPRESS (1UL << 23)
#define BR_BPDU_FILTER (1UL << 24)
/* Learning, unicast, multicast and broadcast flooding. */
#define BR_PORT_DEFAULT_FLAGS (BR_LEARNING | BR_FLOOD | BR_MCAST_FLOOD | BR_BCAST_FLOOD)
// 0x20 for learning, 0x40 for unicast, 0x800 for multicast and 0x4000 for broadcast flooding add
// up to 0x4860. The assert stops the build if one of these bits is moved.
static_assert(BR_PORT_DEFAULT_FLAGS == 0x4860);
/* A port with either of these counts towards `auto_port_count`. */
#define BR_AUTO_MASK (BR_LEARNING | BR_FLOOD)

/* STP port states. */
enum {
	// The numbers do not rise with activity: blocking is 4 and lies above forwarding, 3. Compare
	// for equality, since a test such as `state >= BR_STATE_LEARNING` would let blocking ports
	// through.
	BR_STATE_DISABLED = 0,
	BR_STATE_LISTENING = 1,
	BR_STATE_LEARNING = 2,
	BR_STATE_FORWARDING = 3,
	BR_STATE_BLOCKING = 4,
};

/* `stp_state` of a bridge. */
enum {
	// Both non-zero values mean that a spanning tree is in use, so a plain truth test covers both.
	// Code that concerns only the protocol machine in the kernel has to compare with
	// `BR_KERNEL_STP`.
	BR_NO_STP = 0,
	BR_KERNEL_STP = 1,
	BR_USER_STP = 2,
};

/* Ticks at 100 per second. */
#define BR_MAX_AGE_DEFAULT 2000
// At 100 ticks per second this is 2 seconds. In the same way the maximum age is 20 seconds, the
// forward delay 15 seconds and the ageing time 300 seconds.
#define BR_HELLO_TIME_DEFAULT 200
#define BR_FORWARD_DELAY_DEFAULT 1500
#define BR_AGEING_TIME_DEFAULT 30000
#define BR_MAX_PORTS 1024
// 2 to the power of 10 is 1024, so this and `BR_MAX_PORTS` have to change together. A 16-bit port
// id keeps 6 bits for the priority once 10 are given to the port number.
#define BR_PORT_BITS 10
#define BR_VERSION "2.3"

/* Kinds of frame for flooding. */
enum br_pkt_type {
	// Each kind has its own port flag that lets a port take part in flooding: `BR_FLOOD`,
	// `BR_MCAST_FLOOD` and `BR_BCAST_FLOOD`.
	BR_PKT_UNICAST = 0,
	BR_PKT_MULTICAST = 1,
	BR_PKT_BROADCAST = 2,
};

/* A spanning-tree bridge id: priority bytes, then the address. */
struct bridge_id {
	// Kept as bytes, most significant first, so a byte-wise comparison weighs the priority before
	// the address on a host of either byte order. In the spanning tree protocol the lower id wins.
	u8 prio[2];
	u8 addr[6];
};
static_assert(sizeof(struct bridge_id) == 8);

/* Hash key of an FDB entry: address, then VLAN id (0: none). */
struct net_bridge_fdb_key {
	// Six address bytes put `vlan_id` at offset 6, already aligned, so the key has no padding with
	// undefined content. The assert on 8 bytes below keeps it so.
	u8 addr[6];
	u16 vlan_id;
};
static_assert(sizeof(struct net_bridge_fdb_key) == 8);

/* FDB entry flag bits. */
enum {
	// Bit numbers within `net_bridge_fdb_entry.flags`: static is bit 1, thus mask 0x2. They run up
	// to 8, so the mask of a locked entry, 0x100, no longer fits in a byte.
	BR_FDB_FLAG_LOCAL = 0,
	BR_FDB_FLAG_STATIC = 1,
	BR_FDB_FLAG_STICKY = 2,
	BR_FDB_FLAG_USER = 3,
	BR_FDB_FLAG_HW_LEARNED = 4,
	BR_FDB_FLAG_OFFLOADED = 5,
	BR_FDB_FLAG_NOTIFY = 6,
	BR_FDB_FLAG_INACTIVE = 7,
	BR_FDB_FLAG_LOCKED = 8,
};

struct net_bridge_port;

// An entry hangs in two containers at once: `hash_node` in the bridge's `fdb_table` for lookups by
// key, `list_node` in `fdb_entries` for walks over the whole database. Removal has to take it out
// of both before `rcu` is used to free it, because frame paths may still be reading it.
struct net_bridge_fdb_entry {
	struct rhash_head hash_node;
	struct net_bridge_port *port;
	struct net_bridge_fdb_key key;
	struct hlist_node list_node;
	unsigned long flags;
	// Tells how long the address has been silent. `br_hold_time()` gives the limit to measure it
	// against, and that limit changes while the topology does.
	unsigned long last_seen;
	unsigned long last_used;
	struct callback_head rcu;
};
static_assert(offsetof(struct net_bridge_fdb_entry, hash_node) == 0);

/* ---- Multicast snooping records ---- */

/*
 * A multicast group key. The whole record is the hash key and is compared
 * byte for byte: zero it before setting fields.
 */
struct br_ip {
	// For IPv4 only 4 of these 16 bytes are set. The other 12 still count in the comparison, so
	// leftovers in them make a lookup miss a group that is present.
	union {
		__be32 ip4;
		struct in6_addr ip6;
	} src;
	union {
		__be32 ip4;
		struct in6_addr ip6;
		u8 mac_addr[6];
	} dst;
	// Part of the key, so an IPv4 group and another protocol's group with the same leading bytes
	// stay apart. It also tells a reader which member of the unions was set.
	__be16 proto;
	u16 vid;
};
// 16 bytes of source, 16 of destination, 2 of protocol and 2 of VLAN id: no padding, which a
// byte-for-byte comparison needs.
static_assert(sizeof(struct br_ip) == 36);

/* A record waiting in the bridge's gc list for its destroy function. */
struct net_bridge_mcast_gc {
	// Embedded in source, port group and database records alike. `destroy` gets only the address
	// of this member and has to work back to the record around it, so each record type needs its
	// own function.
	struct hlist_node gc_node;
	void (*destroy)(struct net_bridge_mcast_gc *gc);
};

#define MDB_PG_FLAGS_PERMANENT 0x01
#define MDB_PG_FLAGS_OFFLOAD 0x02
#define MDB_PG_FLAGS_FAST_LEAVE 0x04
#define MDB_PG_FLAGS_STAR_EXCL 0x08
#define MDB_PG_FLAGS_BLOCKED 0x10

#define BR_SGRP_F_DELETE 0x01
#define BR_SGRP_F_SEND 0x02
#define BR_SGRP_F_INSTALLED 0x04
#define BR_SGRP_F_USER_ADDED 0x08

/* Sources one port group keeps at most. */
#define PG_SRC_ENT_LIMIT 32

/* Origins of a membership. */
#define RTPROT_KERNEL 2
#define RTPROT_STATIC 4

struct net_bridge_port_group;

// One source address within a port group. It sits on `pg->src_list` through `node` and counts in
// `pg->src_ents`, so both must change together. It carries its own timer, which is why it goes
// through the gc list instead of being freed on the spot.
struct net_bridge_group_src {
	struct hlist_node node;
	struct br_ip addr;
	struct net_bridge_port_group *pg;
	u8 flags;
	u8 src_query_rexmit_cnt;
	struct timer_list timer;
	struct net_bridge *br;
	struct net_bridge_mcast_gc mcast_gc;
	struct callback_head rcu;
};

// Key of `sg_port_tbl`. The port is part of it, so the same source and group on two ports are two
// entries. Since `addr` is compared as bytes, the zeroing rule of `br_ip` holds here too.
struct net_bridge_port_group_sg_key {
	struct net_bridge_port *port;
	struct br_ip addr;
};

// One port's membership in one group. The record is reachable in several ways: the chain from
// `net_bridge_mdb_entry.ports` through `next`, the port's own `mglist`, and `sg_port_tbl` through
// `rhnode` where it is entered there. Deleting it must undo each link that was made before it is
// queued for the gc work.
struct net_bridge_port_group {
	// The chain is kept in descending order of the port record's address. `br_mdb_walk_next()`
	// relies on that order when it merges the members with the router ports.
	struct net_bridge_port_group *next;
	struct net_bridge_port_group_sg_key key;
	u8 eth_addr[6];
	u8 flags;
	u8 filter_mode;
	u8 grp_query_rexmit_cnt;
	u8 rt_protocol;
	struct hlist_head src_list;
	// Number of records on `src_list`, held at or below `PG_SRC_ENT_LIMIT`, so one port group
	// cannot use up memory with endless sources.
	u32 src_ents;
	struct timer_list timer;
	struct timer_list rexmit_timer;
	struct hlist_node mglist;
	// The two trees track the hosts behind a port with fast leave. `br_multicast_eht_clean_sets()`
	// empties them, which has to happen before the port group goes away.
	struct rb_root eht_set_tree;
	struct rb_root eht_host_tree;
	struct rhash_head rhnode;
	struct net_bridge_mcast_gc mcast_gc;
	struct callback_head rcu;
};

// One group, found by `addr` in `mdb_hash_tbl` and listed on the bridge's `mdb_list`. It has a
// reason to stay while `ports` is not empty or `host_joined` is set, since the bridge itself can
// be a receiver with no member port at all.
struct net_bridge_mdb_entry {
	struct rhash_head rhnode;
	struct net_bridge *br;
	struct net_bridge_port_group *ports;
	struct br_ip addr;
	bool host_joined;
	struct timer_list timer;
	struct hlist_node mdb_node;
	struct net_bridge_mcast_gc mcast_gc;
	struct callback_head rcu;
};

// Exists once per address family in both the bridge context and the port context, so IPv4 and IPv6
// queries run on separate timers and counts.
struct bridge_mcast_own_query {
	struct timer_list timer;
	u32 startup_sent;
};

// Only the bridge context has this, once per address family. The port context holds no
// counterpart, so the presence of a foreign querier is judged for a whole bridge or bridge VLAN.
struct bridge_mcast_other_query {
	struct timer_list timer;
	struct timer_list delay_timer;
};

/* The elected querier; readers copy it under the sequence counter. */
struct bridge_mcast_querier {
	// The address takes 36 bytes and cannot be read in one go. Without a retry on `seq` a reader
	// could pair the address of one querier with the port of another. A sequence counter does not
	// keep writers apart, so they need a lock of their own.
	struct br_ip addr;
	// An interface index instead of a port pointer, so a stale value cannot lead to a freed port.
	// A reader has to look the device up and accept that it may be gone.
	int port_ifidx;
	seqcount_t seq;
};

/* The bridge's (or a bridge VLAN's) snooping context. */
struct net_bridge_mcast {
	// Lets functions that get nothing but a context, such as `br_multicast_set_ctx_router()`,
	// reach the bridge and with it `multicast_lock` and the tables.
	struct net_bridge *br;
	struct net_bridge_vlan *vlan;
	u32 multicast_last_member_count;
	u32 multicast_startup_query_count;
	u8 multicast_querier;
	u8 multicast_igmp_version;
	u8 multicast_router;
	u8 multicast_mld_version;
	unsigned long multicast_last_member_interval;
	unsigned long multicast_membership_interval;
	unsigned long multicast_querier_interval;
	unsigned long multicast_query_interval;
	unsigned long multicast_query_response_interval;
	unsigned long multicast_startup_query_interval;
	// Holds port contexts through their `ip4_rlist`. IPv6 has its own list and node, so a port can
	// be a router port for one family and not for the other.
	struct hlist_head ip4_mc_router_list;
	struct timer_list ip4_mc_router_timer;
	struct bridge_mcast_other_query ip4_other_query;
	struct bridge_mcast_own_query ip4_own_query;
	struct bridge_mcast_querier ip4_querier;
	struct hlist_head ip6_mc_router_list;
	struct timer_list ip6_mc_router_timer;
	struct bridge_mcast_other_query ip6_other_query;
	struct bridge_mcast_own_query ip6_own_query;
	struct bridge_mcast_querier ip6_querier;
};

/* A port's (or a port VLAN's) snooping context. */
struct net_bridge_mcast_port {
	// The way back from a context to its port. A port VLAN has a context of its own with the same
	// `port`, so comparing ports does not tell two contexts apart.
	struct net_bridge_port *port;
	struct net_bridge_vlan *vlan;
	struct bridge_mcast_own_query ip4_own_query;
	struct timer_list ip4_mc_router_timer;
	struct hlist_node ip4_rlist;
	struct bridge_mcast_own_query ip6_own_query;
	struct timer_list ip6_mc_router_timer;
	struct hlist_node ip6_rlist;
	u8 multicast_router;
	// Count and limit belong to the context, so a port and each of its VLANs are measured
	// separately. Use `br_multicast_ngroups_get()` and its companions instead of touching the
	// fields directly.
	u32 mdb_n_entries;
	u32 mdb_max_entries;
};

/* Router types of a context. */
enum {
	// Stored in the u8 `multicast_router` fields, while the setters for contexts take an unsigned
	// long. The range has to be checked before the value is stored, as 256 would be cut to 0 and
	// read as disabled.
	MDB_RTR_TYPE_DISABLED = 0,
	MDB_RTR_TYPE_TEMP_QUERY = 1,
	MDB_RTR_TYPE_PERM = 2,
	MDB_RTR_TYPE_TEMP = 3,
};

/* The snooping counters, each pair [receive, transmit]. */
struct br_mcast_stats {
	u64 igmp_v1queries[2];
	u64 igmp_v2queries[2];
	u64 igmp_v3queries[2];
	u64 igmp_leaves[2];
	u64 igmp_v1reports[2];
	u64 igmp_v2reports[2];
	u64 igmp_v3reports[2];
	u64 igmp_parse_errors;
	u64 mld_v1queries[2];
	u64 mld_v2queries[2];
	u64 mld_leaves[2];
	u64 mld_v1reports[2];
	u64 mld_v2reports[2];
	u64 mld_parse_errors;
	u64 mcast_bytes[2];
	u64 mcast_packets[2];
};
// Fourteen pairs make 28 counters, and the two parse error counts, which have no transmit side,
// bring them to 30. A new counter changes this size and with it anything that copies the block out
// whole.
static_assert(sizeof(struct br_mcast_stats) == 30 * 8);

// Adds the sequence counter that guards reading of the 64-bit values. `br_multicast_get_stats()`
// fills the plain inner block, so the counter never reaches its callers.
struct bridge_mcast_stats {
	struct br_mcast_stats mstats;
	seqcount_t syncp;
};

/* Private flags of a VLAN entry, never shown to user space. */
#define VLPRIV_PER_PORT_STATS 0x01
#define VLPRIV_ADDED_BY_SWITCHDEV 0x02
#define VLPRIV_MCAST_ENABLED 0x04
#define VLPRIV_GLOBAL_MCAST_ENABLED 0x08
#define VLPRIV_NEIGH_SUPPRESS 0x10

/* Per-CPU VLAN counters; the sequence counter lets 32-bit readers see whole values. */
struct br_vlan_stats {
	u64 rx_packets;
	u64 rx_bytes;
	u64 tx_packets;
	u64 tx_bytes;
	seqcount_t syncp;
};

/* One VLAN of a bridge (VLINFO_MASTER in flags) or of a port. */
struct net_bridge_vlan {
	// One entry can be in two hash tables, so it needs two nodes: this one for `vid_table` and
	// `tunnel_node` for `tunnel_table`. `list_node` puts it on `sorted_list` as well.
	struct rhash_head hash_node;
	struct rhash_head tunnel_node;
	u16 vid;
	// `VLINFO_MASTER` in here decides which member of each union below is live: `owner`, the
	// `master` or `refcount` word, and the multicast context. Check `br_vlan_is_master()` before
	// reading any of them, and never flip the bit on a live entry.
	u16 flags;
	u16 private_flags;
	u8 state;
	struct br_vlan_stats *stats;
	union {
		struct net_bridge *br;
		struct net_bridge_port *port;
	} owner;
	/* A port entry points at the bridge entry; a bridge entry counts its holders. */
	union {
		// Shares its storage with `refcount`. Taking a port entry for a bridge entry would count
		// up or down on a pointer.
		struct net_bridge_vlan *master;
		refcount_t refcount;
	};
	// Big-endian and 64 bits wide, while `br_vlan_tunnel_add()` takes the id as a u32 in host
	// order, so it has to be converted on the way in and out.
	__be64 tunnel_id;
	void *tunnel_dst;
	/* The per-VLAN multicast context joins here. */
	union {
		// The context lies inside the entry together with its timers. A timer still pending when
		// the entry is freed would fire on freed memory, so `br_multicast_vlan_ctx_fini()` has to
		// run first.
		struct net_bridge_mcast br_mcast_ctx;
		struct net_bridge_mcast_port port_mcast_ctx;
	};
	u16 msti;
	struct list_head list_node;
	struct callback_head rcu;
};

/* The VLANs of a bridge or of a port. */
struct net_bridge_vlan_group {
	// Answers for a single VLAN id, while `sorted_list` serves walks over the same entries in
	// order, which is what lets neighbouring VLANs be reported as one range. An entry has to be
	// added to and removed from both.
	struct rhashtable vid_table;
	struct rhashtable tunnel_table;
	struct list_head sorted_list;
	u16 usable_count;
	u16 pvid;
	u8 pvid_state;
};

/* The bridge's record: the private area of its device. */
struct net_bridge {
	// Taken by callers of the protocol machine in br_stp.cpp. `fdb_lock` and `multicast_lock` are
	// separate locks, so holding this one gives no right to change the FDB or the multicast
	// database.
	spinlock_t lock;
	spinlock_t fdb_lock;
	struct hlist_head frame_handlers;
	struct net_device *dev;
	unsigned long options;
	__be16 vlan_proto;
	u16 default_pvid;
	struct net_bridge_vlan_group *vlgrp;
	struct rhashtable fdb_table;
	struct list_head port_list;
	// Embedded instead of allocated, so it lives exactly as long as the bridge. A frame that still
	// points at it must not outlive the bridge.
	struct ipv4_route netfilter_route;
	u16 group_fwd_mask;
	u16 group_fwd_mask_required;
	// The root as far as this bridge knows, while `bridge_id` is its own id. When both are equal
	// the bridge is itself the root.
	struct bridge_id designated_root;
	struct bridge_id bridge_id;
	u8 topology_change;
	u8 topology_change_detected;
	// A port number and not a pointer; `br_port_by_number()` turns it into a record. It is 0 while
	// the bridge is the root, as the root has no root port.
	u16 root_port;
	// The values in force, which a bridge that is not the root takes from the root's messages. The
	// `cfg_` fields keep its own settings, to be used again when it becomes root, so a setter that
	// changed only these would lose its value.
	unsigned long max_age;
	unsigned long hello_time;
	unsigned long forward_delay;
	unsigned long ageing_time;
	unsigned long cfg_max_age;
	unsigned long cfg_hello_time;
	unsigned long cfg_forward_delay;
	unsigned long cfg_ageing_time;
	u32 root_path_cost;
	u8 group_addr[6];
	int stp_state;
	/* Multicast snooping state joins here. */
	struct net_bridge_mcast multicast_ctx;
	struct bridge_mcast_stats *mcast_stats;
	u32 hash_max;
	spinlock_t multicast_lock;
	struct rhashtable mdb_hash_tbl;
	// Keyed by port, source and group together, while `mdb_hash_tbl` is keyed by the group record
	// alone. A lookup here goes straight to one port's membership without walking the chain.
	struct rhashtable sg_port_tbl;
	// `br_multicast_queue_gc()` puts records here and `mcast_gc_work` runs their `destroy`. At
	// teardown the work must have run to its end before the bridge is freed, since both the list
	// and the work item lie inside it.
	struct hlist_head mcast_gc_list;
	struct hlist_head mdb_list;
	struct work_struct mcast_gc_work;
	struct timer_list hello_timer;
	struct timer_list tcn_timer;
	struct timer_list topology_change_timer;
	// The FDB's ageing run, `br_fdb_ageing_work()`. It is delayed work and has nothing to do with
	// `mcast_gc_work`.
	struct delayed_work gc_work;
	struct kobject *brif_dir;
	// Has to be counted anew whenever learning or unicast flooding changes on a port.
	// `br_port_flags_changed()` is told by its mask which bits moved, so it can see whether
	// `BR_AUTO_MASK` is touched.
	u32 auto_port_count;
	int last_hwdom;
	// One bit per hardware domain in a single unsigned long. With 32 bits to a word, domain
	// numbers have to stay below 32, and the same holds for `done_hw_domains` in the control
	// block.
	unsigned long busy_hwdoms;
	struct hlist_head fdb_entries;
	/* The fake route's writable metrics. */
	u32 netfilter_metrics[RTAX_MAX];
};

/* The six STP counters of a port. */
struct br_stp_xstats {
	u64 transition_blk;
	u64 transition_fwd;
	u64 rx_bpdu;
	u64 tx_bpdu;
	u64 rx_tcn;
	u64 tx_tcn;
};

// Tied to its device in both directions: `dev` points at the device, and the device's
// `rx_handler_data` points back. Frame paths find it under RCU, so after it is unhooked it must
// stay readable until a grace period has passed.
struct net_bridge_port {
	struct net_bridge *br;
	struct net_device *dev;
	struct list_head list;
	unsigned long flags;
	struct net_bridge_vlan_group *vlgrp;
	struct net_bridge_port *backup_port;
	u32 backup_nhid;
	u8 priority;
	u8 state;
	u16 port_no;
	u8 topology_change_ack;
	// Set when a configuration message is wanted while `hold_timer` still runs. The message is
	// then sent when the timer expires, which keeps the protocol's limit on how often a port may
	// send.
	u8 config_pending;
	u16 port_id;
	u16 designated_port;
	// Together with the designated bridge, cost and port this is the best information known on the
	// port's segment. The port is the designated one when `designated_bridge` and
	// `designated_port` name itself.
	struct bridge_id designated_root;
	struct bridge_id designated_bridge;
	u32 path_cost;
	u32 designated_cost;
	unsigned long root_info_time;
	struct timer_list forward_delay_timer;
	struct timer_list hold_timer;
	struct timer_list message_age_timer;
	// An embedded kobject shares its memory with the port record. The record may therefore be
	// freed only after the last reference to the kobject is gone, not merely when the port has
	// left the bridge.
	struct kobject brport_kobj;
	struct callback_head rcu;
	/* Multicast port state joins here. */
	struct net_bridge_mcast_port multicast_ctx;
	// Head of the port's memberships, linked through `net_bridge_port_group.mglist`. Removing a
	// port can walk this list instead of searching every group of the bridge.
	struct hlist_head mglist;
	struct bridge_mcast_stats *mcast_stats;
	u32 multicast_eht_hosts_limit;
	u32 multicast_eht_hosts_cnt;
	// Kept apart from the device's name, so `br_sysfs_port_rename()` can still find the old link
	// after the device has taken its new name.
	char brif_link_name[IFNAMSIZ];
	struct netpoll *netpoll;
	int hwdom;
	int offload_count;
	struct netdev_phys_item_id ppid;
	u16 group_fwd_mask;
	u16 backup_users;
	struct br_stp_xstats stp_xstats;
};

/* The bridge's control block while it owns a frame. */
struct br_skb_cb {
	// The record lies over the frame's shared `cb` bytes. Whatever layer held the frame before has
	// left its own data there, so the fields must be set before they are read and mean nothing
	// once the frame is passed on.
	struct net_device *bridge_dev;
	u16 max_frag_size;
	u8 igmp_type;
	// The seven bits leave one free in the byte at offset 7. A ninth bit would push `in_hw_domain`
	// from offset 8 to 12 and break the assert on the layout. The flags share a byte, so setting
	// one rewrites its neighbours and needs sole use of the frame.
	u8 mrouters_only : 1;
	u8 arp_proxy_replied : 1;
	u8 from_isolated_port : 1;
	u8 promisc_only : 1;
	u8 vlan_checked : 1;
	u8 netfilter_route_req : 1;
	u8 tx_fwd_offload : 1;
	int in_hw_domain;
	unsigned long done_hw_domains;
	u32 backup_nhid;
};
// The bridge uses 20 of the 48 bytes. A record larger than `cb` would overwrite the fields of the
// frame that follow it, so growth has to stop the build here.
static_assert(sizeof(struct br_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));
static_assert(sizeof(((struct sk_buff *)nullptr)->cb) == 48);
// The seven flags share the byte after igmp_type.
static_assert(offsetof(struct br_skb_cb, igmp_type) == 6 && offsetof(struct br_skb_cb, in_hw_domain) == 8 &&
	      offsetof(struct br_skb_cb, backup_nhid) == 16 && sizeof(struct br_skb_cb) == 20);
// Only a cast: it neither clears the bytes nor checks that the bridge owns the frame.
#define BR_INPUT_SKB_CB(skb) ((struct br_skb_cb *)(skb)->cb)

/* Bridge netfilter hook points. */
enum {
	// A received frame passes pre-routing, then either local-in or forward, and a forwarded one
	// ends in post-routing. Frames the bridge device sends itself start at local-out and also end
	// in post-routing.
	NF_BR_PRE_ROUTING = 0,
	NF_BR_LOCAL_IN = 1,
	NF_BR_FORWARD = 2,
	NF_BR_LOCAL_OUT = 3,
	NF_BR_POST_ROUTING = 4,
};

/* A handler of one ether type in a bridge's `frame_handlers`; non-zero takes the frame. */
struct br_frame_type {
	// In network byte order, to be compared with the frame's own type without conversion. A
	// constant in host order would never match on a little-endian machine.
	__be16 type;
	int (*frame_handler)(struct net_bridge_port *port, struct sk_buff *skb);
	struct hlist_node list;
};

/* Any bridge in the system with multiple spanning trees on; bit 16 decides per bridge. */
extern bool br_mst_used;

static inline bool br_opt_get(const struct net_bridge *br, enum net_bridge_opts opt)
{
	// `test_bit()` takes the number: `BR_OPTION_MULTICAST_ENABLED`, 6, tests mask 0x40. No lock is
	// taken, so the answer can be out of date as soon as it is returned.
	return test_bit(opt, &br->options);
}
static inline void br_opt_toggle(struct net_bridge *br, enum net_bridge_opts opt, bool on)
{
	// Each branch changes a single bit in place and leaves the other options alone. Nothing else
	// happens: no features are recomputed and nobody is told, so a caller has to see to the
	// effects of the change.
	if (on)
		set_bit(opt, &br->options);
	else
		clear_bit(opt, &br->options);
}
static inline bool netif_is_bridge_master(const struct net_device *dev)
{
	// To be asked before `netdev_priv()` is read as a `net_bridge`, because the private area of
	// any other device has another layout.
	return dev->priv_flags & PRIV_BRIDGE_MASTER;
}
static inline bool netif_is_bridge_port(const struct net_device *dev)
{
	return dev->priv_flags & PRIV_BRIDGE_PORT;
}
/* The port record of a bridge port (RTNL or RCU), else null. */
static inline struct net_bridge_port *br_port_get_rtnl(const struct net_device *dev)
{
	// The flag is tested first because `rx_handler_data` belongs to whichever handler is
	// registered. On a device taken by another driver it points to something that is not a port
	// record.
	return netif_is_bridge_port(dev) ? (struct net_bridge_port *)dev->rx_handler_data : nullptr;
}
static inline struct net_bridge_port *br_port_get_rcu(const struct net_device *dev)
{
	// A single load without a test of `PRIV_BRIDGE_PORT`, so it is meant for devices already known
	// to be bridge ports. The result can be null while a port is being removed and has to be
	// checked, and it may be used only inside the RCU read section.
	return (struct net_bridge_port *)READ_ONCE(dev->rx_handler_data);
}
static inline bool br_vlan_enabled(const struct net_device *dev)
{
	// `dev` has to be a bridge device. The cast is made without a check, so test with
	// `netif_is_bridge_master()` first if that is not certain.
	return br_opt_get((const struct net_bridge *)netdev_priv(dev), BR_OPTION_VLAN_ENABLED);
}
static inline bool br_promisc_port(const struct net_bridge_port *p) { return p->flags & BR_PORT_PROMISC; }
static inline bool br_is_oper_up(const struct net_device *dev)
{
	// Unknown counts as up because a driver that never reports an operational state stays at
	// unknown. Demanding up alone would shut such ports out of the bridge for good.
	return dev->operstate == OPER_UP || dev->operstate == OPER_UNKNOWN;
}
/* How long an entry stays without traffic: the forward delay during a topology change. */
static inline unsigned long br_hold_time(const struct net_bridge *br)
{
	// With the defaults this is 30000 ticks, or 300 seconds, and 1500 ticks, or 15 seconds, during
	// a topology change. An address silent for 2000 ticks is kept in the first case and is past
	// its time in the second, so stations that moved are learned again quickly. It reads the
	// values in force, not the `cfg_` ones.
	return br->topology_change ? br->forward_delay : br->ageing_time;
}

/* br_device.cpp */
void br_device_setup(struct net_device *dev);
netdev_tx_t br_device_xmit(struct sk_buff *skb, struct net_device *dev);
netdev_features_t br_recompute_features(struct net_bridge *br, netdev_features_t features);
int br_port_netpoll_enable(struct net_bridge_port *p);
void br_port_netpoll_disable(struct net_bridge_port *p);
int br_bridge_add(struct net_namespace *net, const char *name);
int br_bridge_del(struct net_namespace *net, const char *name);
// Puts the device on the caller's `kill_list`, so several bridges can be unregistered in one go.
// The caller has to finish the job for the whole list.
void br_bridge_delete(struct net_device *dev, struct list_head *kill_list);
extern const struct net_device_ops br_device_ops;
extern const struct ethtool_ops br_ethtool_ops;

/* br_port.cpp */
int br_port_add(struct net_bridge *br, struct net_device *dev, struct netlink_ext_ack *extack);
int br_port_del(struct net_bridge *br, struct net_device *dev);
void br_port_detach(struct net_bridge_port *p);
int br_port_cost(struct net_device *dev);
void br_port_link_check(struct net_bridge_port *p, bool *notified);
void br_port_update_promisc(struct net_bridge *br);
void br_port_flags_changed(struct net_bridge_port *p, unsigned long mask);
int br_port_backup_change(struct net_bridge_port *p, struct net_device *backup_dev);
void br_bridge_mtu_adjust(struct net_bridge *br);
void br_port_set_gso_limits(struct net_bridge *br);
bool br_port_flag_is_set(const struct net_device *dev, unsigned long flag);

/* br_fdb.cpp */
int br_fdb_cache_init(void);
void br_fdb_cache_fini(void);
int br_fdb_table_init(struct net_bridge *br);
void br_fdb_table_fini(struct net_bridge *br);
// Call it inside an RCU read section and do not keep the entry beyond it, as a removed entry is
// freed once the readers are done.
struct net_bridge_fdb_entry *br_fdb_lookup_rcu(struct net_bridge *br, const u8 *addr, u16 vid);
struct net_bridge_fdb_entry *br_fdb_lookup(struct net_bridge *br, const u8 *addr, u16 vid);
void br_fdb_learn(struct net_bridge *br, struct net_bridge_port *source, const u8 *addr, u16 vid,
		  unsigned long flags);
int br_fdb_local_add(struct net_bridge *br, struct net_bridge_port *p, const u8 *addr, u16 vid);
void br_fdb_local_remove(struct net_bridge *br, struct net_bridge_port *p, const u8 *addr, u16 vid);
void br_fdb_port_addr_changed(struct net_bridge_port *p, const u8 *newaddr);
void br_fdb_bridge_addr_changed(struct net_bridge *br, const u8 *newaddr);
void br_fdb_remove_port_entries(struct net_bridge *br, const struct net_bridge_port *p, u16 vid, bool all);
struct br_fdb_flush_desc {
	// Describes which entries to flush. `flags_mask` picks the entry flag bits that count and
	// `flags` gives their wanted values: mask 0x2 with flags 0 means entries that are not static.
	// Both hold masks, so the numbers of the FDB flag enum have to be shifted first.
	int port_ifindex;
	u16 vlan_id;
	unsigned long flags;
	unsigned long flags_mask;
};
void br_fdb_flush_matching(struct net_bridge *br, const struct br_fdb_flush_desc *desc);
void br_fdb_ageing_work(struct work_struct *work);
int br_fdb_static_to_filter(struct net_bridge *br, struct net_bridge_port *p);
void br_fdb_static_from_filter(struct net_bridge *br, struct net_bridge_port *p);
// `swdev_notify` has the same meaning as in `br_fdb_entry_notify()`: whether the switch drivers
// hear of the change too. A driver that reported the address itself does not need it echoed back.
int br_fdb_hw_learn_add(struct net_bridge *br, struct net_bridge_port *p, const u8 *addr, u16 vid, bool locked,
			bool swdev_notify);
int br_fdb_hw_learn_del(struct net_bridge *br, struct net_bridge_port *p, const u8 *addr, u16 vid,
			bool swdev_notify);
void br_fdb_set_offloaded(struct net_bridge *br, struct net_bridge_port *p, const u8 *addr, u16 vid,
			  bool offloaded);
struct net_device *br_fdb_find_port(const struct net_device *br_dev, const u8 *addr, u16 vid);
void br_fdb_clear_offload(const struct net_device *dev, u16 vid);
int br_fdb_entry_fill_msg(struct sk_buff *skb, const struct net_bridge *br, const struct net_bridge_fdb_entry *fdb,
			  u32 portid, u32 seq, int type, unsigned int flags);
void br_fdb_entry_notify(struct net_bridge *br, const struct net_bridge_fdb_entry *fdb, int type, bool swdev_notify);
// `skip` lets a caller fetch the table in portions, for example 100 records from 0 and then 100
// from 100. The table can change between two calls, so entries may be missed or seen twice.
int br_fdb_fill_records(struct net_bridge *br, void *buf, unsigned long maxnum, unsigned long skip);
bool br_fdb_expired(const struct net_bridge *br, const struct net_bridge_fdb_entry *fdb);

/* br_netfilter_route.cpp */
void br_netfilter_route_init(struct net_bridge *br);
void br_netfilter_route_fini(void);
extern struct dst_ops br_netfilter_route_ops;

/* br_stp_if.cpp, br_stp_timer.cpp */
void br_stp_bridge_up(struct net_bridge *br);
void br_stp_bridge_down(struct net_bridge *br);
void br_stp_port_init(struct net_bridge_port *p);
void br_stp_port_up(struct net_bridge_port *p);
void br_stp_port_down(struct net_bridge_port *p);
void br_stp_set_bridge_addr(struct net_bridge *br, const u8 *addr);
bool br_stp_pick_bridge_addr(struct net_bridge *br);
void br_stp_bridge_timers_init(struct net_bridge *br);
void br_stp_port_timers_init(struct net_bridge_port *p);
unsigned long br_get_ageing_time(const struct net_device *br_dev);
int br_stp_set_mode(struct net_bridge *br, unsigned long val, struct netlink_ext_ack *extack);
void br_stp_set_bridge_prio(struct net_bridge *br, u16 prio);
int br_stp_set_port_prio(struct net_bridge_port *p, unsigned long prio);
int br_stp_set_port_cost(struct net_bridge_port *p, unsigned long cost);
int br_stp_set_hello(struct net_bridge *br, unsigned long val);
int br_stp_set_maxage(struct net_bridge *br, unsigned long val);
int br_stp_set_fwd_delay(struct net_bridge *br, unsigned long val);
// Takes ticks and returns nothing, so it cannot refuse a value. Range checks belong in the caller,
// as with `br_stp_set_fwd_delay()`, which can return an error.
void br_stp_store_forward_delay(struct net_bridge *br, unsigned long ticks);
// Centiseconds here, but ticks in `br_set_ageing_offload()`. At 100 ticks per second the numbers
// are equal, 30000 in both for 300 seconds, so a missing conversion would not show until the tick
// rate changed.
int br_stp_set_ageing(struct net_bridge *br, unsigned long centisecs);
int br_set_ageing_offload(struct net_device *dev, unsigned long ticks);
ssize_t br_format_bridge_id(char *buf, const struct bridge_id *id);
u8 br_port_get_stp_state(const struct net_device *dev);
unsigned long br_stp_timer_remaining(const struct timer_list *timer);

/* What a configuration BPDU says, times in ticks. */
struct br_config_info {
	u8 topology_change : 1;
	u8 topology_change_ack : 1;
	// Root, path cost, sending bridge and port are compared in this order, and the lower value
	// wins at the first difference. A better root therefore beats any path cost.
	struct bridge_id root;
	u32 root_path_cost;
	struct bridge_id bridge_id;
	u16 port_id;
	// On the wire these times count in 1/256 second, so they have to be converted when sending and
	// receiving: a maximum age of 20 seconds is 2000 ticks here and 5120 in the message.
	int message_age;
	int max_age;
	int hello_time;
	int forward_delay;
};

/* br_stp.cpp: the protocol machine; callers hold the bridge's lock. */
extern const char *const br_port_state_names[];
void br_port_set_stp_state(struct net_bridge_port *p, u8 state);
bool br_stp_is_root(const struct net_bridge *br);
bool br_stp_is_designated(const struct net_bridge_port *p);
struct net_bridge_port *br_port_by_number(const struct net_bridge *br, u16 port_no);
void br_stp_make_designated(struct net_bridge_port *p);
// Chooses the root port and the designated ports. `br_stp_select_states()` then derives the port
// states from that choice, so it has to run afterwards; the other way round it would work on old
// roles.
void br_stp_update_config(struct net_bridge *br);
void br_stp_select_states(struct net_bridge *br);
void br_stp_become_root(struct net_bridge *br);
void br_stp_detect_tc(struct net_bridge *br);
void br_stp_generate_config(struct net_bridge *br);
void br_stp_send_config(struct net_bridge_port *p);
void br_stp_send_tcn(struct net_bridge *br);
// Changes more than the protocol's messages: `br_hold_time()` looks at `topology_change`, so FDB
// entries age by the shorter forward delay while it is set.
void br_stp_set_tc(struct net_bridge *br, int val);
void br_stp_port_to_forwarding(struct net_bridge_port *p);
void br_stp_config_received(struct net_bridge_port *p, const struct br_config_info *bpdu);
void br_stp_tcn_received(struct net_bridge_port *p);

/* br_stp_bpdu.cpp */
struct stp_proto;
void br_bpdu_send_config(struct net_bridge_port *p, const struct br_config_info *bpdu);
void br_bpdu_send_tcn(struct net_bridge_port *p);
void br_bpdu_rcv(const struct stp_proto *proto, struct sk_buff *skb, struct net_device *dev);

/* br_mst.cpp */
int br_mst_set_state(struct net_bridge_port *p, u16 msti, u8 state, struct netlink_ext_ack *extack);

static inline bool br_mst_is_enabled(const struct net_bridge *br)
{
	// The global flag is a cheap first test for systems where no bridge uses multiple spanning
	// trees. It says nothing about this bridge, so the option bit has to be tested as well.
	return READ_ONCE(br_mst_used) && br_opt_get(br, BR_OPTION_MST_ENABLED);
}

/* br_input.cpp */
rx_handler_func_t *br_rx_handler_select(const struct net_device *dev);
// Gets the address of the frame pointer because the handler may have to replace the frame. The
// caller must go on with `*pskb` and not with its old copy.
int br_rx_handler(struct sk_buff **pskb);
int br_rx_handler_passthrough(struct sk_buff **pskb);
// Has the signature that `br_nf_run()` expects of its continuation, as do
// `br_link_local_finish()`, `br_forward_finish()` and `br_dev_queue_push_xmit()`. Hooks may drop
// or keep a frame, in which case the continuation does not run, so work that must happen for every
// frame cannot go there.
int br_handle_frame_finish(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int br_deliver_local(struct sk_buff *skb, bool promisc);
int br_link_local_finish(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
/* Runs a bridge hook point and, when every hook accepts, its continuation. */
int br_nf_run(unsigned int hook, struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
	      struct net_device *in, struct net_device *out,
	      int (*okfn)(struct net_namespace *, struct sock *, struct sk_buff *));
void br_drop_fake_rtable(struct sk_buff *skb);

/* br_forward.cpp */
void br_forward(const struct net_bridge_port *to, struct sk_buff *skb, bool local_rcv, bool local_orig);
void br_flood_ports(struct net_bridge *br, struct sk_buff *skb, enum br_pkt_type pkt_type, bool local_rcv,
		    bool local_orig, u16 vid);
void br_mdb_flood(struct net_bridge_mdb_entry *mdst, struct sk_buff *skb, void *brmctx, bool local_rcv,
		  bool local_orig);
bool br_port_may_send(const struct net_bridge_port *p, const struct sk_buff *skb);
int br_forward_finish(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int br_dev_queue_push_xmit(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);

/* br_multicast.cpp */
void br_multicast_init(struct net_bridge *br);
int br_multicast_init_stats(struct net_bridge *br);
void br_multicast_uninit_stats(struct net_bridge *br);
void br_multicast_dev_del(struct net_bridge *br);
int br_mdb_hash_init(struct net_bridge *br);
void br_mdb_hash_fini(struct net_bridge *br);
void br_multicast_open(struct net_bridge *br);
void br_multicast_stop(struct net_bridge *br);
void br_multicast_join_snoopers(struct net_bridge *br);
void br_multicast_leave_snoopers(struct net_bridge *br);
int br_multicast_add_port(struct net_bridge_port *p);
void br_multicast_del_port(struct net_bridge_port *p);
void br_multicast_disable_port(struct net_bridge_port *p);
void br_multicast_enable_port(struct net_bridge_port *p);
// The contexts are passed by address so that a VLAN's own contexts can be put in place of the
// bridge's and the port's. Later steps must use the contexts as they are after this call. They
// travel as void pointers, so the compiler will not notice if the two are swapped.
int br_multicast_rcv(void **brmctx, void **pmctx, void *vlan, struct sk_buff *skb, u16 vid);
struct net_bridge_mdb_entry *br_mdb_entry_skb_get(void *brmctx, struct sk_buff *skb, u16 vid);
bool br_multicast_querier_exists(void *brmctx, const struct ethhdr *eth, const struct net_bridge_mdb_entry *mdb);
/* Whether the bridge itself is a multicast router for the frame's protocol. */
bool br_multicast_is_router(void *brmctx, const struct sk_buff *skb);
bool br_mdb_host_joined(const struct net_bridge_mdb_entry *mdst);
void br_multicast_count(struct net_bridge *br, const struct net_bridge_port *p, const struct sk_buff *skb, u8 type,
			bool tx);
int br_multicast_toggle_vlan_snooping(struct net_bridge *br, bool on, struct netlink_ext_ack *extack);
/*
 * The receivers of a group frame: members and router ports merged in
 * descending port-record order, each port once. A step with a member
 * address is a unicast copy to that member.
 */
struct br_mdb_walk {
	// Two cursors, one into the group's members and one into the router ports. With members on
	// ports at 0x300 and 0x100 and routers at 0x300 and 0x200 the walk yields 0x300, 0x200, 0x100.
	// The port on both lists comes once because both cursors move past it together, which works
	// only while both lists are sorted.
	void *pg;
	void *rp;
	bool filter_include;
};
struct br_mdb_walk_step {
	struct net_bridge_port *port;
	// A pointer and not a copy, so the step must be used up before the record behind it can go
	// away. Null means that the frame goes out as it is.
	const u8 *unicast_member;
};
void br_mdb_walk_start(struct br_mdb_walk *w, struct net_bridge_mdb_entry *mdst, void *brmctx,
		       const struct sk_buff *skb);
// Returns false when there is no further receiver, and `step` is then not to be used. Call
// `br_mdb_walk_start()` first, as it sets the cursors.
bool br_mdb_walk_next(struct br_mdb_walk *w, struct br_mdb_walk_step *step);

/* br_vlan.cpp */
int br_vlan_bridge_init(struct net_bridge *br);
void br_vlan_bridge_flush(struct net_bridge *br);
int br_vlan_port_init(struct net_bridge_port *p, struct netlink_ext_ack *extack);
void br_vlan_port_flush(struct net_bridge_port *p);
bool br_vlan_ingress_check(const struct net_bridge *br, struct net_bridge_vlan_group *vg, struct sk_buff *skb,
			   u16 *vid, u8 *state, void **vlan);
int br_vlan_path_pvid(const struct net_bridge *br, struct net_device_path_ctx *ctx, struct net_device_path *path);
int br_vlan_path_mode(const struct net_bridge *br, const struct net_bridge_port *dst, struct net_device_path *path);
bool br_vlan_port_has_vid(const struct net_bridge_port *p, u16 vid);
bool br_vlan_bridge_vid_usable(const struct net_bridge *br, u16 vid);
bool br_vlan_egress_allowed(const struct net_bridge_vlan_group *vg, const struct sk_buff *skb);
// Returns the frame to go on with, which need not be the one passed in. The caller must drop its
// old pointer and cope with getting none.
struct sk_buff *br_vlan_egress_apply(const struct net_bridge *br, const struct net_bridge_port *p,
				     struct net_bridge_vlan_group *vg, struct sk_buff *skb);
bool br_vlan_learn_allowed(const struct net_bridge *br, struct net_bridge_vlan_group *vg, const struct sk_buff *skb,
			   u16 *vid);
int br_vlan_on_bridge_event(struct net_device *dev, unsigned long event, void *ptr);
void br_vlan_on_port_event(struct net_bridge_port *p, unsigned long event);
bool br_vlan_any_port_has_vlans(const struct net_bridge *br);
void br_vlan_tunnel_ingress(const struct net_bridge_port *p, struct sk_buff *skb);
/* The entry of vid in a group's table; br_vlan_find also takes a null group (no entry). */
struct net_bridge_vlan *br_vlan_lookup_vid(struct rhashtable *tbl, u16 vid);
struct net_bridge_vlan *br_vlan_find(struct net_bridge_vlan_group *vg, u16 vid);
// `changed` is separate from the return value: adding a VLAN that is already there with the same
// flags succeeds without changing anything, and then there is nothing to announce.
int br_vlan_bridge_add(struct net_bridge *br, u16 vid, u16 flags, bool *changed, struct netlink_ext_ack *extack);
int br_vlan_port_add(struct net_bridge_port *p, u16 vid, u16 flags, bool *changed, struct netlink_ext_ack *extack);
int br_vlan_bridge_del(struct net_bridge *br, u16 vid);
int br_vlan_port_del(struct net_bridge_port *p, u16 vid);
// With `commit` false it only tells whether the flags would change. That lets a caller find out
// first, do what can fail, and apply the flags last.
bool br_vlan_apply_flags(struct net_bridge_vlan *v, u16 flags, bool commit);
void br_vlan_set_state(struct net_bridge_vlan *v, u8 state);
bool br_vlan_state_allowed(u8 state, bool learn_allow);
void br_vlan_stats_sum(const struct net_bridge_vlan *v, struct br_vlan_stats *out);
int br_vlan_proto_set(struct net_bridge *br, __be16 proto, struct netlink_ext_ack *extack);
int br_vlan_default_pvid_apply(struct net_bridge *br, u16 pvid, struct netlink_ext_ack *extack);
void br_vlan_update_group_addr(struct net_bridge *br);
int br_vlan_get_pvid(const struct net_device *dev, u16 *p_pvid);
int br_vlan_get_proto(const struct net_device *dev, u16 *p_proto);
// The plain variants rely on RTNL, the `_rcu` ones on an RCU read section. Both kinds copy the
// result out through the pointer, so no reference to a VLAN entry leaves the lock.
int br_vlan_get_pvid_rcu(const struct net_device *dev, u16 *p_pvid);
int br_vlan_get_info(const struct net_device *dev, u16 vid, struct bridge_vid_info *p_vinfo);
int br_vlan_get_info_rcu(const struct net_device *dev, u16 vid, struct bridge_vid_info *p_vinfo);
static inline bool br_vlan_is_master(const struct net_bridge_vlan *v) { return v->flags & VLINFO_MASTER; }
static inline bool br_vlan_is_brentry(const struct net_bridge_vlan *v) { return v->flags & VLINFO_BRENTRY; }
// Port entries always filter; a bridge entry only while it is a member.
static inline bool br_vlan_should_use(const struct net_bridge_vlan *v)
{
	// A port entry passes by the first test. A bridge entry without `VLINFO_BRENTRY` fails both:
	// it still exists because port entries point at it through `master`, but the bridge itself is
	// no member and must not use it.
	return !br_vlan_is_master(v) || br_vlan_is_brentry(v);
}
/* br_mst.cpp: the spanning-tree state a new VLAN entry starts in. */
void br_mst_init_vlan_state(struct net_bridge_vlan *v);
/* br_switchdev.cpp: VLAN objects offered to drivers. */
int br_switchdev_port_vlan_add(struct net_device *dev, u16 vid, u16 flags, bool changed,
			       struct netlink_ext_ack *extack);
int br_switchdev_port_vlan_del(struct net_device *dev, u16 vid);
int br_mst_set_enabled(struct net_bridge *br, bool on, struct netlink_ext_ack *extack);

/* br_neigh_suppress.cpp */
void br_arp_proxy_suppress(struct sk_buff *skb, struct net_bridge *br, u16 vid, struct net_bridge_port *p);
void br_nd_suppress(struct sk_buff *skb, struct net_bridge *br, u16 vid, struct net_bridge_port *p, void *msg);
// The result may lie in `buf` instead of in the frame, so `buf` has to stay in scope until
// `br_nd_suppress()` is done with the message.
void *br_nd_message(struct sk_buff *skb, u8 *buf);
void br_neigh_suppress_recompute(struct net_bridge *br);
bool br_neigh_suppress_on(const struct net_bridge_port *p, u16 vid);

/* br_sysfs_if.cpp, br_sysfs_br.cpp */
int br_sysfs_port_add(struct net_bridge_port *p);
int br_sysfs_port_rename(struct net_bridge_port *p);
int br_sysfs_addbr(struct net_device *dev);
void br_sysfs_bridge_del(struct net_device *dev);

/* br_netlink.cpp */
void br_link_notify(int event, struct net_bridge *br, struct net_bridge_port *port);
void br_link_notify_filtered(int event, struct net_bridge *br, struct net_bridge_port *port, u32 filter);
struct nlattr;
int br_port_fill_attrs(struct sk_buff *skb, const struct net_bridge_port *p);
int br_port_apply_attrs(struct net_bridge_port *p, struct nlattr *tb[], struct netlink_ext_ack *extack);
int br_port_state_set(struct net_bridge_port *p, u8 state);
int br_link_fill(struct sk_buff *skb, const struct net_bridge_port *port, u32 pid, u32 seq, int event,
		 unsigned int flags, u32 filter_mask, const struct net_device *dev);
int br_link_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u32 filter_mask, int nlflags);
int br_link_setlink(struct net_device *dev, struct nlmsghdr *nlh, u16 flags, struct netlink_ext_ack *extack);
int br_link_dellink(struct net_device *dev, struct nlmsghdr *nlh, u16 flags);
// Used to size a message before it is filled. It has to cover whatever the fill side writes for
// the same `filter_mask`, or the message runs out of room.
size_t br_link_af_size(const struct net_device *dev, u32 filter_mask);
int br_netlink_init(void);
void br_netlink_fini(void);

/* br.cpp */
struct br_boolopt_multi {
	// `optmask` names the options to touch and `optval` their new values. Mask 0x3 with value 0x1
	// turns option 0 on and option 1 off and leaves the others as they are.
	u32 optval;
	u32 optmask;
};
bool br_boolopt_read(const struct net_bridge *br, unsigned int opt);
// `opt` is a plain number and not an `enum net_bridge_opts`. The two numberings must not be mixed;
// `br_option_change()` is the call that takes the enum.
int br_boolopt_set(struct net_bridge *br, unsigned int opt, bool on, struct netlink_ext_ack *extack);
int br_boolopt_multi_set(struct net_bridge *br, const struct br_boolopt_multi *bm, struct netlink_ext_ack *extack);
void br_boolopt_multi_read(const struct net_bridge *br, struct br_boolopt_multi *bm);
void br_option_change(struct net_bridge *br, enum net_bridge_opts bit, bool on);
struct notifier_block;
int br_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr);
int br_switchdev_fdb_event(struct notifier_block *nb, unsigned long event, void *ptr);
int br_switchdev_port_event(struct notifier_block *nb, unsigned long event, void *ptr);
void br_netns_exit(struct list_head *net_list);
int br_module_init(void);
extern int br_module_init_fail_at;

/* br_stp_bpdu.cpp */
struct stp_proto;
void br_bpdu_rcv(const struct stp_proto *proto, struct sk_buff *skb, struct net_device *dev);

/* br_ioctl.cpp */
int br_ioctl_stub(struct net_namespace *net, struct net_bridge *br, unsigned int cmd, struct ifreq *ifr,
		  void __user *uarg);

/* br_switchdev.cpp */
void br_switchdev_fdb_notify(struct net_bridge *br, const struct net_bridge_fdb_entry *fdb, int type);
// The marks are kept in the control block: the domain the frame came from in `in_hw_domain`, the
// domains already served in `done_hw_domains`. The source has to be marked before
// `br_switchdev_allowed_egress()` is asked about a port, or a frame the switch has already
// forwarded is sent a second time.
void br_switchdev_frame_mark_source(const struct net_bridge_port *p, struct sk_buff *skb);
void br_switchdev_frame_unmark(struct sk_buff *skb);
bool br_switchdev_allowed_egress(const struct net_bridge_port *p, const struct sk_buff *skb);
void br_switchdev_mark_tx_fwd_offload(const struct net_bridge_port *p, struct sk_buff *skb);
void br_switchdev_mark_tx_fwd_to_hwdom(const struct net_bridge_port *p, struct sk_buff *skb);
void br_switchdev_set_fwd_mark(struct sk_buff *skb);
int br_switchdev_port_offload(struct net_bridge_port *p, struct net_device *dev, const void *ctx,
			      struct notifier_block *atomic_nb, struct notifier_block *blocking_nb, bool tx_fwd_offload,
			      struct netlink_ext_ack *extack);
// Undoes one `br_switchdev_port_offload()` and needs the same `ctx` and notifier blocks, as these
// are what ties the call to the driver's earlier request.
void br_switchdev_port_unoffload(struct net_bridge_port *p, const void *ctx, struct notifier_block *atomic_nb,
				 struct notifier_block *blocking_nb);
// Brings a driver that joins late up to date with what the bridge already holds. The events go to
// the notifier blocks given here, so other listeners do not get them again.
int br_switchdev_port_replay(struct net_bridge_port *p, struct net_device *dev, const void *ctx,
			     struct notifier_block *atomic_nb, struct notifier_block *blocking_nb,
			     struct netlink_ext_ack *extack);
bool br_switchdev_uses_tx_fwd_offload(const struct sk_buff *skb);
/* Ports that ask the switch to forward for them: the frame-path marks apply only while there is one. */
extern atomic_t br_switchdev_tx_fwd_offload_count;

/* br_fdb.cpp: the bridge device's neighbour operations. */
struct neigh_msghdr;
struct netlink_callback;
int br_fdb_netlink_add(struct neigh_msghdr *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
		       u16 vid, u16 nlh_flags, struct netlink_ext_ack *extack);
int br_fdb_netlink_delete(struct neigh_msghdr *ndm, struct nlattr *tb[], struct net_device *dev,
			  const unsigned char *addr, u16 vid, struct netlink_ext_ack *extack);
int br_fdb_bulk_delete(struct neigh_msghdr *ndm, struct nlattr *tb[], struct net_device *dev, u16 vid,
		       struct netlink_ext_ack *extack);
// `idx` is read and advanced, so a dump that does not fit in one message can resume where it
// stopped.
int br_fdb_netlink_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
			struct net_device *filter_dev, int *idx);
int br_fdb_netlink_get(struct sk_buff *skb, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
		       u16 vid, u32 portid, u32 seq, struct netlink_ext_ack *extack);
unsigned long br_fdb_ndm_flags_to_flags(u8 ndm_flags);

/* The path data a bridge step writes: VLAN mode (0 keep, 1 tag, 2 untag, 3 untag in hardware), id, protocol. */
struct br_path_data {
	u8 vlan_mode;
	// Makes the gap before the 16-bit `vlan_id` explicit. The record is 6 bytes long.
	u8 pad;
	u16 vlan_id;
	__be16 vlan_proto;
};
static_assert(sizeof(struct br_path_data) <= sizeof(((struct net_device_path *)nullptr)->data));
// The record lies directly over the step's `data` bytes, and the assert above makes sure that it
// fits. What is read means something only if a bridge step wrote it.
static inline struct br_path_data *br_path(struct net_device_path *path) { return (struct br_path_data *)path->data; }
enum {
	BR_PATH_VLAN_KEEP = 0,
	BR_PATH_VLAN_TAG = 1,
	BR_PATH_VLAN_UNTAG = 2,
	BR_PATH_VLAN_UNTAG_HW = 3,
};

/* br_mdb.cpp: the multicast database tables. */
extern const struct rhashtable_params br_mdb_rht_params;
extern const struct rhashtable_params br_sg_port_rht_params;
struct net_bridge_mdb_entry *br_mdb_ip_get(struct net_bridge *br, const struct br_ip *dst);
struct net_bridge_port_group *br_sg_port_find(struct net_bridge *br, const struct net_bridge_port_group_sg_key *sg_p);
/* Membership and router-port announcements to user space. */
void br_mdb_notify(struct net_device *dev, struct net_bridge_mdb_entry *mp, struct net_bridge_port_group *pg,
		   int type);
void br_rtr_notify(struct net_device *dev, struct net_bridge_mcast_port *pmctx, int type);

/* br_multicast.cpp: the database operations, under multicast_lock. */
struct net_bridge_mdb_entry *br_multicast_new_group(struct net_bridge *br, const struct br_ip *group);
// The new record is placed before `next`, so the caller must already have found the position that
// keeps the chain in descending port order. A wrong position would make the flooding walk send
// twice or leave out a port.
struct net_bridge_port_group *br_multicast_new_port_group(struct net_bridge_port *port, const struct br_ip *group,
							  struct net_bridge_port_group *next, unsigned char flags,
							  const unsigned char *src, u8 filter_mode, u8 rt_protocol,
							  struct netlink_ext_ack *extack);
struct net_bridge_port_group *br_multicast_add_group(struct net_bridge_mcast *brmctx,
						     struct net_bridge_mcast_port *pmctx, const struct br_ip *group,
						     const unsigned char *src, u8 filter_mode, bool igmpv2_mldv1,
						     bool blocked);
void br_multicast_host_join(const struct net_bridge_mcast *brmctx, struct net_bridge_mdb_entry *mp, bool notify);
void br_multicast_host_leave(struct net_bridge_mdb_entry *mp, bool notify);
// `pp` is the address of the link that points at `pg`: either `&mp->ports` or the `next` of the
// record before it. Afterwards `*pp` is already the following record, so a loop must not advance
// again after a deletion. `br_multicast_find_del_pg()` serves callers that do not have the link.
void br_multicast_del_pg(struct net_bridge_mdb_entry *mp, struct net_bridge_port_group *pg,
			 struct net_bridge_port_group **pp);
void br_multicast_find_del_pg(struct net_bridge *br, struct net_bridge_port_group *pg);
void br_multicast_del_mdb_entry(struct net_bridge_mdb_entry *mp);
void br_multicast_del_port_group(struct net_bridge_port_group *p);
// Once 32 sources are present, the `PG_SRC_ENT_LIMIT`, no further one is added, so a caller must
// be ready for a missing result.
struct net_bridge_group_src *br_multicast_new_group_src(struct net_bridge_port_group *pg, struct br_ip *src_ip);
struct net_bridge_group_src *br_multicast_find_group_src(struct net_bridge_port_group *pg, struct br_ip *ip);
void br_multicast_del_group_src(struct net_bridge_group_src *src, bool fastleave);
void br_multicast_fwd_src_handle(struct net_bridge_group_src *src);
void br_multicast_star_g_handle_mode(struct net_bridge_port_group *pg, u8 filter_mode);
void br_multicast_sg_add_exclude_ports(struct net_bridge_mdb_entry *star_mp, struct net_bridge_port_group *sg);
void br_multicast_port_ngroups_dec(struct net_bridge_port *port, u16 vid);
u32 br_multicast_ngroups_get(const struct net_bridge_mcast_port *pmctx);
void br_multicast_ngroups_set_max(struct net_bridge_mcast_port *pmctx, u32 max);
u32 br_multicast_ngroups_get_max(const struct net_bridge_mcast_port *pmctx);
void br_multicast_gc_work(struct work_struct *work);
bool br_multicast_is_star_g(const struct br_ip *ip);
bool br_multicast_ctx_should_use(const struct net_bridge_mcast *brmctx, const struct net_bridge_mcast_port *pmctx);
/* Contexts, settings and the protocol side. */
void br_multicast_ctx_init(struct net_bridge *br, struct net_bridge_vlan *vlan, struct net_bridge_mcast *brmctx);
void br_multicast_ctx_deinit(struct net_bridge_mcast *brmctx);
void br_multicast_port_ctx_init(struct net_bridge_port *port, struct net_bridge_vlan *vlan,
				struct net_bridge_mcast_port *pmctx);
void br_multicast_port_ctx_deinit(struct net_bridge_mcast_port *pmctx);
void br_multicast_update_vlan_mcast_ctx(struct net_bridge_vlan *v, u8 state);
/* Stops every timer of a VLAN entry's context and drops its memberships before the entry is freed. */
void br_multicast_vlan_ctx_fini(struct net_bridge_vlan *v);
bool br_multicast_toggle_global_vlan(struct net_bridge_vlan *vlan, bool on);
/* Switches snooping in one VLAN entry; a no-op unless per-VLAN snooping may run there. */
void br_multicast_toggle_one_vlan(struct net_bridge_vlan *vlan, bool on);
int br_multicast_set_vlan_router(struct net_bridge_vlan *v, u8 mcast_router);
int br_multicast_set_ctx_router(struct net_bridge_mcast *brmctx, unsigned long val);
int br_multicast_set_port_ctx_router(struct net_bridge_mcast_port *pmctx, unsigned long val);
int br_multicast_set_ctx_querier(struct net_bridge_mcast *brmctx, unsigned long val);
// `other_query` and `own_query` must belong to the address family of `group`. Both families use
// the same types, so the compiler does not notice when an IPv4 group is given IPv6 state.
void br_multicast_leave_group(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
			      struct br_ip *group, struct bridge_mcast_other_query *other_query,
			      struct bridge_mcast_own_query *own_query, const unsigned char *src);
void __br_multicast_send_query(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
			       struct net_bridge_port_group *pg, struct br_ip *ip_dst, struct br_ip *group,
			       bool with_srcs, u8 sflag, bool *need_rexmit);
// `own_query` is the only argument that differs between IPv4 and IPv6. It has to be the address of
// the context's own member, not of a copy.
void br_multicast_send_query(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
			     struct bridge_mcast_own_query *own_query);
void br_multicast_start_querier(struct net_bridge_mcast *brmctx, struct bridge_mcast_own_query *query);
void br_multicast_err_count(const struct net_bridge *br, const struct net_bridge_port *p, __be16 proto);
void br_multicast_get_stats(const struct net_bridge *br, const struct net_bridge_port *p,
			    struct br_mcast_stats *dest);
size_t br_multicast_querier_state_size(void);
// `br_multicast_querier_state_size()` has to reserve room for what is written here, so a new
// attribute must be added to both.
int br_multicast_dump_querier_state(struct sk_buff *skb, const struct net_bridge_mcast *brmctx, int nest_attr);
/* Exported queries for other kernel code. */
bool br_multicast_enabled(const struct net_device *dev);
bool br_multicast_router(const struct net_device *dev);
bool br_multicast_has_querier_anywhere(struct net_device *dev, int proto);
bool br_multicast_has_querier_adjacent(struct net_device *dev, int proto);
bool br_multicast_has_router_adjacent(struct net_device *dev, int proto);
struct br_ip_list {
	struct list_head list;
	struct br_ip addr;
};
// The list head is the caller's, and the `br_ip_list` records put on it stay after the call, so
// the caller has to free them.
int br_multicast_list_adjacent(struct net_device *dev, struct list_head *br_ip_list);
/* The source-filter rules of an IGMPv3/MLDv2 record: whether the port group changed. */
bool br_multicast_apply_record(struct net_bridge_mcast *brmctx, struct net_bridge_mcast_port *pmctx,
			       struct net_bridge_port_group *pg, void *h_addr, void *srcs, u32 nsrcs, size_t addr_size,
			       int grec_type);
/* Puts a record on the bridge's gc list; the gc work runs its destroy function. */
void br_multicast_queue_gc(struct net_bridge *br, struct net_bridge_mcast_gc *gc);
/* br_multicast_eht.cpp: host tracking on fast-leave ports, under multicast_lock. */
bool br_multicast_eht_handle(const struct net_bridge_mcast *brmctx, struct net_bridge_port_group *pg, void *h_addr,
			     void *srcs, u32 nsrcs, size_t addr_size, int grec_type);
void br_multicast_eht_clean_sets(struct net_bridge_port_group *pg);
int br_multicast_eht_set_hosts_limit(struct net_bridge_port *p, u32 eht_hosts_limit);
/* br_mdb.cpp: the bridge device's database requests and the router-port nest. */
int br_mdb_add(struct net_device *dev, struct nlattr *tb[], u16 nlmsg_flags, struct netlink_ext_ack *extack);
int br_mdb_del(struct net_device *dev, struct nlattr *tb[], struct netlink_ext_ack *extack);
int br_mdb_dump(struct net_device *dev, struct sk_buff *skb, struct netlink_callback *cb);
/* br_switchdev.cpp: a membership change for the offloading drivers. */
void br_switchdev_mdb_notify(struct net_device *dev, struct net_bridge_mdb_entry *mp, struct net_bridge_port_group *pg,
			     int type);
/* ---- VLAN messages, tunnel mapping and per-instance trees ---- */

struct nlattr;
struct nlmsghdr;
struct netlink_callback;

/* A tunnel metadata record that belongs to a bridge mapping. */
#ifndef IP_TUNNEL_INFO_BRIDGE
#define IP_TUNNEL_INFO_BRIDGE 0x04
#endif

// Accepts 1 to 4094. Id 0 stands for no VLAN and 4095 is reserved by the VLAN standard, and as
// `vid` has 16 bits the upper bound also rejects everything above.
static inline bool br_vlan_valid_id(u16 vid) { return vid > 0 && vid < 4095; }

/* br_vlan_options.cpp */
int br_vlan_rtnl_init(void);
void br_vlan_rtnl_uninit(void);
int br_vlan_rtm_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int br_vlan_rtm_dump_all(struct sk_buff *skb, struct netlink_callback *cb);
/* Announces vid (to vid_range when above it) on the VLAN group; type 112 or 113. */
void br_vlan_notify_change(const struct net_bridge *br, const struct net_bridge_port *p, u16 vid, u16 vid_range,
			   int cmd);
// Decides whether `v` can extend a range that ends at `range_end`. VLANs 10, 11 and 12 with equal
// settings become one entry 10 to 12, while a difference at 12 ends the range at 11. An option
// that is reported must also be compared in `br_vlan_options_equal()`, or the range would hide it.
bool br_vlan_range_joinable(const struct net_bridge_vlan *v, const struct net_bridge_vlan *range_end);
bool br_vlan_options_equal(const struct net_bridge_vlan *v, const struct net_bridge_vlan *range_end);
bool br_vlan_global_joinable(const struct net_bridge_vlan *v, const struct net_bridge_vlan *range_end);
int br_vlan_options_apply(struct net_bridge *br, struct net_bridge_port *p, struct net_bridge_vlan *range_start,
			  struct net_bridge_vlan *range_end, struct nlattr **tb, struct netlink_ext_ack *extack);
int br_vlan_global_options(struct net_device *dev, const struct nlattr *attr, int cmd,
			   struct netlink_ext_ack *extack);
void br_vlan_global_notify(const struct net_bridge *br, u16 vid, u16 vid_range);
// False means that the message had no room for the entry. The caller then has to end the message
// there and take the entry up again in the next one.
bool br_vlan_entry_put(struct sk_buff *skb, u16 vid, u16 vid_range, const struct net_bridge_vlan *v,
		       const struct net_bridge_port *p, u16 flags, bool dump_stats);
bool br_vlan_global_put(struct sk_buff *skb, u16 vid, u16 vid_range, const struct net_bridge_vlan *v);
size_t br_vlan_options_size(void);

/* br_netlink.cpp: one VLAN of a link or VLAN request, and the ranges of them. */
int br_vlan_request_apply(struct net_bridge *br, struct net_bridge_port *p, int cmd, struct bridge_vid_info *vinfo,
			  bool *changed, struct netlink_ext_ack *extack);
/* *open_start is the begin of an open range (null: none); it must stay valid until the range end. */
int br_vlan_request_range(struct net_bridge *br, struct net_bridge_port *p, int cmd, struct bridge_vid_info *vinfo,
			  struct bridge_vid_info **open_start, bool *changed, struct netlink_ext_ack *extack);

/* br_vlan_tunnel.cpp */
struct br_vlan_tunnel_req {
	u32 tunid;
	u16 vid;
	u16 flags;
};
int br_vlan_tunnel_table_init(struct net_bridge_vlan_group *vg);
void br_vlan_tunnel_table_destroy(struct net_bridge_vlan_group *vg);
int br_vlan_tunnel_add(struct net_bridge_port *p, u16 vid, u32 tun_id);
int br_vlan_tunnel_del(struct net_bridge_port *p, u16 vid);
void br_vlan_tunnel_flush(struct net_bridge_port *p);
// Takes the entry out of `tunnel_table`. It has to happen before the entry is freed, because
// `tunnel_node` lies inside it and the table would keep a pointer to freed memory.
void br_vlan_tunnel_unmap(struct net_bridge_vlan_group *vg, struct net_bridge_vlan *v);
int br_vlan_tunnel_egress(struct sk_buff *skb, struct net_bridge_vlan *v);
int br_vlan_tunnel_request(struct net_bridge_port *p, int cmd, u16 vid, u32 tun_id, bool *changed);
int br_vlan_tunnel_parse(const struct nlattr *attr, struct br_vlan_tunnel_req *req);
// `last` is the caller's and carries the begin of a range until its end arrives in `curr`. It has
// to live across all items of one request and be cleared before the first.
int br_vlan_tunnel_process(struct net_bridge *br, struct net_bridge_port *p, int cmd,
			   struct br_vlan_tunnel_req *curr, struct br_vlan_tunnel_req *last, bool *changed);
size_t br_vlan_tunnel_list_size(const struct net_bridge_vlan_group *vg);
int br_vlan_tunnel_list_put(struct sk_buff *skb, const struct net_bridge_vlan_group *vg);
bool br_vlan_tunnel_consecutive(const struct net_bridge_vlan *v, const struct net_bridge_vlan *prev);

/* br_mst.cpp */
bool br_mst_enabled(const struct net_device *dev);
int br_mst_get_state(const struct net_device *dev, u16 msti, u8 *state);
// `vids` is a bitmap indexed by VLAN id, so the caller has to supply 4096 bits, which is 128 words
// of 32 bits.
int br_mst_get_info(const struct net_device *dev, u16 msti, unsigned long *vids);
int br_mst_set_vlan_instance(struct net_bridge_vlan *mv, u16 msti);
int br_mst_process(struct net_bridge_port *p, const struct nlattr *mst_attr, struct netlink_ext_ack *extack);
// Pairs with `br_mst_info_put()`: both have to count the same instances of `vg`, or the nest does
// not fit in the message sized for it.
size_t br_mst_info_size(const struct net_bridge_vlan_group *vg);
int br_mst_info_put(struct sk_buff *skb, const struct net_bridge_vlan_group *vg);
