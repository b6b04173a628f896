// Memory pressure levels: reclaim's scanned and reclaimed counts per
// memory cgroup become a level once a window of pages was scanned. The
// subtree counts wake registered eventfds from a work item; a cgroup's own
// counts mark its sockets as under pressure for a second.
#include <zelvo/vmpressure.h>
#include <zelvo/memcontrol.h>
#include <zelvo/eventfd.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Percentages at which the medium and critical levels begin.
#define MEMCG_PRESSURE_MEDIUM_PCT 60
#define MEMCG_PRESSURE_CRITICAL_PCT 95
// Reclaim this deep scans with little hope: count it as critical.
#define MEMCG_PRESSURE_CRITICAL_PRIO 3

enum memcg_pressure_modes {
	MEMCG_PRESSURE_DEFAULT,
	MEMCG_PRESSURE_HIERARCHY,
	MEMCG_PRESSURE_LOCAL,
	MEMCG_PRESSURE_NR_MODES,
};

static const char *const pressure_level_names[] = {"low", "medium", "critical"};
static const char *const pressure_mode_names[] = {"default", "hierarchy", "local"};

struct memcg_pressure_event {
	struct eventfd_ctx *eventfd;
	enum memcg_pressure_levels level;
	enum memcg_pressure_modes mode;
	struct list_head node;
};

static struct memcg_pressure *memcg_to_pressure(struct mem_cgroup *memcg)
{
	if (!memcg)
		memcg = root_mem_cgroup;
	return &memcg->pressure;
}

static struct mem_cgroup *pressure_to_memcg(struct memcg_pressure *vmpr)
{
	return container_of(vmpr, struct mem_cgroup, pressure);
}

static struct memcg_pressure *pressure_parent(struct memcg_pressure *vmpr)
{
	struct mem_cgroup *parent = parent_mem_cgroup(pressure_to_memcg(vmpr));
	return parent ? &parent->pressure : nullptr;
}

static enum memcg_pressure_levels pressure_level_of(unsigned long pressure)
{
	if (pressure >= MEMCG_PRESSURE_CRITICAL_PCT)
		return MEMCG_PRESSURE_CRITICAL;
	if (pressure >= MEMCG_PRESSURE_MEDIUM_PCT)
		return MEMCG_PRESSURE_MEDIUM;
	return MEMCG_PRESSURE_LOW;
}

static enum memcg_pressure_levels pressure_calc_level(unsigned long scanned, unsigned long reclaimed)
{
	// Reclaim can free more than it scanned (slab pages): no pressure then.
	if (reclaimed >= scanned)
		return MEMCG_PRESSURE_LOW;
	unsigned long scale = scanned + reclaimed;
	unsigned long pressure = scale - (reclaimed * scale / scanned);
	pressure = pressure * 100 / scale;
	return pressure_level_of(pressure);
}

// Signals this cgroup's listeners; signalled says a lower cgroup already did.
static bool pressure_event(struct memcg_pressure *vmpr, enum memcg_pressure_levels level, bool ancestor,
			   bool signalled)
{
	struct memcg_pressure_event *ev;
	bool ret = false;

	mutex_lock(&vmpr->events_lock);
	list_for_each_entry(ev, &vmpr->events, node) {
		if (ancestor && ev->mode == MEMCG_PRESSURE_LOCAL)
			continue;
		if (signalled && ev->mode == MEMCG_PRESSURE_DEFAULT)
			continue;
		if (level < ev->level)
			continue;
		eventfd_signal(ev->eventfd, 1);
		ret = true;
	}
	mutex_unlock(&vmpr->events_lock);
	return ret;
}

static void pressure_work_fn(struct work_struct *work)
{
	struct memcg_pressure *vmpr = container_of(work, struct memcg_pressure, work);
	unsigned long scanned, reclaimed, flags;
	bool ancestor = false, signalled = false;

	spin_lock_irqsave(&vmpr->sr_lock, flags);
	// Several reports may queue the work: the first run takes the window.
	scanned = vmpr->tree_scanned;
	if (!scanned) {
		spin_unlock_irqrestore(&vmpr->sr_lock, flags);
		return;
	}
	reclaimed = vmpr->tree_reclaimed;
	vmpr->tree_scanned = 0;
	vmpr->tree_reclaimed = 0;
	spin_unlock_irqrestore(&vmpr->sr_lock, flags);

	enum memcg_pressure_levels level = pressure_calc_level(scanned, reclaimed);
	do {
		if (pressure_event(vmpr, level, ancestor, signalled))
			signalled = true;
		ancestor = true;
	} while ((vmpr = pressure_parent(vmpr)));
}

