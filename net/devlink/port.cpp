/*
 * Devlink ports: their records, attributes and registration, the types
 * that follow their network devices (through the network-device events)
 * or that drivers set, the physical port names and switch ids the network
 * core asks for, the port handle in link messages, the port message, and
 * the family's port commands (get, set, new, delete, split, unsplit).
 */
#include "core.h"

#include <zelvo/bottom_half.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <net/net_namespace.h>
#include <net/sock.h>

/* The type warning waits an hour of ticks (100 a second). */
#define DEVLINK_PORT_TYPE_WARN_TIMEOUT (3600ul * 100)

// Keeps one record per port in the instance's ports array and turns each change of it into a
// netlink message. A driver describes the port first, then registers it under the instance lock;
// from then on type changes come from network-device events or from the driver and meet in
// devlink_port_type_set. Announcements, get replies, dumps and the reply to a new port share one
// message builder, devlink_nl_port_fill. The port's type and the details copied from its network
// device are guarded by type_lock, so messages can be built without RTNL. Commands reach the
// driver through port->ops, after a test that the slot they need is filled.
static const struct devlink_port_ops devlink_port_dummy_ops = {};

/* ---- Records and attributes ---- */

void devlink_port_init(struct devlink *devlink, struct devlink_port *port)
{
	// Registration calls this too, so a driver may initialise a port early. The second call must
	// change nothing: resetting region_list would lose entries already linked on it.
	if (port->initialized)
		return;
	port->devlink = devlink;
	INIT_LIST_HEAD(&port->region_list);
	spin_lock_init(&port->type_lock);
	port->initialized = 1;
}

void devlink_port_fini(struct devlink_port *port)
{
	// Regions hang off the port through this list, so they have to be gone before the port is
	// given up.
	WARN_ON(!list_empty(&port->region_list));
}

/* Setters describe a port before it is registered; later ones are the driver's mistake, still applied. */
static void devlink_port_warn_registered(struct devlink_port *port)
{
	WARN_ON_ONCE(port->registered);
}

// Final step of the attribute setters. It marks the attributes as usable (naming and messages skip
// a port without attrs_set) and derives switch_port from whether a switch id was given.
static void devlink_port_attrs_complete(struct devlink_port *port, enum devlink_port_flavour flavour)
{
	struct devlink_port_attrs *attrs = &port->attrs;

	port->attrs_set = 1;
	attrs->flavour = flavour;
	if (attrs->switch_id.id_len) {
		port->switch_port = 1;
		// The length is cut to the size of the id array, so later users of id_len stay inside it.
		// This works on the port's own copy; the caller's structure is left alone.
		if (WARN_ON(attrs->switch_id.id_len > sizeof(attrs->switch_id.id)))
			attrs->switch_id.id_len = sizeof(attrs->switch_id.id);
	} else {
		port->switch_port = 0;
	}
}

void devlink_port_attrs_set(struct devlink_port *port, const struct devlink_port_attrs *attrs)
{
	devlink_port_warn_registered(port);
	// The whole structure is copied first, because devlink_port_attrs_complete reads the switch id
	// from the port and not from the argument.
	port->attrs = *attrs;
	devlink_port_attrs_complete(port, attrs->flavour);
	// Splittable means the port can still be divided, split means it already is the result of a
	// division; a port claiming both contradicts itself.
	WARN_ON(attrs->splittable && attrs->split);
}

// The three PCI setters write only their own flavour's fields. Lanes, the split flags and the
// switch id keep the values they had, and switch_port is worked out again from that switch id.
void devlink_port_attrs_pci_pf_set(struct devlink_port *port, u32 controller, u16 pf, bool external)
{
	devlink_port_warn_registered(port);
	port->attrs.pci_pf.controller = controller;
	port->attrs.pci_pf.pf = pf;
	port->attrs.pci_pf.external = external;
	devlink_port_attrs_complete(port, DEVLINK_PORT_FLAVOUR_PCI_PF);
}

void devlink_port_attrs_pci_vf_set(struct devlink_port *port, u32 controller, u16 pf, u16 vf, bool external)
{
	devlink_port_warn_registered(port);
	port->attrs.pci_vf.controller = controller;
	port->attrs.pci_vf.pf = pf;
	port->attrs.pci_vf.vf = vf;
	port->attrs.pci_vf.external = external;
	devlink_port_attrs_complete(port, DEVLINK_PORT_FLAVOUR_PCI_VF);
}

// The sf number is 32 bits wide, unlike the 16-bit vf number, and devlink_port_attrs_put sends it
// with the matching width.
void devlink_port_attrs_pci_sf_set(struct devlink_port *port, u32 controller, u16 pf, u32 sf, bool external)
{
	devlink_port_warn_registered(port);
	port->attrs.pci_sf.controller = controller;
	port->attrs.pci_sf.pf = pf;
	port->attrs.pci_sf.sf = sf;
	port->attrs.pci_sf.external = external;
	devlink_port_attrs_complete(port, DEVLINK_PORT_FLAVOUR_PCI_SF);
}

void devlink_port_linecard_set(struct devlink_port *port, struct devlink_linecard *linecard)
{
	devlink_port_warn_registered(port);
	// The line card adds the "l" prefix to a physical port's name and its index to the port
	// message; null means neither appears.
	port->linecard = linecard;
}

/* ---- Registration ---- */

/* CPU, inter-switch and unused ports have no host device, so nobody gives them a type. */
static bool devlink_port_type_should_warn(const struct devlink_port *port)
{
	enum devlink_port_flavour f = port->attrs.flavour;

	return f != DEVLINK_PORT_FLAVOUR_CPU && f != DEVLINK_PORT_FLAVOUR_DSA && f != DEVLINK_PORT_FLAVOUR_UNUSED;
}

