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
/* fs/proc_namespace.cpp: the mount listings of a process. */
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;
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
/* /proc/net's start-up (proc_net.cpp) and the /proc/tty tree (proc_tty.cpp). */
int netproc_start(void);
/* /proc/<pid>/net: the tree of the process's network namespace. */
extern const struct inode_operations netproc_dir_inode_ops;
extern const struct file_operations netproc_dir_file_ops;
void proc_tty_init(void);

/* ---- Per-process directories (base.cpp, array.cpp, task_mmu.cpp, fd.cpp) ---- */

#include <zelvo/pid.h>

struct mm_struct;
struct delayed_call;

using pid_entry_op = decltype(proc_inode_info::op);

/* One row of a per-process directory's table. */
struct pid_entry_def {
	const char *name;
	u32 len;
	u16 mode;
	const struct inode_operations *iop;
	const struct file_operations *fop;
	pid_entry_op op;
};

/* Names of the root at and past this position are processes: "self", "thread-self", then 258 + tgid. */
#define PROC_FIRST_PID_POS 256
#define PROC_PID_LIST_END (258 + 32768)

/* Guards every pid's list of /proc inodes (struct pid has no lock of its own). */
extern spinlock_t proc_pid_inodes_lock;

static inline struct pid *proc_pid(const struct inode *inode) { return PROC_I(inode)->pid; }
static inline struct task_struct *get_proc_task(const struct inode *inode)
{
	return get_pid_task(proc_pid(inode), PIDTYPE_PID);
}
static inline struct pid_namespace *proc_pid_ns(const struct super_block *sb) { return proc_sb_info(sb)->pid_ns; }

/* Builds a dentry's inode for a listing: the d_splice_alias result, or an error pointer. */
typedef struct dentry *(*proc_instantiate_fn)(struct dentry *dentry, struct task_struct *task, const void *ptr);
bool proc_list_fill(struct file *file, struct dir_context *ctx, const char *name, unsigned int len,
		    proc_instantiate_fn instantiate, struct task_struct *task, const void *ptr);

/* Counts the directory rows of the entry tables, once at start-up. */
void proc_pid_dirs_init(void);
struct dentry *proc_root_pid_lookup(struct dentry *dentry, unsigned int flags);
int proc_root_pid_list(struct file *file, struct dir_context *ctx);
struct inode *pid_inode_new(struct super_block *sb, struct task_struct *task, umode_t mode);
void pid_task_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid);
void pid_inode_refresh(struct task_struct *task, struct inode *inode);
bool pid_visible_to(struct proc_mount_info *fs_info, struct task_struct *task, int level);
int pid_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
int pid_dentry_dead(const struct dentry *dentry);
extern const struct dentry_operations pid_dentry_ops;
extern const struct inode_operations pid_link_inode_ops;
const char *pid_link_get(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
int pid_link_read(struct dentry *dentry, char __user *buf, int buflen);
/* The single-record files of the tables: open shows the row's callback once. */
extern const struct file_operations pid_single_file_ops;

/* status, stat, statm (array.cpp). */
int task_status_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int tgid_stat_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int tid_stat_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int task_statm_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
void task_comm_put(struct seq_file *m, struct task_struct *task, bool escape);
unsigned long mm_statm_counts(struct mm_struct *mm, unsigned long *shared, unsigned long *text,
			      unsigned long *data, unsigned long *resident);

/* maps and the memory lines (task_mmu.cpp). */
struct mm_struct *pid_mm_open(struct inode *inode, unsigned int mode);
void task_mem_lines(struct seq_file *m, struct mm_struct *mm);
unsigned long mm_vsize_bytes(struct mm_struct *mm);
extern const struct file_operations pid_maps_file_ops;

/* fd, fdinfo, map_files (fd.cpp). */
extern const struct inode_operations fd_dir_inode_ops;
extern const struct file_operations fd_dir_file_ops;
extern const struct inode_operations fdinfo_dir_inode_ops;
extern const struct file_operations fdinfo_dir_file_ops;
extern const struct inode_operations map_files_dir_inode_ops;
extern const struct file_operations map_files_dir_file_ops;

/* ---- The system-wide files (meminfo.cpp, stat.cpp, ...) ---- */

/* Entries whose owner never removes them run their calls without the guard. */
static inline void pde_make_permanent(struct proc_dir_entry *de)
{
	if (de)
		de->flags |= PDE_PERMANENT;
}

/* Each registers its file in the root; start-up calls them at the file-system level. */
int cmdline_proc_init(void);
int consoles_proc_init(void);
int cpuinfo_proc_init(void);
int devices_proc_init(void);
int kmsg_start(void);
int loadavg_proc_init(void);
int meminfo_proc_init(void);
int softirqs_proc_init(void);
int interrupts_proc_init(void);
int stat_proc_init(void);
int uptime_proc_init(void);
int version_proc_init(void);
