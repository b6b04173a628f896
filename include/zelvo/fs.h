/*
 * The virtual file system's records (fs/): a mapping's page cache, inodes
 * and their cache (fs/inode.cpp), super blocks (fs/super.cpp), file-system
 * types, mount contexts and open files. Records keep their fields in the
 * order the layers that own them fix; those layers grow them in place.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>
#include <zelvo/errno.h>
#include <zelvo/path.h>
#include <zelvo/rbtree.h>
#include <zelvo/rwsem.h>
#include <zelvo/percpu-rwsem.h>
#include <zelvo/mutex.h>
#include <zelvo/atomic.h>
#include <zelvo/xarray.h>
#include <zelvo/list.h>
#include <zelvo/time.h>
#include <zelvo/uidgid.h>
#include <zelvo/workqueue.h>
#include <zelvo/stat.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mount.h>
#include <zelvo/shrinker.h>
#include <zelvo/list_lru.h>
#include <zelvo/llist.h>
#include <zelvo/errseq.h>
#include <uapi/fcntl.h>
#include <uapi/fs.h>

struct inode;
struct cred;
struct file_operations;
struct folio;
struct page;
struct file;
struct dentry;
struct address_space;
struct writeback_control;
struct readahead_control;
struct kiocb;
struct folio_wait_entry;
struct iov_iter;
struct swap_info_struct;
struct vm_area_struct;
struct super_block;
struct user_namespace;
struct mnt_idmap;
struct vfs_kstat;
struct iattr;
struct fileattr;
struct fiemap_extent_info;
struct posix_acl;
struct delayed_call;
struct offset_ctx;
struct seq_file;
struct kstatfs;
struct shrink_control;
struct module;
struct net_namespace;
struct block_device;
struct bdev_handle;
struct backing_dev_info;
struct mtd_info;
struct bdi_writeback;
struct workqueue_struct;
struct pipe_inode_info;
struct cdev;
struct file_lock_context;
struct fsnotify_mark_connector;
struct xattr_handler;
struct export_operations;
struct dentry_operations;
struct fs_parameter_spec;
struct fs_parameter;
struct fs_context;
struct file_system_type;

/*
 * What a mapping's owner provides to the page cache. A write of one page
 * returns 0x80000 (AOP_WRITEPAGE_ACTIVATE) when the page is to stay active
 * and is still locked; any other result means the page was unlocked.
 */
struct address_space_operations {
	int (*writepage)(struct page *page, struct writeback_control *wbc);
	int (*read_folio)(struct file *file, struct folio *folio);
	int (*writepages)(struct address_space *mapping, struct writeback_control *wbc);
	bool (*dirty_folio)(struct address_space *mapping, struct folio *folio);
	void (*readahead)(struct readahead_control *rac);
	int (*write_begin)(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			   struct page **pagep, void **fsdata);
	int (*write_end)(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			 unsigned int copied, struct page *page, void *fsdata);
	/* The device block behind a block of the file (0: none). */
	u64 (*bmap)(struct address_space *mapping, u64 block);
	void (*invalidate_folio)(struct folio *folio, size_t offset, size_t len);
	/* Drops the folio's private data; false while it is busy. */
	bool (*release_folio)(struct folio *folio, gfp_t gfp);
	void (*free_folio)(struct folio *folio);
	ssize_t (*direct_IO)(struct kiocb *iocb, struct iov_iter *iter);
	/* Moves a folio of the mapping: 0, -EAGAIN or another failure. */
	int (*migrate_folio)(struct address_space *mapping, struct folio *dst, struct folio *src, int mode);
	int (*launder_folio)(struct folio *folio);
	bool (*is_partially_uptodate)(struct folio *folio, size_t from, size_t count);
	void (*is_dirty_writeback)(struct folio *folio, bool *dirty, bool *writeback);
	int (*error_remove_page)(struct address_space *mapping, struct page *page);
	int (*swap_activate)(struct swap_info_struct *sis, struct file *file, u64 *span);
	void (*swap_deactivate)(struct file *file);
	int (*swap_rw)(struct kiocb *iocb, struct iov_iter *iter);
};
static_assert(sizeof(struct address_space_operations) == 20 * sizeof(void *));
#define AOP_WRITEPAGE_ACTIVATE 0x80000
/* From read_folio: the folio was unlocked because it left the mapping; look it up again. */
#define AOP_TRUNCATED_PAGE 0x80001

/* Open-file mode bits. */
#define FMODE_READ ((fmode_t)0x1)
#define FMODE_WRITE ((fmode_t)0x2)
#define FMODE_LSEEK ((fmode_t)0x4)
#define FMODE_PREAD ((fmode_t)0x8)
#define FMODE_PWRITE ((fmode_t)0x10)
/* Accesses are random: read-ahead reads only what is asked. */
#define FMODE_RANDOM ((fmode_t)0x1000)
/* Writes through the file leave the modification and change times alone. */
#define FMODE_NOCMTIME ((fmode_t)0x800)
/* Positions are unsigned: negative offsets are allowed. */
#define FMODE_UNSIGNED_OFFSET ((fmode_t)0x2000)
#define FMODE_PATH ((fmode_t)0x4000)
/* Position updates take f_pos_lock. */
#define FMODE_ATOMIC_POS ((fmode_t)0x8000)
/* Write access was taken on the inode and the mount. */
#define FMODE_WRITER ((fmode_t)0x10000)
#define FMODE_CAN_READ ((fmode_t)0x20000)
#define FMODE_CAN_WRITE ((fmode_t)0x40000)
#define FMODE_OPENED ((fmode_t)0x80000)
#define FMODE_CREATED ((fmode_t)0x100000)
#define FMODE_STREAM ((fmode_t)0x200000)
#define FMODE_CAN_ODIRECT ((fmode_t)0x400000)
/* Pages read through the file are not expected to be reused. */
#define FMODE_NOREUSE ((fmode_t)0x800000)
#define FMODE_BACKING ((fmode_t)0x2000000)
#define FMODE_NONOTIFY ((fmode_t)0x4000000)
#define FMODE_NOWAIT ((fmode_t)0x8000000)
/* The final release dissolves the detached mount tree the file was opened on. */
#define FMODE_NEED_UNMOUNT ((fmode_t)0x10000000)
/* Not counted in the open-file count. */
#define FMODE_NOACCOUNT ((fmode_t)0x20000000)
/* Buffered reads may be asynchronous. */
#define FMODE_BUF_RASYNC ((fmode_t)0x40000000)
#define FMODE_BUF_WASYNC ((fmode_t)0x80000000)

/* Internal open flags: no change notifications; open for execution. */
#define __FMODE_NONOTIFY ((int)FMODE_NONOTIFY)
#define __FMODE_EXEC ((int)0x20)

/* Mapping flag bits. */
#define AS_EIO 0
#define AS_ENOSPC 1
/* The mapping's area tree is locked by mm_lock_all_mappings. */
#define AS_MM_ALL_LOCKS 2
/* The mapping's pages are never reclaimed. */
#define AS_UNEVICTABLE 3
#define AS_EXITING 4
#define AS_NO_WRITEBACK_TAGS 5
#define AS_RELEASE_ALWAYS 7
#define AS_STABLE_WRITES 8

/*
 * The pages and memory areas of one file. The page cache grows it; the
 * memory-area code keeps the tree of areas that map the file here.
 */
struct address_space {
	struct inode *host;
	/* The cached folios by page offset; one slot per folio, one per page in the swap cache. */
	struct xarray i_pages;
	/* Shared while folios are read in, exclusive while holes are punched. */
	struct rw_semaphore invalidate_lock;
	gfp_t gfp_mask;
	/* Shared areas that may be written. */
	atomic_t i_mmap_writable;
	/* Areas mapping the file, by page offset (an interval tree). */
	struct rb_root_cached i_mmap;
	unsigned long nrpages;
	unsigned long writeback_index;
	const struct address_space_operations *a_ops;
	unsigned long flags;
	struct rw_semaphore i_mmap_rwsem;
	u32 wb_err;
	spinlock_t private_lock;
	/* Buffers of other mappings associated with this one. */
	struct list_head private_list;
	void *private_data;
};

void address_space_init_once(struct address_space *mapping);

