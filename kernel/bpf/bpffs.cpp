// The "bpf" file system: names for maps, programs and links that outlive
// the descriptors and processes that made them. A pinned file holds one
// reference to its object (maps: a user reference too); the object is
// reached again through the get command, never by opening the file, and
// goes when the last name of the file does.
#include <zelvo/bpf.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/fs_parser.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>
#include <zelvo/mount.h>
#include <zelvo/kmod.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/mutex.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seq_file.h>
#include <zelvo/sysfs.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/slab.h>
#include <zelvo/init.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

// Gives names in a small in-memory tree to counted bpf objects. Pinning probes a descriptor for
// its kind, takes references and hands them to a new inode's private pointer; getting walks a path
// to that inode, reads the kind from its operations pointer, takes fresh references and installs a
// new descriptor. The inode owns its references until bpf_free_inode drops them, so a path that
// fails before the inode exists must put them itself. Mounting fills the root directory and adds
// the pre-loaded iterator links while the root's permission bits are clear.
#define BPF_FS_MAGIC 0xcafe4a11
#define BPF_FS_DEFAULT_MODE 0777

enum bpf_type {
	BPF_TYPE_UNSPEC = 0,
	BPF_TYPE_PROG,
	BPF_TYPE_MAP,
	BPF_TYPE_LINK,
};

struct bpf_mount_opts {
	umode_t mode;
};

// The kind of a pinned file is told by its inode operations: these three
// carry no operations and serve only as tags.
static const struct inode_operations bpf_prog_iops = {};
static const struct inode_operations bpf_map_iops = {};
static const struct inode_operations bpf_link_iops = {};
extern const struct inode_operations bpf_dir_iops;

// Takes the same references a pin holds, so that bpf_any_put undoes it exactly for each kind. Maps
// go through the calls that also count a user; mixing these with the plain map calls would leave
// the user count wrong.
static void *bpf_any_get(void *raw, enum bpf_type type)
{
	switch (type) {
	case BPF_TYPE_PROG:
		bpf_prog_inc((struct bpf_prog *)raw);
		break;
	case BPF_TYPE_MAP:
		bpf_map_inc_with_uref((struct bpf_map *)raw);
		break;
	case BPF_TYPE_LINK:
		bpf_link_inc((struct bpf_link *)raw);
		break;
	default:
		break;
	}
	return raw;
}

static void bpf_any_put(void *raw, enum bpf_type type)
{
	switch (type) {
	case BPF_TYPE_PROG:
		bpf_prog_put((struct bpf_prog *)raw);
		break;
	case BPF_TYPE_MAP:
		bpf_map_put_with_uref((struct bpf_map *)raw);
		break;
	case BPF_TYPE_LINK:
		bpf_link_put((struct bpf_link *)raw);
		break;
	default:
		break;
	}
}

// The object behind a descriptor, with the references a pin keeps.
static void *bpf_fd_probe_obj(u32 ufd, enum bpf_type *type)
{
	// A probe that misses returns an error pointer and no object, so there is nothing to put
	// before the next one is tried. The caller sees -EINVAL whatever the last probe reported, and
	// *type is written only on success.
	void *raw = bpf_map_get_with_uref(ufd);
	if (!IS_ERR(raw)) {
		*type = BPF_TYPE_MAP;
		return raw;
	}
	raw = bpf_prog_get(ufd);
	if (!IS_ERR(raw)) {
		*type = BPF_TYPE_PROG;
		return raw;
	}
	raw = bpf_link_get_from_fd(ufd);
	if (!IS_ERR(raw)) {
		*type = BPF_TYPE_LINK;
		return raw;
	}
	return ERR_PTR(-EINVAL);
}

// Only directories, regular files and symbolic links can exist here; the type is tested before
// new_inode, so a refused mode allocates nothing. Failure comes back as an error pointer and not
// as null.
static struct inode *bpf_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFDIR:
	case S_IFREG:
	case S_IFLNK:
		break;
	default:
		return (struct inode *)ERR_PTR(-EINVAL);
	}
	struct inode *inode = new_inode(sb);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOSPC);
	inode->i_number = get_next_ino();
	inode->i_atime_ts = inode->i_mtime_ts = inode->i_ctime_ts = current_time(inode);
	inode_init_owner(&nop_mnt_idmap, inode, dir, mode);
	return inode;
}

