/*
 * The register and stack half of the task switch, calls on the interrupt
 * stacks, and the static-call trampolines.
 */
#include <arch/ppc_asm.h>
#include <arch/layout.h>
#include <arch/reg.h>

/* __do_irq(struct pt_regs *) and softirq_entry(), C++ functions. */
#define DO_IRQ_PROPER _Z8__do_irqP7pt_regs
#define SOFTIRQ_ENTRY _Z13softirq_entryv

	.text

/*
 * struct task_struct *_switch(struct thread_struct *prev, struct thread_struct *next)
 * Pushes a switch frame (laid out like an exception frame: r13-r31, the
 * return address at nip, CR at ccr) on prev's stack, stores it in prev's
 * ksp, makes next current (SPRG3, r2) and pops next's frame; returns, on
 * next's stack, the task that ran before.
 */
_GLOBAL(_switch)
	stwu	%r1, -INT_FRAME_SIZE(%r1)
	mflr	%r0
	stw	%r0, INT_FRAME_SIZE + 4(%r1)
	stw	%r0, PT_NIP(%r1)
	stmw	%r13, PT_GPR(13)(%r1)
	mfcr	%r10
	stw	%r10, PT_CCR(%r1)
	stw	%r1, THREAD_KSP(%r3)
	mtspr	SPRN_SPRG3, %r4
	lwz	%r1, THREAD_KSP(%r4)
	mr	%r3, %r2
	addi	%r2, %r4, -TASK_THREAD
	lwz	%r10, PT_CCR(%r1)
	mtcrf	0xff, %r10
	lmw	%r13, PT_GPR(13)(%r1)
	lwz	%r0, PT_NIP(%r1)
	mtlr	%r0
	addi	%r1, %r1, INT_FRAME_SIZE
	blr
	.size	_switch, . - _switch

/*
 * call_do_irq(regs, stack) and call_do_softirq(stack): run the dispatch or
 * the softirq core with r1 at stack + 8176, the back chain there pointing at
 * the interrupted stack.
 */
	.macro	CALL_ON_STACK name, stack, fn
_GLOBAL(\name)
	mflr	%r0
	stw	%r0, 4(%r1)
	stwu	%r1, STACK_INT_FRAME_TOP(\stack)
	mr	%r1, \stack
	bl	\fn
	lwz	%r1, 0(%r1)
	lwz	%r0, 4(%r1)
	mtlr	%r0
	blr
	.size	\name, . - \name
	.endm

	CALL_ON_STACK call_do_irq, %r4, DO_IRQ_PROPER
	CALL_ON_STACK call_do_softirq, %r3, SOFTIRQ_ENTRY

/*
 * The interrupt-number trampoline: word 0 starts as a branch to the
 * return-0 tail; arch_static_call_transform rewrites words 0 and 7.
 */
	.balign	32
_GLOBAL(ppc_get_irq)
	b	1f
	lis	%r12, 2f@ha
	lwz	%r12, 2f@l(%r12)
	mtctr	%r12
	bctr
1:	li	%r3, 0
	blr
2:	.long	0
	.size	ppc_get_irq, . - ppc_get_irq
