/*
 * Kernfs (fs/kernfs/): in-memory trees of directory, file and link nodes,
 * the hierarchy sysfs is built on. Every call into a node's owner runs
 * under an active reference, and removal returns only once no such call
 * runs any more, so owners may free their data right after removing.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/rbtree.h>
#include <zelvo/idr.h>
#include <zelvo/list.h>
#include <zelvo/wait.h>
#include <zelvo/rwsem.h>
#include <zelvo/time.h>
#include <zelvo/uidgid.h>
#include <zelvo/mutex.h>
#include <limits.h>

struct seq_file;
struct kernfs_ops;
struct kernfs_open_record;
struct kernfs_iattrs;
struct iattr;
struct file;
struct inode;
struct dentry;
struct super_block;
struct fs_context;
struct vm_area_struct;
struct vm_operations_struct;
struct poll_table_struct;
typedef unsigned int __poll_t;

/* Node flags: the low four bits hold the type. */
enum kernfs_node_flag : u16 {
	KERNFS_NODE_DIR = 0x0001,
	KERNFS_NODE_FILE = 0x0002,
	KERNFS_NODE_LINK = 0x0004,
	KERNFS_NODE_TYPE_MASK = 0x000f,
	KERNFS_NODE_ACTIVATED = 0x0010,
	KERNFS_NODE_NS = 0x0020,
	KERNFS_NODE_SEQ_SHOW = 0x0040,
	KERNFS_NODE_MMAP = 0x0080,
	KERNFS_NODE_HIDDEN = 0x0200,
	KERNFS_NODE_SELF_REMOVING = 0x0400,
	KERNFS_NODE_SELF_REMOVED = 0x0800,
	KERNFS_NODE_EMPTY_DIR = 0x1000,
	KERNFS_NODE_RELEASE = 0x2000,
	KERNFS_NODE_REMOVING = 0x4000,
};

/* Hierarchy flags. */
enum kernfs_root_flag : u32 {
	KERNFS_ROOT_DEFER_ACTIVATION = 0x1,
	KERNFS_ROOT_OPEN_PERM_CHECK = 0x2,
	KERNFS_ROOT_EXPORT_OPS = 0x4,
	KERNFS_ROOT_USER_XATTRS = 0x8,
};

/* A node is active while active is not negative; removal adds the bias. */
#define KERNFS_DEACTIVATED_BIAS (INT_MIN + 1)

struct kernfs_elem_dir {
	u32 subdirs;
	struct rb_root children;
	struct kernfs_root *root;
	u32 rev;
};

struct kernfs_elem_symlink {
	struct kernfs_node *target;
};

struct kernfs_elem_attr {
	const struct kernfs_ops *ops;
	struct kernfs_open_record *open;
	s64 size;
	struct kernfs_node *notify_next;
};

struct kernfs_node {
	atomic_t count;
	atomic_t active;
	struct kernfs_node *parent;
	const char *name;
	struct rb_node rb;
	const void *ns;
	u32 hash;
	union {
		struct kernfs_elem_dir dir;
		struct kernfs_elem_symlink symlink;
		struct kernfs_elem_attr attr;
	};
	void *priv;
	u64 id;
	u16 flags;
	umode_t mode;
	struct kernfs_iattrs *iattr;
	struct callback_head rcu;
};

/* The owner's directory operations; each slot may be null. */
struct kernfs_root_ops {
	int (*show_options)(struct seq_file *sf, struct kernfs_root *root);
	int (*mkdir)(struct kernfs_node *parent, const char *name, umode_t mode);
	int (*rmdir)(struct kernfs_node *kn);
	int (*rename)(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name);
	int (*show_path)(struct seq_file *sf, struct kernfs_node *kn, struct kernfs_root *root);
};

struct kernfs_root {
	struct kernfs_node *kn;
	u32 flags;
	struct idr node_ids;
	u32 last_ino;
	u32 generation;
	const struct kernfs_root_ops *root_ops;
	struct list_head supers;
	struct wait_queue_head deactivate_waitq;
	struct rw_semaphore kernfs_rwsem;
	struct rw_semaphore kernfs_iattr_rwsem;
	struct rw_semaphore kernfs_supers_rwsem;
	struct callback_head rcu;
};

static inline unsigned int kernfs_type(const struct kernfs_node *kn)
{
	return kn->flags & KERNFS_NODE_TYPE_MASK;
}
static inline u32 kernfs_id_ino(u64 id) { return (u32)id; }
static inline u32 kernfs_id_gen(u64 id) { return (u32)(id >> 32); }
static inline u32 kernfs_ino(const struct kernfs_node *kn) { return kernfs_id_ino(kn->id); }
static inline u32 kernfs_gen(const struct kernfs_node *kn) { return kernfs_id_gen(kn->id); }
static inline bool kernfs_ns_enabled(const struct kernfs_node *kn)
{
	return kn->flags & KERNFS_NODE_NS;
}

/* Hierarchies and nodes. */
struct kernfs_root *kernfs_create_root(const struct kernfs_root_ops *root_ops, unsigned int flags,
				       void *priv);
