// Page-table entries and kernel page tables: the permissions the TLB-miss
// handlers give an entry, user protections, page attributes, the execute
// filter of set_ptes, attribute changes, page-table pages and caches, and
// the fixed mappings.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "../../mm/slab.h"
#include "support/kwarn.h"
#include <zelvo/gfp.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>
#include <zelvo/vmstat.h>
#include <arch/cache.h>
#include <arch/machdep.h>
#include <arch/mmu.h>
#include <arch/pgtable.h>
#include <arch/ptrace.h>
#include <arch/tlb.h>

// The kernel is booted once for the suite, so page tables and mappings carry over from test to
// test; just the simulated TLB starts fresh each time. That is why tests that map pages take
// different scratch slots.
struct pgtable : testing::Test {
	static void SetUpTestSuite()
	{
		ktest_boot();
		early_ioremap_tables_init();
		system_ram_resources_add();
	}
	void SetUp() override { host_tlb_reset(); }

	// A free kernel page-table slot in the vmalloc range for a test's mappings.
	static unsigned long scratch_va(unsigned int n) { return 0xd8000000UL + n * PAGE_SIZE; }
	// Gives the live entry, which tests also write through, or null where the directory has no
	// table for the address.
	static pte_t *kernel_pte(unsigned long va)
	{
		return __find_zelvo_pte(kernel_page_directory, va, nullptr, nullptr);
	}
};

// Supervisor write only for a dirty page; a user page gets the user copies
// of its permissions and never supervisor execute.
TEST_F(pgtable, tlb_entry_permissions)
{
	// The table is indexed by the low five bits of an entry. Writable but not dirty gives no write
	// permission, so the first store faults and the page can be marked dirty. Read permission
	// follows PTE_PRESENT, as the row without it shows.
	struct {
		pte_t pte;
		u32 perms;
	} cases[] = {
		{ PAGE_KERNEL_X, MAS3_SR | MAS3_SW | MAS3_SX },
		{ PTE_PRESENT | PTE_RW | PTE_ACCESSED, MAS3_SR },
		{ PAGE_KERNEL_ROX, MAS3_SR | MAS3_SX },
		{ PAGE_KERNEL_NCG, MAS3_SR | MAS3_SW },
		{ PTE_PRESENT | PTE_USER | PTE_RW | PTE_DIRTY | PTE_ACCESSED, MAS3_SR | MAS3_UR | MAS3_SW | MAS3_UW },
		{ PTE_PRESENT | PTE_USER | PTE_RW | PTE_ACCESSED, MAS3_SR | MAS3_UR },
		{ PTE_PRESENT | PTE_USER | PTE_EXEC | PTE_ACCESSED, MAS3_SR | MAS3_UR | MAS3_UX },
		{ 0x3f, MAS3_SR | MAS3_UR | MAS3_SW | MAS3_UW | MAS3_UX },
		{ PTE_RW | PTE_DIRTY, MAS3_SW },
		{ 0, 0 },
	};
	for (auto &c : cases)
		EXPECT_EQ(tlb_entry_perm_table[c.pte & 0x1f], c.perms) << std::hex << c.pte;
	// Goes through the full index range, so combinations missing from the rows above are held to
	// the rule as well.
	for (unsigned int i = 0; i < 32; i++)
		if (i & PTE_USER)
			EXPECT_FALSE(tlb_entry_perm_table[i] & MAS3_SX) << i;
}

TEST_F(pgtable, user_protections_and_device_attributes)
{
	// Bits 0 to 3 of the flags are read, write, execute and shared. Private writable (0x3) gives
	// 0x23, while shared writable (0xb) gives 0x27: the private page lacks write permission so
	// that a store faults and can copy it. Flags above bit 3 have no effect, so 0x13 equals 0x3.
	struct {
		unsigned long flags, prot;
	} prot_cases[] = { { 0x0, 0x21 }, { 0x3, 0x23 }, { 0x4, 0x33 }, { 0xb, 0x27 }, { 0xf, 0x37 }, { 0x13, 0x23 } };
	for (auto &c : prot_cases)
		EXPECT_EQ(vm_get_page_prot(c.flags), c.prot) << c.flags;

	// Device frames become uncached and guarded; RAM keeps its attributes.
	EXPECT_EQ(phys_mem_access_prot(nullptr, 0xe0000, PAGE_SIZE, 0x2d), 0x2adul);
	// The caching bits are replaced, not added to: a write-through request for a device frame ends
	// in the same 0x2ad.
	EXPECT_EQ(phys_mem_access_prot(nullptr, 0xe0000, PAGE_SIZE, PAGE_KERNEL_WT), 0x2adul);
	EXPECT_EQ(phys_mem_access_prot(nullptr, 0x100, PAGE_SIZE, 0x2d), 0x2dul);

	// A board with its own rule decides alone.
	ppc_md.phys_mem_access_prot = [](struct file *, unsigned long pfn, unsigned long, unsigned long prot) {
		return prot | (pfn == 0xe0000 ? PTE_WRITETHRU : 0);
	};
	EXPECT_EQ(phys_mem_access_prot(nullptr, 0xe0000, PAGE_SIZE, 0x2d), 0x42dul);
	ppc_md.phys_mem_access_prot = nullptr;
}

