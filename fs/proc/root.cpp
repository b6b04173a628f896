// The "proc" file system: mount contexts with "gid", "hidepid" and
// "subset", one super block per mount bound to the mounting task's pid
// namespace, the root directory, and the start-up of the whole tree.
#include "internal.h"
#include <zelvo/fs_context.h>
#include <zelvo/fs_parser.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/user_namespace.h>
#include <zelvo/cred.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/dcache.h>
#include <zelvo/stat.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/kstrtox.h>
#include <zelvo/string.h>
#include <zelvo/slab.h>
#include <zelvo/printk.h>
#include <zelvo/err.h>
#include <zelvo/sysctl.h>
#include <zelvo/errno.h>

struct proc_mount_ctx {
	struct pid_namespace *pid_ns;
	unsigned int mask;
	int hidepid;
	int gid;
	int pidonly;
};

enum proc_param {
	Opt_gid,
	Opt_hidepid,
	Opt_subset,
};

static const struct fs_parameter_spec proc_fs_parameters[] = {
	{"gid", fs_param_is_u32, Opt_gid, 0, nullptr},
	{"hidepid", fs_param_is_string, Opt_hidepid, 0, nullptr},
	{"subset", fs_param_is_string, Opt_subset, 0, nullptr},
	{},
};

static bool valid_hidepid(unsigned int value)
{
	return value == HIDEPID_OFF || value == HIDEPID_NO_ACCESS || value == HIDEPID_INVISIBLE ||
	       value == HIDEPID_NOT_PTRACEABLE;
}

static const struct {
	const char *word;
	int value;
} hidepid_words[] = {
	{"off", HIDEPID_OFF},
	{"noaccess", HIDEPID_NO_ACCESS},
	{"invisible", HIDEPID_INVISIBLE},
	{"ptraceable", HIDEPID_NOT_PTRACEABLE},
};

// Messages carry their own "proc: " so the log gets them verbatim.
#define proc_invalf(fc, fmt, ...) (logfc((fc)->log.log, nullptr, 'e', fmt, ##__VA_ARGS__), -EINVAL)

static int proc_parse_hidepid_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct proc_mount_ctx *ctx = (struct proc_mount_ctx *)fc->fs_private;
	unsigned int value;

	if (param->type != fs_value_is_string)
		return proc_invalf(fc, "proc: unexpected type of hidepid value");
	if (!kstrtouint(param->string, 0, &value)) {
		if (!valid_hidepid(value))
			return proc_invalf(fc, "proc: unknown value of hidepid - %s", param->string);
		ctx->hidepid = (int)value;
		return 0;
	}
	for (const auto &w : hidepid_words) {
		if (!strcmp(param->string, w.word)) {
			ctx->hidepid = w.value;
			return 0;
		}
	}
	return proc_invalf(fc, "proc: unknown value of hidepid - %s", param->string);
}

static int proc_parse_subset_param(struct fs_context *fc, char *value)
{
	struct proc_mount_ctx *ctx = (struct proc_mount_ctx *)fc->fs_private;

	while (value) {
		char *ptr = strchr(value, ',');

		if (ptr)
			*ptr++ = '\0';
		if (*value != '\0') {
			if (!strcmp(value, "pid"))
				ctx->pidonly = PROC_PIDONLY_ON;
			else
				return proc_invalf(fc, "proc: unsupported subset option - %s", value);
		}
		value = ptr;
	}
	return 0;
}

static int proc_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct proc_mount_ctx *ctx = (struct proc_mount_ctx *)fc->fs_private;
	struct fs_parse_result result;
	int opt = __fs_parse(&fc->log, proc_fs_parameters, param, &result);

	if (opt < 0)
		return opt;
	switch (opt) {
	case Opt_gid:
		ctx->gid = (int)result.uint_32;
		break;
	case Opt_hidepid:
		if (proc_parse_hidepid_param(fc, param))
			return -EINVAL;
		break;
	case Opt_subset:
		if (param->type != fs_value_is_string || proc_parse_subset_param(fc, param->string) < 0)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	ctx->mask |= 1U << opt;
	return 0;
}

static void proc_apply_options(struct proc_mount_info *fs_info, struct fs_context *fc,
			       struct user_namespace *user_ns)
{
	struct proc_mount_ctx *ctx = (struct proc_mount_ctx *)fc->fs_private;

	if (ctx->mask & (1U << Opt_gid))
		fs_info->pid_gid = make_kgid(user_ns, (gid_t)ctx->gid);
	if (ctx->mask & (1U << Opt_hidepid))
		fs_info->hide_pid = ctx->hidepid;
	if (ctx->mask & (1U << Opt_subset))
		fs_info->pidonly = ctx->pidonly;
}

static int proc_fill_super(struct super_block *s, struct fs_context *fc)
{
	struct proc_mount_ctx *ctx = (struct proc_mount_ctx *)fc->fs_private;
	struct proc_mount_info *fs_info;
	struct inode *root_inode;
	int ret;

	fs_info = (struct proc_mount_info *)kzalloc(sizeof(*fs_info), GFP_KERNEL);
	if (!fs_info)
		return -ENOMEM;
	fs_info->pid_ns = get_pid_ns(ctx->pid_ns);
	proc_apply_options(fs_info, fc, current_user_ns());
	s->s_fs_info = fs_info;

	s->s_iflags |= SB_I_USERNS_VISIBLE | SB_I_NOEXEC | SB_I_NODEV;
	s->s_flags |= SB_NODIRATIME;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = PROC_SUPER_MAGIC;
	s->s_op = &proc_super_ops;
	s->s_time_gran = 1;

	pde_get(&proc_root_entry);
	root_inode = proc_entry_inode(s, &proc_root_entry);
	if (!root_inode) {
		pr_err("proc_fill_super: get root inode failed\n");
		return -ENOMEM;
	}
	s->s_root = d_make_root(root_inode);
	if (!s->s_root) {
		pr_err("proc_fill_super: allocate dentry failed\n");
		return -ENOMEM;
	}
	ret = proc_setup_self(s);
	if (ret)
		return ret;
	return proc_setup_thread_self(s);
}

