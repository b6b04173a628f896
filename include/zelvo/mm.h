/*
 * Page descriptors over the linear map, and the memory utility routines
 * that choose between the allocators (mm/util.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/mm_types.h>
#include <zelvo/maple_tree.h>
#include <zelvo/gfp.h>
#include <zelvo/pfn.h>

/* One descriptor per frame from pfn 0; a pfn is valid below max_mapnr. */
extern struct page *mem_map;
extern unsigned long max_mapnr;
/* The kernel address of the end of directly mapped memory. */
extern void *high_memory;
/* The DMA zone covers physical addresses below 2 to this power. */
extern unsigned int dma_zone_bits;

static inline unsigned long page_to_pfn(const struct page *page)
{
	return (unsigned long)(page - mem_map);
}
static inline struct page *pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
static inline bool pfn_valid(unsigned long pfn) { return pfn < max_mapnr; }
static inline struct page *virt_to_page(const void *addr)
{
	return mem_map + (((unsigned long)addr - PAGE_OFFSET) >> PAGE_SHIFT);
}
static inline void *page_address(const struct page *page)
{
	return (void *)((page_to_pfn(page) << PAGE_SHIFT) + PAGE_OFFSET);
}
static inline phys_addr_t page_to_phys(const struct page *page)
{
	return (phys_addr_t)(page_to_pfn(page) << PAGE_SHIFT);
}
/* A directly mapped address backed by a valid frame. */
static inline bool virt_addr_valid(const void *addr)
{
	unsigned long a = (unsigned long)addr;
	return a >= PAGE_OFFSET && a < (unsigned long)high_memory && pfn_valid((a - PAGE_OFFSET) >> PAGE_SHIFT);
}

/* Page flag tests and changes (non-atomic forms are for pages one owner holds). */
static inline bool page_flag_test(const struct page *page, int bit) { return (page->flags >> bit) & 1; }
static inline void page_flag_set(struct page *page, int bit)
{
	__atomic_fetch_or(&page->flags, 1UL << bit, __ATOMIC_RELAXED);
}
static inline void page_flag_clear(struct page *page, int bit)
{
	__atomic_fetch_and(&page->flags, ~(1UL << bit), __ATOMIC_RELAXED);
}
/* Atomic test-and-change: whether the bit was set before. */
static inline bool page_flag_test_set(struct page *page, int bit)
{
	return __atomic_fetch_or(&page->flags, 1UL << bit, __ATOMIC_ACQUIRE) & (1UL << bit);
}
static inline bool page_flag_test_clear(struct page *page, int bit)
{
	return __atomic_fetch_and(&page->flags, ~(1UL << bit), __ATOMIC_ACQ_REL) & (1UL << bit);
}
static inline bool PageReserved(const struct page *page) { return page_flag_test(page, PG_reserved); }
static inline bool PageSlab(const struct page *page) { return page_flag_test(page, PG_slab); }
static inline bool PageHead(const struct page *page) { return page_flag_test(page, PG_head); }
static inline bool PageTail(const struct page *page) { return READ_ONCE(page->compound_head) & 1; }
static inline unsigned int page_zonenum(const struct page *page) { return page->flags >> PAGE_ZONE_SHIFT; }
/* Pages taken without watermarks carry the emergency-reserve mark in their first list word. */
static inline bool page_is_pfmemalloc(const struct page *page) { return page->lru.next == (struct list_head *)2; }

/* The head of the compound page a page belongs to (itself when not a tail). */
static inline struct page *compound_head(const struct page *page)
{
	unsigned long head = READ_ONCE(page->compound_head);
	if (head & 1)
		return (struct page *)(head - 1);
	return (struct page *)page;
}
static inline struct folio *page_folio(const struct page *page) { return (struct folio *)compound_head(page); }
static inline struct folio *virt_to_folio(const void *addr) { return page_folio(virt_to_page(addr)); }
static inline struct page *folio_page(struct folio *folio, unsigned long n) { return &folio->page + n; }
static inline bool folio_test_large(const struct folio *folio) { return PageHead(&folio->page); }
static inline bool folio_test_slab(const struct folio *folio) { return PageSlab(&folio->page); }
static inline unsigned int folio_order(const struct folio *folio)
{
	if (!folio_test_large(folio))
		return 0;
	return (&folio->page)[1].flags & 0xff;
}
static inline unsigned long folio_size(const struct folio *folio) { return PAGE_SIZE << folio_order(folio); }
static inline void *folio_address(const struct folio *folio) { return page_address(&folio->page); }
static inline unsigned int compound_order(const struct page *page) { return folio_order((const struct folio *)page); }

