/*
 * TCP sockets (net/ipv4/tcp*.cpp): the socket record, its life cycle from
 * creation to close, the accounting all TCP sockets share and the
 * congestion-control registry. A tcp_sock begins with the connection
 * sock, which begins with the inet sock and the shared sock.
 */
#pragma once

#include <net/ipv6.h>
#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/rbtree.h>
#include <zelvo/hrtimer.h>
#include <zelvo/win_minmax.h>
#include <net/inet_connection_sock.h>
#include <net/tcp_cong.h>
#include <net/inet_timewait_sock.h>
#include <net/tcp_fastopen.h>
#include <net/ip.h>
#include <zelvo/skbuff.h>
#include <zelvo/byteorder.h>
#include <zelvo/jiffies.h>
#include <zelvo/timekeeping.h>
#include <net/net_namespace.h>
#include <net/mptcp.h>

/* What the peer's options said (kept in the socket as rx_opt). */
struct tcp_options_received {
	int ts_recent_stamp;
	u32 ts_recent;
	u32 rcv_tsval;
	u32 rcv_tsecr;
	u16 saw_tstamp : 1;
	u16 tstamp_ok : 1;
	u16 dsack : 1;
	u16 wscale_ok : 1;
	u16 sack_ok : 3;
	u16 smc_ok : 1;
	u16 snd_wscale : 4;
	u16 rcv_wscale : 4;
	u8 saw_unknown : 1;
	u8 unused : 7;
	u8 num_sacks;
	u16 user_mss;
	u16 mss_clamp;
};
static_assert(sizeof(struct tcp_options_received) == 24);

struct tcp_sack_block {
	u32 start_seq;
	u32 end_seq;
};

struct tcp_rack {
	u64 mstamp;
	u32 rtt_us;
	u32 end_seq;
	u32 last_delivered;
	u8 reo_wnd_steps;
	u8 reo_wnd_persist : 5;
	u8 dsack_seen : 1;
	u8 advanced : 1;
};

struct tcp_fastopen_request;

struct tcp_saved_syn;
struct tcp_sock : inet_connection_sock {
	u16 tcp_header_len;
	u16 gso_segs;
	__be32 pred_flags;
	u64 bytes_received;
	u32 segs_in;
	u32 data_segs_in;
	u32 rcv_nxt;
	u32 copied_seq;
	u32 rcv_wup;
	u32 snd_nxt;
	u32 segs_out;
	u32 data_segs_out;
	u64 bytes_sent;
	u64 bytes_acked;
	u32 dsack_dups;
	u32 snd_una;
	u32 snd_sml;
	u32 rcv_tstamp;
	u32 lsndtime;
	u32 last_oow_ack_time;
	u32 compressed_ack_rcv_nxt;
	u32 tsoffset;
	struct list_head tsq_node;
	struct list_head tsorted_sent_queue;
	u32 snd_wl1;
	u32 snd_wnd;
	u32 max_window;
	u32 mss_cache;
	u32 window_clamp;
	u32 rcv_ssthresh;
	u8 scaling_ratio;
	struct tcp_rack rack;
	u16 advmss;
	u8 compressed_ack;
	u8 dup_ack_counter : 2;
	u8 tlp_retrans : 1;
	u32 chrono_start;
	u32 chrono_stat[3];
	u8 chrono_type : 2;
	u8 rate_app_limited : 1;
	u8 fastopen_connect : 1;
	u8 fastopen_no_cookie : 1;
	u8 is_sack_reneg : 1;
	u8 fastopen_client_fail : 2;
	u8 nonagle : 4;
	u8 thin_lto : 1;
	u8 recvmsg_inq : 1;
	u8 repair : 1;
	u8 frto : 1;
	u8 repair_queue;
	u8 save_syn : 2;
	u8 syn_data : 1;
	u8 syn_fastopen : 1;
	u8 syn_fastopen_exp : 1;
	u8 syn_fastopen_ch : 1;
	u8 syn_data_acked : 1;
	u8 is_cwnd_limited : 1;
	u32 tlp_high_seq;
	u32 tcp_tx_delay;
	u64 tcp_wstamp_ns;
	u64 tcp_clock_cache;
	u64 tcp_mstamp;
	u32 srtt_us;
	u32 mdev_us;
	u32 mdev_max_us;
	u32 rttvar_us;
	u32 rtt_seq;
	struct minmax rtt_min;
	u32 packets_out;
	u32 retrans_out;
	u32 max_packets_out;
	u32 cwnd_usage_seq;
	u16 urg_data;
	u8 ecn_flags;
	u8 keepalive_probes;
	u32 reordering;
	u32 reord_seen;
	u32 snd_up;
	struct tcp_options_received rx_opt;
	u32 snd_ssthresh;
	u32 snd_cwnd;
	u32 snd_cwnd_cnt;
	u32 snd_cwnd_clamp;
	u32 snd_cwnd_used;
	u32 snd_cwnd_stamp;
	u32 prior_cwnd;
	u32 prr_delivered;
	u32 prr_out;
	u32 delivered;
	u32 delivered_ce;
	u32 lost;
	u32 app_limited;
	u64 first_tx_mstamp;
	u64 delivered_mstamp;
	u32 rate_delivered;
	u32 rate_interval_us;
	u32 rcv_wnd;
	u32 write_seq;
	u32 notsent_lowat;
	u32 pushed_seq;
	u32 lost_out;
	u32 sacked_out;
	struct hrtimer pacing_timer;
	struct hrtimer compressed_ack_timer;
	struct sk_buff *lost_skb_hint;
	struct sk_buff *retransmit_skb_hint;
	struct rb_root out_of_order_queue;
	struct sk_buff *ooo_last_skb;
	struct tcp_sack_block duplicate_sack[1];
	struct tcp_sack_block selective_acks[4];
	struct tcp_sack_block recv_sack_cache[4];
	struct sk_buff *highest_sack;
	int lost_cnt_hint;
	u32 prior_ssthresh;
	u32 high_seq;
	u32 retrans_stamp;
	u32 undo_marker;
	int undo_retrans;
	u64 bytes_retrans;
	u32 total_retrans;
	u32 rto_stamp;
	u16 total_rto;
	u16 total_rto_recoveries;
	u32 total_rto_time;
	u32 urg_seq;
	u32 keepalive_time;
	u32 keepalive_intvl;
	int linger2;
	u8 bpf_sock_ops_cb_flags;
	u8 bpf_chg_cc_inprogress : 1;
	u16 timeout_rehash;
	u32 rcv_ooopack;
	u32 rcv_rtt_last_tsecr;
	struct {
		u32 rtt_us;
		u32 seq;
		u64 time;
	} rcv_rtt_est;
	struct {
		u32 space;
		u32 seq;
		u64 time;
	} rcvq_space;
	struct {
		u32 probe_seq_start;
		u32 probe_seq_end;
	} mtu_probe;
	u32 plb_rehash;
	u32 mtu_info;
	bool is_mptcp;
	struct tcp_fastopen_request *fastopen_req;
	struct request_sock *fastopen_rsk;
	struct tcp_saved_syn *saved_syn;
	/* Sent and unacknowledged buffers by sequence. */
	struct rb_root tcp_rtx_queue;
};

static inline struct tcp_sock *tcp_sk(const struct sock *sk) { return (struct tcp_sock *)sk; }

/* The socket-option level of TCP. */
#define SOL_TCP 6

/* Sets of states as bit masks. */
#define TCPF(state) (1u << (state))

/*
 * What closing (or shutting the sending side) does in each state: the low
 * four bits are the next state, TCP_ACTION_FIN asks for a FIN.
 */
#define TCP_ACTION_FIN 0x80
#define TCP_STATE_MASK 0x0F
inline constexpr u8 tcp_close_state_table[13] = {
	/* (none) */ SK_ST_CLOSE,
	/* ESTABLISHED */ SK_ST_FIN_WAIT1 | TCP_ACTION_FIN,
	/* SYN-SENT */ SK_ST_CLOSE,
	/* SYN-RECEIVED */ SK_ST_FIN_WAIT1 | TCP_ACTION_FIN,
	/* FIN-WAIT-1 */ SK_ST_FIN_WAIT1,
	/* FIN-WAIT-2 */ SK_ST_FIN_WAIT2,
	/* TIME-WAIT */ SK_ST_CLOSE,
	/* CLOSED */ SK_ST_CLOSE,
	/* CLOSE-WAIT */ SK_ST_LAST_ACK | TCP_ACTION_FIN,
	/* LAST-ACK */ SK_ST_LAST_ACK,
	/* LISTEN */ SK_ST_CLOSE,
	/* CLOSING */ SK_ST_CLOSING,
	/* NEW-SYN-RECEIVED */ SK_ST_CLOSE,
};
static_assert(tcp_close_state_table[SK_ST_ESTABLISHED] == 0x84 && tcp_close_state_table[SK_ST_CLOSE_WAIT] == 0x89);

