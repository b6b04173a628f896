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
#include <zelvo/maple_tree.h>
#include <zelvo/rbtree.h>
#include <zelvo/spinlock_types.h>

struct address_space;
struct page_pool;
struct task_struct;
struct user_namespace;
struct file;
struct binfmt;
struct aio_context_table;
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
		/* A page-pool page: its signature (0x40, with the reserve mark in bit 1) and its pool. */
		struct {
			unsigned long pp_magic;
			struct page_pool *pp;
		};
	};
	/* Owner: an address space, an anonymous root (bit 0), a tail marker. */
	struct address_space *mapping;
	union {
		/* Page offset within the owner; a per-CPU free page's migrate type. */
		unsigned long index;
		/* A page-pool page: its DMA address, kept for the page's life in the pool. */
		unsigned long pp_dma_addr;
	};
	union {
		/* Owner data; the order of a free buddy block (C++ reserves "private"). */
		unsigned long private_;
		/* A page-pool page: the uses of its fragments still out. */
		long pp_frag_count;
	};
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

/* Per-type resident-page counters of an address space. */
enum mm_counter_type {
	MM_FILEPAGES,
	MM_ANONPAGES,
	MM_SWAPENTS,
	MM_SHMEMPAGES,
	NR_MM_COUNTERS,
};

/* Saved auxiliary-vector pairs of a program. */
#define AT_VECTOR_SIZE (2 * 38)

/*
 * A user address space. The areas live in `area_tree`, each stored over
 * [start, end - 1]; every change of the area set or of area fields holds
 * `mmap_lock` for writing.
 */
struct mem_cgroup;
struct mm_struct {
	/* References to the record itself; all users together hold one. */
	atomic_t holders;
	struct maple_tree area_tree;
	/* The free-range finder of get_unmapped_area (top-down or bottom-up). */
	unsigned long (*area_finder)(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				     unsigned long flags);
	/* Base of the mapping region (0 for a top-down search: the end of user space). */
	unsigned long map_base;
	unsigned long legacy_map_base;
	unsigned long user_size;
	/* Top-level page table; the TLB-miss handlers walk it for user addresses. */
	pgd_t *page_dir;
	/* The scheduler's memory-barrier state. */
	atomic_t membarrier_state;
	/* Tasks using the space; the put that reaches zero tears it down. */
	atomic_t users;
	/* Bytes of page-table pages installed. */
	atomic_long_t page_table_bytes;
	int area_count;
	struct rw_semaphore mmap_lock;
	/* On the list of spaces holding swap entries. */
	struct list_head mm_list;
	/* High-water marks of the resident pages and of total_vm. */
	unsigned long rss_peak;
	unsigned long vm_peak;
	/* Pages covered by the areas; of locked areas; pinned long-term. */
	unsigned long total_vm;
	unsigned long locked_pages;
	atomic64_t pinned_pages;
	/* Pages of data, executable and stack areas. */
	unsigned long data_pages;
	unsigned long exec_pages;
	unsigned long stack_pages;
	/* Flags every new area gets. */
	unsigned long default_area_flags;
	/* Bumped around write-protection of the whole space at fork. */
	unsigned int write_protect_seq;
	/* Where the program's parts lie; the kernel's image for kernel_mm. */
	unsigned long code_start, code_end, data_start, data_end;
	/* The program break is heap_end, not necessarily page aligned. */
	unsigned long heap_start, heap_end, stack_start;
	unsigned long args_start, args_end, env_start, env_end;
	unsigned long aux_vector[AT_VECTOR_SIZE];
	atomic_long_t rss_counters[NR_MM_COUNTERS];
	struct binfmt *binary_format;
	struct file *program_file;
	/* Architecture context: the hardware context id and its users. */
	mm_context_t context;
	/* The vDSO code start (0 when not mapped). */
	unsigned long vdso_base;
	/* Flag bits (MMF_*); the low two hold the dumpable mode. */
	unsigned long mm_flags;

	/* Processors that have run the space (bit 0 on this system). */
	unsigned long cpu_mask;
	/* The task whose memory cgroup the space is charged to. */
	struct task_struct *owner;
	struct user_namespace *user_ns;

	/* Page tables: one lock guards every table of the space. */
	spinlock_t page_table_lock;

