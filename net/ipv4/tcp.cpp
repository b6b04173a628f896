// TCP sockets from creation to close: initial values, state changes with
// their connection counters, close, shutdown, disconnect and abort, and
// the accounting every TCP socket shares (orphans, memory pressure).
#define pr_fmt(fmt) "TCP: " fmt
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>
#include <zelvo/skbuff.h>
#include <zelvo/jiffies.h>
#include <zelvo/inet.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/timer.h>
#include <zelvo/irqflags.h>
#include <zelvo/bottom_half.h>
#include <zelvo/preempt.h>
#include <zelvo/errno.h>
#include <net/sock.h>
#include <net/ip.h>
#include <net/dst.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <uapi/tcp.h>
#include <net/request_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/ukptr.h>
#include <zelvo/uio.h>
#include <zelvo/socket.h>
#include <zelvo/checksum.h>
#include <zelvo/netdev_features.h>
#include <zelvo/net.h>
#include <zelvo/sched.h>
#include <net/inet_sock.h>
#include <net/tcp_fastopen.h>
#include <uapi/fcntl.h>
#include <uapi/socket_numbers.h>
#include <uapi/sockios.h>
#include <uapi/ioctls.h>
#include <uapi/termbits.h>
#include <uapi/poll.h>
#include <zelvo/poll.h>
#include <net/scm.h>
#include <net/datagram.h>
#include <net/busy_poll.h>

// The TCP established-hash size of "thash_entries=".
unsigned long thash_entries;

// Base 0 accepts decimal, octal and hexadecimal, so "thash_entries=0x4000" asks for 16384. Without
// the switch, or without a value, the size stays 0, which tcp_boot_init takes as leave to size the
// table from memory.
static int thash_entries_setup(char *str)
{
	if (str)
		thash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(thash_entries, thash_entries_setup);

/* ---- Shared accounting ---- */

int tcp_orphan_count;
// A snapshot of tcp_orphan_count with negative values raised to 0. tcp_too_many_orphans reads this
// copy, so its verdict can lag the live count by about ten ticks.
int tcp_orphans_cached;
int sysctl_tcp_max_orphans;
// 0 while there is no pressure, otherwise the tick at which pressure began. One word thus serves
// as both flag and start time, and the enter and leave functions change it atomically.
u32 tcp_memory_pressure;
atomic_long_t tcp_memory_allocated;
// Three rising limits in pages, filled by tcp_init_mem. tcp_out_of_memory compares against the
// last one.
long sysctl_tcp_mem[3];
u64 tcp_sockets_allocated;
struct timer_list tcp_orphan_refresh_timer;

// The timer re-arms itself on each run, so the single start in tcp_boot_init keeps the refresh
// going. The clamp matters because the cached value is later shifted and compared with a limit.
void tcp_orphan_update(struct timer_list *timer)
{
	int orphans = READ_ONCE(tcp_orphan_count);

	WRITE_ONCE(tcp_orphans_cached, orphans < 0 ? 0 : orphans);
	mod_timer(timer, jiffies + 10);
}

// Called when an allocation for TCP fails. The plain read first spares the shared word an atomic
// write while pressure is already on.
void tcp_enter_memory_pressure(struct sock *sk)
{
	if (READ_ONCE(tcp_memory_pressure))
		return;
	// 0 means no pressure, so a start at tick 0 is kept as the largest tick.
	u32 val = (u32)jiffies;
	if (!val)
		val = 0xFFFFFFFFu;
	u32 expected = 0;
	// Several callers may see 0 at once. The exchange succeeds for one of them, so a pressure
	// period is counted once and its start tick is not overwritten by a later caller.
	if (__atomic_compare_exchange_n(&tcp_memory_pressure, &expected, val, false, __ATOMIC_SEQ_CST,
					__ATOMIC_SEQ_CST))
		ext_stats_inc(sock_net(sk), ext_mib::TCPMemoryPressures);
}

// Ends the pressure period and adds its length in milliseconds to the statistics.
void tcp_leave_memory_pressure(struct sock *sk)
{
	if (!READ_ONCE(tcp_memory_pressure))
		return;
	// Swapping in 0 hands the start tick to one caller, so racing callers do not add the same
	// period twice. The unsigned 32-bit subtraction survives a tick wrap: start 0xFFFFFFF0 and now
	// 0x10 give 32 ticks.
	u32 val = __atomic_exchange_n(&tcp_memory_pressure, 0u, __ATOMIC_SEQ_CST);
	if (val)
		ext_stats_add(sock_net(sk), ext_mib::TCPMemoryPressuresChrono, jiffies_to_msecs((u32)jiffies - val));
}

// The shift makes the test stricter for callers that want it: 3000 cached orphans with shift 1
// weigh as 6000 against the limit. __tcp_close passes 0 and so compares the plain count.
static bool tcp_too_many_orphans(int shift) { return READ_ONCE(tcp_orphans_cached) << shift > sysctl_tcp_max_orphans; }

// Both conditions must hold: this socket has more than TCP_OOM_MIN_QUEUED queued, and all of TCP
// is over the top limit. A socket with little queued is spared even when memory is short.
static bool tcp_out_of_memory(const struct sock *sk)
{
	long allocated = atomic_long_read(&tcp_memory_allocated);

	// The shared counter can be read below zero for a moment, which counts as nothing allocated.
	if (allocated < 0)
		allocated = 0;
	return sk->sk_wmem_queued > TCP_OOM_MIN_QUEUED && allocated > sysctl_tcp_mem[2];
}

// Tells whether an orphaned socket must be given up. Both tests run before either message, so each
// cause can be logged, and the rate limit silences the messages without changing the result.
int tcp_check_resources(struct sock *sk, int shift)
{
	bool orphans = tcp_too_many_orphans(shift);
	bool oom = tcp_out_of_memory(sk);

	if (orphans && net_ratelimit())
		pr_info("too many orphaned sockets\n");
	if (oom && net_ratelimit())
		pr_info("out of memory -- consider tuning tcp_mem\n");
	return orphans || oom;
}

/* ---- Creation ---- */

int tcp_init_sock(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);

	tp->out_of_order_queue = RB_ROOT;
	tcp_sk(sk)->tcp_rtx_queue = RB_ROOT;
	tcp_timers_init(sk);
	INIT_LIST_HEAD(&tp->tsq_node);
	INIT_LIST_HEAD(&tp->tsorted_sent_queue);

	// These starting values, and the congestion window, thresholds and rate marks below, are set
	// again by tcp_disconnect for a socket that will be reused. A change to one place usually
	// needs the same change in the other.
	icsk->icsk_rto = TCP_TIMEOUT_INIT;
	icsk->icsk_rto_min = TCP_RTO_MIN;
	icsk->icsk_delack_max = TCP_DELACK_MAX;
	tp->mdev_us = jiffies_to_usecs(TCP_TIMEOUT_INIT);
	// The minimum starts at the largest value, so the first real round-trip sample replaces it.
	minmax_reset(&tp->rtt_min, (u32)jiffies, ~0U);

	tcp_snd_cwnd_set(tp, TCP_INIT_CWND);
	tp->app_limited = ~0U;
	tp->rate_app_limited = 1;

	tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	tp->snd_cwnd_clamp = ~0U;
	tp->mss_cache = TCP_MSS_DEFAULT;

	tp->reordering = (u32)READ_ONCE(net->ipv4.sysctl_tcp_reordering);
	tcp_assign_congestion_control(sk);

	tp->tsoffset = 0;
	tp->rack.reo_wnd_steps = 1;

	sk->sk_write_space = sk_stream_write_space;
	sock_set_flag(sk, SK_FLAG_USE_WRITE_QUEUE);

	icsk->icsk_sync_mss = tcp_sync_mss;

	// The middle entry of each namespace triple is the default size. It is copied into the socket
	// here, so the socket then carries its own limits.
	WRITE_ONCE(sk->sk_sndbuf, READ_ONCE(net->ipv4.sysctl_tcp_wmem[1]));
	WRITE_ONCE(sk->sk_rcvbuf, READ_ONCE(net->ipv4.sysctl_tcp_rmem[1]));
	tp->scaling_ratio = TCP_DEFAULT_SCALING_RATIO;

	// The socket can exist without a struct socket attached, in which case there are no flags to
	// set.
	if (sk->sk_socket)
		set_bit(SOCK_SUPPORT_ZC, &sk->sk_socket->flags);

	unsigned long flags;
	local_irq_save(flags);
	tcp_sockets_allocated++;
	local_irq_restore(flags);
	return 0;
}

/* ---- State changes ---- */

void tcp_set_state(struct sock *sk, int state)
{
	struct net_namespace *net = sock_net(sk);
	// The old state is read before anything changes, because the counters below depend on the
	// transition and not just on the new state.
	int oldstate = sk->skc_state;

	if (tcp_sock_ops_cb_wanted(sk, TCP_SOCK_OPS_STATE_CB_FLAG))
		tcp_call_sock_ops_with(sk, TCP_SOCK_OPS_STATE, nullptr, (u32)oldstate, (u32)state);
	switch (state) {
	// CurrEstab counts sockets in ESTABLISHED or CLOSE_WAIT. Going from SYN_RECV to ESTABLISHED
	// adds one, ESTABLISHED to CLOSE_WAIT changes nothing, and the later move to LAST_ACK reaches
	// the default case and takes one off.
	case SK_ST_ESTABLISHED:
		if (oldstate != SK_ST_ESTABLISHED)
			tcp_stats_inc(net, tcp_mib::CurrEstab);
		break;
	case SK_ST_CLOSE_WAIT:
		if (oldstate == SK_ST_SYN_RECV)
			tcp_stats_inc(net, tcp_mib::CurrEstab);
		break;
	case SK_ST_CLOSE:
		if (oldstate == SK_ST_CLOSE_WAIT || oldstate == SK_ST_ESTABLISHED)
			tcp_stats_inc(net, tcp_mib::EstabResets);
		// The socket leaves the lookup tables while it still shows its old state. A port the user
		// bound explicitly is kept, so that the socket can be used again on it; a port chosen
		// automatically is returned.
		sk->skc_prot->unhash(sk);
		if (inet_csk(sk)->icsk_bind_hash && !(sk->sk_userlocks & SK_USERLOCK_BINDPORT))
			inet_put_port(sk);
		// Closing straight from ESTABLISHED or CLOSE_WAIT counts as a reset above and must also
		// lower CurrEstab, which the default case does.
		fallthrough;
	default:
		if (oldstate == SK_ST_ESTABLISHED || oldstate == SK_ST_CLOSE_WAIT)
			tcp_stats_add(net, tcp_mib::CurrEstab, -1L);
	}

	// Lookups that see the new state must no longer find the socket hashed.
	inet_sk_state_store(sk, state);
}

// Stops the high-resolution timers; each that was armed held a reference.
static void tcp_clear_xmit_timers(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// A result of 1 means the timer was armed and has been removed, so the reference it held is
	// dropped here. With 0 nothing was armed, and with -1 the handler is running, so the reference
	// is left alone.
	if (hrtimer_try_to_cancel(&tp->pacing_timer) == 1)
		__sock_put(sk);
	if (hrtimer_try_to_cancel(&tp->compressed_ack_timer) == 1)
		__sock_put(sk);
	inet_csk_clear_xmit_timers(sk);
}

// Final step of a connection that ended by itself, by error or by abort. It closes the state,
// stops the timers, detaches a Fast Open request and then either wakes the owner or, if the owner
// has already let go, destroys the socket.
void tcp_done(struct sock *sk)
{
	struct request_sock *req = tcp_sk(sk)->fastopen_rsk;

	// This must come before tcp_set_state, which overwrites the state that shows the connection
	// was never established.
	if (sk->skc_state == SK_ST_SYN_SENT || sk->skc_state == SK_ST_SYN_RECV)
		tcp_stats_inc(sock_net(sk), tcp_mib::AttemptFails);

	tcp_set_state(sk, SK_ST_CLOSE);
	tcp_clear_xmit_timers(sk);
	if (req)
		reqsk_fastopen_remove(sk, req, false);

	WRITE_ONCE(sk->sk_shutdown, SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN);

	// A socket still owned by an application is left for its close call to destroy. A dead one has
	// nobody left to do that, so it is destroyed here.
	if (!sock_flag(sk, SK_FLAG_DEAD))
		sk->sk_state_change(sk);
	else
		inet_csk_destroy_sock(sk);
}

// The close transition: the next state from the table; whether a FIN must go.
static bool tcp_close_state(struct sock *sk)
{
	// Each table entry packs the next state together with a flag that says whether a FIN is due.
	// The state is stored first, and the caller queues the FIN when this returns true.
	int next = tcp_close_state_table[sk->skc_state];

	tcp_set_state(sk, next & TCP_STATE_MASK);
	return next & TCP_ACTION_FIN;
}

