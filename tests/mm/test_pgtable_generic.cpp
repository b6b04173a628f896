// Page tables of an address space: entries with their lock, installation
// races, corrupt directory entries and the bad-map report, swap-style
// entries, the range walker and the folio walker.
#include <sstream>
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kwarn.h"
#include <zelvo/fault_inject.h>
#include <zelvo/jiffies.h>
#include <zelvo/maple_tree.h>
#include <zelvo/mm.h>
#include <zelvo/pgtable.h>
#include <zelvo/sched.h>

struct pgtables : ::testing::Test {
	struct mm_struct mm = {};
	static void SetUpTestSuite() { ktest_process_boot(); }
	void SetUp() override
	{
		mt_init_flags(&mm.area_tree, MM_AREA_TREE_FLAGS);
		INIT_LIST_HEAD(&mm.mm_list);
		init_rwsem(&mm.mmap_lock);
		mm.page_dir = (pgd_t *)__get_free_page(GFP_KERNEL | __GFP_ZERO);
		report_bad_page_map_reset();
	}
	void TearDown() override
	{
		mapping_unmap(&mm, 0, TASK_SIZE);
		for (unsigned int i = 0; i < PTRS_PER_PGD; i++)
			if (mm.page_dir[i] >= PAGE_SIZE && !pmd_bad(mm.page_dir[i]))
				pte_fragment_free(pgd_page_table(mm.page_dir[i]), 0);
		free_page((unsigned long)mm.page_dir);
		rcu_test_end_grace_period();
	}
	struct vm_area_struct *add(unsigned long start, unsigned long end, unsigned long flags)
	{
		struct vm_area_struct *a = vm_area_struct_alloc(&mm);
		a->start = start;
		a->end = end;
		a->vm_flags = flags;
		a->ops = nullptr;
		a->page_offset = start >> PAGE_SHIFT;
		EXPECT_EQ(area_tree_link(&mm, a), 0);
		return a;
	}
	pte_t *entry(unsigned long addr)
	{
		pmd_t *pmd = pmd_offset_of(&mm, addr);
		if (!*pmd)
			EXPECT_EQ(pte_table_alloc(&mm, pmd), 0);
		return pte_map_nolock(pmd, addr, nullptr);
	}
};

static struct mm_struct *racing_mm;
static void install_racing_table(void *)
{
	EXPECT_EQ(pte_table_alloc(racing_mm, pmd_offset_of(racing_mm, 0x400000)), 0);
}

TEST_F(pgtables, racing_installs_leave_one_table)
{
	pmd_t *pmd = pmd_offset_of(&mm, 0x400000);
	rcu_test_end_grace_period();
	unsigned long in_use = ktest_pages_in_use();
	racing_mm = &mm;
	// The other fault runs while ours allocates its table.
	alloc_fault_inject_callback(install_racing_table, nullptr);
	ASSERT_EQ(pte_table_alloc(&mm, pmd), 0);
	alloc_fault_inject_reset();
	pmd_t installed = *pmd;
	EXPECT_NE(installed, 0ul);
	EXPECT_EQ(atomic_long_read(&mm.page_table_bytes), 4096) << "counted once";
	rcu_test_end_grace_period();
	EXPECT_EQ(ktest_pages_in_use(), in_use + 1) << "the losing table was freed";

	pte_t *spare = pte_fragment_alloc(&mm, 0);
	pte_t *kept = spare;
	pmd_install_table(&mm, pmd, &spare);
	EXPECT_EQ(spare, kept) << "a filled slot leaves the caller its table";
	EXPECT_EQ(*pmd, installed);
	pte_fragment_free(spare, 0);
	atomic_long_sub(4096, &mm.page_table_bytes);
}

TEST_F(pgtables, a_corrupt_directory_entry_is_reported_once_and_cleared)
{
	pmd_t *pmd = pmd_offset_of(&mm, 0x800000);
	*pmd = 0x1234;
	spinlock_t *ptl;
	KlogCapture log;
	EXPECT_EQ(pte_map_lock(&mm, pmd, 0x800000, &ptl), nullptr);
	EXPECT_EQ(*pmd, 0ul);
	EXPECT_EQ(pte_map_lock(&mm, pmd, 0x800000, &ptl), nullptr);
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].level, 3);
	EXPECT_TRUE(lines[0].text.rfind("mm/pgtable-generic:", 0) == 0) << lines[0].text;
	EXPECT_NE(lines[0].text.find(": bad pgd 00001234."), std::string::npos) << lines[0].text;

	// Creation gives the cleared slot a table; the existing-only walk skips a bad one.
	*pmd = 0x1234;
	EXPECT_EQ(apply_to_existing_page_range(&mm, 0x800000, PAGE_SIZE, nullptr, nullptr), 0);
	EXPECT_EQ(*pmd, 0x1234ul);
	EXPECT_EQ(apply_to_page_range(&mm, 0x800000, PAGE_SIZE, nullptr, nullptr), 0);
	EXPECT_FALSE(pmd_bad(*pmd));
	EXPECT_NE(*pmd, 0ul);
	EXPECT_EQ(apply_to_page_range(&mm, 0x800000, 0, nullptr, nullptr), -EINVAL) << "an empty range";
}