// Turns the operations tag back into a kind by comparing addresses, so the three tables must stay
// separate objects although all are empty. Directories and symbolic links match none of them;
// bpf_free_inode takes the error as the sign that there is no object to put.
static int bpf_inode_type(const struct inode *inode, enum bpf_type *type)
{
	*type = BPF_TYPE_UNSPEC;
	if (inode->i_op == &bpf_prog_iops)
		*type = BPF_TYPE_PROG;
	else if (inode->i_op == &bpf_map_iops)
		*type = BPF_TYPE_MAP;
	else if (inode->i_op == &bpf_link_iops)
		*type = BPF_TYPE_LINK;
	else
		return -EACCES;
	return 0;
}

// The tree lives only in the dentry cache: each entry keeps a reference
// of its own, dropped by unlink or at unmount (the litter kill).
static void bpf_dentry_finalize(struct dentry *dentry, struct inode *inode, struct inode *dir)
{
	d_instantiate(dentry, inode);
	dget(dentry);
	dir->i_mtime_ts = dir->i_ctime_ts = current_time(dir);
}

static int bpf_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	(void)idmap;
	struct inode *inode = bpf_get_inode(dir->i_super, dir, (umode_t)(mode | S_IFDIR));
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	inode->i_op = &bpf_dir_iops;
	inode->i_fops = &simple_dir_operations;
	// A new inode starts with one link. The directory's own "." makes it two, and its ".." adds
	// one to the parent; simple_rmdir takes both back.
	inc_nlink(inode);
	inc_nlink(dir);
	bpf_dentry_finalize(dentry, inode, dir);
	return 0;
}

// ---- The map view: a pinned map whose type prints its elements ----

struct map_iter {
	// Not counted here: the inode of the open file holds the pin's reference for as long as the
	// view is open.
	struct bpf_map *map;
	// The last key returned, key_size bytes. It is both input and output of the search for the
	// next key.
	void *key;
	// Set when the map has no further key. Without it a later read would start at a non-zero
	// position and show the last key again.
	bool done;
};

static struct map_iter *map_iter(struct seq_file *m) { return (struct map_iter *)m->private_; }
static struct bpf_map *seq_file_to_map(struct seq_file *m) { return map_iter(m)->map; }

static void *map_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct map_iter *iter = map_iter(m);
	struct bpf_map *map = seq_file_to_map(m);
	// After the header the search starts from no key, which yields the first one; from then on the
	// key just shown is passed in and overwritten in the same buffer.
	void *prev_key = v == SEQ_START_TOKEN ? nullptr : iter->key;
	int err;

	(*pos)++;
	rcu_read_lock();
	err = map->ops->map_get_next_key(map, prev_key, iter->key);
	rcu_read_unlock();
	if (err) {
		iter->done = true;
		return nullptr;
	}
	return iter->key;
}

// Runs at the beginning of each read with the position kept from the last one. A later position
// resumes at the key still in the buffer instead of walking the map again from its first element.
static void *map_seq_start(struct seq_file *m, loff_t *pos)
{
	if (map_iter(m)->done)
		return nullptr;
	return *pos ? map_iter(m)->key : SEQ_START_TOKEN;
}

static void map_seq_stop(struct seq_file *, void *) {}

static int map_seq_show(struct seq_file *m, void *v)
{
	struct bpf_map *map = seq_file_to_map(m);

	if (v == SEQ_START_TOKEN) {
		seq_puts(m, "# WARNING!! The output is for debug purpose only\n");
		seq_puts(m, "# WARNING!! The output format will change\n");
	} else {
		map->ops->map_seq_show_elem(map, v, m);
	}
	return 0;
}

static const struct seq_operations bpffs_map_seq_ops = {
	.start = map_seq_start,
	.stop = map_seq_stop,
	.next = map_seq_next,
	.show = map_seq_show,
};

