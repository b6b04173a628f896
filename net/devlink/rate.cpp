/*
 * Devlink rate objects: the transmit-rate tree of an instance, with one
 * leaf per port that the driver gives one and named nodes that group
 * leaves and other nodes. The driver's rate operations carry every change
 * out; the core records it, keeps each node's count of children, and
 * announces objects as they come and go.
 */
#include "core.h"

#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <net/sock.h>

// Keeps the rate objects of an instance on devlink->rate_list, nodes added at the head and leaves
// at the tail, while parent pointers give the tree its shape. Netlink requests find an object by
// port index or node name, check that the driver has an operation for every parameter sent, then
// apply these one by one, recording each value once the driver accepts it. Drivers create and
// destroy objects through the devl_ calls, which assert the instance lock. A node's refcnt is 1
// plus its number of children, and a delete request goes through only at 1.
static bool devlink_rate_is_leaf(const struct devlink_rate *rate) { return rate->type == DEVLINK_RATE_TYPE_LEAF; }
static bool devlink_rate_is_node(const struct devlink_rate *rate) { return rate->type == DEVLINK_RATE_TYPE_NODE; }

/* ---- Messages ---- */

static int devlink_nl_rate_fill(struct sk_buff *msg, void *obj, u8 cmd, u32 portid, u32 seq, int flags,
				struct netlink_ext_ack *extack)
{
	struct devlink_rate *rate = (struct devlink_rate *)obj;
	void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);

	if (!hdr)
		return -EMSGSIZE;
	// Any put that fails for lack of room leads to the cancel below, so a half-written object
	// never stays in the message.
	if (devlink_nl_handle_put(msg, rate->devlink) || nla_put_u16(msg, DL_A_RATE_TYPE, (u16)rate->type))
		goto fail;
	if (devlink_rate_is_leaf(rate)) {
		if (nla_put_u32(msg, DL_A_PORT_INDEX, rate->devlink_port->index))
			goto fail;
	} else if (devlink_rate_is_node(rate)) {
		if (nla_put_string(msg, DL_A_RATE_NODE_NAME, rate->name))
			goto fail;
	}
	if (nla_put_u64(msg, DL_A_RATE_TX_SHARE, rate->tx_share, DL_A_PAD) ||
	    nla_put_u64(msg, DL_A_RATE_TX_MAX, rate->tx_max, DL_A_PAD) ||
	    nla_put_u32(msg, DL_A_RATE_TX_PRIORITY, rate->tx_priority) ||
	    nla_put_u32(msg, DL_A_RATE_TX_WEIGHT, rate->tx_weight))
		goto fail;
	// The parent is named by its node name, so a parent's name has to stay allocated while
	// children point to it; an object at the root carries no parent attribute.
	if (rate->parent && nla_put_string(msg, DL_A_RATE_PARENT_NAME, rate->parent->name))
		goto fail;
	genlmsg_end(msg, hdr);
	return 0;
fail:
	genlmsg_cancel(msg, hdr);
	return -EMSGSIZE;
}

static void devlink_rate_notify(struct devlink_rate *rate, u8 cmd)
{
	WARN_ON(cmd != DL_CMD_RATE_NEW && cmd != DL_CMD_RATE_DEL);
	devlink_nl_notify_obj(rate->devlink, devlink_nl_rate_fill, rate, cmd);
}

void devlink_rates_announce_all(struct devlink *devlink, bool added)
{
	struct devlink_rate *rate;

	// Nodes sit before leaves on the list, so walking forward announces the nodes first and
	// walking backward withdraws the leaves before the nodes they may hang from.
	if (added) {
		list_for_each_entry(rate, &devlink->rate_list, list)
			devlink_rate_notify(rate, DL_CMD_RATE_NEW);
	} else {
		list_for_each_entry_reverse(rate, &devlink->rate_list, list)
			devlink_rate_notify(rate, DL_CMD_RATE_DEL);
	}
}

/* ---- Lookups ---- */

static struct devlink_rate *devlink_rate_node_get_by_name(struct devlink *devlink, const char *name)
{
	struct devlink_rate *rate;

	// The type test must come before strcmp: leaves share this list and their name is null.
	list_for_each_entry(rate, &devlink->rate_list, list)
		if (devlink_rate_is_node(rate) && !strcmp(rate->name, name))
			return rate;
	return (struct devlink_rate *)ERR_PTR(-ENODEV);
}

