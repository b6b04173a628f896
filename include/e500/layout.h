/*
 * Fixed facts of the kernel's layout that assembly and C++ share; the C++
 * side asserts each against the records it describes. The host maps its RAM
 * arena at the image's addresses, so both architecture layers' <arch/layout.h>
 * take the layout from here.
 */
#pragma once

#define KERNELBASE 0xc0000000
/* Physical memory starts at 0 and is mapped linearly at the image's base. */
#define PAGE_OFFSET 0xc0000000UL
/* User space lies below the kernel. */
#define TASK_SIZE 0xc0000000UL
#define THREAD_SIZE 8192
/* Offset of task_struct.thread, asserted in kernel/init_task.cpp. */
#define TASK_THREAD 72
/* Offset of task_struct.stack (the kernel stack base), asserted in kernel/init_task.cpp. */
#define TASK_STACK 12
/* Offsets in thread_struct, asserted in <e500/thread.h>. */
#define THREAD_KSP 0
#define THREAD_REGS 4
#define THREAD_SCRATCH 8
#define THREAD_PGDIR 24
#define THREAD_PID 28
#define THREAD_DBCR0 32
#define THREAD_EVR 68
#define THREAD_ACC 200
#define THREAD_SPEFSCR 208
#define THREAD_USED_SPE 216
#define THREAD_LOCAL_FLAGS 228
/* The task's kernel stack base, reached from its thread_struct. */
#define THREAD_TO_STACK (TASK_STACK - TASK_THREAD)
/* Stack frame: back chain and LR save word, as the ABI lays it out. */
#define STACK_FRAME_MIN 16
/* A call on a fresh stack starts this far below its end, its back chain stored there. */
#define STACK_INT_FRAME_TOP (THREAD_SIZE - STACK_FRAME_MIN)

/*
 * Interrupt vector offsets from IVPR (the image start); each vector starts on
 * a 16-byte boundary within 64 KiB of it.
 */
#define IVOR0_OFFSET 0x3e0   /* critical input */
#define IVOR1_OFFSET 0x5a0   /* machine check */
#define IVOR2_OFFSET 0x780   /* data storage */
#define IVOR3_OFFSET 0x900   /* instruction storage */
#define IVOR4_OFFSET 0xa60   /* external input */
#define IVOR5_OFFSET 0xbc0   /* alignment */
#define IVOR6_OFFSET 0xd60   /* program */
#define IVOR7_OFFSET 0xf00   /* floating-point unavailable */
#define IVOR8_OFFSET 0x1060  /* system call */
#define IVOR9_OFFSET 0x10a0  /* auxiliary processor unavailable */
#define IVOR10_OFFSET 0x1200 /* decrementer */
#define IVOR11_OFFSET 0x1360 /* fixed-interval timer */
#define IVOR12_OFFSET 0x14c0 /* watchdog timer */
#define IVOR13_OFFSET 0x1680 /* data TLB error */
#define IVOR14_OFFSET 0x1760 /* instruction TLB error */
#define IVOR15_OFFSET 0x2380 /* debug */
#define IVOR32_OFFSET 0x1820 /* SPE unavailable */
#define IVOR33_OFFSET 0x1980 /* embedded floating-point data */
#define IVOR34_OFFSET 0x1b20 /* embedded floating-point round */
#define IVOR35_OFFSET 0x1cc0 /* performance monitor */

/*
 * The exception frame: 256 bytes on a kernel stack, the back chain, a
 * link-save word, the marker the unwinder looks for, a spare word and the
 * sixty-word pt_regs. <e500/ptrace.h> asserts every offset below.
 */
#define INT_FRAME_SIZE 256
#define FRAME_MARKER 8
#define FRAME_REGS 16
#define REGS_MARKER 0x52454753
#define PT_GPR(n) (FRAME_REGS + 4 * (n))
#define PT_NIP PT_GPR(32)
#define PT_MSR PT_GPR(33)
#define PT_ORIG_GPR3 PT_GPR(34)
#define PT_CTR PT_GPR(35)
#define PT_LINK PT_GPR(36)
#define PT_XER PT_GPR(37)
#define PT_CCR PT_GPR(38)
#define PT_TRAP PT_GPR(40)
#define PT_DAR PT_GPR(41)
#define PT_DSISR PT_GPR(42)
#define PT_RESULT PT_GPR(43)
#define PT_KUAP PT_GPR(44)
#define PT_MAS0 PT_GPR(48)
#define PT_MAS1 PT_GPR(49)
#define PT_MAS2 PT_GPR(50)
#define PT_MAS3 PT_GPR(51)
#define PT_MAS6 PT_GPR(52)
#define PT_SRR0 PT_GPR(54)
#define PT_SRR1 PT_GPR(55)
#define PT_CSRR0 PT_GPR(56)
#define PT_CSRR1 PT_GPR(57)
#define PT_DSRR0 PT_GPR(58)
#define PT_DSRR1 PT_GPR(59)

/* local_flags: the idle wait is waiting for an interrupt; the task sleeps in a low-power state. */
#define LOCAL_FLAG_NAPPING 0x1
#define LOCAL_FLAG_SLEEPING 0x2

/* The vector area, as the debug vector's single-step filter bounds it. */
#define VECTOR_AREA_START 0x3d8
#define VECTOR_AREA_END 0x2a48
