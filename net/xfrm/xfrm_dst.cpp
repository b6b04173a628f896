// Bundle entries of the IPsec output lookup: chains of route entries, one
// per SA, ending in the plain route; dummy and queueing entries for flows
// whose SAs are still missing; the hold queue that retries them; and the
// route operations every bundle entry answers with.
#include <net/xfrm_dst.h>
#include <net/sock.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/rcupdate.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <uapi/if.h>
#include <zelvo/netfilter.h>

#ifndef AF_INET
#define AF_INET 2
#endif
#ifndef AF_INET6
#define AF_INET6 10
#endif

// The hold is expected to land on an entry that is still referenced; a failed one shows up as a
// warning and is not reported to the caller.
static inline void xd_hold(struct dst_entry *dst) { WARN_ON(!dst_hold_live(dst)); }
static inline u32 xd_mtu(const struct dst_entry *dst) { return dst->ops->mtu(dst); }
// An entry whose obsolete field is zero is taken as valid without asking its operations. That is
// why bundle and queueing entries are marked -1: the nonzero value forces their check hook to run
// on reuse.
static inline struct dst_entry *xd_check(struct dst_entry *dst, u32 cookie)
{
	return dst->obsolete ? dst->ops->check(dst, cookie) : dst;
}
// Metric numbers start at one while the array starts at zero, so metric 8 is stored at index 7. If
// the entry has no writable metrics, the value is dropped silently.
static void xd_metric_set(struct dst_entry *dst, int metric, u32 val)
{
	u32 *p = dst_metrics_write_ptr(dst);

	if (p)
		p[metric - 1] = val;
}
static void xd_copy_metrics(struct dst_entry *dst, const struct dst_entry *src)
{
	const u32 *s = dst_metrics_ptr(src);
	u32 *d;

	// A source still on the shared defaults has nothing of its own to pass on, so the copy is
	// skipped.
	if (s == dst_default_metrics.metrics)
		return;
	d = dst_metrics_write_ptr(dst);
	if (d)
		memcpy(d, s, RTAX_MAX * sizeof(u32));
}
// IPv4 routes have no cookie here and report 0; the cast to rt6_info holds just for AF_INET6
// entries.
static u32 xd_cookie(const struct dst_entry *dst)
{
	return dst->ops->family == AF_INET6 ? rt6_get_cookie((const struct rt6_info *)dst) : 0;
}

// Returns an entry with one reference, or an ERR_PTR and never null, so callers must test with
// IS_ERR. The RCU section keeps the family's record in place until dst_alloc has used the
// operations.
struct xfrm_dst *xfrm_dst_alloc(struct net_namespace *net, int family)
{
	const struct xfrm_policy_afinfo *afinfo;
	struct xfrm_dst *xdst;
	struct dst_ops *ops;

	rcu_read_lock();
	afinfo = xfrm_policy_get_afinfo((unsigned short)family);
	if (!afinfo) {
		rcu_read_unlock();
		return (struct xfrm_dst *)ERR_PTR(-EINVAL);
	}
	// Entries count against the namespace's own copy of the operations.
	ops = family == AF_INET ? xfrm4_net_dst_ops(net) : family == AF_INET6 ? xfrm6_net_dst_ops(net) : nullptr;
	if (!ops)
		ops = afinfo->dst_ops;
	xdst = (struct xfrm_dst *)dst_alloc(ops, nullptr, 1, DST_OBSOLETE_NONE, 0);
	rcu_read_unlock();
	if (!xdst)
		return (struct xfrm_dst *)ERR_PTR(-ENOBUFS);
	// dst_alloc sets up the leading dst_entry; the rest is cleared here so that xfrm_dst_destroy
	// finds null pointers and a zero policy count in an entry that was abandoned half built.
	memset((char *)xdst + sizeof(struct dst_entry), 0, sizeof(*xdst) - sizeof(struct dst_entry));
	return xdst;
}

// Drops what the entry owns: its policies, route, SA and child. The path pointer is left alone
// because it is borrowed: the last entry's child holds the reference to that same route. Fields
// are cleared as they are released, so a second call would find nothing to drop.
void xfrm_dst_destroy(struct xfrm_dst *xdst)
{
	for (int i = 0; i < xdst->num_pols && i < 2; i++)
		if (xdst->pols[i])
			xfrm_pol_put(xdst->pols[i]);
	xdst->num_pols = 0;
	dst_release(xdst->route);
	xdst->route = nullptr;
	if (xdst->u.dst.xfrm_state) {
		xfrm_state_ref_put(xdst->u.dst.xfrm_state);
		xdst->u.dst.xfrm_state = nullptr;
	}
	dst_release(xdst->child);
	xdst->child = nullptr;
}