// Closes the sending direction. A request to shut down just the receiving side returns at once,
// with nothing sent.
void tcp_shutdown(struct sock *sk, int how)
{
	if (!(how & SK_SEND_SHUTDOWN))
		return;
	// In the remaining states there is no sending side to close or a FIN has already been dealt
	// with, so a second shutdown does not queue a second FIN.
	if ((1 << sk->skc_state) & (TCPF(SK_ST_ESTABLISHED) | TCPF(SK_ST_SYN_SENT) | TCPF(SK_ST_CLOSE_WAIT))) {
		if (tcp_close_state(sk))
			tcp_queue_fin(sk);
	}
}

// Runs with the socket lock held, as tcp_close takes it. First it decides how the connection ends
// (FIN, reset or silence), then it cuts the socket from its owner and settles whether the orphan
// lives on. It leaves one extra reference for the caller to drop.
void __tcp_close(struct sock *sk, long timeout)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);
	u32 data_was_unread = 0;
	struct sk_buff *skb;
	int state;

	WRITE_ONCE(sk->sk_shutdown, SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN);

	// A listener has no peer and no data of its own, so closing it means stopping the connections
	// waiting on it and going straight to the orphan stage.
	if (sk->skc_state == SK_ST_LISTEN) {
		tcp_set_state(sk, SK_ST_CLOSE);
		inet_csk_listen_stop(sk);
		goto adjudge_to_death;
	}

	// A FIN counts one sequence number but is no data the application lost.
	while ((skb = __skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
		// A buffer from 1000 to 1101 that carries a FIN spans 101 numbers but 100 bytes. A buffer
		// with a bare FIN adds 0 and so does not count as unread data.
		u32 len = TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq;

		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
			len--;
		data_was_unread += len;
		__kfree_skb(skb);
	}

	if (sk->skc_state == SK_ST_CLOSE)
		goto adjudge_to_death;

	// The order of these cases matters. A socket under repair is dropped without a word to the
	// peer. Unread data calls for a reset, since a FIN would suggest that all of it was received.
	// A linger time of zero asks for an abort. What is left gets the normal FIN, where the table
	// wants one.
	if (tp->repair) {
		sk->skc_prot->disconnect(sk, 0);
	} else if (data_was_unread) {
		ext_stats_inc(net, ext_mib::TCPAbortOnClose);
		tcp_set_state(sk, SK_ST_CLOSE);
		tcp_send_active_reset(sk, sk->sk_allocation);
	} else if (sock_flag(sk, SK_FLAG_LINGER) && !sk->sk_lingertime) {
		sk->skc_prot->disconnect(sk, 0);
		ext_stats_inc(net, ext_mib::TCPAbortOnData);
	} else if (tcp_close_state(sk)) {
		tcp_queue_fin(sk);
	}

	sk_stream_wait_close(sk, timeout);

adjudge_to_death:
	// The state is remembered so that a close that happens while the backlog runs can be told
	// apart from one made above.
	state = sk->skc_state;
	// This reference keeps the memory valid through inet_csk_destroy_sock and the unlocks below.
	// tcp_close drops it as its last act.
	sock_hold(sk);
	sock_orphan(sk);

	// The backlog runs now; the owner keeps the socket.
	__sk_flush_backlog(sk);
	// Incoming packets are handled in softirq context. With bottom halves off and the spinlock
	// held, none can change the state during the decisions that follow.
	local_bh_disable();
	bh_lock_sock(sk);
	tcp_orphan_count_add(1);

	// The backlog closed the socket itself. The socket was already dead by then, so tcp_done has
	// destroyed it, and doing so again below would release it twice.
	if (state != SK_ST_CLOSE && sk->skc_state == SK_ST_CLOSE)
		goto out;

	if (sk->skc_state == SK_ST_FIN_WAIT2) {
		// A negative linger2 means the application does not want to wait for the peer's FIN, so
		// the connection is reset at once.
		if (READ_ONCE(tp->linger2) < 0) {
			tcp_set_state(sk, SK_ST_CLOSE);
			tcp_send_active_reset(sk, GFP_ATOMIC);
			ext_stats_inc(net, ext_mib::TCPAbortOnLinger);
		} else {
			int tmo = tcp_fin_time(sk);

			// A long wait is split in two. If TCP_TIMEWAIT_LEN is 60 seconds and tmo is 90, the
			// full socket waits 30 on the keepalive timer first. A shorter wait moves directly to
			// a time-wait socket, after which this one must not be touched by the checks below.
			if (tmo > TCP_TIMEWAIT_LEN) {
				inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TIMEWAIT_LEN));
			} else {
				tcp_time_wait(sk, SK_ST_FIN_WAIT2, tmo);
				goto out;
			}
		}
	}
	if (sk->skc_state != SK_ST_CLOSE) {
		// An orphan that still has work to do costs memory without an owner. When orphans or
		// memory are over the limit it is reset instead of being allowed to finish.
		if (tcp_check_resources(sk, 0)) {
			tcp_set_state(sk, SK_ST_CLOSE);
			tcp_send_active_reset(sk, GFP_ATOMIC);
			ext_stats_inc(net, ext_mib::TCPAbortOnMemory);
		} else if (!atomic_read(&net->ns.count)) {
			// The namespace is going: nobody is left to answer.
			tcp_set_state(sk, SK_ST_CLOSE);
		}
	}

	// Reached for a socket that was closed before the orphan stage as well as for one closed just
	// above. Any other state stays alive and is finished later by packets or timers.
	if (sk->skc_state == SK_ST_CLOSE) {
		struct request_sock *req = tp->fastopen_rsk;

		if (req)
			reqsk_fastopen_remove(sk, req, false);
		inet_csk_destroy_sock(sk);
	}
out:
	bh_unlock_sock(sk);
	local_bh_enable();
}

// Takes the lock around __tcp_close and then drops the reference that __tcp_close took. The socket
// may be gone once sock_put returns.
void tcp_close(struct sock *sk, long timeout)
{
	lock_sock(sk);
	__tcp_close(sk, timeout);
	release_sock(sk);
	// Such a socket holds no reference on its namespace. Its timers are stopped synchronously, so
	// that no handler is still running when the namespace goes away.
	if (!sk->skc_net_refcnt)
		inet_csk_stop_xmit_timers_sync(sk);
	sock_put(sk);
}

/* ---- Disconnect and abort ---- */

// Zero-copy pages were never charged: only the head of such a buffer was.
void tcp_wmem_free_skb(struct sock *sk, struct sk_buff *skb)
{
	// The queue total loses the full truesize in both cases; the memory charge is what differs.
	// The buffer is freed last because its size and shared flags are still needed.
	sk->sk_wmem_queued -= (int)skb->truesize;
	if (skb_shinfo(skb)->flags & SKB_ZC_PURE)
		sk_mem_uncharge(sk, (int)SK_TRUESIZE(skb_end_offset(skb)));
	else
		sk_mem_uncharge(sk, (int)skb->truesize);
	__kfree_skb(skb);
}

// Empties the tree of buffers that were sent but not acknowledged, giving back the memory of each.
static void tcp_rtx_queue_purge(struct sock *sk)
{
	struct rb_node *p = rb_first(&tcp_sk(sk)->tcp_rtx_queue);

	while (p) {
		struct sk_buff *skb = rb_entry(p, struct sk_buff, rbnode);

		// The successor is taken before the node is erased and its buffer freed; afterwards the
		// node can no longer be followed.
		p = rb_next(p);
		rb_erase(&skb->rbnode, &tcp_sk(sk)->tcp_rtx_queue);
		// The time-sorted link overlays the destructor; the list goes as a whole below.
		tcp_skb_tsorted_clear(skb);
		tcp_wmem_free_skb(sk, skb);
	}
}

// Drops all data not yet acknowledged, sent or not, and clears what refers to it. Used when the
// connection is abandoned, since the stream cannot continue afterwards.
void tcp_purge_send_queues(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;

	tcp_limit_chrono_stop(sk, TCP_CHRONO_BUSY);
	while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr)
		tcp_wmem_free_skb(sk, skb);
	// This and the two hints below point into the queues being emptied. Left in place, they would
	// refer to freed buffers.
	tp->highest_sack = nullptr;
	tcp_rtx_queue_purge(sk);
	tp->lost_skb_hint = nullptr;
	tp->retransmit_skb_hint = nullptr;
	// The purge cleared each buffer's own link without unlinking it from its neighbours, so the
	// list head must be made empty here.
	INIT_LIST_HEAD(&tp->tsorted_sent_queue);
	tp->packets_out = 0;
	inet_csk(sk)->icsk_backoff = 0;
}

// Active reset wanted: the peer still expects data or our FIN is unsent.
static bool tcp_need_reset(int state) { return (1 << state) & 0x13a; }

// Ends the connection and returns the socket to a state from which it can connect again. What
// belongs to the old connection is cleared, while the socket itself and an explicitly bound port
// remain. The result is 0, and the reason is left in sk_err.
int tcp_disconnect(struct sock *sk, int flags)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int old_state = sk->skc_state;
	u32 seq;

	(void)flags;
	// The state is closed first so that lookups stop finding the socket. The decisions below
	// therefore use old_state.
	if (old_state != SK_ST_CLOSE)
		tcp_set_state(sk, SK_ST_CLOSE);

	// A listener just drops its waiting connections, and a socket under repair sends nothing. A
	// reset goes out when the old state calls for one, or when a closing state still has unsent
	// sequence numbers. In SYN_SENT the caller gets the error but no reset is sent.
	if (old_state == SK_ST_LISTEN) {
		inet_csk_listen_stop(sk);
	} else if (tp->repair) {
		WRITE_ONCE(sk->sk_err, ECONNABORTED);
	} else if (tcp_need_reset(old_state) ||
		   (tp->snd_nxt != tp->write_seq && (old_state == SK_ST_CLOSING || old_state == SK_ST_LAST_ACK))) {
		// In softirq context the allocation must not sleep.
		tcp_send_active_reset(sk, in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
		WRITE_ONCE(sk->sk_err, ECONNRESET);
	} else if (old_state == SK_ST_SYN_SENT) {
		WRITE_ONCE(sk->sk_err, ECONNRESET);
	}

	tcp_clear_xmit_timers(sk);
	skb_queue_purge_reason(&sk->sk_receive_queue, DROP_REASON_QUEUE_PURGE);
	// Unread data has just been thrown away, so the read position moves up to the receive position
	// and nothing is reported as readable.
	WRITE_ONCE(tp->copied_seq, tp->rcv_nxt);
	WRITE_ONCE(tp->urg_data, 0);
	tcp_purge_send_queues(sk);
	tcp_fo_ofo_check(sk);
	skb_rbtree_purge(&tp->out_of_order_queue);

	sk->skc_dport = 0;
	inet_bhash2_reset_saddr(sk);
	WRITE_ONCE(sk->sk_shutdown, 0);
	sock_reset_flag(sk, SK_FLAG_DONE);

	tp->srtt_us = 0;
	tp->mdev_us = jiffies_to_usecs(TCP_TIMEOUT_INIT);
	tp->rcv_rtt_last_tsecr = 0;

	// The next connection starts beyond the window the old one could use, so its numbers do not
	// mix with old segments. The sum may wrap: 0xFFFF0000 plus 0xFFFE plus 2 gives 0, which is
	// replaced by 1.
	seq = tp->write_seq + tp->max_window + 2;
	if (!seq)
		seq = 1;
	WRITE_ONCE(tp->write_seq, seq);

	icsk->icsk_backoff = 0;
	icsk->icsk_probes_out = 0;
	icsk->icsk_probes_tstamp = 0;
	icsk->icsk_rto = TCP_TIMEOUT_INIT;
	icsk->icsk_rto_min = TCP_RTO_MIN;
	icsk->icsk_delack_max = TCP_DELACK_MAX;

	tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	tcp_snd_cwnd_set(tp, TCP_INIT_CWND);
	tp->snd_cwnd_cnt = 0;
	tp->is_cwnd_limited = 0;
	tp->max_packets_out = 0;
	tp->window_clamp = 0;
	tp->delivered = 0;
	tp->delivered_ce = 0;

	// The module's release hook runs before its private area is wiped, since it may need what is
	// stored there to free its resources. The cleared flag then makes the area count as
	// uninitialised.
	if (icsk->icsk_ca_ops->release)
		icsk->icsk_ca_ops->release(sk);
	memset(icsk->icsk_ca_priv, 0, sizeof(icsk->icsk_ca_priv));
	icsk->icsk_ca_initialized = 0;
	tcp_ca_state_set(sk, TCP_CA_Open);

	tp->is_sack_reneg = 0;
	tp->retrans_out = 0;
	tp->lost_out = 0;
	tp->sacked_out = 0;
	tp->undo_marker = 0;
	tp->undo_retrans = -1;
	tp->rto_stamp = 0;
	tp->total_rto = 0;
	tp->total_rto_recoveries = 0;
	tp->total_rto_time = 0;
	tp->total_retrans = 0;

	memset(&icsk->icsk_ack, 0, sizeof(icsk->icsk_ack));
	icsk->icsk_ack.rcv_mss = TCP_MIN_MSS;
	memset(&tp->rx_opt, 0, sizeof(tp->rx_opt));

	sk->skc_tx_queue_mapping = 0xffff;
	WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
	sk_dst_reset(sk);
	// The pointer is removed from the socket before the reference is dropped, so the field does
	// not name a released route. The saved SYN below is likewise set to null after its release,
	// which guards against a second free.
	struct dst_entry *rx_dst = sk->sk_rx_dst;
	sk->sk_rx_dst = nullptr;
	dst_release(rx_dst);
	kfree(tp->saved_syn);
	tp->saved_syn = nullptr;

	tp->compressed_ack = 0;
	tp->segs_in = 0;
	tp->segs_out = 0;
	tp->bytes_sent = 0;
	tp->bytes_acked = 0;
	tp->bytes_received = 0;
	tp->bytes_retrans = 0;
	tp->data_segs_in = 0;
	tp->data_segs_out = 0;
	tp->duplicate_sack[0].start_seq = 0;
	tp->duplicate_sack[0].end_seq = 0;
	tp->dsack_dups = 0;
	tp->reord_seen = 0;
	tp->tlp_high_seq = 0;
	tp->last_oow_ack_time = 0;
	tp->plb_rehash = 0;
	tp->rack.mstamp = 0;
	tp->rack.last_delivered = 0;
	tp->rack.reo_wnd_persist = 0;
	tp->rack.dsack_seen = 0;
	tp->rack.advanced = 0;
	tp->syn_data_acked = 0;
	tp->rcv_ooopack = 0;
	tp->fastopen_client_fail = 0;
	tp->app_limited = ~0U;
	tp->rate_app_limited = 1;
	tp->rack.reo_wnd_steps = 1;

	// A Fast Open child may still be tied to its request; that link is cut before the socket can
	// be used for another connection.
	if (tp->fastopen_rsk)
		reqsk_fastopen_remove(sk, tp->fastopen_rsk, false);
	tcp_fastopen_req_free(sk);
	inet_clear_bit(INET_FLAGS_DEFER_CONNECT, sk);

	// A socket with a local port must still have its bind bucket. A port without one would mean
	// that the bind tables and the socket disagree.
	WARN_ON(sk->skc_num && !icsk->icsk_bind_hash);

	if (sk->sk_frag.page) {
		put_page(sk->sk_frag.page);
		sk->sk_frag.page = nullptr;
		sk->sk_frag.offset = 0;
	}
	// Waiters are told last, when the socket is already fully reset and sk_err holds the reason.
	sk_error_report(sk);
	return 0;
}

