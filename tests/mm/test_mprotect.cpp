// Changing mappings: mprotect's rules, splits, merges and entry rewrites;
// mremap's shrink, growth in place, moves and duplicates; msync's range
// rules; mincore's bytes.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kmm.h"
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/pgtable.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/bitops.h>
#include <zelvo/uaccess.h>
#include <vector>

// User memory through the soft MMU: faults, copies and page tables are real.
struct changes : ktest_mm {
	// Every test places its areas at fixed page offsets from here. The 0x10000 gap leaves room
	// below, so a range starting at U - P is still an ordinary user address with nothing mapped.
	static constexpr unsigned long U = HOST_USER_START + 0x10000;
	static constexpr unsigned long P = PAGE_SIZE;
	void SetUp() override
	{
		ktest_mm::SetUp();
		mm->area_finder = mmap_get_area_topdown;
		mm->map_base = 0;
		host_user_soft_mmu(true);
	}
	void TearDown() override
	{
		host_user_reset();
		ktest_mm::TearDown();
	}
	unsigned long map(unsigned long addr, unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE)
	{
		// A nonzero address adds MAP_FIXED, so the area lands exactly there or the call fails.
		// Failures come back as an errno value in the unsigned long, which is why callers compare
		// the result with the address they asked for.
		return vm_mmap(nullptr, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | (addr ? MAP_FIXED : 0), 0);
	}
	// Writes one byte per page; the bytes left over.
	unsigned long fill(unsigned long addr, unsigned long len, unsigned char seed)
	{
		// copy_to_user returns the bytes it could not copy, so a sum of 0 means each page was
		// written and faulted in. Page i holds seed + i: fill(U, 2 * P, 10) leaves 10 and 11.
		unsigned long left = 0;
		for (unsigned long a = addr; a < addr + len; a += P) {
			unsigned char v = (unsigned char)(seed + (a - addr) / P);
			left += copy_to_user((void __user *)a, &v, 1);
		}
		return left;
	}
	unsigned char peek(unsigned long addr)
	{
		// The read goes through the fault path and can itself populate an untouched page, which
		// then reads as 0. A test that cares about an entry's state has to look at pte_of before
		// it peeks.
		unsigned char v = 0xee;
		EXPECT_EQ(copy_from_user(&v, (const void __user *)addr, 1), 0u);
		return v;
	}
	pte_t pte_of(unsigned long addr)
	{
		// A missing page table and an empty entry both give 0, so pte_none holds for either.
		pte_t *p = pte_map_nolock(pmd_offset_of(mm, addr), addr, nullptr);
		return p ? *p : 0;
	}
	unsigned long flags_at(unsigned long addr)
	{
		struct vm_area_struct *a = vma_lookup(mm, addr);
		// With no area all bits are set, so a comparison with an exact set of access bits fails
		// instead of passing by accident.
		return a ? a->vm_flags : ~0UL;
	}
};

TEST_F(changes, mprotect_argument_rules)
{
	ASSERT_EQ(map(U, 2 * P), U);
	// Each row must fail or do nothing, so all of them can share one mapping. In the wrapping row
	// U + (~0UL - P) comes to U - P - 1, or U - P once the length is rounded up to a page, which
	// is below the start either way.
	struct {
		unsigned long start, len, prot;
		int want;
		const char *why;
	} cases[] = {
		{ U, P, PROT_READ | PROTF_GROW_DOWN | PROTF_GROW_UP, -EINVAL, "both growth bits" },
		{ U + 1, P, PROT_READ, -EINVAL, "unaligned start" },
		{ U, 0, 16, 0, "length 0 before the protection check" },
		{ U, ~0UL - P, PROT_READ, -ENOMEM, "the end wraps" },
		{ U, P, 16, -EINVAL, "protection 16" },
		{ U, P, PROT_READ | PROTF_GROW_UP, -EINVAL, "nothing grows up" },
		{ U, P, PROT_READ | PROTF_GROW_DOWN, -EINVAL, "not a stack" },
		{ U + 4 * P, P, PROT_READ, -ENOMEM, "nothing mapped" },
		{ U - P, 2 * P, PROT_READ, -ENOMEM, "starts before the area" },
	};
	for (auto &c : cases)
		EXPECT_EQ(mprotect_range(c.start, c.len, c.prot), c.want) << c.why;
	EXPECT_EQ(flags_at(U) & VM_ACCESS_FLAGS, VM_READ | VM_WRITE) << "nothing changed";

	// 8 is accepted and means nothing: the area loses every access bit.
	EXPECT_EQ(mprotect_range(U, P, 8), 0);
	EXPECT_EQ(flags_at(U) & VM_ACCESS_FLAGS, 0u);
	// An access the area may never have.
	vma_lookup(mm, U + P)->vm_flags &= ~(VM_MAYEXEC | VM_MAYWRITE);
	// The change to the first page split the area at U + P, so the limits set above fall on the
	// second page alone. That page still has VM_WRITE, yet asking for write again is refused
	// because the VM_MAY bits bound the request, not the current access.
	EXPECT_EQ(mprotect_range(U + P, P, PROT_READ | PROT_EXEC), -EACCES);
	EXPECT_EQ(mprotect_range(U + P, P, PROT_WRITE), -EACCES);
}

