// The "netdev" trigger: the LED shows a named network device's link (any,
// or at a given speed or duplex) and blinks for its traffic. The device
// may come and go: the trigger follows the name. When the LED's hardware
// (a PHY's or a switch's) can run the trigger for that very device, the
// mode is handed to it and the software polls stop.
#include <zelvo/leds.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/ethtool.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kstrtox.h>
#include <zelvo/module.h>
#include <zelvo/mutex.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/workqueue.h>
#include <net/net_namespace.h>

// Keeps, for each LED, the followed device, its last known link state and a mode mask, and derives
// from them either a resting level plus a traffic poll or a mode for the hardware. Sysfs writes
// and network device events change that state in the same way: cancel the poll, take data->lock,
// update, then apply the baseline, which restarts the poll if it is needed. The poll itself takes
// no lock, so cancelling it first is what keeps it away from a change in progress. A reference is
// held on the device for as long as net_dev points to it.
#define NETDEV_TRIGGER_DEFAULT_INTERVAL_MS 50
// Neither 0 (half) nor 1 (full), so no duplex mode matches while the duplex is not known.
#define NETDEV_TRIGGER_DUPLEX_UNKNOWN	   0xff

// The modes that say the LED rests on: every link mode (bits 0 to 8).
#define NETDEV_TRIGGER_LINK_MODES 0x1ffUL
// Leaves out the plain link bit and the duplex bits: only the speeds exclude plain link.
#define NETDEV_TRIGGER_SPEED_MODES                                                                                     \
	(BIT(LED_NETDEV_LINK_10) | BIT(LED_NETDEV_LINK_100) | BIT(LED_NETDEV_LINK_1000) | BIT(LED_NETDEV_LINK_2500) |  \
	 BIT(LED_NETDEV_LINK_5000) | BIT(LED_NETDEV_LINK_10000))

static struct netdev_trigger_data *netdev_trigger_data_of(struct device *dev)
{
	return (struct netdev_trigger_data *)((struct led_classdev *)dev_get_drvdata(dev))->trigger_priv;
}

// The LED's hardware can run this trigger: it has the three mode
// operations and names this trigger as its own.
static bool netdev_trigger_hw_capable(struct led_classdev *led_cdev)
{
	return led_cdev->hw_mode_get && led_cdev->hw_mode_set && led_cdev->hw_mode_supported &&
	       led_cdev->hw_trigger_name && led_cdev->trigger &&
	       !strcmp(led_cdev->hw_trigger_name, led_cdev->trigger->name);
}

// Speed and duplex are written only when the carrier is up and the query succeeds. Callers reset
// the state first, so otherwise the unknown values remain rather than those of an earlier link.
static void netdev_trigger_read_link_state(struct netdev_trigger_data *data)
{
	struct ethtool_link_ksettings cmd = {};

	data->carrier_up = netif_carrier_ok(data->net_dev);
	if (data->carrier_up && !__ethtool_get_link_ksettings(data->net_dev, &cmd)) {
		data->link_speed = (s32)cmd.base.speed;
		data->duplex = cmd.base.duplex;
	}
}

static void netdev_trigger_reset_link_state(struct netdev_trigger_data *data)
{
	data->carrier_up = false;
	// Matches no entry of the speed table, so a link of unknown speed lights no speed mode.
	data->link_speed = -1;
	data->duplex = NETDEV_TRIGGER_DUPLEX_UNKNOWN;
}

// The modes are alternatives, not conditions to be met together: with link_100 and full_duplex
// set, a 10 Mbit/s full duplex link still lights the LED. The carrier is not checked here; the
// caller has already handled a link that is down.
static bool netdev_trigger_shows_on(struct netdev_trigger_data *data)
{
	static const struct {
		unsigned int bit;
		s32 speed;
	} speeds[] = {{LED_NETDEV_LINK_10, 10},	    {LED_NETDEV_LINK_100, 100},	  {LED_NETDEV_LINK_1000, 1000},
		      {LED_NETDEV_LINK_2500, 2500}, {LED_NETDEV_LINK_5000, 5000}, {LED_NETDEV_LINK_10000, 10000}};

	if (test_bit(LED_NETDEV_LINK, &data->mode))
		return true;
	for (auto &s : speeds)
		if (test_bit(s.bit, &data->mode) && data->link_speed == s.speed)
			return true;
	if (test_bit(LED_NETDEV_HALF_DUPLEX, &data->mode) && data->duplex == 0)
		return true;
	return test_bit(LED_NETDEV_FULL_DUPLEX, &data->mode) && data->duplex == 1;
}

