/*
 * The host's user memory: a simulated user range just below TASK_SIZE,
 * mapped in the test process. A test can make its pages absent or
 * read-only; the primitives then stop at the first byte they cannot reach
 * and report the rest as not copied, as the exception-table fix-ups do on
 * the target. User pages are reachable only while the access window is
 * open (the simulated process-id register holds the user context), so a
 * missing window shows up as a fault.
 */
#pragma once

#include <zelvo/types.h>
#include <arch/layout.h>
#include <arch/reg.h>

#ifndef __user
#define __user
#endif

/* The simulated range: [HOST_USER_START, TASK_SIZE). */
#define HOST_USER_SIZE (1UL << 20)
#define HOST_USER_START (TASK_SIZE - HOST_USER_SIZE)

enum host_user_page_state {
	HOST_USER_RW,
	HOST_USER_RO,
	HOST_USER_ABSENT,
};

/* Maps the range on first use, all pages present and writable, zero-filled. */
void host_user_reset(void);
/* Sets the state of every page that [addr, addr + len) touches. */
void host_user_set_pages(unsigned long addr, unsigned long len, enum host_user_page_state state);
/*
 * The soft MMU: while on, the simulated range follows the current task's
 * page tables instead of the page states. A present entry's frame is
 * mapped at the user page (a second mapping of its place in the RAM file);
 * a missing or write-protected entry is resolved through the fault path,
 * as the storage exceptions would; a fault that fails stops the copy.
 */
void host_user_soft_mmu(bool on);
/*
 * Maps the frame of every present entry of the current space at its user
 * page now (and unmaps pages whose entry went), so that plain loads and
 * stores of a test reach the same bytes as the user copies.
 */
void host_user_soft_mmu_sync(void);
/* The context number the window loads; 1 unless a test changes it. */
extern unsigned long host_user_context;
/* Faults the primitives have taken since the last reset. */
extern unsigned long host_user_faults;
/*
 * Set by fuzz harnesses that pass arbitrary words as user pointers: outside
 * the simulated range nothing is reachable, so a stray address faults
 * instead of being taken for the kernel's own memory.
 */
extern bool host_user_strict;

static inline unsigned long arch_user_context(void) { return host_user_context; }

static inline void allow_user_access(void) { mtspr(SPRN_PID, arch_user_context()); }
static inline void prevent_user_access(void) { mtspr(SPRN_PID, 0); }

unsigned long __copy_tofrom_user(void __user *to, const void __user *from, unsigned long size);
/* Whether a nofault copy may read this kernel source: not user memory. */
bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size);
/* One kernel load or store of n (1, 2, 4 or 8) bytes that cannot oops: 0 or -EFAULT. */
int __get_kernel_nofault(void *dst, const void *src, size_t n);
int __put_kernel_nofault(void *dst, const void *src, size_t n);

unsigned long __arch_clear_user(void __user *addr, unsigned long size);

/* Single loads for the word-at-a-time string routines: 0 or -EFAULT. */
int __arch_get_user_u32(u32 *val, const void __user *addr);
int __arch_get_user_u8(u8 *val, const void __user *addr);

/* lwarx and stwcx. on one word (window open for user words): 0 or -EFAULT. */
int __arch_load_reserve_u32(u32 *val, unsigned long addr);
int __arch_store_conditional_u32(unsigned long addr, u32 val, int *stored);

void memcpy_flushcache(void *dst, const void *src, size_t size);
unsigned long user_copy_flushcache(void *to, const void __user *from, unsigned long size);
