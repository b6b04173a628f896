// TCP over IPv4: the tables, the protocol record, start-up, the
// per-namespace TCP state and settings, and /proc/net/tcp.
#define pr_fmt(fmt) "TCP: " fmt
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/net_namespace.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/request_sock.h>
#include <net/ip.h>
#include <zelvo/checksum.h>
#include <uapi/in.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/module_ref.h>
#include <zelvo/slab.h>
#include <zelvo/irqflags.h>
#include <zelvo/bottom_half.h>
#include <zelvo/jiffies.h>
#include <zelvo/log2.h>
#include <zelvo/mutex.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/sched.h>
#include <zelvo/nsproxy.h>
#include <zelvo/uidgid.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <uapi/socket_numbers.h>

struct inet_hashinfo tcp_hashinfo;

struct inet_hashinfo *tcp_or_dccp_get_hashinfo(const struct sock *sk)
{
	struct inet_hashinfo *h = sock_net(sk)->ipv4.tcp_death_row.hashinfo;

	return h ? h : &tcp_hashinfo;
}

/* ---- Sockets of the record ---- */

// Leaves the pseudo-header sum in the header for the device (or the
// stack) to complete over the TCP header and data.
void tcp_v4_csum_prepare(struct sk_buff *skb, __be32 saddr, __be32 daddr)
{
	struct tcp_header *th = tcp_hdr(skb);

	th->check = (__sum16)~csum_ipv4_pseudo_header(saddr, daddr, skb->len, IPPROTO_TCP, 0);
	skb->ip_summed = CSUM_PARTIAL;
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = offsetof(struct tcp_header, check);
}

void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb)
{
	tcp_v4_csum_prepare(skb, inet_sk(sk)->inet_saddr, sk->skc_daddr);
}

// What TCP asks of IPv4. Re-routing and the request slots come with the
// active and passive opens.
const struct inet_connection_sock_af_ops ipv4_specific = {
	.queue_xmit = ip_queue_xmit,
	.send_check = tcp_v4_send_check,
	.net_header_len = 20,
	.net_frag_header_len = 0,
	.sockaddr_len = 16,
};

int tcp_v4_sock_init(struct sock *sk)
{
	tcp_init_sock(sk);
	inet_csk(sk)->icsk_af_ops = &ipv4_specific;
	return 0;
}

void tcp_v4_destroy_sock(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (hrtimer_try_to_cancel(&tp->pacing_timer) == 1)
		__sock_put(sk);
	if (hrtimer_try_to_cancel(&tp->compressed_ack_timer) == 1)
		__sock_put(sk);
	inet_csk_clear_xmit_timers(sk);
	tcp_ca_cleanup(sk);
	tcp_purge_send_queues(sk);
	tcp_fo_ofo_check(sk);
	skb_rbtree_purge(&tp->out_of_order_queue);
	if (inet_csk(sk)->icsk_bind_hash)
		inet_put_port(sk);
	WARN_ON(tp->fastopen_rsk);
	tcp_fastopen_req_free(sk);
	kfree(tp->saved_syn);
	tp->saved_syn = nullptr;

	unsigned long flags;
	local_irq_save(flags);
	tcp_sockets_allocated--;
	local_irq_restore(flags);
}

// Connecting and receiving segments come with the active open and the
// receive path; until then a connect is refused and a parked segment dropped.
int tcp_v4_connect_hook(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	(void)sk, (void)uaddr, (void)addr_len;
	return 0;
}

int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	(void)sk, (void)uaddr, (void)addr_len;
	return -EOPNOTSUPP;
}

int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb)
{
	(void)sk;
	kfree_skb(skb);
	return 0;
}

bool tcp_stream_memory_free(const struct sock *sk, int wake)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 notsent_bytes = READ_ONCE(tp->write_seq) - READ_ONCE(tp->snd_nxt);
	u32 lowat = READ_ONCE(tp->notsent_lowat);

	if (!lowat)
		lowat = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_notsent_lowat);
	return (notsent_bytes << wake) < lowat;
}

static int tcp_memory_per_cpu_fw_alloc;

static struct timewait_sock_ops tcp_timewait_sock_ops = {
	.twsk_slab = nullptr,
	.twsk_slab_name = nullptr,
	.twsk_obj_size = sizeof(struct tcp_timewait_sock),
	.twsk_unique = tcp_twsk_unique,
	.twsk_destructor = nullptr,
};

