/* Tmpfs (mm/shmem.cpp): the memory file system whose pages can be swapped. */
#pragma once

#include <zelvo/types.h>
#include <zelvo/fs.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/atomic.h>
#include <zelvo/uuid.h>
#include <zelvo/xattr.h>
#include <zelvo/mm_types.h>
#include <zelvo/mutex.h>

struct fs_context;
struct vfsmount;
struct file_system_type;
struct kstatfs;

#define TMPFS_MAGIC 0x01021994
/* Inode space an inode or one more hard link costs. */
#define SHMEM_INODE_SPACE_COST 1024
/* Directory sizes: an empty one, and what each entry adds. */
#define SHMEM_DIR_EMPTY_SIZE 40
#define SHMEM_DIR_ENTRY_SIZE 20
/* Symlink targets up to this long (with the terminator) stay in memory. */
#define SHMEM_SHORT_SYMLINK_LEN 128
/* Default and highest inode limits. */
#define SHMEM_MAX_INODES 4194303U
#define SHMEM_MAX_BLOCKS 2147483647ULL

/* shm_flags: made without a commit reservation; locked in memory. */
#define SHMEM_NORESERVE 0x200000U
#define SHMEM_LOCKED 0x2000U

/* Seals. */
#define F_SEAL_SEAL 0x0001U
#define F_SEAL_SHRINK 0x0002U
#define F_SEAL_GROW 0x0004U
#define F_SEAL_WRITE 0x0008U
#define F_SEAL_FUTURE_WRITE 0x0010U
#define F_SEAL_EXEC 0x0020U

/* The largest tmpfs file. */
#define SHMEM_MAX_BYTES 0xFFFFFFF000LL

/* File attribute flags kept in attr_flags. */
#define SHMEM_FL_IMMUTABLE 0x10U
#define SHMEM_FL_APPEND 0x20U
#define SHMEM_FL_NODUMP 0x40U
#define SHMEM_FL_NOATIME 0x80U
#define SHMEM_FL_USER_MODIFIABLE 0xF0U
#define SHMEM_FL_USER_VISIBLE 0x3DFFFU
#define SHMEM_FL_INHERITED (SHMEM_FL_NODUMP | SHMEM_FL_NOATIME)

/* One mounted tmpfs. */
struct shmem_super {
	u32 block_limit;
	s64 blocks_used;
	u32 inode_limit;
	/* 64-bit: the highest inode limit times the cost does not fit in 32 bits. */
	s64 inode_space_free;
	umode_t root_mode;
	u8 huge_policy;
	kuid_t root_uid;
	kgid_t root_gid;
	bool wide_inode_numbers;
	bool no_swap;
	u32 next_inode_number;
	/* Only the internal mount hands numbers out in batches (one CPU here). */
	u32 *inode_number_batch;
	void *memory_policy;
	spinlock_t shrink_lock;
	struct list_head shrink_list;
	unsigned long shrink_len;
	spinlock_t stat_lock;
	/* Random per mount; statfs's file-system id comes from it. */
	uuid_t uuid;
};

/* The mount context's options. */
struct shmem_mount_options {
	u64 blocks;
	u64 inodes;
	void *memory_policy;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	bool wide_inode_numbers;
	int huge;
	int seen;
	bool no_swap;
};
#define SHMEM_SEEN_BLOCKS 0x01
#define SHMEM_SEEN_INODES 0x02
#define SHMEM_SEEN_HUGE 0x04
#define SHMEM_SEEN_INUMS 0x08
#define SHMEM_SEEN_NOSWAP 0x10

/* One tmpfs inode. */
struct shmem_inode {
	spinlock_t lock;
	u32 seals;
	u32 shm_flags;
	u32 pages_allocated;
	u32 pages_swapped;
	unsigned long fallocate_end;
	struct list_head huge_shrink_link;
	struct list_head swapped_link;
	void *memory_policy;
	struct simple_xattrs xattrs;
	atomic_t stop_eviction;
	struct timespec64 creation_time;
	u32 attr_flags;
	struct offset_ctx dir_offsets;
	struct inode vfs_inode;
};

static inline struct shmem_inode *SHMEM_I(struct inode *inode)
{
	return (struct shmem_inode *)((char *)inode - __builtin_offsetof(struct shmem_inode, vfs_inode));
}
static inline struct shmem_super *SHMEM_SB(struct super_block *sb) { return (struct shmem_super *)sb->s_fs_info; }

extern struct file_system_type tmpfs_fs_type;
/* The kernel-internal tmpfs mount unnamed files live on, or an error pointer. */
extern struct vfsmount *shmem_internal_mount;
extern const struct address_space_operations shmem_aops;

/* A tmpfs mount context: 0 or -ENOMEM. */
int shmem_init_mount_context(struct fs_context *fc);
/* Start-up: registers tmpfs and makes its internal mount. */
void shmem_init_at_boot(void);