void memcg_pressure_report(gfp_t gfp, struct mem_cgroup *memcg, bool tree, unsigned long scanned,
			   unsigned long reclaimed)
{
	struct memcg_pressure *vmpr;
	unsigned long flags;

	if (mem_cgroup_disabled())
		return;
	// Version 1 has its own socket pressure: only listeners need reports there.
	if (!memcg_on_dfl() && !tree)
		return;
	// Only allocations that could have used what reclaim works on count.
	if (!(gfp & (__GFP_HIGHMEM | __GFP_MOVABLE | __GFP_IO | __GFP_FS)))
		return;
	if (!scanned)
		return;
	vmpr = memcg_to_pressure(memcg);
	if (tree) {
		spin_lock_irqsave(&vmpr->sr_lock, flags);
		scanned = vmpr->tree_scanned += scanned;
		vmpr->tree_reclaimed += reclaimed;
		spin_unlock_irqrestore(&vmpr->sr_lock, flags);
		if (scanned < MEMCG_PRESSURE_WIN)
			return;
		schedule_work(&vmpr->work);
		return;
	}
	if (!memcg || mem_cgroup_is_root(memcg))
		return;
	spin_lock_irqsave(&vmpr->sr_lock, flags);
	scanned = vmpr->scanned += scanned;
	reclaimed = vmpr->reclaimed += reclaimed;
	if (scanned < MEMCG_PRESSURE_WIN) {
		spin_unlock_irqrestore(&vmpr->sr_lock, flags);
		return;
	}
	vmpr->scanned = vmpr->reclaimed = 0;
	spin_unlock_irqrestore(&vmpr->sr_lock, flags);
	if (pressure_calc_level(scanned, reclaimed) > MEMCG_PRESSURE_LOW)
		WRITE_ONCE(memcg->socket_pressure, jiffies + HZ);
}

void memcg_pressure_priority(gfp_t gfp, struct mem_cgroup *memcg, int priority)
{
	if (priority > MEMCG_PRESSURE_CRITICAL_PRIO)
		return;
	// A full window with nothing reclaimed: the critical level.
	memcg_pressure_report(gfp, memcg, true, MEMCG_PRESSURE_WIN, 0);
}

static int pressure_match(const char *const *names, int n, const char *word)
{
	for (int i = 0; i < n; i++)
		if (!strcmp(names[i], word))
			return i;
	return -EINVAL;
}

// Longer than any valid "level,mode" text: the rest is never looked at.
#define MEMCG_PRESSURE_ARGS_MAX (sizeof("critical") - 1 + sizeof("hierarchy") - 1 + 2)

int memcg_pressure_register(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
	struct memcg_pressure *vmpr = memcg_to_pressure(memcg);
	struct memcg_pressure_event *ev;
	int level, mode = MEMCG_PRESSURE_DEFAULT;
	char *spec, *mode_word;

	spec = kstrndup(args, MEMCG_PRESSURE_ARGS_MAX, GFP_KERNEL);
	if (!spec)
		return -ENOMEM;
	mode_word = strchr(spec, ',');
	if (mode_word)
		*mode_word++ = '\0';
	level = pressure_match(pressure_level_names, MEMCG_PRESSURE_NR_LEVELS, spec);
	if (level >= 0 && mode_word)
		mode = pressure_match(pressure_mode_names, MEMCG_PRESSURE_NR_MODES, mode_word);
	kfree(spec);
	if (level < 0)
		return level;
	if (mode < 0)
		return mode;

	ev = (struct memcg_pressure_event *)kzalloc(sizeof(*ev), GFP_KERNEL);
	if (!ev)
		return -ENOMEM;
	ev->eventfd = eventfd;
	ev->level = (enum memcg_pressure_levels)level;
	ev->mode = (enum memcg_pressure_modes)mode;
	mutex_lock(&vmpr->events_lock);
	list_add(&ev->node, &vmpr->events);
	mutex_unlock(&vmpr->events_lock);
	return 0;
}

void memcg_pressure_unregister(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
	struct memcg_pressure *vmpr = memcg_to_pressure(memcg);
	struct memcg_pressure_event *ev;

	mutex_lock(&vmpr->events_lock);
	list_for_each_entry(ev, &vmpr->events, node) {
		if (ev->eventfd != eventfd)
			continue;
		list_del(&ev->node);
		kfree(ev);
		break;
	}
	mutex_unlock(&vmpr->events_lock);
}

void memcg_pressure_init(struct memcg_pressure *vmpr)
{
	spin_lock_init(&vmpr->sr_lock);
	mutex_init(&vmpr->events_lock);
	INIT_LIST_HEAD(&vmpr->events);
	INIT_WORK(&vmpr->work, pressure_work_fn);
}

void memcg_pressure_cleanup(struct memcg_pressure *vmpr)
{
	// The work reads the cgroup and its ancestors: let a queued run finish.
	flush_work(&vmpr->work);
}