static int xfrm_fill_dst(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *fl)
{
	const struct xfrm_policy_afinfo *afinfo;
	int err;

	rcu_read_lock();
	afinfo = xfrm_policy_get_afinfo(xdst->u.dst.ops->family);
	err = afinfo ? afinfo->fill_dst(xdst, dev, fl) : -EINVAL;
	rcu_read_unlock();
	return err;
}

// The cookie stored here is what xfrm_bundle_ok later hands to the path's check. For IPv4 the
// field keeps the zero from allocation.
static void xfrm_init_path(struct xfrm_dst *path, struct dst_entry *dst, int nfheader_len)
{
	if (dst->ops->family == AF_INET6) {
		path->path_cookie = xd_cookie(dst);
		path->u.rt6.filter_header_len = (u16)nfheader_len;
	}
}

// An SA with an unspecified selector family serves both; pick the flow's.
static u8 xfrm_inner_family(const struct xfrm_state *x, unsigned short family)
{
	if (x->sel.family == 0 && x->inner_mode.family != family)
		return x->inner_mode_other.family;
	return x->inner_mode.family;
}

static int xfrm_discard_out(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	return dst_discard_out(net, sk, skb);
}

// Frees a chain no reader has seen.
static void xfrm_chain_free(struct dst_entry *head)
{
	if (head)
		dst_release_immediate(head);
}