TEST_F(pgtables, bad_map_reports_are_rate_limited)
{
	ktest_expect_warning("BUG: Bad page map");
	auto *a = add(0x10000, 0x20000, VM_READ);
	KlogCapture log;
	auto reports = [&] {
		int n = 0;
		for (auto &t : log.texts())
			n += t.rfind("BUG: Bad page map in process ", 0) == 0;
		return n;
	};
	for (int i = 0; i < 61; i++)
		report_bad_page_map(a, 0x11000, 0xfffff005, nullptr);
	EXPECT_EQ(reports(), 60) << "the 61st within the window is silent";
	EXPECT_NE(log.texts()[0].find("pte:fffff005 pmd:00000000"), std::string::npos) << log.texts()[0];
	EXPECT_TRUE(log.contains("addr:00011000 vm_flags:00000001 anon_vma:00000000 mapping:00000000 index:11"))
		<< log.joined();
	log.clear();
	jiffies_64 += 6000;
	report_bad_page_map(a, 0x11000, 0xfffff005, nullptr);
	auto texts = log.texts();
	ASSERT_GE(texts.size(), 2u);
	EXPECT_EQ(texts[0], "BUG: Bad page map: 1 messages suppressed");
	EXPECT_EQ(reports(), 1);
}

TEST_F(pgtables, entry_classification)
{
	auto *a = add(0x10000, 0x20000, VM_READ);
	auto *raw = add(0x20000, 0x30000, VM_READ | VM_PFNMAP);
	struct page *p = alloc_page(GFP_KERNEL);
	pte_t normal = (page_to_pfn(p) << PAGE_SHIFT) | PTE_PRESENT | PTE_USER;
	KlogCapture log;
	EXPECT_EQ(area_normal_page(a, 0x11000, normal), p);
	EXPECT_EQ(area_normal_folio(a, 0x11000, normal), page_folio(p));
	EXPECT_EQ(area_normal_page(raw, 0x21000, normal | PTE_SPECIAL), nullptr);
	EXPECT_EQ(log.lines().size(), 0u) << "special entries of raw-frame areas are expected";
	EXPECT_EQ(area_normal_page(a, 0x11000, (max_mapnr << PAGE_SHIFT) | PTE_PRESENT), nullptr);
	EXPECT_TRUE(log.contains("BUG: Bad page map in process")) << "a frame without a descriptor";
	log.clear();
	EXPECT_EQ(area_normal_page(a, 0x11000, normal | PTE_SPECIAL), nullptr);
	EXPECT_TRUE(log.contains("BUG: Bad page map in process")) << "a special entry in a plain area";
	__free_page(p);
}

TEST_F(pgtables, follow_pte_and_pfn)
{
	auto *io = add(0x10000, 0x20000, VM_READ | VM_IO);
	auto *plain = add(0x20000, 0x30000, VM_READ);
	*entry(0x11000) = (0x1234ul << PAGE_SHIFT) | PTE_PRESENT;
	*entry(0x21000) = (0x1234ul << PAGE_SHIFT) | PTE_PRESENT;
	unsigned long pfn = 0;
	EXPECT_EQ(follow_pfn(io, 0x11000, &pfn), 0);
	EXPECT_EQ(pfn, 0x1234ul);
	EXPECT_EQ(follow_pfn(io, 0x12000, &pfn), -EINVAL) << "no present entry";
	EXPECT_EQ(follow_pfn(plain, 0x21000, &pfn), -EINVAL) << "only I/O and raw-frame areas";
	pte_t *ptep;
	spinlock_t *ptl;
	EXPECT_EQ(follow_pte(&mm, 0x21000, &ptep, &ptl), 0);
	EXPECT_EQ(ptl, &mm.page_table_lock);
	pte_unmap_unlock(ptep, ptl);
	EXPECT_EQ(follow_pte(&mm, 0x40000000, &ptep, &ptl), -EINVAL) << "no table";
}

TEST_F(pgtables, swap_style_entries)
{
	struct {
		unsigned int type;
		unsigned long offset;
		pte_t pte;
	} cases[] = {
		{ 0, 1, 0x100 },
		{ 27, 0xffffff, 0xffffffd8 },
		{ SWP_MIGRATION_READ, 0x12345, 0x012345e0 },
		{ SWP_MIGRATION_READ_EXCLUSIVE, 0x12345, 0x012345e8 },
		{ SWP_MIGRATION_WRITE, 0x12345 | SWP_MIG_DIRTY, 0x212345f0 },
	};
	for (auto &c : cases) {
		swp_entry_t e = swp_entry(c.type, c.offset);
		EXPECT_EQ(swp_entry_to_pte(e), c.pte) << c.type;
		EXPECT_FALSE(pte_present(c.pte));
		swp_entry_t back = pte_to_swp_entry(pte_swp_mkexclusive(c.pte));
		EXPECT_EQ(back.val, e.val) << "the exclusive marker is not part of the swap word";
		EXPECT_EQ(is_migration_entry(e), c.type >= 28) << c.type;
	}
	EXPECT_EQ(make_migration_entry(SWP_MIGRATION_WRITE, 0x12345).val, 0x78012345ul);
}