	/* Unmapping: gathers in progress (pending TLB flushes). */
	atomic_t tlb_flush_pending;

	/* On a memory cgroup's list of address spaces for aging (itself when not). */
	struct list_head gen_link;
	struct mem_cgroup *gen_cgroup;

	/* Asynchronous-I/O contexts of the space, changed under aio_table_lock. */
	struct aio_context_table *aio_table;
	spinlock_t aio_table_lock;
};

/* Address-space flag bits. */
/* Reaped or torn down: the out-of-memory killer ignores the space. */
#define MMF_OOM_SKIP 21
/* Queued once for the out-of-memory reaper. */
#define MMF_OOM_REAP_QUEUED 25
#define MMF_HAS_MULTIPLE_USERS 26
#define MMF_HAS_PINNED 27
#define MMF_HAS_MDWE 28
#define MMF_INHERIT_MASK 0x110007ffUL

/* The area tree keeps RCU-safe nodes while the space lives. */
#define MM_AREA_TREE_FLAGS (MT_RCU_MODE | MT_LOCK_EXTERN)

struct vm_operations_struct;

/* A mapped range of an address space. */
struct vm_area_struct {
	/* [start, end), page aligned. */
	unsigned long start;
	unsigned long end;
	struct mm_struct *mm;
	/* Page-table protection of new entries of the area. */
	unsigned long page_prot;
	/* VM_* flags. */
	unsigned long vm_flags;
	/* In the file mapping's tree of areas, with the subtree's largest last page. */
	struct rb_node file_tree_node;
	unsigned long file_tree_last;
	/* The area's links to anonymous roots, and where its new anonymous pages go. */
	struct list_head anon_vma_chain;
	struct anon_vma *anon_vma;
	/* Null: a plain anonymous area; the empty table: no operations. */
	const struct vm_operations_struct *ops;
	/* Page offset of start in what the area maps. */
	unsigned long page_offset;
	struct file *file;
	void *private_data;
	unsigned long swap_ra_state;
};

static_assert(offsetof(struct vm_area_struct, file_tree_node) == 20, "vm_area_struct layout");
static_assert(sizeof(struct vm_area_struct) == 68, "vm_area_struct layout");

/* Fault flags of a fault on an area. */
#define FF_WRITE 0x1
#define FF_MKWRITE 0x2
#define FF_ALLOW_RETRY 0x4
#define FF_RETRY_NOWAIT 0x8
#define FF_KILLABLE 0x10
#define FF_TRIED 0x20
#define FF_USER 0x40
#define FF_REMOTE 0x80
#define FF_INSTRUCTION 0x100
#define FF_INTERRUPTIBLE 0x200
#define FF_UNSHARE 0x400
#define FF_ENTRY_VALID 0x800
#define FF_AREA_LOCKED 0x1000

/* Fault results: a bit set, 0 is success. */
typedef unsigned int vm_fault_t;
#define FR_OOM 0x0001
#define FR_SIGBUS 0x0002
#define FR_MAJOR 0x0004
#define FR_HWPOISON 0x0010
#define FR_HWPOISON_LARGE 0x0020
#define FR_SIGSEGV 0x0040
#define FR_NOPAGE 0x0100
#define FR_LOCKED 0x0200
#define FR_RETRY 0x0400
#define FR_FALLBACK 0x0800
#define FR_DONE_COW 0x1000
#define FR_COMPLETED 0x4000
#define FR_ERROR 0x0873

/* A fault on an area, as the fault path and the area's operations see it. */
struct vm_fault {
	struct vm_area_struct *area;
	/* Allocation flags for pages the fault allocates. */
	unsigned int alloc_flags;
	/* Page offset of the address in what the area maps. */
	unsigned long page_offset;
	/* The address rounded down to a page, and as it faulted. */
	unsigned long address;
	unsigned long fault_address;
	unsigned int flags;
	pgd_t *dir_entry;
	pgd_t *upper_entry;
	/* The entry seen when the fault began (with FF_ENTRY_VALID). */
	pte_t entry_seen;
	/* The private copy of a copy-on-write fault on a file area. */
	struct page *private_copy;
	/* Set by a fault operation that hands back a page to map. */
	struct page *page;
	/* The entry while mapped, and the lock guarding it. */
	pte_t *entry;
	spinlock_t *table_lock;
	/* A table allocated ahead of the fault operation; freed when unused. */
	pte_t *new_table;
};
static_assert(sizeof(struct vm_fault) == 14 * 4, "vm_fault is fourteen words");

