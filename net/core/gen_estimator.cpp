/*
 * Rate estimators of traffic-control counters: a timer samples the byte
 * and packet counters every period and keeps exponentially weighted
 * averages of the rates, in fixed point with 8 fractional bits, using
 * shifts only. Readers take the averages through a sequence counter; the
 * owner's pointer is published under RCU.
 */
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seqlock.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/module.h>

struct net_rate_estimator {
	struct gnet_stats_basic_sync *counters;
	spinlock_t *counters_lock;
	bool counters_live;
	struct gnet_stats_basic_sync *percpu_counters;
	u8 avg_shift;
	u8 period_shift;
	seqcount_t avg_seq;
	u64 prev_packets;
	u64 prev_bytes;
	u64 avg_pps;
	u64 avg_bps;
	unsigned long next_sample;
	struct timer_list sample_timer;
	struct callback_head rcu;
};

/* What user space gives: the interval as a power of two of seconds (-2 .. 3) and the averaging exponent. */
struct gnet_estimator {
	s8 interval;
	u8 ewma_log;
};

// 250 ms at 100 ticks a second, the period of interval -2.
#define EST_BASE_TICKS 25

static void est_fetch_counters(struct net_rate_estimator *e, struct gnet_stats_basic_sync *b)
{
	gnet_stats_basic_sync_init(b);
	if (e->counters_lock)
		spin_lock(e->counters_lock);
	gnet_stats_add_basic(b, e->percpu_counters, e->counters);
	if (e->counters_lock)
		spin_unlock(e->counters_lock);
}

static unsigned long est_period(const struct net_rate_estimator *e)
{
	return (unsigned long)EST_BASE_TICKS << e->period_shift;
}

static void est_timer(struct timer_list *t)
{
	struct net_rate_estimator *est = from_timer(est, t, sample_timer);
	struct gnet_stats_basic_sync b;

	est_fetch_counters(est, &b);
	// Over a period of 2^period_shift quarter seconds, << (10 - shift) gives 256 units per second.
	u64 brate = (b.bytes - est->prev_bytes) << (10 - est->period_shift);
	brate = (brate >> est->avg_shift) - (est->avg_bps >> est->avg_shift);
	u64 rate = (b.packets - est->prev_packets) << (10 - est->period_shift);
	rate = (rate >> est->avg_shift) - (est->avg_pps >> est->avg_shift);

	write_seqcount_begin(&est->avg_seq);
	est->avg_bps += brate;
	est->avg_pps += rate;
	write_seqcount_end(&est->avg_seq);

	est->prev_bytes = b.bytes;
	est->prev_packets = b.packets;

	est->next_sample += est_period(est);
	// Late by more than a period: one tick on rather than samples to catch up.
	if (unlikely(time_after_eq(jiffies, est->next_sample)))
		est->next_sample = jiffies + 1;
	mod_timer(&est->sample_timer, est->next_sample);
}

int gen_new_estimator(struct gnet_stats_basic_sync *bstats, struct gnet_stats_basic_sync *cpu_bstats,
		      struct net_rate_estimator **rate_est, spinlock_t *lock, bool running, struct nlattr *opt)
{
	if (nla_len(opt) < (int)sizeof(struct gnet_estimator))
		return -EINVAL;
	const auto *parm = (const struct gnet_estimator *)nla_data(opt);
	// The period is 250 ms << (interval + 2), from 250 ms to 8 s.
	if (parm->interval < -2 || parm->interval > 3)
		return -EINVAL;
	if (parm->ewma_log == 0 || parm->ewma_log >= 31)
		return -EINVAL;

	auto *est = (struct net_rate_estimator *)kzalloc(sizeof(struct net_rate_estimator), GFP_KERNEL);
	if (!est)
		return -ENOBUFS;
	seqcount_init(&est->avg_seq);
	est->counters = bstats;
	est->counters_lock = lock;
	est->counters_live = running;
	est->percpu_counters = cpu_bstats;
	est->avg_shift = parm->ewma_log;
	est->period_shift = (u8)(parm->interval + 2);

	struct gnet_stats_basic_sync b;
	if (lock)
		local_bh_disable();
	est_fetch_counters(est, &b);
	if (lock)
		local_bh_enable();
	est->prev_bytes = b.bytes;
	est->prev_packets = b.packets;

	if (lock)
		spin_lock_bh(lock);
	struct net_rate_estimator *old = rcu_dereference_protected(*rate_est, 1);
	if (old) {
		timer_delete_sync(&old->sample_timer);
		// The rates go on from where the old estimator had them.
		est->avg_bps = old->avg_bps;
		est->avg_pps = old->avg_pps;
	}
	est->next_sample = jiffies + est_period(est);
	timer_setup(&est->sample_timer, est_timer, 0);
	mod_timer(&est->sample_timer, est->next_sample);
	rcu_assign_pointer(*rate_est, est);
	if (lock)
		spin_unlock_bh(lock);
	if (old)
		kfree_rcu(old, rcu);
	return 0;
}
EXPORT_SYMBOL(gen_new_estimator);

int gen_replace_estimator(struct gnet_stats_basic_sync *bstats, struct gnet_stats_basic_sync *cpu_bstats,
			  struct net_rate_estimator **rate_est, spinlock_t *lock, bool running, struct nlattr *opt)
{
	return gen_new_estimator(bstats, cpu_bstats, rate_est, lock, running, opt);
}
EXPORT_SYMBOL(gen_replace_estimator);

void gen_kill_estimator(struct net_rate_estimator **rate_est)
{
	struct net_rate_estimator *est = xchg(rate_est, (struct net_rate_estimator *)nullptr);

	if (!est)
		return;
	timer_shutdown_sync(&est->sample_timer);
	kfree_rcu(est, rcu);
}
EXPORT_SYMBOL(gen_kill_estimator);

bool gen_estimator_active(struct net_rate_estimator **rate_est)
{
	return !!rcu_access_pointer(*rate_est);
}
EXPORT_SYMBOL(gen_estimator_active);

bool gen_estimator_read(struct net_rate_estimator **rate_est, u64 *bps, u64 *pps)
{
	rcu_read_lock();
	struct net_rate_estimator *est = rcu_dereference(*rate_est);
	if (!est) {
		rcu_read_unlock();
		return false;
	}
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&est->avg_seq);
		*bps = est->avg_bps >> 8;
		*pps = est->avg_pps >> 8;
	} while (read_seqcount_retry(&est->avg_seq, seq));
	rcu_read_unlock();
	return true;
}
EXPORT_SYMBOL(gen_estimator_read);