/* Initial values. */
#define TCP_INIT_CWND 10
#define TCP_INFINITE_SSTHRESH 0x7fffffff
#define TCP_MSS_DEFAULT 536
#define TCP_TIMEOUT_INIT 100
#define TCP_RTO_MIN 20
#define TCP_RTO_MAX 12000
#define TCP_DELACK_MAX 20
#define TCP_TIMEWAIT_LEN 6000
#define TCP_FIN_TIMEOUT TCP_TIMEWAIT_LEN
#define TCP_MIN_MSS 88
#define TCP_DEFAULT_SCALING_RATIO 128
/* Send-queue bytes below which memory pressure never resets a socket. */
#define TCP_OOM_MIN_QUEUED 4480

/* Shared accounting. */
extern int tcp_orphan_count;
extern int tcp_orphans_cached;
extern int sysctl_tcp_max_orphans;
extern u32 tcp_memory_pressure;
extern atomic_long_t tcp_memory_allocated;
extern long sysctl_tcp_mem[3];
extern u64 tcp_sockets_allocated;
extern struct timer_list tcp_orphan_refresh_timer;

static inline void tcp_orphan_count_add(int n)
{
	unsigned long flags;

	local_irq_save(flags);
	tcp_orphan_count += n;
	local_irq_restore(flags);
}

/* Life cycle (net/ipv4/tcp.cpp). */
int tcp_init_sock(struct sock *sk);
void tcp_set_state(struct sock *sk, int state);
void tcp_done(struct sock *sk);
void tcp_close(struct sock *sk, long timeout);
void __tcp_close(struct sock *sk, long timeout);
void tcp_shutdown(struct sock *sk, int how);
int tcp_disconnect(struct sock *sk, int flags);
int tcp_abort(struct sock *sk, int err);
void tcp_enter_memory_pressure(struct sock *sk);
void tcp_leave_memory_pressure(struct sock *sk);
int tcp_check_resources(struct sock *sk, int shift);
void tcp_orphan_update(struct timer_list *timer);
void tcp_purge_send_queues(struct sock *sk);
/* Frees a sent or queued buffer, giving back what it charged to the socket. */
void tcp_wmem_free_skb(struct sock *sk, struct sk_buff *skb);
/* Start-up, from the IPv4 family's (net/ipv4/tcp.cpp, net/ipv4/tcp_ipv4.cpp). */
void tcp_boot_init(void);
void tcp_v4_boot_init(void);
/* Registers the BPF iterator target "tcp" (once, from tcp_v4_boot_init). */
int tcp_bpf_iter_register(void);
/* The metrics cache's start-up (net/ipv4/tcp_metrics.cpp). */
void tcp_metrics_setup(void);
/* The TCP-over-IPv4 protocol record and its init and destroy slots (net/ipv4/tcp_ipv4.cpp). */
extern struct proto tcp_prot;
int tcp_v4_sock_init(struct sock *sk);
/* The IPv4 family's operations for TCP, and its checksum set-up. */
extern const struct inet_connection_sock_af_ops ipv4_specific;
void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb);
void tcp_v4_csum_prepare(struct sk_buff *skb, __be32 saddr, __be32 daddr);
void tcp_v4_destroy_sock(struct sock *sk);

/* /proc/net/tcp (net/ipv4/tcp_ipv4.cpp); the iterator is shared with IPv6's file. */
int tcp4_proc_register(void);
void tcp4_proc_unregister(void);
struct seq_file;
void *tcp_seq_start(struct seq_file *seq, loff_t *pos);
void *tcp_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void tcp_seq_stop(struct seq_file *seq, void *v);
int tcp4_proc_show(struct seq_file *seq, void *v);
/* Whether the bytes queued but not sent (shifted by wake) stay below the not-sent low-water mark. */
bool tcp_stream_memory_free(const struct sock *sk, int wake);

/* What a TIME_WAIT sock keeps of TCP beside its inet part. */
struct tcp_timewait_part {
	u32 tw_rcv_next;
	u32 tw_snd_next;
	/* What was left open of the last advertised window (never negative). */
	u32 tw_rcv_window;
	u32 tw_ts_shift;
	u32 tw_last_tsval;
	/* Jiffies of the last out-of-window ACK, for rate limiting. */
	u32 tw_oow_ack_time;
	/* Seconds when tw_last_tsval was taken; 0: the connection had no timestamps. */
	s32 tw_last_tsval_time;
	u32 tw_send_delay;
};
struct tcp_timewait_sock {
	struct inet_timewait_sock tw_sk;
	struct tcp_timewait_part tw_tcp;
};

/* Later parts of the protocol, here in the forms this stage needs. */
/* Active open and segment reception (net/ipv4/tcp_ipv4.cpp). */
int tcp_v4_connect_hook(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb);
/* The application's calls on a connection (net/ipv4/tcp.cpp). */
int tcp_ioctl(struct sock *sk, int cmd, int *karg);
int tcp_setsockopt(struct sock *sk, int level, int optname, void *optval, unsigned int optlen);
int tcp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen);
void tcp_set_keepalive(struct sock *sk, int val);
int tcp_sendmsg(struct sock *sk, struct msghdr *msg, size_t size);
int tcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len);
void tcp_splice_eof(struct socket *sock);
bool tcp_bpf_bypass_getsockopt(int level, int optname);
void tcp_release_cb(struct sock *sk);
/* Timers of a new socket (net/ipv4/tcp_timer.cpp). */
void tcp_timers_init(struct sock *sk);
/* A RST to the peer of a socket being torn down (net/ipv4/tcp_output.cpp). */
void tcp_send_active_reset(struct sock *sk, gfp_t priority);
/* Queues the FIN after the data already queued. */
void tcp_queue_fin(struct sock *sk);
/* The MSS for a path MTU. */
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
/* Records a connection error, reports it and finishes the socket (net/ipv4/tcp_input.cpp). */
void tcp_done_with_error(struct sock *sk, int err);
/* Whether connect may reuse a TIME_WAIT sock's four-tuple (net/ipv4/tcp_minisocks.cpp). */
int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp);
/* Turns a closing socket into a TIME_WAIT sock (net/ipv4/tcp_minisocks.cpp). */
void tcp_time_wait(struct sock *sk, int state, int timeo);

/* Why sending is limited, timed per connection (net/ipv4/tcp_output.cpp). */
enum tcp_chrono {
	TCP_CHRONO_UNSPEC,
	TCP_CHRONO_BUSY,
	TCP_CHRONO_RWND_LIMITED,
	TCP_CHRONO_SNDBUF_LIMITED,
};
void tcp_limit_chrono_start(struct sock *sk, int type);
void tcp_limit_chrono_stop(struct sock *sk, int type);
void tcp_force_mem_charge(struct sock *sk, int size);

/* How long an orphan waits in FIN-WAIT-2: its own setting or the namespace's, at least 3.5 RTO. */
static inline int tcp_fin_time(const struct sock *sk)
{
	int fin_timeout = tcp_sk(sk)->linger2 ? tcp_sk(sk)->linger2 : READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fin_timeout);
	const int rto = (int)inet_csk(sk)->icsk_rto;

	if (fin_timeout < (rto << 2) - (rto >> 1))
		fin_timeout = (rto << 2) - (rto >> 1);
	return fin_timeout;
}

/* Sequence arithmetic modulo 2^32. */
static inline bool before(u32 seq1, u32 seq2) { return (s32)(seq1 - seq2) < 0; }
#define after(seq2, seq1) before(seq1, seq2)

static inline u32 tcp_snd_cwnd(const struct tcp_sock *tp) { return tp->snd_cwnd; }
static inline void tcp_snd_cwnd_set(struct tcp_sock *tp, u32 val)
{
	WARN_ON_ONCE((int)val <= 0);
	tp->snd_cwnd = val;
}
static inline bool tcp_in_slow_start(const struct tcp_sock *tp) { return tcp_snd_cwnd(tp) < tp->snd_ssthresh; }
/* Whether the window is what limits sending. */
static inline bool tcp_is_cwnd_limited(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (tp->is_cwnd_limited)
		return true;
	if (tcp_in_slow_start(tp))
		return tcp_snd_cwnd(tp) < 2 * tp->max_packets_out;
	return false;
}

