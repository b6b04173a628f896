// /proc/net: every network namespace has its own tree of entries, never
// linked into the /proc root; /proc/<pid>/net shows the tree of that
// process's namespace and the root's "net" links to the reader's own. An
// open file keeps its namespace referenced until it is closed.
#include "internal.h"
#include <zelvo/init.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>
#include <zelvo/uidgid.h>
#include <zelvo/stat.h>
#include <zelvo/dcache.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/string.h>
#include <zelvo/rcupdate.h>
#include <zelvo/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include <net/net_namespace.h>

// Takes the namespace from the data of the entry's parent directory. This works because
// netproc_ns_init stores the namespace as data in both the "net" anchor and "stat". The open
// routines depend on it, so an entry created under a directory whose data is something else would
// have that pointer used as a namespace.
static struct net_namespace *netproc_entry_net(struct proc_dir_entry *de) { return (struct net_namespace *)de->parent->data; }

static int netproc_seq_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	struct net_namespace *net = netproc_entry_net(de);

	WARN_ONCE(de->state_size < sizeof(struct seq_netns_state), "%s: state size %u below the namespace's\n",
		  de->name, de->state_size);
	if ((file->f_mode & FMODE_WRITE) && !de->pde_write_fn)
		return -EACCES;
	// The hold comes before the sequence state exists, so the allocation failure below must give
	// it back. On success it belongs to the open file, and netproc_seq_release drops it.
	if (!net_tryhold(net))
		return -ENXIO;
	struct seq_netns_state *p = (struct seq_netns_state *)__seq_open_private(file, de->seq_ops,
										  (int)de->state_size);
	if (!p) {
		net_release(net);
		return -ENOMEM;
	}
	// The namespace sits at the start of the private state, so an iterator with a larger state
	// must begin its structure with seq_netns_state.
	p->net = net;
	return 0;
}

static int netproc_seq_release(struct inode *inode, struct file *file)
{
	struct seq_netns_state *p = (struct seq_netns_state *)((struct seq_file *)file->private_data)->private_;

	// The pointer is read out of the private state, which seq_release_private frees, so the hold
	// must be dropped first.
	net_release(p->net);
	seq_release_private(inode, file);
	return 0;
}

static const struct proc_ops netproc_seq_ops = {
	.proc_flags = 0,
	.proc_open = netproc_seq_open,
	.proc_read = seq_read,
	.proc_read_iter = nullptr,
	.proc_write = pde_simple_write,
	.proc_lseek = seq_lseek,
	.proc_release = netproc_seq_release,
	.proc_poll = nullptr,
	.proc_ioctl = nullptr,
	.proc_mmap = nullptr,
	.proc_get_unmapped_area = nullptr,
};

static int netproc_single_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	struct net_namespace *net = netproc_entry_net(de);

	if (!net_tryhold(net))
		return -ENXIO;
	// The namespace itself becomes the private pointer, so no separate state is allocated. If
	// single_open fails, no release call will follow, and the hold is returned here.
	int err = single_open(file, de->single_show, net);
	if (err)
		net_release(net);
	return err;
}

static int netproc_single_release(struct inode *inode, struct file *file)
{
	// Fetched before single_release, which frees the seq_file this pointer is read from.
	struct net_namespace *net = (struct net_namespace *)((struct seq_file *)file->private_data)->private_;

	net_release(net);
	return single_release(inode, file);
}

static const struct proc_ops netproc_single_ops = {
	.proc_flags = 0,
	.proc_open = netproc_single_open,
	.proc_read = seq_read,
	.proc_read_iter = nullptr,
	.proc_write = pde_simple_write,
	.proc_lseek = seq_lseek,
	.proc_release = netproc_single_release,
	.proc_poll = nullptr,
	.proc_ioctl = nullptr,
	.proc_mmap = nullptr,
	.proc_get_unmapped_area = nullptr,
};

