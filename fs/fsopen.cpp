// The mount-context system calls: fsopen makes a context for a new
// instance of a type, fspick one to reconfigure the instance at the root
// of a mount, and fsconfig feeds either one parameter or one command at a
// time. The context lives behind a "[fscontext]" descriptor, whose reads
// return the context's messages one by one.
#include <zelvo/fs_context.h>
#include <zelvo/fs_parser.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/fdtable.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/capability.h>
#include <zelvo/sched.h>
#include <zelvo/syscalls.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/kernel.h>
#include <zelvo/pfn.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include <uapi/mount.h>
#include <arch/ptrace.h>
#include "internal.h"
#include <zelvo/dcache.h>
#include <zelvo/namei.h>

// Keys and string values come in up to this size.
#define FSCONFIG_TEXT_MAX 256
// The largest blob of FSCONFIG_SET_BINARY.
#define FSCONFIG_BLOB_MAX (1024 * 1024)

// Takes the oldest message out of the log ring under the mutex and copies it out after unlocking.
// One read returns one whole message without its terminating NUL, or -ENODATA when the ring is
// empty.
static ssize_t fscontext_read(struct file *file, char __user *_buf, size_t len, loff_t *pos)
{
	(void)pos;
	auto *fc = (struct fs_context *)file->private_data;
	struct fc_log *log = fc->log.log;
	constexpr unsigned int logsize = ARRAY_SIZE(log->buffer);
	unsigned int index;
	bool need_free;
	ssize_t ret;
	size_t n;
	char *p;

	ret = mutex_lock_interruptible(&fc->uapi_mutex);
	if (ret < 0)
		return ret;
	// tail runs freely and is masked only to form the slot index, so equality with head means an
	// empty ring.
	if (log->head == log->tail) {
		mutex_unlock(&fc->uapi_mutex);
		return -ENODATA;
	}
	// The mask works only if the buffer's size is a power of two; with 8 slots, a tail of 10 picks
	// slot 2.
	index = log->tail & (logsize - 1);
	p = log->buffer[index];
	// The bit says whether the string has to be freed after use. It is saved before it is cleared
	// with the slot, because the slot may be filled again once the mutex is dropped.
	need_free = log->need_free & (1U << index);
	log->buffer[index] = nullptr;
	log->need_free &= (u8)~(1U << index);
	log->tail++;
	mutex_unlock(&fc->uapi_mutex);

	// A message longer than the buffer is lost, as the caller was told.
	n = strlen(p);
	if (n > len)
		ret = -EMSGSIZE;
	else if (copy_to_user(_buf, p, n))
		ret = -EFAULT;
	else
		ret = (ssize_t)n;
	// The message has already left the ring, so it is freed here even when the copy failed.
	if (need_free)
		kfree(p);
	return ret;
}

// Drops the file's reference on the context when the last user of the descriptor is gone.
static int fscontext_release(struct inode *inode, struct file *file)
{
	(void)inode;
	auto *fc = (struct fs_context *)file->private_data;

	if (fc) {
		file->private_data = nullptr;
		put_fs_context(fc);
	}
	return 0;
}

// The address of this table also marks a context's descriptor: is_fscontext_file and ksys_fsconfig
// recognise one by comparing f_op with it.
static const struct file_operations fscontext_fops = {
	.read = fscontext_read,
	.release = fscontext_release,
};

bool is_fscontext_file(const struct file *file) { return file->f_op == &fscontext_fops; }

// The descriptor takes the context over; on failure the context is put.
static int fscontext_create_fd(struct fs_context *fc, unsigned int o_flags)
{
	int fd = anon_inode_getfd("[fscontext]", &fscontext_fops, fc, (int)(O_RDWR | o_flags));

	if (fd < 0)
		put_fs_context(fc);
	return fd;
}

// The zeroed log starts with head equal to tail, so it is empty, and with one reference, the
// context's. On failure the callers put the context.
static int fscontext_alloc_log(struct fs_context *fc)
{
	fc->log.log = (struct fc_log *)kzalloc(sizeof(struct fc_log), GFP_KERNEL);
	if (!fc->log.log)
		return -ENOMEM;
	refcount_set(&fc->log.log->usage, 1);
	fc->log.log->owner = fc->fs_type->owner;
	return 0;
}

