// The vDSO: the real image's layout and page list, the system-call map,
// and the mapping into an address space with its fault and move rules.
#include <fstream>
#include <iterator>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <zelvo/byteorder.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <arch/cputable.h>
#include <arch/pgtable.h>
#include <arch/reg.h>
#include <arch/setup.h>
#include <arch/syscall.h>
#include <arch/vdso.h>

// A file that cannot be opened gives an empty vector, not an error; the size assertion in the
// first test is what reports it.
static std::vector<u8> read_image()
{
	std::ifstream in(VDSO32_SO, std::ios::binary);
	return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

// Builds the word from single bytes because the image is big-endian, whatever the host's own order
// is.
static u32 word_at(const u8 *p) { return (u32)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

struct vdso : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_process_boot();
		host_sprs[SPRN_L1CSR0] = host_sprs[SPRN_L1CSR1] = 1;
		identify_cpu_spec(0, 0x80210022);
	}
};

TEST_F(vdso, image_fits_five_pages_with_the_signal_returns_in_place)
{
	std::vector<u8> img = read_image();
	// Guards the direct reads below, the last of which ends at 0x3d8.
	ASSERT_GT(img.size(), 0x3d8u);
	EXPECT_LE(img.size(), (size_t)VDSO_CODE_SIZE);
	EXPECT_EQ(word_at(img.data()), 0x7f454c46u) << "an ELF shared object";
	EXPECT_EQ(word_at(&img[0x3c4]), 0x38000077u) << "li r0,119";
	EXPECT_EQ(word_at(&img[0x3c8]), 0x44000002u) << "sc";
	EXPECT_EQ(word_at(&img[0x3d0]), 0x380000acu) << "li r0,172";
	EXPECT_EQ(word_at(&img[0x3d4]), 0x44000002u) << "sc";
}

TEST_F(vdso, image_init_lists_its_pages)
{
	std::vector<u8> img = read_image();
	// Order 3 gives eight pages, the smallest power of two that holds five. The image is copied
	// there because the init call works on the buffer in place and lists its pages by address.
	char *buf = (char *)__get_free_pages(GFP_KERNEL, 3);
	ASSERT_NE(buf, nullptr);
	std::copy(img.begin(), img.end(), buf);
	struct page **pages = vdso_image_init(buf, buf + VDSO_CODE_SIZE);
	ASSERT_NE(pages, nullptr);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(pages[i], virt_to_page(buf + i * 4096)) << i;
	// A null entry ends the list, so it needs a sixth slot. The caller owns the list and frees it.
	EXPECT_EQ(pages[5], nullptr);
	EXPECT_EQ(word_at((u8 *)buf + 0x3c4), 0x38000077u) << "patching left the trampolines alone";
	kfree(pages);

	std::string msg;
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_TRUE(ktest_catch_panic([&] { vdso_image_init(buf, buf + VDSO_CODE_SIZE); }, &msg));
	}
	EXPECT_EQ(msg, "vdso_setup_pages: Cannot allocate page list for VDSO");
	free_pages((unsigned long)buf, 3);
}

TEST_F(vdso, syscall_map_marks_implemented_calls)
{
	static int ni, impl;
	std::vector<void *> table(VDSO_NR_SYSCALLS, (void *)&ni);
	for (int n : { 0, 1, 31, 32, 119, 452 })
		table[n] = &impl;
	struct vdso_arch_data *d = vdso_arch_data();
	for (auto &w : d->syscall_map)
		w = 0;
	vdso_syscall_map_fill(table.data(), VDSO_NR_SYSCALLS, &ni);
	// Call n is in word n / 32, counted from the most significant bit of a big-endian word. Calls
	// 0, 1 and 31 therefore give 0x80000000 + 0x40000000 + 1 = 0xc0000001, and call 32 opens the
	// next word.
	auto bit = [&](int n) { return (be32_to_cpu(d->syscall_map[n >> 5]) >> (31 - (n & 31))) & 1; };
	for (int n = 0; n < VDSO_NR_SYSCALLS; n++)
		EXPECT_EQ(bit(n), table[n] == &impl) << n;
	EXPECT_EQ(be32_to_cpu(d->syscall_map[0]), 0xc0000001u);
}

// The arch initcall fills the map from the system-call table itself.
TEST_F(vdso, arch_initcall_maps_the_calls_the_table_implements)
{
	struct vdso_arch_data *d = vdso_arch_data();
	// Cleared first so that bits left by an earlier fill cannot pass for the initcall's work.
	for (auto &w : d->syscall_map)
		w = 0;
	ASSERT_EQ(vdso_arch_init(), 0);
	auto bit = [&](int n) { return (be32_to_cpu(d->syscall_map[n >> 5]) >> (31 - (n & 31))) & 1; };
	for (int n = 0; n < VDSO_NR_SYSCALLS; n++)
		EXPECT_EQ(bit(n), syscall_table[n] != syscall_not_implemented) << n;
	EXPECT_EQ(bit(158), 1u) << "sched_yield";
	EXPECT_EQ(bit(17), 0u) << "a number never implemented";
}

