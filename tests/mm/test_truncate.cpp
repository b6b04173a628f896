// Truncation and invalidation of the page cache: partial edge folios,
// busy folios waited for by the slow pass, folios added while truncating,
// tmpfs swap entries left alone, size changes that write-protect a page
// gaining hole blocks, hole punching that keeps copy-on-write copies; the
// gentle and the strict invalidation with their failure counts and the
// launder operation; the error_remove_page helper; and drop_caches.
#include <vector>
#include <string>
#include <cstring>

#include "support/kpagewrite.h"
#include "support/klog.h"
#include <zelvo/mman.h>
#include <zelvo/pgtable.h>
#include <zelvo/vmstat.h>
#include <zelvo/sysctl.h>
#include <zelvo/sched.h>

void mmput(struct mm_struct *mm);
struct mm_struct *mm_struct_alloc(void);

// The base "vm" table's entry of that name.
static struct ctl_table *vm_entry(const char *name)
{
	for (struct ctl_table *t = vm_base_table; t->procname; t++)
		if (!strcmp(t->procname, name))
			return t;
	return nullptr;
}

struct truncate_test : ktest_pw_file {
	struct mm_struct *mm = nullptr;
	struct mm_struct *saved = nullptr;
	static constexpr unsigned long base = 0x30000000;
	// Address spaces of their own: the processes and their MMU contexts.
	static void SetUpTestSuite()
	{
		ktest_pc_file::SetUpTestSuite();
		ktest_process_boot();
	}
	void SetUp() override
	{
		ktest_pw_file::SetUp();
		saved = current->mm;
		mm = mm_struct_alloc();
		ASSERT_NE(mm, nullptr);
		// Faults map just the page asked for.
		fault_around_bytes_set(PAGE_SIZE);
	}
	void TearDown() override
	{
		fault_around_bytes_set(65536);
		mmput(mm);
		rcu_test_end_grace_period();
		ktest_pw_file::TearDown();
	}
	// Cached clean pages at the indices, out of the add batch.
	void cache_all(std::initializer_list<unsigned long> indices)
	{
		for (unsigned long i : indices)
			cache(i);
		lru_drain_local();
	}
	// mmap of the file at base and a fault on page (a write fault when write).
	void map_and_fault(unsigned long flags, unsigned long page, bool write)
	{
		unsigned long populate;
		// The space is current only while it is being changed: truncation
		// yields, and switching to a test space is not what is tested.
		current->mm = mm;
		down_write(&mm->mmap_lock);
		EXPECT_EQ(mm_do_mmap(&file, base, 8 * PAGE_SIZE, PROT_READ | PROT_WRITE, flags | MAP_FIXED, 0, 0,
				     &populate),
			  base);
		up_write(&mm->mmap_lock);
		current->mm = saved;
		fault(page, write);
	}
	void fault(unsigned long page, bool write)
	{
		current->mm = mm;
		down_read(&mm->mmap_lock);
		struct vm_area_struct *a = vma_lookup(mm, base + page * PAGE_SIZE);
		EXPECT_NE(a, nullptr);
		vm_fault_t r = a ? handle_mm_fault(a, base + page * PAGE_SIZE, write ? FF_WRITE : 0, nullptr) : 0;
		if (!(r & FR_RETRY))
			up_read(&mm->mmap_lock);
		current->mm = saved;
		EXPECT_FALSE(r & FR_ERROR);
	}
	pte_t pte(unsigned long page)
	{
		pte_t *p = pte_map_nolock(pmd_offset_of(mm, base + page * PAGE_SIZE), base + page * PAGE_SIZE, nullptr);
		return p ? *p : 0;
	}
};

/* ---- Truncation ------------------------------------------------------------ */

// Whole folios go; the edges keep what lies outside the range and have
// the rest zeroed.
TEST_F(truncate_test, ranges_remove_whole_folios_and_zero_the_edges)
{
	struct {
		loff_t lstart, lend;
		std::vector<unsigned long> remain;
		// The edge folio and its zeroed bytes [from, to).
		unsigned long edge;
		size_t from, to;
	} cases[] = {
		{ 100, 199, { 0, 1, 2, 3 }, 0, 100, 200 },
		{ 100, -1, { 0 }, 0, 100, PAGE_SIZE },
		{ 0, 4095, { 1, 2, 3 }, 1, 0, 0 },
		{ PAGE_SIZE, 3 * PAGE_SIZE + 99, { 0, 3 }, 3, 0, 100 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.lend);
		truncate_inode_pages(mapping, 0);
		cache_all({ 0, 1, 2, 3 });
		truncate_inode_pages_range(mapping, c.lstart, c.lend);
		EXPECT_EQ(present(), c.remain);
		struct folio *f = cached(c.edge);
		ASSERT_NE(f, nullptr);
		loff_t base_pos = (loff_t)c.edge << PAGE_SHIFT;
		size_t wrong = 0;
		for (size_t i = 0; i < PAGE_SIZE; i++) {
			unsigned char want = (i >= c.from && i < c.to) ? 0 : ktest_pc_byte(base_pos + (loff_t)i);
			wrong += byte_at(f, i) != want;
		}
		EXPECT_EQ(wrong, 0u);
	}
}

