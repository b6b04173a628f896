// Devpts: the file system on /dev/pts. Every mount is its own instance
// with its own index space, a "ptmx" node through which terminals are
// opened, and one character-device node per live slave. A system-wide
// count, bounded by the kernel/pty sysctls, keeps a reserve for instances
// of the initial mount namespace so containers cannot use up every
// terminal.
#include <zelvo/devpts_fs.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>
#include <zelvo/mount.h>
#include <zelvo/path.h>
#include <zelvo/parser.h>
#include <zelvo/seq_file.h>
#include <zelvo/sysctl.h>
#include <zelvo/fsnotify.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/kdev_t.h>
#include <zelvo/atomic.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/slab.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

#define DEVPTS_DEFAULT_MODE 0600
// Closed until the administrator opens it, or a bind of /dev/ptmx is used.
#define DEVPTS_DEFAULT_PTMX_MODE 0000
#define PTMX_MINOR 2
#define PTMX_MAJOR 5

static int pty_limit = 4096;
static int pty_reserve = 1024;
static atomic_t pty_count = ATOMIC_INIT(0);

static struct ctl_table pty_table[] = {
	{ .procname = "max", .data = &pty_limit, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_INT_MAX },
	{ .procname = "reserve", .data = &pty_reserve, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_INT_MAX },
	{ .procname = "nr", .data = &pty_count, .maxlen = sizeof(int), .mode = 0444,
	  .proc_handler = proc_dointvec },
};

enum {
	Opt_uid,
	Opt_gid,
	Opt_mode,
	Opt_ptmxmode,
	Opt_newinstance,
	Opt_max,
	Opt_err,
};

static const match_table_t tokens = {
	{Opt_uid, "uid=%u"},
	{Opt_gid, "gid=%u"},
	{Opt_mode, "mode=%o"},
	{Opt_ptmxmode, "ptmxmode=%o"},
	{Opt_newinstance, "newinstance"},
	{Opt_max, "max=%d"},
	{Opt_err, nullptr},
};

static inline struct pts_fs_info *DEVPTS_SB(struct super_block *sb) { return (struct pts_fs_info *)sb->s_fs_info; }

#define PARSE_MOUNT 0
#define PARSE_REMOUNT 1

static int devpts_parse_tokens(char *data, struct pts_mount_opts *opts)
{
	for (char *p = data, *next; p; p = next) {
		substring_t args[MAX_OPT_ARGS];
		int token, option;
		kuid_t uid;
		kgid_t gid;

		next = strchr(p, ',');
		if (next)
			*next++ = '\0';
		if (!*p)
			continue;
		token = match_token(p, tokens, args);
		switch (token) {
		case Opt_uid:
			if (match_int(&args[0], &option))
				return -EINVAL;
			uid = make_kuid(current_user_ns(), (uid_t)option);
			if (!uid_valid(uid))
				return -EINVAL;
			opts->uid = uid;
			opts->setuid = 1;
			break;
		case Opt_gid:
			if (match_int(&args[0], &option))
				return -EINVAL;
			gid = make_kgid(current_user_ns(), (gid_t)option);
			if (!gid_valid(gid))
				return -EINVAL;
			opts->gid = gid;
			opts->setgid = 1;
			break;
		case Opt_mode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->mode = (umode_t)(option & S_IALLUGO);
			break;
		case Opt_ptmxmode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->ptmxmode = (umode_t)(option & S_IALLUGO);
			break;
		case Opt_newinstance:
			break;
		case Opt_max:
			if (match_int(&args[0], &option) || option < 0 || option > DEVPTS_MAX_PTYS)
				return -EINVAL;
			opts->max = option;
			break;
		default:
			pr_err("devpts: called with bogus options\n");
			return -EINVAL;
		}
	}
	return 0;
}

