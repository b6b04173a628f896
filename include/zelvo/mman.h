/*
 * Mapping and unmapping memory (mm/mmap.cpp) and the overcommit policy
 * (mm/util.cpp): the map flags, protections and the calls the system
 * calls, exec and drivers use.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/mm.h>

#define PROT_NONE 0x0
#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define PROT_EXEC 0x4

/* The low four bits are the map type. */
#define MAP_TYPE 0x0f
#define MAP_SHARED 0x01
#define MAP_PRIVATE 0x02
#define MMAPF_SHARED_STRICT 0x03
#define MAP_FIXED 0x10
#define MAP_ANONYMOUS 0x20
#define MMAPF_NO_RESERVE 0x40
#define MMAPF_LOCK 0x80
#define MMAPF_GROW_DOWN 0x100
#define MMAPF_PREFAULT 0x8000
#define MMAPF_NO_BLOCK 0x10000
#define MMAPF_HUGETLB 0x40000
#define MMAPF_SYNC_FAULTS 0x80000
#define MMAPF_FIXED_NO_CLOBBER 0x100000
/* The map flags plain MAP_SHARED keeps. */
#define MAP_LEGACY_MASK 0x7c0799f3UL

/* Personality bits that change mappings. */
#define READ_IMPLIES_EXEC 0x400000U
#define ADDR_COMPAT_LAYOUT 0x200000U

/* The base of the bottom-up search (and of the legacy layout). */
#define MMAP_LEGACY_BASE 0x48000000UL

/* One free-range search; all finders use mask and offset 0. */
struct free_range_request {
	unsigned long flags;
	unsigned long length;
	unsigned long low_limit;
	unsigned long high_limit;
	unsigned long align_mask;
	unsigned long align_offset;
};

extern unsigned long stack_guard_gap;
extern bool ignore_rlimit_data;

unsigned long mmap_free_area_topdown(struct free_range_request *req);
unsigned long mmap_free_area_bottomup(struct free_range_request *req);
unsigned long mmap_get_area_topdown(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				    unsigned long flags);
unsigned long mmap_get_area_bottomup(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				     unsigned long flags);

/* Caller holds mmap_lock for writing; *populate gets the bytes to fault in. */
unsigned long mm_do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			 unsigned long flags, unsigned long vm_flags, unsigned long pgoff, unsigned long *populate);
unsigned long mmap_map_range(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
			     unsigned long pgoff);
unsigned long mmap_syscall_common(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
				  unsigned long fd, unsigned long pgoff);

/* munmap: 0 or an error; with unlock the lock is released on success. */
int mmap_munmap_range(struct mm_struct *mm, unsigned long start, unsigned long len, bool unlock);
int mmap_detach_and_unmap(struct mm_struct *mm, struct vm_area_struct *area, unsigned long start,
			  unsigned long end, bool unlock);
int area_do_munmap(struct vm_area_struct *area, unsigned long start, unsigned long end, bool unlock);
int mmap_do_munmap(struct mm_struct *mm, unsigned long start, unsigned long len);
int vm_munmap(unsigned long start, unsigned long len);
long sys_munmap_entry(unsigned long addr, unsigned long len);
/* Remaps a shared file range at another offset; 0 or an error. */
long sys_remap_file_pages_entry(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
				unsigned long flags);
struct maple_tree;
void mmap_unmap_region(struct mm_struct *mm, struct maple_tree *detached, struct vm_area_struct *first,
		       struct vm_area_struct *prev, struct vm_area_struct *next, unsigned long start,
		       unsigned long end);

/* The program break. */
int vm_brk_flags(unsigned long addr, unsigned long len, unsigned long flags);
int vm_brk(unsigned long addr, unsigned long len);
unsigned long sys_brk_entry(unsigned long brk);
int mmap_brk_area(struct vm_area_struct *prev, unsigned long addr, unsigned long len, unsigned long flags);
int mmap_check_brk_limits(unsigned long addr, unsigned long len);

