/*
 * Software nodes: firmware-node descriptions written by code (a name, a
 * parent and a property table, references to other nodes among them),
 * registered so that drivers read them through the firmware-node
 * interface like device-tree nodes. No /sys/kernel/software_nodes yet:
 * the registered nodes are kept on one list under a spin lock.
 */
#include <zelvo/property.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/idr.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/list.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

struct swnode_obj {
	struct kobject kobj;
	struct fwnode_handle fwnode;
	const struct software_node *node;
	int id;
	struct ida child_ids;
	struct list_head entry;
	struct list_head children;
	struct swnode_obj *parent;
	unsigned int allocated : 1;
	unsigned int managed : 1;
};

// The registered nodes (through kobj.entry), and the ids of top-level nodes.
static LIST_HEAD(swnode_list);
static DEFINE_SPINLOCK(swnode_list_lock);
static DEFINE_IDA(swnode_root_ids);

extern const struct fwnode_operations software_node_ops;

bool is_software_node(const struct fwnode_handle *fwnode)
{
	return fwnode && !IS_ERR(fwnode) && fwnode->ops == &software_node_ops;
}

static struct swnode_obj *to_swnode(const struct fwnode_handle *fwnode)
{
	return is_software_node(fwnode) ? container_of(fwnode, struct swnode_obj, fwnode) : nullptr;
}

const struct software_node *to_software_node(const struct fwnode_handle *fwnode)
{
	struct swnode_obj *swnode = to_swnode(fwnode);

	return swnode ? swnode->node : nullptr;
}

static struct swnode_obj *software_node_to_swnode(const struct software_node *node)
{
	struct swnode_obj *swnode, *found = nullptr;
	unsigned long flags;

	if (!node)
		return nullptr;
	spin_lock_irqsave(&swnode_list_lock, flags);
	list_for_each_entry(swnode, &swnode_list, kobj.entry) {
		if (swnode->node == node) {
			found = swnode;
			break;
		}
	}
	spin_unlock_irqrestore(&swnode_list_lock, flags);
	return found;
}

struct fwnode_handle *software_node_fwnode(const struct software_node *node)
{
	struct swnode_obj *swnode = software_node_to_swnode(node);

	return swnode ? &swnode->fwnode : nullptr;
}

/* Property lookup. */

static const struct property_entry *property_entry_get(const struct property_entry *prop, const char *name)
{
	if (!prop)
		return nullptr;
	for (; prop->name; prop++)
		if (!strcmp(name, prop->name))
			return prop;
	return nullptr;
}

static const void *property_get_pointer(const struct property_entry *prop)
{
	if (!prop->length)
		return nullptr;
	return prop->is_inline ? &prop->value : prop->pointer;
}

// At least length bytes of the property's value: -EINVAL absent,
// -ENODATA empty, -EOVERFLOW too short.
static const void *property_entry_find(const struct property_entry *props, const char *propname, size_t length,
				       int *err)
{
	const struct property_entry *prop = property_entry_get(props, propname);
	const void *pointer;

	if (!prop) {
		*err = -EINVAL;
		return nullptr;
	}
	pointer = property_get_pointer(prop);
	if (!pointer) {
		*err = -ENODATA;
		return nullptr;
	}
	if (length > prop->length) {
		*err = -EOVERFLOW;
		return nullptr;
	}
	return pointer;
}

/* The provider's operations. */

static struct fwnode_handle *software_node_get(struct fwnode_handle *fwnode)
{
	kobject_get(&to_swnode(fwnode)->kobj);
	return fwnode;
}

static void software_node_put(struct fwnode_handle *fwnode) { kobject_put(&to_swnode(fwnode)->kobj); }

static bool software_node_property_present(const struct fwnode_handle *fwnode, const char *propname)
{
	return property_entry_get(to_swnode(fwnode)->node->properties, propname) != nullptr;
}

