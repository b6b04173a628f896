/*
 * TCP's socket options (level 6) and the records they carry, as programs
 * see them: option numbers, the 248-byte connection-information record,
 * the repair records and the statistics attributes of transmit timestamps.
 * Fields are in the machine's byte order (big-endian on the target).
 */
#pragma once

#include <zelvo/types.h>

#define TCP_SO_NODELAY 1
#define TCP_SO_MAXSEG 2
#define TCP_SO_CORK 3
#define TCP_SO_KEEPIDLE 4
#define TCP_SO_KEEPINTVL 5
#define TCP_SO_KEEPCNT 6
#define TCP_SO_SYNCNT 7
#define TCP_SO_FIN_WAIT2 8
#define TCP_SO_DEFER_ACCEPT 9
#define TCP_SO_WINDOW_CLAMP 10
#define TCP_SO_CONN_INFO 11
#define TCP_SO_QUICKACK 12
#define TCP_SO_CONGESTION 13
#define TCP_SO_THIN_LINEAR 16
#define TCP_SO_THIN_DUPACK 17
#define TCP_SO_USER_TIMEOUT 18
#define TCP_SO_REPAIR 19
#define TCP_SO_REPAIR_QUEUE 20
#define TCP_SO_QUEUE_SEQ 21
#define TCP_SO_REPAIR_OPTIONS 22
#define TCP_SO_FASTOPEN 23
#define TCP_SO_TIMESTAMP 24
#define TCP_SO_NOTSENT_LOWAT 25
#define TCP_SO_CA_INFO 26
#define TCP_SO_SAVE_SYN 27
#define TCP_SO_SAVED_SYN 28
#define TCP_SO_REPAIR_WINDOW 29
#define TCP_SO_FASTOPEN_CONNECT 30
#define TCP_SO_ULP 31
#define TCP_SO_FASTOPEN_KEY 33
#define TCP_SO_FASTOPEN_NO_COOKIE 34
#define TCP_SO_ZEROCOPY_RECEIVE 35
#define TCP_SO_RECV_INQ 36
#define TCP_TX_DELAY 37

/* TCP_SO_REPAIR values and queues. */
#define TCP_REPAIR_ENTER 1
#define TCP_REPAIR_LEAVE 0
#define TCP_REPAIR_LEAVE_NO_PROBE (-1)
#define TCP_REPAIR_QUEUE_NONE 0
#define TCP_REPAIR_QUEUE_RECV 1
#define TCP_REPAIR_QUEUE_SEND 2

/* TCP_SO_REPAIR_OPTIONS records: a code and its value. */
struct tcp_repair_record {
	u32 code;
	u32 value;
};
#define TCP_REPAIR_CODE_MSS 2
#define TCP_REPAIR_CODE_WSCALE 3
#define TCP_REPAIR_CODE_SACK 4
#define TCP_REPAIR_CODE_TIMESTAMP 8

struct tcp_repair_window_args {
	u32 snd_wl1;
	u32 snd_wnd;
	u32 max_window;
	u32 rcv_wnd;
	u32 rcv_wup;
};
static_assert(sizeof(struct tcp_repair_window_args) == 20);

/* TCP_SO_ZEROCOPY_RECEIVE: received pages mapped into the caller's mapping of the socket. */
struct tcp_zc_receive_args {
	u64 address;          /* in: page-aligned start in the caller's mapping */
	u32 length;           /* in: bytes wanted; out: bytes mapped */
	u32 recv_skip_hint;   /* out: bytes to read by copying before mappable data */
	u32 inq;              /* out: bytes still queued */
	s32 err;              /* out: pending socket error */
	u64 copybuf_address;  /* in: buffer for bytes that cannot be mapped */
	s32 copybuf_len;      /* in: its size; out: bytes copied or an error */
	u32 flags;            /* in: TCP_ZC_RECEIVE_CLEAR_MAPPING */
	u64 msg_control;      /* in/out: timestamp control messages */
	u64 msg_controllen;
	u32 msg_flags;        /* in: 0 or TCP_ZC_RECEIVE_TIMESTAMPS */
	u32 reserved;
};
static_assert(sizeof(struct tcp_zc_receive_args) == 64);
static_assert(offsetof(struct tcp_zc_receive_args, recv_skip_hint) == 12 &&
	      offsetof(struct tcp_zc_receive_args, err) == 20 && offsetof(struct tcp_zc_receive_args, copybuf_len) == 32 &&
	      offsetof(struct tcp_zc_receive_args, msg_control) == 40 &&
	      offsetof(struct tcp_zc_receive_args, msg_flags) == 56 && offsetof(struct tcp_zc_receive_args, reserved) == 60);
/* The caller's mapping is already clear: nothing is unmapped before inserting. */
#define TCP_ZC_RECEIVE_CLEAR_MAPPING 1
#define TCP_ZC_RECEIVE_TIMESTAMPS 2

/* Option bits of byte 5 of the connection information. */
#define TCP_INFO_OPT_TIMESTAMPS 1
#define TCP_INFO_OPT_SACK 2
#define TCP_INFO_OPT_WSCALE 4
#define TCP_INFO_OPT_ECN 8
#define TCP_INFO_OPT_ECN_SEEN 0x10
#define TCP_INFO_OPT_SYN_DATA 0x20