struct vm_operations_struct {
	/* A new area copies this one (split, move, fork). */
	void (*open)(struct vm_area_struct *area);
	/* The area goes; afterwards it gets the empty table. An area with close is never merged away. */
	void (*close)(struct vm_area_struct *area);
	/* An error refuses a split at addr. */
	int (*may_split)(struct vm_area_struct *area, unsigned long addr);
	/* The area moved; an error refuses the move. */
	int (*mremap)(struct vm_area_struct *area);
	int (*mprotect)(struct vm_area_struct *area, unsigned long start, unsigned long end, unsigned long newflags);
	vm_fault_t (*fault)(struct vm_fault *vmf);
	vm_fault_t (*huge_fault)(struct vm_fault *vmf, unsigned int order);
	vm_fault_t (*map_pages)(struct vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff);
	unsigned long (*pagesize)(struct vm_area_struct *area);
	vm_fault_t (*page_mkwrite)(struct vm_fault *vmf);
	vm_fault_t (*pfn_mkwrite)(struct vm_fault *vmf);
	int (*access)(struct vm_area_struct *area, unsigned long addr, void *buf, int len, int write);
	const char *(*name)(struct vm_area_struct *area);
	struct page *(*find_special_page)(struct vm_area_struct *area, unsigned long addr);
};

/* Kernel-provided pages mapped into a program (the vDSO); `private_data` of its areas. */
struct kernel_mapping {
	const char *name;
	/* Pages by offset, null-terminated; or a fault routine of its own. */
	struct page **pages;
	vm_fault_t (*fault)(const struct kernel_mapping *km, struct vm_area_struct *area, struct vm_fault *vmf);
	int (*mremap)(const struct kernel_mapping *km, struct vm_area_struct *new_area);
};

static inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
	return (vma->end - vma->start) >> PAGE_SHIFT;
}

/*
 * A batch of unmaps of one address space: entries are cleared first, the
 * pages and tables they held are released only after the TLB flush.
 */
#define MMU_GATHER_BUNDLE 8
#define MMU_GATHER_MAX_BATCHES 9
#define MMU_GATHER_BATCH_SLOTS 1021
#define MMU_GATHER_TABLE_SLOTS 1021

/* A batch's page slots follow its header. */
struct mmu_gather_batch {
	struct mmu_gather_batch *next;
	unsigned int count;
	unsigned int capacity;
};
static_assert(sizeof(struct mmu_gather_batch) + MMU_GATHER_BATCH_SLOTS * sizeof(struct page *) == PAGE_SIZE,
	      "an extra page batch is one page");

struct mmu_table_batch;

struct mmu_gather {
	struct mm_struct *mm;
	struct mmu_table_batch *table_batch;
	unsigned long start;
	unsigned long end;
	/* Full address space (exit), flush everything, tables freed, ... */
	unsigned int fullmm : 1;
	unsigned int need_flush_all : 1;
	unsigned int freed_tables : 1;
	unsigned int delayed_rmap : 1;
	unsigned int cleared_ptes : 1;
	unsigned int cleared_pmds : 1;
	unsigned int cleared_puds : 1;
	unsigned int cleared_p4ds : 1;
	unsigned int area_exec : 1;
	unsigned int area_huge : 1;
	unsigned int area_pfn : 1;
	unsigned int batch_count;
	struct mmu_gather_batch *active;
	struct mmu_gather_batch local;
	struct page *bundle[MMU_GATHER_BUNDLE];
	unsigned int page_size;
};
static_assert(offsetof(struct mmu_gather, bundle) == offsetof(struct mmu_gather, local) + sizeof(struct mmu_gather_batch),
	      "the embedded batch's slots follow it");

/* The kernel's own address space. */
extern struct mm_struct kernel_mm;
/* Records the image's bounds in kernel_mm and marks processor 0 as its user. */
void initial_mm_bounds_set(unsigned long text_start, unsigned long text_end, unsigned long data_end,
			   unsigned long image_end);
