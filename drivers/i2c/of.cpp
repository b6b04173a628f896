// Chips described as children of a controller's device-tree node become
// clients when its adapter registers; drivers' compatible tables match
// clients with a node and, by name, clients made without one. Controller
// drivers read their bus timing from the standard properties here.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/i2c.h>
#include <zelvo/of.h>
#include <zelvo/of_device.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/string.h>

// The high bits of a child's "reg": a ten-bit address, the adapter's own target
// address.
#define OF_I2C_TEN_BIT_ADDRESS (1u << 31)
#define OF_I2C_OWN_TARGET_ADDRESS (1u << 30)

// Builds the board info from one child node: the type from its compatible string, the address and
// two flags from "reg", two more flags from properties. info is zeroed first because the flags are
// ORed in one by one. On a negative result info may be partly filled and must not be used.
int of_i2c_get_board_info(struct device *dev, struct device_node *node, struct i2c_board_info *info)
{
	u32 addr;
	int ret;

	memset(info, 0, sizeof(*info));
	if (of_alias_from_compatible(node, info->type, sizeof(info->type)) < 0) {
		dev_err(dev, "of_i2c: modalias failure on %pOF\n", node);
		return -EINVAL;
	}
	ret = of_property_read_u32(node, "reg", &addr);
	if (ret) {
		dev_err(dev, "of_i2c: invalid reg on %pOF\n", node);
		return ret;
	}
	// Both marker bits are stripped from addr before it is narrowed to 16 bits. A reg of
	// 0x80000150 becomes address 0x150 with I2C_CLIENT_TEN_BIT; 0x40000010 becomes address 0x10
	// with I2C_CLIENT_OWN_TARGET.
	if (addr & OF_I2C_TEN_BIT_ADDRESS) {
		addr &= ~OF_I2C_TEN_BIT_ADDRESS;
		info->flags |= I2C_CLIENT_TEN_BIT;
	}
	if (addr & OF_I2C_OWN_TARGET_ADDRESS) {
		addr &= ~OF_I2C_OWN_TARGET_ADDRESS;
		info->flags |= I2C_CLIENT_OWN_TARGET;
	}
	info->addr = (u16)addr;
	info->of_node = node;
	info->fwnode = of_fwnode_handle(node);
	if (of_property_read_bool(node, "host-notify"))
		info->flags |= I2C_CLIENT_RAISES_NOTIFY;
	if (of_property_present(node, "wakeup-source"))
		info->flags |= I2C_CLIENT_WAKES;
	return 0;
}

static int of_i2c_register_device(struct i2c_adapter *adap, struct device_node *node)
{
	struct i2c_board_info info;
	struct i2c_client *client;
	int ret;

	ret = of_i2c_get_board_info(&adap->dev, node, &info);
	if (ret)
		return ret;
	client = i2c_new_client_device(adap, &info);
	if (IS_ERR(client)) {
		dev_err(&adap->dev, "of_i2c: Failure registering %pOF\n", node);
		return (int)PTR_ERR(client);
	}
	return 0;
}

// One child that fails is logged and the walk goes on, so a bad node does not hide its siblings;
// the caller gets no result.
void of_i2c_register_devices(struct i2c_adapter *adap)
{
	struct device_node *bus, *node;

	if (!adap->dev.of_node)
		return;
	// Clients may sit under an "i2c-bus" subnode, which keeps them apart from the controller's
	// other children; without one, the controller's own children are taken.
	bus = of_get_child_by_name(adap->dev.of_node, "i2c-bus");
	if (!bus)
		bus = adap->dev.of_node;
	for_each_available_child_of_node (bus, node) {
		// A child another registration of this bus already made is left alone.
		if (of_node_test_and_set_flag(node, of_flag_populated))
			continue;
		if (of_i2c_register_device(adap, node)) {
			dev_err(&adap->dev, "Failed to create I2C device for %pOF\n", node);
			// The flag was claimed before the client existed, so a failure has to give it back, or
			// a later registration would skip this node.
			of_node_clear_flag(node, of_flag_populated);
		}
	}
}

