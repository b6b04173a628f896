/*
 * USB transceivers: PHY drivers add a record, host and device controllers
 * look it up by type, device-tree node or phandle. The registry also
 * tracks the charger on the port (kind, presence, allowed current), from
 * an extcon device or the PHY driver's own detection, and announces
 * changes to the PHY's listeners and to user space.
 */
#pragma once

#include <zelvo/device.h>
#include <zelvo/list.h>
#include <zelvo/notifier.h>
#include <zelvo/types.h>
#include <zelvo/workqueue.h>

struct device_node;
struct extcon_dev;

enum usb_phy_type {
	USB_PHY_TYPE_UNDEFINED = 0,
	USB_PHY_TYPE_USB2 = 1,
	USB_PHY_TYPE_USB3 = 2,
};

enum usb_phy_charger_kind {
	USB_PHY_CHARGER_UNKNOWN = 0,
	USB_PHY_CHARGER_SDP = 1,
	USB_PHY_CHARGER_DCP = 2,
	USB_PHY_CHARGER_CDP = 3,
	USB_PHY_CHARGER_ACA = 4,
};

enum usb_phy_charger_state {
	USB_PHY_CHARGER_DEFAULT = 0,
	USB_PHY_CHARGER_PRESENT = 1,
	USB_PHY_CHARGER_ABSENT = 2,
};

/* Interface modes read from "phy_type". */
enum usb_phy_interface {
	USB_PHY_INTERFACE_UNKNOWN = 0,
	USB_PHY_INTERFACE_UTMI = 1,
	USB_PHY_INTERFACE_UTMI_WIDE = 2,
	USB_PHY_INTERFACE_ULPI = 3,
	USB_PHY_INTERFACE_SERIAL = 4,
	USB_PHY_INTERFACE_HSIC = 5,
};

/* Allowed charger currents in mA, minimum and maximum per kind. */
struct usb_phy_charger_current {
	u32 sdp_min;
	u32 sdp_max;
	u32 dcp_min;
	u32 dcp_max;
	u32 cdp_min;
	u32 cdp_max;
	u32 aca_min;
	u32 aca_max;
};
static_assert(sizeof(struct usb_phy_charger_current) == 32);

/* The defaults, and the most a set maximum may be. */
#define USB_PHY_SDP_MIN_DEFAULT 2
#define USB_PHY_SDP_MAX_DEFAULT 500
#define USB_PHY_DCP_MIN_DEFAULT 500
#define USB_PHY_DCP_MAX_DEFAULT 5000
#define USB_PHY_CDP_MIN_DEFAULT 1500
#define USB_PHY_CDP_MAX_DEFAULT 5000
#define USB_PHY_ACA_MIN_DEFAULT 1500
#define USB_PHY_ACA_MAX_DEFAULT 5000
#define USB_PHY_SDP_MAX_LIMIT 900
#define USB_PHY_OTHER_MAX_LIMIT 5000

struct usb_phy {
	struct device *dev;
	const char *label;
	enum usb_phy_type type;
	unsigned long last_event;
	struct extcon_dev *edev;
	struct extcon_dev *id_edev;
	/* A PHY driver fills the callbacks of the first two to get those events. */
	struct notifier_block vbus_nb;
	struct notifier_block id_nb;
	struct notifier_block type_nb;
	enum usb_phy_charger_kind chg_type;
	enum usb_phy_charger_state chg_state;
	struct usb_phy_charger_current chg_cur;
	struct work_struct chg_work;
	struct atomic_notifier_head notifier;
	struct list_head head;
	enum usb_phy_charger_kind (*charger_detect)(struct usb_phy *phy);
};

int usb_add_phy(struct usb_phy *phy, enum usb_phy_type type);
int usb_add_phy_dev(struct usb_phy *phy);
void usb_remove_phy(struct usb_phy *phy);

struct usb_phy *usb_get_phy(enum usb_phy_type type);
struct usb_phy *devm_usb_get_phy(struct device *dev, enum usb_phy_type type);
void usb_put_phy(struct usb_phy *phy);
void devm_usb_put_phy(struct device *dev, struct usb_phy *phy);
struct usb_phy *devm_usb_get_phy_by_node(struct device *dev, struct device_node *node, struct notifier_block *nb);
struct usb_phy *devm_usb_get_phy_by_phandle(struct device *dev, const char *phandle, u8 index);

void usb_phy_set_charger_current(struct usb_phy *phy, unsigned int mA);
void usb_phy_get_charger_current(struct usb_phy *phy, unsigned int *min, unsigned int *max);
void usb_phy_set_charger_state(struct usb_phy *phy, enum usb_phy_charger_state state);
void usb_phy_set_event(struct usb_phy *phy, unsigned long event);

enum usb_phy_interface of_usb_get_phy_mode(struct device_node *np);

/* The texts of a PHY type, a charger kind and a charger state. */
const char *usb_phy_type_name(enum usb_phy_type type);
const char *usb_phy_charger_kind_name(enum usb_phy_charger_kind kind);
const char *usb_phy_charger_state_name(enum usb_phy_charger_state state);