// Needs nx between 1 and XFRM_MAX_DEPTH: the chain array has that many slots, and the code after
// the loop uses the last entry without a null test. The function takes over the nx SA references
// whether it succeeds or fails, but takes its own hold on dst, so the caller's stays with the
// caller.
struct dst_entry *xfrm_bundle_create(struct xfrm_policy *policy, struct xfrm_state **xfrm, int nx,
				     const struct flowi *fl, struct dst_entry *dst)
{
	struct net_namespace *net = policy->net;
	union xfrm_address saddr, daddr;
	struct dst_entry *dst_prev = nullptr, *head = nullptr;
	struct xfrm_dst *xdst_prev = nullptr;
	unsigned short family = policy->selector.family;
	unsigned short flow_family = family;
	int i = 0, err, header_len = 0, nfheader_len = 0, trailer_len = 0;
	// The mask keeps three bits of the IPv4 TOS for the route lookups; 0x12, for example, becomes
	// 0x10.
	int tos = family == AF_INET ? (fl->u.ip4.flowi4_tos & 0x1c) : 0;
	struct xfrm_dst *chain[XFRM_MAX_DEPTH];

	xfrm_flow_addrs(fl, family, &saddr, &daddr);
	// Inside the loop dst carries one reference that is not yet stored. It becomes the current
	// entry's route, and the branch below then obtains a fresh one for the next round, or for the
	// end of the chain.
	xd_hold(dst);
	for (; i < nx; i++) {
		struct xfrm_dst *xdst = xfrm_dst_alloc(net, family);
		struct dst_entry *dst1;
		u8 inner_family;

		if (IS_ERR(xdst)) {
			err = (int)PTR_ERR(xdst);
			// No entry exists to take this reference as its route, so it is dropped by hand.
			dst_release(dst);
			goto put_states;
		}
		chain[i] = xdst;
		dst1 = &xdst->u.dst;
		if (!dst_prev)
			head = dst1;
		else
			xdst_prev->child = dst1;
		inner_family = xfrm_inner_family(xfrm[i], flow_family);
		xdst->route = dst;
		xd_copy_metrics(dst1, dst);
		if (xfrm[i]->props.mode != XFRM_MODE_TRANSPORT) {
			struct xfrm_dst_lookup_params params = {};
			const union xfrm_address *s = &xfrm[i]->props.saddr, *d = &xfrm[i]->id.daddr;
			u32 mark = 0;

			// Bits under the mask come from the SA, the others from the flow. With a flow mark of
			// 0x1234, m of 0xff and v of 0x56, the lookup uses 0x1256.
			if (xfrm[i]->props.smark.m || xfrm[i]->props.smark.v)
				mark = (fl->u.__fl_common.mark & ~xfrm[i]->props.smark.m) |
				       (xfrm[i]->props.smark.v & xfrm[i]->props.smark.m);
			if (!xfrm_dev_offload_type(&xfrm[i]->offload) ||
			    xfrm_dev_offload_type(&xfrm[i]->offload) != XFRM_DEV_OFFLOAD_PACKET)
				family = xfrm[i]->props.family;
			params.net = net;
			params.tos = tos;
			params.oif = fl->u.__fl_common.oif;
			if (!params.oif)
				params.oif = fl->u.__fl_common.l3_master;
			// Flag 4 makes the care-of address the source and keeps the previous destination; flag
			// 8 does the reverse. Without either, the SA's own two endpoints are used.
			if (xfrm[i]->type && (xfrm[i]->type->flags & 4) && xfrm[i]->coaddr) {
				s = xfrm[i]->coaddr;
				d = &daddr;
			} else if (xfrm[i]->type && (xfrm[i]->type->flags & 8) && xfrm[i]->coaddr) {
				s = &saddr;
				d = xfrm[i]->coaddr;
			}
			params.saddr = s;
			params.daddr = d;
			params.mark = mark;
			params.ipproto = xfrm[i]->id.proto;
			if (xfrm[i]->encap && (xfrm[i]->encap->encap_type == 2 || xfrm[i]->encap->encap_type == 7)) {
				// 17 and 6 are the IP protocol numbers of UDP and TCP, so the route is looked up
				// for the encapsulated packet with its ports, not for the bare IPsec protocol.
				params.ipproto = xfrm[i]->encap->encap_type == 2 ? 17 : 6;
				params.uli.sport = xfrm[i]->encap->encap_sport;
				params.uli.dport = xfrm[i]->encap->encap_dport;
			}
			dst = __xfrm_dst_lookup(family, &params);
			err = IS_ERR(dst) ? (int)PTR_ERR(dst) : 0;
			if (err)
				goto put_states;
			// The addresses of this lookup become the flow seen by the next SA, which may need
			// them for its care-of case. They are updated after the lookup succeeded, since s and
			// d may point at these very variables.
			saddr = *s;
			daddr = *d;
		} else {
			// Transport mode leaves the addresses alone, so the next entry shares the same route
			// and needs a reference of its own.
			xd_hold(dst);
		}
		// From here the entry owns the SA reference. A failure earlier in this round leaves the
		// field null and i unchanged, so put_states releases that SA exactly once.
		dst1->xfrm_state = xfrm[i];
		// Remembered so that xfrm_bundle_ok can tell when the SA has changed since the bundle was
		// built.
		xdst->xfrm_genid = xfrm[i]->genid;
		dst1->obsolete = -1;
		dst1->last_use = jiffies;
		dst1->input = dst_discard_input;
		{
			const struct xfrm_state_afinfo *sa;

			rcu_read_lock();
			sa = xfrm_state_afinfo_get_rcu(inner_family);
			dst1->output = sa && sa->output ? sa->output : xfrm_discard_out;
			rcu_read_unlock();
		}
		dst_prev = dst1;
		xdst_prev = xdst;
		header_len += xfrm[i]->props.header_len;
		if (xfrm[i]->type && (xfrm[i]->type->flags & 1))
			nfheader_len += xfrm[i]->props.header_len;
		trailer_len += xfrm[i]->props.trailer_len;
	}
	// The reference left over from the loop goes to the last entry as its child; the head's path
	// points at the same route without a hold.
	xdst_prev->child = dst;
	((struct xfrm_dst *)head)->path = dst;
	if (!dst->dev) {
		err = -ENODEV;
		goto free_dst;
	}
	xfrm_init_path((struct xfrm_dst *)head, dst, nfheader_len);
	{
		u32 child_mtu = xd_mtu(dst);

		// Runs from the innermost child outwards because an entry's MTU depends on that of its
		// child. If the path allows 1500, the last SA leaves 1438 of it and that entry's route
		// allows 1400, the entry gets 1400, and the one before it starts from 1400.
		for (int j = nx - 1; j >= 0; j--) {
			struct xfrm_dst *x = chain[j];
			u32 mtu, route_mtu = xd_mtu(x->route);

			x->child_mtu_cached = child_mtu;
			x->route_mtu_cached = route_mtu;
			mtu = xfrm_state_mtu(x->u.dst.xfrm_state, (int)child_mtu);
			if (mtu > route_mtu)
				mtu = route_mtu;
			xd_metric_set(&x->u.dst, RTAX_MTU, mtu);
			child_mtu = mtu;
		}
	}
	// An entry records the room needed by itself and those after it. With header lengths of 20 and
	// 36, the head gets 56 and the second entry 36.
	for (int j = 0; j < nx; j++) {
		struct xfrm_dst *x = chain[j];

		err = xfrm_fill_dst(x, dst->dev, fl);
		if (err)
			goto free_dst;
		x->u.dst.header_len = (u16)header_len;
		x->u.dst.trailer_len = (u16)trailer_len;
		header_len -= x->u.dst.xfrm_state->props.header_len;
		trailer_len -= x->u.dst.xfrm_state->props.trailer_len;
	}
	return head;

put_states:
	// SAs before i already belong to entries and go with the chain; those from i on have no owner
	// yet. Jumps to free_dst come after the loop, when no SA is left over.
	for (; i < nx; i++)
		xfrm_state_ref_put(xfrm[i]);
free_dst:
	xfrm_chain_free(head);
	return (struct dst_entry *)ERR_PTR(err);
}

