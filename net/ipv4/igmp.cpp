// IPv4 multicast: the groups joined on each device with their source
// filters, the memberships of sockets, and IGMP versions 1 to 3, which
// answers queriers and reports every change of the groups.
#include <net/mroute.h>
#include <zelvo/igmp.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/notifier.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/jiffies.h>
#include <zelvo/random.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/checksum.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/printk.h>
#include <zelvo/uaccess.h>
#include <zelvo/minmax.h>
#include <net/net_namespace.h>
#include <net/in_device.h>
#include <net/arp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/flow.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/protocol.h>
#include <uapi/socket_numbers.h>

#define IGMP_V1_ROUTER_PRESENT_TIMEOUT (400 * HZ)
// Used until a version 3 query carries an interval of its own; ip_mc_init_dev and ip_mc_up put
// this value back.
#define IGMP_QUERY_INTERVAL (125 * HZ)
#define IGMP_QUERY_RESPONSE_INTERVAL (10 * HZ)
#define IGMP_TC_PRIO_CONTROL 7

static struct net_namespace *in_dev_net(const struct in_device *in_dev) { return dev_net(in_dev->dev); }
static int igmp_qrv(const struct net_namespace *net) { return READ_ONCE(net->ipv4.inet.sysctl_igmp_qrv); }
static bool igmp_llm_reports(const struct net_namespace *net) { return READ_ONCE(net->ipv4.inet.sysctl_igmp_llm_reports); }
// A robustness of zero on the device means no value is held there, and the namespace's setting is
// used instead. The result is the number of times a change gets announced.
static u8 igmp_robustness(const struct in_device *in_dev)
{
	return in_dev->robustness ? in_dev->robustness : (u8)igmp_qrv(in_dev_net(in_dev));
}

static bool ipv4_is_local_multicast(__be32 a) { return (a & IGMP_LOCAL_GROUP_MASK) == IGMP_LOCAL_GROUP; }

// The report rule: never the all-hosts group, link-local groups only when asked for.
static bool igmp_reported(const struct net_namespace *net, __be32 group)
{
	if (group == IGMP_ALL_HOSTS)
		return false;
	return !ipv4_is_local_multicast(group) || igmp_llm_reports(net);
}

// The lowest version asked for wins, whether by the namespace-wide setting, the device's own
// setting or an old querier heard recently. With all = 2 and own = 1 the result is 1. A forced
// value of 3 is not tested, so it acts like 0: with a version 2 querier heard a minute ago the
// answer is still 2.
static int igmp_version(const struct in_device *in_dev)
{
	struct net_namespace *net = in_dev_net(in_dev);
	int all = ipv4_devconf_all_get(net, IN4CONF_FORCE_IGMP_VERSION);
	int own = IN_DEV_CONF_GET(in_dev, IN4CONF_FORCE_IGMP_VERSION);
	unsigned long now = jiffies;

	// A v1_seen_until of 0 means that no such querier was heard. It must be tested apart from the
	// time, because jiffies wraps and time_before against 0 could be true by chance.
	if (all == 1 || own == 1 || (in_dev->v1_seen_until && time_before(now, in_dev->v1_seen_until)))
		return 1;
	if (all == 2 || own == 2 || (in_dev->v2_seen_until && time_before(now, in_dev->v2_seen_until)))
		return 2;
	return 3;
}

// The longest wait between repeated unsolicited reports, in ticks. A setting of zero or less, or
// one that rounds to no ticks, becomes 1, so the callers always have a usable upper bound for
// their random delay.
static unsigned long igmp_unsolicited_interval(const struct in_device *in_dev)
{
	int ms = igmp_version(in_dev) == 3 ? IN_DEV_CONF_GET(in_dev, IN4CONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL)
					   : IN_DEV_CONF_GET(in_dev, IN4CONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL);
	long ticks = ms <= 0 ? 0 : (long)msecs_to_jiffies((unsigned int)ms);
	return ticks <= 0 ? 1 : (unsigned long)ticks;
}

static void ip_mc_list_put(struct ip_mc_list *im);

/* ---- Timers ---- */

// Group lock held.
static void igmp_group_timer_start(struct ip_mc_list *im, unsigned long max_delay)
{
	// The delay is random within [0, max_delay) so that the hosts of a network don't all answer at
	// once; two ticks are added on top. A max_delay of 1 leaves no randomness and fires about two
	// ticks from now.
	unsigned long tv = get_random_u32_below((u32)max_delay);

	im->timer_running = 1;
	// A pending timer owns one reference to the group, which igmp_group_timer_expired drops. If
	// mod_timer finds the timer already pending, that reference exists and the extra one is given
	// back. A count of zero means the group is being freed, so the timer must not be armed.
	if (refcount_inc_not_zero(&im->refcnt)) {
		if (mod_timer(&im->timer, jiffies + tv + 2))
			refcount_dec(&im->refcnt);
	}
}

// Ends both a pending answer and the unsolicited repeats. It also clears reporter, so a caller
// that needs to know whether this host reported last has to read that field first, as
// igmp_group_left does.
void igmp_group_timer_stop(struct ip_mc_list *im)
{
	spin_lock_bh(&im->lock);
	// Only a timer that was still pending gives up its reference here. If the handler has already
	// begun, timer_delete returns 0 and the handler drops the reference itself. refcount_dec can't
	// free the group, so another reference, normally the list's, must still be held.
	if (timer_delete(&im->timer))
		refcount_dec(&im->refcnt);
	im->timer_running = 0;
	im->reporter = 0;
	im->unsolicited_left = 0;
	spin_unlock_bh(&im->lock);
}

// A query asks for a report within max_delay: an earlier pending one stays.
static void igmp_group_timer_restart(struct ip_mc_list *im, unsigned long max_delay)
{
	spin_lock_bh(&im->lock);
	// The answer to a query takes the place of the remaining unsolicited repeats.
	im->unsolicited_left = 0;
	if (timer_delete(&im->timer)) {
		// The signed difference stays right when jiffies wraps. With max_delay 100, a timer due in
		// 50 ticks is put back with its old expiry and keeps its reference; one due in 300 ticks
		// is too late and is drawn anew below.
		if ((long)(im->timer.expires - jiffies) < (long)max_delay) {
			add_timer(&im->timer);
			im->timer_running = 1;
			spin_unlock_bh(&im->lock);
			return;
		}
		// The cancelled timer's reference goes first, since igmp_group_timer_start takes one of
		// its own.
		refcount_dec(&im->refcnt);
	}
	igmp_group_timer_start(im, max_delay);
	spin_unlock_bh(&im->lock);
}

// Schedules the single answer to a version 3 general query, which covers the groups of the whole
// device. A pending answer that is due no later than the new draw is kept, so repeated queries
// can't push the answer back.
static void igmp_gq_timer_start(struct in_device *in_dev)
{
	unsigned long tv = get_random_u32_below((u32)max_t(unsigned long, in_dev->query_max_delay, 1));
	unsigned long exp = jiffies + tv + 2;

	if (in_dev->gq_running && time_before_eq(in_dev->gq_timer.expires, exp) && timer_pending(&in_dev->gq_timer))
		return;
	in_dev->gq_running = 1;
	// mod_timer returns 0 when the timer was idle. Only then is a device reference taken, so
	// exactly one is held per pending timer; igmp_general_query_expired or whoever deletes the
	// timer releases it.
	if (!mod_timer(&in_dev->gq_timer, exp))
		in_dev_hold(in_dev);
}

// Arms the timer for state-change reports. A delay of 0 or 1 skips the random part and fires about
// two ticks later, which is how a fresh change goes out quickly; the repeats pass a longer
// interval. A device reference is held while the timer is pending.
static void igmp_change_timer_start(struct in_device *in_dev, unsigned long delay)
{
	unsigned long tv = delay > 1 ? get_random_u32_below((u32)delay) : 0;

	if (!mod_timer(&in_dev->change_timer, jiffies + tv + 2))
		in_dev_hold(in_dev);
}

// Starts, or starts over, the series of state-change reports. It does nothing while the device
// speaks version 1 or 2, where joins are announced by the group timers. It takes no group lock, so
// it may be called with one held.
void igmp_schedule_change_report(struct in_device *in_dev)
{
	if (igmp_version(in_dev) != 3)
		return;
	WRITE_ONCE(in_dev->change_count, igmp_robustness(in_dev));
	igmp_change_timer_start(in_dev, 1);
}

/* ---- Sending ---- */

// The 24-byte header of every IGMP message: Router Alert, TTL 1, control priority.
static void igmp_write_ip_header(struct sk_buff *skb, struct net_namespace *net, __be32 saddr, __be32 daddr)
{
	skb_reset_network_header(skb);
	auto *iph = (struct ipv4_header *)skb_put(skb, 24);
	iph->version = 4;
	// Six 32-bit words: 20 bytes of plain header and the 4-byte option written below.
	iph->ihl = 6;
	iph->tos = 0xc0;
	// The length stays zero here because the header is written before the body, and a version 3
	// report grows record by record afterwards.
	iph->tot_len = 0;
	iph->frag_off = htons(0x4000);
	iph->ttl = 1;
	iph->protocol = 2;
	iph->check = 0;
	iph->saddr = saddr;
	iph->daddr = daddr;
	iph->id = 0;
	// The don't-fragment bit is set above, so an ID of 0 will do. Only a buffer that may be
	// fragmented despite that bit needs a real one.
	if (skb->ignore_df)
		__ip_select_ident(net, iph, 1);
	u8 *opt = (u8 *)(iph + 1);
	opt[0] = 0x94;
	opt[1] = 4;
	opt[2] = 0;
	opt[3] = 0;
	skb->priority = IGMP_TC_PRIO_CONTROL;
	skb->protocol = htons(0x0800);
}

// Looks up a route that leaves through dev itself, whatever the routing table prefers for daddr.
// The callers read the chosen source address from fl4->saddr afterwards. The result may be an
// error pointer, and a good one carries a reference that the caller must release or hand to a
// buffer.
static struct ipv4_route *igmp_route(struct net_device *dev, __be32 daddr, struct flowi4 *fl4)
{
	memset(fl4, 0, sizeof(*fl4));
	fl4->daddr = daddr;
	fl4->flowi4_oif = dev->ifindex;
	fl4->flowi4_proto = 2;
	return ip_route_output_key(dev_net(dev), fl4);
}

static int igmpv3_send_report(struct in_device *in_dev, struct ip_mc_list *pmc);

// Sends one message at once. Versions 1 and 2 build a fixed 8-byte message here, while version 3
// goes to igmpv3_send_report, the one path where a null pmc stands for the whole device. The
// all-hosts group is not filtered out here once link-local reports are enabled, so callers check
// igmp_reported first.
int igmp_send_message(struct in_device *in_dev, struct ip_mc_list *pmc, int type)
{
	struct net_device *dev = in_dev->dev;
	struct net_namespace *net = dev_net(dev);
	__be32 group = pmc ? pmc->group : 0;
	struct flowi4 fl4;

	// This path takes the group's lock, so the caller must not hold it.
	if (type == IGMPV3_HOST_MEMBERSHIP_REPORT)
		return igmpv3_send_report(in_dev, pmc);
	if (ipv4_is_local_multicast(group) && !igmp_llm_reports(net))
		return 0;
	// A leave concerns the routers and goes to their group; a report goes to the reported group
	// itself, where other members can hear it and hold back their own.
	__be32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? IGMP_ALL_ROUTER : group;
	struct ipv4_route *rt = igmp_route(dev, dst, &fl4);
	if (IS_ERR(rt))
		return -1;
	// Rounds the link header's room down to 16 and adds 16, so it is always large enough: 14 bytes
	// give 0 + 16 = 16, and 18 bytes give 16 + 16 = 32.
	unsigned int hlen = ((dev->link_header_len + dev->extra_headroom) & ~15u) + 16;
	// The 32 bytes are the 24-byte IP header and the 8-byte message. The allocation must not
	// sleep, because the group timer's handler ends up here.
	struct sk_buff *skb = alloc_skb(32 + hlen + dev->extra_tailroom, GFP_ATOMIC);
	if (!skb) {
		dst_release(&rt->dst);
		return -1;
	}
	// The buffer now owns the route reference, so nothing below releases it separately.
	skb_dst_set(skb, &rt->dst);
	skb_reserve(skb, (int)hlen);
	igmp_write_ip_header(skb, net, fl4.saddr, dst);
	skb_set_transport_header(skb, 24);
	auto *ih = (struct igmphdr *)skb_put(skb, sizeof(struct igmphdr));
	ih->type = (u8)type;
	ih->code = 0;
	ih->csum = 0;
	ih->group = group;
	// The sum covers the checksum field too, so that field has to be zero before this line.
	ih->csum = csum_fold(__csum_partial(ih, sizeof(*ih), 0));
	return ip_local_out(net, nullptr, skb);
}

