// IPv4 reassembly: fragments addressed to this host (and to the
// router-alert chain and packet sockets) are gathered per datagram in the
// fragment-queue engine's "ip4-frags" family until the datagram is whole.
// Here: the queue key and its hash, the per-fragment checks, joining the
// datagram's header back together, expiry with its ICMP message, and the
// settings.
#include <net/inet_frag.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/drop_reasons.h>
#include <zelvo/errno.h>
#include <zelvo/inet.h>
#include <zelvo/jhash.h>
#include <zelvo/jiffies.h>
#include <zelvo/module.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/panic.h>
#include <zelvo/slab.h>
#include <zelvo/timer.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>

// The largest value the 16-bit tot_len field can hold. ip_frag_reasm compares the joined length
// with it before narrowing that length to u16.
#define IPV4_MAX_DATAGRAM 65535u
#define ETHERTYPE_IPV4 0x0800

// Users that are part of the key. Packet sockets, and the ranges kept for
// connection tracking on input (plain, bridged): their expired datagrams
// draw no ICMP unless the route is local.
#define IP_DEFRAG_AF_PACKET 196613u
#define IP_DEFRAG_CONNTRACK_IN 2u
#define IP_DEFRAG_CONNTRACK_IN_END 65537u
#define IP_DEFRAG_CONNTRACK_BRIDGE_IN 131074u
#define IP_DEFRAG_CONNTRACK_BRIDGE_IN_END 196609u

// What tells one datagram's fragments from another's. The bytes are hashed and compared raw, so
// the struct must have no padding: protocol is a u16, though the header field is one byte, to fill
// the last word.
struct frag_v4_compare_key {
	__be32 saddr;
	__be32 daddr;
	u32 user;
	u32 vif;
	__be16 id;
	u16 protocol;
};
// 4 + 4 + 4 + 4 + 2 + 2 = 20 bytes, five words. A field that added padding or broke the word
// multiple would upset both jhash2 and memcmp.
static_assert(sizeof(struct frag_v4_compare_key) == 20);

// The IPv4 queue: the engine's part first.
struct ipq {
	struct inet_frag_queue q;
	// Set of the ECN codepoints seen so far, one bit for each, as made by ip4_frag_ecn. It ends up
	// as the index into ip_frag_ecn_table.
	u8 ecn;
	// Size, header included, of the largest fragment that carried DF; compared with q.max_size
	// when the header is rebuilt.
	u16 max_df_size;
	// Index of the device that brought the latest accepted fragment. An index and not a pointer,
	// because the device may be gone by the time ip_expire looks it up.
	int iif;
	// Value of the peer's counter when this queue last got a fragment; ip_frag_too_far measures
	// the distance from it.
	unsigned int rid;
	// Counted reference to the source's record, or null, in which case the queue is exempt from
	// the distance check.
	struct inet_peer *peer;
};

static struct ipq *ipq_of(struct inet_frag_queue *q) { return container_of(q, struct ipq, q); }

// Turns the two ECN bits into a one-bit mask, so that fragments can be ORed together without
// losing which values occurred: ECN 2 gives 4, ECN 3 gives 8, and a datagram with both gives 12.
static u8 ip4_frag_ecn(u8 tos) { return (u8)(1u << (tos & 3)); }

struct inet_frags ip4_frags;

/* ---- Queue callbacks ---- */

// The key is compared and hashed as five whole 32-bit words.
static u32 ip4_key_hashfn(const void *data, u32, u32 seed)
{
	return jhash2((const u32 *)data, sizeof(struct frag_v4_compare_key) / sizeof(u32), seed);
}

// Hashes the key stored in a queue. It must give the same result as ip4_key_hashfn for the same
// key, or lookups would miss queues that exist.
static u32 ip4_obj_hashfn(const void *data, u32, u32 seed)
{
	const struct inet_frag_queue *q = (const struct inet_frag_queue *)data;

	return jhash2(q->key_words, sizeof(struct frag_v4_compare_key) / sizeof(u32), seed);
}

// Returns 0 for a match, as rhashtable expects, and 1 for a difference.
static int ip4_obj_cmpfn(struct rhashtable_cmp_arg *arg, const void *ptr)
{
	const struct inet_frag_queue *q = (const struct inet_frag_queue *)ptr;

	return !!memcmp(q->key, arg->key, sizeof(struct frag_v4_compare_key));
}

