// The overlay's mount options and module parameters: the parameter table,
// one option at a time or a legacy option string cut at unescaped commas,
// the "lowerdir" list with its data-only layers and escapes, the resolution
// of conflicting options when a mount starts, the show-options text and
// remount.
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "overlay."

#include "overlay.h"

#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs_parser.h>
#include <zelvo/moduleparam.h>
#include <zelvo/namei.h>
#include <zelvo/rwsem.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

unsigned short ovl_redirect_max = 256;
module_param_named(redirect_max, ovl_redirect_max, ushort, 0644);

static int ovl_check_copy_up_set(const char *, const struct kernel_param *)
{
	pr_warn("overlayfs: \"check_copy_up\" module option is obsolete\n");
	return 0;
}

static int ovl_check_copy_up_get(char *buf, const struct kernel_param *)
{
	buf[0] = 'N';
	buf[1] = '\n';
	buf[2] = '\0';
	return 2;
}

static const struct kernel_param_ops ovl_check_copy_up_ops = {
	.flags = 0,
	.set = ovl_check_copy_up_set,
	.get = ovl_check_copy_up_get,
	.free = nullptr,
};
__param_record(MODULE_PARAM_PREFIX, check_copy_up, &ovl_check_copy_up_ops, 0644, -1, 0, arg, nullptr);

static bool ovl_redirect_dir_def = false;
module_param_named(redirect_dir, ovl_redirect_dir_def, bool, 0644);
static bool ovl_redirect_always_follow = true;
module_param_named(redirect_always_follow, ovl_redirect_always_follow, bool, 0644);
bool ovl_index_def = false;
module_param_named(index, ovl_index_def, bool, 0644);
bool ovl_nfs_export_def = false;
module_param_named(nfs_export, ovl_nfs_export_def, bool, 0644);
static bool ovl_xino_auto_def = false;
module_param_named(xino_auto, ovl_xino_auto_def, bool, 0644);
bool ovl_metacopy_def = false;
module_param_named(metacopy, ovl_metacopy_def, bool, 0644);

int ovl_redirect_def(void)
{
	if (ovl_redirect_dir_def)
		return OVL_REDIRECT_ON;
	return ovl_redirect_always_follow ? OVL_REDIRECT_FOLLOW : OVL_REDIRECT_NOFOLLOW;
}

bool ovl_xino_def(void) { return ovl_xino_auto_def; }

enum {
	Opt_lowerdir,
	Opt_lowerdir_add,
	Opt_datadir_add,
	Opt_upperdir,
	Opt_workdir,
	Opt_default_permissions,
	Opt_redirect_dir,
	Opt_index,
	Opt_uuid,
	Opt_nfs_export,
	Opt_userxattr,
	Opt_xino,
	Opt_metacopy,
	Opt_verity,
	Opt_volatile,
};

static const struct constant_table ovl_parameter_redirect_dir[] = {
	{"off", OVL_REDIRECT_OFF},
	{"follow", OVL_REDIRECT_FOLLOW},
	{"nofollow", OVL_REDIRECT_NOFOLLOW},
	{"on", OVL_REDIRECT_ON},
	{},
};
static const struct constant_table ovl_parameter_bool[] = {
	{"on", 1},
	{"off", 0},
	{},
};
static const struct constant_table ovl_parameter_uuid[] = {
	{"off", OVL_UUID_OFF},
	{"null", OVL_UUID_NULL},
	{"auto", OVL_UUID_AUTO},
	{"on", OVL_UUID_ON},
	{},
};
static const struct constant_table ovl_parameter_xino[] = {
	{"off", OVL_XINO_OFF},
	{"auto", OVL_XINO_AUTO},
	{"on", OVL_XINO_ON},
	{},
};
static const struct constant_table ovl_parameter_verity[] = {
	{"off", OVL_VERITY_OFF},
	{"on", OVL_VERITY_ON},
	{"require", OVL_VERITY_REQUIRE},
	{},
};

