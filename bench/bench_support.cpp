/*
 * What the benchmarked kernel sources reach outside themselves: the warning
 * path, which a benchmark never takes. The memory routines are the host
 * architecture's own (zelvo_bench_kernel_library adds them).
 */
#include <zelvo/bug.h>

void __warn_printk(const char *fmt, ...) {}
void host_bug_trap(unsigned long addr) {}