/* ==== Segments on the wire: the header, its options and the control block ==== */

/* The TCP header as it travels (big-endian fields, options after it). */
struct tcp_header {
	__be16 source;
	__be16 dest;
	__be32 seq;
	__be32 ack_seq;
	/* Data offset (4 bits), reserved (4 bits), flags (8 bits): stored as one word. */
	__be16 doff_flags;
	__be16 window;
	__sum16 check;
	__be16 urg_ptr;
};
static_assert(sizeof(struct tcp_header) == 20);
static_assert(offsetof(struct tcp_header, doff_flags) == 12 && offsetof(struct tcp_header, window) == 14 &&
	      offsetof(struct tcp_header, check) == 16 && offsetof(struct tcp_header, urg_ptr) == 18);

static inline struct tcp_header *tcp_hdr(const struct sk_buff *skb) { return (struct tcp_header *)skb_transport_header(skb); }
/* Header length in bytes, from the data offset. */
static inline unsigned int tcp_hdrlen(const struct tcp_header *th) { return (be16_to_cpu(th->doff_flags) >> 12) * 4u; }
static inline u8 tcp_hdr_flags(const struct tcp_header *th) { return (u8)be16_to_cpu(th->doff_flags); }

/* Header flag bits of byte 13. */
#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_RST 0x04
#define TCPHDR_PSH 0x08
#define TCPHDR_ACK 0x10
#define TCPHDR_URG 0x20
#define TCPHDR_ECE 0x40
#define TCPHDR_CWR 0x80
#define TCPHDR_SYN_ECN (TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR)

/* Option kinds. */
#define TCPOPT_EOL 0
#define TCPOPT_NOP 1
#define TCPOPT_MSS 2
#define TCPOPT_WINDOW 3
#define TCPOPT_SACK_PERM 4
#define TCPOPT_SACK 5
#define TCPOPT_TIMESTAMP 8
#define TCPOPT_MD5SIG 19
#define TCPOPT_AO 29
#define TCPOPT_MPTCP 30
#define TCPOPT_FASTOPEN 34
#define TCPOPT_EXP 254
/* The experimental kind carries Fast Open when this magic follows its length. */
#define TCPOPT_FASTOPEN_MAGIC 0xF989

/* Option lengths as on the wire. */
#define TCPOLEN_MSS 4
#define TCPOLEN_WINDOW 3
#define TCPOLEN_SACK_PERM 2
#define TCPOLEN_TIMESTAMP 10
#define TCPOLEN_SACK_BASE 2
#define TCPOLEN_SACK_PERBLOCK 8
#define TCPOLEN_FASTOPEN_BASE 2
#define TCPOLEN_EXP_FASTOPEN_BASE 4

/* Sizes in the option budget: each group is written as whole words. */
#define TCPOLEN_MSS_ALIGNED 4
#define TCPOLEN_TSTAMP_ALIGNED 12
#define TCPOLEN_WSCALE_ALIGNED 4
#define TCPOLEN_SACKPERM_ALIGNED 4
#define TCPOLEN_SACK_BASE_ALIGNED 4
#define MAX_TCP_OPTION_SPACE 40
#define MAX_TCP_HEADER_LEN (20 + MAX_TCP_OPTION_SPACE)
/* Head room of a control segment: the TCP header with options and every lower header. */
#define MAX_TCP_HEADER 320
/* Largest window shift either side may use. */
#define TCP_MAX_WSCALE 14
#define TCP_MAX_SACKS 4

/* Bits of tcp_option_set.options. */
#define OPTION_SACK_ADVERTISE (1 << 0)
#define OPTION_TS (1 << 1)
#define OPTION_WSCALE (1 << 3)
#define OPTION_FAST_OPEN_COOKIE (1 << 8)
#define OPTION_MPTCP (1 << 10)

/* Socket ECN state bits (tcp_sock.ecn_flags). */
#define TCP_ECN_OK 0x01
#define TCP_ECN_QUEUE_CWR 0x02
#define TCP_ECN_DEMAND_CWR 0x04
/* ECN codepoints of the TOS byte. */
#define INET_ECN_MASK 0x3
#define INET_ECN_ECT_0 0x2

/* What one segment will carry in its option area; zeroed before each plan. */
struct tcp_option_set {
	u16 options;
	u16 mss;
	u8 ws;
	u8 num_sack_blocks;
	u8 bpf_opt_len;
	u32 tsval;
	u32 tsecr;
	struct tcp_fo_cookie *fastopen_cookie;
	struct mptcp_tx_options mptcp;
};

/* Bits of tcp_segment_cb.sacked on queued segments. */
#define TCPCB_SACKED_ACKED 0x01
#define TCPCB_SACKED_RETRANS 0x02
#define TCPCB_LOST 0x04
#define TCPCB_TAGBITS 0x07
#define TCPCB_REPAIRED 0x10
#define TCPCB_EVER_RETRANS 0x80
#define TCPCB_RETRANS (TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS | TCPCB_REPAIRED)

/* The TCP control block kept in the control area of every TCP socket buffer. */
struct tcp_segment_cb {
	u32 seq;
	u32 end_seq;
	union {
		struct {
			/* MSS-sized pieces for segmentation offload, and the MSS they were counted for. */
			u16 tcp_gso_segs;
			u16 tcp_gso_size;
		};
		/* A received SYN taking over a TIME_WAIT four-tuple: the initial sequence chosen for it. */
		u32 tcp_tw_isn;
	};
	u8 tcp_flags;
	/* Queued segments: TCPCB_* bits; received ones: the SACK option's offset in the header. */
	u8 sacked;
	u8 ip_dsfield;
	u8 txstamp_ack : 1;
	u8 unused : 5;
	u8 eor : 1;
	u8 has_rxtstamp : 1;
	u32 ack_seq;
	union {
		/* Sent segments: what delivery-rate sampling needs. */
		struct {
			u32 is_app_limited : 1;
			u32 delivered_ce : 20;
			u32 unused2 : 11;
			u32 delivered;
			u64 first_tx_mstamp;
			u64 delivered_mstamp;
		} tx;
		/* Received segments: the network layer's parameters, last in the area. */
		union {
			struct ip_skb_cb h4;
			struct inet6_skb_parm h6;
		} header;
	} __attribute__((aligned(8)));
};
static inline struct tcp_segment_cb *TCP_SKB_CB(const struct sk_buff *skb) { return (struct tcp_segment_cb *)skb->cb; }
static_assert(sizeof(struct tcp_segment_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));
static_assert(offsetof(struct tcp_segment_cb, tcp_flags) == 12 && offsetof(struct tcp_segment_cb, ack_seq) == 16);
/* The network layer's part ends the control area, so that the IP layer finds its own block there. */
static_assert(offsetof(struct tcp_segment_cb, header) + sizeof(struct ip_skb_cb) <= 48 &&
	      offsetof(struct tcp_segment_cb, header) + sizeof(((struct tcp_segment_cb *)nullptr)->tx) == 48);

static inline int tcp_skb_pcount(const struct sk_buff *skb) { return TCP_SKB_CB(skb)->tcp_gso_segs; }
static inline void tcp_skb_pcount_set(struct sk_buff *skb, int segs) { TCP_SKB_CB(skb)->tcp_gso_segs = (u16)segs; }
static inline int tcp_skb_mss(const struct sk_buff *skb) { return TCP_SKB_CB(skb)->tcp_gso_size; }
/* Packets in the network: sent, less what left it (SACKed or lost), plus what was sent again. */
static inline unsigned int tcp_packets_in_flight(const struct tcp_sock *tp)
{
	return tp->packets_out - (tp->sacked_out + tp->lost_out) + tp->retrans_out;
}
static inline struct sk_buff *tcp_write_queue_head(const struct sock *sk) { return skb_peek(&sk->sk_write_queue); }
static inline struct sk_buff *tcp_write_queue_tail(const struct sock *sk) { return skb_peek_tail(&sk->sk_write_queue); }

/* ---- Acknowledgment processing, SACK scoreboard, RTT and loss recovery (net/ipv4/tcp_input.cpp) ---- */

