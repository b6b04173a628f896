// Kernel objects and sets. An object in sysfs owns one directory in its
// parent's and holds a reference on the parent; a member of a set holds one
// on the set. The last put tears down up the parent chain in a loop, so a
// deep tree never recurses.
#include <zelvo/kobject.h>
#include <zelvo/kernfs.h>
#include <zelvo/bug.h>
#include <zelvo/dump_stack.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <stdarg.h>

void kobject_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	*uid = GLOBAL_ROOT_UID;
	*gid = GLOBAL_ROOT_GID;
	if (kobj->ktype->get_ownership)
		kobj->ktype->get_ownership(kobj, uid, gid);
}

const struct kobj_ns_type_operations *kobject_ns_ops(const struct kobject *kobj)
{
	const struct kobject *parent = kobj->parent;

	if (!parent || !parent->ktype->child_ns_type)
		return nullptr;
	return parent->ktype->child_ns_type(parent);
}

const void *kobject_ns_tag(const struct kobject *kobj)
{
	const struct kobj_ns_type_operations *ops = kobject_ns_ops(kobj);

	if (!ops || ops->type == KOBJ_NS_TYPE_NONE || !kobj->ktype->namespace_of)
		return nullptr;
	return kobj->ktype->namespace_of(kobj);
}

/* ---- namespace types ----------------------------------------------------- */

static const struct kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

static bool kobj_ns_type_is_valid(enum kobj_ns_type type)
{
	return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES;
}

int kobj_ns_register_type(const struct kobj_ns_type_operations *ops)
{
	if (!kobj_ns_type_is_valid(ops->type))
		return -EINVAL;
	if (kobj_ns_ops_tbl[ops->type])
		return -EBUSY;
	kobj_ns_ops_tbl[ops->type] = ops;
	return 0;
}

bool kobj_ns_may_mount(enum kobj_ns_type type)
{
	if (!kobj_ns_type_is_valid(type) || !kobj_ns_ops_tbl[type])
		return true;
	return (u8)kobj_ns_ops_tbl[type]->current_may_mount();
}

void *kobj_ns_grab_current(enum kobj_ns_type type)
{
	if (!kobj_ns_type_is_valid(type) || !kobj_ns_ops_tbl[type])
		return nullptr;
	return kobj_ns_ops_tbl[type]->grab_current_ns();
}

void kobj_ns_drop(enum kobj_ns_type type, void *ns)
{
	if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->drop_ns)
		kobj_ns_ops_tbl[type]->drop_ns(ns);
}

/* ---- paths and names ----------------------------------------------------- */

static size_t get_kobj_path_length(const struct kobject *kobj)
{
	size_t length = 1;
	const struct kobject *parent = kobj;

	do {
		if (!kobject_name(parent))
			return 0;
		length += strlen(kobject_name(parent)) + 1;
		parent = parent->parent;
	} while (parent);
	return length;
}

// False when a rename lengthened a name since the length was taken.
static bool fill_kobj_path(const struct kobject *kobj, char *path, size_t length)
{
	const struct kobject *parent;

	--length;
	for (parent = kobj; parent; parent = parent->parent) {
		size_t cur = strlen(kobject_name(parent));

		if (cur + 1 > length)
			return false;
		length -= cur;
		memcpy(path + length, kobject_name(parent), cur);
		*(path + --length) = '/';
	}
	return true;
}

char *kobject_get_path(const struct kobject *kobj, gfp_t gfp)
{
	for (;;) {
		size_t len = get_kobj_path_length(kobj);
		char *path;

		if (len == 0)
			return nullptr;
		path = (char *)kzalloc(len, gfp);
		if (!path)
			return nullptr;
		if (fill_kobj_path(kobj, path, len))
			return path;
		kfree(path);
	}
}

int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs)
{
	const char *s;

	if (kobj->name && !fmt)
		return 0;
	s = kvasprintf_const(GFP_KERNEL, fmt, vargs);
	if (!s)
		return -ENOMEM;
	// Names become directory names, so a '/' would make a path.
	if (strchr(s, '/')) {
		char *t = kstrdup(s, GFP_KERNEL);

		kfree_const(s);
		if (!t)
			return -ENOMEM;
		s = strreplace(t, '/', '!');
		s = t;
	}
	kfree_const(kobj->name);
	kobj->name = s;
	return 0;
}

