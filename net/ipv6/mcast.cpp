// IPv6 multicast listening of this host: the groups each device has
// joined with their merged source filters, the memberships and source
// filters of sockets, and the listener protocol in both versions that
// tells the routers on the link. All protocol state of a device changes
// under its mc_lock, in process context or in the "mld" workqueue;
// reception only queues buffers for the device's works.
#include <net/mld.h>
#include <net/ipv6.h>
#include <net/if_inet6.h>
#include <net/addrconf.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_stats.h>
#include <net/ip6_route.h>
#include <net/ndisc.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/protocol.h>
#include <net/net_namespace.h>
#include <uapi/in6.h>
#include <zelvo/checksum.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/ethertype.h>
#include <zelvo/net.h>
#include <zelvo/jiffies.h>
#include <zelvo/mutex.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/random.h>
#include <zelvo/ratelimit.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/seq_file.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/workqueue.h>

// Turns changes of socket and device group filters into listener reports. Socket calls edit a
// membership and pass the difference to the device group, whose per-mode counters decide the
// merged filter; when that filter changes, transmission counters are set and a delayed work sends
// the records. Groups and sources that go away wait as tombstones until their removal has been
// reported. Queries are taken from a queue and answered later by randomly delayed works. A pending
// work owns a reference on its device or group, so arming, cancelling and running must keep these
// balanced. Readers walk the lists under RCU.
struct workqueue_struct *mld_wq;

static void mld_group_work(struct work_struct *work);

// Device records made before MLD start-up (early devices, partial boots) have their works
// carried by the system queue until the "mld" queue exists.
static struct workqueue_struct *mld_queue(void) { return mld_wq ? mld_wq : system_wq; }

// All MLDv2-capable routers.
static const struct in6_addr mld_all_routers_v2 = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16}}};
// Hop-by-hop header: next header ICMPv6, router alert (value 0: MLD), PadN.
static const u8 mld_router_alert[8] = {NEXTHDR_ICMP, 0, 5, 2, 0, 0, 1, 0};

// Queue priority of control traffic.
#define MLD_PRIO_CONTROL 7
// The smallest link MTU that IPv6 permits; on a device below it mld_add_record appends nothing.
#define MLD_MIN_V2_MTU 1280
// The largest response code that means plain milliseconds in both versions; from 32768 on, the
// second version reads it as a floating-point code.
#define MLD_V1_MAX_DELAY_MS 32767

static bool mld_addr_unspecified(const struct in6_addr *a)
{
	return !(a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]);
}

// Never reported: the link-local all-nodes group and scopes below link-local.
static bool mld_never_reported(const struct in6_addr *a)
{
	return ipv6_addr_same(a, &in6addr_linklocal_allnodes) || ipv6_addr_mc_scope(a) < 2;
}

/* ---- Versions, intervals and work scheduling ---- */

static int mld_forced_version(const struct inet6_dev *idev)
{
	const struct ipv6_devconf *all = dev_net(idev->dev)->ipv6.devconf_all;

	// A nonzero value for the whole namespace overrides the device's own setting. Zero in both
	// leaves the version to the queries heard.
	if (all && all->force_mld_version)
		return all->force_mld_version;
	return idev->cnf.force_mld_version;
}

// A forced version wins over anything heard on the link. Otherwise the first version applies while
// mc_v1_seen, which holds an expiry time and not the time of reception, lies in the future; 0
// means there is no such time.
static bool mld_in_v1_mode(const struct inet6_dev *idev)
{
	int v = mld_forced_version(idev);

	if (v == 2)
		return false;
	if (v == 1)
		return true;
	return idev->mc_v1_seen && time_after(idev->mc_v1_seen, jiffies);
}

static unsigned long mld_unsolicited_interval(const struct inet6_dev *idev)
{
	int iv = mld_in_v1_mode(idev) ? idev->cnf.mldv1_unsolicited_report_interval
				       : idev->cnf.mldv2_unsolicited_report_interval;

	// A zero or negative setting becomes one jiffy.
	return iv > 0 ? (unsigned long)iv : 1;
}

// The result lies between 0 and bound - 1; a bound of 0 gives 0 without asking the generator.
static u32 mld_random_below(unsigned long bound) { return bound ? get_random_u32_below((u32)bound) : 0; }

// A device work that was idle takes a device reference; the run or a cancel drops it.
static void mld_dev_work_set(struct inet6_dev *idev, struct delayed_work *dw, unsigned long delay)
{
	// A false result means the work was not pending, and only then is a new reference needed;
	// re-arming a pending work reuses the one it already owns. The caller must itself keep the
	// device alive, as the work could run before the reference is taken.
	if (!mod_delayed_work(mld_queue(), dw, delay))
		in6_dev_hold(idev);
}

static void mld_dev_work_cancel(struct inet6_dev *idev, struct delayed_work *dw)
{
	// A true result means the work was still waiting, so its run will not come and its reference
	// is dropped here. A run already under way drops its own.
	if (cancel_delayed_work(dw))
		in6_dev_put(idev);
}

static void mld_gq_start_work(struct inet6_dev *idev)
{
	idev->mc_gq_running = 1;
	// Spreads the answers of many hosts over the time the querier allows. With mc_maxdelay at 1000
	// the delay is 2 to 1001 jiffies.
	mld_dev_work_set(idev, &idev->mc_gq_work, mld_random_below(idev->mc_maxdelay) + 2);
}

static void mld_gq_stop_work(struct inet6_dev *idev)
{
	idev->mc_gq_running = 0;
	mld_dev_work_cancel(idev, &idev->mc_gq_work);
}

static void mld_ifc_start_work(struct inet6_dev *idev, unsigned long delay)
{
	mld_dev_work_set(idev, &idev->mc_ifc_work, mld_random_below(delay) + 2);
}

static void mld_ifc_stop_work(struct inet6_dev *idev)
{
	// With the count at 0, a run that has started and is waiting for mc_lock still sends but does
	// not arm itself again.
	idev->mc_ifc_count = 0;
	mld_dev_work_cancel(idev, &idev->mc_ifc_work);
}

static void mld_dad_start_work(struct inet6_dev *idev, unsigned long delay)
{
	mld_dev_work_set(idev, &idev->mc_dad_work, mld_random_below(delay) + 2);
}

static void mld_dad_stop_work(struct inet6_dev *idev) { mld_dev_work_cancel(idev, &idev->mc_dad_work); }

/* ---- Group records ---- */

static void mld_group_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct ifmcaddr6, rcu));
}

static void mld_group_hold(struct ifmcaddr6 *mc) { refcount_inc(&mc->refcnt); }

static void mld_group_put(struct ifmcaddr6 *mc)
{
	// The last reference gives back the group's hold on the device. The memory waits for a grace
	// period, because readers may still stand on the record.
	if (refcount_dec_and_test(&mc->refcnt)) {
		in6_dev_put(mc->idev);
		call_rcu(&mc->rcu, mld_group_free_rcu);
	}
}

// A pending group work holds a group reference.
static void mld_group_work_set(struct ifmcaddr6 *mc, unsigned long delay)
{
	if (!mod_delayed_work(mld_queue(), &mc->work, delay))
		mld_group_hold(mc);
}

static bool mld_group_work_cancel(struct ifmcaddr6 *mc)
{
	if (!cancel_delayed_work(&mc->work))
		return false;
	// A plain decrement never frees, so the caller must hold the group by the list or by a
	// reference of its own.
	refcount_dec(&mc->refcnt);
	return true;
}

static void mld_free_source_list(struct ifmcsrc6 *psf)
{
	while (psf) {
		struct ifmcsrc6 *next = psf->next;
		kfree_rcu(psf, rcu);
		psf = next;
	}
}

// Resets the group to one plain EXCLUDE filter without sources. The lists are detached before they
// are freed, so new readers find none and old ones are covered by the grace period. When a group
// is dropped, mld_add_tomb has already moved an INCLUDE group's lists away, so they are not freed
// here.
static void mld_clear_sources(struct ifmcaddr6 *mc)
{
	struct ifmcsrc6 *tomb = mc->tomb, *src = mc->sources;

	mc->tomb = nullptr;
	rcu_assign_pointer(mc->sources, nullptr);
	mld_free_source_list(tomb);
	mld_free_source_list(src);
	mc->sfmode = MCAST_EXCLUDE;
	mc->sfcount[MCAST_INCLUDE] = 0;
	mc->sfcount[MCAST_EXCLUDE] = 1;
}

static struct ifmcaddr6 *mld_find_group(struct inet6_dev *idev, const struct in6_addr *addr)
{
	for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next)
		if (ipv6_addr_same(&mc->addr, addr))
			return mc;
	return nullptr;
}

/* ---- Building and sending messages ---- */

static unsigned int mld_ll_reserved(const struct net_device *dev)
{
	// Rounds the link header space past the next multiple of 16: 14 bytes give 16, and exactly 16
	// give 32.
	return ((dev->link_header_len + dev->extra_headroom) & ~15u) + 16;
}

static void mld_count_out(struct net_namespace *net, struct inet6_dev *idev, u8 type, bool ok)
{
	if (!ok) {
		ip6_stats_inc(net, idev, ipv6_mib::OutDiscards);
		return;
	}
	// A message counts for the device and for the namespace; without a device record only the
	// namespace counters grow. The per-type slot is 256 plus the type, so a second-version report,
	// type 143, lands in slot 399.
	if (idev && idev->stats.icmpv6dev)
		snmp_add(&((struct icmpv6_mib_device *)idev->stats.icmpv6dev)->mibs[(int)icmpv6_mib::OutMsgs], 1);
	if (idev && idev->stats.icmpv6msgdev)
		snmp_add(&((struct icmpv6msg_mib_device *)idev->stats.icmpv6msgdev)->mibs[256 + type], 1);
	snmp_add(&net->ipv6.mib6.icmp6.mibs[(int)icmpv6_mib::OutMsgs], 1);
	snmp_add(&net->ipv6.mib6.icmp6msg.mibs[256 + type], 1);
}

// A link-local source of the device that is not tentative, else ::.
static void mld_source_addr(struct net_device *dev, struct in6_addr *saddr)
{
	// A nonzero result means no usable address, for example while the only link-local one is still
	// being checked for duplicates.
	if (ipv6_get_lladdr(dev, saddr, IFA_F_TENTATIVE))
		*saddr = in6addr_any;
}

static int mld_hop_limit(struct net_namespace *net)
{
	struct sock *sk = net->ipv6.igmp_sk;
	// igmp6_net_init sets the control socket to one hop, which keeps the messages on the link.
	// Without the socket, or with a negative value that stands for a default, 1 is used as well.
	int hops = sk ? inet6_sk(sk)->uc_hops : 1;

	return hops < 0 ? 1 : hops;
}

// Writes the fixed header at the current tail. The length is provisional, since
// mld_finish_and_send sets it again once the message is complete. The next header is hop-by-hop
// because the router alert has to follow directly.
static void mld_build_ipv6_header(struct sk_buff *skb, struct net_device *dev, const struct in6_addr *saddr,
				  const struct in6_addr *daddr, unsigned int plen)
{
	skb_reset_network_header(skb);
	auto *hdr = (struct ipv6_header *)skb_put(skb, sizeof(struct ipv6_header));
	hdr->vtc_flow = htonl(0x60000000);
	hdr->payload_len = htons((u16)plen);
	hdr->nexthdr = NEXTHDR_HOP;
	hdr->hop_limit = (u8)mld_hop_limit(dev_net(dev));
	hdr->saddr = *saddr;
	hdr->daddr = *daddr;
}

static void mld_put_router_alert(struct sk_buff *skb) { skb_put_data(skb, mld_router_alert, sizeof(mld_router_alert)); }

static int mld_dst_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	return skb_dst(skb)->output(net, sk, skb);
}

// Fills the payload length and the checksum, routes and sends: false when lost.
static bool mld_finish_and_send(struct sk_buff *skb, u8 type)
{
	struct net_device *dev = skb->dev;
	struct net_namespace *net = dev_net(dev);
	struct sock *sk = net->ipv6.igmp_sk;
	struct ipv6_header *hdr = ipv6_hdr(skb);
	// Covers the ICMPv6 message alone, from the transport header to the tail. The checksum needs
	// this length and not the payload length, which also includes the 8-byte hop-by-hop header.
	unsigned int len = (unsigned int)(skb_tail_pointer(skb) - skb_transport_header(skb));
	struct flowi6 fl6;

	hdr->payload_len = htons((u16)(skb->len - sizeof(struct ipv6_header)));
	// The checksum field lies at offset 2 of the message. It has to be zero while the sum is
	// taken, because the sum runs over the field itself.
	__sum16 *csum = (__sum16 *)(skb_transport_header(skb) + 2);
	*csum = 0;
	*csum = csum_ipv6_magic(&hdr->saddr, &hdr->daddr, len, NEXTHDR_ICMP,
				__csum_partial(skb_transport_header(skb), (int)len, 0));
	icmpv6_flow_init(sk, &fl6, type, &hdr->saddr, &hdr->daddr, dev->ifindex);
	struct dst_entry *dst = icmp6_dst_alloc(dev, &fl6);
	if (IS_ERR(dst)) {
		kfree_skb_reason(skb, DROP_REASON_NOT_SPECIFIED);
		return false;
	}
	skb_dst_set(skb, dst);
	// A verdict of 1 means the hooks let the packet pass and leave the sending to the caller. With
	// any other result the buffer has already been disposed of or taken over and must not be
	// touched again.
	int err = nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, dev, mld_dst_output);
	if (err == 1)
		err = mld_dst_output(net, sk, skb);
	return err == 0;
}