/* What an ACK did, gathered while it is processed. */
enum tcp_ack_flags : u32 {
	ACK_DATA = 0x1,
	ACK_WIN_UPDATE = 0x2,
	ACK_DATA_ACKED = 0x4,
	ACK_RETRANS_DATA_ACKED = 0x8,
	ACK_SYN_ACKED = 0x10,
	ACK_DATA_SACKED = 0x20,
	ACK_ECE = 0x40,
	ACK_LOST_RETRANS = 0x80,
	ACK_SLOWPATH = 0x100,
	ACK_ORIG_SACK_ACKED = 0x200,
	ACK_SND_UNA_ADVANCED = 0x400,
	ACK_DSACKING = 0x800,
	ACK_SET_XMIT_TIMER = 0x1000,
	ACK_SACK_RENEGING = 0x2000,
	ACK_UPDATE_TS_RECENT = 0x4000,
	ACK_NO_CHALLENGE = 0x8000,
	ACK_MAYBE_DELAYED = 0x10000,
	ACK_DSACK_TLP = 0x20000,
	ACK_ACKED = ACK_DATA_ACKED | ACK_SYN_ACKED,
	ACK_NOT_DUP = ACK_DATA | ACK_WIN_UPDATE | ACK_ACKED,
	ACK_FORWARD_PROGRESS = ACK_ACKED | ACK_DATA_SACKED,
	ACK_CA_ALERT = ACK_DATA_SACKED | ACK_ECE | ACK_DSACKING,
};
static_assert(ACK_ACKED == 0x14 && ACK_NOT_DUP == 0x17 && ACK_FORWARD_PROGRESS == 0x34 && ACK_CA_ALERT == 0x860);

/* One ACK's delivery-rate sample (net/ipv4/tcp_rate.cpp fills it). */
struct tcp_rate_sample {
	u64 prior_mstamp;
	u32 prior_delivered;
	u32 prior_delivered_ce;
	s32 delivered;
	s32 delivered_ce;
	long interval_us;
	u32 snd_interval_us;
	u32 rcv_interval_us;
	long rtt_us;
	int losses;
	u32 acked_sacked;
	u32 prior_in_flight;
	u32 last_end_seq;
	bool is_app_limited;
	bool is_retrans;
	bool is_ack_delayed;
	bool is_sack_reneg;
};

/* What the congestion control's pkts_acked operation is told. */
struct tcp_ack_sample {
	u32 pkts_acked;
	s32 rtt_us;
	u32 in_flight;
};

/* Scratch record of one ACK's SACK processing. */
struct tcp_sacktag_state {
	u64 first_sackt;
	u64 last_sackt;
	u32 reord;
	u32 sack_delivered;
	int flag;
	unsigned int mss_now;
	struct tcp_rate_sample *rate;
};

/* Queue kinds for splitting a segment. */
enum tcp_queue {
	TCP_FRAG_IN_WRITE_QUEUE,
	TCP_FRAG_IN_RTX_QUEUE,
};

/* The longest a shift may make a segment: 65535 segments of the smallest (8-byte) size. */
#define TCP_SHIFT_MAX_BYTES (65535u * 8u)

/* Clocks: the socket clock in ns and µs (tcp_mstamp), ticks, and the timestamp clock in ms. */
static inline u64 tcp_clock_ns(void) { return ktime_get_ns(); }
static inline void tcp_mstamp_refresh(struct tcp_sock *tp)
{
	u64 val = tcp_clock_ns();

	tp->tcp_clock_cache = val;
	tp->tcp_mstamp = val / 1000;
}
static inline u32 tcp_jiffies32(void) { return (u32)jiffies; }
static inline u64 tcp_skb_timestamp_us(const struct sk_buff *skb) { return (u64)skb->tstamp / 1000; }
static inline u32 tcp_skb_timestamp_ms(const struct sk_buff *skb) { return (u32)((u64)skb->tstamp / 1000000); }
/* Our timestamp value now, before the socket's offset is added. */
static inline u32 tcp_clock_ms(const struct tcp_sock *tp) { return (u32)(tp->tcp_clock_cache / 1000000); }
static inline u32 tcp_stamp_us_delta(u64 t1, u64 t0) { return (u32)(t1 > t0 ? t1 - t0 : 0); }

static inline void tcp_skb_pcount_add(struct sk_buff *skb, int segs) { TCP_SKB_CB(skb)->tcp_gso_segs += (u16)segs; }

static inline struct sk_buff *tcp_rtx_queue_head(const struct sock *sk)
{
	struct rb_node *n = rb_first(&tcp_sk(sk)->tcp_rtx_queue);
	return n ? rb_entry(n, struct sk_buff, rbnode) : nullptr;
}
static inline struct sk_buff *tcp_rtx_queue_tail(const struct sock *sk)
{
	struct rb_node *n = rb_last(&tcp_sk(sk)->tcp_rtx_queue);
	return n ? rb_entry(n, struct sk_buff, rbnode) : nullptr;
}
/* Whether TCP is short of memory: globally, or the socket's memory group. */
bool tcp_under_memory_pressure(const struct sock *sk);

/* Option parsing (net/ipv4/tcp_input.cpp). */
void tcp_parse_options(const struct net_namespace *net, const struct sk_buff *skb, struct tcp_options_received *opt_rx,
		       int estab, struct tcp_fo_cookie *foc);
void tcp_parse_fastopen_option(int len, const unsigned char *cookie, bool syn, struct tcp_fo_cookie *foc, bool exp);
u16 tcp_parse_mss_option(const struct tcp_header *th, u16 user_mss);
static inline void tcp_clear_options(struct tcp_options_received *rx_opt)
{
	rx_opt->tstamp_ok = rx_opt->sack_ok = 0;
	rx_opt->wscale_ok = rx_opt->snd_wscale = 0;
}
struct request_sock_ops;
struct dst_entry;
struct flowi;
enum tcp_synack_type : int;
/* The family's part of the request handling of a listener. */
struct tcp_request_sock_ops {
	u16 mss_clamp;
	u32 (*cookie_init_seq)(const struct sk_buff *skb, u16 *mss);
	struct dst_entry *(*route_req)(const struct sock *sk, struct sk_buff *skb, struct flowi *fl,
				       struct request_sock *req);
	u32 (*init_seq)(const struct sk_buff *skb);
	u32 (*init_ts_off)(const struct net_namespace *net, const struct sk_buff *skb);
	int (*send_synack)(const struct sock *sk, struct dst_entry *dst, struct flowi *fl, struct request_sock *req,
			   struct tcp_fo_cookie *foc, enum tcp_synack_type synack_type, struct sk_buff *syn_skb);
};
/* TCP's part of a request: its sequence numbers and timestamp offset. */
struct tcp_request_sock : inet_request_sock {
	const struct tcp_request_sock_ops *af_specific;
	u64 snt_synack;
	bool tfo_listener;
	bool is_mptcp;
	bool drop_req;
	u32 rcv_isn;
	u32 snt_isn;
	u32 ts_off;
	u32 last_oow_ack_time;
	u32 rcv_nxt;
	u8 syn_tos;
};
static inline struct tcp_request_sock *tcp_rsk(const struct request_sock *req) { return (struct tcp_request_sock *)req; }
u16 tcp_get_syncookie_mss(struct request_sock_ops *rsk_ops, const struct tcp_request_sock_ops *af_ops,
			  struct sock *sk, struct tcp_header *th);

/* The segment transmitter and its options (net/ipv4/tcp_output.cpp). */
int tcp_transmit_segment(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask, u32 rcv_nxt);
void tcp_write_options(struct tcp_header *th, struct tcp_sock *tp, struct tcp_option_set *opts);
unsigned int tcp_established_option_plan(struct sock *sk, struct sk_buff *skb, struct tcp_option_set *opts);
void tcp_bpf_reserve_hdr_opt(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
			     struct sk_buff *syn_skb, unsigned int *remaining, struct tcp_option_set *opts);
void tcp_bpf_write_hdr_opt(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
			   struct sk_buff *syn_skb, struct tcp_option_set *opts);
/* The completion of a sent segment: releases what it held of the socket's send budget. */
void tcp_tsq_skb_free(struct sk_buff *skb);
/* Whether a transmit delay is configured on any socket of the system. */
extern bool tcp_tx_delay_enabled;

/* MSS and path-MTU probing. */
int tcp_mtu_to_mss_base(struct sock *sk, int pmtu);
int tcp_mtu_to_mss(struct sock *sk, int pmtu);
int tcp_mss_to_mtu(struct sock *sk, int mss);
void tcp_mtup_init(struct sock *sk);
unsigned int tcp_effective_mss(struct sock *sk);
int tcp_mtu_probe(struct sock *sk);

/* Receive-window selection. */
void tcp_select_initial_window(const struct sock *sk, int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp,
			       int wscale_ok, u8 *rcv_wscale, u32 init_rcv_wnd);
