// The debugging file system: kernel code creates directories, files, links
// and automount points here; user space mounts it (on /sys/kernel/debug) to
// read them. One internal mount, pinned once per entry, keeps the tree alive
// whether or not user space has it mounted.
#include "internal.h"
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>
#include <zelvo/mount.h>
#include <zelvo/fsnotify.h>
#include <zelvo/kobject.h>
#include <zelvo/sysfs.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/parser.h>
#include <zelvo/printk.h>
#include <zelvo/cred.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/bug.h>

// With no mode= option the root directory gets this mode, so only its owner can enter the tree
// from user space.
#define DEBUGFS_MAGIC 0x64626720
#define DEBUGFS_DEFAULT_MODE 0700

// Null until the first successful pin; simple_pin_fs and simple_release_fs keep it in step with
// the count below. Code that reads it must hold a pin or test for null, as debugfs_lookup does.
static struct vfsmount *debugfs_mount;
// One pin is held for each created entry. Creating two files leaves it at 2, and removing both
// brings it back to 0, when the internal mount is let go.
static int debugfs_mount_count;
// Set once by debugfs_fs_setup after registration succeeds; until then every creation call that
// passes the permit check returns -ENOENT and lookups return null.
static bool debugfs_fs_registered;
unsigned int debugfs_permits = DBGFS_PERMIT_API | DBGFS_PERMIT_MOUNT;

// The "debugfs=" switch: anything but the three words leaves the default.
int debugfs_switch_setup(char *str)
{
	if (str && !strcmp(str, "on"))
		debugfs_permits = DBGFS_PERMIT_API | DBGFS_PERMIT_MOUNT;
	else if (str && !strcmp(str, "no-mount"))
		debugfs_permits = DBGFS_PERMIT_API;
	else if (str && !strcmp(str, "off"))
		debugfs_permits = 0;
	return 0;
}
boot_switch(debugfs, debugfs_switch_setup);

bool debugfs_initialized(void) { return debugfs_fs_registered; }

/* ---- mount options -------------------------------------------------------- */

enum {
	// Bits for the given field, recording which options the last parsed string named, so that a
	// remount can tell an absent uid= from uid=0.
	Opt_uid_given = 1 << 0,
	Opt_gid_given = 1 << 1,
	Opt_mode_given = 1 << 2,
};

// Lives in s_fs_info for the life of the super block. It is allocated zeroed, so uid and gid are
// global root unless an option sets them.
struct debugfs_mnt_options {
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	unsigned int given;
};

enum { Opt_uid, Opt_gid, Opt_mode, Opt_err };

static const match_table_t debugfs_tokens = {
	{Opt_uid, "uid=%u"},
	{Opt_gid, "gid=%u"},
	{Opt_mode, "mode=%o"},
	{Opt_err, nullptr},
};

// Splits the string in place at each comma, so the caller's buffer is modified. Both given and
// mode are reset first, while uid and gid keep their earlier values unless named. A null string is
// valid and means no options.
static int debugfs_parse_mount_options(char *data, struct debugfs_mnt_options *opts)
{
	substring_t args[MAX_OPT_ARGS];
	char *p;
	int option;

	opts->given = 0;
	opts->mode = DEBUGFS_DEFAULT_MODE;
	for (char *next = data; next;) {
		p = next;
		next = strchr(p, ',');
		if (next)
			*next++ = '\0';
		// An empty piece, as between the commas of "uid=5,,gid=6", is skipped and the gid is still
		// read.
		if (!*p)
			continue;
		switch (match_token(p, debugfs_tokens, args)) {
		case Opt_uid: {
			kuid_t uid;

			if (match_int(&args[0], &option))
				return -EINVAL;
			// The number is read in the caller's user namespace; one with no mapping there is
			// refused rather than stored as an invalid owner. Groups are handled the same way.
			uid = make_kuid(current_user_ns(), (uid_t)option);
			if (!uid_valid(uid))
				return -EINVAL;
			opts->uid = uid;
			opts->given |= Opt_uid_given;
			break;
		}
		case Opt_gid: {
			kgid_t gid;

			if (match_int(&args[0], &option))
				return -EINVAL;
			gid = make_kgid(current_user_ns(), (gid_t)option);
			if (!gid_valid(gid))
				return -EINVAL;
			opts->gid = gid;
			opts->given |= Opt_gid_given;
			break;
		}
		case Opt_mode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			// Only permission, set-id and sticky bits survive the mask, so an option cannot change
			// the file type: mode=100755 is stored as 0755.
			opts->mode = (umode_t)(option & S_IALLUGO);
			opts->given |= Opt_mode_given;
			break;
		default:
			// Other options belong to the generic mount code or nobody.
			break;
		}
	}
	return 0;
}