// Consumes the buffer whether or not sending succeeds, so callers must forget or replace their
// pointer.
static void mld_send_report_skb(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct net_namespace *net = dev_net(dev);
	struct inet6_dev *idev = __in6_dev_get(dev);

	ip6_stats_inc(net, idev, ipv6_mib::OutRequests);
	mld_count_out(net, idev, ICMPV6_MLD2_REPORT, mld_finish_and_send(skb, ICMPV6_MLD2_REPORT));
}

// A report or done message of the first version.
static void mld_send_v1(struct net_device *dev, const struct in6_addr *addr, u8 type)
{
	struct net_namespace *net = dev_net(dev);
	struct inet6_dev *idev = __in6_dev_get(dev);
	// A done message goes to the routers. A report goes to the group itself, where other listeners
	// hear it and drop their own pending one, as mld_process_report does.
	const struct in6_addr *daddr = type == ICMPV6_MGM_REDUCTION ? &in6addr_linklocal_allrouters : addr;
	unsigned int hlen = mld_ll_reserved(dev);
	struct in6_addr saddr;

	ip6_stats_inc(net, idev, ipv6_mib::OutRequests);
	// The 72 bytes are the 40-byte IPv6 header, the 8-byte router alert and the 24-byte message;
	// the last two make up the payload length of 32 given below.
	struct sk_buff *skb = alloc_skb(hlen + dev->extra_tailroom + 72, GFP_KERNEL);
	if (!skb) {
		mld_count_out(net, idev, type, false);
		return;
	}
	if (net->ipv6.igmp_sk)
		skb_set_owner_w(skb, net->ipv6.igmp_sk);
	skb->priority = MLD_PRIO_CONTROL;
	skb->dev = dev;
	skb->protocol = htons(ETHERTYPE_IPV6);
	skb_reserve(skb, (int)hlen);
	mld_source_addr(dev, &saddr);
	mld_build_ipv6_header(skb, dev, &saddr, daddr, 32);
	mld_put_router_alert(skb);
	skb_set_transport_header(skb, (int)skb->len);
	auto *msg = (struct mld_v1_msg *)skb_put_zero(skb, sizeof(struct mld_v1_msg));
	msg->type = type;
	msg->group = *addr;
	mld_count_out(net, idev, type, mld_finish_and_send(skb, type));
}

// Bytes that may still be appended. A null buffer counts as having no room, which is what leads
// mld_add_record to allocate the first one.
static unsigned int mld_skb_room(const struct sk_buff *skb)
{
	if (!skb || skb_is_nonlinear(skb))
		return 0;
	int room = (int)skb_tailroom(skb) - (int)skb->reserved_tailroom;
	return room > 0 ? (unsigned int)room : 0;
}

static struct sk_buff *mld_new_report_skb(struct net_device *dev, unsigned int mtu)
{
	struct net_namespace *net = dev_net(dev);
	unsigned int hlen = mld_ll_reserved(dev);
	// The allocation is capped, so on a link with a large MTU a report may stay smaller than the
	// link would allow.
	unsigned int size = mtu < 2048 ? mtu : 2048;
	struct in6_addr saddr;

	struct sk_buff *skb = alloc_skb(size + hlen + dev->extra_tailroom, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb->priority = MLD_PRIO_CONTROL;
	skb->dev = dev;
	skb->protocol = htons(ETHERTYPE_IPV6);
	skb_reserve(skb, (int)hlen);
	unsigned int tail = skb_tailroom(skb);
	// Withholds tailroom beyond the MTU, as the allocator may hand out more than was asked for.
	// With an MTU of 1500 the headers take 40 + 8 + 8 bytes and leave 1444, which one 20-byte
	// record header and 89 sources of 16 bytes fill exactly.
	skb->reserved_tailroom = tail - (tail < mtu ? tail : mtu);
	if (net->ipv6.igmp_sk)
		skb_set_owner_w(skb, net->ipv6.igmp_sk);
	mld_source_addr(dev, &saddr);
	mld_build_ipv6_header(skb, dev, &saddr, &mld_all_routers_v2, 0);
	mld_put_router_alert(skb);
	skb_set_transport_header(skb, (int)skb->len);
	auto *rep = (struct mld_v2_report *)skb_put_zero(skb, sizeof(struct mld_v2_report));
	rep->type = ICMPV6_MLD2_REPORT;
	return skb;
}

// Opens a record in the given buffer, which must have 20 bytes of room, or in a new one, and
// counts it in the report. The number of sources stays 0 until mld_add_record closes the record.
// On failure the result is null and *prec is left as it was.
static struct sk_buff *mld_add_record_header(struct sk_buff *skb, struct ifmcaddr6 *mc, int type,
					     struct mld_v2_record **prec)
{
	struct net_device *dev = mc->idev->dev;

	if (!skb) {
		skb = mld_new_report_skb(dev, dev->mtu);
		if (!skb)
			return nullptr;
	}
	auto *rec = (struct mld_v2_record *)skb_put(skb, sizeof(struct mld_v2_record));
	rec->type = (u8)type;
	rec->auxlen = 0;
	rec->nsrcs = 0;
	rec->group = mc->addr;
	auto *rep = (struct mld_v2_report *)skb_transport_header(skb);
	rep->nrecords = htons((u16)(ntohs(rep->nrecords) + 1));
	*prec = rec;
	return skb;
}

// Whether the source belongs in a record of this type.
static bool mld_source_in_record(const struct ifmcaddr6 *mc, const struct ifmcsrc6 *psf, int type, int gdeleted,
				 int sdeleted)
{
	// gdeleted says that the group is a tombstone, sdeleted that the source comes from the list of
	// removed sources.
	switch (type) {
	case MLD_REC_MODE_INCLUDE:
	case MLD_REC_MODE_EXCLUDE:
		if (gdeleted || sdeleted)
			return false;
		// While a group-and-source query is being answered, only the sources marked by
		// mld_mark_queried_sources belong in the record.
		if ((mc->flags & MLD_GRP_GSQUERY) && !psf->gsresp)
			return false;
		if (mc->sfmode == MCAST_INCLUDE)
			return true;
		if (psf->count[MCAST_INCLUDE])
			return type == MLD_REC_MODE_INCLUDE;
		// A source is excluded only if every EXCLUDE filter names it. With two such filters and
		// one naming it, 1 differs from 2 and the source is left out, because the other filter
		// still wants it.
		return psf->count[MCAST_EXCLUDE] == mc->sfcount[MCAST_EXCLUDE];
	case MLD_REC_TO_INCLUDE:
		if (gdeleted || sdeleted)
			return false;
		return psf->count[MCAST_INCLUDE] != 0;
	case MLD_REC_TO_EXCLUDE:
		if (gdeleted || sdeleted)
			return false;
		if (!mc->sfcount[MCAST_EXCLUDE] || psf->count[MCAST_INCLUDE])
			return false;
		return psf->count[MCAST_EXCLUDE] == mc->sfcount[MCAST_EXCLUDE];
	case MLD_REC_ALLOW:
		if (gdeleted || !psf->crcount)
			return false;
		// In INCLUDE mode a live source with transmissions left is newly wanted. In EXCLUDE mode
		// it is the removed exclusion that lets traffic in again, hence the exclusive or.
		return (mc->sfmode == MCAST_INCLUDE) ^ (sdeleted != 0);
	case MLD_REC_BLOCK:
		// The counterpart of ALLOW: an INCLUDE group blocks its removed sources, and all of them
		// once the group is deleted; an EXCLUDE group blocks the live ones newly excluded.
		if (mc->sfmode == MCAST_INCLUDE)
			return gdeleted || (psf->crcount && sdeleted);
		return psf->crcount && !gdeleted && !sdeleted;
	}
	return false;
}

static unsigned int mld_record_source_count(const struct ifmcaddr6 *mc, int type, int gdeleted, int sdeleted)
{
	unsigned int n = 0;

	for (const struct ifmcsrc6 *psf = mc->sources; psf; psf = psf->next)
		if (mld_source_in_record(mc, psf, type, gdeleted, sdeleted))
			n++;
	return n;
}

// Appends the group's record of the given type: the current buffer, a new one, or null when none could be had.
static struct sk_buff *mld_add_record(struct sk_buff *skb, struct ifmcaddr6 *mc, int type, int gdeleted,
				      int sdeleted, int crsend)
{
	struct net_device *dev = mc->idev->dev;
	struct mld_v2_record *rec = nullptr;
	unsigned int scount = 0;
	bool first = true;

	if (mc->flags & MLD_GRP_NOREPORT)
		return skb;
	if (dev->mtu < MLD_MIN_V2_MTU)
		return skb;
	bool isquery = type == MLD_REC_MODE_INCLUDE || type == MLD_REC_MODE_EXCLUDE;
	// EXCLUDE lists are cut when they do not fit, which merely lets in more traffic than needed,
	// while a second EXCLUDE record would replace the first. The other types may be split over
	// several records, whose sources add up.
	bool truncate = type == MLD_REC_MODE_EXCLUDE || type == MLD_REC_TO_EXCLUDE;
	bool change = type == MLD_REC_ALLOW || type == MLD_REC_BLOCK;
	struct ifmcsrc6 **list = sdeleted ? &mc->tomb : &mc->sources;

	if (*list) {
		if (truncate && skb) {
			auto *rep = (struct mld_v2_report *)skb_transport_header(skb);
			// Avoids a cut where a fresh buffer helps: a report that already has records but no
			// room for this whole one is sent first. Ten sources need 20 + 160 = 180 bytes.
			if (rep->nrecords &&
			    mld_skb_room(skb) < 20 + 16 * mld_record_source_count(mc, type, gdeleted, sdeleted)) {
				mld_send_report_skb(skb);
				skb = mld_new_report_skb(dev, dev->mtu);
			}
		}
		struct ifmcsrc6 *prev = nullptr, *next;
		for (struct ifmcsrc6 *psf = *list; psf; psf = next) {
			next = psf->next;
			// With crsend set, sources are taken without regard to this test.
			if (!mld_source_in_record(mc, psf, type, gdeleted, sdeleted) && !crsend) {
				prev = psf;
				continue;
			}
			// A mode change pending carries these sources in its own record.
			if (change && psf->crcount &&
			    ((gdeleted && mc->sfmode == MCAST_EXCLUDE) || (!gdeleted && mc->crcount)))
				goto countdown;
			// The mark is used up by this answer; a later query has to set it again.
			if (isquery)
				psf->gsresp = 0;
			// An address needs 16 bytes, and 20 more if its record is not open yet. When they are
			// missing, an EXCLUDE record ends with the sources written so far; other types close
			// the record, send the buffer and go on with a new record of the same type.
			if (mld_skb_room(skb) < 16u + (first ? 20u : 0u)) {
				if (truncate && !first)
					break;
				if (rec)
					rec->nsrcs = htons((u16)scount);
				if (skb)
					mld_send_report_skb(skb);
				rec = nullptr;
				skb = mld_new_report_skb(dev, dev->mtu);
				first = true;
				scount = 0;
			}
			if (first) {
				skb = mld_add_record_header(skb, mc, type, &rec);
				first = false;
			}
			// Without memory the sources not yet reached keep their counters, so a later run can
			// still report them.
			if (!skb)
				return nullptr;
			skb_put_data(skb, &psf->addr, sizeof(psf->addr));
			scount++;
		countdown:
			// Each round uses up one transmission, also when a pending mode change stood in for
			// the source. A removed source is freed at 0 and prev stays where it is; a live one
			// remains on the list with a count of 0.
			if (change && psf->crcount) {
				psf->crcount--;
				if ((sdeleted || gdeleted) && !psf->crcount) {
					if (prev)
						rcu_assign_pointer(prev->next, next);
					else
						rcu_assign_pointer(*list, next);
					kfree_rcu(psf, rcu);
					continue;
				}
			}
			prev = psf;
		}
	}
	// A change record without sources says nothing and is left out. Mode records do mean something
	// when empty: EXCLUDE of nothing asks for all traffic of the group, and TO_INCLUDE of nothing
	// is a leave.
	if (!scount) {
		if (change)
			return skb;
		if (mc->crcount || isquery || crsend) {
			if (skb && mld_skb_room(skb) < sizeof(struct mld_v2_record)) {
				mld_send_report_skb(skb);
				skb = nullptr;
			}
			skb = mld_add_record_header(skb, mc, type, &rec);
		}
	}
	if (rec)
		rec->nsrcs = htons((u16)scount);
	if (isquery)
		mc->flags &= ~MLD_GRP_GSQUERY;
	return skb;
}

// Current-state records for one group, or for every group of the device.
static void mld_send_current_state(struct inet6_dev *idev, struct ifmcaddr6 *mc)
{
	struct sk_buff *skb = nullptr;

	if (!mc) {
		for (struct ifmcaddr6 *g = idev->mc_list; g; g = g->next) {
			if (g->flags & MLD_GRP_NOREPORT)
				continue;
			// A single EXCLUDE filter is enough to make the merged filter EXCLUDE, however many
			// INCLUDE filters there are.
			int type = g->sfcount[MCAST_EXCLUDE] ? MLD_REC_MODE_EXCLUDE : MLD_REC_MODE_INCLUDE;
			skb = mld_add_record(skb, g, type, 0, 0, 0);
		}
	} else {
		int type = mc->sfcount[MCAST_EXCLUDE] ? MLD_REC_MODE_EXCLUDE : MLD_REC_MODE_INCLUDE;
		skb = mld_add_record(skb, mc, type, 0, 0, 0);
	}
	if (skb)
		mld_send_report_skb(skb);
}

// Drops the sources whose removal has been reported often enough.
static void mld_prune_reported_sources(struct ifmcsrc6 **list)
{
	struct ifmcsrc6 *prev = nullptr, *next;

	for (struct ifmcsrc6 *psf = *list; psf; psf = next) {
		next = psf->next;
		if (psf->crcount) {
			prev = psf;
			continue;
		}
		if (prev)
			rcu_assign_pointer(prev->next, next);
		else
			rcu_assign_pointer(*list, next);
		kfree_rcu(psf, rcu);
	}
}

// Expects a tombstone already unlinked from mc_tomb; frees its lists and gives back its device
// reference.
static void mld_tomb_free(struct ifmcaddr6 *tomb)
{
	mld_free_source_list(tomb->tomb);
	mld_free_source_list(tomb->sources);
	tomb->tomb = tomb->sources = nullptr;
	in6_dev_put(tomb->idev);
	kfree_rcu(tomb, rcu);
}

// The state-change report: tombstones first, then every joined group.
static void mld_send_state_changes(struct inet6_dev *idev)
{
	struct sk_buff *skb = nullptr;
	struct ifmcaddr6 *prev = nullptr, *next;

	for (struct ifmcaddr6 *t = idev->mc_tomb; t; t = next) {
		next = t->next;
		// An INCLUDE group is left by blocking its sources, the live ones first and then those
		// removed earlier. An EXCLUDE group is left by one TO_INCLUDE record without sources.
		if (t->sfmode == MCAST_INCLUDE) {
			skb = mld_add_record(skb, t, MLD_REC_BLOCK, 1, 0, 0);
			skb = mld_add_record(skb, t, MLD_REC_BLOCK, 1, 1, 0);
		}
		if (t->crcount) {
			if (t->sfmode == MCAST_EXCLUDE)
				skb = mld_add_record(skb, t, MLD_REC_TO_INCLUDE, 1, 0, 0);
			// After the last round the sources with no transmissions left are freed, so that the
			// test below can let the tombstone go.
			if (!--t->crcount) {
				mld_prune_reported_sources(&t->sources);
				mld_prune_reported_sources(&t->tomb);
			}
		}
		if (!t->crcount && !t->tomb && !t->sources) {
			if (prev)
				prev->next = next;
			else
				idev->mc_tomb = next;
			mld_tomb_free(t);
		} else {
			prev = t;
		}
	}
	for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next) {
		int type, dtype;
		// In EXCLUDE mode the live sources are the newly blocked ones and the removed ones are
		// allowed again; in INCLUDE mode it is the other way round.
		if (mc->sfcount[MCAST_EXCLUDE]) {
			type = MLD_REC_BLOCK;
			dtype = MLD_REC_ALLOW;
		} else {
			type = MLD_REC_ALLOW;
			dtype = MLD_REC_BLOCK;
		}
		skb = mld_add_record(skb, mc, type, 0, 0, 0);
		skb = mld_add_record(skb, mc, dtype, 0, 1, 0);
		// The mode record follows the source records, and crcount falls only after them, because
		// mld_add_record reads it to hold back source changes while a mode change is pending.
		if (mc->crcount) {
			skb = mld_add_record(skb, mc, mc->sfmode == MCAST_EXCLUDE ? MLD_REC_TO_EXCLUDE : MLD_REC_TO_INCLUDE,
					     0, 0, 0);
			mc->crcount--;
		}
	}
	if (skb)
		mld_send_report_skb(skb);
}