/* Reference counts. */
static inline int page_ref_count(const struct page *page) { return __atomic_load_n(&page->_refcount.counter, __ATOMIC_RELAXED); }
static inline void set_page_count(struct page *page, int v) { __atomic_store_n(&page->_refcount.counter, v, __ATOMIC_RELAXED); }
static inline void page_ref_inc(struct page *page) { __atomic_fetch_add(&page->_refcount.counter, 1, __ATOMIC_RELAXED); }
static inline bool page_ref_dec_and_test(struct page *page)
{
	return __atomic_sub_fetch(&page->_refcount.counter, 1, __ATOMIC_ACQ_REL) == 0;
}
static inline void get_page(struct page *page) { page_ref_inc(compound_head(page)); }
/* A reference unless the count is 0: a page on its way to the free lists is left alone. */
static inline bool page_ref_get_unless_zero(struct page *page)
{
	int old = page_ref_count(page);
	while (old)
		if (__atomic_compare_exchange_n(&page->_refcount.counter, &old, old + 1, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return true;
	return false;
}
void put_page(struct page *page);
/* Frees a folio whose last reference went: off its LRU list, uncharged, to the page allocator (mm/swap.cpp). */
void __folio_put(struct folio *folio);
/* Several references at once (a folio's page count of them, as the page cache holds). */
static inline void page_ref_add(struct page *page, int nr)
{
	__atomic_fetch_add(&page->_refcount.counter, nr, __ATOMIC_RELAXED);
}
static inline void folio_put_refs(struct folio *folio, int nr)
{
	if (__atomic_sub_fetch(&folio->page._refcount.counter, nr, __ATOMIC_ACQ_REL) == 0)
		__folio_put(folio);
}

/* The page-type word in `mapcount`. */
static inline bool page_has_type(const struct page *page, unsigned int type)
{
	unsigned int word = (unsigned int)page->mapcount.counter;
	return (word & (PAGE_TYPE_BASE | type)) == PAGE_TYPE_BASE;
}
static inline bool PageBuddy(const struct page *page) { return page_has_type(page, PG_buddy); }
static inline int page_mapcount_raw(const struct page *page) { return page->mapcount.counter; }

/* Blocks from the size-class allocator or the vmalloc range, chosen by size. */
void *kvmalloc_node(size_t size, gfp_t flags, int node);
static inline void *kvmalloc(size_t size, gfp_t flags) { return kvmalloc_node(size, flags, NUMA_NO_NODE); }
static inline void *kvzalloc(size_t size, gfp_t flags) { return kvmalloc(size, flags | __GFP_ZERO); }
static inline void *kvzalloc_node(size_t size, gfp_t flags, int node) { return kvmalloc_node(size, flags | __GFP_ZERO, node); }
static inline void *kvmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return kvmalloc(bytes, flags);
}
static inline void *kvcalloc(size_t n, size_t size, gfp_t flags) { return kvmalloc_array(n, size, flags | __GFP_ZERO); }
void kvfree(const void *addr);
void kvfree_sensitive(const void *addr, size_t len);
void *kvmemdup(const void *src, size_t len, gfp_t gfp);
void *kvrealloc(const void *p, size_t oldsize, size_t newsize, gfp_t flags);
/* The area maps file from now on: a reference on it, the old file's dropped. */
struct file;
void vma_set_file(struct vm_area_struct *area, struct file *file);
/* Copies every page of src (1, or 2^order for a large folio) into dst. */
void folio_copy_pages(struct folio *dst, struct folio *src);
/* Held for writing while pages must not change their offline state. */
void page_offline_begin(void);
void page_offline_end(void);

/*
 * Filling a user area from a driver's mmap or fault operation
 * (mm/memory.cpp). Pages with descriptors: 0 or -EFAULT (outside the area),
 * -EINVAL (anonymous, slab, typed or free page), -ENOMEM (no table), -EBUSY
 * (the entry is taken). vm_insert_pages leaves the number not inserted in
 * *num. The vm_map_pages pair fill the whole area from the array (at the
 * area's page offset, or from index 0): -ENXIO when it holds too few.
 */
int vm_insert_page(struct vm_area_struct *area, unsigned long addr, struct page *page);
int vm_insert_pages(struct vm_area_struct *area, unsigned long addr, struct page **pages, unsigned long *num);
int vm_map_pages(struct vm_area_struct *area, struct page **pages, unsigned long num);
int vm_map_pages_zero(struct vm_area_struct *area, struct page **pages, unsigned long num);
/*
 * Raw frames without descriptors: size bytes from pfn at addr (undone on
 * failure), or a physical range over the whole area from its page offset.
 */
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
		    unsigned long prot);
