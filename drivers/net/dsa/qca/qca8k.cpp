// The QCA8K switch driver: the MDIO driver that checks the chip and
// registers the switch, the switch's one-time set-up, and the port, MAC
// and link operations phylink and the switch layer call.
#include "qca8k.h"

#include <zelvo/delay.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/init.h>
#include <zelvo/mdio.h>
#include <zelvo/mii_bus.h>
#include <zelvo/netdevice.h>
#include <zelvo/of.h>
#include <zelvo/of_device.h>
#include <zelvo/of_mdio.h>
#include <zelvo/of_net.h>
#include <zelvo/phy.h>
#include <zelvo/regmap.h>
#include <zelvo/sprintf.h>

// Drives the switch from probe to shutdown through one qca8k_priv per device, which the switch
// layer hands back as ds->priv. Probe releases reset, builds the register map, checks the chip id
// and registers the switch with qca8k_switch_ops. qca8k_setup then reads the device tree into
// ports_config and programs a start state in which user ports reach just the CPU port. Later
// phylink calls pick a PCS, set the pad registers from ports_config and rewrite the port status
// registers. Enable and disable calls keep port_enabled_map current, which the MTU change relies
// on.
static const struct qca8k_info_ops qca8xxx_ops = {
	.autocast_mib = qca8k_get_ethtool_stats_eth,
};

// The 8327 and 8328 share one chip id, so a test of switch_id against QCA8K_ID_QCA8327 matches
// both; reduced_package is what tells them apart. Both expose 39 of the 41 counters
// (QCA8K_MIB_COUNT - 2), while the 833x entry has all 41.
static const struct qca8k_match_data qca8327 = {QCA8K_ID_QCA8327, true, QCA8K_MIB_COUNT - 2, &qca8xxx_ops};
static const struct qca8k_match_data qca8328 = {QCA8K_ID_QCA8327, false, QCA8K_MIB_COUNT - 2, &qca8xxx_ops};
static const struct qca8k_match_data qca833x = {QCA8K_ID_QCA8337, false, QCA8K_MIB_COUNT, &qca8xxx_ops};

// The matched entry's data pointer becomes priv->info in probe, and its id must equal the one read
// from the chip. 8334 and 8337 share an entry because they report the same id. The empty entry
// ends the table.
static const struct of_device_id qca8k_of_match[] = {
	{.compatible = "qca,qca8327", .data = &qca8327},
	{.compatible = "qca,qca8328", .data = &qca8328},
	{.compatible = "qca,qca8334", .data = &qca833x},
	{.compatible = "qca,qca8337", .data = &qca833x},
	{},
};

static struct qca8k_priv *ds_priv(struct dsa_switch *ds) { return (struct qca8k_priv *)ds->priv; }

// Turns a port's transmit and receive MACs on or off together, by read-modify-write, so speed,
// duplex and flow-control bits stay as they are. For port 2 the mask is 0x20c (both MACs plus
// LINK_AUTO), for port 0 or 6 it is 0x00c. Write errors are dropped, since the function returns
// nothing.
void qca8k_port_set_status(struct qca8k_priv *priv, int port, int enable)
{
	u32 mask = QCA8K_PORT_STATUS_TXMAC | QCA8K_PORT_STATUS_RXMAC;
	// Ports 1 to 5 follow their internal PHY's link.
	if (port > 0 && port < 6)
		mask |= QCA8K_PORT_STATUS_LINK_AUTO;
	(void)qca8k_rmw(priv, QCA8K_REG_PORT_STATUS(port), mask, enable ? mask : 0);
}

// Splits the low 16 bits of the mask control register into id and revision: 0x1302 gives id 0x13
// and revision 2. Both are stored just when the id matches the device tree entry, and later code
// picks chip-specific settings from them. A missing match entry, a failed read and a wrong id each
// give -ENODEV.
static int qca8k_read_switch_id(struct qca8k_priv *priv)
{
	u32 val;
	if (!priv->info)
		return -ENODEV;
	if (qca8k_read(priv, QCA8K_REG_MASK_CTRL, &val) < 0)
		return -ENODEV;
	u8 id = (val >> 8) & 0xff;
	if (id != priv->info->id) {
		dev_err(priv->dev, "Switch id detected %x but expected %x", id, priv->info->id);
		return -ENODEV;
	}
	priv->switch_id = id;
	priv->switch_revision = val & 0xff;
	return 0;
}