static int bpffs_map_open(struct inode *inode, struct file *file)
{
	struct bpf_map *map = (struct bpf_map *)inode->i_fs_private;
	auto *iter = (struct map_iter *)kzalloc(sizeof(struct map_iter), GFP_KERNEL | __GFP_NOWARN);
	if (!iter)
		return -ENOMEM;
	// A map type without keys has key_size 0; it still gets one byte, so that the buffer is real.
	iter->key = kzalloc(map->key_size ? map->key_size : 1, GFP_KERNEL | __GFP_NOWARN);
	if (!iter->key) {
		kfree(iter);
		return -ENOMEM;
	}
	iter->map = map;
	// The iterator can be attached only after seq_open has put its seq_file into private_data;
	// until then a failure has to free both allocations here.
	int err = seq_open(file, &bpffs_map_seq_ops);
	if (err) {
		kfree(iter->key);
		kfree(iter);
		return err;
	}
	((struct seq_file *)file->private_data)->private_ = iter;
	return 0;
}

static int bpffs_map_release(struct inode *inode, struct file *file)
{
	struct map_iter *iter = map_iter((struct seq_file *)file->private_data);

	kfree(iter->key);
	kfree(iter);
	return seq_release(inode, file);
}

static const struct file_operations bpffs_map_fops = {
	.read = seq_read,
	.open = bpffs_map_open,
	.release = bpffs_map_release,
};

// Pinned objects are reached through the get command only.
static int bpffs_obj_open(struct inode *, struct file *) { return -EIO; }

static const struct file_operations bpffs_obj_fops = {
	.open = bpffs_obj_open,
};

// A view needs the value's type information (the map's own or the
// kernel's) as well as a printer.
static bool bpf_map_support_seq_show(const struct bpf_map *map)
{
	return (map->btf_value_type_id || map->btf_kernel_value_type_id) && map->ops->map_seq_show_elem;
}

// Stores raw without counting it: the caller's reference passes to the inode when this returns 0
// and stays with the caller on error. iops doubles as the kind tag, so it must match what raw
// really is.
static int bpf_mkobj_ops(struct dentry *dentry, umode_t mode, void *raw, const struct inode_operations *iops,
			 const struct file_operations *fops)
{
	struct inode *dir = dentry->d_parent->d_inode;
	struct inode *inode = bpf_get_inode(dir->i_super, dir, mode);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	inode->i_op = iops;
	inode->i_fops = fops;
	inode->i_fs_private = raw;
	bpf_dentry_finalize(dentry, inode, dir);
	return 0;
}

static int bpf_mkprog(struct dentry *dentry, umode_t mode, void *arg)
{
	return bpf_mkobj_ops(dentry, mode, arg, &bpf_prog_iops, &bpffs_obj_fops);
}

static int bpf_mkmap(struct dentry *dentry, umode_t mode, void *arg)
{
	struct bpf_map *map = (struct bpf_map *)arg;
	return bpf_mkobj_ops(dentry, mode, arg, &bpf_map_iops,
			     bpf_map_support_seq_show(map) ? &bpffs_map_fops : &bpffs_obj_fops);
}

static int bpf_mklink(struct dentry *dentry, umode_t mode, void *arg)
{
	struct bpf_link *link = (struct bpf_link *)arg;
	return bpf_mkobj_ops(dentry, mode, arg, &bpf_link_iops,
			     bpf_link_is_iter(link) ? &bpf_iter_fops : &bpffs_obj_fops);
}

// Dotted names are kept for files the system itself puts in a directory
// whose permission bits are all clear (the pre-loaded ones).
static struct dentry *bpf_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	// The test looks at the directory's bits and not at the caller. bpf_fill_super sets at least
	// the sticky bit after pre-loading, so from then on a name such as "a.b" in the root gives
	// -EPERM, even on a mount with mode=0.
	if (strchr((const char *)dentry->d_name.name, '.') && (dir->i_mode & S_IALLUGO))
		return (struct dentry *)ERR_PTR(-EPERM);
	return simple_lookup(dir, dentry, flags);
}

