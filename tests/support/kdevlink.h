/*
 * Devlink for the tests: the layer started as the boot starts it, a test
 * driver whose instances carry their reload configuration (action and
 * limit sets, what each reload step answers, the actions it reports
 * done) and count the calls of its reload slots, ports of any flavour
 * with the port slots (new, delete, split, type and function) answering
 * as told and logging their calls, shared-buffer slots that describe
 * pools by their index and log the changes asked for, trap tables (two
 * policers, three groups, traps of every type) with trap slots answering
 * as told and a receive hook that reports frames, devices on a bus
 * named "platform", and requests of the "devlink" family over a
 * protocol-16 socket with their replies, acknowledgements and "config"
 * notifications taken apart. Include after the system headers.
 */
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/kgenl.h"
#include "support/klog.h"
#include "support/ktask.h"
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/skbuff.h>
#include <zelvo/user_namespace.h>
#include <zelvo/workqueue.h>
#include <net/net_namespace.h>
#include "../../net/devlink/core.h"

inline void kdevlink_boot()
{
	static bool done;
	kgenl_boot();
	if (done)
		return;
	done = true;
	ASSERT_EQ(devlink_start(), 0);
}

/* ---- The test driver ---- */

struct kdl_drv;

/* A port of the test driver: the record, its slots and what they answered and saw. */
struct kdl_port {
	struct devlink_port port = {};
	struct devlink_port_ops ops = {};
	kdl_drv *drv = nullptr;
	/* What port_type_set and the function's set slots answer. */
	int type_result = 0, set_result = 0;
	/* What the function's get slots report. */
	std::string hw_addr;
	bool roce = false, migratable = false;
	u8 state = 0, opstate = 0;
	/* The calls of the port's slots, "type 2", "split 4", "hw 6", "roce 1", "state 1", ... */
	std::vector<std::string> calls;
};
inline kdl_port *kdl_port_of(struct devlink_port *p) { return reinterpret_cast<kdl_port *>(p); }

/* One instance's driver: its configuration, what its slots answer and how often they ran. */
struct kdl_drv {
	struct devlink_ops ops = {};
	int down_result = 0, up_result = 0;
	/* reload_up reports these done (0: the requested action alone). */
	u32 performed = 0;
	int downs = 0, ups = 0;
	bool last_netns_change = false;
	u8 last_action = 0, last_limit = 0;
	/* Runs inside reload_up, under the instance lock. */
	std::function<void(struct devlink *)> during_up;
	/* Its ports (registered or not), by creation. */
	std::vector<std::unique_ptr<kdl_port>> ports;
	/* What port_new answers, and the attributes it was given. */
	int new_result = 0;
	struct devlink_port_new_attrs last_new = {};
	/* Runs once port_new has made its port. */
	std::function<void()> after_new;
	int port_dels = 0;
	/* The rate slots' calls, "leaf share 5", "node parent n1", "node new n2", ...; what they answer. */
	std::vector<std::string> rate_calls;
	int rate_result = 0;
	/* The shared-buffer slots' calls, "pool 0 3 size 100 type 1", "snapshot 0", ...; what set slots answer. */
	std::vector<std::string> sb_calls;
	int sb_result = 0;
	/* What sb_pool_get answers for (buffer, pool) pairs named here; 0 elsewhere. */
	std::map<std::pair<unsigned int, u16>, int> pool_errors;
	/* What the occupancy reads answer. */
	int occ_result = 0;
	/* The trap slots' calls, "init stp", "action stp 0", "fini stp", "group_set l2_drops 1", ...; */
	std::vector<std::string> trap_calls;
	/* what they answer, */
	int trap_init_result = 0, trap_action_result = 0, group_set_result = 0, group_action_result = 0,
	    policer_set_result = 0, drop_counter_result = 0;
	/* and the drop counters they read. */
	u64 trap_drops = 0, policer_drops = 0;
	/* The core's context of each trap trap_init saw, by name. */
	std::map<std::string, void *> trap_ctx;
};

/* The driver is found through the instance's private area. */
inline kdl_drv *kdl_drv_of(struct devlink *devlink) { return *(kdl_drv **)devlink_priv(devlink); }

inline int kdl_reload_down(struct devlink *devlink, bool netns_change, u8 action, u8 limit, struct netlink_ext_ack *)
{
	kdl_drv *d = kdl_drv_of(devlink);
	d->downs++;
	d->last_netns_change = netns_change;
	d->last_action = action;
	d->last_limit = limit;
	return d->down_result;
}

inline int kdl_reload_up(struct devlink *devlink, u8 action, u8, u32 *actions_performed, struct netlink_ext_ack *)
{
	kdl_drv *d = kdl_drv_of(devlink);
	d->ups++;
	if (d->during_up)
		d->during_up(devlink);
	*actions_performed = d->performed ? d->performed : BIT(action);
	return d->up_result;
}

