// The host's memory sizing: its RAM arena is all the memory there is, and
// no kernel image lies in it.
#include <zelvo/mm.h>
#include <zelvo/memblock.h>
#include <arch/cacheflush.h>

unsigned long host_ram_setup(unsigned long bytes);

#define HOST_RAM_BYTES (64UL << 20)

// A test program may ask for another arena size before the memory start-up.
unsigned long host_ram_bytes_wanted = HOST_RAM_BYTES;
// Called right after boot memory went to the page allocator, for tests of that step.
void (*host_memory_released_hook)(void);

static unsigned long low_pfn_limit;

void memory_pfn_limits_init(void)
{
	unsigned long bytes = host_ram_setup(host_ram_bytes_wanted);
	if (!memblock_memory_total())
		memblock_add(0, bytes);
	low_pfn_limit = memblock_memory_end() >> PAGE_SHIFT;
	memblock_set_limit(memblock_memory_end());
}

void zones_init(void) { mm_init_zones_and_nodes(low_pfn_limit); }

void memory_init_final(void)
{
	memblock_release_free_memory();
	if (host_memory_released_hook)
		host_memory_released_hook();
}

// The image's page copy allocates destination lines; the host just copies.
extern "C" void copy_page(void *to, void *from) { __builtin_memcpy(to, from, PAGE_SIZE); }