/* Version 3 reports. */

static unsigned int igmpv3_free_space(const struct sk_buff *skb)
{
	if (skb_shinfo(skb)->nr_frags)
		return 0;
	// Signed arithmetic, because the device's MTU may be lowered while a report is being built; a
	// negative result then counts as no room. With an MTU of 1500 and only the 24-byte IP header
	// and the 8-byte report header in the buffer, 1468 bytes are left.
	int room = skb->dev->mtu - skb->len;
	return room > 0 ? (unsigned int)room : 0;
}

// Starts an empty version 3 report: IP header and report header with no records yet. It returns
// null when there is no memory or no route, and the callers then go on without a packet.
static struct sk_buff *igmpv3_alloc_report(struct in_device *in_dev, unsigned int mtu)
{
	struct net_device *dev = in_dev->dev;
	struct net_namespace *net = dev_net(dev);
	unsigned int hlen = ((dev->link_header_len + dev->extra_headroom) & ~15u) + 16;
	unsigned int tlen = dev->extra_tailroom;
	unsigned int size = min_t(unsigned int, mtu, 65535);
	struct sk_buff *skb;
	struct flowi4 fl4;

	for (;;) {
		skb = alloc_skb(size + hlen + tlen, GFP_ATOMIC | __GFP_NOWARN);
		if (skb)
			break;
		size >>= 1;
		if (size < 256)
			return nullptr;
	}
	skb->priority = IGMP_TC_PRIO_CONTROL;
	struct ipv4_route *rt = igmp_route(dev, IGMPV3_ALL_MCR, &fl4);
	if (IS_ERR(rt)) {
		kfree_skb(skb);
		return nullptr;
	}
	skb_dst_set(skb, &rt->dst);
	skb->dev = dev;
	skb_reserve(skb, (int)hlen);
	// The source address chosen by the route is used only if it is confirmed on this device;
	// otherwise the report goes out with source 0.
	__be32 saddr = inet_confirm_addr(net, in_dev, 0, fl4.saddr, RT_SCOPE_HOST) == fl4.saddr ? fl4.saddr : 0;
	igmp_write_ip_header(skb, net, saddr, IGMPV3_ALL_MCR);
	skb_set_transport_header(skb, 24);
	auto *rep = (struct igmpv3_report *)skb_put(skb, sizeof(struct igmpv3_report));
	memset(rep, 0, sizeof(*rep));
	rep->type = IGMPV3_HOST_MEMBERSHIP_REPORT;
	return skb;
}

// Finishes and sends a report. The checksum can be computed only now, since it covers the records
// appended after the header. The buffer is given away, so callers must drop their pointers to it,
// including those to a record inside it.
static int igmpv3_send_packet(struct sk_buff *skb)
{
	struct ipv4_header *iph = ipv4_hdr(skb);
	u8 *ig = skb_transport_header(skb);
	unsigned int len = skb->tail - ig;
	auto *rep = (struct igmpv3_report *)ig;

	rep->csum = 0;
	rep->csum = csum_fold(__csum_partial(ig, (int)len, 0));
	(void)iph;
	return ip_local_out(dev_net(skb_dst(skb)->dev), nullptr, skb);
}

static int igmpv3_source_count(struct ip_mc_list *pmc, int type, int gdeleted, int sdeleted);

// Appends an empty group record, allocating a new packet when skb is null. The source count stays
// 0 until the caller writes it through *ppgr, which must happen before the packet is sent. On
// failure null is returned and *ppgr is left as it was.
static struct sk_buff *igmpv3_add_record_head(struct sk_buff *skb, struct ip_mc_list *pmc, int type,
					      struct igmpv3_grec **ppgr, unsigned int mtu)
{
	if (!skb) {
		skb = igmpv3_alloc_report(pmc->dev_in, mtu);
		if (!skb)
			return nullptr;
	}
	auto *pgr = (struct igmpv3_grec *)skb_put(skb, sizeof(struct igmpv3_grec));
	pgr->grec_type = (u8)type;
	pgr->grec_auxwords = 0;
	pgr->grec_nsrcs = 0;
	pgr->grec_mca = pmc->group;
	auto *rep = (struct igmpv3_report *)skb_transport_header(skb);
	rep->ngrec = htons((u16)(ntohs(rep->ngrec) + 1));
	*ppgr = pgr;
	return skb;
}

// Decides whether a source belongs in a record of the given type. gdeleted says that the group
// comes from the device's list of pending leaves, sdeleted that the source comes from the group's
// pending_sources. The counting and the writing of sources both use this test, so that the space
// reserved matches what is written.
static bool igmpv3_src_selected(struct ip_mc_list *pmc, struct ip_mc_source_rec *psf, int type, int gdeleted,
				int sdeleted)
{
	switch (type) {
	case IGMPV3_MODE_IS_INCLUDE:
	case IGMPV3_MODE_IS_EXCLUDE:
		if (gdeleted || sdeleted)
			return false;
		// After a query for particular sources only the marked ones are answered; without such a
		// query every source is considered.
		if (!(pmc->group_source_query && !psf->query_marked)) {
			if (pmc->filter_mode == MCAST_INCLUDE)
				return true;
			if (psf->count[MCAST_INCLUDE])
				return type == IGMPV3_MODE_IS_INCLUDE;
			// An exclude list may name only sources that every excluding member blocks. With two
			// excluding members, a source blocked by one of them is still wanted by the other and
			// is left out; blocked by both, it is listed.
			return pmc->mode_count[MCAST_EXCLUDE] == psf->count[MCAST_EXCLUDE];
		}
		return false;
	case IGMPV3_CHANGE_TO_INCLUDE:
		// A group being left selects no sources here, which produces an empty change-to-include
		// record: the version 3 form of leaving.
		if (gdeleted || sdeleted)
			return false;
		return psf->count[MCAST_INCLUDE] != 0;
	case IGMPV3_CHANGE_TO_EXCLUDE:
		if (gdeleted || sdeleted)
			return false;
		if (pmc->mode_count[MCAST_EXCLUDE] == 0 || psf->count[MCAST_INCLUDE])
			return false;
		return pmc->mode_count[MCAST_EXCLUDE] == psf->count[MCAST_EXCLUDE];
	case IGMPV3_ALLOW_NEW_SOURCES:
		if (gdeleted || !psf->change_left)
			return false;
		// True in two cases: a live source of an include group, and a source taken off the list of
		// an exclude group, which is thereby allowed again.
		return (pmc->filter_mode == MCAST_INCLUDE) ^ (sdeleted != 0);
	case IGMPV3_BLOCK_OLD_SOURCES:
		// The mirror of the case above. A left include group blocks all its sources, a live one
		// blocks those it has removed, and an exclude group blocks the sources newly put on its
		// list.
		if (pmc->filter_mode == MCAST_INCLUDE)
			return gdeleted || (psf->change_left && sdeleted);
		return psf->change_left && !gdeleted && !sdeleted;
	}
	return false;
}

static int igmpv3_source_count(struct ip_mc_list *pmc, int type, int gdeleted, int sdeleted)
{
	int n = 0;
	for (struct ip_mc_source_rec *psf = pmc->sources; psf; psf = psf->next)
		if (igmpv3_src_selected(pmc, psf, type, gdeleted, sdeleted))
			n++;
	return n;
}

// A null buffer counts as having no room, so the space checks below lead straight to a new packet.
#define AVAILABLE(skb) ((skb) ? igmpv3_free_space(skb) : 0)

// Appends pmc's record of the given type and returns the packet to continue with. That may be
// another buffer than the one passed in, as full packets are sent on the way, so callers must
// always take over the result; null means nothing is under construction. The lock guarding pmc's
// source lists must be held, since entries may be unlinked and freed here.
static struct sk_buff *igmpv3_add_record(struct sk_buff *skb, struct ip_mc_list *pmc, int type, int gdeleted,
					 int sdeleted)
{
	struct in_device *in_dev = pmc->dev_in;
	struct net_namespace *net = in_dev_net(in_dev);
	struct net_device *dev = in_dev->dev;
	struct igmpv3_grec *pgr = nullptr;
	unsigned int mtu = dev->mtu;
	int scount = 0, stotal = 0;
	bool first = true;

	if (!igmp_reported(net, pmc->group))
		return skb;
	// 68 bytes is the smallest MTU that IPv4 allows.
	if (mtu < 68)
		return skb;
	struct ip_mc_source_rec **psf_list = sdeleted ? &pmc->pending_sources : &pmc->sources;
	bool isquery = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
	// An exclude record states the complete list, so a second one would replace the first instead
	// of adding to it. Such a record is therefore cut at the end of a packet, and a source that is
	// cut off merely stays unblocked. The other types may continue in the next packet.
	bool truncate = type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;

	if (!*psf_list)
		goto empty_source;

	// A truncating record that cannot fit starts a packet of its own.
	if (truncate && skb && ntohs(((struct igmpv3_report *)skb_transport_header(skb))->ngrec) &&
	    AVAILABLE(skb) < sizeof(struct igmpv3_grec) + 4u * (unsigned int)igmpv3_source_count(pmc, type, gdeleted,
												sdeleted)) {
		igmpv3_send_packet(skb);
		skb = igmpv3_alloc_report(in_dev, mtu);
	}

	{
		struct ip_mc_source_rec *psf_prev = nullptr, *psf_next;
		for (struct ip_mc_source_rec *psf = *psf_list; psf; psf = psf_next) {
			psf_next = psf->next;
			if (!igmpv3_src_selected(pmc, psf, type, gdeleted, sdeleted)) {
				// psf_prev follows the last entry that stays in the list, which is needed to
				// unlink the current one further down.
				psf_prev = psf;
				continue;
			}
			// Sources still being announced for a group still changing are left to the group's record.
			if ((type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES) && psf->change_left &&
			    ((gdeleted && pmc->filter_mode == MCAST_EXCLUDE) || (!gdeleted && pmc->change_left)))
				goto decrease_sf_crcount;

			if (isquery)
				psf->query_marked = 0;

			// Each source needs 4 bytes, and the first one in a packet also needs the record's
			// header.
			if (AVAILABLE(skb) < 4u + (first ? sizeof(struct igmpv3_grec) : 0)) {
				if (truncate && !first)
					break; // the rest is cut
				// The record's count has to be written before its packet is sent, because pgr
				// points into that buffer. Setting first afterwards makes the next step fetch a
				// new pgr before it is used again.
				if (pgr)
					pgr->grec_nsrcs = htons((u16)scount);
				if (skb)
					igmpv3_send_packet(skb);
				skb = igmpv3_alloc_report(in_dev, mtu);
				first = true;
				scount = 0;
			}
			if (first) {
				skb = igmpv3_add_record_head(skb, pmc, type, &pgr, mtu);
				if (!skb)
					return nullptr;
				first = false;
			}
			{
				auto *psrc = (__be32 *)skb_put(skb, 4);
				*psrc = psf->addr;
				// scount counts the sources of the current packet's record and starts over with
				// each packet; stotal counts them over the whole call and shows whether anything
				// was written at all.
				scount++;
				stotal++;
			}
		decrease_sf_crcount:
			// One announcement is used up, also for a source that was skipped above because the
			// group's own record speaks for it. Entries of a left group or of pending_sources
			// exist only to be announced, so they are freed at zero; a live source stays.
			if ((type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES) && psf->change_left) {
				psf->change_left--;
				if ((sdeleted || gdeleted) && psf->change_left == 0) {
					if (psf_prev)
						psf_prev->next = psf->next;
					else
						*psf_list = psf->next;
					kfree(psf);
					// Skips the update of psf_prev, which must not point at the entry just freed.
					continue;
				}
			}
			psf_prev = psf;
		}
	}

empty_source:
	// No sources were written. An allow or block record without sources would say nothing and is
	// left out, but an empty mode record has a meaning: an empty exclude list asks for all
	// sources, an empty include list for none.
	if (!stotal) {
		if (type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES)
			return skb;
		// For a mode change, change_left must still be above zero here, so the callers decrement
		// it only after this call.
		if (pmc->change_left || isquery) {
			if (skb && AVAILABLE(skb) < sizeof(struct igmpv3_grec)) {
				igmpv3_send_packet(skb);
				skb = nullptr;
			}
			skb = igmpv3_add_record_head(skb, pmc, type, &pgr, mtu);
		}
	}
	// Closes the last record. pgr is null when no record was started.
	if (pgr)
		pgr->grec_nsrcs = htons((u16)scount);
	if (isquery)
		pmc->group_source_query = 0;
	return skb;
}