const struct fs_parameter_spec ovl_parameter_spec[] = {
	{"lowerdir", fs_param_is_string, Opt_lowerdir, fs_param_can_be_empty, nullptr},
	{"lowerdir+", fs_param_is_string, Opt_lowerdir_add, 0, nullptr},
	{"datadir+", fs_param_is_string, Opt_datadir_add, 0, nullptr},
	{"upperdir", fs_param_is_string, Opt_upperdir, 0, nullptr},
	{"workdir", fs_param_is_string, Opt_workdir, 0, nullptr},
	{"default_permissions", nullptr, Opt_default_permissions, 0, nullptr},
	{"redirect_dir", fs_param_is_enum, Opt_redirect_dir, 0, ovl_parameter_redirect_dir},
	{"index", fs_param_is_enum, Opt_index, 0, ovl_parameter_bool},
	{"uuid", fs_param_is_enum, Opt_uuid, 0, ovl_parameter_uuid},
	{"nfs_export", fs_param_is_enum, Opt_nfs_export, 0, ovl_parameter_bool},
	{"userxattr", nullptr, Opt_userxattr, 0, nullptr},
	{"xino", fs_param_is_enum, Opt_xino, 0, ovl_parameter_xino},
	{"metacopy", fs_param_is_enum, Opt_metacopy, 0, ovl_parameter_bool},
	{"verity", fs_param_is_enum, Opt_verity, 0, ovl_parameter_verity},
	{"volatile", nullptr, Opt_volatile, 0, nullptr},
	{},
};

static const char *ovl_word(const struct constant_table *tbl, int value)
{
	for (; tbl->name; tbl++)
		if (tbl->value == value)
			return tbl->name;
	return "?";
}

const char *ovl_redirect_word(int mode) { return ovl_word(ovl_parameter_redirect_dir, mode); }
const char *ovl_verity_word(int mode) { return ovl_word(ovl_parameter_verity, mode); }
const char *ovl_uuid_word(int mode) { return ovl_word(ovl_parameter_uuid, mode); }
const char *ovl_xino_word(int mode) { return ovl_word(ovl_parameter_xino, mode); }
const char *ovl_onoff(bool on) { return on ? "on" : "off"; }

bool ovl_redirect_follow(const struct ovl_fs *ofs) { return ofs->opts.redirect_mode != OVL_REDIRECT_NOFOLLOW; }
bool ovl_redirect_create(const struct ovl_fs *ofs) { return ofs->opts.redirect_mode == OVL_REDIRECT_ON; }
bool ovl_has_fsid(const struct ovl_fs *ofs)
{
	return ofs->opts.uuid_mode == OVL_UUID_AUTO || ofs->opts.uuid_mode == OVL_UUID_ON;
}

// Cuts the next option off *s at an unescaped comma; null at the end.
char *ovl_split_at_comma(char **s)
{
	char *sbegin = *s;
	char *p;

	if (!sbegin)
		return nullptr;
	for (p = sbegin; *p; p++) {
		if (*p == '\\') {
			p++;
			if (!*p)
				break;
		} else if (*p == ',') {
			*p = '\0';
			*s = p + 1;
			return sbegin;
		}
	}
	*s = nullptr;
	return sbegin;
}

void ovl_unescape(char *s)
{
	char *d = s;

	for (;; s++, d++) {
		if (*s == '\\')
			s++;
		*d = *s;
		if (!*s)
			break;
	}
}

int ovl_split_lowerdirs(char *str)
{
	unsigned int ctr = 1;
	int nr_colons = 0;
	bool after_colon = false;

	for (char *s = str; *s; s++) {
		if (*s == '\\') {
			// The backslash stays; the escaped character is ordinary.
			nr_colons = 0;
			after_colon = false;
			if (!*++s)
				break;
			continue;
		}
		if (*s != ':') {
			nr_colons = 0;
			after_colon = false;
			continue;
		}
		bool next_colon = s[1] == ':';
		nr_colons++;
		if (nr_colons == 2 && next_colon) {
			pr_err("overlayfs: only single ':' or double '::' sequences of unescaped colons in lowerdir mount option allowed.\n");
			return -EINVAL;
		}
		// A run of colons ends a layer; "::" leaves an empty string behind the first.
		if (!next_colon) {
			ctr++;
			nr_colons = 0;
		}
		*s = '\0';
		after_colon = true;
	}
	if (after_colon) {
		pr_err("overlayfs: unescaped trailing colons in lowerdir mount option.\n");
		return -EINVAL;
	}
	return (int)ctr;
}

static void ovl_mount_layer_drop(struct ovl_mount_layer *l)
{
	path_put(&l->path);
	l->path = {};
	kfree(l->name);
	l->name = nullptr;
}

