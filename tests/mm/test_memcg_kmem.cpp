// Kernel memory charged to memory cgroups through object cgroups: pages
// allocated with __GFP_ACCOUNT, byte charges served from the per-CPU stock,
// re-parenting at offline, who pays (kernel threads, the override), and
// the "nokmem" boot switch, last because it stays set.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/kmm.h"
#include "support/ktask.h"
#include "memcg_test.h"
#include <zelvo/cgroup.h>
#include <zelvo/memcontrol.h>
#include <zelvo/proc_fs.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/kernfs.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/seq_file.h>
#include <zelvo/mm.h>
#include <zelvo/gfp.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>


namespace {


// Pages a cgroup holds beyond what the page stock keeps pre-charged for it.
unsigned long used_pages(struct mem_cgroup *m)
{
	unsigned long stocked = memcg_stock.cached == m ? memcg_stock.nr_pages : 0;
	return page_counter_read(&m->memory) - stocked;
}

class memcg_kmem_test : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		memcg_test_boot_once(false);
	}
	std::vector<std::string> made;
	struct mem_cgroup *make(const std::string &path) { return memcg_test_make(path, made); }
	void SetUp() override { memcg_drain_local_stock(); }
	void TearDown() override
	{
		memcg_test_remove(made);
	}
	// Runs body as a user-like process (an address space of its own) inside the cgroup.
	void inside(const std::string &path, const std::function<void()> &body)
	{
		EXPECT_TRUE(ktest_as_process([&] {
			struct mm_struct *mm = mm_struct_alloc();
			ASSERT_NE(mm, nullptr);
			mm->owner = current;
			current->mm = mm;
			// The test's process is a kernel thread underneath: for this body it is a user task.
			unsigned int kthread = current->flags & TASKF_KTHREAD;
			current->flags &= ~TASKF_KTHREAD;
			ASSERT_GT(cg_write(path + "/cgroup.procs", "0"), 0);
			body();
			current->flags |= kthread;
			ASSERT_GT(cg_write("/cgroup.procs", "0"), 0);
			current->mm = nullptr;
			mmput(mm);
		}));
	}
};

TEST_F(memcg_kmem_test, accounted_pages_are_charged_while_allocated)
{
	struct mem_cgroup *m = make("/pages");
	ASSERT_NE(m, nullptr);
	ASSERT_TRUE(memcg_kmem_online());
	ASSERT_NE(m->objcg, nullptr);
	EXPECT_EQ(m->kmem_id, m->id);
	inside("/pages", [&] {
		struct page *page = alloc_pages(GFP_KERNEL | __GFP_ACCOUNT, 2);
		ASSERT_NE(page, nullptr);
		EXPECT_EQ(page->charge, (unsigned long)m->objcg | MEMCG_DATA_KMEM);
		EXPECT_EQ(used_pages(m), 4UL);
		memcg_flush_stats_now();
		EXPECT_EQ(memcg_page_state(m, MEMCG_KMEM), 4UL);
		EXPECT_EQ(memcg_from_slab_obj(page_address(page)), m);
		__free_pages(page, 2);
		EXPECT_EQ(used_pages(m), 0UL);
		memcg_flush_stats_now();
		EXPECT_EQ(memcg_page_state(m, MEMCG_KMEM), 0UL);

		// Unaccounted requests, and accounted ones over the limit.
		page = alloc_pages(GFP_KERNEL, 0);
		EXPECT_EQ(page->charge, 0UL);
		__free_pages(page, 0);
		memcg_drain_local_stock();
		ASSERT_EQ(page_counter_set_max(&m->memory, 1), 0);
		EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_ACCOUNT | __GFP_NORETRY, 1), nullptr);
		EXPECT_EQ(page_counter_read(&m->memory), 0UL);
		ASSERT_EQ(page_counter_set_max(&m->memory, PAGE_COUNTER_MAX), 0);

		// Slab objects of accounted classes name their cgroup too.
		void *obj = kmalloc(100, GFP_KERNEL | __GFP_ACCOUNT);
		ASSERT_NE(obj, nullptr);
		EXPECT_EQ(memcg_from_slab_obj(obj), m);
		kfree(obj);
	});
}