bool mmap_may_expand(struct mm_struct *mm, unsigned long flags, unsigned long npages);
bool mlock_limit_allows(struct mm_struct *mm, unsigned long flags, unsigned long bytes);
bool can_do_mlock(void);

/* Stacks. */
int stack_area_grow_down(struct vm_area_struct *area, unsigned long address);
int stack_area_grow_locked(struct vm_area_struct *area, unsigned long address);
struct vm_area_struct *stack_area_expand(struct mm_struct *mm, unsigned long address);
struct vm_area_struct *area_find_or_grow_stack(struct mm_struct *mm, unsigned long address);

/* Exec's layout: the stack top, the break and the mapping base, randomised when the task asks. */
extern int mmap_rnd_bits;
/* The bounds of "mmap_rnd_bits". */
extern const int mmap_rnd_bits_min, mmap_rnd_bits_max;
/* Address-space randomisation level ("randomize_va_space"; "norandmaps" clears it). */
extern int randomize_va_space;
extern int legacy_va_layout;
struct rlimit;
unsigned long stack_top_randomize(unsigned long top);
unsigned long brk_randomize(struct mm_struct *mm);
unsigned long mmap_random_offset(void);
void mmap_layout_choose(struct mm_struct *mm, const struct rlimit *rlim_stack);
/* Copies the task's arguments (as /proc/PID/cmdline shows them); the bytes stored. */
struct task_struct;
int task_read_cmdline(struct task_struct *task, char *buffer, int buflen);
/*
 * Population of ranges (mm/gup.cpp): every page of [start, start + len) of
 * the current space made present now; ignore_errors goes on past an area
 * that failed (mmap's populate), otherwise the first error is returned
 * (mlock). populate_area_range: pages done or an error, the caller holding
 * the mmap lock (locked as for the pinning calls; null: never dropped).
 */
int mm_populate_range(unsigned long start, unsigned long len, bool ignore_errors = true);
long populate_area_range(struct vm_area_struct *area, unsigned long start, unsigned long end, int *locked = nullptr);
/* Bytes copied between buf and the space at addr (GUP_WRITE: into it, GUP_FORCE: past its protections). */
int mm_access_remote(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int flags);

/* Overcommit (mm/util.cpp). */
#define OVERCOMMIT_GUESS 0
#define OVERCOMMIT_ALWAYS 1
#define OVERCOMMIT_NEVER 2
extern int overcommit_memory_policy;
extern int overcommit_ratio;
extern unsigned long overcommit_kbytes;
extern unsigned long user_reserve_kbytes;
extern unsigned long admin_reserve_kbytes;
unsigned long vm_commit_limit_pages(void);
unsigned long vm_memory_committed(void);
int vm_overcommit_policy_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int vm_overcommit_ratio_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int vm_overcommit_kbytes_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long offset);
unsigned long vm_mmap_by_page_offset(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
				     unsigned long flags, unsigned long pgoff);
int __account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc, struct task_struct *task,
			bool bypass_rlim);
int account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc);

/*
 * Changing mappings (mm/mprotect.cpp, mm/mremap.cpp, mm/msync.cpp,
 * mm/mincore.cpp).
 */
#define PROTF_GROW_DOWN 0x1000000UL
#define PROTF_GROW_UP 0x2000000UL
/* Change flags of a protection rewrite. */
#define MPROTECT_CP_TRY_WRITABLE 0x1UL
#define MPROTECT_CP_PROT_NUMA 0x2UL
#define MPROTECT_CP_UFFD_WP 0x4UL
#define MPROTECT_CP_UFFD_WP_RESOLVE 0x8UL
#define MPROTECT_CP_UFFD_WP_ALL (MPROTECT_CP_UFFD_WP | MPROTECT_CP_UFFD_WP_RESOLVE)

struct mmu_gather;
struct ma_state;
int mprotect_range(unsigned long start, size_t len, unsigned long prot);
int mprotect_apply_range(struct ma_state *mas, struct mmu_gather *tlb, struct vm_area_struct *area,
			 struct vm_area_struct **pprev, unsigned long start, unsigned long end, unsigned long newflags);