static void ovl_lower_drop_all(struct ovl_mount_ctx *ctx)
{
	for (size_t i = 0; i < ctx->count; i++)
		ovl_mount_layer_drop(&ctx->lower[i]);
	kfree(ctx->lowerdir_text);
	ctx->lowerdir_text = nullptr;
	ctx->count = 0;
	ctx->data_count = 0;
}

enum ovl_layer_kind { OVL_KIND_LOWERDIR, OVL_KIND_LOWERDIR_ADD, OVL_KIND_DATADIR_ADD, OVL_KIND_UPPERDIR, OVL_KIND_WORKDIR };

// One layer path; data marks a layer of a "lowerdir" list that holds data only.
static int ovl_add_layer_option(struct fs_context *fc, int kind, const char *text, bool data = false)
{
	auto *ctx = (struct ovl_mount_ctx *)fc->fs_private;
	struct path path = {};
	char *name = kstrdup(text, GFP_KERNEL);
	char *resolved = nullptr;
	int err;

	if (!name)
		return -ENOMEM;
	if (kind == OVL_KIND_LOWERDIR || kind == OVL_KIND_UPPERDIR || kind == OVL_KIND_WORKDIR) {
		resolved = kstrdup(text, GFP_KERNEL);
		err = -ENOMEM;
		if (!resolved)
			goto out_free;
		ovl_unescape(resolved);
	}
	err = -EINVAL;
	if (!*(resolved ? resolved : name)) {
		pr_err("overlayfs: empty lowerdir\n");
		goto out_free;
	}
	err = kern_path(resolved ? resolved : name, WALK_FOLLOW, &path);
	if (err) {
		pr_err("overlayfs: failed to resolve '%s': %i\n", resolved ? resolved : name, err);
		goto out_free;
	}
	err = -EINVAL;
	if (!d_inode(path.dentry) || !S_ISDIR(d_inode(path.dentry)->i_mode)) {
		errorf(fc, "%s is not a directory", name);
		goto out_put;
	}
	if (ovl_unusable_dentry(path.dentry)) {
		errorf(fc, "filesystem on %s not supported", name);
		goto out_put;
	}
	if (kind == OVL_KIND_UPPERDIR || kind == OVL_KIND_WORKDIR) {
		if (path.dentry->d_op && path.dentry->d_op->d_real) {
			errorf(fc, "filesystem on %s not supported as upperdir", name);
			goto out_put;
		}
		if (__mnt_is_readonly(path.mnt)) {
			errorf(fc, "filesystem on %s is read-only", name);
			goto out_put;
		}
	} else {
		if (kind != OVL_KIND_LOWERDIR && ctx->lowerdir_text) {
			errorf(fc, "lowerdir+ and datadir+ cannot follow lowerdir");
			goto out_put;
		}
		if (kind == OVL_KIND_LOWERDIR_ADD && ctx->data_count) {
			errorf(fc, "regular lower layers cannot follow data layers");
			goto out_put;
		}
		if (ctx->count >= OVL_MAX_STACK) {
			errorf(fc, "too many lower directories, limit is %d", OVL_MAX_STACK);
			goto out_put;
		}
		if (ctx->count == ctx->capacity) {
			size_t cap = ctx->capacity * 2 > OVL_LOWER_CAP_GROW ? ctx->capacity * 2 : OVL_LOWER_CAP_GROW;
			if (cap > OVL_MAX_STACK)
				cap = OVL_MAX_STACK;
			auto *grown = (struct ovl_mount_layer *)krealloc_array(ctx->lower, cap, sizeof(*ctx->lower),
									      GFP_KERNEL);
			err = -ENOMEM;
			if (!grown)
				goto out_put;
			ctx->lower = grown;
			ctx->capacity = cap;
		}
	}

	switch (kind) {
	case OVL_KIND_UPPERDIR:
		path_put(&ctx->upper);
		ctx->upper = path;
		kfree(((struct ovl_fs *)fc->s_fs_info)->opts.upperdir);
		((struct ovl_fs *)fc->s_fs_info)->opts.upperdir = name;
		break;
	case OVL_KIND_WORKDIR:
		path_put(&ctx->work);
		ctx->work = path;
		kfree(((struct ovl_fs *)fc->s_fs_info)->opts.workdir);
		((struct ovl_fs *)fc->s_fs_info)->opts.workdir = name;
		break;
	default:
		ctx->lower[ctx->count].name = name;
		ctx->lower[ctx->count].path = path;
		ctx->count++;
		if (kind == OVL_KIND_DATADIR_ADD || data)
			ctx->data_count++;
		break;
	}
	kfree(resolved);
	return 0;

out_put:
	path_put(&path);
out_free:
	kfree(resolved);
	kfree(name);
	return err;
}

