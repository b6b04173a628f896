// Kernel and module parameters: the standard types, the command-line parser
// shared by start-up and the module loader, and the parameter files of
// /sys/module. Every set and get runs under the owner's parameter lock, so
// a reader never sees a half-written value.
#include <zelvo/moduleparam.h>
#include <zelvo/bug.h>
#include <zelvo/module.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/ctype.h>
#include <zelvo/kstrtox.h>
#include <zelvo/cmdline.h>
#include <zelvo/irqflags.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/list.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/kobject.h>
#include <zelvo/completion.h>
#include <zelvo/init.h>

// The built-in parameters' lock; the module loader gives each module its own.
static DEFINE_MUTEX(param_lock);

// mod is ignored here, so every caller of this function takes the same mutex. It is not recursive:
// a setter or getter that runs under it must not take it again.
void kernel_param_lock(struct module *mod)
{
	(void)mod;
	mutex_lock(&param_lock);
}

void kernel_param_unlock(struct module *mod)
{
	(void)mod;
	mutex_unlock(&param_lock);
}

// Notices only that somebody holds the mutex, not that the caller does.
#define check_kparam_locked(mod) WARN_ON_ONCE(!mutex_is_locked(&param_lock))

// String values copied by param_set_charp, so that they are freed only by it.
struct kmalloced_param {
	// Links the record into kmalloced_params. Callers see only the address of val, and that
	// address later identifies the record.
	struct list_head list;
	char val[];
};
static LIST_HEAD(kmalloced_params);

// Returns room for size bytes, including the terminator, or null. Header and text are one
// allocation, so kfree() must be given the record and never the returned pointer.
static void *kmalloc_parameter(size_t size)
{
	struct kmalloced_param *p = (struct kmalloced_param *)kmalloc(sizeof(*p) + size, GFP_KERNEL);
	if (!p)
		return nullptr;
	list_add(&p->list, &kmalloced_params);
	return p->val;
}

// Searches by address and does nothing when there is no match. A compiled-in default or a pointer
// into the command line can therefore be passed in without being freed.
static void maybe_kfree_parameter(void *param)
{
	struct kmalloced_param *p;
	list_for_each_entry(p, &kmalloced_params, list) {
		if (p->val == param) {
			list_del(&p->list);
			kfree(p);
			return;
		}
	}
}

static char dash2underscore(char c) { return c == '-' ? '_' : c; }

// Compares n characters with '-' and '_' treated as equal. It does not stop at a terminator, so n
// must not reach beyond one that both strings share.
bool param_name_eqn(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (dash2underscore(a[i]) != dash2underscore(b[i]))
			return false;
	return true;
}

// The added 1 compares the terminator as well, so "foo" does not match "foobar", while "foo-bar"
// matches "foo_bar". If b is the shorter string, its terminator differs from a's character and the
// loop ends there.
bool param_name_eq(const char *a, const char *b) { return param_name_eqn(a, b, strlen(a) + 1); }

// Returns true in every case, so it taints but never refuses. The taint is set before the setter
// runs and stays even if the value is then rejected.
static bool param_check_unsafe(const struct kernel_param *kp)
{
	if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
		pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
		add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	}
	return true;
}

