// Multi-precision integer records: allocation, growth, copies, the shared
// constants and the constant-time conditional swap.
#include <zelvo/mpi.h>
#include <zelvo/slab.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>

#include "mpi_internal.h"

// Manages number records, each owning a limb array of which capacity limbs are allocated and the
// low used ones hold the value. Setters grow the array before storing, while clones get an array
// of their own. This table holds shared constants, filled at start-up by mpi_constants_init;
// mpi_const hands out the records themselves, not copies, so callers must neither change nor free
// them.
struct mpi *mpi_constant_table[MPI_NUMBER_OF_CONSTANTS];

// The selector passed to mpi_const is an index into this list, so the order matters: selector 5
// yields 8.
static const unsigned long mpi_constant_values[MPI_NUMBER_OF_CONSTANTS] = { 0, 1, 2, 3, 4, 8 };

int mpi_constants_init(void)
{
	for (int i = 0; i < MPI_NUMBER_OF_CONSTANTS; i++) {
		// Entries already made are kept, so a repeated call after a failure resumes where it
		// stopped.
		if (mpi_constant_table[i])
			continue;
		struct mpi *c = mpi_new_ui(mpi_constant_values[i]);
		if (!c)
			return -ENOMEM;
		c->flags = MPI_FLAG_CONST;
		mpi_constant_table[i] = c;
	}
	return 0;
}
// Created once, before the crypto code that uses them registers.
postcore_initcall(mpi_constants_init);

struct mpi *mpi_const(int selector)
{
	if (selector < 0 || selector >= MPI_NUMBER_OF_CONSTANTS) {
		pr_err("MPI: invalid mpi_const selector %d\n", selector);
		return nullptr;
	}
	if (!mpi_constant_table[selector]) {
		pr_err("MPI: MPI subsystem not initialized\n");
		return nullptr;
	}
	return mpi_constant_table[selector];
}

// The limbs are not zeroed, and a request for none returns null, as does one above the limit.
mpi_limb_t *mpi_limbs_alloc(unsigned int nlimbs)
{
	if (!nlimbs || nlimbs > MPI_MAX_LIMBS)
		return nullptr;
	return (mpi_limb_t *)kmalloc(nlimbs * sizeof(mpi_limb_t), GFP_KERNEL);
}

void mpi_limbs_free(mpi_limb_t *a)
{
	// Wipes the limbs before releasing them, since they may hold key material.
	kfree_sensitive(a);
}

struct mpi *mpi_alloc(unsigned int nlimbs)
{
	struct mpi *a = (struct mpi *)kmalloc(sizeof(*a), GFP_KERNEL);
	if (!a)
		return nullptr;
	a->limbs = nullptr;
	if (nlimbs) {
		a->limbs = mpi_limbs_alloc(nlimbs);
		if (!a->limbs) {
			kfree(a);
			return nullptr;
		}
	}
	a->capacity = nlimbs;
	a->used = 0;
	a->bit_count = 0;
	a->negative = 0;
	a->flags = 0;
	return a;
}

void mpi_free(struct mpi *a)
{
	if (!a)
		return;
	mpi_limbs_free(a->limbs);
	if (a->flags > 7)
		pr_info("invalid flag value in mpi\n");
	kfree(a);
}

// Keeps the limb array for reuse and leaves the sign as it was.
void mpi_clear(struct mpi *a)
{
	a->used = 0;
	a->flags = 0;
}

// The record takes ownership of ap and frees its former array. used is not touched, so the caller
// must set it to suit the new limbs.
void mpi_limbs_assign(struct mpi *a, mpi_limb_t *ap, unsigned int nlimbs)
{
	mpi_limbs_free(a->limbs);
	a->limbs = ap;
	a->capacity = nlimbs;
}

// Never shrinks. A successful growth frees the old array, so limb pointers taken earlier must be
// reloaded; on failure the record is unchanged.
int mpi_grow(struct mpi *a, unsigned int nlimbs)
{
	if (nlimbs <= a->capacity)
		return 0;
	if (nlimbs > MPI_MAX_LIMBS)
		return -ENOMEM;
	mpi_limb_t *p = (mpi_limb_t *)kzalloc(nlimbs * sizeof(mpi_limb_t), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	if (a->limbs)
		limb_copy(p, a->limbs, a->capacity);
	mpi_limbs_free(a->limbs);
	a->limbs = p;
	a->capacity = nlimbs;
	return 0;
}

struct mpi *mpi_set(struct mpi *w, struct mpi *u)
{
	unsigned int usize = u->used;

	if (!w) {
		w = mpi_alloc(usize);
		if (!w)
			return nullptr;
	} else if (mpi_grow(w, usize)) {
		return nullptr;
	}
	if (w != u)
		limb_copy(w->limbs, u->limbs, usize);
	w->used = usize;
	w->negative = u->negative;
	// A copy of a shared constant is an ordinary number, so the constant flag is not carried over.
	w->flags = u->flags & ~MPI_FLAG_CONST;
	return w;
}

struct mpi *mpi_set_ui(struct mpi *w, unsigned long u)
{
	if (!w) {
		w = mpi_alloc(1);
		if (!w)
			return nullptr;
	} else if (mpi_grow(w, 1)) {
		return nullptr;
	}
	w->limbs[0] = u;
	w->used = u ? 1 : 0;
	w->negative = 0;
	w->flags = 0;
	return w;
}

struct mpi *mpi_clone(struct mpi *a)
{
	if (!a)
		return nullptr;
	struct mpi *b = mpi_alloc(a->used);
	if (!b)
		return nullptr;
	limb_copy(b->limbs, a->limbs, a->used);
	b->used = a->used;
	b->negative = a->negative;
	b->flags = a->flags & ~MPI_FLAG_CONST;
	return b;
}

// Only the room and flags are taken from a; the new value is zero.
struct mpi *mpi_alloc_same_size(struct mpi *a)
{
	if (!a)
		return nullptr;
	struct mpi *b = mpi_alloc(a->used);
	if (!b)
		return nullptr;
	b->flags = a->flags;
	return b;
}

struct mpi *mpi_new_ui(unsigned long u)
{
	struct mpi *w = mpi_alloc(1);
	if (!w)
		return nullptr;
	w->limbs[0] = u;
	w->used = u ? 1 : 0;
	return w;
}

// swap must be 0 or 1, as it becomes a mask of all zeros or all ones. Either way the same limbs
// are read and written, over the whole common capacity, so timing does not reveal the choice or
// the lengths in use.
int mpi_cond_swap(struct mpi *a, struct mpi *b, unsigned long swap)
{
	unsigned int nlimbs = a->capacity < b->capacity ? a->capacity : b->capacity;
	if (a->used > nlimbs || b->used > nlimbs)
		return -EINVAL;

	mpi_limb_t mask = (mpi_limb_t)0 - (mpi_limb_t)swap;
	for (unsigned int i = 0; i < nlimbs; i++) {
		// With the mask set, 5 and 9 give x = 12, and XOR with 12 turns each into the other; with
		// it clear, x is 0 and both stay.
		mpi_limb_t x = mask & (a->limbs[i] ^ b->limbs[i]);
		a->limbs[i] ^= x;
		b->limbs[i] ^= x;
	}
	u32 x = mask & (a->used ^ b->used);
	a->used ^= x;
	b->used ^= x;
	x = mask & (a->negative ^ b->negative);
	a->negative ^= x;
	b->negative ^= x;
	return 0;
}
