/*
 * The index shrinker: under memory pressure, old clean subtrees of the
 * tree node caches of all mounted file systems are dropped (they are
 * loaded again from flash when needed), oldest first and the file systems
 * in turn; with nothing clean anywhere, one file system is asked for a
 * background commit, which makes its dirty znodes clean. It never waits
 * for a lock of a file system: a busy one only counts as contention.
 */
#include <zelvo/sched.h>
#include <zelvo/shrinker.h>
#include <zelvo/timekeeping.h>

#include "misc.h"

LIST_HEAD(ubifs_infos);
DEFINE_SPINLOCK(ubifs_infos_lock);
unsigned int shrinker_run_no;

/* Frees clean subtrees at least age seconds old, up to nr znodes; both mutexes held. */
static long tnc_shrink_one(struct ubifs_info *c, long nr, int age, int *contention)
{
	time64_t now = ktime_get_seconds();
	struct znode *znode, *zprev = nullptr;
	long total = 0;

	if (!c->zroot.znode || atomic_long_read(&c->clean_zn_cnt) == 0)
		return 0;
	/* Level order: a large old subtree goes whole before its members are visited. */
	znode = ubifs_tnc_next_by_level(c, c->zroot.znode, nullptr);
	while (znode && total < nr && atomic_long_read(&c->clean_zn_cnt) > 0) {
		time64_t znode_age = now > znode->time ? now - znode->time : znode->time - now;

		if (znode->cnext) {
			/* The commit counts it clean only when it ends. */
			*contention = 1;
		} else if (!ubifs_zn_dirty(znode) && znode_age >= age) {
			if (znode->parent)
				znode->parent->zbranch[znode->iip].znode = nullptr;
			else
				c->zroot.znode = nullptr;
			long freed = ubifs_tnc_free_subtree(c, znode);
			atomic_long_sub(freed, &ubifs_clean_zn_cnt);
			atomic_long_sub(freed, &c->clean_zn_cnt);
			total += freed;
			znode = zprev;
		}
		if (!c->zroot.znode)
			break;
		zprev = znode;
		znode = ubifs_tnc_next_by_level(c, c->zroot.znode, znode);
		cond_resched();
	}
	return total;
}

/* One pass over the mounted file systems; the znodes freed. */
static long tnc_shrink_all(long nr, int age, int *contention)
{
	unsigned int run_no;
	long freed = 0;

	spin_lock(&ubifs_infos_lock);
	do {
		run_no = ++shrinker_run_no;
	} while (run_no == 0);
	struct list_head *p = ubifs_infos.next;
	while (p != &ubifs_infos) {
		struct ubifs_info *c = list_entry(p, struct ubifs_info, infos_list);

		/* Visited ones went to the tail: the pass is over. */
		if (c->shrinker_run_no == run_no)
			break;
		if (!mutex_trylock(&c->umount_mutex)) {
			*contention = 1;
			p = p->next;
			continue;
		}
		if (!mutex_trylock(&c->tnc_mutex)) {
			mutex_unlock(&c->umount_mutex);
			*contention = 1;
			p = p->next;
			continue;
		}
		spin_unlock(&ubifs_infos_lock);
		c->shrinker_run_no = run_no;
		freed += tnc_shrink_one(c, nr - freed, age, contention);
		mutex_unlock(&c->tnc_mutex);
		spin_lock(&ubifs_infos_lock);
		p = p->next;
		list_move_tail(&c->infos_list, &ubifs_infos);
		mutex_unlock(&c->umount_mutex);
		if (freed >= nr)
			break;
	}
	spin_unlock(&ubifs_infos_lock);
	return freed;
}

/* Asks a resting file system with dirty znodes for a background commit; the stop value if one is coming. */
static long tnc_request_commit(void)
{
	spin_lock(&ubifs_infos_lock);
	for (int pass = 0; pass < 2; pass++) {
		struct ubifs_info *c;

		list_for_each_entry(c, &ubifs_infos, infos_list) {
			if (!mutex_trylock(&c->umount_mutex))
				continue;
			if (!atomic_long_read(&c->dirty_zn_cnt) || c->cmt_state == COMMIT_BROKEN || c->ro_mount ||
			    c->ro_error) {
				mutex_unlock(&c->umount_mutex);
				continue;
			}
			if (c->cmt_state != COMMIT_RESTING) {
				mutex_unlock(&c->umount_mutex);
				spin_unlock(&ubifs_infos_lock);
				return SHRINK_RESULT_STOP;
			}
			if (pass == 1) {
				list_move_tail(&c->infos_list, &ubifs_infos);
				spin_unlock(&ubifs_infos_lock);
				ubifs_request_bg_commit(c);
				mutex_unlock(&c->umount_mutex);
				return SHRINK_RESULT_STOP;
			}
			mutex_unlock(&c->umount_mutex);
		}
	}
	spin_unlock(&ubifs_infos_lock);
	return 0;
}

long ubifs_tnc_shrink_scan(struct shrinker *, struct shrink_control *sc)
{
	long nr = (long)sc->to_scan, freed;
	int contention = 0;

	if (!atomic_long_read(&ubifs_clean_zn_cnt))
		return tnc_request_commit();
	freed = tnc_shrink_all(nr, ZNODE_AGE_OLD, &contention);
	if (freed >= nr)
		return freed;
	freed += tnc_shrink_all(nr - freed, ZNODE_AGE_YOUNG, &contention);
	if (freed >= nr)
		return freed;
	freed += tnc_shrink_all(nr - freed, 0, &contention);
	if (!freed && contention)
		return SHRINK_RESULT_STOP;
	return freed;
}

long ubifs_tnc_shrink_count(struct shrinker *, struct shrink_control *)
{
	long clean = atomic_long_read(&ubifs_clean_zn_cnt);

	/* The commit end may leave the count low for a moment, even negative. */
	return clean >= 0 ? clean : 1;
}

struct shrinker ubifs_shrinker_info = {
	.count_objects = ubifs_tnc_shrink_count,
	.scan_objects = ubifs_tnc_shrink_scan,
	.batch = 0,
	.seeks = DEFAULT_SEEKS,
	.flags = 0,
	.list = {},
	.id = 0,
	.nr_deferred = nullptr,
};