u32 tcp_compute_window(const struct sock *sk);
u16 tcp_choose_window(struct sock *sk);
/* Window bytes that buffer bytes give at the socket's scaling ratio. */
static inline int tcp_win_from_space(const struct sock *sk, int space)
{
	s64 scaled = (s64)space * tcp_sk(sk)->scaling_ratio;
	return (int)(scaled >> 8);
}
static inline int tcp_space(const struct sock *sk)
{
	return tcp_win_from_space(sk, READ_ONCE(sk->sk_rcvbuf) - READ_ONCE(sk->sk_backlog.len) -
					      sk_rmem_alloc_get(sk));
}
static inline int tcp_full_space(const struct sock *sk) { return tcp_win_from_space(sk, READ_ONCE(sk->sk_rcvbuf)); }

/* Connection set-up and control segments. */
int tcp_connect(struct sock *sk);
/* Kinds of SYN-ACK: charged to the request, to the listener, to nobody. */
enum tcp_synack_type : int {
	TCP_SYNACK_NORMAL = 0,
	TCP_SYNACK_FASTOPEN = 1,
	TCP_SYNACK_COOKIE = 2,
};
struct dst_entry;
struct sk_buff *tcp_make_synack(const struct sock *sk, struct dst_entry *dst, struct request_sock *req,
				struct tcp_fo_cookie *foc, enum tcp_synack_type synack_type,
				struct sk_buff *syn_skb);
int tcp_rtx_synack(const struct sock *sk, struct request_sock *req);
int tcp_send_synack(struct sock *sk);
void __tcp_send_ack(struct sock *sk, u32 rcv_nxt);
void tcp_send_ack(struct sock *sk);
void tcp_schedule_delayed_ack(struct sock *sk);
u32 tcp_delack_ceiling(const struct sock *sk);
/* The sequence a segment without data may carry: SND.NXT unless it lies beyond the peer's window. */
u32 tcp_acceptable_seq(const struct sock *sk);

/* Delayed-ACK timeouts in ticks. */
#define TCP_ATO_MIN 4
#define TCP_DELACK_MIN 4
#define TCP_RESOURCE_PROBE_INTERVAL 50

/* The send loop over the write queue (tcp_output.cpp). */
bool tcp_xmit_write_queue(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp);
/* Nagle modes of the send loop. */
#define TCP_NAGLE_OFF 1
#define TCP_NAGLE_CORK 2
#define TCP_NAGLE_PUSH 4
void tcp_mark_skb_lost(struct sock *sk, struct sk_buff *skb);
void tcp_non_congestion_loss_retransmit(struct sock *sk);
void tcp_enter_cwr(struct sock *sk);
void tcp_advance_departure_time(struct sock *sk, struct sk_buff *skb, u64 prior_wstamp);
/*
 * The peer's cached Fast Open cookie and MSS: true when data may go in the
 * SYN (with the cookie, or none needed: len -1); false when the SYN asks
 * for a cookie or Fast Open is paused.
 */
bool tcp_fo_client_cookie(struct sock *sk, u16 *mss, struct tcp_fo_cookie *cookie);

static inline struct sk_buff *tcp_skb_next(const struct sk_buff *skb)
{
	struct rb_node *n = rb_next(&skb->rbnode);
	return n ? rb_entry(n, struct sk_buff, rbnode) : nullptr;
}
static inline struct sk_buff *tcp_skb_prev(const struct sk_buff *skb)
{
	struct rb_node *n = rb_prev(&skb->rbnode);
	return n ? rb_entry(n, struct sk_buff, rbnode) : nullptr;
}
static inline bool tcp_rtx_queue_empty(const struct sock *sk) { return RB_EMPTY_ROOT(&tcp_sk(sk)->tcp_rtx_queue); }
static inline struct sk_buff *tcp_send_head(const struct sock *sk) { return skb_peek(&sk->sk_write_queue); }
/* The time-sorted list shares its link with the route and destructor: clear it before the buffer is freed. */
static inline void tcp_skb_tsorted_clear(struct sk_buff *skb)
{
	skb->refdst = 0;
	skb->destructor = nullptr;
}
/* Links a sent segment into the retransmit tree by its start sequence. */
void tcp_rbtree_insert(struct rb_root *root, struct sk_buff *skb);

static inline bool tcp_is_sack(const struct tcp_sock *tp) { return tp->rx_opt.sack_ok != 0; }
static inline bool tcp_is_reno(const struct tcp_sock *tp) { return !tcp_is_sack(tp); }
static inline unsigned int tcp_left_out(const struct tcp_sock *tp) { return tp->sacked_out + tp->lost_out; }
/* The highest sequence the peer SACKed, snd_una when nothing is SACKed. */
static inline u32 tcp_highest_sack_seq(const struct tcp_sock *tp)
{
	if (!tp->sacked_out)
		return tp->snd_una;
	if (!tp->highest_sack)
		return tp->snd_nxt;
	return TCP_SKB_CB(tp->highest_sack)->seq;
}
static inline bool tcp_in_cwnd_reduction(const struct sock *sk)
{
	return (0xcu >> inet_csk(sk)->icsk_ca_state) & 1;
}
static inline u32 tcp_current_ssthresh(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (tcp_in_cwnd_reduction(sk))
		return tp->snd_ssthresh;
	u32 half = (tcp_snd_cwnd(tp) >> 1) + (tcp_snd_cwnd(tp) >> 2);
	return tp->snd_ssthresh > half ? tp->snd_ssthresh : half;
}
/* The RTO as it is armed: never above 120 s. */
static inline unsigned long tcp_rto_capped(unsigned long when) { return when < TCP_RTO_MAX ? when : TCP_RTO_MAX; }

int tcp_ack(struct sock *sk, const struct sk_buff *skb, int flag);
void tcp_in_ack_event(struct sock *sk, u32 flag);
u32 tcp_newly_delivered(struct sock *sk, u32 prior_delivered, int flag);
void tcp_sndbuf_expand(struct sock *sk);
void tcp_check_space(struct sock *sk);
void tcp_ack_probe(struct sock *sk);
void clean_acked_data_enable(struct sock *sk, void (*hook)(struct sock *sk, u32 acked_seq));
void clean_acked_data_disable(struct sock *sk);
void clean_acked_data_flush(void);
/* Counts a challenge ACK to a segment outside what the connection accepts. */
void tcp_send_challenge_ack(struct sock *sk);

int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una,
			    struct tcp_sacktag_state *state);
void tcp_check_sack_reordering(struct sock *sk, u32 low_seq, int ts);
int tcp_match_skb_to_sack(struct sock *sk, struct sk_buff *skb, u32 start_seq, u32 end_seq);
/* Whether from's len bytes in pcount segments may be moved onto to (the 16-bit count and byte limits). */
bool tcp_skb_shift(struct sk_buff *to, struct sk_buff *from, int pcount, int shiftlen);

bool tcp_ack_update_rtt(struct sock *sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us,
			struct tcp_rate_sample *rs);
void tcp_rtt_estimator(struct sock *sk, long mrtt_us);
/* The minimum RTO in µs: the route's locked RTO_MIN metric, else the socket's. */
u32 tcp_rto_min_us(const struct sock *sk);
void tcp_set_rto(struct sock *sk);
void tcp_rearm_rto(struct sock *sk);
void tcp_rearm_rto_timer(struct sock *sk);
/* Ticks of the pacing delay the next departure still has. */
unsigned long tcp_pacing_delay(const struct sock *sk);

void tcp_fastretrans_alert(struct sock *sk, u32 prior_snd_una, int num_dupack, int *ack_flag, int *rexmit);
void tcp_enter_loss(struct sock *sk);
void tcp_enter_cwr(struct sock *sk);
void tcp_enter_recovery(struct sock *sk, bool ece_ack);
void tcp_simple_retransmit(struct sock *sk);
void tcp_non_congestion_loss_retransmit(struct sock *sk);
void tcp_cwnd_reduction(struct sock *sk, int newly_acked_sacked, int newly_lost, int flag);
void tcp_process_tlp_ack(struct sock *sk, u32 ack, int flag);
void tcp_xmit_recovery(struct sock *sk, int rexmit);
void tcp_identify_packet_loss(struct sock *sk, int *ack_flag);
void tcp_mark_skb_lost(struct sock *sk, struct sk_buff *skb);
void tcp_mark_head_lost(struct sock *sk, int packets, int mark_head);
void tcp_add_reno_sack(struct sock *sk, int num_dupack, bool ece_ack);
void tcp_clear_retrans(struct tcp_sock *tp);
void tcp_update_pacing_rate(struct sock *sk);