/* Empty names and names of digits alone would read as port indexes. */
static struct devlink_rate *devlink_rate_node_get_from_attr(struct devlink *devlink, const struct nlattr *attr)
{
	const char *name = (const char *)nla_data(attr);
	// Bounded by the attribute's length, so the count does not depend on a terminating zero being
	// there.
	size_t len = strnlen(name, (size_t)nla_len(attr));

	size_t digits = 0;

	while (digits < len && name[digits] >= '0' && name[digits] <= '9')
		digits++;
	// "12" gives digits 2 and len 2 and is refused; "12a" gives digits 2 and len 3 and goes on to
	// the lookup. Callers tell the two failures apart: -EINVAL is a bad name, -ENODEV an unused
	// one.
	if (!len || digits == len)
		return (struct devlink_rate *)ERR_PTR(-EINVAL);
	return devlink_rate_node_get_by_name(devlink, name);
}

static struct devlink_rate *devlink_rate_get_from_attrs(struct devlink *devlink, struct nlattr **attrs)
{
	// A port index wins when the request carries both a port index and a node name.
	if (attrs[DL_A_PORT_INDEX]) {
		struct devlink_port *port = devlink_port_lookup(devlink, nla_get_u32(attrs[DL_A_PORT_INDEX]));

		if (!port)
			return (struct devlink_rate *)ERR_PTR(-ENODEV);
		// A port to which the driver gave no leaf is reported like a port that does not exist.
		return port->devlink_rate ? port->devlink_rate : (struct devlink_rate *)ERR_PTR(-ENODEV);
	}
	if (attrs[DL_A_RATE_NODE_NAME])
		return devlink_rate_node_get_from_attr(devlink, attrs[DL_A_RATE_NODE_NAME]);
	return (struct devlink_rate *)ERR_PTR(-EINVAL);
}

// Refuses with -EBUSY as soon as one node is found; leaves alone do not count.
int devlink_rate_nodes_check(struct devlink *devlink, struct netlink_ext_ack *extack)
{
	struct devlink_rate *rate;

	list_for_each_entry(rate, &devlink->rate_list, list) {
		if (devlink_rate_is_node(rate)) {
			nl_set_err_msg(extack, "Rate node(s) exists.");
			return -EBUSY;
		}
	}
	return 0;
}

/* ---- Parameters ---- */

/* The operations of one object type, in the order the parameters are applied. */
struct devlink_rate_type_ops {
	// These are pointers to members of devlink_ops that themselves hold function pointers. So
	// ops->*t->tx_share only reads the driver's function, which may be null, and calls nothing.
	int (*devlink_ops::*tx_share)(struct devlink_rate *, void *, u64, struct netlink_ext_ack *);
	int (*devlink_ops::*tx_max)(struct devlink_rate *, void *, u64, struct netlink_ext_ack *);
	int (*devlink_ops::*tx_priority)(struct devlink_rate *, void *, u32, struct netlink_ext_ack *);
	int (*devlink_ops::*tx_weight)(struct devlink_rate *, void *, u32, struct netlink_ext_ack *);
	int (*devlink_ops::*parent_set)(struct devlink_rate *, struct devlink_rate *, void *, void *,
					struct netlink_ext_ack *);
	/* What the check says of each missing operation: share, max, parent, priority, weight. */
	const char *msgs[5];
};

// Initialised by position: the pointers follow the struct's fields, but the messages follow the
// order of the checks, so the parent's message is third although parent_set is the fifth pointer.
static const struct devlink_rate_type_ops devlink_rate_leaf_ops = {
	&devlink_ops::rate_leaf_tx_share_set,
	&devlink_ops::rate_leaf_tx_max_set,
	&devlink_ops::rate_leaf_tx_priority_set,
	&devlink_ops::rate_leaf_tx_weight_set,
	&devlink_ops::rate_leaf_parent_set,
	{ "TX share set isn't supported for the leafs", "TX max set isn't supported for the leafs",
	  "Parent set isn't supported for the leafs", "TX priority set isn't supported for the leafs",
	  "TX weight set isn't supported for the leafs" },
};