// Copies the parsed options onto the root inode; entries below it keep their own owner and mode.
// The type bits are preserved: a directory at 040755 given mode 0700 becomes 040700.
static void debugfs_apply_options(struct super_block *sb, bool remount)
{
	auto *opts = (struct debugfs_mnt_options *)sb->s_fs_info;
	struct inode *inode = d_inode(sb->s_root);

	// A remount changes only what it names; a new super block takes all.
	if (!remount || (opts->given & Opt_mode_given))
		inode->i_mode = (umode_t)((inode->i_mode & ~S_IALLUGO) | opts->mode);
	if (!remount || (opts->given & Opt_uid_given))
		inode->i_owner_uid = opts->uid;
	if (!remount || (opts->given & Opt_gid_given))
		inode->i_owner_gid = opts->gid;
}

static int debugfs_remount_fs(struct super_block *sb, int *flags, char *data)
{
	int err;

	sync_filesystem(sb);
	// The options are parsed straight into the live structure, and the root inode is touched only
	// when the whole string was accepted.
	err = debugfs_parse_mount_options(data, (struct debugfs_mnt_options *)sb->s_fs_info);
	if (err)
		return err;
	debugfs_apply_options(sb, true);
	return 0;
}

static int debugfs_show_mount_options(struct seq_file *m, struct dentry *root)
{
	auto *opts = (struct debugfs_mnt_options *)root->d_sb->s_fs_info;

	// Values equal to the defaults are left out, so a plain mount shows no extra options. Ids are
	// translated for the reader's namespace, and an unmapped one appears as the overflow id.
	if (!uid_eq(opts->uid, GLOBAL_ROOT_UID))
		seq_printf(m, ",uid=%u", from_kuid_munged(current_user_ns(), opts->uid));
	if (!gid_eq(opts->gid, GLOBAL_ROOT_GID))
		seq_printf(m, ",gid=%u", from_kgid_munged(current_user_ns(), opts->gid));
	if (opts->mode != DEBUGFS_DEFAULT_MODE)
		seq_printf(m, ",mode=%o", opts->mode);
	return 0;
}

// A symlink inode owns the copy of its target made in debugfs_create_symlink. It is freed here, in
// the RCU-delayed step, because a lockless path walk may still be reading the string when the
// inode is evicted.
static void debugfs_inode_free(struct inode *inode)
{
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_special.i_link);
	free_inode_nonrcu(inode);
}

static const struct super_operations debugfs_super_operations = {
	.free_inode = debugfs_inode_free,
	.statfs = simple_statfs,
	.remount_fs = debugfs_remount_fs,
	.show_options = debugfs_show_mount_options,
};

// A guard stays until the dentry goes; an untouched file has none.
static void debugfs_dentry_release(struct dentry *dentry)
{
	// d_fsdata holds either a tagged pointer to the creator's file operations, which debugfs does
	// not own, or an allocated guard. Only the second may be freed; directories have null here,
	// which kfree accepts.
	if ((unsigned long)dentry->d_fsdata & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT)
		return;
	kfree(dentry->d_fsdata);
}