/* ---- Dummy and queueing entries ---- */

// A fast clone of this socket's still in flight: the sender will retransmit.
static bool xfrm_fclone_in_flight(const struct sock *sk, const struct sk_buff *skb)
{
	const struct sk_buff_fclones *fc;

	if (skb->fclone != SKB_FCLONE_FIRST)
		return false;
	fc = skb_fclones(skb);
	return refcount_read(&fc->fclone_ref) > 1 && READ_ONCE(fc->skb2.sk) == sk;
}

// Output hook of queueing entries: parks the packet on the policy's hold queue and arms the timer
// that runs xfrm_policy_queue_process. The packet is consumed on each return, including the error
// one.
static int xdst_queue_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct xfrm_dst *xdst = (struct xfrm_dst *)skb_dst(skb);
	struct xfrm_policy *pol = xdst->pols[0];
	struct xfrm_policy_queue *pq = &pol->holdq;
	unsigned long sched_next;

	(void)net;
	if (xfrm_fclone_in_flight(sk, skb)) {
		kfree_skb(skb);
		return 0;
	}
	spin_lock_bh(&pq->hold_queue.lock);
	// The test is strictly greater, so the queue can reach XFRM_MAX_QUEUE_LEN + 1 packets before
	// new ones are refused.
	if (pq->hold_queue.qlen > XFRM_MAX_QUEUE_LEN) {
		spin_unlock_bh(&pq->hold_queue.lock);
		kfree_skb(skb);
		return -EAGAIN;
	}
	// The packet may outlive the caller's RCU section on the queue, so a borrowed route must
	// become a counted one.
	skb_dst_force(skb);
	if (!pq->timeout)
		pq->timeout = XFRM_QUEUE_TMO_MIN;
	sched_next = jiffies + pq->timeout;
	if (timer_pending(&pq->hold_timer)) {
		// A new packet may bring the retry forward but never push it back, or steady traffic could
		// postpone it without end.
		if (time_before(pq->hold_timer.expires, sched_next))
			sched_next = pq->hold_timer.expires;
		if (del_timer(&pq->hold_timer))
			xfrm_pol_put(pol);
	}
	__skb_queue_tail(&pq->hold_queue, skb);
	// A pending timer owns one policy reference. The deletion above gives it back, and a hold is
	// taken here when mod_timer reports that the timer was not already pending, which keeps one
	// reference per armed timer.
	if (!mod_timer(&pq->hold_timer, sched_next))
		xfrm_pol_hold(pol);
	spin_unlock_bh(&pq->hold_queue.lock);
	return 0;
}

