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
#include <net/request_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/ukptr.h>

// The TCP established-hash size of "thash_entries=".
unsigned long thash_entries;

static int thash_entries_setup(char *str)
{
	if (str)
		thash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(thash_entries, thash_entries_setup);

/* ---- Shared accounting ---- */

int tcp_orphan_count;
int tcp_orphans_cached;
int sysctl_tcp_max_orphans;
u32 tcp_memory_pressure;
atomic_long_t tcp_memory_allocated;
long sysctl_tcp_mem[3];
u64 tcp_sockets_allocated;
struct timer_list tcp_orphan_refresh_timer;

void tcp_orphan_update(struct timer_list *timer)
{
	int orphans = READ_ONCE(tcp_orphan_count);

	WRITE_ONCE(tcp_orphans_cached, orphans < 0 ? 0 : orphans);
	mod_timer(timer, jiffies + 10);
}

void tcp_enter_memory_pressure(struct sock *sk)
{
	if (READ_ONCE(tcp_memory_pressure))
		return;
	// 0 means no pressure, so a start at tick 0 is kept as the largest tick.
	u32 val = (u32)jiffies;
	if (!val)
		val = 0xFFFFFFFFu;
	u32 expected = 0;
	if (__atomic_compare_exchange_n(&tcp_memory_pressure, &expected, val, false, __ATOMIC_SEQ_CST,
					__ATOMIC_SEQ_CST))
		ext_stats_inc(sock_net(sk), ext_mib::TCPMemoryPressures);
}

void tcp_leave_memory_pressure(struct sock *sk)
{
	if (!READ_ONCE(tcp_memory_pressure))
		return;
	u32 val = __atomic_exchange_n(&tcp_memory_pressure, 0u, __ATOMIC_SEQ_CST);
	if (val)
		ext_stats_add(sock_net(sk), ext_mib::TCPMemoryPressuresChrono, jiffies_to_msecs((u32)jiffies - val));
}

static bool tcp_too_many_orphans(int shift) { return READ_ONCE(tcp_orphans_cached) << shift > sysctl_tcp_max_orphans; }

static bool tcp_out_of_memory(const struct sock *sk)
{
	long allocated = atomic_long_read(&tcp_memory_allocated);

	if (allocated < 0)
		allocated = 0;
	return sk->sk_wmem_queued > TCP_OOM_MIN_QUEUED && allocated > sysctl_tcp_mem[2];
}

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

	icsk->icsk_rto = TCP_TIMEOUT_INIT;
	icsk->icsk_rto_min = TCP_RTO_MIN;
	icsk->icsk_delack_max = TCP_DELACK_MAX;
	tp->mdev_us = jiffies_to_usecs(TCP_TIMEOUT_INIT);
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

	WRITE_ONCE(sk->sk_sndbuf, READ_ONCE(net->ipv4.sysctl_tcp_wmem[1]));
	WRITE_ONCE(sk->sk_rcvbuf, READ_ONCE(net->ipv4.sysctl_tcp_rmem[1]));
	tp->scaling_ratio = TCP_DEFAULT_SCALING_RATIO;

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
	int oldstate = sk->skc_state;

	// The sock-operations hook of BPF programs runs here once control groups can attach one.
	switch (state) {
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
		sk->skc_prot->unhash(sk);
		if (inet_csk(sk)->icsk_bind_hash && !(sk->sk_userlocks & SK_USERLOCK_BINDPORT))
			inet_put_port(sk);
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

	if (hrtimer_try_to_cancel(&tp->pacing_timer) == 1)
		__sock_put(sk);
	if (hrtimer_try_to_cancel(&tp->compressed_ack_timer) == 1)
		__sock_put(sk);
	inet_csk_clear_xmit_timers(sk);
}

void tcp_done(struct sock *sk)
{
	struct request_sock *req = tcp_sk(sk)->fastopen_rsk;

	if (sk->skc_state == SK_ST_SYN_SENT || sk->skc_state == SK_ST_SYN_RECV)
		tcp_stats_inc(sock_net(sk), tcp_mib::AttemptFails);

	tcp_set_state(sk, SK_ST_CLOSE);
	tcp_clear_xmit_timers(sk);
	if (req)
		reqsk_fastopen_remove(sk, req, false);

	WRITE_ONCE(sk->sk_shutdown, SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN);

	if (!sock_flag(sk, SK_FLAG_DEAD))
		sk->sk_state_change(sk);
	else
		inet_csk_destroy_sock(sk);
}

// The close transition: the next state from the table; whether a FIN must go.
static bool tcp_close_state(struct sock *sk)
{
	int next = tcp_close_state_table[sk->skc_state];

	tcp_set_state(sk, next & TCP_STATE_MASK);
	return next & TCP_ACTION_FIN;
}

void tcp_shutdown(struct sock *sk, int how)
{
	if (!(how & SK_SEND_SHUTDOWN))
		return;
	if ((1 << sk->skc_state) & (TCPF(SK_ST_ESTABLISHED) | TCPF(SK_ST_SYN_SENT) | TCPF(SK_ST_CLOSE_WAIT))) {
		if (tcp_close_state(sk))
			tcp_queue_fin(sk);
	}
}

void __tcp_close(struct sock *sk, long timeout)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);
	u32 data_was_unread = 0;
	struct sk_buff *skb;
	int state;

	WRITE_ONCE(sk->sk_shutdown, SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN);

	if (sk->skc_state == SK_ST_LISTEN) {
		tcp_set_state(sk, SK_ST_CLOSE);
		inet_csk_listen_stop(sk);
		goto adjudge_to_death;
	}

	// A FIN counts one sequence number but is no data the application lost.
	while ((skb = __skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
		u32 len = TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq;

		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
			len--;
		data_was_unread += len;
		__kfree_skb(skb);
	}

	if (sk->skc_state == SK_ST_CLOSE)
		goto adjudge_to_death;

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
	state = sk->skc_state;
	sock_hold(sk);
	sock_orphan(sk);

	// The backlog runs now; the owner keeps the socket.
	__sk_flush_backlog(sk);
	local_bh_disable();
	bh_lock_sock(sk);
	tcp_orphan_count_add(1);

	if (state != SK_ST_CLOSE && sk->skc_state == SK_ST_CLOSE)
		goto out;

	if (sk->skc_state == SK_ST_FIN_WAIT2) {
		if (READ_ONCE(tp->linger2) < 0) {
			tcp_set_state(sk, SK_ST_CLOSE);
			tcp_send_active_reset(sk, GFP_ATOMIC);
			ext_stats_inc(net, ext_mib::TCPAbortOnLinger);
		} else {
			int tmo = tcp_fin_time(sk);

			if (tmo > TCP_TIMEWAIT_LEN) {
				inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TIMEWAIT_LEN));
			} else {
				tcp_time_wait(sk, SK_ST_FIN_WAIT2, tmo);
				goto out;
			}
		}
	}
	if (sk->skc_state != SK_ST_CLOSE) {
		if (tcp_check_resources(sk, 0)) {
			tcp_set_state(sk, SK_ST_CLOSE);
			tcp_send_active_reset(sk, GFP_ATOMIC);
			ext_stats_inc(net, ext_mib::TCPAbortOnMemory);
		} else if (!atomic_read(&net->ns.count)) {
			// The namespace is going: nobody is left to answer.
			tcp_set_state(sk, SK_ST_CLOSE);
		}
	}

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