// A file of a namespace's tree, read through its iterator (ops) or its
// single show routine (show).
static struct proc_dir_entry *netproc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
					     const struct seq_operations *ops, int (*show)(struct seq_file *, void *),
					     proc_write_t write, unsigned int state_size, void *data)
{
	// The parent is passed by address, so pde_alloc_file can replace it, and pde_register below
	// uses the value it left.
	struct proc_dir_entry *p = pde_alloc_file(name, mode, &parent, data);

	if (!p)
		return nullptr;
	// Names of different namespaces must never meet in the dentry cache.
	p->proc_dops = &pde_net_dentry_ops;
	// The choice also decides which release routine runs, and each finds the namespace in a
	// different place: in the state's net field for an iterator, directly in private_ for a show
	// routine.
	if (ops) {
		p->proc_ops = &netproc_seq_ops;
		p->seq_ops = ops;
		p->state_size = state_size;
	} else {
		p->proc_ops = &netproc_single_ops;
		p->single_show = show;
	}
	// Set before the entry is registered and can be opened. A null routine makes netproc_seq_open
	// refuse opens for writing with -EACCES.
	p->pde_write_fn = write;
	return pde_register(parent, p);
}

// The data given here belongs to the entry itself; the namespace still comes from the parent
// directory.
struct proc_dir_entry *proc_create_net_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					    const struct seq_operations *ops, unsigned int state_size, void *data)
{
	return netproc_create(name, mode, parent, ops, nullptr, nullptr, state_size, data);
}

struct proc_dir_entry *proc_create_net_data_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
						  const struct seq_operations *ops, proc_write_t write,
						  unsigned int state_size, void *data)
{
	return netproc_create(name, mode, parent, ops, nullptr, write, state_size, data);
}

// Passing no iterator selects the show branch of netproc_create, where the state size of 0 is not
// read.
struct proc_dir_entry *proc_create_net_single(const char *name, umode_t mode, struct proc_dir_entry *parent,
					      int (*show)(struct seq_file *, void *), void *data)
{
	return netproc_create(name, mode, parent, nullptr, show, nullptr, 0, data);
}

struct proc_dir_entry *proc_create_net_single_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
						    int (*show)(struct seq_file *, void *), proc_write_t write,
						    void *data)
{
	return netproc_create(name, mode, parent, nullptr, show, write, 0, data);
}

// Takes a reference on the current task's namespace, or on init_net when the task has no proxy.
// Each successful call must be paired with bpf_iter_fini_seq_net, and priv_data must begin with
// seq_netns_state.
int bpf_iter_init_seq_net(void *priv_data, struct bpf_iter_aux_info *aux)
{
	struct seq_netns_state *p = (struct seq_netns_state *)priv_data;
	struct nsproxy *nsproxy = current->nsproxy;

	p->net = get_net(nsproxy ? nsproxy->net_ns : &init_net);
	return 0;
}

void bpf_iter_fini_seq_net(void *priv_data)
{
	net_release(((struct seq_netns_state *)priv_data)->net);
}

/* ---- /proc/<pid>/net ---- */

// The namespace of the process the directory names, referenced, or null.
static struct net_namespace *netproc_task_net(struct inode *dir)
{
	struct net_namespace *net = nullptr;
	unsigned long flags;

	rcu_read_lock();
	// The RCU section keeps the task from being freed while its proxy is read. The reference taken
	// inside it lets the namespace outlive the section.
	struct task_struct *task = pid_task(proc_pid(dir), PIDTYPE_PID);
	if (task) {
		// The proxy changes only with interrupts off on this processor.
		local_irq_save(flags);
		if (task->nsproxy)
			net = get_net(task->nsproxy->net_ns);
		local_irq_restore(flags);
	}
	rcu_read_unlock();
	return net;
}

static struct dentry *netproc_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct net_namespace *net = netproc_task_net(dir);

	if (!net)
		return (struct dentry *)ERR_PTR(-ENOENT);
	// The reference must last through the search, because netproc_ns_exit destroys the tree that
	// proc_dir points to.
	struct dentry *de = pde_lookup_child(dir, dentry, net->proc_dir);
	net_release(net);
	return de;
}