struct xfrm_dst *xfrm_create_dummy_bundle(struct net_namespace *net, struct xfrm_policy **pols, int num_pols,
					  int num_xfrms, const struct flowi *fl, struct dst_entry *dst_orig, int family,
					  int flags)
{
	struct xfrm_dst *xdst = xfrm_dst_alloc(net, family);
	struct dst_entry *dst, *dst1;
	int err;

	if (IS_ERR(xdst))
		return xdst;
	// When queueing is not asked for, is turned off by larval_drop, or there are no SAs to wait
	// for, the entry just records the policies: it has no route, child or path, and its obsolete
	// field stays clear.
	if (!(flags & XFRM_LOOKUP_QUEUE) || READ_ONCE(net->xfrm.settings.larval_drop) || num_xfrms <= 0)
		goto record;
	dst = &xdst->u.dst;
	dst1 = dst_orig;
	xd_hold(dst1);
	xdst->route = dst1;
	xd_copy_metrics(dst, dst1);
	dst->obsolete = -1;
	dst->flags |= DST_XFRM_QUEUE;
	dst->last_use = jiffies;
	// Route and child are the same entry here, but xfrm_dst_destroy releases both, so each needs
	// its own hold.
	xd_hold(dst1);
	xdst->child = dst1;
	xdst->path = dst1;
	xfrm_init_path(xdst, dst1, 0);
	dst->input = dst_discard_input;
	dst->output = xdst_queue_output;
	if (!dst1->dev) {
		err = -ENODEV;
		goto free;
	}
	err = xfrm_fill_dst(xdst, dst1->dev, fl);
	if (err)
		goto free;
record:
	// The entry takes the caller's policy references over.
	for (int i = 0; i < num_pols && i < 2; i++)
		xdst->pols[i] = pols[i];
	xdst->num_pols = num_pols > 2 ? 2 : num_pols;
	xdst->num_xfrms = num_xfrms;
	return xdst;
free:
	// The policy count is still zero at this point, so freeing the entry leaves the policy
	// references with the caller.
	dst_release_immediate(&xdst->u.dst);
	return (struct xfrm_dst *)ERR_PTR(err);
}

/* ---- The hold queue ---- */

static int xfrm_queue_decode(struct sk_buff *skb, struct xfrm_policy *pol, struct flowi *fl)
{
	u32 mark = skb->mark;
	int err;

	// The flow is decoded under the policy's mark so that the lookup can match this policy again;
	// the packet's own mark is put back afterwards, also when decoding fails.
	skb->mark = pol->mark.v;
	err = __xfrm_decode_session(skb, fl, skb_dst(skb)->ops->family, 0);
	skb->mark = mark;
	return err;
}

static void xfrm_queue_purge(struct xfrm_policy_queue *pq)
{
	pq->timeout = 0;
	skb_queue_purge(&pq->hold_queue);
}

