// Write-back accounting: the vm dirty settings, the dirty thresholds and
// the global write-back domain, the per-device shares, the throttling of
// writers with the write-bandwidth estimate, laptop mode's timers, the
// dirty and write-back states of folios with every counter they move, and
// the generic walk that writes a mapping's dirty folios.
#include <zelvo/vmstat.h>
#include <zelvo/backing-dev.h>
#include <zelvo/memcontrol.h>
#include <zelvo/folio_batch.h>
#include <zelvo/errseq.h>
#include <zelvo/sched.h>
#include <zelvo/fs.h>
#include <zelvo/jiffies.h>
#include <zelvo/spinlock.h>
#include <zelvo/panic.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/string.h>
#include <limits.h>
#include <zelvo/mm.h>
#include <zelvo/rmap.h>
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>
#include <zelvo/blkdev.h>
#include <zelvo/xarray.h>
#include <zelvo/bug.h>
#include <zelvo/sysctl.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/math64.h>
#include <zelvo/log2.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>

#include "internal.h"

/* ---- Settings ------------------------------------------------------------ */

int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
unsigned int dirty_writeback_interval = 500;
unsigned int dirty_expire_interval = 3000;
int laptop_mode;

unsigned long ratelimit_pages = 32;
// Pages this processor dirtied since the dirty throttle last looked (one
// processor, so one count).
static int dirty_rate_count;

// The least time between estimator and hard-limit updates, and the longest pause.
#define BANDWIDTH_INTERVAL 20

// A nonzero bytes setting wins over its ratio; writing one clears the other.
static int dirty_background_ratio_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					  loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		dirty_background_bytes = 0;
	return ret;
}

static int dirty_background_bytes_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					  loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		dirty_background_ratio = 0;
	return ret;
}

// Rewriting the same ratio keeps a bytes setting in force.
static int dirty_ratio_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int old = vm_dirty_ratio;
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write && vm_dirty_ratio != old) {
		vm_dirty_bytes = 0;
		set_dirty_ratelimit_pages();
	}
	return ret;
}

static int dirty_bytes_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	unsigned long old = vm_dirty_bytes;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write && vm_dirty_bytes != old) {
		set_dirty_ratelimit_pages();
		vm_dirty_ratio = 0;
	}
	return ret;
}

// Below two pages a threshold would be meaningless.
static unsigned long dirty_bytes_min = 2 * PAGE_SIZE;

struct ctl_table vm_page_writeback_sysctls[7] = {
	{ .procname = "dirty_background_ratio", .data = &dirty_background_ratio, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = dirty_background_ratio_handler, .extra1 = SYSCTL_ZERO,
	  .extra2 = SYSCTL_ONE_HUNDRED },
	{ .procname = "dirty_background_bytes", .data = &dirty_background_bytes, .maxlen = sizeof(unsigned long),
	  .mode = 0644, .proc_handler = dirty_background_bytes_handler, .extra1 = SYSCTL_LONG_ONE },
	{ .procname = "dirty_ratio", .data = &vm_dirty_ratio, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = dirty_ratio_handler, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE_HUNDRED },
	{ .procname = "dirty_bytes", .data = &vm_dirty_bytes, .maxlen = sizeof(unsigned long), .mode = 0644,
	  .proc_handler = dirty_bytes_handler, .extra1 = &dirty_bytes_min },
	{ .procname = "dirty_writeback_centisecs", .data = &dirty_writeback_interval,
	  .maxlen = sizeof(dirty_writeback_interval), .mode = 0644, .proc_handler = dirty_writeback_centisecs_handler },
	{ .procname = "dirty_expire_centisecs", .data = &dirty_expire_interval,
	  .maxlen = sizeof(dirty_expire_interval), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = SYSCTL_ZERO },
	{ .procname = "laptop_mode", .data = &laptop_mode, .maxlen = sizeof(laptop_mode), .mode = 0644,
	  .proc_handler = proc_dointvec_jiffies },
};

/* ---- Dirty thresholds ------------------------------------------------------ */

static bool current_is_realtime(void) { return current->effective_prio < MAX_RT_PRIO; }

unsigned long global_dirtyable_memory(void)
{
	unsigned long free = (unsigned long)global_zone_page_state(NR_FREE_PAGES);
	// Never 0, so that shares of it stay defined.
	return free - min(free, totalreserve_pages) + (unsigned long)global_node_page_state(NR_INACTIVE_FILE) +
	       (unsigned long)global_node_page_state(NR_ACTIVE_FILE) + 1;
}

void compute_dirty_limits(struct dirty_limit_state *dtc)
{
	unsigned long ratio = (unsigned long)vm_dirty_ratio * 4096 / 100;
	unsigned long bg_ratio = (unsigned long)dirty_background_ratio * 4096 / 100;
	unsigned long bytes = vm_dirty_bytes;
	unsigned long bg_bytes = dirty_background_bytes;
	unsigned long thresh, bg_thresh;

	if (dtc->gdtc) {
		// A cgroup's byte limits are the same share of all memory as globally.
		unsigned long global_avail = dtc->gdtc->avail;
		if (bytes)
			ratio = min(DIV_ROUND_UP(bytes, global_avail), 4096UL);
		if (bg_bytes)
			bg_ratio = min(DIV_ROUND_UP(bg_bytes, global_avail), 4096UL);
		bytes = bg_bytes = 0;
	}
	if (bytes)
		thresh = DIV_ROUND_UP(bytes, PAGE_SIZE);
	else
		thresh = (unsigned long)((u64)ratio * dtc->avail / 4096);
	if (bg_bytes)
		bg_thresh = DIV_ROUND_UP(bg_bytes, PAGE_SIZE);
	else
		bg_thresh = (unsigned long)((u64)bg_ratio * dtc->avail / 4096);
	// Real-time writers get more room, so that they are rarely throttled.
	if (current_is_realtime()) {
		unsigned long extra = global_wb_domain.dirty_limit / 32;
		thresh += thresh / 4 + extra;
		bg_thresh += bg_thresh / 4 + extra;
	}
	if (bg_thresh >= thresh)
		bg_thresh = thresh / 2;
	dtc->thresh = thresh;
	dtc->bg_thresh = bg_thresh;
}

static void global_state_init(struct dirty_limit_state *dtc, struct bdi_writeback *wb)
{
	memset(dtc, 0, sizeof(*dtc));
	dtc->dom = &global_wb_domain;
	dtc->wb = wb;
	if (wb)
		dtc->wb_completions = &wb->completions;
}

// The state of the context's memory-cgroup domain over the global state;
// false when the cgroup keeps no domain of its own (the root cgroup).
static bool memcg_state_init(struct dirty_limit_state *mdtc, struct dirty_limit_state *gdtc, struct bdi_writeback *wb)
{
	struct writeback_domain *dom = memcg_wb_domain_of(wb);

	memset(mdtc, 0, sizeof(*mdtc));
	if (!dom)
		return false;
	mdtc->dom = dom;
	mdtc->gdtc = gdtc;
	mdtc->wb = wb;
	mdtc->wb_completions = &wb->memcg_completions;
	return true;
}

// A cgroup may dirty its own file pages and, within its headroom, what
// is clean elsewhere; the state's dirty pages must be filled first.
static void memcg_dirtyable_memory(struct dirty_limit_state *mdtc, unsigned long filepages, unsigned long headroom)
{
	struct dirty_limit_state *gdtc = mdtc->gdtc;
	unsigned long clean = filepages - min(filepages, mdtc->dirty);
	unsigned long global_clean = gdtc->avail - min(gdtc->avail, gdtc->dirty);
	unsigned long other_clean = global_clean - min(global_clean, clean);

	mdtc->avail = filepages + min(headroom, other_clean);
}