static void mld_send_initial_changes(struct inet6_dev *idev)
{
	struct sk_buff *skb = nullptr;

	if (mld_in_v1_mode(idev))
		return;
	for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next) {
		// The last argument sends the records even though no change counter may be running. An
		// INCLUDE group without sources still adds nothing, since an empty ALLOW record is left
		// out.
		int type = mc->sfcount[MCAST_EXCLUDE] ? MLD_REC_TO_EXCLUDE : MLD_REC_ALLOW;
		skb = mld_add_record(skb, mc, type, 0, 0, 1);
	}
	if (skb)
		mld_send_report_skb(skb);
}

/* ---- Tombstones ---- */

static void mld_add_tomb(struct inet6_dev *idev, struct ifmcaddr6 *mc)
{
	auto *t = (struct ifmcaddr6 *)kzalloc(sizeof(struct ifmcaddr6), GFP_KERNEL);
	// The tombstone exists to report the leave after the group record is gone. Without memory the
	// leave goes unreported.
	if (!t)
		return;
	t->idev = idev;
	in6_dev_hold(idev);
	t->addr = mc->addr;
	t->crcount = idev->mc_qrv;
	t->sfmode = mc->sfmode;
	refcount_set(&t->refcnt, 1);
	// The source lists are moved and not copied, which leaves mc empty for the mld_clear_sources
	// that may follow. An EXCLUDE group needs no sources for its leave.
	if (t->sfmode == MCAST_INCLUDE) {
		t->tomb = mc->tomb;
		t->sources = mc->sources;
		mc->tomb = nullptr;
		rcu_assign_pointer(mc->sources, nullptr);
		// Only the live sources start a full count; those removed earlier keep the transmissions
		// they have left.
		for (struct ifmcsrc6 *psf = t->sources; psf; psf = psf->next)
			psf->crcount = t->crcount;
	}
	t->next = idev->mc_tomb;
	idev->mc_tomb = t;
}

// A group announced again while its leave is still recorded takes over from its tombstone. In
// INCLUDE mode the lists are swapped, so the old sources return with a full count and mc's former
// lists are freed with the tombstone. In EXCLUDE mode it is enough to schedule the mode change
// again.
static void mld_revive_tomb(struct inet6_dev *idev, struct ifmcaddr6 *mc)
{
	struct ifmcaddr6 *prev = nullptr, *t;

	for (t = idev->mc_tomb; t; prev = t, t = t->next)
		if (ipv6_addr_same(&t->addr, &mc->addr))
			break;
	if (!t)
		return;
	if (prev)
		prev->next = t->next;
	else
		idev->mc_tomb = t->next;
	if (mc->sfmode == MCAST_INCLUDE) {
		struct ifmcsrc6 *tomb = mc->tomb, *src = mc->sources;
		mc->tomb = t->tomb;
		rcu_assign_pointer(mc->sources, t->sources);
		t->tomb = tomb;
		t->sources = src;
		for (struct ifmcsrc6 *psf = mc->sources; psf; psf = psf->next)
			psf->crcount = idev->mc_qrv;
	} else {
		mc->crcount = idev->mc_qrv;
	}
	mld_tomb_free(t);
}

// Every tombstone and every group's removed sources.
static void mld_clear_tombs(struct inet6_dev *idev)
{
	struct ifmcaddr6 *t = idev->mc_tomb;

	idev->mc_tomb = nullptr;
	while (t) {
		struct ifmcaddr6 *next = t->next;
		mld_tomb_free(t);
		t = next;
	}
	for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next) {
		struct ifmcsrc6 *list = mc->tomb;
		mc->tomb = nullptr;
		mld_free_source_list(list);
	}
}

/* ---- Group announcement and withdrawal ---- */

static void mld_state_change_event(struct inet6_dev *idev)
{
	// The first version has no change records, so nothing is scheduled there. Otherwise
	// mc_ifc_count allows as many runs as the robustness value. A bound of 1 makes the random part
	// 0, so the first report leaves after 2 jiffies and changes made within that time share it.
	if (mld_in_v1_mode(idev))
		return;
	idev->mc_ifc_count = idev->mc_qrv;
	mld_ifc_start_work(idev, 1);
}

// Sends one report at once and leaves a second to the group work, in case the first is lost. If a
// work was already pending, its remaining time is kept in place of a new random delay.
static void mld_join_report(struct ifmcaddr6 *mc)
{
	struct inet6_dev *idev = mc->idev;

	mld_send_v1(idev->dev, &mc->addr, ICMPV6_MGM_REPORT);
	unsigned long delay = mld_random_below(mld_unsolicited_interval(idev));
	// Read before the cancel, since the time left is computed from it.
	unsigned long expires = mc->work.timer.expires;
	if (mld_group_work_cancel(mc))
		delay = time_after(expires, jiffies) ? expires - jiffies : 0;
	mld_group_work_set(mc, delay);
	mc->flags |= MLD_GRP_TIMER_RUNNING | MLD_GRP_LAST_REPORTER;
}

static void mld_ll_map(struct ifmcaddr6 *mc, bool add)
{
	struct net_device *dev = mc->idev->dev;
	u8 buf[32];

	// A nonzero result means the group has no link-layer address on this device, so there is
	// nothing to program.
	if (ndisc_mc_map(&mc->addr, buf, dev, 0))
		return;
	if (add)
		dev_mc_add(dev, buf);
	else
		dev_mc_del(dev, buf);
}

// Programs the device's address filter once, guarded by MLD_GRP_LOADED, and then announces the
// group if the device is up. The all-nodes group has scope 2, so it is loaded into the device
// although it is not reported.
static void mld_group_added(struct ifmcaddr6 *mc)
{
	struct inet6_dev *idev = mc->idev;

	if (ipv6_addr_mc_scope(&mc->addr) < 2)
		return;
	if (!(mc->flags & MLD_GRP_LOADED)) {
		mc->flags |= MLD_GRP_LOADED;
		mld_ll_map(mc, true);
	}
	if (!(idev->dev->flags & IFFLAG_UP) || (mc->flags & MLD_GRP_NOREPORT))
		return;
	if (mld_in_v1_mode(idev)) {
		mld_join_report(mc);
		return;
	}
	// Joining in EXCLUDE mode is a mode change and needs the group's own counter. An INCLUDE group
	// is announced through the counters of its sources.
	if (mc->sfmode == MCAST_EXCLUDE)
		mc->crcount = idev->mc_qrv;
	mld_state_change_event(idev);
}

// Takes the group off the device filter and reports the leave. The record itself stays intact,
// because ipv6_mc_unmap calls this for groups that remain joined.
static void mld_group_dropped(struct ifmcaddr6 *mc)
{
	struct inet6_dev *idev = mc->idev;

	if (ipv6_addr_mc_scope(&mc->addr) < 2)
		return;
	if (mc->flags & MLD_GRP_LOADED) {
		mc->flags &= ~MLD_GRP_LOADED;
		mld_ll_map(mc, false);
	}
	if (!(mc->flags & MLD_GRP_NOREPORT) && !idev->dead) {
		if (mld_in_v1_mode(idev)) {
			// A host that was not the last to report knows of another listener, so the routers
			// need no done message from it.
			if (mc->flags & MLD_GRP_LAST_REPORTER)
				mld_send_v1(idev->dev, &mc->addr, ICMPV6_MGM_REDUCTION);
		} else {
			// The tombstone has to exist before the event, as the work learns of the leave from
			// there.
			mld_add_tomb(idev, mc);
			mld_state_change_event(idev);
		}
	}
	mld_group_work_cancel(mc);
}

/* ---- Source filters of device groups ---- */

static bool mld_source_in_state(const struct ifmcaddr6 *mc, const struct ifmcsrc6 *psf)
{
	// In EXCLUDE mode the source must be named by every EXCLUDE filter and wanted by no INCLUDE
	// filter; in INCLUDE mode one interested filter is enough.
	if (mc->sfcount[MCAST_EXCLUDE])
		return psf->count[MCAST_EXCLUDE] == mc->sfcount[MCAST_EXCLUDE] && !psf->count[MCAST_INCLUDE];
	return psf->count[MCAST_INCLUDE] != 0;
}