// A table entry whose compatible, whole or without its vendor prefix, is the
// client's name.
static const struct of_device_id *i2c_of_match_device_by_name(const struct of_device_id *matches,
							      const struct i2c_client *client)
{
	// An entry with an empty compatible ends the table. A client named "temp1" matches "temp1" as
	// well as "acme,temp1", since the part after the comma is compared too.
	for (; matches->compatible[0]; matches++) {
		const char *name = strchr(matches->compatible, ',');

		if (sysfs_streq(client->name, matches->compatible))
			return matches;
		if (name && sysfs_streq(client->name, name + 1))
			return matches;
	}
	return nullptr;
}

const struct of_device_id *i2c_of_match_device(const struct of_device_id *matches, struct i2c_client *client)
{
	const struct of_device_id *match;

	if (!matches || !client)
		return nullptr;
	// The node match is tried first, so a client whose node is listed is not diverted by an entry
	// that merely has a similar name.
	match = of_match_device(matches, &client->dev);
	if (match)
		return match;
	return i2c_of_match_device_by_name(matches, client);
}

static void i2c_parse_timing(struct device *dev, const char *prop, u32 *val, u32 def, bool use_def)
{
	// A nonzero result means the property could not be read. Without use_def no default is stored,
	// and a caller that wants one must preset the field.
	if (device_property_read_u32(dev, prop, val) && use_def)
		*val = def;
}

void i2c_parse_fw_timings(struct device *dev, struct i2c_bus_timing *t, bool use_defaults)
{
	bool u = use_defaults;
	u32 d;

	i2c_parse_timing(dev, "clock-frequency", &t->bus_freq_hz, 100000, u);
	// The bus frequency must be settled before this line, because the rise and fall defaults
	// depend on it: 100000 gives a rise time of 1000 ns, 400000 gives 300 and 1000000 gives 120.
	d = t->bus_freq_hz <= 100000 ? 1000 : t->bus_freq_hz <= 400000 ? 300 : 120;
	i2c_parse_timing(dev, "i2c-scl-rising-time-ns", &t->scl_rise_ns, d, u);
	d = t->bus_freq_hz <= 400000 ? 300 : 120;
	i2c_parse_timing(dev, "i2c-scl-falling-time-ns", &t->scl_fall_ns, d, u);
	i2c_parse_timing(dev, "i2c-scl-internal-delay-ns", &t->scl_int_delay_ns, 0, u);
	// SDA's default is the SCL fall time read just above, so this line has to stay after that one.
	i2c_parse_timing(dev, "i2c-sda-falling-time-ns", &t->sda_fall_ns, t->scl_fall_ns, u);
	i2c_parse_timing(dev, "i2c-sda-hold-time-ns", &t->sda_hold_ns, 0, u);
	i2c_parse_timing(dev, "i2c-digital-filter-width-ns", &t->digital_filter_width_ns, 0, u);
	i2c_parse_timing(dev, "i2c-analog-filter-cutoff-frequency", &t->analog_filter_cutoff_freq_hz, 0, u);
}

const char *i2c_freq_mode_string(u32 bus_freq_hz)
{
	// Rates are compared exactly: 399999 is "Unknown Mode", not Fast Mode.
	switch (bus_freq_hz) {
	case 100000:
		return "Standard Mode (100 kHz)";
	case 400000:
		return "Fast Mode (400 kHz)";
	case 1000000:
		return "Fast Mode Plus (1.0 MHz)";
	case 1400000:
		return "Turbo Mode (1.4 MHz)";
	case 3400000:
		return "High Speed Mode (3.4 MHz)";
	case 5000000:
		return "Ultra Fast Mode (5.0 MHz)";
	default:
		return "Unknown Mode";
	}
}