void compute_global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
	struct dirty_limit_state gdtc;

	global_state_init(&gdtc, nullptr);
	gdtc.avail = global_dirtyable_memory();
	compute_dirty_limits(&gdtc);
	*pbackground = gdtc.bg_thresh;
	*pdirty = gdtc.thresh;
}

void set_dirty_ratelimit_pages(void)
{
	unsigned long background, thresh;

	compute_global_dirty_limits(&background, &thresh);
	global_wb_domain.dirty_limit = thresh;
	ratelimit_pages = thresh >= 512 ? thresh / 32 : 16;
}

static int page_writeback_cpu_online(unsigned int cpu)
{
	(void)cpu;
	set_dirty_ratelimit_pages();
	return 0;
}

bool node_dirty_within_limit(struct pglist_data *pgdat)
{
	unsigned long free = 0;
	for (struct zone *zone = pgdat->zones; zone; zone = zone_next(zone))
		if (populated_zone(zone))
			free += (unsigned long)zone_page_state(zone, NR_FREE_PAGES);
	unsigned long node_mem = free - min(free, pgdat->reserve_total) +
				 (unsigned long)node_page_state(pgdat, NR_INACTIVE_FILE) +
				 (unsigned long)node_page_state(pgdat, NR_ACTIVE_FILE);
	unsigned long limit;
	if (vm_dirty_bytes)
		limit = (unsigned long)div64_u64((u64)DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE) * node_mem,
						 global_dirtyable_memory());
	else
		limit = (unsigned long)((u64)vm_dirty_ratio * node_mem / 100);
	if (current_is_realtime())
		limit += limit / 4;
	unsigned long dirty = (unsigned long)node_page_state(pgdat, NR_FILE_DIRTY) +
			      (unsigned long)node_page_state(pgdat, NR_WRITEBACK);
	return dirty <= limit;
}

// The device's share bounds, narrowed to this context's part of the
// device's bandwidth when the device has several contexts.
static void wb_min_max_ratio(struct bdi_writeback *wb, unsigned long *minp, unsigned long *maxp)
{
	unsigned long this_bw = wb->avg_write_bandwidth;
	unsigned long tot_bw = (unsigned long)atomic_long_read(&wb->bdi->tot_write_bandwidth);
	unsigned long min_ratio = wb->bdi->min_ratio;
	unsigned long max_ratio = wb->bdi->max_ratio;

	if (this_bw < tot_bw) {
		if (min_ratio)
			min_ratio = (unsigned long)div64_u64((u64)min_ratio * this_bw, tot_bw);
		if (max_ratio < BDI_RATIO_MAX)
			max_ratio = (unsigned long)div64_u64((u64)max_ratio * this_bw, tot_bw);
	}
	*minp = min_ratio;
	*maxp = max_ratio;
}

// Sum of the devices' minimum ratios, always below 100 percent; under bdi_lock.
static unsigned int bdi_min_ratio;

unsigned long wb_share_of_threshold(struct dirty_limit_state *dtc)
{
	unsigned long numerator, denominator, min_ratio, max_ratio;
	u64 thresh = dtc->thresh;

	prop_local_fraction(&dtc->dom->completions, dtc->wb_completions, &numerator, &denominator);
	u64 share = thresh * (BDI_RATIO_MAX - bdi_min_ratio) / BDI_RATIO_MAX;
	share = div64_u64(share * numerator, denominator);
	wb_min_max_ratio(dtc->wb, &min_ratio, &max_ratio);
	share += thresh * min_ratio / BDI_RATIO_MAX;
	if (share > thresh * max_ratio / BDI_RATIO_MAX)
		share = thresh * max_ratio / BDI_RATIO_MAX;
	return (unsigned long)share;
}

unsigned long wb_calc_threshold(struct bdi_writeback *wb, unsigned long thresh)
{
	struct dirty_limit_state gdtc;

	global_state_init(&gdtc, wb);
	gdtc.thresh = thresh;
	return wb_share_of_threshold(&gdtc);
}

void wb_fill_dirty_limits(struct dirty_limit_state *dtc)
{
	struct bdi_writeback *wb = dtc->wb;

	dtc->wb_thresh = wb_share_of_threshold(dtc);
	dtc->wb_bg_thresh = dtc->thresh ? (unsigned long)div64_u64((u64)dtc->wb_thresh * dtc->bg_thresh, dtc->thresh)
				       : 0;
	dtc->wb_dirty = (unsigned long)(wb_stat(wb, WB_RECLAIMABLE) + wb_stat(wb, WB_WRITEBACK));
}

bool wb_over_background_threshold(struct bdi_writeback *wb)
{
	struct dirty_limit_state gdtc;

	global_state_init(&gdtc, wb);
	gdtc.avail = global_dirtyable_memory();
	// Pages already under write-back need no more starting.
	gdtc.dirty = (unsigned long)global_node_page_state(NR_FILE_DIRTY);
	compute_dirty_limits(&gdtc);
	if (gdtc.dirty > gdtc.bg_thresh)
		return true;
	if ((unsigned long)wb_stat(wb, WB_RECLAIMABLE) > wb_calc_threshold(wb, gdtc.bg_thresh))
		return true;

	struct dirty_limit_state mdtc;
	if (memcg_state_init(&mdtc, &gdtc, wb)) {
		unsigned long filepages, headroom, writeback;
		memcg_wb_dirty_stats(wb, &filepages, &headroom, &mdtc.dirty, &writeback);
		memcg_dirtyable_memory(&mdtc, filepages, headroom);
		compute_dirty_limits(&mdtc);
		if (mdtc.dirty > mdtc.bg_thresh)
			return true;
		// The context's share of the cgroup's background threshold.
		mdtc.thresh = mdtc.bg_thresh;
		if ((unsigned long)wb_stat(wb, WB_RECLAIMABLE) > wb_share_of_threshold(&mdtc))
			return true;
	}
	return false;
}

void domain_follow_dirty_limit(struct dirty_limit_state *dtc, unsigned long now)
{
	struct writeback_domain *dom = dtc->dom;

	if (time_before(now, dom->dirty_limit_tstamp + BANDWIDTH_INTERVAL))
		return;
	spin_lock(&dom->lock);
	unsigned long limit = dom->dirty_limit;
	unsigned long thresh = dtc->thresh;
	if (limit < thresh) {
		// Up at once: the limit never stands below the threshold.
		limit = thresh;
	} else {
		// Down slowly, so that a sudden drop does not stall every writer;
		// never below what is dirty now.
		unsigned long target = max(thresh, dtc->dirty);
		if (limit > target)
			limit -= (limit - target) / 32;
	}
	dom->dirty_limit = limit;
	dom->dirty_limit_tstamp = now;
	spin_unlock(&dom->lock);
}

/* ---- Write-back domains and device shares -------------------------------- */

struct writeback_domain global_wb_domain;

// Aging periods of the completion fractions.
#define COMPLETION_PERIOD 300

static unsigned long completion_next_time(unsigned long t)
{
	t += COMPLETION_PERIOD;
	// 0 means stopped.
	return t ? t : 1;
}

static void completion_period_tick(struct timer_list *t)
{
	struct writeback_domain *dom = container_of(t, struct writeback_domain, period_timer);
	int missed = (int)((jiffies - dom->period_time) / COMPLETION_PERIOD);

	if (prop_new_period(&dom->completions, missed + 1)) {
		dom->period_time = completion_next_time(dom->period_time + (unsigned long)missed * COMPLETION_PERIOD);
		mod_timer(&dom->period_timer, dom->period_time);
	} else {
		// Nothing left to age: the next completion restarts the clock.
		dom->period_time = 0;
	}
}