int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
	va_list args;
	int ret;

	va_start(args, fmt);
	ret = kobject_set_name_vargs(kobj, fmt, args);
	va_end(args);
	return ret;
}

/* ---- lifecycle ----------------------------------------------------------- */

static void kobject_init_internal(struct kobject *kobj)
{
	kref_init(&kobj->kref);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->state_in_sysfs = 0;
	kobj->state_add_uevent_sent = 0;
	kobj->state_remove_uevent_sent = 0;
	kobj->state_initialized = 1;
}

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
	const char *err_str;

	if (!kobj) {
		err_str = "invalid kobject pointer!";
		goto error;
	}
	if (!ktype) {
		err_str = "must have a ktype to be initialized properly!\n";
		goto error;
	}
	if (kobj->state_initialized) {
		pr_err("kobject: kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
		       kobj);
		dump_stack();
	}
	kobject_init_internal(kobj);
	kobj->ktype = ktype;
	return;

error:
	pr_err("kobject (%p): %s\n", kobj, err_str);
	dump_stack_lvl(KERN_ERR);
}

static void kobj_kset_join(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	kset_get(kobj->kset);
	spin_lock(&kobj->kset->list_lock);
	list_add_tail(&kobj->entry, &kobj->kset->list);
	spin_unlock(&kobj->kset->list_lock);
}

static void kobj_kset_leave(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	spin_lock(&kobj->kset->list_lock);
	list_del_init(&kobj->entry);
	spin_unlock(&kobj->kset->list_lock);
	kset_put(kobj->kset);
}

static int create_dir(struct kobject *kobj)
{
	const struct kobj_type *ktype = get_ktype(kobj);
	const struct kobj_ns_type_operations *ops;
	int error;

	error = sysfs_create_dir_ns(kobj, kobject_ns_tag(kobj));
	if (error)
		return error;
	error = sysfs_create_groups(kobj, ktype->default_groups);
	if (error) {
		sysfs_remove_dir(kobj);
		return error;
	}
	// The directory outlives its removal from the tree until the object
	// lets it go, so renames and links never see a freed node.
	kernfs_get(kobj->sd);

	ops = ktype->child_ns_type ? ktype->child_ns_type(kobj) : nullptr;
	if (ops) {
		BUG_ON(!kobj_ns_type_is_valid(ops->type));
		BUG_ON(!kobj_ns_ops_tbl[ops->type]);
		kernfs_set_ns_mode(kobj->sd);
	}
	return 0;
}

static int kobject_add_internal(struct kobject *kobj)
{
	struct kobject *parent;
	int error;

	if (!kobj)
		return -ENOENT;
	if (!kobj->name || !kobj->name[0]) {
		WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
		return -EINVAL;
	}

	parent = kobject_get(kobj->parent);
	if (kobj->kset) {
		if (!parent)
			parent = kobject_get(&kobj->kset->kobj);
		kobj_kset_join(kobj);
		kobj->parent = parent;
	}

	error = create_dir(kobj);
	if (error) {
		kobj_kset_leave(kobj);
		kobject_put(parent);
		kobj->parent = nullptr;
		if (error == -EEXIST)
			pr_err("kobject: %s failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
			       __func__, kobject_name(kobj));
		else
			pr_err("kobject: %s failed for %s (error: %d parent: %s)\n", __func__, kobject_name(kobj), error,
			       parent ? kobject_name(parent) : "'none'");
		return error;
	}
	kobj->state_in_sysfs = 1;
	return 0;
}

static int kobject_add_varg(struct kobject *kobj, struct kobject *parent, const char *fmt, va_list vargs)
{
	int retval;

	retval = kobject_set_name_vargs(kobj, fmt, vargs);
	if (retval) {
		pr_err("kobject: can not set name properly!\n");
		return retval;
	}
	kobj->parent = parent;
	return kobject_add_internal(kobj);
}

