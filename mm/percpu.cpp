// Per-CPU areas: zeroed blocks from the size-class allocator, whose power-of-
// two classes are naturally aligned, until the per-CPU chunk allocator exists.
// The slab allocator's own caches need per-CPU state before the size classes
// exist: those areas come from a small static first chunk and live for the
// system's lifetime.
#include <zelvo/percpu.h>
#include <zelvo/slab.h>
#include <zelvo/kernel.h>

// Room for the per-CPU state of every cache made before the size classes
// (two boot caches and up to three kinds of 13 classes, 16 bytes each).
static char percpu_first_chunk[1024] __attribute__((aligned(64)));
static size_t percpu_first_chunk_used;

static void *percpu_first_chunk_alloc(size_t size, size_t align)
{
	size_t start = ALIGN(percpu_first_chunk_used, align);
	if (start + size > sizeof(percpu_first_chunk))
		return nullptr;
	percpu_first_chunk_used = start + size;
	return percpu_first_chunk + start;
}

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
	if (!size || align > PAGE_SIZE || (align & (align - 1)))
		return nullptr;
	if (!slab_allocator_ready())
		return percpu_first_chunk_alloc(size, max(align, (size_t)sizeof(void *)));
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

void free_percpu(void *ptr)
{
	char *p = (char *)ptr;
	if (p >= percpu_first_chunk && p < percpu_first_chunk + sizeof(percpu_first_chunk))
		return;
	kfree(ptr);
}