static void ip4_frag_init(struct inet_frag_queue *q, const void *a)
{
	struct ipq *qp = ipq_of(q);
	struct net_namespace *net = q->dir->net;
	const auto *key = (const struct frag_v4_compare_key *)a;

	memcpy(q->key, key, sizeof(*key));
	qp->ecn = 0;
	qp->peer = nullptr;
	// Decided once, when the queue is made: with max_dist at 0 here the queue gets no peer, and
	// raising the setting later does not bring it under the distance check.
	if (q->dir->max_dist && net->ipv4.peers) {
		// The record is the tree's; the queue keeps a reference of its own.
		rcu_read_lock();
		struct inet_peer *peer = inet_getpeer_v4(net->ipv4.peers, key->saddr, (int)key->vif);
		// A record whose count has already reached zero is on its way out and must not be revived;
		// the queue then goes without a peer.
		if (peer && refcount_inc_not_zero(&peer->refcnt))
			qp->peer = peer;
		rcu_read_unlock();
	}
}

static void ip4_frag_free(struct inet_frag_queue *q)
{
	struct ipq *qp = ipq_of(q);

	// Gives back the reference taken in ip4_frag_init.
	if (qp->peer)
		inet_putpeer(qp->peer);
}

static const struct frag_v4_compare_key *ipq_key(const struct ipq *qp)
{
	return (const struct frag_v4_compare_key *)qp->q.key;
}

// True for users whose expired datagrams may belong to somebody else; ip_expire then answers only
// if the route is local. Both ends of the ranges are included.
static bool frag_expire_skip_icmp(u32 user)
{
	return user == IP_DEFRAG_AF_PACKET ||
	       (user >= IP_DEFRAG_CONNTRACK_IN && user <= IP_DEFRAG_CONNTRACK_IN_END) ||
	       (user >= IP_DEFRAG_CONNTRACK_BRIDGE_IN && user <= IP_DEFRAG_CONNTRACK_BRIDGE_IN_END);
}

// A datagram that did not complete in time: its first fragment, if it came,
// tells the sender so.
static void ip_expire(struct timer_list *t)
{
	struct inet_frag_queue *frag = container_of(t, struct inet_frag_queue, timer);
	enum skb_drop_reason reason = DROP_REASON_FRAG_REASM_TIMEOUT;
	struct sk_buff *head = nullptr;
	struct ipq *qp = ipq_of(frag);
	struct net_namespace *net = frag->dir->net;

	rcu_read_lock();
	// The directory is being torn down and its queues go with it, so nothing is counted or sent.
	// The reference is still dropped at the end.
	if (READ_ONCE(frag->dir->dead))
		goto out_rcu_unlock;
	spin_lock(&qp->q.lock);
	// The last fragment may have arrived while this handler waited for the lock; a finished queue
	// is not a timeout.
	if (qp->q.flags & FRAG_COMPLETE)
		goto out;
	qp->q.flags |= FRAG_DROP;
	inet_frag_kill(&qp->q);
	ip_stats_inc(net, ip_mib::ReasmFails);
	ip_stats_inc(net, ip_mib::ReasmTimeout);
	// ICMP sends this message only when fragment zero is at hand, since the error has to quote the
	// start of the datagram.
	if (!(qp->q.flags & FRAG_FIRST_IN))
		goto out;

	// From here the fragment belongs to this function, which frees it at the end whichever way it
	// leaves.
	head = inet_frag_pull_head(&qp->q);
	if (!head)
		goto out;
	head->dev = dev_get_by_index_rcu(net, qp->iif);
	if (!head->dev)
		goto out;
	{
		const struct ipv4_header *iph = ipv4_hdr(head);
		// The route was dropped when the fragment was queued, so it is looked up afresh: icmp_send
		// needs one, and so does the local test below.
		int err = ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, head->dev);
		if (err) {
			reason = DROP_REASON_NOT_SPECIFIED;
			goto out;
		}
	}
	if (frag_expire_skip_icmp(ipq_key(qp)->user) && skb_ipv4_route(head)->rt_type != RTN_LOCAL)
		goto out;
	// Sending may lead back into the IP stack, so the queue's lock is released first. The jump
	// below then skips the second unlock.
	spin_unlock(&qp->q.lock);
	// Code 1 is "fragment reassembly time exceeded".
	icmp_send(head, ICMP_TYPE_TIME_EXCEEDED, 1, 0);
	goto out_rcu_unlock;