// A folio under write-back is skipped by the fast pass and removed once
// its write-back ends; folios added meanwhile, even before the waiting
// point, are gone too.
TEST_F(truncate_test, busy_folios_and_folios_added_while_truncating)
{
	ktest_sched_boot();
	cache_all({ 0, 1, 2, 3, 4 });
	struct folio *busy = cached(2);
	folio_lock(busy);
	ASSERT_FALSE(__folio_start_writeback(busy, false));
	folio_unlock(busy);
	struct task_struct *t = ktest_task_create("truncater", [&] { truncate_inode_pages(mapping, 0); });
	ktest_run_tasks();
	ASSERT_FALSE(ktest_task_done(t)) << "waits for the write-back";
	EXPECT_EQ(present(), (std::vector<unsigned long>{ 2 }));
	cache(1);
	cache(40);
	folio_end_writeback(busy);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	EXPECT_EQ(mapping->nrpages, 0u);
	EXPECT_TRUE(mapping_empty(mapping));
}

// tmpfs swap entries survive every routine; an ordinary mapping's shadow
// entries go with each.
TEST_F(truncate_test, value_entries_of_tmpfs_survive)
{
	void *entry = xa_mk_value(77);
	for (bool tmpfs : { true, false }) {
		mapping->a_ops = tmpfs ? &shmem_aops : &ktest_pw_aops;
		for (int routine = 0; routine < 4; routine++) {
			SCOPED_TRACE(testing::Message() << tmpfs << " " << routine);
			xa_store(&mapping->i_pages, 0, entry, GFP_KERNEL);
			switch (routine) {
			case 0: truncate_inode_pages(mapping, 0); break;
			case 1: invalidate_mapping_pages(mapping, 0, ~0UL); break;
			case 2: EXPECT_EQ(invalidate_inode_pages2(mapping), 0); break;
			case 3: truncate_inode_pages_final(mapping); break;
			}
			EXPECT_EQ(xa_load(&mapping->i_pages, 0), tmpfs ? entry : nullptr);
			xa_erase(&mapping->i_pages, 0);
			mapping->flags &= ~(1UL << AS_EXITING);
		}
	}
	mapping->a_ops = &ktest_pw_aops;
}

// Growing past a block that ends inside the page cached at the old end
// write-protects its mappings and keeps it dirty, so that the next write
// through them lets the file system allocate the new blocks; an old end
// on a page boundary leaves it alone.
TEST_F(truncate_test, growing_write_protects_a_page_gaining_hole_blocks)
{
	inode->i_block_bits = 10;
	map_and_fault(MAP_SHARED, 0, true);
	struct folio *f = cached(0);
	ASSERT_NE(f, nullptr);
	for (loff_t from : { (loff_t)PAGE_SIZE, (loff_t)1024, (loff_t)100 }) {
		SCOPED_TRACE(from);
		fault(0, true);
		ASSERT_TRUE(pte(0) & PTE_RW);
		inode->i_size = from;
		truncate_setsize(inode, 5000);
		EXPECT_EQ(inode->i_size, 5000);
		EXPECT_EQ(!!(pte(0) & PTE_RW), from == (loff_t)PAGE_SIZE);
		EXPECT_TRUE(flag(f, PG_dirty));
	}
	inode->i_block_bits = PAGE_SHIFT;
}

// Punching a hole keeps the private copies of its pages; truncating the
// size removes them.
TEST_F(truncate_test, hole_punching_keeps_copy_on_write_copies)
{
	map_and_fault(MAP_PRIVATE, 1, true);
	fault(2, false);
	pte_t copy = pte(1);
	ASSERT_TRUE(pte_present(copy));
	struct folio *file_folio = cached(1);
	ASSERT_NE(file_folio, nullptr);
	EXPECT_NE(pte_pfn(copy), folio_pfn(file_folio)) << "a private copy";
	truncate_pagecache_range(inode, 0, 4 * PAGE_SIZE - 1);
	EXPECT_EQ(pte(1), copy) << "the copy stays";
	EXPECT_FALSE(pte_present(pte(2))) << "the file page is unmapped";
	for (unsigned long i : present())
		EXPECT_GE(i, 4u) << "the hole's pages are gone (read-around cached others)";
	truncate_pagecache(inode, 0);
	EXPECT_FALSE(pte_present(pte(1))) << "truncating the size takes the copy too";
}