// The first queued packet serves as a probe. If its lookup still gives a queueing entry, the wait
// is doubled; if it gives a real route, the whole queue is sent; if it fails, the queue is
// dropped. Each way out releases the policy reference that the fired timer owned.
void xfrm_policy_queue_process(struct timer_list *t)
{
	struct xfrm_policy *pol = from_timer(pol, t, holdq.hold_timer);
	struct xfrm_policy_queue *pq = &pol->holdq;
	struct net_namespace *net = pol->net;
	struct sk_buff_head list;
	struct dst_entry *dst;
	struct sk_buff *skb;
	struct flowi fl;

	spin_lock(&pq->hold_queue.lock);
	skb = skb_peek(&pq->hold_queue);
	if (!skb) {
		spin_unlock(&pq->hold_queue.lock);
		goto out;
	}
	spin_unlock(&pq->hold_queue.lock);
	if (xfrm_queue_decode(skb, pol, &fl))
		goto purge;
	dst = xfrm_dst_path(skb_dst(skb));
	xd_hold(dst);
	dst = xfrm_lookup(net, dst, &fl, skb->sk, XFRM_LOOKUP_QUEUE);
	if (IS_ERR(dst))
		goto purge;
	if (dst->flags & DST_XFRM_QUEUE) {
		dst_release(dst);
		spin_lock(&pq->hold_queue.lock);
		// The wait starts at XFRM_QUEUE_TMO_MIN and doubles per failed round; once it has reached
		// the maximum, the packets are given up.
		if (pq->timeout >= XFRM_QUEUE_TMO_MAX) {
			spin_unlock(&pq->hold_queue.lock);
			goto purge;
		}
		pq->timeout <<= 1;
		// The re-armed timer needs a reference of its own, because the one of this run is dropped
		// at the end.
		if (!mod_timer(&pq->hold_timer, jiffies + pq->timeout))
			xfrm_pol_hold(pol);
		spin_unlock(&pq->hold_queue.lock);
		goto out;
	}
	// The probe's result is not reused: queued packets may belong to different flows, so each is
	// decoded and looked up again below.
	dst_release(dst);
	__skb_queue_head_init(&list);
	spin_lock(&pq->hold_queue.lock);
	pq->timeout = 0;
	// Moving the packets to a private list lets them be sent without the lock, which
	// xdst_queue_output would take again if a packet met a queueing entry.
	skb_queue_splice_tail_init(&pq->hold_queue, &list);
	spin_unlock(&pq->hold_queue.lock);
	while ((skb = __skb_dequeue(&list))) {
		if (xfrm_queue_decode(skb, pol, &fl)) {
			kfree_skb(skb);
			continue;
		}
		dst = xfrm_dst_path(skb_dst(skb));
		xd_hold(dst);
		// Without XFRM_LOOKUP_QUEUE, xfrm_create_dummy_bundle does not build a queueing entry for
		// this lookup.
		dst = xfrm_lookup(net, dst, &fl, skb->sk, 0);
		if (IS_ERR(dst)) {
			kfree_skb(skb);
			continue;
		}
		nf_conntrack_put(skb_nfct(skb));
		// Cleared with the put above, or freeing the packet would drop the same connection
		// tracking reference twice.
		skb->nfct = 0;
		skb_dst_drop(skb);
		skb_dst_set(skb, dst);
		(void)dst->output(net, skb->sk, skb);
	}
out:
	xfrm_pol_put(pol);
	return;
purge:
	spin_lock(&pq->hold_queue.lock);
	xfrm_queue_purge(pq);
	spin_unlock(&pq->hold_queue.lock);
	xfrm_pol_put(pol);
}

/* ---- Route operations of bundle entries ---- */

static bool xfrm_bundle_ok(struct xfrm_dst *first)
{
	struct xfrm_dst *bundle[XFRM_MAX_DEPTH];
	struct dst_entry *dst = &first->u.dst;
	struct xfrm_dst *xdst;
	int start_from, nr;
	u32 mtu;

	if (!xd_check(xfrm_dst_path(dst), first->path_cookie) || (dst->dev && !netif_running(dst->dev)))
		return false;
	// A queueing entry has no SA, so it must leave before the loop reads xfrm_state.
	if (dst->flags & DST_XFRM_QUEUE)
		return true;
	start_from = nr = 0;
	do {
		xdst = (struct xfrm_dst *)dst;
		if (dst->xfrm_state->km.state != XFRM_STATE_VALID)
			return false;
		if (xdst->xfrm_genid != dst->xfrm_state->genid)
			return false;
		if (xdst->num_pols > 0 && xdst->policy_genid != (u32)atomic_read(&xdst->pols[0]->genid))
			return false;
		bundle[nr++] = xdst;
		mtu = xd_mtu(xdst->child);
		if (xdst->child_mtu_cached != mtu) {
			// As nr was already advanced, this is the position plus one of the deepest entry that
			// changed so far, and zero means no change.
			start_from = nr;
			xdst->child_mtu_cached = mtu;
		}
		if (!xd_check(xdst->route, xdst->route_cookie))
			return false;
		mtu = xd_mtu(xdst->route);
		if (xdst->route_mtu_cached != mtu) {
			start_from = nr;
			xdst->route_mtu_cached = mtu;
		}
		dst = xdst->child;
	} while (dst->xfrm_state && nr < XFRM_MAX_DEPTH);
	if (likely(!start_from))
		return true;
	// Entries deeper than the last change keep their values; that one and those before it are
	// recomputed towards the head. If the second of three entries changed, start_from is 2:
	// bundle[1] is redone first, then bundle[0] with the result as its child MTU.
	xdst = bundle[start_from - 1];
	mtu = xdst->child_mtu_cached;
	while (start_from--) {
		dst = &xdst->u.dst;
		mtu = xfrm_state_mtu(dst->xfrm_state, (int)mtu);
		if (mtu > xdst->route_mtu_cached)
			mtu = xdst->route_mtu_cached;
		xd_metric_set(dst, RTAX_MTU, mtu);
		if (!start_from)
			break;
		xdst = bundle[start_from - 1];
		xdst->child_mtu_cached = mtu;
	}
	return true;
}

