// /proc/meminfo: the memory summary in kB, one labelled line per counter.
#include "internal.h"
#include <zelvo/init.h>
#include <zelvo/seq_file.h>
#include <zelvo/vmstat.h>
#include <zelvo/mmzone.h>
#include <zelvo/swap.h>
#include <zelvo/mman.h>
#include <zelvo/vmalloc.h>
#include <zelvo/percpu.h>
#include <zelvo/mm.h>
#include <uapi/sysinfo.h>

static void meminfo_line(struct seq_file *m, const char *label, unsigned long pages)
{
	seq_printf(m, "%s%8lu kB\n", label, pages << (PAGE_SHIFT - 10));
}

static unsigned long node_pages(enum node_stat_item item)
{
	long v = global_node_page_state(item);
	return v > 0 ? (unsigned long)v : 0;
}

static unsigned long zone_pages(enum zone_stat_item item)
{
	long v = global_zone_page_state(item);
	return v > 0 ? (unsigned long)v : 0;
}

static int meminfo_show(struct seq_file *m, void *v)
{
	struct sysinfo i = {};
	unsigned long lru[NR_LRU_LISTS];

	si_meminfo(&i);
	swap_info_totals(&i);
	long available = si_mem_available();
	unsigned long swapcache = node_pages(NR_SWAPCACHE);
	long cached = (long)node_pages(NR_FILE_PAGES) - (long)swapcache - (long)i.bufferram;
	if (cached < 0)
		cached = 0;
	for (int l = 0; l < NR_LRU_LISTS; l++)
		lru[l] = node_pages((enum node_stat_item)(NR_INACTIVE_ANON + l));
	// The slab counters are updated in bytes but kept in pages by the node counters.
	unsigned long sreclaimable = node_pages(NR_SLAB_RECLAIMABLE_B);
	unsigned long sunreclaim = node_pages(NR_SLAB_UNRECLAIMABLE_B);

	meminfo_line(m, "MemTotal:       ", i.totalram);
	meminfo_line(m, "MemFree:        ", i.freeram);
	meminfo_line(m, "MemAvailable:   ", available > 0 ? (unsigned long)available : 0);
	meminfo_line(m, "Buffers:        ", i.bufferram);
	meminfo_line(m, "Cached:         ", (unsigned long)cached);
	meminfo_line(m, "SwapCached:     ", swapcache);
	meminfo_line(m, "Active:         ", lru[LRU_ACTIVE_ANON] + lru[LRU_ACTIVE_FILE]);
	meminfo_line(m, "Inactive:       ", lru[LRU_INACTIVE_ANON] + lru[LRU_INACTIVE_FILE]);
	meminfo_line(m, "Active(anon):   ", lru[LRU_ACTIVE_ANON]);
	meminfo_line(m, "Inactive(anon): ", lru[LRU_INACTIVE_ANON]);
	meminfo_line(m, "Active(file):   ", lru[LRU_ACTIVE_FILE]);
	meminfo_line(m, "Inactive(file): ", lru[LRU_INACTIVE_FILE]);
	meminfo_line(m, "Unevictable:    ", lru[LRU_UNEVICTABLE]);
	meminfo_line(m, "Mlocked:        ", zone_pages(NR_MLOCK));
	meminfo_line(m, "SwapTotal:      ", i.totalswap);
	meminfo_line(m, "SwapFree:       ", i.freeswap);
	meminfo_line(m, "Dirty:          ", node_pages(NR_FILE_DIRTY));
	meminfo_line(m, "Writeback:      ", node_pages(NR_WRITEBACK));
	meminfo_line(m, "AnonPages:      ", node_pages(NR_ANON_MAPPED));
	meminfo_line(m, "Mapped:         ", node_pages(NR_FILE_MAPPED));
	meminfo_line(m, "Shmem:          ", i.sharedram);
	meminfo_line(m, "KReclaimable:   ", sreclaimable + node_pages(NR_KERNEL_MISC_RECLAIMABLE));
	meminfo_line(m, "Slab:           ", sreclaimable + sunreclaim);
	meminfo_line(m, "SReclaimable:   ", sreclaimable);
	meminfo_line(m, "SUnreclaim:     ", sunreclaim);
	seq_printf(m, "KernelStack:    %8lu kB\n", node_pages(NR_KERNEL_STACK_KB));
	meminfo_line(m, "PageTables:     ", node_pages(NR_PAGETABLE));
	meminfo_line(m, "SecPageTables:  ", node_pages(NR_SECONDARY_PAGETABLE));
	meminfo_line(m, "NFS_Unstable:   ", 0);
	meminfo_line(m, "Bounce:         ", zone_pages(NR_BOUNCE));
	meminfo_line(m, "WritebackTmp:   ", node_pages(NR_WRITEBACK_TEMP));
	meminfo_line(m, "CommitLimit:    ", vm_commit_limit_pages());
	meminfo_line(m, "Committed_AS:   ", vm_memory_committed());
	seq_printf(m, "VmallocTotal:   %8lu kB\n", (VMALLOC_END - VMALLOC_START) >> 10);
	meminfo_line(m, "VmallocUsed:    ", vmalloc_page_count_read());
	meminfo_line(m, "VmallocChunk:   ", 0);
	meminfo_line(m, "Percpu:         ", percpu_page_total());
	return 0;
}

int meminfo_proc_init(void)
{
	pde_make_permanent(proc_create_single("meminfo", 0, nullptr, meminfo_show));
	return 0;
}
fs_initcall(meminfo_proc_init);