// Brings the chip out of reset, identifies it and registers the switch. Memory, GPIO and register
// map are device-managed, so the early returns need no clean-up.
static int qca8k_sw_probe(struct mdio_device *mdiodev)
{
	struct device *dev = &mdiodev->dev;
	struct qca8k_priv *priv;
	struct dsa_switch *ds;
	int ret;

	priv = (struct qca8k_priv *)devm_kzalloc(dev, sizeof(*priv), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	priv->bus = mdiodev->bus;
	priv->dev = dev;
	priv->info = (const struct qca8k_match_data *)of_device_get_match_data(dev);

	// The reset line is requested in its active state. It is optional: a board without one yields
	// a null pointer, which passes the IS_ERR test and skips the pulse below.
	priv->reset_gpio = devm_gpiod_get_optional(dev, "reset", GPIOD_DRIVE_HIGH);
	if (IS_ERR(priv->reset_gpio))
		return (int)PTR_ERR(priv->reset_gpio);
	if (priv->reset_gpio) {
		// Holds reset for at least 20 ms before releasing it, and has to finish before the first
		// register access further down.
		msleep(20);
		gpiod_set_value_cansleep(priv->reset_gpio, 0);
	}

	priv->regmap = __devm_regmap_init(dev, nullptr, priv, &qca8k_regmap_config, nullptr, "qca8k");
	if (IS_ERR(priv->regmap)) {
		dev_err(dev, "regmap initialization failed");
		return (int)PTR_ERR(priv->regmap);
	}
	// The record starts zeroed, and zero would read as page 0 being already selected. This marker
	// says that no page is known yet, so it must be stored before the id read below, the first
	// register access.
	priv->mdio_cache_page = QCA8K_MDIO_PAGE_NONE;

	ret = qca8k_read_switch_id(priv);
	if (ret)
		return ret;

	ds = (struct dsa_switch *)devm_kzalloc(dev, sizeof(*ds), GFP_KERNEL);
	if (!ds)
		return -ENOMEM;
	mutex_init(&priv->mgmt_eth_data.mutex);
	init_completion(&priv->mgmt_eth_data.rw_done);
	mutex_init(&priv->mib_eth_data.mutex);
	init_completion(&priv->mib_eth_data.rw_done);
	spin_lock_init(&priv->mib_eth_data.lock);

	// Registration hands ds to the switch layer, which may call the operations from then on. So
	// ds->priv, the locks and the driver data have to be in place before the last line.
	ds->dev = dev;
	ds->num_ports = QCA8K_NUM_PORTS;
	ds->priv = priv;
	ds->ops = &qca8k_switch_ops;
	mutex_init(&priv->reg_mutex);
	priv->ds = ds;
	dev_set_drvdata(dev, priv);
	return dsa_register_switch(ds);
}

// Turns off the MACs of all seven ports before the switch is unregistered. The driver data is null
// if shutdown ran first, and then nothing is left to do.
static void qca8k_sw_remove(struct mdio_device *mdiodev)
{
	auto *priv = (struct qca8k_priv *)dev_get_drvdata(&mdiodev->dev);
	if (!priv)
		return;
	for (int i = 0; i < QCA8K_NUM_PORTS; i++)
		qca8k_port_set_status(priv, i, 0);
	dsa_unregister_switch(priv->ds);
}

// Clearing the driver data makes a later qca8k_sw_remove return at once, so the switch is not torn
// down twice.
static void qca8k_sw_shutdown(struct mdio_device *mdiodev)
{
	auto *priv = (struct qca8k_priv *)dev_get_drvdata(&mdiodev->dev);
	if (!priv)
		return;
	dsa_switch_shutdown(priv->ds);
	dev_set_drvdata(&mdiodev->dev, nullptr);
}

static int qca8k_get_tag_protocol(struct dsa_switch *, int, int) { return DSA_TAG_PROTO_QCA; }

// Gives the tagger the two callbacks for frames that carry no network traffic: replies to register
// accesses and counter frames. A protocol other than the QCA tag is refused before tagger_data is
// touched, because the cast holds for that tagger alone.
static int qca8k_connect_tag_protocol(struct dsa_switch *ds, int proto)
{
	if (proto != DSA_TAG_PROTO_QCA)
		return -EOPNOTSUPP;
	auto *hooks = (struct qca_tagger_data *)ds->tagger_data;
	hooks->register_ack_handler = qca8k_rw_reg_ack_handler;
	hooks->mib_handler = qca8k_mib_autocast_handler;
	return 0;
}

static void qca8k_master_change(struct dsa_switch *ds, const struct net_device *master, bool operational)
{
	struct qca8k_priv *priv = ds_priv(ds);
	// Only the conduit of CPU port 0 carries management frames.
	struct dsa_port *dp = dsa_to_port(ds, 0);
	if (!dp || !dsa_port_is_cpu(dp) || dp->master != master)
		return;
	// Both mutexes are held while the pointer changes, so whoever holds either one sees a stable
	// conduit. Code that needs both must take them in this order, the management one first, or it
	// can deadlock against this function.
	mutex_lock(&priv->mgmt_eth_data.mutex);
	mutex_lock(&priv->mib_eth_data.mutex);
	priv->mgmt_master = operational ? const_cast<struct net_device *>(master) : nullptr;
	mutex_unlock(&priv->mib_eth_data.mutex);
	mutex_unlock(&priv->mgmt_eth_data.mutex);
}

static u32 qca8k_get_phy_flags(struct dsa_switch *ds, int port)
{
	// The internal PHYs need the switch revision.
	return port > 0 && port < 6 ? ds_priv(ds)->switch_revision : 0;
}

static bool qca8k_is_rgmii(phy_interface_t mode)
{
	return mode == PHY_INTERFACE_MODE_RGMII || mode == PHY_INTERFACE_MODE_RGMII_ID ||
	       mode == PHY_INTERFACE_MODE_RGMII_RXID || mode == PHY_INTERFACE_MODE_RGMII_TXID;
}

// Reads the CPU ports' device tree nodes into ports_config for the later pad and SerDes set-up; it
// writes no register. A port that is missing, disabled or in another mode is skipped and keeps its
// zeroed delays. It needs switch_id and switch_revision from probe.
static int qca8k_parse_port_config(struct qca8k_priv *priv)
{
	struct dsa_switch *ds = priv->ds;
	for (int cpu_port_index = 0; cpu_port_index < QCA8K_NUM_CPU_PORTS; cpu_port_index++) {
		// The index into the delay arrays is not the port number: index 0 is port 0 and index 1 is
		// port 6.
		int port = cpu_port_index ? QCA8K_CPU_PORT6 : QCA8K_CPU_PORT0;
		struct dsa_port *dp = dsa_to_port(ds, port);
		struct device_node *dn = dp ? dp->dn : nullptr;
		phy_interface_t mode;
		u32 delay;

		if (!dn || !of_device_is_available(dn) || of_get_phy_mode(dn, &mode))
			continue;
		if (mode != PHY_INTERFACE_MODE_SGMII && !qca8k_is_rgmii(mode))
			continue;

		// A non-zero return means the property is absent, and the default then follows the mode: 1
		// ns when the mode asks for a transmit delay, otherwise 0. A given value is in picoseconds
		// and is cut to whole nanoseconds, so 2000 gives 2, 1999 gives 1 and 500 gives 0, which
		// means no delay.
		if (of_property_read_u32(dn, "tx-internal-delay-ps", &delay))
			delay = mode == PHY_INTERFACE_MODE_RGMII_ID || mode == PHY_INTERFACE_MODE_RGMII_TXID ? 1 : 0;
		else
			delay /= 1000;
		// The pad register has two bits for each delay, so 3 is the largest value that fits; a
		// larger one would spill into neighbouring bits.
		if (delay > 3) {
			dev_err(priv->dev, "rgmii tx delay is limited to a max value of 3ns, setting to the max value");
			delay = 3;
		}
		priv->ports_config.rgmii_tx_delay[cpu_port_index] = (u8)delay;

		// Works like the transmit delay, except that the default for a mode with receive delay is
		// 2 ns.
		if (of_property_read_u32(dn, "rx-internal-delay-ps", &delay))
			delay = mode == PHY_INTERFACE_MODE_RGMII_ID || mode == PHY_INTERFACE_MODE_RGMII_RXID ? 2 : 0;
		else
			delay /= 1000;
		if (delay > 3) {
			dev_err(priv->dev, "rgmii rx delay is limited to a max value of 3ns, setting to the max value");
			delay = 3;
		}
		priv->ports_config.rgmii_rx_delay[cpu_port_index] = (u8)delay;

		if (mode != PHY_INTERFACE_MODE_SGMII)
			continue;
		// The SGMII flags are single fields shared by both CPU ports, so a property on either
		// port's node sets them for the switch.
		if (of_property_read_bool(dn, "qca,sgmii-txclk-falling-edge"))
			priv->ports_config.sgmii_tx_clk_falling_edge = true;
		if (of_property_read_bool(dn, "qca,sgmii-rxclk-falling-edge"))
			priv->ports_config.sgmii_rx_clk_falling_edge = true;
		if (of_property_read_bool(dn, "qca,sgmii-enable-pll")) {
			priv->ports_config.sgmii_enable_pll = true;
			// The id test covers the 8328 as well, as it reports the same id. There the request is
			// dropped; on the 8337 with revision 2 or later the PLL stays enabled and a warning is
			// logged.
			if (priv->switch_id == QCA8K_ID_QCA8327) {
				dev_err(priv->dev, "SGMII PLL should NOT be enabled for qca8327. Aborting enabling");
				priv->ports_config.sgmii_enable_pll = false;
			}
			if (priv->switch_revision < 2)
				continue;
			dev_warn(priv->dev, "SGMII PLL should NOT be enabled for qca8337 with revision 2 or more.");
		}
	}
	return 0;
}

// Decides from the user ports' nodes whether their PHYs sit on the outer MDIO bus or behind the
// switch's own MDIO master. A user port counts as external when it has a phy-handle and its mode
// is not internal. A mix of both kinds is refused, as is a tree without user ports.
static int qca8k_setup_mdio_bus(struct qca8k_priv *priv)
{
	struct dsa_switch *ds = priv->ds;
	struct device_node *sw = priv->dev->of_node, *ports, *port, *mdio;
	bool external = false, internal = false, any = false;
	phy_interface_t mode;
	u32 reg;
	int ret;

	ports = of_get_child_by_name(sw, "ports");
	if (!ports)
		ports = of_get_child_by_name(sw, "ethernet-ports");
	if (!ports)
		return -EINVAL;
	for_each_available_child_of_node(ports, port) {
		any = true;
		ret = of_property_read_u32(port, "reg", &reg);
		if (ret)
			return ret;
		if (reg >= QCA8K_NUM_PORTS || !dsa_is_user_port(ds, (int)reg))
			continue;
		// Without a readable mode the port is judged by its phy-handle alone. The assignment also
		// keeps a mode left over from the previous port out of the test.
		if (of_get_phy_mode(port, &mode))
			mode = PHY_INTERFACE_MODE_NA;
		if (of_property_present(port, "phy-handle") && mode != PHY_INTERFACE_MODE_INTERNAL)
			external = true;
		else
			internal = true;
	}
	if (!any || (!external && !internal)) {
		dev_err(priv->dev, "no PHYs are defined.\n");
		return -EINVAL;
	}
	if (external && internal) {
		dev_err(priv->dev, "either internal or external mdio bus configuration is supported.\n");
		return -EINVAL;
	}
	// With external PHYs the switch's MDIO master is turned off and no bus is registered here, so
	// ds->user_mii_bus is left unset.
	if (external)
		return qca8k_rmw(priv, QCA8K_MDIO_MASTER_CTRL, QCA8K_MDIO_MASTER_EN, 0);

	struct mii_bus *bus = devm_mdiobus_alloc(ds->dev);
	if (!bus)
		return -ENOMEM;
	bus->priv = priv;
	// The tree index and switch index together make the bus name unique, for example qca8k-0.1 for
	// switch 1 of tree 0.
	snprintf(bus->id, MII_BUS_ID_SIZE, "qca8k-%d.%d", ds->dst->index, ds->index);
	bus->parent = ds->dev;
	// A set bit in phy_mask stops the bus from probing that address, so the complement limits the
	// scan to the addresses in phys_mii_mask.
	bus->phy_mask = ~ds->phys_mii_mask;
	// An available mdio node lets the tree describe the PHYs, and accesses use PHY addresses.
	// Without one the legacy accessors are used, which take a port number in place of a PHY
	// address.
	mdio = of_get_child_by_name(sw, "mdio");
	if (mdio && of_device_is_available(mdio)) {
		bus->name = "qca8k slave mii";
		bus->read = qca8k_internal_mdio_read;
		bus->write = qca8k_internal_mdio_write;
		ret = devm_of_mdiobus_register(priv->dev, bus, mdio);
	} else {
		bus->name = "qca8k-legacy slave mii";
		bus->read = qca8k_legacy_mdio_read;
		bus->write = qca8k_legacy_mdio_write;
		ret = devm_mdiobus_register(priv->dev, bus);
	}
	if (ret)
		return ret;
	ds->user_mii_bus = bus;
	return 0;
}

// Port 0 wins when both ports are CPU ports. The result is the port that qca8k_setup first
// connects the user ports to.
static int qca8k_find_cpu_port(struct dsa_switch *ds)
{
	if (dsa_is_cpu_port(ds, 0))
		return 0;
	if (dsa_is_cpu_port(ds, 6))
		return 6;
	return -EINVAL;
}

// Fills a PCS record embedded in qca8k_priv. It must run before qca8k_phylink_mac_select_pcs hands
// out a pointer to that record, as the callbacks take the switch and port from it.
static void qca8k_setup_pcs(struct qca8k_priv *priv, struct qca8k_pcs *qpcs, int port)
{
	qpcs->pcs.ops = &qca8k_pcs_table;
	qpcs->pcs.wants_neg_word = true;
	// The PCS cannot signal a link change.
	qpcs->pcs.needs_poll = true;
	qpcs->priv = priv;
	qpcs->port = port;
}

// Programs the whole start state in one pass. Steps the switch can run without, such as counters
// and the initial frame size, log a message and go on, while most other failures end the set-up
// with their error code.
static int qca8k_setup(struct dsa_switch *ds)
{
	struct qca8k_priv *priv = ds_priv(ds);
	struct device_node *sw = priv->dev->of_node;
	int cpu_port, ret;
	u32 mask;

	cpu_port = qca8k_find_cpu_port(ds);
	if (cpu_port < 0) {
		dev_err(priv->dev, "No cpu port configured in both cpu port0 and port6");
		return cpu_port;
	}
	ret = qca8k_parse_port_config(priv);
	if (ret)
		return ret;
	ret = qca8k_setup_mdio_bus(priv);
	if (ret)
		return ret;

	// Strapping overrides.
	if (priv->switch_id == QCA8K_ID_QCA8327) {
		ret = qca8k_rmw(priv, QCA8K_REG_PWS, QCA8327_PWS_PACKAGE148_EN,
				priv->info->reduced_package ? QCA8327_PWS_PACKAGE148_EN : 0);
		if (ret)
			return ret;
	}
	// Both strap bits are written on each run, so leaving a property out clears its bit.
	// Open-drain LEDs are refused unless the power-on-select override is set too.
	u32 pws = 0;
	if (of_property_read_bool(sw, "qca,ignore-power-on-sel"))
		pws |= QCA8K_PWS_POWER_ON_SEL;
	if (of_property_read_bool(sw, "qca,led-open-drain")) {
		if (!(pws & QCA8K_PWS_POWER_ON_SEL)) {
			dev_err(priv->dev, "qca,led-open-drain require qca,ignore-power-on-sel to be set.");
			return -EINVAL;
		}
		pws |= QCA8K_PWS_LED_OPEN_EN_CSR;
	}
	ret = qca8k_rmw(priv, QCA8K_REG_PWS, QCA8K_PWS_POWER_ON_SEL | QCA8K_PWS_LED_OPEN_EN_CSR, pws);
	if (ret)
		return ret;

	u32 pwr = 0;
	if (of_machine_is_compatible("qcom,ipq8064"))
		pwr |= QCA8K_MAC_PWR_RGMII0_1_8V;
	if (of_machine_is_compatible("qcom,ipq8065"))
		pwr |= QCA8K_MAC_PWR_RGMII1_1_8V;
	// On other machines the register is left untouched instead of being written with zero.
	if (pwr) {
		ret = qca8k_rmw(priv, QCA8K_REG_MAC_PWR_SEL, QCA8K_MAC_PWR_RGMII0_1_8V | QCA8K_MAC_PWR_RGMII1_1_8V, pwr);
		if (ret)
			return ret;
	}

	ret = qca8k_setup_led_ctrl(priv);
	if (ret)
		return ret;

	qca8k_setup_pcs(priv, &priv->pcs_port_0, 0);
	qca8k_setup_pcs(priv, &priv->pcs_port_6, 6);

	ret = qca8k_rmw(priv, QCA8K_REG_PORT0_PAD_CTRL, QCA8K_PORT_PAD_MAC06_EXCHANGE_EN, 0);
	if (ret)
		dev_err(priv->dev, "failed disabling MAC06 exchange");
	ret = qca8k_rmw(priv, QCA8K_REG_GLOBAL_FW_CTRL0, QCA8K_GLOBAL_FW_CTRL0_CPU_PORT_EN,
			QCA8K_GLOBAL_FW_CTRL0_CPU_PORT_EN);
	if (ret)
		dev_err(priv->dev, "failed enabling CPU port");

	if (qca8k_mib_init(priv))
		dev_warn(priv->dev, "mib init failed");

	// Empties each port's forwarding mask first, so no frame crosses the switch while the rest is
	// being set. User ports also get their MACs turned off until qca8k_port_enable or a link-up
	// turns them on.
	for (int i = 0; i < QCA8K_NUM_PORTS; i++) {
		ret = qca8k_rmw(priv, QCA8K_PORT_LOOKUP_CTRL(i), QCA8K_PORT_LOOKUP_MEMBER, 0);
		if (ret)
			return ret;
		if (dsa_is_user_port(ds, i))
			qca8k_port_set_status(priv, i, 0);
	}

	u32 cpu_mask = dsa_cpu_ports(ds), user_mask = dsa_user_ports(ds);
	for (int i = 0; i < QCA8K_NUM_PORTS; i++) {
		if (!dsa_is_cpu_port(ds, i))
			continue;
		ret = qca8k_write(priv, QCA8K_REG_PORT_HDR_CTRL(i), QCA8K_PORT_HDR_CTRL_ALL);
		if (ret) {
			dev_err(priv->dev, "failed enabling QCA header mode on port %d", i);
			return ret;
		}
		// The hardware stops learning addresses from frames the CPU sends. This goes with
		// assisted_learning_on_cpu_port below, which leaves those addresses to the switch layer.
		ret = qca8k_rmw(priv, QCA8K_PORT_LOOKUP_CTRL(i), QCA8K_PORT_LOOKUP_LEARN, 0);
		if (ret)
			return ret;
	}

	// Copies the 7-bit CPU port mask into all four bytes of the register. With CPU ports 0 and 6
	// the mask is 0x41 and the value 0x41414141.
	mask = cpu_mask & 0x7f;
	ret = qca8k_write(priv, QCA8K_REG_GLOBAL_FW_CTRL1, mask | mask << 8 | mask << 16 | mask << 24);
	if (ret)
		return ret;

	// Links the chosen CPU port with all user ports, and below each user port with that CPU port
	// alone, so user ports cannot reach one another directly. A second CPU port keeps an empty
	// mask here until qca8k_port_change_master moves a port to it.
	ret = qca8k_rmw(priv, QCA8K_PORT_LOOKUP_CTRL(cpu_port), QCA8K_PORT_LOOKUP_MEMBER, user_mask);
	if (ret)
		return ret;
	for (int i = 0; i < QCA8K_NUM_PORTS; i++) {
		if (!dsa_is_user_port(ds, i))
			continue;
		ret = qca8k_rmw(priv, QCA8K_PORT_LOOKUP_CTRL(i), QCA8K_PORT_LOOKUP_MEMBER, 1u << cpu_port);
		if (ret)
			return ret;
		// Two ports share one egress VLAN register, the odd port in the upper half. Port 3 uses
		// register 0xc74 with shift 16, so bits 16 to 27 are cleared and then set to 1, and port
		// 2's half is kept.
		u32 shift = 16 * (i % 2);
		ret = qca8k_rmw(priv, QCA8K_EGRESS_VLAN(i), 0xfffu << shift, 1u << shift);
		if (ret)
			return ret;
		ret = qca8k_write(priv, QCA8K_REG_PORT_VLAN_CTRL0(i), 0x00010001);
		if (ret)
			return ret;
	}

	if (priv->switch_id == QCA8K_ID_QCA8337) {
		for (int i = 0; i < QCA8K_NUM_PORTS; i++) {
			if (dsa_is_unused_port(ds, i))
				continue;
			// Ports 0, 5 and 6 get different queue limits from ports 1 to 4. The 8334 takes this
			// branch too, since it shares the 8337's id.
			u32 hol0 = i == 0 || i == 5 || i == 6 ? 0x1e864443 : 0x19008643;
			ret = qca8k_write(priv, QCA8K_REG_PORT_HOL_CTRL0(i), hol0);
			if (!ret)
				ret = qca8k_rmw(priv, QCA8K_REG_PORT_HOL_CTRL1(i), QCA8K_PORT_HOL_CTRL1_MASK, 0x1c6);
			if (ret)
				return ret;
		}
	}
	if (priv->switch_id == QCA8K_ID_QCA8327) {
		ret = qca8k_rmw(priv, QCA8K_REG_GLOBAL_FC_THRESH, 0x01ff01ff, 0x012001f0);
		if (ret)
			return ret;
	}

	// 1518 is the default MTU of 1500 plus QCA8K_FRAME_OVERHEAD, the same sum
	// qca8k_port_change_mtu writes for that MTU.
	if (qca8k_write(priv, QCA8K_MAX_FRAME_SIZE, 1518))
		dev_warn(priv->dev, "failed setting MTU settings");

	// The address table is flushed by the forwarding-table operations,
	// which are not part of this driver yet.

	ds->ageing_time_min = 7000;
	// The maximum is 65535 times the minimum of 7000.
	ds->ageing_time_max = 458745000;
	ds->num_lag_ids = 4;
	ds->assisted_learning_on_cpu_port = true;
	return 0;
}

// Lists the modes a port can take, and has to agree with what qca8k_phylink_mac_select_pcs and
// qca8k_phylink_mac_config accept: 1000BASE-X is offered on port 6 but not on port 0.
static void qca8k_phylink_get_caps(struct dsa_switch *, int port, unsigned long *interfaces, unsigned long *mac_caps)
{
	switch (port) {
	case 0:
	case 6:
		__set_bit(PHY_INTERFACE_MODE_SGMII, interfaces);
		__set_bit(PHY_INTERFACE_MODE_RGMII, interfaces);
		__set_bit(PHY_INTERFACE_MODE_RGMII_ID, interfaces);
		__set_bit(PHY_INTERFACE_MODE_RGMII_RXID, interfaces);
		__set_bit(PHY_INTERFACE_MODE_RGMII_TXID, interfaces);
		if (port == 6)
			__set_bit(PHY_INTERFACE_MODE_1000BASEX, interfaces);
		break;
	case 1 ... 5:
		__set_bit(PHY_INTERFACE_MODE_INTERNAL, interfaces);
		__set_bit(PHY_INTERFACE_MODE_GMII, interfaces);
		break;
	default:
		break;
	}
	*mac_caps = CAP_SYM_PAUSE | CAP_ASYM_PAUSE | CAP_10HD | CAP_10FD | CAP_100HD | CAP_100FD | CAP_1000FD;
}

// A null result means the mode needs no PCS, as with RGMII and the internal PHYs. The returned
// handle points into qca8k_priv and lives as long as it does.
static struct phylink_pcs_handle *qca8k_phylink_mac_select_pcs(struct dsa_switch *ds, int port,
							       phy_interface_t interface)
{
	struct qca8k_priv *priv = ds_priv(ds);
	if (interface != PHY_INTERFACE_MODE_SGMII && interface != PHY_INTERFACE_MODE_1000BASEX)
		return nullptr;
	if (port == 0)
		return interface == PHY_INTERFACE_MODE_SGMII ? &priv->pcs_port_0.pcs : nullptr;
	if (port == 6)
		return &priv->pcs_port_6.pcs;
	return nullptr;
}

// Builds the delay fields of a pad register: transmit in bits 22 to 23, receive in bits 20 to 21,
// each with its own enable bit. Transmit 1 and receive 2 give 0x03600000. A zero delay leaves its
// enable bit clear, and the mask covers all six bits, so an older setting is removed.
static void qca8k_mac_config_setup_internal_delay(struct qca8k_priv *priv, int cpu_port_index, u32 reg)
{
	u32 delay = 0;
	u8 tx = priv->ports_config.rgmii_tx_delay[cpu_port_index];
	u8 rx = priv->ports_config.rgmii_rx_delay[cpu_port_index];
	if (tx)
		delay |= (u32)tx << 22 | QCA8K_PORT_PAD_RGMII_TX_DELAY_EN;
	if (rx)
		delay |= (u32)rx << 20 | QCA8K_PORT_PAD_RGMII_RX_DELAY_EN;
	if (qca8k_rmw(priv, reg, QCA8K_PORT_PAD_DELAY_MASK, delay))
		dev_err(priv->dev, "Failed to set internal delay for CPU port%d", cpu_port_index ? 6 : 0);
}

static void qca8k_phylink_mac_config(struct dsa_switch *ds, int port, unsigned int mode,
				     const struct phylink_state *state)
{
	struct qca8k_priv *priv = ds_priv(ds);
	int cpu_port_index;
	u32 reg;

	// Selects the pad register and the delay index. Ports 1 to 5 return without an error because
	// they have no pad to set here, and an unsupported mode on port 0 or 6 leaves the hardware as
	// it was.
	switch (port) {
	case 0:
		if (state->interface != PHY_INTERFACE_MODE_SGMII && !qca8k_is_rgmii(state->interface))
			return;
		reg = QCA8K_REG_PORT0_PAD_CTRL;
		cpu_port_index = 0;
		break;
	case 6:
		if (state->interface != PHY_INTERFACE_MODE_SGMII && state->interface != PHY_INTERFACE_MODE_1000BASEX &&
		    !qca8k_is_rgmii(state->interface))
			return;
		reg = QCA8K_REG_PORT6_PAD_CTRL;
		cpu_port_index = 1;
		break;
	case 1 ... 5:
		return;
	default:
		dev_err(ds->dev, "%s: unsupported port: %i\n", "qca8k_phylink_mac_config", port);
		return;
	}

	if (mode == PHYLINK_MODE_INBAND) {
		dev_err(ds->dev, "%s: in-band negotiation unsupported\n", "qca8k_phylink_mac_config");
		return;
	}
	if (qca8k_is_rgmii(state->interface)) {
		(void)qca8k_write(priv, reg, QCA8K_PORT_PAD_RGMII_EN);
		// Must follow the write above, which replaces the whole register and so clears the delay
		// bits. The SGMII branch also writes the whole register, so the bits qca8k_pcs_config adds
		// to it have to be set after this function has run.
		qca8k_mac_config_setup_internal_delay(priv, cpu_port_index, reg);
		// With an RGMII CPU port the QCA8337 also needs port 5's receive delay.
		if (priv->switch_id == QCA8K_ID_QCA8337)
			(void)qca8k_write(priv, QCA8K_REG_PORT5_PAD_CTRL, QCA8K_PORT_PAD_RGMII_RX_DELAY_EN);
	} else {
		(void)qca8k_write(priv, reg, QCA8K_PORT_PAD_SGMII_EN);
	}
}

static void qca8k_phylink_mac_link_down(struct dsa_switch *ds, int port, unsigned int, phy_interface_t)
{
	qca8k_port_set_status(ds_priv(ds), port, 0);
}

// Builds the port status value from scratch and writes it whole, which also clears bits from the
// previous link. A user port at 1000 Mbit/s full duplex without pause gets 0x4e; a CPU port gets
// 0x7e, since flow control is forced on there in both directions. An unknown speed falls back to
// LINK_AUTO.
static void qca8k_phylink_mac_link_up(struct dsa_switch *ds, int port, unsigned int mode, phy_interface_t,
				      struct phy_device *, int speed, int duplex, bool tx_pause, bool rx_pause)
{
	struct qca8k_priv *priv = ds_priv(ds);
	u32 reg;

	if (mode == PHYLINK_MODE_INBAND) {
		reg = QCA8K_PORT_STATUS_LINK_AUTO;
	} else {
		switch (speed) {
		case 10:
			reg = QCA8K_PORT_STATUS_SPEED_10;
			break;
		case 100:
			reg = QCA8K_PORT_STATUS_SPEED_100;
			break;
		case 1000:
			reg = QCA8K_PORT_STATUS_SPEED_1000;
			break;
		default:
			reg = QCA8K_PORT_STATUS_LINK_AUTO;
			break;
		}
		if (duplex == DUPLEX_FULL)
			reg |= QCA8K_PORT_STATUS_DUPLEX;
		if (rx_pause || dsa_is_cpu_port(ds, port))
			reg |= QCA8K_PORT_STATUS_RXFLOW;
		if (tx_pause || dsa_is_cpu_port(ds, port))
			reg |= QCA8K_PORT_STATUS_TXFLOW;
	}
	reg |= QCA8K_PORT_STATUS_TXMAC | QCA8K_PORT_STATUS_RXMAC;
	(void)qca8k_write(priv, QCA8K_REG_PORT_STATUS(port), reg);
}

// Steps back from the embedded handle to the record around it. This holds for handles inside a
// struct qca8k_pcs, such as the two that qca8k_setup_pcs fills.
static struct qca8k_pcs *pcs_to_qca8k_pcs(struct phylink_pcs_handle *pcs)
{
	return container_of(pcs, struct qca8k_pcs, pcs);
}

// Decodes the port status register for phylink. A value of 0x17e reads as link up, 1000 Mbit/s,
// full duplex and pause both ways. If the read fails just link is set, to down, and the other
// fields keep what the caller had in them.
static void qca8k_pcs_get_state(struct phylink_pcs_handle *pcs, struct phylink_state *state)
{
	struct qca8k_pcs *qpcs = pcs_to_qca8k_pcs(pcs);
	u32 reg;

	if (qca8k_read(qpcs->priv, QCA8K_REG_PORT_STATUS(qpcs->port), &reg) < 0) {
		state->link = 0;
		return;
	}
	state->link = !!(reg & QCA8K_PORT_STATUS_LINK_UP);
	// Negotiation is reported as done whenever the link is up, from the same bit.
	state->neg_done = !!(reg & QCA8K_PORT_STATUS_LINK_UP);
	switch (reg & QCA8K_PORT_STATUS_SPEED_MASK) {
	case QCA8K_PORT_STATUS_SPEED_10:
		state->speed = 10;
		break;
	case QCA8K_PORT_STATUS_SPEED_100:
		state->speed = 100;
		break;
	case QCA8K_PORT_STATUS_SPEED_1000:
		state->speed = 1000;
		break;
	default:
		state->speed = PHY_SPEED_UNKNOWN;
		break;
	}
	state->duplex = reg & QCA8K_PORT_STATUS_DUPLEX ? DUPLEX_FULL : DUPLEX_HALF;
	if (reg & QCA8K_PORT_STATUS_RXFLOW)
		state->pause |= PAUSE_RX;
	if (reg & QCA8K_PORT_STATUS_TXFLOW)
		state->pause |= PAUSE_TX;
}

// Sets up the SerDes behind port 0 or 6: negotiation first, then the SGMII control register, then
// delays and clock edges in the pad registers. The first failing register access ends it, and
// earlier writes stay in effect.
static int qca8k_pcs_config(struct phylink_pcs_handle *pcs, unsigned int neg_mode, phy_interface_t interface,
			    const unsigned long *, bool)
{
	struct qca8k_pcs *qpcs = pcs_to_qca8k_pcs(pcs);
	struct qca8k_priv *priv = qpcs->priv;
	int port = qpcs->port, cpu_port_index, ret;
	u32 reg, val;

	switch (port) {
	case 0:
		reg = QCA8K_REG_PORT0_PAD_CTRL;
		cpu_port_index = 0;
		break;
	case 6:
		reg = QCA8K_REG_PORT6_PAD_CTRL;
		cpu_port_index = 1;
		break;
	default:
		return -EINVAL;
	}

	// In-band negotiation on: the SerDes negotiates.
	ret = qca8k_rmw(priv, QCA8K_REG_PWS, QCA8K_PWS_SERDES_AEN_DIS,
			neg_mode == NEG_INBAND_AN_ON ? 0 : QCA8K_PWS_SERDES_AEN_DIS);
	if (ret)
		return ret;

	ret = qca8k_read(priv, QCA8K_REG_SGMII_CTRL, &val);
	if (ret)
		return ret;
	val |= QCA8K_SGMII_EN_SD;
	if (priv->ports_config.sgmii_enable_pll)
		val |= QCA8K_SGMII_EN_PLL | QCA8K_SGMII_EN_RX | QCA8K_SGMII_EN_TX;
	val &= ~QCA8K_SGMII_MODE_CTRL_MASK;
	// A CPU port takes the PHY side of the link, because the CPU's MAC is at the other end.
	// Elsewhere SGMII makes the switch the MAC side, and the remaining mode is 1000BASE-X.
	if (dsa_is_cpu_port(priv->ds, port))
		val |= QCA8K_SGMII_MODE_CTRL_PHY;
	else if (interface == PHY_INTERFACE_MODE_SGMII)
		val |= QCA8K_SGMII_MODE_CTRL_MAC;
	else
		val |= QCA8K_SGMII_MODE_CTRL_BASEX;
	ret = qca8k_write(priv, QCA8K_REG_SGMII_CTRL, val);
	if (ret)
		return ret;
	// Has to come before reg may be redirected below, because the delays belong in the port's own
	// pad register.
	if (interface == PHY_INTERFACE_MODE_SGMII)
		qca8k_mac_config_setup_internal_delay(priv, cpu_port_index, reg);

	// On these chips both ports' clock edges live in port 0's pad register.
	if (priv->switch_id == QCA8K_ID_QCA8327 || priv->switch_id == QCA8K_ID_QCA8337)
		reg = QCA8K_REG_PORT0_PAD_CTRL;
	val = 0;
	if (priv->ports_config.sgmii_rx_clk_falling_edge)
		val |= QCA8K_PORT_PAD_SGMII_RXCLK_FALLING_EDGE;
	if (priv->ports_config.sgmii_tx_clk_falling_edge)
		val |= QCA8K_PORT_PAD_SGMII_TXCLK_FALLING_EDGE;
	// With neither flag set the register is left alone. With one set, the mask still covers both
	// edges, so the other edge bit is cleared.
	if (val) {
		ret = qca8k_rmw(priv, reg,
				QCA8K_PORT_PAD_SGMII_RXCLK_FALLING_EDGE | QCA8K_PORT_PAD_SGMII_TXCLK_FALLING_EDGE, val);
		if (ret)
			return ret;
	}
	return 0;
}

static void qca8k_pcs_an_restart(struct phylink_pcs_handle *) {}

const struct phylink_pcs_table qca8k_pcs_table = {
	.pcs_read_state = qca8k_pcs_get_state,
	.pcs_config = qca8k_pcs_config,
	.pcs_restart_an = qca8k_pcs_an_restart,
};

// Records the port in port_enabled_map besides starting its MACs, so that qca8k_port_change_mtu
// knows which CPU ports to stop and restart. The PHY may be null, and CPU ports have no pause
// modes to advertise.
static int qca8k_port_enable(struct dsa_switch *ds, int port, struct phy_device *phy)
{
	struct qca8k_priv *priv = ds_priv(ds);
	qca8k_port_set_status(priv, port, 1);
	priv->port_enabled_map |= (u8)(1u << port);
	if (dsa_is_user_port(ds, port) && phy)
		phy_support_asym_pause(phy);
	return 0;
}

static void qca8k_port_disable(struct dsa_switch *ds, int port)
{
	struct qca8k_priv *priv = ds_priv(ds);
	qca8k_port_set_status(priv, port, 0);
	priv->port_enabled_map &= (u8) ~(1u << port);
}

// Sets the switch-wide frame size on behalf of a CPU port. An MTU of 1500 writes 1518, and the
// maximum of 9000 writes 9018.
static int qca8k_port_change_mtu(struct dsa_switch *ds, int port, int new_mtu)
{
	struct qca8k_priv *priv = ds_priv(ds);
	// User ports take any size the CPU port's MTU allows.
	if (!dsa_is_cpu_port(ds, port))
		return 0;
	// The frame size may only change with the CPU ports' MACs off.
	if (priv->port_enabled_map & (1u << 0))
		qca8k_port_set_status(priv, 0, 0);
	if (priv->port_enabled_map & (1u << 6))
		qca8k_port_set_status(priv, 6, 0);
	int ret = qca8k_write(priv, QCA8K_MAX_FRAME_SIZE, (u32)new_mtu + QCA8K_FRAME_OVERHEAD);
	// Runs even when the write failed, so CPU ports that were on do not stay off; the write's
	// result is returned afterwards. Ports that were not enabled remain off.
	if (priv->port_enabled_map & (1u << 0))
		qca8k_port_set_status(priv, 0, 1);
	if (priv->port_enabled_map & (1u << 6))
		qca8k_port_set_status(priv, 6, 1);
	return ret;
}

static int qca8k_port_max_mtu(struct dsa_switch *, int) { return QCA8K_MAX_MTU; }

// The aggregating device only: a bonding member carries the bonding flag
// too, and stands for its own CPU port.
static bool qca8k_is_lag_master(const struct net_device *dev)
{
	return dev && netif_is_lag_master(dev);
}

// Moves a user port to the CPU port or ports behind another conduit, updating both directions of
// the forwarding masks. With CPU ports 0 and 6, moving port 2 to port 6's conduit gives new_mask
// 0x40: port 2 drops bit 0 and gains bit 6, port 0 drops bit 2 and port 6 gains it. If no CPU port
// matches, the mask is 0 and the port is cut off from the CPU.
static int qca8k_port_change_master(struct dsa_switch *ds, int port, struct net_device *master,
				    struct netlink_ext_ack *)
{
	struct qca8k_priv *priv = ds_priv(ds);
	u32 cpu_ports = dsa_cpu_ports(ds), new_mask = 0;
	int ret;

	for (int i = 0; i < QCA8K_NUM_PORTS; i++) {
		if (!(cpu_ports & (1u << i)))
			continue;
		struct dsa_port *cpu = dsa_to_port(ds, i);
		// A LAG conduit stands for all its member CPU ports.
		if (qca8k_is_lag_master(master) ? cpu->lag && cpu->lag->dev == master : cpu->master == master)
			new_mask |= 1u << i;
	}
	// The mutex keeps this series of writes from mixing with other holders of reg_mutex. An error
	// stops the loop, and the masks already written stay changed.
	mutex_lock(&priv->reg_mutex);
	ret = qca8k_rmw(priv, QCA8K_PORT_LOOKUP_CTRL(port), cpu_ports & QCA8K_PORT_LOOKUP_MEMBER, new_mask);
	for (int i = 0; !ret && i < QCA8K_NUM_PORTS; i++) {
		if (!(cpu_ports & (1u << i)))
			continue;
		ret = qca8k_rmw(priv, QCA8K_PORT_LOOKUP_CTRL(i), 1u << port, new_mask & (1u << i) ? 1u << port : 0);
	}
	mutex_unlock(&priv->reg_mutex);
	return ret;
}

// A CPU port joining or leaving an aggregated conduit changes the CPU
// ports of the user ports behind it.
int qca8k_lag_refresh_master(struct dsa_switch *ds, struct net_device *lag_dev)
{
	struct dsa_port *dp;

	if (!qca8k_is_lag_master(lag_dev))
		return 0;
	dsa_switch_for_each_port (dp, ds) {
		// cpu_dp is tested before the conduit lookup because a user port may have no CPU port
		// assigned.
		if (!dsa_port_is_user(dp) || !dp->cpu_dp || dsa_port_to_master(dp) != lag_dev)
			continue;
		int ret = qca8k_port_change_master(ds, (int)dp->index, lag_dev, nullptr);
		if (ret)
			return ret;
	}
	return 0;
}

// The table through which the switch layer reaches the driver; probe stores it in ds->ops before
// registering. The handlers receive the dsa_switch and get the driver's record from its priv
// field.
const struct dsa_switch_ops qca8k_switch_ops = {
	.get_tag_protocol = qca8k_get_tag_protocol,
	.connect_tag_protocol = qca8k_connect_tag_protocol,
	.port_change_master = qca8k_port_change_master,
	.setup = qca8k_setup,
	.get_phy_flags = qca8k_get_phy_flags,
	.phylink_get_caps = qca8k_phylink_get_caps,
	.phylink_mac_select_pcs = qca8k_phylink_mac_select_pcs,
	.phylink_mac_config = qca8k_phylink_mac_config,
	.phylink_mac_link_down = qca8k_phylink_mac_link_down,
	.phylink_mac_link_up = qca8k_phylink_mac_link_up,
	.get_strings = qca8k_get_strings,
	.get_ethtool_stats = qca8k_get_ethtool_stats,
	.get_sset_count = qca8k_get_sset_count,
	.port_enable = qca8k_port_enable,
	.port_disable = qca8k_port_disable,
	.get_mac_eee = qca8k_get_mac_eee,
	.set_mac_eee = qca8k_set_mac_eee,
	.set_ageing_time = qca8k_set_ageing_time,
	.port_bridge_join = qca8k_port_bridge_join,
	.port_bridge_leave = qca8k_port_bridge_leave,
	.port_stp_state_set = qca8k_port_stp_state_set,
	.port_fast_age = qca8k_port_fast_age,
	.port_pre_bridge_flags = qca8k_port_pre_bridge_flags,
	.port_bridge_flags = qca8k_port_bridge_flags,
	.port_vlan_filtering = qca8k_port_vlan_filtering,
	.port_vlan_add = qca8k_port_vlan_add,
	.port_vlan_del = qca8k_port_vlan_del,
	.port_fdb_add = qca8k_port_fdb_add,
	.port_fdb_del = qca8k_port_fdb_del,
	.port_fdb_dump = qca8k_port_fdb_dump,
	.lag_fdb_add = qca8k_lag_fdb_add,
	.lag_fdb_del = qca8k_lag_fdb_del,
	.port_mdb_add = qca8k_port_mdb_add,
	.port_mdb_del = qca8k_port_mdb_del,
	.port_mirror_add = qca8k_port_mirror_add,
	.port_mirror_del = qca8k_port_mirror_del,
	.port_change_mtu = qca8k_port_change_mtu,
	.port_max_mtu = qca8k_port_max_mtu,
	.port_lag_join = qca8k_port_lag_join,
	.port_lag_leave = qca8k_port_lag_leave,
	.master_state_change = qca8k_master_change,
};

// The match table also carries the per-chip data that probe reads, so a new compatible string
// needs an entry with data there, or the id check ends with -ENODEV.
static struct mdio_driver qca8kmdio_driver = {
	.mdiodrv = {.driver = {.name = "qca8k", .of_match_table = qca8k_of_match}},
	.probe = qca8k_sw_probe,
	.remove = qca8k_sw_remove,
	.shutdown = qca8k_sw_shutdown,
};

int __init qca8k_sw_driver_init(void) { return mdio_driver_register(&qca8kmdio_driver); }
device_initcall(qca8k_sw_driver_init);
