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
#define TASK_THREAD 68
/* Offsets in thread_struct, asserted in <e500/thread.h>. */
#define THREAD_SCRATCH 8
#define THREAD_PGDIR 24
/* Stack frame: back chain and LR save word, as the ABI lays it out. */
#define STACK_FRAME_MIN 16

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
