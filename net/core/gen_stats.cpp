// Statistics of traffic-control objects written into a netlink message:
// a nest of records, plus the old combined record and the kind's record
// as plain attributes for readers that want those.
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <zelvo/bottom_half.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <uapi/tc_qdisc.h>

// Every failure ends the dump: the caller must not finish it.
static int gnet_dump_fail(struct gnet_dump *d)
{
	// The lock is released here but dump_lock stays set, so a copy that failed after this one
	// would unlock it a second time. The caller has to stop at the first -1.
	if (d->dump_lock)
		spin_unlock_bh(d->dump_lock);
	kfree(d->app_copy);
	d->app_copy = nullptr;
	d->app_copy_len = 0;
	return -1;
}

// Puts one attribute and tears the dump down itself on failure, so the functions above it only
// pass the -1 on. A null buf with size 0 makes the empty attribute that opens the nest.
static int gnet_copy(struct gnet_dump *d, int type, const void *buf, int size, int padattr)
{
	if (nla_put_64bit(d->msg, type, size, buf, padattr))
		return gnet_dump_fail(d);
	return 0;
}

// Opens a dump. The copy functions follow in between, and gnet_stats_finish_copy closes it. A
// given lock stays held across all of these calls until the finish or a failure releases it. A
// zero type means no nest, and a zero legacy type leaves out that plain attribute.
int gnet_stats_start_copy_compat(struct sk_buff *skb, int type, int tc_stats_type, int xstats_type,
				 spinlock_t *lock, struct gnet_dump *d, int padattr)
{
	memset(d, 0, sizeof(*d));
	// The nest's address has to be noted before anything is put, because the tail moves with the
	// first attribute.
	if (type)
		d->nest = (struct nlattr *)skb_tail_pointer(skb);
	d->msg = skb;
	d->legacy_stats_type = tc_stats_type;
	d->legacy_app_type = xstats_type;
	d->pad_type = padattr;
	if (lock) {
		d->dump_lock = lock;
		spin_lock_bh(lock);
	}
	if (d->nest) {
		int err = gnet_copy(d, type, nullptr, 0, padattr);
		if (err)
			return err;
		// A padding attribute may have gone first; the nest is the one after it.
		if (d->nest->nla_type == padattr)
			d->nest = (struct nlattr *)((char *)d->nest + NLA_ALIGN(d->nest->nla_len));
	}
	return 0;
}

int gnet_stats_start_copy(struct sk_buff *skb, int type, spinlock_t *lock, struct gnet_dump *d, int padattr)
{
	return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d, padattr);
}

static int gnet_copy_basic_type(struct gnet_dump *d, const struct gnet_stats_basic_sync *cpu,
				const struct gnet_stats_basic_sync *b, int type)
{
	struct gnet_stats_basic_sync sum;

	gnet_stats_basic_sync_init(&sum);
	gnet_stats_add_basic(&sum, cpu, b);
	// The hardware counters pass through here as well, as TCA_STATS_BASIC_HW, and must not
	// overwrite the totals in the combined record.
	if (d->legacy_stats_type && type == TCA_STATS_BASIC) {
		d->legacy_stats.bytes = sum.bytes;
		d->legacy_stats.packets = (u32)sum.packets;
	}
	if (!d->nest)
		return 0;
	struct gnet_stats_basic sb = {};
	sb.bytes = sum.bytes;
	sb.packets = (u32)sum.packets;
	int err = gnet_copy(d, type, &sb, sizeof(sb), TCA_STATS_PAD);
	// The basic record has only 32 bits for packets. A count of 4294967298 goes out there as 2, so
	// the full value follows in its own record; a count that fits needs none.
	if (err || sum.packets == (u32)sum.packets)
		return err;
	u64 packets = sum.packets;
	return gnet_copy(d, TCA_STATS_PKT64, &packets, sizeof(packets), TCA_STATS_PAD);
}

int gnet_stats_copy_basic(struct gnet_dump *d, const struct gnet_stats_basic_sync *cpu,
			  const struct gnet_stats_basic_sync *b, bool running)
{
	// The counters are always read through their sequence: safe whether or not they run.
	(void)running;
	return gnet_copy_basic_type(d, cpu, b, TCA_STATS_BASIC);
}