// Reports the current state: of one group, or of every reportable group of the device when pmc is
// null, packed into as few packets as the records allow. Returns 0 when there is nothing to send.
// It takes each group's lock itself.
static int igmpv3_send_report(struct in_device *in_dev, struct ip_mc_list *pmc)
{
	struct net_namespace *net = in_dev_net(in_dev);
	struct sk_buff *skb = nullptr;
	int type;

	if (!pmc) {
		rcu_read_lock();
		for (pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next)) {
			if (!igmp_reported(net, pmc->group))
				continue;
			spin_lock_bh(&pmc->lock);
			type = pmc->mode_count[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
			skb = igmpv3_add_record(skb, pmc, type, 0, 0);
			spin_unlock_bh(&pmc->lock);
		}
		rcu_read_unlock();
	} else {
		spin_lock_bh(&pmc->lock);
		type = pmc->mode_count[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
		skb = igmpv3_add_record(skb, pmc, type, 0, 0);
		spin_unlock_bh(&pmc->lock);
	}
	if (!skb)
		return 0;
	return igmpv3_send_packet(skb);
}

// Frees sources whose announcements are all sent.
static void igmpv3_clear_zeros(struct ip_mc_source_rec **ppsf)
{
	struct ip_mc_source_rec *prev = nullptr, *next;

	for (struct ip_mc_source_rec *psf = *ppsf; psf; psf = next) {
		next = psf->next;
		if (psf->change_left == 0) {
			if (prev)
				prev->next = next;
			else
				*ppsf = next;
			kfree(psf);
		} else {
			prev = psf;
		}
	}
}

static void ip_mc_source_list_free(struct ip_mc_source_rec *psf)
{
	while (psf) {
		struct ip_mc_source_rec *next = psf->next;
		kfree(psf);
		psf = next;
	}
}

// A pending record owns a device reference and both its source lists. Plain kfree is enough,
// because the pending list is walked under mc_pending_lock and not by RCU readers.
static void igmp_pending_record_free(struct ip_mc_list *pmc)
{
	in_dev_put(pmc->dev_in);
	ip_mc_source_list_free(pmc->sources);
	ip_mc_source_list_free(pmc->pending_sources);
	kfree(pmc);
}

// The state-change report: pending leaves first, then every live group.
static void igmpv3_send_change_report(struct in_device *in_dev)
{
	struct sk_buff *skb = nullptr;
	int type, dtype;

	spin_lock_bh(&in_dev->mc_pending_lock);
	struct ip_mc_list *pmc_prev = nullptr, *pmc_next;
	for (struct ip_mc_list *pmc = in_dev->mc_pending; pmc; pmc = pmc_next) {
		pmc_next = pmc->next;
		// A left include group is announced by blocking its sources, a left exclude group by an
		// empty change to include. Example with robustness 2 and one source: the first report
		// takes the source and the group from 2 to 1, the second takes both to 0, the source is
		// freed while its record is written, and the emptied entry is released below.
		if (pmc->filter_mode == MCAST_INCLUDE) {
			skb = igmpv3_add_record(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, 1, 0);
			skb = igmpv3_add_record(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, 1, 1);
		}
		if (pmc->change_left) {
			if (pmc->filter_mode == MCAST_EXCLUDE)
				skb = igmpv3_add_record(skb, pmc, IGMPV3_CHANGE_TO_INCLUDE, 1, 0);
			pmc->change_left--;
			if (pmc->change_left == 0) {
				// Once the group itself is announced, the sources without announcements left have
				// no further use. The entry can go only when both lists are empty.
				igmpv3_clear_zeros(&pmc->pending_sources);
				igmpv3_clear_zeros(&pmc->sources);
			}
		}
		if (pmc->change_left == 0 && !pmc->pending_sources && !pmc->sources) {
			if (pmc_prev)
				pmc_prev->next = pmc_next;
			else
				in_dev->mc_pending = pmc_next;
			igmp_pending_record_free(pmc);
		} else {
			pmc_prev = pmc;
		}
	}
	spin_unlock_bh(&in_dev->mc_pending_lock);

	rcu_read_lock();
	for (struct ip_mc_list *pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next)) {
		spin_lock_bh(&pmc->lock);
		// In exclude mode the live sources are the blocked ones and the removed ones are allowed
		// again; in include mode it is the other way round.
		if (pmc->mode_count[MCAST_EXCLUDE]) {
			type = IGMPV3_BLOCK_OLD_SOURCES;
			dtype = IGMPV3_ALLOW_NEW_SOURCES;
		} else {
			type = IGMPV3_ALLOW_NEW_SOURCES;
			dtype = IGMPV3_BLOCK_OLD_SOURCES;
		}
		// The source records come before the mode record. While change_left is nonzero they write
		// nothing in this state but still use up the sources' counts; decrementing change_left
		// earlier would let them repeat what the mode record already says.
		skb = igmpv3_add_record(skb, pmc, type, 0, 0);
		skb = igmpv3_add_record(skb, pmc, dtype, 0, 1);
		if (pmc->change_left) {
			type = pmc->filter_mode == MCAST_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE;
			skb = igmpv3_add_record(skb, pmc, type, 0, 0);
			pmc->change_left--;
		}
		spin_unlock_bh(&pmc->lock);
	}
	rcu_read_unlock();
	// With no record written there is no packet, so a timer run without pending changes sends
	// nothing.
	if (skb)
		igmpv3_send_packet(skb);
}

static void igmp_general_query_expired(struct timer_list *t)
{
	struct in_device *in_dev = from_timer(in_dev, t, gq_timer);

	// Cleared before sending, so that a query arriving meanwhile can schedule another answer.
	in_dev->gq_running = 0;
	igmpv3_send_report(in_dev, nullptr);
	in_dev_put(in_dev);
}

// Sends one state-change report and arms the timer again while change_count lasts. A count of 2
// gives three runs: after the first it becomes 1, after the second 0, and the third finds 0 and
// stops. Groups and sources with a change_left of 2 are used up by the second run, so for them the
// last one adds nothing.
static void igmp_change_timer_expired(struct timer_list *t)
{
	struct in_device *in_dev = from_timer(in_dev, t, change_timer);

	igmpv3_send_change_report(in_dev);
	for (;;) {
		u32 count = READ_ONCE(in_dev->change_count);
		if (!count)
			break;
		// The count may be reset meanwhile, to zero by an old querier or to a full series by a new
		// change. The exchange succeeds only if the value is still the one read; otherwise the
		// loop looks again, so a stale decrement can't overwrite the reset.
		if (__atomic_compare_exchange_n(&in_dev->change_count, &count, count - 1, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST)) {
			igmp_change_timer_start(in_dev, igmp_unsolicited_interval(in_dev));
			break;
		}
	}
	// Drops the reference of the run that just ended. A timer armed above has already taken its
	// own.
	in_dev_put(in_dev);
}

static void igmp_group_timer_expired(struct timer_list *t)
{
	struct ip_mc_list *im = from_timer(im, t, timer);
	struct in_device *in_dev = im->dev_in;

	spin_lock(&im->lock);
	im->timer_running = 0;
	// Counts down the unsolicited reports, the current one included: a value of 2 drops to 1 and
	// arms the timer again, the next run drops it to 0 and does not, which makes two reports. A
	// value of 0 means that this run answers a query.
	if (im->unsolicited_left && --im->unsolicited_left)
		igmp_group_timer_start(im, igmp_unsolicited_interval(in_dev));
	// Remembers that this host was the last to report the group, so that leaving it under version
	// 2 sends a leave message.
	im->reporter = 1;
	// The lock must be released before sending, since a version 3 report takes it again.
	spin_unlock(&im->lock);

	switch (igmp_version(in_dev)) {
	case 1:
		igmp_send_message(in_dev, im, IGMP_HOST_MEMBERSHIP_REPORT);
		break;
	case 2:
		igmp_send_message(in_dev, im, IGMPV2_HOST_MEMBERSHIP_REPORT);
		break;
	default:
		igmp_send_message(in_dev, im, IGMPV3_HOST_MEMBERSHIP_REPORT);
		break;
	}
	// The reference that the pending timer held. This may be the last one if the group was left
	// meanwhile.
	ip_mc_list_put(im);
}

/* ---- Pending leaves of version 3 ---- */

static void igmpv3_add_pending_record(struct in_device *in_dev, struct ip_mc_list *im, gfp_t gfp)
{
	struct ip_mc_list *pmc = (struct ip_mc_list *)kzalloc(sizeof(struct ip_mc_list), gfp);
	if (!pmc)
		return;
	spin_lock_init(&pmc->lock);
	spin_lock_bh(&im->lock);
	pmc->dev_in = im->dev_in;
	in_dev_hold(in_dev);
	pmc->group = im->group;
	pmc->change_left = igmp_robustness(in_dev);
	pmc->filter_mode = im->filter_mode;
	// For an include group the source lists move into the record, because they are what gets
	// blocked, and the group keeps none of them. An exclude group is announced by an empty list,
	// so its sources stay where they are.
	if (pmc->filter_mode == MCAST_INCLUDE) {
		pmc->pending_sources = im->pending_sources;
		im->pending_sources = nullptr;
		pmc->sources = im->sources;
		im->sources = nullptr;
		for (struct ip_mc_source_rec *psf = pmc->sources; psf; psf = psf->next)
			psf->change_left = pmc->change_left;
	}
	spin_unlock_bh(&im->lock);

	spin_lock_bh(&in_dev->mc_pending_lock);
	pmc->next = in_dev->mc_pending;
	in_dev->mc_pending = pmc;
	spin_unlock_bh(&in_dev->mc_pending_lock);
}

// Withdraws a queued leave when the group is joined or brought up again, as its reports would
// contradict the membership. It is called before igmp_group_joined for that reason.
void igmpv3_take_pending_record(struct in_device *in_dev, struct ip_mc_list *im)
{
	struct ip_mc_list *pmc, *pmc_prev = nullptr;

	spin_lock_bh(&im->lock);
	// The pending lock nests inside the group's lock. Code that needs both has to keep this order.
	spin_lock_bh(&in_dev->mc_pending_lock);
	for (pmc = in_dev->mc_pending; pmc; pmc = pmc->next) {
		if (pmc->group == im->group)
			break;
		pmc_prev = pmc;
	}
	if (pmc) {
		if (pmc_prev)
			pmc_prev->next = pmc->next;
		else
			in_dev->mc_pending = pmc->next;
	}
	spin_unlock_bh(&in_dev->mc_pending_lock);
	if (pmc) {
		u8 left = igmp_robustness(in_dev);
		im->change_left = left;
		// Fetches back the lists that igmpv3_add_pending_record moved out, which is how a group's
		// include filter survives a device going down and up. The swap leaves the group's former
		// lists in the record, where they are freed with it.
		if (im->filter_mode == MCAST_INCLUDE) {
			struct ip_mc_source_rec *t = im->sources;
			im->sources = pmc->sources;
			pmc->sources = t;
			t = im->pending_sources;
			im->pending_sources = pmc->pending_sources;
			pmc->pending_sources = t;
			for (struct ip_mc_source_rec *psf = im->sources; psf; psf = psf->next)
				psf->change_left = left;
		}
		igmp_pending_record_free(pmc);
	}
	spin_unlock_bh(&im->lock);
}