static int proc_reconfigure(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;

	sync_filesystem(sb);
	proc_apply_options(proc_sb_info(sb), fc, current_user_ns());
	return 0;
}

static int proc_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, proc_fill_super); }

static void proc_fs_context_free(struct fs_context *fc)
{
	struct proc_mount_ctx *ctx = (struct proc_mount_ctx *)fc->fs_private;

	put_pid_ns(ctx->pid_ns);
	kfree(ctx);
}

static const struct fs_context_operations proc_fs_context_ops = {
	.free = proc_fs_context_free,
	.parse_param = proc_parse_param,
	.get_tree = proc_get_tree,
	.reconfigure = proc_reconfigure,
};

static int proc_init_fs_context(struct fs_context *fc)
{
	struct proc_mount_ctx *ctx = (struct proc_mount_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);

	if (!ctx)
		return -ENOMEM;
	ctx->pid_ns = get_pid_ns(task_active_pid_ns(current));
	put_user_ns(fc->user_ns);
	fc->user_ns = get_user_ns(ctx->pid_ns->user_ns);
	fc->fs_private = ctx;
	fc->ops = &proc_fs_context_ops;
	return 0;
}

static void proc_kill_sb(struct super_block *sb)
{
	struct proc_mount_info *fs_info = proc_sb_info(sb);

	if (!fs_info) {
		kill_anon_super(sb);
		return;
	}
	dput(fs_info->proc_self);
	dput(fs_info->proc_thread_self);
	kill_anon_super(sb);
	put_pid_ns(fs_info->pid_ns);
	kfree(fs_info);
}

struct file_system_type proc_filesystem = {
	.name = "proc",
	.fs_flags = FS_USERNS_MOUNT | FS_DISALLOW_NOTIFY_PERM,
	.init_fs_context = proc_init_fs_context,
	.parameters = proc_fs_parameters,
	.kill_sb = proc_kill_sb,
};

/* ---- The root directory ---- */

static int proc_root_getattr(struct mnt_idmap *idmap, const struct path *path, struct vfs_kstat *stat,
			     u32 request_mask, unsigned int query_flags)
{
	generic_fillattr(&nop_mnt_idmap, request_mask, d_inode(path->dentry), stat);
	stat->nlink = proc_root_entry.nlink + (u32)process_count_sum();
	return 0;
}

// Processes answer first: a number is never a registered entry.
static struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct dentry *res = proc_root_pid_lookup(dentry, flags);

	if (!IS_ERR(res) || PTR_ERR(res) != -ENOENT)
		return res;
	return proc_dir_lookup(dir, dentry, flags);
}

// Registered entries below PROC_FIRST_PID_POS, then the links and the processes.
static int proc_root_readdir(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos < PROC_FIRST_PID_POS) {
		int done = proc_dir_list(file, ctx);

		if (done <= 0)
			return done;
		ctx->pos = PROC_FIRST_PID_POS;
	}
	return proc_root_pid_list(file, ctx);
}

const struct file_operations proc_root_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_root_readdir,
};

const struct inode_operations proc_root_inode_ops = {
	.lookup = proc_root_lookup,
	.getattr = proc_root_getattr,
};

struct proc_dir_entry proc_root_entry = {
	.pde_users = ATOMIC_INIT(0),
	.pde_refs = REFCOUNT_INIT(1),
	.pde_openers = LIST_HEAD_INIT(proc_root_entry.pde_openers),
	.pde_openers_lock = {},
	.pde_drain_done = nullptr,
	.proc_iops = &proc_root_inode_ops,
	.proc_dir_ops = &proc_root_file_ops,
	.proc_dops = nullptr,
	.seq_ops = nullptr,
	.pde_write_fn = nullptr,
	.data = nullptr,
	.state_size = 0,
	.low_ino = 1,
	.nlink = 2,
	.uid = GLOBAL_ROOT_UID,
	.gid = GLOBAL_ROOT_GID,
	.size = 0,
	.parent = &proc_root_entry,
	.subdir = RB_ROOT,
	.subdir_node = {},
	.name = const_cast<char *>("/proc"),
	.mode = S_IFDIR | S_IRUGO | S_IXUGO,
	.flags = PDE_PERMANENT,
	.namelen = 5,
};

void proc_root_init_boot(void)
{
	proc_caches_init();
	proc_pid_dirs_init();
	proc_self_init();
	proc_thread_self_init();
	proc_symlink("mounts", nullptr, "self/mounts");
	netproc_start();
	proc_mkdir("fs", nullptr);
	proc_mkdir("driver", nullptr);
	proc_create_mount_point("fs/nfsd");
	proc_tty_init();
	proc_mkdir("bus", nullptr);
	if (!sysctl_proc_start())
		sysctl_register_base_tables();
	register_filesystem(&proc_filesystem);
}