int vm_iomap_memory(struct vm_area_struct *area, phys_addr_t start, unsigned long len);
/* A frame for the mixed insertions; special: no descriptor is to be used. */
struct frame_desc {
	unsigned long pfn;
	unsigned long flags;
};
#define FRAME_DESC_SPECIAL 0x1UL
/* The access operation of io and pfnmap areas: bytes copied (up to the page's end) or an error. */
int generic_access_phys(struct vm_area_struct *area, unsigned long addr, void *buf, int len, int write);
/* Dirty marks of a page's folio (mm/page-writeback.cpp): true when newly dirty. */
bool set_page_dirty(struct page *page);
bool set_page_dirty_lock(struct page *page);

/* Tell what a pointer refers to (slab object, vmalloc memory, ...). */
void mem_dump_obj(void *object);

/* Start-up of the memory core (mm/mm_init.cpp, mm/page_alloc.cpp), in this order. */
void mm_init_zones_and_nodes(unsigned long highest_pfn);
void mm_core_init_boot(void);
/* Every populated zone gets its own per-CPU page lists. */
void pageset_init_boot(void);
/* The post-core initcall: the default min_free_kbytes, watermarks, protections. */
int watermarks_init_boot(void);
void mm_late_setup(void);
unsigned long memblock_release_free_memory(void);
unsigned long free_reserved_pages_range(void *start, void *end, int poison, const char *s);
/* The architecture's memory steps: sizing, zone limits, release of boot memory. */
void memory_pfn_limits_init(void);
void zones_init(void);
void memory_init_final(void);

/* Kernel page tables (mm/memory.cpp): a table for an empty directory entry. */
int pte_alloc_kernel_table(pgd_t *pgd, unsigned long addr);
/* Calls fn for every non-empty entry of [addr, addr + size) in existing tables. */
typedef int (*pte_fn_t)(pte_t *pte, unsigned long addr, void *data);
int apply_to_existing_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
				 void *data);

/* Builds the zone list; prints "Built 1 zonelists, ..." (node null: all nodes). */
void zone_lists_build_all(struct pglist_data *pgdat);
/* Adds count pages (negative: removes) to the page's zone and the total. */
void adjust_managed_page_count(struct page *page, long count);
/* Pages kept out of the Normal zone's managed count. */
void dma_reserve_set(unsigned long pages);
/* Frames of [start_pfn, end_pfn) that no memory range covers. */
unsigned long range_absent_pages(unsigned long start_pfn, unsigned long end_pfn);

/* A large table for the whole system's lifetime (flags below); panics on failure. */
#define HASH_EARLY 0x1u
#define HASH_ZERO 0x2u
void *alloc_system_hash_table(const char *name, unsigned long bucketsize, unsigned long numentries, int scale,
			      int flags, unsigned int *hash_shift, unsigned int *hash_mask, unsigned long low_limit,
			      unsigned long high_limit);

/* Early boot switches: "kernelcore", "movablecore", "init_on_alloc", "init_on_free". */
int early_kernelcore(char *p);
int early_movablecore(char *p);
int early_init_on_alloc(char *p);
int early_init_on_free(char *p);