void kernfs_destroy_root(struct kernfs_root *root);
struct kernfs_node *kernfs_root_to_node(struct kernfs_root *root);
struct kernfs_root *kernfs_root_of(const struct kernfs_node *kn);
struct kernfs_node *kernfs_make_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode,
				       kuid_t uid, kgid_t gid, void *priv, const void *ns);
struct kernfs_node *kernfs_make_empty_dir(struct kernfs_node *parent, const char *name);
struct kernfs_node *kernfs_new_child_node(struct kernfs_node *parent, const char *name, umode_t mode,
					  kuid_t uid, kgid_t gid, unsigned int flags);
int kernfs_add_node(struct kernfs_node *kn);
void kernfs_get(struct kernfs_node *kn);
void kernfs_put(struct kernfs_node *kn);
struct kernfs_node *kernfs_get_parent_ref(struct kernfs_node *kn);
unsigned int kernfs_hash_name(const char *name, const void *ns);

/* Active references. */
struct kernfs_node *kernfs_active_get(struct kernfs_node *kn);
void kernfs_active_put(struct kernfs_node *kn);
void kernfs_break_active_protection(struct kernfs_node *kn);
void kernfs_unbreak_active_protection(struct kernfs_node *kn);
void kernfs_activate(struct kernfs_node *kn);
void kernfs_set_visible(struct kernfs_node *kn, bool show);
void kernfs_set_ns_mode(struct kernfs_node *kn);

/* Removal and rename. */
void kernfs_remove(struct kernfs_node *kn);
bool kernfs_self_remove(struct kernfs_node *kn);
int kernfs_remove_named_ns(struct kernfs_node *parent, const char *name, const void *ns);
int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
		     const void *new_ns);

/* Lookups and paths. */
struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name,
					   const void *ns);
struct kernfs_node *kernfs_walk_and_get_ns(struct kernfs_node *parent, const char *path,
					   const void *ns);
struct kernfs_node *kernfs_get_node_by_id(struct kernfs_root *root, u64 id);
int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t size);
void pr_cont_kernfs_path(struct kernfs_node *kn);

/* A link node in parent pointing to target (holding a reference on it), or an error pointer. */
struct kernfs_node *kernfs_make_link(struct kernfs_node *parent, const char *name,
				     struct kernfs_node *target);

/* Owner, group, times and mode of a node (0 or -12). */
int kernfs_set_attributes(struct kernfs_node *kn, const struct iattr *iattr);

/* What one open of a file node carries; handed to every call of the owner. */
struct kernfs_open_file {
	struct kernfs_node *kn;
	struct file *file;
	struct seq_file *seq_file;
	void *priv;
	struct mutex mutex;
	struct mutex prealloc_mutex;
	int event;
	struct list_head list;
	char *prealloc_buf;
	size_t atomic_write_len;
	bool mmapped : 1;
	bool released : 1;
	const struct vm_operations_struct *vm_ops;
};

/* The owner's file operations; any slot may be empty. */
struct kernfs_ops {
	int (*open)(struct kernfs_open_file *of);
	void (*release)(struct kernfs_open_file *of);
	int (*seq_show)(struct seq_file *sf, void *v);
	void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
	void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
	void (*seq_stop)(struct seq_file *sf, void *v);
	ssize_t (*read)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
	size_t atomic_write_len;
	bool prealloc;
	ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
	__poll_t (*poll)(struct kernfs_open_file *of, struct poll_table_struct *pt);
	int (*mmap)(struct kernfs_open_file *of, struct vm_area_struct *vma);
};

/* The open files of one file node, shared by all of them. */
struct kernfs_open_record {
	struct callback_head rcu;
	atomic_t event;
	struct wait_queue_head poll;
	struct list_head files;
	unsigned int nr_mmapped;
	unsigned int nr_to_release;
};

/* A kernfs-based file system's mount context, filled by its owner. */
struct kernfs_mount_context {
	struct kernfs_root *root;
	void *ns_tag;
	unsigned long magic;
	bool new_sb_created;
};

/* A file node under parent; or an error pointer. */
struct kernfs_node *kernfs_create_file_ns(struct kernfs_node *parent, const char *name, umode_t mode,
					  kuid_t uid, kgid_t gid, loff_t size, const struct kernfs_ops *ops,
					  void *priv, const void *ns);
/* The file's contents changed: wakes pollers and queues a change event. */
void kernfs_notify(struct kernfs_node *kn);
__poll_t kernfs_default_poll(struct kernfs_open_file *of, struct poll_table_struct *pt);

/* Inodes and super blocks. */
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn);
struct kernfs_node *kernfs_node_of_dentry(struct dentry *dentry);
struct kernfs_root *kernfs_root_from_sb(struct super_block *sb);
const void *kernfs_sb_tag(struct super_block *sb);
struct dentry *kernfs_node_dentry(struct kernfs_node *kn, struct super_block *sb);
int kernfs_get_tree(struct fs_context *fc);
void kernfs_mount_context_free(struct fs_context *fc);
void kernfs_sb_kill(struct super_block *sb);

/* Start-up of kernfs, called by the mount-tree set-up before sysfs. */
void kernfs_start(void);