// The LED's resting state, and the poll when traffic is shown.
static void netdev_trigger_apply_baseline(struct netdev_trigger_data *data)
{
	struct led_classdev *led_cdev = data->led;

	// The hardware gets the whole mask and no poll is scheduled. The callers have cancelled any
	// earlier one.
	if (data->offloaded) {
		led_cdev->hw_mode_set(led_cdev, data->mode);
		return;
	}
	// Remembers the level before the LED is switched off: at brightness 40, a lost carrier sets 0,
	// but blink_level stays 40 and is used when the link returns. An LED never lit starts at its
	// maximum.
	if (led_cdev->brightness)
		led_cdev->blink_level = led_cdev->brightness;
	if (!led_cdev->blink_level)
		led_cdev->blink_level = led_cdev->max_brightness;
	// No poll runs without a carrier; a later device event that finds the link up comes back here
	// and starts it.
	if (!data->carrier_up) {
		led_set_brightness(led_cdev, 0);
		return;
	}
	led_set_brightness(led_cdev, netdev_trigger_shows_on(data) ? led_cdev->blink_level : 0);
	// Delay 0 makes the first poll run at once; from then on the poll re-arms itself.
	if (test_bit(LED_NETDEV_TX, &data->mode) || test_bit(LED_NETDEV_RX, &data->mode))
		schedule_delayed_work(&data->work, 0);
}

// Only with the default interval, for the device the hardware serves, and for a mode it can show.
static bool netdev_trigger_offload_decision(struct netdev_trigger_data *data)
{
	struct led_classdev *led_cdev = data->led;
	struct device *hw_dev;
	int ret;

	if (!netdev_trigger_hw_capable(led_cdev))
		return false;
	// The comparison is in jiffies, so an interval that rounds to the same count passes too: with
	// 10 ms jiffies, 45 ms and 50 ms are both 5.
	if ((unsigned long)atomic_read(&data->interval) != msecs_to_jiffies(NETDEV_TRIGGER_DEFAULT_INTERVAL_MS))
		return false;
	hw_dev = led_cdev->hw_mode_device ? led_cdev->hw_mode_device(led_cdev) : nullptr;
	// Compares the device itself, not its name, so the hardware is never asked to show some other
	// interface.
	if (!hw_dev || !data->net_dev || hw_dev != &data->net_dev->dev)
		return false;
	// 0 means the hardware can show this exact mask. -EOPNOTSUPP is the ordinary refusal and stays
	// silent; other errors are logged, and both fall back to software.
	ret = led_cdev->hw_mode_supported(led_cdev, data->mode);
	if (ret == 0)
		return true;
	if (ret != -EOPNOTSUPP)
		dev_warn(led_cdev->dev, "Current mode check failed with error %d\n", ret);
	return false;
}

static int netdev_trigger_set_device(struct netdev_trigger_data *data, const char *name, size_t size)
{
	// Leaves room for the terminator written at device_name[size]. A trailing newline counts
	// towards size.
	if (size >= IFNAMSIZ)
		return -EINVAL;
	cancel_delayed_work_sync(&data->work);
	// The rtnl lock comes before data->lock because device events arrive with rtnl held and then
	// take data->lock; the opposite order could deadlock. The link query needs rtnl as well.
	rtnl_lock();
	mutex_lock(&data->lock);
	if (data->net_dev) {
		netdev_ref_put(data->net_dev);
		data->net_dev = nullptr;
	}
	memcpy(data->device_name, name, size);
	data->device_name[size] = 0;
	if (size > 0 && data->device_name[size - 1] == '\n')
		data->device_name[size - 1] = 0;
	// dev_get_by_name returns the device with a reference held. If none has this name yet, net_dev
	// stays null and the stored name lets the notifier pick the device up when it appears. An
	// empty name follows nothing.
	if (data->device_name[0])
		data->net_dev = dev_get_by_name(&init_net, data->device_name);
	netdev_trigger_reset_link_state(data);
	if (data->net_dev)
		netdev_trigger_read_link_state(data);
	// The old device's count means nothing for the new one. The first poll then blinks once if the
	// new device has already counted packets.
	data->last_packets = 0;
	netdev_trigger_apply_baseline(data);
	mutex_unlock(&data->lock);
	rtnl_unlock();
	return 0;
}

