// The USB PHY registry: PHY drivers add their transceivers, controllers
// look them up by type, node or phandle. Each PHY also tracks the charger
// on its port, learnt from the port's extcon device or the PHY driver's
// own detection, and announces it from the system workqueue.
#include <zelvo/usb/phy.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/extcon.h>
#include <zelvo/kobject.h>
#include <zelvo/module_ref.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

// Keeps the registered transceivers on one list under one spinlock and hands out references that
// pin both a PHY's device and its driver's module. A charger change, whether it comes from extcon
// cables, the driver's charger_detect or a new current limit, is first written into the PHY's
// fields and then queued as chg_work. The worker turns those fields into a notifier call and a
// uevent, and the uevent callback finds the PHY again through the list. A PHY has to be added
// before a lookup can return it, and a successful lookup has to be paired with a put, which the
// devm variants leave to device teardown.
static LIST_HEAD(phy_list);
static DEFINE_SPINLOCK(phy_lock);

// The longest charger variable a PHY's uevent carries.
#define USB_PHY_UEVENT_VAR_LEN 50

// of_usb_get_phy_mode returns the position of the matching string as the enum value, so the order
// here has to follow enum usb_phy_interface; "ulpi", for instance, gives 3.
static const char *const usb_phy_interface_names[] = {"", "utmi", "utmi_wide", "ulpi", "serial", "hsic"};

const char *usb_phy_type_name(enum usb_phy_type type)
{
	switch (type) {
	case USB_PHY_TYPE_USB2:
		return "USB2 PHY";
	case USB_PHY_TYPE_USB3:
		return "USB3 PHY";
	default:
		return "UNKNOWN PHY TYPE";
	}
}

const char *usb_phy_charger_kind_name(enum usb_phy_charger_kind kind)
{
	static const char *const names[] = {"USB_CHARGER_UNKNOWN_TYPE", "USB_CHARGER_SDP_TYPE",
					    "USB_CHARGER_DCP_TYPE", "USB_CHARGER_CDP_TYPE",
					    "USB_CHARGER_ACA_TYPE"};

	// The cast turns a negative value into a very large one, so a single comparison sends values
	// off either end to the first name.
	return (unsigned int)kind < ARRAY_SIZE(names) ? names[kind] : names[0];
}

const char *usb_phy_charger_state_name(enum usb_phy_charger_state state)
{
	static const char *const names[] = {"USB_CHARGER_DEFAULT", "USB_CHARGER_PRESENT", "USB_CHARGER_ABSENT"};

	return (unsigned int)state < ARRAY_SIZE(names) ? names[state] : names[0];
}

static void usb_phy_default_currents(struct usb_phy *phy)
{
	// The values go in by position, so they have to stay in the order of the fields of chg_cur.
	phy->chg_cur = {USB_PHY_SDP_MIN_DEFAULT, USB_PHY_SDP_MAX_DEFAULT, USB_PHY_DCP_MIN_DEFAULT,
			USB_PHY_DCP_MAX_DEFAULT, USB_PHY_CDP_MIN_DEFAULT, USB_PHY_CDP_MAX_DEFAULT,
			USB_PHY_ACA_MIN_DEFAULT, USB_PHY_ACA_MAX_DEFAULT};
}

// Both outputs are written on every path; a kind without limits of its own, such as
// USB_PHY_CHARGER_UNKNOWN, gives 0 and 0.
void usb_phy_get_charger_current(struct usb_phy *phy, unsigned int *min, unsigned int *max)
{
	switch (phy->chg_type) {
	case USB_PHY_CHARGER_SDP:
		*min = phy->chg_cur.sdp_min;
		*max = phy->chg_cur.sdp_max;
		break;
	case USB_PHY_CHARGER_DCP:
		*min = phy->chg_cur.dcp_min;
		*max = phy->chg_cur.dcp_max;
		break;
	case USB_PHY_CHARGER_CDP:
		*min = phy->chg_cur.cdp_min;
		*max = phy->chg_cur.cdp_max;
		break;
	case USB_PHY_CHARGER_ACA:
		*min = phy->chg_cur.aca_min;
		*max = phy->chg_cur.aca_max;
		break;
	default:
		*min = 0;
		*max = 0;
		break;
	}
}
EXPORT_SYMBOL_GPL(usb_phy_get_charger_current);

