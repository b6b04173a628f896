/*
 * /proc: the registry of named entries (fs/proc/generic.cpp), the guarded
 * file operations that let an entry go away under open files
 * (fs/proc/inode.cpp), and the file system itself with its mount options
 * (fs/proc/root.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/rbtree.h>
#include <zelvo/refcount.h>
#include <zelvo/spinlock.h>
#include <zelvo/fs.h>

struct completion;
struct seq_file;
struct seq_operations;
struct pid;
struct pid_namespace;
struct ctl_table;
struct ctl_table_header;
struct namespace_ops;
struct path;
struct net_namespace;
struct bpf_iter_aux_info;

/* The operation table of a /proc file. */
struct proc_ops {
	unsigned int proc_flags;
	int (*proc_open)(struct inode *inode, struct file *file);
	ssize_t (*proc_read)(struct file *file, char __user *buf, size_t count, loff_t *pos);
	ssize_t (*proc_read_iter)(struct kiocb *iocb, struct iov_iter *iter);
	ssize_t (*proc_write)(struct file *file, const char __user *buf, size_t count, loff_t *pos);
	loff_t (*proc_lseek)(struct file *file, loff_t offset, int whence);
	int (*proc_release)(struct inode *inode, struct file *file);
	__poll_t (*proc_poll)(struct file *file, struct poll_table_struct *pt);
	long (*proc_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	int (*proc_mmap)(struct file *file, struct vm_area_struct *vma);
	unsigned long (*proc_get_unmapped_area)(struct file *file, unsigned long addr, unsigned long len,
						unsigned long pgoff, unsigned long flags);
};
/* proc_flags: the entry is never removed, so its calls need no guard. */
#define PROC_ENTRY_PERMANENT 0x1U

/* Entry flags, copied from the operations at registration. */
#define PDE_PERMANENT 0x1
#define PDE_HAS_READ_ITER 0x2
#define PDE_HAS_LSEEK 0x8

/* What pde_users gains when removal starts: a negative count means "going away". */
#define PDE_DRAINING_BIAS 0x80000000U

/* One named entry of /proc: a file, a directory or a symbolic link. */
struct proc_dir_entry {
	atomic_t pde_users;
	refcount_t pde_refs;
	struct list_head pde_openers;
	spinlock_t pde_openers_lock;
	struct completion *pde_drain_done;
	const struct inode_operations *proc_iops;
	union {
		const struct proc_ops *proc_ops;
		const struct file_operations *proc_dir_ops;
	};
	const struct dentry_operations *proc_dops;
	union {
		const struct seq_operations *seq_ops;
		int (*single_show)(struct seq_file *m, void *v);
	};
	int (*pde_write_fn)(struct file *file, char *buf, size_t len); /* a proc_write_t */
	void *data;
	unsigned int state_size;
	unsigned int low_ino;
	unsigned int nlink;
	kuid_t uid;
	kgid_t gid;
	s64 size;
	struct proc_dir_entry *parent;
	struct rb_root subdir;
	struct rb_node subdir_node;
	char *name;
	umode_t mode;
	u8 flags;
	u8 namelen;
	char inline_name[];
};
#define PDE_OBJECT_SIZE 128
static_assert(offsetof(struct proc_dir_entry, inline_name) == 100);
#define PDE_INLINE_NAME_LEN (PDE_OBJECT_SIZE - offsetof(struct proc_dir_entry, inline_name))

/* A file opened through the guarded open and not yet released. */
struct pde_opener {
	struct list_head lh;
	struct file *file;
	u8 closing;
	struct completion *c;
};

/* The /proc inode. */
struct proc_inode_info {
	struct pid *pid;
	unsigned int fd;
	union {
		int (*proc_get_link)(struct dentry *dentry, struct path *path);
		int (*proc_show)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
				 struct task_struct *task);
		int (*proc_read)(struct task_struct *task, char *page);
	} op;
	struct proc_dir_entry *pde;
	struct ctl_table_header *sysctl;
	const struct ctl_table *sysctl_entry;
	struct hlist_node sibling_inodes;
	const struct namespace_ops *ns_ops;
	struct inode vfs_inode;
};

static inline struct proc_inode_info *PROC_I(const struct inode *inode)
{
	return container_of(const_cast<struct inode *>(inode), struct proc_inode_info, vfs_inode);
}
static inline struct proc_dir_entry *PDE(const struct inode *inode) { return PROC_I(inode)->pde; }
/* The creator's data of the entry a /proc inode shows. */
static inline void *pde_data(const struct inode *inode) { return inode->i_fs_private; }

