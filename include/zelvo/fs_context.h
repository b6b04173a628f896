/*
 * Mount contexts (fs/fs_context.cpp, fs/fsopen.cpp): the parameters a
 * mount or a reconfiguration is given one by one, the constructors of a
 * context and the message log user space reads. The context record and
 * the message helpers (logfc, errorf, warnf, infof, invalf) are in
 * <zelvo/fs.h>.
 */
#pragma once

#include <zelvo/fs.h>

struct filename;

/* What a parameter's value is. */
enum fs_value_type {
	fs_value_is_undefined = 0,
	fs_value_is_flag = 1,	  /* no value */
	fs_value_is_string = 2,	  /* a NUL-terminated string */
	fs_value_is_blob = 3,	  /* size bytes */
	fs_value_is_filename = 4, /* a path name relative to dirfd */
	fs_value_is_file = 5,	  /* an open file (descriptor dirfd) */
};

/* One parameter as parsers see it. */
struct fs_parameter {
	const char *key;
	u8 type;
	union {
		char *string;
		void *blob;
		struct filename *name;
		struct file *file;
	};
	size_t size;
	int dirfd;
};

/* Logging through a parser's log handle: with its prefix (the type name). */
#define p_log_error(p, fmt, ...) logfc((p)->log, (p)->prefix, 'e', fmt, ##__VA_ARGS__)
#define p_log_warn(p, fmt, ...) logfc((p)->log, (p)->prefix, 'w', fmt, ##__VA_ARGS__)
#define p_log_inval(p, fmt, ...) (p_log_error(p, fmt, ##__VA_ARGS__), -EINVAL)

/* Contexts for a new mount, a submount at reference, or an error pointer. */
struct fs_context *fs_context_for_mount(struct file_system_type *fs_type, unsigned int sb_flags);
struct fs_context *fs_context_for_submount(struct file_system_type *type, struct dentry *reference);
/* A copy of the context: or -EOPNOTSUPP, -ENOMEM or the dup operation's error as a pointer. */
struct fs_context *vfs_dup_fs_context(struct fs_context *fc);

/* The parameter entry points: 0 or a negative error. */
int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param);
int vfs_parse_fs_string(struct fs_context *fc, const char *key, const char *value, size_t v_size);
int vfs_parse_fs_param_source(struct fs_context *fc, struct fs_parameter *param);
/* Whole option strings: tokens from sep (null at the end), each split at its first '='. */
int vfs_parse_monolithic_sep(struct fs_context *fc, void *data, char *(*sep)(char **));
int generic_parse_monolithic(struct fs_context *fc, void *data);

/* For a caller that still holds s_umount: drops the root and the instance. */
void fc_drop_locked(struct fs_context *fc);
/* After a successful reconfiguration: ready for the next one. */
void vfs_clean_context(struct fs_context *fc);
/* Before parameters of the next reconfiguration: 0 or the initialiser's error. */
int finish_clean_context(struct fs_context *fc);