out:
	spin_unlock(&qp->q.lock);
out_rcu_unlock:
	rcu_read_unlock();
	if (head)
		kfree_skb_reason(head, reason);
	// The expiry handler's own reference to the queue, dropped on all paths.
	inet_frag_put(&qp->q);
}

/* ---- Queueing ---- */

// The distance check found the queue too far behind its source: start it afresh.
static int ip_frag_reinit(struct ipq *qp)
{
	// Gives the emptied queue a full new timeout, but only if its timer is still pending; a timer
	// that has fired is not started again.
	if (!mod_timer_pending(&qp->q.timer, jiffies + (unsigned long)qp->q.dir->timeout)) {
		// Already expiring: let it go.
		refcount_inc(&qp->q.refcnt);
		// The extra reference keeps the queue in being across the kill and is returned right
		// after.
		inet_frag_kill(&qp->q);
		inet_frag_put(&qp->q);
		return -ETIMEDOUT;
	}
	// The purge returns the memory the fragments were charged for in ip_frag_queue; taking it off
	// keeps the directory's total true.
	unsigned int sum = inet_frag_rbtree_purge(&qp->q.fragments, DROP_REASON_FRAG_TOO_FAR);
	atomic_sub((int)sum, &qp->q.dir->mem);
	// Forgets the first and last marks along with the data, so that the fragment now arriving is
	// handled as the first of a new datagram under the same key.
	qp->q.flags = 0;
	qp->q.len = 0;
	qp->q.received = 0;
	qp->q.fragments = RB_ROOT;
	qp->q.tail = nullptr;
	qp->q.last_run_head = nullptr;
	qp->iif = 0;
	qp->ecn = 0;
	return 0;
}

// Whether the source sent too many other fragments since this queue's last one.
static bool ip_frag_too_far(struct ipq *qp)
{
	struct inet_peer *peer = qp->peer;
	unsigned int max = (unsigned int)qp->q.dir->max_dist;

	// No record for the source, or the check is switched off by a max_dist of 0.
	if (!peer || !max)
		return false;
	// The counter is shared by the queues of one source. With max 64: this queue last saw 10, 70
	// fragments went to others, this one makes it 81, and 81 - 10 = 71 is too far. Unsigned
	// subtraction keeps this right when the counter wraps.
	unsigned int start = qp->rid;
	unsigned int end = (unsigned int)atomic_inc_return(&peer->rid);
	qp->rid = end;
	// An empty queue holds nothing stale, so the distance does not matter to it.
	bool rc = qp->q.tail && (end - start) > max;
	if (rc)
		ip_stats_inc(qp->q.dir->net, ip_mib::ReasmFails);
	return rc;
}

static int ip_frag_reasm(struct ipq *qp, struct sk_buff *skb, struct sk_buff *prev_tail, struct net_device *dev);

