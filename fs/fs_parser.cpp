// The mount-parameter parser: a parameter is matched against a file
// system's table by name and kind, its value is checked and converted by
// the entry's checker, and the entry's result code goes back to the file
// system's parse_param. Refusals are logged into the context's log.
#include <zelvo/fs_parser.h>
#include <zelvo/kstrtox.h>
#include <zelvo/string.h>
#include <limits.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>

// Turns mount parameters into typed results under the control of a file system's table. __fs_parse
// drives the work: fs_lookup_key picks the entry, and the entry's checker fills in the result.
// Checkers for text values share string_value_check, and those with fixed words use the
// constant-table search. Path values pass their checkers unresolved and need fs_lookup_param as a
// separate second step.
static const struct constant_table *__lookup_constant(const struct constant_table *tbl, const char *name)
{
	for (; tbl->name; tbl++)
		if (strcmp(name, tbl->name) == 0)
			return tbl;
	return nullptr;
}

// not_found has to be a value no entry uses, or a hit can't be told from a miss: vfs_parse_sb_flag
// passes 0, fs_param_is_bool -1.
int lookup_constant(const struct constant_table *tbl, const char *name, int not_found)
{
	const struct constant_table *p = __lookup_constant(tbl, name);

	return p ? p->value : not_found;
}

static inline bool is_flag(const struct fs_parameter_spec *p) { return !p->type; }

// An entry of the key's name whose kind (flag or value) matches the
// parameter's; for a flag "noX", an entry X that allows the negation; else
// an entry of the name with the other kind, which then refuses the value.
static const struct fs_parameter_spec *fs_lookup_key(const struct fs_parameter_spec *desc,
						     struct fs_parameter *param, bool *negated)
{
	const struct fs_parameter_spec *p, *other = nullptr;
	const char *name = param->key;
	bool want_flag = param->type == fs_value_is_flag;

	*negated = false;
	for (p = desc; p->name; p++) {
		if (strcmp(p->name, name) != 0)
			continue;
		// Lets one name have two entries, a plain flag and one with a value; the parameter's kind
		// picks between them.
		if (is_flag(p) == want_flag)
			return p;
		other = p;
	}
	// Reached only when no flag entry has the full name, so a table's own "noacl" wins over a
	// negated "acl". The name[2] test keeps a bare "no" out.
	if (want_flag && name[0] == 'n' && name[1] == 'o' && name[2]) {
		for (p = desc; p->name; p++) {
			if (strcmp(p->name, name + 2) != 0 || !(p->flags & fs_param_neg_with_no))
				continue;
			*negated = true;
			return p;
		}
	}
	return other;
}

int __fs_parse(struct p_log *log, const struct fs_parameter_spec *desc, struct fs_parameter *param,
	       struct fs_parse_result *result)
{
	const struct fs_parameter_spec *p;

	// Checkers return without storing when they accept an empty value, so fs_param_is_u64 then
	// leaves this zero as the result.
	result->uint_64 = 0;
	p = fs_lookup_key(desc, param, &result->negated);
	// Not logged, because vfs_parse_fs_param takes -ENOPARAM as the cue to try the "source" rule
	// next.
	if (!p)
		return -ENOPARAM;
	if (p->flags & fs_param_deprecated)
		p_log_warn(log, "Deprecated parameter '%s'", param->key);
	if (is_flag(p)) {
		if (param->type != fs_value_is_flag)
			return p_log_inval(log, "Unexpected value for '%s'", param->key);
		// With a negatable entry "acl", "acl" gives true and "noacl" false, both under the same
		// opt code.
		result->boolean = !result->negated;
	} else {
		int ret = p->type(log, p, param, result);
		if (ret)
			return ret;
	}
	return p->opt;
}

static int fs_param_bad_value(struct p_log *log, struct fs_parameter *param)
{
	return p_log_inval(log, "Bad value for '%s'", param->key);
}

// A string parameter, or an empty one where the entry allows it: 1 when
// the checker has nothing more to do, 0 to go on, or the refusal.
static int string_value_check(struct p_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param)
{
	if (param->type != fs_value_is_string)
		return fs_param_bad_value(log, param);
	if (!*param->string)
		return (p->flags & fs_param_can_be_empty) ? 1 : fs_param_bad_value(log, param);
	return 0;
}

static const struct constant_table bool_names[] = {
	{"0", false}, {"1", true}, {"false", false}, {"no", false}, {"true", true}, {"yes", true}, {},
};

// The 1 from string_value_check, an accepted empty string, becomes plain success here and in the
// checkers below.
int fs_param_is_bool(struct p_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
		     struct fs_parse_result *result)
{
	int ret = string_value_check(log, p, param);
	if (ret)
		return ret < 0 ? ret : 0;
	int b = lookup_constant(bool_names, param->string, -1);
	if (b == -1)
		return fs_param_bad_value(log, param);
	result->boolean = b;
	return 0;
}