/* Area flags (vm_flags). */
#define VM_NONE 0x00000000UL
#define VM_READ 0x00000001UL
#define VM_WRITE 0x00000002UL
#define VM_EXEC 0x00000004UL
#define VM_SHARED 0x00000008UL
#define VM_MAYREAD 0x00000010UL
#define VM_MAYWRITE 0x00000020UL
#define VM_MAYEXEC 0x00000040UL
#define VM_MAYSHARE 0x00000080UL
#define VM_GROWSDOWN 0x00000100UL
#define VM_UFFD_MISSING 0x00000200UL
#define VM_PFNMAP 0x00000400UL
#define VM_UFFD_WP 0x00001000UL
#define VM_LOCKED 0x00002000UL
#define VM_IO 0x00004000UL
#define VM_SEQ_READ 0x00008000UL
#define VM_RAND_READ 0x00010000UL
#define VM_DONTCOPY 0x00020000UL
#define VM_DONTEXPAND 0x00040000UL
#define VM_LOCKONFAULT 0x00080000UL
#define VM_ACCOUNT 0x00100000UL
#define VM_NORESERVE 0x00200000UL
#define VM_HUGETLB 0x00400000UL
#define VM_SYNC 0x00800000UL
#define VM_SAO 0x01000000UL
#define VM_WIPEONFORK 0x02000000UL
#define VM_DONTDUMP 0x04000000UL
#define VM_MIXEDMAP 0x10000000UL
#define VM_HUGEPAGE 0x20000000UL
#define VM_NOHUGEPAGE 0x40000000UL
#define VM_MERGEABLE 0x80000000UL
#define VM_INIT_DEF_MASK 0x40000000UL
#define VM_ACCESS_FLAGS (VM_READ | VM_WRITE | VM_EXEC)
/* Never merged, left alone by mlock; a new one loses the locked mask. */
#define VM_SPECIAL (VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)
#define VM_LOCKED_MASK (VM_LOCKED | VM_LOCKONFAULT)
static_assert(VM_SPECIAL == 0x10044400UL && VM_LOCKED_MASK == 0x82000UL, "area flag groups");

/* The largest number of areas in one address space (vm.max_map_count). */
#define DEFAULT_MAX_MAP_COUNT 65530
extern int max_map_count;

/* Whether an area is a plain anonymous one (null operations). */
static inline bool vma_is_anonymous(const struct vm_area_struct *area) { return !area->ops; }
/* A private area that may become writable: writes break copy-on-write. */
static inline bool area_is_cow(const struct vm_area_struct *area)
{
	return (area->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
}
/* The table of a freshly allocated area: not anonymous, no operations. */
extern const struct vm_operations_struct vma_dummy_ops;

/*
 * Memory areas of an address space (mm/mmap.cpp). Lookups hold the mmap
 * lock at least for reading, changes hold it for writing.
 */
struct file;
/* The first area with end > addr, or null. */
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
/* The first area overlapping [start, end), or null. */
struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start, unsigned long end);
/* The area holding addr, or null. */
struct vm_area_struct *vma_lookup(struct mm_struct *mm, unsigned long addr);
/* The area holding addr, else the first above; *prev the last area below addr. */
struct vm_area_struct *area_find_with_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **prev);

/* Every area of a space in address order; index is the walk's cursor. */
#define mm_for_each_area(mm, area, index)                                                          \
	for ((index) = 0, (area) = (struct vm_area_struct *)mt_find(&(mm)->area_tree, &(index), ULONG_MAX); \
	     (area); (area) = (struct vm_area_struct *)mt_find_after(&(mm)->area_tree, &(index), ULONG_MAX))

struct ma_state;
[[nodiscard]] int area_tree_link(struct mm_struct *mm, struct vm_area_struct *area);
[[nodiscard]] int area_insert(struct mm_struct *mm, struct vm_area_struct *area);
[[nodiscard]] int area_split(struct ma_state *mas, struct vm_area_struct *area, unsigned long addr, int new_below);
[[nodiscard]] int area_split_at(struct ma_state *mas, struct vm_area_struct *area, unsigned long addr, int new_below);
struct anon_vma;
struct vm_area_struct *area_merge(struct ma_state *mas, struct mm_struct *mm, struct vm_area_struct *prev,
				  unsigned long start, unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
				  struct file *file, unsigned long pgoff);
[[nodiscard]] int vma_grow_to_cover(struct ma_state *mas, struct vm_area_struct *area, unsigned long start,
				    unsigned long end, unsigned long pgoff, struct vm_area_struct *next);
[[nodiscard]] int vma_shrink_to(struct ma_state *mas, struct vm_area_struct *area, unsigned long start,
				unsigned long end, unsigned long pgoff);
bool area_can_merge_before(struct vm_area_struct *area, unsigned long vm_flags, struct anon_vma *anon_vma,
			   struct file *file, unsigned long pgoff);
bool area_can_merge_after(struct vm_area_struct *area, unsigned long vm_flags, struct anon_vma *anon_vma,
			  struct file *file, unsigned long pgoff);
struct anon_vma *area_find_mergeable_anon_vma(struct vm_area_struct *area);
void area_file_unlink(struct vm_area_struct *area);
/* Adds pages (negative: removes) to total_vm and to the executable, stack or data count. */
void mm_account_area_pages(struct mm_struct *mm, unsigned long flags, long npages);