/* A driver with reload slots and these sets, or (reload false) one without any. */
inline std::unique_ptr<kdl_drv> kdl_driver(bool reload = true, unsigned long actions = BIT(1), unsigned long limits = 0)
{
	auto d = std::make_unique<kdl_drv>();
	if (reload) {
		d->ops.reload_down = kdl_reload_down;
		d->ops.reload_up = kdl_reload_up;
	}
	d->ops.reload_actions = actions;
	d->ops.reload_limits = limits;
	return d;
}

/* ---- The test driver's ports ---- */

inline int kdl_port_split(struct devlink *, struct devlink_port *p, unsigned int count, struct netlink_ext_ack *)
{
	kdl_port_of(p)->calls.push_back("split " + std::to_string(count));
	return kdl_port_of(p)->set_result;
}
inline int kdl_port_unsplit(struct devlink *, struct devlink_port *p, struct netlink_ext_ack *)
{
	kdl_port_of(p)->calls.push_back("unsplit");
	return kdl_port_of(p)->set_result;
}
inline int kdl_port_type_set(struct devlink_port *p, enum devlink_port_type type)
{
	kdl_port_of(p)->calls.push_back("type " + std::to_string((int)type));
	return kdl_port_of(p)->type_result;
}
inline int kdl_port_del(struct devlink *devlink, struct devlink_port *p, struct netlink_ext_ack *)
{
	kdl_port_of(p)->drv->port_dels++;
	devl_port_unregister(p);
	return 0;
}
inline int kdl_port_hw_addr_get(struct devlink_port *p, u8 *hw_addr, int *len, struct netlink_ext_ack *)
{
	auto &a = kdl_port_of(p)->hw_addr;
	memcpy(hw_addr, a.data(), a.size());
	*len = (int)a.size();
	return 0;
}
inline int kdl_port_hw_addr_set(struct devlink_port *p, const u8 *hw_addr, int len, struct netlink_ext_ack *)
{
	kdl_port *kp = kdl_port_of(p);
	kp->calls.push_back("hw " + std::to_string(len));
	if (!kp->set_result)
		kp->hw_addr.assign((const char *)hw_addr, (size_t)len);
	return kp->set_result;
}
inline int kdl_port_roce_get(struct devlink_port *p, bool *on, struct netlink_ext_ack *)
{
	*on = kdl_port_of(p)->roce;
	return 0;
}
inline int kdl_port_roce_set(struct devlink_port *p, bool on, struct netlink_ext_ack *)
{
	kdl_port_of(p)->calls.push_back(std::string("roce ") + (on ? "1" : "0"));
	return kdl_port_of(p)->set_result;
}
inline int kdl_port_migratable_get(struct devlink_port *p, bool *on, struct netlink_ext_ack *)
{
	*on = kdl_port_of(p)->migratable;
	return 0;
}
inline int kdl_port_migratable_set(struct devlink_port *p, bool on, struct netlink_ext_ack *)
{
	kdl_port_of(p)->calls.push_back(std::string("migratable ") + (on ? "1" : "0"));
	return kdl_port_of(p)->set_result;
}
inline int kdl_port_state_get(struct devlink_port *p, u8 *state, u8 *opstate, struct netlink_ext_ack *)
{
	*state = kdl_port_of(p)->state;
	*opstate = kdl_port_of(p)->opstate;
	return 0;
}
inline int kdl_port_state_set(struct devlink_port *p, u8 state, struct netlink_ext_ack *)
{
	kdl_port_of(p)->calls.push_back("state " + std::to_string(state));
	return kdl_port_of(p)->set_result;
}

/* Every slot but the IPsec pairs. */
inline struct devlink_port_ops kdl_port_all_ops()
{
	struct devlink_port_ops o = {};
	o.port_split = kdl_port_split;
	o.port_unsplit = kdl_port_unsplit;
	o.port_type_set = kdl_port_type_set;
	o.port_del = kdl_port_del;
	o.port_fn_hw_addr_get = kdl_port_hw_addr_get;
	o.port_fn_hw_addr_set = kdl_port_hw_addr_set;
	o.port_fn_roce_get = kdl_port_roce_get;
	o.port_fn_roce_set = kdl_port_roce_set;
	o.port_fn_migratable_get = kdl_port_migratable_get;
	o.port_fn_migratable_set = kdl_port_migratable_set;
	o.port_fn_state_get = kdl_port_state_get;
	o.port_fn_state_set = kdl_port_state_set;
	return o;
}

