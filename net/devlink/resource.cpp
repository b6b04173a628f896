/*
 * Devlink resources: the tree of an instance's partitionable hardware
 * tables, its registration, the size requests user space makes (checked
 * against the limits at once, in effect when the driver reads the size
 * back during a reload), the tree's read spanning messages, and the check
 * reload makes that every resource's children fit. The instance lock
 * guards the tree.
 */
#include "core.h"

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/math64.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <net/net_namespace.h>

// Each devlink instance owns a tree of sized resources, nested through each node's resource_list
// and searched by id. A driver registers parents before their children. A size request then
// changes size_new alone and refreshes size_valid on the node and its parent. The reload check
// walks those stored flags, and the driver's read of a size copies size_new into size, which makes
// the two equal again; the dump shows both while they differ. Functions prefixed devl_ assert that
// the instance lock is held, and their devlink_ counterparts take it around the same call.
static_assert(DL_A_RESOURCE_LIST == 63 && DL_A_RESOURCE_IN_USE == 74);

/* Pre-order, depth first: a resource before its children, its children before its next sibling. */
static struct devlink_resource *devlink_resource_find_in(struct list_head *head, u64 id)
{
	struct devlink_resource *r, *found;

	list_for_each_entry(r, head, list) {
		if (r->id == id)
			return r;
		// Recursion costs one stack frame per level of nesting. A null result means this subtree
		// lacks the id, and the scan moves on to the next sibling.
		found = devlink_resource_find_in(&r->resource_list, id);
		if (found)
			return found;
	}
	return nullptr;
}

// The search starts at the top level, so ids share one namespace across the whole tree, not just
// among siblings. Null means no resource has the id.
static struct devlink_resource *devlink_resource_find(struct devlink *devlink, u64 id)
{
	return devlink_resource_find_in(&devlink->resource_list, id);
}

/* The children's new sizes fit the resource's; true without children. */
static void devlink_resource_validate_children(struct devlink_resource *resource)
{
	struct devlink_resource *child;
	u64 sum = 0;

	// Direct children alone are summed, as a grandchild counts against its own parent. With
	// size_new 100, children of 60 and 40 add up to 100 and fit; raising one to 41 gives 101 and
	// clears the flag.
	list_for_each_entry(child, &resource->resource_list, list)
		sum += child->size_new;
	resource->size_valid = sum <= resource->size_new;
}

/* ---- Registration ---- */

int devl_resource_register(struct devlink *devlink, const char *resource_name, u64 resource_size, u64 resource_id,
			   u64 parent_resource_id, const struct devlink_resource_size_params *size_params)
{
	struct devlink_resource *resource, *parent = nullptr;

	devl_assert_locked(devlink);
	// Later calls find a resource by id alone, so a second one with the same id could never be
	// reached.
	if (devlink_resource_find(devlink, resource_id))
		return -EINVAL;
	// The remainder test of a size request divides by it.
	if (!size_params->size_granularity)
		return -EINVAL;
	// Parent id 0 means top level, so a resource whose own id is 0 cannot be named as a parent.
	if (parent_resource_id) {
		parent = devlink_resource_find(devlink, parent_resource_id);
		if (!parent)
			return -EINVAL;
	}
	// Zeroed memory leaves occ_get null, which the dump and the callback registration take as no
	// occupancy reader.
	resource = (struct devlink_resource *)kzalloc(sizeof(*resource), GFP_KERNEL);
	if (!resource)
		return -ENOMEM;
	// The pointer is kept, not the text, and freeing the resource leaves it alone, so the string
	// must outlive the resource.
	resource->name = resource_name;
	resource->id = resource_id;
	// Equal sizes mean that no request is pending.
	resource->size = resource->size_new = resource_size;
	resource->size_valid = true;
	resource->parent = parent;
	resource->size_params = *size_params;
	INIT_LIST_HEAD(&resource->resource_list);
	// Adding at the tail keeps registration order, which is also the order of the dump.
	list_add_tail(&resource->list, parent ? &parent->resource_list : &devlink->resource_list);
	return 0;
}

// Takes the instance lock itself; a caller already holding it must use devl_resource_register
// instead.
int devlink_resource_register(struct devlink *devlink, const char *resource_name, u64 resource_size, u64 resource_id,
			      u64 parent_resource_id, const struct devlink_resource_size_params *size_params)
{
	int err;

	devl_lock(devlink);
	err = devl_resource_register(devlink, resource_name, resource_size, resource_id, parent_resource_id,
				     size_params);
	devl_unlock(devlink);
	return err;
}

