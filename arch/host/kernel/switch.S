/*
 * The host's register and stack switch (i386, cdecl): the callee-saved
 * registers go on the old stack, whose pointer is stored; the new stack's
 * registers come off it and its saved return address is taken.
 *
 * struct task_struct *host_stack_switch(struct task_struct *prev,
 *                                       unsigned long *prev_ksp,
 *                                       unsigned long next_ksp);
 * returns, on the new stack, the prev that the switch to it passed.
 */
	.text
	.globl	host_stack_switch
	.type	host_stack_switch, @function
host_stack_switch:
	movl	4(%esp), %eax
	movl	8(%esp), %ecx
	movl	12(%esp), %edx
	pushl	%ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	movl	%esp, (%ecx)
	movl	%edx, %esp
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
	.size	host_stack_switch, . - host_stack_switch

/*
 * First code of a new kernel thread: copy_thread left the start function
 * in %ebx and its argument in %esi; %eax is the task that ran before. The
 * start is called directly: hidden, it stays inside the kernel library,
 * so the call needs no relocation of the code.
 */
	.hidden	host_kernel_thread_start
	.globl	host_kernel_thread_entry
	.type	host_kernel_thread_entry, @function
host_kernel_thread_entry:
	andl	$-16, %esp
	subl	$4, %esp
	pushl	%esi
	pushl	%ebx
	pushl	%eax
	call	host_kernel_thread_start
	ud2
	.size	host_kernel_thread_entry, . - host_kernel_thread_entry

	.section .note.GNU-stack, "", @progbits