// Finds one parameter by name and sets it under the lock. The first entry with the name decides
// the result, even if its level is out of range; names not in the table go to handle_unknown,
// which is called without the lock.
static int parse_one(char *param, char *val, const char *doing, const struct kernel_param *params, unsigned int num,
		     s16 min_level, s16 max_level, void *arg, param_unknown_fn handle_unknown)
{
	for (unsigned int i = 0; i < num; i++) {
		if (!param_name_eq(param, params[i].name))
			continue;
		// A known parameter of another level counts as success and is left alone, so one command
		// line can be parsed in several passes, each with its own range of levels.
		if (params[i].level < min_level || params[i].level > max_level)
			return 0;
		// val is null when the option had no "=value". Only types marked NOARG accept that, so the
		// other setters can rely on a real string when called from here.
		if (!val && !(params[i].ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
			return -EINVAL;
		kernel_param_lock(params[i].mod);
		int err = -EPERM;
		if (param_check_unsafe(&params[i]))
			err = params[i].ops->set(val, &params[i]);
		kernel_param_unlock(params[i].mod);
		return err;
	}
	if (handle_unknown)
		return handle_unknown(param, val, doing, arg);
	return -ENOENT;
}

// Returns null when all went well, the text after "--" if that was met, or an ERR_PTR. The string
// is cut up in place, so it must be writable. A bad option does not stop the parsing, and the last
// error is the one returned.
char *params_parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned int num,
			s16 min_level, s16 max_level, void *arg, param_unknown_fn unknown)
{
	char *param, *val, *err = nullptr;

	args = skip_spaces(args);
	while (*args) {
		args = next_arg(args, &param, &val);
		// An earlier error takes precedence over the remaining text, so a caller that expects that
		// text must check for an error pointer first.
		if (!val && strcmp(param, "--") == 0)
			return err ? err : args;
		// Early parsing may run with interrupts off. The comparison after the call names the
		// option whose setter wrongly turned them on.
		bool irq_was_disabled = irqs_disabled();
		int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
		if (irq_was_disabled && !irqs_disabled())
			pr_warn("%s: option '%s' enabled irq's!\n", doing, param);
		switch (ret) {
		case 0:
			// Continues the while loop, not the switch, so err keeps any earlier failure.
			continue;
		case -ENOENT:
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			break;
		case -ENOSPC:
			pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
			break;
		default:
			pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
			break;
		}
		err = (char *)ERR_PTR(ret);
	}
	return err;
}

// Numbers: the whole value, base from its prefix.
#define STANDARD_PARAM_DEF(name, type, format, strtolfn)                                 \
	int param_set_##name(const char *val, const struct kernel_param *kp)             \
	{                                                                                \
		return strtolfn(val, 0, (type *)kp->arg);                                \
	}                                                                                \
	int param_get_##name(char *buffer, const struct kernel_param *kp)                \
	{                                                                                \
		return scnprintf(buffer, PARAM_GET_BUFSIZE, format "\n", *((type *)kp->arg)); \
	}                                                                                \
	const struct kernel_param_ops param_ops_##name = {0, param_set_##name, param_get_##name, nullptr};

// Each line creates a setter, a getter and their ops record. Base 0 means "16", "0x10" and "020"
// all store 16. A value too large for the type is refused, such as 300 for a byte. The hexint form
// pads to eight characters with the prefix included, so 255 reads back as 0x0000ff.
STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8)
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16)
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16)
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint)
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint)
STANDARD_PARAM_DEF(long, long, "%li", kstrtol)
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul)
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull)
STANDARD_PARAM_DEF(hexint, unsigned int, "%#08x", kstrtouint)

int param_set_uint_minmax(const char *val, const struct kernel_param *kp, unsigned int min, unsigned int max)
{
	// Parsed into a local first, so a value outside the range never reaches the variable. Both
	// limits are themselves allowed.
	unsigned int num;
	if (!val)
		return -EINVAL;
	int ret = kstrtouint(val, 0, &num);
	if (ret)
		return ret;
	if (num < min || num > max)
		return -EINVAL;
	*((unsigned int *)kp->arg) = num;
	return 0;
}