static void devlink_resources_free(struct list_head *head)
{
	struct devlink_resource *r, *next;

	list_for_each_entry_safe(r, next, head, list) {
		// Children go first, because their list head sits inside the node about to be freed.
		devlink_resources_free(&r->resource_list);
		list_del(&r->list);
		kfree(r);
	}
}

// Drops the whole tree at once. Each node is unlinked before it is freed, so the instance's list
// ends up empty and ready for new registrations.
void devl_resources_unregister(struct devlink *devlink)
{
	devl_assert_locked(devlink);
	devlink_resources_free(&devlink->resource_list);
}

void devlink_resources_unregister(struct devlink *devlink)
{
	devl_lock(devlink);
	devl_resources_unregister(devlink);
	devl_unlock(devlink);
}

// Reading has a side effect: the requested size becomes the current one. With size 100 and
// size_new 200 the caller gets 200, and the dump then stops listing a pending size. An unknown id
// leaves the output unwritten.
int devl_resource_size_get(struct devlink *devlink, u64 resource_id, u64 *p_resource_size)
{
	struct devlink_resource *resource = devlink_resource_find(devlink, resource_id);

	devl_assert_locked(devlink);
	if (!resource)
		return -EINVAL;
	*p_resource_size = resource->size_new;
	resource->size = resource->size_new;
	return 0;
}

void devl_resource_occ_get_register(struct devlink *devlink, u64 resource_id, devlink_resource_occ_get_t *occ_get,
				    void *occ_get_priv)
{
	struct devlink_resource *resource = devlink_resource_find(devlink, resource_id);

	devl_assert_locked(devlink);
	// A second callback is refused with a warning and the first stays, so a driver must unregister
	// before it registers another.
	if (WARN_ON(!resource) || WARN_ON(resource->occ_get))
		return;
	resource->occ_get = occ_get;
	resource->occ_get_priv = occ_get_priv;
}

void devlink_resource_occ_get_register(struct devlink *devlink, u64 resource_id,
				       devlink_resource_occ_get_t *occ_get, void *occ_get_priv)
{
	devl_lock(devlink);
	devl_resource_occ_get_register(devlink, resource_id, occ_get, occ_get_priv);
	devl_unlock(devlink);
}

void devl_resource_occ_get_unregister(struct devlink *devlink, u64 resource_id)
{
	struct devlink_resource *resource = devlink_resource_find(devlink, resource_id);

	devl_assert_locked(devlink);
	if (WARN_ON(!resource) || WARN_ON(!resource->occ_get))
		return;
	resource->occ_get = nullptr;
	resource->occ_get_priv = nullptr;
}

void devlink_resource_occ_get_unregister(struct devlink *devlink, u64 resource_id)
{
	devl_lock(devlink);
	devl_resource_occ_get_unregister(devlink, resource_id);
	devl_unlock(devlink);
}

/* ---- Reload's check ---- */

static int devlink_resources_validate_in(struct list_head *head)
{
	struct devlink_resource *r;

	// Relies on the flags stored by size requests and sums nothing again. The first misfit at any
	// depth ends the walk.
	list_for_each_entry(r, head, list) {
		if (!r->size_valid)
			return -EINVAL;
		int err = devlink_resources_validate_in(&r->resource_list);
		if (err)
			return err;
	}
	// An empty list passes, which is also what ends the recursion at a leaf.
	return 0;
}

int devlink_resource_tree_validate(struct devlink *devlink)
{
	return devlink_resources_validate_in(&devlink->resource_list);
}

/* ---- Commands ---- */


int devlink_nl_resource_set(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct netlink_ext_ack *extack = info->extack;
	struct nlattr **tb = info->attrs;
	struct devlink_resource *resource;
	const struct devlink_resource_size_params *p;
	u64 size, remainder;
	int err = 0;

	(void)skb;
	static const u16 required[] = { DL_A_RESOURCE_ID, DL_A_RESOURCE_SIZE };

	for (u16 a : required) {
		if (!tb[a]) {
			if (extack)
				extack->miss_type = a;
			return -EINVAL;
		}
	}
	resource = devlink_resource_find(devlink, devlink_nla_u64(tb[DL_A_RESOURCE_ID]));
	if (!resource)
		return -EINVAL;
	size = devlink_nla_u64(tb[DL_A_RESOURCE_SIZE]);
	p = &resource->size_params;
	// Every check runs; the last failing one's message is the one reported.
	if (size > p->size_max) {
		nl_set_err_msg(extack, "Size larger than maximum");
		err = -EINVAL;
	}
	if (size < p->size_min) {
		nl_set_err_msg(extack, "Size smaller than minimum");
		err = -EINVAL;
	}
	// With a maximum of 1000 and a granularity of 64, a request for 1100 fails the first check and
	// also leaves remainder 12, so the granularity message replaces the earlier one.
	div64_u64_rem(size, p->size_granularity, &remainder);
	if (remainder) {
		nl_set_err_msg(extack, "Wrong granularity");
		err = -EINVAL;
	}
	if (err)
		return err;
	resource->size_new = size;
	// A new size affects both the fit of this resource's children and the sum in its parent;
	// higher ancestors count the parent's own size, which has not moved. A misfit is recorded, not
	// refused, so parent and children can be resized in separate requests.
	devlink_resource_validate_children(resource);
	if (resource->parent)
		devlink_resource_validate_children(resource->parent);
	return 0;
}