struct proto tcp_prot = {
	.close = tcp_close,
	.pre_connect = tcp_v4_connect_hook,
	.connect = tcp_v4_connect,
	.disconnect = tcp_disconnect,
	.accept = inet_csk_accept,
	.ioctl = tcp_ioctl,
	.init = tcp_v4_sock_init,
	.destroy = tcp_v4_destroy_sock,
	.shutdown = tcp_shutdown,
	.setsockopt = tcp_setsockopt,
	.getsockopt = tcp_getsockopt,
	.keepalive = tcp_set_keepalive,
	.sendmsg = tcp_sendmsg,
	.recvmsg = tcp_recvmsg,
	.splice_eof = tcp_splice_eof,
	.bind = nullptr,
	.bind_add = nullptr,
	.backlog_rcv = tcp_v4_do_rcv,
	.bpf_bypass_getsockopt = tcp_bpf_bypass_getsockopt,
	.release_cb = tcp_release_cb,
	.hash = inet_hash,
	.unhash = inet_unhash,
	.rehash = nullptr,
	.get_port = inet_csk_get_port,
	.put_port = inet_put_port,
	// Socket maps install their own record when they exist.
	.psock_update_sk_prot = nullptr,
	.inuse_idx = 0,
	.forward_alloc_get = nullptr,
	.stream_memory_free = tcp_stream_memory_free,
	.sock_is_readable = nullptr,
	.enter_memory_pressure = tcp_enter_memory_pressure,
	.leave_memory_pressure = tcp_leave_memory_pressure,
	.memory_allocated = &tcp_memory_allocated,
	.per_cpu_fw_alloc = &tcp_memory_per_cpu_fw_alloc,
	.sockets_allocated = nullptr,
	// Both counters are 32 bits wide here.
	.memory_pressure = (unsigned long *)&tcp_memory_pressure,
	.sysctl_mem = sysctl_tcp_mem,
	.sysctl_wmem = nullptr,
	.sysctl_rmem = nullptr,
	.sysctl_wmem_offset = offsetof(struct net_namespace, ipv4.sysctl_tcp_wmem),
	.sysctl_rmem_offset = offsetof(struct net_namespace, ipv4.sysctl_tcp_rmem),
	.max_header = 320,
	.no_autobind = true,
	.slab = nullptr,
	.obj_size = sizeof(struct tcp_sock),
	.ipv6_pinfo_offset = 0,
	.slab_flags = SLAB_TYPESAFE_BY_RCU,
	.useroffset = 0,
	.usersize = 0,
	.orphan_count = (unsigned int *)&tcp_orphan_count,
	// Requests come with passive opens.
	.rsk_prot = nullptr,
	.twsk_prot = &tcp_timewait_sock_ops,
	.h = nullptr,
	.owner = nullptr,
	.name = "TCP",
	.node = {},
	.diag_destroy = tcp_abort,
};

/* ---- Per-namespace state ---- */