// Reached only for entries made by debugfs_create_automount, whose d_fsdata is an untagged guard
// carrying the callback. The data given at creation is passed as its second argument.
static struct vfsmount *debugfs_automount_enter(struct path *path)
{
	auto *fsd = (struct debugfs_file_guard *)path->dentry->d_fsdata;

	return fsd->automount(path, d_inode(path->dentry)->i_fs_private);
}

// Unused dentries are discarded at once rather than cached. Live entries stay because each holds a
// reference of its own from creation until removal.
static const struct dentry_operations debugfs_dops = {
	.d_delete = always_delete_dentry,
	.d_release = debugfs_dentry_release,
	.d_automount = debugfs_automount_enter,
};

static int debugfs_fill_super(struct super_block *sb, void *data, int silent)
{
	static const struct tree_descr debug_files[] = {{""}};
	struct debugfs_mnt_options *opts;
	int err;

	opts = (struct debugfs_mnt_options *)kzalloc(sizeof(*opts), GFP_KERNEL);
	if (!opts)
		return -ENOMEM;
	sb->s_fs_info = opts;
	err = debugfs_parse_mount_options((char *)data, opts);
	if (err)
		goto fail;
	err = simple_fill_super(sb, DEBUGFS_MAGIC, debug_files);
	if (err)
		goto fail;
	// These assignments must follow simple_fill_super, which installs super operations of its own
	// that would otherwise replace ours.
	sb->s_op = &debugfs_super_operations;
	sb->s_d_op = &debugfs_dops;
	debugfs_apply_options(sb, false);
	return 0;
fail:
	kfree(opts);
	// The kill_sb callback still runs for a super block that failed to fill. Clearing the pointer
	// makes its kfree a no-op instead of a second free.
	sb->s_fs_info = nullptr;
	return err;
}

static struct dentry *debugfs_mount_fs(struct file_system_type *fs_type, int flags, const char *dev_name,
				       void *data)
{
	if (!(debugfs_permits & DBGFS_PERMIT_API))
		return (struct dentry *)ERR_PTR(-EPERM);
	// All mounts share one super block, so user space sees the same tree that the internal mount
	// pins.
	return mount_single(fs_type, flags, data, debugfs_fill_super);
}

static void debugfs_kill_sb(struct super_block *sb)
{
	// Fetched before the teardown, since the super block may be gone when kill_litter_super
	// returns. The options are freed last, once no inode or dentry can need them.
	void *opts = sb->s_fs_info;

	kill_litter_super(sb);
	kfree(opts);
}

static struct file_system_type debug_fs_type = {
	.name = "debugfs",
	.mount = debugfs_mount_fs,
	.kill_sb = debugfs_kill_sb,
};

/* ---- creation ------------------------------------------------------------- */

// Owner, mode and times; debugfs files have no size to change.
static int debugfs_inode_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *ia)
{
	int error = setattr_prepare(idmap, dentry, ia);

	if (error)
		return error;
	setattr_copy(idmap, d_inode(dentry), ia);
	return 0;
}

static const struct inode_operations debugfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.setattr = debugfs_inode_setattr,
};

static const struct inode_operations debugfs_file_inode_operations = {
	.setattr = debugfs_inode_setattr,
};

static const struct inode_operations debugfs_symlink_inode_operations = {
	.get_link = simple_get_link,
	.setattr = debugfs_inode_setattr,
};


// Supplies only a number and equal timestamps. The caller sets the mode and the operations before
// attaching the inode to a dentry.
static struct inode *debugfs_get_inode(struct super_block *sb)
{
	struct inode *inode = new_inode(sb);

	if (inode) {
		inode->i_number = get_next_ino();
		inode->i_atime_ts = inode->i_mtime_ts = inode->i_ctime_ts = current_time(inode);
	}
	return inode;
}

