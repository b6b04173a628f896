/*
 * TCP sockets (net/ipv4/tcp*.cpp): the socket record, its life cycle from
 * creation to close, the accounting all TCP sockets share and the
 * congestion-control registry. A tcp_sock begins with the connection
 * sock, which begins with the inet sock and the shared sock.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/rbtree.h>
#include <zelvo/hrtimer.h>
#include <zelvo/win_minmax.h>
#include <net/inet_connection_sock.h>
#include <net/tcp_cong.h>
#include <net/inet_timewait_sock.h>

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
	u32 *saved_syn;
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
/* Start-up, from the IPv4 family's (net/ipv4/tcp.cpp, net/ipv4/tcp_ipv4.cpp). */
void tcp_boot_init(void);
void tcp_v4_boot_init(void);
/* The metrics cache's start-up (net/ipv4/tcp_metrics.cpp). */
void tcp_metrics_setup(void);
/* The TCP-over-IPv4 protocol record and its init and destroy slots (net/ipv4/tcp_ipv4.cpp). */
extern struct proto tcp_prot;
int tcp_v4_sock_init(struct sock *sk);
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
struct tcp_timewait_sock {
	struct inet_timewait_sock tw_sk;
	u32 tw_rcv_wnd;
	u32 tw_ts_offset;
	u32 tw_ts_recent;
	u32 tw_last_oow_ack_time;
	int tw_ts_recent_stamp;
	u32 tw_tx_delay;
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
/* Frees an active Fast Open request (net/ipv4/tcp_fastopen.cpp). */
void tcp_fastopen_req_free(struct sock *sk);
void tcp_fastopen_active_disable_ofo_check(struct sock *sk);

/* Why sending is limited, timed per connection (net/ipv4/tcp_output.cpp). */
enum tcp_chrono {
	TCP_CHRONO_UNSPEC,
	TCP_CHRONO_BUSY,
	TCP_CHRONO_RWND_LIMITED,
	TCP_CHRONO_SNDBUF_LIMITED,
};
void tcp_chrono_start(struct sock *sk, int type);
void tcp_chrono_stop(struct sock *sk, int type);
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

/* The TCP control block of a socket buffer (its control area); the tail grows with the send path. */
struct tcp_segment_cb {
	u32 seq;
	u32 end_seq;
	u16 tcp_gso_segs;
	u16 tcp_gso_size;
	u8 tcp_flags;
	u8 sacked;
	u8 ip_dsfield;
	u8 txstamp_ack : 1;
	u8 unused : 5;
	u8 eor : 1;
	u8 has_rxtstamp : 1;
	u32 ack_seq;
};
static inline struct tcp_segment_cb *TCP_SKB_CB(const struct sk_buff *skb) { return (struct tcp_segment_cb *)skb->cb; }

/* Header flag bits. */
#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_RST 0x04
#define TCPHDR_PSH 0x08
#define TCPHDR_ACK 0x10
#define TCPHDR_URG 0x20
#define TCPHDR_ECE 0x40
#define TCPHDR_CWR 0x80

/* ---- Acknowledgment processing, SACK scoreboard, RTT and loss recovery (net/ipv4/tcp_input.cpp) ---- */

#include <zelvo/jiffies.h>
#include <zelvo/timekeeping.h>
#include <zelvo/skbuff.h>
#include <net/net_namespace.h>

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

/* The SACK state byte of a queued segment. */
#define TCP_SEG_SACKED 0x01
#define TCP_SEG_RETRANS 0x02
#define TCP_SEG_LOST 0x04
#define TCP_SEG_TAGBITS 0x07
#define TCP_SEG_REPAIRED 0x10
#define TCP_SEG_EVER_RETRANS 0x80
#define TCP_SEG_ANY_RETRANS (TCP_SEG_RETRANS | TCP_SEG_REPAIRED | TCP_SEG_EVER_RETRANS)

/* ECN state bits of ecn_flags. */
#define TCP_ECN_OK 0x1
#define TCP_ECN_QUEUE_CWR 0x2
#define TCP_ECN_DEMAND_CWR 0x4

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

static inline int tcp_skb_pcount(const struct sk_buff *skb) { return TCP_SKB_CB(skb)->tcp_gso_segs; }
static inline void tcp_skb_pcount_set(struct sk_buff *skb, int segs) { TCP_SKB_CB(skb)->tcp_gso_segs = (u16)segs; }
static inline void tcp_skb_pcount_add(struct sk_buff *skb, int segs) { TCP_SKB_CB(skb)->tcp_gso_segs += (u16)segs; }
/* The MSS the count was made for; a one-segment buffer is its own length. */
static inline int tcp_skb_mss(const struct sk_buff *skb) { return TCP_SKB_CB(skb)->tcp_gso_size; }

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
static inline unsigned int tcp_packets_in_flight(const struct tcp_sock *tp)
{
	return tp->packets_out - tcp_left_out(tp) + tp->retrans_out;
}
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
/* Limits a zero-window probe's wait by the user timeout (net/ipv4/tcp_timer.cpp). */
unsigned long tcp_clamp_probe0_to_user_timeout(const struct sock *sk, unsigned long when);
