// "drop_caches" in /proc/sys/vm: a write of 1 drops the clean page cache of
// every instance, 2 the reclaimable kernel objects, 3 both; 4 only stops
// the message each write logs.
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/shrinker.h>
#include <zelvo/swap.h>
#include <zelvo/sysctl.h>
#include <zelvo/vmstat.h>
#include <zelvo/sched.h>
#include <zelvo/printk.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/bug.h>

int sysctl_drop_caches;
static bool drop_caches_silenced;

void drop_pagecache_of_super(struct super_block *sb, void *unused)
{
	struct inode *inode, *toput = nullptr;

	(void)unused;
	list_for_each_entry(inode, &sb->s_inodes, i_sb_link) {
		if (inode->i_state_bits & (IST_NEW | IST_FREEING | IST_WILL_FREE))
			continue;
		// An empty one is still visited when the walk is to yield.
		if (!inode->i_map || (mapping_empty(inode->i_map) && !need_resched()))
			continue;
		// The current inode stays referenced so the walk can go on from it.
		inode_get_ref(inode);
		invalidate_mapping_pages(inode->i_map, 0, ~0UL);
		if (toput)
			iput(toput);
		toput = inode;
		cond_resched();
	}
	if (toput)
		iput(toput);
}

int drop_caches_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);

	if (ret || !write)
		return ret;
	if (sysctl_drop_caches & 1) {
		lru_drain_all_cpus();
		iterate_supers(drop_pagecache_of_super, nullptr);
		count_vm_event(DROP_PAGECACHE);
	}
	if (sysctl_drop_caches & 2) {
		drop_slab_caches();
		count_vm_event(DROP_SLAB);
	}
	if (!drop_caches_silenced) {
		pr_info("%s (%d): drop_caches: %d\n", current->command_name, current->pid, sysctl_drop_caches);
		if (sysctl_drop_caches & 4)
			drop_caches_silenced = true;
	}
	return 0;
}