static void devlink_port_type_warn(struct work_struct *work)
{
	// Runs from the work queue and does not take the instance lock, so devl_port_unregister can
	// wait for it while holding that lock.
	struct devlink_port *port = container_of(to_delayed_work(work), struct devlink_port, type_warn_dw);

	dev_warn(port->devlink->dev, "Type was not set for devlink port.\n");
}

static void devlink_port_type_warn_schedule(struct devlink_port *port)
{
	// Scheduling and cancelling apply the same flavour test, so the flavour must not change
	// between them, or a pending warning could outlive the port.
	if (devlink_port_type_should_warn(port))
		schedule_delayed_work(&port->type_warn_dw, DEVLINK_PORT_TYPE_WARN_TIMEOUT);
}

static void devlink_port_type_warn_cancel(struct devlink_port *port)
{
	// The sync variant also waits for a handler that is already running, since that handler still
	// reads the port. It may sleep, so it cannot be called under a spinlock.
	if (devlink_port_type_should_warn(port))
		cancel_delayed_work_sync(&port->type_warn_dw);
}

// Puts the port into the instance's array at the given index, which must be free. The caller holds
// the instance lock; devlink_port_register_with_ops is the variant that takes it.
int devl_port_register_with_ops(struct devlink *devlink, struct devlink_port *port, unsigned int index,
				const struct devlink_port_ops *ops)
{
	int err;

	devl_assert_locked(devlink);
	WARN_ON_ONCE(port->registered);
	devlink_port_init(devlink, port);
	port->registered = 1;
	port->index = index;
	// With the empty table as a fallback, ops is not null for a registered port, so the commands
	// need only test the single slot they want.
	port->ops = ops ? ops : &devlink_port_dummy_ops;
	INIT_LIST_HEAD(&port->reporter_list);
	err = xa_insert(&devlink->ports, index, port, GFP_KERNEL);
	// The insert fails when the index is already taken or memory runs out. Nothing has been
	// scheduled or announced by then, so clearing registered is enough to undo the attempt.
	if (err) {
		port->registered = 0;
		return err;
	}
	// The work must be set up before it is scheduled, and also for flavours that never schedule
	// it. The announcement comes last, when the index, ops and array entry it depends on are in
	// place.
	INIT_DELAYED_WORK(&port->type_warn_dw, devlink_port_type_warn);
	devlink_port_type_warn_schedule(port);
	devlink_port_announce(port, DL_CMD_PORT_NEW);
	return 0;
}

int devlink_port_register_with_ops(struct devlink *devlink, struct devlink_port *port, unsigned int index,
				   const struct devlink_port_ops *ops)
{
	int err;

	devl_lock(devlink);
	err = devl_port_register_with_ops(devlink, port, index, ops);
	devl_unlock(devlink);
	return err;
}

// Undoes registration in reverse, under the instance lock. The type should have been cleared by
// now, which for a port with a network device happens on NETDEV_PRE_UNINIT.
void devl_port_unregister(struct devlink_port *port)
{
	devl_assert_locked(port->devlink);
	WARN_ON(port->type != DEVLINK_PORT_TYPE_NOTSET);
	// Clearing the type restarts the warning timer, so it is normally pending here and has to be
	// stopped before the owner may release the port.
	devlink_port_type_warn_cancel(port);
	// The delete message is built from the live record, so it goes out before the port leaves the
	// array.
	devlink_port_announce(port, DL_CMD_PORT_DEL);
	xa_erase(&port->devlink->ports, port->index);
	WARN_ON(!list_empty(&port->reporter_list));
	port->registered = 0;
}

void devlink_port_unregister(struct devlink_port *port)
{
	struct devlink *devlink = port->devlink;

	devl_lock(devlink);
	devl_port_unregister(port);
	devl_unlock(devlink);
}

/* ---- Types ---- */

static void devlink_port_type_netdev_checks(struct devlink_port *port, struct net_device *netdev)
{
	// The hooks may exist, but for a device tied to a devlink port they must decline with
	// -EOPNOTSUPP; success or another error raises a warning. The answers themselves are thrown
	// away.
	const struct net_device_ops *ops = netdev->device_ops;

	(void)port;
	// A device that names itself or its switch would contradict what devlink says of the port.
	if (ops && ops->ndo_get_phys_port_name) {
		char name[IFNAMSIZ];
		int err = ops->ndo_get_phys_port_name(netdev, name, sizeof(name));

		WARN_ON(err != -EOPNOTSUPP);
	}
	if (ops && ops->ndo_get_port_parent_id) {
		struct netdev_phys_item_id ppid;
		int err = ops->ndo_get_port_parent_id(netdev, &ppid);

		WARN_ON(err != -EOPNOTSUPP);
	}
}