long mprotect_change_ptes(struct mmu_gather *tlb, struct vm_area_struct *area, unsigned long start,
			  unsigned long end, unsigned long cp_flags);
bool mprotect_pte_can_be_writable(struct vm_area_struct *area, unsigned long address, pte_t entry);

#define REMAPF_MAY_MOVE 1UL
#define REMAPF_FIXED 2UL
#define REMAPF_KEEP_OLD 4UL
unsigned long sys_mremap_entry(unsigned long addr, unsigned long old_len, unsigned long new_len,
			       unsigned long flags, unsigned long new_addr);
struct vm_area_struct *mremap_check_area(unsigned long addr, unsigned long old_len, unsigned long new_len,
					 unsigned long flags);
unsigned long mremap_move_area(struct vm_area_struct *area, unsigned long old_addr, unsigned long old_len,
			       unsigned long new_len, unsigned long new_addr, bool *locked, unsigned long flags);
struct vm_area_struct *area_copy_for_move(struct vm_area_struct **areap, unsigned long addr, unsigned long len,
					  unsigned long pgoff, bool *need_rmap_locks);
unsigned long mremap_move_page_tables(struct vm_area_struct *area, unsigned long old_addr,
				      struct vm_area_struct *new_area, unsigned long new_addr, unsigned long len,
				      bool need_rmap_locks);

#define MS_ASYNC 1
#define MS_INVALIDATE 2
#define MS_SYNC 4
long sys_msync_entry(unsigned long start, size_t len, int flags);
long sys_mincore_entry(unsigned long start, size_t len, unsigned char __user *vec);

/*
 * Locking and advising memory (mm/mlock.cpp, mm/madvise.cpp).
 */
#define MCL_CURRENT 0x2000
#define MCL_FUTURE 0x4000
#define LOCKALL_ON_FAULT 0x8000
#define LOCKRANGE_ON_FAULT 1

long sys_mlock_entry(unsigned long start, size_t len);
long sys_mlock2_entry(unsigned long start, size_t len, int flags);
long sys_munlock_entry(unsigned long start, size_t len);
long sys_mlockall_entry(int flags);
long sys_munlockall_entry(void);
int mlock_range_locked(unsigned long start, size_t len, unsigned long flags);
int mlock_apply_range(unsigned long start, size_t len, unsigned long flags);
int mlock_apply_area(struct ma_state *mas, struct vm_area_struct *area, struct vm_area_struct **pprev,
		     unsigned long start, unsigned long end, unsigned long newflags);
int mlock_apply_all(int flags);
struct ucounts;
bool shm_lock_charge_user(size_t size, struct ucounts *ucounts);
void shm_lock_uncharge_user(size_t size, struct ucounts *ucounts);

/* Advice values. */
#define ADV_NORMAL 0
#define ADV_RANDOM 1
#define ADV_SEQUENTIAL 2
#define ADV_WILL_NEED 3
#define ADV_DROP 4
#define ADV_LAZY_FREE 8
#define ADV_PUNCH_HOLE 9
#define ADV_NO_FORK_COPY 10
#define ADV_FORK_COPY 11
#define ADV_NO_CORE_DUMP 16
#define ADV_CORE_DUMP 17
#define ADV_WIPE_ON_FORK 18
#define ADV_KEEP_ON_FORK 19
#define ADV_COLD 20
#define ADV_PAGE_OUT 21
#define ADV_PREFAULT_READ 22
#define ADV_PREFAULT_WRITE 23
#define ADV_DROP_LOCKED 24
long sys_madvise_entry(unsigned long start, size_t len, int advice);
int madvise_range(struct mm_struct *mm, unsigned long start, size_t len, int advice);
struct iovec;
long process_madvise_core(int pidfd, const struct iovec __user *vec, size_t count, int advice, unsigned int flags);
