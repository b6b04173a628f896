// Rate estimators of traffic-control counters. None is built yet: a
// request for one is refused, so no owner ever has one installed.
#include <net/gen_stats.h>
#include <zelvo/errno.h>

int gen_new_estimator(struct gnet_stats_basic_sync *bstats, struct gnet_stats_basic_sync *cpu_bstats,
		      struct net_rate_estimator **rate_est, spinlock_t *lock, bool running, struct nlattr *opt)
{
	(void)bstats, (void)cpu_bstats, (void)rate_est, (void)lock, (void)running, (void)opt;
	return -EOPNOTSUPP;
}

int gen_replace_estimator(struct gnet_stats_basic_sync *bstats, struct gnet_stats_basic_sync *cpu_bstats,
			  struct net_rate_estimator **rate_est, spinlock_t *lock, bool running, struct nlattr *opt)
{
	return gen_new_estimator(bstats, cpu_bstats, rate_est, lock, running, opt);
}

void gen_kill_estimator(struct net_rate_estimator **rate_est)
{
	*rate_est = nullptr;
}

bool gen_estimator_active(struct net_rate_estimator **rate_est)
{
	return *rate_est != nullptr;
}

bool gen_estimator_read(struct net_rate_estimator **rate_est, u64 *bps, u64 *pps)
{
	(void)rate_est;
	*bps = 0;
	*pps = 0;
	return false;
}