// String pointers: before the slab allocator works the variable points into
// the command line itself; after, into a copy this file owns.
int param_set_charp(const char *val, const struct kernel_param *kp)
{
	// Looks one character beyond the limit: a string of exactly PARAM_CHARP_MAX characters passes,
	// and a longer one is detected without scanning all of it.
	size_t len = strnlen(val, PARAM_CHARP_MAX + 1);
	if (len > PARAM_CHARP_MAX) {
		pr_err("%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}
	maybe_kfree_parameter(*(char **)kp->arg);
	if (slab_allocator_ready()) {
		char *copy = (char *)kmalloc_parameter(len + 1);
		if (!copy)
			return -ENOMEM;
		memcpy(copy, val, len + 1);
		*(char **)kp->arg = copy;
	} else {
		*(const char **)kp->arg = val;
	}
	return 0;
}

// A pointer that was never set reads as "(null)".
int param_get_charp(char *buffer, const struct kernel_param *kp)
{
	const char *s = *((char **)kp->arg);
	return scnprintf(buffer, PARAM_GET_BUFSIZE, "%s\n", s ? s : "(null)");
}

// arg is the address of the string pointer, not the string. Text that did not come from
// kmalloc_parameter() is left alone.
void param_free_charp(void *arg) { maybe_kfree_parameter(*((char **)arg)); }

const struct kernel_param_ops param_ops_charp = {0, param_set_charp, param_get_charp, param_free_charp};

// Copies into the fixed buffer described by kp->str, so nothing has to be freed later.
int param_set_copystring(const char *val, const struct kernel_param *kp)
{
	const struct param_string_desc *kps = kp->str;
	// Reaching maxlen means there is no room for the terminator. With a maxlen of 16, 15
	// characters fit and 16 are refused, leaving the old text in place.
	if (strnlen(val, kps->maxlen) == kps->maxlen) {
		pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	memcpy(kps->string, val, strlen(val) + 1);
	return 0;
}

int param_get_string(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PARAM_GET_BUFSIZE, "%s\n", kp->str->string);
}

const struct kernel_param_ops param_ops_string = {0, param_set_copystring, param_get_string, nullptr};

// Booleans: no value counts as true.
int param_set_bool(const char *val, const struct kernel_param *kp)
{
	if (!val)
		val = "1";
	return kstrtobool(val, (bool *)kp->arg);
}

int param_get_bool(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PARAM_GET_BUFSIZE, "%c\n", *(bool *)kp->arg ? 'Y' : 'N');
}

// The NOARG flag is what lets a bare option name get past parse_one() and reach the setter with a
// null value.
const struct kernel_param_ops param_ops_bool = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool, param_get_bool, nullptr};

// Parses a boolean into *out through a parameter that points at it.
static int param_parse_bool(const char *val, const struct kernel_param *kp, bool *out)
{
	// Works on a copy because kp is const and its arg must keep pointing at the real variable.
	struct kernel_param tmp = *kp;
	tmp.arg = out;
	return param_set_bool(val, &tmp);
}

// A one-way switch: true can be set at any time, while false is accepted only when the variable is
// already false. Turning it off again gives -EROFS.
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp)
{
	bool value;
	int err = param_parse_bool(val, kp, &value);
	if (err)
		return err;
	bool *var = (bool *)kp->arg;
	if (!value && *var)
		return -EROFS;
	if (value)
		*var = true;
	return 0;
}

const struct kernel_param_ops param_ops_bool_enable_only = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool_enable_only,
							     param_get_bool, nullptr};

// The variable holds the opposite of what was typed: "1" stores false.
int param_set_invbool(const char *val, const struct kernel_param *kp)
{
	bool value;
	int err = param_parse_bool(val, kp, &value);
	if (!err)
		*(bool *)kp->arg = !value;
	return err;
}

// Inverts again, so the file shows what was typed and not the stored value.
int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PARAM_GET_BUFSIZE, "%c\n", (*(bool *)kp->arg) ? 'N' : 'Y');
}

// Without the NOARG flag, a bare name is refused by parse_one().
const struct kernel_param_ops param_ops_invbool = {0, param_set_invbool, param_get_invbool, nullptr};

// For int variables that are set like a boolean. The getter is the integer one, so the file shows
// 1 or 0 and not Y or N.
int param_set_bint(const char *val, const struct kernel_param *kp)
{
	bool value;
	int err = param_parse_bool(val, kp, &value);
	if (!err)
		*(int *)kp->arg = value;
	return err;
}

const struct kernel_param_ops param_ops_bint = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bint, param_get_int, nullptr};

