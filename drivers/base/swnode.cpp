/*
 * Software nodes: firmware-node descriptions written by code (a name, a
 * parent and a property table, references to other nodes among them),
 * registered so that drivers read them through the firmware-node
 * interface like device-tree nodes. Every registered node has a directory
 * under /sys/kernel/software_nodes, children inside their parent's.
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
#include <zelvo/device.h>
#include <zelvo/init.h>
#include <zelvo/kernfs.h>
#include <zelvo/kstrtox.h>
#include <zelvo/sysfs.h>

// Ties each description to a reference-counted object that embeds a kobject and a firmware-node
// handle, and answers firmware-node calls by converting the handle back to that object and reading
// its description. Registration allocates the object, numbers it among its siblings and adds it to
// a kset, whose list later maps a description back to its object. The release callback undoes this
// when the last reference goes. Property tables for nodes made at run time are deep-copied first,
// and devices get their node through set_secondary_fwnode. The kset must exist before a node can
// be registered.
struct swnode_obj {
	struct kobject kobj;
	struct fwnode_handle fwnode;
	// The key for lookups, compared by address, so the description must outlive this object. It is
	// freed with the object only when allocated is set.
	const struct software_node *node;
	// Comes from the parent's child_ids, or from swnode_root_ids at the top level, and goes back
	// to the same allocator on release. It also names unnamed nodes and serves as the endpoint id.
	int id;
	struct ida child_ids;
	// Link in the parent's children list. It points to itself until added, so the release may
	// unlink it even after a failed registration.
	struct list_head entry;
	struct list_head children;
	// Null for a top-level node; otherwise backed by a reference that the release drops.
	struct swnode_obj *parent;
	// Set when the description and its property table are heap copies that the release must free.
	unsigned int allocated : 1;
	// Set when the device owns the creation reference, which software_node_unlink_device then
	// drops.
	unsigned int managed : 1;
};

// The registered nodes are this set's members; top-level nodes number from its allocator.
static struct kset *swnode_kset;
static DEFINE_IDA(swnode_root_ids);

// Declared ahead of its definition because a handle is recognised by the address of this table.
extern const struct fwnode_operations software_node_ops;

bool is_software_node(const struct fwnode_handle *fwnode)
{
	return fwnode && !IS_ERR(fwnode) && fwnode->ops == &software_node_ops;
}

// container_of only makes sense for a handle embedded in a swnode_obj, so the ops test comes first
// and any other handle gives null.
static struct swnode_obj *to_swnode(const struct fwnode_handle *fwnode)
{
	return is_software_node(fwnode) ? container_of(fwnode, struct swnode_obj, fwnode) : nullptr;
}

const struct software_node *to_software_node(const struct fwnode_handle *fwnode)
{
	struct swnode_obj *swnode = to_swnode(fwnode);

	return swnode ? swnode->node : nullptr;
}

// Searches the set linearly for the same address; an equal copy of a description is not found. The
// result carries no reference, so a caller that keeps it must take one, as
// device_add_software_node does.
static struct swnode_obj *software_node_to_swnode(const struct software_node *node)
{
	struct swnode_obj *swnode, *found = nullptr;

	if (!node || !swnode_kset)
		return nullptr;
	spin_lock(&swnode_kset->list_lock);
	list_for_each_entry(swnode, &swnode_kset->list, kobj.entry) {
		if (swnode->node == node) {
			found = swnode;
			break;
		}
	}
	spin_unlock(&swnode_kset->list_lock);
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
	// An entry with a null name ends the table. If a name occurs twice, the first entry wins.
	for (; prop->name; prop++)
		if (!strcmp(name, prop->name))
			return prop;
	return nullptr;
}

// A zero length gives null even for an inline entry, which property_entry_find reports as
// -ENODATA.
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
	// Asking for less than is stored is allowed: 4 bytes of an 8-byte value succeed, while 12
	// bytes fail.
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

	// A null buffer asks for the element count: an 8-byte property read as 4-byte elements gives
	// 2, and a present but empty one gives 0.
	if (!val) {
		const struct property_entry *prop = property_entry_get(props, propname);

		return prop ? (int)(prop->length / elem_size) : -EINVAL;
	}
	if (elem_size != 1 && elem_size != 2 && elem_size != 4 && elem_size != 8)
		return -ENXIO;
	// Without this test the product below could wrap to a small number and pass the length check.
	if (nval > ((size_t)-1) / elem_size)
		return -EOVERFLOW;
	pointer = property_entry_find(props, propname, elem_size * nval, &err);
	if (!pointer)
		return err;
	memcpy(val, pointer, elem_size * nval);
	return 0;
}

// Unlike the integer read, asking for too many elements is no error: the number is cut to what is
// stored and returned. Only the pointers are copied, so the text still belongs to the property
// table.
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
	// nval already fits the stored length, so the failure left here is a property with no data,
	// giving -ENODATA.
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

// The parent is returned with a new reference that the caller must drop.
static struct fwnode_handle *software_node_get_parent(const struct fwnode_handle *fwnode)
{
	struct swnode_obj *swnode = to_swnode(fwnode);

	if (!swnode->parent)
		return nullptr;
	return fwnode_handle_get(&swnode->parent->fwnode);
}

// Visits children in registration order, since new ones are added at the tail. A null child starts
// the walk. The caller's reference on child is given up and the returned node carries a new one.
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

// Compares the kobject name, so an unnamed description can be found by its generated name, such as
// "node0".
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
	// The reference names a description, not an object, so it resolves only while that description
	// is registered.
	target = software_node_to_swnode(ref->node);
	if (!target)
		return -ENOENT;
	// The argument count is read from the target's own properties and replaces the caller's nargs.
	// If the target holds 2 there, args[0] and args[1] are copied.
	if (nargs_prop) {
		u32 count;
		int err;
		const void *p = property_entry_find(ref->node->properties, nargs_prop, sizeof(count), &err);

		if (!p)
			return err;
		memcpy(&count, p, sizeof(count));
		nargs = count;
	}
	// Checked after either source of the count, because the copy loop below writes that many slots
	// of the args array.
	if (nargs > NR_FWNODE_REFERENCE_ARGS)
		return -EINVAL;
	// With no output structure the call only tests that the reference resolves, and takes no
	// reference on the target.
	if (!args)
		return 0;
	// The caller must drop this reference on the target.
	args->fwnode = software_node_get(&target->fwnode);
	args->nargs = nargs;
	for (unsigned int i = 0; i < nargs; i++)
		args->args[i] = ref->args[i];
	return 0;
}

// The first child after child (null: the first) whose description is named "port@...".
static struct swnode_obj *swnode_next_port(struct swnode_obj *parent, struct swnode_obj *child)
{
	// On an empty list, list_first_entry yields the list head dressed as an entry. The loop
	// condition catches that before its node field is read.
	struct swnode_obj *next = child ? list_next_entry(child, entry)
					: list_first_entry(&parent->children, struct swnode_obj, entry);

	for (; &next->entry != &parent->children; next = list_next_entry(next, entry))
		if (next->node->name && !strncmp(next->node->name, "port@", 5))
			return next;
	return nullptr;
}

// Flattens two levels into one walk: ports in the outer loop, the endpoints of each port in the
// inner step. The caller's reference on endpoint passes to software_node_get_next_child, and the
// result carries a new one.
static struct fwnode_handle *software_node_graph_get_next_endpoint(const struct fwnode_handle *fwnode,
								   struct fwnode_handle *endpoint)
{
	struct swnode_obj *swnode = to_swnode(fwnode);
	struct fwnode_handle *parent, *port, *ports_node;
	struct fwnode_handle *ep = endpoint;

	if (!swnode)
		return nullptr;
	// Resuming needs no saved position: the endpoint's parent is the current port, and the port's
	// parent holds the other ports.
	if (endpoint) {
		port = software_node_get_parent(endpoint);
		parent = software_node_get_parent(port);
	} else {
		// Ports sit in a "ports" child or in the node itself.
		ports_node = software_node_get_named_child(fwnode, "ports");
		// The named-child lookup returns a counted node, so the fallback takes a reference too and
		// the final put fits both cases.
		parent = ports_node ? ports_node : software_node_get(&swnode->fwnode);
		struct swnode_obj *first = swnode_next_port(to_swnode(parent), nullptr);

		if (!first) {
			fwnode_handle_put(parent);
			return nullptr;
		}
		port = software_node_get(&first->fwnode);
	}
	while (port) {
		struct swnode_obj *next;

		// Once a port is exhausted ep becomes null, so the next port starts from its first child.
		ep = software_node_get_next_child(port, ep);
		if (ep)
			break;
		// The following port is found through the current port's list entry, so it must be looked
		// up before the current reference is dropped.
		next = swnode_next_port(to_swnode(parent), to_swnode(port));
		fwnode_handle_put(port);
		port = next ? software_node_get(&next->fwnode) : nullptr;
	}
	fwnode_handle_put(port);
	fwnode_handle_put(parent);
	return ep;
}

// Follows the first reference in the property and returns the target with a new reference, or null
// when the target is not registered.
static struct fwnode_handle *software_node_graph_get_remote_endpoint(const struct fwnode_handle *fwnode)
{
	const struct property_entry *prop =
		property_entry_get(to_swnode(fwnode)->node->properties, "remote-endpoint");
	const struct software_node_ref *ref;
	struct swnode_obj *remote;

	if (!prop || prop->type != DEV_PROP_REF || prop->is_inline || prop->length < sizeof(*ref))
		return nullptr;
	ref = (const struct software_node_ref *)prop->pointer;
	remote = software_node_to_swnode(ref->node);
	return remote ? software_node_get(&remote->fwnode) : nullptr;
}

// Climbs from a port to the node that owns it, skipping a "ports" container: both
// device/ports/port@0 and device/port@0 give device.
static struct fwnode_handle *software_node_graph_get_port_parent(struct fwnode_handle *fwnode)
{
	struct swnode_obj *swnode = to_swnode(fwnode)->parent;

	if (swnode && swnode->node->name && !strcmp(swnode->node->name, "ports"))
		swnode = swnode->parent;
	return swnode ? software_node_get(&swnode->fwnode) : nullptr;
}

// The port number is the decimal text after "port@" in the parent's name, so "port@1" gives 1 and
// a bare "port@" is refused. The id is the node's number among its siblings, not taken from its
// name. No reference is taken for local_fwnode.
static int software_node_graph_parse_endpoint(const struct fwnode_handle *fwnode,
					      struct fwnode_graph_endpoint *endpoint)
{
	struct swnode_obj *swnode = to_swnode(fwnode);
	const char *parent_name = swnode->parent ? swnode->parent->node->name : nullptr;
	int ret;

	if (!parent_name || strlen(parent_name) <= 5 || strncmp(parent_name, "port@", 5))
		return -EINVAL;
	ret = kstrtouint(parent_name + 5, 10, &endpoint->port);
	if (ret)
		return ret;
	endpoint->id = (u32)swnode->id;
	endpoint->local_fwnode = fwnode;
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
	.graph_get_next_endpoint = software_node_graph_get_next_endpoint,
	.graph_get_remote_endpoint = software_node_graph_get_remote_endpoint,
	.graph_get_port_parent = software_node_graph_get_port_parent,
	.graph_parse_endpoint = software_node_graph_parse_endpoint,
};

/* Copies of property tables, for nodes made at run time. */