/* A new port record of the driver with these attributes (not registered). */
inline kdl_port *kdl_port_make(kdl_drv *drv, const struct devlink_port_attrs &attrs,
			       const struct devlink_port_ops &ops = kdl_port_all_ops())
{
	drv->ports.push_back(std::make_unique<kdl_port>());
	kdl_port *kp = drv->ports.back().get();
	kp->drv = drv;
	kp->ops = ops;
	switch (attrs.flavour) {
	case DEVLINK_PORT_FLAVOUR_PCI_PF:
		devlink_port_attrs_pci_pf_set(&kp->port, attrs.pci_pf.controller, attrs.pci_pf.pf, attrs.pci_pf.external);
		break;
	case DEVLINK_PORT_FLAVOUR_PCI_VF:
		devlink_port_attrs_pci_vf_set(&kp->port, attrs.pci_vf.controller, attrs.pci_vf.pf, attrs.pci_vf.vf,
					      attrs.pci_vf.external);
		break;
	case DEVLINK_PORT_FLAVOUR_PCI_SF:
		devlink_port_attrs_pci_sf_set(&kp->port, attrs.pci_sf.controller, attrs.pci_sf.pf, attrs.pci_sf.sf,
					      attrs.pci_sf.external);
		break;
	default:
		devlink_port_attrs_set(&kp->port, &attrs);
	}
	return kp;
}

inline struct devlink_port_attrs kdl_phys_attrs(u32 number,
					       enum devlink_port_flavour flavour = DEVLINK_PORT_FLAVOUR_PHYSICAL)
{
	struct devlink_port_attrs a = {};
	a.flavour = flavour;
	a.phys.port_number = number;
	return a;
}

/* port_new: a PCI port at the index asked (or the next free from 100), registered. */
inline int kdl_port_new(struct devlink *devlink, const struct devlink_port_new_attrs *attrs, struct netlink_ext_ack *,
			struct devlink_port **out)
{
	kdl_drv *drv = *(kdl_drv **)devlink_priv(devlink);
	drv->last_new = *attrs;
	if (drv->new_result)
		return drv->new_result;
	struct devlink_port_attrs a = {};
	a.flavour = attrs->flavour;
	a.pci_sf.controller = attrs->controller;
	a.pci_sf.pf = attrs->pfnum;
	a.pci_sf.sf = attrs->sfnum;
	if (attrs->flavour == DEVLINK_PORT_FLAVOUR_PCI_PF)
		a.pci_pf.pf = attrs->pfnum, a.pci_pf.controller = attrs->controller;
	kdl_port *kp = kdl_port_make(drv, a);
	u32 index = attrs->port_index_valid ? attrs->port_index : 100;
	while (!attrs->port_index_valid && devlink_port_lookup(devlink, index))
		index++;
	int err = devl_port_register_with_ops(devlink, &kp->port, index, &kp->ops);
	if (err)
		return err;
	*out = &kp->port;
	if (drv->after_new)
		drv->after_new();
	return 0;
}

/* ---- The test driver's rate slots ---- */

inline std::string kdl_rate_name(struct devlink_rate *r)
{
	return r->type == DEVLINK_RATE_TYPE_LEAF ? "leaf" : "node";
}
inline int kdl_rate_log(struct devlink_rate *r, const std::string &what)
{
	kdl_drv *d = *(kdl_drv **)devlink_priv(r->devlink);
	d->rate_calls.push_back(kdl_rate_name(r) + " " + what);
	return d->rate_result;
}
inline int kdl_rate_share(struct devlink_rate *r, void *, u64 v, struct netlink_ext_ack *)
{
	return kdl_rate_log(r, "share " + std::to_string(v));
}
inline int kdl_rate_max(struct devlink_rate *r, void *, u64 v, struct netlink_ext_ack *)
{
	return kdl_rate_log(r, "max " + std::to_string(v));
}
inline int kdl_rate_priority(struct devlink_rate *r, void *, u32 v, struct netlink_ext_ack *)
{
	return kdl_rate_log(r, "priority " + std::to_string(v));
}
inline int kdl_rate_weight(struct devlink_rate *r, void *, u32 v, struct netlink_ext_ack *)
{
	return kdl_rate_log(r, "weight " + std::to_string(v));
}
inline int kdl_rate_parent(struct devlink_rate *r, struct devlink_rate *parent, void *, void *,
			   struct netlink_ext_ack *)
{
	return kdl_rate_log(r, std::string("parent ") + (parent ? parent->name : "-"));
}
inline int kdl_rate_node_new(struct devlink_rate *r, void **priv, struct netlink_ext_ack *)
{
	*priv = r;
	return kdl_rate_log(r, std::string("new ") + r->name);
}
inline int kdl_rate_node_del(struct devlink_rate *r, void *, struct netlink_ext_ack *)
{
	return kdl_rate_log(r, std::string("del ") + r->name);
}
/* Gives the driver every rate slot. */
inline void kdl_rate_ops(kdl_drv *d)
{
	d->ops.rate_leaf_tx_share_set = d->ops.rate_node_tx_share_set = kdl_rate_share;
	d->ops.rate_leaf_tx_max_set = d->ops.rate_node_tx_max_set = kdl_rate_max;
	d->ops.rate_leaf_tx_priority_set = d->ops.rate_node_tx_priority_set = kdl_rate_priority;
	d->ops.rate_leaf_tx_weight_set = d->ops.rate_node_tx_weight_set = kdl_rate_weight;
	d->ops.rate_leaf_parent_set = d->ops.rate_node_parent_set = kdl_rate_parent;
	d->ops.rate_node_new = kdl_rate_node_new;
	d->ops.rate_node_del = kdl_rate_node_del;
}

