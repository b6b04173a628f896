// Memory utility routines: copies into new blocks, and the choice between
// the size-class allocator and the vmalloc range for large blocks.
#include <zelvo/swap.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/file.h>
#include <zelvo/vmalloc.h>
#include <zelvo/string.h>
#include <zelvo/kernel.h>
#include <zelvo/sections.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/gfp.h>
#include <zelvo/mman.h>
#include <zelvo/irqflags.h>
#include <zelvo/sysctl.h>
#include <zelvo/init.h>
#include <zelvo/capability.h>
#include <zelvo/vmstat.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/random.h>
#include <zelvo/gup.h>
#include <zelvo/fs.h>
#include <zelvo/rwsem.h>
#include <arch/cacheflush.h>

// Collects memory helpers that share little state: copies of strings and buffers, large blocks,
// commit and locked-page accounting, address-space layout and file mapping. A block from
// kvmalloc_node may come from either allocator, so it is released with kvfree, which tells them
// apart by address. __vm_enough_memory charges vm_committed_pages and compares it with the limit
// of vm_commit_limit_pages, whose inputs the sysctl handlers change. The mapping entry points all
// end in vm_mmap_by_page_offset, which takes the mmap lock.
void kfree_const(const void *x)
{
	// A string that kstrdup_const handed back uncopied lies in read-only kernel data and was never
	// allocated, so it must not reach kfree.
	if (!is_kernel_rodata((unsigned long)x))
		kfree(x);
}

char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	// The caller's return address is passed on so that the allocation is charged to whoever called
	// kstrdup, not to this helper.
	char *buf = (char *)__kmalloc_node_track_caller(len, gfp, NUMA_NO_NODE, (unsigned long)__builtin_return_address(0));
	if (buf)
		memcpy(buf, s, len);
	return buf;
}

// Shares the string when it lies in read-only kernel data and copies it otherwise. The result must
// be released with kfree_const, since a plain kfree could be given the shared string.
const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (is_kernel_rodata((unsigned long)s))
		return s;
	return kstrdup(s, gfp);
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	// The scan stops at max, so the source needs no terminator within those bytes. For "hello" and
	// max 3, len is 3, four bytes are allocated and the copy is "hel".
	size_t len = strnlen(s, max);
	char *buf = (char *)__kmalloc_node_track_caller(len + 1, gfp, NUMA_NO_NODE, (unsigned long)__builtin_return_address(0));
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kmalloc_node_track_caller(len, gfp, NUMA_NO_NODE, (unsigned long)__builtin_return_address(0));
	// A zero length can yield ZERO_SIZE_PTR, which is not null but must not be written through; it
	// is returned as a success.
	if (p && !ZERO_OR_NULL_PTR(p))
		memcpy(p, src, len);
	return p;
}

// Copies exactly len bytes, embedded NULs included, and adds a terminator. Unlike kstrndup it does
// not look for an earlier end, so all len bytes of the source must be readable.
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
	if (!s)
		return nullptr;
	char *buf = (char *)__kmalloc_node_track_caller(len + 1, gfp, NUMA_NO_NODE, (unsigned long)__builtin_return_address(0));
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

void *kvmalloc_node(size_t size, gfp_t flags, int node)
{
	// Larger requests are refused before either allocator is tried; the caller gets null, and a
	// warning unless it passed __GFP_NOWARN.
	if (size > (size_t)INT_MAX) {
		WARN_ON_ONCE(!(flags & __GFP_NOWARN));
		return nullptr;
	}
	// A block of at most one page gains nothing from the vmalloc range, so the caller's flags go
	// through unchanged and there is no fallback.
	if (size <= PAGE_SIZE)
		return __kmalloc_node(size, flags, node);

	// Try physically contiguous memory without retrying hard or warning.
	gfp_t kmalloc_flags = flags | __GFP_NOWARN;
	if (!(kmalloc_flags & __GFP_RETRY_MAYFAIL))
		kmalloc_flags |= __GFP_NORETRY;
	// The contiguous attempt has to be allowed to fail, or the fallback would never be reached.
	// The vmalloc call below gets the original flags, so a no-fail request is still honoured
	// there.
	kmalloc_flags &= ~__GFP_NOFAIL;
	void *ret = __kmalloc_node(size, kmalloc_flags, node);
	// vmalloc may sleep, so a caller that cannot block gets the result of the first attempt, null
	// or not.
	if (ret || !gfpflags_allow_blocking(flags))
		return ret;
	return vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, flags, 0, VMAP_F_ALLOW_HUGE, node,
				  __builtin_return_address(0));
}