static void property_entry_free_data(const struct property_entry *p)
{
	const char *const *src_str;
	size_t i, nval;

	// The strings were duplicated one by one, so each is freed before the array that holds them.
	if (p->type == DEV_PROP_STRING) {
		src_str = p->is_inline ? p->value.str : (const char *const *)p->pointer;
		nval = p->length / sizeof(const char *);
		for (i = 0; i < nval; i++)
			kfree(src_str[i]);
	}
	if (!p->is_inline)
		kfree(p->pointer);
	kfree(p->name);
}

static bool property_copy_string_array(const char **dst_ptr, const char *const *src_ptr, size_t nval)
{
	for (size_t i = 0; i < nval; i++) {
		dst_ptr[i] = kstrdup(src_ptr[i], GFP_KERNEL);
		// A null source string is copied as null; only a null copy of a real string means memory
		// ran out.
		if (!dst_ptr[i] && src_ptr[i]) {
			while (i--)
				kfree(dst_ptr[i]);
			return false;
		}
	}
	return true;
}

static int property_entry_copy_data(struct property_entry *dst, const struct property_entry *src)
{
	const void *pointer = property_get_pointer(src);
	void *dst_ptr;
	size_t nval;

	// An entry with no data keeps it inline; a reference never is.
	if (!src->is_inline && !src->length)
		return -ENODATA;
	if (src->type == DEV_PROP_REF && src->is_inline)
		return -EINVAL;
	// Size alone decides the placement: a 4-byte value goes inline even if the source kept it
	// behind a pointer. The other branch leaves is_inline untouched, so dst must arrive zeroed.
	if (src->length <= sizeof(dst->value)) {
		dst_ptr = &dst->value;
		dst->is_inline = true;
	} else {
		dst_ptr = kmalloc(src->length, GFP_KERNEL);
		if (!dst_ptr)
			return -ENOMEM;
		dst->pointer = dst_ptr;
	}
	if (src->type == DEV_PROP_STRING) {
		nval = src->length / sizeof(const char *);
		if (!property_copy_string_array((const char **)dst_ptr, (const char *const *)pointer, nval)) {
			if (!dst->is_inline)
				kfree(dst->pointer);
			return -ENOMEM;
		}
	} else if (src->length) {
		memcpy(dst_ptr, pointer, src->length);
	}
	// Length and type are set before the name is copied because property_entry_free_data needs
	// them if that copy fails.
	dst->length = src->length;
	dst->type = src->type;
	dst->name = kstrdup(src->name, GFP_KERNEL);
	if (!dst->name) {
		property_entry_free_data(dst);
		return -ENOMEM;
	}
	return 0;
}

