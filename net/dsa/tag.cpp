// The tagger registry and the receive hook: frames that arrive on a
// conduit lose their switch tag here and re-enter the receive core on the
// user device of the port the tag names.
#include "dsa_priv.h"

#include <net/dst_metadata.h>
#include <net/gro_cells.h>
#include <net/if_vlan.h>
#include <net/ptp_classify.h>
#include <zelvo/br_private.h>
#include <zelvo/if_vlan.h>
#include <net/dst.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/etherdevice.h>
#include <zelvo/kmod.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <stdarg.h>

// Keeps a mutex-guarded list of tag drivers and turns frames received on a conduit into frames of
// user devices. Lookups by name or protocol number share one search that pins the matching
// driver's module, so a successful get has to be paired with dsa_tag_driver_put. On receive,
// dsa_switch_rcv makes the frame private, finds the source port from port-mux metadata or through
// the tagger's rcv, and classifies the frame again for the user device. VLAN untagging, counting
// and timestamping come before the hand-over to the GRO cells.
#define DSA_TAG_DRIVER_ALIAS "dsa_tag:"

static LIST_HEAD(dsa_tag_drivers_list);
static DEFINE_MUTEX(dsa_tag_drivers_lock);

void dsa_tag_drivers_register(struct dsa_tag_driver *drivers[], unsigned int count, struct module *owner)
{
	for (unsigned int i = 0; i < count; i++) {
		// The owner must be in place before the entry is linked, because a lookup may pass it to
		// try_module_get as soon as the lock is dropped. A null owner marks a built-in tagger.
		drivers[i]->owner = owner;
		mutex_lock(&dsa_tag_drivers_lock);
		list_add_tail(&drivers[i]->list, &dsa_tag_drivers_list);
		mutex_unlock(&dsa_tag_drivers_lock);
	}
}

void dsa_tag_drivers_unregister(struct dsa_tag_driver *drivers[], unsigned int count)
{
	for (unsigned int i = 0; i < count; i++) {
		mutex_lock(&dsa_tag_drivers_lock);
		list_del(&drivers[i]->list);
		mutex_unlock(&dsa_tag_drivers_lock);
	}
}

const char *dsa_tag_protocol_to_str(const struct dsa_device_ops *ops) { return ops->name; }

// The first registered tagger that matches, with its module held.
static const struct dsa_device_ops *dsa_tag_driver_find(bool (*match)(const struct dsa_device_ops *, const void *),
							const void *key)
{
	// This stays the result both when nothing matches and when the module can't be held, so
	// callers test with IS_ERR, not for null.
	const struct dsa_device_ops *ops = (const struct dsa_device_ops *)ERR_PTR(-ENOPROTOOPT);
	struct dsa_tag_driver *drv;

	mutex_lock(&dsa_tag_drivers_lock);
	list_for_each_entry (drv, &dsa_tag_drivers_list, list) {
		if (!match(drv->ops, key))
			continue;
		// Taking the reference under the list lock keeps the driver from being unlinked between
		// match and get. With a null owner the get succeeds and counts nothing.
		if (try_module_get(drv->owner))
			ops = drv->ops;
		break;
	}
	mutex_unlock(&dsa_tag_drivers_lock);
	return ops;
}

static bool dsa_tag_name_matches(const struct dsa_device_ops *ops, const void *name)
{
	return !strcmp(ops->name, (const char *)name);
}

static bool dsa_tag_proto_matches(const struct dsa_device_ops *ops, const void *proto)
{
	return ops->proto == *(const u32 *)proto;
}

// A built-in tagger is there from start-up; anything else may come with
// its module, which the alias names.
static bool dsa_tag_driver_is_builtin(const struct dsa_device_ops *ops)
{
	struct dsa_tag_driver *drv;
	bool builtin = false;

	mutex_lock(&dsa_tag_drivers_lock);
	list_for_each_entry (drv, &dsa_tag_drivers_list, list) {
		if (drv->ops == ops) {
			builtin = !drv->owner;
			break;
		}
	}
	mutex_unlock(&dsa_tag_drivers_lock);
	return builtin;
}