// Ends a socket from outside its owner. The two small socket kinds are handled first; a full
// socket is locked, reset where the peer needs to know, and finished with err. Returns -ENOENT
// when it was already closed.
int tcp_abort(struct sock *sk, int err)
{
	int state = sk->skc_state;

	// A request socket and a time-wait socket are smaller structures than struct sock, so they
	// must be dealt with before the full socket's lock or fields are used.
	if (state == SK_ST_NEW_SYN_RECV) {
		struct request_sock *req = inet_reqsk(sk);

		local_bh_disable();
		inet_csk_reqsk_queue_drop(req->rsk_listener, req);
		local_bh_enable();
		return 0;
	}
	if (state == SK_ST_TIME_WAIT) {
		struct inet_timewait_sock *tw = inet_twsk(sk);

		// Descheduling drops a reference. The extra one taken here pays for it, so the reference
		// the caller came with is still intact on return.
		refcount_inc(&tw->tw_refcnt);
		local_bh_disable();
		inet_twsk_deschedule_put(tw);
		local_bh_enable();
		return 0;
	}

	// A program that ends sockets runs with the lock already held.
	bool locked = current->bpf_ctx != nullptr;
	if (!locked)
		lock_sock(sk);
	// The state is read again now that the lock is held, because the socket may have closed while
	// this call waited for it.
	if (sk->skc_state == SK_ST_CLOSE) {
		if (!locked)
			release_sock(sk);
		return -ENOENT;
	}
	// After this the state is CLOSE, so the code below sends no reset for a listener and goes on
	// to report the error.
	if (sk->skc_state == SK_ST_LISTEN) {
		tcp_set_state(sk, SK_ST_CLOSE);
		inet_csk_listen_stop(sk);
	}

	// Bottom halves are off and the spinlock is held, so no packet is processed between the choice
	// to send a reset and the end of the connection.
	local_bh_disable();
	bh_lock_sock(sk);
	if (tcp_need_reset(sk->skc_state))
		tcp_send_active_reset(sk, GFP_ATOMIC);
	tcp_done_with_error(sk, err);
	bh_unlock_sock(sk);
	local_bh_enable();
	if (!locked)
		release_sock(sk);
	return 0;
}

/* ---- Start-up ---- */



// Memory limits follow the memory there is: tcp_mem in pages, the buffer
// maxima capped at 1/128 of free memory.
static void tcp_init_mem(void)
{
	// With 1048576 free pages the limit is 65536, which gives 49152, 65536 and 98304. The top
	// limit is one and a half times the middle one.
	unsigned long limit = nr_free_buffer_pages() / 16;

	// On a very small machine the limits do not fall below 96, 128 and 192 pages.
	if (limit < 128)
		limit = 128;
	sysctl_tcp_mem[0] = (long)(limit / 4 * 3);
	sysctl_tcp_mem[1] = (long)limit;
	sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;
}

static void tcp_init_buffers(void)
{
	// The factor 32 is 4096 / 128, so with pages of 4096 bytes this is 1/128 of free memory in
	// bytes. For 65536 pages it gives 2 MiB, below both the 4 MiB and the 6 MiB cap.
	unsigned long l = nr_free_buffer_pages() * 32;
	int max_wshare = (int)min(4UL * 1024 * 1024, l);
	int max_rshare = (int)min(6UL * 1024 * 1024, l);

	init_net.ipv4.sysctl_tcp_wmem[0] = 4096;
	init_net.ipv4.sysctl_tcp_wmem[1] = 16 * 1024;
	// The floors of 64 KiB here and 128 KiB for receiving keep each maximum at or above its
	// default when memory is scarce.
	init_net.ipv4.sysctl_tcp_wmem[2] = max(64 * 1024, max_wshare);
	init_net.ipv4.sysctl_tcp_rmem[0] = 4096;
	init_net.ipv4.sysctl_tcp_rmem[1] = 128 * 1024;
	init_net.ipv4.sysctl_tcp_rmem[2] = max(128 * 1024, max_rshare);
}

// Sets up the shared TCP state once at boot. The order matters: the established table comes first,
// since its final size determines the bind table and the orphan limit. A failure here ends in a
// panic, as TCP cannot run without these tables.
void tcp_boot_init(void)
{
	unsigned int i;

	tcp_sockets_allocated = 0;
	timer_setup(&tcp_orphan_refresh_timer, tcp_orphan_update, TIMER_DEFERRABLE);
	mod_timer(&tcp_orphan_refresh_timer, jiffies + 10);

	inet_hashinfo_listen_init(&tcp_hashinfo, "tcp_listen_portaddr_hash", thash_entries, 21, 0, 64 * 1024);

	tcp_hashinfo.bind_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(struct inet_bind_bucket), 0,
							    SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	tcp_hashinfo.bind2_bucket_cachep = kmem_cache_create("tcp_bind2_bucket", sizeof(struct inet_bind2_bucket), 0,
							     SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	if (!tcp_hashinfo.bind_bucket_cachep || !tcp_hashinfo.bind2_bucket_cachep)
		panic("TCP: failed to alloc bind bucket caches\n");

	// The established table follows memory unless "thash_entries=" fixes it.
	tcp_hashinfo.ehash = (struct inet_ehash_bucket *)alloc_system_hash_table(
		"TCP established", sizeof(struct inet_ehash_bucket), thash_entries, 17, 0, nullptr,
		&tcp_hashinfo.ehash_mask, 0, thash_entries ? 0 : 512 * 1024);
	// The mask is the table size less one, hence the <=. Each chain ends in a marker that holds
	// its own bucket number, so a lookup without locks can notice that it was carried into another
	// chain.
	for (i = 0; i <= tcp_hashinfo.ehash_mask; i++)
		INIT_HLIST_NULLS_HEAD(&tcp_hashinfo.ehash[i].chain, i);
	if (inet_ehash_locks_alloc(&tcp_hashinfo))
		panic("TCP: failed to alloc ehash_locks");

	// One allocation: the address-bind heads follow the bind heads.
	unsigned int bhash_shift;
	// Each entry is counted as two heads, which makes room for both bind tables in one block.
	tcp_hashinfo.bhash = (struct inet_bind_hashbucket *)alloc_system_hash_table(
		"TCP bind", 2 * sizeof(struct inet_bind_hashbucket), tcp_hashinfo.ehash_mask + 1, 17, 0, &bhash_shift,
		nullptr, 0, 64 * 1024);
	// The real size comes from the shift the allocator reports, which may differ from the number
	// asked for. bhash2 starts right after the first half, so both tables have bhash_size heads.
	tcp_hashinfo.bhash_size = 1U << bhash_shift;
	tcp_hashinfo.bhash2 = tcp_hashinfo.bhash + tcp_hashinfo.bhash_size;
	for (i = 0; i < tcp_hashinfo.bhash_size; i++) {
		spin_lock_init(&tcp_hashinfo.bhash[i].lock);
		INIT_HLIST_HEAD(&tcp_hashinfo.bhash[i].chain);
		spin_lock_init(&tcp_hashinfo.bhash2[i].lock);
		INIT_HLIST_HEAD(&tcp_hashinfo.bhash2[i].chain);
	}
	tcp_hashinfo.pernet = false;

	// One orphan is allowed for every two established buckets: 524288 buckets give 262144.
	sysctl_tcp_max_orphans = (int)((tcp_hashinfo.ehash_mask + 1) / 2);
	tcp_init_mem();
	tcp_init_buffers();

	pr_info("Hash tables configured (established %u bind %u)\n", tcp_hashinfo.ehash_mask + 1,
		tcp_hashinfo.bhash_size);

	tcp_v4_boot_init();
	tcp_metrics_setup();
	// Sockets can rely on reno being registered, so a failure here is fatal.
	if (tcp_register_congestion_control(&tcp_reno))
		panic("TCP: cannot register reno\n");
	mptcp_startup();
}

/* ---- The application's sends ---- */

static size_t msg_data_left(const struct msghdr *msg) { return iov_iter_count(&msg->msg_iter); }
static bool skb_zcopy_pure(const struct sk_buff *skb) { return skb_shinfo(skb)->flags & SKB_ZC_PURE; }
// Data may still be appended: no end-of-record mark.
static bool tcp_skb_can_collapse_to(const struct sk_buff *skb) { return !TCP_SKB_CB(skb)->eor; }
// Drops the call's own hold on a zero-copy record: the last one completes it.
static void tcp_zcopy_put(struct ubuf_info *uarg) { uarg->callback(nullptr, uarg, true); }

// Copies copy bytes of the message into the page fragment at its offset.
static int tcp_copy_to_frag(struct sock *sk, struct msghdr *msg, struct sk_buff *skb, struct page_fragment *pfrag,
			    int copy)
{
	char *to = (char *)page_address(pfrag->page) + pfrag->offset;
	size_t n;

	// Without checksum help from the device the sum is computed while the bytes are copied, which
	// avoids a second pass over them.
	if (skb->ip_summed == CSUM_NONE) {
		__wsum csum = 0;

		n = csum_and_copy_from_iter(to, (size_t)copy, &csum, &msg->msg_iter);
		// The piece's sum is merged at its offset in the buffer, because a piece that starts at an
		// odd offset must be byte-swapped first. skb->len has to be the old length here, so it
		// grows further down.
		if (n == (size_t)copy)
			skb->csum = csum_block_add(skb->csum, csum, skb->len);
	} else if (sk->sk_route_caps & NETDEV_FEAT(TX_NOCACHE_COPY)) {
		n = _copy_from_iter_nocache(to, (size_t)copy, &msg->msg_iter);
	} else {
		n = _copy_from_iter(to, (size_t)copy, &msg->msg_iter);
	}
	// A short copy means part of the user's memory could not be read. The iterator is wound back
	// by what was taken, so that it still agrees with the bytes actually queued, and the buffer's
	// lengths stay as they were.
	if (n != (size_t)copy) {
		iov_iter_revert(&msg->msg_iter, n);
		return -EFAULT;
	}
	skb->len += (unsigned int)copy;
	skb->data_len += (unsigned int)copy;
	skb->truesize += (unsigned int)copy;
	sk->sk_wmem_queued += copy;
	sk_mem_charge(sk, copy);
	return 0;
}

// Transmit timestamps asked for by the send go on its last buffer.
static void tcp_tx_timestamp(struct sock *sk, const struct sock_tx_params *sockc)
{
	struct sk_buff *skb = tcp_write_queue_tail(sk);
	u32 tsflags = sockc->tsflags;

	if (tsflags && skb) {
		struct skb_shared_info *shinfo = skb_shinfo(skb);
		struct tcp_segment_cb *tcb = TCP_SKB_CB(skb);

		__sock_tx_timestamp((u16)tsflags, &shinfo->tx_flags);
		if (tsflags & SK_TS_TX_ACK)
			tcb->txstamp_ack = 1;
		// The key is the sequence number of the last byte: a buffer that starts at 1000 and holds
		// 500 bytes gets 1499.
		if (tsflags & SK_TS_TX_RECORD_MASK)
			shinfo->tskey = TCP_SKB_CB(skb)->seq + skb->len - 1;
	}
}

// Head room of a send buffer: the TCP header with options and every header below it.
#define TCP_SEND_HEADROOM MAX_TCP_HEADER
// New segments started before the backlog gets a turn.
#define TCP_SEND_BACKLOG_EVERY 16
// Send memory the pressure hook leaves a socket at least.
#define TCP_SNDBUF_FLOOR 4480

// Two limits apply: the send buffer, and the protocol's own hook when it has one.
static bool tcp_send_memory_free(const struct sock *sk)
{
	if (READ_ONCE(sk->sk_wmem_queued) >= READ_ONCE(sk->sk_sndbuf))
		return false;
	return !sk->skc_prot->stream_memory_free || sk->skc_prot->stream_memory_free(sk, 0);
}

// Memory made available without the socket's limits; charged when the bytes are queued.
static void tcp_force_mem_schedule(struct sock *sk, int size)
{
	tcp_force_mem_charge(sk, size);
	if (sk_has_account(sk))
		sk->sk_forward_alloc += size;
}

// With no time limit the system call can simply be restarted after a signal. With a limit a
// restart would begin the wait anew, so the caller gets EINTR instead.
static int tcp_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR; }

