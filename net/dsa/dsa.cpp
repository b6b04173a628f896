// Switch trees. No conduit carries tagged frames yet, so no device is a
// conduit and none has a tagger. A switch registers as a tree of its own:
// its ports are sorted from the device tree, and with the tree complete
// (one switch) its driver sets it up.
#include <net/dsa.h>
#include <net/dsa_stubs.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/of.h>

bool dev_is_switch_conduit(const struct net_device *) { return false; }

const struct dsa_device_ops *dev_switch_tagger(const struct net_device *) { return nullptr; }

// Filled in by the switch layer when it is built.
const struct dsa_stubs *dsa_stubs;

static u32 dsa_ports_of_type(struct dsa_switch *ds, enum dsa_port_type type)
{
	u32 mask = 0;
	for (unsigned int p = 0; p < ds->num_ports; p++)
		if (ds->ports[p].type == type)
			mask |= 1u << p;
	return mask;
}

u32 dsa_cpu_ports(struct dsa_switch *ds) { return dsa_ports_of_type(ds, DSA_PORT_TYPE_CPU); }
u32 dsa_user_ports(struct dsa_switch *ds) { return dsa_ports_of_type(ds, DSA_PORT_TYPE_USER); }

// A port with an "ethernet" conduit is a CPU port, one with a "link" a
// link to another switch; any other available port is a user port.
static int dsa_sort_ports(struct dsa_switch *ds)
{
	struct device_node *sw = ds->dev ? ds->dev->of_node : nullptr;
	struct device_node *ports, *child;

	if (!sw)
		return -EINVAL;
	ports = of_get_child_by_name(sw, "ports");
	if (!ports)
		ports = of_get_child_by_name(sw, "ethernet-ports");
	if (!ports)
		return -EINVAL;
	for_each_available_child_of_node(ports, child) {
		u32 reg;
		if (of_property_read_u32(child, "reg", &reg))
			return -EINVAL;
		if (reg >= ds->num_ports)
			return -EINVAL;
		struct dsa_port *dp = &ds->ports[reg];
		dp->dn = child;
		if (of_property_present(child, "ethernet"))
			dp->type = DSA_PORT_TYPE_CPU;
		else if (of_property_present(child, "link"))
			dp->type = DSA_PORT_TYPE_DSA;
		else
			dp->type = DSA_PORT_TYPE_USER;
	}
	// User ports reach the host through the first CPU port.
	struct dsa_port *cpu = nullptr;
	for (unsigned int p = 0; p < ds->num_ports && !cpu; p++)
		if (ds->ports[p].type == DSA_PORT_TYPE_CPU)
			cpu = &ds->ports[p];
	for (unsigned int p = 0; p < ds->num_ports; p++)
		if (ds->ports[p].type == DSA_PORT_TYPE_USER)
			ds->ports[p].cpu_dp = cpu;
	return 0;
}

int dsa_register_switch(struct dsa_switch *ds)
{
	if (!ds || !ds->dev || !ds->ops || ds->num_ports > DSA_MAX_PORTS)
		return -EINVAL;
	for (unsigned int p = 0; p < DSA_MAX_PORTS; p++) {
		ds->ports[p] = {};
		ds->ports[p].ds = ds;
		ds->ports[p].index = (int)p;
	}
	ds->dst = &ds->tree;
	ds->tagger_data = &ds->tag_handlers;
	int ret = dsa_sort_ports(ds);
	if (ret)
		return ret;
	if (ds->ops->get_tag_protocol && ds->ops->connect_tag_protocol) {
		ret = ds->ops->connect_tag_protocol(ds, ds->ops->get_tag_protocol(ds, 0, 0));
		if (ret)
			return ret;
	}
	if (ds->ops->setup) {
		ret = ds->ops->setup(ds);
		if (ret)
			return ret;
	}
	ds->setup = true;
	return 0;
}

void dsa_unregister_switch(struct dsa_switch *ds)
{
	if (ds)
		ds->setup = false;
}

void dsa_switch_shutdown(struct dsa_switch *ds)
{
	if (!ds)
		return;
	for (unsigned int p = 0; p < ds->num_ports; p++)
		if (ds->ports[p].type == DSA_PORT_TYPE_USER)
			ds->ports[p].master = nullptr;
}
