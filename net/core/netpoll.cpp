// Netpoll: packets sent by polling the device with interrupts off. A
// packet that cannot leave at once waits in the device's netpoll queue for
// a work item that retries every 10 jiffies; allocation never sleeps and
// falls back on a small pool of spare buffers.
#include <net/netpoll.h>
#include <net/in_device.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <zelvo/bug.h>
#include <zelvo/checksum.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethertype.h>
#include <zelvo/if_vlan.h>
#include <zelvo/inet.h>
#include <zelvo/init.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/kstrtox.h>
#include <zelvo/moduleparam.h>
#include <zelvo/net_utils.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/srcu.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/unaligned.h>
#include <zelvo/sched.h>
#include <zelvo/nsproxy.h>
#include <net/net_namespace.h>
#include <uapi/if.h>

#define np_info(np, fmt, ...) pr_info("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)
#define np_err(np, fmt, ...) pr_err("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)
#define np_notice(np, fmt, ...) pr_notice("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)

// Room for an Ethernet, IPv4 and UDP header and 1460 bytes of message.
#define MAX_UDP_CHUNK 1460
#define MAX_SKB_SIZE (14 + 20 + 8 + MAX_UDP_CHUNK)
#define MAX_SKBS 32
// 50 µs steps for one jiffy.
#define USEC_PER_POLL 50
#define PRIV_NO_NETPOLL 0x80

// An empty queue points at itself.
static struct sk_buff_head skb_pool = {(struct sk_buff *)&skb_pool, (struct sk_buff *)&skb_pool, 0, {}};
static atomic_t ip_ident;
DEFINE_STATIC_SRCU(netpoll_srcu);

unsigned int carrier_timeout = 4;
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "netpoll."
module_param(carrier_timeout, uint, 0644);

/* Options. */

// An address is IPv4 when it has no ':' and parses whole as one; else IPv6 when it parses whole: 0, 1, or -1.
static int netpoll_parse_ip_addr(const char *str, union netpoll_addr *addr)
{
	const char *end;

	if (!strchr(str, ':') && in4_pton(str, -1, (u8 *)&addr->ip, -1, &end) > 0) {
		if (!*end)
			return 0;
	}
	if (in6_pton(str, -1, addr->in6, -1, &end) > 0) {
		if (!*end)
			return 1;
	}
	return -1;
}

void netpoll_print_options(struct netpoll *np)
{
	np_info(np, "local port %d\n", np->local_port);
	if (np->ipv6)
		np_info(np, "local IPv6 address %pI6c\n", np->local_ip.in6);
	else
		np_info(np, "local IPv4 address %pI4\n", &np->local_ip.ip);
	np_info(np, "interface '%s'\n", np->dev_name);
	np_info(np, "remote port %d\n", np->remote_port);
	if (np->ipv6)
		np_info(np, "remote IPv6 address %pI6c\n", np->remote_ip.in6);
	else
		np_info(np, "remote IPv4 address %pI4\n", &np->remote_ip.ip);
	np_info(np, "remote ethernet address %pM\n", np->remote_mac);
}

int netpoll_parse_options(struct netpoll *np, char *opt)
{
	char *cur = opt, *delim;
	bool ipversion_set = false;
	int ipv6;

	if (*cur != '@') {
		if (!(delim = strchr(cur, '@')))
			goto parse_failed;
		*delim = 0;
		if (kstrtou16(cur, 10, &np->local_port))
			goto parse_failed;
		cur = delim;
	}
	cur++;

	if (*cur != '/') {
		ipversion_set = true;
		if (!(delim = strchr(cur, '/')))
			goto parse_failed;
		*delim = 0;
		ipv6 = netpoll_parse_ip_addr(cur, &np->local_ip);
		if (ipv6 < 0)
			goto parse_failed;
		np->ipv6 = ipv6;
		cur = delim;
	}
	cur++;

	if (*cur != ',') {
		if (!(delim = strchr(cur, ',')))
			goto parse_failed;
		*delim = 0;
		strscpy(np->dev_name, cur, sizeof(np->dev_name));
		cur = delim;
	}
	cur++;

	if (*cur != '@') {
		if (!(delim = strchr(cur, '@')))
			goto parse_failed;
		*delim = 0;
		if (*cur == ' ' || *cur == '\t')
			np_info(np, "warning: whitespace is not allowed\n");
		if (kstrtou16(cur, 10, &np->remote_port))
			goto parse_failed;
		cur = delim;
	}
	cur++;

	if (!(delim = strchr(cur, '/')))
		goto parse_failed;
	*delim = 0;
	ipv6 = netpoll_parse_ip_addr(cur, &np->remote_ip);
	if (ipv6 < 0 || (ipversion_set && ipv6 != np->ipv6))
		goto parse_failed;
	np->ipv6 = ipv6;
	cur = delim + 1;

	if (*cur != 0 && !mac_pton(cur, np->remote_mac))
		goto parse_failed;

	netpoll_print_options(np);
	return 0;

parse_failed:
	np_info(np, "couldn't parse config at '%s'!\n", cur);
	return -1;
}

