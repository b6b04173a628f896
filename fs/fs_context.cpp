// Mount contexts: everything a new super block or a reconfiguration
// needs, gathered one parameter at a time. The constructors take the
// type, the creator's credentials and name spaces; parameters pass the
// common super-block words, the file system's own parser and the
// "source" rule in that order. Types that only have a legacy mount entry
// get an adapter that rebuilds a comma-separated option string for it.
#include <zelvo/fs_context.h>
#include <zelvo/fs_parser.h>
#include <zelvo/dcache.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/pfn.h>
#include <stdarg.h>
#include <net/net_namespace.h>
#include "internal.h"

/* ---- The message log ---- */

void logfc(struct fc_log *log, const char *prefix, char level, const char *fmt, ...)
{
	va_list va;
	struct va_format vaf = {.fmt = fmt, .va = &va};
	const char *p = prefix ? prefix : "";
	const char *sep = prefix ? ": " : "";

	va_start(va, fmt);
	if (!log) {
		switch (level) {
		case 'w':
			pr_warn("%s%s%pV\n", p, sep, &vaf);
			break;
		case 'e':
			pr_err("%s%s%pV\n", p, sep, &vaf);
			break;
		default:
			pr_notice("%s%s%pV\n", p, sep, &vaf);
			break;
		}
	} else {
		constexpr unsigned int logsize = ARRAY_SIZE(log->buffer);
		char *q = kasprintf(GFP_KERNEL, "%c %s%s%pV\n", level, p, sep, &vaf);
		u8 index;

		// A full ring drops its oldest message.
		if ((u8)(log->head - log->tail) == logsize) {
			// head and tail count up freely and wrap as u8, so their difference cut to u8 stays
			// the fill count: head 2 and tail 250 give 8. Masking turns a counter into a slot,
			// which needs a power-of-two buffer size.
			index = log->tail & (logsize - 1);
			if (log->need_free & (1U << index))
				kfree(log->buffer[index]);
			log->buffer[index] = nullptr;
			log->need_free &= (u8)~(1U << index);
			log->tail++;
		}
		index = log->head & (logsize - 1);
		if (q) {
			log->buffer[index] = q;
			log->need_free |= (u8)(1U << index);
		} else {
			// The fallback is a string literal, so its need_free bit is cleared; otherwise
			// put_fc_log or a later eviction would pass it to kfree.
			log->buffer[index] = const_cast<char *>("OOM: Can't store error string");
			log->need_free &= (u8)~(1U << index);
		}
		log->head++;
	}
	va_end(va);
}

// A duplicated context shares its source's log, so the buffered messages and the log itself go
// only with the last user.
static void put_fc_log(struct fs_context *fc)
{
	struct fc_log *log = fc->log.log;

	if (!log || !refcount_dec_and_test(&log->usage))
		return;
	for (unsigned int i = 0; i < ARRAY_SIZE(log->buffer); i++)
		if (log->need_free & (1U << i))
			kfree(log->buffer[i]);
	kfree(log);
}

/* ---- Creating and releasing contexts ---- */

static int legacy_init_fs_context(struct fs_context *fc);

// Takes the references that put_fs_context later drops. They are in place before init_fs_context
// runs, so the hook can read them and a failure releases the half-built context the usual way.
// reference may be null only for FS_CONTEXT_FOR_MOUNT; the other purposes dereference it.
static struct fs_context *alloc_fs_context(struct file_system_type *fs_type, struct dentry *reference,
					   unsigned int sb_flags, unsigned int sb_flags_mask,
					   enum fs_context_purpose purpose)
{
	int (*init_fs_context)(struct fs_context *) = fs_type->init_fs_context;
	struct fs_context *fc = (struct fs_context *)kzalloc(sizeof(struct fs_context), GFP_KERNEL_ACCOUNT);
	int ret;

	if (!fc)
		return (struct fs_context *)ERR_PTR(-ENOMEM);
	fc->purpose = purpose;
	fc->sb_flags = sb_flags;
	fc->sb_flags_mask = sb_flags_mask;
	get_filesystem(fs_type);
	fc->fs_type = fs_type;
	fc->cred = get_cred(current_cred());
	fc->net_ns = get_net(current->nsproxy->net_ns);
	fc->log.prefix = fs_type->name;
	__mutex_init(&fc->uapi_mutex, "&fc->uapi_mutex", nullptr);