/* Whether the mapping holds no page and no shadow entry. */
static inline bool mapping_empty(const struct address_space *mapping) { return !mapping->i_pages.xa_head; }
/*
 * Whether the mapping lets its inode go on the unused list: nothing, or
 * just one shadow entry at the root (a value entry, not a tree node).
 */
static inline bool mapping_shrinkable(const struct address_space *mapping)
{
	void *head = mapping->i_pages.xa_head;
	if (!head)
		return true;
	return xa_is_value(head) && !xa_is_node(head);
}

/* Path buffers of the "names_cache". */
#define PATH_MAX 4096

/* Flags of the time-update calls and the update_time slot. */
#define UPD_ATIME 0x1
#define UPD_MTIME 0x2
#define UPD_CTIME 0x4
#define UPD_VERSION 0x8

/* Walk flags passed to lookup (the path walk defines the rest). */
struct inode_operations {
	struct dentry *(*lookup)(struct inode *dir, struct dentry *dentry, unsigned int flags);
	const char *(*get_link)(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
	int (*permission)(struct mnt_idmap *idmap, struct inode *inode, int mask);
	struct posix_acl *(*get_inode_acl)(struct inode *inode, int type, bool rcu);
	int (*readlink)(struct dentry *dentry, char __user *buf, int len);
	int (*create)(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl);
	int (*link)(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
	int (*unlink)(struct inode *dir, struct dentry *dentry);
	int (*symlink)(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *target);
	int (*mkdir)(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode);
	int (*rmdir)(struct inode *dir, struct dentry *dentry);
	int (*mknod)(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
	int (*rename)(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
		      struct inode *new_dir, struct dentry *new_dentry, unsigned int flags);
	int (*setattr)(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
	int (*getattr)(struct mnt_idmap *idmap, const struct path *path, struct vfs_kstat *stat, u32 request_mask,
		       unsigned int query_flags);
	ssize_t (*listxattr)(struct dentry *dentry, char *list, size_t size);
	int (*fiemap)(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len);
	int (*update_time)(struct inode *inode, int flags);
	int (*atomic_open)(struct inode *dir, struct dentry *dentry, struct file *file, unsigned int open_flag,
			   umode_t create_mode);
	int (*tmpfile)(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode);
	struct posix_acl *(*get_acl)(struct mnt_idmap *idmap, struct dentry *dentry, int type);
	int (*set_acl)(struct mnt_idmap *idmap, struct dentry *dentry, struct posix_acl *acl, int type);
	int (*fileattr_set)(struct mnt_idmap *idmap, struct dentry *dentry, struct fileattr *fa);
	int (*fileattr_get)(struct dentry *dentry, struct fileattr *fa);
	struct offset_ctx *(*get_offset_ctx)(struct inode *inode);
};

/* Operation capabilities the VFS caches in i_op_caps. */
#define IOPC_FASTPERM 0x1
#define IOPC_LOOKUP 0x2
#define IOPC_NOFOLLOW 0x4
#define IOPC_XATTR 0x8
#define IOPC_DEFAULT_READLINK 0x10

/* Attribute flags (i_attr_flags). */
#define IFL_SYNC 0x1
#define IFL_NOATIME 0x2
#define IFL_APPEND 0x4
#define IFL_IMMUTABLE 0x8
#define IFL_DEAD 0x10
#define IFL_DIRSYNC 0x40
#define IFL_NOCMTIME 0x80
#define IFL_SWAPFILE 0x100
#define IFL_PRIVATE 0x200
#define IFL_AUTOMOUNT 0x800
#define IFL_NOSEC 0x1000
/* The file's contents are encrypted on the medium. */
#define IFL_ENCRYPTED 0x4000
#define IFL_KERNEL_FILE 0x20000

/* Inode state bits (i_state_bits). */
#define IST_DIRTY_SYNC 0x1
#define IST_DIRTY_DATASYNC 0x2
#define IST_DIRTY_PAGES 0x4
#define __IST_NEW 3
#define IST_NEW (1U << __IST_NEW)
#define IST_WILL_FREE 0x10
#define IST_FREEING 0x20
#define IST_CLEAR 0x40
#define IST_SYNC 0x80
#define IST_REFERENCED 0x100
#define __IST_DIO_WAKEUP 9
#define IST_DIO_WAKEUP (1U << __IST_DIO_WAKEUP)
#define IST_LINKABLE 0x400
#define IST_DIRTY_TIME 0x800
/* Being moved between write-back contexts. */
#define IST_WB_SWITCH 0x2000
/* A stacked file system uses this directory as its upper or work directory (fs/overlayfs). */
#define IST_OVL_INUSE 0x4000
#define IST_CREATING 0x8000
#define IST_DONTCACHE 0x10000
/* Chosen by the flusher for its current pass (on b_io). */
#define IST_SYNC_QUEUED 0x20000
/* Pins a file-system cache's write-back until its pages are clean. */
#define IST_PINNING_WB 0x40000
#define __IST_LRU_ISOLATING 19
#define IST_LRU_ISOLATING (1U << __IST_LRU_ISOLATING)
#define IST_DIRTY_INODE (IST_DIRTY_SYNC | IST_DIRTY_DATASYNC)
#define IST_DIRTY_ALL (IST_DIRTY_INODE | IST_DIRTY_PAGES | IST_DIRTY_TIME)
/* What keeps an unused inode off the LRU: dirty, in write-back, going away. */
#define IST_LRU_BLOCKERS (IST_DIRTY_ALL | IST_SYNC | IST_FREEING | IST_WILL_FREE)

/* ACL cache markers: any odd pointer value is a marker, not an ACL. */
#define ACL_NOT_CACHED_MARK ((struct posix_acl *)0xffffffffUL)
#define ACL_NEVER_CACHE_MARK ((struct posix_acl *)0xfffffffdUL)
static inline bool is_uncached_acl(const struct posix_acl *acl) { return (unsigned long)acl & 1; }

/* An in-memory file-system object. */
struct inode {
	umode_t i_mode;
	u16 i_op_caps;
	kuid_t i_owner_uid;
	/* On the super block's unused LRU or a disposal list. */
	struct list_head i_lru_link;
	kgid_t i_owner_gid;
	unsigned int i_attr_flags;
	struct posix_acl *i_acl_access;
	struct posix_acl *i_acl_default;
	const struct inode_operations *i_op;
	struct super_block *i_super;
	struct address_space *i_map;
	unsigned long i_number;
	unsigned int i_nlink;
	dev_t i_devno;
	loff_t i_size;
	struct timespec64 i_atime_ts;
	struct timespec64 i_mtime_ts;
	struct timespec64 i_ctime_ts;
	u16 i_tail_bytes;
	u8 i_block_bits;
	u8 i_wr_hint;
	u64 i_sectors;
	unsigned long i_state_bits;
	struct rw_semaphore i_rwsem;
	unsigned long i_dirtied_at;
	unsigned long i_dirtied_time_at;
	/* In an "Inode-cache" bucket; a null back pointer means unhashed. */
	struct hlist_node i_hash_link;
	struct list_head i_writeback_link;
	/* The write-back context of the inode's pages; set when first dirtied. */
	struct bdi_writeback *i_wb_ctx;
	s32 i_wb_foreign_winner;
	u16 i_wb_foreign_avg_time;
	u16 i_wb_foreign_history;
	struct list_head i_sb_link;
	struct list_head i_wb_wait_link;
	union {
		struct hlist_head i_aliases;
		struct callback_head i_rcu_head;
	};
	atomic64_t i_change_counter;
	/* Names the inode for shared futexes: 0 until the futex code assigns one, never reset. */
	atomic64_t i_key_seq;
	atomic_t i_count;
	atomic_t i_dio_count;
	atomic_t i_writers;
	atomic_t i_readers;
	union {
		const struct file_operations *i_fops;
		void (*i_free_fn)(struct inode *inode);
	};
	struct file_lock_context *i_lock_ctx;
	struct address_space i_own_map;
	struct list_head i_device_link;
	union {
		struct pipe_inode_info *i_pipe;
		struct cdev *i_cdev;
		char *i_link;
		unsigned int i_dir_seq;
	} i_special;
	u32 i_generation_no;
	u32 i_fsnotify_mask;
	struct fsnotify_mark_connector *i_fsnotify_marks;
	void *i_fs_private;
};

static inline bool inode_unhashed(const struct inode *inode) { return !inode->i_hash_link.pprev; }
static inline void inode_get_ref(struct inode *inode) { atomic_inc(&inode->i_count); }

/* Super-block flags (s_flags). */
#define SB_RDONLY 0x1
#define SB_SYNCHRONOUS 0x10
#define SB_MANDLOCK 0x40
#define SB_DIRSYNC 0x80
#define SB_NOATIME 0x400
#define SB_NODIRATIME 0x800
#define SB_SILENT 0x8000
#define SB_POSIXACL 0x10000
#define SB_DEAD 0x200000
#define SB_KERNMOUNT 0x400000
#define SB_I_VERSION 0x800000
#define SB_DYING 0x1000000
#define SB_LAZYTIME 0x2000000
#define SB_SUBMOUNT 0x4000000
#define SB_FORCE 0x8000000
#define SB_NOSEC 0x10000000
#define SB_BORN 0x20000000
#define SB_ACTIVE 0x40000000
#define SB_NOUSER 0x80000000
/* What a reconfiguration may change. */
#define SB_RMT_MASK (SB_RDONLY | SB_SYNCHRONOUS | SB_MANDLOCK | SB_I_VERSION | SB_LAZYTIME)

/* Internal super-block flags (s_iflags). */
#define SB_I_CGROUPWB 0x1
#define SB_I_NOEXEC 0x2
#define SB_I_NODEV 0x4
#define SB_I_STABLE_WRITES 0x8
#define SB_I_USERNS_VISIBLE 0x10
#define SB_I_SKIP_SYNC 0x100
#define SB_I_PERSB_BDI 0x200
#define SB_I_TS_EXPIRY_WARNED 0x400
#define SB_I_RETIRED 0x800

/* Freeze levels and holders. */
enum {
	SB_UNFROZEN = 0,
	SB_FREEZE_WRITE = 1,
	SB_FREEZE_PAGEFAULT = 2,
	SB_FREEZE_FS = 3,
	SB_FREEZE_COMPLETE = 4,
};
#define SB_FREEZE_LEVELS (SB_FREEZE_COMPLETE - 1)
enum freeze_holder {
	FREEZE_HOLDER_KERNEL = 1,
	FREEZE_HOLDER_USERSPACE = 2,
};

struct sb_writers {
	u16 frozen;
	u16 freeze_holders;
	struct percpu_rw_semaphore rw_sem[SB_FREEZE_LEVELS];
};

struct quota_info {
	struct rw_semaphore dqio_sem;
};

struct super_operations {
	struct inode *(*alloc_inode)(struct super_block *sb);
	void (*destroy_inode)(struct inode *inode);
	void (*free_inode)(struct inode *inode);
	void (*dirty_inode)(struct inode *inode, int flags);
	int (*write_inode)(struct inode *inode, struct writeback_control *wbc);
	int (*drop_inode)(struct inode *inode);
	void (*evict_inode)(struct inode *inode);
	void (*put_super)(struct super_block *sb);
	int (*sync_fs)(struct super_block *sb, int wait);
	int (*freeze_super)(struct super_block *sb, enum freeze_holder who);
	int (*freeze_fs)(struct super_block *sb);
	int (*thaw_super)(struct super_block *sb, enum freeze_holder who);
	int (*unfreeze_fs)(struct super_block *sb);
	int (*statfs)(struct dentry *dentry, struct kstatfs *buf);
	int (*remount_fs)(struct super_block *sb, int *flags, char *data);
	void (*umount_begin)(struct super_block *sb);
	int (*show_options)(struct seq_file *m, struct dentry *root);
	int (*show_devname)(struct seq_file *m, struct dentry *root);
	int (*show_path)(struct seq_file *m, struct dentry *root);
	int (*show_stats)(struct seq_file *m, struct dentry *root);
	long (*nr_cached_objects)(struct super_block *sb, struct shrink_control *sc);
	long (*free_cached_objects)(struct super_block *sb, struct shrink_control *sc);
	void (*shutdown)(struct super_block *sb);
};

/* One mounted instance of a file system. */
struct super_block {
	struct list_head s_list;
	dev_t s_dev;
	u8 s_blocksize_bits;
	unsigned long s_blocksize;
	loff_t s_maxbytes;
	/* Most links an inode may have; 0: no limit. */
	unsigned int s_max_links;
	struct file_system_type *s_type;
	const struct super_operations *s_op;
	const struct export_operations *s_export_op;
	unsigned long s_flags;
	unsigned long s_iflags;
	unsigned long s_magic;
	struct dentry *s_root;
	struct rw_semaphore s_umount;
	int s_count;
	atomic_t s_active;
	/* Null-terminated; a file system without attributes has none. */
	const struct xattr_handler *const *s_xattr;
	struct hlist_head s_roots;
	struct list_head s_mounts;
	struct block_device *s_bdev;
	struct bdev_handle *s_bdev_handle;
	struct backing_dev_info *s_bdi;
	/* The MTD device a flash file system is mounted on, holding a reference (drivers/mtd/mtdsuper.cpp). */
	struct mtd_info *s_mtd;
	struct hlist_node s_instances;
	struct quota_info s_dquot;
	struct sb_writers s_writers;
	/* The file system's own data; for keyed instances also the key. */
	void *s_fs_info;
	u32 s_time_gran;
	time64_t s_time_min;
	time64_t s_time_max;
	u32 s_fsnotify_mask;
	struct fsnotify_mark_connector *s_fsnotify_marks;
	char s_id[32];
	struct mutex s_vfs_rename_mutex;
	const char *s_subtype;
	const struct dentry_operations *s_d_op;
	/* Reclaims the instance's unused dentries, inodes and own objects. */
	struct shrinker s_shrink;
	atomic_long_t s_remove_count;
	atomic_long_t s_fsnotify_connectors;
	int s_readonly_remount;
	struct workqueue_struct *s_dio_done_wq;
	struct hlist_head s_pins;
	/* The namespace whose ids the file system stores. */
	struct user_namespace *s_user_ns;
	/* Dentries and inodes of the instance that nobody references. */
	struct list_lru s_dentry_lru;
	struct list_lru s_inode_lru;
	struct callback_head rcu;
	struct work_struct destroy_work;
	struct mutex s_sync_lock;
	struct list_head s_inodes;
	struct list_head s_inodes_wb;
	/* Write-back errors of the instance's mappings, for syncfs. */
	u32 s_wb_err;
	/* The instance's identity, all zero when it has none; stacked file systems fold it into statfs. */
	u8 s_uuid[16];
	/* How many stacked file systems lie below this one (0 for a file system on a device or in memory). */
	int s_stack_depth;
};

static inline bool sb_rdonly(const struct super_block *sb) { return sb->s_flags & SB_RDONLY; }

/* Type flags (fs_flags). */
#define FS_REQUIRES_DEV 0x1
#define FS_HAS_SUBTYPE 0x4
#define FS_USERNS_MOUNT 0x8
#define FS_DISALLOW_NOTIFY_PERM 0x10
#define FS_ALLOW_IDMAP 0x20
/* The file system's rename moves the dentries itself. */
#define FS_RENAME_DOES_D_MOVE 0x8000

/* The registration record of one file system. */
struct file_system_type {
	const char *name;
	int fs_flags;
	int (*init_fs_context)(struct fs_context *fc);
	const struct fs_parameter_spec *parameters;
	struct dentry *(*mount)(struct file_system_type *type, int flags, const char *dev_name, void *data);
	void (*kill_sb)(struct super_block *sb);
	struct module *owner;
	struct file_system_type *next;
	struct hlist_head fs_supers;
};

/* The type registry (fs/filesystems.cpp): 0, or -EBUSY for a record or a name registered already. */
int register_filesystem(struct file_system_type *fs);
/* 0, or -EINVAL for a record that is not registered. */
int unregister_filesystem(struct file_system_type *fs);
/* The type of a name ("type" or "type.subtype") with a module reference, or null. */
struct file_system_type *get_fs_type(const char *name);
/* A type's module reference; every super block holds one. */
void get_filesystem(struct file_system_type *fs);
void put_filesystem(struct file_system_type *fs);
/* The NUL-terminated names of the types that need a block device, one after another: how many fit. */
int list_bdev_fs_names(char *buf, size_t size);
/* The text of /proc/filesystems. */
struct seq_file;
int filesystems_proc_show(struct seq_file *m, void *v);

/* Mount contexts. */
enum fs_context_purpose {
	FS_CONTEXT_FOR_MOUNT = 0,
	FS_CONTEXT_FOR_SUBMOUNT = 1,
	FS_CONTEXT_FOR_RECONFIGURE = 2,
};

enum fs_context_phase {
	FS_CONTEXT_CREATE_PARAMS,
	FS_CONTEXT_CREATING,
	FS_CONTEXT_AWAITING_MOUNT,
	FS_CONTEXT_AWAITING_RECONF,
	FS_CONTEXT_RECONF_PARAMS,
	FS_CONTEXT_RECONFIGURING,
	FS_CONTEXT_FAILED,
};

/* Messages for the user of a context, shared with its duplicates. */
struct fc_log {
	refcount_t usage;
	u8 head;
	u8 tail;
	u8 need_free;
	struct module *owner;
	char *buffer[8];
};

struct p_log {
	const char *prefix;
	struct fc_log *log;
};

struct fs_context_operations {
	void (*free)(struct fs_context *fc);
	int (*dup)(struct fs_context *fc, struct fs_context *src_fc);
	int (*parse_param)(struct fs_context *fc, struct fs_parameter *param);
	int (*parse_monolithic)(struct fs_context *fc, void *data);
	int (*get_tree)(struct fs_context *fc);
	int (*reconfigure)(struct fs_context *fc);
};

/* Everything a mount or a reconfiguration needs. */
struct fs_context {
	const struct fs_context_operations *ops;
	struct mutex uapi_mutex;
	struct file_system_type *fs_type;
	void *fs_private;
	void *sget_key;
	struct dentry *root;
	struct user_namespace *user_ns;
	struct net_namespace *net_ns;
	const struct cred *cred;
	struct p_log log;
	const char *source;
	void *security;
	void *s_fs_info;
	unsigned int sb_flags;
	unsigned int sb_flags_mask;
	unsigned int s_iflags;
	u8 purpose;
	u8 phase;
	bool need_free : 1;
	bool global : 1;
	bool oldapi : 1;
	bool exclusive : 1;
};

/*
 * Messages of the mount path: into the context's log when it has one,
 * else to the kernel log with the context's prefix (fs/fs_context.cpp).
 * The level letter is 'e', 'w' or 'i'.
 */
__attribute__((format(printf, 4, 5))) void logfc(struct fc_log *log, const char *prefix, char level,
						 const char *fmt, ...);
#define errorf(fc, fmt, ...) logfc((fc)->log.log, (fc)->log.prefix, 'e', fmt, ##__VA_ARGS__)
#define warnf(fc, fmt, ...) logfc((fc)->log.log, (fc)->log.prefix, 'w', fmt, ##__VA_ARGS__)
#define infof(fc, fmt, ...) logfc((fc)->log.log, (fc)->log.prefix, 'i', fmt, ##__VA_ARGS__)
#define invalf(fc, fmt, ...) (errorf(fc, fmt, ##__VA_ARGS__), -EINVAL)

/* A context to reconfigure the instance of root (a counted dentry is taken): or an error pointer. */
struct fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags,
					      unsigned int sb_flags_mask);
/* Parses a whole option string into the context: 0 or an error. */
int parse_monolithic_mount_data(struct fs_context *fc, void *data);
void put_fs_context(struct fs_context *fc);

/* The I/O control block of a read or a write. */
struct kiocb {
	struct file *ki_filp;
	loff_t ki_pos;
	void (*ki_complete)(struct kiocb *iocb, long ret);
	void *private_;
	int ki_flags;
	u16 ki_ioprio;
	/* The caller's folio wait entry for IOCB_WAITQ requests. */
	struct folio_wait_entry *ki_waitq;
	/*
	 * Set by a direct-I/O completion that left finishing to the kiocb's
	 * owner (IOCB_DIO_CALLER_COMP): it calls this with private_ after
	 * ki_complete was called with 0, and takes its result.
	 */
	ssize_t (*dio_complete)(void *data);
};
#define IOCB_HIPRI 0x1
#define IOCB_DSYNC 0x2
#define IOCB_SYNC 0x4
#define IOCB_NOWAIT 0x8
#define IOCB_APPEND 0x10
#define IOCB_DIRECT 0x20000
/* The caller supplied ki_waitq and accepts -EIOCBQUEUED. */
#define IOCB_WAITQ 0x80000
#define IOCB_NOIO 0x100000
/* Asynchronous requests: an eventfd to signal, a write, a read or write of io_submit. */
#define IOCB_EVENTFD 0x10000
#define IOCB_WRITE 0x40000
#define IOCB_AIO_RW 0x800000
/* The owner runs a direct write's completion itself, from task context (dio_complete). */
#define IOCB_DIO_CALLER_COMP 0x400000

struct dir_context;
struct poll_table_struct;
struct file_lock;
typedef unsigned int __poll_t;
typedef void *fl_owner_t;

/* The operation table of an open file; any slot may be empty. */
struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *file, loff_t offset, int whence);
	ssize_t (*read)(struct file *file, char __user *buf, size_t count, loff_t *pos);
	ssize_t (*write)(struct file *file, const char __user *buf, size_t count, loff_t *pos);
	ssize_t (*read_iter)(struct kiocb *iocb, struct iov_iter *to);
	ssize_t (*write_iter)(struct kiocb *iocb, struct iov_iter *from);
	int (*iopoll)(struct kiocb *iocb, void *iob, unsigned int flags);
	int (*iterate_shared)(struct file *file, struct dir_context *ctx);
	__poll_t (*poll)(struct file *file, struct poll_table_struct *pt);
	long (*unlocked_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	int (*mmap)(struct file *file, struct vm_area_struct *vma);
	unsigned long mmap_supported_flags;
	int (*open)(struct inode *inode, struct file *file);
	int (*flush)(struct file *file, fl_owner_t id);
	int (*release)(struct inode *inode, struct file *file);
	int (*fsync)(struct file *file, loff_t start, loff_t end, int datasync);
	int (*fasync)(int fd, struct file *file, int on);
	int (*lock)(struct file *file, int cmd, struct file_lock *fl);
	unsigned long (*get_unmapped_area)(struct file *file, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags);
	int (*check_flags)(int flags);
	int (*flock)(struct file *file, int cmd, struct file_lock *fl);
	ssize_t (*splice_write)(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				unsigned int flags);
	ssize_t (*splice_read)(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			       unsigned int flags);
	void (*splice_eof)(struct file *file);
	int (*setlease)(struct file *file, int arg, struct file_lock **fl, void **priv);
	long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len);
	void (*show_fdinfo)(struct seq_file *m, struct file *f);
	ssize_t (*copy_file_range)(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
				   size_t len, unsigned int flags);
	loff_t (*remap_file_range)(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
				   loff_t len, unsigned int remap_flags);
	int (*fadvise)(struct file *file, loff_t offset, loff_t len, int advice);
	int (*uring_cmd)(void *ioucmd, unsigned int issue_flags);
	int (*uring_cmd_iopoll)(void *ioucmd, void *iob, unsigned int poll_flags);
};

/* Default tables of special files: character devices, block devices, FIFOs. */
extern const struct file_operations def_chr_fops;
extern const struct file_operations bdev_file_operations;
/* The device inode's page-cache operations: file block n is device block n. */
extern const struct address_space_operations bdev_aops;
extern const struct file_operations pipefifo_fops;

/* The owner that SIGIO and SIGURG go to. */
struct fown_struct {
	struct pid *pid;
	int pid_type;
	kuid_t uid;
	kuid_t euid;
	int signum;
};

/*
 * The read-ahead window of an open file (mm/readahead.cpp): the first
 * async_size pages at the window's end start the next one when reached.
 */
struct file_ra_state {
	unsigned long start;
	unsigned int size;
	unsigned int async_size;
	unsigned int ra_pages;
	/* Faults that missed the cache, less the hits since (at most 1000). */
	unsigned int mmap_miss;
	/* The byte just after the last read, -1 before the first. */
	loff_t prev_pos;
};

struct file {
	/*
	 * While the file is open the word holds its IOCB_ bits; after the
	 * last reference went, the same storage queues the release.
	 */
	union {
		struct llist_node f_llist;
		struct callback_head f_rcuhead;
		unsigned int f_iocb_flags;
	};
	fmode_t f_mode;
	/* References; the last one releases the file. */
	atomic_long_t f_count;
	struct mutex f_pos_lock;
	loff_t f_pos;
	unsigned int f_flags;
	struct fown_struct f_owner;
	/* The credentials of the opener, for checks made later on its behalf. */
	const struct cred *f_cred;
	struct file_ra_state f_ra;
	struct path f_path;
	struct inode *f_inode;
	const struct file_operations *f_op;
	/* Directory readers' cookie; reset by every seek that moves. */
	u64 f_version;
	/* The handler's own state (a /proc file's sequence record). */
	void *private_data;
	/* The epoll links watching the file. */
	void *f_ep;
	/* Where the file's pages and areas are kept. */
	struct address_space *f_mapping;
	errseq_t f_wb_err;
	errseq_t f_sb_err;
};

/* A file of a stacking file system: the path the user opened and the one underneath. */
struct backing_file {
	struct file file;
	struct path real_path;
};

/* An attribute change (fs/attr.cpp). */
struct iattr {
	unsigned int ia_valid;
	umode_t ia_mode;
	kuid_t ia_vfsuid;
	kgid_t ia_vfsgid;
	loff_t ia_size;
	struct timespec64 ia_atime;
	struct timespec64 ia_mtime;
	struct timespec64 ia_ctime;
	struct file *ia_file;
};
#define ATTR_MODE 0x1
#define ATTR_UID 0x2
#define ATTR_GID 0x4
#define ATTR_SIZE 0x8
#define ATTR_ATIME 0x10
#define ATTR_MTIME 0x20
#define ATTR_CTIME 0x40
#define ATTR_ATIME_SET 0x80
#define ATTR_MTIME_SET 0x100
#define ATTR_FORCE 0x200
#define ATTR_KILL_SUID 0x800
#define ATTR_KILL_SGID 0x1000
#define ATTR_FILE 0x2000
#define ATTR_KILL_PRIV 0x4000
#define ATTR_OPEN 0x8000
#define ATTR_TIMES_SET 0x10000
#define ATTR_TOUCH 0x20000

/* The caller holds the inode lock: 0 or an error. */
int notify_change(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode);
int setattr_should_drop_sgid(struct mnt_idmap *idmap, const struct inode *inode);
int setattr_should_drop_suidgid(struct mnt_idmap *idmap, struct inode *inode);
void setattr_copy(struct mnt_idmap *idmap, struct inode *inode, const struct iattr *attr);
int setattr_prepare(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
int may_setattr(struct mnt_idmap *idmap, struct inode *inode, unsigned int ia_valid);
int inode_newsize_ok(const struct inode *inode, loff_t offset);
/* gid is a mapped group (vfsgid_t). */
bool group_member_or_fsetid(struct mnt_idmap *idmap, const struct inode *inode, kgid_t gid);

/* Bad inodes (fs/bad_inode.cpp): every operation fails with -EIO. */
bool is_bad_inode(struct inode *inode);
void make_bad_inode(struct inode *inode);
void iget_failed(struct inode *inode);
/* The privileges a write must drop first (ATTR_KILL_ bits), or an error (fs/inode.cpp). */
int dentry_privs_to_drop(struct mnt_idmap *idmap, struct dentry *dentry);
int file_drop_privs_flags(struct file *file, int flags);

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }
static inline struct mnt_idmap *file_mnt_idmap(const struct file *f) { return f->f_path.mnt->mnt_idmap; }

/* File references (memory areas hold one each). */
static inline struct file *get_file(struct file *f)
{
	atomic_long_inc(&f->f_count);
	return f;
}
void fput(struct file *f);
/* The text of the file's path (fs/d_path.cpp): see d_path. */
char *file_path(struct file *filp, char *buf, int buflen);

/* ---- Open files (fs/file_table.cpp) ---- */

/* The open-file limit ("file-max"), and the count of open files. */
unsigned long get_max_files(void);
extern unsigned long max_files;
/* A shared table with every slot empty, for O_PATH files. */
extern const struct file_operations empty_fops;
/* A new file with one reference, not yet opened; or an error pointer (-ENFILE over the limit). */
struct file *alloc_empty_file(int flags, const struct cred *cred);
struct file *alloc_empty_file_noaccount(int flags, const struct cred *cred);
struct file *alloc_empty_backing_file(int flags, const struct cred *cred);
static inline struct path *backing_file_real_path(struct file *f)
{
	return &((struct backing_file *)f)->real_path;
}
/* The path a backing file's notifications name: the real one. */
static inline const struct path *file_user_path_or_real(struct file *f)
{
	return (f->f_mode & FMODE_BACKING) ? backing_file_real_path(f) : &f->f_path;
}
/* An opened file on path (whose references it takes over) without an open method. */
struct file *alloc_file(const struct path *path, int flags, const struct file_operations *fop);
/* An opened file on an unhashed dentry named name of mnt's instance. */
struct file *alloc_file_pseudo(struct inode *inode, struct vfsmount *mnt, const char *name, int flags,
			       const struct file_operations *fops);
struct file *alloc_file_clone(struct file *base, int flags, const struct file_operations *fops);
/* Drops a reference and releases the file at once when it was the last. */
void __fput_sync(struct file *file);
/* Runs every release queued on the deferred list now. */
void flush_delayed_fput(void);
/* The flush of one close: the file's flush result. */
int filp_flush(struct file *filp, fl_owner_t id);
int filp_close(struct file *filp, fl_owner_t id);
int generic_file_open(struct inode *inode, struct file *filp);
/* Start-up: the "filp" cache, then the limit from memory size. */
void files_init(void);
void files_maxfiles_init(void);

/* Inode access counts: writers positive, a denial of writing negative. */
static inline int get_write_access(struct inode *inode)
{
	int v = atomic_read(&inode->i_writers);
	do {
		if (v < 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(&inode->i_writers, &v, v + 1));
	return 0;
}
static inline void put_write_access(struct inode *inode) { atomic_dec(&inode->i_writers); }
static inline int deny_write_access_inode(struct inode *inode)
{
	int v = atomic_read(&inode->i_writers);
	do {
		if (v > 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(&inode->i_writers, &v, v - 1));
	return 0;
}
static inline void allow_write_access_inode(struct inode *inode) { atomic_inc(&inode->i_writers); }
static inline void i_readcount_inc(struct inode *inode) { atomic_inc(&inode->i_readers); }
void i_readcount_dec(struct inode *inode);

/* ---- Opening (fs/open.cpp) ---- */

/* The internal open request. */
struct open_flags {
	int open_flag;
	umode_t mode;
	int acc_mode;
	int intent;
	int lookup_flags;
};
int build_open_flags(const struct open_how *how, struct open_flags *op);
struct open_how build_open_how(int flags, umode_t mode);
struct file *dentry_open(const struct path *path, int flags, const struct cred *creds);
/* Creates path's regular file (exclusively, under the parent's held lock) and opens it: the file or an error. */
struct file *dentry_create(const struct path *path, int flags, umode_t mode, const struct cred *cred);
struct file *kernel_file_open(const struct path *path, int flags, struct inode *inode, const struct cred *cred);
struct file *backing_file_open(const struct path *user_path, int flags, const struct path *real_path,
			       const struct cred *cred);
int vfs_open(const struct path *path, struct file *file);
int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *));
int finish_no_open(struct file *file, struct dentry *dentry);
/* For a tmpfile or atomic_open that has its dentry in file: open it with the table's own method, unless error. */
static inline int finish_open_simple(struct file *file, int error)
{
	if (error)
		return error;
	return finish_open(file, file->f_path.dentry, nullptr);
}
int nonseekable_open(struct inode *inode, struct file *filp);
int stream_open(struct inode *inode, struct file *filp);
struct file *filp_open(const char *filename, int flags, umode_t mode);
/* Opens filename relative to root, as filp_open would from the working directory. */
struct file *file_open_root(const struct path *root, const char *filename, int flags, umode_t mode);
/* An opened unnamed file in the parent directory, for the kernel (not counted against the file limit). */
struct file *kernel_tmpfile_open(struct mnt_idmap *idmap, const struct path *parentpath, umode_t mode, int open_flag,
				 const struct cred *cred);
struct filename;
struct file *file_open_name(struct filename *name, int flags, umode_t mode);
long do_sys_open(int dfd, const char __user *filename, int flags, umode_t mode);
long do_sys_openat2(int dfd, const char __user *filename, struct open_how *how);
int do_truncate(struct mnt_idmap *idmap, struct dentry *dentry, loff_t length, unsigned int time_attrs,
		struct file *filp);
long vfs_truncate(const struct path *path, loff_t length);
long do_sys_ftruncate(unsigned int fd, loff_t length, int small);
int vfs_fchmod(struct file *file, umode_t mode);
int chmod_common(const struct path *path, umode_t mode);
int vfs_fchown(struct file *file, uid_t user, gid_t group);
int chown_common(const struct path *path, uid_t user, gid_t group);
/* The checks of an access request on a found path (after the lookup). */
int faccess_path_check(const struct path *path, int mode);
long do_faccessat(int dfd, const char __user *filename, int mode, int flags);
/* Access and modification times by path (fs/utimes.cpp); ts null means now. */
int vfs_utimes(const struct path *path, struct timespec64 *ts);
/* By descriptor (name null) or by name relative to dfd; flags AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH. */
long do_utimes(int dfd, const char __user *filename, struct timespec64 *times, int flags);
/* Nanosecond values with a meaning of their own in a time request. */
#ifndef UTIME_NOW
#define UTIME_NOW ((1L << 30) - 1L)
#define UTIME_OMIT ((1L << 30) - 2L)
#endif

/* ---- Reading, writing and seeking (fs/read_write.cpp) ---- */

#define MAX_NON_LFS ((1UL << 31) - 1)
#define OFFSET_MAX ((loff_t)0x7fffffffffffffffLL)
void init_sync_kiocb(struct kiocb *kiocb, struct file *filp);
/* The IOCB_ bits an open file's flags imply. */
unsigned int iocb_flags(struct file *file);
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence);
loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
int rw_verify_area(int rw, struct file *file, const loff_t *ppos, size_t count);
ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos, int flags);
ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos, int flags);
ssize_t vfs_iocb_iter_read(struct file *file, struct kiocb *iocb, struct iov_iter *iter);
ssize_t vfs_iocb_iter_write(struct file *file, struct kiocb *iocb, struct iov_iter *iter);
ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
ssize_t __kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t __kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
int kiocb_set_rw_flags(struct kiocb *ki, int flags);
int generic_write_check_limits(struct file *file, loff_t pos, loff_t *count);
int generic_write_checks_count(struct kiocb *iocb, loff_t *count);
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from);
int generic_file_rw_checks(struct file *file_in, struct file *file_out);
ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
			    size_t len, unsigned int flags);