static int software_node_read_int_array(const struct fwnode_handle *fwnode, const char *propname,
					unsigned int elem_size, void *val, size_t nval)
{
	const struct property_entry *props = to_swnode(fwnode)->node->properties;
	const void *pointer;
	int err;

	if (!val) {
		const struct property_entry *prop = property_entry_get(props, propname);

		return prop ? (int)(prop->length / elem_size) : -EINVAL;
	}
	if (elem_size != 1 && elem_size != 2 && elem_size != 4 && elem_size != 8)
		return -ENXIO;
	if (nval > ((size_t)-1) / elem_size)
		return -EOVERFLOW;
	pointer = property_entry_find(props, propname, elem_size * nval, &err);
	if (!pointer)
		return err;
	memcpy(val, pointer, elem_size * nval);
	return 0;
}

static int software_node_read_string_array(const struct fwnode_handle *fwnode, const char *propname,
					   const char **val, size_t nval)
{
	const struct property_entry *prop = property_entry_get(to_swnode(fwnode)->node->properties, propname);
	const void *pointer;
	size_t count;
	int err;

	if (!prop)
		return -EINVAL;
	count = prop->length / sizeof(const char *);
	if (!val)
		return (int)count;
	nval = min(nval, count);
	pointer = property_entry_find(to_swnode(fwnode)->node->properties, propname, nval * sizeof(const char *),
				      &err);
	if (!pointer)
		return err;
	memcpy(val, pointer, nval * sizeof(const char *));
	return (int)nval;
}

static const char *software_node_get_name(const struct fwnode_handle *fwnode)
{
	return kobject_name(&to_swnode(fwnode)->kobj);
}

// Below a node of another kind the path continues with that node's
// separator; a tree of software nodes alone is rooted at "/".
static const char *software_node_get_name_prefix(const struct fwnode_handle *fwnode)
{
	struct swnode_obj *swnode = to_swnode(fwnode);

	if (!swnode->parent)
		return "";
	return "/";
}

static struct fwnode_handle *software_node_get_parent(const struct fwnode_handle *fwnode)
{
	struct swnode_obj *swnode = to_swnode(fwnode);

	if (!swnode->parent)
		return nullptr;
	return fwnode_handle_get(&swnode->parent->fwnode);
}

static struct fwnode_handle *software_node_get_next_child(const struct fwnode_handle *fwnode,
							  struct fwnode_handle *child)
{
	struct swnode_obj *p = to_swnode(fwnode), *c = to_swnode(child);
	struct swnode_obj *next = nullptr;

	fwnode_handle_put(child);
	if (list_empty(&p->children) || (c && list_is_last(&c->entry, &p->children)))
		return nullptr;
	next = c ? list_next_entry(c, entry) : list_first_entry(&p->children, struct swnode_obj, entry);
	return fwnode_handle_get(&next->fwnode);
}

static struct fwnode_handle *software_node_get_named_child(const struct fwnode_handle *fwnode, const char *name)
{
	struct swnode_obj *swnode = to_swnode(fwnode), *child;

	list_for_each_entry(child, &swnode->children, entry)
		if (!strcmp(name, kobject_name(&child->kobj)))
			return fwnode_handle_get(&child->fwnode);
	return nullptr;
}

static int software_node_get_reference_args(const struct fwnode_handle *fwnode, const char *propname,
					    const char *nargs_prop, unsigned int nargs, unsigned int index,
					    struct fwnode_reference_args *args)
{
	const struct property_entry *prop = property_entry_get(to_swnode(fwnode)->node->properties, propname);
	const struct software_node_ref *ref;
	struct swnode_obj *target;

	if (!prop)
		return -ENOENT;
	if (prop->type != DEV_PROP_REF || prop->is_inline)
		return -EINVAL;
	if ((size_t)(index + 1) * sizeof(*ref) > prop->length)
		return -ENOENT;
	ref = &((const struct software_node_ref *)prop->pointer)[index];
	target = software_node_to_swnode(ref->node);
	if (!target)
		return -ENOENT;
	if (nargs_prop) {
		u32 count;
		int err;
		const void *p = property_entry_find(ref->node->properties, nargs_prop, sizeof(count), &err);

		if (!p)
			return err;
		memcpy(&count, p, sizeof(count));
		nargs = count;
	}
	if (nargs > NR_FWNODE_REFERENCE_ARGS)
		return -EINVAL;
	if (!args)
		return 0;
	args->fwnode = software_node_get(&target->fwnode);
	args->nargs = nargs;
	for (unsigned int i = 0; i < nargs; i++)
		args->args[i] = ref->args[i];
	return 0;
}