// Besides setting the flag it records how far the stream has been pushed, which tcp_forced_push
// measures from.
void tcp_set_push_mark(struct tcp_sock *tp, struct sk_buff *skb)
{
	TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
	tp->pushed_seq = tp->write_seq;
}

// True once more than half the peer's largest window was queued since the last push. With a window
// of 65535, that is when write_seq passes pushed_seq by more than 32767. It keeps a long send from
// running on without a PSH.
static bool tcp_forced_push(const struct tcp_sock *tp)
{
	return after(tp->write_seq, tp->pushed_seq + (tp->max_window >> 1));
}

// Puts a fresh buffer at the end of the write queue and charges its memory to the socket. Data is
// appended afterwards by the caller, who advances end_seq and write_seq together.
void tcp_skb_entail(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_segment_cb *tcb = TCP_SKB_CB(skb);

	// Equal start and end numbers mark the buffer as empty, and tcp_remove_empty_skb recognises it
	// by that.
	tcb->seq = tcb->end_seq = tp->write_seq;
	tcb->tcp_flags = TCPHDR_ACK;
	// Clones sent from it never need its header room back: this head now
	// holds a payload-only reference, which its release takes back with the
	// whole-area one.
	skb->nohdr = 1;
	atomic_set(&skb_shinfo(skb)->dataref, 1 + (1 << 16));
	__skb_queue_tail(&sk->sk_write_queue, skb);
	// The head's next pointer equals the new buffer when the queue was empty before, so the busy
	// period starts here.
	if (sk->sk_write_queue.next == skb)
		tcp_limit_chrono_start(sk, TCP_CHRONO_BUSY);
	sk->sk_wmem_queued += (int)skb->truesize;
	sk_mem_charge(sk, (int)skb->truesize);
	if (tp->nonagle & TCP_NAGLE_PUSH)
		tp->nonagle &= (u8)~TCP_NAGLE_PUSH;

	// After an idle time the window starts again from the restart window.
	if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_slow_start_after_idle) && !tp->packets_out &&
	    !inet_csk(sk)->icsk_ca_ops->cong_control) {
		// The difference is taken as signed so that it stays right when the tick counter wraps.
		// This runs with nothing in flight, after an idle time longer than the retransmission
		// timeout.
		s32 delta = (s32)(tcp_jiffies32() - tp->lsndtime);

		if (delta > (s32)inet_csk(sk)->icsk_rto)
			tcp_restart_cwnd_after_idle(sk, delta);
	}
}

// The write queue's tail when it can take no data: dropped.
void tcp_remove_empty_skb(struct sock *sk)
{
	struct sk_buff *skb = tcp_write_queue_tail(sk);

	// A tail that holds data is left alone, which makes this call harmless on paths that cannot
	// tell whether the last buffer was filled.
	if (!skb || TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq)
		return;
	__skb_unlink(skb, &sk->sk_write_queue);
	if (tcp_sk(sk)->write_seq == tcp_sk(sk)->snd_nxt)
		tcp_limit_chrono_stop(sk, TCP_CHRONO_BUSY);
	tcp_wmem_free_skb(sk, skb);
	// Spare memory beyond the socket's reserve is returned once it amounts to at least 4096 bytes.
	if (sk->sk_forward_alloc - (int)sk->sk_reserved_mem > 4095)
		__sk_mem_reclaim(sk, sk->sk_forward_alloc - (int)sk->sk_reserved_mem);
}

// Allocates an empty send buffer with room for all headers in front. Null means no memory or no
// allowance, and the caller then waits for space. force_schedule skips the socket's limits, and
// tcp_sendmsg_locked sets it when nothing is queued or in flight, so that a send can make
// progress.
struct sk_buff *tcp_alloc_send_skb(struct sock *sk, gfp_t gfp, bool force_schedule)
{
	struct sk_buff *skb = alloc_skb_fclone(TCP_SEND_HEADROOM, gfp);

	if (likely(skb)) {
		bool mem_scheduled;

		skb->truesize = (unsigned int)SK_TRUESIZE(skb_end_offset(skb));
		if (force_schedule) {
			mem_scheduled = true;
			tcp_force_mem_schedule(sk, (int)skb->truesize);
		} else {
			mem_scheduled = sk_wmem_schedule(sk, (int)skb->truesize);
		}
		if (likely(mem_scheduled)) {
			skb_reserve(skb, TCP_SEND_HEADROOM);
			skb->ip_summed = CSUM_PARTIAL;
			// Unlinked from the time-sorted list: its words are the (empty) destructor's.
			skb->tcp_tsorted_anchor.next = skb->tcp_tsorted_anchor.prev = nullptr;
			return skb;
		}
		__kfree_skb(skb);
	} else {
		tcp_enter_memory_pressure(sk);
		// Shrink the send buffer towards what is queued, so the writer waits less long for room.
		if (!(sk->sk_userlocks & SK_USERLOCK_SNDBUF)) {
			// For example, with 60000 bytes queued and a larger sndbuf the new size is 30000. It
			// does not fall below TCP_SNDBUF_FLOOR, nor below the part of the reserve still
			// unused. A size the user fixed is not touched.
			int want = min(sk->sk_sndbuf, sk->sk_wmem_queued >> 1);
			int unused = (int)sk->sk_reserved_mem - (sk->sk_wmem_queued - sk->sk_forward_alloc);

			WRITE_ONCE(sk->sk_sndbuf, max(max(want, TCP_SNDBUF_FLOOR), unused));
		}
	}
	return nullptr;
}

// Works out how many bytes to gather in one buffer, as a whole number of segments. The segment
// count is kept in gso_segs, so the division is needed just when the goal has moved.
static unsigned int tcp_xmit_size_goal(struct sock *sk, u32 mss_now, int large_allowed)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 new_size_goal, size_goal;

	if (!large_allowed)
		return mss_now;
	// At most half the peer's largest window per packet.
	u32 cutoff = tp->max_window > TCP_MSS_DEFAULT ? tp->max_window >> 1 : tp->max_window;
	new_size_goal = sk->sk_gso_max_size;
	// Without this bound a single large buffer could exceed what the peer's window lets out. The
	// second operand of max keeps the result from becoming uselessly small.
	if (cutoff && new_size_goal > cutoff)
		new_size_goal = max(cutoff, 68U - tp->tcp_header_len);

	// With a segment size of 1448 and a goal of 32767, gso_segs becomes 22 and the result 31856.
	// The cached 22 stays valid while the goal lies from 31856 up to 33303.
	size_goal = tp->gso_segs * mss_now;
	if (unlikely(new_size_goal < size_goal || new_size_goal >= size_goal + mss_now)) {
		tp->gso_segs = (u16)min(new_size_goal / mss_now, (u32)sk->sk_gso_max_segs);
		size_goal = tp->gso_segs * mss_now;
	}
	// If the goal is smaller than one segment the count is 0, and the result falls back to one
	// segment.
	return max(size_goal, mss_now);
}

// Returns the current segment size and stores the size goal. Urgent data gets a goal of one
// segment, so it is not held back to fill a large buffer.
int tcp_send_size_goal(struct sock *sk, int *size_goal, int flags)
{
	int mss_now = (int)tcp_effective_mss(sk);

	*size_goal = (int)tcp_xmit_size_goal(sk, (u32)mss_now, !(flags & MSG_OOB));
	return mss_now;
}

// Returns how many of copy bytes may be queued now, which can be fewer than asked or 0. On 0 the
// callers wait for memory.
int tcp_send_mem_schedule(struct sock *sk, int copy)
{
	if (likely(sk_wmem_schedule(sk, copy)))
		return copy;
	// Below the namespace's minimum a socket always gets its bytes.
	int left = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_wmem[0]) - sk->sk_wmem_queued;
	// If wmem[0] is 4096 and 3000 bytes are queued, up to 1096 bytes are granted regardless of the
	// limits.
	if (left > 0)
		tcp_force_mem_schedule(sk, min(left, copy));
	return min(copy, sk->sk_forward_alloc);
}

// Turns a buffer of uncharged user pages into an ordinary one before normally charged data is
// mixed in. The part of truesize beyond the head is charged now, because tcp_wmem_free_skb gives
// back the full size once the flag is gone. On -ENOMEM nothing has changed.
int tcp_zcopy_pure_downgrade(struct sock *sk, struct sk_buff *skb)
{
	if (skb_shinfo(skb)->flags & SKB_ZC_PURE) {
		int extra = (int)skb->truesize - (int)SK_TRUESIZE(skb_end_offset(skb));

		if (sk_has_account(sk) && !sk_wmem_schedule(sk, extra))
			return -ENOMEM;
		sk_mem_charge(sk, extra);
		skb_shinfo(skb)->flags &= (u8)~SKB_ZC_PURE;
	}
	return 0;
}

// Auto-cork: a small tail waits while the device still holds our earlier packets.
static bool tcp_should_autocork(struct sock *sk, struct sk_buff *skb, int size_goal)
{
	// More write memory in use than this one buffer accounts for means that earlier packets have
	// not been freed yet. Their completion will send the tail, so the delay has an end.
	return skb->len < (unsigned int)size_goal && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_autocorking) &&
	       !tcp_rtx_queue_empty(sk) && refcount_read(&sk->sk_wmem_alloc) > skb->truesize &&
	       tcp_skb_can_collapse_to(skb);
}

// Ends a send: marks the tail, notes the urgent position and asks for transmission. It may return
// without sending when auto-corking leaves the tail to the next completion.
void tcp_push(struct sock *sk, int flags, int mss_now, int nonagle, int size_goal)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = tcp_write_queue_tail(sk);

	if (!skb)
		return;
	if (!(flags & MSG_MORE) || tcp_forced_push(tp))
		tcp_set_push_mark(tp, skb);
	if (flags & MSG_OOB)
		tp->snd_up = tp->write_seq;

	if (tcp_should_autocork(sk, skb, size_goal)) {
		if (!test_bit(TCP_TSQ_THROTTLED, &sk->sk_tsq_flags)) {
			ext_stats_inc(sock_net(sk), ext_mib::TCPAutoCorking);
			// The flag asks the completion handler to send the tail. It must be visible before the
			// memory count is read again below; otherwise the last completion could pass between
			// the two and the tail would be left waiting.
			set_bit(TCP_TSQ_THROTTLED, &sk->sk_tsq_flags);
			smp_mb();
		}
		// The completion may have run meanwhile: test again.
		if (refcount_read(&sk->sk_wmem_alloc) > skb->truesize)
			return;
	}
	// More data is announced, so a partial segment is held back whatever the caller's Nagle
	// setting was.
	if (flags & MSG_MORE)
		nonagle = TCP_NAGLE_CORK;
	tcp_push_pending(sk, (unsigned int)mss_now, nonagle);
}