int fs_param_is_u32(struct p_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
		    struct fs_parse_result *result)
{
	// The entry's data holds the number base: with 8, "755" becomes 493; with 0, kstrtouint goes
	// by the prefix.
	unsigned int base = (unsigned int)(unsigned long)p->data;
	int ret = string_value_check(log, p, param);
	if (ret)
		return ret < 0 ? ret : 0;
	if (kstrtouint(param->string, base, &result->uint_32) < 0)
		return fs_param_bad_value(log, param);
	return 0;
}

int fs_param_is_s32(struct p_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
		    struct fs_parse_result *result)
{
	int ret = string_value_check(log, p, param);
	if (ret)
		return ret < 0 ? ret : 0;
	if (kstrtoint(param->string, 0, &result->int_32) < 0)
		return fs_param_bad_value(log, param);
	return 0;
}

int fs_param_is_u64(struct p_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
		    struct fs_parse_result *result)
{
	unsigned long long v;
	int ret = string_value_check(log, p, param);
	if (ret)
		return ret < 0 ? ret : 0;
	if (kstrtoull(param->string, 0, &v) < 0)
		return fs_param_bad_value(log, param);
	result->uint_64 = v;
	return 0;
}

// data must point to a constant table ended by an entry with a null name; the text has to match a
// name exactly.
int fs_param_is_enum(struct p_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
		     struct fs_parse_result *result)
{
	int ret = string_value_check(log, p, param);
	if (ret)
		return ret < 0 ? ret : 0;
	const struct constant_table *c = __lookup_constant((const struct constant_table *)p->data, param->string);
	if (!c)
		return fs_param_bad_value(log, param);
	result->uint_32 = (unsigned int)c->value;
	return 0;
}

// Nothing is converted or stored in result; the text stays in param->string for the file system to
// read.
int fs_param_is_string(struct p_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
		       struct fs_parse_result *result)
{
	(void)result;
	int ret = string_value_check(log, p, param);
	return ret < 0 ? ret : 0;
}

int fs_param_is_blob(struct p_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
		     struct fs_parse_result *result)
{
	(void)p;
	(void)result;
	return param->type == fs_value_is_blob ? 0 : fs_param_bad_value(log, param);
}

int fs_param_is_fd(struct p_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
		   struct fs_parse_result *result)
{
	(void)p;
	unsigned int v;

	switch (param->type) {
	case fs_value_is_string:
		if (!*param->string || kstrtouint(param->string, 0, &v) < 0)
			return fs_param_bad_value(log, param);
		break;
	case fs_value_is_file:
		v = (unsigned int)param->dirfd;
		break;
	default:
		return fs_param_bad_value(log, param);
	}
	// Catches a negative dirfd too: -1 turns into 4294967295 as unsigned, well above INT_MAX.
	if (v > INT_MAX)
		return fs_param_bad_value(log, param);
	result->uint_32 = v;
	return 0;
}

// The file system turns these into paths itself, with fs_lookup_param.
int fs_param_is_blockdev(struct p_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
			 struct fs_parse_result *result)
{
	(void)log;
	(void)p;
	(void)param;
	(void)result;
	return 0;
}

// Accepts any kind of value, so an unusable path is noticed only when fs_lookup_param tries it.
int fs_param_is_path(struct p_log *log, const struct fs_parameter_spec *p, struct fs_parameter *param,
		     struct fs_parse_result *result)
{
	return fs_param_is_blockdev(log, p, param, result);
}

// After success the caller owns the references in *_path and must drop them with path_put. A
// relative string is looked up from the working directory, a filename from the dirfd that came
// with it.
int fs_lookup_param(struct fs_context *fc, struct fs_parameter *param, bool want_bdev, unsigned int flags,
		    struct path *_path)
{
	struct filename *f;
	bool put_f;
	int dfd;
	int ret;

	switch (param->type) {
	case fs_value_is_string:
		f = getname_kernel(param->string);
		if (IS_ERR(f))
			return (int)PTR_ERR(f);
		dfd = AT_FDCWD;
		put_f = true;
		break;
	case fs_value_is_filename:
		f = param->name;
		dfd = param->dirfd;
		// This name belongs to the parameter; only one made by getname_kernel is put at the end.
		put_f = false;
		break;
	default:
		logfc(fc->log.log, nullptr, 'e', "%s: not usable as path", param->key);
		return -EINVAL;
	}

	ret = lookup_name(dfd, f, flags, _path, nullptr);
	if (ret < 0) {
		logfc(fc->log.log, nullptr, 'e', "%s: Lookup failure for '%s'", param->key, f->name);
		goto out;
	}
	if (want_bdev && !S_ISBLK(d_inode(_path->dentry)->i_mode)) {
		// The lookup succeeded, so its references have to go back; the null pointers keep a caller
		// from putting the path again after -ENOTBLK.
		path_put(_path);
		_path->dentry = nullptr;
		_path->mnt = nullptr;
		logfc(fc->log.log, nullptr, 'e', "%s: Non-blockdev passed as '%s'", param->key, f->name);
		ret = -ENOTBLK;
	}
out:
	if (put_f)
		putname(f);
	return ret;
}