/* hide_pid values. */
enum proc_hidepid {
	HIDEPID_OFF = 0,
	HIDEPID_NO_ACCESS = 1,
	HIDEPID_INVISIBLE = 2,
	HIDEPID_NOT_PTRACEABLE = 4,
};
/* pidonly values. */
enum proc_pidonly {
	PROC_PIDONLY_OFF = 0,
	PROC_PIDONLY_ON = 1,
};

/* What one /proc super block was mounted with. */
struct proc_mount_info {
	struct pid_namespace *pid_ns;
	struct dentry *proc_self;
	struct dentry *proc_thread_self;
	kgid_t pid_gid;
	int hide_pid;
	int pidonly;
};
static inline struct proc_mount_info *proc_sb_info(const struct super_block *sb)
{
	return (struct proc_mount_info *)sb->s_fs_info;
}

#define PROC_SUPER_MAGIC 0x9fa0

/* ---- Creating and removing entries (fs/proc/generic.cpp) ---- */

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					const struct proc_ops *proc_ops, void *data);
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct proc_ops *proc_ops);
struct proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, struct proc_dir_entry *parent,
					       const struct seq_operations *ops, unsigned int state_size, void *data);
static inline struct proc_dir_entry *proc_create_seq(const char *name, umode_t mode,
						     struct proc_dir_entry *parent,
						     const struct seq_operations *ops)
{
	return proc_create_seq_private(name, mode, parent, ops, 0, nullptr);
}
struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					       int (*show)(struct seq_file *, void *), void *data);
static inline struct proc_dir_entry *proc_create_single(const char *name, umode_t mode,
							struct proc_dir_entry *parent,
							int (*show)(struct seq_file *, void *))
{
	return proc_create_single_data(name, mode, parent, show, nullptr);
}
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data);
struct proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data,
				   bool force_lookup);
struct proc_dir_entry *proc_create_mount_point(const char *name);
struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent);
void proc_remove(struct proc_dir_entry *de);
void proc_set_size(struct proc_dir_entry *de, loff_t size);
void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid);
void *proc_get_parent_data(const struct inode *inode);
/* A write callback's glue: the bytes as a NUL-terminated string (at most 4095). */
ssize_t pde_simple_write(struct file *file, const char __user *ubuf, size_t count, loff_t *pos);

/* ---- Per-namespace /proc/net files (fs/proc/proc_net.cpp) ---- */

/* A write callback: the written bytes as a NUL-terminated string; 0 or a negative error. */
typedef int (*proc_write_t)(struct file *file, char *buf, size_t len);

/* First member of every per-namespace iterator's private state: the open file's namespace. */
struct seq_netns_state {
	struct net_namespace *net;
};
static_assert(sizeof(struct seq_netns_state) == 4);

/* Creation below a namespace's tree (its proc_dir or a directory under it): the entry or null. */
struct proc_dir_entry *proc_create_net_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					    const struct seq_operations *ops, unsigned int state_size, void *data);
struct proc_dir_entry *proc_create_net_data_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
						  const struct seq_operations *ops, proc_write_t write,
						  unsigned int state_size, void *data);
struct proc_dir_entry *proc_create_net_single(const char *name, umode_t mode, struct proc_dir_entry *parent,
					      int (*show)(struct seq_file *, void *), void *data);
struct proc_dir_entry *proc_create_net_single_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
						    int (*show)(struct seq_file *, void *), proc_write_t write,
						    void *data);
/* Iterators over network tables run from BPF: the current task's namespace, referenced. */
int bpf_iter_init_seq_net(void *priv_data, struct bpf_iter_aux_info *aux);
void bpf_iter_fini_seq_net(void *priv_data);
/* A namespace's tree and its "stat" directory: 0, -ENOMEM or -EEXIST. */
int netproc_ns_init(struct net_namespace *net);
void netproc_ns_exit(struct net_namespace *net);

/* Dynamic inode numbers of /proc and of namespace files (declared in ns_common.h too). */
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);

/* The root entry of the tree. */
extern struct proc_dir_entry proc_root_entry;

/* ---- The file system (fs/proc/root.cpp) ---- */

extern struct file_system_type proc_filesystem;
/* Start-up: caches, the fixed entries, /proc/sys and the type. */
void proc_root_init_boot(void);

/* ---- Per-process directories (fs/proc/base.cpp) ---- */

/* At pid release: the pid's /proc directories go stale in every mount. */
void pid_flush_dentries(struct pid *pid);
/* The pid an open /proc/<tgid> directory stands for, or ERR_PTR(-EBADF) for any other file. */
struct pid *pid_dir_file_pid(struct file *file);

/* ---- What the processor layer gives the system-wide files ---- */

/* The processor-information iterator of /proc/cpuinfo. */
extern const struct seq_operations cpuinfo_op;
/* The processor layer's own interrupt events (timer, spurious, ...) of one processor. */
u64 arch_irq_stat_cpu(unsigned int cpu);