/* File to file through the task's private pipe (fs/splice.cpp). */
ssize_t do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
			 unsigned int flags);
ssize_t generic_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
				size_t len, unsigned int flags);
#define REMAP_FILE_DEDUP 1
#define REMAP_FILE_CAN_SHORTEN 2

/* Cloning and deduplicating ranges (fs/remap_range.cpp). */
struct file_dedupe_range_info {
	s64 dest_fd;
	u64 dest_offset;
	u64 bytes_deduped;
	s32 status;
	u32 reserved;
};
struct file_dedupe_range {
	u64 src_offset;
	u64 src_length;
	u16 dest_count;
	u16 reserved1;
	u32 reserved2;
	struct file_dedupe_range_info info[];
};
static_assert(sizeof(struct file_dedupe_range) == 24 && sizeof(struct file_dedupe_range_info) == 32);
#define FILE_DEDUPE_RANGE_SAME 0
#define FILE_DEDUPE_RANGE_DIFFERS 1
/* Bytes cloned or a negative error. */
loff_t vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out, loff_t len,
			    unsigned int remap_flags);
/* 0 with each destination's outcome in the record, or a negative error. */
int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same);
/* Without the freeze protection; the caller holds it. */
loff_t do_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out, loff_t len,
			   unsigned int remap_flags);
