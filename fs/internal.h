/* What the files of the VFS core share among themselves (fs/). */
#pragma once

#include <zelvo/fs.h>
#include <zelvo/list.h>
#include <zelvo/irqflags.h>
#include <zelvo/compiler.h>

struct list_lru;

/*
 * The caches' statistics counters: changed with local interrupts disabled
 * (page-cache deletion may change them from interrupt context), read
 * without a lock and shown as 0 while a racing update leaves them negative.
 */
static inline void vfs_stat_add(long *counter, long delta)
{
	unsigned long flags;
	local_irq_save(flags);
	*counter += delta;
	local_irq_restore(flags);
}

static inline long vfs_stat_read(const long *counter)
{
	long v = READ_ONCE(*counter);
	return v > 0 ? v : 0;
}

/* A 64-bit system-call argument from its two register words. */
static inline loff_t pos_from_hilo(unsigned long high, unsigned long low)
{
	return (loff_t)(((unsigned long long)high << 32) | low);
}

/* fs/inode.cpp */
/* The counters behind iunique and get_next_ino. */
extern unsigned int iunique_cursor;
extern unsigned int next_ino_cursor;
/* Evicts every inode on a private disposal list, yielding between them. */
void inode_dispose_list(struct list_head *head);
/* The LRU new inodes of the instance are charged through. */
struct list_lru *inode_sb_lru(struct super_block *sb);
/* Puts an unused inode on its instance's LRU: false when it was there already. */
bool inode_lru_list_add(struct inode *inode);
/* Takes an inode off its instance's LRU (if on it), counting it. */
void inode_lru_list_del(struct inode *inode);

/* fs/buffer.cpp */
/* Whether device buffers are associated with the inode's own mapping. */
bool inode_has_associated_buffers(struct inode *inode);
/* Detaches them up to the first dirty one: 1 when none remains, else 0. */
int detach_inode_buffers(struct inode *inode);
struct buffer_head;
struct folio;
/* The locked folio's ring, made with the inode's block size and state when it has none. */
struct buffer_head *folio_get_or_create_buffers(struct folio *folio, struct inode *inode, u32 state);
/* Empties this processor's recently-used buffers; its 16 slots, most recent first. */
void recent_buffers_release_local(void);
struct buffer_head *const *recent_buffers_slots(void);
/* Marks a buffer for a folio write-out that ends with done. */
void mark_buffer_async_write_with(struct buffer_head *bh, void (*done)(struct buffer_head *bh, int success));
/* A write-back error on the mapping and its super block: no space for -ENOSPC, an I/O error otherwise. */
void mapping_record_error(struct address_space *mapping, int err);

/* fs/direct-io.cpp: the "dio" cache (a device start-up call). */
int dio_cache_init(void);

/* fs/char_dev.cpp */
/* A character-device inode leaves its device's list. */
void cd_forget(struct inode *inode);
/* Drops the device reference an open character device holds. */
void cdev_put(struct cdev *p);

/* fs/super.cpp */
/* Takes s_umount (shared or exclusive) once the instance is born: false (still locked) when it is dying. */
bool super_lock_born(struct super_block *sb, bool excl);
void super_unlock(struct super_block *sb, bool excl);

/* fs/fs_context.cpp */
/* The operations of contexts of types that only have a legacy mount entry. */
extern const struct fs_context_operations legacy_fs_context_ops;

/* fs/fsopen.cpp: whether the file is a mount-context descriptor (fsmount takes one). */
bool is_fscontext_file(const struct file *file);

/* fs/namespace.cpp, for the walk */
/* Attaches what an automount produced at path: 0 (the walk goes on), or an error. */
int finish_automount(struct vfsmount *m, const struct path *path);

/* fs/namespace.cpp, mounting by path for the start-up code */
/* A new mount of type_page on path, or with MS_MOVE the mount at dev_name moved there. */
int path_mount(const char *dev_name, struct path *path, const char *type_page, unsigned long flags, void *data_page);
/* Detaches the mount whose root path is; consumes the path's references. */
int path_umount(struct path *path, int flags);