// The administrator of the caller's mount namespace drives contexts.
static bool may_use_fscontext(void) { return ns_capable(current->nsproxy->mnt_ns->user_ns, CAP_SYS_ADMIN); }

// Resolves the type name, builds a context and hands it to a new descriptor. The phase set here is
// what lets fsconfig accept parameters and then the create command.
long ksys_fsopen(const char __user *_fs_name, unsigned int flags)
{
	struct file_system_type *fs_type;
	struct fs_context *fc;
	char *fs_name;
	int ret;

	if (!may_use_fscontext())
		return -EPERM;
	if (flags & ~FSOPEN_CLOEXEC)
		return -EINVAL;
	fs_name = strndup_user(_fs_name, PAGE_SIZE);
	if (IS_ERR(fs_name))
		return PTR_ERR(fs_name);
	fs_type = get_fs_type(fs_name);
	kfree(fs_name);
	if (!fs_type)
		return -ENODEV;
	fc = fs_context_for_mount(fs_type, 0);
	// The reference from get_fs_type ends here, whether or not a context was made.
	put_filesystem(fs_type);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	fc->phase = FS_CONTEXT_CREATE_PARAMS;
	ret = fscontext_alloc_log(fc);
	if (ret < 0) {
		put_fs_context(fc);
		return ret;
	}
	// From here the context belongs to the helper, which puts it itself if no descriptor can be
	// had.
	return fscontext_create_fd(fc, (flags & FSOPEN_CLOEXEC) ? O_CLOEXEC : 0);
}

// Follows links and triggers automounts unless a flag turns that off, then makes a context for the
// instance found. The path is needed only until the context exists, and each exit after the lookup
// puts it once.
long ksys_fspick(int dfd, const char __user *path, unsigned int flags)
{
	struct fs_context *fc;
	struct path target;
	unsigned int lookup_flags;
	int ret;

	if (!may_use_fscontext())
		return -EPERM;
	if (flags & ~(FSPICK_CLOEXEC | FSPICK_SYMLINK_NOFOLLOW | FSPICK_NO_AUTOMOUNT | FSPICK_EMPTY_PATH))
		return -EINVAL;
	lookup_flags = WALK_FOLLOW | WALK_AUTOMOUNT;
	if (flags & FSPICK_SYMLINK_NOFOLLOW)
		lookup_flags &= ~WALK_FOLLOW;
	if (flags & FSPICK_NO_AUTOMOUNT)
		lookup_flags &= ~WALK_AUTOMOUNT;
	if (flags & FSPICK_EMPTY_PATH)
		lookup_flags |= WALK_EMPTY;
	ret = user_path_at_empty(dfd, path, lookup_flags, &target, nullptr);
	if (ret < 0)
		return ret;

	ret = -EINVAL;
	// The dentry found must be the root of its mount, so a directory further down gives -EINVAL.
	if (target.mnt->mnt_root != target.dentry)
		goto err_path;
	fc = fs_context_for_reconfigure(target.dentry, 0, 0);
	if (IS_ERR(fc)) {
		ret = (int)PTR_ERR(fc);
		goto err_path;
	}
	fc->phase = FS_CONTEXT_RECONF_PARAMS;
	ret = fscontext_alloc_log(fc);
	if (ret < 0) {
		put_fs_context(fc);
		goto err_path;
	}
	path_put(&target);
	return fscontext_create_fd(fc, (flags & FSPICK_CLOEXEC) ? O_CLOEXEC : 0);

err_path:
	path_put(&target);
	return ret;
}

// Moves the phase from CREATE_PARAMS through CREATING to AWAITING_MOUNT, or to FAILED when
// vfs_get_tree fails. The refusals before that leave the phase alone, so the context can still be
// used.
static int vfs_cmd_create(struct fs_context *fc, bool exclusive)
{
	struct super_block *sb;
	int ret;

	if (fc->phase != FS_CONTEXT_CREATE_PARAMS)
		return -EBUSY;
	if (!mount_capable(fc))
		return -EPERM;
	// A legacy mount entry cannot promise a new instance.
	if (exclusive && fc->ops == &legacy_fs_context_ops)
		return -EOPNOTSUPP;
	fc->phase = FS_CONTEXT_CREATING;
	fc->exclusive = exclusive;
	ret = vfs_get_tree(fc);
	if (ret) {
		fc->phase = FS_CONTEXT_FAILED;
		return ret;
	}
	sb = fc->root->d_sb;
	// vfs_get_tree succeeds with s_umount held for writing, and nothing later on this path would
	// release it.
	up_write(&sb->s_umount);
	fc->phase = FS_CONTEXT_AWAITING_MOUNT;
	return 0;
}

