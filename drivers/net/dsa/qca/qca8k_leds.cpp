// The LEDs of the QCA8K's PHY ports: up to three per port, each switched
// by a 2-bit pattern field (off, blink, on, or the hardware rule). The
// rule of LED n is a word in control register n that ports 1 to 4 share
// and port 5 has its own half of; the "netdev" trigger's link, duplex and
// traffic modes map onto its bits, so the switch shows them by itself.
#include "qca8k.h"

#include <zelvo/device.h>
#include <zelvo/netdevice.h>
#include <zelvo/errno.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>

#define QCA8K_LED_CTRL_REG(n) (0x50 + 4 * (n))
#define QCA8K_LED_PATTERN_REG 0x5c
#define QCA8K_LED_PATTERN_MASK 0x3u
#define QCA8K_LED_ALWAYS_OFF 0
#define QCA8K_LED_ALWAYS_BLINK_4HZ 1
#define QCA8K_LED_ALWAYS_ON 2
#define QCA8K_LED_RULE_CONTROLLED 3
#define QCA8K_LED_RULE_MASK 0x3fffu
#define QCA8K_LED_BLINK_RATE_BIT (1u << 0)
#define QCA8K_LED_TX_BLINK (1u << 4)
#define QCA8K_LED_RX_BLINK (1u << 5)
#define QCA8K_LED_LINK_10M (1u << 8)
#define QCA8K_LED_LINK_100M (1u << 9)
#define QCA8K_LED_LINK_1000M (1u << 10)
#define QCA8K_LED_HALF_DUPLEX (1u << 12)
#define QCA8K_LED_FULL_DUPLEX (1u << 13)
// The one blink the hardware has.
#define QCA8K_LED_BLINK_MS 125

struct qca8k_led_field {
	u32 reg;
	u32 shift;
};

// Where the pattern field of LED led_num of port_num lives.
constexpr qca8k_led_field qca8k_get_enable_led_reg(unsigned int port_num, unsigned int led_num)
{
	if (port_num == 0)
		return {QCA8K_LED_CTRL_REG(led_num), 14};
	if (port_num == 4)
		return {QCA8K_LED_CTRL_REG(led_num), 30};
	return {QCA8K_LED_PATTERN_REG, 2 * (3 * port_num + led_num + 1)};
}
// Where the rule of the LED lives: the word of ports 1 to 4, or port 5's.
constexpr qca8k_led_field qca8k_get_control_led_reg(unsigned int port_num, unsigned int led_num)
{
	return {QCA8K_LED_CTRL_REG(led_num), port_num == 4 ? 16u : 0u};
}
static_assert(qca8k_get_enable_led_reg(0, 0).reg == 0x50 && qca8k_get_enable_led_reg(0, 0).shift == 14);
static_assert(qca8k_get_enable_led_reg(0, 2).reg == 0x58 && qca8k_get_enable_led_reg(0, 2).shift == 14);
static_assert(qca8k_get_enable_led_reg(1, 0).reg == 0x5c && qca8k_get_enable_led_reg(1, 0).shift == 8);
static_assert(qca8k_get_enable_led_reg(3, 2).reg == 0x5c && qca8k_get_enable_led_reg(3, 2).shift == 24);
static_assert(qca8k_get_enable_led_reg(4, 1).reg == 0x54 && qca8k_get_enable_led_reg(4, 1).shift == 30);
static_assert(qca8k_get_control_led_reg(2, 1).reg == 0x54 && qca8k_get_control_led_reg(2, 1).shift == 0);
static_assert(qca8k_get_control_led_reg(4, 2).reg == 0x58 && qca8k_get_control_led_reg(4, 2).shift == 16);

// The trigger's modes and the rule bits that show them.
static constexpr struct {
	unsigned int mode;
	u32 rule;
} qca8k_led_modes[] = {
	{LED_NETDEV_TX, QCA8K_LED_TX_BLINK},	      {LED_NETDEV_RX, QCA8K_LED_RX_BLINK},
	{LED_NETDEV_LINK_10, QCA8K_LED_LINK_10M},     {LED_NETDEV_LINK_100, QCA8K_LED_LINK_100M},
	{LED_NETDEV_LINK_1000, QCA8K_LED_LINK_1000M}, {LED_NETDEV_HALF_DUPLEX, QCA8K_LED_HALF_DUPLEX},
	{LED_NETDEV_FULL_DUPLEX, QCA8K_LED_FULL_DUPLEX},
};