// Adds one fragment under the queue's lock: -EINPROGRESS while the datagram is incomplete.
static int ip_frag_queue(struct ipq *qp, struct sk_buff *skb)
{
	// Takes over skb: it is queued, freed, or, on a return of 0, turned into the whole datagram.
	// After an error the caller must not touch it again.
	struct net_namespace *net = qp->q.dir->net;
	int err = -ENOENT;

	// The lookup ran without the queue's lock, so another CPU may have finished this datagram in
	// between.
	if (qp->q.flags & FRAG_COMPLETE) {
		kfree_skb_reason(skb, DROP_REASON_DUP_FRAG);
		return -ENOENT;
	}
	if (!(ip_cb(skb)->flags & IP_CB_FRAG_COMPLETE) && unlikely(ip_frag_too_far(qp))) {
		err = ip_frag_reinit(qp);
		if (unlikely(err)) {
			kfree_skb(skb);
			return err;
		}
	}

	const struct ipv4_header *iph = ipv4_hdr(skb);
	u8 ecn = ip4_frag_ecn(iph->tos);
	u16 flags = ntohs(iph->frag_off);
	// The low 13 bits count units of 8 bytes: a frag_off of 0x20b9 is MF plus 185, so offset is
	// 1480.
	int offset = (flags & IP_FRAG_OFFSET) << 3;
	unsigned int ihl = iph->ihl * 4u;
	// End of the payload within the datagram, exclusive. A 1500-byte packet with a 20-byte header
	// at offset 1480 ends at 2960.
	int end = offset + (int)(skb->len - (unsigned int)skb_network_offset(skb)) - (int)ihl;
	err = -EINVAL;

	if (!(flags & IP_FRAG_MF)) {
		// The last fragment fixes the length; nothing may reach past it.
		if (end < qp->q.len || ((qp->q.flags & FRAG_LAST_IN) && end != qp->q.len))
			goto discard_qp;
		qp->q.flags |= FRAG_LAST_IN;
		qp->q.len = end;
	} else {
		// Any fragment but the last must end on an 8-byte boundary, as the next offset could not
		// express anything else. The excess is cut, 1485 becoming 1480, and a checksum taken over
		// the longer data no longer holds.
		if (end & 7) {
			end &= ~7;
			if (skb->ip_summed != CSUM_UNNECESSARY)
				skb->ip_summed = CSUM_NONE;
		}
		// len is the furthest end seen so far. Once the last fragment has fixed it, data beyond it
		// contradicts the datagram and ends it.
		if (end > qp->q.len) {
			if (qp->q.flags & FRAG_LAST_IN)
				goto discard_qp;
			qp->q.len = end;
		}
	}
	// No payload, or fewer than 8 bytes in a fragment that is not the last: it could never help to
	// fill the datagram.
	if (end == offset)
		goto discard_qp;

	err = -ENOMEM;
	// Strips everything up to the payload, so that from here skb->len counts payload alone.
	if (!skb_pull(skb, (unsigned int)skb_network_offset(skb) + ihl))
		goto discard_qp;
	// Cuts the bytes that the rounding above took off end; otherwise the length already fits.
	if (skb_trim_rcsum(skb, (unsigned int)(end - offset)))
		goto discard_qp;

	{
		struct net_device *dev = skb->dev;
		// Taken before the insert: ip_frag_reasm needs the tail as it was without this fragment.
		struct sk_buff *prev_tail = qp->q.tail;
		int ins = inet_frag_queue_insert(&qp->q, skb, offset, end);

		if (ins == FRAG_INSERT_DUP) {
			// An exact copy of what is held already: only this one goes.
			kfree_skb_reason(skb, DROP_REASON_DUP_FRAG);
			return -EINVAL;
		}
		// Unlike an exact copy, a partial overlap condemns the whole queue, not just this
		// fragment.
		if (ins == FRAG_INSERT_OVERLAP) {
			ip_stats_inc(net, ip_mib::ReasmOverlaps);
			err = -EINVAL;
			goto discard_qp;
		}
		if (dev)
			qp->iif = dev->ifindex;
		qp->q.stamp = skb->tstamp;
		qp->q.mono_delivery_time = skb->mono_delivery_time;
		// Duplicates and overlaps have been turned away, so the sum equals len only when no hole
		// is left.
		qp->q.received += skb->len;
		qp->ecn |= ecn;
		atomic_add((int)skb->truesize, &qp->q.dir->mem);
		if (offset == 0)
			qp->q.flags |= FRAG_FIRST_IN;

		// Size of the fragment as a packet: 1480 bytes of payload and a 20-byte header make 1500.
		unsigned int fragsize = skb->len + ihl;
		if (fragsize > qp->q.max_size)
			qp->q.max_size = (u16)fragsize;
		if ((flags & IP_FRAG_DF) && fragsize > qp->max_df_size)
			qp->max_df_size = (u16)fragsize;

		// Both ends are in and the bytes add up, for example 1480 + 1480 + 1040 = 4000 with len
		// 4000. The flags are compared for equality, so any further flag also blocks joining.
		if (qp->q.flags == (FRAG_FIRST_IN | FRAG_LAST_IN) && qp->q.received == qp->q.len) {
			// The route reference is set aside while the buffers are rearranged and put back
			// after, so the finished datagram keeps the route this fragment came with.
			unsigned long orefdst = skb->refdst;

			skb->refdst = 0;
			err = ip_frag_reasm(qp, skb, prev_tail, dev);
			skb->refdst = orefdst;
			if (err)
				inet_frag_kill(&qp->q);
			return err;
		}
		// A waiting fragment should not pin a route; ip_expire looks one up if it has to.
		skb_dst_drop(skb);
		return -EINPROGRESS;
	}

discard_qp:
	inet_frag_kill(&qp->q);
	ip_stats_inc(net, ip_mib::ReasmFails);
	kfree_skb(skb);
	return err;
}

