/*
 * The page-frame descriptor: one `page` per 4 KiB frame of physical memory,
 * in `mem_map` by frame number. The field order and the 36-byte size are
 * fixed; the overlays of `lru` and `mapping` depend on what owns the page.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/pfn.h>
#include <zelvo/rwsem.h>
#include <arch/mmu.h>
#include <zelvo/atomic.h>
#include <zelvo/list.h>

struct address_space;
struct task_struct;
struct user_namespace;
struct file;
struct binfmt;
struct anon_vma;

struct page {
	/* Page flags in bits 0-21, reclaim bits 26-30, the zone number in bit 31. */
	unsigned long flags;
	union {
		/* List link: a buddy free list, a per-CPU list, an LRU list. */
		struct list_head lru;
		/* In a tail page: the head page's address with bit 0 set. */
		struct {
			unsigned long compound_head;
			unsigned long lru_second_word;
		};
	};
	/* Owner: an address space, an anonymous root (bit 0), a tail marker. */
	struct address_space *mapping;
	/* Page offset within the owner; a per-CPU free page's migrate type. */
	unsigned long index;
	/* Owner data; the order of a free buddy block (C++ reserves "private"). */
	unsigned long private_;
	/* Page-table mappings minus one, or the page-type word. */
	atomic_t mapcount;
	/* 0 when free, 1 after allocation. */
	atomic_t _refcount;
	/* Memory-cgroup charge word. */
	unsigned long charge;
};

static_assert(offsetof(struct page, flags) == 0, "page.flags");
static_assert(offsetof(struct page, lru) == 4, "page.lru");
static_assert(offsetof(struct page, mapping) == 12, "page.mapping");
static_assert(offsetof(struct page, index) == 16, "page.index");
static_assert(offsetof(struct page, private_) == 20, "page.private");
static_assert(offsetof(struct page, mapcount) == 24, "page.mapcount");
static_assert(offsetof(struct page, _refcount) == 28, "page.refcount");
static_assert(offsetof(struct page, charge) == 32, "page.charge");
static_assert(sizeof(struct page) == 36, "one page descriptor is 36 bytes");

/*
 * A page-fragment cache: owned by one user, zeroed before first use.
 * Fragments are cut downwards from offset; bias counts the references the
 * cache still holds on the block.
 */
struct frag_cache {
	void *va;
	u16 offset;
	u16 size;
	u32 bias;
	bool pfmemalloc;
};

/* A compound page (order >= 1) seen through its head descriptor. */
struct folio {
	struct page page;
};

/* Page flag bits. */
enum pageflags {
	PG_locked = 0,
	PG_writeback = 1,
	PG_referenced = 2,
	PG_uptodate = 3,
	PG_dirty = 4,
	PG_lru = 5,
	PG_head = 6,
	PG_waiters = 7,
	PG_active = 8,
	PG_workingset = 9,
	PG_error = 10,
	PG_slab = 11,
	PG_owner_priv_1 = 12,
	PG_arch_1 = 13,
	PG_reserved = 14,
	PG_private = 15,
	PG_private_2 = 16,
	PG_mappedtodisk = 17,
	PG_reclaim = 18,
	PG_swapbacked = 19,
	PG_unevictable = 20,
	PG_mlocked = 21,
};

#define PAGE_ZONE_SHIFT 31
/* Must be clear when a page is freed, and on every page handed out. */
#define PAGE_FLAGS_CHECK_AT_FREE 0x7031C923UL
#define PAGE_FLAGS_CHECK_AT_PREP 0x7C3FFFFFUL
/* What freeing keeps: the zone bit and the unused bits 22-25. */
#define PAGE_FLAGS_KEPT_AT_FREE 0x83C00000UL

/* The page-type word in `mapcount`: top nibble 0xF, a type present when its bit is clear. */
#define PAGE_TYPE_BASE 0xF0000000U
#define PG_buddy 0x00000080U
#define PG_offline 0x00000100U
#define PG_table 0x00000200U
#define PG_guard 0x00000400U
#define PG_hugetlb 0x00000800U

/* The tail marker in `mapping` from the fourth page of a folio on. */
#define TAIL_MAPPING ((struct address_space *)0x400)

/*
 * Address spaces and their areas: the fields used so far, in their final
 * order; the virtual-memory code lays both records out whole.
 */
/* Per-type resident-page counters of an address space. */
enum mm_counter_type {
	MM_FILEPAGES,
	MM_ANONPAGES,
	MM_SWAPENTS,
	MM_SHMEMPAGES,
	NR_MM_COUNTERS,
};

