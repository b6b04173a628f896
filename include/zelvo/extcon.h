/*
 * External connectors: a provider registers a device with the cable kinds
 * it can see and sets their attached states (and per-cable properties) as
 * the hardware reports them; listeners learn of changes through notifier
 * chains, user space through a change uevent and the class's sysfs files.
 */
#pragma once

#include <zelvo/device.h>
#include <zelvo/list.h>
#include <zelvo/notifier.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

struct device_node;

/* Cable ids: slots of the cable table; unlisted slots are empty. */
enum {
	EXTCON_CABLE_NONE = 0,
	EXTCON_CABLE_USB = 1,
	EXTCON_CABLE_USB_HOST = 2,
	EXTCON_CABLE_SDP = 5,
	EXTCON_CABLE_DCP = 6,
	EXTCON_CABLE_CDP = 7,
	EXTCON_CABLE_ACA = 8,
	EXTCON_CABLE_FAST_CHARGER = 9,
	EXTCON_CABLE_SLOW_CHARGER = 10,
	EXTCON_CABLE_WPT = 11,
	EXTCON_CABLE_PD = 12,
	EXTCON_CABLE_MICROPHONE = 20,
	EXTCON_CABLE_HEADPHONE = 21,
	EXTCON_CABLE_LINE_IN = 22,
	EXTCON_CABLE_LINE_OUT = 23,
	EXTCON_CABLE_VIDEO_IN = 24,
	EXTCON_CABLE_VIDEO_OUT = 25,
	EXTCON_CABLE_SPDIF_IN = 26,
	EXTCON_CABLE_SPDIF_OUT = 27,
	EXTCON_CABLE_HDMI = 40,
	EXTCON_CABLE_MHL = 41,
	EXTCON_CABLE_DVI = 42,
	EXTCON_CABLE_VGA = 43,
	EXTCON_CABLE_DP = 44,
	EXTCON_CABLE_HMD = 45,
	EXTCON_CABLE_CVBS = 46,
	EXTCON_CABLE_EDP = 47,
	EXTCON_CABLE_DOCK = 60,
	EXTCON_CABLE_JIG = 61,
	EXTCON_CABLE_MECHANICAL = 62,
	EXTCON_CABLE_SLOTS = 63,
};

/* Type bits of a cable kind. */
enum {
	EXTCON_KIND_USB = 0x01,
	EXTCON_KIND_CHARGER = 0x02,
	EXTCON_KIND_JACK = 0x04,
	EXTCON_KIND_DISPLAY = 0x08,
	EXTCON_KIND_MISC = 0x10,
};

/* Property ids: each range belongs to one cable type. */
enum : unsigned int {
	EXTCON_PROPERTY_USB_FIRST = 0,
	EXTCON_PROPERTY_USB_LAST = 2,
	EXTCON_PROPERTY_CHARGER_FIRST = 50,
	EXTCON_PROPERTY_CHARGER_LAST = 50,
	EXTCON_PROPERTY_JACK_FIRST = 100,
	EXTCON_PROPERTY_JACK_LAST = 100,
	EXTCON_PROPERTY_DISPLAY_FIRST = 150,
	EXTCON_PROPERTY_DISPLAY_LAST = 151,
};

/* The most cables one device may support: one state bit each. */
#define EXTCON_MAX_CABLES 32

struct extcon_cable_kind {
	const char *name;
	u8 type;
};

struct extcon_cable_entry {
	unsigned int id;
	struct extcon_cable_kind kind;
};

/* The named cable kinds; every other slot is empty. */
inline constexpr struct extcon_cable_entry extcon_named_cables[] = {
	{0, {"NONE", EXTCON_KIND_MISC}},
	{1, {"USB", EXTCON_KIND_USB}},
	{2, {"USB-HOST", EXTCON_KIND_USB}},
	{5, {"SDP", EXTCON_KIND_USB | EXTCON_KIND_CHARGER}},
	{6, {"DCP", EXTCON_KIND_USB | EXTCON_KIND_CHARGER}},
	{7, {"CDP", EXTCON_KIND_USB | EXTCON_KIND_CHARGER}},
	{8, {"ACA", EXTCON_KIND_USB | EXTCON_KIND_CHARGER}},
	{9, {"FAST-CHARGER", EXTCON_KIND_USB | EXTCON_KIND_CHARGER}},
	{10, {"SLOW-CHARGER", EXTCON_KIND_USB | EXTCON_KIND_CHARGER}},
	{11, {"WPT", EXTCON_KIND_CHARGER}},
	{12, {"PD", EXTCON_KIND_USB | EXTCON_KIND_CHARGER}},
	{20, {"MICROPHONE", EXTCON_KIND_JACK}},
	{21, {"HEADPHONE", EXTCON_KIND_JACK}},
	{22, {"LINE-IN", EXTCON_KIND_JACK}},
	{23, {"LINE-OUT", EXTCON_KIND_JACK}},
	{24, {"VIDEO-IN", EXTCON_KIND_JACK}},
	{25, {"VIDEO-OUT", EXTCON_KIND_JACK}},
	{26, {"SPDIF-IN", EXTCON_KIND_JACK}},
	{27, {"SPDIF-OUT", EXTCON_KIND_JACK}},
	{40, {"HDMI", EXTCON_KIND_DISPLAY}},
	{41, {"MHL", EXTCON_KIND_DISPLAY}},
	{42, {"DVI", EXTCON_KIND_DISPLAY}},
	{43, {"VGA", EXTCON_KIND_DISPLAY}},
	{44, {"DP", EXTCON_KIND_USB | EXTCON_KIND_DISPLAY}},
	{45, {"HMD", EXTCON_KIND_USB | EXTCON_KIND_DISPLAY}},
	{46, {"CVBS", EXTCON_KIND_DISPLAY}},
	{47, {"EDP", EXTCON_KIND_DISPLAY}},
	{60, {"DOCK", EXTCON_KIND_MISC}},
	{61, {"JIG", EXTCON_KIND_MISC}},
	{62, {"MECHANICAL", EXTCON_KIND_MISC}},
};

