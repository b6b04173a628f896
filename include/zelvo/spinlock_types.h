/*
 * The lock types alone, for records that embed locks: the lock operations
 * need the task record (through the preemption word), which embeds locks.
 */
#pragma once

#include <zelvo/compiler.h>

typedef struct {
	char __nostorage[0];
} raw_spinlock_t;
typedef raw_spinlock_t spinlock_t;

typedef struct {
	char __nostorage[0];
} rwlock_t;

static_assert(sizeof(spinlock_t) == 0, "a spin lock occupies no storage");