// Starts a connection whose SYN may carry the first data. The request hangs on the socket during
// the connect, and its count of bytes taken is handed back through copied. Needs the client bit of
// the sysctl, and refuses an address of family AF_UNSPEC, which stands for a disconnect.
int tcp_sendmsg_fastopen(struct sock *sk, struct msghdr *msg, int *copied, size_t size, struct ubuf_info *uarg)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr *uaddr = (struct sockaddr *)msg->msg_name;
	int err, flags;

	if (!(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fastopen) & 1) ||
	    (uaddr && msg->msg_namelen >= (int)sizeof(uaddr->sa_family) && uaddr->sa_family == AF_UNSPEC))
		return -EOPNOTSUPP;
	// One request at a time: a second call before the first has finished gets -EALREADY.
	if (tp->fastopen_req)
		return -EALREADY;

	tp->fastopen_req = (struct tcp_fastopen_request *)kzalloc(sizeof(struct tcp_fastopen_request), sk->sk_allocation);
	if (unlikely(!tp->fastopen_req))
		return -ENOBUFS;
	tp->fastopen_req->data = msg;
	tp->fastopen_req->size = size;
	tp->fastopen_req->uarg = uarg;

	if (test_bit(INET_FLAGS_DEFER_CONNECT, &inet->inet_flags)) {
		err = tcp_connect(sk);
		// A failed deferred connect leaves a closed socket without a destination port or route
		// features, so a later attempt starts afresh.
		if (err) {
			tcp_set_state(sk, SK_ST_CLOSE);
			sk->skc_dport = 0;
			sk->sk_route_caps = 0;
		}
	}
	flags = (msg->msg_flags & MSG_DONTWAIT) ? O_NONBLOCK : 0;
	err = __inet_stream_connect(sk->sk_socket, uaddr, msg->msg_namelen, flags, 1);
	// A connect that slept may have freed the request on its way.
	if (tp->fastopen_req) {
		*copied = tp->fastopen_req->copied;
		tcp_fastopen_req_free(sk);
		clear_bit(INET_FLAGS_DEFER_CONNECT, &inet->inet_flags);
	}
	return err;
}

// Queues the message on the write queue and sends as it goes, with the socket lock held. Each
// round picks or creates a tail buffer, adds data by one of three ways (copy, user pages, spliced
// pages) and advances the sequence numbers. Once some bytes are queued, a later error is hidden
// and the count is returned.
int tcp_sendmsg_locked(struct sock *sk, struct msghdr *msg, size_t size)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct ubuf_info *uarg = nullptr;
	struct sk_buff *skb;
	struct sock_tx_params sockc = {0, sk->sk_mark, READ_ONCE(sk->sk_tsflags)};
	int flags, err, copied = 0;
	int mss_now = 0, size_goal = 0, copied_syn = 0;
	int process_backlog = 0;
	int zc = 0;
	long timeo;

	flags = (int)msg->msg_flags;

	if ((flags & MSG_ZEROCOPY) && size) {
		if (msg->msg_ubuf) {
			uarg = msg->msg_ubuf;
			if (sk->sk_route_caps & NETDEV_FEAT_TX_SG)
				zc = MSG_ZEROCOPY;
		} else if (sock_flag(sk, SK_FLAG_ZEROCOPY)) {
			skb = tcp_write_queue_tail(sk);
			// Passing the tail's record lets a run of sends share one completion record where
			// possible.
			uarg = msg_zerocopy_realloc(sk, size, skb ? skb_zcopy(skb) : nullptr);
			if (!uarg) {
				err = -ENOBUFS;
				goto out_err;
			}
			if (sk->sk_route_caps & NETDEV_FEAT_TX_SG)
				zc = MSG_ZEROCOPY;
			else
				// Without scatter-gather the data is copied: the record says so.
				uarg_to_msgzc(uarg)->zerocopy = 0;
		}
	} else if (unlikely(flags & MSG_SPLICE_PAGES) && size) {
		if (sk->sk_route_caps & NETDEV_FEAT_TX_SG)
			zc = MSG_SPLICE_PAGES;
	}

	if (unlikely(flags & MSG_FASTOPEN || test_bit(INET_FLAGS_DEFER_CONNECT, &inet_sk(sk)->inet_flags)) &&
	    !tp->repair) {
		err = tcp_sendmsg_fastopen(sk, msg, &copied_syn, size, uarg);
		// The SYN took some data but the connection is not up yet. Those bytes count as sent, so
		// the call reports them rather than the error.
		if (err == -EINPROGRESS && copied_syn > 0)
			goto out;
		else if (err)
			goto out_err;
	}

	timeo = (flags & MSG_DONTWAIT) ? 0 : sk->sk_sndtimeo;
	tcp_rate_check_app_limited(sk);

	// Wait for the connection, unless a passive Fast Open child may already send.
	if (!(TCPF(sk->skc_state) & (TCPF(SK_ST_ESTABLISHED) | TCPF(SK_ST_CLOSE_WAIT))) &&
	    !(sk->skc_state == SK_ST_SYN_RECV && tp->fastopen_rsk)) {
		err = sk_stream_wait_connect(sk, &timeo);
		if (err != 0)
			goto do_error;
	}

	if (unlikely(tp->repair)) {
		// A repairing task restores the receive queue with a send call, and that data must not be
		// transmitted, hence the exit without a push.
		if (tp->repair_queue == TCP_RECV_QUEUE) {
			copied = tcp_send_rcvq(sk, msg, size);
			goto out_nopush;
		}
		err = -EINVAL;
		if (tp->repair_queue == TCP_NO_QUEUE)
			goto out_err;
	}

	if (msg->msg_controllen) {
		err = sock_cmsg_send(sk, msg, &sockc);
		if (unlikely(err)) {
			err = -EINVAL;
			goto out_err;
		}
	}
	if (sk->sk_wq && sock_flag(sk, SK_FLAG_FASYNC))
		clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_wq->flags);

	copied = 0;

restart:
	// Both sizes are taken again whenever the lock may have been given up, since the path's
	// segment size can change meanwhile.
	mss_now = tcp_send_size_goal(sk, &size_goal, flags);

	err = -EPIPE;
	if (sk->sk_err || (sk->sk_shutdown & SK_SEND_SHUTDOWN))
		goto do_error;

	while (msg_data_left(msg)) {
		ssize_t copy = 0;

		skb = tcp_write_queue_tail(sk);
		// What is left of the goal in the tail can be filled first. Zero or less, or an
		// end-of-record mark, calls for a new buffer.
		if (skb)
			copy = size_goal - (ssize_t)skb->len;

		if (copy <= 0 || !tcp_skb_can_collapse_to(skb)) {
			bool first_skb;

new_segment:
			if (!tcp_send_memory_free(sk))
				goto wait_for_space;
			// Packets that arrived during a long send wait in the backlog. Letting them in after
			// every 16 new buffers allows acknowledgements to free memory, and the restart then
			// checks errors and sizes again.
			if (unlikely(process_backlog >= TCP_SEND_BACKLOG_EVERY)) {
				process_backlog = 0;
				if (sk->sk_backlog.tail) {
					__sk_flush_backlog(sk);
					goto restart;
				}
			}
			first_skb = tcp_rtx_queue_empty(sk) && skb_queue_empty(&sk->sk_write_queue);
			skb = tcp_alloc_send_skb(sk, sk->sk_allocation, first_skb);
			if (!skb)
				goto wait_for_space;

			process_backlog++;
			tcp_skb_entail(sk, skb);
			copy = size_goal;
			if (tp->repair)
				TCP_SKB_CB(skb)->sacked |= TCPCB_REPAIRED;
		}

		if (copy > (ssize_t)msg_data_left(msg))
			copy = (ssize_t)msg_data_left(msg);

		if (zc == 0) {
			bool merge = true;
			int i = skb_shinfo(skb)->nr_frags;
			struct page_fragment *pfrag = &sk->sk_frag;

			if (!sk_page_frag_refill(sk, pfrag))
				goto wait_for_space;

			// If the new bytes follow directly on the last fragment they extend it. Otherwise a
			// new fragment slot is needed, and when the slots are used up this buffer is marked
			// for pushing and another one is started.
			if (!skb_can_coalesce(skb, i, pfrag->page, pfrag->offset)) {
				if (i >= READ_ONCE(sysctl_max_skb_frags)) {
					tcp_set_push_mark(tp, skb);
					goto new_segment;
				}
				merge = false;
			}
			// The copy must not run past the end of the page fragment; the rest of the message
			// goes into another fragment on the next round.
			copy = min(copy, (ssize_t)(pfrag->size - pfrag->offset));

			if (skb_zcopy_pure(skb) || skb_zcopy_managed(skb)) {
				if (tcp_zcopy_pure_downgrade(sk, skb))
					goto wait_for_space;
				skb_zcopy_downgrade_managed(skb);
			}

			copy = tcp_send_mem_schedule(sk, (int)copy);
			if (!copy)
				goto wait_for_space;

			err = tcp_copy_to_frag(sk, msg, skb, pfrag, (int)copy);
			if (err)
				goto do_error;

			if (merge) {
				skb_shinfo(skb)->frags[i - 1].len += (u32)copy;
			} else {
				skb_fill_page_desc(skb, i, pfrag->page, pfrag->offset, (int)copy);
				// The buffer now refers to the page as well as the socket's fragment, so it needs
				// a reference of its own. An extended fragment already holds one.
				page_ref_inc(pfrag->page);
			}
			pfrag->offset = (u16)(pfrag->offset + copy);
		} else if (zc == MSG_ZEROCOPY) {
			// The first data of a buffer decides: user pages only, no per-byte charge.
			if (!skb->len)
				skb_shinfo(skb)->flags |= SKB_ZC_PURE;
			if (!skb_zcopy_pure(skb)) {
				copy = tcp_send_mem_schedule(sk, (int)copy);
				if (!copy)
					goto wait_for_space;
			}
			err = skb_zerocopy_iter_stream(sk, skb, msg, (int)copy, uarg);
			// These two results say that this buffer cannot take the pages, either for lack of
			// slots or because it belongs to another completion record. A new buffer solves both.
			if (err == -EMSGSIZE || err == -EEXIST) {
				tcp_set_push_mark(tp, skb);
				goto new_segment;
			}
			if (err < 0)
				goto do_error;
			copy = err;
		} else if (zc == MSG_SPLICE_PAGES) {
			if (tcp_zcopy_pure_downgrade(sk, skb))
				goto wait_for_space;
			copy = tcp_send_mem_schedule(sk, (int)copy);
			if (!copy)
				goto wait_for_space;
			err = (int)skb_splice_from_iter(skb, &msg->msg_iter, copy, sk->sk_allocation);
			if (err < 0) {
				if (err == -EMSGSIZE) {
					tcp_set_push_mark(tp, skb);
					goto new_segment;
				}
				goto do_error;
			}
			copy = err;
			if (!(flags & MSG_NO_SHARED_FRAGS))
				skb_shinfo(skb)->flags |= SKB_ZC_USER_SHARED;
			sk->sk_wmem_queued += (int)copy;
			sk_mem_charge(sk, (int)copy);
		}

		// The first piece may land in a tail that an earlier send had marked for pushing. The
		// stream now goes on past that point, so the mark is taken off and set again where this
		// send ends.
		if (!copied)
			TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_PSH;

		WRITE_ONCE(tp->write_seq, tp->write_seq + (u32)copy);
		TCP_SKB_CB(skb)->end_seq += (u32)copy;
		// The segment count no longer fits the longer buffer. 0 makes the transmit path compute it
		// anew.
		tcp_skb_pcount_set(skb, 0);

		copied += (int)copy;
		if (!msg_data_left(msg)) {
			if (unlikely(flags & MSG_EOR))
				TCP_SKB_CB(skb)->eor = 1;
			goto out;
		}

		// A buffer that is not yet full is filled further before anything is sent. Urgent data and
		// repair skip the early transmission too.
		if (skb->len < (unsigned int)size_goal || (flags & MSG_OOB) || unlikely(tp->repair))
			continue;

		// Long sends transmit before the message is finished: everything when half a window has
		// gathered, or just this buffer when it is the first one waiting to go.
		if (tcp_forced_push(tp)) {
			tcp_set_push_mark(tp, skb);
			tcp_push_pending(sk, (unsigned int)mss_now, TCP_NAGLE_PUSH);
		} else if (skb == tcp_send_head(sk)) {
			tcp_push_single(sk, (unsigned int)mss_now);
		}
		continue;

wait_for_space:
		if (sk->sk_socket)
			set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		// A buffer may have been queued and then found no room for data. It is removed before the
		// wait, so that no empty segment stays in the queue.
		tcp_remove_empty_skb(sk);
		// What is queued must go out before sleeping, since its acknowledgement is what frees
		// space. MSG_MORE is dropped for that reason.
		if (copied)
			tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH, size_goal);

		err = sk_stream_wait_memory(sk, &timeo);
		if (err != 0)
			goto do_error;

		mss_now = tcp_send_size_goal(sk, &size_goal, flags);
	}

