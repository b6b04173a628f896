/*
 * Gives each buffer its own anonymous mapping of whole data pages plus one page without access.
 * Freeing unmaps all of it and clears map, so a second free does nothing.
 */
#include "support/guarded_mem.h"

#include <sys/mman.h>
#include <unistd.h>

bool guarded_alloc(struct guarded_buf *g, size_t size, bool guard_after)
{
	size_t page = (size_t)sysconf(_SC_PAGESIZE);
	size_t data_pages = (size + page - 1) / page;
	if (!data_pages)
		data_pages = 1;
	size_t len = (data_pages + 1) * page;
	void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (m == MAP_FAILED)
		return false;
	unsigned char *base = (unsigned char *)m;
	if (guard_after) {
		mprotect(base + data_pages * page, page, PROT_NONE);
		// With 4096-byte pages, 100 bytes start at offset 3996 and end where the guard begins.
		g->ptr = base + data_pages * page - size;
	} else {
		mprotect(base, page, PROT_NONE);
		g->ptr = base + page;
	}
	g->map = m;
	g->map_len = len;
	g->size = size;
	return true;
}

void guarded_free(struct guarded_buf *g)
{
	if (g->map)
		munmap(g->map, g->map_len);
	g->map = nullptr;
}