namespace {

struct tcp_setting {
	unsigned int offset;
	int value;
};
#define TCP_SET(field, v) {(unsigned int)offsetof(struct net_namespace, ipv4.sysctl_tcp_##field), v}

// The settings every namespace starts with (jiffies at 100 per second).
constexpr tcp_setting tcp_net_settings[] = {
	TCP_SET(ecn, 2),
	TCP_SET(ecn_fallback, 1),
	TCP_SET(base_mss, 1024),
	TCP_SET(min_snd_mss, 48),
	TCP_SET(mtu_probe_floor, 48),
	TCP_SET(probe_threshold, 8),
	TCP_SET(probe_interval, 600),
	TCP_SET(keepalive_time, 7200 * HZ),
	TCP_SET(keepalive_intvl, 75 * HZ),
	TCP_SET(keepalive_probes, 9),
	TCP_SET(syn_retries, 6),
	TCP_SET(synack_retries, 5),
	TCP_SET(syncookies, 1),
	TCP_SET(reordering, 3),
	TCP_SET(retries1, 3),
	TCP_SET(retries2, 15),
	TCP_SET(orphan_retries, 0),
	TCP_SET(tw_reuse, 2),
	TCP_SET(fin_timeout, TCP_FIN_TIMEOUT),
	TCP_SET(no_ssthresh_metrics_save, 1),
	TCP_SET(sack, 1),
	TCP_SET(window_scaling, 1),
	TCP_SET(timestamps, 1),
	TCP_SET(early_retrans, 3),
	TCP_SET(recovery, 1),
	TCP_SET(slow_start_after_idle, 1),
	TCP_SET(retrans_collapse, 1),
	TCP_SET(max_reordering, 300),
	TCP_SET(adv_win_scale, 1),
	TCP_SET(moderate_rcvbuf, 1),
	TCP_SET(autocorking, 1),
	TCP_SET(dsack, 1),
	TCP_SET(app_win, 31),
	TCP_SET(frto, 2),
	TCP_SET(tso_win_divisor, 3),
	TCP_SET(limit_output_bytes, 1048576),
	TCP_SET(challenge_ack_limit, 2147483647),
	TCP_SET(min_tso_segs, 2),
	TCP_SET(tso_rtt_log, 9),
	TCP_SET(min_rtt_wlen, 300),
	TCP_SET(invalid_ratelimit, HZ / 2),
	TCP_SET(pacing_ss_ratio, 200),
	TCP_SET(pacing_ca_ratio, 120),
	TCP_SET(comp_sack_delay_ns, 1000000),
	TCP_SET(comp_sack_slack_ns, 100000),
	TCP_SET(comp_sack_nr, 44),
	TCP_SET(fastopen, 1),
	TCP_SET(fastopen_blackhole_timeout, 0),
	TCP_SET(plb_enabled, 0),
	TCP_SET(plb_idle_rehash_rounds, 3),
	TCP_SET(plb_rehash_rounds, 12),
	TCP_SET(plb_suspend_rto_sec, 60),
	TCP_SET(plb_cong_thresh, 128),
	TCP_SET(syn_linear_timeouts, 4),
	TCP_SET(shrink_window, 0),
};
#undef TCP_SET

// A child namespace gets its own established table when its creator asks for one.
void tcp_set_hashinfo(struct net_namespace *net)
{
	struct net_namespace *old_net = current->nsproxy ? current->nsproxy->net_ns : &init_net;
	struct inet_hashinfo *hinfo = &tcp_hashinfo;
	unsigned int ehash_entries = 0;

	if (net != &init_net && old_net)
		ehash_entries = READ_ONCE(old_net->ipv4.sysctl_tcp_child_ehash_entries);
	if (ehash_entries) {
		ehash_entries = roundup_pow_of_two(ehash_entries);
		hinfo = inet_pernet_hashinfo_alloc(&tcp_hashinfo, ehash_entries);
		if (!hinfo) {
			pr_warn("Failed to allocate TCP ehash (entries: %u) for a netns, fallback to the global one\n",
				ehash_entries);
			hinfo = &tcp_hashinfo;
		}
	}
	net->ipv4.tcp_death_row.hashinfo = hinfo;
	unsigned int size = hinfo->ehash_mask + 1;
	net->ipv4.tcp_death_row.sysctl_max_tw_buckets = (int)(size / 2);
	net->ipv4.sysctl_tcp_max_syn_backlog = (int)max(128U, size / 128);
}

} // namespace

static int tcp_net_init(struct net_namespace *net)
{
	for (const tcp_setting &s : tcp_net_settings)
		*(int *)((char *)net + s.offset) = s.value;
	net->ipv4.sysctl_tcp_notsent_lowat = 0xFFFFFFFFu;
	atomic_set(&net->ipv4.tfo_active_disable_times, 0);

	refcount_set(&net->ipv4.tcp_death_row.tw_refcount, 1);
	tcp_set_hashinfo(net);

	if (net != &init_net) {
		memcpy(net->ipv4.sysctl_tcp_wmem, init_net.ipv4.sysctl_tcp_wmem, sizeof(init_net.ipv4.sysctl_tcp_wmem));
		memcpy(net->ipv4.sysctl_tcp_rmem, init_net.ipv4.sysctl_tcp_rmem, sizeof(init_net.ipv4.sysctl_tcp_rmem));
	}

	// A child namespace starts with its creator's algorithm when that can be pinned, else Reno.
	const struct tcp_congestion_ops *ca = net != &init_net ? READ_ONCE(init_net.ipv4.tcp_congestion_control) : nullptr;
	if (!ca || !try_module_get(ca->owner))
		ca = &tcp_reno;
	net->ipv4.tcp_congestion_control = ca;
	return 0;
}

static void tcp_net_exit(struct net_namespace *net)
{
	const struct tcp_congestion_ops *ca = net->ipv4.tcp_congestion_control;

	if (ca)
		module_put(ca->owner);
	tcp_fo_net_keys_drop(net);
}

static DEFINE_MUTEX(tcp_exit_batch_mutex);

