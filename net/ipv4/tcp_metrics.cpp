// TCP metrics: one hash table of what earlier connections learned about
// each path, shared by all namespaces (the namespace is part of the key),
// read under RCU and changed under one lock; the client's Fast Open data
// beside it under a sequence lock; and the "tcp_metrics" family that lists
// and deletes entries.
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/log2.h>
#include <zelvo/mm.h>
#include <zelvo/netdevice.h>
#include <zelvo/netlink.h>
#include <zelvo/gfp.h>
#include <zelvo/panic.h>
#include <zelvo/parse_integer.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/seqlock.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <net/dst.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/tcp_metrics.h>
#include <uapi/in.h>
#include <uapi/rtnetlink.h>
#include <uapi/tcp_metrics.h>

// The TCP metrics hash size of "tcpmhash_entries=".
unsigned long tcpmhash_entries;

// Base 0 takes the number in decimal, octal or 0x hex. A switch without a value leaves the
// variable at 0, which tcp_metrics_size_log reads as "choose from the memory size".
static int tcpmhash_entries_setup(char *str)
{
	if (str)
		tcpmhash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(tcpmhash_entries, tcpmhash_entries_setup);

// Heads of 1 << tcp_metrics_hash_log chains. tcp_metrics_setup fills in both before it registers
// the hooks and the netlink family that walk the table.
struct tcp_metrics_entry **tcp_metrics_hash;
unsigned int tcp_metrics_hash_log;

// Guards linking, unlinking and recycling of entries. The metric values inside an entry are
// written without it, through WRITE_ONCE, by connections that hold just the RCU read lock.
static DEFINE_SPINLOCK(tcp_metrics_lock);
// One sequence lock serves the Fast Open fields of the whole table, so a write to one entry also
// makes readers of other entries retry. Where both locks are held, tcp_metrics_lock is the outer
// one.
static DEFINE_SEQLOCK(fastopen_seqlock);

/* ---- Keys and chains ---- */

static bool tcpm_addr_eq(const struct tcp_metrics_addr *a, const struct tcp_metrics_addr *b)
{
	if (a->family != b->family)
		return false;
	if (a->family == AF_INET)
		return a->a4 == b->a4;
	// Whatever is not AF_INET is compared as a full 16-byte IPv6 address; tcpm_key and the netlink
	// parser build no other families.
	return !memcmp(&a->a6, &b->a6, sizeof(a->a6));
}

static u32 tcpm_addr_hash(const struct tcp_metrics_addr *a)
{
	if (a->family == AF_INET)
		return (u32)a->a4;
	return (u32)(a->a6.s6_addr32[0] ^ a->a6.s6_addr32[1] ^ a->a6.s6_addr32[2] ^ a->a6.s6_addr32[3]);
}

// Only the destination and the namespace's salt are hashed, so a netlink request that names no
// source still finds its matches in a single chain. tcpm_find compares the source later.
unsigned int tcp_metrics_bucket(const struct tcp_metrics_addr *daddr, const struct net_namespace *net)
{
	u32 h = tcpm_addr_hash(daddr) ^ net->hash_salt;
	// The top bits of the product are the index: with a log of 14 the shift is 18 and the result
	// lies in 0..16383. A log of 0 needs its own case, since shifting a 32-bit value by 32 is
	// undefined.
	return tcp_metrics_hash_log ? (h * 0x61C88647u) >> (32 - tcp_metrics_hash_log) : 0;
}

static void tcpm_set4(struct tcp_metrics_addr *a, __be32 addr)
{
	memset(a, 0, sizeof(*a));
	a->family = AF_INET;
	a->a4 = addr;
}

static void tcpm_set6(struct tcp_metrics_addr *a, const struct in6_addr *addr)
{
	memset(a, 0, sizeof(*a));
	a->family = AF_INET6;
	a->a6 = *addr;
}

static bool tcpm_v4mapped(const struct in6_addr *a)
{
	// Matches ::ffff:a.b.c.d: two zero words, then 0x0000ffff in network order. The IPv4 address
	// is the fourth word, which tcpm_key picks out.
	return !a->s6_addr32[0] && !a->s6_addr32[1] && a->s6_addr32[2] == htonl(0x0000ffff);
}

// The key of a socket or request: its addresses; an IPv6 one talking to
// an IPv4-mapped peer uses the IPv4 words. Other families have none.
static bool tcpm_key(const struct sock_common *c, struct tcp_metrics_addr *saddr, struct tcp_metrics_addr *daddr)
{
	if (c->skc_family == AF_INET) {
		tcpm_set4(saddr, c->skc_rcv_saddr);
		tcpm_set4(daddr, c->skc_daddr);
		return true;
	}
	if (c->skc_family == AF_INET6) {
		// Folding mapped peers into AF_INET keys lets an IPv6 socket and an IPv4 socket that talk
		// to the same host share one entry.
		if (tcpm_v4mapped(&c->skc_v6_daddr)) {
			tcpm_set4(saddr, c->skc_v6_rcv_saddr.s6_addr32[3]);
			tcpm_set4(daddr, c->skc_v6_daddr.s6_addr32[3]);
		} else {
			tcpm_set6(saddr, &c->skc_v6_rcv_saddr);
			tcpm_set6(daddr, &c->skc_v6_daddr);
		}
		return true;
	}
	return false;
}

// The caller must be in an RCU read section; the entry may be unlinked at once by another CPU but
// is not freed until that section ends.
static struct tcp_metrics_entry *tcpm_first(unsigned int bucket) { return rcu_dereference(tcp_metrics_hash[bucket]); }

static void dst_confirm_route_neigh(const struct dst_entry *dst, const struct sock *sk)
{
	if (dst && dst->ops && dst->ops->confirm_neigh)
		dst->ops->confirm_neigh(dst, &sk->skc_daddr);
}

static bool tcpm_locked(const struct tcp_metrics_entry *tm, u32 bit) { return tm->lock & bit; }

/* ---- Refresh from the route ---- */

static void tcpm_fo_clear(struct tcp_metrics_entry *tm)
{
	// The loss stamp is left alone: with the loss count at 0, tcpm_fill does not report it.
	write_seqlock_bh(&fastopen_seqlock);
	tm->fo_mss = 0;
	tm->fo_losses_try = 0;
	tm->fo_cookie.len = 0;
	tm->fo_cookie.exp = false;
	write_sequnlock_bh(&fastopen_seqlock);
}

// Overwrites what was learned with the route's own metrics, where 0 means nothing known. dst must
// not be null; tcp_metrics_lookup and tcp_metrics_peer_known turn a null route away before it can
// get here.
static void tcpm_refresh(struct tcp_metrics_entry *tm, const struct dst_entry *dst, bool fo_clear)
{
	u32 route_locks = dst_metric_raw(dst, RTAX_LOCK);
	// The route numbers its lock bits by RTAX index while an entry uses its own bits, so this
	// table translates one into the other. A locked metric is one the administrator fixed, and
	// tcp_metrics_store leaves it unchanged.
	static constexpr struct {
		int metric;
		u32 bit;
	} locks[] = {{RTAX_RTT, TCP_METRIC_LOCK_RTT},
		     {RTAX_RTTVAR, TCP_METRIC_LOCK_RTTVAR},
		     {RTAX_SSTHRESH, TCP_METRIC_LOCK_SSTHRESH},
		     {RTAX_CWND, TCP_METRIC_LOCK_CWND},
		     {RTAX_REORDERING, TCP_METRIC_LOCK_REORDERING}};
	u32 lock = 0;

	WRITE_ONCE(tm->stamp, jiffies);
	for (auto &l : locks)
		if (route_locks & (1u << l.metric))
			lock |= l.bit;
	WRITE_ONCE(tm->lock, lock);
	// The route's figure times 1000 gives the microsecond scale of the entry: 200 becomes 200000,
	// and an unset 0 stays 0.
	WRITE_ONCE(tm->vals[TCP_METRIC_RTT], dst_metric_raw(dst, RTAX_RTT) * 1000);
	WRITE_ONCE(tm->vals[TCP_METRIC_RTTVAR], dst_metric_raw(dst, RTAX_RTTVAR) * 1000);
	WRITE_ONCE(tm->vals[TCP_METRIC_SSTHRESH], dst_metric_raw(dst, RTAX_SSTHRESH));
	WRITE_ONCE(tm->vals[TCP_METRIC_CWND], dst_metric_raw(dst, RTAX_CWND));
	WRITE_ONCE(tm->vals[TCP_METRIC_REORDERING], dst_metric_raw(dst, RTAX_REORDERING));
	// Needed only for a recycled entry, whose cookie belongs to another peer. A new entry is
	// zeroed already, and an expired one keeps its Fast Open data.
	if (fo_clear)
		tcpm_fo_clear(tm);
}

static void tcpm_check_stamp(struct tcp_metrics_entry *tm, const struct dst_entry *dst)
{
	// An entry unused for longer than the timeout falls back to the route's values instead of
	// being removed. time_after compares by signed difference, so a wrap of jiffies does no harm.
	if (tm && time_after(jiffies, READ_ONCE(tm->stamp) + TCP_METRICS_TIMEOUT))
		tcpm_refresh(tm, dst, false);
}

/* ---- Lookup and insertion ---- */

// Under RCU: the entry of the pair, or null; *depth says how many entries
// the walk passed.
static struct tcp_metrics_entry *tcpm_find(const struct tcp_metrics_addr *saddr, const struct tcp_metrics_addr *daddr,
					   const struct net_namespace *net, unsigned int bucket, int *depth)
{
	// A hit at the head gives depth 0, and a miss gives the length of the chain, which tcpm_insert
	// uses to decide between growing and recycling.
	int d = 0;

	for (struct tcp_metrics_entry *tm = tcpm_first(bucket); tm; tm = rcu_dereference(tm->next), d++)
		if (tcpm_addr_eq(&tm->saddr, saddr) && tcpm_addr_eq(&tm->daddr, daddr) && net_eq(tm->net, net)) {
			*depth = d;
			return tm;
		}
	*depth = d;
	return nullptr;
}

// Returns null for an empty chain; tcpm_insert calls it only after a walk has passed some entries.
// Among equal stamps the one nearest the head wins.
static struct tcp_metrics_entry *tcpm_oldest(unsigned int bucket)
{
	struct tcp_metrics_entry *oldest = tcpm_first(bucket);

	for (struct tcp_metrics_entry *tm = oldest; tm; tm = rcu_dereference(tm->next))
		if (time_before(tm->stamp, oldest->stamp))
			oldest = tm;
	return oldest;
}

// Returns the entry, or null when memory runs out. Callers are inside an RCU read section, which
// keeps the returned entry valid after the spinlock is dropped.
static struct tcp_metrics_entry *tcpm_insert(const struct dst_entry *dst, const struct tcp_metrics_addr *saddr,
					     const struct tcp_metrics_addr *daddr, struct net_namespace *net,
					     unsigned int bucket)
{
	struct tcp_metrics_entry *tm;
	int depth;

	spin_lock_bh(&tcp_metrics_lock);
	// Someone may have inserted it since the unlocked walk.
	tm = tcpm_find(saddr, daddr, net, bucket, &depth);
	if (tm) {
		tcpm_check_stamp(tm, dst);
		goto out;
	}
	// Insertion stops lengthening a chain at TCP_METRICS_RECLAIM_DEPTH + 1 entries: a miss that
	// walked that many recycles one in place, with no allocation and no change to the links.
	if (depth > TCP_METRICS_RECLAIM_DEPTH) {
		// A long chain reuses its oldest entry rather than growing.
		tm = tcpm_oldest(bucket);
		WRITE_ONCE(tm->net, net);
		tm->saddr = *saddr;
		tm->daddr = *daddr;
		tcpm_refresh(tm, dst, true);
		goto out;
	}
	// GFP_ATOMIC because the spinlock is held and sleeping is not allowed here.
	tm = (struct tcp_metrics_entry *)kzalloc(sizeof(*tm), GFP_ATOMIC);
	if (!tm)
		goto out;
	tm->net = net;
	tm->saddr = *saddr;
	tm->daddr = *daddr;
	tcpm_refresh(tm, dst, false);
	tm->next = tcp_metrics_hash[bucket];
	// Publishing comes last: a reader that sees the new head through rcu_dereference also sees its
	// key, values and next pointer filled in.
	rcu_assign_pointer(tcp_metrics_hash[bucket], tm);
out:
	spin_unlock_bh(&tcp_metrics_lock);
	return tm;
}

// Under RCU: the entry of the pair of the route's namespace; created on a
// miss when asked (a miss after a long walk counts as a miss too).
static struct tcp_metrics_entry *tcpm_lookup_pair(const struct dst_entry *dst, const struct tcp_metrics_addr *saddr,
						  const struct tcp_metrics_addr *daddr, bool create)
{
	// The namespace comes from the route's device, and it goes into both the bucket and the
	// comparison.
	struct net_namespace *net = dev_net(dst->dev);
	unsigned int bucket = tcp_metrics_bucket(daddr, net);
	int depth;
	struct tcp_metrics_entry *tm = tcpm_find(saddr, daddr, net, bucket, &depth);

	if (tm) {
		tcpm_check_stamp(tm, dst);
		return tm;
	}
	return create ? tcpm_insert(dst, saddr, daddr, net, bucket) : nullptr;
}

static struct tcp_metrics_entry *tcp_metrics_lookup(const struct sock *sk, const struct dst_entry *dst, bool create)
{
	struct tcp_metrics_addr saddr, daddr;

	if (!dst || !tcpm_key(sk, &saddr, &daddr))
		return nullptr;
	return tcpm_lookup_pair(dst, &saddr, &daddr, create);
}

/* ---- Storing and seeding ---- */

static struct dst_entry *tcpm_route(const struct sock *sk) { return READ_ONCE(sk->sk_dst_cache); }

// Folds a connection's measurements into its path's entry. The RTT and its variance come first,
// then one of three window cases chosen by the congestion state, and last the stamp, which
// restarts the timeout.
void tcp_metrics_store(struct sock *sk)
{
	struct dst_entry *dst = tcpm_route(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct net_namespace *net = sock_net(sk);
	struct tcp_metrics_entry *tm;

	dst_confirm_route_neigh(dst, sk);
	// The neighbour confirmation above comes before this test, so turning off the saving of
	// metrics does not suppress it.
	if (READ_ONCE(net->ipv4.sysctl_tcp_no_metrics_save) || !dst)
		return;

	rcu_read_lock();
	// Backoff means retransmission timeouts without progress, and a zero srtt_us means no sample
	// was ever taken. The lookup does not create, since there is nothing to record.
	if (icsk->icsk_backoff || !tp->srtt_us) {
		// The RTT is not trusted: only forget what was stored.
		tm = tcp_metrics_lookup(sk, dst, false);
		if (tm && !tcpm_locked(tm, TCP_METRIC_LOCK_RTT))
			WRITE_ONCE(tm->vals[TCP_METRIC_RTT], 0);
		goto out;
	}
	tm = tcp_metrics_lookup(sk, dst, true);
	if (!tm)
		goto out;
	{
		u32 rtt = tp->srtt_us;
		// Taken before the RTT is overwritten, because the variance below needs the distance from
		// the old value. Both sides are microseconds times 8.
		long m = (long)READ_ONCE(tm->vals[TCP_METRIC_RTT]) - (long)rtt;
		if (!tcpm_locked(tm, TCP_METRIC_LOCK_RTT)) {
			u32 stored = tm->vals[TCP_METRIC_RTT];
			// A longer RTT is adopted at once, a shorter one moves the stored value by an eighth.
			// Stored 80000 against a fresh 64000 gives 80000 - 2000 = 78000; a fresh 96000 is
			// stored as it is, as is the first sample over a stored 0.
			WRITE_ONCE(tm->vals[TCP_METRIC_RTT], m <= 0 ? rtt : stored - (u32)(m >> 3));
		}
		if (!tcpm_locked(tm, TCP_METRIC_LOCK_RTTVAR)) {
			// Half the RTT difference, but at least the connection's own deviation, is the new
			// variance candidate. A larger one replaces the stored value, a smaller one closes a
			// quarter of the gap: with a difference of 16000 the candidate is 8000, and a stored
			// 12000 becomes 12000 - 1000 = 11000.
			u32 d = (u32)((m < 0 ? -m : m) >> 1);
			u32 var = tm->vals[TCP_METRIC_RTTVAR];
			if (d < tp->mdev_us)
				d = tp->mdev_us;
			var = d >= var ? d : var - ((var - d) >> 2);
			WRITE_ONCE(tm->vals[TCP_METRIC_RTTVAR], var);
		}
	}
	{
		bool thresh_ok = !READ_ONCE(net->ipv4.sysctl_tcp_no_ssthresh_metrics_save) &&
				 !tcpm_locked(tm, TCP_METRIC_LOCK_SSTHRESH);
		bool cwnd_ok = !tcpm_locked(tm, TCP_METRIC_LOCK_CWND);
		u32 cwnd = tp->snd_cwnd;
		u32 val;

		if (tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH) {
			// Still in initial slow start: the window reached is the best guess.
			val = tm->vals[TCP_METRIC_SSTHRESH];
			// A stored 0 stays 0, so a path that has never left slow start gets no threshold, and
			// tcp_metrics_seed keeps its connections at the infinite one.
			if (thresh_ok && val && (cwnd >> 1) > val)
				WRITE_ONCE(tm->vals[TCP_METRIC_SSTHRESH], cwnd >> 1);
			if (cwnd_ok && cwnd > tm->vals[TCP_METRIC_CWND])
				WRITE_ONCE(tm->vals[TCP_METRIC_CWND], cwnd);
		} else if (cwnd >= tp->snd_ssthresh && icsk->icsk_ca_state == TCP_CA_Open) {
			if (thresh_ok)
				WRITE_ONCE(tm->vals[TCP_METRIC_SSTHRESH], max(cwnd >> 1, tp->snd_ssthresh));
			if (cwnd_ok)
				WRITE_ONCE(tm->vals[TCP_METRIC_CWND], (tm->vals[TCP_METRIC_CWND] + cwnd) >> 1);
		} else {
			// Recovery or slow start after loss: the threshold is what is known.
			if (cwnd_ok)
				WRITE_ONCE(tm->vals[TCP_METRIC_CWND],
					   (tm->vals[TCP_METRIC_CWND] + tp->snd_ssthresh) >> 1);
			val = tm->vals[TCP_METRIC_SSTHRESH];
			if (thresh_ok && val && tp->snd_ssthresh > val)
				WRITE_ONCE(tm->vals[TCP_METRIC_SSTHRESH], tp->snd_ssthresh);
			val = tm->vals[TCP_METRIC_REORDERING];
			// A degree equal to the sysctl default is not stored, since it says nothing about this
			// path; otherwise the stored value only rises here.
			if (!tcpm_locked(tm, TCP_METRIC_LOCK_REORDERING) && tp->reordering > val &&
			    tp->reordering != (u32)READ_ONCE(net->ipv4.sysctl_tcp_reordering))
				WRITE_ONCE(tm->vals[TCP_METRIC_REORDERING], tp->reordering);
		}
	}
	WRITE_ONCE(tm->stamp, jiffies);
out:
	rcu_read_unlock();
}

// The floor of a seeded RTO: the route's locked minimum when it has one,
// else the socket's.
static u32 tcpm_rto_floor(const struct sock *sk, const struct dst_entry *dst)
{
	if (dst && (dst_metric_raw(dst, RTAX_LOCK) & (1u << RTAX_RTO_MIN)) && dst_metric_raw(dst, RTAX_RTO_MIN))
		return msecs_to_jiffies(dst_metric_raw(dst, RTAX_RTO_MIN));
	return inet_csk(sk)->icsk_rto_min;
}

// Without any RTT sample a connection starts from 3 s.
#define TCP_METRICS_RTO_FALLBACK 300

// Gives a new connection its starting threshold, reordering and RTO. It also works without a route
// or an entry: the lookup then yields null, crtt stays 0 and the defaults at the end apply.
void tcp_metrics_seed(struct sock *sk)
{
	struct dst_entry *dst = tcpm_route(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);
	struct tcp_metrics_entry *tm;
	u32 crtt = 0;

	dst_confirm_route_neigh(dst, sk);
	tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	rcu_read_lock();
	tm = tcp_metrics_lookup(sk, dst, false);
	if (tm) {
		// The clamp is set first because the threshold below is capped by it: a stored threshold
		// of 100 under a clamp of 40 becomes 40.
		if (tcpm_locked(tm, TCP_METRIC_LOCK_CWND))
			tp->snd_cwnd_clamp = READ_ONCE(tm->vals[TCP_METRIC_CWND]);
		u32 val = READ_ONCE(net->ipv4.sysctl_tcp_no_ssthresh_metrics_save)
				  ? 0
				  : READ_ONCE(tm->vals[TCP_METRIC_SSTHRESH]);
		if (val) {
			tp->snd_ssthresh = val;
			if (tp->snd_ssthresh > tp->snd_cwnd_clamp)
				tp->snd_ssthresh = tp->snd_cwnd_clamp;
		}
		val = READ_ONCE(tm->vals[TCP_METRIC_REORDERING]);
		if (val && tp->reordering != val)
			tp->reordering = val;
		crtt = READ_ONCE(tm->vals[TCP_METRIC_RTT]);
	}
	rcu_read_unlock();

	// The stored RTT is used only when it exceeds what this connection has measured so far. If a
	// sample exists and is at least as large, neither branch runs and the RTO stays as it was.
	if (crtt > tp->srtt_us) {
		// Stored microseconds x 8 to jiffies.
		u32 r = crtt / (8 * USEC_PER_SEC / HZ);
		inet_csk(sk)->icsk_rto = r + max(2 * r, tcpm_rto_floor(sk, dst));
	} else if (!tp->srtt_us) {
		tp->rttvar_us = tp->mdev_us = tp->mdev_max_us = jiffies_to_usecs(TCP_METRICS_RTO_FALLBACK);
		inet_csk(sk)->icsk_rto = TCP_METRICS_RTO_FALLBACK;
	}
}

// Does not create, so asking about a stranger leaves the table unchanged. An entry whose RTT is 0,
// as tcp_metrics_store leaves it after an untrusted connection, counts as not known.
bool tcp_metrics_peer_known(const struct request_sock *req, const struct dst_entry *dst)
{
	struct tcp_metrics_addr saddr, daddr;
	bool known = false;

	if (!dst || !tcpm_key(&req->__req_common, &saddr, &daddr))
		return false;
	rcu_read_lock();
	struct tcp_metrics_entry *tm = tcpm_lookup_pair(dst, &saddr, &daddr, false);
	known = tm && READ_ONCE(tm->vals[TCP_METRIC_RTT]);
	rcu_read_unlock();
	return known;
}

/* ---- Fast Open data ---- */

void tcp_fo_cache_read(struct sock *sk, u16 *mss, struct tcp_fo_cookie *cookie)
{
	rcu_read_lock();
	// With no entry neither output is written, and *mss is also left alone when none is stored, so
	// the caller must set its defaults beforehand.
	struct tcp_metrics_entry *tm = tcp_metrics_lookup(sk, tcpm_route(sk), false);
	if (tm) {
		unsigned int seq;
		u8 try_exp;
		// The copies are provisional until read_seqretry confirms that no writer ran meanwhile;
		// otherwise they are all taken again, so that MSS and cookie belong together.
		do {
			seq = read_seqbegin(&fastopen_seqlock);
			if (tm->fo_mss)
				*mss = tm->fo_mss;
			*cookie = tm->fo_cookie;
			try_exp = tcp_metrics_fo_try(tm);
		} while (read_seqretry(&fastopen_seqlock, seq));
		// Without a cookie, a recorded try value of 1 makes the caller's copy ask for the
		// experimental option; the entry itself is not changed.
		if (cookie->len <= 0 && try_exp == 1)
			cookie->exp = true;
	}
	rcu_read_unlock();
}

void tcp_fo_cache_write(struct sock *sk, u16 mss, const struct tcp_fo_cookie *cookie, bool syn_lost, u16 try_exp)
{
	struct dst_entry *dst = tcpm_route(sk);

	if (!dst)
		return;
	rcu_read_lock();
	struct tcp_metrics_entry *tm = tcp_metrics_lookup(sk, dst, true);
	if (tm) {
		// The lookup must be done before this lock is taken: it may recycle an entry, and
		// tcpm_fo_clear then takes the same sequence lock.
		write_seqlock_bh(&fastopen_seqlock);
		if (mss)
			tm->fo_mss = mss;
		u16 losses = tcp_metrics_fo_losses(tm);
		u16 tried = tcp_metrics_fo_try(tm);
		if (cookie && cookie->len > 0)
			tm->fo_cookie = *cookie;
		else if (try_exp > tried && tm->fo_cookie.len <= 0 && !tm->fo_cookie.exp)
			tried = try_exp & 3;
		if (syn_lost) {
			// The count has ten bits above the shift of 6, so it stops at 1023 instead of wrapping
			// to 0. A report without a lost SYN resets it.
			if (losses < 0x3ff)
				losses++;
			tm->fo_loss_stamp = jiffies;
		} else {
			losses = 0;
		}
		// Both numbers are packed back together: 2 losses and a try value of 1 give 2 << 6 | 1 =
		// 129.
		tm->fo_losses_try = (u16)(losses << 6 | tried);
		write_sequnlock_bh(&fastopen_seqlock);
	}
	rcu_read_unlock();
}

/* ---- The "tcp_metrics" family ---- */

// A get's reply: a message of the default size, a page less its bookkeeping.
#define TCPM_MSG_SIZE 3840

// Only the addresses are checked: the other attributes are what replies carry.
static const struct nla_policy tcp_metrics_nl_policy[TCPM_A_MAX + 1] = {
	{},
	/* TCPM_A_DST4 */ {.type = NLA_U32},
	/* TCPM_A_DST6 */ {.type = NLA_BINARY, .len = sizeof(struct in6_addr)},
	{}, {}, {}, {}, {}, {}, {}, {},
	/* TCPM_A_SRC4 */ {.type = NLA_U32},
	/* TCPM_A_SRC6 */ {.type = NLA_BINARY, .len = sizeof(struct in6_addr)},
	{},
};
// The policy above is filled by position, so a renumbered attribute would shift its entries
// unnoticed without this check.
static_assert(TCPM_A_SRC4 == 11 && TCPM_A_MAX == 13);

// Appends one entry's attributes. Failure can leave some of them in the message, and tcpm_fill_msg
// then removes the whole message.
static int tcpm_fill(struct sk_buff *msg, struct tcp_metrics_entry *tm)
{
	switch (tm->daddr.family) {
	case AF_INET:
		if (nla_put_in_addr(msg, TCPM_A_DST4, tm->daddr.a4) || nla_put_in_addr(msg, TCPM_A_SRC4, tm->saddr.a4))
			return -EMSGSIZE;
		break;
	case AF_INET6:
		if (nla_put(msg, TCPM_A_DST6, 16, &tm->daddr.a6) || nla_put(msg, TCPM_A_SRC6, 16, &tm->saddr.a6))
			return -EMSGSIZE;
		break;
	default:
		return -EAFNOSUPPORT;
	}
	if (nla_put_u64(msg, TCPM_A_AGE, jiffies_to_msecs(jiffies - READ_ONCE(tm->stamp)), TCPM_A_PAD))
		return -EMSGSIZE;

	struct nlattr *nest = nla_open_nest(msg, TCPM_A_VALUES);
	if (!nest)
		return -EMSGSIZE;
	int n = 0;
	for (int i = 0; i < TCP_METRIC_COUNT; i++) {
		u32 val = READ_ONCE(tm->vals[i]);
		if (!val)
			continue;
		// The stored microseconds go out under TCPM_V_RTT or TCPM_V_RTTVAR and the milliseconds
		// under i + 1: 78000 is sent as 78000 and 78, while 400 is sent as 400 and 1.
		if (i == TCP_METRIC_RTT || i == TCP_METRIC_RTTVAR) {
			// Both units: the stored one and milliseconds, never shown as 0.
			if (nla_put_u32(msg, i == TCP_METRIC_RTT ? TCPM_V_RTT : TCPM_V_RTTVAR, val))
				goto nest_full;
			n++;
			val = max(val / 1000, 1u);
		}
		if (nla_put_u32(msg, i + 1, val))
			goto nest_full;
		n++;
	}
	// An entry without a nonzero value carries no nest at all rather than an empty one.
	if (n)
		nla_close_nest(msg, nest);
	else
		nla_drop_nest(msg, nest);

	{
		// The fields are copied first because a writer may force a retry, and attributes already
		// added to the message could not simply be added again.
		struct tcp_metrics_entry copy;
		unsigned int seq;
		do {
			seq = read_seqbegin(&fastopen_seqlock);
			copy.fo_mss = tm->fo_mss;
			copy.fo_losses_try = tm->fo_losses_try;
			copy.fo_loss_stamp = tm->fo_loss_stamp;
			copy.fo_cookie = tm->fo_cookie;
		} while (read_seqretry(&fastopen_seqlock, seq));
		if (copy.fo_mss && nla_put_u16(msg, TCPM_A_FO_MSS, copy.fo_mss))
			return -EMSGSIZE;
		if (tcp_metrics_fo_losses(&copy) &&
		    (nla_put_u16(msg, TCPM_A_FO_SYN_LOSSES, tcp_metrics_fo_losses(&copy)) ||
		     nla_put_u64(msg, TCPM_A_FO_LOSS_AGE, jiffies_to_msecs(jiffies - copy.fo_loss_stamp), TCPM_A_PAD)))
			return -EMSGSIZE;
		if (copy.fo_cookie.len > 0 &&
		    nla_put(msg, TCPM_A_FO_COOKIE, copy.fo_cookie.len, copy.fo_cookie.val))
			return -EMSGSIZE;
	}
	return 0;

nest_full:
	nla_drop_nest(msg, nest);
	return -EMSGSIZE;
}

static int tcpm_fill_msg(struct sk_buff *skb, u32 portid, u32 seq, int flags, struct tcp_metrics_entry *tm)
{
	void *hdr = genlmsg_put(skb, portid, seq, &tcp_metrics_nl_family, flags, TCPM_CMD_GET);

	if (!hdr)
		return -EMSGSIZE;
	// hdr points past both headers, so stepping back over them gives the start of the message,
	// which the cancel and end calls need.
	struct nlmsghdr *nlh = (struct nlmsghdr *)((u8 *)hdr - GENL_HEADER_LEN - NLMSG_HDRLEN);
	int err = tcpm_fill(skb, tm);
	if (err) {
		// Cutting the partial message off leaves a dump buffer holding whole entries only.
		nlmsg_cancel(skb, nlh);
		return err;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

// An address from the family's attribute pair: -EAFNOSUPPORT when neither
// is there, -EINVAL for an IPv6 address of another length.
static int tcpm_parse_addr(struct nlattr **attrs, int v4, int v6, struct tcp_metrics_addr *addr)
{
	// When both attributes are present the IPv4 one wins.
	if (attrs[v4]) {
		tcpm_set4(addr, nla_get_in_addr(attrs[v4]));
		return 0;
	}
	if (attrs[v6]) {
		if (nla_len(attrs[v6]) != sizeof(struct in6_addr))
			return -EINVAL;
		struct in6_addr a;
		memcpy(&a, nla_data(attrs[v6]), sizeof(a));
		tcpm_set6(addr, &a);
		return 0;
	}
	return -EAFNOSUPPORT;
}

static int tcp_metrics_nl_get(struct sk_buff *skb, struct genl_info *info)
{
	struct net_namespace *net = genl_request_net(info);
	struct tcp_metrics_addr saddr, daddr;
	int err = tcpm_parse_addr(info->attrs, TCPM_A_DST4, TCPM_A_DST6, &daddr);

	if (err < 0)
		return err;
	// A source that does not parse is no source.
	bool src = !tcpm_parse_addr(info->attrs, TCPM_A_SRC4, TCPM_A_SRC6, &saddr);

	// Allocated before the RCU section, since GFP_KERNEL may sleep and the walk must not.
	struct sk_buff *msg = nlmsg_new(TCPM_MSG_SIZE, GFP_KERNEL);
	if (!msg)
		return -ENOMEM;
	err = -ESRCH;
	unsigned int bucket = tcp_metrics_bucket(&daddr, net);
	rcu_read_lock();
	for (struct tcp_metrics_entry *tm = tcpm_first(bucket); tm; tm = rcu_dereference(tm->next)) {
		if (tcpm_addr_eq(&tm->daddr, &daddr) && (!src || tcpm_addr_eq(&tm->saddr, &saddr)) &&
		    net_eq(READ_ONCE(tm->net), net)) {
			// Answers with the first match only; without a source, that is whichever matching
			// entry stands nearest the head.
			err = tcpm_fill_msg(msg, info->portid, info->seq, 0, tm);
			break;
		}
	}
	rcu_read_unlock();
	// On success the message passes to nlmsg_unicast, so it is freed here only when it is not
	// sent.
	if (err) {
		kfree_skb(msg);
		return err;
	}
	return nlmsg_unicast(net->genetlink_sock, msg, info->portid);
}

// Resumable: words[0] holds the bucket and words[1] the position in its chain. A stop at row 5,
// column 2 continues there, and row 6 starts from column 0 again.
static int tcp_metrics_nl_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net_namespace *net = sock_net(skb->sk);
	unsigned int max_rows = 1u << tcp_metrics_hash_log;
	unsigned int row = (unsigned int)cb->words[0];
	long s_col = cb->words[1];

	for (; row < max_rows; row++, s_col = 0) {
		long col = 0;
		rcu_read_lock();
		for (struct tcp_metrics_entry *tm = tcpm_first(row); tm; tm = rcu_dereference(tm->next), col++) {
			// Entries of other namespaces are skipped but still counted in col, so the saved
			// position is a place in the chain, not a number of entries sent.
			if (!net_eq(READ_ONCE(tm->net), net) || col < s_col)
				continue;
			// The entry that did not fit is the one saved, so the next call begins with it.
			if (tcpm_fill_msg(skb, NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq, NLM_F_MULTI_MSG, tm) < 0) {
				rcu_read_unlock();
				cb->words[0] = row;
				cb->words[1] = col;
				return (int)skb->len;
			}
		}
		rcu_read_unlock();
	}
	// With row at the end, the following call adds nothing and returns 0, which tells netlink that
	// the dump is complete.
	cb->words[0] = row;
	cb->words[1] = 0;
	return (int)skb->len;
}

// Needs tcp_metrics_lock. tm->next is left intact, so a reader standing on the entry can still
// walk on, and the memory is released only after a grace period.
static void tcpm_unlink(struct tcp_metrics_entry **pp, struct tcp_metrics_entry *tm)
{
	rcu_assign_pointer(*pp, tm->next);
	kfree_rcu(tm, rcu);
}

// Every entry of net, bucket by bucket, yielding between buckets.
void tcp_metrics_flush_net(struct net_namespace *net)
{
	unsigned int rows = 1u << tcp_metrics_hash_log;

	for (unsigned int row = 0; row < rows; row++) {
		spin_lock_bh(&tcp_metrics_lock);
		struct tcp_metrics_entry **pp = &tcp_metrics_hash[row];
		// pp is the link that leads to tm. After an unlink it already leads to the successor, so
		// it moves on only when the entry is kept.
		for (struct tcp_metrics_entry *tm = *pp; tm; tm = *pp) {
			if (net_eq(tm->net, net))
				tcpm_unlink(pp, tm);
			else
				pp = &tm->next;
		}
		spin_unlock_bh(&tcp_metrics_lock);
		// May sleep, so it comes after the unlock, and callers must not be in atomic context.
		cond_resched();
	}
}

static int tcp_metrics_nl_del(struct sk_buff *skb, struct genl_info *info)
{
	struct net_namespace *net = genl_request_net(info);
	struct tcp_metrics_addr saddr, daddr;
	int err = tcpm_parse_addr(info->attrs, TCPM_A_DST4, TCPM_A_DST6, &daddr);

	// Only a missing destination means a flush; a malformed one gives -EINVAL and must delete
	// nothing.
	if (err == -EAFNOSUPPORT) {
		// No destination: the namespace's whole cache goes.
		tcp_metrics_flush_net(net);
		return 0;
	}
	if (err < 0)
		return err;
	bool src = !tcpm_parse_addr(info->attrs, TCPM_A_SRC4, TCPM_A_SRC6, &saddr);

	bool found = false;
	unsigned int bucket = tcp_metrics_bucket(&daddr, net);
	spin_lock_bh(&tcp_metrics_lock);
	struct tcp_metrics_entry **pp = &tcp_metrics_hash[bucket];
	for (struct tcp_metrics_entry *tm = *pp; tm; tm = *pp) {
		// Goes through the whole chain, because without a source several entries can share the
		// destination.
		if (tcpm_addr_eq(&tm->daddr, &daddr) && (!src || tcpm_addr_eq(&tm->saddr, &saddr)) &&
		    net_eq(tm->net, net)) {
			tcpm_unlink(pp, tm);
			found = true;
		} else {
			pp = &tm->next;
		}
	}
	spin_unlock_bh(&tcp_metrics_lock);
	return found ? 0 : -ESRCH;
}

static const struct genl_small_op tcp_metrics_nl_ops[] = {
	{.doit = tcp_metrics_nl_get,
	 .dumpit = tcp_metrics_nl_dump,
	 .cmd = TCPM_CMD_GET,
	 .internal_flags = 0,
	 .flags = 0,
	 .validate = GENL_NO_STRICT_DO | GENL_NO_VALIDATE_DUMP},
	{.doit = tcp_metrics_nl_del,
	 .dumpit = nullptr,
	 .cmd = TCPM_CMD_DEL,
	 .internal_flags = 0,
	 .flags = GENL_OP_ADMIN,
	 .validate = GENL_NO_STRICT_DO | GENL_NO_VALIDATE_DUMP},
};

struct genl_family tcp_metrics_nl_family = {
	.header_size = 0,
	.name = TCP_METRICS_GENL_NAME,
	.version = TCP_METRICS_GENL_VERSION,
	.maxattr = TCPM_A_MAX,
	.ns_aware = 1,
	.parallel = 1,
	.full_op_count = 0,
	.small_op_count = ARRAY_SIZE(tcp_metrics_nl_ops),
	.split_op_count = 0,
	.group_count = 0,
	.strict_start_cmd = TCPM_CMD_DEL + 1,
	.policy = tcp_metrics_nl_policy,
	.pre_do = nullptr,
	.post_do = nullptr,
	.full_ops = nullptr,
	.small_op_array = tcp_metrics_nl_ops,
	.split_op_array = nullptr,
	.group_array = nullptr,
	.module = nullptr,
	.id = 0,
	.first_group = 0,
};

/* ---- Start-up ---- */

static void tcp_net_metrics_exit_batch(struct list_head *net_exit_list)
{
	// Entries point at their namespace and take no reference in this code, so they have to leave
	// the table before it is freed; otherwise a later namespace at the same address could match
	// them.
	struct net_namespace *net;

	list_for_each_entry(net, net_exit_list, exit_link)
		tcp_metrics_flush_net(net);
}

static struct pernet_operations tcp_net_metrics_ops = {
	.exit_batch = tcp_net_metrics_exit_batch,
};

unsigned int tcp_metrics_size_log(unsigned long slots, unsigned long ram_pages)
{
	// Unset, the size follows the memory: twice the chains from 512 MiB on.
	if (!slots)
		slots = ram_pages >= 128 * 1024 ? 16384 : 8192;
	// Rounds up to a power of two: 1000 slots become 1024 and give 10, and the defaults give 14 or
	// 13. One slot gives 0, the single-chain case that tcp_metrics_bucket handles apart.
	return slots > 1 ? (unsigned int)ilog2(roundup_pow_of_two(slots)) : 0;
}

// The order matters: the log sizes the allocation, and the zeroed table, in which each chain is
// empty, must exist before the namespace hook and the netlink handlers can reach it.
void tcp_metrics_setup(void)
{
	tcp_metrics_hash_log = tcp_metrics_size_log(tcpmhash_entries, totalram_pages());
	tcp_metrics_hash = (struct tcp_metrics_entry **)kvzalloc(sizeof(*tcp_metrics_hash) << tcp_metrics_hash_log,
								 GFP_KERNEL);
	if (!tcp_metrics_hash)
		panic("Could not allocate the tcp_metrics hash table\n");
	if (register_pernet_subsys(&tcp_net_metrics_ops) < 0)
		panic("Could not register tcp_net_metrics_ops\n");
	if (genl_register_family(&tcp_metrics_nl_family) < 0)
		panic("Could not register tcp_metrics generic netlink\n");
}