int wb_domain_setup(struct writeback_domain *dom, gfp_t gfp)
{
	memset(dom, 0, sizeof(*dom));
	spin_lock_init(&dom->lock);
	timer_setup(&dom->period_timer, completion_period_tick, TIMER_DEFERRABLE);
	dom->dirty_limit_tstamp = jiffies;
	return prop_global_init(&dom->completions, gfp);
}

void wb_domain_teardown(struct writeback_domain *dom)
{
	timer_delete_sync(&dom->period_timer);
	prop_global_destroy(&dom->completions);
}

void __init page_writeback_init(void)
{
	if (wb_domain_setup(&global_wb_domain, GFP_KERNEL))
		panic("page_writeback_init: no memory for the write-back domain");
	// Runs the recomputation once now.
	cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "mm/writeback:online", page_writeback_cpu_online, nullptr);
	cpuhp_setup_state(CPUHP_MM_WRITEBACK_DEAD, "mm/writeback:dead", nullptr, page_writeback_cpu_online);
	WARN_ON(!register_sysctl_sz("vm", vm_page_writeback_sysctls, ARRAY_SIZE(vm_page_writeback_sysctls)));
}

int bdi_set_min_share_fine(struct backing_dev_info *bdi, unsigned int ratio)
{
	int ret = 0;

	if (ratio > BDI_RATIO_MAX)
		return -EINVAL;
	spin_lock_bh(&bdi_lock);
	if (ratio > bdi->max_ratio) {
		ret = -EINVAL;
	} else if (ratio < bdi->min_ratio) {
		bdi_min_ratio -= bdi->min_ratio - ratio;
		bdi->min_ratio = ratio;
	} else {
		unsigned int raise = ratio - bdi->min_ratio;
		if (bdi_min_ratio + raise < BDI_RATIO_MAX) {
			bdi_min_ratio += raise;
			bdi->min_ratio = ratio;
		} else {
			ret = -EINVAL;
		}
	}
	spin_unlock_bh(&bdi_lock);
	return ret;
}

int bdi_set_min_share(struct backing_dev_info *bdi, unsigned int percent)
{
	if (percent > 100)
		return -EINVAL;
	return bdi_set_min_share_fine(bdi, percent * BDI_RATIO_SCALE);
}

int bdi_set_max_share_fine(struct backing_dev_info *bdi, unsigned int ratio)
{
	int ret = 0;

	if (ratio > BDI_RATIO_MAX)
		return -EINVAL;
	spin_lock_bh(&bdi_lock);
	if (bdi->min_ratio > ratio) {
		ret = -EINVAL;
	} else {
		bdi->max_ratio = ratio;
		bdi->max_prop_frac = (unsigned int)((u64)FPROP_FRAC_BASE * ratio / BDI_RATIO_MAX);
	}
	spin_unlock_bh(&bdi_lock);
	return ret;
}

int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int percent)
{
	if (percent > 100)
		return -EINVAL;
	return bdi_set_max_share_fine(bdi, percent * BDI_RATIO_SCALE);
}

// A byte amount as millionths of the global dirty threshold.
static int bytes_to_share(u64 bytes, unsigned int *ratio)
{
	unsigned long background, thresh;
	u64 pages = bytes / PAGE_SIZE;

	if (pages > global_dirtyable_memory())
		return -EINVAL;
	compute_global_dirty_limits(&background, &thresh);
	// With no threshold at all (ratio and bytes both 0) any page is more
	// than all of it; never divide by it.
	if (!thresh) {
		if (pages)
			return -EINVAL;
		*ratio = 0;
		return 0;
	}
	u64 r = div64_u64(pages * BDI_RATIO_MAX, thresh);
	// Tested before narrowing, so that a huge value cannot wrap into range.
	if (r > BDI_RATIO_MAX)
		return -EINVAL;
	*ratio = (unsigned int)r;
	return 0;
}

int bdi_set_min_share_bytes(struct backing_dev_info *bdi, u64 bytes)
{
	unsigned int ratio;
	int ret = bytes_to_share(bytes, &ratio);
	return ret ? ret : bdi_set_min_share_fine(bdi, ratio);
}

int bdi_set_max_share_bytes(struct backing_dev_info *bdi, u64 bytes)
{
	unsigned int ratio;
	int ret = bytes_to_share(bytes, &ratio);
	return ret ? ret : bdi_set_max_share_fine(bdi, ratio);
}

static u64 share_to_bytes(unsigned int ratio)
{
	unsigned long background, thresh;

	compute_global_dirty_limits(&background, &thresh);
	return div64_u64((u64)thresh * PAGE_SIZE * ratio, BDI_RATIO_MAX);
}

u64 bdi_min_share_bytes(struct backing_dev_info *bdi) { return share_to_bytes(bdi->min_ratio); }

u64 bdi_max_share_bytes(struct backing_dev_info *bdi) { return share_to_bytes(bdi->max_ratio); }

int bdi_set_strict(struct backing_dev_info *bdi, unsigned int strict)
{
	if (strict > 1)
		return -EINVAL;
	spin_lock_bh(&bdi_lock);
	if (strict)
		bdi->capabilities |= BDI_CAP_STRICTLIMIT;
	else
		bdi->capabilities &= ~BDI_CAP_STRICTLIMIT;
	spin_unlock_bh(&bdi_lock);
	return 0;
}

/* ---- Dirty throttling and bandwidth estimation ---------------------------- */

// Fixed point of position ratios: 1024 is 1.0.
#define RATELIMIT_CALC_SHIFT 10
// Averaging period of the bandwidth estimate: three seconds, up to a power of two.
#define BANDWIDTH_PERIOD 512
// The batch the pause estimator aims at.
#define DIRTY_POLL_THRESH 32
// The largest batch between throttle passes while a context is over its limit.
#define DIRTY_EXCEEDED_PAGES 8
// The task flag of writers for others (loop devices, file servers): held
// only by their own device's limits.
#define TASKF_LOCAL_THROTTLE 0x00100000

static unsigned long dirty_freerun_ceiling(unsigned long thresh, unsigned long bg_thresh)
{
	return (thresh + bg_thresh) / 2;
}

static unsigned long hard_dirty_limit(struct writeback_domain *dom, unsigned long thresh)
{
	return max(thresh, READ_ONCE(dom->dirty_limit));
}

// Pages until the next throttle pass: the square root of the distance to the threshold.
static unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh)
{
	if (thresh > dirty)
		return 1UL << (ilog2(thresh - dirty) >> 1);
	return 1;
}

// 1.0 at the setpoint, 2.0 at the free-running ceiling, 0 at the limit: a
// cubic in the distance, so the controller is gentle near the setpoint.
static long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit)
{
	s64 x = div64_s64(((s64)setpoint - (s64)dirty) * (1 << RATELIMIT_CALC_SHIFT),
			  (s64)((limit - setpoint) | 1));
	s64 pos = x;
	pos = pos * x >> RATELIMIT_CALC_SHIFT;
	pos = pos * x >> RATELIMIT_CALC_SHIFT;
	pos += 1 << RATELIMIT_CALC_SHIFT;
	return (long)clamp(pos, (s64)0, (s64)(2 << RATELIMIT_CALC_SHIFT));
}