// Forgets all unsent leaves and removed sources, for when an older querier is heard or the device
// goes away. The list is detached under the lock and freed outside it. The live groups keep their
// sources and lose only pending_sources.
void igmpv3_drop_pending_records(struct in_device *in_dev)
{
	spin_lock_bh(&in_dev->mc_pending_lock);
	struct ip_mc_list *pmc = in_dev->mc_pending;
	in_dev->mc_pending = nullptr;
	spin_unlock_bh(&in_dev->mc_pending_lock);
	while (pmc) {
		struct ip_mc_list *next = pmc->next;
		igmp_pending_record_free(pmc);
		pmc = next;
	}
	rcu_read_lock();
	for (pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next)) {
		spin_lock_bh(&pmc->lock);
		ip_mc_source_list_free(pmc->pending_sources);
		pmc->pending_sources = nullptr;
		spin_unlock_bh(&pmc->lock);
	}
	rcu_read_unlock();
}

/* ---- The protocol's reactions to group changes ---- */

static void ip_mc_filter_add(struct in_device *in_dev, __be32 addr)
{
	u8 buf[32];
	// The address is added only if the group maps to a hardware address; ip_mc_filter_del applies
	// the same test, so additions and removals balance.
	if (arp_mc_map(addr, buf, in_dev->dev, 0) == 0)
		dev_mc_add(in_dev->dev, buf);
}

static void ip_mc_filter_del(struct in_device *in_dev, __be32 addr)
{
	u8 buf[32];
	if (arp_mc_map(addr, buf, in_dev->dev, 0) == 0)
		dev_mc_del(in_dev->dev, buf);
}

// Makes the device receive the group and starts its announcement. ip_mc_up and ip_mc_remap call it
// again for groups already present, so filter_loaded guards against adding the hardware address
// twice.
static void igmp_group_joined(struct ip_mc_list *im)
{
	struct in_device *in_dev = im->dev_in;
	struct net_namespace *net = in_dev_net(in_dev);

	if (!im->filter_loaded) {
		im->filter_loaded = 1;
		ip_mc_filter_add(in_dev, im->group);
	}
	if (!igmp_reported(net, im->group) || in_dev->dead)
		return;
	im->unsolicited_left = (u8)igmp_qrv(net);
	if (igmp_version(in_dev) != 3) {
		spin_lock_bh(&im->lock);
		// A bound of 1 sends the first report almost at once; the handler spaces the repeats by
		// itself.
		igmp_group_timer_start(im, 1);
		spin_unlock_bh(&im->lock);
		return;
	}
	// An exclude group is announced by a mode change. An include group without sources asks for
	// nothing, and its sources are announced when they are added.
	if (im->filter_mode == MCAST_EXCLUDE)
		im->change_left = igmp_robustness(in_dev);
	igmp_schedule_change_report(in_dev);
}

// The counterpart of igmp_group_joined: takes the group out of the device's filter and announces
// the leave. It doesn't touch the user count or the list, so ip_mc_down can use it for groups that
// are meant to come back.
static void igmp_group_left(struct ip_mc_list *im, gfp_t gfp)
{
	struct in_device *in_dev = im->dev_in;
	struct net_namespace *net = in_dev_net(in_dev);

	if (im->filter_loaded) {
		im->filter_loaded = 0;
		ip_mc_filter_del(in_dev, im->group);
	}
	if (!igmp_reported(net, im->group))
		return;
	// Read before the timer is stopped, because igmp_group_timer_stop clears it.
	bool reporter = im->reporter;
	igmp_group_timer_stop(im);
	if (in_dev->dead)
		return;
	switch (igmp_version(in_dev)) {
	case 1:
		// Version 1 has no leave message.
		return;
	case 2:
		// Under version 2 only the host that reported last sends a leave; another member has
		// reported since if the flag is clear.
		if (reporter)
			igmp_send_message(in_dev, im, IGMP_HOST_LEAVE_MESSAGE);
		return;
	default:
		igmpv3_add_pending_record(in_dev, im, gfp);
		igmp_schedule_change_report(in_dev);
	}
}

/* ---- Groups on a device ---- */

static void ip_mc_list_reclaim(struct callback_head *head)
{
	kfree(container_of(head, struct ip_mc_list, rcu));
}

// The device reference goes at once, but the memory waits for a grace period, since RCU readers
// may still be standing on this entry and follow its next or hash_next.
static void ip_mc_list_put(struct ip_mc_list *im)
{
	if (refcount_dec_and_test(&im->refcnt)) {
		in_dev_put(im->dev_in);
		call_rcu(&im->rcu, ip_mc_list_reclaim);
	}
}

static void ip_mc_cache_flush(struct in_device *in_dev)
{
	if (!in_dev->dead)
		rt_cache_flush(in_dev_net(in_dev));
}

// Finds a group through the hash table if there is one, otherwise by walking the list. The caller
// must hold RTNL or be in an RCU read section, and the result is only good for as long as that
// lasts.
static struct ip_mc_list *ip_mc_find(struct in_device *in_dev, __be32 group)
{
	struct ip_mc_list **hash = rcu_dereference_protected(in_dev->mc_hash, 1);
	struct ip_mc_list *im;

	if (hash) {
		for (im = rcu_dereference(hash[ip_mc_hash(group)]); im; im = rcu_dereference(im->hash_next))
			if (im->group == group)
				return im;
		return nullptr;
	}
	for (im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next))
		if (im->group == group)
			return im;
	return nullptr;
}

static void ip_mc_hash_add(struct in_device *in_dev, struct ip_mc_list *im)
{
	struct ip_mc_list **hash = in_dev->mc_hash;

	if (hash) {
		u32 b = ip_mc_hash(im->group);
		// The link is set before the entry is published, so a reader that finds it can always walk
		// on.
		im->hash_next = hash[b];
		rcu_assign_pointer(hash[b], im);
		return;
	}
	// The table is built when the fourth group arrives. The caller has already counted and listed
	// the new group, so the loop below takes it in with the others. Without memory the list search
	// goes on working, and the next join tries again.
	if (in_dev->mc_count < 4)
		return;
	hash = (struct ip_mc_list **)kzalloc(sizeof(struct ip_mc_list *) * IP_MC_HASH_SIZE, GFP_KERNEL);
	if (!hash)
		return;
	for (struct ip_mc_list *i = in_dev->mc_list; i; i = i->next) {
		u32 b = ip_mc_hash(i->group);
		i->hash_next = hash[b];
		hash[b] = i;
	}
	rcu_assign_pointer(in_dev->mc_hash, hash);
}

static void ip_mc_hash_remove(struct in_device *in_dev, struct ip_mc_list *im)
{
	struct ip_mc_list **hash = in_dev->mc_hash;
	if (!hash)
		return;
	struct ip_mc_list **mcp = &hash[ip_mc_hash(im->group)];
	// There is no end test: once a table exists, every listed group must be in it. The removed
	// entry keeps its hash_next for readers still standing on it.
	while (*mcp != im)
		mcp = &(*mcp)->hash_next;
	*mcp = im->hash_next;
}


// Frees the lists and puts the filter back to one excluding member. It follows igmp_group_left,
// which may already have moved the lists into a pending record, so only what is left is freed
// here.
static void ip_mc_clear_sources(struct ip_mc_list *pmc)
{
	spin_lock_bh(&pmc->lock);
	ip_mc_source_list_free(pmc->pending_sources);
	pmc->pending_sources = nullptr;
	ip_mc_source_list_free(pmc->sources);
	pmc->sources = nullptr;
	pmc->filter_mode = MCAST_EXCLUDE;
	pmc->mode_count[MCAST_INCLUDE] = 0;
	pmc->mode_count[MCAST_EXCLUDE] = 1;
	spin_unlock_bh(&pmc->lock);
}

// Adds one user of the group in the given mode, creating the group on first use. users counts the
// joins, while refcnt counts the holders of the memory, which are the list and a pending timer.
// RTNL must be held.
static void ip_mc_inc_group_mode(struct in_device *in_dev, __be32 addr, int mode, gfp_t gfp)
{
	struct ip_mc_list *im;

	ASSERT_RTNL();
	for (im = in_dev->mc_list; im; im = im->next) {
		if (im->group == addr) {
			im->users++;
			// No sources and delta 0: this only raises the count of members in this mode, and
			// reports a change if the group's mode flips by it.
			ip_mc_add_sources(in_dev, &addr, mode, 0, nullptr, 0);
			return;
		}
	}
	im = (struct ip_mc_list *)kzalloc(sizeof(*im), gfp);
	if (!im)
		return;
	im->users = 1;
	im->dev_in = in_dev;
	in_dev_hold(in_dev);
	im->group = addr;
	im->filter_mode = mode;
	im->mode_count[mode] = 1;
	// This first reference belongs to the device's list and is dropped when the group is taken off
	// it.
	refcount_set(&im->refcnt, 1);
	spin_lock_init(&im->lock);
	timer_setup(&im->timer, igmp_group_timer_expired, 0);
	im->next = in_dev->mc_list;
	in_dev->mc_count++;
	rcu_assign_pointer(in_dev->mc_list, im);
	ip_mc_hash_add(in_dev, im);
	// The order matters: the group is listed first, then a queued leave is withdrawn, and only
	// then is the join announced.
	igmpv3_take_pending_record(in_dev, im);
	igmp_group_joined(im);
	ip_mc_cache_flush(in_dev);
}

void __ip_mc_inc_group(struct in_device *in_dev, __be32 addr, gfp_t gfp)
{
	ip_mc_inc_group_mode(in_dev, addr, MCAST_EXCLUDE, gfp);
}

void ip_mc_inc_group(struct in_device *in_dev, __be32 addr) { __ip_mc_inc_group(in_dev, addr, GFP_KERNEL); }

// Gives up one user and removes the group with the last one; an unknown group is ignored. The mode
// counts are not changed here, so sockets return theirs through ip_mc_leave_sources beforehand.
void __ip_mc_dec_group(struct in_device *in_dev, __be32 addr, gfp_t gfp)
{
	struct ip_mc_list *i, **ip;

	ASSERT_RTNL();
	for (ip = &in_dev->mc_list; (i = *ip) != nullptr; ip = &i->next) {
		if (i->group != addr)
			continue;
		if (--i->users == 0) {
			ip_mc_hash_remove(in_dev, i);
			*ip = i->next;
			in_dev->mc_count--;
			igmp_group_left(i, gfp);
			ip_mc_clear_sources(i);
			ip_mc_cache_flush(in_dev);
			ip_mc_list_put(i);
		}
		return;
	}
}

/* Device filter state. */

static struct ip_mc_source_rec *ip_mc_find_source(struct ip_mc_list *pmc, __be32 addr,
						  struct ip_mc_source_rec **prev = nullptr)
{
	struct ip_mc_source_rec *p = nullptr;
	for (struct ip_mc_source_rec *psf = pmc->sources; psf; psf = psf->next) {
		if (psf->addr == addr) {
			if (prev)
				*prev = p;
			return psf;
		}
		p = psf;
	}
	return nullptr;
}

// Tells whether the source belongs on the list that the group reports, which in exclude mode is
// the list of blocked sources. With two excluding members a source blocked by both gives true, one
// blocked by a single member gives false. In include mode one interested member is enough.
static bool ip_mc_source_received(const struct ip_mc_list *pmc, const struct ip_mc_source_rec *psf)
{
	if (pmc->mode_count[MCAST_EXCLUDE])
		return psf->count[MCAST_EXCLUDE] == pmc->mode_count[MCAST_EXCLUDE] && !psf->count[MCAST_INCLUDE];
	return psf->count[MCAST_INCLUDE] != 0;
}