// A program's address space with nothing mapped yet.
struct vdso_mapping : vdso {
	struct mm_struct mm = {};
	struct mm_struct *saved = nullptr;
	void SetUp() override
	{
		// The zeroed directory holds no page tables yet. current->mm is then pointed at this space
		// because vdso_map_pages is not told which one to use.
		mm.page_dir = (pgd_t *)kzalloc(PTRS_PER_PGD * sizeof(pgd_t), GFP_KERNEL);
		saved = current->mm;
		current->mm = &mm;
	}
	void TearDown() override
	{
		// The order matters: the areas go first, while the directory can still be walked, then the
		// page tables left in it, then the directory itself. Ending the grace period lets deferred
		// frees finish before the mm object goes away.
		mapping_unmap(&mm, 0, TASK_SIZE);
		for (unsigned int i = 0; i < PTRS_PER_PGD; i++)
			if (!pgd_none(mm.page_dir[i]))
				pte_fragment_free(pgd_page_table(mm.page_dir[i]), 0);
		kfree(mm.page_dir);
		rcu_test_end_grace_period();
		current->mm = saved;
	}
	struct vm_area_struct *area(unsigned long addr) { return find_vma(&mm, addr); }
};

TEST_F(vdso_mapping, data_then_code_on_a_64k_boundary)
{
	ASSERT_EQ(vdso_map_pages(nullptr, 0), 0);
	unsigned long code = mm.vdso_base;
	ASSERT_NE(code, 0u);
	// It is the data area, not the code, that starts on the 64 KiB boundary; the code follows it
	// directly.
	EXPECT_EQ((code - VDSO_DATA_SIZE) % 0x10000, 0u);
	struct vm_area_struct *vvar = area(code - VDSO_DATA_SIZE), *text = area(code);
	ASSERT_TRUE(vvar && text);
	EXPECT_EQ(vvar->start, code - VDSO_DATA_SIZE);
	EXPECT_EQ(vvar->end, code);
	EXPECT_EQ(vvar->vm_flags, 0x04044411ul) << "kernel mappings may not be grown";
	EXPECT_EQ(std::string(((const kernel_mapping *)vvar->private_data)->name), "[vvar]");
	EXPECT_EQ(text->start, code);
	EXPECT_EQ(text->end, code + VDSO_CODE_SIZE);
	EXPECT_EQ(text->vm_flags, 0x40075ul);
	EXPECT_EQ(std::string(((const kernel_mapping *)text->private_data)->name), "[vdso]");
	EXPECT_FALSE(rwsem_is_locked(&mm.mmap_lock));
}

TEST_F(vdso_mapping, only_the_first_data_page_is_backed)
{
	ASSERT_EQ(vdso_map_pages(nullptr, 0), 0);
	struct vm_area_struct *vvar = area(mm.vdso_base - VDSO_DATA_SIZE);
	struct vm_fault vmf = {};
	vmf.area = vvar;
	vmf.address = vvar->start;
	// FR_NOPAGE means that the handler entered the translation itself, so the test looks it up in
	// the page table: it must be the shared data page, readable by the user but not writable.
	EXPECT_EQ(vvar->ops->fault(&vmf), (vm_fault_t)FR_NOPAGE);
	pte_t *pte = __find_zelvo_pte(mm.page_dir, vvar->start, nullptr, nullptr);
	ASSERT_NE(pte, nullptr);
	EXPECT_EQ(pte_pfn(*pte), ((unsigned long)vdso_data_page() - PAGE_OFFSET) >> PAGE_SHIFT);
	EXPECT_TRUE(*pte & PTE_USER);
	EXPECT_FALSE(*pte & PTE_RW);

	vmf.address = vvar->start + PAGE_SIZE;
	vmf.page_offset = 1;
	EXPECT_EQ(vvar->ops->fault(&vmf), (vm_fault_t)FR_SIGBUS);
}

TEST_F(vdso_mapping, code_moves_only_whole)
{
	ASSERT_EQ(vdso_map_pages(nullptr, 0), 0);
	struct vm_area_struct *text = area(mm.vdso_base);
	struct vm_area_struct moved = *text;
	moved.start = 0x10000000;
	// 0x4000 is one page short of the five, so the move is refused with -22 (-EINVAL) and the
	// recorded base stays. Only the copied area is altered, not the mapped one.
	moved.end = moved.start + 0x4000;
	unsigned long before = mm.vdso_base;
	EXPECT_EQ(text->ops->mremap(&moved), -22);
	EXPECT_EQ(mm.vdso_base, before);
	moved.end = moved.start + VDSO_CODE_SIZE;
	EXPECT_EQ(text->ops->mremap(&moved), 0);
	EXPECT_EQ(mm.vdso_base, 0x10000000u) << "the recorded start follows";
}

TEST_F(vdso_mapping, failed_code_mapping_leaves_nothing)
{
	{
		auto fail = ScopedAllocFailure::nth(3); // the code area's record, after the data area and its tree node
		EXPECT_EQ(vdso_map_pages(nullptr, 0), -12);
	}
	EXPECT_EQ(mm.vdso_base, 0u);
	// A search from address 0 returns the lowest area, so null means that none is left.
	EXPECT_EQ(find_vma(&mm, 0), nullptr) << "the data mapping was removed again";
	EXPECT_FALSE(rwsem_is_locked(&mm.mmap_lock));

	// No room at all: the search's error, nothing recorded.
	mm.map_base = TASK_SIZE - PAGE_SIZE;
	// With map_base one page under TASK_SIZE, the bottom-up search has less room than data and
	// code need together.
	mm.area_finder = mmap_get_area_bottomup;
	EXPECT_EQ(vdso_map_pages(nullptr, 0), -12);
	EXPECT_EQ(mm.vdso_base, 0u);
}