static int bpf_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *target)
{
	(void)idmap;
	// The copy belongs to the inode once there is one and is freed by bpf_free_inode; only when no
	// inode could be made is it freed here.
	char *link = kstrdup(target, GFP_USER | __GFP_NOWARN);
	if (!link)
		return -ENOMEM;
	struct inode *inode = bpf_get_inode(dir->i_super, dir, S_IRWXUGO | S_IFLNK);
	if (IS_ERR(inode)) {
		kfree(link);
		return (int)PTR_ERR(inode);
	}
	inode->i_op = &simple_symlink_inode_operations;
	inode->i_special.i_link = link;
	bpf_dentry_finalize(dentry, inode, dir);
	return 0;
}

const struct inode_operations bpf_dir_iops = {
	.lookup = bpf_lookup,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = bpf_symlink,
	.mkdir = bpf_mkdir,
	.rmdir = simple_rmdir,
	.rename = simple_rename,
};

// ---- Pin and get ----

static int bpf_obj_do_pin(int path_fd, const char __user *pathname, void *raw, enum bpf_type type)
{
	struct path path;
	// Comes back with a new entry and the parent directory locked. done_path_create undoes both,
	// so each exit after this point must pass through out.
	struct dentry *dentry = user_path_create(path_fd, pathname, &path, 0);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);

	// Read and write for the owner, less the umask: 0077 leaves 0600, and 0277 leaves 0400.
	umode_t mode = (umode_t)(S_IFREG | ((S_IRUSR | S_IWUSR) & ~current_umask()));
	struct inode *dir = d_inode(path.dentry);
	int ret;
	// The path may lead into another file system, whose inodes would not drop the object's
	// references at their end.
	if (dir->i_op != &bpf_dir_iops) {
		ret = -EPERM;
		goto out;
	}
	switch (type) {
	case BPF_TYPE_PROG:
		ret = vfs_mkobj(dentry, mode, bpf_mkprog, raw);
		break;
	case BPF_TYPE_MAP:
		ret = vfs_mkobj(dentry, mode, bpf_mkmap, raw);
		break;
	case BPF_TYPE_LINK:
		ret = vfs_mkobj(dentry, mode, bpf_mklink, raw);
		break;
	default:
		ret = -EPERM;
	}
out:
	done_path_create(&path, dentry);
	return ret;
}

int bpffs_pin_object(u32 ufd, int path_fd, const char __user *pathname)
{
	enum bpf_type type;
	void *raw = bpf_fd_probe_obj(ufd, &type);
	if (IS_ERR(raw))
		return (int)PTR_ERR(raw);
	// On success the references taken by the probe belong to the new inode, so they are put only
	// on failure.
	int ret = bpf_obj_do_pin(path_fd, pathname, raw, type);
	if (ret != 0)
		bpf_any_put(raw, type);
	return ret;
}

static int bpf_acc_mode(int f_flags)
{
	switch (f_flags & O_ACCMODE) {
	case O_RDONLY:
		return PERM_READ;
	case O_WRONLY:
		return PERM_WRITE;
	default:
		return PERM_READ | PERM_WRITE;
	}
}

static void *bpf_obj_do_get(int path_fd, const char __user *pathname, enum bpf_type *type, int flags)
{
	struct path path;
	int ret = user_path_at(path_fd, pathname, WALK_FOLLOW, &path);
	if (ret)
		return ERR_PTR(ret);

	struct inode *inode = d_backing_inode(path.dentry);
	void *raw;
	ret = inode_permission(&nop_mnt_idmap, inode, bpf_acc_mode(flags));
	if (ret)
		goto out;
	ret = bpf_inode_type(inode, type);
	if (ret)
		goto out;
	// Counted while the path is still held: the path keeps the inode, and the inode keeps the
	// object until the new reference exists.
	raw = bpf_any_get(inode->i_fs_private, *type);
	touch_atime(&path);
	path_put(&path);
	return raw;
out:
	path_put(&path);
	return ERR_PTR(ret);
}

