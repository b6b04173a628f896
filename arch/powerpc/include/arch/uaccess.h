/*
 * User-memory access primitives of the e500. User space is everything
 * below TASK_SIZE; kernel code reaches it only with the access window open:
 * the MMU's process-id register then holds the task's address-space
 * context, so the user translations match.
 *
 * Every user load and store of the primitives has an exception-table
 * entry: a fault on a bad user address ends the access through its fix-up
 * with a short count or -EFAULT, never an oops.
 */
#pragma once

#include <zelvo/types.h>
#include <arch/layout.h>
#include <arch/reg.h>
#include <arch/cputable.h>
#include <arch/feature-fixups.h>
#include <arch/ppc_asm.h>

#ifndef __user
#define __user
#endif

/*
 * The address-space context the window loads: the running task's, through
 * SPRG3 (its thread_struct); a task never switched to an address space has
 * none (-1), and its window stays shut.
 */
static inline unsigned long arch_user_context(void)
{
	unsigned long pid = *(const unsigned long *)(mfspr(SPRN_SPRG3) + THREAD_PID);
	return pid == ~0UL ? 0 : pid;
}

/*
 * The bracket around every user access. Each PID write with its isync is a
 * section of the MMU fix-up table: with user-access protection off they
 * become nops, as the window is then always open.
 */
static inline void allow_user_access(void)
{
	__asm__ __volatile__(BEGIN_MMU_FTR_SECTION_STR
			     "mtspr " __stringify(SPRN_PID) ",%0\n"
			     "isync\n"
			     END_MMU_FTR_SECTION_IFSET_STR(MMU_FTR_KUAP)
			     ::"r"(arch_user_context())
			     : "memory");
}

static inline void prevent_user_access(void)
{
	__asm__ __volatile__(BEGIN_MMU_FTR_SECTION_STR
			     "mtspr " __stringify(SPRN_PID) ",%0\n"
			     "isync\n"
			     END_MMU_FTR_SECTION_IFSET_STR(MMU_FTR_KUAP)
			     ::"r"(0)
			     : "memory");
}

/* Copies in either direction with the window open; returns the bytes not copied (usercopy_32.S). */
extern "C" unsigned long __copy_tofrom_user(void __user *to, const void __user *from, unsigned long size);
/* Whether a nofault copy may read this kernel source: not user memory. */
bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size);
/* One kernel load or store of n (1, 2, 4 or 8) bytes that cannot oops: 0 or -EFAULT. */
int __get_kernel_nofault(void *dst, const void *src, size_t n);
int __put_kernel_nofault(void *dst, const void *src, size_t n);

/* Zeroes user memory with the window open; returns the bytes not cleared (usercopy_32.S). */
extern "C" unsigned long __arch_clear_user(void __user *addr, unsigned long size);

/*
 * One load from user memory, written as "insn %1,...(%2)": err 0, or
 * -EFAULT with v 0 when it faulted.
 */
#define USER_LOAD_ASM(load, err, v, addr)                                      \
	__asm__ __volatile__("1:	" load "\n"                                 \
			     "	li %0,0\n"                                  \
			     "2:\n" FIXUP_CODE_ASM("3:	li %0,%3\n"             \
						     "	li %1,0\n"            \
						     "	b 2b\n") EX_TABLE_ASM(1b, 3b) \
			     : "=&r"(err), "=&r"(v)                              \
			     : "b"(addr), "i"(-14)                               \
			     : "memory")

/*
 * Single loads from user memory for the word-at-a-time string routines:
 * 0, or -EFAULT when the load faulted. The word is in memory order
 * (big-endian here); it may be unaligned.
 */
static inline int __arch_get_user_u32(u32 *val, const void __user *addr)
{
	int err;
	u32 v;
	USER_LOAD_ASM("lwz %1,0(%2)", err, v, addr);
	*val = v;
	return err;
}

static inline int __arch_get_user_u8(u8 *val, const void __user *addr)
{
	int err;
	u32 v;
	USER_LOAD_ASM("lbz %1,0(%2)", err, v, addr);
	*val = (u8)v;
	return err;
}

/*
 * lwarx and stwcx. on one word for the instruction emulation (the window is
 * open for user words): 0, or -EFAULT when the access faulted. *stored is
 * whether the conditional store was performed.
 */
static inline int __arch_load_reserve_u32(u32 *val, unsigned long addr)
{
	int err;
	u32 v;
	USER_LOAD_ASM("lwarx %1,0,%2", err, v, addr);
	*val = v;
	return err;
}

static inline int __arch_store_conditional_u32(unsigned long addr, u32 val, int *stored)
{
	int err;
	unsigned long cr;
	__asm__ __volatile__("1:	stwcx. %3,0,%2\n"
			     "	mfcr %1\n"
			     "	li %0,0\n"
			     "2:\n" FIXUP_CODE_ASM("3:	li %0,%4\n"
						     "	li %1,0\n"
						     "	b 2b\n") EX_TABLE_ASM(1b, 3b)
			     : "=&r"(err), "=&r"(cr)
			     : "r"(addr), "r"(val), "i"(-14)
			     : "cr0", "memory");
	*stored = (cr & 0x20000000) != 0;
	return err;
}

/* Copies for persistent memory: ordinary copies on this platform. */
void memcpy_flushcache(void *dst, const void *src, size_t size);
unsigned long user_copy_flushcache(void *to, const void __user *from, unsigned long size);