struct extcon_cable_table {
	struct extcon_cable_kind slot[EXTCON_CABLE_SLOTS];
};

constexpr struct extcon_cable_table extcon_build_cable_table()
{
	struct extcon_cable_table t = {};
	for (const auto &e : extcon_named_cables)
		t.slot[e.id] = e.kind;
	return t;
}

/* The cable table by id; a null name marks an unusable slot. */
inline constexpr struct extcon_cable_table extcon_cable_kinds = extcon_build_cable_table();
static_assert(sizeof(extcon_named_cables) / sizeof(extcon_named_cables[0]) == 30);

struct extcon_dev;

struct extcon_cable {
	struct extcon_dev *edev;
	int cable_index;
	struct attribute_group group;
	struct device_attribute attr_name;
	struct device_attribute attr_state;
	struct attribute *attrs[3];
	/* Property values by type, indexed by id minus the type's first id. */
	s32 usb_values[3];
	s32 chg_values[1];
	s32 jack_values[1];
	s32 disp_values[2];
	/* Capabilities: bit = property id minus the type's first id. */
	unsigned long usb_caps;
	unsigned long chg_caps;
	unsigned long jack_caps;
	unsigned long disp_caps;
};

struct extcon_dev {
	const char *name;
	const unsigned int *supported_cable;
	const u32 *mutually_exclusive;
	struct device dev;
	unsigned int id;
	struct raw_notifier_head nh_all;
	struct raw_notifier_head *nh;
	struct list_head entry;
	int max_supported;
	spinlock_t lock;
	u32 state;
	struct device_type type;
	struct extcon_cable *cables;
	struct attribute_group mutex_group;
	struct attribute **mutex_attrs;
	struct device_attribute *mutex_files;
};

struct extcon_dev *extcon_dev_allocate(const unsigned int *supported_cable);
void extcon_dev_free(struct extcon_dev *edev);
[[nodiscard]] int extcon_dev_register(struct extcon_dev *edev);
void extcon_dev_unregister(struct extcon_dev *edev);

struct extcon_dev *devm_extcon_dev_allocate(struct device *dev, const unsigned int *supported_cable);
void devm_extcon_dev_free(struct device *dev, struct extcon_dev *edev);
int devm_extcon_dev_register(struct device *dev, struct extcon_dev *edev);
void devm_extcon_dev_unregister(struct device *dev, struct extcon_dev *edev);

int extcon_get_state(struct extcon_dev *edev, unsigned int id);
int extcon_set_state(struct extcon_dev *edev, unsigned int id, bool attached);
int extcon_set_state_sync(struct extcon_dev *edev, unsigned int id, bool attached);
int extcon_sync(struct extcon_dev *edev, unsigned int id);

int extcon_get_property(struct extcon_dev *edev, unsigned int id, unsigned int prop, s32 *value);
int extcon_set_property(struct extcon_dev *edev, unsigned int id, unsigned int prop, s32 value);
int extcon_set_property_sync(struct extcon_dev *edev, unsigned int id, unsigned int prop, s32 value);
int extcon_get_property_capability(struct extcon_dev *edev, unsigned int id, unsigned int prop);
int extcon_set_property_capability(struct extcon_dev *edev, unsigned int id, unsigned int prop);

int extcon_register_notifier(struct extcon_dev *edev, unsigned int id, struct notifier_block *nb);
int extcon_unregister_notifier(struct extcon_dev *edev, unsigned int id, struct notifier_block *nb);
int extcon_register_notifier_all(struct extcon_dev *edev, struct notifier_block *nb);
int extcon_unregister_notifier_all(struct extcon_dev *edev, struct notifier_block *nb);
int devm_extcon_register_notifier(struct device *dev, struct extcon_dev *edev, unsigned int id,
				  struct notifier_block *nb);
int devm_extcon_register_notifier_all(struct device *dev, struct extcon_dev *edev, struct notifier_block *nb);
void devm_extcon_unregister_notifier(struct device *dev, struct extcon_dev *edev, unsigned int id,
				     struct notifier_block *nb);
void devm_extcon_unregister_notifier_all(struct device *dev, struct extcon_dev *edev, struct notifier_block *nb);

struct extcon_dev *extcon_get_extcon_dev(const char *name);
struct extcon_dev *extcon_find_edev_by_node(struct device_node *node);
struct extcon_dev *extcon_get_edev_by_phandle(struct device *dev, int index);
const char *extcon_get_edev_name(struct extcon_dev *edev);

/* The class "extcon", made at start-up or by the first registration. */
int extcon_class_init(void);