void wb_compute_position_ratio(struct dirty_limit_state *dtc)
{
	struct bdi_writeback *wb = dtc->wb;
	unsigned long write_bw = wb->avg_write_bandwidth;
	unsigned long freerun = dirty_freerun_ceiling(dtc->thresh, dtc->bg_thresh);
	unsigned long limit = hard_dirty_limit(dtc->dom, dtc->thresh);
	unsigned long wb_thresh = dtc->wb_thresh;

	dtc->pos_ratio = 0;
	if (dtc->dirty >= limit)
		return;
	unsigned long setpoint = (freerun + limit) / 2;
	u64 pos_ratio = (u64)pos_ratio_polynom(setpoint, dtc->dirty, limit);

	if (wb->bdi->capabilities & BDI_CAP_STRICTLIMIT) {
		// The context's own limits decide; a nearly idle one may go faster.
		if (dtc->wb_dirty < 8) {
			dtc->pos_ratio = (unsigned long)min(pos_ratio * 2, (u64)(2 << RATELIMIT_CALC_SHIFT));
			return;
		}
		if (dtc->wb_dirty >= wb_thresh)
			return;
		unsigned long wb_setpoint = dirty_freerun_ceiling(wb_thresh, dtc->wb_bg_thresh);
		if (wb_setpoint == 0 || wb_setpoint == wb_thresh)
			return;
		u64 wb_pos_ratio = (u64)pos_ratio_polynom(wb_setpoint, dtc->wb_dirty, wb_thresh);
		dtc->pos_ratio = (unsigned long)min(pos_ratio, wb_pos_ratio);
		return;
	}

	// The context's setpoint and span scale with its share, widened by its
	// bandwidth so that a fast device is not held too close to its setpoint.
	wb_thresh = min(wb_thresh, dtc->thresh);
	wb_thresh = max(wb_thresh, (limit - dtc->dirty) / 8);
	u64 x = div64_u64((u64)wb_thresh << 16, dtc->thresh | 1);
	unsigned long wb_setpoint = (unsigned long)((u64)setpoint * x >> 16);
	unsigned long span = (unsigned long)(((u64)dtc->thresh - wb_thresh + 8ULL * write_bw) * x >> 16);
	unsigned long x_intercept = wb_setpoint + span;

	if (dtc->wb_dirty < x_intercept - span / 4)
		pos_ratio = div64_u64(pos_ratio * (x_intercept - dtc->wb_dirty), span | 1);
	else
		pos_ratio /= 4;

	// Keep a context with little dirty data from being starved by the others.
	unsigned long half = wb_thresh / 2;
	if (dtc->wb_dirty < half) {
		if (dtc->wb_dirty > half / 8)
			pos_ratio = div64_u64(pos_ratio * half, dtc->wb_dirty);
		else
			pos_ratio *= 8;
	}
	dtc->pos_ratio = (unsigned long)pos_ratio;
}

static void wb_update_write_bandwidth(struct bdi_writeback *wb, unsigned long elapsed, unsigned long written)
{
	unsigned long avg = wb->avg_write_bandwidth;
	unsigned long old = wb->write_bandwidth;
	u64 bw = (u64)(written - min(written, wb->written_stamp)) * HZ;

	if (elapsed > BANDWIDTH_PERIOD) {
		// After a long pause the old estimate says nothing any more.
		bw = div64_u64(bw, elapsed);
		avg = (unsigned long)bw;
	} else {
		bw += (u64)old * (BANDWIDTH_PERIOD - elapsed);
		bw /= BANDWIDTH_PERIOD;
		// Follow the estimate only where it keeps its direction.
		if (avg > old && old >= bw)
			avg -= (avg - old) >> 3;
		if (avg < old && old <= bw)
			avg += (old - avg) >> 3;
	}
	avg = max(avg, 1UL);
	if (wb_has_dirty_io(wb)) {
		long delta = (long)avg - (long)wb->avg_write_bandwidth;
		WARN_ON_ONCE(atomic_long_add_return(delta, &wb->bdi->tot_write_bandwidth) <= 0);
	}
	wb->write_bandwidth = (unsigned long)bw;
	wb->avg_write_bandwidth = avg;
}

// Steers the context's rate limit toward the rate that balances dirtying
// and writing, in steps that shrink as they approach it.
static void wb_update_dirty_ratelimit(struct dirty_limit_state *dtc, unsigned long dirtied, unsigned long elapsed)
{
	struct bdi_writeback *wb = dtc->wb;
	unsigned long dirty = dtc->dirty;
	unsigned long freerun = dirty_freerun_ceiling(dtc->thresh, dtc->bg_thresh);
	unsigned long limit = hard_dirty_limit(dtc->dom, dtc->thresh);
	unsigned long setpoint = (freerun + limit) / 2;
	unsigned long write_bw = wb->avg_write_bandwidth;
	unsigned long dirty_ratelimit = wb->dirty_ratelimit;
	unsigned long step = 0;

	unsigned long dirty_rate = (dirtied - wb->dirtied_stamp) * HZ / elapsed;
	unsigned long task_ratelimit =
		(unsigned long)((u64)dirty_ratelimit * dtc->pos_ratio >> RATELIMIT_CALC_SHIFT) + 1;
	unsigned long balanced = (unsigned long)div64_u64((u64)task_ratelimit * write_bw, dirty_rate | 1);
	if (balanced > write_bw)
		balanced = write_bw;

	if (wb->bdi->capabilities & BDI_CAP_STRICTLIMIT) {
		dirty = dtc->wb_dirty;
		if (dtc->wb_dirty < 8)
			setpoint = dtc->wb_dirty + 1;
		else
			setpoint = dirty_freerun_ceiling(dtc->wb_thresh, dtc->wb_bg_thresh);
	}

	if (dirty < setpoint) {
		unsigned long x = min(min(wb->balanced_dirty_ratelimit, balanced), task_ratelimit);
		if (dirty_ratelimit < x)
			step = x - dirty_ratelimit;
	} else {
		unsigned long x = max(max(wb->balanced_dirty_ratelimit, balanced), task_ratelimit);
		if (dirty_ratelimit > x)
			step = dirty_ratelimit - x;
	}
	unsigned long shift = dirty_ratelimit / (2 * step + 1);
	if (shift < 32)
		step = DIV_ROUND_UP(step >> shift, 8);
	else
		step = 0;
	if (dirty_ratelimit < balanced)
		dirty_ratelimit += step;
	else
		dirty_ratelimit -= step;
	wb->dirty_ratelimit = max(dirty_ratelimit, 1UL);
	wb->balanced_dirty_ratelimit = balanced;
}

void wb_estimate_bandwidth(struct dirty_limit_state *gdtc, struct dirty_limit_state *mdtc, bool update)
{
	struct bdi_writeback *wb = gdtc->wb;
	unsigned long now = jiffies;
	unsigned long elapsed = max(now - wb->bw_time_stamp, 1UL);

	spin_lock(&wb->list_lock);
	unsigned long dirtied = (unsigned long)wb_stat(wb, WB_DIRTIED);
	unsigned long written = (unsigned long)wb_stat(wb, WB_WRITTEN);
	if (update) {
		domain_follow_dirty_limit(gdtc, now);
		wb_update_dirty_ratelimit(gdtc, dirtied, elapsed);
		if (mdtc) {
			domain_follow_dirty_limit(mdtc, now);
			wb_update_dirty_ratelimit(mdtc, dirtied, elapsed);
		}
	}
	wb_update_write_bandwidth(wb, elapsed, written);
	wb->dirtied_stamp = dirtied;
	wb->written_stamp = written;
	wb->bw_time_stamp = now;
	spin_unlock(&wb->list_lock);
}

void wb_refresh_bandwidth(struct bdi_writeback *wb)
{
	struct dirty_limit_state gdtc;

	global_state_init(&gdtc, wb);
	wb_estimate_bandwidth(&gdtc, nullptr, false);
}