// Pins the internal mount and locks the parent: the new, negative dentry,
// or an error with nothing held.
static struct dentry *debugfs_start_creating(const char *name, struct dentry *parent)
{
	struct dentry *dentry;
	int error;

	if (!(debugfs_permits & DBGFS_PERMIT_API))
		return (struct dentry *)ERR_PTR(-EPERM);
	if (!debugfs_initialized())
		return (struct dentry *)ERR_PTR(-ENOENT);
	// An error parent is handed straight back, so a caller may create a directory and then files
	// in it without testing the first result; the original error carries through.
	if (IS_ERR(parent))
		return parent;

	// The pin has to come before the default parent is chosen, because debugfs_mount may still be
	// null until it succeeds. On success the pin stays with the new entry until removal.
	error = simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count);
	if (error) {
		pr_err("debugfs: Unable to pin filesystem for file '%s'\n", name);
		return (struct dentry *)ERR_PTR(error);
	}
	if (!parent)
		parent = debugfs_mount->mnt_root;

	// Held on success until debugfs_end_creating or debugfs_failed_creating, so no one else can
	// add the same name between the lookup and the attachment of the inode.
	inode_lock(d_inode(parent));
	// The parent may have been removed while we waited for its lock; nothing may be added to a
	// dead directory.
	if (unlikely(d_inode(parent)->i_attr_flags & IFL_DEAD))
		dentry = (struct dentry *)ERR_PTR(-ENOENT);
	else
		dentry = lookup_one_len(name, parent, (int)strlen(name));
	if (!IS_ERR(dentry) && d_really_is_positive(dentry)) {
		if (d_is_dir(dentry))
			pr_err("debugfs: Directory '%s' with parent '%s' already present!\n", name,
			       parent->d_name.name);
		else
			pr_err("debugfs: File '%s' in directory '%s' already present!\n", name, parent->d_name.name);
		dput(dentry);
		dentry = (struct dentry *)ERR_PTR(-EEXIST);
	}
	// Every failure after the pin ends here, including the duplicate name, so lock and pin are
	// both given back before the error is returned.
	if (IS_ERR(dentry)) {
		inode_unlock(d_inode(parent));
		simple_release_fs(&debugfs_mount, &debugfs_mount_count);
	}
	return dentry;
}

// Undoes debugfs_start_creating. The lock goes first because the parent is reached through the
// dentry, which may vanish with dput. The result is always -ENOMEM, so callers failing for another
// reason return their own code.
static struct dentry *debugfs_failed_creating(struct dentry *dentry)
{
	inode_unlock(d_inode(dentry->d_parent));
	dput(dentry);
	simple_release_fs(&debugfs_mount, &debugfs_mount_count);
	return (struct dentry *)ERR_PTR(-ENOMEM);
}

// The lookup's reference stays as the entry's own; removal drops it.
static struct dentry *debugfs_end_creating(struct dentry *dentry)
{
	inode_unlock(d_inode(dentry->d_parent));
	return dentry;
}

// Common path for regular files. The proxy table goes on the inode, where open finds it, while the
// creator's own table is kept in d_fsdata for the proxies to look up.
static struct dentry *debugfs_create_file_with(const char *name, umode_t mode, struct dentry *parent, void *data,
					       const struct file_operations *proxy_fops,
					       const struct file_operations *real_fops)
{
	struct dentry *dentry;
	struct inode *inode;

	// Callers may pass permissions alone: 0444 becomes 0100444. Any other file type is a
	// programming error and stops at the BUG_ON.
	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	BUG_ON(!S_ISREG(mode));
	dentry = debugfs_start_creating(name, parent);
	if (IS_ERR(dentry))
		return dentry;
	if (!(debugfs_permits & DBGFS_PERMIT_API)) {
		debugfs_failed_creating(dentry);
		return (struct dentry *)ERR_PTR(-EPERM);
	}
	inode = debugfs_get_inode(dentry->d_sb);
	if (unlikely(!inode)) {
		pr_err("debugfs: out of free dentries, can not create file '%s'\n", name);
		return debugfs_failed_creating(dentry);
	}
	inode->i_mode = mode;
	inode->i_op = &debugfs_file_inode_operations;
	inode->i_fs_private = data;
	inode->i_fops = proxy_fops;
	// The tag bit marks this as a plain operations pointer, not a guard; debugfs_dentry_release
	// and debugfs_drain_users both test it. It must be set before d_instantiate, which makes the
	// file visible to lookups.
	dentry->d_fsdata = (void *)((unsigned long)(real_fops ?: &debugfs_noop_fops) | DEBUGFS_FSDATA_IS_REAL_FOPS_BIT);
	d_instantiate(dentry, inode);
	fsnotify_create(d_inode(dentry->d_parent), dentry);
	return debugfs_end_creating(dentry);
}

struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				   const struct file_operations *fops)
{
	return debugfs_create_file_with(name, mode, parent, data, fops ? &debugfs_full_proxy_fops : &debugfs_noop_fops,
					fops);
}

// Differs from debugfs_create_file only in the proxy table chosen. With null operations both fall
// back to the no-op table.
struct dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, struct dentry *parent, void *data,
					  const struct file_operations *fops)
{
	return debugfs_create_file_with(name, mode, parent, data, fops ? &debugfs_open_proxy_fops : &debugfs_noop_fops,
					fops);
}

struct dentry *debugfs_create_file_size(const char *name, umode_t mode, struct dentry *parent, void *data,
					const struct file_operations *fops, loff_t file_size)
{
	struct dentry *de = debugfs_create_file(name, mode, parent, data, fops);

	// The size is stored after the file has become visible, so a very early reader may still see
	// zero.
	if (!IS_ERR(de))
		d_inode(de)->i_size = file_size;
	return de;
}

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
	struct dentry *dentry = debugfs_start_creating(name, parent);
	struct inode *inode;

	if (IS_ERR(dentry))
		return dentry;
	if (!(debugfs_permits & DBGFS_PERMIT_API)) {
		debugfs_failed_creating(dentry);
		return (struct dentry *)ERR_PTR(-EPERM);
	}
	inode = debugfs_get_inode(dentry->d_sb);
	if (unlikely(!inode)) {
		pr_err("debugfs: out of free dentries, can not create directory '%s'\n", name);
		return debugfs_failed_creating(dentry);
	}
	inode->i_mode = S_IFDIR | 0755;
	inode->i_op = &debugfs_dir_inode_operations;
	inode->i_fops = &simple_dir_operations;
	inc_nlink(inode); // "." as well as the name
	d_instantiate(dentry, inode);
	// The child's ".." counts as a link to the parent, so a directory with three subdirectories
	// has 2 + 3 = 5 links.
	inc_nlink(d_inode(dentry->d_parent));
	fsnotify_mkdir(d_inode(dentry->d_parent), dentry);
	return debugfs_end_creating(dentry);
}