// Must run before any count changes: mld_set_new_state and mld_del_one_source compare against this
// snapshot to find out what has to be reported.
static void mld_mark_old_state(struct ifmcaddr6 *mc)
{
	for (struct ifmcsrc6 *psf = mc->sources; psf; psf = psf->next)
		psf->oldin = mld_source_in_state(mc, psf);
}

// pprev may be null. After a hit, a null *pprev means that the source is the head of the list.
static struct ifmcsrc6 *mld_find_source(struct ifmcsrc6 *list, const struct in6_addr *addr, struct ifmcsrc6 **pprev)
{
	struct ifmcsrc6 *prev = nullptr;

	for (struct ifmcsrc6 *psf = list; psf; prev = psf, psf = psf->next)
		if (ipv6_addr_same(&psf->addr, addr)) {
			if (pprev)
				*pprev = prev;
			return psf;
		}
	return nullptr;
}

// Compares each live source with its marked state and schedules the difference. The result is the
// number of changes; 0 means no report is needed.
static int mld_set_new_state(struct ifmcaddr6 *mc)
{
	int qrv = mc->idev->mc_qrv, changes = 0;

	for (struct ifmcsrc6 *psf = mc->sources; psf; psf = psf->next) {
		bool in = mld_source_in_state(mc, psf);
		struct ifmcsrc6 *prev = nullptr, *dpsf;
		if (in && !psf->oldin) {
			// A removal still being reported would contradict the new state, so its tomb entry is
			// dropped before the source gets a full count.
			dpsf = mld_find_source(mc->tomb, &psf->addr, &prev);
			if (dpsf) {
				if (prev)
					prev->next = dpsf->next;
				else
					mc->tomb = dpsf->next;
				kfree_rcu(dpsf, rcu);
			}
			psf->crcount = (u8)qrv;
			changes++;
		} else if (!in && psf->oldin) {
			// The live record stays, since filters still refer to it, and a copy in the tomb
			// carries the removal. An entry already there only has its count renewed.
			psf->crcount = 0;
			dpsf = mld_find_source(mc->tomb, &psf->addr, nullptr);
			if (!dpsf) {
				dpsf = (struct ifmcsrc6 *)kmalloc(sizeof(*dpsf), GFP_KERNEL);
				// Without memory this removal is neither reported nor counted as a change.
				if (!dpsf)
					continue;
				*dpsf = *psf;
				dpsf->next = mc->tomb;
				mc->tomb = dpsf;
			}
			dpsf->crcount = (u8)qrv;
			changes++;
		}
	}
	return changes;
}

// Adds one filter's interest in the source, creating its record at the tail of the list if there
// is none. The counters per mode let several filters share one record.
static int mld_add_one_source(struct ifmcaddr6 *mc, int sfmode, const struct in6_addr *addr)
{
	struct ifmcsrc6 *last = nullptr, *psf;

	for (psf = mc->sources; psf; last = psf, psf = psf->next)
		if (ipv6_addr_same(&psf->addr, addr))
			break;
	if (!psf) {
		psf = (struct ifmcsrc6 *)kzalloc(sizeof(*psf), GFP_KERNEL);
		if (!psf)
			return -ENOBUFS;
		psf->addr = *addr;
		if (last)
			rcu_assign_pointer(last->next, psf);
		else
			rcu_assign_pointer(mc->sources, psf);
	}
	psf->count[sfmode]++;
	return 0;
}

// -ESRCH, 0, or 1 when the source went to the tomb to have its removal reported.
static int mld_del_one_source(struct ifmcaddr6 *mc, int sfmode, const struct in6_addr *addr)
{
	struct inet6_dev *idev = mc->idev;
	struct ifmcsrc6 *prev = nullptr;
	struct ifmcsrc6 *psf = mld_find_source(mc->sources, addr, &prev);

	if (!psf || !psf->count[sfmode])
		return -ESRCH;
	psf->count[sfmode]--;
	// The record stays as long as a filter of either mode refers to it.
	if (psf->count[MCAST_INCLUDE] || psf->count[MCAST_EXCLUDE])
		return 0;
	if (prev)
		rcu_assign_pointer(prev->next, psf->next);
	else
		rcu_assign_pointer(mc->sources, psf->next);
	// Only a source that belonged to the old state has a removal to report. Its record then moves
	// to the tomb and is freed there after its transmissions.
	if (psf->oldin && !(mc->flags & MLD_GRP_NOREPORT) && !mld_in_v1_mode(idev)) {
		psf->crcount = idev->mc_qrv;
		psf->next = mc->tomb;
		mc->tomb = psf;
		return 1;
	}
	kfree_rcu(psf, rcu);
	return 0;
}

// The mode record carries the complete new filter, so pending source changes are cancelled and not
// sent beside it.
static void mld_mode_switch(struct inet6_dev *idev, struct ifmcaddr6 *mc)
{
	mc->crcount = idev->mc_qrv;
	idev->mc_ifc_count = mc->crcount;
	for (struct ifmcsrc6 *psf = mc->sources; psf; psf = psf->next)
		psf->crcount = 0;
	mld_state_change_event(idev);
}

// Adds a whole filter to the group or, with delta set, only sources to a filter already counted.
// The old state is marked, the counts change, and the comparison then leads to a mode change, a
// source change or nothing. If a source cannot be added, the earlier ones and the filter count are
// taken back. Callers hold mc_lock.
int ip6_mc_add_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode, int sfcount,
		   const struct in6_addr *psfsrc, int delta)
{
	if (!idev)
		return -ENODEV;
	struct ifmcaddr6 *mc = mld_find_group(idev, pmca);
	if (!mc)
		return -ESRCH;
	mld_mark_old_state(mc);
	bool was_exclude = mc->sfmode == MCAST_EXCLUDE;
	if (!delta)
		mc->sfcount[sfmode]++;
	int err = 0, i;
	for (i = 0; i < sfcount; i++) {
		err = mld_add_one_source(mc, sfmode, &psfsrc[i]);
		if (err)
			break;
	}
	if (err) {
		if (!delta)
			mc->sfcount[sfmode]--;
		for (int j = 0; j < i; j++)
			mld_del_one_source(mc, sfmode, &psfsrc[j]);
		return err;
	}
	// Example: a group with one INCLUDE filter gets its first EXCLUDE filter. was_exclude is false
	// and the count is now 1, so the group switches to EXCLUDE; a second such filter changes no
	// mode.
	if (was_exclude != (mc->sfcount[MCAST_EXCLUDE] != 0)) {
		if (mc->sfcount[MCAST_EXCLUDE])
			mc->sfmode = MCAST_EXCLUDE;
		else if (mc->sfcount[MCAST_INCLUDE])
			mc->sfmode = MCAST_INCLUDE;
		mld_mode_switch(idev, mc);
	} else if (mld_set_new_state(mc)) {
		mld_state_change_event(idev);
	}
	return 0;
}

void ip6_mc_del_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode, int sfcount,
		    const struct in6_addr *psfsrc, int delta)
{
	if (!idev)
		return;
	struct ifmcaddr6 *mc = mld_find_group(idev, pmca);
	if (!mc)
		return;
	mld_mark_old_state(mc);
	if (!delta) {
		// No filter of this mode is counted, so there is nothing to take off.
		if (!mc->sfcount[sfmode])
			return;
		mc->sfcount[sfmode]--;
	}
	// A source moved to the tomb is no longer on the live list, where mld_set_new_state looks, so
	// its change has to be remembered separately.
	bool tombed = false;
	for (int i = 0; i < sfcount; i++)
		tombed |= mld_del_one_source(mc, sfmode, &psfsrc[i]) > 0;
	// The mode returns to INCLUDE only when the last EXCLUDE filter is gone and an INCLUDE filter
	// remains; with no filter left it stays as it is.
	if (mc->sfmode == MCAST_EXCLUDE && !mc->sfcount[MCAST_EXCLUDE] && mc->sfcount[MCAST_INCLUDE]) {
		mc->sfmode = MCAST_INCLUDE;
		mld_mode_switch(idev, mc);
	} else if (mld_set_new_state(mc) || tombed) {
		mld_state_change_event(idev);
	}
}

/* ---- Device groups ---- */

int __ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr, unsigned int mode)
{
	struct inet6_dev *idev = __in6_dev_get(dev);

	if (!idev)
		return -EINVAL;
	// This hold becomes the new group's device reference, which mld_group_put gives back. The
	// other paths drop it before returning.
	in6_dev_hold(idev);
	mutex_lock(&idev->mc_lock);
	if (idev->dead) {
		mutex_unlock(&idev->mc_lock);
		in6_dev_put(idev);
		return -ENODEV;
	}
	struct ifmcaddr6 *mc = mld_find_group(idev, addr);
	// A further join adds a user and one filter without sources; the group is announced again only
	// if the merged filter changes.
	if (mc) {
		mc->users++;
		ip6_mc_add_src(idev, &mc->addr, (int)mode, 0, nullptr, 0);
		mutex_unlock(&idev->mc_lock);
		in6_dev_put(idev);
		return 0;
	}
	mc = (struct ifmcaddr6 *)kzalloc(sizeof(*mc), GFP_KERNEL);
	if (!mc) {
		mutex_unlock(&idev->mc_lock);
		in6_dev_put(idev);
		return -ENOMEM;
	}
	mc->addr = *addr;
	mc->idev = idev;
	mc->users = 1;
	mc->cstamp = mc->tstamp = jiffies;
	refcount_set(&mc->refcnt, 1);
	mc->sfmode = mode;
	mc->sfcount[mode] = 1;
	INIT_DELAYED_WORK(&mc->work, mld_group_work);
	if (mld_never_reported(addr))
		mc->flags |= MLD_GRP_NOREPORT;
	// next is set before the record is published, so a reader that finds it can go on to the rest
	// of the list.
	mc->next = idev->mc_list;
	rcu_assign_pointer(idev->mc_list, mc);
	// Covers the use of mc below, besides the reference owned by the list.
	mld_group_hold(mc);
	// Has to come before the announcement, or the old leave would still be reported beside the new
	// join.
	mld_revive_tomb(idev, mc);
	mld_group_added(mc);
	mutex_unlock(&idev->mc_lock);
	mld_group_put(mc);
	return 0;
}

int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr)
{
	return __ipv6_dev_mc_inc(dev, addr, MCAST_EXCLUDE);
}

// Drops one user. With the last one the group is unlinked, withdrawn and emptied, in that order.
// Filters are not touched while users remain, so the caller must first take off the one that
// belonged to the leaving user.
int __ipv6_dev_mc_dec(struct inet6_dev *idev, const struct in6_addr *addr)
{
	ASSERT_RTNL();
	mutex_lock(&idev->mc_lock);
	for (struct ifmcaddr6 **pp = &idev->mc_list; *pp; pp = &(*pp)->next) {
		struct ifmcaddr6 *mc = *pp;
		if (!ipv6_addr_same(&mc->addr, addr))
			continue;
		if (--mc->users) {
			mutex_unlock(&idev->mc_lock);
			return 0;
		}
		rcu_assign_pointer(*pp, mc->next);
		mld_group_dropped(mc);
		mld_clear_sources(mc);
		mutex_unlock(&idev->mc_lock);
		// The list's reference goes after the unlock, because it may release the device record
		// that contains the lock.
		mld_group_put(mc);
		return 0;
	}
	mutex_unlock(&idev->mc_lock);
	return -ENOENT;
}

int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *addr)
{
	ASSERT_RTNL();
	struct inet6_dev *idev = __in6_dev_get(dev);

	if (!idev)
		return -ENODEV;
	// The stack's own join counted as one plain EXCLUDE filter; it goes with the join, or
	// the group would keep counting filters no one holds.
	mutex_lock(&idev->mc_lock);
	struct ifmcaddr6 *mc = mld_find_group(idev, addr);
	// For the last user this can be skipped, since the whole group goes.
	if (mc && mc->users > 1)
		ip6_mc_del_src(idev, addr, MCAST_EXCLUDE, 0, nullptr, 0);
	mutex_unlock(&idev->mc_lock);
	return __ipv6_dev_mc_dec(idev, addr);
}

int ipv6_dev_mc_users(const struct inet6_dev *idev, const struct in6_addr *addr)
{
	if (!idev)
		return 0;
	// Takes no lock of its own, so the caller has to keep the list from changing or be in an RCU
	// read section.
	for (const struct ifmcaddr6 *mc = rcu_dereference_raw(idev->mc_list); mc; mc = rcu_dereference_raw(mc->next))
		if (ipv6_addr_same(&mc->addr, addr))
			return mc->users;
	return 0;
}