static void tcp_net_exit_batch(struct list_head *net_exit_list)
{
	struct net_namespace *net;

	mutex_lock(&tcp_exit_batch_mutex);
	// TIME_WAIT socks of every dying namespace go in one pass over the tables.
	inet_twsk_purge(&tcp_hashinfo);
	list_for_each_entry(net, net_exit_list, exit_link) {
		struct inet_hashinfo *h = net->ipv4.tcp_death_row.hashinfo;

		if (h && h != &tcp_hashinfo)
			inet_twsk_purge(h);
		if (h)
			inet_pernet_hashinfo_free(h);
		WARN_ON_ONCE(!refcount_dec_and_test(&net->ipv4.tcp_death_row.tw_refcount));
	}
	mutex_unlock(&tcp_exit_batch_mutex);
}

static struct pernet_operations tcp_sk_ops = {
	.ops_link = {},
	.init = tcp_net_init,
	.pre_exit = nullptr,
	.exit = tcp_net_exit,
	.exit_batch = tcp_net_exit_batch,
	.rtnl_exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

// BPF iterators come with the BPF runtime: the "tcp" target registers nothing yet.
static int tcp_bpf_iter_register(void) { return 0; }

void tcp_v4_boot_init(void)
{
	// The control socket that sends resets and ACKs without a full socket
	// comes with those replies; its settings are fixed there.
	tcp_timewait_sock_ops.twsk_slab = kmem_cache_create("tw_sock_TCP", tcp_timewait_sock_ops.twsk_obj_size, 0,
							    SLAB_TYPESAFE_BY_RCU | SLAB_HWCACHE_ALIGN, nullptr);
	if (!tcp_timewait_sock_ops.twsk_slab || register_pernet_subsys(&tcp_sk_ops))
		panic("Failed to create the TCP control socket.\n");
	if (tcp_bpf_iter_register())
		pr_warn("Warning: could not register bpf iterator tcp\n");
}

/* ---- /proc/net/tcp ---- */

enum tcp_seq_states {
	TCP_SEQ_STATE_LISTENING,
	TCP_SEQ_STATE_ESTABLISHED,
};

struct tcp_proc_iter {
	struct seq_netns_state p;
	enum tcp_seq_states state;
	int bucket;
	int offset;
	int num;
	loff_t last_pos;
};

static struct net_namespace *tcp_seq_net(struct seq_file *seq) { return ((struct tcp_proc_iter *)seq->private_)->p.net; }

// The file's family (0: all, for iterators without a file).
static sa_family_t tcp_seq_family(struct seq_file *seq)
{
	return seq->file ? *(const sa_family_t *)pde_data(file_inode(seq->file)) : 0;
}

static bool tcp_seq_match(struct seq_file *seq, const struct sock *sk)
{
	sa_family_t family = tcp_seq_family(seq);

	return (!family || sk->skc_family == family) && sock_net(sk) == tcp_seq_net(seq);
}

static struct inet_hashinfo *tcp_seq_hashinfo(struct seq_file *seq)
{
	struct inet_hashinfo *h = tcp_seq_net(seq)->ipv4.tcp_death_row.hashinfo;

	return h ? h : &tcp_hashinfo;
}

// The first matching socket at or after the current listening bucket, its bucket locked.
static struct sock *listening_get_first(struct seq_file *seq)
{
	struct inet_hashinfo *hinfo = tcp_seq_hashinfo(seq);
	auto *st = (struct tcp_proc_iter *)seq->private_;

	st->offset = 0;
	for (; st->bucket <= (int)hinfo->lhash2_mask; st->bucket++) {
		struct inet_listen_hashbucket *ilb2 = &hinfo->lhash2[st->bucket];
		const struct hlist_node *node;
		struct sock *sk;

		if (hlist_nulls_empty(&ilb2->nulls_head))
			continue;
		spin_lock(&ilb2->lock);
		sk_nulls_for_each(sk, node, &ilb2->nulls_head) {
			if (tcp_seq_match(seq, sk))
				return sk;
		}
		spin_unlock(&ilb2->lock);
	}
	return nullptr;
}

static struct sock *listening_get_next(struct seq_file *seq, struct sock *cur)
{
	struct inet_hashinfo *hinfo = tcp_seq_hashinfo(seq);
	auto *st = (struct tcp_proc_iter *)seq->private_;
	struct sock *sk;