// Every parse starts from the defaults, so a remount states the whole set.
// The string is parsed in a copy: the caller's may be read-only.
static int devpts_parse_options(const char *data, int op, struct pts_mount_opts *opts)
{
	char *copy;
	int err;

	opts->setuid = 0;
	opts->setgid = 0;
	opts->uid = GLOBAL_ROOT_UID;
	opts->gid = GLOBAL_ROOT_GID;
	opts->mode = DEVPTS_DEFAULT_MODE;
	opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	opts->max = DEVPTS_MAX_PTYS;
	if (op == PARSE_MOUNT)
		opts->reserve = current->nsproxy->mnt_ns == &init_mnt_ns;
	if (!data)
		return 0;
	copy = kstrdup(data, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	err = devpts_parse_tokens(copy, opts);
	kfree(copy);
	return err;
}

static int mknod_ptmx(struct super_block *sb)
{
	struct dentry *root = sb->s_root;
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	struct dentry *dentry;
	struct inode *inode;
	int rc = -ENOMEM;

	inode_lock(root->d_inode);
	// Created once per instance; a later fill or remount finds it.
	if (fsi->ptmx_dentry) {
		rc = 0;
		goto out;
	}
	dentry = d_alloc_name(root, "ptmx");
	if (!dentry) {
		pr_err("devpts: Unable to alloc dentry for ptmx node\n");
		goto out;
	}
	inode = new_inode(sb);
	if (!inode) {
		pr_err("devpts: Unable to alloc inode for ptmx node\n");
		dput(dentry);
		goto out;
	}
	inode->i_number = 2;
	inode->i_owner_uid = current_fsuid();
	inode->i_owner_gid = current_fsgid();
	inode->i_atime_ts = inode->i_mtime_ts = inode->i_ctime_ts = current_time(inode);
	init_special_inode(inode, (umode_t)(S_IFCHR | fsi->mount_opts.ptmxmode), MKDEV(PTMX_MAJOR, PTMX_MINOR));
	d_add(dentry, inode);
	fsi->ptmx_dentry = dentry;
	rc = 0;
out:
	inode_unlock(root->d_inode);
	return rc;
}

static void update_ptmx_mode(struct pts_fs_info *fsi)
{
	if (fsi->ptmx_dentry) {
		struct inode *inode = fsi->ptmx_dentry->d_inode;

		inode->i_mode = (umode_t)(S_IFCHR | fsi->mount_opts.ptmxmode);
	}
}

static int devpts_remount(struct super_block *sb, int *flags, char *data)
{
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	int err;

	(void)flags;
	err = devpts_parse_options(data, PARSE_REMOUNT, &fsi->mount_opts);
	// The parse reset the options before failing too: the node follows.
	update_ptmx_mode(fsi);
	return err;
}

static int devpts_show_options(struct seq_file *seq, struct dentry *root)
{
	struct pts_mount_opts *opts = &DEVPTS_SB(root->d_sb)->mount_opts;

	if (opts->setuid)
		seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
	if (opts->setgid)
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
	seq_printf(seq, ",mode=%03o", opts->mode);
	seq_printf(seq, ",ptmxmode=%03o", opts->ptmxmode);
	if (opts->max < DEVPTS_MAX_PTYS)
		seq_printf(seq, ",max=%d", opts->max);
	return 0;
}

static const struct super_operations devpts_sops = {
	.statfs = simple_statfs,
	.remount_fs = devpts_remount,
	.show_options = devpts_show_options,
};

static struct pts_fs_info *new_pts_fs_info(struct super_block *sb)
{
	auto *fsi = (struct pts_fs_info *)kzalloc(sizeof(struct pts_fs_info), GFP_KERNEL);

	if (!fsi)
		return nullptr;
	ida_init(&fsi->allocated_ptys);
	fsi->sb = sb;
	return fsi;
}

static int devpts_fill_super(struct super_block *s, void *data, int silent)
{
	struct inode *inode;
	int error;

	(void)silent;
	// Device nodes are the point of this file system.
	s->s_iflags &= ~SB_I_NODEV;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = DEVPTS_SUPER_MAGIC;
	s->s_op = &devpts_sops;
	s->s_d_op = &simple_dentry_operations;
	s->s_time_gran = 1;

	s->s_fs_info = new_pts_fs_info(s);
	if (!s->s_fs_info)
		return -ENOMEM;
	error = devpts_parse_options((const char *)data, PARSE_MOUNT, &DEVPTS_SB(s)->mount_opts);
	if (error)
		return error;

	inode = new_inode(s);
	if (!inode)
		return -ENOMEM;
	inode->i_number = 1;
	inode->i_atime_ts = inode->i_mtime_ts = inode->i_ctime_ts = current_time(inode);
	inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO | S_IWUSR;
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fops = &simple_dir_operations;
	set_nlink(inode, 2);

	s->s_root = d_make_root(inode);
	if (!s->s_root) {
		pr_err("devpts: get root dentry failed\n");
		return -ENOMEM;
	}
	error = mknod_ptmx(s);
	if (error) {
		dput(s->s_root);
		s->s_root = nullptr;
	}
	return error;
}

static struct dentry *devpts_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
	(void)dev_name;
	return mount_nodev(fs_type, flags, data, devpts_fill_super);
}

static void devpts_kill_sb(struct super_block *sb)
{
	struct pts_fs_info *fsi = DEVPTS_SB(sb);

	if (fsi)
		ida_destroy(&fsi->allocated_ptys);
	kfree(fsi);
	kill_litter_super(sb);
}

struct file_system_type devpts_fs_type = {
	.name = "devpts",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = devpts_mount,
	.kill_sb = devpts_kill_sb,
};

// From a ptmx node outside the instance (/dev/ptmx): the devpts root
// mounted on "pts" beside it.
static int devpts_ptmx_path(struct path *path)
{
	struct super_block *sb;

	if (path_pts(path))
		return -ENODEV;
	sb = path->mnt->mnt_sb;
	if (sb->s_magic != DEVPTS_SUPER_MAGIC || path->mnt->mnt_root != path->dentry)
		return -ENODEV;
	return 0;
}