bool ipv6_chk_mcast_addr(struct net_device *dev, const struct in6_addr *group, const struct in6_addr *src)
{
	bool rv = false;

	rcu_read_lock();
	struct inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
	if (idev) {
		struct ifmcaddr6 *mc;
		for (mc = rcu_dereference(idev->mc_list); mc; mc = rcu_dereference(mc->next))
			if (ipv6_addr_same(&mc->addr, group))
				break;
		if (mc) {
			// Without a source to test, being joined is enough.
			if (!src || mld_addr_unspecified(src)) {
				rv = true;
			} else {
				struct ifmcsrc6 *psf;
				for (psf = rcu_dereference(mc->sources); psf; psf = rcu_dereference(psf->next))
					if (ipv6_addr_same(&psf->addr, src))
						break;
				// A listed source passes if a filter includes it or if some EXCLUDE filter does
				// not name it: with two such filters a count of 1 passes and a count of 2 is
				// refused. An unlisted source passes if there is any EXCLUDE filter.
				if (psf)
					rv = psf->count[MCAST_INCLUDE] ||
					     psf->count[MCAST_EXCLUDE] != mc->sfcount[MCAST_EXCLUDE];
				else
					rv = mc->sfcount[MCAST_EXCLUDE] != 0;
			}
		}
	}
	rcu_read_unlock();
	return rv;
}

/* ---- Socket memberships ---- */

static struct inet6_dev *ip6_mc_find_dev(struct net_namespace *net, const struct in6_addr *group, int ifindex)
{
	struct net_device *dev = nullptr;

	// Index 0 stands for the device that the route to the group uses.
	if (!ifindex) {
		struct rt6_info *rt = rt6_lookup(net, group, nullptr, 0, nullptr, 0);
		if (rt && !IS_ERR(rt)) {
			dev = rt->dst.dev;
			dst_release(&rt->dst);
		}
	} else {
		dev = __dev_get_by_index(net, ifindex);
	}
	if (!dev)
		return nullptr;
	// The result carries no reference and is good only while the caller keeps the device in place.
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev || idev->dead)
		return nullptr;
	return idev;
}

// Saturates instead of overflowing, and ip6_mc_msfilter takes the saturated value as too large.
// The same function computes both the charge and the refund of socket memory, so the two cancel
// out.
static unsigned int mld_sfl_size(unsigned int max)
{
	if (max > (0x7fffffffu - sizeof(struct ipv6_mc_sockfilter)) / sizeof(struct in6_addr))
		return 0x7fffffffu;
	return (unsigned int)IP6_SFLSIZE(max);
}

// The membership is linked to the socket only after the device join has succeeded, so a failure
// has just the allocation to undo. It stores the index of the device found, even when the caller
// passed 0.
static int __ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *addr, unsigned int mode)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net_namespace *net = sock_net(sk);

	ASSERT_RTNL();
	if (!ipv6_addr_is_multicast(addr))
		return -EINVAL;
	// With index 0 a membership of this group on any device counts as a duplicate.
	for (struct ipv6_mc_sockgroup *m = np->mc_memberships; m; m = m->next)
		if ((!ifindex || m->ifindex == ifindex) && ipv6_addr_same(&m->addr, addr))
			return -EADDRINUSE;
	auto *mc = (struct ipv6_mc_sockgroup *)sock_kmalloc(sk, sizeof(struct ipv6_mc_sockgroup), GFP_KERNEL);
	if (!mc)
		return -ENOMEM;
	struct net_device *dev = nullptr;
	if (!ifindex) {
		struct rt6_info *rt = rt6_lookup(net, addr, nullptr, 0, nullptr, 0);
		if (rt && !IS_ERR(rt)) {
			dev = rt->dst.dev;
			dst_release(&rt->dst);
		}
	} else {
		dev = __dev_get_by_index(net, ifindex);
	}
	if (!dev) {
		sock_kfree_s(sk, mc, sizeof(*mc));
		return -ENODEV;
	}
	mc->addr = *addr;
	mc->ifindex = dev->ifindex;
	mc->sfmode = mode;
	mc->next = nullptr;
	mc->sflist = nullptr;
	int err = __ipv6_dev_mc_inc(dev, addr, mode);
	if (err) {
		sock_kfree_s(sk, mc, sizeof(*mc));
		return err;
	}
	mc->next = np->mc_memberships;
	rcu_assign_pointer(np->mc_memberships, mc);
	return 0;
}

int ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	return __ipv6_sock_mc_join(sk, ifindex, addr, MCAST_EXCLUDE);
}

int ipv6_sock_mc_join_mode(struct sock *sk, int ifindex, const struct in6_addr *addr, unsigned int mode)
{
	return __ipv6_sock_mc_join(sk, ifindex, addr, mode);
}

// Takes the membership's filter off the device group and frees the socket's source list.
static void ip6_mc_leave_src(struct sock *sk, struct ipv6_mc_sockgroup *iml, struct inet6_dev *idev)
{
	struct ipv6_mc_sockfilter *sfl = iml->sflist;

	// If the device is gone, only the socket's side is left to clean up.
	if (idev)
		mutex_lock(&idev->mc_lock);
	if (!sfl) {
		if (idev)
			ip6_mc_del_src(idev, &iml->addr, (int)iml->sfmode, 0, nullptr, 0);
	} else {
		if (idev)
			ip6_mc_del_src(idev, &iml->addr, (int)iml->sfmode, (int)sfl->count, sfl->addrs, 0);
		rcu_assign_pointer(iml->sflist, nullptr);
		// The charge is refunded by hand because the list is freed through RCU and not with
		// sock_kfree_s. It is based on max, since the capacity was charged and not the sources in
		// use.
		atomic_sub((int)mld_sfl_size(sfl->max), &sk->sk_omem_alloc);
		kfree_rcu(sfl, rcu);
	}
	if (idev)
		mutex_unlock(&idev->mc_lock);
}

static void ip6_mc_sock_unlink(struct sock *sk, struct ipv6_mc_sockgroup *mc)
{
	struct net_device *dev = __dev_get_by_index(sock_net(sk), mc->ifindex);

	if (dev) {
		struct inet6_dev *idev = __in6_dev_get(dev);
		// The filter has to go while the group still exists; giving up the user may remove the
		// group.
		ip6_mc_leave_src(sk, mc, idev);
		if (idev)
			__ipv6_dev_mc_dec(idev, &mc->addr);
	} else {
		ip6_mc_leave_src(sk, mc, nullptr);
	}
	atomic_sub((int)sizeof(*mc), &sk->sk_omem_alloc);
	kfree_rcu(mc, rcu);
}

int ipv6_sock_mc_drop(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	ASSERT_RTNL();
	if (!ipv6_addr_is_multicast(addr))
		return -EINVAL;
	// Walking the links themselves lets the head and later entries be unlinked alike. With index 0
	// the first membership of the group is taken.
	for (struct ipv6_mc_sockgroup **pp = &np->mc_memberships; *pp; pp = &(*pp)->next) {
		struct ipv6_mc_sockgroup *mc = *pp;
		if ((!ifindex || mc->ifindex == ifindex) && ipv6_addr_same(&mc->addr, addr)) {
			rcu_assign_pointer(*pp, mc->next);
			ip6_mc_sock_unlink(sk, mc);
			return 0;
		}
	}
	return -EADDRNOTAVAIL;
}

void __ipv6_sock_mc_close(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_mc_sockgroup *mc;

	ASSERT_RTNL();
	while ((mc = np->mc_memberships)) {
		rcu_assign_pointer(np->mc_memberships, mc->next);
		ip6_mc_sock_unlink(sk, mc);
	}
}

void ipv6_sock_mc_close(struct sock *sk)
{
	// A socket without memberships skips both locks. Otherwise RTNL is taken before the socket
	// lock, an order that has to be the same wherever both are held.
	if (!rcu_access_pointer(inet6_sk(sk)->mc_memberships))
		return;
	rtnl_lock();
	lock_sock(sk);
	__ipv6_sock_mc_close(sk);
	release_sock(sk);
	rtnl_unlock();
}

static const struct in6_addr *mld_sockaddr_in6(const struct mc_sockaddr_storage *ss)
{
	return &((const struct sockaddr_in6 *)ss)->sin6_addr;
}

// Adds or removes one source of a membership, with omode as the filter mode that the operation
// implies. The error starts as -EADDRNOTAVAIL, which remains the answer when the source to remove
// is not listed or the one to add already is.
int ip6_mc_source(int add, int omode, struct sock *sk, struct group_source_req *pgsr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	const struct in6_addr *source = mld_sockaddr_in6(&pgsr->gsr_source);
	const struct in6_addr *group = mld_sockaddr_in6(&pgsr->gsr_group);
	int ifindex = (int)pgsr->gsr_interface;
	bool leave = false;

	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	struct inet6_dev *idev = ip6_mc_find_dev(sock_net(sk), group, ifindex);
	if (!idev)
		return -ENODEV;
	mutex_lock(&idev->mc_lock);
	int err = -EADDRNOTAVAIL;
	struct ipv6_mc_sockgroup *pmc;
	for (pmc = np->mc_memberships; pmc; pmc = pmc->next) {
		if (ifindex && pmc->ifindex != ifindex)
			continue;
		if (ipv6_addr_same(&pmc->addr, group))
			break;
	}
	if (!pmc) {
		err = -EINVAL;
		goto done;
	}
	if (pmc->sflist) {
		if (pmc->sfmode != (unsigned int)omode) {
			err = -EINVAL;
			goto done;
		}
	} else if (pmc->sfmode != (unsigned int)omode) {
		// Without a source list the mode may still be changed. The new filter is added before the
		// old one goes, so the group is at no point without this socket's filter.
		ip6_mc_add_src(idev, group, omode, 0, nullptr, 0);
		ip6_mc_del_src(idev, group, (int)pmc->sfmode, 0, nullptr, 0);
		pmc->sfmode = (unsigned int)omode;
	}
	{
		struct ipv6_mc_sockfilter *psl = pmc->sflist;
		unsigned int i;
		if (!add) {
			if (!psl)
				goto done;
			for (i = 0; i < psl->count; i++)
				if (ipv6_addr_same(&psl->addrs[i], source))
					break;
			if (i == psl->count)
				goto done;
			// Without its last source an INCLUDE filter would accept nothing, so the removal
			// becomes a leave. It waits until after the unlock, because ipv6_sock_mc_drop takes
			// mc_lock itself.
			if (psl->count == 1 && omode == MCAST_INCLUDE) {
				leave = true;
				goto done;
			}
			// The final 1 is the delta flag: the filter stays counted and only this source is
			// taken off.
			ip6_mc_del_src(idev, group, omode, 1, source, 1);
			for (unsigned int j = i + 1; j < psl->count; j++)
				psl->addrs[j - 1] = psl->addrs[j];
			psl->count--;
			err = 0;
			goto done;
		}
		if (psl && psl->count >= (unsigned int)sysctl_mld_max_msf) {
			err = -ENOBUFS;
			goto done;
		}
		if (!psl || psl->count == psl->max) {
			// Capacity grows by 10, so a full list of 10 is copied into one of 20. Readers see
			// either the old list or the complete new one, and the old one is freed after a grace
			// period.
			unsigned int count = psl ? psl->max + 10 : 10;
			auto *newpsl = (struct ipv6_mc_sockfilter *)sock_kmalloc(sk, (int)mld_sfl_size(count), GFP_KERNEL);
			if (!newpsl) {
				err = -ENOBUFS;
				goto done;
			}
			newpsl->max = count;
			newpsl->count = 0;
			if (psl) {
				for (i = 0; i < psl->count; i++)
					newpsl->addrs[i] = psl->addrs[i];
				newpsl->count = psl->count;
				atomic_sub((int)mld_sfl_size(psl->max), &sk->sk_omem_alloc);
			}
			rcu_assign_pointer(pmc->sflist, newpsl);
			if (psl)
				kfree_rcu(psl, rcu);
			psl = newpsl;
		}
		for (i = 0; i < psl->count; i++)
			if (ipv6_addr_same(&psl->addrs[i], source))
				goto done;
		psl->addrs[psl->count++] = *source;
		ip6_mc_add_src(idev, group, omode, 1, source, 1);
		err = 0;
	}
done:
	mutex_unlock(&idev->mc_lock);
	if (leave)
		err = ipv6_sock_mc_drop(sk, ifindex, group);
	return err;
}

