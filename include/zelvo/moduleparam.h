/*
 * Kernel and module parameters (kernel/params.cpp): named, typed variables
 * set from the command line as name=value (module.name=value for built-in
 * modules), from a module's load arguments, and through the files under
 * /sys/module/<module>/parameters. Built-in parameters are records in the
 * __param section, collected at link time in link order.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>

struct module;
struct kernel_param;

/* kernel_param_ops flags: the parameter may be given without a value. */
#define KERNEL_PARAM_OPS_FL_NOARG 0x1
/* kernel_param flags. */
#define KERNEL_PARAM_FL_UNSAFE 0x1
#define KERNEL_PARAM_FL_HWPARAM 0x2

/* Getters write at most one page. */
#define PARAM_GET_BUFSIZE 4096
/* The longest value a string pointer parameter accepts. */
#define PARAM_CHARP_MAX 1024

struct kernel_param_ops {
	unsigned int flags;
	int (*set)(const char *val, const struct kernel_param *kp);
	int (*get)(char *buffer, const struct kernel_param *kp);
	void (*free)(void *arg);
};

struct param_string_desc {
	unsigned int maxlen;
	char *string;
};

struct param_array_desc {
	unsigned int max;
	unsigned int elemsize;
	unsigned int *num;
	const struct kernel_param_ops *ops;
	void *elem;
};

struct kernel_param {
	const char *name;
	struct module *mod;
	const struct kernel_param_ops *ops;
	u16 perm;
	s8 level;
	u8 flags;
	union {
		void *arg;
		const struct param_string_desc *str;
		const struct param_array_desc *arr;
	};
};
static_assert(sizeof(struct kernel_param) == 20);
static_assert(offsetof(struct kernel_param, perm) == 12);
static_assert(offsetof(struct kernel_param, arg) == 16);

/* C names: modules link against these by name. */
extern "C" {
extern const struct kernel_param_ops param_ops_byte;
extern const struct kernel_param_ops param_ops_short;
extern const struct kernel_param_ops param_ops_ushort;
extern const struct kernel_param_ops param_ops_int;
extern const struct kernel_param_ops param_ops_uint;
extern const struct kernel_param_ops param_ops_long;
extern const struct kernel_param_ops param_ops_ulong;
extern const struct kernel_param_ops param_ops_ullong;
extern const struct kernel_param_ops param_ops_hexint;
extern const struct kernel_param_ops param_ops_charp;
extern const struct kernel_param_ops param_ops_string;
extern const struct kernel_param_ops param_ops_bool;
extern const struct kernel_param_ops param_ops_bool_enable_only;
extern const struct kernel_param_ops param_ops_invbool;
extern const struct kernel_param_ops param_ops_bint;
extern const struct kernel_param_ops param_array_ops;
}

int param_set_byte(const char *val, const struct kernel_param *kp);
int param_set_short(const char *val, const struct kernel_param *kp);
int param_set_ushort(const char *val, const struct kernel_param *kp);
int param_set_int(const char *val, const struct kernel_param *kp);
int param_set_uint(const char *val, const struct kernel_param *kp);
int param_set_long(const char *val, const struct kernel_param *kp);
int param_set_ulong(const char *val, const struct kernel_param *kp);
int param_set_ullong(const char *val, const struct kernel_param *kp);
int param_set_hexint(const char *val, const struct kernel_param *kp);
int param_set_charp(const char *val, const struct kernel_param *kp);
int param_set_copystring(const char *val, const struct kernel_param *kp);
int param_set_bool(const char *val, const struct kernel_param *kp);
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp);
int param_set_invbool(const char *val, const struct kernel_param *kp);
int param_set_bint(const char *val, const struct kernel_param *kp);
int param_set_uint_minmax(const char *val, const struct kernel_param *kp, unsigned int min, unsigned int max);
int param_get_byte(char *buffer, const struct kernel_param *kp);
int param_get_short(char *buffer, const struct kernel_param *kp);
int param_get_ushort(char *buffer, const struct kernel_param *kp);
int param_get_int(char *buffer, const struct kernel_param *kp);
int param_get_uint(char *buffer, const struct kernel_param *kp);
int param_get_long(char *buffer, const struct kernel_param *kp);
int param_get_ulong(char *buffer, const struct kernel_param *kp);
int param_get_ullong(char *buffer, const struct kernel_param *kp);
int param_get_hexint(char *buffer, const struct kernel_param *kp);
int param_get_charp(char *buffer, const struct kernel_param *kp);
int param_get_string(char *buffer, const struct kernel_param *kp);
int param_get_bool(char *buffer, const struct kernel_param *kp);
int param_get_invbool(char *buffer, const struct kernel_param *kp);
void param_free_charp(void *arg);

/* Names match when every character does, '-' and '_' counting as one. */
bool param_name_eqn(const char *a, const char *b, size_t n);
bool param_name_eq(const char *a, const char *b);

typedef int (*param_unknown_fn)(char *param, char *val, const char *doing, void *arg);
/*
 * Parses args (modified in place) against params[0..num): null when every
 * word was handled, an error pointer when some failed, or the text after a
 * "--" word.
 */