/* One destination: bytes shared, -EBADE when the contents differ, or a negative error. */
loff_t vfs_dedupe_file_range_one(struct file *src_file, loff_t src_pos, struct file *dst_file, loff_t dst_pos,
				 loff_t len, unsigned int remap_flags);
/*
 * For a file system's remap_file_range, with both inodes locked: checks,
 * flushes, compares (deduplication) and trims the request. 0 with *len
 * the bytes to share (0: nothing to do), or a negative error.
 */
int generic_remap_file_range_prep(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
				  loff_t *len, unsigned int remap_flags);
/* A file's own ioctl (fs/ioctl.cpp): -ENOTTY without one; its -ENOIOCTLCMD becomes -ENOTTY. */
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);

/* ---- Directory reading (fs/readdir.cpp) ---- */

struct dir_context;
/* Called per entry (the name is not NUL-terminated): true to go on, false when the entry was not taken. */
typedef bool (*filldir_t)(struct dir_context *ctx, const char *name, int namlen, loff_t pos, u64 ino,
			  unsigned int d_type);
struct dir_context {
	filldir_t actor;
	/* The position of the next entry to read; the iterator advances it. */
	loff_t pos;
};

static inline bool dir_emit(struct dir_context *ctx, const char *name, int namelen, u64 ino, unsigned int type)
{
	return ctx->actor(ctx, name, namelen, ctx->pos, ino, type);
}
/* "." at position 0 and ".." at 1, as far as the position has not passed them. */
bool dir_emit_dots(struct file *file, struct dir_context *ctx);
/* Runs the directory's iterator under its lock from the file position: 0 or an error. */
int iterate_dir(struct file *file, struct dir_context *ctx);
/* For iterators that need the directory lock exclusively (called with it shared). */
int wrap_directory_iterator(struct file *file, struct dir_context *ctx,
			    int (*iter)(struct file *, struct dir_context *));