// Unlike in vfs_cmd_create, a missing capability also moves the phase to FAILED, which neither the
// commands nor the parameter branch accept.
static int vfs_cmd_reconfigure(struct fs_context *fc)
{
	struct super_block *sb;
	int ret;

	if (fc->phase != FS_CONTEXT_RECONF_PARAMS)
		return -EBUSY;
	fc->phase = FS_CONTEXT_RECONFIGURING;
	sb = fc->root->d_sb;
	// The right is tested in the instance's own user namespace, while may_use_fscontext tests the
	// one of the caller's mount namespace.
	if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
		fc->phase = FS_CONTEXT_FAILED;
		return -EPERM;
	}
	down_write(&sb->s_umount);
	ret = reconfigure_super(fc);
	up_write(&sb->s_umount);
	if (ret) {
		fc->phase = FS_CONTEXT_FAILED;
		return ret;
	}
	vfs_clean_context(fc);
	return 0;
}

// Runs with uapi_mutex held, so that no other fsconfig call comes between a phase test and the
// change that follows it.
static int vfs_fsconfig_locked(struct fs_context *fc, unsigned int cmd, struct fs_parameter *param)
{
	int ret = finish_clean_context(fc);

	if (ret)
		return ret;
	switch (cmd) {
	case FSCONFIG_CMD_CREATE:
		return vfs_cmd_create(fc, false);
	case FSCONFIG_CMD_CREATE_EXCL:
		return vfs_cmd_create(fc, true);
	case FSCONFIG_CMD_RECONFIGURE:
		return vfs_cmd_reconfigure(fc);
	default:
		// Values are accepted in the two collecting phases only; a context that awaits its mount
		// gives -EBUSY.
		if (fc->phase != FS_CONTEXT_CREATE_PARAMS && fc->phase != FS_CONTEXT_RECONF_PARAMS)
			return -EBUSY;
		return vfs_parse_fs_param(fc, param);
	}
}

