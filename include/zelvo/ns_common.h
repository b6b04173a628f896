/* The part every kind of namespace shares. */
#pragma once

#include <zelvo/types.h>

struct proc_ns_operations;

/* Its count is the namespace's reference count. */
struct namespace_common {
	const struct proc_ns_operations *ops;
	unsigned int inum;
	atomic_t count;
};