out:
	if (copied) {
		tcp_tx_timestamp(sk, &sockc);
		tcp_push(sk, flags, mss_now, tp->nonagle, size_goal);
	}
out_nopush:
	// A record the caller supplied stays the caller's.
	if (uarg && !msg->msg_ubuf)
		tcp_zcopy_put(uarg);
	return copied + copied_syn;

do_error:
	// An error can strike right after a new buffer was queued but before any data reached it.
	tcp_remove_empty_skb(sk);
	// Bytes already accepted cannot be taken back, so their count is the result, and the caller
	// learns of the error on a later call.
	if (copied + copied_syn)
		goto out;
out_err:
	if (uarg && !msg->msg_ubuf)
		msg_zerocopy_put_abort(uarg, true);
	err = sk_stream_error(sk, flags, err);
	// Nothing queued at all: writers woken, the send buffer no longer the limit.
	if (unlikely(tcp_rtx_queue_empty(sk) && skb_queue_empty(&sk->sk_write_queue) && err == -EAGAIN)) {
		sk->sk_write_space(sk);
		tcp_limit_chrono_stop(sk, TCP_CHRONO_SNDBUF_LIMITED);
	}
	return err;
}

int tcp_sendmsg(struct sock *sk, struct msghdr *msg, size_t size)
{
	int ret;

	lock_sock(sk);
	ret = tcp_sendmsg_locked(sk, msg, size);
	release_sock(sk);
	return ret;
}

// Sends what earlier spliced writes left waiting because they announced more data. An empty queue
// is noticed before the lock is taken.
void tcp_splice_eof(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	int mss_now, size_goal;

	if (!tcp_write_queue_tail(sk))
		return;
	lock_sock(sk);
	mss_now = tcp_send_size_goal(sk, &size_goal, 0);
	tcp_push(sk, 0, mss_now, tp->nonagle, size_goal);
	release_sock(sk);
}

/* ---- The application's reads ---- */

// The urgent byte after it was read out of band.
#define TCP_URG_READ 0x0400

// Every buffer of a queue in order; the loop body must not unlink the one it is at.
#define tcp_queue_walk(queue, skb) \
	for ((skb) = (queue)->next; (skb) != (struct sk_buff *)(queue); (skb) = (skb)->next)

static bool tcp_state_in(const struct sock *sk, u32 mask) { return TCPF(sk->skc_state) & mask; }

// A consumed buffer: its memory is given back now, the buffer freed where it is cheap.
void tcp_eat_recv_skb(struct sock *sk, struct sk_buff *skb)
{
	__skb_unlink(skb, &sk->sk_receive_queue);
	// The usual receive buffer has its memory returned to the socket here. Destructor and owner
	// are then cleared, so that the deferred free does not do it a second time.
	if (likely(skb->destructor == sock_rfree)) {
		sock_rfree(skb);
		skb->destructor = nullptr;
		skb->sk = nullptr;
		skb_attempt_defer_free(skb);
		return;
	}
	__kfree_skb(skb);
}

// Decides whether the reader's progress deserves an acknowledgement now. Either one is already
// scheduled and enough has arrived or been read, or the window has opened so far that the peer
// should hear of it.
void __tcp_cleanup_rbuf(struct sock *sk, int copied)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	bool time_to_ack = false;

	if (icsk->icsk_ack.pending & ICSK_ACK_SCHED) {
		// A full segment's worth unacknowledged, or a pushed segment the reader has now taken.
		if (tp->rcv_nxt - tp->rcv_wup > icsk->icsk_ack.rcv_mss ||
		    (copied > 0 &&
		     ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED2) ||
		      ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED) && !icsk->icsk_ack.pingpong)) &&
		     !sk_rmem_alloc_get(sk)))
			time_to_ack = true;
	}

	// The reader opened the window a lot: tell the peer now.
	if (copied > 0 && !time_to_ack && !(sk->sk_shutdown & SK_RCV_SHUTDOWN)) {
		u32 rcv_window_now = tcp_receive_window(tp);

		// The costlier window computation runs just when the offered window is at most half the
		// clamp. If 10000 is on offer, an update goes out once the new window would be 20000 or
		// more.
		if (2 * rcv_window_now <= tp->window_clamp) {
			u32 new_window = tcp_compute_window(sk);

			if (new_window && new_window >= 2 * rcv_window_now)
				time_to_ack = true;
		}
	}
	if (time_to_ack)
		tcp_send_ack(sk);
}

// Checks first that the head of the queue still has unread sequence numbers. A fully read buffer
// should have been removed before this call.
void tcp_cleanup_rbuf(struct sock *sk, int copied)
{
	struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
	struct tcp_sock *tp = tcp_sk(sk);

	WARN(skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq),
	     "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n", tp->copied_seq, TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt);
	__tcp_cleanup_rbuf(sk, copied);
}

// Finds the buffer that holds seq and stores the position inside it in off, removing fully read
// buffers on the way. A buffer with a FIN is returned even when its data is used up. The offset is
// unsigned, so seq must not lie before the head of the queue.
struct sk_buff *tcp_recv_skb(struct sock *sk, u32 seq, u32 *off)
{
	struct sk_buff *skb;
	u32 offset;

	while ((skb = skb_peek(&sk->sk_receive_queue)) != nullptr) {
		offset = seq - TCP_SKB_CB(skb)->seq;
		if (unlikely(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
			pr_err_once("%s: found a SYN, please report !\n", __func__);
			// A SYN takes up one sequence number without a byte, so the data starts one later.
			offset--;
		}
		if (offset < skb->len || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)) {
			*off = offset;
			return skb;
		}
		tcp_eat_recv_skb(sk, skb);
	}
	return nullptr;
}

// Feeds received data to recv_actor without copying it, starting at copied_seq and writing the new
// position back there. The actor returns how much it used; zero or less stops the loop, and a
// negative value is returned if nothing was read before. With noack neither the buffer tuning nor
// the acknowledgement runs.
int tcp_read_sock_at(struct sock *sk, struct read_descriptor *desc, sk_read_actor_t recv_actor, bool noack,
		     u32 *copied_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 seq = *copied_seq;
	struct sk_buff *skb;
	int copied = 0;
	u32 offset;

	if (sk->skc_state == SK_ST_LISTEN)
		return -ENOTCONN;
	while ((skb = tcp_recv_skb(sk, seq, &offset)) != nullptr) {
		if (offset < skb->len) {
			int used;
			size_t len = skb->len - offset;

			// Urgent data ends the read before the urgent byte.
			if (unlikely(tp->urg_data)) {
				u32 urg_offset = tp->urg_seq - seq;

				if (urg_offset < len)
					len = urg_offset;
				if (!len)
					break;
			}
			used = recv_actor(desc, skb, offset, len);
			if (used <= 0) {
				if (!copied)
					copied = used;
				break;
			}
			if (WARN_ON_ONCE((size_t)used > len))
				used = (int)len;
			seq += (u32)used;
			copied += used;
			offset += (u32)used;

			// The actor may have dropped the lock: find the buffer again.
			skb = tcp_recv_skb(sk, seq - 1, &offset);
			if (!skb)
				break;
			// The lookup used seq - 1, the last byte consumed. For a 1000-byte buffer read to its
			// end the offset is 999, and 999 + 1 equals the length, so it can be removed. After
			// 400 bytes it is 399, and the loop goes on in the same buffer.
			if (offset + 1 != skb->len)
				continue;
		}
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) {
			tcp_eat_recv_skb(sk, skb);
			++seq;
			break;
		}
		tcp_eat_recv_skb(sk, skb);
		if (!desc->count)
			break;
		WRITE_ONCE(*copied_seq, seq);
	}
	WRITE_ONCE(*copied_seq, seq);

	if (noack)
		goto out;
	tcp_rcv_space_adjust(sk);
	if (copied > 0) {
		// The result is not needed: the call removes buffers that are read to the end, as
		// tcp_cleanup_rbuf expects.
		tcp_recv_skb(sk, seq, &offset);
		tcp_cleanup_rbuf(sk, copied);
	}
out:
	return copied;
}

int tcp_read_sock(struct sock *sk, struct read_descriptor *desc, sk_read_actor_t recv_actor)
{
	return tcp_read_sock_at(sk, desc, recv_actor, false, &tcp_sk(sk)->copied_seq);
}

// Hands whole buffers to the actor, which becomes their owner. Unlike tcp_read_sock, this loop
// does not itself advance copied_seq.
int tcp_read_skb(struct sock *sk, skb_read_actor_t recv_actor)
{
	struct sk_buff *skb;
	int copied = 0;

	if (sk->skc_state == SK_ST_LISTEN)
		return -ENOTCONN;
	while ((skb = skb_peek(&sk->sk_receive_queue)) != nullptr) {
		u8 tcp_flags;
		int used;

		__skb_unlink(skb, &sk->sk_receive_queue);
		// The reader owns the buffer now: it holds the socket instead of its memory.
		WARN_ON_ONCE(!refcount_inc_not_zero(&sk->skc_refcnt));
		if (skb->destructor == sock_rfree)
			sock_rfree(skb);
		skb->sk = sk;
		skb->destructor = sock_edemux;
		// The flags are saved first, because the actor may have freed the buffer by the time they
		// are needed.
		tcp_flags = TCP_SKB_CB(skb)->tcp_flags;
		used = recv_actor(sk, skb);
		if (used < 0) {
			if (!copied)
				copied = used;
			break;
		}
		copied += used;
		if (tcp_flags & TCPHDR_FIN)
			break;
	}
	return copied;
}

// Marks len bytes as read for a caller that took them straight from the queue. Buffers read to the
// end are removed, a FIN reached on the way is consumed, and the window is updated if anything was
// used.
void tcp_read_done(struct sock *sk, size_t len)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 seq = tp->copied_seq;
	struct sk_buff *skb;
	size_t left;
	u32 offs;

	if (sk->skc_state == SK_ST_LISTEN)
		return;
	left = len;
	while (left && (skb = tcp_recv_skb(sk, seq, &offs)) != nullptr) {
		size_t used = min((size_t)(skb->len - offs), left);

		seq += (u32)used;
		left -= used;
		if (skb->len > offs + used)
			break;
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) {
			tcp_eat_recv_skb(sk, skb);
			++seq;
			break;
		}
		tcp_eat_recv_skb(sk, skb);
	}
	WRITE_ONCE(tp->copied_seq, seq);
	tcp_rcv_space_adjust(sk);
	if (left != len)
		tcp_cleanup_rbuf(sk, (int)(len - left));
}

// Carries the pipe, the bytes still wanted and the splice flags from tcp_splice_read through the
// read descriptor to tcp_splice_actor.
struct tcp_splice_state {
	struct pipe_inode_info *pipe;
	size_t len;
	unsigned int flags;
};

// Moves one piece into the pipe and lowers desc->count. When the count reaches 0, tcp_read_sock_at
// stops after the current buffer.
static int tcp_splice_actor(struct read_descriptor *desc, struct sk_buff *skb, unsigned int offset, size_t len)
{
	struct tcp_splice_state *tss = (struct tcp_splice_state *)desc->arg.data;
	int ret;

	ret = skb_splice_bits(skb, skb->sk, offset, tss->pipe, (unsigned int)min(desc->count, len), tss->flags);
	if (ret > 0)
		desc->count -= (size_t)ret;
	return ret;
}