int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
	va_list args;
	int retval;

	if (!kobj)
		return -EINVAL;
	if (!kobj->state_initialized) {
		pr_err("kobject: kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
		       kobject_name(kobj), kobj);
		dump_stack();
		return -EINVAL;
	}
	va_start(args, fmt);
	retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *parent,
			 const char *fmt, ...)
{
	va_list args;
	int retval;

	kobject_init(kobj, ktype);
	va_start(args, fmt);
	retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

// Takes the object out of sysfs and its set; the caller drops the parent.
static void __kobject_del(struct kobject *kobj)
{
	struct kernfs_node *sd = kobj->sd;
	const struct kobj_type *ktype = get_ktype(kobj);

	sysfs_remove_groups(kobj, ktype->default_groups);
	// Owners that never announced the removal get it announced here.
	if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent)
		kobject_uevent(kobj, KOBJ_REMOVE);
	sysfs_remove_dir(kobj);
	kernfs_put(sd);
	kobj->state_in_sysfs = 0;
	kobj_kset_leave(kobj);
	kobj->parent = nullptr;
}

void kobject_del(struct kobject *kobj)
{
	struct kobject *parent;

	if (!kobj)
		return;
	parent = kobj->parent;
	__kobject_del(kobj);
	kobject_put(parent);
}

struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
			     kobject_name(kobj), kobj);
		kref_get(&kobj->kref);
	}
	return kobj;
}

struct kobject *kobject_get_unless_zero(struct kobject *kobj)
{
	if (!kobj)
		return nullptr;
	if (!kref_get_unless_zero(&kobj->kref))
		kobj = nullptr;
	return kobj;
}

// The last reference went: unlink, release and continue with the parent.
static void kobject_cleanup(struct kobject *kobj)
{
	while (kobj) {
		struct kobject *parent = kobj->parent;
		const struct kobj_type *t = get_ktype(kobj);
		const char *name = kobj->name;

		if (kobj->state_in_sysfs)
			__kobject_del(kobj);
		else
			parent = nullptr; // never taken
		if (t->release)
			t->release(kobj);
		// The release may still have printed the name, so it goes last.
		kfree_const(name);
		if (!parent || !refcount_dec_and_test(&parent->kref.refcount))
			break;
		kobj = parent;
	}
}

static void kobject_release(struct kref *kref) { kobject_cleanup(container_of(kref, struct kobject, kref)); }

void kobject_put(struct kobject *kobj)
{
	if (!kobj)
		return;
	if (!kobj->state_initialized)
		WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
		     kobject_name(kobj), kobj);
	kref_put(&kobj->kref, kobject_release);
}

/* ---- rename and move ----------------------------------------------------- */

static char *devpath_old_var(const struct kobject *kobj)
{
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	char *string;

	if (!devpath)
		return nullptr;
	string = (char *)kmalloc(strlen(devpath) + 15, GFP_KERNEL);
	if (string)
		sprintf(string, "DEVPATH_OLD=%s", devpath);
	kfree(devpath);
	return string;
}

int kobject_rename(struct kobject *kobj, const char *new_name)
{
	int error = 0;
	const char *name;
	char *devpath_string;
	char *envp[2];

	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	if (!kobj->parent) {
		kobject_put(kobj);
		return -EINVAL;
	}
	devpath_string = devpath_old_var(kobj);
	if (!devpath_string) {
		error = -ENOMEM;
		goto out;
	}
	name = kstrdup_const(new_name, GFP_KERNEL);
	if (!name) {
		error = -ENOMEM;
		goto out;
	}
	error = sysfs_rename_dir_ns(kobj, new_name, kobject_ns_tag(kobj));
	if (error) {
		kfree_const(name);
		goto out;
	}
	// Install the new name before the event, so its DEVPATH is the new one.
	swap(kobj->name, name);
	kfree_const(name);
	envp[0] = devpath_string;
	envp[1] = nullptr;
	kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
	kfree(devpath_string);
	kobject_put(kobj);
	return error;
}

