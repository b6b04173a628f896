// Per-CPU areas: zeroed blocks from the size-class allocator, whose power-of-
// two classes are naturally aligned, until the per-CPU chunk allocator exists.
#include <zelvo/percpu.h>
#include <zelvo/slab.h>
#include <zelvo/kernel.h>

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
	if (!size || align > PAGE_SIZE || (align & (align - 1)))
		return nullptr;
	// Power-of-two classes are aligned to their size: round up to one
	// when more than the minimum alignment is asked for.
	if (align > ARCH_KMALLOC_MINALIGN) {
		size = max(size, align);
		if (size & (size - 1))
			size = 1UL << (32 - __builtin_clz((unsigned int)size - 1));
	}
	return kmalloc(size, gfp | __GFP_ZERO);
}

void *__alloc_percpu(size_t size, size_t align) { return __alloc_percpu_gfp(size, align, GFP_KERNEL); }

void free_percpu(void *ptr) { kfree(ptr); }
