/* Memory barriers of the e500 core: every full barrier is sync; no lwsync. */
#pragma once

#define mb() __asm__ __volatile__("sync" ::: "memory")
#define rmb() __asm__ __volatile__("sync" ::: "memory")
#define wmb() __asm__ __volatile__("sync" ::: "memory")
/* mbar 1 orders stores to caching-inhibited, guarded memory (device writes). */
#define io_wmb() __asm__ __volatile__("mbar 1" ::: "memory")
#define isync() __asm__ __volatile__("isync" ::: "memory")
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
