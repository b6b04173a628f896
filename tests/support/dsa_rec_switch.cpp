// The recording switch driver of the switch-tree tests.
#include "support/dsa_rec_switch.h"

#include <zelvo/netdevice.h>
#include <zelvo/kernel.h>

// Works only for a ds that is embedded in a rec_switch, since it steps back from the member's
// address to the object around it.
rec_switch *rec_switch::of(struct dsa_switch *ds) { return container_of(ds, rec_switch, ds); }

// Matches a whole entry or a leading word followed by a space. "port_enable" counts "port_enable
// 0" and "port_enable 1", while "port_enable 1" does not count "port_enable 10".
int rec_switch::calls_of(const std::string &name) const
{
	int n = 0;
	for (const auto &c : calls)
		if (c == name || c.rfind(name + " ", 0) == 0)
			n++;
	return n;
}

static int rec_get_tag_protocol(struct dsa_switch *ds, int port, int mprot)
{
	rec_switch *r = rec_switch::of(ds);
	r->calls.push_back("get_tag_protocol " + std::to_string(port) + " " + std::to_string(mprot));
	// A port listed in proto_by_port gets its own protocol; the others fall back to the
	// switch-wide one.
	auto it = r->proto_by_port.find(port);
	return it != r->proto_by_port.end() ? it->second : r->proto;
}

static int rec_change_tag_protocol(struct dsa_switch *ds, int proto)
{
	rec_switch *r = rec_switch::of(ds);
	// Recorded before the scripted result is returned, so a refused change still shows in calls.
	r->calls.push_back("change_tag_protocol " + std::to_string(proto));
	return r->change_result;
}

static int rec_connect_tag_protocol(struct dsa_switch *ds, int proto)
{
	rec_switch *r = rec_switch::of(ds);
	r->calls.push_back("connect_tag_protocol " + std::to_string(proto));
	return r->connect_result;
}

static int rec_setup(struct dsa_switch *ds)
{
	rec_switch *r = rec_switch::of(ds);
	r->calls.push_back("setup");
	return r->setup_result;
}

static void rec_teardown(struct dsa_switch *ds) { rec_switch::of(ds)->calls.push_back("teardown"); }

static int rec_port_enable(struct dsa_switch *ds, int port, struct phy_device *)
{
	rec_switch::of(ds)->calls.push_back("port_enable " + std::to_string(port));
	return 0;
}

static void rec_port_disable(struct dsa_switch *ds, int port)
{
	rec_switch::of(ds)->calls.push_back("port_disable " + std::to_string(port));
}

static void rec_master_state_change(struct dsa_switch *ds, const struct net_device *master, bool up)
{
	rec_switch::of(ds)->calls.push_back(std::string("master_state ") + master->name + " " + (up ? "1" : "0"));
}

// Every user port has a PHY on the switch's user bus: a plain 100 Mb/s
// full-duplex one whose link is up, under an id no PHY driver claims.
static int rec_phy_model(int reg)
{
	switch (reg) {
	case 0: return 0x1000;   // autonegotiation on
	case 1: return 0x782d;   // 10/100 abilities, negotiation done, link up
	case 2: return 0x5a5a;
	case 3: return 0x5a50;
	case 4: return 0x01e1;   // 10/100 advertised
	case 5: return 0x45e1;   // the partner's: 100 full
	default: return 0;
	}
}

static int rec_phy_read(struct dsa_switch *ds, int port, int reg)
{
	rec_switch *r = rec_switch::of(ds);
	if (r->slots & REC_PHY_READ)
		r->calls.push_back("phy_read " + std::to_string(port) + " " + std::to_string(reg));
	// no_phy has one bit per address: 0x8 silences port 3. All ones is what an MDIO bus reads when
	// nothing answers, and it is returned for every register, the id registers included.
	return (r->no_phy & (1u << port)) ? 0xffff : rec_phy_model(reg);
}

static int rec_phy_write(struct dsa_switch *, int, int, u16) { return 0; }

// Shared by all instances and only ever counted up, so a later switch does not reuse the device
// name of an earlier one.
static int rec_serial;

rec_switch::rec_switch(unsigned int ports, struct device_node *np, const struct dsa_chip_data *pdata,
		       unsigned int slots)
{
	pdev = platform_device_alloc("recsw", rec_serial);
	// The number is raised here and not in the allocation above, so that the device's id and its
	// name carry the same one.
	dev_set_name(&pdev->dev, "recsw.%d", rec_serial++);
	pdev->dev.of_node = np;
	// Devlink names the instance by bus and device.
	pdev->dev.bus = &platform_bus_type;
	if (pdata)
		EXPECT_EQ(platform_device_add_data(pdev, pdata, sizeof(*pdata)), 0);
	// This operation is there whatever slots says. The selectable ones stay null unless their bit
	// is set, so a test can also see how the caller copes without them.
	ops.get_tag_protocol = rec_get_tag_protocol;
	if (slots & REC_CHANGE_TAG_PROTOCOL)
		ops.change_tag_protocol = rec_change_tag_protocol;
	if (slots & REC_CONNECT_TAG_PROTOCOL)
		ops.connect_tag_protocol = rec_connect_tag_protocol;
	if (slots & REC_SETUP)
		ops.setup = rec_setup;
	if (slots & REC_TEARDOWN)
		ops.teardown = rec_teardown;
	// One bit installs both operations, so enables and disables are recorded as a pair.
	if (slots & REC_PORT_ENABLE) {
		ops.port_enable = rec_port_enable;
		ops.port_disable = rec_port_disable;
	}
	this->slots = slots;
	ops.phy_read = rec_phy_read;
	ops.phy_write = rec_phy_write;
	if (slots & REC_MASTER_STATE)
		ops.master_state_change = rec_master_state_change;
	// ds now points into pdev and at this object's own ops. A copied rec_switch would still point
	// at the first one's table, which is why copying is deleted.
	ds.dev = &pdev->dev;
	ds.num_ports = ports;
	ds.ops = &ops;
}

// ds.dev points into this device, so the switch must be out of use before the object goes.
rec_switch::~rec_switch() { platform_device_put(pdev); }

std::vector<std::string> rec_tagger_requests(const std::vector<std::string> &requests)
{
	std::vector<std::string> out;
	// rfind from position 0 is a prefix test. The matching requests keep their order.
	for (const std::string &r : requests)
		if (r.rfind("dsa_tag:", 0) == 0)
			out.push_back(r);
	return out;
}