static const struct devlink_rate_type_ops devlink_rate_node_ops = {
	&devlink_ops::rate_node_tx_share_set,
	&devlink_ops::rate_node_tx_max_set,
	&devlink_ops::rate_node_tx_priority_set,
	&devlink_ops::rate_node_tx_weight_set,
	&devlink_ops::rate_node_parent_set,
	{ "TX share set isn't supported for the nodes", "TX max set isn't supported for the nodes",
	  "Parent set isn't supported for the nodes", "TX priority set isn't supported for the nodes",
	  "TX weight set isn't supported for the nodes" },
};

static const struct devlink_rate_type_ops *devlink_rate_type_ops_of(u32 type)
{
	if (type == DEVLINK_RATE_TYPE_LEAF)
		return &devlink_rate_leaf_ops;
	if (type == DEVLINK_RATE_TYPE_NODE)
		return &devlink_rate_node_ops;
	return nullptr;
}

/* Whether the driver can apply every parameter the request carries. */
static bool devlink_rate_set_ops_supported(const struct devlink_ops *ops, struct genl_info *info, u32 type)
{
	// Runs before anything is applied, so a request with one unsupported parameter is refused
	// without changing the others. It also guarantees that devlink_rate_set finds a function for
	// each attribute present.
	const struct devlink_rate_type_ops *t = devlink_rate_type_ops_of(type);
	struct nlattr **attrs = info->attrs;
	struct netlink_ext_ack *extack = info->extack;

	if (!t) {
		WARN(1, "Unknown type of rate object");
		return false;
	}
	if (attrs[DL_A_RATE_TX_SHARE] && !(ops->*t->tx_share)) {
		nl_set_err_msg(extack, t->msgs[0]);
		return false;
	}
	if (attrs[DL_A_RATE_TX_MAX] && !(ops->*t->tx_max)) {
		nl_set_err_msg(extack, t->msgs[1]);
		return false;
	}
	if (attrs[DL_A_RATE_PARENT_NAME] && !(ops->*t->parent_set)) {
		nl_set_err_msg(extack, t->msgs[2]);
		return false;
	}
	if (attrs[DL_A_RATE_TX_PRIORITY] && !(ops->*t->tx_priority)) {
		nl_set_err_msg_attr(extack, attrs[DL_A_RATE_TX_PRIORITY], nullptr, t->msgs[3]);
		return false;
	}
	if (attrs[DL_A_RATE_TX_WEIGHT] && !(ops->*t->tx_weight)) {
		nl_set_err_msg_attr(extack, attrs[DL_A_RATE_TX_WEIGHT], nullptr, t->msgs[4]);
		return false;
	}
	return true;
}

// Drops the child's hold on its parent. A plain decrement is enough, since the parent's own
// initial 1 keeps the count from reaching zero here. rate->parent is left as it was, so a caller
// that keeps the object must overwrite it.
static void devlink_rate_parent_put(struct devlink_rate *rate)
{
	if (rate->parent)
		refcount_dec(&rate->parent->refcnt);
}

static int devlink_rate_parent_set(struct devlink_rate *rate, const struct devlink_rate_type_ops *t,
				   const struct nlattr *attr, struct netlink_ext_ack *extack)
{
	const struct devlink_ops *ops = rate->devlink->ops;
	const char *name = (const char *)nla_data(attr);
	struct devlink_rate *parent;
	int err;

	// An empty name detaches the object from its parent; without a parent there is nothing to do
	// and the driver is not called.
	if (!*name) {
		if (!rate->parent)
			return 0;
		err = (ops->*t->parent_set)(rate, nullptr, rate->priv, nullptr, extack);
		if (err)
			return err;
		devlink_rate_parent_put(rate);
		rate->parent = nullptr;
		return 0;
	}
	// Only nodes are found here, so a request can never make a leaf a parent.
	parent = devlink_rate_node_get_by_name(rate->devlink, name);
	if (IS_ERR(parent))
		return -ENODEV;
	if (parent == rate) {
		nl_set_err_msg(extack, "Parent to self is not allowed");
		return -EINVAL;
	}
	// A node may not hang below one of its own descendants.
	if (devlink_rate_is_node(rate)) {
		// Climbs from the new parent to the root. If "low" hangs under "high", putting "high"
		// under "low" starts at low's parent, meets "high" and is refused. This keeps the tree
		// free of cycles, which the climb itself needs in order to end.
		for (struct devlink_rate *up = parent->parent; up; up = up->parent) {
			if (up == rate) {
				nl_set_err_msg(extack, "Node is already a parent of parent node.");
				return -EEXIST;
			}
		}
	}
	// The driver goes first: if it refuses, the old parent and both counts are still as they were.
	err = (ops->*t->parent_set)(rate, parent, rate->priv, parent->priv, extack);
	if (err)
		return err;
	// Choosing the current parent again is harmless: a parent with one child goes from 2 to 1 and
	// back to 2.
	devlink_rate_parent_put(rate);
	refcount_inc(&parent->refcnt);
	rate->parent = parent;
	return 0;
}