// Arrays: comma-separated elements, each set by the element type.
static int param_array_set_fn(const char *val, const struct kernel_param *kp)
{
	const struct param_array_desc *arr = kp->arr;
	unsigned int temp_num;
	// Without a count variable a local one serves, and the array's length is then not remembered.
	unsigned int *num = arr->num ? arr->num : &temp_num;
	// The copy keeps the parameter's name for messages while its arg moves from element to
	// element.
	struct kernel_param ek = *kp;
	char *s = (char *)val;
	char save;

	ek.arg = arr->elem;
	*num = 0;
	do {
		// Checked before each element. With max 2, "1,2,3" stores 1 and 2 and then fails with
		// -EINVAL; the stored elements and the count of 2 remain.
		if (*num == arr->max) {
			pr_err("%s: can only take %i arguments\n", kp->name, (int)arr->max);
			return -EINVAL;
		}
		size_t len = 0;
		while (s[len] && s[len] != ',')
			len++;
		// The separator is remembered before it is overwritten, as it decides whether the loop
		// goes on. The zero stays in the string, so each piece remains a terminated string of its
		// own for element types that keep a pointer to it.
		save = s[len];
		s[len] = 0;
		check_kparam_locked(kp->mod);
		int ret = arr->ops->set(s, &ek);
		if (ret)
			return ret;
		ek.arg = (char *)ek.arg + arr->elemsize;
		s += len + 1;
		(*num)++;
	} while (save == ',');
	if (*num < 1) {
		pr_err("%s: needs at least %i arguments\n", kp->name, 1);
		return -EINVAL;
	}
	return 0;
}

// Joins the elements' own output into one line: 1, 2 and 3 give "1,2,3" and a newline, and 6 is
// returned. An empty array gives an empty string and 0.
static int param_array_get_fn(char *buffer, const struct kernel_param *kp)
{
	const struct param_array_desc *arr = kp->arr;
	// Without a count variable all max elements are shown, whether or not they were set.
	unsigned int count = arr->num ? *arr->num : arr->max;
	struct kernel_param ek = *kp;
	int off = 0;

	// Each element's getter may fill a page: give it one of its own.
	char *elem_buf = (char *)kmalloc(PARAM_GET_BUFSIZE, GFP_KERNEL);
	if (!elem_buf)
		return -ENOMEM;
	for (unsigned int i = 0; i < count; i++) {
		ek.arg = (char *)arr->elem + arr->elemsize * i;
		check_kparam_locked(ek.mod);
		int ret = arr->ops->get(elem_buf, &ek);
		if (ret < 0) {
			kfree(elem_buf);
			return ret;
		}
		// Each element's newline becomes a comma, the last one stays.
		if (i)
			buffer[off - 1] = ',';
		// Clips the piece so that the total never exceeds PARAM_GET_BUFSIZE - 1, which leaves room
		// for the final zero.
		ret = min(ret, PARAM_GET_BUFSIZE - 1 - off);
		memcpy(buffer + off, elem_buf, (size_t)ret);
		off += ret;
	}
	buffer[off] = 0;
	kfree(elem_buf);
	return off;
}

// Here arg is the array's descriptor, not its storage. Each element is handed to the element
// type's free function, if it has one.
static void param_array_free_fn(void *arg)
{
	const struct param_array_desc *arr = (const struct param_array_desc *)arg;
	if (!arr->ops->free)
		return;
	unsigned int count = arr->num ? *arr->num : arr->max;
	for (unsigned int i = 0; i < count; i++)
		arr->ops->free((char *)arr->elem + arr->elemsize * i);
}

const struct kernel_param_ops param_array_ops = {0, param_array_set_fn, param_array_get_fn, param_array_free_fn};

// Releases what the setters allocated. Types without a free function own nothing beyond their
// variable and are skipped.
void params_destroy(const struct kernel_param *params, unsigned int num)
{
	for (unsigned int i = 0; i < num; i++)
		if (params[i].ops->free)
			params[i].ops->free(params[i].arg);
}

// Parameter files.
ssize_t param_sysfs_show(struct module_attribute *mattr, struct module_sysfs_obj *mk, char *buf)
{
	(void)mk;
	struct param_sysfs_attr *attr = container_of(mattr, struct param_sysfs_attr, mattr);
	if (!attr->param->ops->get)
		return -EPERM;
	// Keeps a setter from replacing the value, or freeing a string, while the getter is formatting
	// it.
	kernel_param_lock(attr->param->mod);
	int count = attr->param->ops->get(buf, attr->param);
	kernel_param_unlock(attr->param->mod);
	return count;
}