/* Spare buffers. */

static void refill_skbs(void)
{
	unsigned long flags;

	spin_lock_irqsave(&skb_pool.lock, flags);
	while (skb_pool.qlen < MAX_SKBS) {
		struct sk_buff *skb = alloc_skb(MAX_SKB_SIZE, GFP_ATOMIC);
		if (!skb)
			break;
		__skb_queue_tail(&skb_pool, skb);
	}
	spin_unlock_irqrestore(&skb_pool.lock, flags);
}

// Freed buffers this processor's transmit softirq has not released yet: those
// that may not be released with interrupts off go through the deferred release.
static void zap_completion_queue(void)
{
	struct softnet_data *sd = &softnet_data;
	unsigned long flags;

	if (!sd->tx_free_list)
		return;
	local_irq_save(flags);
	struct sk_buff *clist = sd->tx_free_list;
	sd->tx_free_list = nullptr;
	local_irq_restore(flags);
	while (clist) {
		struct sk_buff *skb = clist;
		clist = clist->next;
		if (skb->destructor || skb_has_frag_list(skb) || skb->refdst) {
			refcount_set(&skb->users, 1);
			dev_kfree_skb_any_reason(skb, DROP_REASON_CONSUMED);
		} else {
			__kfree_skb(skb);
		}
	}
}

static struct sk_buff *find_skb(struct netpoll *np, int len, int reserve)
{
	int count = 0;
	struct sk_buff *skb;

	zap_completion_queue();
	refill_skbs();
repeat:
	skb = alloc_skb(len, GFP_ATOMIC);
	if (!skb)
		skb = skb_dequeue(&skb_pool);
	if (!skb) {
		if (++count < 10) {
			netpoll_poll_dev(np->dev);
			goto repeat;
		}
		return nullptr;
	}
	refcount_set(&skb->users, 1);
	skb_reserve(skb, reserve);
	return skb;
}

/* Polling. */

static int netif_local_xmit_active(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
		if (READ_ONCE(txq->xmit_lock_owner) == smp_processor_id())
			return 1;
	}
	return 0;
}

static void poll_one_napi(struct napi_struct *napi)
{
	// Budget 0: transmit completions only; the receive side waits for the softirq.
	if (test_and_set_bit(NAPI_BIT_NETPOLL, &napi->state))
		return;
	int work = napi->poll(napi, 0);
	WARN_ONCE(work, "%pS exceeded budget in poll\n", napi->poll);
	clear_bit(NAPI_BIT_NETPOLL, &napi->state);
}

static void poll_napi(struct net_device *dev)
{
	struct napi_struct *napi;
	int cpu = smp_processor_id();

	list_for_each_entry_rcu(napi, &dev->napi_contexts, dev_link) {
		int expect = -1;
		if (try_cmpxchg(&napi->netpoll_owner, &expect, cpu)) {
			poll_one_napi(napi);
			WRITE_ONCE(napi->netpoll_owner, -1);
		}
	}
}