// Joins the queue's fragments into skb, the fragment that completed the datagram.
static int ip_frag_reasm(struct ipq *qp, struct sk_buff *skb, struct sk_buff *prev_tail, struct net_device *dev)
{
	struct net_namespace *net = qp->q.dir->net;
	int err;

	// The queue is retired before its fragments are touched, so later arrivals do not join it. The
	// caller's reference keeps qp valid.
	inet_frag_kill(&qp->q);
	u8 ecn = ip_frag_ecn_table[qp->ecn];
	// 0xff marks a mix of ECN values that must not occur within one datagram; it is discarded.
	if (unlikely(ecn == 0xff)) {
		err = -EINVAL;
		goto out_fail;
	}
	{
		void *reasm_data = inet_frag_reasm_prepare(&qp->q, skb, prev_tail);
		if (!reasm_data) {
			err = -ENOMEM;
			goto out_fail;
		}
		// Offsets reach 65528, so the pieces can add up to too much: 20 + 65520 = 65540, which a
		// u16 would wrap to 4.
		unsigned int len = ipv4_hdr(skb)->ihl * 4u + (unsigned int)qp->q.len;
		if (len > IPV4_MAX_DATAGRAM) {
			if (net_ratelimit())
				pr_info("IPv4: Oversized IP packet from %pI4\n", &ipq_key(qp)->saddr);
			err = -E2BIG;
			goto out_fail;
		}
		inet_frag_reasm_finish(&qp->q, skb, reasm_data, ipq_key(qp)->user == IP_DEFRAG_LOCAL_DELIVER);

		skb->dev = dev;
		ip_cb(skb)->frag_max_size = max(qp->max_df_size, qp->q.max_size);

		struct ipv4_header *iph = ipv4_hdr(skb);
		iph->tot_len = htons((u16)len);
		// Bits are only added to the header's own ECN field; the table supplies those that the
		// other fragments call for.
		iph->tos |= ecn;
		// The largest fragment had DF: the datagram keeps it, so that forwarding cuts it no further.
		if (qp->max_df_size == qp->q.max_size) {
			ip_cb(skb)->flags |= IP_CB_FRAG_PMTU;
			// Besides setting DF, the plain store clears MF and the offset, which the header still
			// had from its time as a fragment.
			iph->frag_off = htons(IP_FRAG_DF);
		} else {
			iph->frag_off = 0;
		}
		// Must come after the changes to tot_len, tos and frag_off, all of which the header
		// checksum covers.
		ip_send_check(iph);
	}
	ip_stats_inc(net, ip_mib::ReasmOKs);
	// The fragments belong to skb now; emptying the queue keeps its release from freeing them a
	// second time.
	qp->q.fragments = RB_ROOT;
	qp->q.tail = nullptr;
	qp->q.last_run_head = nullptr;
	return 0;

out_fail:
	ip_stats_inc(net, ip_mib::ReasmFails);
	return err;
}

// Returns 0 when skb has become the whole datagram. Otherwise skb is no longer the caller's:
// -EINPROGRESS means it is held for the rest, other errors that the fragment was lost.
int ip_defrag(struct net_namespace *net, struct sk_buff *skb, u32 user)
{
	struct net_device *dev = skb->dev ? skb->dev : skb_dst(skb) ? skb_dst(skb)->dev : nullptr;
	// Index of the L3 master device, or 0 without one: equal addresses and ids in separate routing
	// domains do not mix. The lookup relies on the caller being in an RCU read section.
	int vif = dev ? l3mdev_master_ifindex_rcu(dev) : 0;

	ip_stats_inc(net, ip_mib::ReasmReqds);
	// A fragment may wait here for the whole timeout; it must not stay charged to the socket that
	// sent it.
	skb_orphan(skb);

	const struct ipv4_header *iph = ipv4_hdr(skb);
	struct frag_v4_compare_key key = {};
	key.saddr = iph->saddr;
	key.daddr = iph->daddr;
	key.user = user;
	key.vif = (u32)vif;
	key.id = iph->id;
	key.protocol = iph->protocol;

	// The directory is null before a namespace is set up and after it is gone; that counts as a
	// failure like a queue that could not be had.
	struct inet_frag_queue *q = net->ipv4.fqdir ? inet_frag_find(net->ipv4.fqdir, &key) : nullptr;
	if (!q) {
		ip_stats_inc(net, ip_mib::ReasmFails);
		kfree_skb(skb);
		return -ENOMEM;
	}
	struct ipq *qp = ipq_of(q);
	spin_lock(&qp->q.lock);
	int ret = ip_frag_queue(qp, skb);
	spin_unlock(&qp->q.lock);
	// Returns the lookup's reference; if the queue was killed meanwhile, this may be the last one.
	inet_frag_put(&qp->q);
	return ret;
}
EXPORT_SYMBOL(ip_defrag);