// Moves up to len bytes into a pipe. It waits while nothing has been moved, and returns early with
// what it has once some data went across. Errors are reported when no byte was moved.
long tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
		     unsigned int flags)
{
	struct sock *sk = sock->sk;
	struct tcp_splice_state tss = {pipe, len, flags};
	long timeo;
	ssize_t spliced = 0;
	int ret = 0;

	// A socket has no position to read from.
	if (unlikely(ppos && *ppos))
		return -ESPIPE;

	lock_sock(sk);
	timeo = (sock->file && (sock->file->f_flags & O_NONBLOCK)) ? 0 : sk->sk_rcvtimeo;
	while (tss.len) {
		// A fresh descriptor for each pass, since the actor counts it down while tss.len is
		// lowered here by what the pass returned.
		struct read_descriptor rd_desc = {};

		rd_desc.arg.data = &tss;
		rd_desc.count = tss.len;
		ret = tcp_read_sock(sk, &rd_desc, tcp_splice_actor);
		if (ret < 0)
			break;
		if (!ret) {
			if (spliced)
				break;
			if (sock_flag(sk, SK_FLAG_DONE))
				break;
			if (sk->sk_err) {
				ret = sock_error(sk);
				break;
			}
			if (sk->sk_shutdown & SK_RCV_SHUTDOWN)
				break;
			if (sk->skc_state == SK_ST_CLOSE) {
				ret = -ENOTCONN;
				break;
			}
			if (!timeo) {
				ret = -EAGAIN;
				break;
			}
			// Urgent data stands in the way: a normal read must take it first.
			if (!skb_queue_empty(&sk->sk_receive_queue))
				break;
			ret = sk_wait_data(sk, &timeo, nullptr);
			if (ret < 0)
				break;
			if (signal_pending(current)) {
				ret = tcp_intr_errno(timeo);
				break;
			}
			continue;
		}
		tss.len -= (size_t)ret;
		spliced += ret;
		if (!tss.len || !timeo)
			break;
		// Let the backlog in between pieces.
		release_sock(sk);
		lock_sock(sk);
		if (sk->sk_err || sk->skc_state == SK_ST_CLOSE || (sk->sk_shutdown & SK_RCV_SHUTDOWN) ||
		    signal_pending(current))
			break;
	}
	release_sock(sk);
	return spliced ? spliced : ret;
}

// Counts the bytes waiting without the lock where possible. A negative result, or a copied_seq
// that moved between the reads, shows that the two values do not belong together, and they are
// then read again under the lock.
int tcp_recv_inq_hint(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 copied_seq = READ_ONCE(tp->copied_seq);
	u32 rcv_nxt = READ_ONCE(tp->rcv_nxt);
	int inq = (int)(rcv_nxt - copied_seq);

	if (unlikely(inq < 0 || copied_seq != READ_ONCE(tp->copied_seq))) {
		lock_sock(sk);
		inq = (int)(tp->rcv_nxt - tp->copied_seq);
		release_sock(sk);
	}
	// A FIN alone still makes the socket readable.
	if (inq == 0 && sock_flag(sk, SK_FLAG_DONE))
		inq = 1;
	return inq;
}

// Writes the receive times collected during the read as control messages. ts[0] is the software
// time and ts[2] the hardware time; each is cleared unless the socket asked for it, so the
// combined message holds just what was requested.
void tcp_recv_timestamp(struct msghdr *msg, const struct sock *sk, struct scm_timestamping_internal *tss)
{
	bool new_tstamp = sock_flag(sk, SK_FLAG_TSTAMP_NEW);
	u32 tsflags = READ_ONCE(sk->sk_tsflags);
	bool has_timestamping = false;

	if (tss->ts[0]) {
		if (sock_flag(sk, SK_FLAG_RCVTSTAMP)) {
			s32 rem;
			s64 sec = scm_stamp_split(tss->ts[0], &rem);
			bool ns = sock_flag(sk, SK_FLAG_RCVTSTAMPNS);
			// The old and new formats share this value: nanoseconds as they are, or divided by
			// 1000 for microseconds, so 1500 becomes 1.
			s64 frac = ns ? rem : rem / 1000;

			if (new_tstamp) {
				s64 ts[2] = {sec, frac};

				put_cmsg(msg, SOL_SOCKET, ns ? SO_TIMESTAMPNS_NEW : SO_TIMESTAMP_NEW, sizeof(ts), ts);
			} else {
				s32 ts[2] = {(s32)sec, (s32)frac};

				put_cmsg(msg, SOL_SOCKET, ns ? SO_TIMESTAMPNS_OLD : SO_TIMESTAMP_OLD, sizeof(ts), ts);
			}
		}
		if (tsflags & SK_TS_SOFTWARE)
			has_timestamping = true;
		else
			tss->ts[0] = 0;
	}
	if (tss->ts[2]) {
		if (tsflags & SK_TS_RAW_HARDWARE)
			has_timestamping = true;
		else
			tss->ts[2] = 0;
	}
	if (has_timestamping) {
		tss->ts[1] = 0;
		if (new_tstamp)
			put_cmsg_scm_timestamping64(msg, tss);
		else
			put_cmsg_scm_timestamping(msg, tss);
	}
}

// The out-of-band byte: never waits, and only once.
static int tcp_recv_urg(struct sock *sk, struct msghdr *msg, int len, int flags)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (sock_flag(sk, SK_FLAG_URGINLINE) || !tp->urg_data || tp->urg_data == TCP_URG_READ)
		return -EINVAL;
	if (sk->skc_state == SK_ST_CLOSE && !sock_flag(sk, SK_FLAG_DONE))
		return -ENOTCONN;
	if (tp->urg_data & TCP_URG_VALID) {
		// The low eight bits hold the byte itself and the flags lie above them, so the cast keeps
		// just the byte. A peek leaves urg_data as it is, and the byte can then be read again.
		char c = (char)tp->urg_data;
		int err = 0;

		if (!(flags & MSG_PEEK))
			WRITE_ONCE(tp->urg_data, TCP_URG_READ);
		msg->msg_flags |= MSG_OOB;
		if (len > 0) {
			if (!(flags & MSG_TRUNC) && _copy_to_iter(&c, 1, &msg->msg_iter) != 1)
				err = -EFAULT;
			len = 1;
		} else {
			msg->msg_flags |= MSG_TRUNC;
		}
		return err ? err : len;
	}
	if (sk->skc_state == SK_ST_CLOSE || (sk->sk_shutdown & SK_RCV_SHUTDOWN))
		return 0;
	return -EAGAIN;
}

// A repairing task reads what was sent but not acknowledged, then what is unsent.
static int tcp_peek_sndq(struct sock *sk, struct msghdr *msg, int len)
{
	struct sk_buff *skb;
	int copied = 0, err = 0;

	for (skb = tcp_rtx_queue_head(sk); skb; skb = tcp_skb_next(skb)) {
		err = skb_copy_datagram_msg(skb, 0, msg, (int)skb->len);
		if (err)
			return err;
		copied += (int)skb->len;
	}
	tcp_queue_walk(&sk->sk_write_queue, skb) {
		err = skb_copy_datagram_msg(skb, 0, msg, (int)skb->len);
		if (err)
			break;
		copied += (int)skb->len;
	}
	(void)len;
	return err ? err : copied;
}

// Slot 1 is left out here; tcp_recv_timestamp sets it to 0 before writing the message.
void tcp_update_recv_tstamps(const struct sk_buff *skb, struct scm_timestamping_internal *tss)
{
	tss->ts[0] = skb->tstamp;
	tss->ts[2] = skb_shinfo(skb)->hwtstamps;
}

// Copies in-order data to the caller with the socket lock held. The loop searches the receive
// queue for the next sequence number, copies from that buffer, and waits when nothing is there and
// the target is not met. tss and cmsg_flags carry timestamps and the wish for a queue size out to
// tcp_recvmsg.
int tcp_recvmsg_locked(struct sock *sk, struct msghdr *msg, size_t len, int flags,
		       struct scm_timestamping_internal *tss, int *cmsg_flags)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int copied = 0;
	u32 peek_seq;
	u32 *seq;
	size_t used;
	int err;
	int target;
	long timeo;
	struct sk_buff *skb, *last;
	u32 urg_hole = 0;

	err = -ENOTCONN;
	if (sk->skc_state == SK_ST_LISTEN)
		goto out;

	if (tp->recvmsg_inq) {
		*cmsg_flags = 1;
		msg->msg_get_inq = 1;
	}
	timeo = (flags & MSG_DONTWAIT) ? 0 : sk->sk_rcvtimeo;

	if (flags & MSG_OOB)
		goto recv_urg;

	if (unlikely(tp->repair)) {
		err = -EPERM;
		if (!(flags & MSG_PEEK))
			goto out;
		if (tp->repair_queue == TCP_SEND_QUEUE)
			goto recv_sndq;
		err = -EINVAL;
		if (tp->repair_queue == TCP_NO_QUEUE)
			goto out;
	}

	seq = &tp->copied_seq;
	// A peek advances a private position, so the socket's own stays put and the data remains
	// readable.
	if (flags & MSG_PEEK) {
		peek_seq = tp->copied_seq;
		seq = &peek_seq;
	}

	// The fewest bytes worth returning: the full length with MSG_WAITALL, otherwise the low-water
	// mark but no more than asked for. A target of 0 is raised to 1 so that the call still waits
	// for something.
	target = (flags & MSG_WAITALL) ? (int)len : min(READ_ONCE(sk->sk_rcvlowat), (int)len);
	if (!target)
		target = 1;

	do {
		u32 offset;

		// Never read across the urgent mark in one call.
		if (unlikely(tp->urg_data) && tp->urg_seq == *seq) {
			if (copied)
				break;
			if (signal_pending(current)) {
				copied = timeo ? tcp_intr_errno(timeo) : -EAGAIN;
				break;
			}
		}

		last = skb_peek_tail(&sk->sk_receive_queue);
		tcp_queue_walk(&sk->sk_receive_queue, skb) {
			last = skb;
			if (WARN(before(*seq, TCP_SKB_CB(skb)->seq),
				 "TCP recvmsg seq # bug: copied %X, seq %X, rcvnxt %X, fl %X\n", *seq,
				 TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags))
				break;
			// The search starts at the head each time. During a peek, buffers that were already
			// passed are still queued, and the offset test steps over them.
			offset = *seq - TCP_SKB_CB(skb)->seq;
			if (unlikely(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
				pr_err_once("%s: found a SYN, please report !\n", __func__);
				offset--;
			}
			if (offset < skb->len)
				goto found_ok_skb;
			if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
				goto found_fin_ok;
			WARN(!(flags & MSG_PEEK), "TCP recvmsg seq # bug 2: copied %X, seq %X, rcvnxt %X, fl %X\n", *seq,
			     TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags);
		}

		// Even with enough data, a filled backlog is worth one more round, since it may hold the
		// bytes that follow.
		if (copied >= target && !READ_ONCE(sk->sk_backlog.tail))
			break;

		// With some data in hand, errors and the end of the stream just end the call, and the
		// count is returned. The cause is left for the next call, which arrives with nothing
		// copied.
		if (copied) {
			if (!timeo || sk->sk_err || sk->skc_state == SK_ST_CLOSE || (sk->sk_shutdown & SK_RCV_SHUTDOWN) ||
			    signal_pending(current))
				break;
		} else {
			if (sock_flag(sk, SK_FLAG_DONE))
				break;
			if (sk->sk_err) {
				copied = sock_error(sk);
				break;
			}
			if (sk->sk_shutdown & SK_RCV_SHUTDOWN)
				break;
			if (sk->skc_state == SK_ST_CLOSE) {
				copied = -ENOTCONN;
				break;
			}
			if (!timeo) {
				copied = -EAGAIN;
				break;
			}
			if (signal_pending(current)) {
				copied = tcp_intr_errno(timeo);
				break;
			}
		}

		if (copied >= target) {
			// Enough for the caller: take in what waited, without sleeping.
			__sk_flush_backlog(sk);
		} else {
			// Before sleeping the peer is told of the room just made; otherwise it might wait for
			// a window while this side waits for data.
			tcp_cleanup_rbuf(sk, copied);
			err = sk_wait_data(sk, &timeo, last);
			if (err < 0) {
				err = copied ? copied : err;
				goto out;
			}
		}

		// Another reader took data meanwhile: peek from where it left off.
		if ((flags & MSG_PEEK) && peek_seq - (u32)copied - urg_hole != tp->copied_seq)
			peek_seq = tp->copied_seq;
		continue;

found_ok_skb:
		used = skb->len - offset;
		if (len < used)
			used = len;

		if (unlikely(tp->urg_data)) {
			// With the read at 1000 and the urgent byte at 1010, a request for 50 bytes is cut to
			// 10, and the check at the top of the loop then ends the call. The next call starts on
			// the mark and skips that byte unless it is wanted inline.
			u32 urg_offset = tp->urg_seq - *seq;

			if (urg_offset < used) {
				if (!urg_offset) {
					if (!sock_flag(sk, SK_FLAG_URGINLINE)) {
						WRITE_ONCE(*seq, *seq + 1);
						// The skipped byte moves the sequence number but not the count. A peek
						// needs this difference to recognise whether another reader has moved
						// copied_seq.
						urg_hole++;
						offset++;
						used--;
						if (!used)
							goto skip_copy;
					}
				} else {
					used = urg_offset;
				}
			}
		}

		if (!(flags & MSG_TRUNC)) {
			err = skb_copy_datagram_msg(skb, (int)offset, msg, (int)used);
			if (err) {
				if (!copied)
					copied = -EFAULT;
				break;
			}
		}

		WRITE_ONCE(*seq, *seq + (u32)used);
		copied += (int)used;
		len -= used;
		tcp_rcv_space_adjust(sk);

skip_copy:
		// The reader has gone past the urgent byte, so it is forgotten. Pending urgent data also
		// keeps the receive path off its fast track, which is reconsidered here.
		if (unlikely(tp->urg_data) && after(tp->copied_seq, tp->urg_seq)) {
			WRITE_ONCE(tp->urg_data, 0);
			tcp_fast_path_check(sk);
		}

		if (TCP_SKB_CB(skb)->has_rxtstamp) {
			tcp_update_recv_tstamps(skb, tss);
			*cmsg_flags |= 2;
		}

		// A buffer with bytes left stays in the queue for the next round or the next call.
		if (used + offset < skb->len)
			continue;
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
			goto found_fin_ok;
		if (!(flags & MSG_PEEK))
			tcp_eat_recv_skb(sk, skb);
		continue;

found_fin_ok:
		// The FIN takes one sequence number. Stepping over it makes the stream count as read to
		// its end.
		WRITE_ONCE(*seq, *seq + 1);
		if (!(flags & MSG_PEEK))
			tcp_eat_recv_skb(sk, skb);
		break;
	} while (len > 0);

	tcp_cleanup_rbuf(sk, copied);
	return copied;

out:
	return err;

recv_urg:
	err = tcp_recv_urg(sk, msg, (int)len, flags);
	goto out;

recv_sndq:
	err = tcp_peek_sndq(sk, msg, (int)len);
	goto out;
}