// Tells the PHY's listeners what the charger now allows, then user space.
static void usb_phy_announce_charger(struct work_struct *work)
{
	// The fields are read when the work runs, not when it was queued, so two changes in quick
	// succession can end in one announcement of the latest state.
	struct usb_phy *phy = container_of(work, struct usb_phy, chg_work);
	unsigned int min, max;

	switch (phy->chg_state) {
	case USB_PHY_CHARGER_PRESENT:
		usb_phy_get_charger_current(phy, &min, &max);
		// Listeners get the upper limit in mA as the event value. A charger that is present but of
		// unknown kind therefore announces 0, like an absent one.
		atomic_notifier_call_chain(&phy->notifier, max, phy);
		break;
	case USB_PHY_CHARGER_ABSENT:
		// Limits set through usb_phy_set_charger_current last only while the charger is there; the
		// next one starts from the defaults.
		usb_phy_default_currents(phy);
		atomic_notifier_call_chain(&phy->notifier, 0, phy);
		break;
	default:
		pr_warn("Unknown USB charger state: %d\n", phy->chg_state);
		return;
	}
	// For a PHY added by usb_add_phy_dev the event leads into usb_phy_uevent, which takes
	// phy_lock, so that lock must not be held here.
	if (phy->dev)
		kobject_uevent(&phy->dev->kobj, KOBJ_CHANGE);
}

// Has to come before usb_phy_attach_extcon, which may already fill in the charger fields and queue
// chg_work.
static void usb_phy_init_charger(struct usb_phy *phy)
{
	phy->chg_type = USB_PHY_CHARGER_UNKNOWN;
	phy->chg_state = USB_PHY_CHARGER_DEFAULT;
	usb_phy_default_currents(phy);
	INIT_WORK(&phy->chg_work, usb_phy_announce_charger);
}

// The charger kind from the port's extcon cables, first attached wins;
// queues the announcement. Also the type notifier's callback.
static int usb_phy_charger_kind_from_extcon(struct notifier_block *nb, unsigned long state, void *data)
{
	// The event arguments are not used: the cables are all read again, so one that is still
	// attached is found even when another was just unplugged. nb has to be the type_nb inside a
	// usb_phy for container_of to work.
	struct usb_phy *phy = container_of(nb, struct usb_phy, type_nb);
	static const struct {
		unsigned int cable;
		enum usb_phy_charger_kind kind;
	} order[] = {
		{EXTCON_CABLE_SDP, USB_PHY_CHARGER_SDP},
		{EXTCON_CABLE_CDP, USB_PHY_CHARGER_CDP},
		{EXTCON_CABLE_DCP, USB_PHY_CHARGER_DCP},
		{EXTCON_CABLE_ACA, USB_PHY_CHARGER_ACA},
	};

	phy->chg_type = USB_PHY_CHARGER_UNKNOWN;
	phy->chg_state = USB_PHY_CHARGER_ABSENT;
	for (const auto &o : order) {
		// Only a positive result counts as attached; 0 and a negative error are treated alike.
		// With SDP at 0 and both CDP and DCP at 1, the loop stops at CDP.
		if (extcon_get_state(phy->edev, o.cable) > 0) {
			phy->chg_type = o.kind;
			phy->chg_state = USB_PHY_CHARGER_PRESENT;
			break;
		}
	}
	schedule_work(&phy->chg_work);
	return NOTIFY_OK;
}