// Writes a resource with its whole subtree, or leaves nothing of it in the message.
static int devlink_resource_put(struct sk_buff *msg, struct devlink_resource *resource)
{
	const struct devlink_resource_size_params *p = &resource->size_params;
	struct nlattr *attr = nla_open_nest(msg, DL_A_RESOURCE), *children;
	struct devlink_resource *child;

	if (!attr || nla_put_string(msg, DL_A_RESOURCE_NAME, resource->name) ||
	    nla_put_u64(msg, DL_A_RESOURCE_SIZE, resource->size, DL_A_PAD) ||
	    nla_put_u64(msg, DL_A_RESOURCE_ID, resource->id, DL_A_PAD))
		goto full;
	if (resource->size != resource->size_new &&
	    nla_put_u64(msg, DL_A_RESOURCE_SIZE_NEW, resource->size_new, DL_A_PAD))
		goto full;
	// Occupancy is read live, so a resource that did not fit and is tried again in the next
	// message calls the driver again.
	if (resource->occ_get &&
	    nla_put_u64(msg, DL_A_RESOURCE_IN_USE, resource->occ_get(resource->occ_get_priv), DL_A_PAD))
		goto full;
	if (nla_put_u64(msg, DL_A_RESOURCE_SIZE_STEP, p->size_granularity, DL_A_PAD) ||
	    nla_put_u64(msg, DL_A_RESOURCE_SIZE_MAX, p->size_max, DL_A_PAD) ||
	    nla_put_u64(msg, DL_A_RESOURCE_SIZE_MIN, p->size_min, DL_A_PAD) ||
	    nla_put_u8(msg, DL_A_RESOURCE_UNIT, (u8)p->unit))
		goto full;
	if (!list_empty(&resource->resource_list)) {
		if (nla_put_u8(msg, DL_A_RESOURCE_SIZE_VALID, resource->size_valid))
			goto full;
		children = nla_open_nest(msg, DL_A_RESOURCE_LIST);
		if (!children)
			goto full;
		list_for_each_entry(child, &resource->resource_list, list)
			if (devlink_resource_put(msg, child))
				goto full;
		nla_close_nest(msg, children);
	}
	nla_close_nest(msg, attr);
	return 0;
full:
	// Trimming back to the start of this nest also removes a child list still open inside it. A
	// null attr means there is nothing to undo.
	if (attr)
		nla_drop_nest(msg, attr);
	return -EMSGSIZE;
}

int devlink_nl_resource_dump(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct devlink_resource *resource;
	struct sk_buff *msg = nullptr;
	struct nlattr *list;
	void *hdr;
	int err;

	(void)skb;
	if (list_empty(&devlink->resource_list))
		return -EOPNOTSUPP;
	resource = list_first_entry(&devlink->resource_list, struct devlink_resource, list);
	// One message per turn: as many top-level resources, each whole, as fit.
	while (&resource->list != &devlink->resource_list) {
		bool any = false;

		err = devlink_nl_reply_continue(&msg, info);
		if (err)
			return err;
		hdr = genlmsg_put(msg, info->portid, info->seq, &devlink_family, NLM_F_MULTI_MSG, DL_CMD_RESOURCE_DUMP);
		if (!hdr || devlink_nl_handle_put(msg, devlink))
			goto too_big;
		list = nla_open_nest(msg, DL_A_RESOURCE_LIST);
		if (!list)
			goto too_big;
		// When a resource does not fit, the cursor stays on it and the next message begins there.
		for (; &resource->list != &devlink->resource_list; resource = list_next_entry(resource, list)) {
			if (devlink_resource_put(msg, resource))
				break;
			any = true;
		}
		// Not even one resource fitted, so another turn would start at the same one and make no
		// progress.
		if (!any)
			goto too_big;
		nla_close_nest(msg, list);
		genlmsg_end(msg, hdr);
	}
	return devlink_nl_reply_done(&msg, info);
too_big:
	nlmsg_free(msg);
	return -EMSGSIZE;
}