struct property_entry *property_entries_dup(const struct property_entry *properties)
{
	struct property_entry *p;
	size_t i, n = 0;
	int ret;

	if (!properties)
		return nullptr;
	while (properties[n].name)
		n++;
	// The extra zeroed entry has a null name and so ends the copied table.
	p = (struct property_entry *)kcalloc(n + 1, sizeof(*p), GFP_KERNEL);
	if (!p)
		return (struct property_entry *)ERR_PTR(-ENOMEM);
	for (i = 0; i < n; i++) {
		ret = property_entry_copy_data(&p[i], &properties[i]);
		if (ret) {
			// The failing entry has already released its own data, so only the entries before it
			// are undone.
			while (i--)
				property_entry_free_data(&p[i]);
			kfree(p);
			return (struct property_entry *)ERR_PTR(ret);
		}
	}
	return p;
}

// Frees names, strings and values as well as the table, so it must only be given a table made by
// property_entries_dup, not a static one.
void property_entries_free(const struct property_entry *properties)
{
	const struct property_entry *p;

	if (!properties)
		return;
	for (p = properties; p->name; p++)
		property_entry_free_data(p);
	kfree(properties);
}

/* Registration. */

static void swnode_obj_release(struct kobject *kobj)
{
	struct swnode_obj *swnode = container_of(kobj, struct swnode_obj, kobj);

	// The reference taken at registration keeps the parent alive here. It is dropped last because
	// that may free the parent, with its allocator and list.
	if (swnode->parent) {
		ida_free(&swnode->parent->child_ids, (unsigned int)swnode->id);
		list_del(&swnode->entry);
		kobject_put(&swnode->parent->kobj);
	} else {
		ida_free(&swnode_root_ids, (unsigned int)swnode->id);
	}
	if (swnode->allocated) {
		property_entries_free(swnode->node->properties);
		kfree(swnode->node);
	}
	ida_destroy(&swnode->child_ids);
	kfree(swnode);
}