TEST_F(changes, mprotect_exec_rules)
{
	ASSERT_EQ(map(U, P, PROT_READ), U);
	// The personality belongs to the running task, not to the test's address space, so it has to
	// be put back.
	unsigned int personality = current->personality;
	current->personality |= READ_IMPLIES_EXEC;
	EXPECT_EQ(mprotect_range(U, P, PROT_READ), 0);
	EXPECT_EQ(flags_at(U) & VM_ACCESS_FLAGS, VM_READ | VM_EXEC) << "read implies exec";
	current->personality = personality;
	// Exec is dropped again here; otherwise the next request would ask for something the area
	// already has and would not be refused.
	EXPECT_EQ(mprotect_range(U, P, PROT_READ), 0);

	// A space that denies write-and-exec: no new exec, never both.
	set_bit(MMF_HAS_MDWE, &mm->mm_flags);
	EXPECT_EQ(mprotect_range(U, P, PROT_READ | PROT_EXEC), -EACCES);
	clear_bit(MMF_HAS_MDWE, &mm->mm_flags);
	// Exec can only be gained while the flag is clear. Setting the flag again afterwards shows
	// that the same request passes for an area that is already executable.
	EXPECT_EQ(mprotect_range(U, P, PROT_READ | PROT_EXEC), 0);
	set_bit(MMF_HAS_MDWE, &mm->mm_flags);
	EXPECT_EQ(mprotect_range(U, P, PROT_READ | PROT_EXEC), 0) << "exec it had";
	EXPECT_EQ(mprotect_range(U, P, PROT_READ | PROT_WRITE | PROT_EXEC), -EACCES);
	clear_bit(MMF_HAS_MDWE, &mm->mm_flags);
}

TEST_F(changes, mprotect_splits_rewrites_entries_and_merges_back)
{
	ASSERT_EQ(map(U, 4 * P), U);
	ASSERT_EQ(fill(U, 4 * P, 1), 0u);
	int areas = mm->area_count;
	// A precondition: unless the write faults left writable entries, the later checks that PTE_RW
	// is gone would prove nothing.
	ASSERT_TRUE(pte_of(U + P) & PTE_RW);

	EXPECT_EQ(mprotect_range(U + P, 2 * P, PROT_READ), 0);
	// One area becomes page 0, pages 1 to 2 and page 3, hence two more than before.
	EXPECT_EQ(mm->area_count, areas + 2) << "split in three";
	EXPECT_FALSE(pte_of(U + P) & PTE_RW);
	EXPECT_FALSE(pte_of(U + 2 * P) & PTE_RW);
	EXPECT_TRUE(pte_of(U) & PTE_RW) << "outside the range";
	EXPECT_TRUE(pte_of(U + P) & PTE_DIRTY) << "dirty survives";
	unsigned char v = 9;
	// The return value 1 is the one byte not copied. The page must still hold 2, which is seed 1
	// plus page index 1.
	EXPECT_EQ(copy_to_user((void __user *)(U + P), &v, 1), 1u) << "a write comes back short";
	EXPECT_EQ(peek(U + P), 2);

	// Writable again: one area, and the exclusive pages writable without a fault.
	EXPECT_EQ(mprotect_range(U + P, 2 * P, PROT_READ | PROT_WRITE), 0);
	EXPECT_EQ(mm->area_count, areas);
	// Checked before the write below, whose own fault could otherwise make the entry writable and
	// hide a missing rewrite.
	EXPECT_TRUE(pte_of(U + P) & PTE_RW);
	EXPECT_EQ(copy_to_user((void __user *)(U + P), &v, 1), 0u);
	EXPECT_EQ(peek(U + P), 9);
}

