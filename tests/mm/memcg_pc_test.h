// The base of memory-cgroup tests over page-cache folios: the test file of
// ktest_pc_file, the cgroup core started with cgroup2 at /cg, cgroups made
// and removed by name, and clean cached folios charged to a cgroup.
#pragma once

#include <string>
#include <vector>

#include "support/kpagecache.h"
#include "support/ktask.h"
#include <zelvo/lru_gen.h>
#include <zelvo/seq_file.h>
#include <zelvo/vmstat.h>

#include "../../mm/internal.h"
#include "memcg_test.h"

inline struct pglist_data *node0() { return NODE_DATA(0); }

struct memcg_pc_file : ktest_pc_file {
	std::vector<std::string> made;

	static void SetUpTestSuite()
	{
		ktest_pc_file::SetUpTestSuite();
		static bool booted;
		if (booted)
			return;
		booted = true;
		ktest_process_boot();
		seq_file_init();
		pageset_init_boot();
		ASSERT_EQ(watermarks_init_boot(), 0);
		memcg_test_cgroup_boot(false);
		memcg_test_mount_v2();
	}
	void remove_made() { memcg_test_remove(made); }
	struct mem_cgroup *make(const std::string &name) { return memcg_test_make("/" + name, made); }
	// Clean cached folios at [first, first + n), charged to the cgroup.
	void fill_for(struct mem_cgroup *memcg, unsigned long first, unsigned long n)
	{
		struct mem_cgroup *old = set_active_memcg(memcg);
		for (unsigned long i = first; i < first + n; i++)
			cache(i);
		set_active_memcg(old);
		lru_drain_local();
		memcg_drain_local_stock();
	}
	static unsigned long cached_pages(struct mem_cgroup *memcg)
	{
		struct lruvec *v = memcg_lruvec(memcg, node0());
		unsigned long n = 0;
		for (int zid = 0; zid < MEMCG_LRU_ZONES; zid++)
			n += mem_cgroup_lru_zone_size(v, LRU_INACTIVE_FILE, zid) + mem_cgroup_lru_zone_size(v, LRU_ACTIVE_FILE, zid);
		return n;
	}
};