static int ovl_parse_lowerdir(struct fs_context *fc, const char *value)
{
	auto *ctx = (struct ovl_mount_ctx *)fc->fs_private;
	char *dup, *p;
	int n, err = 0;
	bool data = false;

	ovl_lower_drop_all(ctx);
	if (!*value)
		return 0;
	if (*value == ':') {
		pr_err("overlayfs: cannot append lower layer\n");
		return -EINVAL;
	}
	ctx->lowerdir_text = kstrdup(value, GFP_KERNEL);
	if (!ctx->lowerdir_text)
		return -ENOMEM;
	dup = kstrdup(value, GFP_KERNEL);
	if (!dup)
		return -ENOMEM;
	n = ovl_split_lowerdirs(dup);
	if (n < 0) {
		err = n;
		goto out;
	}
	if (n > OVL_MAX_STACK) {
		pr_err("overlayfs: too many lower directories, limit is %d\n", OVL_MAX_STACK);
		err = -EINVAL;
		goto out;
	}
	p = dup;
	for (int i = 0; i < n; i++) {
		err = ovl_add_layer_option(fc, OVL_KIND_LOWERDIR, p, data);
		if (err)
			break;
		p += strlen(p) + 1;
		if (i == n - 1)
			break;
		if (!*p) {
			// "::": the layers from here on hold data only.
			data = true;
			p++;
		} else if (data) {
			pr_err("overlayfs: regular lower layers cannot follow data lower layers\n");
			err = -EINVAL;
			break;
		}
	}
out:
	kfree(dup);
	return err;
}

static int ovl_ctx_parse_option(struct fs_context *fc, struct fs_parameter *param)
{
	auto *ctx = (struct ovl_mount_ctx *)fc->fs_private;
	auto *ofs = (struct ovl_fs *)fc->s_fs_info;
	struct fs_parse_result result;
	int opt;

	if (fc->purpose == FS_CONTEXT_FOR_RECONFIGURE) {
		// The old mount call passes every option again on remount: taken and ignored.
		if (fc->oldapi)
			return 0;
		return invalf(fc, "No changes allowed in reconfigure");
	}
	opt = __fs_parse(&fc->log, ovl_parameter_spec, param, &result);
	if (opt < 0)
		return opt;

	switch (opt) {
	case Opt_lowerdir:
		return ovl_parse_lowerdir(fc, param->string);
	case Opt_lowerdir_add:
		return ovl_add_layer_option(fc, OVL_KIND_LOWERDIR_ADD, param->string);
	case Opt_datadir_add:
		return ovl_add_layer_option(fc, OVL_KIND_DATADIR_ADD, param->string);
	case Opt_upperdir:
		return ovl_add_layer_option(fc, OVL_KIND_UPPERDIR, param->string);
	case Opt_workdir:
		return ovl_add_layer_option(fc, OVL_KIND_WORKDIR, param->string);
	case Opt_default_permissions:
		ofs->opts.default_permissions = true;
		break;
	case Opt_userxattr:
		ofs->opts.userxattr = true;
		break;
	case Opt_volatile:
		ofs->opts.volatile_mount = true;
		break;
	case Opt_redirect_dir:
		ofs->opts.redirect_mode = result.uint_32;
		if (ofs->opts.redirect_mode == OVL_REDIRECT_OFF)
			ofs->opts.redirect_mode = ovl_redirect_always_follow ? OVL_REDIRECT_FOLLOW : OVL_REDIRECT_NOFOLLOW;
		ctx->explicit_redirect = true;
		break;
	case Opt_index:
		ofs->opts.index = result.uint_32;
		ctx->explicit_index = true;
		break;
	case Opt_nfs_export:
		ofs->opts.nfs_export = result.uint_32;
		ctx->explicit_nfs_export = true;
		break;
	case Opt_metacopy:
		ofs->opts.metacopy = result.uint_32;
		ctx->explicit_metacopy = true;
		break;
	case Opt_uuid:
		ofs->opts.uuid_mode = result.uint_32;
		break;
	case Opt_xino:
		ofs->opts.xino = result.uint_32;
		break;
	case Opt_verity:
		ofs->opts.verity_mode = result.uint_32;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

static int ovl_ctx_parse_string(struct fs_context *fc, void *data)
{
	char *opts = (char *)data;
	char *opt;
	int err;

	while ((opt = ovl_split_at_comma(&opts))) {
		char *value = strchr(opt, '=');
		size_t len = 0;

		if (!*opt)
			continue;
		if (value) {
			*value++ = '\0';
			len = strlen(value);
		}
		err = vfs_parse_fs_string(fc, opt, value, len);
		if (err)
			return err;
	}
	return 0;
}

static void ovl_ctx_free(struct fs_context *fc)
{
	auto *ctx = (struct ovl_mount_ctx *)fc->fs_private;
	auto *ofs = (struct ovl_fs *)fc->s_fs_info;

	if (ofs)
		ovl_fs_destroy(ofs);
	fc->s_fs_info = nullptr;
	if (ctx) {
		path_put(&ctx->upper);
		path_put(&ctx->work);
		for (size_t i = 0; i < ctx->count; i++) {
			path_put(&ctx->lower[i].path);
			kfree(ctx->lower[i].name);
		}
		kfree(ctx->lower);
		kfree(ctx->lowerdir_text);
		kfree(ctx);
	}
	fc->fs_private = nullptr;
}

static int ovl_ctx_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, ovl_sb_fill); }