/* ---- Invalidation ----------------------------------------------------------- */

// Gentle invalidation drops only the clean unmapped folio and counts the
// two that stayed.
TEST_F(truncate_test, invalidation_drops_only_clean_unused_folios)
{
	cache_all({ 1, 2 });
	dirty(0);
	map_and_fault(MAP_SHARED, 1, false);
	lru_drain_local();
	unsigned long failed = 0;
	EXPECT_EQ(invalidate_unused_range(mapping, 0, 2, &failed), 1u);
	EXPECT_EQ(failed, 2u);
	EXPECT_EQ(present(), (std::vector<unsigned long>{ 0, 1 }));
	EXPECT_EQ(invalidate_mapping_pages(mapping, 0, 2), 0u);
}

// Strict invalidation unmaps and removes a mapped clean folio; a dirty one
// without a launder operation is -EBUSY and stays; the launder operation
// cleans it or its error is the result.
TEST_F(truncate_test, strict_invalidation_unmaps_and_launders)
{
	mapping->a_ops = &ktest_pw_nolaunder_aops;
	cache_all({ 1 });
	dirty(0);
	map_and_fault(MAP_SHARED, 1, false);
	ASSERT_TRUE(pte_present(pte(1)));
	EXPECT_EQ(invalidate_inode_pages2_range(mapping, 0, 1), -EBUSY);
	EXPECT_EQ(present(), (std::vector<unsigned long>{ 0 }));
	EXPECT_FALSE(pte_present(pte(1)));

	mapping->a_ops = &ktest_pw_aops;
	ktest_pw.launder_ret = -EIO;
	EXPECT_EQ(invalidate_inode_pages2_range(mapping, 0, 1), -EIO);
	EXPECT_EQ(present(), (std::vector<unsigned long>{ 0 }));
	ktest_pw.launder_ret = 0;
	EXPECT_EQ(invalidate_inode_pages2_range(mapping, 0, 1), 0);
	EXPECT_EQ(ktest_pw.launders, 2);
	EXPECT_TRUE(present().empty());
}

TEST_F(truncate_test, error_remove_page)
{
	struct folio *f = cache(3);
	folio_lock(f);
	EXPECT_EQ(generic_error_remove_page(nullptr, &f->page), -EINVAL);
	inode->i_mode = S_IFDIR | 0755;
	EXPECT_EQ(generic_error_remove_page(mapping, &f->page), -EIO);
	inode->i_mode = S_IFREG | 0644;
	get_page(&f->page);
	EXPECT_EQ(generic_error_remove_page(mapping, &f->page), 0);
	EXPECT_EQ(cached(3), nullptr);
	EXPECT_EQ(generic_error_remove_page(mapping, &f->page), -EIO) << "no longer the mapping's";
	folio_unlock(f);
	put_page(&f->page);
}

/* ---- drop_caches ------------------------------------------------------------ */

namespace {
int drop_caches_write(const char *text)
{
	char buf[8];
	size_t len = strlen(text);
	loff_t pos = 0;
	memcpy(buf, text, len);
	struct ctl_table *t = vm_entry("drop_caches");
	return t->proc_handler(t, 1, buf, &len, &pos);
}
} // namespace

// 0 and 5 are refused; 3 drops clean page cache and slab objects; 4 drops
// nothing and is the last write logged.
TEST_F(truncate_test, drop_caches)
{
	ASSERT_NE(vm_entry("drop_caches"), nullptr);
	EXPECT_EQ(vm_entry("drop_caches")->mode, 0200);
	struct {
		const char *text;
		int ret;
		bool dropped, logged;
	} cases[] = {
		{ "0", -EINVAL, false, false }, { "5", -EINVAL, false, false }, { "3", 0, true, true },
		{ "4", 0, false, true },	{ "1", 0, true, false },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.text);
		cache_all({ 0, 1 });
		dirty(2);
		unsigned long pc = vm_event_states.event[DROP_PAGECACHE], slab = vm_event_states.event[DROP_SLAB];
		KlogCapture log;
		EXPECT_EQ(drop_caches_write(c.text), c.ret);
		std::vector<unsigned long> all = { 0, 1, 2 }, dirty_only = { 2 };
		EXPECT_EQ(present(), c.dropped ? dirty_only : all);
		int v = c.text[0] - '0';
		EXPECT_EQ(vm_event_states.event[DROP_PAGECACHE] - pc, (!c.ret && (v & 1)) ? 1u : 0u);
		EXPECT_EQ(vm_event_states.event[DROP_SLAB] - slab, (!c.ret && (v & 2)) ? 1u : 0u);
		EXPECT_EQ(log.contains(std::string(": drop_caches: ") + c.text), c.logged);
		truncate_inode_pages(mapping, 0);
	}
}