TEST_F(changes, mprotect_stops_at_a_hole_after_changing_the_areas_before_it)
{
	ASSERT_EQ(map(U, 2 * P), U);
	ASSERT_EQ(map(U + 3 * P, P), U + 3 * P);
	// The range covers two mapped pages, the hole at U + 2 * P and one more mapped page. A caller
	// that gets -ENOMEM cannot assume that nothing changed.
	EXPECT_EQ(mprotect_range(U, 4 * P, PROT_READ), -ENOMEM);
	EXPECT_EQ(flags_at(U) & VM_ACCESS_FLAGS, VM_READ) << "before the hole: changed";
	EXPECT_EQ(flags_at(U + 3 * P) & VM_ACCESS_FLAGS, VM_READ | VM_WRITE) << "after it: untouched";
}

TEST_F(changes, mprotect_write_charges_a_read_only_private_area_once)
{
	ASSERT_EQ(map(U, 3 * P, PROT_READ), U);
	ASSERT_FALSE(flags_at(U) & VM_ACCOUNT);
	unsigned long committed = vm_memory_committed();
	EXPECT_EQ(mprotect_range(U, 3 * P, PROT_READ | PROT_WRITE), 0);
	EXPECT_EQ(vm_memory_committed(), committed + 3);
	EXPECT_TRUE(flags_at(U) & VM_ACCOUNT);
	// Dropping write keeps the charge; taking it again charges nothing.
	EXPECT_EQ(mprotect_range(U, 3 * P, PROT_READ), 0);
	EXPECT_EQ(mprotect_range(U, 3 * P, PROT_READ | PROT_WRITE), 0);
	// Still 3 pages over the start: a second charge for the same area would show as 6.
	EXPECT_EQ(vm_memory_committed(), committed + 3);
}

TEST_F(changes, mremap_argument_rules)
{
	ASSERT_EQ(map(U, 2 * P), U);
	// The last row would move [U, U + 2 * P) onto [U + P, U + 3 * P), and the two share the page
	// at U + P.
	struct {
		unsigned long addr, old_len, new_len, flags, new_addr;
		long want;
		const char *why;
	} cases[] = {
		{ U, P, P, 8, 0, -EINVAL, "unknown flag" },
		{ U, P, P, REMAPF_FIXED, U + 8 * P, -EINVAL, "fixed without may-move" },
		{ U, P, P, REMAPF_KEEP_OLD, 0, -EINVAL, "keep-old without may-move" },
		{ U, P, 2 * P, REMAPF_KEEP_OLD | REMAPF_MAY_MOVE, 0, -EINVAL, "keep-old with two lengths" },
		{ U + 1, P, P, 0, 0, -EINVAL, "unaligned" },
		{ U, P, 0, 0, 0, -EINVAL, "new length 0" },
		{ U + 4 * P, P, 2 * P, REMAPF_MAY_MOVE, 0, -EFAULT, "nothing mapped" },
		{ U, 3 * P, 4 * P, REMAPF_MAY_MOVE, 0, -EFAULT, "old length beyond the area" },
		{ U, 2 * P, 2 * P, REMAPF_FIXED | REMAPF_MAY_MOVE, U + P, -EINVAL, "overlapping ranges" },
	};
	for (auto &c : cases)
		EXPECT_EQ((long)sys_mremap_entry(c.addr, c.old_len, c.new_len, c.flags, c.new_addr), c.want) << c.why;
}

TEST_F(changes, mremap_grows_in_place_or_moves_with_the_pages)
{
	ASSERT_EQ(map(U, 2 * P), U);
	ASSERT_EQ(fill(U, 2 * P, 10), 0u);
	unsigned long total = mm->total_vm;
	// Without REMAPF_MAY_MOVE the only way to succeed is to extend the area where it stands.
	EXPECT_EQ(sys_mremap_entry(U, 2 * P, 3 * P, 0, 0), U) << "the gap above is free";
	EXPECT_EQ(vma_lookup(mm, U)->end, U + 3 * P);
	EXPECT_EQ(mm->total_vm, total + 1);

	// A neighbour in the way.
	ASSERT_EQ(map(U + 3 * P, P, PROT_READ), U + 3 * P);
	// The neighbour is read-only, so it stays an area of its own and blocks the growth. Without
	// permission to move the call can only fail.
	EXPECT_EQ((long)sys_mremap_entry(U, 3 * P, 4 * P, 0, 0), -ENOMEM);
	unsigned long moved = sys_mremap_entry(U, 3 * P, 4 * P, REMAPF_MAY_MOVE, 0);
	ASSERT_FALSE(IS_ERR_VALUE(moved));
	EXPECT_NE(moved, U);
	// The search stops at U + 3 * P because the neighbour there must survive the move.
	EXPECT_EQ(find_vma_intersection(mm, U, U + 3 * P), nullptr) << "the old range is gone";
	EXPECT_EQ(peek(moved), 10);
	EXPECT_EQ(peek(moved + P), 11) << "the pages moved with their entries";
	EXPECT_EQ(peek(moved + 3 * P), 0) << "the growth is fresh";

	// Shrinking keeps the address.
	EXPECT_EQ(sys_mremap_entry(moved, 4 * P, P, 0, 0), moved);
	EXPECT_EQ(vma_lookup(mm, moved)->end, moved + P);
}