/* ---- The test driver's shared-buffer slots ---- */

/*
 * A pool's description follows from its index: pools from 2 on are
 * egress pools, size 1000 per index step, threshold type the index's low
 * bit, cells of 96 bytes. A port's threshold in a pool is port * 10 +
 * pool; a traffic class is bound to pool tc % 2 of its direction with
 * threshold tc; occupancy is (pool or tc, that + 100).
 */
inline int kdl_sb_pool_get(struct devlink *devlink, unsigned int sb, u16 pool, struct devlink_sb_pool_info *info)
{
	auto &errors = kdl_drv_of(devlink)->pool_errors;
	auto it = errors.find({sb, pool});
	if (it != errors.end())
		return it->second;
	info->pool_type = pool >= 2 ? DEVLINK_SB_POOL_EGRESS : DEVLINK_SB_POOL_INGRESS;
	info->size = 1000u * (pool + 1u);
	info->threshold_type = (enum devlink_sb_threshold_type)(pool & 1);
	info->cell_size = 96;
	return 0;
}
inline int kdl_sb_log(struct devlink *devlink, const std::string &call)
{
	kdl_drv_of(devlink)->sb_calls.push_back(call);
	return kdl_drv_of(devlink)->sb_result;
}
inline std::string kdl_n(unsigned long v) { return std::to_string(v); }
inline int kdl_sb_pool_set(struct devlink *devlink, unsigned int sb, u16 pool, u32 size,
			   enum devlink_sb_threshold_type type, struct netlink_ext_ack *)
{
	return kdl_sb_log(devlink, "pool " + kdl_n(sb) + " " + kdl_n(pool) + " size " + kdl_n(size) + " type " +
					   kdl_n(type));
}
inline int kdl_sb_port_pool_get(struct devlink_port *port, unsigned int, u16 pool, u32 *threshold)
{
	*threshold = port->index * 10 + pool;
	return 0;
}
inline int kdl_sb_port_pool_set(struct devlink_port *port, unsigned int sb, u16 pool, u32 threshold,
				struct netlink_ext_ack *)
{
	return kdl_sb_log(port->devlink, "port " + kdl_n(port->index) + " " + kdl_n(sb) + " " + kdl_n(pool) +
						 " threshold " + kdl_n(threshold));
}
inline int kdl_sb_tc_bind_get(struct devlink_port *, unsigned int, u16 tc, enum devlink_sb_pool_type type, u16 *pool,
			      u32 *threshold)
{
	*pool = (u16)(tc % 2 + (type == DEVLINK_SB_POOL_EGRESS ? 2 : 0));
	*threshold = tc;
	return 0;
}
inline int kdl_sb_tc_bind_set(struct devlink_port *port, unsigned int sb, u16 tc, enum devlink_sb_pool_type type,
			      u16 pool, u32 threshold, struct netlink_ext_ack *)
{
	return kdl_sb_log(port->devlink, "bind " + kdl_n(port->index) + " " + kdl_n(sb) + " tc " + kdl_n(tc) +
						 " type " + kdl_n(type) + " pool " + kdl_n(pool) + " threshold " +
						 kdl_n(threshold));
}
inline int kdl_sb_snapshot(struct devlink *devlink, unsigned int sb) { return kdl_sb_log(devlink, "snapshot " + kdl_n(sb)); }
inline int kdl_sb_max_clear(struct devlink *devlink, unsigned int sb) { return kdl_sb_log(devlink, "clear " + kdl_n(sb)); }
inline int kdl_sb_occ_port_pool_get(struct devlink_port *port, unsigned int, u16 pool, u32 *cur, u32 *max)
{
	*cur = pool;
	*max = pool + 100u;
	return kdl_drv_of(port->devlink)->occ_result;
}
inline int kdl_sb_occ_tc_get(struct devlink_port *port, unsigned int, u16 tc, enum devlink_sb_pool_type, u32 *cur,
			     u32 *max)
{
	*cur = tc;
	*max = tc + 100u;
	return kdl_drv_of(port->devlink)->occ_result;
}
/* Gives the driver every shared-buffer slot, the occupancy reads only when asked. */
inline void kdl_sb_ops(kdl_drv *d, bool occupancy)
{
	d->ops.sb_pool_get = kdl_sb_pool_get;
	d->ops.sb_pool_set = kdl_sb_pool_set;
	d->ops.sb_port_pool_get = kdl_sb_port_pool_get;
	d->ops.sb_port_pool_set = kdl_sb_port_pool_set;
	d->ops.sb_tc_pool_bind_get = kdl_sb_tc_bind_get;
	d->ops.sb_tc_pool_bind_set = kdl_sb_tc_bind_set;
	d->ops.sb_occ_snapshot = kdl_sb_snapshot;
	d->ops.sb_occ_max_clear = kdl_sb_max_clear;
	if (occupancy) {
		d->ops.sb_occ_port_pool_get = kdl_sb_occ_port_pool_get;
		d->ops.sb_occ_tc_port_bind_get = kdl_sb_occ_tc_get;
	}
}