// The longest sleep: about the time the device needs for the context's
// dirty pages, at most the bandwidth interval.
static long wb_max_pause(struct bdi_writeback *wb, unsigned long wb_dirty)
{
	unsigned long t = wb_dirty / (1 + wb->avg_write_bandwidth / 16) + 1;
	return (long)min(t, (unsigned long)BANDWIDTH_INTERVAL);
}

// The shortest sleep worth taking and the batch until the next pass: long
// enough that sleeps stay few, short enough that the rate stays smooth.
static long wb_min_pause(struct bdi_writeback *wb, long max_pause, unsigned long task_ratelimit,
			 unsigned long dirty_ratelimit, int *nr_dirtied_pause)
{
	long hi = ilog2(wb->avg_write_bandwidth);
	long lo = ilog2(dirty_ratelimit);
	long t = 1;

	// A rate limit far below the bandwidth means other dirtiers share the device.
	if (hi > lo)
		t += (hi - lo) * (10 * HZ) / 1024;
	t = min(t, 1 + max_pause / 2);
	long pages = (long)(dirty_ratelimit * (unsigned long)t / 128);
	if (pages < DIRTY_POLL_THRESH) {
		t = max_pause;
		pages = (long)(dirty_ratelimit * (unsigned long)t / 128);
		if (pages > DIRTY_POLL_THRESH) {
			pages = DIRTY_POLL_THRESH;
			t = (long)(HZ * DIRTY_POLL_THRESH / dirty_ratelimit);
		}
	}
	long pause = (long)(HZ * (unsigned long)pages / (task_ratelimit + 1));
	if (pause > max_pause) {
		t = max_pause;
		pages = (long)(task_ratelimit * (unsigned long)t / 128);
	}
	*nr_dirtied_pause = (int)pages;
	return pages >= DIRTY_POLL_THRESH ? 1 + t / 2 : t;
}

// Nothing is held back: the next pass comes after a batch that grows with
// the distance to the threshold (the nearer of the global and the cgroup's).
static void dirtier_runs_free(unsigned long now, unsigned long interval)
{
	current->dirty_paused_when = now;
	current->nr_dirtied = 0;
	current->nr_dirtied_pause = (int)interval;
}

// A cgroup's dirty pages, thresholds and (for a strict device) the
// context's values in them, as the throttle reads them.
static void memcg_dirty_limits(struct dirty_limit_state *mdtc, bool strict)
{
	unsigned long filepages, headroom, writeback;

	memcg_wb_dirty_stats(mdtc->wb, &filepages, &headroom, &mdtc->dirty, &writeback);
	mdtc->dirty += writeback;
	memcg_dirtyable_memory(mdtc, filepages, headroom);
	compute_dirty_limits(mdtc);
	if (strict)
		wb_fill_dirty_limits(mdtc);
}

int throttle_dirtier(struct bdi_writeback *wb, unsigned long pages_dirtied, unsigned int flags)
{
	struct backing_dev_info *bdi = wb->bdi;
	bool strict = bdi->capabilities & BDI_CAP_STRICTLIMIT;
	struct dirty_limit_state gdtc, mdtc_stor;

	global_state_init(&gdtc, wb);
	// The context's cgroup, when it keeps a domain, holds writers back too.
	struct dirty_limit_state *mdtc = memcg_state_init(&mdtc_stor, &gdtc, wb) ? &mdtc_stor : nullptr;
	for (;;) {
		unsigned long now = jiffies;
		unsigned long dirty, thresh, bg_thresh;

		gdtc.avail = global_dirtyable_memory();
		unsigned long reclaimable = (unsigned long)global_node_page_state(NR_FILE_DIRTY);
		gdtc.dirty = reclaimable + (unsigned long)global_node_page_state(NR_WRITEBACK);
		compute_dirty_limits(&gdtc);
		if (strict) {
			wb_fill_dirty_limits(&gdtc);
			dirty = gdtc.wb_dirty;
			thresh = gdtc.wb_thresh;
			bg_thresh = gdtc.wb_bg_thresh;
		} else {
			dirty = gdtc.dirty;
			thresh = gdtc.thresh;
			bg_thresh = gdtc.bg_thresh;
		}
		bool free_running = dirty <= dirty_freerun_ceiling(thresh, bg_thresh);
		unsigned long interval = dirty_poll_interval(dirty, thresh);
		if (mdtc) {
			memcg_dirty_limits(mdtc, strict);
			unsigned long m_dirty = strict ? mdtc->wb_dirty : mdtc->dirty;
			unsigned long m_thresh = strict ? mdtc->wb_thresh : mdtc->thresh;
			unsigned long m_bg_thresh = strict ? mdtc->wb_bg_thresh : mdtc->bg_thresh;
			free_running = free_running && m_dirty <= dirty_freerun_ceiling(m_thresh, m_bg_thresh);
			interval = min(interval, dirty_poll_interval(m_dirty, m_thresh));
		}

		// Laptop mode leaves the disk idle until someone must wait.
		if (!laptop_mode && reclaimable > gdtc.bg_thresh && !writeback_in_progress(wb))
			wb_kick_background(wb);

		if (free_running) {
			dirtier_runs_free(now, interval);
			return 0;
		}
		if (!writeback_in_progress(wb))
			wb_kick_background(wb);
		memcg_flush_foreign(wb);

		if (!strict) {
			wb_fill_dirty_limits(&gdtc);
			if ((current->flags & TASKF_LOCAL_THROTTLE) &&
			    gdtc.wb_dirty < dirty_freerun_ceiling(gdtc.wb_thresh, gdtc.wb_bg_thresh)) {
				dirtier_runs_free(now, interval);
				return 0;
			}
		}
		bool exceeded = gdtc.wb_dirty > gdtc.wb_thresh && (gdtc.dirty > gdtc.thresh || strict);
		wb_compute_position_ratio(&gdtc);
		struct dirty_limit_state *sdtc = &gdtc;
		if (mdtc) {
			if (!strict) {
				wb_fill_dirty_limits(mdtc);
				if ((current->flags & TASKF_LOCAL_THROTTLE) &&
				    mdtc->wb_dirty < dirty_freerun_ceiling(mdtc->wb_thresh, mdtc->wb_bg_thresh)) {
					dirtier_runs_free(now, interval);
					return 0;
				}
			}
			exceeded |= mdtc->wb_dirty > mdtc->wb_thresh && (mdtc->dirty > mdtc->thresh || strict);
			wb_compute_position_ratio(mdtc);
			// The tighter of the two domains sets the pace.
			if (mdtc->pos_ratio < gdtc.pos_ratio)
				sdtc = mdtc;
		}
		if (exceeded != (bool)wb->dirty_exceeded)
			wb->dirty_exceeded = exceeded;

		if (time_after(now, wb->bw_time_stamp + BANDWIDTH_INTERVAL))
			wb_estimate_bandwidth(&gdtc, mdtc, true);

		unsigned long dirty_ratelimit = wb->dirty_ratelimit;
		unsigned long task_ratelimit =
			(unsigned long)((u64)dirty_ratelimit * sdtc->pos_ratio >> RATELIMIT_CALC_SHIFT);
		long max_pause = wb_max_pause(wb, sdtc->wb_dirty);
		int nr_dirtied_pause;
		long min_pause = wb_min_pause(wb, max_pause, task_ratelimit, dirty_ratelimit, &nr_dirtied_pause);
		long period, pause;

		if (task_ratelimit == 0) {
			period = max_pause;
			pause = max_pause;
		} else {
			period = (long)(HZ * pages_dirtied / task_ratelimit);
			pause = period;
			if (current->dirty_paused_when)
				pause -= (long)(now - current->dirty_paused_when);
			if (pause < min_pause) {
				// Too short to sleep: count it toward the next pass.
				if (pause < -HZ) {
					// Far behind its schedule: start afresh rather than
					// allowing a burst.
					current->dirty_paused_when = now;
					current->nr_dirtied = 0;
				} else if (period) {
					current->dirty_paused_when += (unsigned long)period;
					current->nr_dirtied = 0;
				} else if (current->nr_dirtied_pause <= (int)pages_dirtied) {
					current->nr_dirtied_pause += (int)pages_dirtied;
				}
				return 0;
			}
			if (pause > max_pause) {
				now += (unsigned long)min(pause - max_pause, max_pause);
				pause = max_pause;
			}
		}

		if (flags & BDP_ASYNC)
			return -EAGAIN;
		__set_current_state(TASK_KILLABLE);
		bdi->last_bdp_sleep = jiffies;
		io_schedule_timeout(pause);
		current->dirty_paused_when = now + (unsigned long)pause;
		current->nr_dirtied = 0;
		current->nr_dirtied_pause = nr_dirtied_pause;

		// A nonzero rate means the sleep paid for the pages; at the hard
		// limit the task waits again until write-back makes room.
		if (task_ratelimit)
			break;
		if (sdtc->wb_dirty <= 1)
			break;
		if (fatal_signal_pending(current))
			break;
	}
	return 0;
}