static int refuse_move(struct vm_area_struct *) { return -EPERM; }
static const struct vm_operations_struct refusing_ops = { .mremap = refuse_move };

// The area refuses the move: the entries go back and the new area is unmapped.
TEST_F(changes, mremap_undoes_a_refused_move)
{
	ASSERT_EQ(map(U, 2 * P), U);
	ASSERT_EQ(fill(U, 2 * P, 30), 0u);
	// Installed only after the fill, so the pages are written while the area is still plain
	// anonymous memory.
	vma_lookup(mm, U)->ops = &refusing_ops;
	int areas = mm->area_count;
	unsigned long total = mm->total_vm;
	// Equal lengths with a fixed, distant target force a pure move, so no growth or shrinking can
	// blur the counts compared below.
	EXPECT_EQ((long)sys_mremap_entry(U, 2 * P, 2 * P, REMAPF_MAY_MOVE | REMAPF_FIXED, U + 8 * P), -EPERM);
	EXPECT_EQ(mm->area_count, areas);
	EXPECT_EQ(mm->total_vm, total);
	EXPECT_EQ(find_vma_intersection(mm, U + 8 * P, U + 10 * P), nullptr);
	// The entry is examined before any peek, since a peek could fault in a new page. The later
	// value 31, seed 30 plus page index 1, shows that it is the original page.
	EXPECT_TRUE(pte_present(pte_of(U + P)));
	vma_lookup(mm, U)->ops = nullptr;
	EXPECT_EQ(peek(U + P), 31);
}

TEST_F(changes, mremap_keep_old_leaves_the_old_range_mapped_but_empty)
{
	ASSERT_EQ(map(U, 2 * P), U);
	ASSERT_EQ(fill(U, 2 * P, 20), 0u);
	unsigned long to = U + 8 * P;
	EXPECT_EQ(sys_mremap_entry(U, 2 * P, 2 * P, REMAPF_MAY_MOVE | REMAPF_FIXED | REMAPF_KEEP_OLD, to), to);
	EXPECT_NE(vma_lookup(mm, U), nullptr);
	// This has to come before the peek, which fills the empty entry with a fresh page reading 0
	// instead of the 20 that moved away.
	EXPECT_TRUE(pte_none(pte_of(U)));
	EXPECT_EQ(peek(U), 0);
	EXPECT_EQ(peek(to + P), 21);
}

TEST_F(changes, mremap_duplicate_of_a_private_mapping_is_refused_with_one_warning)
{
	ASSERT_EQ(map(U, 2 * P), U);
	KlogCapture log;
	// An old length of 0 asks for a second mapping of the same pages rather than a move. Both
	// calls must fail, but only one may log.
	EXPECT_EQ((long)sys_mremap_entry(U, 0, P, REMAPF_MAY_MOVE, 0), -EINVAL);
	EXPECT_EQ((long)sys_mremap_entry(U, 0, P, REMAPF_MAY_MOVE, 0), -EINVAL);
	auto lines = log.texts();
	std::string want = std::string("mmap: ") + current->command_name + " (" + std::to_string(task_pid_nr(current)) +
			   "): attempted to duplicate a private mapping with mremap.  This is not supported.";
	int seen = 0;
	for (auto &l : lines)
		seen += l == want;
	EXPECT_EQ(seen, 1) << log.joined();
}

TEST_F(changes, msync_rules_and_holes)
{
	ASSERT_EQ(map(U, 2 * P), U);
	ASSERT_EQ(map(U + 3 * P, P), U + 3 * P);
	// Page 2 is the hole, so a length of 4 * P from U crosses it and reaches the area behind it.
	struct {
		unsigned long start, len;
		int flags, want;
		const char *why;
	} cases[] = {
		{ U, P, 8, -EINVAL, "unknown flag" },
		{ U + 1, P, MS_SYNC, -EINVAL, "unaligned" },
		{ U, P, MS_ASYNC | MS_SYNC, -EINVAL, "both kinds" },
		{ U, ~0UL - P, MS_SYNC, -ENOMEM, "the end wraps" },
		{ U, 0, MS_SYNC, 0, "empty" },
		{ U, 2 * P, MS_SYNC, 0, "all mapped" },
		{ U, 4 * P, MS_ASYNC, -ENOMEM, "a hole, asynchronous" },
		{ U, 4 * P, MS_SYNC, -ENOMEM, "a hole, after the mapped parts" },
		{ U + 2 * P, P, MS_SYNC, -ENOMEM, "only a hole" },
	};
	for (auto &c : cases)
		EXPECT_EQ(sys_msync_entry(c.start, c.len, c.flags), c.want) << c.why;
	vma_lookup(mm, U + 3 * P)->vm_flags |= VM_LOCKED;
	EXPECT_EQ(sys_msync_entry(U + 3 * P, P, MS_INVALIDATE), -EBUSY);
	// The flag was set by hand without any locked-page accounting, so it is removed before
	// teardown unmaps the area.
	vma_lookup(mm, U + 3 * P)->vm_flags &= ~VM_LOCKED;
}

