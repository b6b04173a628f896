/* Tmpfs (mm/shmem.cpp): the memory file system whose pages can be swapped. */
#pragma once

#include <zelvo/types.h>
#include <zelvo/fs.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/atomic.h>
#include <zelvo/uuid.h>
#include <zelvo/xattr.h>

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
#define F_SEAL_EXEC 0x0020U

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