static const struct dsa_device_ops *dsa_tag_driver_lookup(bool (*match)(const struct dsa_device_ops *, const void *),
							  const void *key, const char *fmt, ...)
{
	const struct dsa_device_ops *ops = dsa_tag_driver_find(match, key);
	if (!IS_ERR(ops) && dsa_tag_driver_is_builtin(ops))
		return ops;
	// The second search takes its own reference. Keeping this one too would leave the module
	// pinned after the caller's single put.
	if (!IS_ERR(ops))
		dsa_tag_driver_put(ops);

	// Protocol 3 gives "dsa_tag:id-3"; an alias beyond 63 characters is cut.
	char alias[64];
	va_list args;
	va_start(args, fmt);
	vsnprintf(alias, sizeof(alias), fmt, args);
	va_end(args);
	// The result of the load isn't looked at: the search after it decides, and yields -ENOPROTOOPT
	// if no such tagger has registered.
	request_module("%s", alias);
	return dsa_tag_driver_find(match, key);
}

const struct dsa_device_ops *dsa_tag_driver_get_by_name(const char *name)
{
	return dsa_tag_driver_lookup(dsa_tag_name_matches, name, "%s%s", DSA_TAG_DRIVER_ALIAS, name);
}

const struct dsa_device_ops *dsa_tag_driver_get_by_id(int proto)
{
	u32 key = (u32)proto;

	return dsa_tag_driver_lookup(dsa_tag_proto_matches, &key, "%sid-%d", DSA_TAG_DRIVER_ALIAS, proto);
}

// The ops hold no link to their module, so the driver is found again by pointer. It must still be
// registered, or no reference is dropped.
void dsa_tag_driver_put(const struct dsa_device_ops *ops)
{
	struct dsa_tag_driver *drv;

	mutex_lock(&dsa_tag_drivers_lock);
	list_for_each_entry (drv, &dsa_tag_drivers_list, list) {
		if (drv->ops == ops) {
			module_put(drv->owner);
			break;
		}
	}
	mutex_unlock(&dsa_tag_drivers_lock);
}

// Port numbers repeat between the switches of a tree, so the switch index has to match as well.
// Null means that no user port fits, and the receive hook then drops the frame.
struct net_device *dsa_master_find_slave(struct net_device *dev, int device, int port)
{
	struct dsa_port *cpu_dp = READ_ONCE(dev->dsa_port_data);
	struct dsa_port *dp;

	if (!cpu_dp || !cpu_dp->dst)
		return nullptr;
	dsa_tree_for_each_port (dp, cpu_dp->dst)
		if (dsa_port_is_user(dp) && (int)dp->ds->index == device && (int)dp->index == port)
			return dp->slave;
	return nullptr;
}

void dsa_default_offload_fwd_mark(struct sk_buff *skb)
{
	struct dsa_port *dp = dsa_slave_to_port(skb->dev);
	// The mark tells the software bridge that the switch has already forwarded the frame. skb->dev
	// must be the user device by now, as the port is read from it.
	skb->offload_fwd_mark = dp->bridge != nullptr;
}

void dsa_strip_etype_header(struct sk_buff *skb, int len)
{
	// Expects skb->data just past the EtherType. The addresses slide up over the tag and the
	// EtherType stays: with a 2-byte tag, 12 bytes move from data - 16 to data - 14.
	memmove(skb->data - ETH_HDR_LEN, skb->data - ETH_HDR_LEN - len, 2 * ETH_ADDR_LEN);
}

// With untag_bridge_pvid: a frame of the bridge's default VLAN from a port
// of a bridge that is not VLAN aware arrives as if it had no tag.
static struct sk_buff *dsa_software_untag_vlan_unaware_bridge(struct sk_buff *skb, struct net_device *br,
							     u16 vid)
{
	u16 pvid;

	if (br_vlan_get_pvid_rcu(skb->dev, &pvid))
		return skb;
	if (vid != pvid)
		return skb;
	// An 802.1Q device of that VID on the bridge still wants the tag.
	if (__vlan_find_dev_deep_rcu(br, cpu_to_be16(ETHERTYPE_8021Q), vid))
		return skb;
	__vlan_hwaccel_clear_tag(skb);
	return skb;
}