/* ---- Helpers of memory and pseudo file systems (fs/libfs.cpp) ---- */

/* An unnamed inode of a pseudo file system: or an error pointer. */
struct inode *alloc_anon_inode(struct super_block *sb);
extern const struct super_operations simple_super_operations;
/* Type from the magic, page-sized blocks, names of 255 bytes: 0. */
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
extern const struct dentry_operations simple_dentry_operations;
extern const struct file_operations simple_dir_operations;
extern const struct inode_operations simple_dir_inode_operations;
extern const struct file_operations simple_offset_dir_operations;
extern const struct inode_operations simple_symlink_inode_operations;

/* Copies count bytes at most from from + *ppos (of available) and advances *ppos. */
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available);
/* The same to and from user memory: the bytes copied, 0 past the end, -EINVAL or -EFAULT. */
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from,
				size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from,
			       size_t count);

int always_delete_dentry(const struct dentry *dentry);
ssize_t generic_read_dir(struct file *filp, char __user *buf, size_t siz, loff_t *ppos);
/*
 * fsync of a simple file system: the range written and waited on, then the
 * inode's buffers and (when dirty) its metadata under the inode lock, then
 * the file's write-back error. generic_file_fsync also flushes the device's
 * write cache when all that succeeded.
 */
int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync);
ssize_t noop_direct_IO(struct kiocb *iocb, struct iov_iter *iter);
int simple_nosetlease(struct file *file, int arg, struct file_lock **flp, void **priv);
const char *simple_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
void kfree_link(void *p);
void generic_set_encrypted_ci_d_ops(struct dentry *dentry);
int simple_open(struct inode *inode, struct file *file);
struct timespec64 simple_inode_init_ts(struct inode *inode);
void simple_rename_timestamp(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			     struct dentry *new_dentry);
int generic_check_addressable(unsigned int blocksize_bits, u64 num_blocks);
/* The change counter: bumped only when forced or queried since the last bump. */
bool inode_maybe_inc_iversion(struct inode *inode, bool force);
u64 inode_query_iversion(struct inode *inode);