// All type changes pass through here. type_dev is a net_device for Ethernet, an ib_device for
// InfiniBand and unused otherwise; it may be null, as for an Ethernet port whose device is not
// registered yet.
static void devlink_port_type_set(struct devlink_port *port, enum devlink_port_type type, void *type_dev)
{
	struct net_device *netdev = (struct net_device *)type_dev;

	// The warning work and the announcement exist only for a registered port; the type is stored anyway.
	bool registered = port->registered;

	WARN_ON_ONCE(!registered);
	// Falling back to "not set" starts a new hour of waiting, while any real type stops the timer.
	// Both this and the driver hooks called below stay outside type_lock, because cancelling may
	// sleep.
	if (registered && type == DEVLINK_PORT_TYPE_NOTSET)
		devlink_port_type_warn_schedule(port);
	else if (registered)
		devlink_port_type_warn_cancel(port);
	if (type == DEVLINK_PORT_TYPE_ETH && netdev)
		devlink_port_type_netdev_checks(port, netdev);
	spin_lock_bh(&port->type_lock);
	port->type = type;
	switch (type) {
	case DEVLINK_PORT_TYPE_ETH:
		port->type_eth.netdev = netdev;
		// Without a device the old ifindex and name stay in the record. Readers therefore have to
		// check netdev first, as devlink_port_type_put does.
		if (netdev) {
			// RTNL keeps the device's name from changing during the copy. The copy is what lets
			// messages be filled later under type_lock alone.
			WARN_ONCE(!rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", "net/devlink/port", __LINE__);
			port->type_eth.ifindex = netdev->ifindex;
			static_assert(sizeof(port->type_eth.ifname) == sizeof(netdev->name));
			memcpy(port->type_eth.ifname, netdev->name, sizeof(netdev->name));
		}
		break;
	case DEVLINK_PORT_TYPE_IB:
		port->type_ib.ibdev = (struct ib_device *)type_dev;
		break;
	default:
		break;
	}
	spin_unlock_bh(&port->type_lock);
	// Must come after the unlock: building the message takes type_lock again in
	// devlink_port_type_put, which would deadlock on a lock still held here.
	if (registered)
		devlink_port_announce(port, DL_CMD_PORT_NEW);
}

void devlink_port_type_eth_set(struct devlink_port *port)
{
	// Ethernet types are expected to arrive through the network-device events, so a driver setting
	// one by hand is logged, though the type is still applied.
	dev_warn(port->devlink->dev,
		 "devlink port type for port %d set to Ethernet without a software interface reference, device type not supported by the kernel?\n",
		 port->index);
	devlink_port_type_set(port, DEVLINK_PORT_TYPE_ETH, nullptr);
}

void devlink_port_type_ib_set(struct devlink_port *port, struct ib_device *ibdev)
{
	devlink_port_type_set(port, DEVLINK_PORT_TYPE_IB, ibdev);
}

void devlink_port_type_clear(struct devlink_port *port)
{
	// The current type decides whether to warn, so this has to be read before
	// devlink_port_type_set overwrites it. Clearing an InfiniBand type is the normal path and
	// stays silent.
	if (port->type == DEVLINK_PORT_TYPE_ETH)
		dev_warn(port->devlink->dev,
			 "devlink port type for port %d cleared without a software interface reference, device type not supported by the kernel?\n",
			 port->index);
	devlink_port_type_set(port, DEVLINK_PORT_TYPE_NOTSET, nullptr);
}

/* Ports follow the network devices that carry them. */
static int devlink_port_netdevice_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	// Translates the life of a network device into port types: Ethernet without details at
	// POST_INIT, details at REGISTER, details dropped at UNREGISTER, no type at PRE_UNINIT.
	// Devices without a devlink port are ignored, and the result is NOTIFY_OK in every case, so no
	// event is vetoed.
	struct net_device *netdev = ((struct dev_notifier_info *)ptr)->dev;
	struct devlink_port *port = netdev->devlink_port;

	bool same_net;

	(void)nb;
	if (!port)
		return NOTIFY_OK;
	// A port never bound to an instance has no namespace to be in.
	same_net = port->devlink && net_eq(devlink_net(port->devlink), dev_net(netdev));
	switch (event) {
	case NETDEV_POST_INIT:
		// Null is passed on purpose: the port is known to be Ethernet, but the message carries no
		// ifindex or name until NETDEV_REGISTER supplies them.
		devlink_port_type_set(port, DEVLINK_PORT_TYPE_ETH, nullptr);
		break;
	case NETDEV_REGISTER:
	case NETDEV_CHANGENAME:
		// Setting the same type again refreshes the copied ifindex and name, which is how a rename
		// reaches user space. A device in another namespace is skipped, since its name and index
		// mean nothing in the instance's own.
		if (same_net)
			devlink_port_type_set(port, port->type, netdev);
		break;
	case NETDEV_UNREGISTER:
		if (same_net)
			devlink_port_type_set(port, port->type, nullptr);
		break;
	case NETDEV_PRE_UNINIT:
		// Runs whatever the namespace, so the port ends up untyped, as devl_port_unregister
		// expects.
		devlink_port_type_set(port, DEVLINK_PORT_TYPE_NOTSET, nullptr);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

struct notifier_block devlink_port_netdevice_nb = { .notifier_call = devlink_port_netdevice_event };

/* ---- What the network core asks ---- */

int devlink_netdev_switch_id_get(struct net_device *dev, struct devlink_switch_id *id)
{
	struct devlink_port *port = dev->devlink_port;

	// switch_port is set only when the attributes carried a switch id, so a port without one
	// answers "not supported" instead of handing out an empty id.
	if (!port || !port->switch_port)
		return -EOPNOTSUPP;
	memcpy(id, &port->attrs.switch_id, sizeof(*id));
	return 0;
}

/* Appends to name at *used; false when the text fills or overflows what is left. */
static bool devlink_name_append(char *name, size_t len, size_t *used, const char *fmt, ...)
	__attribute__((format(printf, 4, 5)));
static bool devlink_name_append(char *name, size_t len, size_t *used, const char *fmt, ...)
{
	va_list args;
	int n;

	va_start(args, fmt);
	// vsnprintf returns the length the full text would need, without the terminator. With len 4,
	// "p12" returns 3 and fits; appending "s3" then has 1 byte left, needs 2 characters and is
	// refused. *used moves only on success.
	n = vsnprintf(name + *used, len - *used, fmt, args);
	va_end(args);
	if (n < 0 || (size_t)n >= len - *used)
		return false;
	*used += (size_t)n;
	return true;
}

// Builds the name from the attributes in pieces. Physical ports give "p3", "p3s1" when split and
// "l2p3s1" on line card 2; PCI ports give "pf0", "pf0vf3" or "pf0sf88", with "c1" in front when
// external on controller 1. Text that does not fit gives -EINVAL, and the buffer may then hold a
// partial name.
static int devlink_port_phys_port_name(struct devlink_port *port, char *name, size_t len)
{
	const struct devlink_port_attrs *attrs = &port->attrs;
	size_t used = 0;
	u32 controller = 0;
	bool external = false;

	if (!port->attrs_set)
		return -EOPNOTSUPP;
	// Refused before the terminator is written below, as a zero-length buffer has no room even for
	// that.
	if (!len)
		return -EINVAL;
	name[0] = '\0';
	switch (attrs->flavour) {
	case DEVLINK_PORT_FLAVOUR_PHYSICAL:
		if (port->linecard && !devlink_name_append(name, len, &used, "l%u", port->linecard->index))
			return -EINVAL;
		if (!devlink_name_append(name, len, &used, "p%u", attrs->phys.port_number))
			return -EINVAL;
		if (attrs->split && !devlink_name_append(name, len, &used, "s%u", attrs->phys.split_subport_number))
			return -EINVAL;
		return 0;
	case DEVLINK_PORT_FLAVOUR_CPU:
	case DEVLINK_PORT_FLAVOUR_DSA:
	case DEVLINK_PORT_FLAVOUR_UNUSED:
		// These have no network device of their own that a name could be asked for.
		WARN_ON(1);
		return -EINVAL;
	case DEVLINK_PORT_FLAVOUR_PCI_PF:
		controller = attrs->pci_pf.controller, external = attrs->pci_pf.external;
		break;
	case DEVLINK_PORT_FLAVOUR_PCI_VF:
		controller = attrs->pci_vf.controller, external = attrs->pci_vf.external;
		break;
	case DEVLINK_PORT_FLAVOUR_PCI_SF:
		controller = attrs->pci_sf.controller, external = attrs->pci_sf.external;
		break;
	default:
		return -EOPNOTSUPP;
	}
	// Only the three PCI flavours get this far; the others returned inside the switch. The
	// controller number is shown for external functions alone, so local names stay short.
	if (external && !devlink_name_append(name, len, &used, "c%u", controller))
		return -EINVAL;
	bool ok;
	if (attrs->flavour == DEVLINK_PORT_FLAVOUR_PCI_PF)
		ok = devlink_name_append(name, len, &used, "pf%u", attrs->pci_pf.pf);
	else if (attrs->flavour == DEVLINK_PORT_FLAVOUR_PCI_VF)
		ok = devlink_name_append(name, len, &used, "pf%uvf%u", attrs->pci_vf.pf, attrs->pci_vf.vf);
	else
		ok = devlink_name_append(name, len, &used, "pf%usf%u", attrs->pci_sf.pf, attrs->pci_sf.sf);
	return ok ? 0 : -EINVAL;
}

int devlink_netdev_phys_port_name_get(struct net_device *dev, char *name, size_t len)
{
	struct devlink_port *port = dev->devlink_port;

	// The "not supported" answers below cover a device with no devlink port, and a port whose
	// attributes were never set or whose flavour has no name.
	WARN_ONCE(!rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", "net/devlink/port", __LINE__);
	if (!port)
		return -EOPNOTSUPP;
	return devlink_port_phys_port_name(port, name, len);
}

/* A port not bound to an instance has no handle: the nest stays empty. */
int devlink_port_handle_fill(struct sk_buff *skb, struct devlink_port *port)
{
	if (!port->devlink)
		return 0;
	if (devlink_nl_handle_put(skb, port->devlink) || nla_put_u32(skb, DL_A_PORT_INDEX, port->index))
		return -EMSGSIZE;
	return 0;
}

// Room needed for what devlink_port_handle_fill writes; the two must change together. For bus
// "pci" and device "0000:01:00.0" the strings take 4 and 13 bytes with their terminators, which
// become 8 and 20 with header and padding, and the index adds 8: 36 bytes.
size_t devlink_port_handle_size(struct devlink_port *port)
{
	if (!port->devlink)
		return 0;
	struct device *dev = port->devlink->dev;

	return (size_t)nla_total_size((int)strlen(dev->bus->name) + 1) +
	       (size_t)nla_total_size((int)strlen(dev_name(dev)) + 1) + (size_t)nla_total_size(sizeof(u32));
}

/* ---- The port message ---- */

/* The capabilities the driver answers for; bit, its get slot, its set slot. */
struct devlink_port_fn_cap {
	u32 bit;
	// Pointers to members let one loop serve all capabilities: (ops->*cap.get) picks the slot out
	// of whichever driver table the port has.
	int (*const devlink_port_ops::*get)(struct devlink_port *, bool *, struct netlink_ext_ack *);
	int (*const devlink_port_ops::*set)(struct devlink_port *, bool, struct netlink_ext_ack *);
	// Such a capability is left out of messages for ports of other flavours and refused in
	// requests for them.
	bool vf_only;
	// Error texts for a missing setter and for a port that is not a VF. The second may be null
	// only where vf_only is false, because it is then never chosen.
	const char *no_slot, *not_vf;
};

// Reading, checking and setting all walk this table. A new row also needs its bit accepted by
// bitfield32_valid in devlink_port_fn_policy, or requests for it fail to parse.
static const struct devlink_port_fn_cap devlink_port_fn_caps[] = {
	{ DEVLINK_PORT_FN_CAP_ROCE, &devlink_port_ops::port_fn_roce_get, &devlink_port_ops::port_fn_roce_set, false,
	  "Port doesn't support RoCE function attribute", nullptr },
	{ DEVLINK_PORT_FN_CAP_MIGRATABLE, &devlink_port_ops::port_fn_migratable_get,
	  &devlink_port_ops::port_fn_migratable_set, true, "Port doesn't support migratable function attribute",
	  "migratable function attribute supported for VFs only" },
	{ DEVLINK_PORT_FN_CAP_IPSEC_CRYPTO, &devlink_port_ops::port_fn_ipsec_crypto_get,
	  &devlink_port_ops::port_fn_ipsec_crypto_set, true, "Port doesn't support ipsec_crypto function attribute",
	  "ipsec_crypto function attribute supported for VFs only" },
	{ DEVLINK_PORT_FN_CAP_IPSEC_PACKET, &devlink_port_ops::port_fn_ipsec_packet_get,
	  &devlink_port_ops::port_fn_ipsec_packet_set, true, "Port doesn't support ipsec_packet function attribute",
	  "ipsec_packet function attribute supported for VFs only" },
};

// Adds the function nest from whatever the driver can report. A missing getter or one returning
// -EOPNOTSUPP just leaves its attribute out; any other error drops the whole nest and is returned.
static int devlink_port_fn_fill(struct sk_buff *msg, struct devlink_port *port, struct netlink_ext_ack *extack)
{
	const struct devlink_port_ops *ops = port->ops;
	bool is_vf = port->attrs.flavour == DEVLINK_PORT_FLAVOUR_PCI_VF;
	struct nlattr *nest;
	bool any = false;
	u32 caps_value = 0, caps_selector = 0;
	int err;

	// Readers of this attribute predate the nested flag.
	nest = nla_open_plain_nest(msg, DL_A_PORT_FUNCTION);
	if (!nest)
		return -EMSGSIZE;
	if (ops->port_fn_hw_addr_get) {
		u8 hw_addr[DEVLINK_PORT_FN_HW_ADDR_MAX];
		int hw_addr_len = 0;

		err = ops->port_fn_hw_addr_get(port, hw_addr, &hw_addr_len, extack);
		if (err && err != -EOPNOTSUPP)
			goto fail;
		if (!err) {
			// The length comes from the driver, so it is checked against the local buffer before
			// that many bytes are copied into the message.
			if (hw_addr_len < 0 || hw_addr_len > (int)sizeof(hw_addr) ||
			    nla_put(msg, DEVLINK_PORT_FN_ATTR_HW_ADDR, hw_addr_len, hw_addr)) {
				err = -EMSGSIZE;
				goto fail;
			}
			any = true;
		}
	}
	for (const auto &cap : devlink_port_fn_caps) {
		bool enabled = false;

		if (!(ops->*cap.get) || (cap.vf_only && !is_vf))
			continue;
		err = (ops->*cap.get)(port, &enabled, extack);
		if (err == -EOPNOTSUPP)
			continue;
		if (err)
			goto fail;
		// The selector says which capabilities are known, the value which of them are on. If RoCE
		// is on and migratable is off, both bits are in the selector and only the RoCE bit is in
		// the value.
		caps_selector |= cap.bit;
		if (enabled)
			caps_value |= cap.bit;
	}
	if (caps_selector) {
		if (nla_put_bitfield32(msg, DEVLINK_PORT_FN_ATTR_CAPS, caps_value, caps_selector)) {
			err = -EMSGSIZE;
			goto fail;
		}
		any = true;
	}
	if (ops->port_fn_state_get) {
		u8 state = 0, opstate = 0;

		err = ops->port_fn_state_get(port, &state, &opstate, extack);
		if (err && err != -EOPNOTSUPP)
			goto fail;
		if (!err) {
			// Out-of-range states are refused rather than passed on, so user space sees only
			// values the interface defines.
			if (WARN_ON(state > DEVLINK_PORT_FN_STATE_ACTIVE)) {
				nl_set_err_msg(extack, "Invalid state read from driver");
				err = -EINVAL;
				goto fail;
			}
			if (WARN_ON(opstate > DEVLINK_PORT_FN_OPSTATE_ATTACHED)) {
				nl_set_err_msg(extack, "Invalid operational state read from driver");
				err = -EINVAL;
				goto fail;
			}
			if (nla_put_u8(msg, DEVLINK_PORT_FN_ATTR_STATE, state) ||
			    nla_put_u8(msg, DEVLINK_PORT_FN_ATTR_OPSTATE, opstate)) {
				err = -EMSGSIZE;
				goto fail;
			}
			any = true;
		}
	}
	// any records whether something was written; a nest with nothing in it is taken out again
	// instead of being sent empty.
	if (any)
		nla_close_nest(msg, nest);
	else
		nla_drop_nest(msg, nest);
	return 0;
fail:
	nla_drop_nest(msg, nest);
	return err;
}

static int devlink_port_attrs_put(struct sk_buff *msg, struct devlink_port *port)
{
	const struct devlink_port_attrs *a = &port->attrs;

	if (!port->attrs_set)
		return 0;
	// Zero lanes means the count is unknown to the driver, so the attribute is omitted rather than
	// sent as 0.
	if (a->lanes && nla_put_u32(msg, DL_A_PORT_LANES, a->lanes))
		return -EMSGSIZE;
	if (nla_put_u8(msg, DL_A_PORT_SPLITTABLE, a->splittable) || nla_put_u16(msg, DL_A_PORT_FLAVOUR, (u16)a->flavour))
		return -EMSGSIZE;
	switch (a->flavour) {
	case DEVLINK_PORT_FLAVOUR_PCI_PF:
		if (nla_put_u32(msg, DL_A_PORT_CONTROLLER, a->pci_pf.controller) ||
		    nla_put_u16(msg, DL_A_PORT_PCI_PF, a->pci_pf.pf) || nla_put_u8(msg, DL_A_PORT_EXTERNAL, a->pci_pf.external))
			return -EMSGSIZE;
		break;
	case DEVLINK_PORT_FLAVOUR_PCI_VF:
		if (nla_put_u32(msg, DL_A_PORT_CONTROLLER, a->pci_vf.controller) ||
		    nla_put_u16(msg, DL_A_PORT_PCI_PF, a->pci_vf.pf) || nla_put_u16(msg, DL_A_PORT_PCI_VF, a->pci_vf.vf) ||
		    nla_put_u8(msg, DL_A_PORT_EXTERNAL, a->pci_vf.external))
			return -EMSGSIZE;
		break;
	case DEVLINK_PORT_FLAVOUR_PCI_SF:
		if (nla_put_u32(msg, DL_A_PORT_CONTROLLER, a->pci_sf.controller) ||
		    nla_put_u16(msg, DL_A_PORT_PCI_PF, a->pci_sf.pf) || nla_put_u32(msg, DL_A_PORT_PCI_SF, a->pci_sf.sf) ||
		    nla_put_u8(msg, DL_A_PORT_EXTERNAL, a->pci_sf.external))
			return -EMSGSIZE;
		break;
	case DEVLINK_PORT_FLAVOUR_PHYSICAL:
	case DEVLINK_PORT_FLAVOUR_CPU:
	case DEVLINK_PORT_FLAVOUR_DSA:
		if (nla_put_u32(msg, DL_A_PORT_NUMBER, a->phys.port_number))
			return -EMSGSIZE;
		// The group is the number of the port that was split, so all parts of port 3 carry group 3
		// and differ in their subport number.
		if (a->split && (nla_put_u32(msg, DL_A_PORT_SPLIT_GROUP, a->phys.port_number) ||
				 nla_put_u32(msg, DL_A_PORT_SPLIT_SUBPORT, a->phys.split_subport_number)))
			return -EMSGSIZE;
		break;
	default:
		break;
	}
	return 0;
}

static int devlink_port_type_put(struct sk_buff *msg, struct devlink_port *port)
{
	// Starts as the failure value so that every early exit can jump to the unlock. Holding
	// type_lock throughout keeps the type, ifindex and name in one message consistent with each
	// other.
	int err = -EMSGSIZE;

	spin_lock_bh(&port->type_lock);
	if (nla_put_u16(msg, DL_A_PORT_TYPE, (u16)port->type))
		goto out;
	// The desired type is sent only after a user has asked for one; it can differ from the current
	// type while the driver is still changing over.
	if (port->desired_type != DEVLINK_PORT_TYPE_NOTSET &&
	    nla_put_u16(msg, DL_A_PORT_DESIRED_TYPE, (u16)port->desired_type))
		goto out;
	// No InfiniBand layer here names its devices, so an IB port carries its type alone.
	if (port->type == DEVLINK_PORT_TYPE_ETH && port->type_eth.netdev &&
	    (nla_put_u32(msg, DL_A_PORT_NETDEV_IFINDEX, (u32)port->type_eth.ifindex) ||
	     nla_put_string(msg, DL_A_PORT_NETDEV_NAME, port->type_eth.ifname)))
		goto out;
	err = 0;
out:
	spin_unlock_bh(&port->type_lock);
	return err;
}

static int devlink_nl_port_fill(struct sk_buff *msg, void *obj, u8 cmd, u32 portid, u32 seq, int flags,
				struct netlink_ext_ack *extack)
{
	struct devlink_port *port = (struct devlink_port *)obj;
	void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);

	if (!hdr)
		return -EMSGSIZE;
	// The chain stops at the first part that fails and reports -EMSGSIZE whatever the cause,
	// driver errors included. Cancelling removes the partly written message, so the buffer keeps
	// only complete ones.
	if (devlink_nl_handle_put(msg, port->devlink) || nla_put_u32(msg, DL_A_PORT_INDEX, port->index) ||
	    devlink_port_type_put(msg, port) || devlink_port_attrs_put(msg, port) ||
	    devlink_port_fn_fill(msg, port, extack) ||
	    (port->linecard && nla_put_u32(msg, DL_A_LINECARD_INDEX, port->linecard->index))) {
		genlmsg_cancel(msg, hdr);
		return -EMSGSIZE;
	}
	genlmsg_end(msg, hdr);
	return 0;
}

void devlink_port_announce(struct devlink_port *port, u8 cmd)
{
	WARN_ON(cmd != DL_CMD_PORT_NEW && cmd != DL_CMD_PORT_DEL);
	// Registration, type changes and accepted user requests all end here. A delete carries the
	// same full content as a new, only under another command.
	devlink_nl_notify_obj(port->devlink, devlink_nl_port_fill, port, cmd);
}

void devlink_ports_announce_all(struct devlink *devlink, bool added)
{
	unsigned long index;
	void *port;

	// In index order both ways.
	xa_for_each(&devlink->ports, index, port)
		devlink_port_announce((struct devlink_port *)port, added ? DL_CMD_PORT_NEW : DL_CMD_PORT_DEL);
}

/* ---- Requests ---- */

static struct devlink_port *devlink_nl_port(struct genl_info *info) { return (struct devlink_port *)info->user[1]; }

int devlink_nl_port_get(struct sk_buff *skb, struct genl_info *info)
{
	(void)skb;
	// The port was stored in info->user[1] before the handler runs; the other port commands rely
	// on the same slot, while port_new uses user[0] for the instance.
	return devlink_nl_reply_obj(info, devlink_nl_port_fill, devlink_nl_port(info), DL_CMD_PORT_NEW, info->extack);
}

static int devlink_nl_port_dump_one(struct sk_buff *msg, struct devlink *devlink, struct netlink_callback *cb,
				    int flags)
{
	struct devlink_nl_dump_state *state = devlink_dump_state(cb);
	const struct genl_info *info = genl_dump_request(cb);
	unsigned long index;
	void *port;
	int err;

	xa_for_each_start(&devlink->ports, index, port, (unsigned long)state->idx) {
		err = devlink_nl_port_fill(msg, (struct devlink_port *)port, DL_CMD_PORT_NEW, info->portid, info->seq,
					   flags, cb->extack);
		if (err) {
			// This port did not fit, so its own index is saved, not the next one, and the
			// following call starts with it again.
			state->idx = (int)index;
			return err;
		}
	}
	return 0;
}

int devlink_nl_port_dump(struct sk_buff *msg, struct netlink_callback *cb)
{
	return devlink_nl_dump_walk(msg, cb, devlink_nl_port_dump_one);
}

/* What a port function nest may carry, parsed strictly. */
static constexpr auto devlink_port_fn_policy = [] {
	// The array is wrapped in a struct because a function cannot return a bare array, and this way
	// the table is built at compile time.
	struct {
		struct nla_policy p[DEVLINK_PORT_FN_ATTR_MAX + 1];
	} t = {};
	// No length limit is given here, so devlink_port_fn_set checks the address length itself. The
	// state, by contrast, is already bounded by the parser.
	t.p[DEVLINK_PORT_FN_ATTR_HW_ADDR] = nla_pol(NLA_BINARY);
	t.p[DEVLINK_PORT_FN_ATTR_STATE] = nla_pol_max(NLA_U8, DEVLINK_PORT_FN_STATE_ACTIVE);
	t.p[DEVLINK_PORT_FN_ATTR_CAPS] = nla_pol(NLA_BITFIELD32);
	t.p[DEVLINK_PORT_FN_ATTR_CAPS].bitfield32_valid = 0xf;
	return t;
}();

/* Refuses what the driver cannot do before anything changes. */
static int devlink_port_fn_check(struct devlink_port *port, struct nlattr **tb, struct netlink_ext_ack *extack)
{
	const struct devlink_port_ops *ops = port->ops;

	if (tb[DEVLINK_PORT_FN_ATTR_HW_ADDR] && !ops->port_fn_hw_addr_set) {
		nl_set_err_msg_attr(extack, tb[DEVLINK_PORT_FN_ATTR_HW_ADDR], nullptr,
				    "Port doesn't support function attributes");
		return -EOPNOTSUPP;
	}
	if (tb[DEVLINK_PORT_FN_ATTR_STATE] && !ops->port_fn_state_set) {
		nl_set_err_msg_attr(extack, tb[DEVLINK_PORT_FN_ATTR_STATE], nullptr,
				    "Function does not support state setting");
		return -EOPNOTSUPP;
	}
	if (tb[DEVLINK_PORT_FN_ATTR_CAPS]) {
		struct nla_bitfield32 caps = nla_get_bitfield32(tb[DEVLINK_PORT_FN_ATTR_CAPS]);

		for (const auto &cap : devlink_port_fn_caps) {
			// Bits outside the selector are not being asked for, so they are neither checked nor
			// changed.
			if (!(caps.selector & cap.bit))
				continue;
			// A missing setter is reported before a wrong flavour. When msg stays null the
			// capability is acceptable, and devlink_port_fn_set can later call its setter without
			// testing the slot.
			const char *msg = !(ops->*cap.set) ? cap.no_slot
					  : (cap.vf_only && port->attrs.flavour != DEVLINK_PORT_FLAVOUR_PCI_VF) ? cap.not_vf
													    : nullptr;
			if (msg) {
				nl_set_err_msg_attr(extack, tb[DEVLINK_PORT_FN_ATTR_CAPS], nullptr, msg);
				return -EOPNOTSUPP;
			}
		}
	}
	return 0;
}

// Applies a function nest in the order address, capabilities, state. The first failure ends the
// request: steps already taken stay in force and no announcement is sent.
static int devlink_port_fn_set(struct devlink_port *port, const struct nlattr *attr, struct netlink_ext_ack *extack)
{
	const struct devlink_port_ops *ops = port->ops;
	struct nlattr *tb[DEVLINK_PORT_FN_ATTR_MAX + 1] = {};
	int err;

	// Requests must carry the nested flag, although the nest in port messages is written without
	// it.
	if (!(attr->nla_type & NLA_F_NESTED)) {
		nl_set_err_msg_attr(extack, attr, nullptr, "Fail to parse port function attributes");
		return -EINVAL;
	}
	err = __nla_parse(tb, DEVLINK_PORT_FN_ATTR_MAX, (const struct nlattr *)nla_data(attr), nla_len(attr),
			  devlink_port_fn_policy.p, NL_VALIDATE_STRICT, extack);
	if (err) {
		nl_set_err_msg(extack, "Fail to parse port function attributes");
		return err;
	}
	err = devlink_port_fn_check(port, tb, extack);
	if (err)
		return err;
	if (tb[DEVLINK_PORT_FN_ATTR_HW_ADDR]) {
		const struct nlattr *a = tb[DEVLINK_PORT_FN_ATTR_HW_ADDR];
		const u8 *hw_addr = (const u8 *)nla_data(a);
		int len = nla_len(a);

		if (len > DEVLINK_PORT_FN_HW_ADDR_MAX) {
			nl_set_err_msg(extack, "Port function hardware address too long");
			return -EINVAL;
		}
		// The stricter rules hold only while the port is Ethernet; other types may use any length
		// up to the maximum.
		if (port->type == DEVLINK_PORT_TYPE_ETH) {
			if (len != 6) {
				nl_set_err_msg(extack, "Address must be 6 bytes for Ethernet device");
				return -EINVAL;
			}
			// The lowest bit of the first byte marks a group address: 01:00:5e:00:00:01 is
			// refused, 02:00:00:00:00:01 passes.
			if (hw_addr[0] & 1) {
				nl_set_err_msg(extack, "Non-unicast hardware address unsupported");
				return -EINVAL;
			}
		}
		err = ops->port_fn_hw_addr_set(port, hw_addr, len, extack);
		if (err)
			return err;
	}
	if (tb[DEVLINK_PORT_FN_ATTR_CAPS]) {
		struct nla_bitfield32 caps = nla_get_bitfield32(tb[DEVLINK_PORT_FN_ATTR_CAPS]);

		for (const auto &cap : devlink_port_fn_caps) {
			if (!(caps.selector & cap.bit))
				continue;
			err = (ops->*cap.set)(port, !!(caps.value & caps.selector & cap.bit), extack);
			if (err)
				return err;
		}
	}
	// State goes last, so a request that also sets an address or capabilities has them in place
	// before the function is activated.
	if (tb[DEVLINK_PORT_FN_ATTR_STATE]) {
		err = ops->port_fn_state_set(port, nla_get_u8(tb[DEVLINK_PORT_FN_ATTR_STATE]), extack);
		if (err)
			return err;
	}
	devlink_port_announce(port, DL_CMD_PORT_NEW);
	return 0;
}

int devlink_nl_port_set(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink_port *port = devlink_nl_port(info);
	int err;

	(void)skb;
	if (info->attrs[DL_A_PORT_TYPE]) {
		enum devlink_port_type type = (enum devlink_port_type)nla_get_u16(info->attrs[DL_A_PORT_TYPE]);

		if (!port->ops->port_type_set)
			return -EOPNOTSUPP;
		// Asking for the type the port already has succeeds without calling the driver or sending
		// a message.
		if (type != port->type) {
			err = port->ops->port_type_set(port, type);
			if (err)
				return err;
			// Only the wish is recorded here. port->type changes when devlink_port_type_set is
			// called for the new type, which brings its own announcement.
			port->desired_type = type;
			devlink_port_announce(port, DL_CMD_PORT_NEW);
		}
	}
	if (info->attrs[DL_A_PORT_FUNCTION]) {
		err = devlink_port_fn_set(port, info->attrs[DL_A_PORT_FUNCTION], info->extack);
		if (err)
			return err;
	}
	return 0;
}

int devlink_nl_port_new(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct netlink_ext_ack *extack = info->extack;
	struct nlattr **attrs = info->attrs;
	// Zeroed so that the _valid flags start clear. They let the driver tell an index, controller
	// or sf number of 0 from one that was not given.
	struct devlink_port_new_attrs new_attrs = {};
	struct devlink_port *port;
	int err;

	(void)skb;
	if (!devlink->ops->port_new)
		return -EOPNOTSUPP;
	if (!attrs[DL_A_PORT_FLAVOUR] || !attrs[DL_A_PORT_PCI_PF]) {
		nl_set_err_msg(extack, "Port flavour or PCI PF are not specified");
		return -EINVAL;
	}
	new_attrs.flavour = (enum devlink_port_flavour)nla_get_u16(attrs[DL_A_PORT_FLAVOUR]);
	new_attrs.pfnum = nla_get_u16(attrs[DL_A_PORT_PCI_PF]);
	if (attrs[DL_A_PORT_INDEX]) {
		new_attrs.port_index = nla_get_u32(attrs[DL_A_PORT_INDEX]);
		new_attrs.port_index_valid = 1;
	}
	if (attrs[DL_A_PORT_CONTROLLER]) {
		new_attrs.controller = nla_get_u32(attrs[DL_A_PORT_CONTROLLER]);
		new_attrs.controller_valid = 1;
	}
	// An sf number sent with another flavour is ignored, not rejected.
	if (new_attrs.flavour == DEVLINK_PORT_FLAVOUR_PCI_SF && attrs[DL_A_PORT_PCI_SF]) {
		new_attrs.sfnum = nla_get_u32(attrs[DL_A_PORT_PCI_SF]);
		new_attrs.sfnum_valid = 1;
	}
	// On success the driver hands back the port it created, which is then described in the reply
	// to the requester.
	err = devlink->ops->port_new(devlink, &new_attrs, extack, &port);
	if (err)
		return err;
	err = devlink_nl_reply_obj(info, devlink_nl_port_fill, port, DL_CMD_PORT_NEW, nullptr);
	if (err) {
		// A message too small for a port is this file's fault, not the requester's.
		WARN_ON_ONCE(err == -EMSGSIZE);
		// User space never learnt of the port, so it must not stay.
		if (port->ops && port->ops->port_del)
			port->ops->port_del(devlink, port, nullptr);
	}
	return err;
}

int devlink_nl_port_del(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink_port *port = devlink_nl_port(info);

	(void)skb;
	if (!port->ops->port_del)
		return -EOPNOTSUPP;
	return port->ops->port_del(port->devlink, port, info->extack);
}

int devlink_nl_port_split(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink_port *port = devlink_nl_port(info);
	struct netlink_ext_ack *extack = info->extack;
	u32 count;

	(void)skb;
	if (!info->attrs[DL_A_PORT_SPLIT_COUNT]) {
		// Names the missing attribute for the requester; the null nest means it was expected at
		// the top level of the message.
		if (extack) {
			extack->miss_type = DL_A_PORT_SPLIT_COUNT;
			extack->miss_nest = nullptr;
		}
		return -EINVAL;
	}
	if (!port->ops->port_split)
		return -EOPNOTSUPP;
	count = nla_get_u32(info->attrs[DL_A_PORT_SPLIT_COUNT]);
	if (!port->attrs.splittable) {
		// The parts of an earlier split get their own wording, so the user can tell them from
		// ports that never could be split.
		nl_set_err_msg(extack, port->attrs.split ? "Port cannot be split further" : "Port cannot be split");
		return -EINVAL;
	}
	// The count must be a power of two, at least 2 and no more than the lanes. With 4 lanes, 2 and
	// 4 pass; 3 fails because 3 & 2 is 2, and 8 exceeds the lanes. Testing for less than 2 also
	// catches 0, which the bit test alone would let through.
	if (count < 2 || (count & (count - 1)) || count > port->attrs.lanes) {
		nl_set_err_msg(extack, "Invalid split count");
		return -EINVAL;
	}
	return port->ops->port_split(port->devlink, port, count, extack);
}

int devlink_nl_port_unsplit(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink_port *port = devlink_nl_port(info);

	(void)skb;
	// No check that the port is split is made here; that decision is left to the driver's
	// callback.
	if (!port->ops->port_unsplit)
		return -EOPNOTSUPP;
	return port->ops->port_unsplit(port->devlink, port, info->extack);
}