	++st->num;
	++st->offset;
	for (const struct hlist_node *node = cur->skc_node.next; !is_a_nulls(node); node = node->next) {
		sk = container_of(node, struct sock, skc_node);
		if (tcp_seq_match(seq, sk))
			return sk;
	}
	spin_unlock(&hinfo->lhash2[st->bucket].lock);
	++st->bucket;
	return listening_get_first(seq);
}

static struct sock *established_get_first(struct seq_file *seq)
{
	struct inet_hashinfo *hinfo = tcp_seq_hashinfo(seq);
	auto *st = (struct tcp_proc_iter *)seq->private_;

	st->offset = 0;
	for (; st->bucket <= (int)hinfo->ehash_mask; ++st->bucket) {
		struct inet_ehash_bucket *head = &hinfo->ehash[st->bucket];
		const struct hlist_node *node;
		struct sock *sk;

		if (hlist_nulls_empty(&head->chain))
			continue;
		local_bh_disable();
		sk_nulls_for_each(sk, node, &head->chain) {
			if (tcp_seq_match(seq, sk))
				return sk;
		}
		local_bh_enable();
	}
	return nullptr;
}

static struct sock *established_get_next(struct seq_file *seq, struct sock *cur)
{
	auto *st = (struct tcp_proc_iter *)seq->private_;

	++st->num;
	++st->offset;
	for (const struct hlist_node *node = cur->skc_node.next; !is_a_nulls(node); node = node->next) {
		struct sock *sk = container_of(node, struct sock, skc_node);
		if (tcp_seq_match(seq, sk))
			return sk;
	}
	local_bh_enable();
	++st->bucket;
	return established_get_first(seq);
}

static void *tcp_get_idx(struct seq_file *seq, loff_t pos)
{
	auto *st = (struct tcp_proc_iter *)seq->private_;
	struct sock *sk;

	st->state = TCP_SEQ_STATE_LISTENING;
	st->bucket = 0;
	sk = listening_get_first(seq);
	while (sk && pos) {
		pos--;
		sk = listening_get_next(seq, sk);
	}
	if (sk)
		return sk;
	st->state = TCP_SEQ_STATE_ESTABLISHED;
	st->bucket = 0;
	sk = established_get_first(seq);
	while (sk && pos) {
		pos--;
		sk = established_get_next(seq, sk);
	}
	return sk;
}

void *tcp_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *st = (struct tcp_proc_iter *)seq->private_;
	void *rc;

	// Every read walks from the start: the listing is short on a router.
	st->num = 0;
	rc = *pos ? tcp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
	st->last_pos = *pos;
	return rc;
}

void *tcp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *st = (struct tcp_proc_iter *)seq->private_;
	struct sock *sk = nullptr;

	if (v == SEQ_START_TOKEN) {
		sk = (struct sock *)tcp_get_idx(seq, 0);
	} else if (st->state == TCP_SEQ_STATE_LISTENING) {
		sk = listening_get_next(seq, (struct sock *)v);
		if (!sk) {
			st->state = TCP_SEQ_STATE_ESTABLISHED;
			st->bucket = 0;
			sk = established_get_first(seq);
		}
	} else {
		sk = established_get_next(seq, (struct sock *)v);
	}
	++*pos;
	st->last_pos = *pos;
	return sk;
}

void tcp_seq_stop(struct seq_file *seq, void *v)
{
	struct inet_hashinfo *hinfo = tcp_seq_hashinfo(seq);
	auto *st = (struct tcp_proc_iter *)seq->private_;

	if (!v || v == SEQ_START_TOKEN)
		return;
	if (st->state == TCP_SEQ_STATE_LISTENING)
		spin_unlock(&hinfo->lhash2[st->bucket].lock);
	else
		local_bh_enable();
}

static struct user_namespace *tcp_seq_user_ns(struct seq_file *f)
{
	return f->file ? f->file->f_cred->user_ns : &init_user_ns;
}

static long tcp_ticks_left(unsigned long when)
{
	long left = (long)(when - jiffies);

	return left < 0 ? 0 : left;
}

static void get_openreq4(const struct request_sock *req, struct seq_file *f, int i)
{
	const struct sock_common *c = &req->__req_common;

	seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK", i,
		   (u32)c->skc_rcv_saddr, c->skc_num, (u32)c->skc_daddr, ntohs(c->skc_dport), SK_ST_SYN_RECV, 0, 0, 1,
		   (unsigned long)tcp_ticks_left(req->rsk_expires), 0u,
		   from_kuid_munged(tcp_seq_user_ns(f), sock_i_uid(req->rsk_listener)), 0, 0u, 0, req);
}

