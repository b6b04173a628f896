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

/*
 * Publish and consume ordering for one writer and one reader (the system
 * runs one processor, so ordering against the compiler is what matters).
 */
#define smp_store_release(p, v)                                  \
	do {                                                     \
		smp_mb();                                        \
		*(volatile __typeof__(*(p)) *)(p) = (v);         \
	} while (0)
#define smp_load_acquire(p)                                                    \
	__extension__({                                                        \
		__typeof__(*(p)) ___v = *(const volatile __typeof__(*(p)) *)(p); \
		smp_mb();                                                      \
		___v;                                                          \
	})