// Takes the same route as the command line, with the same lock and the same taint for unsafe
// options, but without a level check. On success it returns len, so the writer sees the whole text
// as consumed.
ssize_t param_sysfs_store(struct module_attribute *mattr, struct module_sysfs_obj *mk, const char *buf, size_t len)
{
	(void)mk;
	struct param_sysfs_attr *attr = container_of(mattr, struct param_sysfs_attr, mattr);
	if (!attr->param->ops->set)
		return -EPERM;
	kernel_param_lock(attr->param->mod);
	int err = -EPERM;
	if (param_check_unsafe(attr->param))
		err = attr->param->ops->set(buf, attr->param);
	kernel_param_unlock(attr->param->mod);
	return err ? err : (ssize_t)len;
}

// Adds one file record to the group. Only pointers to kp and name are kept, so both must outlive
// the group. After a success the caller must read grp->attrs again, since it may have moved.
int param_sysfs_add_one(struct param_attr_group *grp, const struct kernel_param *kp, const char *name)
{
	struct param_sysfs_attr *array =
		(struct param_sysfs_attr *)krealloc(grp->array, sizeof(*array) * (grp->num + 1), GFP_KERNEL);
	if (!array)
		return -ENOMEM;
	// Stored at once, because krealloc() may already have freed the old block.
	grp->array = array;
	struct module_attribute **attrs =
		(struct module_attribute **)krealloc(grp->attrs, sizeof(*attrs) * (grp->num + 2), GFP_KERNEL);
	if (!attrs)
		return -ENOMEM;
	grp->attrs = attrs;

	struct param_sysfs_attr *a = &array[grp->num];
	a->param = kp;
	a->mattr.name = name;
	a->mattr.mode = kp->perm;
	a->mattr.show = param_sysfs_show;
	// A file that is not writable now never gets a store operation, so a
	// later mode change cannot make it writable.
	a->mattr.store = (kp->perm & 0222) ? param_sysfs_store : nullptr;
	grp->num++;
	// The array may have moved: point the list at its records again.
	for (unsigned int i = 0; i < grp->num; i++)
		attrs[i] = &array[i].mattr;
	// sysfs walks the list up to this null.
	attrs[grp->num] = nullptr;
	return 0;
}

// The sysfs group must be gone before this call, because its files use these records. The fields
// are reset, so the group can be filled again.
void param_attr_group_free(struct param_attr_group *grp)
{
	kfree(grp->array);
	kfree(grp->attrs);
	grp->array = nullptr;
	grp->attrs = nullptr;
	grp->num = 0;
}

// Cuts at the first dot: "printk.time" puts "printk" in modname and returns "time", while "panic"
// has no dot and belongs to "kernel". The result points into name. modname needs
// MODULE_PARAM_NAME_LEN bytes, and a longer prefix is cut to fit.
const char *param_sysfs_builtin_split(const char *name, char *modname)
{
	const char *dot = strchr(name, '.');
	if (!dot) {
		strscpy(modname, "kernel", MODULE_PARAM_NAME_LEN);
		return name;
	}
	size_t len = min((size_t)(dot - name), (size_t)MODULE_PARAM_NAME_LEN - 1);
	memcpy(modname, name, len);
	modname[len] = 0;
	return dot + 1;
}

/* ---- /sys/module ----------------------------------------------------------- */

// One /sys/module/<name> directory.
struct module_sysfs_obj {
	struct kobject kobj;
	struct module *mod;
	struct kobject *drivers_dir;
	// Null while the directory has no parameter files; module_param_sysfs_del() relies on that.
	struct module_param_dir *mp;
	// May be null. If it is set, it is completed when the last reference to kobj goes.
	struct completion *kobj_completion;
};

// The "parameters" group of a directory over its parameter file records.
struct module_param_dir {
	struct param_attr_group params;
	// group.attrs points at the list inside params, so it must be set again whenever that list has
	// grown.
	struct attribute_group group;
};

// Module attributes start as sysfs attributes do: name, then mode.
static_assert(offsetof(struct module_attribute, name) == offsetof(struct attribute, name));
// The show and store functions cast an attribute to a module_attribute, and the group's list is
// cast the other way. Both casts depend on these matching offsets.
static_assert(offsetof(struct module_attribute, mode) == offsetof(struct attribute, mode));