/* A new inode of sb (dir may be null): or an error pointer (-ENOSPC when out of inodes). */
struct inode *shmem_new_inode(struct super_block *sb, struct inode *dir, umode_t mode, dev_t dev,
			      unsigned long flags);
/* Charges pages to the inode and its mount: 0 or -ENOSPC. */
int shmem_account_blocks(struct inode *inode, long pages);
void shmem_unaccount_blocks(struct inode *inode, long pages);
/* Drops the file's pages from lstart to lend (inclusive) and gives their blocks back. */
void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend);
int shmem_statfs_fill(struct dentry *dentry, struct kstatfs *buf);

/* ---- Pages, swap, file I/O, internal files ---- */

struct folio;
struct vm_area_struct;
struct mm_struct;
struct writeback_control;
struct ucounts;
struct wait_queue_head;

/* What getting a folio may do (see shmem_get_folio_mode). */
enum shmem_get_mode {
	/* No allocation: a hole or a fallocated folio gives no folio and 0; -EINVAL at or past the end. */
	SHMEM_GET_READ = 0,
	/* No allocation: a hole gives -ENOENT; -EINVAL at or past the end. */
	SHMEM_GET_NOALLOC = 1,
	/* Allocates a zeroed folio when missing; -EINVAL at or past the end. */
	SHMEM_GET_CACHE = 2,
	/* Allocates past the end too; the writer fills the folio, so it is not zeroed. */
	SHMEM_GET_WRITE = 3,
	/* Allocates past the end too; a new folio stays not up to date. */
	SHMEM_GET_FALLOC = 4,
};

/* The page-tree value a page whose swap-in read failed leaves: reading it gives -EIO. */
#define SHMEM_POISONED_SWAP_VALUE 0xF8000005UL

/* A running fallocate, published in the inode's i_fs_private for the call. */
struct shmem_falloc_state {
	/* Only while punching a hole: faults inside [start, next) wait on it. */
	struct wait_queue_head *punch_queue;
	unsigned long start;
	unsigned long next;
	unsigned long falloced_count;
	unsigned long unswapped_count;
};

extern const struct file_operations shmem_file_ops;
extern const struct vm_operations_struct shmem_area_ops;
extern const struct vm_operations_struct shmem_anon_area_ops;
/* Tmpfs inodes that may hold swap entries, and the sleeping lock guarding the list. */
extern struct list_head shmem_swapped_inodes;
extern struct mutex shmem_swapped_inodes_lock;

/* Reconciles the page counts and returns the blocks of pages gone from cache and swap. */
void shmem_recalc_counts(struct inode *inode, long allocated, long swapped);
/* Inserts a locked folio at index where expected (null or a swap value) stands: 0, -EEXIST, -ENOMEM. */
int shmem_insert_folio(struct folio *folio, struct address_space *mapping, unsigned long index, void *expected,
		       gfp_t gfp, struct mm_struct *charge_mm);
/* The locked, referenced folio at index (*foliop may stay null in read mode): 0 or an error. */
int shmem_get_folio_mode(struct inode *inode, unsigned long index, struct folio **foliop, enum shmem_get_mode mode,
			 gfp_t gfp, struct vm_area_struct *area, vm_fault_t *fault_type);
/* Brings the swapped page at index back: *foliop holds its value entry on entry, the locked folio after. */
int shmem_swap_in_folio(struct inode *inode, unsigned long index, struct folio **foliop, enum shmem_get_mode mode,
			gfp_t gfp, struct vm_area_struct *area, vm_fault_t *fault_type);
/* Reclaim's write-out: 0, or 0x80000 when the folio was redirtied and stays locked. */
int shmem_swap_out_folio(struct page *page, struct writeback_control *wbc);
/* Swap-off: brings back every page of tmpfs files held in the area of that type. */
int shmem_unuse_swap_area(unsigned int type);
/* The folio at index of a tmpfs mapping, allocated when missing: unlocked, referenced, or an error pointer. */
struct folio *shmem_read_folio_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp);
struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp);

/* Removes folios and swap entries of [lstart, lend]; unfalloc undoes only a failed fallocate's pages. */
void shmem_remove_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc);
long shmem_file_fallocate(struct file *file, int mode, loff_t offset, loff_t len);

/* Unlinked internal files: on the internal mount, on mnt, or private (no security checks). */
struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_file_setup_with_mnt(struct vfsmount *mnt, const char *name, loff_t size, unsigned long flags);
struct file *shmem_kernel_file_setup_private(const char *name, loff_t size, unsigned long flags);
/* Backs a shared anonymous area with a "dev/zero" file of its length: 0 or an error. */
int shmem_setup_zero_mapping(struct vm_area_struct *area);
bool shmem_vma_is_anon(const struct vm_area_struct *area);
/* Locks (or unlocks) a segment's pages in memory, charging the user: 0 or -ENOMEM. */
int shmem_lock_in_memory(struct file *file, bool lock, struct ucounts *ucounts);
void shmem_unlock_mapping_folios(struct address_space *mapping);