int kobject_move(struct kobject *kobj, struct kobject *new_parent)
{
	int error;
	struct kobject *old_parent;
	char *devpath_string = nullptr;
	char *envp[2];

	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	new_parent = kobject_get(new_parent);
	if (!new_parent && kobj->kset)
		new_parent = kobject_get(&kobj->kset->kobj);

	devpath_string = devpath_old_var(kobj);
	if (!devpath_string) {
		error = -ENOMEM;
		goto out;
	}
	error = sysfs_move_dir_ns(kobj, new_parent, kobject_ns_tag(kobj));
	if (error)
		goto out;
	old_parent = kobj->parent;
	kobj->parent = new_parent;
	new_parent = old_parent; // dropped below
	envp[0] = devpath_string;
	envp[1] = nullptr;
	kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
	kobject_put(new_parent);
	kobject_put(kobj);
	kfree(devpath_string);
	return error;
}

/* ---- plain objects and sets ---------------------------------------------- */

static ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);

	return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

static ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);

	return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

const struct sysfs_ops kobj_sysfs_ops = {
	.show = kobj_attr_show,
	.store = kobj_attr_store,
};

static void dynamic_kobj_release(struct kobject *kobj) { kfree(kobj); }

static const struct kobj_type kobject_plain_ktype = {
	.release = dynamic_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
	auto *kobj = (struct kobject *)kzalloc(sizeof(struct kobject), GFP_KERNEL);
	int retval;

	if (!kobj)
		return nullptr;
	kobject_init(kobj, &kobject_plain_ktype);
	retval = kobject_add(kobj, parent, "%s", name);
	if (retval) {
		pr_warn("kobject: %s: kobject_add error: %d\n", __func__, retval);
		kobject_put(kobj);
		return nullptr;
	}
	return kobj;
}

void kset_prepare(struct kset *k)
{
	kobject_init_internal(&k->kobj);
	INIT_LIST_HEAD(&k->list);
	spin_lock_init(&k->list_lock);
}

int kset_register(struct kset *k)
{
	int err;

	if (!k)
		return -EINVAL;
	if (!k->kobj.ktype) {
		pr_err("kobject: must have a ktype to be initialized properly!\n");
		return -EINVAL;
	}
	kset_prepare(k);
	err = kobject_add_internal(&k->kobj);
	if (err) {
		kfree_const(k->kobj.name);
		k->kobj.name = nullptr;
		return err;
	}
	kobject_uevent(&k->kobj, KOBJ_ADD);
	return 0;
}

void kset_unregister(struct kset *k)
{
	if (!k)
		return;
	kobject_del(&k->kobj);
	kobject_put(&k->kobj);
}

struct kobject *kset_find_obj(struct kset *kset, const char *name)
{
	struct kobject *k;
	struct kobject *ret = nullptr;

	spin_lock(&kset->list_lock);
	list_for_each_entry(k, &kset->list, entry) {
		if (kobject_name(k) && !strcmp(kobject_name(k), name)) {
			ret = kobject_get_unless_zero(k);
			break;
		}
	}
	spin_unlock(&kset->list_lock);
	return ret;
}

static void kset_release(struct kobject *kobj) { kfree(container_of(kobj, struct kset, kobj)); }

static void kset_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	if (kobj->parent)
		kobject_get_ownership(kobj->parent, uid, gid);
}

static const struct kobj_type kset_own_ktype = {
	.release = kset_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.get_ownership = kset_get_ownership,
};

struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
				 struct kobject *parent_kobj)
{
	auto *kset = (struct kset *)kzalloc(sizeof(struct kset), GFP_KERNEL);
	int error;

	if (!kset)
		return nullptr;
	error = kobject_set_name(&kset->kobj, "%s", name);
	if (error) {
		kfree(kset);
		return nullptr;
	}
	kset->uevent_ops = uevent_ops;
	kset->kobj.parent = parent_kobj;
	kset->kobj.ktype = &kset_own_ktype;
	kset->kobj.kset = nullptr;
	error = kset_register(kset);
	if (error) {
		kfree(kset);
		return nullptr;
	}
	return kset;
}