int bpffs_get_object(int path_fd, const char __user *pathname, int flags)
{
	int f_flags = bpf_get_file_flag(flags);
	if (f_flags < 0)
		return f_flags;

	enum bpf_type type = BPF_TYPE_UNSPEC;
	void *raw = bpf_obj_do_get(path_fd, pathname, &type, f_flags);
	if (IS_ERR(raw))
		return (int)PTR_ERR(raw);

	// The get succeeded only for one of the three kinds.
	int ret;
	// A link descriptor has no read-only or write-only form, so other flags are refused for it;
	// the reference is then put below like after any failure.
	if (type == BPF_TYPE_PROG)
		ret = bpf_prog_new_fd((struct bpf_prog *)raw);
	else if (type == BPF_TYPE_MAP)
		ret = bpf_map_new_fd((struct bpf_map *)raw, f_flags);
	else
		ret = (f_flags != O_RDWR) ? -EINVAL : bpf_link_new_fd((struct bpf_link *)raw);
	if (ret < 0)
		bpf_any_put(raw, type);
	return ret;
}

// A pinned map gives -EINVAL, any other file that is no program -EACCES. The type is matched
// before the count is raised, so the error paths have nothing to drop; the caller must hold the
// path meanwhile.
static struct bpf_prog *__get_prog_inode(struct inode *inode, int type)
{
	int ret = inode_permission(&nop_mnt_idmap, inode, PERM_READ);
	if (ret)
		return (struct bpf_prog *)ERR_PTR(ret);
	if (inode->i_op == &bpf_map_iops)
		return (struct bpf_prog *)ERR_PTR(-EINVAL);
	if (inode->i_op != &bpf_prog_iops)
		return (struct bpf_prog *)ERR_PTR(-EACCES);

	struct bpf_prog *prog = (struct bpf_prog *)inode->i_fs_private;
	if (!bpf_prog_get_ok(prog, &type, false))
		return (struct bpf_prog *)ERR_PTR(-EINVAL);
	bpf_prog_inc(prog);
	return prog;
}

struct bpf_prog *bpf_prog_get_type_path(const char *name, int type)
{
	struct path path;
	int ret = kern_path(name, WALK_FOLLOW, &path);
	if (ret)
		return (struct bpf_prog *)ERR_PTR(ret);
	struct bpf_prog *prog = __get_prog_inode(d_backing_inode(path.dentry), type);
	if (!IS_ERR(prog))
		touch_atime(&path);
	path_put(&path);
	return prog;
}

// ---- Super block and mount context ----

static int bpf_show_options(struct seq_file *m, struct dentry *root)
{
	// The sticky bit is added when the root is filled and is no choice of the user, so it is left
	// out: a mount with mode=1700 shows mode=700.
	umode_t mode = (umode_t)(d_inode(root)->i_mode & S_IALLUGO & ~S_ISVTX);

	if (mode != BPF_FS_DEFAULT_MODE)
		seq_printf(m, ",mode=%o", mode);
	return 0;
}

static void bpf_free_inode(struct inode *inode)
{
	enum bpf_type type;

	// A symbolic link owns its target string, a pinned file its object references, a directory
	// neither. Since this runs at the end of the inode, an unlinked file that is still open keeps
	// its object.
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_special.i_link);
	if (!bpf_inode_type(inode, &type))
		bpf_any_put(inode->i_fs_private, type);
	free_inode_nonrcu(inode);
}

static const struct super_operations bpf_super_ops = {
	.free_inode = bpf_free_inode,
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.show_options = bpf_show_options,
};

enum { OPT_MODE };

static const struct fs_parameter_spec bpf_fs_parameters[] = {
	{"mode", fs_param_is_u32, OPT_MODE, 0, fs_param_base(8)},
	{},
};

static int bpf_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	auto *opts = (struct bpf_mount_opts *)fc->s_fs_info;
	struct fs_parse_result result;
	int opt = __fs_parse(&fc->log, bpf_fs_parameters, param, &result);

	if (opt < 0) {
		// Unknown options are ignored, as they always were here; a
		// source is still taken.
		if (opt == -ENOPARAM) {
			opt = vfs_parse_fs_param_source(fc, param);
			if (opt != -ENOPARAM)
				return opt;
			return 0;
		}
		return opt;
	}
	if (opt == OPT_MODE)
		opts->mode = (umode_t)(result.uint_32 & S_IALLUGO);
	return 0;
}

// The pre-load provider: a separately loaded module that fills the
// table with iterator links to show in every new instance.
const struct bpf_preload_ops *bpf_preload_ops;
static DEFINE_MUTEX(bpf_preload_lock);

