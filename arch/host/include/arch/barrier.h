/* Host stand-ins for the e500 barriers: compiler and host fences. */
#pragma once

#define mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define rmb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define wmb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define io_wmb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define isync() __asm__ __volatile__("" ::: "memory")
#define smp_mb() __asm__ __volatile__("" ::: "memory")
#define smp_rmb() __asm__ __volatile__("" ::: "memory")
#define smp_wmb() __asm__ __volatile__("" ::: "memory")