/* Delivery-rate sampling (net/ipv4/tcp_rate.cpp). */
void tcp_rate_on_send(struct sock *sk, struct sk_buff *skb);
void tcp_rate_on_delivery(struct sock *sk, struct sk_buff *skb, struct tcp_rate_sample *rs);
void tcp_rate_sample_make(struct sock *sk, u32 delivered, u32 lost, bool is_sack_reneg, struct tcp_rate_sample *rs);
/* RACK loss detection (net/ipv4/tcp_recovery.cpp). */
void tcp_rack_note_delivery(struct tcp_sock *tp, u8 sacked, u32 end_seq, u64 xmit_time);
bool tcp_rack_mark(struct sock *sk);
s32 tcp_rack_skb_timeout(struct tcp_sock *tp, struct sk_buff *skb, u32 reo_wnd);
void tcp_rack_window_adapt(struct sock *sk, const struct tcp_rate_sample *rs);
static inline bool tcp_is_rack(const struct sock *sk)
{
	return READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_recovery) & 1;
}

/* Retransmission and probes (net/ipv4/tcp_output.cpp). */
void tcp_retransmit_lost(struct sock *sk);
/* Arms the retransmission timer as kind what for when ticks (at most 120 s). */
void tcp_arm_xmit_timer(struct sock *sk, int what, unsigned long when);
int tcp_split_skb(struct sock *sk, enum tcp_queue tcp_queue, struct sk_buff *skb, u32 len, unsigned int mss_now,
		  gfp_t gfp);
int tcp_trim_acked_head(struct sock *sk, struct sk_buff *skb, u32 len);
bool tcp_arm_loss_probe(struct sock *sk, bool advancing_rto);
void tcp_push_pending(struct sock *sk, unsigned int cur_mss, int nonagle);
void tcp_restart_cwnd_after_idle(struct sock *sk, s32 idle);

/* ---- Receiving data, ACK scheduling and receive buffer tuning (net/ipv4/tcp_input.cpp) ---- */

/* Pending-ACK bit: answer at once (a hole was filled, or the window must be shown as closed). */
#define TCP_ACK_NOW 0x10
/* The largest quick-ACK budget. */
#define TCP_MAX_QUICKACKS 16u
/* Congestion-control events of ECN marks seen on received data. */
#define TCP_CA_EVENT_ECN_NO_CE 4
#define TCP_CA_EVENT_ECN_IS_CE 5
/* urg_data: the urgent byte captured (with the byte in the low bits), or its pointer seen first. */
#define TCP_URG_VALID 0x0100
#define TCP_URG_NOTYET 0x0200
/* ecn_flags: ECN codepoints were seen on received data. */
#define TCP_ECN_SEEN 0x08
/* Collapsed receive buffers are rebuilt in pieces of this many bytes. */
#define TCP_COLLAPSE_PIECE 3840

/* Room the peer may still fill: what we offered beyond what arrived. */
static inline u32 tcp_receive_window(const struct tcp_sock *tp)
{
	s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
	return win < 0 ? 0 : (u32)win;
}
static inline void tcp_sack_reset(struct tcp_options_received *rx_opt)
{
	rx_opt->dsack = 0;
	rx_opt->num_sacks = 0;
}
/* Frees a refused segment with reason, counting it on the socket. */
void tcp_drop_reason(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason reason);

void tcp_data_queue(struct sock *sk, struct sk_buff *skb);
int tcp_queue_rcv(struct sock *sk, struct sk_buff *skb, bool *fragstolen);
bool tcp_try_coalesce(struct sock *sk, struct sk_buff *to, struct sk_buff *from, bool *fragstolen);
int tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size);
void tcp_fin(struct sock *sk);
void tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcp_header *th);
void tcp_data_ready(struct sock *sk);
void tcp_dsack_set(struct sock *sk, u32 seq, u32 end_seq);
void tcp_dsack_extend(struct sock *sk, u32 seq, u32 end_seq);
void tcp_send_dupack(struct sock *sk, const struct sk_buff *skb);
void tcp_rcv_spurious_retrans(struct sock *sk, const struct sk_buff *skb);
void tcp_sack_new_ofo_skb(struct sock *sk, u32 seq, u32 end_seq);
void tcp_sack_remove(struct tcp_sock *tp);
void tcp_ofo_queue(struct sock *sk);
int tcp_prune_queue(struct sock *sk, const struct sk_buff *in_skb);
bool tcp_prune_ofo_queue(struct sock *sk, const struct sk_buff *in_skb);
void tcp_collapse_ofo_queue(struct sock *sk);

void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb);
void tcp_enter_quickack_mode(struct sock *sk, unsigned int max_quickacks);
void tcp_incr_quickack(struct sock *sk, unsigned int max_quickacks);
void tcp_measure_rcv_mss(struct sock *sk, const struct sk_buff *skb);
void tcp_initialize_rcv_mss(struct sock *sk);
void tcp_grow_window(struct sock *sk, const struct sk_buff *skb, bool adjust);
void tcp_ecn_check_ce(struct sock *sk, const struct sk_buff *skb);
void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct sk_buff *skb);
void __tcp_ack_snd_check(struct sock *sk, int ofo_possible);
void tcp_ack_snd_check(struct sock *sk);
void tcp_sack_compress_send_ack(struct sock *sk);
void tcp_rcv_space_adjust(struct sock *sk);
/* Whether the one-time warning about a receive-offload device with oversized packets was made. */
extern bool tcp_gro_warned;
void tcp_send_challenge_ack(struct sock *sk);
enum class ext_mib : u8;
struct msghdr;
bool tcp_oow_rate_limited(struct net_namespace *net, const struct sk_buff *skb, ext_mib counter, u32 *last_oow_ack_time);
bool tcp_validate_incoming(struct sock *sk, struct sk_buff *skb, const struct tcp_header *th, int syn_inerr);
void tcp_reset(struct sock *sk, struct sk_buff *skb);
void tcp_rcv_established(struct sock *sk, struct sk_buff *skb);
int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb);
void tcp_finish_connect(struct sock *sk, struct sk_buff *skb);
void tcp_init_transfer(struct sock *sk, int bpf_op, struct sk_buff *skb);
void tcp_init_buffer_space(struct sock *sk);
u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst);
void tcp_synack_rtt_meas(struct sock *sk, struct request_sock *req);
void tcp_rcv_synrecv_state_fastopen(struct sock *sk);
int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size);

/* ---- TCP over IPv4: reception, resets and ACKs without a full socket (net/ipv4/tcp_ipv4.cpp) ---- */
struct ipv4_header;
int tcp_v4_input(struct sk_buff *skb);
int tcp_v4_icmp_error(struct sk_buff *skb, u32 info);
/* Queues a segment on a socket a task holds; true: the caller drops it with *reason. */
bool tcp_add_backlog(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason *reason);
/* Runs the socket's filter, never trimming into the header: nonzero drops. */
int tcp_filter(struct sock *sk, struct sk_buff *skb);
void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb);
void tcp_v4_cb_from_headers(struct sk_buff *skb, const struct ipv4_header *iph, const struct tcp_header *th);
void tcp_v4_cb_restore_ip(struct sk_buff *skb);
/* Whether inbound IPsec policy lets the packet reach sk (which may be null). */
bool xfrm4_policy_check(struct sock *sk, struct sk_buff *skb);
/* sk may be null, a full socket or a TIME_WAIT sock. */
void tcp_v4_reply_rst(const struct sock *sk, struct sk_buff *skb);
void tcp_v4_reply_ack(const struct sock *sk, struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr,
		      int oif, int reply_flags, u8 tos, u32 txhash);
/* The millisecond clock of timestamps in these replies. */
u32 tcp_raw_ms(void);
/* Listener paths (net/ipv4/tcp_minisocks.cpp, net/ipv4/syncookies.cpp). */
struct sock *cookie_v4_accept(struct sock *sk, struct sk_buff *skb);
int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb);
/* Active open and ICMP errors. */
void tcp_v4_mtu_reduced(struct sock *sk);
void tcp_req_err(struct sock *sk, u32 seq, bool abort);
/* An unreachable for SND.UNA: one back-off step undone (the path, not congestion, lost it). */
void tcp_ld_RTO_revert(struct sock *sk, u32 seq);
/* sk_tsq_flags bit: an MTU reduction waits for the socket's release. */
#define TCP_MTU_REDUCED_DEFERRED 5

/* ==== timers: retransmission and probes, the connection timers, RACK and rate sampling ==== */