/* One parameter, when the request has it: the driver applies it, then it is recorded. */
template <typename T>
static int devlink_rate_param_apply(struct devlink_rate *rate, const struct nlattr *attr,
				    int (*op)(struct devlink_rate *, void *, T, struct netlink_ext_ack *), T *field,
				    struct netlink_ext_ack *extack)
{
	T v;
	int err;

	// Must come before op is used, because op may be null for a parameter the request does not
	// carry.
	if (!attr)
		return 0;
	// Copied bytewise because netlink aligns payloads to 4 bytes only, which is not enough for a
	// u64. T fixes how many bytes are read: 8 for share and max, 4 for priority and weight.
	memcpy(&v, nla_data(attr), sizeof(v));
	err = op(rate, rate->priv, v, extack);
	if (!err)
		*field = v;
	return err;
}

static int devlink_rate_set(struct devlink_rate *rate, struct genl_info *info)
{
	const struct devlink_rate_type_ops *t = devlink_rate_type_ops_of(rate->type);
	const struct devlink_ops *ops = rate->devlink->ops;
	struct netlink_ext_ack *extack = info->extack;
	struct nlattr **attrs = info->attrs;
	int err;

	if (!t)
		return -EOPNOTSUPP;
	// The first failure ends the sequence; values the driver accepted before it stay recorded. The
	// parent comes last, so when this function fails, no new parent reference has been taken.
	err = devlink_rate_param_apply(rate, attrs[DL_A_RATE_TX_SHARE], ops->*t->tx_share, &rate->tx_share, extack);
	if (!err)
		err = devlink_rate_param_apply(rate, attrs[DL_A_RATE_TX_MAX], ops->*t->tx_max, &rate->tx_max, extack);
	if (!err)
		err = devlink_rate_param_apply(rate, attrs[DL_A_RATE_TX_PRIORITY], ops->*t->tx_priority,
					       &rate->tx_priority, extack);
	if (!err)
		err = devlink_rate_param_apply(rate, attrs[DL_A_RATE_TX_WEIGHT], ops->*t->tx_weight, &rate->tx_weight,
					       extack);
	if (err)
		return err;
	if (attrs[DL_A_RATE_PARENT_NAME])
		return devlink_rate_parent_set(rate, t, attrs[DL_A_RATE_PARENT_NAME], extack);
	return 0;
}

/* ---- Requests ---- */

int devlink_nl_rate_get(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct devlink_rate *rate = devlink_rate_get_from_attrs(devlink, info->attrs);

	(void)skb;
	if (IS_ERR(rate))
		return (int)PTR_ERR(rate);
	return devlink_nl_reply_obj(info, devlink_nl_rate_fill, rate, DL_CMD_RATE_NEW, info->extack);
}

static int devlink_nl_rate_dump_one(struct sk_buff *msg, struct devlink *devlink, struct netlink_callback *cb,
				    int flags)
{
	return devlink_nl_list_dump_one(msg, cb, &devlink->rate_list, offsetof(struct devlink_rate, list),
					devlink_nl_rate_fill, DL_CMD_RATE_NEW, flags);
}

int devlink_nl_rate_dump(struct sk_buff *msg, struct netlink_callback *cb)
{
	return devlink_nl_dump_walk(msg, cb, devlink_nl_rate_dump_one);
}