struct vfsmount *devpts_mntget(struct file *filp, struct pts_fs_info *fsi)
{
	struct path path;
	int err = 0;

	path = filp->f_path;
	path_get(&path);

	// A single file bind-mounted on /dev/ptmx: look from where it sits.
	while (path.mnt->mnt_root == path.dentry)
		if (follow_up(&path) == 0)
			break;

	if (path.mnt->mnt_sb->s_magic != DEVPTS_SUPER_MAGIC || DEVPTS_SB(path.mnt->mnt_sb) != fsi)
		err = devpts_ptmx_path(&path);
	dput(path.dentry);
	if (!err) {
		if (DEVPTS_SB(path.mnt->mnt_sb) == fsi)
			return path.mnt;
		err = -ENODEV;
	}
	mntput(path.mnt);
	return (struct vfsmount *)ERR_PTR(err);
}

struct pts_fs_info *devpts_acquire(struct file *filp)
{
	struct pts_fs_info *result;
	struct path path;
	struct super_block *sb;

	path = filp->f_path;
	path_get(&path);

	if (path.mnt->mnt_sb->s_magic != DEVPTS_SUPER_MAGIC) {
		int err = devpts_ptmx_path(&path);

		if (err) {
			result = (struct pts_fs_info *)ERR_PTR(err);
			goto out;
		}
	}
	// The instance lives while a terminal of it does, unmounted or not.
	sb = path.mnt->mnt_sb;
	atomic_inc(&sb->s_active);
	result = DEVPTS_SB(sb);
out:
	path_put(&path);
	return result;
}

void devpts_release(struct pts_fs_info *fsi) { deactivate_super(fsi->sb); }

int devpts_new_index(struct pts_fs_info *fsi)
{
	int index = -ENOSPC;

	if (atomic_inc_return(&pty_count) >=
	    (pty_limit - (fsi->mount_opts.reserve ? 0 : pty_reserve)))
		goto out;
	// "max=0" leaves the instance no index at all.
	if (fsi->mount_opts.max <= 0)
		goto out;
	index = ida_alloc_max(&fsi->allocated_ptys, (unsigned int)fsi->mount_opts.max - 1, GFP_KERNEL);
out:
	if (index < 0)
		atomic_dec(&pty_count);
	return index;
}

void devpts_kill_index(struct pts_fs_info *fsi, int idx)
{
	ida_free(&fsi->allocated_ptys, (unsigned int)idx);
	atomic_dec(&pty_count);
}

struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv)
{
	struct dentry *dentry;
	struct super_block *sb = fsi->sb;
	struct inode *inode;
	struct dentry *root;
	struct pts_mount_opts *opts;
	char s[12];

	root = sb->s_root;
	opts = &fsi->mount_opts;

	inode = new_inode(sb);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOMEM);

	inode->i_number = (unsigned long)index + 3;
	inode->i_owner_uid = opts->setuid ? opts->uid : current_fsuid();
	inode->i_owner_gid = opts->setgid ? opts->gid : current_fsgid();
	inode->i_atime_ts = inode->i_mtime_ts = inode->i_ctime_ts = current_time(inode);
	init_special_inode(inode, (umode_t)(S_IFCHR | opts->mode), MKDEV(DEVPTS_SLAVE_MAJOR, index));

	sprintf(s, "%d", index);

	dentry = d_alloc_name(root, s);
	if (dentry) {
		dentry->d_fsdata = priv;
		d_add(dentry, inode);
		fsnotify_create(root->d_inode, dentry);
	} else {
		iput(inode);
		dentry = (struct dentry *)ERR_PTR(-ENOMEM);
	}
	return dentry;
}

void *devpts_get_priv(struct dentry *dentry)
{
	if (dentry->d_sb->s_magic != DEVPTS_SUPER_MAGIC)
		return nullptr;
	return dentry->d_fsdata;
}

void devpts_pty_kill(struct dentry *dentry)
{
	WARN_ON_ONCE(dentry->d_sb->s_magic != DEVPTS_SUPER_MAGIC);

	dentry->d_fsdata = nullptr;
	drop_nlink(dentry->d_inode);
	d_drop(dentry);
	fsnotify_delete(dentry->d_parent->d_inode, dentry->d_inode, &dentry->d_name,
			S_ISDIR(dentry->d_inode->i_mode));
	// The reference devpts_pty_new handed out.
	dput(dentry);
}

// The limit table goes only with a registered type: without the type
// there is nothing for it to bound.
int __init devpts_type_init(void)
{
	int err = register_filesystem(&devpts_fs_type);

	if (!err)
		register_sysctl_sz("kernel/pty", pty_table, ARRAY_SIZE(pty_table));
	return err;
}
device_initcall(devpts_type_init);