int balance_dirty_pages_ratelimited_flags(struct address_space *mapping, unsigned int flags)
{
	struct inode *inode = mapping->host;
	struct backing_dev_info *bdi = inode_to_bdi(inode);

	if (!bdi_cap_writeback(bdi))
		return 0;
	// A writer pays into its memory cgroup's context of the device, else
	// (or when none can be made) into the root context, which needs no
	// reference.
	struct bdi_writeback *wb = nullptr;
	if (inode_cgwb_enabled(inode))
		wb = cgwb_get_or_create_current(bdi, GFP_KERNEL);
	if (!wb)
		wb = &bdi->wb;
	int ret = 0;
	int ratelimit = current->nr_dirtied_pause;
	if (wb->dirty_exceeded)
		ratelimit = min(ratelimit, DIRTY_EXCEEDED_PAGES);

	if (current->nr_dirtied >= ratelimit) {
		dirty_rate_count = 0;
	} else if (dirty_rate_count >= (int)ratelimit_pages) {
		// Many tasks each below their pause: one of them looks now.
		dirty_rate_count = 0;
		ratelimit = 0;
	}

	// Exited tasks left pages unpaid for: the next dirtiers take them on.
	long leaked = atomic_long_read(&dirty_leak_pages);
	if (leaked > 0 && current->nr_dirtied < ratelimit) {
		long nr = min(leaked, (long)(ratelimit - current->nr_dirtied));
		atomic_long_sub(nr, &dirty_leak_pages);
		current->nr_dirtied += (int)nr;
	}

	if (current->nr_dirtied >= ratelimit)
		ret = throttle_dirtier(wb, (unsigned long)current->nr_dirtied, flags);
	if (wb != &bdi->wb)
		wb_put(wb);
	return ret;
}

void balance_dirty_pages_ratelimited(struct address_space *mapping)
{
	balance_dirty_pages_ratelimited_flags(mapping, 0);
}

/* ---- Laptop mode ----------------------------------------------------------- */

void laptop_note_io_completion(struct backing_dev_info *bdi)
{
	mod_timer(&bdi->laptop_mode_wb_timer, jiffies + (unsigned long)laptop_mode);
}

// The device was idle long enough after its last I/O: write everything now.
void laptop_flush_timer_fn(struct timer_list *t)
{
	struct backing_dev_info *bdi = container_of(t, struct backing_dev_info, laptop_mode_wb_timer);

	if (bdi_cap_writeback(bdi))
		bdi_wake_flushers(bdi, WB_REASON_LAPTOP_TIMER);
}

/* ---- Folio dirty and write-back state ------------------------------------ */

// The context of a mapping's host, attached on first use (to the
// context of the folio's cgroup when one is given).
static struct bdi_writeback *mapping_wb(struct address_space *mapping, struct folio *folio = nullptr)
{
	struct inode *inode = mapping->host;

	if (!inode)
		return nullptr;
	if (!inode->i_wb_ctx)
		__inode_attach_wb(inode, folio);
	return inode_to_wb(inode);
}

// Readers of the context without the page-index lock: while the inode is
// being switched between contexts the lock is held across the lookup and
// the counter change, so the switch cannot move the counts under them.
struct wb_lookup_guard {
	struct address_space *mapping;
	bool locked;
	unsigned long flags;
};

static struct bdi_writeback *mapping_wb_begin(struct address_space *mapping, struct wb_lookup_guard *g)
{
	g->mapping = mapping;
	g->locked = mapping->host && (__atomic_load_n(&mapping->host->i_state_bits, __ATOMIC_ACQUIRE) & IST_WB_SWITCH);
	if (g->locked)
		xa_lock_irqsave(&mapping->i_pages, g->flags);
	return mapping_wb(mapping);
}

static void mapping_wb_end(struct wb_lookup_guard *g)
{
	if (g->locked)
		xa_unlock_irqrestore(&g->mapping->i_pages, g->flags);
}

// Interrupts are off: write-back end changes the same counters.
static void folio_account_dirtied(struct folio *folio, struct address_space *mapping)
{
	long nr = (long)folio_nr_pages(folio);
	struct bdi_writeback *wb = mapping_wb(mapping, folio);

	__mod_lruvec_page_state(&folio->page, NR_FILE_DIRTY, nr);
	__mod_node_page_state(page_pgdat(&folio->page), NR_DIRTIED, nr);
	__mod_zone_page_state(page_zone(&folio->page), NR_ZONE_WRITE_PENDING, nr);
	if (wb) {
		__wb_stat_mod(wb, WB_RECLAIMABLE, nr);
		__wb_stat_mod(wb, WB_DIRTIED, nr);
		memcg_track_foreign_dirty(folio, wb);
	}
	current->nr_dirtied += (int)nr;
	dirty_rate_count += (int)nr;
}

static void folio_account_cleaned(struct folio *folio, struct bdi_writeback *wb)
{
	long nr = (long)folio_nr_pages(folio);
	unsigned long flags;

	local_irq_save(flags);
	__mod_lruvec_page_state(&folio->page, NR_FILE_DIRTY, -nr);
	__mod_zone_page_state(page_zone(&folio->page), NR_ZONE_WRITE_PENDING, -nr);
	if (wb)
		__wb_stat_mod(wb, WB_RECLAIMABLE, -nr);
	local_irq_restore(flags);
}

void folio_account_cleaned_pages(struct folio *folio, struct address_space *mapping)
{
	folio_account_cleaned(folio, mapping_wb(mapping));
}

bool noop_dirty_folio(struct address_space *mapping, struct folio *folio)
{
	(void)mapping;
	return !page_flag_test_set(&folio->page, PG_dirty);
}

bool folio_mark_dirty(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);

	if (!mapping)
		return noop_dirty_folio(mapping, folio);
	// Dirtied again: reclaim's early rotation no longer applies.
	if (page_flag_test(&folio->page, PG_reclaim))
		page_flag_clear(&folio->page, PG_reclaim);
	if (mapping->a_ops && mapping->a_ops->dirty_folio)
		return mapping->a_ops->dirty_folio(mapping, folio);
	return noop_dirty_folio(mapping, folio);
}