/* Memory trees: the dentry cache holds the tree, each positive dentry one extra reference. */
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_empty(struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_rename_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			   struct dentry *new_dentry);
int simple_rename(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
		  struct inode *new_dir, struct dentry *new_dentry, unsigned int flags);
int simple_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr);
void simple_recursive_removal(struct dentry *dentry, void (*callback)(struct dentry *));

/* Directories read through a cursor dentry in the child list. */
int dcache_dir_open(struct inode *inode, struct file *file);
int dcache_dir_close(struct inode *inode, struct file *file);
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence);
int dcache_readdir(struct file *file, struct dir_context *ctx);

/* Directories whose entries keep one offset for life. */
struct offset_ctx {
	struct xarray xa;
	u32 next_offset;
};
void simple_offset_init(struct offset_ctx *octx);
int simple_offset_add(struct offset_ctx *octx, struct dentry *dentry);
void simple_offset_remove(struct offset_ctx *octx, struct dentry *dentry);
int simple_offset_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			 struct dentry *new_dentry);
int simple_offset_rename_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
				  struct dentry *new_dentry);
void simple_offset_destroy(struct offset_ctx *octx);

/* The page cache of files kept only in memory: holes read as zeros, writes stay in the pages. */
extern const struct address_space_operations ram_aops;
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		       struct page **pagep, void **fsdata);

