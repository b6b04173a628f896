// IPv6 multicast group membership of devices: each device record keeps the
// groups joined on it with their user counts. Reports and queries are not
// sent yet; a device is also always in the all-nodes groups of interface
// and link scope.
#include <net/ipv6.h>
#include <net/if_inet6.h>
#include <net/addrconf.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>

static struct ifmcaddr6 *mc_find(const struct inet6_dev *idev, const struct in6_addr *addr)
{
	for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next)
		if (ipv6_addr_same(&mc->mca_addr, addr))
			return mc;
	return nullptr;
}

int ipv6_dev_mc_users(const struct inet6_dev *idev, const struct in6_addr *addr)
{
	const struct ifmcaddr6 *mc = idev ? mc_find(idev, addr) : nullptr;

	return mc ? mc->mca_users : 0;
}

int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr)
{
	struct inet6_dev *idev = __in6_dev_get(dev);

	if (!idev)
		return -EINVAL;
	if (idev->dead)
		return -ENODEV;
	write_lock_bh(&idev->lock);
	struct ifmcaddr6 *mc = mc_find(idev, addr);
	if (mc) {
		mc->mca_users++;
		write_unlock_bh(&idev->lock);
		return 0;
	}
	mc = (struct ifmcaddr6 *)kzalloc(sizeof(*mc), GFP_ATOMIC);
	if (!mc) {
		write_unlock_bh(&idev->lock);
		return -ENOMEM;
	}
	mc->mca_addr = *addr;
	mc->idev = idev;
	mc->mca_users = 1;
	refcount_set(&mc->mca_refcnt, 1);
	mc->mca_cstamp = mc->mca_tstamp = jiffies;
	if (netif_running(dev))
		mc->mca_flags |= MAF_LOADED;
	in6_dev_hold(idev);
	mc->next = idev->mc_list;
	rcu_assign_pointer(idev->mc_list, mc);
	write_unlock_bh(&idev->lock);
	return 0;
}

static void mc_free_rcu(struct callback_head *head) { kfree(container_of(head, struct ifmcaddr6, rcu)); }

static void mc_release(struct ifmcaddr6 *mc)
{
	struct inet6_dev *idev = mc->idev;

	call_rcu(&mc->rcu, mc_free_rcu);
	in6_dev_put(idev);
}

int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *addr)
{
	struct inet6_dev *idev = __in6_dev_get(dev);

	if (!idev)
		return -ENODEV;
	write_lock_bh(&idev->lock);
	for (struct ifmcaddr6 **pp = &idev->mc_list; *pp; pp = &(*pp)->next) {
		struct ifmcaddr6 *mc = *pp;
		if (!ipv6_addr_same(&mc->mca_addr, addr))
			continue;
		if (--mc->mca_users == 0) {
			*pp = mc->next;
			write_unlock_bh(&idev->lock);
			mc_release(mc);
			return 0;
		}
		write_unlock_bh(&idev->lock);
		return 0;
	}
	write_unlock_bh(&idev->lock);
	return -ENOENT;
}

void ipv6_mc_init_dev(struct inet6_dev *idev) { idev->mc_list = nullptr; }

void ipv6_mc_up(struct inet6_dev *idev)
{
	write_lock_bh(&idev->lock);
	for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next)
		mc->mca_flags |= MAF_LOADED;
	write_unlock_bh(&idev->lock);
}

void ipv6_mc_down(struct inet6_dev *idev)
{
	write_lock_bh(&idev->lock);
	for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next)
		mc->mca_flags &= ~MAF_LOADED;
	write_unlock_bh(&idev->lock);
}

// Around a device type change the groups stay listed; only their link
// state follows the device.
void ipv6_mc_unmap(struct inet6_dev *idev) { ipv6_mc_down(idev); }

void ipv6_mc_remap(struct inet6_dev *idev)
{
	if (netif_running(idev->dev))
		ipv6_mc_up(idev);
}

void ipv6_mc_destroy_dev(struct inet6_dev *idev)
{
	ipv6_mc_down(idev);
	write_lock_bh(&idev->lock);
	struct ifmcaddr6 *mc = idev->mc_list;
	idev->mc_list = nullptr;
	write_unlock_bh(&idev->lock);
	while (mc) {
		struct ifmcaddr6 *next = mc->next;
		mc_release(mc);
		mc = next;
	}
}

bool ipv6_chk_mcast_addr(struct net_device *dev, const struct in6_addr *group, const struct in6_addr *)
{
	struct inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;

	if (!idev)
		return false;
	if ((group->s6_addr32[0] == htonl(0xff010000) || group->s6_addr32[0] == htonl(0xff020000)) &&
	    !group->s6_addr32[1] && !group->s6_addr32[2] && group->s6_addr32[3] == htonl(1))
		return true;
	read_lock_bh(&idev->lock);
	bool found = mc_find(idev, group) != nullptr;
	read_unlock_bh(&idev->lock);
	return found;
}

/* ---- least form until MLD lands ---- */

#include <net/icmpv6.h>
#include <zelvo/skbuff.h>

// No group state reacts to queries and reports yet.
int igmp6_event_query(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

int igmp6_event_report(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