// A PHY without a device or without an "extcon" property succeeds with nothing registered. The
// registrations are device-managed, so they end with phy->dev and are not undone by hand on an
// error return.
static int usb_phy_attach_extcon(struct usb_phy *phy)
{
	struct device *dev = phy->dev;
	int ret;

	if (dev && dev->of_node && of_property_read_bool(dev->of_node, "extcon")) {
		// Entry 0 of the property is required, while entry 1, a separate device for the ID cable,
		// is optional. A failed lookup is stored as null, so that later tests see no device
		// instead of an error pointer.
		phy->edev = extcon_get_edev_by_phandle(dev, 0);
		if (IS_ERR(phy->edev)) {
			ret = (int)PTR_ERR(phy->edev);
			phy->edev = nullptr;
			return ret;
		}
		phy->id_edev = extcon_get_edev_by_phandle(dev, 1);
		if (IS_ERR(phy->id_edev)) {
			phy->id_edev = nullptr;
			dev_info(dev, "No separate ID extcon device\n");
		}

		// The four charger cables are watched only when the PHY driver brings no VBUS callback of
		// its own.
		if (phy->vbus_nb.notifier_call) {
			ret = devm_extcon_register_notifier(dev, phy->edev, EXTCON_CABLE_USB, &phy->vbus_nb);
			if (ret < 0) {
				dev_err(dev, "register VBUS notifier failed\n");
				return ret;
			}
		} else {
			static const struct {
				unsigned int cable;
				const char *failed;
			} chargers[] = {
				{EXTCON_CABLE_SDP, "register extcon USB SDP failed.\n"},
				{EXTCON_CABLE_CDP, "register extcon USB CDP failed.\n"},
				{EXTCON_CABLE_DCP, "register extcon USB DCP failed.\n"},
				{EXTCON_CABLE_ACA, "register extcon USB ACA failed.\n"},
			};

			phy->type_nb.notifier_call = usb_phy_charger_kind_from_extcon;
			for (const auto &c : chargers) {
				ret = devm_extcon_register_notifier(dev, phy->edev, c.cable, &phy->type_nb);
				if (ret < 0) {
					dev_err(dev, "%s", c.failed);
					return ret;
				}
			}
		}

		if (phy->id_nb.notifier_call) {
			struct extcon_dev *id_ext = phy->id_edev ? phy->id_edev : phy->edev;

			ret = devm_extcon_register_notifier(dev, id_ext, EXTCON_CABLE_USB_HOST, &phy->id_nb);
			if (ret < 0) {
				dev_err(dev, "register ID notifier failed\n");
				return ret;
			}
		}
	}

	// Notifiers report changes only. Without this first read, a charger plugged in before the PHY
	// was added would go unnoticed until the next cable event.
	if (phy->type_nb.notifier_call)
		usb_phy_charger_kind_from_extcon(&phy->type_nb, 0, nullptr);
	return 0;
}

// The charger variables of a PHY device's uevents.
static int usb_phy_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	// The texts are built in local buffers under the lock, because found may be used only while
	// the lock keeps it on the list. The longest, "USB_CHARGER_TYPE=USB_CHARGER_UNKNOWN_TYPE", has
	// 41 characters and fits the 50 bytes with its terminator.
	char state[USB_PHY_UEVENT_VAR_LEN], kind[USB_PHY_UEVENT_VAR_LEN];
	struct usb_phy *phy, *found = nullptr;
	unsigned long flags;

	spin_lock_irqsave(&phy_lock, flags);
	list_for_each_entry(phy, &phy_list, head) {
		if (phy->dev == dev) {
			found = phy;
			break;
		}
	}
	if (found) {
		snprintf(state, sizeof(state), "USB_CHARGER_STATE=%s", usb_phy_charger_state_name(found->chg_state));
		snprintf(kind, sizeof(kind), "USB_CHARGER_TYPE=%s", usb_phy_charger_kind_name(found->chg_type));
	}
	spin_unlock_irqrestore(&phy_lock, flags);
	// A device whose PHY is not on the list still sends its event, just without the charger
	// variables.
	if (!found)
		return 0;
	if (add_uevent_var(env, "%s", state))
		return -ENOMEM;
	if (add_uevent_var(env, "%s", kind))
		return -ENOMEM;
	return 0;
}