// A statistic of a kernel object goes to the cgroup it is charged to, and
// to the node in any case.
TEST_F(memcg_kmem_test, object_statistics_follow_the_objects_cgroup)
{
	struct mem_cgroup *m = make("/objstat");
	ASSERT_NE(m, nullptr);
	inside("/objstat", [&] {
		void *charged = kmalloc(100, GFP_KERNEL | __GFP_ACCOUNT), *plain = kmalloc(100, GFP_KERNEL);
		struct page *pages = alloc_pages(GFP_KERNEL | __GFP_ACCOUNT, 1);
		ASSERT_TRUE(charged && plain && pages);
		struct pglist_data *node = page_pgdat(virt_to_page(charged));
		long node_before = node_page_state(node, NR_KERNEL_STACK_KB);
		memcg_flush_stats_now();
		unsigned long cg_before = memcg_page_state(m, NR_KERNEL_STACK_KB);
		const struct {
			void *obj;
			unsigned long to_cgroup;
		} cases[] = {{charged, 8}, {plain, 0}, {page_address(pages), 8}};
		for (auto &c : cases) {
			kmem_obj_mod_lruvec_state(c.obj, NR_KERNEL_STACK_KB, 8);
			memcg_flush_stats_now();
			EXPECT_EQ(memcg_page_state(m, NR_KERNEL_STACK_KB), cg_before + c.to_cgroup);
			EXPECT_EQ(node_page_state(node, NR_KERNEL_STACK_KB), node_before + 8);
			kmem_obj_mod_lruvec_state(c.obj, NR_KERNEL_STACK_KB, -8);
			memcg_flush_stats_now();
			EXPECT_EQ(memcg_page_state(m, NR_KERNEL_STACK_KB), cg_before);
		}
		kfree(charged);
		kfree(plain);
		__free_pages(pages, 1);
	});
}

TEST_F(memcg_kmem_test, byte_charges_go_through_the_stock)
{
	struct mem_cgroup *m = make("/bytes");
	ASSERT_NE(m, nullptr);
	struct obj_cgroup *objcg = m->objcg;
	ASSERT_EQ(objcg_charge_bytes(objcg, GFP_KERNEL, 100), 0);
	EXPECT_EQ(used_pages(m), 1UL);
	EXPECT_EQ(memcg_stock.cached_objcg, objcg);
	EXPECT_EQ(memcg_stock.nr_bytes, 3996u);
	unsigned long counter = page_counter_read(&m->memory);
	unsigned int pages_stocked = memcg_stock.nr_pages;
	for (int i = 0; i < 39; i++)
		ASSERT_EQ(objcg_charge_bytes(objcg, GFP_KERNEL, 100), 0);
	EXPECT_EQ(page_counter_read(&m->memory), counter);
	EXPECT_EQ(memcg_stock.nr_pages, pages_stocked) << "no counter touched";
	EXPECT_EQ(memcg_stock.nr_bytes, 96u);
	// 96 bytes left cannot serve 100: another page.
	ASSERT_EQ(objcg_charge_bytes(objcg, GFP_KERNEL, 100), 0);
	EXPECT_EQ(used_pages(m), 2UL);
	EXPECT_EQ(memcg_stock.nr_bytes, 4092u);

	// Bytes given back for another object cgroup drain this one first: its
	// whole pages leave, the rest below a page stays with it.
	struct mem_cgroup *other = make("/bytes2");
	ASSERT_NE(other, nullptr);
	objcg_uncharge_bytes(other->objcg, 0);
	EXPECT_EQ(memcg_stock.cached_objcg, other->objcg);
	EXPECT_EQ(atomic_read(&objcg->nr_charged_bytes), 4092);
	EXPECT_EQ(used_pages(m), 2UL);
	// The rest comes back into the stock with the object cgroup.
	objcg_uncharge_bytes(objcg, 41 * 100);
	EXPECT_EQ(atomic_read(&objcg->nr_charged_bytes), 0);
	memcg_drain_local_stock();
	EXPECT_EQ(page_counter_read(&m->memory), 0UL);
}

