// Mount contexts as super blocks need them: the message log, and contexts
// that reconfigure an existing instance (remounts of a single instance and
// the emergency read-only remount). Creating contexts for new mounts,
// parameters and the descriptor-driven system calls come with the mount API.
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/printk.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <stdarg.h>
#include <net/net_namespace.h>

void logfc(struct fc_log *log, const char *prefix, char level, const char *fmt, ...)
{
	char text[256];
	va_list args;

	va_start(args, fmt);
	vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	// Contexts opened from user space keep a log of their own; they come with the mount API.
	(void)log;
	const char *p = prefix ? prefix : "";
	const char *sep = prefix ? ": " : "";
	switch (level) {
	case 'w':
		pr_warn("%s%s%s\n", p, sep, text);
		break;
	case 'e':
		pr_err("%s%s%s\n", p, sep, text);
		break;
	default:
		pr_notice("%s%s%s\n", p, sep, text);
		break;
	}
}

struct fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags,
					      unsigned int sb_flags_mask)
{
	struct super_block *sb = dentry->d_sb;
	struct fs_context *fc = (struct fs_context *)kzalloc(sizeof(struct fs_context), GFP_KERNEL_ACCOUNT);
	if (!fc)
		return (struct fs_context *)ERR_PTR(-ENOMEM);
	__mutex_init(&fc->uapi_mutex, "&fc->uapi_mutex", nullptr);
	fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
	fc->sb_flags = sb_flags;
	fc->sb_flags_mask = sb_flags_mask;
	fc->fs_type = sb->s_type;
	get_filesystem(fc->fs_type);
	fc->cred = get_cred(current_cred());
	fc->user_ns = get_user_ns(sb->s_user_ns);
	fc->log.prefix = fc->fs_type->name;
	atomic_inc(&sb->s_active);
	fc->root = dget(dentry);
	if (fc->fs_type->init_fs_context) {
		int ret = fc->fs_type->init_fs_context(fc);
		if (ret < 0) {
			put_fs_context(fc);
			return (struct fs_context *)ERR_PTR(ret);
		}
	}
	fc->need_free = true;
	return fc;
}

static const struct {
	const char *word;
	bool set;
	unsigned int flag;
} common_sb_words[] = {
	{"dirsync", true, SB_DIRSYNC}, {"lazytime", true, SB_LAZYTIME},	  {"mand", true, SB_MANDLOCK},
	{"ro", true, SB_RDONLY},       {"sync", true, SB_SYNCHRONOUS},	  {"async", false, SB_SYNCHRONOUS},
	{"nolazytime", false, SB_LAZYTIME}, {"nomand", false, SB_MANDLOCK}, {"rw", false, SB_RDONLY},
};

int parse_monolithic_mount_data(struct fs_context *fc, void *data)
{
	if (fc->ops && fc->ops->parse_monolithic)
		return fc->ops->parse_monolithic(fc, data);
	if (!data)
		return 0;
	char *options = kstrdup((const char *)data, GFP_KERNEL);
	if (!options)
		return -ENOMEM;
	int ret = 0;
	for (char *key = options, *next; key && !ret; key = next) {
		next = strchr(key, ',');
		if (next)
			*next++ = '\0';
		if (!*key)
			continue;
		bool found = false;
		for (const auto &w : common_sb_words) {
			if (strcmp(key, w.word))
				continue;
			if (w.set)
				fc->sb_flags |= w.flag;
			else
				fc->sb_flags &= ~w.flag;
			fc->sb_flags_mask |= w.flag;
			found = true;
			break;
		}
		// A file system's own parameters need its parser, which comes with the mount API.
		if (!found)
			ret = invalf(fc, "Unknown parameter '%s'", key);
	}
	kfree(options);
	return ret;
}

void put_fs_context(struct fs_context *fc)
{
	if (!fc)
		return;
	if (fc->root) {
		struct super_block *sb = fc->root->d_sb;
		dput(fc->root);
		fc->root = nullptr;
		deactivate_super(sb);
	}
	if (fc->need_free && fc->ops && fc->ops->free)
		fc->ops->free(fc);
	if (fc->net_ns)
		put_net(fc->net_ns);
	put_user_ns(fc->user_ns);
	put_cred(fc->cred);
	put_filesystem(fc->fs_type);
	kfree(fc->source);
	kfree(fc);
}