static const struct device_type usb_phy_dev_type = {
	.name = "usb_phy",
	.uevent = usb_phy_uevent,
};

// Adds a PHY under the given type, with or without a device. The caller leaves phy->type
// undefined; it is set only as the PHY joins the list, so a refused PHY stays untyped.
int usb_add_phy(struct usb_phy *phy, enum usb_phy_type type)
{
	struct usb_phy *p;
	unsigned long flags;
	int ret;

	if (phy->type != USB_PHY_TYPE_UNDEFINED) {
		pr_err("not accepting initialized PHY %s\n", phy->label ? phy->label : "");
		return -EINVAL;
	}
	usb_phy_init_charger(phy);
	ret = usb_phy_attach_extcon(phy);
	if (ret)
		return ret;
	ATOMIC_INIT_NOTIFIER_HEAD(&phy->notifier);

	spin_lock_irqsave(&phy_lock, flags);
	// The check and the insertion share one hold of the lock, so of two PHYs of the same type
	// added at the same moment only one gets in and the other sees -EBUSY.
	list_for_each_entry(p, &phy_list, head) {
		if (p->type == type) {
			spin_unlock_irqrestore(&phy_lock, flags);
			pr_err("transceiver type %s already exists\n", usb_phy_type_name(type));
			return -EBUSY;
		}
	}
	phy->type = type;
	list_add_tail(&phy->head, &phy_list);
	spin_unlock_irqrestore(&phy_lock, flags);
	return 0;
}
EXPORT_SYMBOL_GPL(usb_add_phy);

// Adds a PHY that can be looked up by its device's node. Types are not compared here, so several
// PHYs of one type can coexist, and usb_get_phy then picks the one added first.
int usb_add_phy_dev(struct usb_phy *phy)
{
	unsigned long flags;
	int ret;

	if (!phy->dev) {
		pr_err("no device provided for PHY\n");
		return -EINVAL;
	}
	usb_phy_init_charger(phy);
	ret = usb_phy_attach_extcon(phy);
	if (ret)
		return ret;
	// The device type is what routes this device's uevents through usb_phy_uevent; usb_add_phy
	// does not set it.
	phy->dev->type = &usb_phy_dev_type;
	ATOMIC_INIT_NOTIFIER_HEAD(&phy->notifier);

	spin_lock_irqsave(&phy_lock, flags);
	list_add_tail(&phy->head, &phy_list);
	spin_unlock_irqrestore(&phy_lock, flags);
	return 0;
}
EXPORT_SYMBOL_GPL(usb_add_phy_dev);

// Only unlinks the PHY, so that new lookups miss it. References handed out earlier stay valid as
// references and still need their usb_put_phy.
void usb_remove_phy(struct usb_phy *phy)
{
	unsigned long flags;

	if (!phy)
		return;
	spin_lock_irqsave(&phy_lock, flags);
	list_del(&phy->head);
	spin_unlock_irqrestore(&phy_lock, flags);
}
EXPORT_SYMBOL_GPL(usb_remove_phy);

// Pins the module of the PHY's driver; a PHY whose device has no driver
// has no code to pin and cannot be handed out.
static bool usb_phy_pin(struct usb_phy *phy)
{
	// Both callers hold phy_lock, so the PHY cannot be unlinked between being found and being
	// pinned.
	return phy->dev && phy->dev->driver && try_module_get(phy->dev->driver->owner);
}

struct usb_phy *usb_get_phy(enum usb_phy_type type)
{
	struct usb_phy *phy, *found = nullptr;
	unsigned long flags;

	spin_lock_irqsave(&phy_lock, flags);
	list_for_each_entry(phy, &phy_list, head) {
		if (phy->type == type) {
			found = phy;
			break;
		}
	}
	// A type nobody registered and a PHY that cannot be pinned look the same to the caller:
	// -ENODEV.
	if (!found || !usb_phy_pin(found)) {
		spin_unlock_irqrestore(&phy_lock, flags);
		pr_debug("PHY: unable to find transceiver of type %s\n", usb_phy_type_name(type));
		return (struct usb_phy *)ERR_PTR(-ENODEV);
	}
	get_device(found->dev);
	spin_unlock_irqrestore(&phy_lock, flags);
	return found;
}
EXPORT_SYMBOL_GPL(usb_get_phy);