// Compares each source with the was_in noted by ip_mc_record_was_in, queues an announcement for
// each difference and returns how many there were. Example: two members exclude a source and one
// stops doing so. Its count falls to 1 of 2, it leaves the reported list, and a copy in
// pending_sources gets it announced as allowed.
static int ip_mc_sf_update_state(struct ip_mc_list *pmc)
{
	u8 robustness = pmc->dev_in->robustness;
	int rv = 0;

	for (struct ip_mc_source_rec *psf = pmc->sources; psf; psf = psf->next) {
		bool now_in = ip_mc_source_received(pmc, psf);
		if (now_in && !psf->was_in) {
			struct ip_mc_source_rec *prev = nullptr, *dpsf;
			for (dpsf = pmc->pending_sources; dpsf; dpsf = dpsf->next) {
				if (dpsf->addr == psf->addr)
					break;
				prev = dpsf;
			}
			// The source is back on the list, so its unsent removal is out of date and is dropped.
			if (dpsf) {
				if (prev)
					prev->next = dpsf->next;
				else
					pmc->pending_sources = dpsf->next;
				kfree(dpsf);
			}
			psf->change_left = robustness;
			rv++;
		} else if (!now_in && psf->was_in) {
			// The live entry may still have members and stays, so a separate copy carries the
			// announcement of the removal. If no copy can be allocated, this removal is not
			// announced.
			psf->change_left = 0;
			struct ip_mc_source_rec *dpsf;
			for (dpsf = pmc->pending_sources; dpsf; dpsf = dpsf->next)
				if (dpsf->addr == psf->addr)
					break;
			if (!dpsf) {
				dpsf = (struct ip_mc_source_rec *)kmalloc(sizeof(*dpsf), GFP_ATOMIC);
				if (!dpsf)
					continue;
				*dpsf = *psf;
				// Must follow the structure copy, which also copied the live list's link.
				dpsf->next = pmc->pending_sources;
				pmc->pending_sources = dpsf;
			}
			dpsf->change_left = robustness;
			rv++;
		}
	}
	return rv;
}

// Has to run before any count is changed, under the same lock hold as the change and
// ip_mc_sf_update_state.
static void ip_mc_record_was_in(struct ip_mc_list *pmc)
{
	for (struct ip_mc_source_rec *psf = pmc->sources; psf; psf = psf->next)
		psf->was_in = ip_mc_source_received(pmc, psf);
}

static void ip_mc_mode_changed(struct in_device *in_dev, struct ip_mc_list *pmc)
{
	u8 left = igmp_robustness(in_dev);
	pmc->change_left = left;
	WRITE_ONCE(in_dev->change_count, left);
	// The mode record carries the whole source list, so separate announcements of single sources
	// are not needed.
	for (struct ip_mc_source_rec *psf = pmc->sources; psf; psf = psf->next)
		psf->change_left = 0;
	igmp_schedule_change_report(in_dev);
}

// One reference less on a source; 1 when it went and was being received (a change to report).
static int ip_mc_del_one_source(struct ip_mc_list *pmc, int sfmode, __be32 addr)
{
	struct ip_mc_source_rec *prev = nullptr;
	struct ip_mc_source_rec *psf = ip_mc_find_source(pmc, addr, &prev);
	int rv = 0;

	// A source that exists but has no reference in this mode is treated like an unknown one, so
	// one mode can't use up the other's count.
	if (!psf || psf->count[sfmode] == 0)
		return -ESRCH;
	psf->count[sfmode]--;
	if (psf->count[sfmode] == 0)
		ip_mc_cache_flush(pmc->dev_in);
	if (!psf->count[MCAST_INCLUDE] && !psf->count[MCAST_EXCLUDE]) {
		struct in_device *in_dev = pmc->dev_in;
		if (prev)
			prev->next = psf->next;
		else
			pmc->sources = psf->next;
		// Under version 3 the entry itself moves to pending_sources to have its removal announced;
		// otherwise it is freed. Either way the caller must no longer expect it among the live
		// sources.
		if (psf->was_in && igmp_version(in_dev) == 3) {
			psf->change_left = igmp_robustness(in_dev);
			psf->next = pmc->pending_sources;
			pmc->pending_sources = psf;
			rv = 1;
		} else {
			kfree(psf);
		}
	}
	return rv;
}

// Takes back a member's sources. With delta 0 the member's mode count goes too, as on leaving or
// replacing a filter; with a nonzero delta only the listed sources change. pmc is used after the
// RCU section ends, so the caller must hold RTNL, under which groups are removed.
int ip_mc_del_sources(struct in_device *in_dev, __be32 *pmca, int sfmode, int sfcount, __be32 *psfsrc, int delta)
{
	struct ip_mc_list *pmc;
	int changerec = 0, err = 0;

	if (!in_dev)
		return -ENODEV;
	rcu_read_lock();
	pmc = ip_mc_find(in_dev, *pmca);
	rcu_read_unlock();
	if (!pmc)
		return -ESRCH;
	spin_lock_bh(&pmc->lock);
	ip_mc_record_was_in(pmc);
	if (!delta) {
		if (!pmc->mode_count[sfmode]) {
			spin_unlock_bh(&pmc->lock);
			return -EINVAL;
		}
		pmc->mode_count[sfmode]--;
	}
	for (int i = 0; i < sfcount; i++) {
		int rv = ip_mc_del_one_source(pmc, sfmode, psfsrc[i]);
		changerec |= rv > 0;
		// The first error is kept for the caller, but the remaining sources are still processed.
		if (!err && rv < 0)
			err = rv;
	}
	// The last excluding member is gone and including ones remain, so the group turns to include.
	// If no member remains at all, the mode stays exclude, and the leave that follows is announced
	// as an exclude group's.
	if (pmc->filter_mode == MCAST_EXCLUDE && pmc->mode_count[MCAST_EXCLUDE] == 0 &&
	    pmc->mode_count[MCAST_INCLUDE]) {
		pmc->filter_mode = MCAST_INCLUDE;
		ip_mc_mode_changed(in_dev, pmc);
	} else if (ip_mc_sf_update_state(pmc) || changerec) {
		// ip_mc_sf_update_state comes first in the condition because it does the queuing; with
		// changerec in front it would be skipped whenever a source had been removed.
		igmp_schedule_change_report(in_dev);
	}
	spin_unlock_bh(&pmc->lock);
	return err;
}

// Adds one reference in the given mode and creates the entry, at the end of the list, for a new
// address. The allocation can't sleep because the group's lock is held.
static int ip_mc_add_one_source(struct ip_mc_list *pmc, int sfmode, __be32 addr)
{
	struct ip_mc_source_rec *psf = pmc->sources, *last = nullptr;

	for (; psf; psf = psf->next) {
		if (psf->addr == addr)
			break;
		last = psf;
	}
	if (!psf) {
		psf = (struct ip_mc_source_rec *)kzalloc(sizeof(*psf), GFP_ATOMIC);
		if (!psf)
			return -ENOBUFS;
		psf->addr = addr;
		if (last)
			last->next = psf;
		else
			pmc->sources = psf;
	}
	psf->count[sfmode]++;
	if (psf->count[sfmode] == 1)
		ip_mc_cache_flush(pmc->dev_in);
	return 0;
}

// The counterpart of ip_mc_del_sources, with the same meaning of delta and the same need for RTNL.
// It either takes effect as a whole or, when memory runs out, undoes its counts and returns the
// error.
int ip_mc_add_sources(struct in_device *in_dev, __be32 *pmca, int sfmode, int sfcount, __be32 *psfsrc, int delta)
{
	struct ip_mc_list *pmc;
	int err = 0, i;

	if (!in_dev)
		return -ENODEV;
	rcu_read_lock();
	pmc = ip_mc_find(in_dev, *pmca);
	rcu_read_unlock();
	if (!pmc)
		return -ESRCH;
	spin_lock_bh(&pmc->lock);
	ip_mc_record_was_in(pmc);
	// The group is in exclude mode as soon as one member is. Only the step between none and some
	// matters: raising the count from 0 to 1 flips the mode, from 1 to 2 does not.
	bool was_exclude = pmc->mode_count[MCAST_EXCLUDE] != 0;
	if (!delta)
		pmc->mode_count[sfmode]++;
	for (i = 0; i < sfcount; i++) {
		err = ip_mc_add_one_source(pmc, sfmode, psfsrc[i]);
		if (err)
			break;
	}
	if (err) {
		if (!delta)
			pmc->mode_count[sfmode]--;
		// i is the index that failed, so exactly the sources before it are taken back: a failure
		// at 3 undoes 0, 1 and 2.
		for (int j = 0; j < i; j++)
			(void)ip_mc_del_one_source(pmc, sfmode, psfsrc[j]);
	} else if (was_exclude != (pmc->mode_count[MCAST_EXCLUDE] != 0)) {
		if (pmc->mode_count[MCAST_EXCLUDE])
			pmc->filter_mode = MCAST_EXCLUDE;
		else if (pmc->mode_count[MCAST_INCLUDE])
			pmc->filter_mode = MCAST_INCLUDE;
		ip_mc_mode_changed(in_dev, pmc);
	} else if (ip_mc_sf_update_state(pmc)) {
		igmp_schedule_change_report(in_dev);
	}
	spin_unlock_bh(&pmc->lock);
	return err;
}

// Tells whether the device wants traffic from src_addr to the group. IGMP itself, and a call
// without a source, need only the membership. The caller must be in an RCU read section or hold
// RTNL.
int ip_check_mc_rcu(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u8 proto)
{
	struct ip_mc_list *im = ip_mc_find(in_dev, mc_addr);
	int rv = 0;

	if (!im)
		return 0;
	if (proto == 2 || !src_addr)
		return 1;
	spin_lock_bh(&im->lock);
	struct ip_mc_source_rec *psf = ip_mc_find_source(im, src_addr);
	// A listed source passes if someone includes it or if not every excluding member blocks it:
	// blocked by 1 of 2 passes, by 2 of 2 does not. An unlisted source passes when there is any
	// excluding member.
	if (psf)
		rv = psf->count[MCAST_INCLUDE] || psf->count[MCAST_EXCLUDE] != im->mode_count[MCAST_EXCLUDE];
	else
		rv = im->mode_count[MCAST_EXCLUDE] != 0;
	spin_unlock_bh(&im->lock);
	return rv;
}

/* ---- Device life ---- */

void ip_mc_init_dev(struct in_device *in_dev)
{
	ASSERT_RTNL();
	spin_lock_init(&in_dev->mc_pending_lock);
	timer_setup(&in_dev->gq_timer, igmp_general_query_expired, 0);
	timer_setup(&in_dev->change_timer, igmp_change_timer_expired, 0);
	in_dev->query_interval = IGMP_QUERY_INTERVAL;
	in_dev->query_response_interval = IGMP_QUERY_RESPONSE_INTERVAL;
	in_dev->robustness = (u8)igmp_qrv(in_dev_net(in_dev));
}

void ip_mc_up(struct in_device *in_dev)
{
	ASSERT_RTNL();
	// Goes back to the defaults, because a querier heard earlier may have changed these values.
	in_dev->query_interval = IGMP_QUERY_INTERVAL;
	in_dev->query_response_interval = IGMP_QUERY_RESPONSE_INTERVAL;
	in_dev->robustness = (u8)igmp_qrv(in_dev_net(in_dev));
	// ip_mc_down gives this membership back. The loop below meets the group a second time, which
	// does no harm: its filter is already loaded and it is not reported.
	ip_mc_inc_group(in_dev, IGMP_ALL_HOSTS);
	for (struct ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next) {
		igmpv3_take_pending_record(in_dev, pmc);
		igmp_group_joined(pmc);
	}
}

void ip_mc_down(struct in_device *in_dev)
{
	ASSERT_RTNL();
	// The groups stay listed with their users, so ip_mc_up can bring them back. Their leaves are
	// queued, and with them the source lists of include groups under version 3.
	for (struct ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next)
		igmp_group_left(pmc, GFP_KERNEL);
	// This has to follow the loop, which has just armed the change timer. The queued records are
	// kept but not sent, and ip_mc_up picks them up again.
	WRITE_ONCE(in_dev->change_count, 0);
	if (timer_delete(&in_dev->change_timer))
		in_dev_put(in_dev);
	in_dev->gq_running = 0;
	if (timer_delete(&in_dev->gq_timer))
		in_dev_put(in_dev);
	ip_mc_dec_group(in_dev, IGMP_ALL_HOSTS);
}

