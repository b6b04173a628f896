/*
 * Arrays of spin locks for the buckets of a hash table (lib/bucket_locks.cpp).
 * Callers index locks[hash & mask]. A spin lock has no state in this
 * build, so no array is allocated and no lock memory is ever touched.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/spinlock.h>

int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *lock_mask, size_t max_size, unsigned int cpu_mult,
			     gfp_t gfp, const char *name, void *key);
void free_bucket_spinlocks(spinlock_t *locks);

#define alloc_bucket_spinlocks(locks, lock_mask, max_size, cpu_mult, gfp) \
	__alloc_bucket_spinlocks(locks, lock_mask, max_size, cpu_mult, gfp, #locks, nullptr)