// The range walker's callbacks record what they saw.
struct walk_log {
	std::vector<std::string> seen;
	int hole_result = 0;
};

static int log_hole(unsigned long a, unsigned long b, int depth, struct page_walk_state *w)
{
	std::ostringstream o;
	o << std::hex << "hole " << a << "-" << b << " " << std::dec << depth;
	((walk_log *)w->private_data)->seen.push_back(o.str());
	return ((walk_log *)w->private_data)->hole_result;
}

static int log_pte(pte_t *pte, unsigned long a, unsigned long, struct page_walk_state *w)
{
	if (*pte) {
		std::ostringstream o;
		o << std::hex << "pte " << a;
		((walk_log *)w->private_data)->seen.push_back(o.str());
	}
	return 0;
}

TEST_F(pgtables, range_walk)
{
	const struct page_walk_ops ops = { .on_pte = log_pte, .on_hole = log_hole };
	walk_log wl;
	EXPECT_EQ(page_walk_range(&mm, 0x1000, 0x1000, &ops, &wl), -EINVAL);
	EXPECT_EQ(page_walk_range(nullptr, 0x1000, 0x2000, &ops, &wl), -EINVAL);
	EXPECT_TRUE(wl.seen.empty()) << "nothing is called";

	add(0x10000, 0x20000, VM_READ);
	add(0x20000, 0x30000, VM_READ | VM_PFNMAP);
	add(0x800000, 0x801000, VM_READ);
	*entry(0x11000) = 0x5001;
	*entry(0x21000) = 0x6001;
	EXPECT_EQ(page_walk_range(&mm, 0x8000, 0x802000, &ops, &wl), 0);
	EXPECT_EQ(wl.seen, (std::vector<std::string>{ "hole 8000-10000 -1", "pte 11000", "hole 20000-30000 -1",
						       "hole 30000-800000 -1", "hole 800000-801000 0",
						       "hole 801000-802000 -1" }))
		<< "the raw-frame area is skipped although the hole callback returned 0";

	const struct page_walk_ops no_hole = { .on_pte = log_pte };
	wl.seen.clear();
	EXPECT_EQ(page_walk_range(&mm, 0x20000, 0x30000, &no_hole, &wl), 0);
	EXPECT_TRUE(wl.seen.empty()) << "skipped silently";

	wl.seen.clear();
	wl.hole_result = 7;
	EXPECT_EQ(page_walk_range(&mm, 0x8000, 0x20000, &ops, &wl), 7) << "a non-zero result ends the walk";
	EXPECT_EQ(wl.seen.size(), 1u);
}

TEST_F(pgtables, folio_walk_stops_at_the_area_end)
{
	// Four frames mapped at 0x10000..0x13fff; the area ends after two.
	auto *a = add(0x10000, 0x12000, VM_READ);
	add(0x12000, 0x14000, VM_READ | VM_WRITE);
	for (unsigned long i = 0; i < 4; i++)
		*entry(0x10000 + i * PAGE_SIZE) = ((0x300 + i) << PAGE_SHIFT) | PTE_PRESENT;
	*entry(0x11000) = 0; // one hole inside the area
	struct folio_pte_walk_state w = {};
	w.pfn = 0x300;
	w.nr_pages = 4;
	w.pgoff = 0x10;
	w.vma = a;
	w.address = 0x10000;
	std::vector<unsigned long> hits;
	while (folio_area_pte_walk(&w)) {
		EXPECT_NE(w.ptl, nullptr) << "a match holds the lock";
		hits.push_back(w.address);
	}
	EXPECT_EQ(hits, std::vector<unsigned long>{ 0x10000 });
	EXPECT_EQ(w.ptl, nullptr);

	// Migration entries are looked for instead of present ones.
	*entry(0x10000) = swp_entry_to_pte(make_migration_entry(SWP_MIGRATION_READ, 0x300));
	*entry(0x11000) = swp_entry_to_pte(swp_entry(3, 0x301)); // a swap slot, not a migration entry
	w = {};
	w.pfn = 0x300;
	w.nr_pages = 4;
	w.pgoff = 0x10;
	w.vma = a;
	w.address = 0x10000;
	w.flags = FOLIO_WALK_MIGRATION | FOLIO_WALK_SYNC;
	hits.clear();
	while (folio_area_pte_walk(&w))
		hits.push_back(w.address);
	EXPECT_EQ(hits, std::vector<unsigned long>{ 0x10000 });
	for (unsigned long i = 0; i < 4; i++)
		*entry(0x10000 + i * PAGE_SIZE) = 0;
}