static struct dst_entry *xfrm_dst_check(struct dst_entry *dst, u32 cookie)
{
	(void)cookie;
	// Entries that were never marked -1, such as the dummies that just record policies, fail here
	// and are not reused.
	if (dst->obsolete < 0 && xfrm_bundle_ok((struct xfrm_dst *)dst))
		return dst;
	return nullptr;
}

// The segment size belongs to the plain route at the end of the chain: its metric 8 if set, else
// the default of its own operations.
static u32 xfrm_default_advmss(const struct dst_entry *dst)
{
	const struct dst_entry *path = xfrm_dst_path(dst);
	u32 mss = dst_metric_raw(path, 8);

	return mss ? mss : path->ops->default_advmss(path);
}

// The metric set while building or checking the bundle already accounts for the SAs' overhead; the
// path's MTU is a fallback for entries without one.
static u32 xfrm_mtu(const struct dst_entry *dst)
{
	u32 mtu = dst_metric_raw(dst, RTAX_MTU);

	return mtu ? mtu : xd_mtu(xfrm_dst_path(dst));
}

static struct dst_entry *xfrm_negative_advice(struct dst_entry *dst)
{
	// The socket's cached route is reset by returning none for an obsolete entry.
	if (dst->obsolete)
		return nullptr;
	return dst;
}

static void xfrm_link_failure(struct sk_buff *skb) { (void)skb; }

// Walks to the end of the chain and lets later SAs override earlier ones, so the result is the
// address the outermost tunnel sends to. Transport SAs and those with flag 4 leave the address as
// it was; with no tunnel at all, the caller's address comes back.
static const void *xfrm_next_hop(const struct dst_entry *dst, const void *daddr)
{
	while (dst->xfrm_state) {
		const struct xfrm_state *x = dst->xfrm_state;

		dst = xfrm_dst_child(dst);
		if (x->props.mode == XFRM_MODE_TRANSPORT)
			continue;
		if (x->type && (x->type->flags & 8))
			daddr = x->coaddr;
		else if (!(x->type && (x->type->flags & 4)))
			daddr = &x->id.daddr;
	}
	return daddr;
}

static struct neighbour *xfrm_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
	const struct dst_entry *path = xfrm_dst_path(dst);

	// The tunnel endpoint is worked out just when there is no packet; otherwise the path's hook
	// gets the packet and the address as given.
	if (!skb)
		daddr = xfrm_next_hop(dst, daddr);
	return path->ops->neigh_lookup(path, skb, daddr);
}

static void xfrm_confirm_neigh(const struct dst_entry *dst, const void *daddr)
{
	const struct dst_entry *path = xfrm_dst_path(dst);

	daddr = xfrm_next_hop(dst, daddr);
	if (path->ops->confirm_neigh)
		path->ops->confirm_neigh(path, daddr);
}

// Starts at the child, so the entry passed in is not changed here. Following entries on the
// vanishing device move to blackhole_netdev, and the walk stops at the plain route or at the first
// entry on another device.
void xfrm_dst_ifdown(struct dst_entry *dst, struct net_device *dev)
{
	while ((dst = xfrm_dst_child(dst)) && dst->xfrm_state && dst->dev == dev) {
		dst->dev = blackhole_netdev;
		// The device reference moves with the pointer: one is taken on the replacement and one
		// given back on the old device, which could otherwise not finish unregistering.
		netdev_ref_hold(dst->dev);
		netdev_ref_put(dev);
	}
}

// Fills just the hooks that are still null, so a family that sets its own must do so before this
// call.
void xfrm_dst_ops_fill(struct dst_ops *ops)
{
	if (!ops->check)
		ops->check = xfrm_dst_check;
	if (!ops->default_advmss)
		ops->default_advmss = xfrm_default_advmss;
	if (!ops->mtu)
		ops->mtu = xfrm_mtu;
	if (!ops->negative_advice)
		ops->negative_advice = xfrm_negative_advice;
	if (!ops->link_failure)
		ops->link_failure = xfrm_link_failure;
	if (!ops->neigh_lookup)
		ops->neigh_lookup = xfrm_neigh_lookup;
	if (!ops->confirm_neigh)
		ops->confirm_neigh = xfrm_confirm_neigh;
}