const struct fwnode_operations software_node_ops = {
	.get = software_node_get,
	.put = software_node_put,
	.property_present = software_node_property_present,
	.property_read_int_array = software_node_read_int_array,
	.property_read_string_array = software_node_read_string_array,
	.get_name = software_node_get_name,
	.get_name_prefix = software_node_get_name_prefix,
	.get_parent = software_node_get_parent,
	.get_next_child_node = software_node_get_next_child,
	.get_named_child_node = software_node_get_named_child,
	.get_reference_args = software_node_get_reference_args,
};

/* Registration. */

static void swnode_obj_release(struct kobject *kobj)
{
	struct swnode_obj *swnode = container_of(kobj, struct swnode_obj, kobj);
	unsigned long flags;

	spin_lock_irqsave(&swnode_list_lock, flags);
	list_del(&kobj->entry);
	spin_unlock_irqrestore(&swnode_list_lock, flags);
	if (swnode->parent) {
		ida_free(&swnode->parent->child_ids, (unsigned int)swnode->id);
		list_del(&swnode->entry);
		kobject_put(&swnode->parent->kobj);
	} else {
		ida_free(&swnode_root_ids, (unsigned int)swnode->id);
	}
	ida_destroy(&swnode->child_ids);
	kfree(swnode);
}

static const struct kobj_type swnode_ktype = {.release = swnode_obj_release};

static int swnode_obj_register(const struct software_node *node, struct swnode_obj *parent)
{
	struct swnode_obj *swnode = (struct swnode_obj *)kzalloc(sizeof(*swnode), GFP_KERNEL);
	unsigned long flags;
	int ret;

	if (!swnode)
		return -ENOMEM;
	ret = ida_alloc(parent ? &parent->child_ids : &swnode_root_ids, GFP_KERNEL);
	if (ret < 0) {
		kfree(swnode);
		return ret;
	}
	swnode->id = ret;
	swnode->node = node;
	swnode->parent = parent;
	fwnode_init(&swnode->fwnode, &software_node_ops);
	ida_init(&swnode->child_ids);
	INIT_LIST_HEAD(&swnode->entry);
	INIT_LIST_HEAD(&swnode->children);
	kobject_init(&swnode->kobj, &swnode_ktype);
	if (node->name)
		ret = kobject_add(&swnode->kobj, parent ? &parent->kobj : nullptr, "%s", node->name);
	else
		ret = kobject_add(&swnode->kobj, parent ? &parent->kobj : nullptr, "node%d", swnode->id);
	if (ret) {
		// Not listed yet: undo by hand what the release would.
		ida_free(parent ? &parent->child_ids : &swnode_root_ids, (unsigned int)swnode->id);
		ida_destroy(&swnode->child_ids);
		kfree_const(swnode->kobj.name);
		kfree(swnode);
		return ret;
	}
	if (parent) {
		// The child's entry holds its parent until the child is released.
		kobject_get(&parent->kobj);
		list_add_tail(&swnode->entry, &parent->children);
	}
	spin_lock_irqsave(&swnode_list_lock, flags);
	list_add_tail(&swnode->kobj.entry, &swnode_list);
	spin_unlock_irqrestore(&swnode_list_lock, flags);
	return 0;
}

int software_node_register(const struct software_node *node)
{
	struct swnode_obj *parent = software_node_to_swnode(node->parent);

	if (software_node_to_swnode(node))
		return -EEXIST;
	if (node->parent && !parent)
		return -EINVAL;
	return swnode_obj_register(node, parent);
}

void software_node_unregister(const struct software_node *node)
{
	struct swnode_obj *swnode = software_node_to_swnode(node);

	if (swnode)
		kobject_put(&swnode->kobj);
}

void software_node_unregister_node_group(const struct software_node *const *node_group)
{
	unsigned int i = 0;

	if (!node_group)
		return;
	while (node_group[i])
		i++;
	while (i--)
		software_node_unregister(node_group[i]);
}

int software_node_register_node_group(const struct software_node *const *node_group)
{
	if (!node_group)
		return 0;
	for (unsigned int i = 0; node_group[i]; i++) {
		int ret = software_node_register(node_group[i]);

		if (ret) {
			software_node_unregister_node_group(node_group);
			return ret;
		}
	}
	return 0;
}