/* Segment surgery and retransmission (net/ipv4/tcp_output.cpp). */
void tcp_adjust_packet_counts(struct sock *sk, const struct sk_buff *skb, int decr);
/* Drops len bytes from the front of skb's fragments; the bytes removed. */
u32 tcp_trim_head_frags(struct sk_buff *skb, u32 len);
void tcp_move_tx_timestamp(struct sk_buff *skb, struct sk_buff *skb2);
void tcp_merge_tx_timestamp(struct sk_buff *skb, const struct sk_buff *next_skb);
/* The previous copy of skb has not left this host yet (counted; the caller skips it with -EBUSY). */
bool tcp_skb_in_host_queue(struct sock *sk, const struct sk_buff *skb);
/* Sends skb again as at most segs MSS: 0, or a negative error, or positive for a local drop. */
int tcp_retransmit_segment(struct sock *sk, struct sk_buff *skb, int segs);
/* The same, marking the segment retransmitted on success. */
int tcp_retransmit_and_mark(struct sock *sk, struct sk_buff *skb, int segs);
void tcp_send_tail_probe(struct sock *sk);
int tcp_send_probe_segment(struct sock *sk, int urgent, ext_mib mib);
void tcp_probe_peer_window(struct sock *sk);
/* Data when the window allows, else an ACK on an old byte; positive on a local failure. */
int tcp_send_wakeup_probe(struct sock *sk, ext_mib mib);
void tcp_send_zero_window_probe(struct sock *sk);

/* The connection timers (net/ipv4/tcp_timer.cpp). */
struct timer_list;
struct hrtimer;
void tcp_xmit_timer_expired(struct timer_list *t);
void tcp_delack_expired(struct timer_list *t);
void tcp_keepalive_expired(struct timer_list *t);
enum hrtimer_restart tcp_sack_compress_expired(struct hrtimer *timer);
/* The timer bodies; tcp_release_cb runs them when the timer found the socket owned. */
void tcp_xmit_timer_run(struct sock *sk);
void tcp_delack_run(struct sock *sk);
/* The retransmission time-out. */
void tcp_rto_fire(struct sock *sk);
/* Whether this episode's retransmissions lasted timeout ms, or (timeout 0) boundary backed-off RTOs. */
bool tcp_rtx_elapsed_exceeds(const struct sock *sk, unsigned int boundary, unsigned int timeout);
/* Kills an orphan under memory pressure; true when the socket was closed. */
bool tcp_orphan_pressure_check(struct sock *sk, bool do_reset);
/* A zero-window probe's wait limited by the user time-out. */
unsigned long tcp_probe0_user_clamp(const struct sock *sk, unsigned long when);
void tcp_syn_ack_timeout(const struct request_sock *req);

/* Rate sampling and RACK. */
void tcp_rate_check_app_limited(struct sock *sk);
void tcp_rack_scan(struct sock *sk, u32 *reo_timeout);

/* ==== data: transmit scheduling, the application's send and receive, poll and ioctl ==== */

/* sk_pacing_status. */
enum sk_pacing : u32 {
	SK_PACING_NONE = 0,
	/* Paced by TCP's own timer. */
	SK_PACING_NEEDED = 1,
	/* Paced by the queueing discipline. */
	SK_PACING_FQ = 2,
};
/* sk_tsq_flags bits: the small-queue machine and the work deferred to the socket's release. */
#define TCP_TSQ_THROTTLED 0
#define TCP_TSQ_QUEUED 1
#define TCP_TSQ_DEFERRED 2
#define TCP_WRITE_TIMER_DEFERRED 3
#define TCP_DELACK_TIMER_DEFERRED 4
#define TCPF_TSQ_THROTTLED (1UL << TCP_TSQ_THROTTLED)
#define TCPF_TSQ_QUEUED (1UL << TCP_TSQ_QUEUED)
#define TCPF_TSQ_DEFERRED (1UL << TCP_TSQ_DEFERRED)
#define TCPF_WRITE_TIMER_DEFERRED (1UL << TCP_WRITE_TIMER_DEFERRED)
#define TCPF_DELACK_TIMER_DEFERRED (1UL << TCP_DELACK_TIMER_DEFERRED)
#define TCPF_MTU_REDUCED_DEFERRED (1UL << TCP_MTU_REDUCED_DEFERRED)
#define TCP_DEFERRED_ALL \
	(TCPF_TSQ_DEFERRED | TCPF_WRITE_TIMER_DEFERRED | TCPF_DELACK_TIMER_DEFERRED | TCPF_MTU_REDUCED_DEFERRED)
/* repair_queue: which queue a repairing task addresses. */
#define TCP_NO_QUEUE 0
#define TCP_RECV_QUEUE 1
#define TCP_SEND_QUEUE 2
/* Push-one modes of the write loop: all allowed, one segment, one segment as a loss probe. */
#define TCP_PUSH_ALL 0
#define TCP_PUSH_ONE 1
#define TCP_PUSH_PROBE 2

/* The write loop around it (net/ipv4/tcp_output.cpp). */
void tcp_push_single(struct sock *sk, unsigned int mss_now);
void tcp_new_data_sent(struct sock *sk, struct sk_buff *skb);
u32 tcp_tso_autosize_segs(struct sock *sk, unsigned int mss_now);
bool tcp_tsq_limit_reached(struct sock *sk, unsigned int truesize, unsigned int factor);
bool tcp_pacing_defer(struct sock *sk);
enum hrtimer_restart tcp_pacing_timer_fire(struct hrtimer *timer);
struct tasklet_struct;
void tcp_tsq_tasklet(struct tasklet_struct *t);

/* The application's sends (net/ipv4/tcp.cpp). */
int tcp_sendmsg_locked(struct sock *sk, struct msghdr *msg, size_t size);
void tcp_push(struct sock *sk, int flags, int mss_now, int nonagle, int size_goal);
void tcp_skb_entail(struct sock *sk, struct sk_buff *skb);
void tcp_set_push_mark(struct tcp_sock *tp, struct sk_buff *skb);
struct sk_buff *tcp_alloc_send_skb(struct sock *sk, gfp_t gfp, bool force_schedule);
int tcp_send_size_goal(struct sock *sk, int *size_goal, int flags);
int tcp_send_mem_schedule(struct sock *sk, int copy);
void tcp_remove_empty_skb(struct sock *sk);
int tcp_zcopy_pure_downgrade(struct sock *sk, struct sk_buff *skb);
struct ubuf_info;
int tcp_sendmsg_fastopen(struct sock *sk, struct msghdr *msg, int *copied, size_t size, struct ubuf_info *uarg);

/* The application's reads, poll and ioctl (net/ipv4/tcp.cpp). */
struct scm_timestamping_internal;
struct read_descriptor;
struct pipe_inode_info;
struct poll_table_struct;
struct file;
int tcp_recvmsg_locked(struct sock *sk, struct msghdr *msg, size_t len, int flags,
		       struct scm_timestamping_internal *tss, int *cmsg_flags);
void tcp_recv_timestamp(struct msghdr *msg, const struct sock *sk, struct scm_timestamping_internal *tss);
struct sk_buff *tcp_recv_skb(struct sock *sk, u32 seq, u32 *off);
/* A consumed buffer off the receive queue, its memory given back. */
void tcp_eat_recv_skb(struct sock *sk, struct sk_buff *skb);
/* The buffer's receive timestamps, for the control messages of the read. */
void tcp_update_recv_tstamps(const struct sk_buff *skb, struct scm_timestamping_internal *tss);
/* Bytes a read would return now (none while connecting, none past the urgent byte). */
int tcp_inq(struct sock *sk);
int tcp_read_sock(struct sock *sk, struct read_descriptor *desc,
		  int (*recv_actor)(struct read_descriptor *, struct sk_buff *, unsigned int, size_t));
int tcp_read_sock_at(struct sock *sk, struct read_descriptor *desc,
		     int (*recv_actor)(struct read_descriptor *, struct sk_buff *, unsigned int, size_t), bool noack,
		     u32 *copied_seq);
int tcp_read_skb(struct sock *sk, int (*recv_actor)(struct sock *, struct sk_buff *));
void tcp_read_done(struct sock *sk, size_t len);
long tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len, unsigned int flags);
void tcp_cleanup_rbuf(struct sock *sk, int copied);
void __tcp_cleanup_rbuf(struct sock *sk, int copied);
int tcp_recv_inq_hint(struct sock *sk);
unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
int tcp_peek_len(struct socket *sock);
int tcp_set_rcvlowat(struct sock *sk, int val);
/* Header prediction back on where the fast path may take every segment (net/ipv4/tcp_input.cpp). */
void tcp_fast_path_check(struct sock *sk);