/* ---- The test driver's line cards ---- */

/*
 * A card with the types "16x25G" and "4x100G". Provisioning and
 * unprovisioning are reported from a work item, as a driver that talks
 * to the card would; what the slots answer and what the work reports are
 * set by the test.
 */
struct kdl_linecard {
	struct devlink_linecard *card = nullptr;
	struct work_struct work;
	int provision_result = 0, unprovision_result = 0;
	/* The work reports failure instead of success. */
	bool fail = false;
	bool same = false;
	bool unprovisioning = false;
	const char *pending_type = nullptr;
	int provisions = 0, unprovisions = 0, same_calls = 0;
};
inline const char *const kdl_linecard_types[] = {"16x25G", "4x100G"};

inline void kdl_linecard_work(struct work_struct *work)
{
	kdl_linecard *lc = container_of(work, kdl_linecard, work);
	if (lc->unprovisioning)
		devlink_linecard_provision_clear(lc->card);
	else if (lc->fail)
		devlink_linecard_provision_fail(lc->card);
	else
		devlink_linecard_provision_set(lc->card, lc->pending_type);
}
inline int kdl_linecard_provision(struct devlink_linecard *, void *priv, const char *type, const void *,
				  struct netlink_ext_ack *)
{
	kdl_linecard *lc = (kdl_linecard *)priv;
	lc->provisions++;
	if (lc->provision_result)
		return lc->provision_result;
	lc->unprovisioning = false;
	lc->pending_type = type;
	schedule_work(&lc->work);
	return 0;
}
inline int kdl_linecard_unprovision(struct devlink_linecard *, void *priv, struct netlink_ext_ack *)
{
	kdl_linecard *lc = (kdl_linecard *)priv;
	lc->unprovisions++;
	if (lc->unprovision_result)
		return lc->unprovision_result;
	lc->unprovisioning = true;
	schedule_work(&lc->work);
	return 0;
}
inline bool kdl_linecard_same(struct devlink_linecard *, void *priv, const char *, const void *)
{
	kdl_linecard *lc = (kdl_linecard *)priv;
	lc->same_calls++;
	return lc->same;
}
inline unsigned int kdl_linecard_types_count(struct devlink_linecard *, void *) { return 2; }
inline void kdl_linecard_types_get(struct devlink_linecard *, void *, unsigned int i, const char **type,
				   const void **type_priv)
{
	*type = kdl_linecard_types[i];
	*type_priv = nullptr;
}
inline const struct devlink_linecard_ops kdl_linecard_ops = {
	kdl_linecard_provision, kdl_linecard_unprovision, kdl_linecard_same, kdl_linecard_types_count,
	kdl_linecard_types_get,
};

inline const struct bus_type kdl_bus = { .name = "platform" };

/* ---- The test driver's traps ---- */