/* Permanently empty directories. */
void make_empty_dir_inode(struct inode *inode);
bool is_empty_dir_inode(struct inode *inode);

/* A super block from a table of regular files, indexed by inode number; an empty name ends it. */
struct tree_descr {
	const char *name;
	const struct file_operations *ops;
	int mode;
};
int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files);
/* An internal mount of type kept while count is above zero: 0 or the mount's error. */
int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count);
void simple_release_fs(struct vfsmount **mount, int *count);

/* Transaction files: one write of a request, then reads of the reply. */
/* One zeroed page per open file: the reply's length, then the request and reply. */
struct simple_transaction_argresp {
	u32 size;
	char data[];
};
#define SIMPLE_TRANSACTION_LIMIT 4092
char *simple_transaction_get(struct file *file, const char __user *buf, size_t size);
void simple_transaction_set(struct file *file, size_t n);
ssize_t simple_transaction_read(struct file *file, char __user *buf, size_t size, loff_t *pos);
int simple_transaction_release(struct inode *inode, struct file *file);

/* Attribute files: one number, read and written as text. */
int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
		     const char *fmt);
int simple_attr_release(struct inode *inode, struct file *file);
ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write_signed(struct file *file, const char __user *buf, size_t len, loff_t *ppos);

/* Writes back the byte range [start, end] of a file, data only when asked: 0 or an error (fs/sync.cpp). */
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
/* The same over the whole file. */
int vfs_fsync(struct file *file, int datasync);
/* sync_file_range flags; all three together ask for an integrity write and wait. */
#define SYNC_FILE_RANGE_WAIT_BEFORE 0x1
#define SYNC_FILE_RANGE_WRITE 0x2
#define SYNC_FILE_RANGE_WAIT_AFTER 0x4
#define SYNC_FILE_RANGE_WRITE_AND_WAIT 0x7
/* Starts or waits for write-back of nbytes at offset (0: to the end): 0 or an error. */
int sync_file_range(struct file *file, loff_t offset, loff_t nbytes, unsigned int flags);
long ksys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags);
/* Writes the instance's dirty data and metadata back: 0 or an error (fs/sync.cpp). */
int sync_filesystem(struct super_block *sb);
/* Writes back every file system: its inodes, then its metadata. */
void ksys_sync(void);
long ksys_syncfs(unsigned int fd);
/* Space operations on a file (fs/open.cpp): 0 or an error. */
#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02
/* Block devices only: a punched hole may read back stale data (a plain discard). */
#define FALLOC_FL_NO_HIDE_STALE 0x04
#define FALLOC_FL_COLLAPSE_RANGE 0x08
#define FALLOC_FL_ZERO_RANGE 0x10
#define FALLOC_FL_INSERT_RANGE 0x20
#define FALLOC_FL_UNSHARE_RANGE 0x40
#define FALLOC_FL_SUPPORTED_MASK 0x7b
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
/* Access-pattern advice on a byte range (mm/fadvise.cpp): 0 or an error. */
#define POSIX_FADV_NORMAL 0
#define POSIX_FADV_RANDOM 1
#define POSIX_FADV_SEQUENTIAL 2
#define POSIX_FADV_WILLNEED 3
#define POSIX_FADV_DONTNEED 4
#define POSIX_FADV_NOREUSE 5
int vfs_fadvise(struct file *file, loff_t offset, loff_t len, int advice);
/* The file-advice calls on a descriptor: -EBADF when it is not open, else vfs_fadvise's result. */
long fadvise_core(int fd, loff_t offset, loff_t len, int advice);
/* The advice of page-cache files: read-ahead mode, reading ahead, dropping clean pages. */
int generic_fadvise(struct file *file, loff_t offset, loff_t len, int advice);

/* Writes back what can be written before a forced transition (fs/sync.cpp). */
void emergency_sync(void);

/* ---- The inode cache (fs/inode.cpp) ---- */

extern const struct inode_operations empty_iops;
extern const struct address_space_operations empty_aops;
extern const struct file_operations inode_default_fops;

/* Inodes in use and unused, then five zeros. */
struct inodes_stat_t {
	long nr_inodes;
	long nr_unused;
	long dummy[5];
};
extern struct inodes_stat_t inodes_stat;

struct inode *inode_alloc(struct super_block *sb);
int inode_init_always(struct super_block *sb, struct inode *inode);
void inode_init_once(struct inode *inode);
struct inode *new_inode_pseudo(struct super_block *sb);
struct inode *new_inode(struct super_block *sb);
void inode_sb_list_add(struct inode *inode);
void free_inode_nonrcu(struct inode *inode);
void __destroy_inode(struct inode *inode);
void inode_destroy(struct inode *inode);

void __insert_inode_hash(struct inode *inode, unsigned long hashval);
static inline void insert_inode_hash(struct inode *inode) { __insert_inode_hash(inode, inode->i_number); }
void __remove_inode_hash(struct inode *inode);
static inline void remove_inode_hash(struct inode *inode)
{
	if (!inode_unhashed(inode))
		__remove_inode_hash(inode);
}

struct inode *iget_locked(struct super_block *sb, unsigned long ino);
struct inode *iget5_locked(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
			   int (*set)(struct inode *, void *), void *data);
struct inode *inode_insert5(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
			    int (*set)(struct inode *, void *), void *data);
[[nodiscard]] int insert_inode_locked(struct inode *inode);
[[nodiscard]] int insert_inode_locked4(struct inode *inode, unsigned long hashval,
				       int (*test)(struct inode *, void *), void *data);
struct inode *ilookup(struct super_block *sb, unsigned long ino);
struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
		       void *data);
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
			      int (*test)(struct inode *, void *), void *data);
struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
				int (*match)(struct inode *, unsigned long, void *), void *data);
struct inode *find_inode_rcu(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
			     void *data);
struct inode *find_inode_by_ino_rcu(struct super_block *sb, unsigned long ino);
unsigned long iunique(struct super_block *sb, unsigned long max_reserved);
unsigned int get_next_ino(void);
struct inode *igrab(struct inode *inode);
void ihold(struct inode *inode);
void unlock_new_inode(struct inode *inode);
void discard_new_inode(struct inode *inode);

void iput(struct inode *inode);
void inode_add_lru(struct inode *inode);
void clear_inode(struct inode *inode);
void evict_inodes(struct super_block *sb);
void inodes_invalidate_unused(struct super_block *sb);
long inode_shrink_sb(struct super_block *sb, struct shrink_control *sc);
long get_nr_dirty_inodes(void);
int generic_delete_inode(struct inode *inode);

void inc_nlink(struct inode *inode);
void drop_nlink(struct inode *inode);
void clear_nlink(struct inode *inode);
void set_nlink(struct inode *inode, unsigned int nlink);

void dump_mapping(const struct address_space *mapping);