void kvfree(const void *addr)
{
	if (is_vmalloc_addr(addr))
		vfree(addr);
	else
		kfree(addr);
}

void kvfree_sensitive(const void *addr, size_t len)
{
	if (ZERO_OR_NULL_PTR(addr))
		return;
	memset((void *)addr, 0, len);
	// The compiler barrier keeps the clearing from being dropped as a dead store just before the
	// block is freed.
	barrier();
	kvfree(addr);
}

void *kvmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kvmalloc_node(len, gfp, NUMA_NO_NODE);
	if (p && !ZERO_OR_NULL_PTR(p))
		memcpy(p, src, len);
	return p;
}

// Grows a block by allocate, copy and free; a request that does not grow returns the same pointer.
// On failure the old block is untouched and still belongs to the caller. oldsize is the number of
// bytes copied, so it must not exceed the real block.
void *kvrealloc(const void *p, size_t oldsize, size_t newsize, gfp_t flags)
{
	if (newsize <= oldsize)
		return (void *)p;
	void *newp = kvmalloc_node(newsize, flags, NUMA_NO_NODE);
	if (!newp)
		return nullptr;
	memcpy(newp, p, oldsize);
	kvfree(p);
	return newp;
}

void mem_dump_obj(void *object)
{
	// A slab object is described by kmem_dump_obj itself; the tests below classify the rest and
	// finish the log line already begun.
	if (kmem_dump_obj(object))
		return;
	const char *type;
	if (is_vmalloc_addr(object))
		type = "vmalloc memory";
	else if (virt_addr_valid(object))
		type = "non-slab/vmalloc memory";
	else if (!object)
		type = "NULL pointer";
	else if (object == ZERO_SIZE_PTR)
		type = "zero-size pointer";
	else
		type = "non-paged memory";
	pr_cont(" %s\n", type);
}

/* ---- Overcommit --------------------------------------------------------- */

// Pages committed to private writable mappings; changed with interrupts masked.
atomic64_t vm_committed_pages;
// Selects the test in __vm_enough_memory: no limit, a per-request comparison with RAM plus swap,
// or the strict limit over the running total.
int overcommit_memory_policy = OVERCOMMIT_GUESS;
int overcommit_ratio = 50;
// When non-zero this replaces overcommit_ratio in the strict limit.
unsigned long overcommit_kbytes;
unsigned long user_reserve_kbytes = 1UL << 17;
unsigned long admin_reserve_kbytes = 1UL << 13;

// Takes a negative count to give pages back, which is also how a refused charge is undone.
void vm_committed_add(s64 pages)
{
	unsigned long flags;

	local_irq_save(flags);
	atomic64_add(pages, &vm_committed_pages);
	local_irq_restore(flags);
}

unsigned long vm_memory_committed(void) { return (unsigned long)atomic64_read(&vm_committed_pages); }

// A 64-bit product, and a negative ratio counts as 0: a large ratio must
// not wrap the strict limit.
unsigned long vm_commit_limit_pages(void)
{
	u64 allowed;

	if (overcommit_kbytes)
		allowed = overcommit_kbytes >> (PAGE_SHIFT - 10);
	else
		allowed = (u64)totalram_pages() * (u64)(overcommit_ratio < 0 ? 0 : overcommit_ratio) / 100;
	// Swap counts in full, RAM by the ratio: 262144 RAM pages at 50 percent and 100000 swap pages
	// give 131072 + 100000 = 231072.
	allowed += (unsigned long)total_swap_pages;
	return allowed > ULONG_MAX ? ULONG_MAX : (unsigned long)allowed;
}

