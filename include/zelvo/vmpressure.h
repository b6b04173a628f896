/*
 * Memory pressure levels (mm/vmpressure.cpp): reclaim reports how many
 * pages it scanned and reclaimed for a memory cgroup; the ratio becomes a
 * level (low, medium, critical) that wakes the eventfds registered through
 * a version-1 cgroup.event_control write, and tells the socket layer of a
 * cgroup under pressure to back off.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/workqueue.h>

struct mem_cgroup;
struct eventfd_ctx;

/* Embedded in each memory cgroup. */
struct memcg_pressure {
	/* The cgroup alone (socket pressure). */
	unsigned long scanned;
	unsigned long reclaimed;
	/* Reclaim of the subtree reported for this cgroup (listeners). */
	unsigned long tree_scanned;
	unsigned long tree_reclaimed;
	/* Guards the four counts; reports come from any reclaiming context. */
	spinlock_t sr_lock;
	struct list_head events;
	struct mutex events_lock;
	/* Evaluates the tree window and delivers its level. */
	struct work_struct work;
};

enum memcg_pressure_levels {
	MEMCG_PRESSURE_LOW,
	MEMCG_PRESSURE_MEDIUM,
	MEMCG_PRESSURE_CRITICAL,
	MEMCG_PRESSURE_NR_LEVELS,
};

/* Pages scanned before a level is computed. */
#define MEMCG_PRESSURE_WIN 512UL

/* After a scan of memcg (tree: for the target of a reclaim pass and its subtree). */
void memcg_pressure_report(gfp_t gfp, struct mem_cgroup *memcg, bool tree, unsigned long scanned,
			   unsigned long reclaimed);
/* Reclaim went deeper; priority 3 or lower counts as critical. */
void memcg_pressure_priority(gfp_t gfp, struct mem_cgroup *memcg, int priority);
/* A listener "level[,mode]": 0, -EINVAL or -ENOMEM; removal of the first of an eventfd. */
int memcg_pressure_register(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
void memcg_pressure_unregister(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
/* At the cgroup record's allocation, and at its free (waits for a running evaluation). */
void memcg_pressure_init(struct memcg_pressure *vmpr);
void memcg_pressure_cleanup(struct memcg_pressure *vmpr);