static struct sk_buff *dsa_untag_bridge_pvid(struct sk_buff *skb)
{
	struct dsa_port *dp = dsa_slave_to_port(skb->dev);
	struct net_device *br = dp->bridge ? dp->bridge->dev : nullptr;
	u16 proto;

	if (!br || br_vlan_enabled(br))
		return skb;
	if (br_vlan_get_proto(br, &proto))
		return skb;
	// A tag still in the packet data is first moved to the skb's VLAN fields, so the code below
	// handles one form. On failure skb_vlan_untag has freed the frame.
	if (!skb_vlan_tag_present(skb) && skb->protocol == htons(proto)) {
		skb = skb_vlan_untag(skb);
		if (!skb)
			return nullptr;
	}
	if (!skb_vlan_tag_present(skb))
		return skb;
	return dsa_software_untag_vlan_unaware_bridge(skb, br, skb_vlan_tag_get_id(skb));
}

int dsa_switch_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	struct dsa_port *cpu_dp = READ_ONCE(dev->dsa_port_data);
	struct sk_buff *nskb = nullptr;

	if (unlikely(!cpu_dp)) {
		kfree_skb(skb);
		return 0;
	}

	// The tagger rewrites the frame: it must be ours alone.
	if (skb_cloned(skb)) {
		struct sk_buff *copy = skb_copy(skb, GFP_ATOMIC);
		consume_skb(skb);
		if (!copy)
			return 0;
		skb = copy;
	}

	const struct metadata_dst *md_dst = skb_metadata_dst(skb);
	if (md_dst && md_dst->type == METADATA_HW_PORT_MUX) {
		unsigned int port = md_dst->u.port_id;

		// The port number was copied out above because it lives in the dst released here.
		skb_dst_drop(skb);
		if (!skb->active_extensions)
			skb->slow_gro = 0;
		skb->dev = dsa_master_find_slave(dev, 0, (int)port);
		if (likely(skb->dev)) {
			dsa_default_offload_fwd_mark(skb);
			nskb = skb;
		}
	} else {
		nskb = cpu_dp->rcv(skb, dev);
	}

	if (!nskb) {
		kfree_skb(skb);
		return 0;
	}
	skb = nskb;
	// eth_type_trans pulls the Ethernet header again, so the data pointer has to go back to its
	// start.
	skb_push(skb, ETH_HDR_LEN);
	// eth_type_trans leaves pkt_type alone when the destination is the device's own address, so
	// the class found for the conduit must be reset first.
	skb->pkt_type = PKT_TYPE_HOST;
	skb->protocol = eth_type_trans(skb, skb->dev);

	if (unlikely(!dsa_slave_dev_check(skb->dev))) {
		// The tagger delivered to an upper device, such as a LAG.
		netif_rx(skb);
		return 0;
	}

	struct dsa_port *dp = dsa_slave_to_port(skb->dev);
	struct dsa_switch *ds = cpu_dp->ds;
	if (ds->untag_bridge_pvid) {
		skb = dsa_untag_bridge_pvid(skb);
		if (!skb)
			return 0;
	}

	// The Ethernet header is already pulled and is added back: 46 bytes of payload count as 60.
	dsa_slave_count_rx(skb->dev, skb->len + ETH_HDR_LEN);

	if (ds->ops->port_rxtstamp && skb_headroom(skb) >= ETH_HDR_LEN) {
		// The classifier reads from the Ethernet header, hence the push and the pull around it.
		skb_push(skb, ETH_HDR_LEN);
		unsigned int type = ptp_classify_raw(skb);
		skb_pull(skb, ETH_HDR_LEN);
		if (type != PTP_CLASS_NONE && ds->ops->port_rxtstamp(ds, (int)dp->index, skb, type))
			return 0;
	}

	gro_cells_receive(dsa_slave_gro_cells(skb->dev), skb);
	return 0;
}