TEST_F(pgtable, kernel_page_map_fills_and_unmap_clears)
{
	ktest_expect_warning("arch/powerpc/mm/pgtable.cpp:");
	unsigned long va = scratch_va(0);

	ASSERT_EQ(kernel_page_map(va, 0x12345000, PAGE_KERNEL), 0);
	ASSERT_NE(kernel_pte(va), nullptr);
	EXPECT_EQ(*kernel_pte(va), 0x12345000ul | PAGE_KERNEL);
	// Neighbouring pages have neighbouring entries in one table, hence a pointer difference of 1.
	EXPECT_EQ(kernel_pte(va + PAGE_SIZE) - kernel_pte(va), 1);
	EXPECT_TRUE(ktest_catch_panic([&] { kernel_page_map(va, 0x54321000, PAGE_KERNEL); }))
		<< "mapping over a present entry is an internal error";

	// A translation is planted first so that the unmap has something to drop: clearing the entry
	// alone would leave the old mapping usable.
	host_tlb0_insert(va, 0);
	unsigned int flashes = host_tlb_flash_count;
	kernel_page_unmap(va);
	EXPECT_EQ(*kernel_pte(va), 0ul);
	EXPECT_EQ(host_tlb_flash_count, flashes + 1);
	EXPECT_EQ(host_tlb0_count(0), 0u);
	EXPECT_EQ(__find_zelvo_pte(kernel_page_directory, 0x10000000, nullptr, nullptr), nullptr) << "no table";
}

TEST_F(pgtable, change_memory_attr_actions)
{
	ktest_expect_warning("arch/powerpc/mm/pgtable.cpp:");
	unsigned long va = scratch_va(16);
	for (unsigned int i = 0; i < 2; i++)
		ASSERT_EQ(kernel_page_map(va + i * PAGE_SIZE, 0x1000000 + i * PAGE_SIZE, PAGE_KERNEL_X), 0);

	unsigned int flashes = host_tlb_flash_count;
	EXPECT_EQ(change_memory_attr(va, 0, MEMORY_ATTR_RO), 0);
	EXPECT_EQ(*kernel_pte(va), 0x1000000ul | PAGE_KERNEL_X);
	EXPECT_EQ(host_tlb_flash_count, flashes) << "count 0 walks nothing";

	// RW also sets PTE_DIRTY, because a writable entry that is not dirty gets no supervisor write
	// permission from the TLB-miss table. NP takes away just PTE_PRESENT, so P can restore the
	// entry in full.
	struct {
		long action;
		pte_t before, after;
	} cases[] = {
		{ MEMORY_ATTR_RO, PAGE_KERNEL_X, PAGE_KERNEL_X & ~PTE_RW },
		{ MEMORY_ATTR_RW, PAGE_KERNEL_ROX, PAGE_KERNEL_ROX | PTE_RW | PTE_DIRTY },
		{ MEMORY_ATTR_NX, PAGE_KERNEL_X, PAGE_KERNEL },
		{ MEMORY_ATTR_X, PAGE_KERNEL, PAGE_KERNEL_X },
		{ MEMORY_ATTR_NP, PAGE_KERNEL, PAGE_KERNEL & ~PTE_PRESENT },
		{ MEMORY_ATTR_P, PAGE_KERNEL & ~PTE_PRESENT, PAGE_KERNEL },
	};
	for (auto &c : cases) {
		// Entries are stored directly to give each action its starting state. Two pages show that
		// the walk reaches past the first.
		for (unsigned int i = 0; i < 2; i++)
			*kernel_pte(va + i * PAGE_SIZE) = (0x1000000 + i * PAGE_SIZE) | c.before;
		EXPECT_EQ(change_memory_attr(va, 2, c.action), 0);
		for (unsigned int i = 0; i < 2; i++)
			EXPECT_EQ(*kernel_pte(va + i * PAGE_SIZE), (0x1000000 + i * PAGE_SIZE) | c.after) << c.action;
	}

	// Action 6 still returns 0, and the entries keep the value that the last row left in them.
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(change_memory_attr(va, 2, 6), 0);
	EXPECT_EQ(change_memory_attr(va, 2, 6), 0);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "an unknown action warns once";
	EXPECT_EQ(*kernel_pte(va), 0x1000000ul | PAGE_KERNEL);
}