static void get_tcp4_sock(struct sock *sk, struct seq_file *f, int i)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	int timer_active;
	unsigned long timer_expires;
	int state = READ_ONCE(sk->skc_state);
	int rx_queue;

	if (icsk->icsk_pending == ICSK_TIME_RETRANS || icsk->icsk_pending == ICSK_TIME_REO_TIMEOUT ||
	    icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
		timer_active = 1;
		timer_expires = icsk->icsk_timeout;
	} else if (icsk->icsk_pending == ICSK_TIME_PROBE0) {
		timer_active = 4;
		timer_expires = icsk->icsk_timeout;
	} else if (timer_pending(&sk->sk_timer)) {
		timer_active = 2;
		timer_expires = sk->sk_timer.expires;
	} else {
		timer_active = 0;
		timer_expires = jiffies;
	}

	if (state == SK_ST_LISTEN)
		rx_queue = (int)READ_ONCE(sk->sk_ack_backlog);
	else
		// The reader may run ahead of what arrived for a moment.
		rx_queue = max((int)(READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq)), 0);

	int last = state == SK_ST_LISTEN ? icsk->icsk_accept_queue.fastopenq.max_qlen
		   : (tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH ? -1 : (int)tp->snd_ssthresh);

	seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d", i,
		   (u32)sk->skc_rcv_saddr, sk->skc_num, (u32)sk->skc_daddr, ntohs(sk->skc_dport), state,
		   READ_ONCE(tp->write_seq) - tp->snd_una, (u32)rx_queue, timer_active,
		   (unsigned long)tcp_ticks_left(timer_expires), icsk->icsk_retransmits,
		   from_kuid_munged(tcp_seq_user_ns(f), sock_i_uid(sk)), icsk->icsk_probes_out, sock_i_ino(sk),
		   (int)refcount_read(&sk->skc_refcnt), sk, (unsigned long)icsk->icsk_rto,
		   (unsigned long)icsk->icsk_ack.ato, ((u32)icsk->icsk_ack.quick << 1) | (icsk->icsk_ack.pingpong ? 1 : 0),
		   tcp_snd_cwnd(tp), last);
}

static void get_timewait4_sock(const struct inet_timewait_sock *tw, struct seq_file *f, int i)
{
	const struct sock_common *c = &tw->__tw_common;
	long delta = tcp_ticks_left(tw->tw_timer.expires);

	seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK", i,
		   (u32)c->skc_rcv_saddr, c->skc_num, (u32)c->skc_daddr, ntohs(c->skc_dport), tw->tw_substate, 0, 0, 3,
		   (unsigned long)delta, 0, 0, 0, 0, (int)refcount_read(&tw->tw_refcnt), tw);
}

#define TMPSZ 150

int tcp4_proc_show(struct seq_file *seq, void *v)
{
	auto *st = (struct tcp_proc_iter *)seq->private_;
	struct sock *sk = (struct sock *)v;

	seq_setwidth(seq, TMPSZ - 1);
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			      "inode");
		goto out;
	}
	if (sk->skc_state == SK_ST_TIME_WAIT)
		get_timewait4_sock(inet_twsk(sk), seq, st->num);
	else if (sk->skc_state == SK_ST_NEW_SYN_RECV)
		get_openreq4(inet_reqsk(sk), seq, st->num);
	else
		get_tcp4_sock(sk, seq, st->num);
out:
	seq_pad(seq, '\n');
	return 0;
}

static const struct seq_operations tcp4_seq_ops = {
	.start = tcp_seq_start,
	.stop = tcp_seq_stop,
	.next = tcp_seq_next,
	.show = tcp4_proc_show,
};

static sa_family_t tcp4_proc_family = AF_INET;

static int tcp4_proc_net_create(struct net_namespace *net)
{
	if (!proc_create_net_data("tcp", 0444, net->proc_dir, &tcp4_seq_ops, sizeof(struct tcp_proc_iter),
				  &tcp4_proc_family))
		return -ENOMEM;
	return 0;
}

static void tcp4_proc_net_remove(struct net_namespace *net) { remove_proc_entry("tcp", net->proc_dir); }

static struct pernet_operations tcp4_net_ops = {
	.ops_link = {},
	.init = tcp4_proc_net_create,
	.pre_exit = nullptr,
	.exit = tcp4_proc_net_remove,
	.exit_batch = nullptr,
	.rtnl_exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int tcp4_proc_register(void) { return register_pernet_subsys(&tcp4_net_ops); }

void tcp4_proc_unregister(void) { unregister_pernet_subsys(&tcp4_net_ops); }