static int netproc_dir_getattr(struct mnt_idmap *idmap, const struct path *path, struct vfs_kstat *stat,
			       u32 request_mask, unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct net_namespace *net = netproc_task_net(inode);

	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	// Without a namespace the call still succeeds and reports the inode's own link count.
	if (net) {
		stat->nlink = net->proc_dir->nlink;
		net_release(net);
	}
	return 0;
}

static int netproc_dir_iterate(struct file *file, struct dir_context *ctx)
{
	struct net_namespace *net = netproc_task_net(file_inode(file));

	if (!net)
		return -EINVAL;
	int ret = pde_list_children(file, ctx, net->proc_dir);
	net_release(net);
	return ret;
}

const struct inode_operations netproc_dir_inode_ops = {
	.lookup = netproc_dir_lookup,
	.setattr = pid_setattr,
	.getattr = netproc_dir_getattr,
};

const struct file_operations netproc_dir_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = netproc_dir_iterate,
};

/* ---- Per-namespace set-up ---- */

int netproc_ns_init(struct net_namespace *net)
{
	// The memory is zeroed, so fields not set below start out null or zero.
	struct proc_dir_entry *netd = (struct proc_dir_entry *)kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL);

	if (!netd)
		return -ENOMEM;
	// An anchor of its own: never a child of the root, so namespaces never share it.
	netd->subdir = RB_ROOT;
	netd->data = net;
	netd->nlink = 2;
	// The length leaves out the terminator, while the copy below includes it: 3 letters plus 1
	// byte make 4.
	netd->namelen = 3;
	netd->parent = &proc_root_entry;
	netd->name = netd->inline_name;
	memcpy(netd->name, "net", 4);
	netd->mode = S_IFDIR | S_IRUGO | S_IXUGO;
	netd->proc_iops = &pde_dir_inode_ops;
	netd->proc_dir_ops = &pde_dir_file_ops;
	netd->proc_dops = &pde_net_dentry_ops;
	refcount_set(&netd->pde_refs, 1);
	spin_lock_init(&netd->pde_openers_lock);
	INIT_LIST_HEAD(&netd->pde_openers);
	netd->uid = GLOBAL_ROOT_UID;
	netd->gid = GLOBAL_ROOT_GID;
	// User and group 0 of the owning user namespace are translated to global ids. If 0 maps to
	// 100000 there, the directory belongs to 100000; if it has no mapping, the global root set
	// above remains.
	kuid_t uid = make_kuid(net->owner_user_ns, 0);
	kgid_t gid = make_kgid(net->owner_user_ns, 0);
	if (uid_valid(uid))
		netd->uid = uid;
	if (gid_valid(gid))
		netd->gid = gid;

	// "stat" carries the namespace as its data too, so that entries created below it resolve
	// through netproc_entry_net. The pointers in net are set only once both directories exist.
	struct proc_dir_entry *stat = _proc_mkdir("stat", 0, netd, net, true);
	if (!stat) {
		pde_destroy(netd);
		return -EEXIST;
	}
	net->proc_dir = netd;
	net->proc_stat_dir = stat;
	return 0;
}

void netproc_ns_exit(struct net_namespace *net)
{
	// "stat" is looked up by name through proc_dir, so it has to go before the anchor is
	// destroyed.
	remove_proc_entry("stat", net->proc_dir);
	pde_destroy(net->proc_dir);
	net->proc_dir = nullptr;
	net->proc_stat_dir = nullptr;
}

static struct pernet_operations netproc_net_ops = {
	.ops_link = LIST_HEAD_INIT(netproc_net_ops.ops_link),
	.init = netproc_ns_init,
	.pre_exit = nullptr,
	.exit = netproc_ns_exit,
};

int netproc_start(void)
{
	// The target leads through the reader's own process directory, so the link itself needs no
	// knowledge of namespaces.
	if (!proc_symlink("net", nullptr, "self/net"))
		return -ENOMEM;
	return register_pernet_subsys(&netproc_net_ops);
}