// A user page is mapped executable only once its caches are clean.
TEST_F(pgtable, set_ptes_cleans_user_text_lazily)
{
	struct page *page = alloc_page(GFP_KERNEL);
	ASSERT_NE(page, nullptr);
	pte_t user_exec = (page_to_pfn(page) << PAGE_SHIFT) | PTE_PRESENT | PTE_USER | PTE_EXEC | PTE_ACCESSED;
	pte_t ptes[3] = {};

	// Without an instruction fault the first mapping loses PTE_EXEC ...
	set_ptes(nullptr, 0x10000000, ptes, user_exec, 1);
	EXPECT_EQ(ptes[0], user_exec & ~(pte_t)PTE_EXEC);
	EXPECT_FALSE(page_flag_test(page, PG_arch_1));

	// ... and the fetch fault restores it after cleaning the page.
	struct pt_regs regs = {};
	// 0x400 is the instruction storage interrupt. The trap in the current thread's registers is
	// what marks the fault as a fetch.
	regs.trap = 0x400;
	current->thread.regs = &regs;
	unsigned long dcbst = host_dcbst_count, icbi = host_icbi_count;
	struct vm_area_struct vma = {};
	vma.mm = &kernel_mm;
	// The entry passed in has no PTE_EXEC, so the bit in the result was added by the call; 1
	// reports that the entry changed.
	EXPECT_EQ(ptep_set_access_flags(&vma, 0x10000000, ptes, ptes[0], 0), 1);
	EXPECT_EQ(ptes[0], user_exec);
	EXPECT_TRUE(page_flag_test(page, PG_arch_1));
	// 128 cache lines of 32 bytes make up the 4096-byte page: each is written back from the data
	// cache and invalidated in the instruction cache.
	EXPECT_EQ(host_dcbst_count - dcbst, 128ul);
	EXPECT_EQ(host_icbi_count - icbi, 128ul);
	// regs is a local, so the thread must not keep a pointer to it, and the calls below must not
	// pass for fetch faults.
	current->thread.regs = nullptr;

	// Later mappings of the clean folio keep PTE_EXEC; consecutive pages follow.
	set_ptes(nullptr, 0x10000000, ptes, user_exec, 3);
	// The test has cleaned one page, yet all three entries keep PTE_EXEC; they differ just in the
	// frame number, which steps by one page.
	for (unsigned int i = 0; i < 3; i++)
		EXPECT_EQ(ptes[i], user_exec + i * PAGE_SIZE);

	// Kernel, special and uncached entries pass unchanged.
	page_flag_clear(page, PG_arch_1);
	for (pte_t pte : { user_exec & ~(pte_t)PTE_USER, user_exec | PTE_SPECIAL, user_exec | PTE_NO_CACHE }) {
		set_ptes(nullptr, 0x10000000, ptes, pte, 1);
		EXPECT_EQ(ptes[0], pte);
	}
	__free_page(page);
}