// Takes the lock around the read and writes the control messages after releasing it. Queued errors
// are served from their own queue and do not touch the stream.
int tcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	struct scm_timestamping_internal tss = {};
	int cmsg_flags = 0, ret;

	if (unlikely(flags & MSG_ERRQUEUE))
		return ip_recv_error(sk, msg, (int)len, addr_len);

	// On an idle established connection the device queue may be polled for a while, before the
	// lock is taken so that arriving packets can be processed.
	if (sk_can_busy_loop(sk) && skb_queue_empty(&sk->sk_receive_queue) && sk->skc_state == SK_ST_ESTABLISHED)
		sk_busy_loop(sk, flags & MSG_DONTWAIT);

	lock_sock(sk);
	ret = tcp_recvmsg_locked(sk, msg, len, flags, &tss, &cmsg_flags);
	release_sock(sk);

	if ((cmsg_flags || msg->msg_get_inq) && ret >= 0) {
		if (cmsg_flags & 2)
			tcp_recv_timestamp(msg, sk, &tss);
		if (msg->msg_get_inq) {
			msg->msg_inq = tcp_recv_inq_hint(sk);
			if (cmsg_flags & 1)
				put_cmsg(msg, SOL_TCP, TCP_SO_RECV_INQ, sizeof(msg->msg_inq), &msg->msg_inq);
		}
	}
	return ret;
}

/* ---- Readiness and queue sizes ---- */

static_assert(FIONREAD == 0x4004667F && SIOCATMARK == 0x8905 && TIOCOUTQ == 0x40047473 && SIOCOUTQNSD == 0x894B,
	      "the socket interface's request codes on this processor");

// Bytes a read would return now: none while connecting, and none beyond the urgent byte.
int tcp_inq(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int answ;

	if (tcp_state_in(sk, TCPF(SK_ST_SYN_SENT) | TCPF(SK_ST_SYN_RECV)))
		return 0;
	// The count goes to the end of the data when no urgent byte lies ahead in the unread range or
	// when it is read inline. With rcv_nxt 1501, copied_seq 1000 and a FIN received, 501 becomes
	// 500.
	if (sock_flag(sk, SK_FLAG_URGINLINE) || !tp->urg_data || before(tp->urg_seq, tp->copied_seq) ||
	    !before(tp->urg_seq, tp->rcv_nxt)) {
		answ = (int)(tp->rcv_nxt - tp->copied_seq);
		// The FIN takes a sequence number but no byte.
		if (answ && sock_flag(sk, SK_FLAG_DONE))
			answ--;
	} else {
		answ = (int)(tp->urg_seq - tp->copied_seq);
	}
	return answ;
}

int tcp_peek_len(struct socket *sock) { return tcp_inq(sock->sk); }

// Answers the queue-size requests through karg. A listener has no stream, so the size requests
// refuse it with -EINVAL, and unknown requests return -ENOIOCTLCMD for another layer to try.
int tcp_ioctl(struct sock *sk, int cmd, int *karg)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int answ;
	bool slow;

	switch ((unsigned int)cmd) {
	case FIONREAD:
		if (sk->skc_state == SK_ST_LISTEN)
			return -EINVAL;
		slow = __lock_sock_fast(sk);
		answ = tcp_inq(sk);
		unlock_sock_fast(sk, slow);
		break;
	case SIOCATMARK:
		// True when the next byte to be read is the urgent one.
		answ = tp->urg_data && READ_ONCE(tp->urg_seq) == READ_ONCE(tp->copied_seq);
		break;
	// Counts what the peer has not acknowledged, sent or not, whereas SIOCOUTQNSD below counts
	// just what has not been sent. With snd_una 1000, snd_nxt 1400 and write_seq 2000 the answers
	// are 1000 and 600.
	case TIOCOUTQ:
		if (sk->skc_state == SK_ST_LISTEN)
			return -EINVAL;
		if (tcp_state_in(sk, TCPF(SK_ST_SYN_SENT) | TCPF(SK_ST_SYN_RECV)))
			answ = 0;
		else
			answ = (int)(READ_ONCE(tp->write_seq) - tp->snd_una);
		break;
	case SIOCOUTQNSD:
		if (sk->skc_state == SK_ST_LISTEN)
			return -EINVAL;
		if (tcp_state_in(sk, TCPF(SK_ST_SYN_SENT) | TCPF(SK_ST_SYN_RECV)))
			answ = 0;
		else
			answ = (int)(READ_ONCE(tp->write_seq) - READ_ONCE(tp->snd_nxt));
		break;
	default:
		return -ENOIOCTLCMD;
	}
	*karg = answ;
	return 0;
}

// Decides whether a reader should be woken, given the number of bytes it wants. Fewer bytes than
// that suffice when more may be unable to arrive.
static bool tcp_stream_is_readable(struct sock *sk, int target)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	int avail = (int)(READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq));

	if (avail > 0) {
		if (avail >= target)
			return true;
		// Waiting for the mark could wait for ever: under pressure, a full buffer or a closed window.
		if (tcp_under_memory_pressure(sk))
			return true;
		// The buffer counts as full at seven eighths: for 131072 that is above 114688.
		if (sk_rmem_alloc_get(sk) > READ_ONCE(sk->sk_rcvbuf) - (READ_ONCE(sk->sk_rcvbuf) >> 3))
			return true;
		if (tcp_receive_window(tp) <= inet_csk(sk)->icsk_ack.rcv_mss)
			return true;
	}
	if (sk->skc_prot->sock_is_readable)
		return sk->skc_prot->sock_is_readable(sk);
	return false;
}

// Asks for free room of at least half of what is queued, so a writer is woken for a useful amount.
// With a buffer of 30000, 20000 queued is writable, but 21000 leaves 9000 against 10500 and is
// not.
static bool tcp_poll_writable(struct sock *sk)
{
	int queued = READ_ONCE(sk->sk_wmem_queued);

	return READ_ONCE(sk->sk_sndbuf) - queued >= queued / 2 && queued < READ_ONCE(sk->sk_sndbuf) &&
	       (!sk->skc_prot->stream_memory_free || sk->skc_prot->stream_memory_free(sk, 1));
}

// Reports readiness without the socket lock, from single reads of shared fields. The answer is a
// snapshot, and a change that comes later wakes the waiter registered at the start.
__poll_t tcp_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	const struct tcp_sock *tp = tcp_sk(sk);
	__poll_t mask;
	u8 shutdown;
	int state;

	// Registration comes before the tests, so an event that falls between them and the sleep still
	// wakes the caller.
	poll_wait(file, &sock->wq.wait, wait);

	state = READ_ONCE(sk->skc_state);
	// For a listener the one question is whether a connection waits to be accepted.
	if (state == SK_ST_LISTEN)
		return READ_ONCE(inet_csk(sk)->icsk_accept_queue.rskq_accept_head) ? EPOLLIN | EPOLLRDNORM : 0;

	mask = 0;
	shutdown = READ_ONCE(sk->sk_shutdown);
	if (shutdown == (SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN) || state == SK_ST_CLOSE)
		mask |= EPOLLHUP;
	if (shutdown & SK_RCV_SHUTDOWN)
		mask |= EPOLLIN | EPOLLRDNORM | EPOLLRDHUP;

	if (state != SK_ST_SYN_SENT && (state != SK_ST_SYN_RECV || READ_ONCE(tp->fastopen_rsk))) {
		int target = READ_ONCE(sk->sk_rcvlowat);
		u16 urg_data = READ_ONCE(tp->urg_data);

		if (!target)
			target = 1;
		// The urgent byte, unless inline, is not data a read returns.
		if (unlikely(urg_data) && READ_ONCE(tp->urg_seq) == READ_ONCE(tp->copied_seq) &&
		    !sock_flag(sk, SK_FLAG_URGINLINE))
			target++;

		if (tcp_stream_is_readable(sk, target))
			mask |= EPOLLIN | EPOLLRDNORM;

		if (!(shutdown & SK_SEND_SHUTDOWN)) {
			if (tcp_poll_writable(sk)) {
				mask |= EPOLLOUT | EPOLLWRNORM;
			} else {
				if (sk->sk_wq && sock_flag(sk, SK_FLAG_FASYNC))
					set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_wq->flags);
				set_bit(SOCK_NOSPACE, &sock->flags);
				// Room freed between the test and the mark would go unseen: order them.
				smp_mb();
				if (tcp_poll_writable(sk))
					mask |= EPOLLOUT | EPOLLWRNORM;
			}
		} else {
			// After the sending side is shut down a write fails at once instead of blocking, which
			// counts as writable.
			mask |= EPOLLOUT | EPOLLWRNORM;
		}

		if (urg_data & TCP_URG_VALID)
			mask |= EPOLLPRI;
	} else if (state == SK_ST_SYN_SENT && test_bit(INET_FLAGS_DEFER_CONNECT, &inet_sk(sk)->inet_flags)) {
		// A deferred connect is written to, which sends the SYN.
		mask |= EPOLLOUT | EPOLLWRNORM;
	}

	// Keeps the error check below from being read ahead of the state and queue checks above.
	smp_rmb();
	if (READ_ONCE(sk->sk_err) || !skb_queue_empty(&sk->sk_error_queue))
		mask |= EPOLLERR;
	return mask;
}

// Sets how many bytes must wait before a reader is woken. The value is held to half the receive
// buffer, or half the namespace's maximum when the size is not fixed by the user, because a mark
// beyond the buffer could not be reached. 0 is stored as 1.
int tcp_set_rcvlowat(struct sock *sk, int val)
{
	int space, cap;

	if (sk->sk_userlocks & SK_USERLOCK_RCVBUF)
		cap = sk->sk_rcvbuf >> 1;
	else
		cap = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_rmem[2]) >> 1;
	val = min(val, cap);
	WRITE_ONCE(sk->sk_rcvlowat, val ? val : 1);

	// Readers may already have what the new mark asks for.
	tcp_data_ready(sk);

	if (sk->sk_userlocks & SK_USERLOCK_RCVBUF)
		return 0;
	// Converts the mark from payload bytes to buffer memory, as scaling_ratio is the payload share
	// in 256ths. A mark of 65536 at a ratio of 128 needs 131072 bytes. The buffer grows to that
	// when it is smaller, and a size set by the user is left alone.
	space = (int)(((s64)val << 8) / tcp_sk(sk)->scaling_ratio);
	if (space > sk->sk_rcvbuf) {
		WRITE_ONCE(sk->sk_rcvbuf, space);
		tcp_sk(sk)->window_clamp = (u32)val;
	}
	return 0;
}
