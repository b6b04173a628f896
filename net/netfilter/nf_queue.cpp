// Packet queueing: the one handler a queue verdict hands packets to, and
// their reinjection into the array that queued them.
#include <zelvo/netfilter.h>
#include <zelvo/netdevice.h>
#include <zelvo/bottom_half.h>
#include <zelvo/bug.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <net/drop_reasons.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/nf_queue.h>
#include <net/sock.h>
#include <uapi/ipv6.h>

// Hands packets to a single registered back end and takes them back with a verdict. Queueing wraps
// the packet in an entry that holds the hook state, the position in the hook array, references
// and, for local output, the routing inputs. The back end keeps the entry until it is reinjected,
// which resumes the walk after the hook that queued the packet. The handler pointer and hook
// arrays are read under RCU, so whatever must outlive that section needs a reference of its own.
static const struct nf_queue_handler *queue_handler;

void nf_register_queue_handler(const struct nf_queue_handler *qh)
{
	// Only one back end can serve: the newer wins, but it should not happen.
	WARN_ON(rcu_dereference_protected(queue_handler, true));
	rcu_assign_pointer(queue_handler, qh);
}

// Does not wait for readers, so a caller may still be inside the old handler on return.
void nf_unregister_queue_handler(void) { rcu_assign_pointer(queue_handler, nullptr); }

void nf_queue_nf_hook_drop(struct net_namespace *net)
{
	rcu_read_lock();
	const struct nf_queue_handler *qh = rcu_dereference(queue_handler);
	if (qh && qh->nf_hook_drop)
		qh->nf_hook_drop(net);
	rcu_read_unlock();
}

static void nf_queue_entry_put_refs(struct nf_queue_entry *entry)
{
	struct nf_hook_state *state = &entry->state;

	if (state->in)
		netdev_ref_put(state->in);
	if (state->out)
		netdev_ref_put(state->out);
	if (entry->physin)
		netdev_ref_put(entry->physin);
	if (entry->physout)
		netdev_ref_put(entry->physout);
	if (state->sk)
		sock_gen_put(state->sk);
}

// Releases the references and the entry but not the packet, which has to be dealt with separately.
void nf_queue_entry_free(struct nf_queue_entry *entry)
{
	nf_queue_entry_put_refs(entry);
	kfree(entry);
}

bool nf_queue_entry_get_refs(struct nf_queue_entry *entry)
{
	struct nf_hook_state *state = &entry->state;

	// Only the socket can fail, when its count has already reached zero. Trying it first means a
	// failure leaves nothing to undo.
	if (state->sk && !refcount_inc_not_zero(&state->sk->skc_refcnt))
		return false;
	if (state->in)
		netdev_ref_hold(state->in);
	if (state->out)
		netdev_ref_hold(state->out);
	if (entry->physin)
		netdev_ref_hold(entry->physin);
	if (entry->physout)
		netdev_ref_hold(entry->physout);
	return true;
}

static void save_route_keys4(const struct sk_buff *skb, struct nf_queue_entry *entry)
{
	auto *rt_info = (struct nf_queue_route_key4 *)nf_queue_entry_route_key(entry);

	// Only locally generated packets are re-routed later by nf_reroute, so at other hooks the key
	// stays zeroed.
	if (entry->state.hook == NF_INET_LOCAL_OUT) {
		const struct ipv4_header *iph = ipv4_hdr(skb);

		rt_info->tos = iph->tos;
		rt_info->daddr = iph->daddr;
		rt_info->saddr = iph->saddr;
		rt_info->mark = skb->mark;
	}
}

static void save_route_keys6(const struct sk_buff *skb, struct nf_queue_entry *entry)
{
	auto *rt_info = (struct nf_queue_route_key6 *)nf_queue_entry_route_key(entry);

	if (entry->state.hook == NF_INET_LOCAL_OUT) {
		const auto *iph = (const struct ipv6_header *)skb_network_header(skb);

		rt_info->daddr = iph->daddr;
		rt_info->saddr = iph->saddr;
		rt_info->mark = skb->mark;
	}
}

// An early-demultiplexed socket held without a reference: take one the queued packet keeps.
static bool nf_queue_pin_socket(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;

	if (!sk || skb->destructor != sock_pfree || !sk_fullsock(sk) || !sock_flag(sk, SK_FLAG_RCU_FREE))
		return true;
	if (!refcount_inc_not_zero(&sk->skc_refcnt))
		return false;
	// The new destructor drops the reference just taken when the packet is freed.
	skb->destructor = sock_edemux;
	return true;
}