// Checks which arguments the command may carry, finds the context, copies key and value into
// kernel memory and only then takes the mutex, so user memory is not read with it held.
long ksys_fsconfig(int fd, unsigned int cmd, const char __user *_key, const void __user *_value, int aux)
{
	struct fs_parameter param = {};
	struct fs_context *fc;
	struct file *f;
	int lookup_flags = 0;
	long ret;

	if (fd < 0)
		return -EINVAL;
	switch (cmd) {
	case FSCONFIG_SET_FLAG:
		if (!_key || _value || aux)
			return -EINVAL;
		break;
	case FSCONFIG_SET_STRING:
		if (!_key || !_value || aux)
			return -EINVAL;
		break;
	case FSCONFIG_SET_BINARY:
		// For a blob, aux is the length, from 1 byte to 1 MiB.
		if (!_key || !_value || aux <= 0 || aux > FSCONFIG_BLOB_MAX)
			return -EINVAL;
		break;
	case FSCONFIG_SET_PATH:
	case FSCONFIG_SET_PATH_EMPTY:
		// Here aux is a directory descriptor, and AT_FDCWD is the one negative value let through.
		if (!_key || !_value || (aux != AT_FDCWD && aux < 0))
			return -EINVAL;
		break;
	case FSCONFIG_SET_FD:
		if (!_key || _value || aux < 0)
			return -EINVAL;
		break;
	case FSCONFIG_CMD_CREATE:
	case FSCONFIG_CMD_CREATE_EXCL:
	case FSCONFIG_CMD_RECONFIGURE:
		if (_key || _value || aux)
			return -EINVAL;
		break;
	default:
		return -EOPNOTSUPP;
	}

	f = fget((unsigned int)fd);
	if (!f)
		return -EBADF;
	ret = -EINVAL;
	if (f->f_op != &fscontext_fops)
		goto out_f;
	fc = (struct fs_context *)f->private_data;
	// A legacy context takes only flags and strings. The other kinds are refused before anything
	// is copied, so only the file reference has to be dropped.
	if (fc->ops == &legacy_fs_context_ops) {
		switch (cmd) {
		case FSCONFIG_SET_BINARY:
		case FSCONFIG_SET_PATH:
		case FSCONFIG_SET_PATH_EMPTY:
		case FSCONFIG_SET_FD:
			ret = -EOPNOTSUPP;
			goto out_f;
		}
	}

	if (_key) {
		char *key = strndup_user(_key, FSCONFIG_TEXT_MAX);
		if (IS_ERR(key)) {
			ret = PTR_ERR(key);
			goto out_f;
		}
		param.key = key;
	}

	switch (cmd) {
	case FSCONFIG_SET_FLAG:
		param.type = fs_value_is_flag;
		break;
	case FSCONFIG_SET_STRING:
		param.type = fs_value_is_string;
		param.string = strndup_user((const char __user *)_value, FSCONFIG_TEXT_MAX);
		if (IS_ERR(param.string)) {
			ret = PTR_ERR(param.string);
			param.string = nullptr;
			goto out_key;
		}
		param.size = strlen(param.string);
		break;
	case FSCONFIG_SET_BINARY:
		param.type = fs_value_is_blob;
		param.size = (size_t)aux;
		// The copy has a terminating NUL after its aux bytes, which size does not count.
		param.blob = memdup_user_nul(_value, (size_t)aux);
		if (IS_ERR(param.blob)) {
			ret = PTR_ERR(param.blob);
			param.blob = nullptr;
			goto out_key;
		}
		break;
	case FSCONFIG_SET_PATH_EMPTY:
		lookup_flags = WALK_EMPTY;
		fallthrough;
	case FSCONFIG_SET_PATH:
		param.type = fs_value_is_filename;
		param.name = getname_with_flags((const char __user *)_value, lookup_flags, nullptr);
		if (IS_ERR(param.name)) {
			ret = PTR_ERR(param.name);
			param.name = nullptr;
			goto out_key;
		}
		param.dirfd = aux;
		param.size = strlen(param.name->name);
		break;
	case FSCONFIG_SET_FD:
		param.type = fs_value_is_file;
		// Set beforehand because fget reports a bad descriptor by null and not by a code.
		ret = -EBADF;
		param.file = fget((unsigned int)aux);
		if (!param.file)
			goto out_key;
		param.dirfd = aux;
		break;
	default:
		break;
	}

	ret = mutex_lock_interruptible(&fc->uapi_mutex);
	// An interrupted wait skips the command but still passes through the release of the value
	// below.
	if (ret == 0) {
		ret = vfs_fsconfig_locked(fc, cmd, &param);
		mutex_unlock(&fc->uapi_mutex);
	}

	// The value, unless the context took it (a source string).
	switch (param.type) {
	// One kfree serves both kinds, which relies on string and blob sharing storage. Whoever keeps
	// the string must leave null behind, which kfree ignores.
	case fs_value_is_string:
	case fs_value_is_blob:
		kfree(param.string);
		break;
	case fs_value_is_filename:
		putname(param.name);
		break;
	case fs_value_is_file:
		fput(param.file);
		break;
	default:
		break;
	}
out_key:
	kfree(param.key);
out_f:
	fput(f);
	return ret;
}

// The arguments start at gpr[3]; the casts cut each full register down to its argument's type.
long sys_fsopen(struct pt_regs *regs)
{
	return ksys_fsopen((const char __user *)regs->gpr[3], (unsigned int)regs->gpr[4]);
}

long sys_fsconfig(struct pt_regs *regs)
{
	return ksys_fsconfig((int)regs->gpr[3], (unsigned int)regs->gpr[4], (const char __user *)regs->gpr[5],
			     (const void __user *)regs->gpr[6], (int)regs->gpr[7]);
}

long sys_fspick(struct pt_regs *regs)
{
	return ksys_fspick((int)regs->gpr[3], (const char __user *)regs->gpr[4], (unsigned int)regs->gpr[5]);
}
