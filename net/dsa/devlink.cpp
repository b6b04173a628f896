// Each switch is a devlink instance with one devlink port per switch port,
// through which shared-buffer settings and device information reach the
// driver; drivers register parameters, resources and regions on it through
// the thin wrappers here. User devices are of the link kind "dsa", whose
// one attribute names the conduit they use.
#include "dsa_priv.h"

#include <net/devlink.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <zelvo/errno.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>

// The instance's private area holds the switch and nothing else.
struct dsa_devlink_priv {
	struct dsa_switch *ds;
};

// Relies on dsa_switch_devlink_alloc, which stores the switch in the private area before it
// publishes the instance in ds->devlink.
static struct dsa_switch *dsa_devlink_to_ds(struct devlink *dl)
{
	return ((struct dsa_devlink_priv *)devlink_priv(dl))->ds;
}

static struct dsa_switch *dsa_devlink_port_to_ds(struct devlink_port *port) { return dsa_devlink_to_ds(port->devlink); }

// No lookup is needed, because dsa_port_devlink_setup registers the devlink port under dp->index.
static int dsa_devlink_port_to_port(struct devlink_port *port) { return (int)port->index; }

// As with the shared-buffer callbacks below, the driver's hook is optional: without it devlink
// gets -EOPNOTSUPP, and with it the hook's result goes back unchanged.
static int dsa_devlink_info_get(struct devlink *dl, struct devlink_info_request *req, struct netlink_ext_ack *extack)
{
	struct dsa_switch *ds = dsa_devlink_to_ds(dl);

	if (!ds->ops->devlink_info_get)
		return -EOPNOTSUPP;
	return ds->ops->devlink_info_get(ds, req, extack);
}

static int dsa_devlink_sb_pool_get(struct devlink *dl, unsigned int sb_index, u16 pool_index,
				   struct devlink_sb_pool_info *pool_info)
{
	struct dsa_switch *ds = dsa_devlink_to_ds(dl);

	if (!ds->ops->devlink_sb_pool_get)
		return -EOPNOTSUPP;
	return ds->ops->devlink_sb_pool_get(ds, sb_index, pool_index, pool_info);
}

// This layer sets no limits of its own on pool_index, size or the threshold type; they reach the
// driver's hook as devlink gave them.
static int dsa_devlink_sb_pool_set(struct devlink *dl, unsigned int sb_index, u16 pool_index, u32 size,
				   enum devlink_sb_threshold_type threshold_type, struct netlink_ext_ack *extack)
{
	struct dsa_switch *ds = dsa_devlink_to_ds(dl);

	if (!ds->ops->devlink_sb_pool_set)
		return -EOPNOTSUPP;
	return ds->ops->devlink_sb_pool_set(ds, sb_index, pool_index, size, threshold_type, extack);
}

// Port callbacks receive a devlink port instead of an instance. The switch is found through
// port->devlink and the driver gets a plain port number, so devlink port index 3 arrives as port
// 3.
static int dsa_devlink_sb_port_pool_get(struct devlink_port *dlp, unsigned int sb_index, u16 pool_index,
					u32 *p_threshold)
{
	struct dsa_switch *ds = dsa_devlink_port_to_ds(dlp);

	if (!ds->ops->devlink_sb_port_pool_get)
		return -EOPNOTSUPP;
	return ds->ops->devlink_sb_port_pool_get(ds, dsa_devlink_port_to_port(dlp), sb_index, pool_index, p_threshold);
}

static int dsa_devlink_sb_port_pool_set(struct devlink_port *dlp, unsigned int sb_index, u16 pool_index,
					u32 threshold, struct netlink_ext_ack *extack)
{
	struct dsa_switch *ds = dsa_devlink_port_to_ds(dlp);

	if (!ds->ops->devlink_sb_port_pool_set)
		return -EOPNOTSUPP;
	return ds->ops->devlink_sb_port_pool_set(ds, dsa_devlink_port_to_port(dlp), sb_index, pool_index, threshold,
						 extack);
}

// The output pointers are left to the driver's hook, so on -EOPNOTSUPP both keep the caller's
// values.
static int dsa_devlink_sb_tc_pool_bind_get(struct devlink_port *dlp, unsigned int sb_index, u16 tc_index,
					   enum devlink_sb_pool_type pool_type, u16 *p_pool_index, u32 *p_threshold)
{
	struct dsa_switch *ds = dsa_devlink_port_to_ds(dlp);

	if (!ds->ops->devlink_sb_tc_pool_bind_get)
		return -EOPNOTSUPP;
	return ds->ops->devlink_sb_tc_pool_bind_get(ds, dsa_devlink_port_to_port(dlp), sb_index, tc_index, pool_type,
						    p_pool_index, p_threshold);
}

