/*
 * Neighbour entries and tables as user space sees them: the reachability
 * state bits, the entry flags, and the records and attributes of the
 * neighbour and table messages of routing netlink.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

/* Reachability states; in practice one bit at a time, 0 for none. */
#define NUD_NONE 0x00
#define NUD_INCOMPLETE 0x01
#define NUD_REACHABLE 0x02
#define NUD_STALE 0x04
#define NUD_DELAY 0x08
#define NUD_PROBE 0x10
#define NUD_FAILED 0x20
#define NUD_NOARP 0x40
#define NUD_PERMANENT 0x80

/* Entry flags (the message's flags byte). */
#define NTF_USE 0x01
#define NTF_SELF 0x02
#define NTF_MASTER 0x04
#define NTF_PROXY 0x08
#define NTF_EXT_LEARNED 0x10
#define NTF_OFFLOADED 0x20
#define NTF_STICKY 0x40
#define NTF_ROUTER 0x80

/* Extended entry flags. */
#define NTF_EXT_MANAGED 0x00000001

/* The header of a neighbour message (12 bytes). */
struct neigh_msghdr {
	u8 ndm_family;
	u8 ndm_pad1;
	u16 ndm_pad2;
	s32 ndm_ifindex;
	u16 ndm_state;
	u8 ndm_flags;
	u8 ndm_type;
};
static_assert(sizeof(struct neigh_msghdr) == 12 && offsetof(struct neigh_msghdr, ndm_state) == 8 &&
	      offsetof(struct neigh_msghdr, ndm_type) == 11);

/* Neighbour message attributes. */
enum {
	NA_UNSPEC,
	NA_DST,
	NA_LLADDR,
	NA_CACHEINFO,
	NA_PROBES,
	NA_VLAN,
	NA_PORT,
	NA_VNI,
	NA_IFINDEX,
	NA_MASTER,
	NA_LINK_NETNSID,
	NA_SRC_VNI,
	NA_PROTOCOL,
	NA_NH_ID,
	NA_FDB_EXT_ATTRS,
	NA_FLAGS_EXT,
	NA_STATE_MASK,
	NA_FLAGS_MASK,
	NA_MAX = NA_FLAGS_MASK,
};
static_assert(NA_MAX == 17);

/* Ages of an entry's times in 1/100 s, and its references besides the caller's. */
struct neigh_cacheinfo {
	u32 ndm_confirmed;
	u32 ndm_used;
	u32 ndm_updated;
	u32 ndm_refcnt;
};
static_assert(sizeof(struct neigh_cacheinfo) == 16);

/* The header of a table message (4 bytes). */
struct neigh_table_msghdr {
	u8 ndtm_family;
	u8 ndtm_pad1;
	u16 ndtm_pad2;
};
static_assert(sizeof(struct neigh_table_msghdr) == 4);

struct neigh_table_config {
	u16 ndtc_key_len;
	u16 ndtc_entry_size;
	u32 ndtc_entries;
	u32 ndtc_last_flush;
	u32 ndtc_last_rand;
	u32 ndtc_hash_rnd;
	u32 ndtc_hash_mask;
	u32 ndtc_hash_chain_gc;
	u32 ndtc_proxy_qlen;
};
static_assert(sizeof(struct neigh_table_config) == 32);

/* A table's counters summed over processors (the unresolved discards are not reported). */
struct neigh_table_stats {
	u64 ndts_allocs;
	u64 ndts_destroys;
	u64 ndts_hash_grows;
	u64 ndts_res_failed;
	u64 ndts_lookups;
	u64 ndts_hits;
	u64 ndts_rcv_probes_mcast;
	u64 ndts_rcv_probes_ucast;
	u64 ndts_periodic_gc_runs;
	u64 ndts_forced_gc_runs;
	u64 ndts_table_fulls;
};
static_assert(sizeof(struct neigh_table_stats) == 88);

/* Table attributes. */
enum {
	NTA_UNSPEC,
	NTA_NAME,
	NTA_THRESH1,
	NTA_THRESH2,
	NTA_THRESH3,
	NTA_CONFIG,
	NTA_PARMS,
	NTA_STATS,
	NTA_GC_INTERVAL,
	NTA_PAD,
	NTA_MAX = NTA_PAD,
};
static_assert(NTA_MAX == 9);

/* Parameter attributes, nested in NTA_PARMS. */
enum {
	NTPA_UNSPEC,
	NTPA_IFINDEX,
	NTPA_REFCNT,
	NTPA_REACHABLE_TIME,
	NTPA_BASE_REACHABLE_TIME,
	NTPA_RETRANS_TIME,
	NTPA_GC_STALETIME,
	NTPA_DELAY_PROBE_TIME,
	NTPA_QUEUE_LEN,
	NTPA_APP_PROBES,
	NTPA_UCAST_PROBES,
	NTPA_MCAST_PROBES,
	NTPA_ANYCAST_DELAY,
	NTPA_PROXY_DELAY,
	NTPA_PROXY_QLEN,
	NTPA_LOCKTIME,
	NTPA_QUEUE_LENBYTES,
	NTPA_MCAST_REPROBES,
	NTPA_PAD,
	NTPA_INTERVAL_PROBE_TIME_MS,
	NTPA_MAX = NTPA_INTERVAL_PROBE_TIME_MS,
};
static_assert(NTPA_MAX == 19);