/* ---- listeners: requests, children, TIME_WAIT socks and SYN cookies ---- */
struct request_sock_ops;
struct inet_timewait_sock;
/* Answers a SYN on a listener: a request sock, a cookie or a Fast Open child; always 0. */
int tcp_conn_request(struct request_sock_ops *rsk_ops, const struct tcp_request_sock_ops *af_ops, struct sock *sk,
		     struct sk_buff *skb);
/* A full request queue: whether to answer with cookies (counted, warned once per listener). */
bool tcp_syn_flood_action(struct sock *sk, const char *proto);
struct request_sock *inet_reqsk_alloc(const struct request_sock_ops *ops, struct sock *sk_listener,
				      bool attach_listener);
/* Notes a request-queue overflow of the listener (its port-reuse group's, when in one). */
void tcp_synq_overflow(const struct sock *sk);
/*
 * The reply of the socket's group's sock-operations programs to op (a
 * request asks its listener's), or -1 when none ran or one refused
 * (net/ipv4/tcp_input.cpp).
 */
int tcp_call_sock_ops(struct sock *sk, int op);
/*
 * The same with a received segment (its header up to the options' end is
 * the program's packet) and up to three arguments.
 */
int tcp_call_sock_ops_with(struct sock *sk, int op, struct sk_buff *skb, u32 arg0 = 0, u32 arg1 = 0, u32 arg2 = 0);
/* Whether the socket's callback flags ask for the sock-operations callback of bit. */
static inline bool tcp_sock_ops_cb_wanted(const struct sock *sk, u8 bit)
{
	return (tcp_sk(sk)->bpf_sock_ops_cb_flags & bit) != 0;
}
#define TCP_SOCK_OPS_TIMEOUT_INIT 1
#define TCP_SOCK_OPS_RWND_INIT 2
#define TCP_SOCK_OPS_NEEDS_ECN 6
#define TCP_SOCK_OPS_TCP_CONNECT 3
#define TCP_SOCK_OPS_ACTIVE_ESTABLISHED 4
#define TCP_SOCK_OPS_PASSIVE_ESTABLISHED 5
#define TCP_SOCK_OPS_RTO 8
#define TCP_SOCK_OPS_RETRANS 9
#define TCP_SOCK_OPS_STATE 10
#define TCP_SOCK_OPS_TCP_LISTEN 11
#define TCP_SOCK_OPS_RTT 12
#define TCP_SOCK_OPS_PARSE_HDR_OPT 13
/* Callback flag bits a program sets to be called back. */
#define TCP_SOCK_OPS_RTO_CB_FLAG 0x01
#define TCP_SOCK_OPS_RETRANS_CB_FLAG 0x02
#define TCP_SOCK_OPS_STATE_CB_FLAG 0x04
#define TCP_SOCK_OPS_RTT_CB_FLAG 0x08
#define TCP_SOCK_OPS_PARSE_ALL_HDR_OPT_CB_FLAG 0x10
#define TCP_SOCK_OPS_PARSE_UNKNOWN_HDR_OPT_CB_FLAG 0x20
/* A Fast Open child for the SYN, or null (net/ipv4/tcp_fastopen.cpp). */
struct sock *tcp_fo_passive_open(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				 struct tcp_fo_cookie *foc, const struct dst_entry *dst);

/* Request and TIME_WAIT minisocks (net/ipv4/tcp_minisocks.cpp). */
enum tcp_tw_verdict {
	TW_VERDICT_DONE = 0,
	TW_VERDICT_RST = 1,
	TW_VERDICT_ACK = 2,
	TW_VERDICT_SYN = 3,
};
enum tcp_tw_verdict tcp_timewait_state_process(struct inet_timewait_sock *tw, struct sk_buff *skb,
					       const struct tcp_header *th);
struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req, bool fastopen,
			   bool *req_stolen);
struct sock *tcp_create_openreq_child(const struct sock *sk, struct request_sock *req, struct sk_buff *skb);
void tcp_ca_openreq_child(struct sock *sk, const struct dst_entry *dst);
void tcp_openreq_init_rwin(struct request_sock *req, const struct sock *sk_listener, const struct dst_entry *dst);
void tcp_twsk_destructor(struct sock *sk);
void tcp_tw_purge_nets(struct list_head *net_exit_list);
/* PAWS: whether a segment with these options is too old for the recent timestamp. */
bool tcp_paws_rejects(const struct tcp_options_received *rx_opt, int rst);
bool tcp_seq_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win);

/* TCP over IPv4 passive open (net/ipv4/tcp_ipv4.cpp). */
extern struct request_sock_ops tcp_v4_request_ops;
extern const struct tcp_request_sock_ops tcp_v4_request_callbacks;
int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb);
struct sock *tcp_v4_syn_recv_sock(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req);
void tcp_v4_req_reply_ack(const struct sock *sk, struct sk_buff *skb, struct request_sock *req);
void tcp_v4_req_free_opts(struct request_sock *req);
u16 tcp_v4_syncookie_for_bpf(struct request_sock_ops *ops, struct sock *sk, struct ipv4_header *iph,
			     struct tcp_header *th, u32 *cookie);

/* SYN cookies over IPv4 (net/ipv4/syncookies.cpp). */
u32 __cookie_v4_init_sequence(const struct ipv4_header *iph, const struct tcp_header *th, u16 *mssp);
u32 cookie_v4_isn(const struct sk_buff *skb, u16 *mssp);
int __cookie_v4_check(const struct ipv4_header *iph, const struct tcp_header *th, u32 cookie);
u64 cookie_options_stamp(struct request_sock *req, u64 now_ns);
/* The cookie clock (minutes of jiffies) and whether cookies may be in flight. */
u32 tcp_cookie_time(void);
bool tcp_synq_no_recent_overflow(const struct sock *sk);
bool cookie_timestamp_decode(const struct net_namespace *net, struct tcp_options_received *tcp_opt);
bool cookie_ecn_ok(const struct tcp_options_received *tcp_opt, const struct net_namespace *net,
		   const struct dst_entry *dst);
struct request_sock *cookie_tcp_reqsk_alloc(const struct request_sock_ops *ops,
					    const struct tcp_request_sock_ops *af_ops, struct sock *sk,
					    struct sk_buff *skb);
struct sock *tcp_get_cookie_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				 struct dst_entry *dst, u32 tsoff);

/* ---- TCP over IPv6 (net/ipv6/tcp_ipv6.cpp) ---- */
struct inet6_skb_parm;
struct ipv6_header;
extern struct proto tcpv6_prot;
extern struct request_sock_ops tcp_v6_request_ops;
extern const struct tcp_request_sock_ops tcp_v6_request_callbacks;
extern const struct inet_connection_sock_af_ops tcp_v6_af_ops;
extern const struct inet_connection_sock_af_ops tcp_v6_mapped_af_ops;
int tcp_v6_input(struct sk_buff *skb);
int tcp_v6_sock_rcv(struct sock *sk, struct sk_buff *skb);
void tcp_v6_early_demux(struct sk_buff *skb);
void tcp_v6_cb_from_headers(struct sk_buff *skb, const struct ipv6_header *hdr, const struct tcp_header *th);
void tcp_v6_cb_restore_ip(struct sk_buff *skb);
bool xfrm6_policy_check(struct sock *sk, struct sk_buff *skb);
void tcp_v6_rx_dst_set(struct sock *sk, const struct sk_buff *skb);
void tcp_v6_reply_build(const struct sock *sk, struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr,
			int oif, int rst, u8 traffic_class, __be32 label, u32 priority, u32 tx_hash);
void tcp_v6_reply_rst(const struct sock *sk, struct sk_buff *skb);
void tcp_v6_reply_ack(const struct sock *sk, struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr,
		      int oif, u8 traffic_class, __be32 label, u32 priority, u32 tx_hash);
void tcp_v6_req_reply_ack(const struct sock *sk, struct sk_buff *skb, struct request_sock *req);
void tcp_v6_csum_prepare(struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr);
void tcp_v6_csum_offload(struct sock *sk, struct sk_buff *skb);
int tcp_v6_connect_hook(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int tcp_v6_open(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int tcp_v6_sock_init(struct sock *sk);
int tcp_v6_syn_request(struct sock *sk, struct sk_buff *skb);
struct sock *tcp_v6_child_create(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				 struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req);
int tcp_v6_icmp_error(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
void tcp_v6_pmtu_apply(struct sock *sk);
int tcp6_proc_net_create(struct net_namespace *net);
void tcp6_proc_net_remove(struct net_namespace *net);
int tcp6_proc_show(struct seq_file *seq, void *v);
void tcp_v6_unregister(void);
int tcpv6_init(void);
void tcpv6_exit(void);