// Replaces the whole filter of a membership. The new filter is added to the device group before
// the old one is removed: a source in both goes from 1 to 2 and back to 1, so its removal is not
// reported. If the addition fails, the old filter remains in force.
int ip6_mc_msfilter(struct sock *sk, struct group_filter *gsf, struct mc_sockaddr_storage *list)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	const struct in6_addr *group = mld_sockaddr_in6(&gsf->gf_group);
	int ifindex = (int)gsf->gf_interface;
	struct ipv6_mc_sockfilter *newpsl = nullptr, *psl;
	struct ipv6_mc_sockgroup *pmc;
	int err;

	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	if (gsf->gf_fmode != MCAST_INCLUDE && gsf->gf_fmode != MCAST_EXCLUDE)
		return -EINVAL;
	struct inet6_dev *idev = ip6_mc_find_dev(sock_net(sk), group, ifindex);
	if (!idev)
		return -ENODEV;
	// An INCLUDE filter without sources accepts nothing, so setting one is a leave.
	if (gsf->gf_fmode == MCAST_INCLUDE && !gsf->gf_numsrc)
		return ipv6_sock_mc_drop(sk, ifindex, group);
	for (pmc = np->mc_memberships; pmc; pmc = pmc->next) {
		if (pmc->ifindex != ifindex)
			continue;
		if (ipv6_addr_same(&pmc->addr, group))
			break;
	}
	if (!pmc)
		return -EINVAL;
	if (gsf->gf_numsrc) {
		unsigned int size = mld_sfl_size(gsf->gf_numsrc);
		newpsl = size < 0x7fffffffu ? (struct ipv6_mc_sockfilter *)sock_kmalloc(sk, (int)size, GFP_KERNEL)
					    : nullptr;
		if (!newpsl)
			return -ENOBUFS;
		newpsl->max = newpsl->count = gsf->gf_numsrc;
		for (unsigned int i = 0; i < newpsl->count; i++)
			newpsl->addrs[i] = *mld_sockaddr_in6(&list[i]);
		mutex_lock(&idev->mc_lock);
		err = ip6_mc_add_src(idev, group, (int)gsf->gf_fmode, (int)newpsl->count, newpsl->addrs, 0);
		mutex_unlock(&idev->mc_lock);
		if (err) {
			sock_kfree_s(sk, newpsl, (int)size);
			return err;
		}
	} else {
		mutex_lock(&idev->mc_lock);
		ip6_mc_add_src(idev, group, (int)gsf->gf_fmode, 0, nullptr, 0);
		mutex_unlock(&idev->mc_lock);
	}
	mutex_lock(&idev->mc_lock);
	psl = pmc->sflist;
	if (psl) {
		ip6_mc_del_src(idev, group, (int)pmc->sfmode, (int)psl->count, psl->addrs, 0);
		atomic_sub((int)mld_sfl_size(psl->max), &sk->sk_omem_alloc);
	} else {
		ip6_mc_del_src(idev, group, (int)pmc->sfmode, 0, nullptr, 0);
	}
	rcu_assign_pointer(pmc->sflist, newpsl);
	pmc->sfmode = gsf->gf_fmode;
	mutex_unlock(&idev->mc_lock);
	if (psl)
		kfree_rcu(psl, rcu);
	return 0;
}

int ip6_mc_msfget(struct sock *sk, struct group_filter *gsf, void __user *optval, int ss_offset)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	const struct in6_addr *group = mld_sockaddr_in6(&gsf->gf_group);
	struct ipv6_mc_sockgroup *pmc;

	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	for (pmc = np->mc_memberships; pmc; pmc = pmc->next) {
		if (pmc->ifindex != (int)gsf->gf_interface)
			continue;
		if (ipv6_addr_same(&pmc->addr, group))
			break;
	}
	if (!pmc)
		return -EADDRNOTAVAIL;
	gsf->gf_fmode = pmc->sfmode;
	struct ipv6_mc_sockfilter *psl = pmc->sflist;
	unsigned int count = psl ? psl->count : 0;
	// gf_numsrc comes in as the room the caller has and goes out as the full count, which shows
	// when the room was too small: with 5 sources and room for 3, 3 are copied and 5 is returned.
	unsigned int copycount = count < gsf->gf_numsrc ? count : gsf->gf_numsrc;
	gsf->gf_numsrc = count;
	for (unsigned int i = 0; i < copycount; i++) {
		struct mc_sockaddr_storage ss;
		// Clears the whole storage, as the address fills only part of it and the rest would carry
		// stack contents to user space.
		memset(&ss, 0, sizeof(ss));
		auto *sin6 = (struct sockaddr_in6 *)&ss;
		sin6->sin6_family = AF_INET6;
		sin6->sin6_addr = psl->addrs[i];
		if (copy_to_user((char __user *)optval + ss_offset + i * sizeof(ss), &ss, sizeof(ss)))
			return -EFAULT;
	}
	return 0;
}

bool inet6_mc_check(const struct sock *sk, const struct in6_addr *mc_addr, const struct in6_addr *src_addr)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_mc_sockgroup *mc;
	bool rv = true;

	rcu_read_lock();
	for (mc = rcu_dereference(np->mc_memberships); mc; mc = rcu_dereference(mc->next))
		if (ipv6_addr_same(&mc->addr, mc_addr))
			break;
	if (!mc) {
		rcu_read_unlock();
		// The socket has not joined this group, so its general setting decides.
		return np->mc_all_groups;
	}
	struct ipv6_mc_sockfilter *psl = rcu_dereference(mc->sflist);
	if (!psl) {
		// A membership without a list accepts every source in EXCLUDE mode and none in INCLUDE
		// mode.
		rv = mc->sfmode == MCAST_EXCLUDE;
	} else {
		bool listed = false;
		for (unsigned int i = 0; i < psl->count; i++)
			if (ipv6_addr_same(&psl->addrs[i], src_addr)) {
				listed = true;
				break;
			}
		rv = mc->sfmode == MCAST_INCLUDE ? listed : !listed;
	}
	rcu_read_unlock();
	return rv;
}

/* ---- The works ---- */

static void mld_group_work(struct work_struct *work)
{
	// Sends the second report after a first-version join, or the delayed answer to a query about
	// this group.
	struct ifmcaddr6 *mc = container_of(to_delayed_work(work), struct ifmcaddr6, work);
	struct inet6_dev *idev = mc->idev;

	mutex_lock(&idev->mc_lock);
	if (mld_in_v1_mode(idev))
		mld_send_v1(idev->dev, &mc->addr, ICMPV6_MGM_REPORT);
	else
		mld_send_current_state(idev, mc);
	// Having reported, this host has to send a done message if it leaves the group in the first
	// version.
	mc->flags |= MLD_GRP_LAST_REPORTER;
	mc->flags &= ~MLD_GRP_TIMER_RUNNING;
	mutex_unlock(&idev->mc_lock);
	// Drops the reference the pending work owned, after the unlock since it may be the last.
	mld_group_put(mc);
}

static void mld_gq_work(struct work_struct *work)
{
	struct inet6_dev *idev = container_of(to_delayed_work(work), struct inet6_dev, mc_gq_work);

	mutex_lock(&idev->mc_lock);
	mld_send_current_state(idev, nullptr);
	idev->mc_gq_running = 0;
	mutex_unlock(&idev->mc_lock);
	in6_dev_put(idev);
}

static void mld_ifc_work(struct work_struct *work)
{
	struct inet6_dev *idev = container_of(to_delayed_work(work), struct inet6_dev, mc_ifc_work);

	mutex_lock(&idev->mc_lock);
	mld_send_state_changes(idev);
	// With a robustness of 2 the first run leaves 1 and arms the next, and the second leaves 0 and
	// stops, which makes two reports. Arming takes a new reference, as a running work no longer
	// counts as pending; the one for this run is dropped below.
	if (idev->mc_ifc_count) {
		idev->mc_ifc_count--;
		if (idev->mc_ifc_count)
			mld_ifc_start_work(idev, mld_unsolicited_interval(idev));
	}
	mutex_unlock(&idev->mc_lock);
	in6_dev_put(idev);
}

static void mld_dad_work(struct work_struct *work)
{
	struct inet6_dev *idev = container_of(to_delayed_work(work), struct inet6_dev, mc_dad_work);

	mutex_lock(&idev->mc_lock);
	mld_send_initial_changes(idev);
	if (idev->mc_dad_count) {
		idev->mc_dad_count--;
		if (idev->mc_dad_count)
			mld_dad_start_work(idev, mld_unsolicited_interval(idev));
	}
	mutex_unlock(&idev->mc_lock);
	in6_dev_put(idev);
}

void ipv6_mc_dad_complete(struct inet6_dev *idev)
{
	mutex_lock(&idev->mc_lock);
	// The first of the mc_qrv reports leaves at once and mld_dad_work sends the others: with 2,
	// one now and one later. Reports sent while the address was tentative may have carried the
	// unspecified source, so the groups are announced again.
	idev->mc_dad_count = idev->mc_qrv;
	if (idev->mc_dad_count) {
		mld_send_initial_changes(idev);
		idev->mc_dad_count--;
		if (idev->mc_dad_count)
			mld_dad_start_work(idev, mld_unsolicited_interval(idev));
	}
	mutex_unlock(&idev->mc_lock);
}

/* ---- Received queries and reports ---- */

static unsigned long mld_mrc_to_ms(unsigned int code)
{
	if (code < 32768)
		return code;
	// A floating-point code with 12 bits of mantissa, an implied leading bit and 3 bits of
	// exponent. 0x8000 gives 0x1000 << 3 = 32768, so the values go on without a gap.
	return (unsigned long)((code & 0x0fff) | 0x1000) << (((code >> 12) & 7) + 3);
}

static unsigned long mld_qqic_to_secs(unsigned int qqic)
{
	if (qqic < 128)
		return qqic;
	// The same scheme in 8 bits: 128 gives 16 << 3 = 128, and 0x9A gives 26 << 4 = 416 seconds.
	return (unsigned long)((qqic & 0x0f) | 0x10) << (((qqic >> 4) & 7) + 3);
}

static unsigned long mld_delay_jiffies(unsigned long ms)
{
	unsigned long j = msecs_to_jiffies((unsigned int)ms);
	// Zero becomes one jiffy, so the result can serve as an interval and as a random bound.
	return j ? j : 1;
}

// Arms the group's answer at a random time below resptime, but keeps a pending one that is due
// sooner. With a resptime of 100, an answer due in 50 jiffies stays at 50, and one due in 200 is
// moved to a random time below 100.
static void mld_group_queried(struct ifmcaddr6 *mc, unsigned long resptime)
{
	if (mld_never_reported(&mc->addr))
		return;
	unsigned long delay = resptime;
	unsigned long expires = mc->work.timer.expires;
	bool pending = mld_group_work_cancel(mc);
	unsigned long left = pending && time_after(expires, jiffies) ? expires - jiffies : 0;
	if (!pending || left >= resptime)
		delay = mld_random_below(resptime);
	else
		delay = left;
	mld_group_work_set(mc, delay);
	mc->flags |= MLD_GRP_TIMER_RUNNING;
}

// Marks the sources a group-and-source query asks about: false when there is nothing to answer.
static bool mld_mark_queried_sources(struct ifmcaddr6 *mc, unsigned int nsrcs, const struct in6_addr *srcs)
{
	// An EXCLUDE group owes an answer unless it excludes every queried source: with 3 queried and
	// 2 excluded, one is still wanted. The flag is cleared, so the answer gives the group's
	// complete state.
	if (mc->sfmode == MCAST_EXCLUDE) {
		mc->flags &= ~MLD_GRP_GSQUERY;
		unsigned int excluded = 0;
		for (struct ifmcsrc6 *psf = mc->sources; psf; psf = psf->next) {
			if (psf->count[MCAST_INCLUDE] || psf->count[MCAST_EXCLUDE] != mc->sfcount[MCAST_EXCLUDE])
				continue;
			for (unsigned int i = 0; i < nsrcs; i++)
				if (ipv6_addr_same(&srcs[i], &psf->addr)) {
					excluded++;
					break;
				}
		}
		return excluded != nsrcs;
	}
	unsigned int found = 0;
	for (struct ifmcsrc6 *psf = mc->sources; psf && found < nsrcs; psf = psf->next)
		for (unsigned int i = 0; i < nsrcs; i++)
			if (ipv6_addr_same(&srcs[i], &psf->addr)) {
				// Marks from several queries add up until an answer goes out and clears them.
				psf->gsresp = 1;
				found++;
				break;
			}
	if (!found) {
		mc->flags &= ~MLD_GRP_GSQUERY;
		return false;
	}
	mc->flags |= MLD_GRP_GSQUERY;
	return true;
}

// Bytes of the message from the ICMPv6 header to the end of the packet.
static unsigned int mld_msg_len(const struct sk_buff *skb)
{
	// Based on the length in the IPv6 header and not on the buffer, which may end in link padding.
	// A payload of 32 with the message at offset 48 gives 72 - 48 = 24 bytes.
	unsigned int off = (unsigned int)(skb_transport_header(skb) - skb_network_header(skb));
	unsigned int total = ntohs(ipv6_hdr(skb)->payload_len) + sizeof(struct ipv6_header);
	return total > off ? total - off : 0;
}

// Makes n bytes from the transport header on readable in one piece. The data may move, so pointers
// taken earlier have to be fetched again.
static bool mld_pull(struct sk_buff *skb, unsigned int n)
{
	int off = skb_transport_offset(skb);
	return off >= 0 && skb_may_pull(skb, (unsigned int)off + n);
}