void tcp_close(struct sock *sk, long timeout)
{
	lock_sock(sk);
	__tcp_close(sk, timeout);
	release_sock(sk);
	if (!sk->skc_net_refcnt)
		inet_csk_stop_xmit_timers_sync(sk);
	sock_put(sk);
}

/* ---- Disconnect and abort ---- */

// Zero-copy pages were never charged: only the head of such a buffer was.
void tcp_wmem_free_skb(struct sock *sk, struct sk_buff *skb)
{
	sk->sk_wmem_queued -= (int)skb->truesize;
	if (skb_shinfo(skb)->flags & SKB_ZC_PURE)
		sk_mem_uncharge(sk, (int)SK_TRUESIZE(skb_end_offset(skb)));
	else
		sk_mem_uncharge(sk, (int)skb->truesize);
	__kfree_skb(skb);
}

static void tcp_rtx_queue_purge(struct sock *sk)
{
	struct rb_node *p = rb_first(&tcp_sk(sk)->tcp_rtx_queue);

	while (p) {
		struct sk_buff *skb = rb_entry(p, struct sk_buff, rbnode);

		p = rb_next(p);
		rb_erase(&skb->rbnode, &tcp_sk(sk)->tcp_rtx_queue);
		// The time-sorted link overlays the destructor; the list goes as a whole below.
		tcp_skb_tsorted_clear(skb);
		tcp_wmem_free_skb(sk, skb);
	}
}