// The rule for the modes, or -EOPNOTSUPP when they ask what no rule bit shows.
int qca8k_parse_netdev(unsigned long modes)
{
	u32 rule = 0;

	for (const auto &m : qca8k_led_modes)
		if (modes & (1ul << m.mode))
			rule |= m.rule;
	if (modes && !rule)
		return -EOPNOTSUPP;
	return (int)(rule | QCA8K_LED_BLINK_RATE_BIT);
}

static struct qca8k_led *qca8k_led_of(struct led_classdev *cdev) { return container_of(cdev, struct qca8k_led, cdev); }

static int qca8k_led_set_pattern(struct qca8k_led *led, u32 pattern)
{
	qca8k_led_field f = qca8k_get_enable_led_reg(led->port_num, led->led_num);

	return qca8k_rmw(led->priv, f.reg, QCA8K_LED_PATTERN_MASK << f.shift, pattern << f.shift);
}

static int qca8k_led_get_pattern(struct qca8k_led *led, u32 *pattern)
{
	qca8k_led_field f = qca8k_get_enable_led_reg(led->port_num, led->led_num);
	u32 val;
	int err = qca8k_read(led->priv, f.reg, &val);

	if (err)
		return err;
	*pattern = (val >> f.shift) & QCA8K_LED_PATTERN_MASK;
	return 0;
}

static int qca8k_led_brightness_set(struct led_classdev *cdev, u32 brightness)
{
	return qca8k_led_set_pattern(qca8k_led_of(cdev), brightness ? QCA8K_LED_ALWAYS_ON : QCA8K_LED_ALWAYS_OFF);
}

static int qca8k_cled_blink_set(struct led_classdev *cdev, unsigned long *delay_on, unsigned long *delay_off)
{
	if (!*delay_on && !*delay_off) {
		*delay_on = QCA8K_LED_BLINK_MS;
		*delay_off = QCA8K_LED_BLINK_MS;
	}
	if (*delay_on != QCA8K_LED_BLINK_MS || *delay_off != QCA8K_LED_BLINK_MS)
		return -EINVAL;
	return qca8k_led_set_pattern(qca8k_led_of(cdev), QCA8K_LED_ALWAYS_BLINK_4HZ);
}

static int qca8k_cled_hw_control_is_supported(struct led_classdev *, unsigned long modes)
{
	int rule = qca8k_parse_netdev(modes);
	return rule < 0 ? rule : 0;
}

static int qca8k_cled_hw_control_set(struct led_classdev *cdev, unsigned long modes)
{
	struct qca8k_led *led = qca8k_led_of(cdev);
	qca8k_led_field f = qca8k_get_control_led_reg(led->port_num, led->led_num);
	int rule = qca8k_parse_netdev(modes);
	int err;

	if (rule < 0)
		return rule;
	err = qca8k_led_set_pattern(led, QCA8K_LED_RULE_CONTROLLED);
	if (err)
		return err;
	return qca8k_rmw(led->priv, f.reg, QCA8K_LED_RULE_MASK << f.shift, (u32)rule << f.shift);
}

static int qca8k_cled_hw_control_get(struct led_classdev *cdev, unsigned long *modes)
{
	struct qca8k_led *led = qca8k_led_of(cdev);
	qca8k_led_field f = qca8k_get_control_led_reg(led->port_num, led->led_num);
	u32 pattern, val;
	int err = qca8k_led_get_pattern(led, &pattern);

	if (err)
		return err;
	if (pattern != QCA8K_LED_RULE_CONTROLLED)
		return -EINVAL;
	err = qca8k_read(led->priv, f.reg, &val);
	if (err)
		return err;
	u32 rule = (val >> f.shift) & QCA8K_LED_RULE_MASK;
	for (const auto &m : qca8k_led_modes)
		if (rule & m.rule)
			*modes |= 1ul << m.mode;
	return 0;
}