int gnet_stats_copy_basic_hw(struct gnet_dump *d, const struct gnet_stats_basic_sync *cpu,
			     const struct gnet_stats_basic_sync *b, bool running)
{
	(void)running;
	return gnet_copy_basic_type(d, cpu, b, TCA_STATS_BASIC_HW);
}

int gnet_stats_copy_rate_est(struct gnet_dump *d, struct net_rate_estimator **rate_est)
{
	u64 bps, pps;

	// Without a reading the rate records are simply left out, and that counts as success.
	if (!gen_estimator_read(rate_est, &bps, &pps))
		return 0;
	// The byte rate is capped, not cut: 5000000000 becomes 4294967295. That differs from bps
	// below, which is what makes the 64-bit record follow.
	struct gnet_stats_rate_est est = {bps > 0xffffffffULL ? 0xffffffffU : (u32)bps, (u32)pps};
	if (d->legacy_stats_type) {
		d->legacy_stats.bps = est.bps;
		d->legacy_stats.pps = est.pps;
	}
	if (!d->nest)
		return 0;
	int err = gnet_copy(d, TCA_STATS_RATE_EST, &est, sizeof(est), TCA_STATS_PAD);
	if (err || est.bps == bps)
		return err;
	struct gnet_stats_rate_est64 est64 = {bps, pps};
	return gnet_copy(d, TCA_STATS_RATE_EST64, &est64, sizeof(est64), TCA_STATS_PAD);
}

int gnet_stats_copy_queue(struct gnet_dump *d, const struct gnet_stats_queue *cpu, const struct gnet_stats_queue *q,
			  u32 qlen)
{
	struct gnet_stats_queue qstats = {};

	gnet_stats_add_queue(&qstats, cpu, q);
	// Set after the summing, so the caller's queue length replaces whatever the counters added up
	// to.
	qstats.qlen = qlen;
	if (d->legacy_stats_type) {
		d->legacy_stats.drops = qstats.drops;
		d->legacy_stats.qlen = qstats.qlen;
		d->legacy_stats.backlog = qstats.backlog;
		d->legacy_stats.overlimits = qstats.overlimits;
	}
	if (!d->nest)
		return 0;
	return gnet_copy(d, TCA_STATS_QUEUE, &qstats, sizeof(qstats), TCA_STATS_PAD);
}

int gnet_stats_copy_app(struct gnet_dump *d, void *st, int len)
{
	if (d->legacy_app_type) {
		// A second call within one dump replaces the earlier copy. The copy is needed because the
		// plain attribute can only be written once the nest is complete, and it is allocated
		// atomically because the dump may hold a spinlock.
		kfree(d->app_copy);
		d->app_copy = kmemdup(st, len, GFP_ATOMIC);
		if (!d->app_copy)
			return gnet_dump_fail(d);
		d->app_copy_len = len;
	}
	if (!d->nest)
		return 0;
	return gnet_copy(d, TCA_STATS_APP, st, len, TCA_STATS_PAD);
}

int gnet_stats_finish_copy(struct gnet_dump *d)
{
	// The nest runs from its header to the current tail. This must come before the plain
	// attributes are put, or they would be counted as part of it.
	if (d->nest)
		d->nest->nla_len = (u16)(skb_tail_pointer(d->msg) - (u8 *)d->nest);
	if (d->legacy_stats_type &&
	    gnet_copy(d, d->legacy_stats_type, &d->legacy_stats, sizeof(d->legacy_stats), d->pad_type))
		return -1;
	// app_copy is null when the kind never supplied a record, and then no attribute is written.
	if (d->legacy_app_type && d->app_copy &&
	    gnet_copy(d, d->legacy_app_type, d->app_copy, d->app_copy_len, d->pad_type))
		return -1;
	if (d->dump_lock)
		spin_unlock_bh(d->dump_lock);
	kfree(d->app_copy);
	d->app_copy = nullptr;
	d->app_copy_len = 0;
	return 0;
}