static bool ovl_force_readonly(const struct ovl_fs *ofs) { return !ovl_upper_mnt(ofs) || !ofs->work_dir; }

static int ovl_ctx_reconfigure(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	struct ovl_fs *ofs = OVL_FS(sb);
	struct super_block *upper_sb;
	int ret = 0;

	if (!(fc->sb_flags & SB_RDONLY) && ovl_force_readonly(ofs))
		return -EROFS;
	if ((fc->sb_flags & SB_RDONLY) && !sb_rdonly(sb)) {
		upper_sb = ovl_upper_mnt(ofs)->mnt_sb;
		if (!ovl_is_volatile(ofs)) {
			down_read(&upper_sb->s_umount);
			ret = sync_filesystem(upper_sb);
			up_read(&upper_sb->s_umount);
		}
	}
	return ret;
}

static const struct fs_context_operations ovl_context_ops = {
	.free = ovl_ctx_free,
	.dup = nullptr,
	.parse_param = ovl_ctx_parse_option,
	.parse_monolithic = ovl_ctx_parse_string,
	.get_tree = ovl_ctx_get_tree,
	.reconfigure = ovl_ctx_reconfigure,
};

int ovl_ctx_init(struct fs_context *fc)
{
	auto *ctx = (struct ovl_mount_ctx *)kzalloc(sizeof(struct ovl_mount_ctx), GFP_KERNEL_ACCOUNT);
	struct ovl_fs *ofs;

	if (!ctx)
		return -ENOMEM;
	ctx->lower = (struct ovl_mount_layer *)kcalloc(OVL_LOWER_CAP_START, sizeof(*ctx->lower), GFP_KERNEL_ACCOUNT);
	if (!ctx->lower)
		goto out_err;
	ctx->capacity = OVL_LOWER_CAP_START;
	ofs = (struct ovl_fs *)kzalloc(sizeof(struct ovl_fs), GFP_KERNEL);
	if (!ofs)
		goto out_err;
	ofs->opts.redirect_mode = ovl_redirect_def();
	ofs->opts.index = ovl_index_def;
	ofs->opts.uuid_mode = OVL_UUID_AUTO;
	ofs->opts.nfs_export = ovl_nfs_export_def;
	ofs->opts.xino = ovl_xino_def() ? OVL_XINO_AUTO : OVL_XINO_OFF;
	ofs->opts.metacopy = ovl_metacopy_def;

	fc->s_fs_info = ofs;
	fc->fs_private = ctx;
	fc->ops = &ovl_context_ops;
	return 0;

out_err:
	kfree(ctx->lower);
	kfree(ctx);
	return -ENOMEM;
}