void netpoll_poll_dev(struct net_device *dev)
{
	struct netpoll_info *ni = rcu_dereference_bh(dev->netpoll_info);

	if (!ni || down_trylock(&ni->dev_lock))
		return;
	// Polling from inside this processor's transmit would re-enter the driver.
	if (!netif_running(dev) || netif_local_xmit_active(dev)) {
		up(&ni->dev_lock);
		return;
	}
	const struct net_device_ops *ops = dev->device_ops;
	if (ops && ops->ndo_netpoll_poll)
		ops->ndo_netpoll_poll(dev);
	poll_napi(dev);
	up(&ni->dev_lock);
	zap_completion_queue();
}

void netpoll_poll_disable(struct net_device *dev)
{
	int idx = srcu_read_lock(&netpoll_srcu);
	struct netpoll_info *ni = READ_ONCE(dev->netpoll_info);
	if (ni)
		down(&ni->dev_lock);
	srcu_read_unlock(&netpoll_srcu, idx);
}

void netpoll_poll_enable(struct net_device *dev)
{
	rcu_read_lock();
	struct netpoll_info *ni = rcu_dereference(dev->netpoll_info);
	if (ni)
		up(&ni->dev_lock);
	rcu_read_unlock();
}

/* Sending. */

static void netpoll_tx_lock(struct netdev_queue *txq)
{
	spin_lock(&txq->xmit_lock);
	WRITE_ONCE(txq->xmit_lock_owner, smp_processor_id());
}

static bool netpoll_tx_trylock(struct netdev_queue *txq)
{
	if (!spin_trylock(&txq->xmit_lock))
		return false;
	WRITE_ONCE(txq->xmit_lock_owner, smp_processor_id());
	return true;
}

static void netpoll_tx_unlock(struct netdev_queue *txq)
{
	WRITE_ONCE(txq->xmit_lock_owner, -1);
	spin_unlock(&txq->xmit_lock);
}

// The link header and the head room the device needs, to a multiple of 16, and 16 more.
static int netpoll_link_reserve(const struct net_device *dev)
{
	return ((dev->link_header_len + dev->extra_headroom) & ~15) + 16;
}

static netdev_tx_t netpoll_start_xmit(struct sk_buff *skb, struct net_device *dev, struct netdev_queue *txq)
{
	if (skb_vlan_tag_present(skb)) {
		bool hw = skb->vlan_proto == htons(ETHERTYPE_8021Q) ? dev->features & NETDEV_FEAT(TX_VLAN_HW_INSERT)
							    : dev->features & NETDEV_FEAT(TX_VLAN_STAG_HW_INSERT);
		if (!hw) {
			skb = vlan_push_into_packet(skb);
			// The tag could not be put in: the packet is gone.
			if (unlikely(!skb))
				return NETDEV_TX_OK;
		}
	}
	netdev_tx_t status = dev->device_ops->ndo_start_xmit(skb, dev);
	if (dev_xmit_complete(status) && txq->xmit_lock_owner != -1)
		WRITE_ONCE(txq->trans_start, jiffies);
	return status;
}

static void queue_process(struct work_struct *work)
{
	struct netpoll_info *npinfo = container_of(work, struct netpoll_info, tx_work.work);
	struct sk_buff *skb;
	unsigned long flags;

	while ((skb = skb_dequeue(&npinfo->txq))) {
		struct net_device *dev = skb->dev;
		if (!netif_device_present(dev) || !netif_running(dev)) {
			kfree_skb(skb);
			continue;
		}
		local_irq_save(flags);
		unsigned int q_index = skb->queue_mapping;
		if (unlikely(q_index >= dev->real_num_tx_queues)) {
			q_index = q_index % dev->real_num_tx_queues;
			skb->queue_mapping = (u16)q_index;
		}
		struct netdev_queue *txq = netdev_get_tx_queue(dev, q_index);
		netpoll_tx_lock(txq);
		if (netif_xmit_frozen_or_stopped(txq) || !dev_xmit_complete(netpoll_start_xmit(skb, dev, txq))) {
			skb_queue_head(&npinfo->txq, skb);
			netpoll_tx_unlock(txq);
			local_irq_restore(flags);
			schedule_delayed_work(&npinfo->tx_work, HZ / 10);
			return;
		}
		netpoll_tx_unlock(txq);
		local_irq_restore(flags);
	}
}

