/*
 * Spin locks on a uniprocessor without forced preemption: the lock has no
 * storage and its plain lock and unlock do nothing; the interrupt-saving
 * forms mask local interrupts; the bottom-half forms count a bottom-half
 * disable in the preemption word (0x200) and give it back through
 * __local_bh_enable_ip, which runs softirqs that became pending meanwhile.
 */
#pragma once

#include <zelvo/spinlock_types.h>
#include <zelvo/irqflags.h>
#include <zelvo/bottom_half.h>

#define __SPIN_LOCK_UNLOCKED(name) {}
#define __RAW_SPIN_LOCK_UNLOCKED(name) {}
#define DEFINE_SPINLOCK(name) spinlock_t name = {}
#define DEFINE_RAW_SPINLOCK(name) raw_spinlock_t name = {}
#define DEFINE_RWLOCK(name) rwlock_t name = {}

static __always_inline void spin_lock_init(spinlock_t *lock) { (void)lock; }
static __always_inline void rwlock_init(rwlock_t *lock) { (void)lock; }

static __always_inline void spin_lock(spinlock_t *lock) { (void)lock; barrier(); }
static __always_inline void spin_unlock(spinlock_t *lock) { (void)lock; barrier(); }
static __always_inline int spin_trylock(spinlock_t *lock) { (void)lock; barrier(); return 1; }
static __always_inline void spin_lock_irq(spinlock_t *lock) { (void)lock; local_irq_disable(); }
static __always_inline void spin_unlock_irq(spinlock_t *lock) { (void)lock; local_irq_enable(); }
#define spin_lock_irqsave(lock, flags) \
	do { \
		(void)(lock); \
		local_irq_save(flags); \
	} while (0)
static __always_inline void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	(void)lock;
	local_irq_restore(flags);
}
static __always_inline void spin_lock_bh(spinlock_t *lock) { (void)lock; local_bh_disable(); }
static __always_inline void spin_unlock_bh(spinlock_t *lock) { (void)lock; local_bh_enable(); }
static __always_inline int spin_trylock_bh(spinlock_t *lock) { (void)lock; local_bh_disable(); return 1; }
static __always_inline int spin_trylock_irqsave_value(unsigned long *flags)
{
	local_irq_save(*flags);
	return 1;
}
#define spin_trylock_irqsave(lock, flags) ((void)(lock), spin_trylock_irqsave_value(&(flags)))

#define raw_spin_lock_init spin_lock_init
#define raw_spin_lock spin_lock
#define raw_spin_unlock spin_unlock
#define raw_spin_trylock spin_trylock
#define raw_spin_lock_irq spin_lock_irq
#define raw_spin_unlock_irq spin_unlock_irq
#define raw_spin_lock_irqsave spin_lock_irqsave
#define raw_spin_unlock_irqrestore spin_unlock_irqrestore

#define read_lock(l) spin_lock((spinlock_t *)(l))
#define read_unlock(l) spin_unlock((spinlock_t *)(l))
#define write_lock(l) spin_lock((spinlock_t *)(l))
#define write_unlock(l) spin_unlock((spinlock_t *)(l))
#define read_lock_bh(l) spin_lock_bh((spinlock_t *)(l))
#define read_unlock_bh(l) spin_unlock_bh((spinlock_t *)(l))
#define write_lock_bh(l) spin_lock_bh((spinlock_t *)(l))
#define write_unlock_bh(l) spin_unlock_bh((spinlock_t *)(l))
#define read_lock_irqsave(l, flags) spin_lock_irqsave(l, flags)
#define read_unlock_irqrestore(l, flags) spin_unlock_irqrestore((spinlock_t *)(l), flags)
#define write_lock_irqsave(l, flags) spin_lock_irqsave(l, flags)
#define write_unlock_irqrestore(l, flags) spin_unlock_irqrestore((spinlock_t *)(l), flags)
#define write_lock_irq(l) spin_lock_irq((spinlock_t *)(l))
#define write_unlock_irq(l) spin_unlock_irq((spinlock_t *)(l))

/*
 * Reschedule points for code that holds a lock (kernel/sched/core.cpp):
 * release it, reschedule, take it again; 1 if they rescheduled, else 0.
 */
int __cond_resched_lock(spinlock_t *lock);
int __cond_resched_rwlock_read(rwlock_t *lock);
int __cond_resched_rwlock_write(rwlock_t *lock);
#define cond_resched_lock(lock) __cond_resched_lock(lock)
#define cond_resched_rwlock_read(lock) __cond_resched_rwlock_read(lock)
#define cond_resched_rwlock_write(lock) __cond_resched_rwlock_write(lock)

/* Nothing can hold a lock that has no state: the assertions check nothing. */
#define lockdep_assert_held(l) ((void)(l))
#define assert_spin_locked(l) ((void)(l))

/* Interrupt-masking section held for a scope. */
struct irqsave_guard {
	unsigned long flags;
	irqsave_guard() { local_irq_save(flags); }
	~irqsave_guard() { local_irq_restore(flags); }
	irqsave_guard(const irqsave_guard &) = delete;
	irqsave_guard &operator=(const irqsave_guard &) = delete;
};
