// Test image: exceptions taken on purpose in a kernel thread. A warning
// trap reports and the thread goes on; then the fatal case the command
// line names ("traps=bug", "traps=null" or "traps=sc") oopses and, panic
// on oops being the default, ends the boot.
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include "image_thread.h"

static noinline void warn_here(void)
{
	pr_info("test traps: warning at line %d\n", __LINE__ + 1);
	WARN_ON(1);
}

static noinline void bug_here(void)
{
	pr_info("test traps: bug at line %d\n", __LINE__ + 1);
	BUG();
}

static noinline void read_null(void)
{
	// Volatile, so that the compiler keeps the load it could prove bad.
	volatile unsigned long *p = nullptr;
	pr_info("test traps: read of address 0 gave %lx\n", *p);
}

// The system-call entry accepts calls from user mode only.
static noinline void syscall_from_kernel(void)
{
	register unsigned long r0 __asm__("r0") = 20; // getpid
	register unsigned long r3 __asm__("r3");
	__asm__ __volatile__("sc" : "=r"(r3) : "r"(r0) : "memory", "cr0", "ctr", "lr", "r4", "r5", "r6", "r7", "r8",
			     "r9", "r10", "r11", "r12");
	pr_info("test traps: sc from kernel mode returned %lx\n", r3);
}

static int traps(void)
{
	warn_here();
	pr_info("test traps: the warning returned\n");

	const char *which = strstr(saved_cmdline, "traps=");
	if (!which)
		return 0;
	which += 6;
	if (!strncmp(which, "bug", 3))
		bug_here();
	else if (!strncmp(which, "null", 4))
		read_null();
	else if (!strncmp(which, "sc", 2))
		syscall_from_kernel();
	pr_info("test traps: %s did not stop the thread\n", which);
	return 0;
}

static int traps_tests(void)
{
	image_run_in_thread("traps", traps);
	return 0;
}
late_initcall(traps_tests);