void tcp_purge_send_queues(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;

	tcp_limit_chrono_stop(sk, TCP_CHRONO_BUSY);
	while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr)
		tcp_wmem_free_skb(sk, skb);
	tp->highest_sack = nullptr;
	tcp_rtx_queue_purge(sk);
	tp->lost_skb_hint = nullptr;
	tp->retransmit_skb_hint = nullptr;
	INIT_LIST_HEAD(&tp->tsorted_sent_queue);
	tp->packets_out = 0;
	inet_csk(sk)->icsk_backoff = 0;
}

// Active reset wanted: the peer still expects data or our FIN is unsent.
static bool tcp_need_reset(int state) { return (1 << state) & 0x13a; }

int tcp_disconnect(struct sock *sk, int flags)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int old_state = sk->skc_state;
	u32 seq;

	(void)flags;
	if (old_state != SK_ST_CLOSE)
		tcp_set_state(sk, SK_ST_CLOSE);

	if (old_state == SK_ST_LISTEN) {
		inet_csk_listen_stop(sk);
	} else if (tp->repair) {
		WRITE_ONCE(sk->sk_err, ECONNABORTED);
	} else if (tcp_need_reset(old_state) ||
		   (tp->snd_nxt != tp->write_seq && (old_state == SK_ST_CLOSING || old_state == SK_ST_LAST_ACK))) {
		tcp_send_active_reset(sk, in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
		WRITE_ONCE(sk->sk_err, ECONNRESET);
	} else if (old_state == SK_ST_SYN_SENT) {
		WRITE_ONCE(sk->sk_err, ECONNRESET);
	}

	tcp_clear_xmit_timers(sk);
	skb_queue_purge_reason(&sk->sk_receive_queue, DROP_REASON_QUEUE_PURGE);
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

	if (tp->fastopen_rsk)
		reqsk_fastopen_remove(sk, tp->fastopen_rsk, false);
	tcp_fastopen_req_free(sk);
	inet_clear_bit(INET_FLAGS_DEFER_CONNECT, sk);

	WARN_ON(sk->skc_num && !icsk->icsk_bind_hash);

	if (sk->sk_frag.page) {
		put_page(sk->sk_frag.page);
		sk->sk_frag.page = nullptr;
		sk->sk_frag.offset = 0;
	}
	sk_error_report(sk);
	return 0;
}

int tcp_abort(struct sock *sk, int err)
{
	int state = sk->skc_state;

	if (state == SK_ST_NEW_SYN_RECV) {
		struct request_sock *req = inet_reqsk(sk);

		local_bh_disable();
		inet_csk_reqsk_queue_drop(req->rsk_listener, req);
		local_bh_enable();
		return 0;
	}
	if (state == SK_ST_TIME_WAIT) {
		struct inet_timewait_sock *tw = inet_twsk(sk);

		refcount_inc(&tw->tw_refcnt);
		local_bh_disable();
		inet_twsk_deschedule_put(tw);
		local_bh_enable();
		return 0;
	}

	// BPF programs, which would already hold the lock, cannot abort sockets yet.
	bool locked = false;
	if (!locked)
		lock_sock(sk);
	if (sk->skc_state == SK_ST_CLOSE) {
		if (!locked)
			release_sock(sk);
		return -ENOENT;
	}
	if (sk->skc_state == SK_ST_LISTEN) {
		tcp_set_state(sk, SK_ST_CLOSE);
		inet_csk_listen_stop(sk);
	}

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
	unsigned long limit = nr_free_buffer_pages() / 16;

	if (limit < 128)
		limit = 128;
	sysctl_tcp_mem[0] = (long)(limit / 4 * 3);
	sysctl_tcp_mem[1] = (long)limit;
	sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;
}

