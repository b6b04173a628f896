/* What the files of /proc share among themselves. */
#pragma once

#include <zelvo/proc_fs.h>

struct kmem_cache;
struct dir_context;

extern struct kmem_cache *proc_dir_entry_cache;
extern struct kmem_cache *pde_opener_cache;
extern struct kmem_cache *proc_inode_cachep;

/* ---- The registry (generic.cpp) ---- */

/* Name order: shorter names first, equal lengths bytewise. */
int pde_name_cmp(unsigned int len, const char *name, const struct proc_dir_entry *de);
/* A new entry below *parent (path components resolved), not yet registered, or null. */
struct proc_dir_entry *pde_alloc(struct proc_dir_entry **parent, const char *name, umode_t mode,
				 unsigned int nlink);
struct proc_dir_entry *pde_alloc_file(const char *name, umode_t mode, struct proc_dir_entry **parent, void *data);
/* Numbers and links the entry into parent: the entry, or null with the entry freed. */
struct proc_dir_entry *pde_register(struct proc_dir_entry *parent, struct proc_dir_entry *dp);
void pde_destroy(struct proc_dir_entry *pde);
static inline struct proc_dir_entry *pde_get(struct proc_dir_entry *pde)
{
	refcount_inc(&pde->pde_refs);
	return pde;
}
void pde_drop(struct proc_dir_entry *pde);
struct dentry *pde_lookup_child(struct inode *dir, struct dentry *dentry, struct proc_dir_entry *de);
int pde_list_children(struct file *file, struct dir_context *ctx, struct proc_dir_entry *de);
void proc_invalidate_sibling_dentries(struct hlist_head *inodes, spinlock_t *lock);

extern const struct inode_operations pde_file_inode_ops;
extern const struct inode_operations pde_dir_inode_ops;
extern const struct inode_operations pde_link_inode_ops;
extern const struct file_operations pde_dir_file_ops;
extern const struct dentry_operations pde_dentry_ops;
extern const struct dentry_operations pde_net_dentry_ops;
int pde_getattr(struct mnt_idmap *idmap, const struct path *path, struct vfs_kstat *stat, u32 request_mask,
		unsigned int query_flags);
struct dentry *proc_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_dir_list(struct file *file, struct dir_context *ctx);

static inline bool pde_is_permanent(const struct proc_dir_entry *pde) { return pde->flags & PDE_PERMANENT; }

/* ---- Guarded calls (inode.cpp) ---- */

bool pde_enter(struct proc_dir_entry *pde);
void pde_leave(struct proc_dir_entry *pde);
/* Waits out every call in progress and releases every file still open. */
void pde_drain(struct proc_dir_entry *pde);
extern const struct file_operations proc_guarded_file_ops;
extern const struct file_operations proc_guarded_iter_file_ops;
/* An inode for the entry, holding the caller's reference on it, or null (reference dropped). */
struct inode *proc_entry_inode(struct super_block *sb, struct proc_dir_entry *de);
extern const struct super_operations proc_super_ops;
void proc_caches_init(void);

/* ---- The root and the links (root.cpp, base.cpp) ---- */

extern const struct inode_operations proc_root_inode_ops;
extern const struct file_operations proc_root_file_ops;
int proc_setup_self(struct super_block *sb);
int proc_setup_thread_self(struct super_block *sb);
void proc_self_init(void);
void proc_thread_self_init(void);
/* A name that the per-process directories own: a decimal number without a leading zero. */
unsigned int proc_parse_number(const char *name, unsigned int len);

/* ---- /proc/sys (proc_sysctl.cpp) ---- */

int sysctl_proc_start(void);
/* An inode's end of a /proc/sys header: at eviction. */
void sysctl_evict_inode(struct inode *inode, struct ctl_table_header *head);
/* Later start-up steps that have their own subsystems: least forms until then. */
/* /proc/net's start-up (proc_net.cpp) and the /proc/tty tree (proc_tty.cpp). */
int netproc_start(void);
void proc_tty_init(void);