static void mld_process_query(struct inet6_dev *idev, struct sk_buff *skb)
{
	if (!mld_pull(skb, sizeof(struct mld_v1_msg)))
		return;
	unsigned int len = mld_msg_len(skb);
	const struct ipv6_header *hdr = ipv6_hdr(skb);
	// A query is accepted only from a link-local address, with a hop limit of 1 and a router alert
	// of value 0; anything else is ignored.
	if (!(ipv6_addr_type(&hdr->saddr) & IPV6_ADDR_LINKLOCAL) || hdr->hop_limit != 1 ||
	    !(IP6CB(skb)->flags & IP6SKB_ROUTERALERT) || IP6CB(skb)->ra != htons(0))
		return;
	auto *msg = (const struct mld_v1_msg *)skb_transport_header(skb);
	struct in6_addr group = msg->group;
	bool general = mld_addr_unspecified(&group);
	if (!general && !ipv6_addr_is_multicast(&group))
		return;
	if (len < sizeof(struct mld_v1_msg))
		return;

	unsigned long maxdelay;
	unsigned int nsrcs = 0;
	const struct in6_addr *srcs = nullptr;
	// The length tells the versions apart: 24 bytes is the first, 28 or more the second, and
	// lengths between are dropped. In first-version mode a longer query is also read by the old
	// layout.
	if (len == sizeof(struct mld_v1_msg) || mld_in_v1_mode(idev)) {
		if (mld_forced_version(idev) == 2)
			return;
		unsigned long ms = ntohs(msg->maxdelay);
		// The code of a longer query may be in the floating-point form, which this path does not
		// decode, so it is capped.
		if (len != sizeof(struct mld_v1_msg) && ms > MLD_V1_MAX_DELAY_MS)
			ms = MLD_V1_MAX_DELAY_MS;
		maxdelay = mld_delay_jiffies(ms);
		// Only a real first-version query extends the compatibility time. With a robustness of 2,
		// a query interval of 125 seconds and a response interval of 10, it lasts 2 * 125 + 10 =
		// 260 seconds.
		if (len == sizeof(struct mld_v1_msg))
			idev->mc_v1_seen = jiffies + (unsigned long)idev->mc_qrv * idev->mc_qi + idev->mc_qri;
		// Pending second-version reports and tombstones have no counterpart in the first version,
		// so they are dropped.
		mld_gq_stop_work(idev);
		mld_ifc_stop_work(idev);
		mld_clear_tombs(idev);
	} else if (len >= sizeof(struct mld_v2_query)) {
		if (!mld_pull(skb, sizeof(struct mld_v2_query)))
			return;
		auto *q = (const struct mld_v2_query *)skb_transport_header(skb);
		unsigned long ms = mld_mrc_to_ms(ntohs(q->mrc));
		maxdelay = mld_delay_jiffies(ms);
		// A robustness of 0 in the query keeps the present value. The result is then raised to the
		// floor, the smaller of the setting and the default.
		unsigned int floor = sysctl_mld_qrv < MLD_QRV_DEFAULT ? (unsigned int)sysctl_mld_qrv : MLD_QRV_DEFAULT;
		WARN_ON(idev->mc_qrv == 0);
		if (q->flags_qrv & 7)
			idev->mc_qrv = q->flags_qrv & 7;
		if (idev->mc_qrv < floor) {
			pr_warn_ratelimited("IPv6: MLD: clamping QRV from %u to %u!\n", (unsigned int)idev->mc_qrv, floor);
			idev->mc_qrv = (u8)floor;
		}
		idev->mc_qi = mld_qqic_to_secs(q->qqic) * HZ;
		idev->mc_qri = mld_delay_jiffies(ms);
		idev->mc_maxdelay = maxdelay;
		nsrcs = ntohs(q->nsrcs);
		// One device work answers a general query for all groups. Such a query must not list
		// sources.
		if (general) {
			if (nsrcs)
				return;
			mld_gq_start_work(idev);
			return;
		}
		if (nsrcs) {
			// The number of sources comes from the packet, so it is checked against the buffer and
			// the message length before the list is read. The header is fetched again after the
			// pull.
			if (!mld_pull(skb, sizeof(struct mld_v2_query) + nsrcs * sizeof(struct in6_addr)) ||
			    len < sizeof(struct mld_v2_query) + nsrcs * sizeof(struct in6_addr))
				return;
			srcs = ((const struct mld_v2_query *)skb_transport_header(skb))->srcs;
		}
	} else {
		return;
	}

	if (general) {
		for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next)
			mld_group_queried(mc, maxdelay);
		return;
	}
	struct ifmcaddr6 *mc = mld_find_group(idev, &group);
	if (!mc)
		return;
	// While an answer is pending, a query without sources widens it to the full state, and one
	// with sources does not narrow it. Only an idle group starts a source-specific answer.
	if (mc->flags & MLD_GRP_TIMER_RUNNING) {
		if (!nsrcs)
			mc->flags &= ~MLD_GRP_GSQUERY;
	} else if (nsrcs) {
		mc->flags |= MLD_GRP_GSQUERY;
	} else {
		mc->flags &= ~MLD_GRP_GSQUERY;
	}
	if (!(mc->flags & MLD_GRP_GSQUERY) || mld_mark_queried_sources(mc, nsrcs, srcs))
		mld_group_queried(mc, maxdelay);
}

// Another listener's report makes this host's own unnecessary: the pending one is cancelled and
// the last-reporter role given up, so no done message follows on leaving. The host's own looped
// copies and reports that were not sent to the whole link do not count.
static void mld_process_report(struct inet6_dev *idev, struct sk_buff *skb)
{
	if (skb->pkt_type == PKT_TYPE_LOOPBACK)
		return;
	if (skb->pkt_type != PKT_TYPE_MULTICAST && skb->pkt_type != PKT_TYPE_BROADCAST)
		return;
	if (!mld_pull(skb, sizeof(struct mld_v1_msg)))
		return;
	const struct ipv6_header *hdr = ipv6_hdr(skb);
	if (!mld_addr_unspecified(&hdr->saddr) && !(ipv6_addr_type(&hdr->saddr) & IPV6_ADDR_LINKLOCAL))
		return;
	auto *msg = (const struct mld_v1_msg *)skb_transport_header(skb);
	struct ifmcaddr6 *mc = mld_find_group(idev, &msg->group);
	if (!mc)
		return;
	mld_group_work_cancel(mc);
	mc->flags &= ~(MLD_GRP_LAST_REPORTER | MLD_GRP_TIMER_RUNNING);
}

static int mld_event_queue(struct sk_buff *skb, bool query)
{
	struct inet6_dev *idev = __in6_dev_get(skb->dev);

	if (!idev || idev->dead) {
		kfree_skb(skb);
		return 0;
	}
	spinlock_t *lock = query ? &idev->mc_query_lock : &idev->mc_report_lock;
	struct sk_buff_head *q = query ? &idev->mc_query_queue : &idev->mc_report_queue;
	spin_lock_bh(lock);
	// The queue takes over the buffer; when it is full the buffer is freed below, which bounds the
	// memory used. The work is armed under the queue's lock, so a run that is just emptying the
	// queue cannot miss the new buffer.
	if (skb_queue_len(q) < MLD_MAX_QUEUE) {
		__skb_queue_tail(q, skb);
		mld_dev_work_set(idev, query ? &idev->mc_query_work : &idev->mc_report_work, 0);
		skb = nullptr;
	}
	spin_unlock_bh(lock);
	if (skb)
		kfree_skb(skb);
	return 0;
}

int igmp6_event_query(struct sk_buff *skb) { return mld_event_queue(skb, true); }

int igmp6_event_report(struct sk_buff *skb) { return mld_event_queue(skb, false); }

static void mld_intake_work(struct inet6_dev *idev, bool query)
{
	spinlock_t *lock = query ? &idev->mc_query_lock : &idev->mc_report_lock;
	struct sk_buff_head *q = query ? &idev->mc_query_queue : &idev->mc_report_queue;
	struct delayed_work *dw = query ? &idev->mc_query_work : &idev->mc_report_work;
	struct sk_buff *batch[MLD_MAX_SKBS];
	bool rework = false;
	unsigned int n = 0;

	// The batch is taken under the spinlock and processed after its release, because mc_lock is a
	// mutex and may sleep.
	spin_lock_bh(lock);
	while (n < MLD_MAX_SKBS && (batch[n] = __skb_dequeue(q)))
		n++;
	// A full batch: the next run, queued at once, inherits this run's reference.
	if (n == MLD_MAX_SKBS && !skb_queue_empty(q))
		rework = queue_delayed_work(mld_queue(), dw, 0);
	spin_unlock_bh(lock);

	mutex_lock(&idev->mc_lock);
	for (unsigned int i = 0; i < n; i++) {
		if (query)
			mld_process_query(idev, batch[i]);
		else
			mld_process_report(idev, batch[i]);
		kfree_skb_reason(batch[i], DROP_REASON_NOT_SPECIFIED);
	}
	mutex_unlock(&idev->mc_lock);
	// rework is also false if reception has armed the work in the meantime. That run owns its own
	// reference, so this one still has to be dropped.
	if (!rework)
		in6_dev_put(idev);
}

static void mld_query_work(struct work_struct *work)
{
	mld_intake_work(container_of(to_delayed_work(work), struct inet6_dev, mc_query_work), true);
}

static void mld_report_work(struct work_struct *work)
{
	mld_intake_work(container_of(to_delayed_work(work), struct inet6_dev, mc_report_work), false);
}

/* ---- Device life cycle ---- */

static void mld_querier_reset(struct inet6_dev *idev)
{
	// Forgets what earlier queries taught the device and returns to the configured and default
	// values, including any first-version querier.
	idev->mc_v1_seen = 0;
	idev->mc_qi = MLD_QI_DEFAULT;
	idev->mc_qrv = (u8)sysctl_mld_qrv;
	idev->mc_qri = MLD_QRI_DEFAULT;
	int iv = mld_forced_version(idev) == 1 ? idev->cnf.mldv1_unsolicited_report_interval
					       : idev->cnf.mldv2_unsolicited_report_interval;
	idev->mc_maxdelay = iv > 0 ? (unsigned long)iv : 1;
}

// Has to run before the first join or reception on the device, since these use the locks, queues
// and works set up here.
void ipv6_mc_init_dev(struct inet6_dev *idev)
{
	idev->mc_list = nullptr;
	idev->mc_tomb = nullptr;
	idev->mc_gq_running = 0;
	idev->mc_ifc_count = 0;
	idev->mc_dad_count = 0;
	INIT_DELAYED_WORK(&idev->mc_gq_work, mld_gq_work);
	INIT_DELAYED_WORK(&idev->mc_ifc_work, mld_ifc_work);
	INIT_DELAYED_WORK(&idev->mc_dad_work, mld_dad_work);
	INIT_DELAYED_WORK(&idev->mc_query_work, mld_query_work);
	INIT_DELAYED_WORK(&idev->mc_report_work, mld_report_work);
	skb_queue_head_init(&idev->mc_query_queue);
	skb_queue_head_init(&idev->mc_report_queue);
	spin_lock_init(&idev->mc_query_lock);
	spin_lock_init(&idev->mc_report_lock);
	mutex_init(&idev->mc_lock);
	mld_querier_reset(idev);
}

// Groups that stayed joined while the device was down left tombstones behind. Each takes its
// sources back from there before it is announced, so that INCLUDE groups have something to report.
static void mld_announce_all(struct inet6_dev *idev)
{
	mld_querier_reset(idev);
	mutex_lock(&idev->mc_lock);
	for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next) {
		mld_revive_tomb(idev, mc);
		mld_group_added(mc);
	}
	mutex_unlock(&idev->mc_lock);
}

void ipv6_mc_up(struct inet6_dev *idev) { mld_announce_all(idev); }

void ipv6_mc_remap(struct inet6_dev *idev) { mld_announce_all(idev); }

// Withdraws the groups but keeps them on the list, so that ipv6_mc_up or ipv6_mc_remap can
// announce them again.
void ipv6_mc_unmap(struct inet6_dev *idev)
{
	mutex_lock(&idev->mc_lock);
	for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next)
		mld_group_dropped(mc);
	mutex_unlock(&idev->mc_lock);
}

void ipv6_mc_down(struct inet6_dev *idev)
{
	// Comes first because the withdrawal arms the state-change work; stopped any earlier, that
	// work would be left armed.
	ipv6_mc_unmap(idev);
	spin_lock_bh(&idev->mc_query_lock);
	// Reception and mld_intake_work arm this work under the same lock, so the cancel cannot fall
	// between their steps.
	mld_dev_work_cancel(idev, &idev->mc_query_work);
	spin_unlock_bh(&idev->mc_query_lock);
	// Waits for a report run in progress. That run takes mc_lock, so the lock must not be held
	// here.
	if (cancel_delayed_work_sync(&idev->mc_report_work))
		in6_dev_put(idev);
	mutex_lock(&idev->mc_lock);
	mld_ifc_stop_work(idev);
	mld_gq_stop_work(idev);
	mutex_unlock(&idev->mc_lock);
	mld_dad_stop_work(idev);
}