	switch (purpose) {
	case FS_CONTEXT_FOR_MOUNT:
		fc->user_ns = get_user_ns(fc->cred->user_ns);
		break;
	case FS_CONTEXT_FOR_SUBMOUNT:
		fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
		break;
	case FS_CONTEXT_FOR_RECONFIGURE:
		// fc->root stands for two references, an active count on the super block and one on the
		// dentry; put_fs_context and fc_drop_locked give both back.
		atomic_inc(&reference->d_sb->s_active);
		fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
		fc->root = dget(reference);
		break;
	}

	if (!init_fs_context)
		init_fs_context = legacy_init_fs_context;
	ret = init_fs_context(fc);
	// need_free is still false here, so put_fs_context skips ops->free: an init_fs_context that
	// fails has to undo its own allocations.
	if (ret < 0) {
		put_fs_context(fc);
		return (struct fs_context *)ERR_PTR(ret);
	}
	fc->need_free = true;
	return fc;
}

struct fs_context *fs_context_for_mount(struct file_system_type *fs_type, unsigned int sb_flags)
{
	return alloc_fs_context(fs_type, nullptr, sb_flags, 0, FS_CONTEXT_FOR_MOUNT);
}

struct fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags,
					      unsigned int sb_flags_mask)
{
	return alloc_fs_context(dentry->d_sb->s_type, dentry, sb_flags, sb_flags_mask, FS_CONTEXT_FOR_RECONFIGURE);
}

struct fs_context *fs_context_for_submount(struct file_system_type *type, struct dentry *reference)
{
	return alloc_fs_context(type, reference, 0, 0, FS_CONTEXT_FOR_SUBMOUNT);
}

// Copies the struct byte for byte, then clears the owned pointers so that two contexts never free
// the same memory, and takes a reference on each shared object. The source string isn't carried
// over, so the copy can be given a new one.
struct fs_context *vfs_dup_fs_context(struct fs_context *src_fc)
{
	struct fs_context *fc;
	int ret;

	if (!src_fc->ops->dup)
		return (struct fs_context *)ERR_PTR(-EOPNOTSUPP);
	fc = (struct fs_context *)kmemdup(src_fc, sizeof(struct fs_context), GFP_KERNEL);
	if (!fc)
		return (struct fs_context *)ERR_PTR(-ENOMEM);
	__mutex_init(&fc->uapi_mutex, "&fc->uapi_mutex", nullptr);
	fc->fs_private = nullptr;
	fc->s_fs_info = nullptr;
	fc->source = nullptr;
	fc->security = nullptr;
	get_filesystem(fc->fs_type);
	get_net(fc->net_ns);
	get_user_ns(fc->user_ns);
	get_cred(fc->cred);
	if (fc->log.log)
		refcount_inc(&fc->log.log->usage);
	// The copy puts a root of its own: it must hold its own references.
	if (fc->root) {
		atomic_inc(&fc->root->d_sb->s_active);
		dget(fc->root);
	}
	// need_free came along with the copy, so a failing dup can lead to ops->free with fs_private
	// still null; the free hook must cope with that, as legacy_fs_context_free does.
	ret = fc->ops->dup(fc, src_fc);
	if (ret < 0) {
		put_fs_context(fc);
		return (struct fs_context *)ERR_PTR(ret);
	}
	return fc;
}

void put_fs_context(struct fs_context *fc)
{
	if (!fc)
		return;
	if (fc->root) {
		// The super block is remembered first because dput may free the dentry that leads to it.
		struct super_block *sb = fc->root->d_sb;
		dput(fc->root);
		fc->root = nullptr;
		deactivate_super(sb);
	}
	if (fc->need_free && fc->ops && fc->ops->free)
		fc->ops->free(fc);
	kfree(fc->security);
	if (fc->net_ns)
		net_release(fc->net_ns);
	put_user_ns(fc->user_ns);
	put_cred(fc->cred);
	put_fc_log(fc);
	put_filesystem(fc->fs_type);
	kfree(fc->source);
	kfree(fc);
}

// For a caller that already has the super block locked; deactivate_locked_super also gives up that
// lock. fc->root must be set, and clearing it keeps put_fs_context from dropping the references
// again.
void fc_drop_locked(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;

	dput(fc->root);
	fc->root = nullptr;
	deactivate_locked_super(sb);
}