TEST_F(memcg_kmem_test, slab_statistics_reach_the_cgroup_in_chunks)
{
	struct mem_cgroup *m = make("/slabstat");
	ASSERT_NE(m, nullptr);
	struct pglist_data *node = NODE_DATA(0);
	objcg_mod_slab_state(m->objcg, node, NR_SLAB_UNRECLAIMABLE_B, 3000);
	objcg_mod_slab_state(m->objcg, node, NR_SLAB_UNRECLAIMABLE_B, 1000);
	memcg_flush_stats_now();
	EXPECT_EQ(memcg_page_state(m, NR_SLAB_UNRECLAIMABLE_B), 0UL) << "4000 bytes wait in the stock";
	objcg_mod_slab_state(m->objcg, node, NR_SLAB_UNRECLAIMABLE_B, 200);
	memcg_flush_stats_now();
	EXPECT_EQ(memcg_page_state(m, NR_SLAB_UNRECLAIMABLE_B), 4200UL);
	objcg_mod_slab_state(m->objcg, node, NR_SLAB_RECLAIMABLE_B, 64);
	memcg_drain_local_stock();
	memcg_flush_stats_now();
	EXPECT_EQ(memcg_page_state(m, NR_SLAB_RECLAIMABLE_B), 64UL) << "draining applies the rest";
	objcg_mod_slab_state(m->objcg, node, NR_SLAB_UNRECLAIMABLE_B, -4200);
	objcg_mod_slab_state(m->objcg, node, NR_SLAB_RECLAIMABLE_B, -64);
	memcg_drain_local_stock();
}

TEST_F(memcg_kmem_test, after_offline_objects_uncharge_from_the_parent)
{
	struct mem_cgroup *p = make("/rp");
	ASSERT_NE(p, nullptr);
	ASSERT_GT(cg_write("/rp/cgroup.subtree_control", "+memory"), 0);
	struct mem_cgroup *c = make("/rp/c");
	ASSERT_NE(c, nullptr);
	struct obj_cgroup *objcg = c->objcg;
	obj_cgroup_get(objcg);
	ASSERT_EQ(objcg_charge_bytes(objcg, GFP_KERNEL, 2 * PAGE_SIZE), 0);
	memcg_drain_local_stock();
	EXPECT_EQ(page_counter_read(&p->memory), 2UL);

	ASSERT_EQ(init_rmdir("/cg/rp/c"), 0);
	made.pop_back();
	for (int i = 0; i < 3; i++) {
		ktest_run_tasks();
		ktest_vfs_settle();
	}
	EXPECT_EQ(READ_ONCE(objcg->memcg), p) << "the object cgroup now names the parent";
	EXPECT_TRUE(percpu_ref_is_dying(&objcg->refcnt));
	EXPECT_FALSE(list_empty(&p->objcg_list));
	objcg_uncharge_bytes(objcg, 2 * PAGE_SIZE);
	memcg_drain_local_stock();
	EXPECT_EQ(page_counter_read(&p->memory), 0UL);
	// Its last reference gone, it leaves the parent's list.
	obj_cgroup_put(objcg);
	EXPECT_TRUE(list_empty(&p->objcg_list));
	ktest_run_tasks();
}

TEST_F(memcg_kmem_test, kernel_threads_pay_only_through_the_override)
{
	struct mem_cgroup *m = make("/who");
	ASSERT_NE(m, nullptr);
	bool kthread_charged = true, overridden = false;
	struct task_struct *t = ktest_task_create("kworker-like", [&] {
		struct obj_cgroup *objcg = obj_cgroup_of_current();
		kthread_charged = objcg != nullptr;
		if (objcg)
			obj_cgroup_put(objcg);
		struct mem_cgroup *old = set_active_memcg(m);
		objcg = obj_cgroup_of_current();
		overridden = objcg == m->objcg;
		if (objcg)
			obj_cgroup_put(objcg);
		set_active_memcg(old);
	});
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	EXPECT_FALSE(kthread_charged);
	EXPECT_TRUE(overridden);
	// The root pays for nobody.
	inside("/", [&] { EXPECT_EQ(obj_cgroup_of_current(), nullptr); });
}

// Last: the switch cannot be turned off again.
TEST_F(memcg_kmem_test, zz_with_nokmem_no_object_cgroups_exist)
{
	char options[] = "nokmem";
	memcg_parse_boot_options(options);
	EXPECT_TRUE(memcg_kmem_switched_off());
	struct mem_cgroup *m = make("/nokmem");
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->objcg, nullptr);
	EXPECT_EQ(m->kmem_id, -1);
	inside("/nokmem", [&] {
		EXPECT_EQ(obj_cgroup_of_current(), nullptr);
		struct page *page = alloc_pages(GFP_KERNEL | __GFP_ACCOUNT, 0);
		ASSERT_NE(page, nullptr);
		EXPECT_EQ(page->charge, 0UL);
		__free_pages(page, 0);
	});
	EXPECT_EQ(page_counter_read(&m->memory), 0UL);
}

} // namespace