int netpoll_send_skb(struct netpoll *np, struct sk_buff *skb)
{
	struct net_device *dev = np->dev;
	netdev_tx_t status = NETDEV_TX_BUSY;
	unsigned long flags;
	int ret = 0;

	local_irq_save(flags);
	rcu_read_lock_bh();
	struct netpoll_info *npinfo = rcu_dereference_bh(dev->netpoll_info);
	if (!npinfo || !netif_running(dev) || !netif_device_present(dev)) {
		dev_kfree_skb_irq_reason(skb, DROP_REASON_NOT_SPECIFIED);
		ret = 1;
		goto out;
	}
	// Packets already waiting go first, and a NAPI poll of this processor must not be entered.
	{
		bool napi_here = false;
		struct napi_struct *napi;
		list_for_each_entry_rcu(napi, &dev->napi_contexts, dev_link)
			if (READ_ONCE(napi->netpoll_owner) == smp_processor_id())
				napi_here = true;
		if (skb_queue_len(&npinfo->txq) == 0 && !napi_here) {
			struct netdev_queue *txq = pick_tx_queue(dev, skb, nullptr);
			for (unsigned long tries = jiffies_to_usecs(1) / USEC_PER_POLL; tries > 0; --tries) {
				if (netpoll_tx_trylock(txq)) {
					if (!netif_xmit_stopped(txq))
						status = netpoll_start_xmit(skb, dev, txq);
					netpoll_tx_unlock(txq);
					if (dev_xmit_complete(status))
						break;
				}
				netpoll_poll_dev(np->dev);
				udelay(USEC_PER_POLL);
			}
			WARN_ONCE(!irqs_disabled(), "netpoll_send_skb_on_dev(): %s enabled interrupts in poll (%pS)\n",
				  dev->name, dev->device_ops->ndo_start_xmit);
		}
	}
	if (!dev_xmit_complete(status)) {
		skb_queue_tail(&npinfo->txq, skb);
		schedule_delayed_work(&npinfo->tx_work, 0);
	}
out:
	rcu_read_unlock_bh();
	local_irq_restore(flags);
	return ret;
}

static void push_eth(struct netpoll *np, struct sk_buff *skb)
{
	struct ethhdr *eth = (struct ethhdr *)skb_push(skb, ETH_HDR_LEN);
	skb_reset_mac_header(skb);
	memcpy(eth->h_source, np->dev->dev_addr, ETH_ADDR_LEN);
	memcpy(eth->h_dest, np->remote_mac, ETH_ADDR_LEN);
	eth->h_proto = htons(np->ipv6 ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4);
	skb->protocol = eth->h_proto;
}

static __sum16 netpoll_udp_csum(struct netpoll *np, struct sk_buff *skb, int udp_len)
{
	__wsum sum = __csum_partial(skb->data, udp_len, 0);
	__sum16 check;
	if (np->ipv6) {
		// The IPv6 pseudo-header: addresses, the length word and the next-header word.
		sum = __csum_partial(np->local_ip.in6, 16, sum);
		sum = __csum_partial(np->remote_ip.in6, 16, sum);
		sum = csum_add(sum, htonl((u32)udp_len));
		sum = csum_add(sum, htonl(17));
		check = csum_fold(sum);
	} else {
		check = csum_ipv4_pseudo_header(np->local_ip.ip, np->remote_ip.ip, (u32)udp_len, 17, sum);
	}
	// 0 means "no checksum" on the wire.
	return check ? check : (__sum16)0xFFFF;
}