// Stays null until module_kset_init() succeeds, so code that may run earlier tests it.
struct kset *module_kset;

// sysfs knows only the directory and the plain attribute. This recovers the module's record from
// both and calls the file's own function, or gives -EIO if it has none.
static ssize_t module_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *mattr = (struct module_attribute *)attr;

	if (!mattr->show)
		return -EIO;
	return mattr->show(mattr, container_of(kobj, struct module_sysfs_obj, kobj), buf);
}

static ssize_t module_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	auto *mattr = (struct module_attribute *)attr;

	if (!mattr->store)
		return -EIO;
	return mattr->store(mattr, container_of(kobj, struct module_sysfs_obj, kobj), buf, len);
}

static const struct sysfs_ops module_sysfs_ops = {
	.show = module_attr_show,
	.store = module_attr_store,
};

// Tells a waiter that no reference is left. The record itself is not freed here.
static void module_kobject_release_fn(struct kobject *kobj)
{
	struct module_sysfs_obj *mk = container_of(kobj, struct module_sysfs_obj, kobj);

	if (mk->kobj_completion)
		complete(mk->kobj_completion);
}

const struct kobj_type module_ktype = {
	.release = module_kobject_release_fn,
	.sysfs_ops = &module_sysfs_ops,
};

// Only module directories announce themselves; objects of another type in this set send no events.
static int module_kset_uevent_filter(const struct kobject *kobj) { return get_ktype(kobj) == &module_ktype; }

static const struct kset_uevent_ops module_uevent_ops = {
	.filter = module_kset_uevent_filter,
};

int module_kset_init(void)
{
	module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
	if (!module_kset) {
		pr_warn("%s (%d): error creating kset\n", __FILE__, -ENOMEM);
		return -ENOMEM;
	}
	return 0;
}
subsys_initcall(module_kset_init);

// The directory of a built-in module name, with a reference for the caller.
static struct module_sysfs_obj *module_kobject_find_or_add(const char *name)
{
	// A directory found here comes with a reference already taken, which the caller has to drop.
	struct kobject *kobj = kset_find_obj(module_kset, name);
	struct module_sysfs_obj *mk;
	int err;