TEST_F(pgtable, page_table_pages_and_caches)
{
	ktest_expect_warning("arch/powerpc/mm/pgtable_frag.cpp:");
	long tables = global_node_page_state(NR_PAGETABLE);
	// The second argument says whether the table is for the kernel. It must be the same on
	// freeing, since user tables alone are counted and marked PG_table.
	pte_t *kernel = pte_fragment_alloc(nullptr, 1);
	pte_t *user = pte_fragment_alloc(nullptr, 0);
	EXPECT_EQ(global_node_page_state(NR_PAGETABLE), tables + 1) << "user tables only (PageTables in meminfo)";
	ASSERT_NE(kernel, nullptr);
	ASSERT_NE(user, nullptr);
	// The OR checks both tables at once: a new table must be all zero, or stale words would be
	// taken for mappings.
	for (unsigned int i = 0; i < PTRS_PER_PTE; i++)
		ASSERT_EQ(kernel[i] | user[i], 0ul) << i;
	EXPECT_TRUE(page_has_type(virt_to_page(user), PG_table));
	EXPECT_FALSE(page_has_type(virt_to_page(kernel), PG_table));

	// Two pages come back for two tables, so each table has a page of its own.
	unsigned long in_use = ktest_pages_in_use();
	pte_fragment_free(user, 0);
	pte_fragment_free(kernel, 1);
	EXPECT_EQ(ktest_pages_in_use(), in_use - 2);
	EXPECT_EQ(global_node_page_state(NR_PAGETABLE), tables);

	// The argument is the power of two of the entry count: 2^10 entries of 4 bytes are 4096 bytes,
	// aligned to their own size. The second call finds the slot filled and keeps that cache.
	pgtable_cache_add(10);
	struct kmem_cache *dirs = pgtable_cache_slots[10];
	pgtable_cache_add(10);
	ASSERT_NE(dirs, nullptr);
	EXPECT_EQ(pgtable_cache_slots[10], dirs) << "one cache per size";
	EXPECT_STREQ(dirs->name, "pgtable-2^10");
	EXPECT_EQ(dirs->object_size, 4096u);
	EXPECT_EQ(dirs->align, 4096u);
	unsigned long *dir = (unsigned long *)kmem_cache_alloc(dirs, GFP_KERNEL);
	ASSERT_NE(dir, nullptr);
	EXPECT_EQ((unsigned long)dir % 4096, 0ul);
	for (unsigned int i = 0; i < 1024; i++)
		ASSERT_EQ(dir[i], 0ul);
	kmem_cache_free(dirs, dir);
	// 2^16 entries are over the limit, which is treated as an internal error.
	EXPECT_TRUE(ktest_catch_panic([] { pgtable_cache_add(16); }));
}

// The fixed-mapping tables are static, so early mappings need no allocator.
TEST_F(pgtable, fixed_mapping_slots)
{
	ktest_expect_warning("mm/early_ioremap.cpp:");
	EXPECT_NE(kernel_page_directory[FIXMAP_PGD_FIRST], 0ul);
	EXPECT_NE(kernel_page_directory[FIXMAP_PGD_FIRST + 1], 0ul);

	// The 100 bytes start at 0xff0 and run into the next page, so two pages are mapped. The offset
	// within the page is added to the address returned.
	void *a = early_ioremap(0xe0004ff0, 100);
	ASSERT_EQ(a, (void *)(0xffbe0000 + 0xff0)) << "slot 0, two pages";
	EXPECT_EQ(*kernel_pte(0xffbe0000), 0xe0004000ul | PAGE_KERNEL_NCG);
	EXPECT_EQ(*kernel_pte(0xffbe1000), 0xe0005000ul | PAGE_KERNEL_NCG);
	void *b = early_ioremap(0xe0100000, PAGE_SIZE);
	// Slots are 64 pages apart, whatever the size of the mapping. That is also the largest
	// mapping, so 65 pages are refused below.
	EXPECT_EQ(b, (void *)(0xffbe0000 + 64 * PAGE_SIZE)) << "slot 1";

	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(early_ioremap(0xe0200000, 65 * PAGE_SIZE), nullptr);
	// The size must be the one given at mapping time, 100 and not the rounded two pages; otherwise
	// nothing is unmapped.
	early_iounmap(a, 99);
	EXPECT_EQ(ktest_warning_count(), warnings + 2) << "65 pages, then a size that does not match";
	EXPECT_NE(*kernel_pte(0xffbe0000), 0ul) << "the mapping stays";

	early_iounmap(a, 100);
	early_iounmap(b, PAGE_SIZE);
	EXPECT_EQ(*kernel_pte(0xffbe0000), 0ul);
	EXPECT_EQ(*kernel_pte(0xffbe1000), 0ul);
	// The lowest free slot is taken, so this shows that unmapping released the slot as well as its
	// entries.
	EXPECT_EQ(early_ioremap(0xe0300000, PAGE_SIZE), (void *)0xffbe0000) << "slot 0 is free again";
	early_iounmap((void *)0xffbe0000, PAGE_SIZE);
}