static int dsa_devlink_sb_tc_pool_bind_set(struct devlink_port *dlp, unsigned int sb_index, u16 tc_index,
					   enum devlink_sb_pool_type pool_type, u16 pool_index, u32 threshold,
					   struct netlink_ext_ack *extack)
{
	struct dsa_switch *ds = dsa_devlink_port_to_ds(dlp);

	if (!ds->ops->devlink_sb_tc_pool_bind_set)
		return -EOPNOTSUPP;
	return ds->ops->devlink_sb_tc_pool_bind_set(ds, dsa_devlink_port_to_port(dlp), sb_index, tc_index, pool_type,
						    pool_index, threshold, extack);
}

// Snapshot and clear act on a shared buffer of the whole switch and so take the instance; the two
// occupancy getters below are per port.
static int dsa_devlink_sb_occ_snapshot(struct devlink *dl, unsigned int sb_index)
{
	struct dsa_switch *ds = dsa_devlink_to_ds(dl);

	if (!ds->ops->devlink_sb_occ_snapshot)
		return -EOPNOTSUPP;
	return ds->ops->devlink_sb_occ_snapshot(ds, sb_index);
}

static int dsa_devlink_sb_occ_max_clear(struct devlink *dl, unsigned int sb_index)
{
	struct dsa_switch *ds = dsa_devlink_to_ds(dl);

	if (!ds->ops->devlink_sb_occ_max_clear)
		return -EOPNOTSUPP;
	return ds->ops->devlink_sb_occ_max_clear(ds, sb_index);
}

static int dsa_devlink_sb_occ_port_pool_get(struct devlink_port *dlp, unsigned int sb_index, u16 pool_index,
					    u32 *p_cur, u32 *p_max)
{
	struct dsa_switch *ds = dsa_devlink_port_to_ds(dlp);

	if (!ds->ops->devlink_sb_occ_port_pool_get)
		return -EOPNOTSUPP;
	return ds->ops->devlink_sb_occ_port_pool_get(ds, dsa_devlink_port_to_port(dlp), sb_index, pool_index, p_cur,
						     p_max);
}

static int dsa_devlink_sb_occ_tc_port_bind_get(struct devlink_port *dlp, unsigned int sb_index, u16 tc_index,
					       enum devlink_sb_pool_type pool_type, u32 *p_cur, u32 *p_max)
{
	struct dsa_switch *ds = dsa_devlink_port_to_ds(dlp);

	if (!ds->ops->devlink_sb_occ_tc_port_bind_get)
		return -EOPNOTSUPP;
	return ds->ops->devlink_sb_occ_tc_port_bind_get(ds, dsa_devlink_port_to_port(dlp), sb_index, tc_index,
							pool_type, p_cur, p_max);
}

// One constant table serves every switch, so a hook that a driver lacks shows up as -EOPNOTSUPP at
// call time and not as an empty entry here.
static const struct devlink_ops dsa_devlink_ops = {
	.sb_pool_get = dsa_devlink_sb_pool_get,
	.sb_pool_set = dsa_devlink_sb_pool_set,
	.sb_port_pool_get = dsa_devlink_sb_port_pool_get,
	.sb_port_pool_set = dsa_devlink_sb_port_pool_set,
	.sb_tc_pool_bind_get = dsa_devlink_sb_tc_pool_bind_get,
	.sb_tc_pool_bind_set = dsa_devlink_sb_tc_pool_bind_set,
	.sb_occ_snapshot = dsa_devlink_sb_occ_snapshot,
	.sb_occ_max_clear = dsa_devlink_sb_occ_max_clear,
	.sb_occ_port_pool_get = dsa_devlink_sb_occ_port_pool_get,
	.sb_occ_tc_port_bind_get = dsa_devlink_sb_occ_tc_port_bind_get,
	.info_get = dsa_devlink_info_get,
};

// Absent from dsa_devlink_ops: it has the form of a devlink parameter's get callback, so a driver
// can name it in the array it passes to dsa_devlink_params_register and be called back through its
// own ops.
int dsa_devlink_param_get(struct devlink *dl, u32 id, struct devlink_param_ctx *ctx)
{
	struct dsa_switch *ds = dsa_devlink_to_ds(dl);

	if (!ds->ops->devlink_param_get)
		return -EOPNOTSUPP;
	return ds->ops->devlink_param_get(ds, id, ctx);
}

int dsa_devlink_param_set(struct devlink *dl, u32 id, struct devlink_param_ctx *ctx)
{
	struct dsa_switch *ds = dsa_devlink_to_ds(dl);

	if (!ds->ops->devlink_param_set)
		return -EOPNOTSUPP;
	return ds->ops->devlink_param_set(ds, id, ctx);
}