int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
	// The charge comes before the test, so the total compared below already includes this request.
	// On success it stays, and the owner must later return it with vm_committed_add.
	vm_committed_add(pages);
	if (overcommit_memory_policy == OVERCOMMIT_ALWAYS)
		return 0;
	if (overcommit_memory_policy == OVERCOMMIT_GUESS) {
		// This mode looks at the single request and ignores what is already committed.
		if ((unsigned long)pages <= totalram_pages() + (unsigned long)total_swap_pages)
			return 0;
	} else {
		// The arithmetic is signed because the reserves may exceed the limit; a negative result
		// then simply refuses the request.
		s64 allowed = (s64)vm_commit_limit_pages();

		if (!cap_sys_admin)
			allowed -= (s64)(admin_reserve_kbytes >> (PAGE_SHIFT - 10));
		if (mm) {
			s64 reserve = (s64)(user_reserve_kbytes >> (PAGE_SHIFT - 10));

			// A process leaves 1/32 of its own size free, up to the user reserve: with total_vm at
			// 3200 pages, 100 pages are held back.
			allowed -= min((s64)(mm->total_vm / 32), reserve);
		}
		if (atomic64_read(&vm_committed_pages) < allowed)
			return 0;
	}
	if (__printk_ratelimit("__vm_enough_memory"))
		pr_warn("%s: pid: %d, comm: %s, not enough memory for the allocation\n", "__vm_enough_memory",
			task_pid_nr(current), current->command_name);
	vm_committed_add(-pages);
	return -ENOMEM;
}

int vm_overcommit_policy_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (!write)
		return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	int value = -1;
	struct ctl_table t = *table;

	// The value is parsed into a local through a copy of the table, so a rejected write leaves the
	// policy in force. A value still at -1 means nothing was stored.
	t.data = &value;
	int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret || value == -1)
		return ret;
	// Strict accounting would want every CPU's share folded in: one CPU has none.
	overcommit_memory_policy = value;
	return 0;
}

int vm_overcommit_ratio_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);

	// The two settings exclude each other: a new ratio clears the fixed size, which would
	// otherwise take precedence in vm_commit_limit_pages.
	if (!ret && write)
		overcommit_kbytes = 0;
	return ret;
}

int vm_overcommit_kbytes_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);

	// The ratio is cleared whatever size was written, so writing 0 here leaves swap alone as the
	// strict limit.
	if (!ret && write)
		overcommit_ratio = 0;
	return ret;
}

// Bounds of "mmap_rnd_bits".
const int mmap_rnd_bits_min = 11, mmap_rnd_bits_max = 17;

// The reserves follow the memory there is: an eighth of free memory, capped.
static int __init mmap_reserves_init(void)
{
	unsigned long free_kbytes = global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);

	// Each reserve is 1/32 of free memory under its own cap. With 1 GiB free that is 32768 KiB for
	// the user reserve, while the admin reserve stops at 8192 KiB.
	user_reserve_kbytes = min(free_kbytes / 32, 1UL << 17);
	admin_reserve_kbytes = min(free_kbytes / 32, 1UL << 13);
	return 0;
}
subsys_initcall(mmap_reserves_init);

/* ---- Locked pages ------------------------------------------------------- */

int __account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc, struct task_struct *task,
			bool bypass_rlim)
{
	if (inc) {
		// The limit is in bytes and is shifted to pages first: 64 KiB with 4 KiB pages allows 16.
		// The caller must hold mmap_lock for writing, as account_locked_vm does, so that test and
		// update are one step.
		if (!bypass_rlim && mm->locked_pages + pages > task_rlimit(task, RLIMIT_MEMLOCK) >> PAGE_SHIFT)
			return -ENOMEM;
		mm->locked_pages += pages;
	} else {
		WARN_ON_ONCE(pages > mm->locked_pages);
		mm->locked_pages -= pages;
	}
	return 0;
}