int ovl_options_resolve(struct fs_context *fc, struct ovl_fs *ofs, struct ovl_mount_ctx *ctx)
{
	struct ovl_options *config = &ofs->opts;
	bool metacopy_opt = ctx->explicit_metacopy;
	bool redirect_opt = ctx->explicit_redirect;
	bool nfs_export_opt = ctx->explicit_nfs_export;
	bool index_opt = ctx->explicit_index;
	bool has_upper = ctx->upper.dentry;

	(void)fc;
	// 1. Options that mean nothing without an upper layer.
	if (!has_upper) {
		if (config->workdir) {
			pr_info("overlayfs: option \"workdir=%s\" is useless in a non-upper mount, ignore\n",
				config->workdir);
			kfree(config->workdir);
			config->workdir = nullptr;
			path_put(&ctx->work);
			ctx->work = {};
		}
		if (config->index && index_opt) {
			pr_info("overlayfs: option \"index=on\" is useless in a non-upper mount, ignore\n");
			index_opt = false;
		}
		config->index = false;
		if (config->volatile_mount) {
			pr_info("overlayfs: option \"volatile\" is meaningless in a non-upper mount, ignoring it.\n");
			config->volatile_mount = false;
		}
		if (config->uuid_mode == OVL_UUID_ON) {
			pr_info("overlayfs: option \"uuid=on\" requires an upper fs, falling back to uuid=null.\n");
			config->uuid_mode = OVL_UUID_NULL;
		}
	}

	// 2. Verity needs metadata-only copies.
	if (config->verity_mode && !config->metacopy) {
		if (metacopy_opt) {
			pr_err("overlayfs: conflicting options: metacopy=off,verity=%s\n",
			       ovl_verity_word(config->verity_mode));
			return -EINVAL;
		}
		config->metacopy = true;
	}

	// 3.
	if (!has_upper && config->redirect_mode == OVL_REDIRECT_FOLLOW)
		config->redirect_mode = OVL_REDIRECT_ON;

	// 4. Metadata-only copies need redirects.
	if (config->metacopy && config->redirect_mode != OVL_REDIRECT_ON) {
		if (!redirect_opt) {
			config->redirect_mode = OVL_REDIRECT_ON;
		} else if (metacopy_opt) {
			pr_err("overlayfs: conflicting options: metacopy=on,redirect_dir=%s\n",
			       ovl_redirect_word(config->redirect_mode));
			return -EINVAL;
		} else if (config->verity_mode) {
			pr_err("overlayfs: conflicting options: verity=%s,redirect_dir=%s\n",
			       ovl_verity_word(config->verity_mode), ovl_redirect_word(config->redirect_mode));
			return -EINVAL;
		} else {
			pr_info("overlayfs: disabling metacopy due to redirect_dir=%s\n",
				ovl_redirect_word(config->redirect_mode));
			config->metacopy = false;
		}
	}

	// 5. NFS export needs the index.
	if (config->nfs_export && !config->index) {
		if (!has_upper && config->redirect_mode != OVL_REDIRECT_NOFOLLOW) {
			pr_info("overlayfs: NFS export requires \"redirect_dir=nofollow\" on non-upper mount, falling back to nfs_export=off.\n");
			config->nfs_export = false;
		} else if (nfs_export_opt && index_opt) {
			pr_err("overlayfs: conflicting options: nfs_export=on,index=off\n");
			return -EINVAL;
		} else if (index_opt) {
			pr_info("overlayfs: disabling nfs_export due to index=off\n");
			config->nfs_export = false;
		} else {
			config->index = true;
		}
	}

	// 6. NFS export and metadata-only copies exclude each other.
	if (config->nfs_export && config->metacopy) {
		if (nfs_export_opt && metacopy_opt) {
			pr_err("overlayfs: conflicting options: nfs_export=on,metacopy=on\n");
			return -EINVAL;
		}
		if (metacopy_opt) {
			pr_info("overlayfs: disabling nfs_export due to metacopy=on\n");
			config->nfs_export = false;
		} else if (config->verity_mode) {
			pr_info("overlayfs: disabling nfs_export due to verity=%s\n", ovl_verity_word(config->verity_mode));
			config->nfs_export = false;
		} else {
			pr_info("overlayfs: disabling metacopy due to nfs_export=on\n");
			config->metacopy = false;
		}
	}

	// 7. User attributes cannot hold what redirects and metadata-only copies need.
	if (config->userxattr) {
		if (redirect_opt && config->redirect_mode != OVL_REDIRECT_NOFOLLOW) {
			pr_err("overlayfs: conflicting options: userxattr,redirect_dir=%s\n",
			       ovl_redirect_word(config->redirect_mode));
			return -EINVAL;
		}
		if (config->metacopy && metacopy_opt) {
			pr_err("overlayfs: conflicting options: userxattr,metacopy=on\n");
			return -EINVAL;
		}
		if (config->verity_mode) {
			pr_err("overlayfs: conflicting options: userxattr,verity=%s\n",
			       ovl_verity_word(config->verity_mode));
			return -EINVAL;
		}
		config->redirect_mode = OVL_REDIRECT_NOFOLLOW;
		config->metacopy = false;
		if (ctx->data_count) {
			pr_err("overlayfs: lower data-only dirs require metacopy support.\n");
			return -EINVAL;
		}
		return 0;
	}

	// 8. Trusted attributes need the administrator's capability.
	if (!capable(CAP_SYS_ADMIN)) {
		if (redirect_opt && config->redirect_mode != OVL_REDIRECT_NOFOLLOW) {
			pr_err("overlayfs: redirect_dir requires permission to access trusted xattrs\n");
			return -EPERM;
		}
		if (config->metacopy && metacopy_opt) {
			pr_err("overlayfs: metacopy requires permission to access trusted xattrs\n");
			return -EPERM;
		}
		if (config->verity_mode) {
			pr_err("overlayfs: verity requires permission to access trusted xattrs\n");
			return -EPERM;
		}
		if (ctx->data_count) {
			pr_err("overlayfs: lower data-only dirs require permission to access trusted xattrs\n");
			return -EPERM;
		}
	} else if (ctx->data_count && !config->metacopy) {
		pr_err("overlayfs: lower data-only dirs require metacopy support.\n");
		return -EINVAL;
	}
	return 0;
}