// Needs ds->devlink, which exists from dsa_switch_devlink_alloc to dsa_switch_devlink_free.
// dsa_switch_setup allocates it before the driver's setup hook, so the hook can already call this
// and the wrappers below.
int dsa_devlink_params_register(struct dsa_switch *ds, const struct devlink_param *params, size_t params_count)
{
	return devlink_params_register(ds->devlink, params, params_count);
}

void dsa_devlink_params_unregister(struct dsa_switch *ds, const struct devlink_param *params, size_t params_count)
{
	devlink_params_unregister(ds->devlink, params, params_count);
}

int dsa_devlink_resource_register(struct dsa_switch *ds, const char *resource_name, u64 resource_size,
				  u64 resource_id, u64 parent_resource_id,
				  const struct devlink_resource_size_params *size_params)
{
	return devlink_resource_register(ds->devlink, resource_name, resource_size, resource_id, parent_resource_id,
					 size_params);
}

void dsa_devlink_resources_unregister(struct dsa_switch *ds) { devlink_resources_unregister(ds->devlink); }

// occ_get_priv is kept for later calls of occ_get, so it must stay valid until
// dsa_devlink_resource_occ_get_unregister.
void dsa_devlink_resource_occ_get_register(struct dsa_switch *ds, u64 resource_id,
					   devlink_resource_occ_get_t *occ_get, void *occ_get_priv)
{
	devlink_resource_occ_get_register(ds->devlink, resource_id, occ_get, occ_get_priv);
}

void dsa_devlink_resource_occ_get_unregister(struct dsa_switch *ds, u64 resource_id)
{
	devlink_resource_occ_get_unregister(ds->devlink, resource_id);
}

struct devlink_region *dsa_devlink_region_create(struct dsa_switch *ds, const struct devlink_region_ops *ops,
						 u32 region_max_snapshots, u64 region_size)
{
	return devlink_region_create(ds->devlink, ops, region_max_snapshots, region_size);
}

struct devlink_region *dsa_devlink_port_region_create(struct dsa_switch *ds, int port,
						      const struct devlink_port_region_ops *ops,
						      u32 region_max_snapshots, u64 region_size)
{
	struct dsa_port *dp = dsa_to_port(ds, port);

	return devlink_port_region_create(&dp->devlink_port, ops, region_max_snapshots, region_size);
}

void dsa_devlink_region_destroy(struct devlink_region *region) { devlink_region_destroy(region); }

int dsa_switch_devlink_alloc(struct dsa_switch *ds)
{
	// The instance lives in the initial network namespace. Its private area is allocated along
	// with it and is freed by devlink_free, so the switch pointer needs no release of its own.
	struct devlink *dl = devlink_alloc_ns(&dsa_devlink_ops, sizeof(struct dsa_devlink_priv), &init_net, ds->dev);

	if (!dl)
		return -ENOMEM;
	((struct dsa_devlink_priv *)devlink_priv(dl))->ds = ds;
	ds->devlink = dl;
	return 0;
}

// Clearing the pointer lets a second call do nothing. On the normal path
// dsa_switch_devlink_unregister has to run before this.
void dsa_switch_devlink_free(struct dsa_switch *ds)
{
	if (ds->devlink)
		devlink_free(ds->devlink);
	ds->devlink = nullptr;
}

// Called at the end of dsa_switch_setup, because registering opens the instance to user space and
// the callbacks then need a driver that is ready. Teardown starts with the unregistering for the
// same reason.
void dsa_switch_devlink_register(struct dsa_switch *ds) { devlink_register(ds->devlink); }

void dsa_switch_devlink_unregister(struct dsa_switch *ds) { devlink_unregister(ds->devlink); }

static enum devlink_port_flavour dsa_port_devlink_flavour(const struct dsa_port *dp)
{
	switch (dp->type) {
	case DSA_PORT_TYPE_CPU:
		return DEVLINK_PORT_FLAVOUR_CPU;
	case DSA_PORT_TYPE_DSA:
		return DEVLINK_PORT_FLAVOUR_DSA;
	case DSA_PORT_TYPE_USER:
		return DEVLINK_PORT_FLAVOUR_PHYSICAL;
	// Unused ports land here; they are registered all the same, so user space sees them with this
	// flavour.
	default:
		return DEVLINK_PORT_FLAVOUR_UNUSED;
	}
}