int account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc)
{
	if (!pages || !mm)
		return 0;
	down_write(&mm->mmap_lock);
	int ret = __account_locked_vm(mm, pages, inc, current, capable(CAP_IPC_LOCK));
	up_write(&mm->mmap_lock);
	return ret;
}

/* ---- Address-space layout at exec ------------------------------------- */

int mmap_rnd_bits = 11;
int legacy_va_layout;

static bool layout_randomized(void) { return current->flags & TASKF_RANDOMIZE; }

unsigned long stack_top_randomize(unsigned long top)
{
	// The mask keeps offsets from 0 to 0x7ff000, just under 8 MiB, and the stack top moves down by
	// that much.
	unsigned long off = layout_randomized() ? ((unsigned long)get_random_u32() << PAGE_SHIFT) & 0x7ff000UL : 0;

	return PAGE_ALIGN(top) - off;
}

unsigned long brk_randomize(struct mm_struct *mm)
{
	unsigned long start = mm->heap_end, range = 32UL << 20;

	if (start & ~PAGE_MASK) {
		unsigned long up = PAGE_ALIGN(start);

		if (up < start)
			return start;
		// Rounding the start up is paid for out of the 32 MiB range, so its end stays put. With 4
		// KiB pages, a start of 0x10000800 becomes 0x10001000 and 8191 whole pages remain to
		// choose from.
		range -= up - start;
		start = up;
	}
	// The range stops at the top of the 32-bit space.
	if (start + range < start)
		range = 0UL - start;
	unsigned long pages = range >> PAGE_SHIFT;
	if (!pages)
		return start;
	return start + (get_random_u32() % pages) * PAGE_SIZE;
}

unsigned long mmap_random_offset(void)
{
	return ((unsigned long)get_random_u32() & ((1UL << mmap_rnd_bits) - 1)) << PAGE_SHIFT;
}

#define MMAP_LEGACY_BASE 0x48000000UL
#define MMAP_GAP_MIN 0x8000000UL
#define MMAP_GAP_MAX 0xa0000000UL

void mmap_layout_choose(struct mm_struct *mm, const struct rlimit *rlim_stack)
{
	bool randomize = layout_randomized();
	unsigned long random_factor = randomize ? mmap_random_offset() : 0;

	mm->legacy_map_base = MMAP_LEGACY_BASE + random_factor;
	// An unlimited stack leaves no size from which to compute a gap below it, so it gets the
	// bottom-up layout, as do the two compatibility settings.
	if ((current->personality & ADDR_COMPAT_LAYOUT) || rlim_stack->rlim_cur == RLIM_INFINITY ||
	    legacy_va_layout) {
		mm->map_base = mm->legacy_map_base;
		mm->area_finder = mmap_get_area_bottomup;
		return;
	}
	unsigned long gap = rlim_stack->rlim_cur, pad = stack_guard_gap + (randomize ? 0x7ff000UL : 0);

	// The padding is skipped when adding it would wrap, as with a stack limit close to the top of
	// the address range. The clamp then bounds the gap to between 128 MiB and 2.5 GiB.
	if (gap + pad > gap)
		gap += pad;
	gap = clamp(gap, MMAP_GAP_MIN, MMAP_GAP_MAX);
	mm->map_base = PAGE_ALIGN(TASK_SIZE - gap - random_factor);
	mm->area_finder = mmap_get_area_topdown;
}

/* ---- Areas, folios and offline pages ------------------------------------ */

void vma_set_file(struct vm_area_struct *area, struct file *file)
{
	struct file *old = area->file;

	// The new reference is taken before the old one is dropped, so setting the same file again
	// cannot free it in between.
	area->file = get_file(file);
	if (old)
		fput(old);
}

// A large folio is copied a page at a time, with a chance to reschedule between.
void folio_copy_pages(struct folio *dst, struct folio *src)
{
	// The source decides the page count, so the destination must be at least as large.
	unsigned long nr = 1UL << folio_order(src);

	for (unsigned long i = 0; i < nr; i++) {
		if (i)
			cond_resched();
		copy_page(page_address(folio_page(dst, i)), page_address(folio_page(src, i)));
	}
}