void folio_tag_dirty_in_mapping(struct folio *folio, struct address_space *mapping, bool warn)
{
	unsigned long flags;

	xa_lock_irqsave(&mapping->i_pages, flags);
	// Truncated meanwhile: the bit stays, nothing is counted or marked.
	if (folio->page.mapping) {
		WARN_ON_ONCE(warn && !page_flag_test(&folio->page, PG_uptodate));
		if (mapping_can_writeback(mapping))
			folio_account_dirtied(folio, mapping);
		__xa_set_mark(&mapping->i_pages, folio->page.index, PAGECACHE_TAG_DIRTY);
	}
	xa_unlock_irqrestore(&mapping->i_pages, flags);
}

bool filemap_dirty_folio(struct address_space *mapping, struct folio *folio)
{
	folio_memcg_move_lock(folio);
	if (page_flag_test_set(&folio->page, PG_dirty)) {
		folio_memcg_move_unlock(folio);
		return false;
	}
	folio_tag_dirty_in_mapping(folio, mapping, !page_flag_test(&folio->page, PG_private));
	folio_memcg_move_unlock(folio);
	if (mapping->host)
		__mark_inode_dirty(mapping->host, IST_DIRTY_PAGES);
	return true;
}

bool folio_redirty_for_writepage(struct writeback_control *wbc, struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);
	long nr = (long)folio_nr_pages(folio);

	wbc->pages_skipped += nr;
	bool ret = filemap_dirty_folio(mapping, folio);
	if (mapping_can_writeback(mapping)) {
		struct wb_lookup_guard g;
		struct bdi_writeback *wb = mapping_wb_begin(mapping, &g);
		unsigned long flags;
		// Dirtied again for want of writing, not by a writer: no new dirtying.
		local_irq_save(flags);
		__mod_node_page_state(page_pgdat(&folio->page), NR_DIRTIED, -nr);
		if (wb)
			__wb_stat_mod(wb, WB_DIRTIED, -nr);
		current->nr_dirtied -= (int)nr;
		local_irq_restore(flags);
		mapping_wb_end(&g);
	}
	return ret;
}

void __folio_cancel_dirty(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);

	if (mapping && mapping_can_writeback(mapping)) {
		folio_memcg_move_lock(folio);
		struct wb_lookup_guard g;
		struct bdi_writeback *wb = mapping_wb_begin(mapping, &g);
		if (page_flag_test_clear(&folio->page, PG_dirty))
			folio_account_cleaned(folio, wb);
		mapping_wb_end(&g);
		folio_memcg_move_unlock(folio);
	} else {
		page_flag_clear(&folio->page, PG_dirty);
	}
}

bool folio_clear_dirty_for_io(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);

	WARN_ON_ONCE(!page_flag_test(&folio->page, PG_locked));
	if (mapping && mapping_can_writeback(mapping)) {
		// Writes made through page tables since the last clean would be
		// lost with the bit: carry them over before clearing it.
		if (folio_mkclean(folio))
			folio_mark_dirty(folio);
		struct wb_lookup_guard g;
		struct bdi_writeback *wb = mapping_wb_begin(mapping, &g);
		bool was_dirty = page_flag_test_clear(&folio->page, PG_dirty);
		if (was_dirty)
			folio_account_cleaned(folio, wb);
		mapping_wb_end(&g);
		return was_dirty;
	}
	return page_flag_test_clear(&folio->page, PG_dirty);
}

// Written pages count toward the context's share of the dirty threshold.
// Interrupts are off.
static void wb_add_written(struct bdi_writeback *wb, long nr)
{
	struct writeback_domain *dom = &global_wb_domain;

	__wb_stat_mod(wb, WB_WRITTEN, nr);
	prop_local_add_capped(&dom->completions, &wb->completions, (int)wb->bdi->max_prop_frac, nr);
	if (!dom->period_time) {
		dom->period_time = completion_next_time(jiffies);
		mod_timer(&dom->period_timer, dom->period_time);
	}
	struct writeback_domain *cg_dom = memcg_wb_domain_of(wb);
	if (cg_dom) {
		prop_local_add_capped(&cg_dom->completions, &wb->memcg_completions, (int)wb->bdi->max_prop_frac,
				      nr);
		if (!cg_dom->period_time) {
			cg_dom->period_time = completion_next_time(jiffies);
			mod_timer(&cg_dom->period_timer, cg_dom->period_time);
		}
	}
}

void wb_writeout_inc(struct bdi_writeback *wb)
{
	unsigned long flags;

	local_irq_save(flags);
	wb_add_written(wb, 1);
	local_irq_restore(flags);
}

bool __folio_start_writeback(struct folio *folio, bool keep_write)
{
	struct address_space *mapping = folio_mapping(folio);
	long nr = (long)folio_nr_pages(folio);
	bool was;

	folio_memcg_move_lock(folio);
	if (mapping && mapping_use_writeback_tags(mapping)) {
		struct inode *inode = mapping->host;
		struct backing_dev_info *bdi = inode_to_bdi(inode);
		XA_STATE(xas, &mapping->i_pages, folio->page.index);
		unsigned long flags;

		xas_lock_irqsave(&xas, flags);
		xas_load(&xas);
		was = page_flag_test_set(&folio->page, PG_writeback);
		if (!was) {
			bool on_wblist = xa_marked(&mapping->i_pages, PAGECACHE_TAG_WRITEBACK);
			xas_set_mark(&xas, PAGECACHE_TAG_WRITEBACK);
			if (bdi_cap_writeback_acct(bdi)) {
				struct bdi_writeback *wb = mapping_wb(mapping);
				if (wb) {
					__wb_stat_mod(wb, WB_WRITEBACK, nr);
					if (!on_wblist)
						atomic_inc(&wb->writeback_inodes);
				}
			}
			if (inode && !on_wblist)
				sb_add_writeback_inode(inode->i_super, inode);
		}
		if (!page_flag_test(&folio->page, PG_dirty))
			xas_clear_mark(&xas, PAGECACHE_TAG_DIRTY);
		if (!keep_write)
			xas_clear_mark(&xas, PAGECACHE_TAG_TOWRITE);
		xas_unlock_irqrestore(&xas, flags);
	} else {
		was = page_flag_test_set(&folio->page, PG_writeback);
	}
	if (!was) {
		mod_node_page_state(page_pgdat(&folio->page), NR_WRITEBACK, nr);
		mod_zone_page_state(page_zone(&folio->page), NR_ZONE_WRITE_PENDING, nr);
	}
	folio_memcg_move_unlock(folio);
	return was;
}

// From I/O completion, possibly in an interrupt.
bool folio_end_writeback_accounting(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);
	long nr = (long)folio_nr_pages(folio);
	bool was;

	folio_memcg_move_lock(folio);
	if (mapping && mapping_use_writeback_tags(mapping)) {
		struct inode *inode = mapping->host;
		struct backing_dev_info *bdi = inode_to_bdi(inode);
		unsigned long flags;

		xa_lock_irqsave(&mapping->i_pages, flags);
		was = page_flag_test_clear(&folio->page, PG_writeback);
		if (was) {
			__xa_clear_mark(&mapping->i_pages, folio->page.index, PAGECACHE_TAG_WRITEBACK);
			struct bdi_writeback *wb = bdi_cap_writeback_acct(bdi) ? mapping_wb(mapping) : nullptr;
			if (wb) {
				__wb_stat_mod(wb, WB_WRITEBACK, -nr);
				wb_add_written(wb, nr);
				if (!xa_marked(&mapping->i_pages, PAGECACHE_TAG_WRITEBACK)) {
					atomic_dec(&wb->writeback_inodes);
					if (test_bit(WB_registered, &wb->state))
						queue_delayed_work(bdi_wq, &wb->bw_dwork, 20);
				}
			}
		}
		if (inode && !xa_marked(&mapping->i_pages, PAGECACHE_TAG_WRITEBACK))
			sb_del_writeback_inode(inode->i_super, inode);
		xa_unlock_irqrestore(&mapping->i_pages, flags);
	} else {
		was = page_flag_test_clear(&folio->page, PG_writeback);
	}
	if (was) {
		mod_node_page_state(page_pgdat(&folio->page), NR_WRITEBACK, -nr);
		mod_zone_page_state(page_zone(&folio->page), NR_ZONE_WRITE_PENDING, -nr);
		mod_node_page_state(page_pgdat(&folio->page), NR_WRITTEN, nr);
	}
	folio_memcg_move_unlock(folio);
	return was;
}