static void tcp_init_buffers(void)
{
	unsigned long l = nr_free_buffer_pages() * 32;
	int max_wshare = (int)min(4UL * 1024 * 1024, l);
	int max_rshare = (int)min(6UL * 1024 * 1024, l);

	init_net.ipv4.sysctl_tcp_wmem[0] = 4096;
	init_net.ipv4.sysctl_tcp_wmem[1] = 16 * 1024;
	init_net.ipv4.sysctl_tcp_wmem[2] = max(64 * 1024, max_wshare);
	init_net.ipv4.sysctl_tcp_rmem[0] = 4096;
	init_net.ipv4.sysctl_tcp_rmem[1] = 128 * 1024;
	init_net.ipv4.sysctl_tcp_rmem[2] = max(128 * 1024, max_rshare);
}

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
	for (i = 0; i <= tcp_hashinfo.ehash_mask; i++)
		INIT_HLIST_NULLS_HEAD(&tcp_hashinfo.ehash[i].chain, i);
	if (inet_ehash_locks_alloc(&tcp_hashinfo))
		panic("TCP: failed to alloc ehash_locks");

	// One allocation: the address-bind heads follow the bind heads.
	unsigned int bhash_shift;
	tcp_hashinfo.bhash = (struct inet_bind_hashbucket *)alloc_system_hash_table(
		"TCP bind", 2 * sizeof(struct inet_bind_hashbucket), tcp_hashinfo.ehash_mask + 1, 17, 0, &bhash_shift,
		nullptr, 0, 64 * 1024);
	tcp_hashinfo.bhash_size = 1U << bhash_shift;
	tcp_hashinfo.bhash2 = tcp_hashinfo.bhash + tcp_hashinfo.bhash_size;
	for (i = 0; i < tcp_hashinfo.bhash_size; i++) {
		spin_lock_init(&tcp_hashinfo.bhash[i].lock);
		INIT_HLIST_HEAD(&tcp_hashinfo.bhash[i].chain);
		spin_lock_init(&tcp_hashinfo.bhash2[i].lock);
		INIT_HLIST_HEAD(&tcp_hashinfo.bhash2[i].chain);
	}
	tcp_hashinfo.pernet = false;

	sysctl_tcp_max_orphans = (int)((tcp_hashinfo.ehash_mask + 1) / 2);
	tcp_init_mem();
	tcp_init_buffers();

	pr_info("Hash tables configured (established %u bind %u)\n", tcp_hashinfo.ehash_mask + 1,
		tcp_hashinfo.bhash_size);

	tcp_v4_boot_init();
	tcp_metrics_setup();
	if (tcp_register_congestion_control(&tcp_reno))
		panic("TCP: cannot register reno\n");
}

/* ---- The application's calls, until the send and receive paths exist ---- */

int tcp_ioctl(struct sock *sk, int cmd, int *karg)
{
	(void)sk, (void)cmd, (void)karg;
	return -ENOIOCTLCMD;
}

int tcp_setsockopt(struct sock *sk, int level, int optname, void *optval, unsigned int optlen)
{
	if (level != SOL_TCP)
		return ip_setsockopt(sk, level, optname, ukptr_user((void __user *)optval), optlen);
	return -ENOPROTOOPT;
}

int tcp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (level != SOL_TCP)
		return ip_getsockopt(sk, level, optname, optval, optlen);
	return -ENOPROTOOPT;
}


int tcp_sendmsg(struct sock *sk, struct msghdr *msg, size_t size)
{
	(void)sk, (void)msg, (void)size;
	return -ENOTCONN;
}

int tcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	(void)sk, (void)msg, (void)len, (void)flags, (void)addr_len;
	return -ENOTCONN;
}

void tcp_splice_eof(struct socket *sock) { (void)sock; }

bool tcp_bpf_bypass_getsockopt(int level, int optname)
{
	(void)level, (void)optname;
	return false;
}