/* Protections of an area. */
unsigned long area_prot_modify(unsigned long oldprot, unsigned long vm_flags);
bool area_wants_write_notify(struct vm_area_struct *area, unsigned long prot);
bool area_needs_dirty_tracking(struct vm_area_struct *area);
void area_set_page_prot(struct vm_area_struct *area);

/* Interval trees by page offset: a file mapping's areas and an anon_vma's links. */
struct rb_root_cached;
struct anon_vma_chain;
void area_file_tree_insert(struct vm_area_struct *area, struct rb_root_cached *root);
void area_file_tree_insert_after(struct vm_area_struct *area, struct vm_area_struct *prev,
				 struct rb_root_cached *root);
void area_file_tree_remove(struct vm_area_struct *area, struct rb_root_cached *root);
struct vm_area_struct *area_file_tree_first(struct rb_root_cached *root, unsigned long first, unsigned long last);
struct vm_area_struct *area_file_tree_next(struct vm_area_struct *area, unsigned long first, unsigned long last);
void anon_chain_tree_insert(struct anon_vma_chain *link, struct rb_root_cached *root);
void anon_chain_tree_remove(struct anon_vma_chain *link, struct rb_root_cached *root);
struct anon_vma_chain *anon_chain_tree_first(struct rb_root_cached *root, unsigned long first, unsigned long last);
struct anon_vma_chain *anon_chain_tree_next(struct anon_vma_chain *link, unsigned long first, unsigned long last);

/* Kernel-provided mappings (the vDSO): the new area or an error pointer. */
struct vm_area_struct *kernel_mapping_install(struct mm_struct *mm, unsigned long addr, unsigned long len,
					      unsigned long vm_flags, const struct vm_operations_struct *ops,
					      void *priv);
struct vm_area_struct *kernel_mapping_install_desc(struct mm_struct *mm, unsigned long addr, unsigned long len,
						   unsigned long vm_flags, const struct kernel_mapping *km);
/* Locks every file mapping and anon_vma root of the space: 0 or -EINTR. */
int mm_lock_all_mappings(struct mm_struct *mm);
void mm_unlock_all_mappings(struct mm_struct *mm);

/* Free space for a mapping of len bytes: an address, or a negative error. */
unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags);
/* Removes the areas that lie wholly inside the range (the mapping calls grow this). */
int mapping_unmap(struct mm_struct *mm, unsigned long addr, unsigned long len);
/* Takes the mmap lock for reading and finds the area holding addr; null with the lock released. */
struct pt_regs;
struct vm_area_struct *mm_lock_and_find_area(struct mm_struct *mm, unsigned long addr, struct pt_regs *regs);
/* Resolves a fault on an area (flags: write 0x1, retry 0x4, killable 0x10, tried 0x20, user 0x40, exec 0x100). */
vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags, struct pt_regs *regs);
/* Address-space flag: the space is being torn down under the out-of-memory killer. */
#define MMF_UNSTABLE 22

/* The fault path's steps (mm/memory.cpp). */
vm_fault_t fault_write_protected(struct vm_fault *vmf);
vm_fault_t fault_finish_mkwrite(struct vm_fault *vmf);
vm_fault_t fault_swap_entry(struct vm_fault *vmf);
void fault_install_folio_ptes(struct vm_fault *vmf, struct folio *folio, struct page *page, unsigned int count,
			      unsigned long address);
/* The fault-around window in bytes ("fault_around_bytes"); a write: 0 or -EINVAL. */
unsigned long fault_around_bytes_get(void);
int fault_around_bytes_set(u64 value);
/* Raises rss_peak to the resident pages (file, anonymous, shared memory). */
void mm_rss_peak_update(struct mm_struct *mm);

/*
 * Unmapping (mm/memory.cpp): what to remove; no selector removes all.
 * only_folio limits the removal to the entries of one folio.
 */