int devlink_nl_rate_set(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct devlink_rate *rate = devlink_rate_get_from_attrs(devlink, info->attrs);
	int err;

	(void)skb;
	if (IS_ERR(rate))
		return (int)PTR_ERR(rate);
	// The type comes from the object found, so the same attributes are checked against the leaf or
	// the node operations.
	if (!devlink->ops || !devlink_rate_set_ops_supported(devlink->ops, info, rate->type))
		return -EOPNOTSUPP;
	err = devlink_rate_set(rate, info);
	// A change is announced with the same command as a new object, carrying the full current
	// state.
	if (!err)
		devlink_rate_notify(rate, DL_CMD_RATE_NEW);
	return err;
}

int devlink_nl_rate_new(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	const struct devlink_ops *ops = devlink->ops;
	struct devlink_rate *rate;
	int err;

	(void)skb;
	// Both operations are required up front, since a node the driver has created must be removable
	// again if a parameter then fails.
	if (!ops || !ops->rate_node_new || !ops->rate_node_del) {
		nl_set_err_msg(info->extack, "Rate nodes aren't supported");
		return -EOPNOTSUPP;
	}
	if (!devlink_rate_set_ops_supported(ops, info, DEVLINK_RATE_TYPE_NODE))
		return -EOPNOTSUPP;
	if (!info->attrs[DL_A_RATE_NODE_NAME])
		return -EINVAL;
	// Here the lookup is expected to fail: success means the name is taken, -EINVAL that it is
	// unusable, and the remaining -ENODEV that it is free.
	rate = devlink_rate_node_get_from_attr(devlink, info->attrs[DL_A_RATE_NODE_NAME]);
	if (!IS_ERR(rate))
		return -EEXIST;
	if (PTR_ERR(rate) == -EINVAL)
		return -EINVAL;
	rate = (struct devlink_rate *)kzalloc(sizeof(*rate), GFP_KERNEL);
	if (!rate)
		return -ENOMEM;
	rate->devlink = devlink;
	rate->type = DEVLINK_RATE_TYPE_NODE;
	rate->name = nla_strdup(info->attrs[DL_A_RATE_NODE_NAME], GFP_KERNEL);
	if (!rate->name) {
		err = -ENOMEM;
		goto err_free;
	}
	// The driver fills in rate->priv here, which the parameter operations are then handed, so this
	// has to precede devlink_rate_set.
	err = ops->rate_node_new(rate, &rate->priv, info->extack);
	if (err)
		goto err_free;
	// The node is not on the list yet, so naming itself as its parent ends in -ENODEV, and a
	// failure needs no unlinking.
	err = devlink_rate_set(rate, info);
	if (err) {
		ops->rate_node_del(rate, rate->priv, info->extack);
		goto err_free;
	}
	refcount_set(&rate->refcnt, 1);
	list_add(&rate->list, &devlink->rate_list);
	devlink_rate_notify(rate, DL_CMD_RATE_NEW);
	return 0;
err_free:
	// Also reached when the name could not be duplicated; kfree accepts null.
	kfree(rate->name);
	kfree(rate);
	return err;
}

int devlink_nl_rate_del(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct devlink_rate *rate;
	int err;

	(void)skb;
	if (!info->attrs[DL_A_RATE_NODE_NAME])
		return -EINVAL;
	rate = devlink_rate_node_get_from_attr(devlink, info->attrs[DL_A_RATE_NODE_NAME]);
	if (IS_ERR(rate))
		return (int)PTR_ERR(rate);
	// With two children the count is 3 and the node stays; deleting it would leave their parent
	// pointers dangling.
	if (refcount_read(&rate->refcnt) > 1) {
		nl_set_err_msg(info->extack, "Node has children. Cannot delete node.");
		return -EBUSY;
	}
	// Sent while the object is still whole, as the message reads its name and its parent's name.
	devlink_rate_notify(rate, DL_CMD_RATE_DEL);
	// The driver's error is returned to the requester, but the node is unlinked and freed either
	// way.
	err = devlink->ops->rate_node_del ? devlink->ops->rate_node_del(rate, rate->priv, info->extack) : 0;
	devlink_rate_parent_put(rate);
	list_del(&rate->list);
	kfree(rate->name);
	kfree(rate);
	return err;
}

/* ---- The driver's calls ---- */