/* Two policers, two generic groups (l2_drops on policer 1, stp) and a driver group on policer 2. */
inline const struct devlink_trap_policer kdl_policers[] = {
	{ 1, 1000, 128, 100000, 10, 1024, 8 },
	{ 2, 500, 64, 100000, 10, 1024, 8 },
};
inline const struct devlink_trap_group kdl_trap_groups[] = {
	{ "l2_drops", 0, true, 1 },
	{ "stp", 6, true, 0 },
	{ "kdl_misc", 100, false, 2 },
};
/* A drop, an exception, a control and a driver trap. */
inline const struct devlink_trap kdl_traps[] = {
	{ DEVLINK_TRAP_TYPE_DROP, DEVLINK_TRAP_ACTION_DROP, true, 0, "source_mac_is_multicast", 0,
	  DEVLINK_TRAP_METADATA_IN_PORT },
	{ DEVLINK_TRAP_TYPE_EXCEPTION, DEVLINK_TRAP_ACTION_TRAP, true, 7, "ttl_value_is_too_small", 100, 0 },
	{ DEVLINK_TRAP_TYPE_CONTROL, DEVLINK_TRAP_ACTION_TRAP, true, 29, "stp", 6, 0 },
	{ DEVLINK_TRAP_TYPE_DROP, DEVLINK_TRAP_ACTION_DROP, false, 200, "kdl_bad_crc", 100,
	  DEVLINK_TRAP_METADATA_IN_PORT | DEVLINK_TRAP_METADATA_FA_COOKIE },
};

inline int kdl_trap_init(struct devlink *devlink, const struct devlink_trap *trap, void *ctx)
{
	kdl_drv *d = kdl_drv_of(devlink);
	d->trap_calls.push_back(std::string("init ") + trap->name);
	if (!d->trap_init_result)
		d->trap_ctx[trap->name] = ctx;
	return d->trap_init_result;
}
inline void kdl_trap_fini(struct devlink *devlink, const struct devlink_trap *trap, void *)
{
	kdl_drv_of(devlink)->trap_calls.push_back(std::string("fini ") + trap->name);
	kdl_drv_of(devlink)->trap_ctx.erase(trap->name);
}
inline int kdl_trap_action_set(struct devlink *devlink, const struct devlink_trap *trap,
			       enum devlink_trap_action action, struct netlink_ext_ack *)
{
	kdl_drv *d = kdl_drv_of(devlink);
	d->trap_calls.push_back(std::string("action ") + trap->name + " " + std::to_string((int)action));
	return d->trap_action_result;
}
inline int kdl_trap_group_set(struct devlink *devlink, const struct devlink_trap_group *group,
			      const struct devlink_trap_policer *policer, struct netlink_ext_ack *)
{
	kdl_drv *d = kdl_drv_of(devlink);
	d->trap_calls.push_back(std::string("group_set ") + group->name + " " +
				std::to_string(policer ? policer->id : 0));
	return d->group_set_result;
}
inline int kdl_trap_group_action_set(struct devlink *devlink, const struct devlink_trap_group *group,
				     enum devlink_trap_action action, struct netlink_ext_ack *)
{
	kdl_drv *d = kdl_drv_of(devlink);
	d->trap_calls.push_back(std::string("group_action ") + group->name + " " + std::to_string((int)action));
	return d->group_action_result;
}
inline int kdl_trap_drop_counter_get(struct devlink *devlink, const struct devlink_trap *, u64 *drops)
{
	*drops = kdl_drv_of(devlink)->trap_drops;
	return kdl_drv_of(devlink)->drop_counter_result;
}
inline int kdl_trap_policer_set(struct devlink *devlink, const struct devlink_trap_policer *policer, u64 rate,
				u64 burst, struct netlink_ext_ack *)
{
	kdl_drv *d = kdl_drv_of(devlink);
	d->trap_calls.push_back("policer_set " + std::to_string(policer->id) + " " + std::to_string(rate) + " " +
				std::to_string(burst));
	return d->policer_set_result;
}
inline void kdl_trap_policer_fini(struct devlink *devlink, const struct devlink_trap_policer *policer)
{
	kdl_drv_of(devlink)->trap_calls.push_back("policer_fini " + std::to_string(policer->id));
}
inline int kdl_trap_policer_counter_get(struct devlink *devlink, const struct devlink_trap_policer *, u64 *drops)
{
	*drops = kdl_drv_of(devlink)->policer_drops;
	return 0;
}

/* The trap slots; the group action, group set and drop counter slots are left out when asked. */
inline void kdl_trap_ops(kdl_drv *d, bool group_action = true, bool group_set = true, bool drop_counter = true)
{
	d->ops.trap_init = kdl_trap_init;
	d->ops.trap_fini = kdl_trap_fini;
	d->ops.trap_action_set = kdl_trap_action_set;
	d->ops.trap_group_set = group_set ? kdl_trap_group_set : nullptr;
	d->ops.trap_group_action_set = group_action ? kdl_trap_group_action_set : nullptr;
	d->ops.trap_drop_counter_get = drop_counter ? kdl_trap_drop_counter_get : nullptr;
	d->ops.trap_policer_fini = kdl_trap_policer_fini;
	d->ops.trap_policer_set = kdl_trap_policer_set;
	d->ops.trap_policer_counter_get = kdl_trap_policer_counter_get;
}

