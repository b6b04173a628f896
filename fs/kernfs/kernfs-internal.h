/* What the kernfs files share among themselves. */
#pragma once

#include <zelvo/kernfs.h>
#include <zelvo/slab.h>
#include <zelvo/time.h>

/*
 * What a node carries beyond the defaults (owner 0, group 0, times of its
 * creation). The in-memory extended attributes come with the xattr layer.
 */
struct kernfs_iattrs {
	kuid_t ia_uid;
	kgid_t ia_gid;
	struct timespec64 ia_atime;
	struct timespec64 ia_mtime;
	struct timespec64 ia_ctime;
	atomic_t nr_user_xattrs;
	atomic_t user_xattr_size;
};

extern struct kmem_cache *kernfs_node_cache;
extern struct kmem_cache *kernfs_iattrs_cache;

static inline struct kernfs_node *kernfs_dentry_node_of(struct rb_node *rb)
{
	return rb_entry(rb, struct kernfs_node, rb);
}

static inline bool kernfs_active(const struct kernfs_node *kn)
{
	return atomic_read(&kn->active) >= 0;
}

/* The node's attribute record, made on first need when alloc is set (null when that fails). */
struct kernfs_iattrs *kernfs_iattrs(struct kernfs_node *kn, bool alloc);
/* As kernfs_set_attributes, for callers holding kernfs_iattr_rwsem or a node nobody sees yet. */
int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);

/* Child lookup by name and tag, with kernfs_rwsem held. */
struct kernfs_node *kernfs_lookup_child_ns(struct kernfs_node *parent, const char *name,
					   const void *ns);

/*
 * Open files of a node that removal must still deal with: mapped ones to
 * unmap, and ones whose owner wants a release call. Both run without
 * kernfs_rwsem.
 */
bool kernfs_should_drain_open_files(struct kernfs_node *kn);
void kernfs_drain_open_files(struct kernfs_node *kn);

/* Room for a link's body, its NUL included. */
#define KERNFS_LINK_MAX 4096

/*
 * The body of link node kn, relative to the link's directory, into a
 * zeroed buffer of KERNFS_LINK_MAX bytes: 0, -22 for an empty path, -36
 * when it does not fit.
 */
int kernfs_link_body(struct kernfs_node *kn, char *path);