static ssize_t device_name_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct netdev_trigger_data *data = netdev_trigger_data_of(dev);
	ssize_t len;

	// Keeps the name from being read while set_device is copying a new one in.
	mutex_lock(&data->lock);
	len = sprintf(buf, "%s\n", data->device_name);
	mutex_unlock(&data->lock);
	return len;
}

static ssize_t device_name_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
	int ret = netdev_trigger_set_device(netdev_trigger_data_of(dev), buf, size);

	return ret < 0 ? ret : (ssize_t)size;
}
static struct device_attribute dev_attr_device_name = __ATTR_RW(device_name);

// One file per mode bit.
struct netdev_trigger_mode_file {
	// container_of steps from this member back to the whole struct, which is how one show and one
	// store function serve all eleven files and still find their bit.
	struct device_attribute attr;
	unsigned int bit;
};

static ssize_t netdev_trigger_mode_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	unsigned int bit = container_of(attr, struct netdev_trigger_mode_file, attr)->bit;

	return sprintf(buf, "%u\n", test_bit(bit, &netdev_trigger_data_of(dev)->mode) ? 1u : 0u);
}

static ssize_t netdev_trigger_mode_store(struct device *dev, struct device_attribute *attr, const char *buf,
					 size_t size)
{
	struct netdev_trigger_data *data = netdev_trigger_data_of(dev);
	unsigned int bit = container_of(attr, struct netdev_trigger_mode_file, attr)->bit;
	// The change is made on a copy, so a refused combination leaves the mode in force untouched.
	// With link set, writing 1 to link_100 fails until link is cleared.
	unsigned long state, mode = data->mode;
	int ret = kstrtoul(buf, 0, &state);

	if (ret)
		return ret;
	if (state)
		set_bit(bit, &mode);
	else
		clear_bit(bit, &mode);
	// Any link and a link at one speed contradict each other.
	if (test_bit(LED_NETDEV_LINK, &mode) && (mode & NETDEV_TRIGGER_SPEED_MODES))
		return -EINVAL;
	cancel_delayed_work_sync(&data->work);
	mutex_lock(&data->lock);
	data->mode = mode;
	// Must come after the new mode, which it tests, and before the baseline, which goes to the
	// hardware or to software by its result.
	data->offloaded = netdev_trigger_offload_decision(data);
	netdev_trigger_apply_baseline(data);
	mutex_unlock(&data->lock);
	return (ssize_t)size;
}

// The first argument is both the suffix of the variable and, through #fname, the name of the sysfs
// file.
#define NETDEV_TRIGGER_MODE_FILE(fname, fbit)                                                                          \
	static struct netdev_trigger_mode_file netdev_trigger_file_##fname = {                                         \
		{{#fname, 0644}, netdev_trigger_mode_show, netdev_trigger_mode_store}, fbit}
NETDEV_TRIGGER_MODE_FILE(link, LED_NETDEV_LINK);
NETDEV_TRIGGER_MODE_FILE(link_10, LED_NETDEV_LINK_10);
NETDEV_TRIGGER_MODE_FILE(link_100, LED_NETDEV_LINK_100);
NETDEV_TRIGGER_MODE_FILE(link_1000, LED_NETDEV_LINK_1000);
NETDEV_TRIGGER_MODE_FILE(link_2500, LED_NETDEV_LINK_2500);
NETDEV_TRIGGER_MODE_FILE(link_5000, LED_NETDEV_LINK_5000);
NETDEV_TRIGGER_MODE_FILE(link_10000, LED_NETDEV_LINK_10000);
NETDEV_TRIGGER_MODE_FILE(half_duplex, LED_NETDEV_HALF_DUPLEX);
NETDEV_TRIGGER_MODE_FILE(full_duplex, LED_NETDEV_FULL_DUPLEX);
NETDEV_TRIGGER_MODE_FILE(tx, LED_NETDEV_TX);
NETDEV_TRIGGER_MODE_FILE(rx, LED_NETDEV_RX);

static ssize_t interval_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%u\n",
		       jiffies_to_msecs((unsigned long)atomic_read(&netdev_trigger_data_of(dev)->interval)));
}