// Held for writing by code that must not see pages go offline or come back.
static DECLARE_RWSEM(page_offline_rwsem);

void page_offline_begin(void) { down_write(&page_offline_rwsem); }
void page_offline_end(void) { up_write(&page_offline_rwsem); }

/* ---- A process's command line -------------------------------------------- */

int task_read_cmdline(struct task_struct *task, char *buffer, int buflen)
{
	// This reference keeps the address space alive while it is read; the exits after the null test
	// release it at out.
	struct mm_struct *mm = get_task_mm(task);
	int res = 0;

	if (!mm)
		return 0;
	if (!READ_ONCE(mm->args_end))
		goto out;
	{
		unsigned long arg_start = READ_ONCE(mm->args_start), arg_end = READ_ONCE(mm->args_end);
		unsigned long env_start = READ_ONCE(mm->env_start), env_end = READ_ONCE(mm->env_end);
		unsigned long len = arg_end - arg_start;

		if (len > (unsigned long)buflen)
			len = (unsigned long)buflen;
		res = mm_access_remote(mm, arg_start, buffer, (int)len, GUP_FORCE);
		// A program that rewrote its arguments in place may have run them on
		// into the environment: follow them there, up to the first NUL.
		if (res > 0 && buffer[res - 1] != '\0' && len < (unsigned long)buflen) {
			// A NUL inside the argument range means the text was shortened, and the result is cut
			// there. Otherwise reading goes on in the environment, into the space left: 40 bytes
			// in a 100-byte buffer leave at most 60.
			int cut = (int)strnlen(buffer, (size_t)res);

			if (cut < res) {
				res = cut;
			} else {
				len = env_end - env_start;
				if (len > (unsigned long)(buflen - res))
					len = (unsigned long)(buflen - res);
				res += mm_access_remote(mm, env_start, buffer + res, (int)len, GUP_FORCE);
				res = (int)strnlen(buffer, (size_t)res);
			}
		}
	}
out:
	mmput(mm);
	return res;
}

/* ---- Mapping on behalf of the kernel ------------------------------------ */

unsigned long vm_mmap_by_page_offset(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
				     unsigned long flags, unsigned long pgoff)
{
	struct mm_struct *mm = current->mm;
	unsigned long populate, ret;

	if (down_write_killable(&mm->mmap_lock))
		return (unsigned long)-EINTR;
	ret = mm_do_mmap(file, addr, len, prot, flags, 0, pgoff, &populate);
	up_write(&mm->mmap_lock);
	// Populating happens after the lock is released. Errors travel in the returned address as
	// negative codes cast to unsigned long.
	if (populate)
		mm_populate_range(ret, populate);
	return ret;
}

unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long offset)
{
	// Rejects a mapping whose end in the file wraps: on 32 bits, offset 0xfffff000 plus 0x2000
	// gives 0x1000, which is below the offset.
	if (offset + PAGE_ALIGN(len) < offset)
		return (unsigned long)-EINVAL;
	if (offset & ~PAGE_MASK)
		return (unsigned long)-EINVAL;
	return vm_mmap_by_page_offset(file, addr, len, prot, flags, offset >> PAGE_SHIFT);
}

// The body of mmap and mmap2: a file mapping holds the descriptor's file
// for the time of the call; the area takes its own reference.
unsigned long mmap_syscall_common(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
				  unsigned long fd, unsigned long pgoff)
{
	struct file *file = nullptr;

	if (!(flags & MAP_ANONYMOUS)) {
		file = fget((unsigned int)fd);
		if (!file)
			return (unsigned long)-EBADF;
	} else if (flags & MMAPF_HUGETLB) {
		return (unsigned long)-EINVAL;
	}
	unsigned long ret = vm_mmap_by_page_offset(file, addr, len, prot, flags, pgoff);
	if (file)
		fput(file);
	return ret;
}
