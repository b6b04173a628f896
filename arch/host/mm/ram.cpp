// The host's kernel RAM: a memory file mapped at the linear map's address,
// 0xc0000000, so that page descriptors, __pa/__va and the page allocator
// work as in the image. The whole kernel window is reserved (no access)
// before anything else can map there, ASan's own mappings included; pages
// of the file are mapped again in the vmalloc range on demand.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include <zelvo/mm.h>
#include <zelvo/memblock.h>
#include <zelvo/pfn.h>
#include <arch/pgtable.h>

#define HOST_WINDOW_START 0xc0000000UL
#define HOST_WINDOW_END 0xe1000000UL
#define HOST_VMALLOC_START 0xd1000000UL
#define HOST_VMALLOC_END 0xe1000000UL

// Fresh RAM holds this byte, so that code relying on memory it was not
// promised to be zeroed fails in tests.
#define HOST_RAM_PATTERN 0x6b

static int host_ram_fd = -1;
static unsigned long host_ram_bytes;

__attribute__((constructor(101))) static void host_reserve_kernel_window(void)
{
	void *p = mmap((void *)HOST_WINDOW_START, HOST_WINDOW_END - HOST_WINDOW_START, PROT_NONE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
	if (p != (void *)HOST_WINDOW_START) {
		std::fprintf(stderr, "host: cannot reserve the kernel window at %#lx: %s\n", HOST_WINDOW_START,
			     std::strerror(errno));
		std::abort();
	}
}

static void host_die(const char *what)
{
	std::fprintf(stderr, "host: %s: %s\n", what, std::strerror(errno));
	std::abort();
}

// Maps bytes of RAM at the linear map (once per test program).
unsigned long host_ram_setup(unsigned long bytes)
{
	if (host_ram_fd >= 0)
		return host_ram_bytes;
	host_ram_fd = memfd_create("zelvo-ram", 0);
	if (host_ram_fd < 0)
		host_die("memfd_create");
	if (ftruncate(host_ram_fd, (off_t)bytes) != 0)
		host_die("ftruncate");
	if (munmap((void *)HOST_WINDOW_START, bytes) != 0)
		host_die("munmap");
	void *p = mmap((void *)HOST_WINDOW_START, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE,
		       host_ram_fd, 0);
	if (p != (void *)HOST_WINDOW_START)
		host_die("mmap of the RAM arena");
	__builtin_memset(p, HOST_RAM_PATTERN, bytes);
	host_ram_bytes = bytes;
	return bytes;
}

int arch_vmap_page(unsigned long addr, struct page *page)
{
	if (addr < HOST_VMALLOC_START || addr >= HOST_VMALLOC_END)
		return -ENOMEM;
	void *p = mmap((void *)addr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, host_ram_fd,
		       (off_t)(page_to_pfn(page) << PAGE_SHIFT));
	return p == (void *)addr ? 0 : -ENOMEM;
}

void arch_vunmap_page(unsigned long addr)
{
	// Back to the reservation: an access faults, as in an unmapped area.
	mmap((void *)addr, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

void arch_kernel_pte_changed(unsigned long addr, pte_t pte)
{
	if (addr < HOST_VMALLOC_START || addr >= HOST_VMALLOC_END)
		return;
	unsigned long pa = pte & PTE_RPN_MASK;
	// Device entries stay inaccessible: the host reaches its device models
	// through their physical addresses.
	if (!(pte & PTE_PRESENT) || pa >= host_ram_bytes) {
		arch_vunmap_page(addr);
		return;
	}
	int prot = PROT_READ | ((pte & PTE_RW) ? PROT_WRITE : 0);
	void *p = mmap((void *)addr, PAGE_SIZE, prot, MAP_SHARED | MAP_FIXED, host_ram_fd, (off_t)pa);
	if (p != (void *)addr)
		host_die("mmap of a vmalloc page");
}

void arch_vmalloc_range(unsigned long *start, unsigned long *end)
{
	*start = HOST_VMALLOC_START;
	*end = HOST_VMALLOC_END;
}