void usb_put_phy(struct usb_phy *phy)
{
	if (!phy)
		return;
	// The owner is read first because put_device may free the device. The module goes last, since
	// the device's release code may live in it.
	struct module *owner = phy->dev->driver ? phy->dev->driver->owner : nullptr;

	put_device(phy->dev);
	module_put(owner);
}
EXPORT_SYMBOL_GPL(usb_put_phy);

static void devm_usb_phy_release(struct device *, void *res) { usb_put_phy(*(struct usb_phy **)res); }

// The devres record of devm_usb_get_phy_by_node; nb is null when the caller asked for no
// notifications.
struct usb_phy_devm {
	struct usb_phy *phy;
	struct notifier_block *nb;
};

static void devm_usb_phy_release2(struct device *, void *res)
{
	struct usb_phy_devm *r = (struct usb_phy_devm *)res;

	// The listener leaves the chain while the reference still holds the PHY; after the put the
	// chain could be gone.
	if (r->nb)
		atomic_notifier_chain_unregister(&r->phy->notifier, r->nb);
	usb_put_phy(r->phy);
}

static int devm_usb_phy_match(struct device *, void *res, void *match_data)
{
	return *(struct usb_phy **)res == match_data;
}

struct usb_phy *devm_usb_get_phy(struct device *dev, enum usb_phy_type type)
{
	struct usb_phy **ptr, *phy;

	// Allocating the record first leaves no step that can fail once the PHY reference is taken.
	ptr = (struct usb_phy **)devres_alloc(devm_usb_phy_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return (struct usb_phy *)ERR_PTR(-ENOMEM);
	phy = usb_get_phy(type);
	if (IS_ERR(phy)) {
		devres_free(ptr);
		return phy;
	}
	*ptr = phy;
	devres_add(dev, ptr);
	return phy;
}
EXPORT_SYMBOL_GPL(devm_usb_get_phy);

// The error tells the caller what to expect: -EPROBE_DEFER means the node is enabled but its PHY
// is not registered yet, so a later try may succeed, while -ENODEV means the node is disabled or
// the PHY's driver cannot be pinned.
struct usb_phy *devm_usb_get_phy_by_node(struct device *dev, struct device_node *node, struct notifier_block *nb)
{
	struct usb_phy *phy, *found = nullptr;
	struct usb_phy_devm *ptr;
	unsigned long flags;
	int err = 0;

	// This allocation may sleep, so it has to happen before the spinlock is taken.
	ptr = (struct usb_phy_devm *)devres_alloc(devm_usb_phy_release2, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return (struct usb_phy *)ERR_PTR(-ENOMEM);

	spin_lock_irqsave(&phy_lock, flags);
	if (!of_device_is_available(node)) {
		err = -ENODEV;
		goto out;
	}
	list_for_each_entry(phy, &phy_list, head) {
		if (phy->dev && phy->dev->of_node == node) {
			found = phy;
			break;
		}
	}
	if (!found) {
		err = -EPROBE_DEFER;
		goto out;
	}
	if (!usb_phy_pin(found)) {
		err = -ENODEV;
		goto out;
	}
	if (nb)
		atomic_notifier_chain_register(&found->notifier, nb);
	ptr->phy = found;
	ptr->nb = nb;
	devres_add(dev, ptr);
	get_device(found->dev);
out:
	spin_unlock_irqrestore(&phy_lock, flags);
	if (err) {
		devres_free(ptr);
		return (struct usb_phy *)ERR_PTR(err);
	}
	return found;
}
EXPORT_SYMBOL_GPL(devm_usb_get_phy_by_node);

struct usb_phy *devm_usb_get_phy_by_phandle(struct device *dev, const char *phandle, u8 index)
{
	struct device_node *node;
	struct usb_phy *phy;