	if (kobj)
		return container_of(kobj, struct module_sysfs_obj, kobj);
	mk = (struct module_sysfs_obj *)kzalloc(sizeof(*mk), GFP_KERNEL);
	if (!mk)
		return nullptr;
	mk->kobj.kset = module_kset;
	err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
	if (err) {
		pr_crit("Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
		// After a failed kobject_init_and_add() the object still holds its first reference, which
		// has to be dropped with a put and not with kfree().
		kobject_put(&mk->kobj);
		return nullptr;
	}
	// The first reference keeps the directory alive and this second one is the caller's, so both
	// ways out of the function ask for exactly one put.
	kobject_get(&mk->kobj);
	return mk;
}

// Both records describe one directory: code outside reads the common fields.
static_assert(offsetof(struct module_sysfs_obj, kobj) == offsetof(struct module_kobject, kobj));
static_assert(offsetof(struct module_sysfs_obj, drivers_dir) == offsetof(struct module_kobject, drivers_dir));
static_assert(sizeof(struct module_sysfs_obj) == sizeof(struct module_kobject));

// Returns null before the kset exists or when the directory cannot be made. Otherwise the caller
// owns a reference.
struct module_kobject *module_builtin_kobject(const char *name)
{
	if (!module_kset)
		return nullptr;
	return reinterpret_cast<struct module_kobject *>(module_kobject_find_or_add(name));
}

// Creates the "parameters" directory for the entries that have a mode. A module without any gets
// no directory and still returns 0.
int module_param_sysfs_add(struct module_kobject *mkobj, const struct kernel_param *kparam, unsigned int num)
{
	auto *mk = reinterpret_cast<struct module_sysfs_obj *>(mkobj);
	struct module_param_dir *mp;
	int err;

	mp = (struct module_param_dir *)kzalloc(sizeof(*mp), GFP_KERNEL);
	if (!mp)
		return -ENOMEM;
	for (unsigned int i = 0; i < num; i++) {
		if (!kparam[i].perm)
			continue;
		err = param_sysfs_add_one(&mp->params, &kparam[i], kparam[i].name);
		if (err)
			goto fail;
	}
	// No record was added, so neither array was allocated and freeing mp alone is enough.
	if (!mp->params.num) {
		kfree(mp);
		return 0;
	}
	mp->group.name = "parameters";
	// Read only after the loop, because each added record may have moved the list.
	mp->group.attrs = (struct attribute **)mp->params.attrs;
	err = sysfs_create_group(&mk->kobj, &mp->group);
	if (err)
		goto fail;
	// Set only once the files exist, so removal never acts on a group that was not created.
	mk->mp = mp;
	return 0;
fail:
	param_attr_group_free(&mp->params);
	kfree(mp);
	return err;
}

void module_param_sysfs_del(struct module_kobject *mkobj)
{
	auto *mk = reinterpret_cast<struct module_sysfs_obj *>(mkobj);

	if (!mk->mp)
		return;
	// The files go first: their show and store functions use the records freed next.
	sysfs_remove_group(&mk->kobj, &mk->mp->group);
	param_attr_group_free(&mk->mp->params);
	kfree(mk->mp);
	mk->mp = nullptr;
}

// The linker gathers the built-in parameters between two symbols, and the table is that memory
// itself.
const struct kernel_param *builtin_param_table(void) { return __start___param; }

unsigned int builtin_param_count(void)
{
	// The difference of the two pointers counts records, not bytes. A null start means there is no
	// table.
	return __start___param ? (unsigned int)(__stop___param - __start___param) : 0;
}

// Several parameters may share a prefix, so the directory is looked up for each one and its group
// grows file by file. One that cannot be added is passed over, and start-up goes on.
static int param_sysfs_builtin_add(void)
{
	const struct kernel_param *kp;

	if (!module_kset)
		return -ENOMEM;
	for (kp = __start___param; kp && kp < __stop___param; kp++) {
		char modname[MODULE_PARAM_NAME_LEN];
		const char *name;
		struct module_sysfs_obj *mk;

		if (!kp->perm)
			continue;
		name = param_sysfs_builtin_split(kp->name, modname);
		mk = module_kobject_find_or_add(modname);
		if (!mk)
			continue;
		if (!mk->mp)
			mk->mp = (struct module_param_dir *)kzalloc(sizeof(*mk->mp), GFP_KERNEL);
		if (mk->mp) {
			// The group is made again with the new file in it.
			if (mk->mp->params.num)
				sysfs_remove_group(&mk->kobj, &mk->mp->group);
			// The new record may have moved the list, so the group takes its address again before
			// it is created.
			if (!param_sysfs_add_one(&mk->mp->params, kp, name)) {
				mk->mp->group.name = "parameters";
				mk->mp->group.attrs = (struct attribute **)mk->mp->params.attrs;
				sysfs_create_group(&mk->kobj, &mk->mp->group);
			}
		}
		kobject_uevent(&mk->kobj, KOBJ_ADD);
		// Drops the reference from the lookup. The directory stays, held by the reference from its
		// creation.
		kobject_put(&mk->kobj);
	}
	return 0;
}
// Runs after the subsys stage, in which module_kset_init() creates the parent directory.
late_initcall(param_sysfs_builtin_add);

// A module's parameter records point at these ops, so loadable modules need the symbols to
// resolve.
EXPORT_SYMBOL(param_ops_byte);
EXPORT_SYMBOL(param_ops_short);
EXPORT_SYMBOL(param_ops_ushort);
EXPORT_SYMBOL(param_ops_int);
EXPORT_SYMBOL(param_ops_uint);
EXPORT_SYMBOL(param_ops_long);
EXPORT_SYMBOL(param_ops_ulong);
EXPORT_SYMBOL(param_ops_ullong);
EXPORT_SYMBOL(param_ops_hexint);
EXPORT_SYMBOL(param_ops_charp);
EXPORT_SYMBOL(param_ops_string);
EXPORT_SYMBOL(param_ops_bool);
EXPORT_SYMBOL(param_ops_invbool);
EXPORT_SYMBOL(param_ops_bint);
EXPORT_SYMBOL(param_array_ops);