// Returns skb untouched if it is no fragment or its header makes no sense, the joined datagram if
// this fragment completed it, and null if the fragment was held or dropped.
struct sk_buff *ip_check_defrag(struct net_namespace *net, struct sk_buff *skb, u32 user)
{
	struct ipv4_header iph;
	int netoff;

	if (skb->protocol != htons(ETHERTYPE_IPV4))
		return skb;
	netoff = skb_network_offset(skb);
	// The header is copied out because it may not lie in the linear part yet, and skb may still be
	// shared at this point.
	if (skb_copy_bits(skb, netoff, &iph, sizeof(iph)) < 0)
		return skb;
	if (iph.ihl < 5 || iph.version != 4)
		return skb;
	unsigned int len = ntohs(iph.tot_len);
	// Cut short, or a total length smaller than the header itself: left for others to judge.
	if (skb->len < (unsigned int)netoff + len || len < iph.ihl * 4u)
		return skb;
	if (!(ntohs(iph.frag_off) & (IP_FRAG_MF | IP_FRAG_OFFSET)))
		return skb;

	// Pulling and trimming change the buffer, so other holders keep the original and work goes on
	// with a clone. Our hold on the original is released even if cloning failed.
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);

		kfree_skb(skb);
		if (!nskb)
			return nullptr;
		skb = nskb;
	}
	// ip_defrag reads the header in place, so it must be linear. Link padding has to go too: a
	// 28-byte packet padded to 46 would otherwise pass 18 stray bytes off as payload.
	if (!skb_may_pull(skb, (unsigned int)netoff + iph.ihl * 4u) ||
	    skb_trim_rcsum(skb, (unsigned int)netoff + len)) {
		kfree_skb(skb);
		return nullptr;
	}
	// The control block may hold another layer's data, which ip_frag_queue would read as flags.
	memset(ip_cb(skb), 0, sizeof(struct ip_skb_cb));
	if (ip_defrag(net, skb, user))
		return nullptr;
	// The hash was worked out for a single fragment; clearing it has it computed again for the
	// whole datagram.
	skb->hash = 0;
	skb->l4_hash = 0;
	skb->sw_hash = 0;
	return skb;
}
EXPORT_SYMBOL(ip_check_defrag);

/* ---- Settings ---- */

static unsigned long ipfrag_dummy_zero;
// An int, as proc_dointvec_minmax reads its bounds as int; the unsigned long zero above serves the
// long handler.
static const int ipfrag_int_zero = 0;

// The data pointers are filled in per namespace by ip4_frags_ns_ctl_register, which addresses the
// entries by position: their order must match there.
static struct ctl_table ip4_frags_ns_ctl_table[] = {
	{.procname = "ipfrag_high_thresh", .data = nullptr, .maxlen = sizeof(long), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax},
	{.procname = "ipfrag_low_thresh", .data = nullptr, .maxlen = sizeof(long), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax},
	{.procname = "ipfrag_time", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "ipfrag_max_dist", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax},
};
#define IP4_FRAGS_NS_ENTRIES (sizeof(ip4_frags_ns_ctl_table) / sizeof(ip4_frags_ns_ctl_table[0]))

static int ip4_frags_ns_ctl_register(struct net_namespace *net)
{
	struct ctl_table *table = ip4_frags_ns_ctl_table;

	// The pointers differ between namespaces, so all but the initial one get a copy of the table.
	if (net != &init_net) {
		table = (struct ctl_table *)kmemdup(table, sizeof(ip4_frags_ns_ctl_table), GFP_KERNEL);
		if (!table)
			return -ENOMEM;
	}
	struct fqdir *fqdir = net->ipv4.fqdir;
	// Each threshold is bounded by the other; the distance is never negative.
	table[0].data = &fqdir->high_thresh;
	table[0].extra1 = &fqdir->low_thresh;
	table[1].data = &fqdir->low_thresh;
	table[1].extra1 = &ipfrag_dummy_zero;
	table[1].extra2 = &fqdir->high_thresh;
	table[2].data = &fqdir->timeout;
	table[3].data = &fqdir->max_dist;
	table[3].extra1 = (void *)&ipfrag_int_zero;
	net->ipv4.frags_hdr = register_net_sysctl_sz(net, "net/ipv4", table, IP4_FRAGS_NS_ENTRIES);
	if (!net->ipv4.frags_hdr) {
		if (net != &init_net)
			kfree(table);
		return -ENOMEM;
	}
	return 0;
}

