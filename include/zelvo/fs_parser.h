/*
 * Mount-parameter tables and their parser (fs/fs_parser.cpp). A file
 * system describes its parameters in a static table ended by an entry
 * without a name; __fs_parse matches one parameter against it, checks and
 * converts the value and returns the entry's result code.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/fs_context.h>

struct path;
struct fs_parameter_spec;
struct fs_parse_result;

/* A value checker: 0, or -EINVAL after logging "Bad value for '%s'". */
typedef int fs_param_type(struct p_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
			  struct fs_parse_result *result);

/* Entry flags. */
#define fs_param_neg_with_no 0x0002 /* a flag may be given as "no" + name */
#define fs_param_can_be_empty 0x0004 /* an empty string is accepted */
#define fs_param_deprecated 0x0008 /* accepted with a warning */

struct fs_parameter_spec {
	const char *name;
	/* Null: a flag that takes no value. */
	fs_param_type *type;
	u8 opt;
	unsigned short flags;
	/* An enum's constant_table, or the number base of a u32 (0 automatic, 8 octal). */
	const void *data;
};

struct fs_parse_result {
	bool negated;
	union {
		bool boolean;
		int int_32;
		unsigned int uint_32;
		u64 uint_64;
	};
};

/* Name-to-value tables, ended by a null name. */
struct constant_table {
	const char *name;
	int value;
};

/* The value of the first entry named name, else not_found. */
int lookup_constant(const struct constant_table tbl[], const char *name, int not_found);

/* The entry's opt (>= 0), -ENOPARAM when no entry matches, or a negative error. */
int __fs_parse(struct p_log *log, const struct fs_parameter_spec *desc, struct fs_parameter *param,
	       struct fs_parse_result *result);

fs_param_type fs_param_is_bool, fs_param_is_u32, fs_param_is_s32, fs_param_is_u64, fs_param_is_enum,
	fs_param_is_string, fs_param_is_blob, fs_param_is_fd, fs_param_is_blockdev, fs_param_is_path;

/* The base of a u32 entry, as the entry's data. */
#define fs_param_base(b) ((const void *)(unsigned long)(b))

/*
 * Looks the parameter's path up (a string from the working directory, a
 * path name relative to its descriptor): 0 with a counted path, or a
 * negative error; want_bdev asks for a block device (-ENOTBLK otherwise).
 */
int fs_lookup_param(struct fs_context *fc, struct fs_parameter *param, bool want_bdev, unsigned int flags,
		    struct path *_path);