static const struct kobj_type swnode_ktype = {.release = swnode_obj_release, .sysfs_ops = &kobj_sysfs_ops};

// Returns the handle, or an error pointer, in which case the description still belongs to the
// caller.
static struct fwnode_handle *swnode_obj_register(const struct software_node *node, struct swnode_obj *parent,
						 unsigned int allocated)
{
	struct swnode_obj *swnode;
	int ret;

	if (!swnode_kset)
		return (struct fwnode_handle *)ERR_PTR(-ENODEV);
	swnode = (struct swnode_obj *)kzalloc(sizeof(*swnode), GFP_KERNEL);
	if (!swnode)
		return (struct fwnode_handle *)ERR_PTR(-ENOMEM);
	// Named siblings use up numbers too: if a named node took 0, an unnamed one registered next
	// becomes "node1".
	ret = ida_alloc(parent ? &parent->child_ids : &swnode_root_ids, GFP_KERNEL);
	if (ret < 0) {
		kfree(swnode);
		return (struct fwnode_handle *)ERR_PTR(ret);
	}
	swnode->id = ret;
	// Must be set before kobject_add, which puts the object on the set's list, where lookups read
	// this field.
	swnode->node = node;
	swnode->parent = parent;
	swnode->kobj.kset = swnode_kset;
	fwnode_init(&swnode->fwnode, &software_node_ops);
	ida_init(&swnode->child_ids);
	INIT_LIST_HEAD(&swnode->entry);
	INIT_LIST_HEAD(&swnode->children);
	// The child's entry holds its parent until the child is released.
	if (parent)
		kobject_get(&parent->kobj);
	kobject_init(&swnode->kobj, &swnode_ktype);
	if (node->name)
		ret = kobject_add(&swnode->kobj, parent ? &parent->kobj : nullptr, "%s", node->name);
	else
		ret = kobject_add(&swnode->kobj, parent ? &parent->kobj : nullptr, "node%d", swnode->id);
	if (ret) {
		// The release returns the id and the parent; the caller keeps its description.
		kobject_put(&swnode->kobj);
		return (struct fwnode_handle *)ERR_PTR(ret);
	}
	// Set only after the add has succeeded. Earlier, the put on failure would free a description
	// that fwnode_create_software_node frees as well.
	swnode->allocated = allocated;
	if (parent)
		list_add_tail(&swnode->entry, &parent->children);
	kobject_uevent(&swnode->kobj, KOBJ_ADD);
	return &swnode->fwnode;
}

