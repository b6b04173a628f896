/*
 * The hardened check of the kernel-side buffer of a user copy. This early
 * form refuses the ranges that are wrong on their face: a null buffer and
 * one that wraps around the end of the address space. Checks against slab
 * objects, vmalloc areas, kernel text and the stack belong to the memory
 * subsystem and join it later.
 */
#include <zelvo/uaccess.h>
#include <zelvo/bug.h>

void __check_object_size(const void *ptr, unsigned long n, bool to_user)
{
	unsigned long p = (unsigned long)ptr;

	if (!n)
		return;
	BUG_ON(!ptr || p + n < p);
}