char *params_parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned int num,
			s16 min_level, s16 max_level, void *arg, param_unknown_fn unknown);
void params_destroy(const struct kernel_param *params, unsigned int num);

void kernel_param_lock(struct module *mod);
void kernel_param_unlock(struct module *mod);

/* The built-in parameters, in link order. */
extern const struct kernel_param __start___param[] __attribute__((weak));
extern const struct kernel_param __stop___param[] __attribute__((weak));
/*
 * The table and its length (kernel/params.cpp), read through these outside
 * the kernel too: the linker's bounds carry no type or size to link to.
 */
const struct kernel_param *builtin_param_table(void);
unsigned int builtin_param_count(void);

/* A file's parameters are named with this prefix (for example "printk."). */
#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif

#define __param_record(prefix, name, ops_, perm_, level_, flags_, member, argp)                                   \
	static const char __param_str_##name[] = prefix #name;                                                    \
	static const struct kernel_param __param_##name __used __section("__param") __aligned(sizeof(void *)) = { \
		__param_str_##name, nullptr, (ops_), (perm_), (level_), (flags_), {.member = (argp)}}

/* argp is the parameter's argument; the record's member is always arg. */
#define module_param_cb(name, ops, argp, perm) __param_record(MODULE_PARAM_PREFIX, name, ops, perm, -1, 0, arg, argp)
#define module_param_named(name, value, type, perm) \
	__param_record(MODULE_PARAM_PREFIX, name, &param_ops_##type, perm, -1, 0, arg, &(value))
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define module_param_named_unsafe(name, value, type, perm) \
	__param_record(MODULE_PARAM_PREFIX, name, &param_ops_##type, perm, -1, KERNEL_PARAM_FL_UNSAFE, arg, &(value))
/* A parameter of the kernel itself: no prefix. */
#define core_param(name, var, type, perm) __param_record("", name, &param_ops_##type, perm, -1, 0, arg, &(var))
#define core_param_cb(name, ops, argp, perm) __param_record("", name, ops, perm, -1, 0, arg, argp)

#define module_param_string(name, string, len, perm)                                                    \
	static const struct param_string_desc __param_string_##name = {(len), (string)};                  \
	__param_record(MODULE_PARAM_PREFIX, name, &param_ops_string, perm, -1, 0, str, &__param_string_##name)

#define module_param_array_named(name, array, type, nump, perm)                                              \
	static const struct param_array_desc __param_arr_##name = {sizeof(array) / sizeof((array)[0]),        \
								   sizeof((array)[0]), (nump), &param_ops_##type, \
								   &(array)[0]};                                  \
	__param_record(MODULE_PARAM_PREFIX, name, &param_array_ops, perm, -1, 0, arr, &__param_arr_##name)
#define module_param_array(name, type, nump, perm) module_param_array_named(name, name, type, nump, perm)

/*
 * Parameter files under /sys/module/<module>/parameters. A module attribute
 * is a file of a module's directory; a parameter file shows one parameter.
 */
struct module_sysfs_obj;
struct module_kobject;
struct kset;
struct kobj_type;
struct module_attribute {
	const char *name;
	u16 mode;
	ssize_t (*show)(struct module_attribute *mattr, struct module_sysfs_obj *mk, char *buf);
	ssize_t (*store)(struct module_attribute *mattr, struct module_sysfs_obj *mk, const char *buf, size_t len);
	/* A module's own files: whether the file exists for it, and what its value held. */
	int (*test)(struct module *mod);
	void (*free)(struct module *mod);
};

struct param_sysfs_attr {
	struct module_attribute mattr;
	const struct kernel_param *param;
};

/* The "parameters" group: a null-terminated attribute list over the file records. */
struct param_attr_group {
	const char *name;
	struct module_attribute **attrs;
	unsigned int num;
	struct param_sysfs_attr *array;
};

ssize_t param_sysfs_show(struct module_attribute *mattr, struct module_sysfs_obj *mk, char *buf);
ssize_t param_sysfs_store(struct module_attribute *mattr, struct module_sysfs_obj *mk, const char *buf, size_t len);
/* Adds kp's file name to grp; 0 or -ENOMEM. */
int param_sysfs_add_one(struct param_attr_group *grp, const struct kernel_param *kp, const char *name);
void param_attr_group_free(struct param_attr_group *grp);

/* The directory of a built-in parameter ("kernel" without a module prefix). */
#define MODULE_PARAM_NAME_LEN 60
/* Fills modname (MODULE_PARAM_NAME_LEN bytes) and returns the file name. */
const char *param_sysfs_builtin_split(const char *name, char *modname);

/* The "module" set that holds every /sys/module directory, made at start-up. */
extern struct kset *module_kset;
extern const struct kobj_type module_ktype;
int module_kset_init(void);

/* A loaded module's "parameters" files (those of non-zero permission); 0 or -ENOMEM, nothing left on failure. */
int module_param_sysfs_add(struct module_kobject *mk, const struct kernel_param *kparam, unsigned int num);
void module_param_sysfs_del(struct module_kobject *mk);