int devl_rate_leaf_create(struct devlink_port *port, void *priv, struct devlink_rate *parent)
{
	struct devlink *devlink = port->devlink;
	struct devlink_rate *rate;

	devl_assert_locked(devlink);
	// A port has at most one leaf; a second one would overwrite the pointer through which the
	// first is found and destroyed.
	if (WARN_ON(port->devlink_rate))
		return -EBUSY;
	rate = (struct devlink_rate *)kzalloc(sizeof(*rate), GFP_KERNEL);
	if (!rate)
		return -ENOMEM;
	// A null parent puts the leaf at the root. The reference taken here is given back by
	// devl_rate_leaf_destroy, by a parent change or by devl_rate_nodes_destroy.
	if (parent) {
		rate->parent = parent;
		refcount_inc(&parent->refcnt);
	}
	rate->type = DEVLINK_RATE_TYPE_LEAF;
	rate->devlink = devlink;
	rate->devlink_port = port;
	rate->priv = priv;
	list_add_tail(&rate->list, &devlink->rate_list);
	port->devlink_rate = rate;
	devlink_rate_notify(rate, DL_CMD_RATE_NEW);
	return 0;
}

void devl_rate_leaf_destroy(struct devlink_port *port)
{
	struct devlink_rate *rate = port->devlink_rate;

	devl_assert_locked(port->devlink);
	// Destroying the leaf of a port that has none does nothing.
	if (!rate)
		return;
	devlink_rate_notify(rate, DL_CMD_RATE_DEL);
	devlink_rate_parent_put(rate);
	list_del(&rate->list);
	// Cleared so that lookups by port index stop finding the leaf and a new one can be created for
	// the port.
	port->devlink_rate = nullptr;
	kfree(rate);
}

struct devlink_rate *devl_rate_node_create(struct devlink *devlink, void *priv, const char *node_name,
					   struct devlink_rate *parent)
{
	struct devlink_rate *rate;

	devl_assert_locked(devlink);
	if (!IS_ERR(devlink_rate_node_get_by_name(devlink, node_name)))
		return (struct devlink_rate *)ERR_PTR(-EEXIST);
	rate = (struct devlink_rate *)kzalloc(sizeof(*rate), GFP_KERNEL);
	if (!rate)
		return (struct devlink_rate *)ERR_PTR(-ENOMEM);
	if (parent) {
		rate->parent = parent;
		refcount_inc(&parent->refcnt);
	}
	rate->type = DEVLINK_RATE_TYPE_NODE;
	rate->devlink = devlink;
	rate->priv = priv;
	rate->name = kstrdup(node_name, GFP_KERNEL);
	if (!rate->name) {
		// Gives back the reference taken on the parent above, which would otherwise block its
		// deletion for good.
		devlink_rate_parent_put(rate);
		kfree(rate);
		return (struct devlink_rate *)ERR_PTR(-ENOMEM);
	}
	// The node's own 1; each child adds one more.
	refcount_set(&rate->refcnt, 1);
	list_add(&rate->list, &devlink->rate_list);
	devlink_rate_notify(rate, DL_CMD_RATE_NEW);
	return rate;
}

void devl_rate_nodes_destroy(struct devlink *devlink)
{
	const struct devlink_ops *ops = devlink->ops;
	struct devlink_rate *rate, *tmp;

	devl_assert_locked(devlink);
	// First detach every object, leaves included, and tell the driver. The list does not put
	// children before parents, so freeing nodes straight away could leave a later entry pointing
	// to a freed parent.
	list_for_each_entry(rate, &devlink->rate_list, list) {
		const struct devlink_rate_type_ops *t = devlink_rate_type_ops_of(rate->type);

		if (!rate->parent)
			continue;
		devlink_rate_parent_put(rate);
		if (t && ops->*t->parent_set)
			(ops->*t->parent_set)(rate, nullptr, rate->priv, nullptr, nullptr);
		rate->parent = nullptr;
	}
	// With no parent links left, nodes can go in list order. The safe walk fetches the next entry
	// before the current one is freed. Leaves stay on the list, now at the root, until their
	// ports' leaves are destroyed.
	list_for_each_entry_safe(rate, tmp, &devlink->rate_list, list) {
		if (!devlink_rate_is_node(rate))
			continue;
		if (ops->rate_node_del)
			ops->rate_node_del(rate, rate->priv, nullptr);
		list_del(&rate->list);
		kfree(rate->name);
		kfree(rate);
	}
}