static struct device *qca8k_cled_hw_control_get_device(struct led_classdev *cdev)
{
	struct qca8k_led *led = qca8k_led_of(cdev);
	struct dsa_port *dp = dsa_to_port(led->priv->ds, led->port_num + 1);

	if (!dp || !dsa_port_is_user(dp) || !dp->slave)
		return nullptr;
	return &dp->slave->dev;
}

static int qca8k_led_initial_state(struct qca8k_led *led, struct device_node *np)
{
	enum led_default_state state = led_init_default_state_get(of_fwnode_handle(np));
	u32 pattern;

	switch (state) {
	case LEDS_DEFSTATE_ON:
		led->cdev.brightness = 1;
		return qca8k_led_set_pattern(led, QCA8K_LED_ALWAYS_ON);
	case LEDS_DEFSTATE_KEEP:
		led->cdev.brightness = !qca8k_led_get_pattern(led, &pattern) && pattern == QCA8K_LED_ALWAYS_ON;
		return 0;
	default:
		led->cdev.brightness = 0;
		return qca8k_led_set_pattern(led, QCA8K_LED_ALWAYS_OFF);
	}
}

// One port's "leds" children; -ENOMEM ends the whole set-up.
static int qca8k_parse_port_leds(struct qca8k_priv *priv, struct device_node *port, int port_num)
{
	struct device_node *leds = of_get_child_by_name(port, "leds");
	struct device_node *np;
	u32 reg;

	if (!leds)
		return 0;
	for_each_child_of_node (leds, np) {
		if (of_property_read_u32(np, "reg", &reg))
			continue;
		int led_num = (int)reg;
		if (led_num > 2) {
			dev_warn(priv->dev, "Invalid LED reg %d defined for port %d", led_num, port_num);
			continue;
		}
		struct qca8k_led *led = &priv->ports_led[3 * port_num + led_num];
		led->port_num = (u8)port_num;
		led->led_num = (u8)led_num;
		led->priv = priv;
		qca8k_led_initial_state(led, np);
		led->cdev.max_brightness = 1;
		led->cdev.set_brightness_sleeping = qca8k_led_brightness_set;
		led->cdev.set_blink = qca8k_cled_blink_set;
		led->cdev.hw_mode_supported = qca8k_cled_hw_control_is_supported;
		led->cdev.hw_mode_set = qca8k_cled_hw_control_set;
		led->cdev.hw_mode_get = qca8k_cled_hw_control_get;
		led->cdev.hw_mode_device = qca8k_cled_hw_control_get_device;
		led->cdev.hw_trigger_name = "netdev";

		struct led_naming_data init = {};
		init.fw_node = of_fwnode_handle(np);
		init.fallback_label = ":port";
		init.device_part_required = true;
		char *name = kasprintf(GFP_KERNEL, "%s:0%d", priv->ds->user_mii_bus->id, port_num);
		if (!name) {
			of_node_put(np);
			of_node_put(leds);
			return -ENOMEM;
		}
		init.device_part = name;
		if (devm_led_classdev_register_ext(priv->dev, &led->cdev, &init))
			dev_warn(priv->dev, "Failed to init LED %d for port %d", led_num, port_num);
		kfree(name);
	}
	of_node_put(leds);
	return 0;
}

int qca8k_setup_led_ctrl(struct qca8k_priv *priv)
{
	struct device_node *ports = of_get_child_by_name(priv->dev->of_node, "ports");
	struct device_node *port;
	u32 reg;

	if (!ports) {
		dev_info(priv->dev, "No ports node specified in device tree!");
		return 0;
	}
	// The names come from the switch's own PHY bus: with outside PHYs there is none, and
	// the internal PHYs' LEDs are not in use.
	if (!priv->ds->user_mii_bus) {
		of_node_put(ports);
		return 0;
	}
	for_each_available_child_of_node (ports, port) {
		if (of_property_read_u32(port, "reg", &reg))
			continue;
		// Only the PHY ports 1 to 5 have LEDs (and records): not the CPU-side ports,
		// nor numbers past the switch's ports.
		if (reg < 1 || reg > 5)
			continue;
		int err = qca8k_parse_port_leds(priv, port, (int)reg - 1);
		if (err) {
			of_node_put(port);
			of_node_put(ports);
			return err;
		}
	}
	of_node_put(ports);
	return 0;
}