// Turns a used context into one awaiting reconfiguration, keeping root, credentials, name spaces
// and log. Private state is freed now but set up again only in finish_clean_context, so this step
// has no failure to report.
void vfs_clean_context(struct fs_context *fc)
{
	if (fc->need_free && fc->ops && fc->ops->free)
		fc->ops->free(fc);
	fc->need_free = false;
	fc->fs_private = nullptr;
	fc->s_fs_info = nullptr;
	fc->sb_flags = 0;
	kfree(fc->security);
	fc->security = nullptr;
	kfree(fc->source);
	fc->source = nullptr;
	fc->exclusive = false;
	fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
	fc->phase = FS_CONTEXT_AWAITING_RECONF;
}

// Does the init_fs_context call that vfs_clean_context put off. In any other phase it returns 0
// and changes nothing, so repeated calls do no harm. A failure leaves need_free false, and
// ops->free is not run for it.
int finish_clean_context(struct fs_context *fc)
{
	int error;

	if (fc->phase != FS_CONTEXT_AWAITING_RECONF)
		return 0;
	if (fc->fs_type->init_fs_context)
		error = fc->fs_type->init_fs_context(fc);
	else
		error = legacy_init_fs_context(fc);
	if (error < 0) {
		fc->phase = FS_CONTEXT_FAILED;
		return error;
	}
	fc->need_free = true;
	fc->phase = FS_CONTEXT_RECONF_PARAMS;
	return 0;
}

/* ---- Parameters ---- */

// The super-block words every file system takes; the first entry of a
// name counts.
static const struct constant_table common_set_sb_flag[] = {
	{"dirsync", SB_DIRSYNC}, {"lazytime", SB_LAZYTIME}, {"mand", SB_MANDLOCK},
	{"ro", SB_RDONLY},	 {"sync", SB_SYNCHRONOUS}, {},
};

static const struct constant_table common_clear_sb_flag[] = {
	{"async", SB_SYNCHRONOUS}, {"nolazytime", SB_LAZYTIME}, {"nomand", SB_MANDLOCK},
	{"rw", SB_RDONLY},	   {},
};

// Marks the bit in sb_flags_mask whether it is set or cleared, so an explicit "rw" (flag clear,
// mask set) differs from no word at all (both clear). Zero can mean "not found" because the listed
// flags are nonzero.
static int vfs_parse_sb_flag(struct fs_context *fc, const char *key)
{
	unsigned int token;

	token = (unsigned int)lookup_constant(common_set_sb_flag, key, 0);
	if (token) {
		fc->sb_flags |= token;
		fc->sb_flags_mask |= token;
		return 0;
	}
	token = (unsigned int)lookup_constant(common_clear_sb_flag, key, 0);
	if (token) {
		fc->sb_flags &= ~token;
		fc->sb_flags_mask |= token;
		return 0;
	}
	return -ENOPARAM;
}

int vfs_parse_fs_param_source(struct fs_context *fc, struct fs_parameter *param)
{
	if (strcmp(param->key, "source") != 0)
		return -ENOPARAM;
	if (param->type != fs_value_is_string)
		return invalf(fc, "Non-string source");
	if (fc->source)
		return invalf(fc, "Multiple sources");
	// Ownership of the string moves to the context; the null left behind turns the kfree in
	// vfs_parse_fs_string into a no-op.
	fc->source = param->string;
	param->string = nullptr;
	return 0;
}

// -ENOPARAM from a step means "not mine" and passes the key on; success or another error ends the
// search. So a common word such as "ro" never reaches the file system's parser, while "source"
// does and can be handled there first.
int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param)
{
	int ret;

	if (!param->key)
		return invalf(fc, "Unnamed parameter\n");
	ret = vfs_parse_sb_flag(fc, param->key);
	if (ret != -ENOPARAM)
		return ret;
	if (fc->ops->parse_param) {
		ret = fc->ops->parse_param(fc, param);
		if (ret != -ENOPARAM)
			return ret;
	}
	ret = vfs_parse_fs_param_source(fc, param);
	if (ret != -ENOPARAM)
		return ret;
	// The message names the type itself.
	logfc(fc->log.log, nullptr, 'e', "%s: Unknown parameter '%s'", fc->fs_type->name, param->key);
	return -EINVAL;
}