TEST_F(changes, mincore_reports_exactly_the_requested_pages)
{
	ASSERT_EQ(map(U, 5 * P), U);
	unsigned long vec = map(U + 16 * P, P);
	ASSERT_EQ(vec, U + 16 * P);
	unsigned char v = 1;
	ASSERT_EQ(copy_to_user((void __user *)U, &v, 1), 0u);
	ASSERT_EQ(copy_to_user((void __user *)(U + 2 * P), &v, 1), 0u);
	// The filler shows where the vector's writes end. A length of 3 * P + 100 rounds up to 4
	// pages, so bytes 0 to 3 become 1, 0, 1, 0 (only pages 0 and 2 were touched) and bytes 4 to 7
	// keep 0x55.
	std::vector<unsigned char> sentinel(8, 0x55);
	ASSERT_EQ(copy_to_user((void __user *)vec, sentinel.data(), 8), 0u);

	EXPECT_EQ(sys_mincore_entry(U, 3 * P + 100, (unsigned char __user *)vec), 0);
	std::vector<unsigned char> got(8);
	ASSERT_EQ(copy_from_user(got.data(), (const void __user *)vec, 8), 0u);
	EXPECT_EQ(got, (std::vector<unsigned char>{ 1, 0, 1, 0, 0x55, 0x55, 0x55, 0x55 }));

	EXPECT_EQ(sys_mincore_entry(U + 1, P, (unsigned char __user *)vec), -EINVAL);
	EXPECT_EQ(sys_mincore_entry(U + 6 * P, P, (unsigned char __user *)vec), -ENOMEM);
	EXPECT_EQ(sys_mincore_entry(U, 2 * P, (unsigned char __user *)(U + 20 * P)), -EFAULT) << "vector unmapped";
	EXPECT_EQ(sys_mincore_entry(U, P, (unsigned char __user *)0xc0000000UL), -EFAULT) << "vector outside";
}

// A shared file mapping: MS_SYNC writes it back without the lock and
// carries on past it.
TEST_F(changes, msync_writes_back_shared_file_areas)
{
	static struct address_space mapping = {};
	static struct file file = {};
	// A file that can be synced: one without fsync makes msync fail.
	static const struct file_operations fops = [] {
		struct file_operations ops = {};
		ops.fsync = noop_fsync;
		return ops;
	}();
	file.f_op = &fops;
	file.f_mapping = &mapping;
	// The test's own reference keeps the count above zero while msync takes and drops one, as the
	// static file must never be released. The later check for 1 shows the pair balanced.
	atomic_long_set(&file.f_count, 1);
	ASSERT_EQ(map(U, 2 * P), U);
	ASSERT_EQ(map(U + 2 * P, P, PROT_READ), U + 2 * P);
	struct vm_area_struct *area = vma_lookup(mm, U);
	// The file is attached by hand to an anonymous mapping and no reference is taken for it. It
	// must therefore be detached before teardown, or unmapping would treat the area as a real file
	// mapping.
	area->file = &file;
	area->vm_flags |= VM_SHARED | VM_MAYSHARE;

	// The range runs on into the private read-only area, so the walk has to find its place again
	// after the sync.
	EXPECT_EQ(sys_msync_entry(U, 3 * P, MS_SYNC), 0);
	EXPECT_EQ(sys_msync_entry(U + P, 4 * P, MS_SYNC | MS_INVALIDATE), -ENOMEM) << "past the last area";
	EXPECT_EQ(atomic_long_read(&file.f_count), 1);
	// Neither the successful return nor the -ENOMEM one may leave the address-space lock held.
	EXPECT_EQ(atomic_read(&mm->mmap_lock.count), 0);

	area->file = nullptr;
	area->vm_flags &= ~(VM_SHARED | VM_MAYSHARE);
}
