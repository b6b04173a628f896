/*
 * Extended attributes of JFFS2 inodes. One datum record per distinct
 * attribute (name space, name and value), shared by every inode that
 * carries it; one reference record per attribute of an inode. Both own a
 * chain of node references like an inode cache does, so their first three
 * fields are the ones every chain owner begins with. Names and values are
 * held in memory only while a datum is loaded.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/atomic.h>

#include "records.h"

struct inode;
struct dentry;
struct qstr;
struct xattr_handler;

/* The name spaces a datum stores. */
#define JFFS2_XPREFIX_USER 1
#define JFFS2_XPREFIX_SECURITY 2
#define JFFS2_XPREFIX_ACL_ACCESS 3
#define JFFS2_XPREFIX_ACL_DEFAULT 4
#define JFFS2_XPREFIX_TRUSTED 5

/* jffs2_xattr_datum.flags */
#define JFFS2_XFLAGS_HOT 0x01
#define JFFS2_XFLAGS_BIND 0x02
#define JFFS2_XFLAGS_DEAD 0x40
#define JFFS2_XFLAGS_INVALID 0x80

/* Bit 0 of a reference's sequence number: the reference is gone. */
#define XREF_DELETE_MARKER 0x00000001u
/* The buckets that merge the references the scan found. */
#define XREF_TMPHASH_SIZE 128
/* What verifying or loading says of a bad node: the reference that led there goes. */
#define JFFS2_XATTR_IS_CORRUPTED 1
/* The loaded bytes of names and values a mount aims to stay under. */
#define JFFS2_XDATUM_MEM_THRESHOLD 32768u
/* What the medium's fields can hold. */
#define JFFS2_XATTR_NAME_MAX 255u
#define JFFS2_XATTR_VALUE_MAX 65535u

struct jffs2_xattr_datum {
	void *always_null;
	struct jffs2_raw_node_ref *nodes;
	u8 class_;
	u8 flags;
	u16 xprefix;
	struct list_head xindex;
	atomic_t refcnt;
	u32 xid;
	u32 version;
	u32 data_crc;
	u32 hashkey;
	char *xname;
	u32 name_len;
	char *xvalue;
	u32 value_len;
};

struct jffs2_xattr_ref {
	void *always_null;
	struct jffs2_raw_node_ref *nodes;
	u8 class_;
	u8 flags;
	u32 xseqno;
	union {
		struct jffs2_inode_cache *ic;
		u32 ino;
	};
	union {
		struct jffs2_xattr_datum *xd;
		u32 xid;
	};
	struct jffs2_xattr_ref *next;
};

static inline bool jffs2_xattr_ref_is_dead(const struct jffs2_xattr_ref *ref)
{
	return ref->xseqno & XREF_DELETE_MARKER;
}

/* The mount: set-up, the scan's datums, the build after the scan, and the end. */
void jffs2_init_xattr_subsystem(struct jffs2_sb_info *c);
struct jffs2_xattr_datum *jffs2_setup_xattr_datum(struct jffs2_sb_info *c, u32 xid, u32 version);
int jffs2_build_xattr_subsystem(struct jffs2_sb_info *c);
void jffs2_clear_xattr_subsystem(struct jffs2_sb_info *c);

/* Inodes: checked once, deleted with their last link, freed at unmount. */
void jffs2_xattr_do_crccheck_inode(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic);
void jffs2_xattr_delete_inode(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic);
void jffs2_xattr_free_inode(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic);

/* Garbage collection and erasing. */
int jffs2_garbage_collect_xattr_datum(struct jffs2_sb_info *c, struct jffs2_xattr_datum *xd,
				      struct jffs2_raw_node_ref *raw);
int jffs2_garbage_collect_xattr_ref(struct jffs2_sb_info *c, struct jffs2_xattr_ref *ref,
				    struct jffs2_raw_node_ref *raw);
int jffs2_verify_xattr(struct jffs2_sb_info *c);
void jffs2_release_xattr_datum(struct jffs2_sb_info *c, struct jffs2_xattr_datum *xd);
void jffs2_release_xattr_ref(struct jffs2_sb_info *c, struct jffs2_xattr_ref *ref);

/* The VFS side: values by name space and name (a null buffer removes on set). */
int do_jffs2_getxattr(struct inode *inode, int xprefix, const char *xname, char *buffer, size_t size);
int do_jffs2_setxattr(struct inode *inode, int xprefix, const char *xname, const char *buffer, size_t size,
		      int flags);
ssize_t jffs2_listxattr(struct dentry *dentry, char *buffer, size_t size);
extern const struct xattr_handler jffs2_user_xattr_handler;
extern const struct xattr_handler jffs2_security_xattr_handler;
extern const struct xattr_handler jffs2_trusted_xattr_handler;
extern const struct xattr_handler *const jffs2_xattr_handlers[];
int jffs2_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr);
