// SFP buses, the upstream side: a bus per cage node, found or created by
// the node an upstream's "sfp" property names and freed with its last
// reference, and the upstream's registration, start and stop.
//
// The socket side (cage drivers, module events, the EEPROM rules) is not
// built: no cage driver exists, so no bus is ever joined and the calls
// that would reach a socket have nothing to call.
#include <zelvo/sfp.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mutex.h>
#include <zelvo/property.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>

static LIST_HEAD(sfp_bus_list);
// Guards the list and the last reference drop.
static DEFINE_MUTEX(sfp_bus_lock);

// The bus of a cage node, referenced: an existing one, or a new one at
// the head of the list; null when the allocation failed.
static struct sfp_bus *sfp_bus_lookup(const struct fwnode_handle *fwnode)
{
	struct sfp_bus *sfp, *new_bus, *found = nullptr;

	// Allocated outside the lock, dropped when the node has a bus already.
	new_bus = (struct sfp_bus *)kzalloc(sizeof(*new_bus), GFP_KERNEL);
	mutex_lock(&sfp_bus_lock);
	list_for_each_entry(sfp, &sfp_bus_list, node) {
		if (sfp->fwnode == fwnode) {
			refcount_inc(&sfp->refs);
			found = sfp;
			break;
		}
	}
	if (!found && new_bus) {
		refcount_set(&new_bus->refs, 1);
		new_bus->fwnode = const_cast<struct fwnode_handle *>(fwnode);
		list_add(&new_bus->node, &sfp_bus_list);
		found = new_bus;
		new_bus = nullptr;
	}
	mutex_unlock(&sfp_bus_lock);
	kfree(new_bus);
	return found;
}

struct sfp_bus *sfp_bus_find_fwnode(const struct fwnode_handle *fwnode)
{
	struct fwnode_reference_args ref;
	struct sfp_bus *bus;
	int ret;

	ret = fwnode_property_get_reference_args(fwnode, "sfp", nullptr, 0, 0, &ref);
	if (ret == -ENOENT)
		return nullptr;
	if (ret < 0)
		return (struct sfp_bus *)ERR_PTR(ret);
	if (!fwnode_device_is_available(ref.fwnode)) {
		fwnode_handle_put(ref.fwnode);
		return nullptr;
	}
	bus = sfp_bus_lookup(ref.fwnode);
	fwnode_handle_put(ref.fwnode);
	return bus ? bus : (struct sfp_bus *)ERR_PTR(-ENOMEM);
}

void sfp_bus_put(struct sfp_bus *bus)
{
	if (!bus)
		return;
	if (refcount_dec_and_mutex_lock(&bus->refs, &sfp_bus_lock)) {
		list_del(&bus->node);
		mutex_unlock(&sfp_bus_lock);
		kfree(bus);
	}
}

int sfp_bus_add_upstream(struct sfp_bus *bus, void *upstream, const struct sfp_upstream_table *table)
{
	if (!bus)
		return 0;
	rtnl_lock();
	refcount_inc(&bus->refs);
	bus->upstream_table = table;
	bus->upstream = upstream;
	// Joining waits for a socket side, which no cage driver provides yet.
	rtnl_unlock();
	return 0;
}

void sfp_bus_del_upstream(struct sfp_bus *bus)
{
	if (!bus)
		return;
	rtnl_lock();
	bus->upstream_table = nullptr;
	bus->upstream = nullptr;
	rtnl_unlock();
	sfp_bus_put(bus);
}

void sfp_upstream_start(struct sfp_bus *bus) { bus->started = true; }

void sfp_upstream_stop(struct sfp_bus *bus) { bus->started = false; }

void sfp_upstream_set_signal_rate(struct sfp_bus *bus, unsigned int rate_kbd)
{
	// Only a joined cage can retune its module, and no cage driver joins
	// yet: the rate has nowhere to go.
	(void)bus;
	(void)rate_kbd;
}