// Makes an empty directory on which the callback supplies a mount when a path walk enters it. The
// guard structure is used here only to carry that callback.
struct dentry *debugfs_create_automount(const char *name, struct dentry *parent, debugfs_automount_t f,
					void *data)
{
	struct dentry *dentry = debugfs_start_creating(name, parent);
	struct debugfs_file_guard *fsd;
	struct inode *inode;

	if (IS_ERR(dentry))
		return dentry;
	fsd = (struct debugfs_file_guard *)kzalloc(sizeof(*fsd), GFP_KERNEL);
	if (!fsd) {
		debugfs_failed_creating(dentry);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	fsd->automount = f;
	if (!(debugfs_permits & DBGFS_PERMIT_API)) {
		debugfs_failed_creating(dentry);
		kfree(fsd);
		return (struct dentry *)ERR_PTR(-EPERM);
	}
	inode = debugfs_get_inode(dentry->d_sb);
	if (unlikely(!inode)) {
		pr_err("debugfs: out of free dentries, can not create automount '%s'\n", name);
		kfree(fsd);
		return debugfs_failed_creating(dentry);
	}
	make_empty_dir_inode(inode);
	inode->i_attr_flags |= IFL_AUTOMOUNT;
	inode->i_fs_private = data;
	// From here the dentry owns the guard, and debugfs_dentry_release frees it. Until this point
	// each error path must free it itself.
	dentry->d_fsdata = fsd;
	d_instantiate(dentry, inode);
	inc_nlink(d_inode(dentry->d_parent));
	fsnotify_mkdir(d_inode(dentry->d_parent), dentry);
	return debugfs_end_creating(dentry);
}

struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *target)
{
	struct dentry *dentry;
	struct inode *inode;
	// The target is copied before any lock or pin is taken, so the caller's string need not
	// outlive the call. The inode owns the copy once i_link is set; earlier failures free it here.
	char *link = kstrdup(target, GFP_KERNEL);

	if (!link)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	dentry = debugfs_start_creating(name, parent);
	if (IS_ERR(dentry)) {
		kfree(link);
		return dentry;
	}
	inode = debugfs_get_inode(dentry->d_sb);
	if (unlikely(!inode)) {
		pr_err("debugfs: out of free dentries, can not create symlink '%s'\n", name);
		kfree(link);
		return debugfs_failed_creating(dentry);
	}
	inode->i_mode = S_IFLNK | S_IRWXUGO;
	inode->i_op = &debugfs_symlink_inode_operations;
	inode->i_special.i_link = link;
	d_instantiate(dentry, inode);
	return debugfs_end_creating(dentry);
}

// Returns the entry with a reference that the caller must drop with dput. Every failure, from a
// missing name to an error parent, is reported as null, never as an error pointer.
struct dentry *debugfs_lookup(const char *name, struct dentry *parent)
{
	struct dentry *dentry;

	if (!debugfs_initialized() || IS_ERR_OR_NULL(name) || IS_ERR(parent))
		return nullptr;
	// A null parent means the root. With no internal mount pinned there is no root to search, and
	// the answer is null.
	if (!parent)
		parent = debugfs_mount ? debugfs_mount->mnt_root : nullptr;
	if (!parent)
		return nullptr;
	dentry = lookup_one_positive_unlocked(&nop_mnt_idmap, name, parent, (int)strlen(name));
	if (IS_ERR(dentry))
		return nullptr;
	return dentry;
}

/* ---- removal -------------------------------------------------------------- */

// Waits until no caller is inside an operation of the file. A file that
// never got a guard has had no such caller.
static void debugfs_drain_users(struct dentry *dentry)
{
	auto *fsd = (struct debugfs_file_guard *)dentry->d_fsdata;

	if ((unsigned long)fsd & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT)
		return;
	if (!refcount_dec_and_test(&fsd->active_users))
		wait_for_completion(&fsd->active_users_drained);
}

static void debugfs_remove_entry(struct dentry *dentry)
{
	// Only regular files are drained. An automount directory also has a guard in d_fsdata, but it
	// was set up with just the callback, so its user count and completion must not be touched.
	if (d_is_reg(dentry))
		debugfs_drain_users(dentry);
	// Gives back the pin that debugfs_start_creating took for this entry; the removal walk calls
	// this once for each entry it takes out.
	simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}

void debugfs_remove(struct dentry *dentry)
{
	if (IS_ERR_OR_NULL(dentry))
		return;
	// This extra pin spans the whole walk. Each removed entry releases its own pin, and without
	// this one the last of them could drop the mount while the removal is still using it.
	simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count);
	simple_recursive_removal(dentry, debugfs_remove_entry);
	simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}