// A null value makes a flag parameter, but an empty one still makes a string, so "key" and "key="
// arrive as different kinds.
int vfs_parse_fs_string(struct fs_context *fc, const char *key, const char *value, size_t v_size)
{
	struct fs_parameter param = {};
	int ret;

	param.key = key;
	param.type = fs_value_is_flag;
	param.size = v_size;
	if (value) {
		param.string = kmemdup_nul(value, v_size, GFP_KERNEL);
		if (!param.string)
			return -ENOMEM;
		param.type = fs_value_is_string;
	}
	ret = vfs_parse_fs_param(fc, &param);
	kfree(param.string);
	return ret;
}

// Cuts the string up in place, so data must be writable. With commas, "ro,,size=4k" passes on the
// flag "ro" and then "size" with value "4k" and length 2; empty tokens and those starting with '='
// are dropped. The first error stops the loop, with earlier options already applied.
int vfs_parse_monolithic_sep(struct fs_context *fc, void *data, char *(*sep)(char **))
{
	char *options = (char *)data, *key;
	int ret = 0;

	if (!options)
		return 0;
	while ((key = sep(&options)) != nullptr) {
		if (!*key)
			continue;
		size_t v_len = 0;
		char *value = strchr(key, '=');
		if (value) {
			if (value == key)
				continue;
			*value++ = '\0';
			v_len = strlen(value);
		}
		ret = vfs_parse_fs_string(fc, key, value, v_len);
		if (ret < 0)
			break;
	}
	return ret;
}

// The next comma-separated token of *s (cut off in place), or null at the end.
static char *vfs_parse_comma_sep(char **s)
{
	char *token = *s;

	if (!token)
		return nullptr;
	char *comma = strchr(token, ',');
	if (comma) {
		*comma = '\0';
		*s = comma + 1;
	} else {
		*s = nullptr;
	}
	return token;
}

int generic_parse_monolithic(struct fs_context *fc, void *data)
{
	return vfs_parse_monolithic_sep(fc, data, vfs_parse_comma_sep);
}

int parse_monolithic_mount_data(struct fs_context *fc, void *data)
{
	int (*monolithic_mount_data)(struct fs_context *, void *) = fc->ops->parse_monolithic;

	if (!monolithic_mount_data)
		monolithic_mount_data = generic_parse_monolithic;
	return monolithic_mount_data(fc, data);
}

/* ---- The adapter for types with only a legacy mount entry ---- */

enum legacy_fs_param {
	LEGACY_FS_UNSET_PARAMS,
	LEGACY_FS_MONOLITHIC_PARAMS,
	LEGACY_FS_INDIVIDUAL_PARAMS,
};

// data_size is the length of legacy_data without its NUL and counts only individually added
// options; param_type also decides who owns legacy_data.
struct legacy_fs_context {
	char *legacy_data;
	size_t data_size;
	enum legacy_fs_param param_type;
};

static void legacy_fs_context_free(struct fs_context *fc)
{
	auto *ctx = (struct legacy_fs_context *)fc->fs_private;

	if (ctx) {
		// Monolithic data belongs to the caller.
		if (ctx->param_type == LEGACY_FS_INDIVIDUAL_PARAMS)
			kfree(ctx->legacy_data);
		kfree(ctx);
	}
}

static int legacy_fs_context_dup(struct fs_context *fc, struct fs_context *src_fc)
{
	auto *src_ctx = (struct legacy_fs_context *)src_fc->fs_private;
	auto *ctx = (struct legacy_fs_context *)kmemdup(src_ctx, sizeof(*src_ctx), GFP_KERNEL);

	if (!ctx)
		return -ENOMEM;
	if (ctx->param_type == LEGACY_FS_INDIVIDUAL_PARAMS) {
		// A whole page, as the original: later options are appended to it.
		ctx->legacy_data = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
		if (!ctx->legacy_data) {
			kfree(ctx);
			return -ENOMEM;
		}
		memcpy(ctx->legacy_data, src_ctx->legacy_data, src_ctx->data_size + 1);
	}
	fc->fs_private = ctx;
	return 0;
}