	if (!dev->of_node)
		return (struct usb_phy *)ERR_PTR(-EINVAL);
	node = of_parse_phandle(dev->of_node, phandle, index);
	if (!node)
		return (struct usb_phy *)ERR_PTR(-ENODEV);
	phy = devm_usb_get_phy_by_node(dev, node, nullptr);
	// The node served only for the comparison in the lookup, so its reference is dropped whether
	// or not a PHY was found.
	of_node_put(node);
	return phy;
}
EXPORT_SYMBOL_GPL(devm_usb_get_phy_by_phandle);

void devm_usb_put_phy(struct device *dev, struct usb_phy *phy)
{
	// devres matches on the release function as well as the pointer, so this finds PHYs obtained
	// by devm_usb_get_phy; those obtained by node or phandle are recorded under
	// devm_usb_phy_release2.
	int r = devres_release(dev, devm_usb_phy_release, devm_usb_phy_match, phy);

	WARN_ONCE(r, "%s %s: couldn't find PHY resource\n", dev_driver_string(dev), dev_name(dev));
}
EXPORT_SYMBOL_GPL(devm_usb_put_phy);

void usb_phy_set_charger_current(struct usb_phy *phy, unsigned int mA)
{
	u32 *max;
	u32 limit;

	// The current kind decides which upper limit changes; with no known charger the request is
	// dropped.
	switch (phy->chg_type) {
	case USB_PHY_CHARGER_SDP:
		max = &phy->chg_cur.sdp_max;
		limit = USB_PHY_SDP_MAX_LIMIT;
		break;
	case USB_PHY_CHARGER_DCP:
		max = &phy->chg_cur.dcp_max;
		limit = USB_PHY_OTHER_MAX_LIMIT;
		break;
	case USB_PHY_CHARGER_CDP:
		max = &phy->chg_cur.cdp_max;
		limit = USB_PHY_OTHER_MAX_LIMIT;
		break;
	case USB_PHY_CHARGER_ACA:
		max = &phy->chg_cur.aca_max;
		limit = USB_PHY_OTHER_MAX_LIMIT;
		break;
	default:
		return;
	}
	// An unchanged value queues no announcement. Otherwise the value is capped: on an SDP port a
	// request of USB_PHY_SDP_MAX_LIMIT + 100 stores the limit itself, and the worker announces
	// that.
	if (*max == mA)
		return;
	*max = mA < limit ? mA : limit;
	schedule_work(&phy->chg_work);
}
EXPORT_SYMBOL_GPL(usb_phy_set_charger_current);

// For PHYs whose driver detects chargers itself; without charger_detect the call has no effect.
// Detection runs in the caller's context, and only the announcement is deferred.
void usb_phy_set_charger_state(struct usb_phy *phy, enum usb_phy_charger_state state)
{
	if (phy->chg_state == state || !phy->charger_detect)
		return;
	phy->chg_state = state;
	if (state == USB_PHY_CHARGER_PRESENT)
		phy->chg_type = phy->charger_detect(phy);
	else
		phy->chg_type = USB_PHY_CHARGER_UNKNOWN;
	schedule_work(&phy->chg_work);
}
EXPORT_SYMBOL_GPL(usb_phy_set_charger_state);

void usb_phy_set_event(struct usb_phy *phy, unsigned long event) { phy->last_event = event; }
EXPORT_SYMBOL_GPL(usb_phy_set_event);

enum usb_phy_interface of_usb_get_phy_mode(struct device_node *np)
{
	const char *text;

	if (of_property_read_string(np, "phy_type", &text) < 0)
		return USB_PHY_INTERFACE_UNKNOWN;
	for (unsigned int i = 0; i < ARRAY_SIZE(usb_phy_interface_names); i++)
		if (!strcmp(text, usb_phy_interface_names[i]))
			return (enum usb_phy_interface)i;
	return USB_PHY_INTERFACE_UNKNOWN;
}
EXPORT_SYMBOL_GPL(of_usb_get_phy_mode);