void folio_wait_writeback(struct folio *folio)
{
	while (page_flag_test(&folio->page, PG_writeback))
		folio_wait_bit(folio, PG_writeback);
}

int folio_wait_writeback_killable(struct folio *folio)
{
	while (page_flag_test(&folio->page, PG_writeback)) {
		if (folio_wait_bit_killable(folio, PG_writeback))
			return -EINTR;
	}
	return 0;
}

void folio_wait_stable(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);

	if (mapping && (mapping->flags & (1UL << AS_STABLE_WRITES)))
		folio_wait_writeback(folio);
}

bool set_page_dirty_lock(struct page *page)
{
	struct folio *folio = page_folio(page);

	folio_lock(folio);
	bool ret = set_page_dirty(page);
	folio_unlock(folio);
	return ret;
}

/* ---- Writing a mapping's dirty folios ------------------------------------ */

// A writepage operation answers as a write_cache_pages callback does.
static_assert(WRITEPAGE_KEEP_ACTIVE == AOP_WRITEPAGE_ACTIVATE);

// Slots tagged between pauses of the index lock.
#define WRITEBACK_TAG_BATCH 4096

void tag_pages_for_writeback(struct address_space *mapping, unsigned long start, unsigned long end)
{
	XA_STATE(xas, &mapping->i_pages, start);
	unsigned int tagged = 0;
	void *entry;

	xas_lock_irq(&xas);
	xas_for_each_marked(&xas, entry, end, PAGECACHE_TAG_DIRTY) {
		xas_set_mark(&xas, PAGECACHE_TAG_TOWRITE);
		if (++tagged % WRITEBACK_TAG_BATCH)
			continue;
		// Let interrupts and other tasks in on a long walk.
		xas_pause(&xas);
		xas_unlock_irq(&xas);
		cond_resched();
		xas_lock_irq(&xas);
	}
	xas_unlock_irq(&xas);
}

int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc, writepage_t writepage,
		      void *data)
{
	bool cyclic = wbc->flags & WBC_CYCLIC;
	bool integrity = wbc->sync_mode == WB_SYNC_ALL;
	bool range_whole = false;
	unsigned long index, end;
	int ret = 0;
	bool done = false;

	if (cyclic) {
		index = mapping->writeback_index;
		end = ~0UL;
	} else {
		index = (unsigned long)(wbc->range_start >> PAGE_SHIFT);
		end = (unsigned long)(wbc->range_end >> PAGE_SHIFT);
		range_whole = wbc->range_start == 0 && wbc->range_end == LLONG_MAX;
	}
	xa_mark_t tag;
	if (integrity || (wbc->flags & WBC_TAG_FIRST)) {
		tag_pages_for_writeback(mapping, index, end);
		tag = PAGECACHE_TAG_TOWRITE;
	} else {
		tag = PAGECACHE_TAG_DIRTY;
	}

	struct folio_batch fbatch;
	folio_batch_init(&fbatch);
	unsigned long done_index = index;
	while (!done && index <= end) {
		unsigned int nr_folios = filemap_get_folios_tag(mapping, &index, end, tag, &fbatch);
		if (!nr_folios)
			break;
		for (unsigned int i = 0; i < nr_folios; i++) {
			struct folio *folio = fbatch.entries[i];
			unsigned long nr = folio_nr_pages(folio);

			done_index = folio->page.index;
			folio_lock(folio);
			// Truncated, or cleaned by someone else, since the lookup.
			if (folio->page.mapping != mapping || !page_flag_test(&folio->page, PG_dirty)) {
				folio_unlock(folio);
				continue;
			}
			if (page_flag_test(&folio->page, PG_writeback)) {
				if (!integrity) {
					folio_unlock(folio);
					continue;
				}
				folio_wait_writeback(folio);
				// The folio lock keeps write-back from starting again.
				WARN_ON_ONCE(page_flag_test(&folio->page, PG_writeback));
			}
			if (!folio_clear_dirty_for_io(folio)) {
				folio_unlock(folio);
				continue;
			}
			int err = writepage(folio, wbc, data);
			if (err == WRITEPAGE_KEEP_ACTIVE) {
				folio_unlock(folio);
				err = 0;
			}
			if (err) {
				if (!integrity) {
					// Past the failing folio, so that one bad block
					// does not stall the rest of the file.
					ret = err;
					done_index = folio->page.index + nr;
					done = true;
					break;
				}
				// Integrity goes on and reports the first error.
				if (!ret)
					ret = err;
			}
			wbc->nr_to_write -= (long)nr;
			if (wbc->nr_to_write <= 0 && !integrity) {
				done = true;
				break;
			}
		}
		folio_batch_release(&fbatch);
		cond_resched();
	}
	// Reached the end: start from the beginning next time.
	if (cyclic && !done)
		done_index = 0;
	if (cyclic || (range_whole && wbc->nr_to_write > 0))
		mapping->writeback_index = done_index;
	return ret;
}

int writepage_adapter(struct folio *folio, struct writeback_control *wbc, void *data)
{
	struct address_space *mapping = (struct address_space *)data;
	int ret = mapping->a_ops->writepage(&folio->page, wbc);

	if (ret && ret != WRITEPAGE_KEEP_ACTIVE) {
		errseq_set(&mapping->wb_err, ret);
		if (mapping->host)
			errseq_set(&mapping->host->i_super->s_wb_err, ret);
		set_bit(ret == -ENOSPC ? AS_ENOSPC : AS_EIO, &mapping->flags);
	}
	return ret;
}

int write_mapping_pages(struct address_space *mapping, struct writeback_control *wbc)
{
	int ret;

	if (wbc->nr_to_write <= 0)
		return 0;
	struct bdi_writeback *wb = wbc->wb ? wbc->wb : &inode_to_bdi(mapping->host)->wb;
	// An idle period is not a period of zero bandwidth.
	if (time_after(jiffies, wb->bw_time_stamp + HZ) && !atomic_read(&wb->writeback_inodes)) {
		wb->bw_time_stamp = jiffies;
		wb->dirtied_stamp = (unsigned long)wb_stat(wb, WB_DIRTIED);
		wb->written_stamp = (unsigned long)wb_stat(wb, WB_WRITTEN);
	}
	for (;;) {
		const struct address_space_operations *ops = mapping->a_ops;
		if (ops && ops->writepages)
			ret = ops->writepages(mapping, wbc);
		else if (ops && ops->writepage) {
			// One plug over the walk lets the block layer merge adjacent writes.
			struct blk_plug plug;

			blk_start_plug(&plug);
			ret = write_cache_pages(mapping, wbc, writepage_adapter, mapping);
			blk_finish_plug(&plug);
		} else
			ret = 0;
		if (ret != -ENOMEM || wbc->sync_mode != WB_SYNC_ALL)
			break;
		reclaim_throttle_node(NODE_DATA(0), RECLAIM_THROTTLE_WRITEBACK);
	}
	if (time_after(jiffies, wb->bw_time_stamp + BANDWIDTH_INTERVAL))
		wb_refresh_bandwidth(wb);
	return ret;
}