// Names and values of the mount line, with the characters that would cut
// it written as octal escapes.
static void ovl_seq_escaped(struct seq_file *m, const char *s, const char *esc)
{
	for (; *s; s++) {
		if (strchr(esc, *s))
			seq_printf(m, "\\%03o", (unsigned int)(unsigned char)*s);
		else
			seq_putc(m, *s);
	}
}

static void ovl_seq_show_option(struct seq_file *m, const char *name, const char *value)
{
	seq_putc(m, ',');
	ovl_seq_escaped(m, name, ",= \t\n\\");
	if (value) {
		seq_putc(m, '=');
		ovl_seq_escaped(m, value, ", \t\n\\");
	}
}

int ovl_sb_show_options(struct seq_file *m, struct dentry *root)
{
	struct ovl_fs *ofs = OVL_FS(root->d_sb);
	struct ovl_options *opts = &ofs->opts;
	unsigned int nr_merged = ofs->layer_count - 1 - ofs->data_layer_count;

	if (opts->lowerdirs[0]) {
		ovl_seq_show_option(m, "lowerdir", opts->lowerdirs[0]);
	} else {
		for (unsigned int i = 1; i < ofs->layer_count; i++)
			ovl_seq_show_option(m, i <= nr_merged ? "lowerdir+" : "datadir+", opts->lowerdirs[i]);
	}
	if (opts->upperdir) {
		ovl_seq_show_option(m, "upperdir", opts->upperdir);
		ovl_seq_show_option(m, "workdir", opts->workdir);
	}
	if (opts->default_permissions)
		seq_puts(m, ",default_permissions");
	if (opts->redirect_mode != ovl_redirect_def())
		seq_printf(m, ",redirect_dir=%s", ovl_redirect_word(opts->redirect_mode));
	if (opts->index != ovl_index_def)
		seq_printf(m, ",index=%s", ovl_onoff(opts->index));
	if (opts->nfs_export != ovl_nfs_export_def)
		seq_printf(m, ",nfs_export=%s", ovl_onoff(opts->nfs_export));
	if (opts->metacopy != ovl_metacopy_def)
		seq_printf(m, ",metacopy=%s", ovl_onoff(opts->metacopy));
	if (opts->uuid_mode != OVL_UUID_AUTO)
		seq_printf(m, ",uuid=%s", ovl_uuid_word(opts->uuid_mode));
	if (opts->xino != (ovl_xino_def() ? OVL_XINO_AUTO : OVL_XINO_OFF) && ofs->ino_bits != 0)
		seq_printf(m, ",xino=%s", ovl_xino_word(opts->xino));
	if (opts->volatile_mount)
		seq_puts(m, ",volatile");
	if (opts->userxattr)
		seq_puts(m, ",userxattr");
	if (opts->verity_mode != OVL_VERITY_OFF)
		seq_printf(m, ",verity=%s", ovl_verity_word(opts->verity_mode));
	return 0;
}