void netpoll_send_udp(struct netpoll *np, const char *msg, int len)
{
	int udp_len = len + 8;
	int ip_len = udp_len + (np->ipv6 ? 40 : 20);
	int total_len = ip_len + netpoll_link_reserve(np->dev);

	WARN_ON_ONCE(!irqs_disabled());
	struct sk_buff *skb = find_skb(np, total_len + np->dev->extra_tailroom, total_len - len);
	if (!skb)
		return;
	memcpy(skb->data, msg, (size_t)len);
	skb_put(skb, len);

	skb_push(skb, 8);
	skb_reset_transport_header(skb);
	u8 *udph = skb->data;
	put_unaligned_be16(np->local_port, udph);
	put_unaligned_be16(np->remote_port, udph + 2);
	put_unaligned_be16((u16)udp_len, udph + 4);
	put_unaligned_be16(0, udph + 6);
	__sum16 check = netpoll_udp_csum(np, skb, udp_len);
	memcpy(udph + 6, &check, 2);

	if (np->ipv6) {
		u8 *ip6h = (u8 *)skb_push(skb, 40);
		skb_reset_network_header(skb);
		put_unaligned_be32(0x60000000, ip6h);
		put_unaligned_be16((u16)udp_len, ip6h + 4);
		ip6h[6] = 17;
		ip6h[7] = 32;
		memcpy(ip6h + 8, np->local_ip.in6, 16);
		memcpy(ip6h + 24, np->remote_ip.in6, 16);
	} else {
		u8 *iph = (u8 *)skb_push(skb, 20);
		skb_reset_network_header(skb);
		iph[0] = 0x45;
		iph[1] = 0;
		put_unaligned_be16((u16)ip_len, iph + 2);
		put_unaligned_be16((u16)atomic_inc_return(&ip_ident), iph + 4);
		put_unaligned_be16(0, iph + 6);
		iph[8] = 64;
		iph[9] = 17;
		put_unaligned_be16(0, iph + 10);
		memcpy(iph + 12, &np->local_ip.ip, 4);
		memcpy(iph + 16, &np->remote_ip.ip, 4);
		__sum16 ipsum = ip_fast_csum(iph, 5);
		memcpy(iph + 10, &ipsum, 2);
	}
	push_eth(np, skb);
	skb->dev = np->dev;
	netpoll_send_skb(np, skb);
}

/* Attaching. */

int __netpoll_setup(struct netpoll *np, struct net_device *ndev)
{
	struct netpoll_info *npinfo;
	const struct net_device_ops *ops = ndev->device_ops;

	if (ndev->priv_flags & PRIV_NO_NETPOLL) {
		np_err(np, "%s doesn't support polling, aborting\n", ndev->name);
		return -ENOTSUPP;
	}
	if (!ndev->netpoll_info) {
		npinfo = (struct netpoll_info *)kmalloc(sizeof(*npinfo), GFP_KERNEL);
		if (!npinfo)
			return -ENOMEM;
		sema_init(&npinfo->dev_lock, 1);
		skb_queue_head_init(&npinfo->txq);
		INIT_DELAYED_WORK(&npinfo->tx_work, queue_process);
		refcount_set(&npinfo->refcnt, 1);
		if (ops && ops->ndo_netpoll_setup) {
			int err = ops->ndo_netpoll_setup(ndev, npinfo);
			if (err) {
				kfree(npinfo);
				return err;
			}
		}
	} else {
		npinfo = rcu_dereference_protected(ndev->netpoll_info, 1);
		refcount_inc(&npinfo->refcnt);
	}
	np->dev = ndev;
	strscpy(np->dev_name, ndev->name, sizeof(np->dev_name));
	npinfo->netpoll = np;
	// Readers under RCU see it whole.
	rcu_assign_pointer(ndev->netpoll_info, npinfo);
	return 0;
}

