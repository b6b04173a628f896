/*
 * Register sets of a task as the tracer and core dumps see them: each set
 * is a count of fixed-size slots fetched into, or stored from, a kernel
 * buffer; the architecture describes its sets in one view.
 */
#pragma once

#include <zelvo/types.h>

#ifndef __user
#define __user
#endif

struct task_struct;
struct user_regset;

/* Fills all n * size bytes of buf; 0 or an error. */
typedef int user_regset_get_fn(struct task_struct *target, const struct user_regset *regset, void *buf);
/* Stores count bytes at byte offset pos of the set from buf; 0 or an error. */
typedef int user_regset_set_fn(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
			       unsigned int count, const void *buf);
/* The number of slots in use, 0 when the set is inactive. */
typedef int user_regset_active_fn(struct task_struct *target, const struct user_regset *regset);

struct user_regset {
	user_regset_get_fn *regset_get;
	user_regset_set_fn *set;
	user_regset_active_fn *active;
	unsigned int n;
	unsigned int size;
	unsigned int align;
	unsigned int core_note_type;
};

struct user_regset_view {
	const char *name;
	const struct user_regset *regsets;
	unsigned int n;
	u16 e_machine;
};

const struct user_regset_view *task_user_regset_view(struct task_struct *task);

/* Where a fetch writes: the next byte and the room left. */
struct membuf {
	void *p;
	size_t left;
};

/* Fetches up to size bytes of the set (limited to the set) into data: bytes filled, or an error (-EOPNOTSUPP without a fetch). */
int regset_get(struct task_struct *target, const struct user_regset *regset, unsigned int size, void *data);
/* The same into a new buffer stored at *data (kfree it): bytes filled, or an error with nothing allocated. */
int regset_get_alloc(struct task_struct *target, const struct user_regset *regset, unsigned int size, void **data);

/* Copies up to size bytes of set setno (the offset is not used) to the user; 0, -EFAULT, -EIO or the fetch's error. */
int regset_copy_to_user(struct task_struct *target, const struct user_regset_view *view, unsigned int setno,
			unsigned int offset, unsigned int size, void __user *data);
/* Stores size bytes from the user at byte offset of the set; -EOPNOTSUPP without a set function. */
int regset_copy_from_user(struct task_struct *target, const struct user_regset_view *view, unsigned int setno,
			  unsigned int offset, unsigned int size, const void __user *data);