/* Start-up: the hashes before the page allocator, the caches after the slab. */
void vfs_caches_early_init(void);
void vfs_caches_setup(void);
void inode_hash_init_early(void);
void inode_cache_init(void);

/* ---- Time stamps, access time and ownership (fs/inode.cpp) ---- */

void inode_init_owner(struct mnt_idmap *idmap, struct inode *inode, const struct inode *dir, umode_t mode);
bool inode_owner_or_capable(struct mnt_idmap *idmap, const struct inode *inode);
umode_t mode_strip_sgid(struct mnt_idmap *idmap, const struct inode *dir, umode_t mode);
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);
void inode_nohighmem(struct inode *inode);
void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask);
int inode_needs_sync(struct inode *inode);
int bmap(struct inode *inode, u64 *block);
void inode_dio_wait(struct inode *inode);
static inline void inode_dio_begin(struct inode *inode) { atomic_inc(&inode->i_dio_count); }
void inode_dio_end(struct inode *inode);

/* Direct I/O of block-mapped files (fs/direct-io.cpp). */
/* A read maps its blocks under the inode lock, with cached dirty data of the range written back first. */
#define DIO_LOCK_FOR_READ 0x01
/* A write inside the file allocates nothing: a hole sends the rest to buffered I/O. */
#define DIO_NO_HOLE_FILL 0x02
/* The file system's completion: nonzero replaces the result. */
typedef int(dio_done_fn)(struct kiocb *iocb, loff_t offset, ssize_t bytes, void *priv);
struct buffer_head;
typedef int(map_block_fn)(struct inode *inode, u64 block, struct buffer_head *bh, int create);
/* Bytes moved, -EIOCBQUEUED (the kiocb completes later) or an error. */
ssize_t __blockdev_direct_IO(struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
			     struct iov_iter *iter, map_block_fn *map, dio_done_fn *done, int flags);
void lock_two_inodes_ordered(struct inode *a, struct inode *b, unsigned int subclass_a, unsigned int subclass_b);
void lock_two_nondirectories(struct inode *a, struct inode *b);
void unlock_two_nondirectories(struct inode *a, struct inode *b);

struct timespec64 timestamp_truncate(struct timespec64 t, struct inode *inode);
struct timespec64 current_time(struct inode *inode);
struct timespec64 inode_set_ctime_current(struct inode *inode);
int inode_update_timestamps(struct inode *inode, int flags);
int generic_update_time(struct inode *inode, int flags);
int inode_update_time(struct inode *inode, int flags);
int file_update_time(struct file *file);
int file_modified(struct file *file);
int kiocb_modified(struct kiocb *iocb);
int file_remove_privs(struct file *file);
bool atime_update_needed(const struct path *path, struct inode *inode);
void touch_atime(const struct path *path);

static inline void inode_lock(struct inode *inode) { down_write(&inode->i_rwsem); }
static inline void inode_unlock(struct inode *inode) { up_write(&inode->i_rwsem); }
static inline void inode_lock_shared(struct inode *inode) { down_read(&inode->i_rwsem); }
static inline void inode_unlock_shared(struct inode *inode) { up_read(&inode->i_rwsem); }

static inline bool IS_SYNC(const struct inode *inode)
{
	return (inode->i_super->s_flags & SB_SYNCHRONOUS) || (inode->i_attr_flags & IFL_SYNC);
}
/* Whether a write's data must be on stable storage before it completes. */
static inline bool iocb_is_dsync(const struct kiocb *iocb)
{
	return (iocb->ki_flags & IOCB_DSYNC) || IS_SYNC(iocb->ki_filp->f_mapping->host);
}
static inline bool IS_NOSEC(const struct inode *inode) { return inode->i_attr_flags & IFL_NOSEC; }
static inline bool IS_NOATIME(const struct inode *inode)
{
	return (inode->i_super->s_flags & (SB_RDONLY | SB_NOATIME)) || (inode->i_attr_flags & IFL_NOATIME);
}

/* ---- Super blocks (fs/super.cpp) ---- */

extern struct list_head super_blocks;
/* How hard the super-block shrinkers press on the dentry and inode caches (percent, fs/dcache.cpp). */
extern int sysctl_vfs_cache_pressure;
struct ctl_table;
/* "drop_caches": bit 1 drops the page cache, bit 2 slab objects, bit 4 silences its message. */
extern int sysctl_drop_caches;
int drop_caches_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
/* Write-back interval of lazily timestamped inodes, in seconds ("dirtytime_expire_seconds"). */
extern int dirtytime_expire_interval;
int vm_dirtytime_expire_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			       loff_t *ppos);

struct super_block *sget_fc(struct fs_context *fc, int (*test)(struct super_block *, struct fs_context *),
			    int (*set)(struct super_block *, struct fs_context *));
struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
			 int (*set)(struct super_block *, void *), int flags, void *data);
struct super_block *sget_dev(struct fs_context *fc, dev_t dev);
int set_anon_super(struct super_block *sb, void *data);
int set_anon_super_fc(struct super_block *sb, struct fs_context *fc);
[[nodiscard]] int get_anon_bdev(dev_t *p);
void free_anon_bdev(dev_t dev);

int get_tree_nodev(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc));
int get_tree_single(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc));
int get_tree_keyed(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc),
		   void *key);
int get_tree_bdev(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc));
struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
			  int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
			   int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_bdev(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
			  int (*fill_super)(struct super_block *, void *, int));
int setup_bdev_super(struct super_block *sb, int sb_flags, struct fs_context *fc);
int vfs_get_tree(struct fs_context *fc);
int reconfigure_super(struct fs_context *fc);
bool mount_capable(struct fs_context *fc);

void deactivate_super(struct super_block *sb);
void deactivate_locked_super(struct super_block *sb);
void drop_super(struct super_block *sb);
void drop_super_exclusive(struct super_block *sb);
struct super_block *get_super_by_dev(dev_t dev, bool excl);
struct super_block *get_active_super(struct block_device *bdev);
void iterate_supers(void (*f)(struct super_block *, void *), void *arg);
void iterate_supers_type(struct file_system_type *type, void (*f)(struct super_block *, void *), void *arg);
bool super_trylock_shared(struct super_block *sb);

void generic_shutdown_super(struct super_block *sb);
void kill_anon_super(struct super_block *sb);
void kill_litter_super(struct super_block *sb);
void kill_block_super(struct super_block *sb);
void retire_super(struct super_block *sb);

int freeze_super(struct super_block *sb, enum freeze_holder who);
int thaw_super(struct super_block *sb, enum freeze_holder who);
void emergency_thaw_all(void);
void emergency_remount(void);

__attribute__((format(printf, 2, 3))) int super_setup_bdi_name(struct super_block *sb, const char *fmt, ...);
int super_setup_bdi(struct super_block *sb);
int sb_init_dio_done_wq(struct super_block *sb);

/* Freeze protection of writers: level 1 for writes, 2 for page faults, 3 inside the file system. */
static inline void __sb_start_write(struct super_block *sb, int level)
{
	percpu_down_read(&sb->s_writers.rw_sem[level - 1]);
}
static inline bool __sb_start_write_trylock(struct super_block *sb, int level)
{
	return percpu_down_read_trylock(&sb->s_writers.rw_sem[level - 1]);
}
static inline void __sb_end_write(struct super_block *sb, int level)
{
	percpu_up_read(&sb->s_writers.rw_sem[level - 1]);
}
static inline void sb_start_write(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_WRITE); }
static inline bool sb_start_write_trylock(struct super_block *sb)
{
	return __sb_start_write_trylock(sb, SB_FREEZE_WRITE);
}
static inline void sb_end_write(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
static inline void sb_start_pagefault(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_PAGEFAULT); }
static inline void sb_end_pagefault(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_PAGEFAULT); }
static inline void sb_start_intwrite(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_FS); }
static inline void sb_end_intwrite(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_FS); }

/* Writes to regular files hold the instance's write freeze protection. */
static inline void file_start_write(struct file *file)
{
	if (S_ISREG(file->f_inode->i_mode))
		sb_start_write(file->f_inode->i_super);
}
static inline void file_end_write(struct file *file)
{
	if (S_ISREG(file->f_inode->i_mode))
		sb_end_write(file->f_inode->i_super);
}