/* Registers the tables (policers, groups, traps): the first error. */
inline int kdl_traps_register(struct devlink *devlink)
{
	devl_lock(devlink);
	int err = devl_trap_policers_register(devlink, kdl_policers, ARRAY_SIZE(kdl_policers));
	if (!err)
		err = devl_trap_groups_register(devlink, kdl_trap_groups, ARRAY_SIZE(kdl_trap_groups));
	if (!err)
		err = devl_traps_register(devlink, kdl_traps, ARRAY_SIZE(kdl_traps), devlink);
	devl_unlock(devlink);
	return err;
}

/* The driver's receive hook: a frame of len bytes that the named trap caught. */
inline void kdl_trap_rx(struct devlink *devlink, const char *trap, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	skb_put(skb, len);
	devlink_trap_report(devlink, skb, kdl_drv_of(devlink)->trap_ctx.at(trap), nullptr, nullptr);
	kfree_skb(skb);
}

/* A device of the bus, by name; each lives as long as the program. */
inline struct device *kdl_device(const char *name)
{
	static std::map<std::string, std::unique_ptr<struct device>> devices;
	static std::list<std::string> names;
	auto &d = devices[name];
	if (!d) {
		d = std::make_unique<struct device>();
		d->bus = &kdl_bus;
		names.push_back(name);
		d->init_name = names.back().c_str();
	}
	return d.get();
}

/* An instance of the driver on the named device, unregistered. */
inline struct devlink *kdl_alloc(kdl_drv *drv, const char *dev_name, struct net_namespace *net = &init_net)
{
	struct devlink *devlink = devlink_alloc_ns(&drv->ops, sizeof(kdl_drv *), net, kdl_device(dev_name));
	if (devlink)
		*(kdl_drv **)devlink_priv(devlink) = drv;
	return devlink;
}

/* Lets every release a dropped reference queued run. */
inline void kdl_settle()
{
	for (int round = 0; round < 3; round++) {
		ktest_run_work();
		rcu_test_end_grace_period();
		ktest_run_work();
	}
}

/* How many warnings the log shows (only those raised in the file named, when one is). */
inline int kdl_warnings(const KlogCapture &log, const char *file = "")
{
	int n = 0;
	for (auto &t : log.texts())
		n += t.find("WARNING") != std::string::npos && t.find(file) != std::string::npos;
	return n;
}

/* ---- Requests and answers ---- */

inline std::string dl_handle(const char *dev_name, const char *bus = "platform")
{
	return nl_attr(DL_A_BUS_NAME, nl_str(bus)) + nl_attr(DL_A_DEV_NAME, nl_str(dev_name));
}
inline std::string dl_u8(u8 v) { return std::string((const char *)&v, 1); }
inline std::string nl_u64(u64 v) { return std::string((const char *)&v, 8); }
inline std::string dl_bitfield(u32 value, u32 selector)
{
	struct nla_bitfield32 bf = { value, selector };
	return std::string((const char *)&bf, sizeof(bf));
}

using dl_answer = genl_answer;

inline u8 dl_cmd(const std::string &msg) { return (u8)msg[16]; }
inline std::map<int, std::string> dl_attrs(const std::string &msg) { return nl_attr_map(genl_payload(msg)); }
/* The device name of a family message. */
inline std::string dl_dev_of(const std::string &msg) { return dl_attrs(msg)[DL_A_DEV_NAME].c_str(); }

/* Takes back what the driver left in the instance: rate objects, regions, reporters, ports, line cards, buffers, tables. */
inline void kdl_release_objects(struct devlink *dl)
{
	unsigned long index;
	void *p;

	devl_lock(dl);
	devl_rate_nodes_destroy(dl);
	while (!list_empty(&dl->region_list))
		devl_region_destroy(list_first_entry(&dl->region_list, struct devlink_region, list));
	while (!list_empty(&dl->reporter_list))
		devl_health_reporter_destroy(list_first_entry(&dl->reporter_list, struct devlink_health_reporter, list));
	xa_for_each(&dl->ports, index, p) {
		struct devlink_port *port = (struct devlink_port *)p;
		while (!list_empty(&port->region_list))
			devl_region_destroy(list_first_entry(&port->region_list, struct devlink_region, list));
		while (!list_empty(&port->reporter_list))
			devl_health_reporter_destroy(
				list_first_entry(&port->reporter_list, struct devlink_health_reporter, list));
		devl_rate_leaf_destroy(port);
		port->type = DEVLINK_PORT_TYPE_NOTSET;
		devl_port_unregister(port);
	}
	while (!list_empty(&dl->linecard_list))
		devl_linecard_destroy(list_first_entry(&dl->linecard_list, struct devlink_linecard, list));
	while (!list_empty(&dl->sb_list))
		devl_sb_unregister(dl, list_first_entry(&dl->sb_list, struct devlink_sb, list)->index);
	while (!list_empty(&dl->dpipe_table_list))
		devl_dpipe_table_unregister(dl, list_first_entry(&dl->dpipe_table_list, struct devlink_dpipe_table, list)->name);
	devl_dpipe_headers_unregister(dl);
	while (!list_empty(&dl->trap_list))
		devl_traps_unregister(dl, list_last_entry(&dl->trap_list, struct devlink_trap_item, list)->trap, 1);
	while (!list_empty(&dl->trap_group_list))
		devl_trap_groups_unregister(
			dl, list_last_entry(&dl->trap_group_list, struct devlink_trap_group_item, list)->group, 1);
	while (!list_empty(&dl->trap_policer_list))
		devl_trap_policers_unregister(
			dl, list_last_entry(&dl->trap_policer_list, struct devlink_trap_policer_item, list)->policer, 1);
	devl_unlock(dl);
}