static ssize_t interval_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
	struct netdev_trigger_data *data = netdev_trigger_data_of(dev);
	unsigned long value;
	int ret;

	// The hardware blinks at its own rate.
	if (data->offloaded)
		return -EINVAL;
	ret = kstrtoul(buf, 0, &value);
	if (ret)
		return ret;
	// Out of range is ignored.
	if (value >= 5 && value <= 10000) {
		cancel_delayed_work_sync(&data->work);
		mutex_lock(&data->lock);
		// Stored in jiffies, so interval_show returns the rounded value: with 10 ms jiffies, 55
		// becomes 6 and reads back as 60.
		atomic_set(&data->interval, (int)msecs_to_jiffies((unsigned int)value));
		netdev_trigger_apply_baseline(data);
		mutex_unlock(&data->lock);
	}
	return (ssize_t)size;
}
static struct device_attribute dev_attr_interval = __ATTR_RW(interval);

static ssize_t offloaded_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%d\n", netdev_trigger_data_of(dev)->offloaded);
}
static struct device_attribute dev_attr_offloaded = __ATTR_RO(offloaded);

static struct attribute *netdev_trigger_files[] = {
	&dev_attr_device_name.attr,
	&netdev_trigger_file_link.attr.attr,
	&netdev_trigger_file_link_10.attr.attr,
	&netdev_trigger_file_link_100.attr.attr,
	&netdev_trigger_file_link_1000.attr.attr,
	&netdev_trigger_file_link_2500.attr.attr,
	&netdev_trigger_file_link_5000.attr.attr,
	&netdev_trigger_file_link_10000.attr.attr,
	&netdev_trigger_file_full_duplex.attr.attr,
	&netdev_trigger_file_half_duplex.attr.attr,
	&netdev_trigger_file_rx.attr.attr,
	&netdev_trigger_file_tx.attr.attr,
	&dev_attr_interval.attr,
	&dev_attr_offloaded.attr,
	nullptr,
};
static const struct attribute_group netdev_trigger_group = {.attrs = netdev_trigger_files};
static const struct attribute_group *netdev_trigger_groups[] = {&netdev_trigger_group, nullptr};

static int netdev_trigger_notify(struct notifier_block *nb, unsigned long evt, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;
	struct netdev_trigger_data *data = container_of(nb, struct netdev_trigger_data, notifier);

	// Other events are dropped before the poll is cancelled, so they do not disturb it.
	if (evt != NETDEV_UP && evt != NETDEV_DOWN && evt != NETDEV_CHANGE && evt != NETDEV_REGISTER &&
	    evt != NETDEV_UNREGISTER && evt != NETDEV_CHANGENAME)
		return NOTIFY_DONE;
	// Another device matters only when it takes the name followed.
	if (dev != data->net_dev &&
	    !((evt == NETDEV_REGISTER || evt == NETDEV_CHANGENAME) && !strcmp(dev->name, data->device_name)))
		return NOTIFY_DONE;

	cancel_delayed_work_sync(&data->work);
	mutex_lock(&data->lock);
	// NETDEV_DOWN has no case below: this reset alone marks the carrier as down, and the baseline
	// then switches the LED off.
	netdev_trigger_reset_link_state(data);
	switch (evt) {
	case NETDEV_CHANGENAME:
	case NETDEV_REGISTER:
		if (data->net_dev)
			netdev_ref_put(data->net_dev);
		// The new reference replaces the one just dropped. After NETDEV_REGISTER the link state
		// stays unknown until an up or change event reads it.
		netdev_ref_hold(dev);
		data->net_dev = dev;
		if (evt == NETDEV_CHANGENAME)
			netdev_trigger_read_link_state(data);
		break;
	case NETDEV_UNREGISTER:
		// Only the followed device gets this far with this event, so net_dev is not null. The
		// reference must go, since unregistering waits for it; the name is kept for a device that
		// takes it later.
		netdev_ref_put(data->net_dev);
		data->net_dev = nullptr;
		break;
	case NETDEV_UP:
	case NETDEV_CHANGE:
		netdev_trigger_read_link_state(data);
		break;
	}
	netdev_trigger_apply_baseline(data);
	mutex_unlock(&data->lock);
	return NOTIFY_DONE;
}