// A parent must be registered before its children, else -EINVAL. Registering the same description
// twice gives -EEXIST.
int software_node_register(const struct software_node *node)
{
	struct swnode_obj *parent = software_node_to_swnode(node->parent);

	if (software_node_to_swnode(node))
		return -EEXIST;
	if (node->parent && !parent)
		return -EINVAL;
	return PTR_ERR_OR_ZERO(swnode_obj_register(node, parent, 0));
}

// Drops the registration reference; the object stays while children or linked devices still hold
// it. An unregistered description is ignored.
void software_node_unregister(const struct software_node *node)
{
	struct swnode_obj *swnode = software_node_to_swnode(node);

	if (swnode)
		kobject_put(&swnode->kobj);
}

// Goes backwards through the null-terminated array so that children listed after their parents are
// dropped first.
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

// The array ends with a null pointer and must list parents before their children.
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

// Matches only direct children of parent, or top-level nodes when it is null. A hit takes a
// reference on the node's object under the list lock, and the caller must drop it.
const struct software_node *software_node_find_by_name(const struct software_node *parent, const char *name)
{
	const struct software_node *found = nullptr;
	struct swnode_obj *swnode;

	if (!name || !swnode_kset)
		return nullptr;
	spin_lock(&swnode_kset->list_lock);
	list_for_each_entry(swnode, &swnode_kset->list, kobj.entry) {
		if (swnode->node->parent == parent && swnode->node->name && !strcmp(swnode->node->name, name)) {
			found = swnode->node;
			kobject_get(&swnode->kobj);
			break;
		}
	}
	spin_unlock(&swnode_kset->list_lock);
	return found;
}

// A null parent makes a top-level node, an error pointer is passed straight back, and a handle of
// another kind gives -EINVAL. The caller keeps its property table, since the node works on a copy.
struct fwnode_handle *fwnode_create_software_node(const struct property_entry *properties,
						  const struct fwnode_handle *parent)
{
	struct fwnode_handle *fwnode;
	struct software_node *node;
	struct swnode_obj *p = nullptr;
	struct property_entry *props;

	if (IS_ERR(parent))
		return (struct fwnode_handle *)parent;
	if (parent) {
		p = to_swnode(parent);
		if (!p)
			return (struct fwnode_handle *)ERR_PTR(-EINVAL);
	}
	props = property_entries_dup(properties);
	if (IS_ERR(props))
		return (struct fwnode_handle *)props;
	node = (struct software_node *)kzalloc(sizeof(*node), GFP_KERNEL);
	if (!node) {
		property_entries_free(props);
		return (struct fwnode_handle *)ERR_PTR(-ENOMEM);
	}
	node->properties = props;
	if (p)
		node->parent = p->node;
	fwnode = swnode_obj_register(node, p, 1);
	// The allocated flag was not yet set when registration failed, so the copies are freed here.
	if (IS_ERR(fwnode)) {
		property_entries_free(props);
		kfree(node);
	}
	return fwnode;
}

