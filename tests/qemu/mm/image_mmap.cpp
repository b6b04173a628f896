// Test image: demand paging of a fresh address space. A kernel thread
// takes a new mm_struct, maps 64 KiB of anonymous memory with vm_mmap,
// writes and reads it through the user copies (every first touch is a
// storage exception resolved by handle_mm_fault), makes it read-only with
// mprotect (a write then stops short), locks it with mlock (its pages
// count in "nr_mlock"), unmaps it and copies again, which now stops short.
#include <zelvo/completion.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/init.h>
#include <zelvo/kthread.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/vmstat.h>

struct mm_struct *mm_struct_alloc(void);
void mmput(struct mm_struct *mm);

#define MAP_BYTES 0x10000UL

static DECLARE_COMPLETION(mmap_done);

static int mmap_thread(void *)
{
	struct mm_struct *mm = mm_struct_alloc();
	u8 *buf = (u8 *)kmalloc(MAP_BYTES, GFP_KERNEL), *back = (u8 *)kmalloc(MAP_BYTES, GFP_KERNEL);
	bool ok = true;

	if (!mm || !buf || !back) {
		pr_info("test mmap: no memory\n");
		complete(&mmap_done);
		return 0;
	}
	mm->map_base = 0x40000000;
	mm->area_finder = mmap_get_area_topdown;
	kthread_use_mm(mm);
	for (unsigned long i = 0; i < MAP_BYTES; i++)
		buf[i] = (u8)(i * 13 + 5);
	unsigned long addr = vm_mmap(nullptr, 0, MAP_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	unsigned long before = vm_event_states.event[PGFAULT];
	unsigned long left_out = copy_to_user((void __user *)addr, buf, MAP_BYTES);
	unsigned long left_in = copy_from_user(back, (const void __user *)addr, MAP_BYTES);
	unsigned long faults = vm_event_states.event[PGFAULT] - before;
	ok = !IS_ERR_VALUE(addr) && !left_out && !left_in && !memcmp(buf, back, MAP_BYTES);
	long anon = atomic_long_read(&mm->rss_counters[MM_ANONPAGES]);
	int protected_ro = mprotect_range(addr, MAP_BYTES, PROT_READ);
	unsigned long write_left = copy_to_user((void __user *)addr, buf, 64);
	long mlocked = global_zone_page_state(NR_MLOCK);
	long locked = sys_mlock_entry(addr, MAP_BYTES);
	mlocked = global_zone_page_state(NR_MLOCK) - mlocked;
	unsigned long locked_pages = mm->locked_pages;
	int unmapped = vm_munmap(addr, MAP_BYTES);
	unsigned long short_copy = copy_from_user(back, (const void __user *)addr, 64);
	pr_info("test mmap: 64 KiB at %08lx written and read back: %s, pgfault delta %lu, anon pages %ld\n", addr,
		ok ? "ok" : "FAILED", faults, anon);
	pr_info("test mmap: mprotect read-only (%d), the next write leaves %lu of 64 bytes\n", protected_ro, write_left);
	pr_info("test mmap: mlock (%ld), nr_mlock %ld, locked pages %lu\n", locked, mlocked, locked_pages);
	pr_info("test mmap: after munmap (%d) the copy leaves %lu of 64 bytes\n", unmapped, short_copy);
	ok = ok && faults == 16 && anon == 16 && !protected_ro && write_left == 64 && !locked && mlocked == 16 &&
	     locked_pages == 16 && !unmapped && short_copy == 64;
	kthread_unuse_mm(mm);
	mmput(mm);
	kfree(buf);
	kfree(back);
	pr_info("test mmap: %s\n", ok ? "PASSED" : "FAILED");
	complete(&mmap_done);
	return 0;
}

static int mmap_tests(void)
{
	if (IS_ERR(kthread_run(mmap_thread, nullptr, "mmap-test")) || !wait_for_completion_timeout(&mmap_done, 10 * HZ))
		pr_info("test mmap: FAILED to run\n");
	return 0;
}
late_initcall(mmap_tests);