void debugfs_lookup_and_remove(const char *name, struct dentry *parent)
{
	struct dentry *dentry = debugfs_lookup(name, parent);

	if (!dentry)
		return;
	debugfs_remove(dentry);
	// Drops the reference from debugfs_lookup; the entry's own reference was already dropped by
	// the removal.
	dput(dentry);
}

// Moves an entry and returns the same dentry, now under its new name. Error pointers are returned
// as they came, and so is a null old_dentry. An existing target is refused, not replaced.
struct dentry *debugfs_rename(struct dentry *old_dir, struct dentry *old_dentry, struct dentry *new_dir,
			      const char *new_name)
{
	struct dentry *dentry = nullptr, *trap;
	struct name_snapshot old_name;
	int error;

	if (IS_ERR(old_dir))
		return old_dir;
	if (IS_ERR(new_dir))
		return new_dir;
	if (IS_ERR_OR_NULL(old_dentry))
		return old_dentry;

	// Locks both directories in a fixed order and returns the entry that links them if one lies
	// below the other. Moving /a into /a/b gives trap = /a, equal to old_dentry, and is refused
	// because it would make a loop.
	trap = lock_rename(new_dir, old_dir);
	if (d_really_is_negative(old_dir) || d_really_is_negative(new_dir) || d_really_is_negative(old_dentry) ||
	    old_dentry == trap || d_mountpoint(old_dentry)) {
		error = -EINVAL;
		goto exit;
	}
	dentry = lookup_one_len(new_name, new_dir, (int)strlen(new_name));
	if (IS_ERR(dentry)) {
		error = (int)PTR_ERR(dentry);
		dentry = nullptr;
		goto exit;
	}
	// A target equal to trap is an ancestor of the source, so it cannot be the new name either.
	if (dentry == trap || d_really_is_positive(dentry)) {
		error = -EINVAL;
		goto exit;
	}
	// d_move overwrites the dentry's name, but the notification after it needs the old one. The
	// snapshot must be released on both the success and the failure path.
	take_dentry_name_snapshot(&old_name, old_dentry);
	error = simple_rename(&nop_mnt_idmap, d_inode(old_dir), old_dentry, d_inode(new_dir), dentry, 0);
	if (error) {
		release_dentry_name_snapshot(&old_name);
		error = -EINVAL;
		goto exit;
	}
	d_move(old_dentry, dentry);
	fsnotify_move(d_inode(old_dir), d_inode(new_dir), &old_name.name, d_is_dir(old_dentry), nullptr, old_dentry);
	release_dentry_name_snapshot(&old_name);
	unlock_rename(new_dir, old_dir);
	// This is the negative dentry looked up for the new name; after the move it is no longer
	// needed, and old_dentry stands in its place.
	dput(dentry);
	return old_dentry;
exit:
	if (dentry)
		dput(dentry);
	unlock_rename(new_dir, old_dir);
	return (struct dentry *)ERR_PTR(error);
}

/* ---- start-up ------------------------------------------------------------- */

int __init debugfs_fs_setup(void)
{
	int retval;

	// With "no-mount" or "off" nothing is registered, so debugfs_initialized stays false. Creation
	// calls then fail with -ENOENT under "no-mount" and with -EPERM under "off", where the permit
	// check comes first.
	if (!(debugfs_permits & DBGFS_PERMIT_MOUNT))
		return -EPERM;
	retval = sysfs_create_mount_point(kernel_kobj, "debug");
	if (retval)
		return retval;
	// The mount point is made first and taken away again if registration fails, so
	// /sys/kernel/debug is not left behind without a file system to mount on it.
	retval = register_filesystem(&debug_fs_type);
	if (retval)
		sysfs_remove_mount_point(kernel_kobj, "debug");
	else
		debugfs_fs_registered = true;
	return retval;
}
// Right after /sys/kernel exists, ahead of the core-level calls of drivers
// that make their debugfs directories (they link before fs/).
core_initcall_at(debugfs_fs_setup, 009);
