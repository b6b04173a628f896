/*
 * Multipath TCP as programs see it: the level of its own socket options,
 * their numbers and the records the queries return. Fields are in the
 * machine's byte order (big-endian on the target). 64-bit members are
 * aligned to 8 bytes as on the target, so the host build has the same
 * layouts.
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/in.h>
#include <uapi/in6.h>

#define SOL_MPTCP 284

/* Options of level SOL_MPTCP (getsockopt only). */
#define MPTCP_INFO 1
#define MPTCP_TCPINFO 2
#define MPTCP_SUBFLOW_ADDRS 3
#define MPTCP_FULL_INFO 4

/* mptcp_conn_info.flags */
#define MPTCP_INFO_FLAG_FALLBACK 0x1
#define MPTCP_INFO_FLAG_REMOTE_KEY_RECEIVED 0x2

/* The connection summary. */
struct mptcp_conn_info {
	u8 subflows;
	u8 add_addr_signaled;
	u8 add_addr_accepted;
	u8 subflows_max;
	u8 add_addr_signal_max;
	u8 add_addr_accept_max;
	u16 pad0;
	u32 flags;
	u32 token;
	alignas(8) u64 write_seq;
	alignas(8) u64 snd_una;
	alignas(8) u64 rcv_nxt;
	u8 local_addr_used;
	u8 local_addr_max;
	u8 csum_enabled;
	u8 pad1;
	u32 retransmits;
	alignas(8) u64 bytes_retrans;
	alignas(8) u64 bytes_sent;
	alignas(8) u64 bytes_received;
	alignas(8) u64 bytes_acked;
};
static_assert(sizeof(struct mptcp_conn_info) == 80);
static_assert(offsetof(struct mptcp_conn_info, add_addr_accept_max) == 5);
static_assert(offsetof(struct mptcp_conn_info, flags) == 8 && offsetof(struct mptcp_conn_info, token) == 12);
static_assert(offsetof(struct mptcp_conn_info, write_seq) == 16 && offsetof(struct mptcp_conn_info, snd_una) == 24 &&
	      offsetof(struct mptcp_conn_info, rcv_nxt) == 32);
static_assert(offsetof(struct mptcp_conn_info, local_addr_used) == 40 &&
	      offsetof(struct mptcp_conn_info, local_addr_max) == 41 &&
	      offsetof(struct mptcp_conn_info, csum_enabled) == 42 && offsetof(struct mptcp_conn_info, retransmits) == 44);
static_assert(offsetof(struct mptcp_conn_info, bytes_retrans) == 48 &&
	      offsetof(struct mptcp_conn_info, bytes_sent) == 56 &&
	      offsetof(struct mptcp_conn_info, bytes_received) == 64 &&
	      offsetof(struct mptcp_conn_info, bytes_acked) == 72);

/* The header of MPTCP_TCPINFO and MPTCP_SUBFLOW_ADDRS; the elements follow at size_query. */
struct mptcp_subflow_query {
	u32 size_query;   /* in: this header's size as the caller knows it */
	u32 num_subflows; /* out */
	u32 size_kernel;  /* out: the element size the kernel has */
	u32 size_user;    /* in: the element size wanted; out: capped */
};
static_assert(sizeof(struct mptcp_subflow_query) == 16);
static_assert(offsetof(struct mptcp_subflow_query, num_subflows) == 4 &&
	      offsetof(struct mptcp_subflow_query, size_kernel) == 8 &&
	      offsetof(struct mptcp_subflow_query, size_user) == 12);

/* One subflow's local and remote addresses, each in a 128-byte area. */
union mptcp_sockaddr_area {
	unsigned short family;
	struct sockaddr_in sin;
	struct sockaddr_in6 sin6;
	u8 area[128];
};
static_assert(sizeof(union mptcp_sockaddr_area) == 128);

struct mptcp_subflow_addr_pair {
	union mptcp_sockaddr_area local;
	union mptcp_sockaddr_area remote;
};
static_assert(sizeof(struct mptcp_subflow_addr_pair) == 256);
static_assert(offsetof(struct mptcp_subflow_addr_pair, remote) == 128);

/* MPTCP_FULL_INFO: the caller's two arrays and the summary in one record. */
struct mptcp_full_query {
	u32 size_tcpinfo_kernel; /* out */
	u32 size_tcpinfo_user;
	u32 size_sfinfo_kernel; /* out */
	u32 size_sfinfo_user;
	u32 num_subflows; /* out */
	u32 size_arrays_user;
	alignas(8) u64 subflow_info; /* user address of mptcp_subflow_entry[size_arrays_user] */
	alignas(8) u64 tcp_info;     /* user address of the TCP information array */
	struct mptcp_conn_info mptcp_info;
};
static_assert(sizeof(struct mptcp_full_query) == 120);
static_assert(offsetof(struct mptcp_full_query, size_tcpinfo_user) == 4 &&
	      offsetof(struct mptcp_full_query, size_sfinfo_kernel) == 8 &&
	      offsetof(struct mptcp_full_query, size_sfinfo_user) == 12 &&
	      offsetof(struct mptcp_full_query, num_subflows) == 16 &&
	      offsetof(struct mptcp_full_query, size_arrays_user) == 20);
static_assert(offsetof(struct mptcp_full_query, subflow_info) == 24 && offsetof(struct mptcp_full_query, tcp_info) == 32 &&
	      offsetof(struct mptcp_full_query, mptcp_info) == 40);

struct mptcp_subflow_entry {
	u32 id;
	struct mptcp_subflow_addr_pair addrs;
};
static_assert(sizeof(struct mptcp_subflow_entry) == 260);
static_assert(offsetof(struct mptcp_subflow_entry, addrs) == 4);