static void ip4_frags_ns_ctl_unregister(struct net_namespace *net)
{
	// Read first, because unregistering gives up the header that holds it.
	struct ctl_table *table = net->ipv4.frags_hdr->ctl_table_arg;

	unregister_net_sysctl_table(net->ipv4.frags_hdr);
	net->ipv4.frags_hdr = nullptr;
	if (table != ip4_frags_ns_ctl_table)
		kfree(table);
}

static int ipv4_frags_init_net(struct net_namespace *net)
{
	int res = fqdir_init(&net->ipv4.fqdir, &ip4_frags, net);
	if (res < 0)
		return res;
	// Starting values: 4 MiB and 3 MiB of fragment memory, 30 seconds for a datagram to complete,
	// and a distance of 64 fragments. They are in place before the settings become visible.
	struct fqdir *fqdir = net->ipv4.fqdir;
	fqdir->high_thresh = 4 * 1024 * 1024;
	fqdir->low_thresh = 3 * 1024 * 1024;
	fqdir->timeout = 30 * HZ;
	fqdir->max_dist = 64;
	res = ip4_frags_ns_ctl_register(net);
	if (res < 0) {
		fqdir_exit(fqdir);
		net->ipv4.fqdir = nullptr;
	}
	return res;
}

// No new queue from here on; those left go with the directory.
static void ipv4_frags_pre_exit_net(struct net_namespace *net)
{
	// A limit of 0 leaves no room for new queues, and the dead mark makes ip_expire stand back.
	WRITE_ONCE(net->ipv4.fqdir->high_thresh, 0);
	WRITE_ONCE(net->ipv4.fqdir->dead, true);
}

static void ipv4_frags_exit_net(struct net_namespace *net)
{
	// The settings point into the directory, so they must be gone before it is.
	ip4_frags_ns_ctl_unregister(net);
	fqdir_exit(net->ipv4.fqdir);
	net->ipv4.fqdir = nullptr;
}

static struct pernet_operations ip4_frags_ops = {
	.ops_link = LIST_HEAD_INIT(ip4_frags_ops.ops_link),
	.init = ipv4_frags_init_net,
	.pre_exit = ipv4_frags_pre_exit_net,
	.exit = ipv4_frags_exit_net,
};

// Fills in the family's description before inet_frags_init uses it. Failure at any step is fatal.
void ipv4_frags_init(void)
{
	ip4_frags.constructor = ip4_frag_init;
	ip4_frags.destructor = ip4_frag_free;
	// The engine allocates whole ipq objects, which is what lets ipq_of step from its part to
	// ours.
	ip4_frags.queue_size = sizeof(struct ipq);
	ip4_frags.expire = ip_expire;
	ip4_frags.cache_name = "ip4-frags";
	ip4_frags.hash_params.key_len = sizeof(struct frag_v4_compare_key);
	ip4_frags.hash_params.key_offset = offsetof(struct inet_frag_queue, key);
	ip4_frags.hash_params.head_offset = offsetof(struct inet_frag_queue, node);
	ip4_frags.hash_params.automatic_shrinking = true;
	ip4_frags.hash_params.hashfn = ip4_key_hashfn;
	ip4_frags.hash_params.obj_hashfn = ip4_obj_hashfn;
	ip4_frags.hash_params.obj_cmpfn = ip4_obj_cmpfn;
	if (inet_frags_init(&ip4_frags))
		panic("IP: failed to allocate ip4_frags cache\n");
	// Dying namespaces hand their queues to the engine's workqueue; it must exist by then.
	if (!inet_frag_wq && inet_frag_wq_setup())
		panic("IP: failed to set up the fragment queues\n");
	// Comes last: registering runs ipv4_frags_init_net for namespaces that already exist, and that
	// needs ip4_frags ready.
	if (register_pernet_subsys(&ip4_frags_ops))
		panic("IP: failed to set up the fragment queues\n");
}