// ip_mc_down may park source lists in pending records, so those are dropped after it. The groups
// still listed are then released whatever their user count; a socket that holds a membership here
// cleans up its own side later.
void ip_mc_destroy_dev(struct in_device *in_dev)
{
	struct ip_mc_list *i;

	ASSERT_RTNL();
	ip_mc_down(in_dev);
	igmpv3_drop_pending_records(in_dev);
	while ((i = in_dev->mc_list) != nullptr) {
		in_dev->mc_list = i->next;
		in_dev->mc_count--;
		ip_mc_clear_sources(i);
		ip_mc_list_put(i);
	}
}

// Withdraws the groups from the device while keeping them listed; ip_mc_remap is the way back.
// Unlike ip_mc_down it leaves the change timer running, so the queued leaves can go out.
void ip_mc_unmap(struct in_device *in_dev)
{
	ASSERT_RTNL();
	for (struct ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next)
		igmp_group_left(pmc, GFP_KERNEL);
}

void ip_mc_remap(struct in_device *in_dev)
{
	ASSERT_RTNL();
	for (struct ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next) {
		igmpv3_take_pending_record(in_dev, pmc);
		igmp_group_joined(pmc);
	}
}

/* ---- Receiving ---- */

static void igmp_heard_report(struct in_device *in_dev, __be32 group)
{
	if (!igmp_reported(in_dev_net(in_dev), group))
		return;
	rcu_read_lock();
	for (struct ip_mc_list *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next)) {
		if (im->group == group) {
			igmp_group_timer_stop(im);
			break;
		}
	}
	rcu_read_unlock();
}

// Marks the group's sources that the query lists: whether the group has to answer.
static bool igmp_marksources(struct ip_mc_list *pmc, int nsrcs, const __be32 *srcs)
{
	int scount = 0;

	// An exclude group has nothing to say if it blocks every source asked about. With sources A
	// and B in the query and only A blocked by all members, scount is 1 of 2 and the group
	// answers. The flag is cleared so that the answer gives the full list.
	if (pmc->filter_mode == MCAST_EXCLUDE) {
		for (struct ip_mc_source_rec *psf = pmc->sources; psf && scount < nsrcs; psf = psf->next) {
			if (psf->count[MCAST_INCLUDE] || pmc->mode_count[MCAST_EXCLUDE] != psf->count[MCAST_EXCLUDE])
				continue;
			for (int i = 0; i < nsrcs; i++)
				if (srcs[i] == psf->addr) {
					scount++;
					break;
				}
		}
		pmc->group_source_query = 0;
		return scount != nsrcs;
	}
	for (struct ip_mc_source_rec *psf = pmc->sources; psf && scount < nsrcs; psf = psf->next) {
		for (int i = 0; i < nsrcs; i++)
			if (srcs[i] == psf->addr) {
				psf->query_marked = 1;
				scount++;
				break;
			}
	}
	// An include group that wants none of the listed sources stays silent. Otherwise the marks
	// limit the answer to the sources asked about, as igmpv3_src_selected checks.
	if (!scount) {
		pmc->group_source_query = 0;
		return false;
	}
	pmc->group_source_query = 1;
	return true;
}

// 1 when the packet is dropped.
static bool igmp_heard_query(struct in_device *in_dev, struct sk_buff *skb, int len)
{
	auto *ih = (struct igmphdr *)skb_transport_header(skb);
	struct net_namespace *net = in_dev_net(in_dev);
	unsigned long max_delay;
	__be32 group = ih->group;
	bool mark = false;
	int nsrcs = 0;
	const __be32 *srcs = nullptr;

	// The length tells the versions apart: exactly 8 bytes is version 1 or 2, 12 or more is
	// version 3, and anything else is dropped. Among the short ones a zero code means version 1.
	if (len == 8) {
		if (ih->code == 0) {
			max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
			// How long the device stays in version 1 mode. With robustness 2 and the default
			// intervals this is 2 * 125 + 10 = 260 seconds, renewed by each such query.
			in_dev->v1_seen_until =
				jiffies + igmp_robustness(in_dev) * in_dev->query_interval + in_dev->query_response_interval;
			// A version 1 query always concerns all groups, so the field is not looked at.
			group = 0;
		} else {
			// The code counts tenths of a second: 100 means ten seconds.
			max_delay = (unsigned long)ih->code * (HZ / 10);
			in_dev->v2_seen_until =
				jiffies + igmp_robustness(in_dev) * in_dev->query_interval + in_dev->query_response_interval;
		}
		// An older querier doesn't understand version 3 change reports, so the running series and
		// everything queued for it are given up.
		WRITE_ONCE(in_dev->change_count, 0);
		if (timer_delete(&in_dev->change_timer))
			in_dev_put(in_dev);
		igmpv3_drop_pending_records(in_dev);
	} else if (len < 12) {
		return true;
	} else if (igmp_version(in_dev) == 1) {
		max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
		// A version 3 query that arrives while an older version is in force is answered in the old
		// way; here that means all groups, after the fixed delay.
		group = 0;
	} else if (igmp_version(in_dev) == 2) {
		max_delay = igmpv3_exp_decode(ih->code) * (HZ / 10);
		if (!max_delay)
			max_delay = 1;
	} else {
		if (!skb_may_pull(skb, (unsigned int)(skb_transport_offset(skb) + 12)))
			return true;
		auto *ih3 = (struct igmpv3_query *)skb_transport_header(skb);
		nsrcs = ntohs(ih3->nsrcs);
		if (nsrcs) {
			// Pulling may move the packet's data, so ih3 is read anew afterwards. For 3 sources 12
			// + 3 * 4 = 24 bytes are needed.
			if (!skb_may_pull(skb, (unsigned int)(skb_transport_offset(skb) + 12 + nsrcs * 4)))
				return true;
			ih3 = (struct igmpv3_query *)skb_transport_header(skb);
		}
		max_delay = igmpv3_exp_decode(ih3->code) * (HZ / 10);
		// The random draw needs a bound above zero, so a query asking for an immediate answer gets
		// one tick.
		if (!max_delay)
			max_delay = 1;
		in_dev->query_max_delay = max_delay;
		// The querier's values are adopted, and zero in either field selects the default.
		in_dev->robustness = igmpv3_query_qrv(ih3) ? igmpv3_query_qrv(ih3) : (u8)igmp_qrv(net);
		in_dev->query_interval = ih3->qqic ? igmpv3_exp_decode(ih3->qqic) * HZ : IGMP_QUERY_INTERVAL;
		// The response interval has to stay below the query interval: with queries every 5 seconds
		// a response interval of 10 seconds becomes 4.
		if (in_dev->query_response_interval >= in_dev->query_interval)
			in_dev->query_response_interval = (in_dev->query_interval / HZ - 1) * HZ;
		if (!ih3->group) {
			// A general query can't name sources, so this one is malformed. A proper one is
			// answered by a single report for all groups, and the group timers are left alone.
			if (nsrcs)
				return true;
			igmp_gq_timer_start(in_dev);
			return false;
		}
		mark = nsrcs != 0;
		srcs = ih3->srcs;
		group = ih3->group;
	}

	rcu_read_lock();
	for (struct ip_mc_list *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next)) {
		if (group && group != im->group)
			continue;
		if (!igmp_reported(net, im->group))
			continue;
		spin_lock_bh(&im->lock);
		bool changed;
		// With an answer already pending, the wider question wins. If the pending one covers the
		// whole group, or the new query does, the whole group is answered; only when both name
		// sources do the marks add up. Without a pending answer the new query decides alone.
		im->group_source_query = im->timer_running ? (im->group_source_query && mark) : mark;
		if (im->group_source_query)
			changed = igmp_marksources(im, nsrcs, srcs);
		else
			changed = true;
		// igmp_group_timer_restart takes this lock itself.
		spin_unlock_bh(&im->lock);
		if (changed)
			igmp_group_timer_restart(im, max_delay);
	}
	rcu_read_unlock();
	return false;
}

// Takes in one IGMP packet and frees it at the end, except for PIM, which is handed over together
// with the buffer. It uses RCU lookups of the device and must be called in an RCU read section.
int igmp_receive(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct in_device *in_dev;
	bool dropped = true;
	int len = (int)skb->len;

	// On an L3 master the device that really received the packet is looked up, since the groups
	// are kept there.
	if (netif_is_l3_master(dev)) {
		dev = dev_get_by_index_rcu(dev_net(dev), ip_cb(skb)->iif);
		if (!dev)
			goto drop;
	}
	in_dev = __in_dev_get_rcu(dev);
	if (!in_dev)
		goto drop;
	if (!skb_may_pull(skb, sizeof(struct igmphdr)))
		goto drop;
	// A sum over data that includes a right checksum folds to zero. A complete sum from the device
	// is used if there is one; otherwise it is computed here.
	if (skb->ip_summed == CSUM_COMPLETE ? csum_fold(skb->csum) != 0 : __skb_checksum_complete(skb) != 0)
		goto drop;
	skb_reset_transport_header(skb);
	{
		auto *ih = (struct igmphdr *)skb_transport_header(skb);
		switch (ih->type) {
		case IGMP_HOST_MEMBERSHIP_QUERY:
			dropped = igmp_heard_query(in_dev, skb, len);
			break;
		case IGMP_HOST_MEMBERSHIP_REPORT:
		case IGMPV2_HOST_MEMBERSHIP_REPORT: {
			struct ipv4_route *rt = skb_ipv4_route(skb);
			// Our own report looped back, or one not sent to a group address, is no news.
			if (rt && !rt->rt_is_input)
				break;
			if (skb->pkt_type == PKT_TYPE_MULTICAST || skb->pkt_type == PKT_TYPE_BROADCAST)
				igmp_heard_report(in_dev, ih->group);
			break;
		}
		case IGMP_PIM:
			// PIM version 1 registers belong to multicast routing, which consumes the packet.
			return ipmr_pim1_rcv(skb);
		// Version 3 reports and leave messages end up here too: they are meant for routers and
		// need no reaction from a host.
		default:
			break;
		}
	}
	(void)dropped;
drop:
	kfree_skb(skb);
	return 0;
}

// Checks a packet that still has its IP header and sets the transport header; it neither frees nor
// consumes the buffer. Returns 0 for a well-formed query, report or leave, -ENOMSG when the packet
// is not IGMP or of another type, and -EINVAL when it is malformed.
int ip_mc_check_igmp(struct sk_buff *skb)
{
	if (!skb_may_pull(skb, skb_network_offset(skb) + sizeof(struct ipv4_header)))
		return -EINVAL;
	struct ipv4_header *iph = ipv4_hdr(skb);
	unsigned int hlen = iph->ihl * 4u;
	if (iph->version != 4 || iph->ihl < 5)
		return -EINVAL;
	if (!skb_may_pull(skb, skb_network_offset(skb) + hlen))
		return -EINVAL;
	// The pull may have moved the header, so the pointer is fetched again.
	iph = ipv4_hdr(skb);
	if (ip_fast_csum(iph, iph->ihl) != 0)
		return -EINVAL;
	unsigned int tot = ntohs(iph->tot_len);
	// The buffer may be longer than the datagram, for example through link padding, but not
	// shorter. From here on the header's length counts and not the buffer's.
	if (tot < hlen || skb->len < skb_network_offset(skb) + tot)
		return -EINVAL;
	skb_set_transport_header(skb, skb_network_offset(skb) + (int)hlen);
	if (iph->protocol != 2)
		return -ENOMSG;

	unsigned int tlen = tot - hlen;
	unsigned int toff = (unsigned int)skb_transport_offset(skb);
	if (tlen < sizeof(struct igmphdr) || !skb_may_pull(skb, toff + tlen))
		return -EINVAL;
	const u8 *ig = skb_transport_header(skb);
	// The sum over exactly the transport length, whatever trails the datagram.
	if (csum_fold(__csum_partial(ig, (int)tlen, 0)) != 0)
		return -EINVAL;
	iph = ipv4_hdr(skb);
	switch (ig[0]) {
	case IGMP_HOST_MEMBERSHIP_QUERY:
		if (tlen != 8 && tlen < 12)
			return -EINVAL;
		{
			__be32 group;
			memcpy(&group, ig + 4, 4);
			// Group 0 makes this a general query, which has to be addressed to the all-hosts
			// group.
			if (!group && iph->daddr != IGMP_ALL_HOSTS)
				return -EINVAL;
		}
		return 0;
	case IGMPV3_HOST_MEMBERSHIP_REPORT:
	case IGMP_HOST_MEMBERSHIP_REPORT:
	case IGMPV2_HOST_MEMBERSHIP_REPORT:
	case IGMP_HOST_LEAVE_MESSAGE:
		return 0;
	default:
		return -ENOMSG;
	}
}

