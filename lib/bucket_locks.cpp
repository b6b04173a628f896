/*
 * Bucket spin locks: the lock count is the table's limit, or fewer when
 * sized by the number of processors; the mask is what callers index with.
 */
#include <zelvo/bucket_locks.h>
#include <zelvo/mm.h>

/* Possible processors on this uniprocessor build. */
#define BUCKET_LOCKS_NR_CPUS 1u

int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *lock_mask, size_t max_size, unsigned int cpu_mult,
			     gfp_t gfp, const char *name, void *key)
{
	unsigned int size = (unsigned int)max_size;

	if (cpu_mult && BUCKET_LOCKS_NR_CPUS * cpu_mult < size)
		size = BUCKET_LOCKS_NR_CPUS * cpu_mult;

	static_assert(sizeof(spinlock_t) == 0, "stateful spin locks need a real array");
	*locks = nullptr;
	*lock_mask = size - 1;
	return 0;
}

void free_bucket_spinlocks(spinlock_t *locks)
{
	kvfree(locks);
}