struct mm_struct {
	/* Top-level page table; the TLB-miss handlers walk it for user addresses. */
	pgd_t *page_dir;
	/* Processors that have run the space (bit 0 on this system). */
	unsigned long cpu_mask;
	/* Architecture context: the hardware context id and its users. */
	mm_context_t context;
	/* Flag bits; the low two hold the dumpable mode. */
	unsigned long flags;
	/* Where the program's text and data lie; the kernel's image for kernel_mm. */
	unsigned long start_code;
	unsigned long end_code;
	unsigned long end_data;
	unsigned long brk;
	/*
	 * Least forms that the address-space records grow: the mmap lock,
	 * the areas in address order, the top of the top-down search for
	 * free space (0: the end of user space) and the vDSO code start (0
	 * when not mapped).
	 */
	struct rw_semaphore mmap_lock;
	struct vm_area_struct *mmap;
	unsigned long mmap_base;
	unsigned long vdso_base;
	/* Tasks using the space, and references to the record itself. */
	atomic_t mm_users;
	atomic_t mm_count;
	/* The task whose memory cgroup the space is charged to. */
	struct task_struct *owner;
	struct user_namespace *user_ns;
	int map_count;
	/* Page counts: all, data, executable, stack; the high-water marks. */
	unsigned long total_vm;
	unsigned long data_vm;
	unsigned long exec_vm;
	unsigned long stack_vm;
	unsigned long hiwater_rss;
	unsigned long hiwater_vm;
	/* Flags every new area gets. */
	unsigned long def_flags;
	atomic_long_t rss_stat[NR_MM_COUNTERS];
	atomic_long_t pgtables_bytes;
	struct file *exe_file;
	struct binfmt *binfmt;
};

/* Address-space flag bits. */
#define MMF_HAS_MULTIPLE_USERS 26
#define MMF_INHERIT_MASK 0x110007ffUL

struct vm_area_struct {
	unsigned long start;
	unsigned long end;
	struct mm_struct *mm;
	/* Page-table protection of new entries of the area. */
	unsigned long page_prot;
	/* Read 0x1, write 0x2, execute 0x4, shared 0x8, ... */
	unsigned long vm_flags;
	/* Where the area starts in what it maps, in pages. */
	unsigned long pgoff;
	/* Least forms: the next area in address order, the area's
	   operations and their data. */
	struct vm_area_struct *vm_next;
	const struct vm_operations_struct *vm_ops;
	/* Links to the anonymous mappings of the area, and its anonymous root. */
	struct list_head anon_vma_chain;
	struct anon_vma *anon_vma;
	struct file *vm_file;
	void *vm_private_data;
};

/* A fault on an area, as its fault operation sees it. */
typedef unsigned int vm_fault_t;
#define VM_FAULT_OOM 0x0001
#define VM_FAULT_SIGBUS 0x0002
#define VM_FAULT_NOPAGE 0x0100
#define VM_FAULT_HWPOISON 0x0010
#define VM_FAULT_HWPOISON_LARGE 0x0020
#define VM_FAULT_SIGSEGV 0x0040
#define VM_FAULT_RETRY 0x0400
#define VM_FAULT_FALLBACK 0x0800
#define VM_FAULT_COMPLETED 0x4000
#define VM_FAULT_ERROR 0x0873

struct vm_fault {
	struct vm_area_struct *vma;
	unsigned long address;
	/* Page offset of the address in what the area maps. */
	unsigned long pgoff;
	unsigned int flags;
	/* Set by a fault operation that hands back a page to map. */
	struct page *page;
};

struct vm_operations_struct {
	vm_fault_t (*fault)(struct vm_fault *vmf);
	/* The area moved; an error refuses the move. */
	int (*mremap)(struct vm_area_struct *area);
	/* A copy of the area was made (fork), or the area goes. */
	void (*open)(struct vm_area_struct *area);
	void (*close)(struct vm_area_struct *area);
};

/* An area of kernel-provided pages in a program (the vDSO). */
struct vm_special_mapping {
	const char *name;
	/* Pages by offset, null-terminated; or a fault routine of its own. */
	struct page **pages;
	vm_fault_t (*fault)(const struct vm_special_mapping *sm, struct vm_area_struct *vma, struct vm_fault *vmf);
	int (*mremap)(const struct vm_special_mapping *sm, struct vm_area_struct *new_vma);
};

static inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
	return (vma->end - vma->start) >> PAGE_SHIFT;
}

/* A batch of unmaps of one address space; the unmapping code grows it. */
struct mmu_gather {
	struct mm_struct *mm;
};

/* The kernel's own address space. */
extern struct mm_struct kernel_mm;
/* Records the image's bounds in kernel_mm and marks processor 0 as its user. */
void initial_mm_bounds_set(unsigned long text_start, unsigned long text_end, unsigned long data_end,
			   unsigned long image_end);