int dsa_port_devlink_setup(struct dsa_port *dp)
{
	struct devlink_port *dlp = &dp->devlink_port;
	struct dsa_switch_tree *dst = dp->ds->dst;
	struct devlink_port_attrs attrs = {};
	struct dsa_switch *ds = dp->ds;
	int err;

	// The structure is embedded in the port and can be used twice: after a user port fails,
	// dsa_port_setup_as_unused comes through here again on the same memory.
	memset(dlp, 0, sizeof(*dlp));
	// Done before the driver's port_setup hook, so that the hook finds an initialised devlink
	// port, for example to create port regions on it.
	devlink_port_init(ds->devlink, dlp);
	if (ds->ops->port_setup) {
		err = ds->ops->port_setup(ds, (int)dp->index);
		if (err)
			return err;
	}

	// The switch id is the tree's index, most significant byte first.
	attrs.phys.port_number = dp->index;
	// All ports of a tree report the same id, so user space sees its chips as one switch. Tree
	// 258, which is 0x102, gives the bytes 0, 0, 1, 2.
	attrs.switch_id.id[0] = (u8)(dst->index >> 24);
	attrs.switch_id.id[1] = (u8)(dst->index >> 16);
	attrs.switch_id.id[2] = (u8)(dst->index >> 8);
	attrs.switch_id.id[3] = (u8)dst->index;
	attrs.switch_id.id_len = 4;
	attrs.flavour = dsa_port_devlink_flavour(dp);
	// Attributes have to be set before the registration below, which makes the port visible.
	devlink_port_attrs_set(dlp, &attrs);

	err = devlink_port_register_with_ops(ds->devlink, dlp, dp->index, nullptr);
	if (err) {
		if (ds->ops->port_teardown)
			ds->ops->port_teardown(ds, (int)dp->index);
		return err;
	}
	return 0;
}

// The port disappears from user space first, then the driver undoes its port_setup, and the
// devlink port itself is finished last because the driver's hook may still use it.
void dsa_port_devlink_teardown(struct dsa_port *dp)
{
	struct devlink_port *dlp = &dp->devlink_port;
	struct dsa_switch *ds = dp->ds;

	devlink_port_unregister(dlp);
	if (ds->ops->port_teardown)
		ds->ops->port_teardown(ds, (int)dp->index);
	devlink_port_fini(dlp);
}

// Link kind "dsa": user devices are made by the switch code, never
// through netlink; they report the conduit they use.
enum {
	IFLA_DSA_MASTER = 1,
};

// Indexed by attribute number, with entry 0 unused. The type check in entry 1 is what lets
// dsa_changelink read the attribute as a u32 without testing its length.
static const struct nla_policy dsa_policy[IFLA_DSA_MASTER + 1] = {
	{},
	{.type = NLA_U32},
};

// Has to cover what dsa_fill_info writes: one u32 attribute takes 4 bytes of header and 4 of data,
// 8 in all. An attribute added there needs its size added here, or the fill can fail with
// -EMSGSIZE.
static size_t dsa_get_size(const struct net_device *) { return (size_t)nla_total_size(sizeof(u32)); }

static int dsa_fill_info(struct sk_buff *skb, const struct net_device *dev)
{
	const struct dsa_port *dp = dsa_slave_to_port(dev);
	struct net_device *master = dsa_port_to_master(dp);

	// Falls back on the CPU port that dsa_tree_setup_cpu_ports assigned to this port.
	if (!master)
		master = dp->cpu_dp->master;
	if (nla_put_u32(skb, IFLA_DSA_MASTER, (u32)master->ifindex))
		return -EMSGSIZE;
	return 0;
}

// A request naming another conduit moves the port there.
static int dsa_changelink(struct net_device *dev, struct nlattr *[], struct nlattr *data[],
			  struct netlink_ext_ack *extack)
{
	struct net_device *master;

	// A change request may concern other settings of the link, so a missing attribute is a success
	// without effect.
	if (!data || !data[IFLA_DSA_MASTER])
		return 0;
	// The index is looked up in the user device's own namespace. No reference is taken; the RTNL
	// lock, which rtnetlink holds around this callback, keeps the conduit in place.
	master = __dev_get_by_index(dev_net(dev), (int)nla_get_u32(data[IFLA_DSA_MASTER]));
	if (!master)
		return -EINVAL;
	return dsa_slave_change_master(dev, master, extack);
}

struct rtnl_link_ops dsa_link_ops = {
	.kind = "dsa",
	.priv_size = 0,
	.netns_refund = true,
	.maxtype = IFLA_DSA_MASTER,
	.policy = dsa_policy,
	.changelink = dsa_changelink,
	.get_size = dsa_get_size,
	.fill_info = dsa_fill_info,
};

int dsa_netlink_register(void) { return rtnl_link_register(&dsa_link_ops); }

void dsa_netlink_unregister(void) { rtnl_link_unregister(&dsa_link_ops); }