// Must run under rcu_read_lock. On a negative result the packet still belongs to the caller; on 0
// the back end has the entry.
static int nf_queue_packet(struct sk_buff *skb, const struct nf_hook_state *state, unsigned int index,
		      unsigned int queuenum)
{
	const struct nf_queue_handler *qh = rcu_dereference(queue_handler);
	unsigned int route_key_size;

	// nf_queue looks for this code to decide whether a bypass is allowed.
	if (!qh)
		return -ESRCH;
	switch (state->pf) {
	case NFPROTO_IPV4:
		route_key_size = sizeof(struct nf_queue_route_key4);
		break;
	case NFPROTO_IPV6:
		route_key_size = sizeof(struct nf_queue_route_key6);
		break;
	default:
		route_key_size = 0;
		break;
	}
	if (!nf_queue_pin_socket(skb))
		return -ENOTCONN;

	// The route key sits in the same allocation, behind the entry. Zeroing leaves physin and
	// physout null.
	struct nf_queue_entry *entry = (struct nf_queue_entry *)kzalloc(sizeof(struct nf_queue_entry) + route_key_size, GFP_ATOMIC);
	if (!entry)
		return -ENOMEM;
	// A route held without a reference is only good inside this read section, and the queued
	// packet will outlive it.
	if (skb_dst(skb) && (skb->refdst & SKB_DST_NOREF)) {
		skb_dst_force(skb);
		if (!skb_dst(skb)) {
			// The route was being destroyed: the packet cannot go on with it.
			kfree(entry);
			return -ENETDOWN;
		}
	}
	entry->skb = skb;
	entry->state = *state;
	entry->hook_index = index;
	entry->size = (u16)(sizeof(*entry) + route_key_size);
	// Bridge netfilter records no physical devices in this system: both stay null.
	if (!nf_queue_entry_get_refs(entry)) {
		kfree(entry);
		return -ENOTCONN;
	}
	switch (entry->state.pf) {
	case NFPROTO_IPV4:
		save_route_keys4(skb, entry);
		break;
	case NFPROTO_IPV6:
		save_route_keys6(skb, entry);
		break;
	}
	// After success the entry must not be touched: the back end may already have reinjected and
	// freed it.
	int status = qh->outfn(entry, queuenum);
	if (status < 0) {
		nf_queue_entry_free(entry);
		return status;
	}
	return 0;
}

// Returns 1 only when no handler exists and the verdict allows bypass; the caller then goes on
// with the next hook. With 0 the packet is gone from the caller's hands, queued or freed.
int nf_queue(struct sk_buff *skb, struct nf_hook_state *state, unsigned int index, unsigned int verdict)
{
	rcu_read_lock();
	int ret = nf_queue_packet(skb, state, index, verdict >> NF_VERDICT_NUMBER_SHIFT);
	rcu_read_unlock();
	if (ret < 0) {
		if (ret == -ESRCH && (verdict & NF_VERDICT_BYPASS))
			return 1;
		kfree_skb(skb);
	}
	return 0;
}

// Starts at *index and leaves there the hook that stopped the walk, or the array's length if all
// accepted. A repeat verdict calls the same hook again.
static unsigned int nf_walk_from(struct sk_buff *skb, struct nf_hook_state *state, const struct nf_hook_entries *hooks,
			       unsigned int *index)
{
	for (unsigned int i = *index; i < hooks->num_hook_entries; i++) {
		const struct nf_hook_entry *hook = &hooks->hooks[i];
		unsigned int verdict;
	repeat:
		verdict = READ_ONCE(hook->hook)(hook->priv, skb, state);
		if (verdict != NF_VERDICT_ACCEPT) {
			*index = i;
			if (verdict != NF_VERDICT_REPEAT)
				return verdict;
			goto repeat;
		}
	}
	*index = hooks->num_hook_entries;
	return NF_VERDICT_ACCEPT;
}

static const struct nf_hook_entries *nf_hook_entries_head(const struct net_namespace *net, u8 pf, u8 hooknum)
{
	switch (pf) {
	case NFPROTO_IPV4:
	case NFPROTO_IPV6:
	case NFPROTO_BRIDGE:
		return nf_hook_entries_of(net, pf, hooknum);
	}
	WARN_ON_ONCE(1);
	return nullptr;
}

// Consumes the entry in every case. The packet is passed on, queued again, stolen or freed.
void nf_reinject(struct nf_queue_entry *entry, unsigned int verdict)
{
	struct sk_buff *skb = entry->skb;
	const struct nf_hook_entries *hooks;
	unsigned int i;
	int err;

	rcu_read_lock();
	hooks = nf_hook_entries_head(entry->state.net, entry->state.pf, entry->state.hook);
	i = entry->hook_index;
	if (WARN_ON_ONCE(!hooks || i >= hooks->num_hook_entries)) {
		// The array changed under the queued packet: its place in it is gone.
		kfree_skb_reason(skb, DROP_REASON_NETFILTER_DROP);
		rcu_read_unlock();
		nf_queue_entry_free(entry);
		return;
	}

	// The hook that queued the packet is run once more, and its answer replaces the verdict.
	if (verdict == NF_VERDICT_REPEAT)
		verdict = READ_ONCE(hooks->hooks[i].hook)(hooks->hooks[i].priv, skb, &entry->state);
	if (verdict == NF_VERDICT_ACCEPT) {
		// The packet may have been changed while queued. If no new route can be found, it is
		// dropped below.
		if (nf_reroute(skb, entry) < 0)
			verdict = NF_VERDICT_DROP;
	}
	if (verdict == NF_VERDICT_ACCEPT) {
	next_hook:
		// Steps past the hook that queued the packet, which would otherwise see it twice.
		++i;
		verdict = nf_walk_from(skb, &entry->state, hooks, &i);
	}

	// The bits above the mask can carry a queue number, which nf_queue extracts from the full
	// verdict.
	switch (verdict & NF_VERDICT_MASK) {
	case NF_VERDICT_ACCEPT:
	case NF_VERDICT_STOP:
		local_bh_disable();
		entry->state.okfn(entry->state.net, entry->state.sk, skb);
		local_bh_enable();
		break;
	case NF_VERDICT_QUEUE:
		// This builds a new entry from the old one's state, with i naming the hook that asked.
		err = nf_queue(skb, &entry->state, i, verdict);
		if (err == 1)
			goto next_hook;
		break;
	case NF_VERDICT_STOLEN:
		break;
	default:
		kfree_skb(skb);
	}
	rcu_read_unlock();
	// Freed last, because okfn and a second queueing still use the state and references it holds.
	nf_queue_entry_free(entry);
}
