/*
 * JFFS2 as the VFS sees it: the records behind a super block and an inode,
 * the node writers the inode and directory operations share, the inode
 * operations and the mount.
 */
#pragma once

#include <zelvo/fs.h>
#include <zelvo/kernel.h>

#include "records.h"

struct qstr;
struct fs_context;
struct kstatfs;
struct seq_file;
struct mnt_idmap;
struct dentry;

/* Node data never crosses a page of the file. */
#define JFFS2_PAGE_SIZE 4096u
/* The least useful data write: the header and 128 bytes. */
#define JFFS2_MIN_DATA_LEN 128u
#define JFFS2_MIN_NODE_RESERVE (sizeof(struct jffs2_raw_inode) + JFFS2_MIN_DATA_LEN)

#define JFFS2_SUPER_MAGIC 0x72b6
#define INOCACHE_HASHSIZE_MIN 128
#define INOCACHE_HASHSIZE_MAX 1024
/* The longest name statfs reports. */
#define JFFS2_MAX_NAME_LEN 254
/* Owners and groups take 16 bits on the medium. */
#define JFFS2_MAX_ID 0xffffu

static inline struct jffs2_inode_info *jffs2_inode_of(struct inode *inode)
{
	return container_of(inode, struct jffs2_inode_info, vfs_inode);
}
static inline struct jffs2_sb_info *jffs2_sb_of(const struct super_block *sb)
{
	return (struct jffs2_sb_info *)sb->s_fs_info;
}
static inline umode_t OFNI_MODE(const struct jffs2_inode_info *f) { return f->vfs_inode.i_mode; }

/* Seconds as the medium stores them: unsigned 32-bit. */
static inline u32 jffs2_clamp_time(time64_t sec)
{
	if (sec < 0)
		return 0;
	if (sec > (time64_t)0xffffffffu)
		return 0xffffffffu;
	return (u32)sec;
}

/* The common part of a new inode node of totlen bytes: header, its CRC, inode and version. */
static inline void jffs2_start_inode_node(struct jffs2_raw_inode *ri, u32 ino, u32 version, u32 totlen)
{
	ri->magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
	ri->nodetype = cpu_to_be16(JFFS2_NODETYPE_INODE);
	ri->totlen = cpu_to_be32(totlen);
	ri->hdr_crc = cpu_to_be32(crc32_le(0, ri, sizeof(struct jffs2_unknown_node) - 4));
	ri->ino = cpu_to_be32(ino);
	ri->version = cpu_to_be32(version);
}

/* A device inode's only data: its number, in the old 16-bit or the new 32-bit form. */
union jffs2_device_node {
	__be16 old_id;
	__be32 new_id;
};

/* The node writers (write_nodes.cpp). */
int jffs2_do_new_inode(struct jffs2_sb_info *c, struct jffs2_inode_info *f, u32 mode, struct jffs2_raw_inode *ri);
struct jffs2_full_dnode *jffs2_write_dnode(struct jffs2_sb_info *c, struct jffs2_inode_info *f,
					   struct jffs2_raw_inode *ri, const unsigned char *data, u32 datalen,
					   int alloc_mode);
struct jffs2_full_dirent *jffs2_write_dirent(struct jffs2_sb_info *c, struct jffs2_inode_info *f,
					     struct jffs2_raw_dirent *rd, const unsigned char *name, u32 namelen,
					     int alloc_mode);
int jffs2_write_inode_range(struct jffs2_sb_info *c, struct jffs2_inode_info *f, struct jffs2_raw_inode *ri,
			    const unsigned char *buf, u32 offset, u32 writelen, u32 *retlen);
/* A failed write of len bytes at flash_ofs: what reached the flash becomes an obsolete node. */
void jffs2_account_failed_write(struct jffs2_sb_info *c, u32 flash_ofs, u32 len, size_t retlen);
/* Files data node fn in f's fragments and retires the data-less node; a refused fn is made obsolete and freed. */
int jffs2_add_data_node(struct jffs2_sb_info *c, struct jffs2_inode_info *f, struct jffs2_full_dnode *fn);
int jffs2_do_create(struct jffs2_sb_info *c, struct jffs2_inode_info *dir_f, struct jffs2_inode_info *f,
		    struct jffs2_raw_inode *ri, const struct qstr *qstr);
int jffs2_do_link(struct jffs2_sb_info *c, struct jffs2_inode_info *dir_f, u32 ino, u8 type, const char *name,
		  int namelen, u32 time);
int jffs2_do_unlink(struct jffs2_sb_info *c, struct jffs2_inode_info *dir_f, const char *name, int namelen,
		    struct jffs2_inode_info *dead_f, u32 time);

/* Inodes (inode.cpp). */
struct inode *jffs2_iget(struct super_block *sb, unsigned long ino);
struct inode *jffs2_new_inode(struct inode *dir_i, umode_t mode, struct jffs2_raw_inode *ri);
int jffs2_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr);
int jffs2_do_setattr(struct inode *inode, struct iattr *iattr);
struct inode *jffs2_alloc_inode(struct super_block *sb);
void jffs2_free_inode(struct inode *inode);
void jffs2_dirty_inode(struct inode *inode, int flags);
void jffs2_evict_inode(struct inode *inode);
/* The device-number data of a device inode: 2 or 4 bytes, the length returned. */
int jffs2_encode_dev(union jffs2_device_node *jdev, dev_t rdev);
dev_t jffs2_decode_dev(const union jffs2_device_node *jdev, int len);

/* The inode-cache object cache of start-up (init.cpp). */
struct kmem_cache *jffs2_inode_cachep(void);

/* The inode and file operations by type; the directory and file code fills them. */
extern const struct inode_operations jffs2_dir_inode_operations;
extern const struct file_operations jffs2_dir_operations;
extern const struct inode_operations jffs2_file_inode_operations;
extern const struct file_operations jffs2_file_operations;
extern const struct address_space_operations jffs2_file_address_operations;
extern const struct inode_operations jffs2_symlink_inode_operations;

/* Files (file.cpp): fsync and ioctl serve directories too; the collector fills pages without taking sem. */
int jffs2_fsync(struct file *filp, loff_t start, loff_t end, int datasync);
long jffs2_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
struct folio;
int jffs2_gc_read_folio(struct file *file, struct folio *folio);
int jffs2_do_readpage_nolock(struct inode *inode, struct page *pg);

/* The mount (super.cpp). */
extern struct file_system_type jffs2_fs_type;
/* The buckets of the inode-cache hash for a medium of flash_size bytes. */
int jffs2_inocache_hashsize(u32 flash_size);
int jffs2_flash_setup(struct jffs2_sb_info *c);
void jffs2_flash_cleanup(struct jffs2_sb_info *c);

/* Extended attributes (xattr.h) and ACLs (acl.h) of inodes. */
#include "acl.h"