static void netdev_trigger_poll_work(struct work_struct *work)
{
	struct netdev_trigger_data *data = container_of(to_delayed_work(work), struct netdev_trigger_data, work);
	struct rtnl_link_stats64 temp;
	const struct rtnl_link_stats64 *stats;
	u32 packets;

	// Returning without scheduling ends the poll, here and when neither tx nor rx is set. The next
	// baseline starts it again if there is traffic to show.
	if (!data->net_dev) {
		led_set_brightness(data->led, 0);
		return;
	}
	if (!test_bit(LED_NETDEV_TX, &data->mode) && !test_bit(LED_NETDEV_RX, &data->mode))
		return;
	stats = dev_get_stats(data->net_dev, &temp);
	// Only the low 32 bits are kept. That is enough, as the sum is tested for a change and never
	// for its size, so a wrap does no harm.
	packets = (test_bit(LED_NETDEV_TX, &data->mode) ? (u32)stats->tx_packets : 0) +
		  (test_bit(LED_NETDEV_RX, &data->mode) ? (u32)stats->rx_packets : 0);
	if (data->last_packets != packets) {
		unsigned long on = jiffies_to_msecs((unsigned long)atomic_read(&data->interval)), off = on;
		// With a link shown, the LED rests on and blinks off, then on.
		int invert = (data->mode & NETDEV_TRIGGER_LINK_MODES) != 0;

		led_stop_software_blink(data->led);
		led_blink_set_oneshot(data->led, &on, &off, invert);
		data->last_packets = packets;
	}
	// Twice the interval is one on time plus one off time: at 50 ms the blink takes 100 ms, and
	// the next poll comes when it is over.
	schedule_delayed_work(&data->work, (unsigned long)atomic_read(&data->interval) * 2);
}

static int netdev_trigger_activate(struct led_classdev *led_cdev)
{
	auto *trigger_data = (struct netdev_trigger_data *)kzalloc(sizeof(struct netdev_trigger_data), GFP_KERNEL);
	int rc;

	if (!trigger_data)
		return -ENOMEM;
	mutex_init(&trigger_data->lock);
	trigger_data->notifier.notifier_call = netdev_trigger_notify;
	trigger_data->notifier.priority = 10;
	INIT_DELAYED_WORK(&trigger_data->work, netdev_trigger_poll_work);
	trigger_data->led = led_cdev;
	trigger_data->net_dev = nullptr;
	trigger_data->device_name[0] = 0;
	trigger_data->mode = 0;
	atomic_set(&trigger_data->interval, (int)msecs_to_jiffies(NETDEV_TRIGGER_DEFAULT_INTERVAL_MS));
	trigger_data->last_packets = 0;
	netdev_trigger_reset_link_state(trigger_data);

	// Hardware that already runs the trigger for its device: follow that device.
	if (netdev_trigger_hw_capable(led_cdev)) {
		struct device *dev = led_cdev->hw_mode_device ? led_cdev->hw_mode_device(led_cdev) : nullptr;

		if (dev) {
			const char *name = dev_name(dev);
			unsigned long mode;

			// Runs while offloaded is false and the mode is 0, so its baseline neither writes to
			// the hardware nor starts a poll. Setting offloaded first would overwrite the
			// hardware's mode with 0 before it is read below.
			netdev_trigger_set_device(trigger_data, name, strlen(name));
			trigger_data->offloaded = true;
			if (!led_cdev->hw_mode_get(led_cdev, &mode))
				trigger_data->mode = mode;
		}
	}
	led_cdev->trigger_priv = trigger_data;
	// Registering replays events for devices that already exist, so the handler can run before
	// this returns; the state has to be complete by now.
	rc = register_netdevice_notifier(&trigger_data->notifier);
	if (rc) {
		led_cdev->trigger_priv = nullptr;
		// Gives back the reference taken by set_device when the hardware named its device.
		if (trigger_data->net_dev)
			netdev_ref_put(trigger_data->net_dev);
		kfree(trigger_data);
	}
	return rc;
}

static void netdev_trigger_deactivate(struct led_classdev *led_cdev)
{
	auto *trigger_data = (struct netdev_trigger_data *)led_cdev->trigger_priv;

	// The notifier goes first because its handler can schedule the poll. Only then does cancelling
	// the work stop it for good, and only after that may the state be freed.
	unregister_netdevice_notifier(&trigger_data->notifier);
	cancel_delayed_work_sync(&trigger_data->work);
	led_set_brightness(led_cdev, 0);
	if (trigger_data->net_dev)
		netdev_ref_put(trigger_data->net_dev);
	kfree(trigger_data);
}

static struct led_trigger netdev_trigger = {
	.name = "netdev",
	.activate = netdev_trigger_activate,
	.deactivate = netdev_trigger_deactivate,
	.groups = netdev_trigger_groups,
};

int netdev_trigger_start(void) { return led_trigger_register(&netdev_trigger); }
device_initcall_at(netdev_trigger_start, 053);