struct unmap_selector {
	struct folio *only_folio;
	bool also_private;
};
void mmu_gather_begin(struct mmu_gather *tlb, struct mm_struct *mm);
void mmu_gather_begin_full(struct mmu_gather *tlb, struct mm_struct *mm);
/* True when no further slot is free: the caller flushes before adding more. */
bool mmu_gather_add_page(struct mmu_gather *tlb, struct page *page, unsigned int size);
void mmu_gather_add_table(struct mmu_gather *tlb, pte_t *table);
void mmu_gather_flush(struct mmu_gather *tlb);
void mmu_gather_finish(struct mmu_gather *tlb);
/* A present entry of addr changed in place: the gather's flush covers it. */
static inline void mmu_gather_note_entry(struct mmu_gather *tlb, unsigned long addr)
{
	if (!tlb->fullmm) {
		tlb->start = addr < tlb->start ? addr : tlb->start;
		tlb->end = addr + PAGE_SIZE > tlb->end ? addr + PAGE_SIZE : tlb->end;
	}
	tlb->cleared_ptes = 1;
}
void unmap_area_page_range(struct mmu_gather *tlb, struct vm_area_struct *area, unsigned long start,
			   unsigned long end, const struct unmap_selector *sel);
/* The areas of a tree from first on, up to tree_end. */
void unmap_areas(struct mmu_gather *tlb, struct maple_tree *areas, struct vm_area_struct *first, unsigned long start,
		 unsigned long end, unsigned long tree_end);
void zap_area_range(struct vm_area_struct *area, unsigned long address, unsigned long size,
		    const struct unmap_selector *sel);
void zap_vma_ptes(struct vm_area_struct *area, unsigned long address, unsigned long size);
void free_page_tables_range(struct mmu_gather *tlb, unsigned long start, unsigned long end, unsigned long floor,
			    unsigned long ceiling);
void free_area_page_tables(struct mmu_gather *tlb, struct maple_tree *areas, struct vm_area_struct *first,
			   unsigned long floor, unsigned long ceiling);
struct address_space;
void unmap_mapping_pages(struct address_space *mapping, unsigned long first, unsigned long nr, bool even_cows);
void unmap_mapping_range(struct address_space *mapping, loff_t start, loff_t length, bool even_cows);
void folio_unmap_from_mappings(struct folio *folio);

/* A user fault ran out of memory. */
void pagefault_out_of_memory(void);
/* Enter one raw frame for addr during a fault of a pfnmap or mixedmap area: FR_NOPAGE, FR_SIGBUS or FR_OOM. */
vm_fault_t vmf_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
vm_fault_t vmf_insert_pfn_prot(struct vm_area_struct *area, unsigned long addr, unsigned long pfn, unsigned long prot);
vm_fault_t vmf_insert_mixed(struct vm_area_struct *area, unsigned long addr, struct frame_desc frame);
vm_fault_t vmf_insert_mixed_mkwrite(struct vm_area_struct *area, unsigned long addr, struct frame_desc frame);

/* Overcommit accounting: 0 when pages may be committed, else -ENOMEM. */
extern atomic64_t vm_committed_pages;
/* Start-up of the mapping code: the committed count starts at 0. */
void mmap_counter_init(void);
/* Adds to the committed pages without a check (negative: returns a charge). */
void vm_committed_add(s64 pages);
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
/*
 * Locked folios reach the unevictable list through a per-CPU batch
 * (mm/mlock.cpp): listed folios, new folios of locked areas, and folios
 * leaving locked areas.
 */
void mlock_folio_queue(struct folio *folio);
void munlock_folio_queue(struct folio *folio);
void mlock_new_folio_queue(struct folio *folio);
void mlock_drain_local_batch(void);
void mlock_drain_offline_batch(unsigned int cpu);

/*
 * Process address spaces at fork and exit. The records and their references
 * (kernel/fork.cpp); the area-level steps of duplication and teardown
 * (mm/memory.cpp, mm/rmap.cpp).
 */
struct vm_area_struct *vm_area_struct_alloc(struct mm_struct *mm);
struct vm_area_struct *vm_area_struct_dup(struct vm_area_struct *orig);
void vm_area_struct_free(struct vm_area_struct *vma);
/* The child's area joins the parent's anonymous mappings: 0 or -ENOMEM; and the undo. */
int anon_vma_fork_area(struct vm_area_struct *child_area, struct vm_area_struct *parent_area);
void anon_vma_unlink_area(struct vm_area_struct *area);
/* Copies the page tables of one area at fork: 0 or -ENOMEM. */
int fork_copy_page_tables(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma);
/* Unmaps and frees every area and the page tables of a space whose last user left. */
void mm_exit_unmap_all(struct mm_struct *mm);
/* The executable file of an address space. */
int mm_exe_file_set(struct mm_struct *mm, struct file *new_exe_file);
int mm_exe_file_replace(struct mm_struct *mm, struct file *new_exe_file);
struct file *mm_exe_file_get(struct mm_struct *mm);
struct file *task_exe_file_get(struct task_struct *task);