int netpoll_setup(struct netpoll *np)
{
	struct net_namespace *net = current->nsproxy->net_ns;
	struct net_device *ndev = nullptr;
	bool ip_overwritten = false;
	int err;

	rtnl_lock();
	if (np->dev_name[0])
		ndev = __dev_get_by_name(net, np->dev_name);
	if (!ndev) {
		np_err(np, "%s doesn't exist, aborting\n", np->dev_name);
		err = -ENODEV;
		goto unlock;
	}
	netdev_ref_hold(ndev);
	if (netdev_master_upper_dev_get(ndev)) {
		np_err(np, "%s is a slave device, aborting\n", np->dev_name);
		err = -EBUSY;
		goto put;
	}
	if (!netif_running(ndev)) {
		np_info(np, "device %s not up yet, forcing it\n", np->dev_name);
		err = dev_open(ndev, nullptr);
		if (err) {
			np_err(np, "failed to open %s\n", ndev->name);
			goto put;
		}
		rtnl_unlock();
		unsigned long atmost = jiffies + carrier_timeout * HZ;
		while (!netif_carrier_ok(ndev)) {
			if (time_after(jiffies, atmost)) {
				np_notice(np, "timeout waiting for carrier\n");
				break;
			}
			msleep(1);
		}
		rtnl_lock();
	}
	if (!np->local_ip.ip) {
		if (!np->ipv6) {
			const struct in_device *in_dev = __in_dev_get_rtnl(ndev);
			const struct in_ifaddr *ifa = in_dev ? rcu_dereference_protected(in_dev->ifa_list, 1) : nullptr;
			if (!ifa) {
				np_err(np, "no IP address for %s, aborting\n", np->dev_name);
				err = -EDESTADDRREQ;
				goto put;
			}
			np->local_ip.ip = ifa->ifa_local;
			ip_overwritten = true;
			np_info(np, "local IP %pI4\n", &np->local_ip.ip);
		} else {
			// A link-local peer is answered from a link-local address, any other from a global one.
			struct inet6_dev *idev = __in6_dev_get(ndev);
			bool remote_ll = __ipv6_addr_type((const struct in6_addr *)np->remote_ip.in6) & IPV6_ADDR_LINKLOCAL;
			struct inet6_ifaddr *ifp;
			bool found = false;

			if (idev) {
				read_lock_bh(&idev->lock);
				list_for_each_entry(ifp, &idev->addr_list, if_list) {
					if (!!(__ipv6_addr_type(&ifp->addr) & IPV6_ADDR_LINKLOCAL) != remote_ll)
						continue;
					memcpy(np->local_ip.in6, &ifp->addr, 16);
					found = true;
					break;
				}
				read_unlock_bh(&idev->lock);
			}
			if (!found) {
				np_err(np, "no IPv6 address for %s, aborting\n", np->dev_name);
				err = -EDESTADDRREQ;
				goto put;
			}
			ip_overwritten = true;
			np_info(np, "local IPv6 %pI6c\n", np->local_ip.in6);
		}
	}
	refill_skbs();
	err = __netpoll_setup(np, ndev);
	if (err)
		goto put;
	rtnl_unlock();
	synchronize_rcu();
	return 0;

put:
	if (ip_overwritten)
		memset(&np->local_ip, 0, sizeof(np->local_ip));
	netdev_ref_put(ndev);
unlock:
	rtnl_unlock();
	return err;
}

static void rcu_cleanup_netpoll_info(struct callback_head *rcu_head)
{
	struct netpoll_info *npinfo = container_of(rcu_head, struct netpoll_info, rcu);

	skb_queue_purge(&npinfo->txq);
	// The work may have requeued a packet while it was being purged.
	cancel_delayed_work(&npinfo->tx_work);
	skb_queue_purge(&npinfo->txq);
	cancel_delayed_work(&npinfo->tx_work);
	kfree(npinfo);
}

void __netpoll_cleanup(struct netpoll *np)
{
	struct netpoll_info *npinfo = rcu_dereference_protected(np->dev->netpoll_info, 1);
	if (!npinfo)
		return;
	synchronize_srcu(&netpoll_srcu);
	if (refcount_dec_and_test(&npinfo->refcnt)) {
		const struct net_device_ops *ops = np->dev->device_ops;
		if (ops && ops->ndo_netpoll_cleanup)
			ops->ndo_netpoll_cleanup(np->dev);
		RCU_INIT_POINTER(np->dev->netpoll_info, nullptr);
		call_rcu(&npinfo->rcu, rcu_cleanup_netpoll_info);
	} else {
		RCU_INIT_POINTER(np->dev->netpoll_info, nullptr);
	}
}

void __netpoll_free(struct netpoll *np)
{
	ASSERT_RTNL();
	// Senders may still be using it.
	synchronize_rcu();
	__netpoll_cleanup(np);
	kfree(np);
}

void netpoll_cleanup(struct netpoll *np)
{
	rtnl_lock();
	if (np->dev) {
		__netpoll_cleanup(np);
		netdev_ref_put(np->dev);
		np->dev = nullptr;
	}
	rtnl_unlock();
}