class kdl_test : public testing::Test {
protected:
	std::vector<struct socket *> socks;
	/* Instances still allocated when the test ends, unregistered and freed then. */
	std::vector<struct devlink *> instances;
	std::vector<std::unique_ptr<kdl_drv>> drivers;

	static void SetUpTestSuite() { kdevlink_boot(); }
	void SetUp() override
	{
		host_user_reset();
		clear_once_marks();
		bug_clear_once_marks();
	}
	void TearDown() override
	{
		for (auto *s : socks)
			sock_release(s);
		socks.clear();
		for (auto *dl : instances)
			kdl_release_objects(dl);
		for (auto *dl : instances) {
			if (devlink_test_registered(dl))
				devlink_unregister(dl);
			devlink_free(dl);
		}
		instances.clear();
		kdl_settle();
		drivers.clear();
	}
	/* A registered (unless told otherwise) instance of a new driver, freed at the end. */
	struct devlink *instance(const char *dev_name, bool reload = true, unsigned long actions = BIT(1),
				 unsigned long limits = 0, bool registered = true, struct net_namespace *net = &init_net)
	{
		drivers.push_back(kdl_driver(reload, actions, limits));
		struct devlink *dl = kdl_alloc(drivers.back().get(), dev_name, net);
		EXPECT_NE(dl, nullptr);
		if (!dl)
			return nullptr;
		instances.push_back(dl);
		if (registered)
			EXPECT_EQ(devlink_register(dl), 0);
		return dl;
	}
	/* A port of the instance's driver with these attributes, registered at the index (-EBUSY and such fail the test). */
	kdl_port *port(struct devlink *dl, u32 index, const struct devlink_port_attrs &attrs,
		       const struct devlink_port_ops &ops = kdl_port_all_ops())
	{
		kdl_port *kp = kdl_port_make(kdl_drv_of(dl), attrs, ops);
		EXPECT_EQ(devlink_port_register_with_ops(dl, &kp->port, index, &kp->ops), 0);
		return kp;
	}
	/* Frees one of the test's instances now. */
	void drop(struct devlink *dl)
	{
		std::erase(instances, dl);
		kdl_release_objects(dl);
		if (devlink_test_registered(dl))
			devlink_unregister(dl);
		devlink_free(dl);
	}
	struct socket *sock(bool monitor = false, struct net_namespace *net = &init_net)
	{
		struct socket *s = nullptr;
		EXPECT_EQ(__sock_create(net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s, 0), 0);
		socks.push_back(s);
		EXPECT_EQ(nl_bind(s, 0, 0), 0);
		EXPECT_EQ(nl_setopt(s, NLSO_EXT_ACK, 1), 0);
		if (monitor)
			EXPECT_EQ(nl_setopt(s, NLSO_JOIN_GROUP, (int)devlink_family.first_group), 0);
		return s;
	}
	static dl_answer read_all(struct socket *s, size_t bufsize = 65536)
	{
		return genl_read_all(s, (u16)devlink_family.id, bufsize);
	}
	dl_answer ask(struct socket *s, u8 cmd, const std::string &attrs, u16 flags = NLM_F_WANT_ACK,
		      size_t bufsize = 65536)
	{
		std::string payload = genl_hdr(cmd, 1) + attrs;
		EXPECT_GT(nl_send(s, nl_msg((u16)devlink_family.id, NLM_F_IS_REQUEST | flags, 7, payload), true), 0);
		return read_all(s, bufsize);
	}
	dl_answer dump(struct socket *s, u8 cmd, const std::string &attrs = "", size_t bufsize = 65536)
	{
		return ask(s, cmd, attrs, NLM_F_DUMP_REQ, bufsize);
	}
};
