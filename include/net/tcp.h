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
#include <net/tcp_fastopen.h>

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