/* The connection-information record (TCP_SO_CONN_INFO, socket diagnostics). */
struct tcp_conn_info {
	u8 state;
	u8 ca_state;
	u8 retransmits;
	u8 probes;
	u8 backoff;
	u8 options;
	/* Bits 15-12 send scale, 11-8 receive scale, 7 application-limited, 6-5 Fast Open client failure. */
	u16 scales_flags;
	u32 rto_us;
	u32 ato_us;
	u32 snd_mss;
	u32 rcv_mss;
	u32 unacked; /* listeners: the accept backlog */
	u32 sacked;  /* listeners: the largest accept backlog */
	u32 lost;
	u32 retrans;
	u32 fackets;
	u32 last_data_sent_ms;
	u32 last_ack_sent;
	u32 last_data_recv_ms;
	u32 last_ack_recv_ms;
	u32 pmtu;
	u32 rcv_ssthresh;
	u32 rtt_us;
	u32 rttvar_us;
	u32 snd_ssthresh;
	u32 snd_cwnd;
	u32 advmss;
	u32 reordering;
	u32 rcv_rtt_us;
	u32 rcv_space;
	u32 total_retrans;
	u64 pacing_rate;
	u64 max_pacing_rate;
	u64 bytes_acked;
	u64 bytes_received;
	u32 segs_out;
	u32 segs_in;
	u32 notsent_bytes;
	u32 min_rtt_us;
	u32 data_segs_in;
	u32 data_segs_out;
	u64 delivery_rate;
	u64 busy_time_us;
	u64 rwnd_limited_us;
	u64 sndbuf_limited_us;
	u32 delivered;
	u32 delivered_ce;
	u64 bytes_sent;
	u64 bytes_retrans;
	u32 dsack_dups;
	u32 reord_seen;
	u32 rcv_ooopack;
	u32 snd_wnd;
	u32 rcv_wnd;
	u32 rehash;
	u16 total_rto;
	u16 total_rto_recoveries;
	u32 total_rto_time;
};
static_assert(sizeof(struct tcp_conn_info) == 248);
static_assert(offsetof(struct tcp_conn_info, scales_flags) == 6 && offsetof(struct tcp_conn_info, rto_us) == 8 &&
	      offsetof(struct tcp_conn_info, unacked) == 24 && offsetof(struct tcp_conn_info, sacked) == 28 &&
	      offsetof(struct tcp_conn_info, last_data_sent_ms) == 44 && offsetof(struct tcp_conn_info, pmtu) == 60 &&
	      offsetof(struct tcp_conn_info, snd_cwnd) == 80 && offsetof(struct tcp_conn_info, total_retrans) == 100 &&
	      offsetof(struct tcp_conn_info, pacing_rate) == 104 && offsetof(struct tcp_conn_info, bytes_received) == 128 &&
	      offsetof(struct tcp_conn_info, segs_out) == 136 && offsetof(struct tcp_conn_info, data_segs_out) == 156 &&
	      offsetof(struct tcp_conn_info, delivery_rate) == 160 && offsetof(struct tcp_conn_info, sndbuf_limited_us) == 184 &&
	      offsetof(struct tcp_conn_info, delivered) == 192 && offsetof(struct tcp_conn_info, bytes_sent) == 200 &&
	      offsetof(struct tcp_conn_info, bytes_retrans) == 208 && offsetof(struct tcp_conn_info, dsack_dups) == 216 &&
	      offsetof(struct tcp_conn_info, rcv_ooopack) == 224 && offsetof(struct tcp_conn_info, rehash) == 236 &&
	      offsetof(struct tcp_conn_info, total_rto) == 240 && offsetof(struct tcp_conn_info, total_rto_recoveries) == 242 &&
	      offsetof(struct tcp_conn_info, total_rto_time) == 244);

/* Attributes of the statistics block attached to transmit timestamps. */
enum {
	TCP_STAT_PAD,
	TCP_STAT_BUSY,
	TCP_STAT_RWND_LIMITED,
	TCP_STAT_SNDBUF_LIMITED,
	TCP_STAT_DATA_SEGS_OUT,
	TCP_STAT_TOTAL_RETRANS,
	TCP_STAT_PACING_RATE,
	TCP_STAT_DELIVERY_RATE,
	TCP_STAT_SND_CWND,
	TCP_STAT_REORDERING,
	TCP_STAT_MIN_RTT,
	TCP_STAT_RECUR_RETRANS,
	TCP_STAT_DELIVERY_RATE_APP_LMT,
	TCP_STAT_SNDQ_SIZE,
	TCP_STAT_CA_STATE,
	TCP_STAT_SND_SSTHRESH,
	TCP_STAT_DELIVERED,
	TCP_STAT_DELIVERED_CE,
	TCP_STAT_BYTES_SENT,
	TCP_STAT_BYTES_RETRANS,
	TCP_STAT_DSACK_DUPS,
	TCP_STAT_REORD_SEEN,
	TCP_STAT_SRTT,
	TCP_STAT_TIMEOUT_REHASH,
	TCP_STAT_BYTES_NOTSENT,
	TCP_STAT_EDT,
	TCP_STAT_TTL,
	TCP_STAT_REHASH,
};