void fwnode_remove_software_node(struct fwnode_handle *fwnode)
{
	struct swnode_obj *swnode = to_swnode(fwnode);

	if (swnode)
		kobject_put(&swnode->kobj);
}

/* Devices described by software nodes. */

// The device's software node: its firmware node, or that node's secondary.
static struct swnode_obj *dev_to_swnode(const struct device *dev)
{
	struct fwnode_handle *fwnode = dev->fwnode;

	if (!fwnode || IS_ERR(fwnode))
		return nullptr;
	if (is_software_node(fwnode))
		return to_swnode(fwnode);
	return to_swnode(fwnode->secondary);
}

int device_add_software_node(struct device *dev, const struct software_node *node)
{
	struct swnode_obj *swnode;
	int ret;

	if (dev_to_swnode(dev))
		return -EBUSY;
	swnode = software_node_to_swnode(node);
	// Either way the device ends up with one reference, newly taken or left from registration,
	// which device_remove_software_node drops.
	if (swnode) {
		kobject_get(&swnode->kobj);
	} else {
		ret = software_node_register(node);
		if (ret)
			return ret;
		swnode = software_node_to_swnode(node);
	}
	set_secondary_fwnode(dev, &swnode->fwnode);
	// A device already in sysfs gets its links now.
	if (dev->kobj.state_in_sysfs)
		software_node_link_device(dev);
	return 0;
}

void device_remove_software_node(struct device *dev)
{
	struct swnode_obj *swnode = dev_to_swnode(dev);

	if (!swnode)
		return;
	// Must come before the secondary node is cleared, because unlinking finds the node through the
	// device.
	if (dev->kobj.state_in_sysfs)
		software_node_unlink_device(dev);
	set_secondary_fwnode(dev, nullptr);
	kobject_put(&swnode->kobj);
}

int device_create_managed_software_node(struct device *dev, const struct property_entry *properties,
					const struct software_node *parent)
{
	struct fwnode_handle *p = nullptr, *fwnode;

	if (parent) {
		p = software_node_fwnode(parent);
		if (!p)
			return -EINVAL;
	}
	fwnode = fwnode_create_software_node(properties, p);
	if (IS_ERR(fwnode))
		return (int)PTR_ERR(fwnode);
	// From here the creation reference belongs to the device, so no separate removal call is
	// needed.
	to_swnode(fwnode)->managed = true;
	set_secondary_fwnode(dev, fwnode);
	if (dev->kobj.state_in_sysfs)
		software_node_link_device(dev);
	return 0;
}

// Makes links in both directions, or neither if one fails, and holds a reference for as long as
// they exist. A device without a software node counts as success.
int software_node_link_device(struct device *dev)
{
	struct swnode_obj *swnode = dev_to_swnode(dev);
	int ret;

	if (!swnode)
		return 0;
	ret = sysfs_create_link(&dev->kobj, &swnode->kobj, "software_node");
	if (ret)
		return ret;
	ret = sysfs_create_link(&swnode->kobj, &dev->kobj, dev_name(dev));
	if (ret) {
		sysfs_remove_link(&dev->kobj, "software_node");
		return ret;
	}
	kobject_get(&swnode->kobj);
	return 0;
}

void software_node_unlink_device(struct device *dev)
{
	struct swnode_obj *swnode = dev_to_swnode(dev);

	if (!swnode)
		return;
	// Only a device that was linked holds the link's reference.
	struct kernfs_node *link = dev->kobj.sd ? kernfs_find_and_get_ns(dev->kobj.sd, "software_node", nullptr)
						: nullptr;

	if (link) {
		kernfs_put(link);
		sysfs_remove_link(&swnode->kobj, dev_name(dev));
		sysfs_remove_link(&dev->kobj, "software_node");
		kobject_put(&swnode->kobj);
	}
	// The creation reference is still held after the put above, so the flag can be read; this
	// second put then drops it.
	if (swnode->managed) {
		set_secondary_fwnode(dev, nullptr);
		kobject_put(&swnode->kobj);
	}
}

// Until this has run, lookups find nothing and registration returns -ENODEV.
int software_node_init(void)
{
	// Start-up makes the set once; tests may ask again.
	if (swnode_kset)
		return 0;
	swnode_kset = kset_create_and_add("software_nodes", nullptr, kernel_kobj);
	return swnode_kset ? 0 : -ENOMEM;
}
postcore_initcall(software_node_init);