/* ---- Sockets ---- */

// The socket's list head, kept in its IPv4 state under the name the socket record gives it.
struct ip_mc_sock_membership **ip_mc_sock_list(struct sock *sk)
{
	return (struct ip_mc_sock_membership **)&inet_sk(sk)->mc_list;
}
bool ip_mc_sock_all(const struct sock *sk) { return inet_test_bit(INET_FLAGS_MC_ALL, sk); }

// Picks the device by index, else by local address, else by the route to the group. The index
// found is written back to imr, and the callers use it to match memberships. An address that
// belongs to no device fails at once and does not fall back to the route. RTNL must be held.
static struct in_device *ip_mc_lookup_dev(struct net_namespace *net, struct ip_mreqn *imr)
{
	struct net_device *dev = nullptr;

	if (imr->imr_ifindex)
		return inetdev_by_index(net, imr->imr_ifindex);
	if (imr->imr_address) {
		dev = __ip_dev_find(net, imr->imr_address, false);
		if (!dev)
			return nullptr;
	}
	if (!dev) {
		struct flowi4 fl4 = {};
		fl4.daddr = imr->imr_multiaddr;
		struct ipv4_route *rt = ip_route_output_key(net, &fl4);
		if (!IS_ERR(rt)) {
			dev = rt->dst.dev;
			dst_release(&rt->dst);
		}
	}
	if (!dev)
		return nullptr;
	imr->imr_ifindex = dev->ifindex;
	return __in_dev_get_rtnl(dev);
}

static void ip_mc_sock_filter_free(struct sock *sk, struct ip_mc_sock_filter *psf)
{
	// kfree_rcu knows nothing of the socket's memory account, so the bytes charged by sock_kmalloc
	// are returned by hand. The size has to come from capacity, the size allocated, and not from
	// count.
	atomic_sub((int)IP_SFLSIZE(psf->capacity), &sk->sk_omem_alloc);
	kfree_rcu(psf, rcu);
}

// Takes this membership's mode and sources back from the device group. in_dev may be null when the
// device is gone; the call then returns an error, but the socket's filter is freed all the same.
static int ip_mc_leave_sources(struct sock *sk, struct ip_mc_sock_membership *iml, struct in_device *in_dev)
{
	struct ip_mc_sock_filter *psf = iml->filter;
	int err;

	if (!psf)
		return ip_mc_del_sources(in_dev, &iml->multi.imr_multiaddr, iml->filter_mode, 0, nullptr, 0);
	err = ip_mc_del_sources(in_dev, &iml->multi.imr_multiaddr, iml->filter_mode, (int)psf->count, psf->addrs, 0);
	iml->filter = nullptr;
	ip_mc_sock_filter_free(sk, psf);
	return err;
}

// A socket may join the same group once per device. The lookup has filled in imr's index before it
// is copied into the membership, so later searches match the actual device. RTNL must be held.
static int ip_mc_join_group_mode(struct sock *sk, struct ip_mreqn *imr, unsigned int mode)
{
	struct net_namespace *net = sock_net(sk);
	__be32 addr = imr->imr_multiaddr;
	int count = 0;

	ASSERT_RTNL();
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	struct in_device *in_dev = ip_mc_lookup_dev(net, imr);
	if (!in_dev)
		return -ENODEV;
	int ifindex = imr->imr_ifindex;
	for (struct ip_mc_sock_membership *i = *ip_mc_sock_list(sk); i; i = i->next) {
		if (i->multi.imr_multiaddr == addr && i->multi.imr_ifindex == ifindex)
			return -EADDRINUSE;
		count++;
	}
	// count is the number of memberships the socket already has: with a limit of 20 the
	// twenty-first join is refused.
	if (count >= READ_ONCE(net->ipv4.inet.sysctl_igmp_max_memberships))
		return -ENOBUFS;
	struct ip_mc_sock_membership *iml =
		(struct ip_mc_sock_membership *)sock_kmalloc(sk, sizeof(struct ip_mc_sock_membership), GFP_KERNEL);
	if (!iml)
		return -ENOBUFS;
	memcpy(&iml->multi, imr, sizeof(*imr));
	iml->next = *ip_mc_sock_list(sk);
	iml->filter = nullptr;
	iml->filter_mode = (int)mode;
	// Published only after all fields are set, because ip_mc_sf_allow walks this list without a
	// lock.
	rcu_assign_pointer(*ip_mc_sock_list(sk), iml);
	ip_mc_inc_group_mode(in_dev, addr, (int)mode, GFP_KERNEL);
	return 0;
}

int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr) { return ip_mc_join_group_mode(sk, imr, MCAST_EXCLUDE); }

int ip_mc_join_group_ssm(struct sock *sk, struct ip_mreqn *imr, unsigned int mode)
{
	return ip_mc_join_group_mode(sk, imr, mode);
}

int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr)
{
	struct net_namespace *net = sock_net(sk);
	struct ip_mc_sock_membership *iml, **imlp;
	__be32 group = imr->imr_multiaddr;

	ASSERT_RTNL();
	struct in_device *in_dev = ip_mc_lookup_dev(net, imr);
	// A missing device is an error only if the caller gave no hint at all. With an index or
	// address the membership can still be found and dropped after its device has gone.
	if (!imr->imr_ifindex && !imr->imr_address && !in_dev)
		return -ENODEV;
	int ifindex = imr->imr_ifindex;
	for (imlp = ip_mc_sock_list(sk); (iml = *imlp) != nullptr; imlp = &iml->next) {
		if (iml->multi.imr_multiaddr != group)
			continue;
		// An index, given or found by the lookup, must match exactly. Without one the address
		// decides, and without either the first membership of the group is taken.
		if (ifindex) {
			if (iml->multi.imr_ifindex != ifindex)
				continue;
		} else if (imr->imr_address && imr->imr_address != iml->multi.imr_address) {
			continue;
		}
		(void)ip_mc_leave_sources(sk, iml, in_dev);
		*imlp = iml->next;
		if (in_dev)
			ip_mc_dec_group(in_dev, group);
		atomic_sub((int)sizeof(*iml), &sk->sk_omem_alloc);
		kfree_rcu(iml, rcu);
		return 0;
	}
	return -EADDRNOTAVAIL;
}

static struct ip_mc_sock_membership *ip_mc_sock_find(struct sock *sk, __be32 group, int ifindex)
{
	for (struct ip_mc_sock_membership *i = *ip_mc_sock_list(sk); i; i = i->next)
		if (i->multi.imr_multiaddr == group && i->multi.imr_ifindex == ifindex)
			return i;
	return nullptr;
}

// Adds or removes one source of a socket's filter, in the mode given by omode. The membership must
// exist already. A filter that holds an array keeps its mode; without one the membership may still
// change sides. RTNL must be held.
int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex)
{
	struct net_namespace *net = sock_net(sk);
	__be32 addr = mreqs->imr_multiaddr;
	struct ip_mreqn imr;
	int err = 0;

	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	ASSERT_RTNL();
	imr.imr_multiaddr = addr;
	imr.imr_address = mreqs->imr_interface;
	imr.imr_ifindex = ifindex;
	struct in_device *in_dev = ip_mc_lookup_dev(net, &imr);
	if (!in_dev)
		return -ENODEV;
	struct ip_mc_sock_membership *pmc = ip_mc_sock_find(sk, addr, imr.imr_ifindex);
	if (!pmc)
		return -EINVAL;
	if (pmc->filter) {
		if (pmc->filter_mode != omode)
			return -EINVAL;
	} else if (pmc->filter_mode != omode) {
		// The new mode is counted before the old one is taken back, so the group is never without
		// a member in between. A plain member switching to include raises that count to 1, then
		// lowers exclude to 0, and the group turns to include.
		ip_mc_add_sources(in_dev, &addr, omode, 0, nullptr, 0);
		ip_mc_del_sources(in_dev, &addr, pmc->filter_mode, 0, nullptr, 0);
		pmc->filter_mode = omode;
	}
	struct ip_mc_sock_filter *psl = pmc->filter;
	if (!add) {
		if (!psl)
			return -EADDRNOTAVAIL;
		u32 i;
		for (i = 0; i < psl->count; i++)
			if (psl->addrs[i] == mreqs->imr_sourceaddr)
				break;
		if (i == psl->count)
			return -EADDRNOTAVAIL;
		// The last source of an include filter: nothing is wanted any more.
		if (psl->count == 1 && omode == MCAST_INCLUDE)
			return ip_mc_leave_group(sk, &imr);
		// Delta 1: only this source goes, and the member's mode count stays.
		ip_mc_del_sources(in_dev, &addr, omode, 1, &mreqs->imr_sourceaddr, 1);
		for (u32 j = i + 1; j < psl->count; j++)
			psl->addrs[j - 1] = psl->addrs[j];
		psl->count--;
		return 0;
	}
	if (psl && psl->count >= (u32)READ_ONCE(net->ipv4.inet.sysctl_igmp_max_msf))
		return -ENOBUFS;
	// The array grows by ten entries at a time, so a full one of 10 is replaced by one of 20 with
	// the old entries copied over.
	if (!psl || psl->count == psl->capacity) {
		u32 count = psl ? psl->capacity + 10 : 10;
		auto *newpsl = (struct ip_mc_sock_filter *)sock_kmalloc(sk, (int)IP_SFLSIZE(count), GFP_KERNEL);
		if (!newpsl)
			return -ENOBUFS;
		newpsl->capacity = count;
		newpsl->count = 0;
		if (psl) {
			for (u32 i = 0; i < psl->count; i++)
				newpsl->addrs[i] = psl->addrs[i];
			newpsl->count = psl->count;
			ip_mc_sock_filter_free(sk, psl);
		}
		rcu_assign_pointer(pmc->filter, newpsl);
		psl = newpsl;
	}
	for (u32 i = 0; i < psl->count; i++)
		if (psl->addrs[i] == mreqs->imr_sourceaddr)
			return -EADDRNOTAVAIL;
	psl->addrs[psl->count++] = mreqs->imr_sourceaddr;
	err = ip_mc_add_sources(in_dev, &addr, omode, 1, &mreqs->imr_sourceaddr, 1);
	return err == -ESRCH ? 0 : err;
}

