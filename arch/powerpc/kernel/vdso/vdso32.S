/*
 * The 32-bit vDSO: code mapped into every program, which reaches the two
 * data pages mapped just below it by address arithmetic alone.
 *
 * The signal trampolines sit at fixed offsets (the signal-frame code hands
 * their addresses to handlers as return addresses): the non-real-time
 * return at 0x3c4, the real-time one at 0x3d0. The linker script places
 * the section and checks both.
 */
#include <arch/ppc_asm.h>
#include <arch/vdso.h>

	.section .text.sigtramp, "ax"
	/* A return address points after the call; a backtrace through a
	   handler's caller lands on this nop, inside the trampoline. */
	nop
	.globl	__vdso_sigreturn
	.type	__vdso_sigreturn, @function
__vdso_sigreturn:
	li	%r0, 119
	sc
	.size	__vdso_sigreturn, . - __vdso_sigreturn
	nop
	.globl	__vdso_rt_sigreturn
	.type	__vdso_rt_sigreturn, @function
__vdso_rt_sigreturn:
	li	%r0, 172
	sc
	.size	__vdso_rt_sigreturn, . - __vdso_rt_sigreturn

	.text

/* The data page's address in r3 (the page lies 8 KiB below the code). Uses r0. */
#define DATA_PAGE_R3                 \
	mflr	%r0;                 \
	bcl	20, 31, 1f;          \
1:	mflr	%r3;                 \
	mtlr	%r0;                 \
	addis	%r3, %r3, (vdso_data_page - 1b)@ha; \
	addi	%r3, %r3, (vdso_data_page - 1b)@l

/*
 * const u32 *__vdso_get_syscall_map(unsigned int *count): the map of
 * implemented system calls, bit 0x80000000 >> (n & 31) of word n >> 5;
 * the number of calls it covers goes to *count when count is not null.
 */
	.globl	__vdso_get_syscall_map
	.type	__vdso_get_syscall_map, @function
__vdso_get_syscall_map:
	mr	%r4, %r3
	DATA_PAGE_R3
	addi	%r3, %r3, VDSO_SYSCALL_MAP
	cmplwi	%r4, 0
	beqlr
	li	%r0, VDSO_NR_SYSCALLS
	stw	%r0, 0(%r4)
	blr
	.size	__vdso_get_syscall_map, . - __vdso_get_syscall_map

/* u64 __vdso_get_tbfreq(void): time-base ticks per second. */
	.globl	__vdso_get_tbfreq
	.type	__vdso_get_tbfreq, @function
__vdso_get_tbfreq:
	DATA_PAGE_R3
	lwz	%r4, VDSO_TB_TICKS_PER_SEC + 4(%r3)
	lwz	%r3, VDSO_TB_TICKS_PER_SEC(%r3)
	blr
	.size	__vdso_get_tbfreq, . - __vdso_get_tbfreq

/*
 * void __vdso_sync_dicache(void *start, void *end): makes code written to
 * [start, end) visible to instruction fetch (32-byte lines).
 */
	.globl	__vdso_sync_dicache
	.type	__vdso_sync_dicache, @function
__vdso_sync_dicache:
	cmplw	%r4, %r3
	ble	3f
	clrrwi	%r5, %r3, 5
	subf	%r6, %r5, %r4
	addi	%r6, %r6, 31
	srwi.	%r6, %r6, 5
	beq	3f
	mtctr	%r6
	mr	%r7, %r5
2:	dcbst	0, %r7
	addi	%r7, %r7, 32
	bdnz	2b
	sync
	mtctr	%r6
4:	icbi	0, %r5
	addi	%r5, %r5, 32
	bdnz	4b
3:	sync
	isync
	li	%r3, 0
	blr
	.size	__vdso_sync_dicache, . - __vdso_sync_dicache