// Appends "key" or "key=value" to the string that legacy_get_tree hands to mount. data_size is
// stored only at the end, so a refused parameter leaves the collected options as they were.
static int legacy_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	auto *ctx = (struct legacy_fs_context *)fc->fs_private;
	size_t size = ctx->data_size;
	size_t len = 0;
	int ret;

	// Must come first: otherwise "source" would be appended as an option and the rule in
	// vfs_parse_fs_param never reached. It also lets a source be given alongside monolithic data.
	ret = vfs_parse_fs_param_source(fc, param);
	if (ret != -ENOPARAM)
		return ret;
	if (ctx->param_type == LEGACY_FS_MONOLITHIC_PARAMS)
		return invalf(fc, "VFS: Legacy: Can't mix monolithic and individual options");
	switch (param->type) {
	case fs_value_is_string:
		len = 1 + param->size;
		break;
	case fs_value_is_flag:
		break;
	default:
		return invalf(fc, "VFS: Legacy: Parameter type for '%s' not supported", param->key);
	}
	len += strlen(param->key);
	// The 2 covers a comma and the NUL. Adding "size=4k" after "a" needs 1 + 7 + 2 = 10 bytes,
	// exactly "a,size=4k" with its NUL.
	if (size + len + 2 > PAGE_SIZE)
		return invalf(fc, "VFS: Legacy: Cumulative options too large");
	// A comma inside an option would split it in two for whoever parses the joined string.
	if (strchr(param->key, ',') ||
	    (param->type == fs_value_is_string && memchr(param->string, ',', param->size)))
		return invalf(fc, "VFS: Legacy: Option '%s' contained comma", param->key);
	if (!ctx->legacy_data) {
		ctx->legacy_data = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
		if (!ctx->legacy_data)
			return -ENOMEM;
	}
	if (size)
		ctx->legacy_data[size++] = ',';
	len = strlen(param->key);
	memcpy(ctx->legacy_data + size, param->key, len);
	size += len;
	if (param->type == fs_value_is_string) {
		ctx->legacy_data[size++] = '=';
		memcpy(ctx->legacy_data + size, param->string, param->size);
		size += param->size;
	}
	ctx->legacy_data[size] = '\0';
	ctx->data_size = size;
	ctx->param_type = LEGACY_FS_INDIVIDUAL_PARAMS;
	return 0;
}

// Only the pointer is stored, so the caller's data must stay valid until the mount or remount has
// used it.
static int legacy_parse_monolithic(struct fs_context *fc, void *data)
{
	auto *ctx = (struct legacy_fs_context *)fc->fs_private;

	if (ctx->param_type == LEGACY_FS_INDIVIDUAL_PARAMS) {
		pr_warn("fs_context: VFS: Can't mix monolithic and individual options\n");
		return -EINVAL;
	}
	ctx->legacy_data = (char *)data;
	ctx->param_type = LEGACY_FS_MONOLITHIC_PARAMS;
	return 0;
}

static int legacy_get_tree(struct fs_context *fc)
{
	auto *ctx = (struct legacy_fs_context *)fc->fs_private;
	struct dentry *root = fc->fs_type->mount(fc->fs_type, (int)fc->sb_flags, fc->source, ctx->legacy_data);

	if (IS_ERR(root))
		return (int)PTR_ERR(root);
	BUG_ON(!root->d_sb);
	fc->root = root;
	return 0;
}

static int legacy_reconfigure(struct fs_context *fc)
{
	auto *ctx = (struct legacy_fs_context *)fc->fs_private;
	struct super_block *sb = fc->root->d_sb;

	// A type without remount_fs reports success with nothing passed on. Otherwise the hook gets
	// the address of sb_flags and can change the flags.
	if (!sb->s_op->remount_fs)
		return 0;
	return sb->s_op->remount_fs(sb, (int *)&fc->sb_flags, ctx ? ctx->legacy_data : nullptr);
}

const struct fs_context_operations legacy_fs_context_ops = {
	.free = legacy_fs_context_free,
	.dup = legacy_fs_context_dup,
	.parse_param = legacy_parse_param,
	.parse_monolithic = legacy_parse_monolithic,
	.get_tree = legacy_get_tree,
	.reconfigure = legacy_reconfigure,
};

// ops is set only once fs_private exists, so legacy_parse_param and legacy_get_tree can use it
// without a null check.
static int legacy_init_fs_context(struct fs_context *fc)
{
	fc->fs_private = kzalloc(sizeof(struct legacy_fs_context), GFP_KERNEL_ACCOUNT);
	if (!fc->fs_private)
		return -ENOMEM;
	fc->ops = &legacy_fs_context_ops;
	return 0;
}