// Replaces a membership's whole filter. An include filter without sources wants nothing and
// therefore leaves the group. RTNL must be held.
int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex)
{
	struct net_namespace *net = sock_net(sk);
	__be32 addr = msf->imsf_multiaddr;
	struct ip_mreqn imr;
	int err;

	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	if (msf->imsf_fmode != MCAST_INCLUDE && msf->imsf_fmode != MCAST_EXCLUDE)
		return -EINVAL;
	ASSERT_RTNL();
	imr.imr_multiaddr = addr;
	imr.imr_address = msf->imsf_interface;
	imr.imr_ifindex = ifindex;
	struct in_device *in_dev = ip_mc_lookup_dev(net, &imr);
	if (!in_dev)
		return -ENODEV;
	if (msf->imsf_fmode == MCAST_INCLUDE && msf->imsf_numsrc == 0)
		return ip_mc_leave_group(sk, &imr);
	struct ip_mc_sock_membership *pmc = ip_mc_sock_find(sk, addr, imr.imr_ifindex);
	if (!pmc)
		return -EINVAL;
	struct ip_mc_sock_filter *newpsl = nullptr;
	if (msf->imsf_numsrc) {
		newpsl = (struct ip_mc_sock_filter *)sock_kmalloc(sk, (int)IP_SFLSIZE(msf->imsf_numsrc), GFP_KERNEL);
		if (!newpsl)
			return -ENOBUFS;
		newpsl->capacity = newpsl->count = msf->imsf_numsrc;
		memcpy(newpsl->addrs, msf->imsf_slist, 4u * msf->imsf_numsrc);
		// The new filter is added with its own mode count before the old one is removed, so
		// sources in both never drop to zero and the group is never without a member. If adding
		// fails, the old filter is still fully in place.
		err = ip_mc_add_sources(in_dev, &addr, (int)msf->imsf_fmode, (int)newpsl->count, newpsl->addrs, 0);
		if (err) {
			sock_kfree_s(sk, newpsl, (int)IP_SFLSIZE(newpsl->capacity));
			return err;
		}
	} else {
		(void)ip_mc_add_sources(in_dev, &addr, (int)msf->imsf_fmode, 0, nullptr, 0);
	}
	struct ip_mc_sock_filter *psl = pmc->filter;
	if (psl) {
		(void)ip_mc_del_sources(in_dev, &addr, pmc->filter_mode, (int)psl->count, psl->addrs, 0);
		ip_mc_sock_filter_free(sk, psl);
	} else {
		(void)ip_mc_del_sources(in_dev, &addr, pmc->filter_mode, 0, nullptr, 0);
	}
	rcu_assign_pointer(pmc->filter, newpsl);
	pmc->filter_mode = (int)msf->imsf_fmode;
	return 0;
}

int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, void __user *optval, int __user *optlen)
{
	struct net_namespace *net = sock_net(sk);
	__be32 addr = msf->imsf_multiaddr;
	struct ip_mreqn imr;

	ASSERT_RTNL();
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	imr.imr_multiaddr = addr;
	imr.imr_address = msf->imsf_interface;
	imr.imr_ifindex = 0;
	if (!ip_mc_lookup_dev(net, &imr))
		return -ENODEV;
	struct ip_mc_sock_membership *pmc = ip_mc_sock_find(sk, addr, imr.imr_ifindex);
	if (!pmc)
		return -EADDRNOTAVAIL;
	msf->imsf_fmode = (u32)pmc->filter_mode;
	struct ip_mc_sock_filter *psl = pmc->filter;
	u32 count = psl ? psl->count : 0;
	// Computed before imsf_numsrc is overwritten. With 5 sources and room for 3, three are copied
	// but 5 is reported, which tells the caller how much room to bring next time.
	u32 copycount = min_t(u32, count, msf->imsf_numsrc);
	int len = (int)IP_MSFILTER_SIZE(copycount);
	msf->imsf_numsrc = count;
	if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, msf, sizeof(*msf)))
		return -EFAULT;
	if (copycount && copy_to_user((u8 __user *)optval + sizeof(*msf), psl->addrs, 4u * copycount))
		return -EFAULT;
	return 0;
}

// Like ip_mc_msfget but with full socket addresses, and the interface index is matched as given,
// without a device lookup. Only the addresses are copied to the user here; gsf is updated in
// kernel memory.
int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, void __user *optval, int ss_offset)
{
	__be32 addr;

	ASSERT_RTNL();
	if (gsf->gf_group.ss_family != AF_INET)
		return -EINVAL;
	// In an IPv4 socket address the two port bytes follow the family, and the address comes after
	// them.
	memcpy(&addr, gsf->gf_group.ss_data + 2, 4);
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	struct ip_mc_sock_membership *pmc = ip_mc_sock_find(sk, addr, (int)gsf->gf_interface);
	if (!pmc)
		return -EADDRNOTAVAIL;
	gsf->gf_fmode = (u32)pmc->filter_mode;
	struct ip_mc_sock_filter *psl = pmc->filter;
	u32 count = psl ? psl->count : 0;
	u32 copycount = min_t(u32, count, gsf->gf_numsrc);
	gsf->gf_numsrc = count;
	for (u32 i = 0; i < copycount; i++) {
		struct mc_sockaddr_storage ss = {};
		ss.ss_family = AF_INET;
		memcpy(ss.ss_data + 2, &psl->addrs[i], 4);
		if (copy_to_user((u8 __user *)optval + ss_offset + i * sizeof(ss), &ss, sizeof(ss)))
			return -EFAULT;
	}
	return 0;
}

// Decides for each packet whether the socket gets it, 1 meaning yes. It runs under RCU alone,
// while memberships change under RTNL. An sdif of 0 means there is no second device to match.
int ip_mc_sf_allow(const struct sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif, int sdif)
{
	struct ip_mc_sock_membership *pmc;

	if (!ipv4_is_multicast(loc_addr))
		return 1;
	rcu_read_lock();
	for (pmc = rcu_dereference(*ip_mc_sock_list((struct sock *)sk)); pmc; pmc = rcu_dereference(pmc->next)) {
		if (pmc->multi.imr_multiaddr == loc_addr &&
		    (pmc->multi.imr_ifindex == dif || (sdif && pmc->multi.imr_ifindex == sdif)))
			break;
	}
	int ret;
	if (!pmc) {
		// Without a membership of its own the socket receives the group only if its flag asks for
		// all multicast.
		ret = ip_mc_sock_all(sk);
	} else {
		struct ip_mc_sock_filter *psl = rcu_dereference(pmc->filter);
		if (!psl) {
			// Without a source list an excluding member takes every source and an including one
			// none. With the list {A}, include passes only A and exclude passes everything but A.
			ret = pmc->filter_mode == MCAST_EXCLUDE;
		} else {
			u32 i;
			for (i = 0; i < psl->count; i++)
				if (psl->addrs[i] == rmt_addr)
					break;
			bool listed = i < psl->count;
			ret = pmc->filter_mode == MCAST_INCLUDE ? listed : !listed;
		}
	}
	rcu_read_unlock();
	return ret;
}

// Gives up all memberships of a socket. It takes RTNL itself, so the caller must not hold it; the
// test before that spares sockets without memberships the lock.
void ip_mc_drop_socket(struct sock *sk)
{
	struct net_namespace *net = sock_net(sk);
	struct ip_mc_sock_membership *iml;

	if (!*ip_mc_sock_list(sk))
		return;
	rtnl_lock();
	while ((iml = *ip_mc_sock_list(sk)) != nullptr) {
		*ip_mc_sock_list(sk) = iml->next;
		struct in_device *in_dev = inetdev_by_index(net, iml->multi.imr_ifindex);
		(void)ip_mc_leave_sources(sk, iml, in_dev);
		// If the device is gone, its groups went with it, and only the socket's own memory is left
		// to release.
		if (in_dev)
			ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr);
		atomic_sub((int)sizeof(*iml), &sk->sk_omem_alloc);
		kfree_rcu(iml, rcu);
	}
	rtnl_unlock();
}

int ip_mc_autojoin_config(struct net_namespace *net, bool join, const struct in_ifaddr *ifa)
{
	struct ip_mreqn mreq = {};
	struct sock *sk = net->ipv4.mc_autojoin_sk;

	// Without the socket a join is not possible, but a leave succeeds, because nothing can have
	// been joined.
	if (!sk)
		return join ? -EOPNOTSUPP : 0;
	mreq.imr_multiaddr = ifa->ifa_address;
	mreq.imr_ifindex = ifa->ifa_dev->dev->ifindex;
	// RTNL is already held by the caller, as the join and leave functions demand, so the order is
	// RTNL first, then the socket lock.
	lock_sock(sk);
	int ret = join ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
	release_sock(sk);
	return ret;
}

/* ---- Device events ---- */

int igmp_dev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;

	if (event != NETDEV_RESEND_IGMP)
		return NOTIFY_DONE;
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return NOTIFY_DONE;
	int type;
	switch (igmp_version(in_dev)) {
	case 1:
		type = IGMP_HOST_MEMBERSHIP_REPORT;
		break;
	case 2:
		type = IGMPV2_HOST_MEMBERSHIP_REPORT;
		break;
	default:
		type = IGMPV3_HOST_MEMBERSHIP_REPORT;
		break;
	}
	for (struct ip_mc_list *im = in_dev->mc_list; im; im = im->next)
		if (igmp_reported(dev_net(dev), im->group))
			igmp_send_message(in_dev, im, type);
	return NOTIFY_DONE;
}

struct notifier_block igmp_notifier = {
	.notifier_call = igmp_dev_event,
};

/* ---- /proc/net/igmp and /proc/net/mcfilter ---- */

// A single-show file of a namespace's tree carries the namespace itself.
static struct net_namespace *igmp_seq_net(struct seq_file *seq) { return (struct net_namespace *)seq->private_; }

static int igmp_seq_show(struct seq_file *seq, void *)
{
	struct net_namespace *net = igmp_seq_net(seq);
	struct net_device *dev;

	seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
	rcu_read_lock();
	list_for_each_entry_rcu(dev, &net->dev_list, ns_link) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		if (!in_dev)
			continue;
		bool first = true;
		for (struct ip_mc_list *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next)) {
			// The device line is printed with its first group, so a device without groups doesn't
			// appear.
			if (first) {
				int v = igmp_version(in_dev);
				seq_printf(seq, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name, in_dev->mc_count,
					   v == 1 ? "V1" : v == 2 ? "V2" : "V3");
				first = false;
			}
			// The timer may have expired since, so a negative rest is shown as 0.
			long delta = (long)(im->timer.expires - jiffies);
			seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", im->group, im->users, im->timer_running,
				   im->timer_running ? (unsigned long)(delta < 0 ? 0 : delta) : 0UL, im->reporter);
		}
	}
	rcu_read_unlock();
	return 0;
}

static int mcfilter_seq_show(struct seq_file *seq, void *)
{
	struct net_namespace *net = igmp_seq_net(seq);
	struct net_device *dev;

	seq_puts(seq, "Idx Device        MCA        SRC    INC    EXC\n");
	rcu_read_lock();
	list_for_each_entry_rcu(dev, &net->dev_list, ns_link) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		if (!in_dev)
			continue;
		for (struct ip_mc_list *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next)) {
			// The group list may be walked under RCU, but source entries are freed directly under
			// this lock, so it must be held while reading them.
			spin_lock_bh(&im->lock);
			for (struct ip_mc_source_rec *psf = im->sources; psf; psf = psf->next)
				seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", dev->ifindex, dev->name,
					   ntohl(im->group), ntohl(psf->addr), psf->count[MCAST_INCLUDE],
					   psf->count[MCAST_EXCLUDE]);
			spin_unlock_bh(&im->lock);
		}
	}
	rcu_read_unlock();
	return 0;
}

// The auto-join socket holds the memberships of addresses added with the
// auto-join flag.
int igmp_pernet_init(struct net_namespace *net)
{
	if (!proc_create_net_single("igmp", 0444, net->proc_dir, igmp_seq_show, nullptr))
		return -ENOMEM;
	if (!proc_create_net_single("mcfilter", 0444, net->proc_dir, mcfilter_seq_show, nullptr))
		goto out_igmp;
	{
		int err = inet_ctl_sock_create(&net->ipv4.mc_autojoin_sk, AF_INET, SOCK_DGRAM, 0, net);
		if (err < 0) {
			pr_err("Failed to initialize the IGMP autojoin socket (err %d)\n", err);
			goto out_mcfilter;
		}
	}
	return 0;

// The labels undo the steps in reverse order, each falling through to the one before it.
out_mcfilter:
	remove_proc_entry("mcfilter", net->proc_dir);
out_igmp:
	remove_proc_entry("igmp", net->proc_dir);
	return -ENOMEM;
}

void igmp_pernet_exit(struct net_namespace *net)
{
	remove_proc_entry("mcfilter", net->proc_dir);
	remove_proc_entry("igmp", net->proc_dir);
	struct sock *sk = net->ipv4.mc_autojoin_sk;
	// The pointer is cleared before the socket is released, so ip_mc_autojoin_config finds no
	// socket from here on.
	net->ipv4.mc_autojoin_sk = nullptr;
	if (sk && sk->sk_socket)
		sock_release(sk->sk_socket);
}

struct pernet_operations igmp_net_ops = {
	.ops_link = LIST_HEAD_INIT(igmp_net_ops.ops_link),
	.init = igmp_pernet_init,
	.exit = igmp_pernet_exit,
};