static int populate_bpffs(struct dentry *parent)
{
	struct bpf_preload_info objs[BPF_PRELOAD_LINKS] = {};
	int err = 0;

	mutex_lock(&bpf_preload_lock);
	if (!bpf_preload_ops)
		request_module("bpf_preload");
	if (bpf_preload_ops) {
		// Holds the provider's code in place while it runs. If that fails, err stays 0 and the
		// mount goes on without the files.
		if (!try_module_get(bpf_preload_ops->owner)) {
			pr_err("bpf_preload module get failed.\n");
		} else {
			err = bpf_preload_ops->preload(objs);
			// Ends at the first empty slot or the first error. Each file needs a reference of its
			// own before its inode exists; on failure only that one is put back, and files already
			// made stay.
			for (int i = 0; !err && i < BPF_PRELOAD_LINKS; i++) {
				if (!objs[i].link)
					break;
				bpf_link_inc(objs[i].link);
				struct dentry *d = lookup_one_len(objs[i].link_name, parent,
								  (int)strlen(objs[i].link_name));
				if (IS_ERR(d)) {
					err = (int)PTR_ERR(d);
				} else {
					err = bpf_mkobj_ops(d, S_IFREG | 0400, objs[i].link, &bpf_link_iops,
							    &bpf_iter_fops);
					dput(d);
				}
				if (err)
					bpf_link_put(objs[i].link);
			}
			module_put(bpf_preload_ops->owner);
		}
	}
	mutex_unlock(&bpf_preload_lock);
	return err;
}

static int bpf_fill_super(struct super_block *sb, struct fs_context *fc)
{
	static const struct tree_descr bpf_rfiles[] = {{""}};
	// Read from the super block, which owns the options from here on: bpf_kill_super frees them.
	auto *opts = (struct bpf_mount_opts *)sb->s_fs_info;
	int ret;

	(void)fc;
	ret = simple_fill_super(sb, BPF_FS_MAGIC, bpf_rfiles);
	if (ret)
		return ret;
	sb->s_op = &bpf_super_ops;

	struct inode *inode = sb->s_root->d_inode;
	inode->i_op = &bpf_dir_iops;
	// No permission bit while pre-loading, so that the dotted names of
	// pre-loaded files pass lookup.
	inode->i_mode &= ~S_IALLUGO;
	struct dentry *root = sb->s_root;
	// lookup_one_len needs the parent locked. The result of pre-loading is dropped, as a mount
	// without those files still works.
	inode_lock(inode);
	populate_bpffs(root);
	inode_unlock(inode);
	inode->i_mode |= S_ISVTX | opts->mode;
	return 0;
}

static int bpf_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, bpf_fill_super); }

static void bpf_free_fc(struct fs_context *fc) { kfree(fc->s_fs_info); }

static const struct fs_context_operations bpf_context_ops = {
	.free = bpf_free_fc,
	.parse_param = bpf_parse_param,
	.get_tree = bpf_get_tree,
};

static int bpf_init_fs_context(struct fs_context *fc)
{
	auto *opts = (struct bpf_mount_opts *)kzalloc(sizeof(struct bpf_mount_opts), GFP_KERNEL);
	if (!opts)
		return -ENOMEM;
	opts->mode = BPF_FS_DEFAULT_MODE;
	fc->s_fs_info = opts;
	fc->ops = &bpf_context_ops;
	return 0;
}

static void bpf_kill_super(struct super_block *sb)
{
	kfree(sb->s_fs_info);
	kill_litter_super(sb);
}

struct file_system_type bpf_fs_type = {
	.name = "bpf",
	.init_fs_context = bpf_init_fs_context,
	.parameters = bpf_fs_parameters,
	.kill_sb = bpf_kill_super,
};

static int __init bpf_init(void)
{
	int ret = sysfs_create_mount_point(fs_kobj, "bpf");
	if (ret)
		return ret;
	ret = register_filesystem(&bpf_fs_type);
	if (ret)
		sysfs_remove_mount_point(fs_kobj, "bpf");
	return ret;
}
fs_initcall(bpf_init);
