// Read/write statistics of block-cgroup policies: five counters each with
// an atomic auxiliary counter, printed per device with a total.
#include <zelvo/blk-cgroup.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seq_file.h>

// Counts I/O two ways at once: by direction (read, write, discard) and by whether it is
// synchronous. An add raises plain counters; reading sums a plain counter and its atomic partner
// into a sample, which is then printed under the device name or totalled over a cgroup subtree.
// Offsets locate a record inside policy data or a group, so the same helpers serve records in
// different places. The names must keep the order of the BLKG_RWSTAT_ indices, because printing
// indexes both arrays alike.
static const char *const blkg_rwstat_names[BLKG_RWSTAT_NR] = {"Read", "Write", "Sync", "Async", "Discard"};

int blkg_rwstat_init(struct blkg_rwstat *rwstat, gfp_t gfp)
{
	(void)gfp;
	for (int i = 0; i < BLKG_RWSTAT_NR; i++) {
		rwstat->cnt[i] = 0;
		atomic64_set(&rwstat->aux_cnt[i], 0);
	}
	return 0;
}

// The counters live in the record: nothing to give back.
void blkg_rwstat_exit(struct blkg_rwstat *rwstat) { (void)rwstat; }

void blkg_rwstat_read(struct blkg_rwstat *rwstat, struct blkg_rwstat_sample *result)
{
	for (int i = 0; i < BLKG_RWSTAT_NR; i++)
		result->cnt[i] = READ_ONCE(rwstat->cnt[i]) + (u64)atomic64_read(&rwstat->aux_cnt[i]);
}

void blkg_rwstat_add(struct blkg_rwstat *rwstat, u32 opf, u64 val)
{
	// One call raises two counters: a 4096-byte write with BIO_SYNC adds 4096 to Write and 4096 to
	// Sync. The additions are plain, so callers must not add to one record concurrently.
	int op = (int)(opf & BIO_OP_MASK);

	if (op == BIO_OP_DISCARD)
		rwstat->cnt[BLKG_RWSTAT_DISCARD] += val;
	else if (op & 1)
		rwstat->cnt[BLKG_RWSTAT_WRITE] += val;
	else
		rwstat->cnt[BLKG_RWSTAT_READ] += val;
	// Reads always wait for their data: they count as synchronous.
	if (!(op & 1) || (opf & (BIO_SYNC | BIO_FUA | BIO_PREFLUSH)))
		rwstat->cnt[BLKG_RWSTAT_SYNC] += val;
	else
		rwstat->cnt[BLKG_RWSTAT_ASYNC] += val;
}

u64 __blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, const struct blkg_rwstat_sample *rwstat)
{
	const char *dname = blkg_dev_name(pd->blkg);
	u64 v;

	// Without a device name no line appears, and the group adds 0 to the caller's total.
	if (!dname)
		return 0;
	for (int i = 0; i < BLKG_RWSTAT_NR; i++)
		seq_printf(sf, "%s %s %llu\n", dname, blkg_rwstat_names[i], (unsigned long long)rwstat->cnt[i]);
	// Sync and async split the same I/O again: not added.
	v = rwstat->cnt[BLKG_RWSTAT_READ] + rwstat->cnt[BLKG_RWSTAT_WRITE] + rwstat->cnt[BLKG_RWSTAT_DISCARD];
	seq_printf(sf, "%s Total %llu\n", dname, (unsigned long long)v);
	return v;
}

u64 blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct blkg_rwstat_sample rwstat = {};

	blkg_rwstat_read((struct blkg_rwstat *)((char *)pd + off), &rwstat);
	return __blkg_prfill_rwstat(sf, pd, &rwstat);
}

void blkg_rwstat_recursive_sum(struct blkcg_gq *blkg, struct blkcg_policy *pol, int off,
			       struct blkg_rwstat_sample *sum)
{
	struct cgroup_subsys_state *pos_css = nullptr;

	*sum = {};
	rcu_read_lock();
	while ((pos_css = css_next_descendant_pre(pos_css, &blkg->blkcg->css))) {
		struct blkcg_gq *pos_blkg = blkg_lookup(css_to_blkcg(pos_css), blkg->q);
		struct blkg_rwstat *rwstat;

		if (!pos_blkg || !pos_blkg->online)
			continue;
		// With a policy, off counts from its per-group data; without one, from the group itself.
		if (pol) {
			struct blkg_policy_data *pd = blkg_to_pd(pos_blkg, pol);
			if (!pd)
				continue;
			rwstat = (struct blkg_rwstat *)((char *)pd + off);
		} else {
			rwstat = (struct blkg_rwstat *)((char *)pos_blkg + off);
		}
		for (int i = 0; i < BLKG_RWSTAT_NR; i++)
			sum->cnt[i] += READ_ONCE(rwstat->cnt[i]) + (u64)atomic64_read(&rwstat->aux_cnt[i]);
	}
	rcu_read_unlock();
}