// Final teardown: the works are stopped, tombstones and queued buffers freed, the groups joined by
// the stack given up, and then any groups left are unlinked whatever their number of users.
void ipv6_mc_destroy_dev(struct inet6_dev *idev)
{
	ipv6_mc_down(idev);
	mutex_lock(&idev->mc_lock);
	mld_clear_tombs(idev);
	mutex_unlock(&idev->mc_lock);
	spin_lock_bh(&idev->mc_query_lock);
	skb_queue_purge(&idev->mc_query_queue);
	spin_unlock_bh(&idev->mc_query_lock);
	spin_lock_bh(&idev->mc_report_lock);
	skb_queue_purge(&idev->mc_report_queue);
	spin_unlock_bh(&idev->mc_report_lock);
	__ipv6_dev_mc_dec(idev, &in6addr_linklocal_allnodes);
	if (idev->cnf.forwarding)
		__ipv6_dev_mc_dec(idev, &in6addr_linklocal_allrouters);
	mutex_lock(&idev->mc_lock);
	struct ifmcaddr6 *mc;
	while ((mc = idev->mc_list)) {
		rcu_assign_pointer(idev->mc_list, mc->next);
		mld_clear_sources(mc);
		mld_group_put(mc);
	}
	mutex_unlock(&idev->mc_lock);
}

int ipv6_mc_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;

	if (event != NETDEV_RESEND_IGMP)
		return 0;
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		return 0;
	ASSERT_RTNL();
	mutex_lock(&idev->mc_lock);
	// Repeats the announcement of the joined groups although nothing has changed in them: one
	// report for each group in the first version, a current-state report in the second.
	if (mld_in_v1_mode(idev)) {
		for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next)
			if (!(mc->flags & MLD_GRP_NOREPORT))
				mld_join_report(mc);
	} else {
		mld_send_current_state(idev, nullptr);
	}
	mutex_unlock(&idev->mc_lock);
	return 0;
}

/* ---- /proc/net/igmp6 and /proc/net/mcfilter6 ---- */

struct igmp6_iter {
	// p gives the namespace to walk. dev and idev name the device of the current group, which
	// igmp6_seq_show needs for its line.
	struct seq_netns_state p;
	struct net_device *dev;
	struct inet6_dev *idev;
};
// Holds only with 4-byte pointers.
static_assert(sizeof(struct igmp6_iter) == 12);

struct mcfilter6_iter {
	struct seq_netns_state p;
	struct net_device *dev;
	struct inet6_dev *idev;
	// The group whose sources are being listed; mcfilter6_step goes on from it and the output line
	// takes its address from it.
	struct ifmcaddr6 *im;
};
static_assert(sizeof(struct mcfilter6_iter) == 16);

static struct net_device *mld_next_dev(struct net_namespace *net, struct net_device *dev)
{
	// The device list is circular and the namespace's list head marks its end. A null dev starts
	// at the head.
	struct list_head *pos = dev ? READ_ONCE(dev->ns_link.next) : READ_ONCE(net->dev_list.next);
	if (pos == &net->dev_list)
		return nullptr;
	return list_entry(pos, struct net_device, ns_link);
}

// Skips devices without a record or without groups. At the end dev and idev are left null.
static struct ifmcaddr6 *igmp6_first(struct igmp6_iter *it, struct net_device *from)
{
	struct net_namespace *net = it->p.net;

	for (struct net_device *dev = mld_next_dev(net, from); dev; dev = mld_next_dev(net, dev)) {
		struct inet6_dev *idev = __in6_dev_get(dev);
		if (!idev)
			continue;
		struct ifmcaddr6 *im = rcu_dereference(idev->mc_list);
		if (im) {
			it->dev = dev;
			it->idev = idev;
			return im;
		}
	}
	it->dev = nullptr;
	it->idev = nullptr;
	return nullptr;
}

static struct ifmcaddr6 *igmp6_step(struct igmp6_iter *it, struct ifmcaddr6 *im)
{
	struct ifmcaddr6 *next = rcu_dereference(im->next);
	return next ? next : igmp6_first(it, it->dev);
}

static void *igmp6_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *it = (struct igmp6_iter *)seq->private_;

	rcu_read_lock();
	struct ifmcaddr6 *im = igmp6_first(it, nullptr);
	// The position is the number of groups to skip, counted from the start on every call, so joins
	// and leaves between two reads can shift the entries.
	for (loff_t n = *pos; im && n > 0; n--)
		im = igmp6_step(it, im);
	return im;
}

static void *igmp6_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	return igmp6_step((struct igmp6_iter *)seq->private_, (struct ifmcaddr6 *)v);
}

static void igmp6_seq_stop(struct seq_file *seq, void *)
{
	auto *it = (struct igmp6_iter *)seq->private_;

	it->idev = nullptr;
	it->dev = nullptr;
	rcu_read_unlock();
}

static int igmp6_seq_show(struct seq_file *seq, void *v)
{
	auto *im = (struct ifmcaddr6 *)v;
	auto *it = (struct igmp6_iter *)seq->private_;
	long left = 0;

	// The time until the pending report in clock ticks, or 0 when no timer is marked as running.
	if (im->flags & MLD_GRP_TIMER_RUNNING)
		left = (long)jiffies_to_clock_t((long)(im->work.timer.expires - jiffies));
	seq_printf(seq, "%-4d %-15s %pi6 %5d %08X %ld\n", it->dev->ifindex, it->dev->name, &im->addr, im->users,
		   im->flags, left);
	return 0;
}

static const struct seq_operations igmp6_seq_ops = {
	.start = igmp6_seq_start,
	.stop = igmp6_seq_stop,
	.next = igmp6_seq_next,
	.show = igmp6_seq_show,
};

// The first source at or after group im (null: the device's first group), across devices.
static struct ifmcsrc6 *mcfilter6_first_from(struct mcfilter6_iter *it, struct net_device *dev, struct ifmcaddr6 *im)
{
	struct net_namespace *net = it->p.net;

	for (; dev; dev = mld_next_dev(net, dev), im = nullptr) {
		struct inet6_dev *idev = __in6_dev_get(dev);
		if (!idev)
			continue;
		// im applies to the first device only; the outer loop resets it to null for each further
		// one.
		for (im = im ? im : rcu_dereference(idev->mc_list); im; im = rcu_dereference(im->next)) {
			struct ifmcsrc6 *psf = rcu_dereference(im->sources);
			if (psf) {
				it->dev = dev;
				it->idev = idev;
				it->im = im;
				return psf;
			}
		}
	}
	it->dev = nullptr;
	it->idev = nullptr;
	it->im = nullptr;
	return nullptr;
}

static struct ifmcsrc6 *mcfilter6_step(struct mcfilter6_iter *it, struct ifmcsrc6 *psf)
{
	struct ifmcsrc6 *next = rcu_dereference(psf->next);

	if (next)
		return next;
	// With the group's sources used up, the walk goes on with the next group of the same device,
	// and after the last group with the next device.
	struct ifmcaddr6 *im = rcu_dereference(it->im->next);
	if (im)
		return mcfilter6_first_from(it, it->dev, im);
	return mcfilter6_first_from(it, mld_next_dev(it->p.net, it->dev), nullptr);
}

static void *mcfilter6_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *it = (struct mcfilter6_iter *)seq->private_;

	rcu_read_lock();
	// Position 0 is the header line, so sources count from 1: position 3 is the third source, two
	// steps after the first.
	if (!*pos)
		return SEQ_START_TOKEN;
	struct ifmcsrc6 *psf = mcfilter6_first_from(it, mld_next_dev(it->p.net, nullptr), nullptr);
	for (loff_t n = *pos - 1; psf && n > 0; n--)
		psf = mcfilter6_step(it, psf);
	return psf;
}

static void *mcfilter6_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *it = (struct mcfilter6_iter *)seq->private_;

	++*pos;
	if (v == SEQ_START_TOKEN)
		return mcfilter6_first_from(it, mld_next_dev(it->p.net, nullptr), nullptr);
	return mcfilter6_step(it, (struct ifmcsrc6 *)v);
}

static void mcfilter6_seq_stop(struct seq_file *seq, void *)
{
	auto *it = (struct mcfilter6_iter *)seq->private_;

	it->im = nullptr;
	it->idev = nullptr;
	it->dev = nullptr;
	rcu_read_unlock();
}

static int mcfilter6_seq_show(struct seq_file *seq, void *v)
{
	auto *it = (struct mcfilter6_iter *)seq->private_;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Idx Device                Multicast Address                   Source Address    INC    EXC\n");
		return 0;
	}
	auto *psf = (struct ifmcsrc6 *)v;
	seq_printf(seq, "%3d %6.6s %pi6 %pi6 %6lu %6lu\n", it->dev->ifindex, it->dev->name, &it->im->addr, &psf->addr,
		   psf->count[MCAST_INCLUDE], psf->count[MCAST_EXCLUDE]);
	return 0;
}

static const struct seq_operations mcfilter6_seq_ops = {
	.start = mcfilter6_seq_start,
	.stop = mcfilter6_seq_stop,
	.next = mcfilter6_seq_next,
	.show = mcfilter6_seq_show,
};

/* ---- Namespaces and start-up ---- */

static void mld_release_sock(struct sock **skp)
{
	if (*skp) {
		sock_release((*skp)->sk_socket);
		*skp = nullptr;
	}
}

// Sets up the two sockets and the proc entries of a namespace. Each failure undoes the earlier
// steps, so an error leaves nothing behind.
int igmp6_net_init(struct net_namespace *net)
{
	int err = inet_ctl_sock_create(&net->ipv6.igmp_sk, AF_INET6, SOCK_RAW, NEXTHDR_ICMP, net);
	if (err < 0) {
		pr_err("Failed to initialize the IGMP6 control socket (err %d)\n", err);
		net->ipv6.igmp_sk = nullptr;
		return err;
	}
	inet6_sk(net->ipv6.igmp_sk)->uc_hops = 1;
	net->ipv6.igmp_sk->sk_allocation = GFP_KERNEL;
	err = inet_ctl_sock_create(&net->ipv6.mc_autojoin_sk, AF_INET6, SOCK_RAW, NEXTHDR_ICMP, net);
	if (err < 0) {
		pr_err("Failed to initialize the IGMP6 autojoin socket (err %d)\n", err);
		net->ipv6.mc_autojoin_sk = nullptr;
		mld_release_sock(&net->ipv6.igmp_sk);
		return err;
	}
	if (!proc_create_net_data("igmp6", 0444, net->proc_dir, &igmp6_seq_ops, sizeof(struct igmp6_iter), nullptr))
		goto out_socks;
	if (!proc_create_net_data("mcfilter6", 0444, net->proc_dir, &mcfilter6_seq_ops, sizeof(struct mcfilter6_iter),
				  nullptr)) {
		remove_proc_entry("igmp6", net->proc_dir);
		goto out_socks;
	}
	return 0;
out_socks:
	mld_release_sock(&net->ipv6.mc_autojoin_sk);
	mld_release_sock(&net->ipv6.igmp_sk);
	return -ENOMEM;
}

void igmp6_net_exit(struct net_namespace *net)
{
	mld_release_sock(&net->ipv6.igmp_sk);
	mld_release_sock(&net->ipv6.mc_autojoin_sk);
	remove_proc_entry("mcfilter6", net->proc_dir);
	remove_proc_entry("igmp6", net->proc_dir);
}

static struct pernet_operations igmp6_net_ops = {
	.init = igmp6_net_init,
	.exit = igmp6_net_exit,
};

static struct notifier_block igmp6_netdev_notifier = {
	.notifier_call = ipv6_mc_netdev_event,
};

int mld_setup(void)
{
	int err = register_pernet_subsys(&igmp6_net_ops);
	if (err)
		return err;
	// The limit of one running work does not replace mc_lock, because calls in process context
	// change the same state.
	mld_wq = alloc_workqueue("mld", WQ_MEM_RECLAIM, 1);
	if (!mld_wq) {
		// Takes the namespaces down again, so a failed start leaves nothing registered.
		unregister_pernet_subsys(&igmp6_net_ops);
		return -ENOMEM;
	}
	return 0;
}

int mld_late_setup(void) { return register_netdevice_notifier(&igmp6_netdev_notifier); }

void igmp6_cleanup(void)
{
	unregister_pernet_subsys(&igmp6_net_ops);
	destroy_workqueue(mld_wq);
	// Clearing the pointer makes mld_queue fall back to the system queue and not hand out the
	// destroyed one.
	mld_wq = nullptr;
}

void igmp6_late_cleanup(void) { unregister_netdevice_notifier(&igmp6_netdev_notifier); }

// The family's start-up unwinds through these names.
void mld_cleanup(void) { igmp6_cleanup(); }
void mld_late_cleanup(void) { igmp6_late_cleanup(); }
