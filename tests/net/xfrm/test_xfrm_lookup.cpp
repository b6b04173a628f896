// The IPsec output lookup: passing, blocking and default policies, ICMP
// lookups, template limits, optional and missing SAs, larval dropping and
// blackhole routes, transport and tunnel bundles with their MTUs and
// validity checks, queueing entries with the hold queue's limits and
// back-off, and forwarding's route replacement.
#include "xfrm_fixture.h"
#include <net/xfrm_dst.h>
#include <zelvo/netdevice.h>
#include <zelvo/slab.h>
#include <zelvo/bitops.h>
#include <uapi/if.h>
#include <net/sock.h>

namespace {

const __be32 SRC = xt_ip4(192, 0, 2, 1), DST = xt_ip4(192, 0, 2, 2);
const __be32 TS = xt_ip4(198, 51, 100, 1), TD = xt_ip4(198, 51, 100, 2);

struct kmem_cache *plain_cache;
u32 plain_mtu = 1500;
bool plain_valid = true;
int lookups, lookup_err, fill_err, blackholes;
struct net_device *the_dev;

struct dst_entry *plain_check(struct dst_entry *dst, u32) { return plain_valid ? dst : nullptr; }
u32 plain_mtu_op(const struct dst_entry *dst)
{
	u32 m = dst_metric_raw(dst, RTAX_MTU);
	return m ? m : plain_mtu;
}
u32 plain_advmss(const struct dst_entry *) { return 1460; }
struct dst_ops plain_ops = {};

void bundle_destroy(struct dst_entry *dst) { xfrm_dst_destroy((struct xfrm_dst *)dst); }
struct dst_ops bundle_ops = {};

struct dst_entry *plain_route(struct net_device *dev, int obsolete = DST_OBSOLETE_NONE)
{
	auto *dst = (struct dst_entry *)dst_alloc(&plain_ops, dev, 1, obsolete, DST_NOCOUNT);
	memset((char *)dst + sizeof(*dst), 0, sizeof(struct xfrm_dst) - sizeof(*dst));
	return dst;
}

struct xfrm_dst_lookup_params last_params;
union xfrm_address last_daddr;
const void *neigh_addr;
struct neighbour *plain_neigh(const struct dst_entry *, struct sk_buff *, const void *daddr)
{
	neigh_addr = daddr;
	return nullptr;
}

struct dst_entry *fx_dst_lookup(const struct xfrm_dst_lookup_params *params)
{
	lookups++;
	last_params = *params;
	last_daddr = *params->daddr;
	if (lookup_err)
		return (struct dst_entry *)ERR_PTR(lookup_err);
	return plain_route(the_dev);
}
int fx_get_saddr(union xfrm_address *saddr, const struct xfrm_dst_lookup_params *)
{
	saddr->a4 = TS;
	return 0;
}
int fx_fill_dst(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *)
{
	if (fill_err)
		return fill_err;
	xdst->u.dst.dev = dev;
	netdev_ref_hold(dev);
	return 0;
}
struct dst_entry *fx_blackhole(struct net_namespace *, struct dst_entry *orig)
{
	blackholes++;
	struct dst_entry *bh = plain_route(orig->dev);
	bh->output = dst_discard_out;
	dst_release(orig);
	return bh;
}
struct xfrm_policy_afinfo fx_afinfo = {&bundle_ops, fx_dst_lookup, fx_get_saddr, fx_fill_dst, fx_blackhole};

unsigned int refs(struct dst_entry *dst) { return rcuref_read(&dst->refcnt); }

// An IPv4 UDP packet SRC:1000 -> DST:53.
struct sk_buff *udp_packet(struct net_device *dev)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 32);
	u8 *p = (u8 *)skb_put(skb, 28);
	memset(p, 0, 28);
	p[0] = 0x45;
	p[3] = 28;
	p[8] = 64;
	p[9] = 17;
	memcpy(p + 12, &SRC, 4);
	memcpy(p + 16, &DST, 4);
	p[20] = 0x03, p[21] = 0xe8, p[23] = 0x35;
	skb_reset_network_header(skb);
	skb->dev = dev;
	return skb;
}

class lookup_test : public xfrm_test {
protected:
	static void SetUpTestSuite()
	{
		xfrm_test::SetUpTestSuite();
		static bool once;
		if (once)
			return;
		once = true;
		plain_cache = kmem_cache_create("xfrm_test_plain", sizeof(struct xfrm_dst), 0, 0, nullptr);
		plain_ops.family = 2;
		plain_ops.check = plain_check;
		plain_ops.mtu = plain_mtu_op;
		plain_ops.default_advmss = plain_advmss;
		plain_ops.neigh_lookup = plain_neigh;
		plain_ops.cow_metrics = dst_cow_metrics_generic;
		plain_ops.kmem_cachep = plain_cache;
		bundle_ops.family = 2;
		bundle_ops.destroy = bundle_destroy;
		bundle_ops.cow_metrics = dst_cow_metrics_generic;
		ASSERT_EQ(xfrm_policy_register_afinfo(&fx_afinfo, 2), 0);
		if (!blackhole_netdev)
			ASSERT_EQ(blackhole_netdev_init(), 0);
	}
	void SetUp() override
	{
		xfrm_test::SetUp();
		dev = (struct net_device *)kzalloc(sizeof(struct net_device), GFP_KERNEL);
		dev->nd_net = net;
		dev->ifindex = 5;
		refcount_set(&dev->refcnt, 1000);
		set_bit(STATE_RUNNING, &dev->state_bits);
		the_dev = dev;
		plain_mtu = 1500;
		plain_valid = true;
		lookups = lookup_err = fill_err = blackholes = 0;
		net->xfrm.settings.larval_drop = 0;
		fl = xt_flow4(SRC, DST, 17, cpu_to_be16(1000), cpu_to_be16(53));
	}
	void TearDown() override
	{
		(void)xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);
		(void)xfrm_state_flush(net, IPSEC_PROTO_ANY, false, true);
		ktest_run_work();
		rcu_test_end_grace_period();
		ktest_run_work();
		xfrm_test::TearDown();
		kfree(dev);
	}
	// An outbound policy for the flow with templates of the given modes (reqid i + 1).
	struct xfrm_policy *policy(std::vector<u8> modes, u8 action = XFRM_POLICY_ALLOW, std::vector<bool> opt = {})
	{
		xt_pol d;
		d.action = action;
		struct xfrm_policy *p = xt_make(net, d);
		p->xfrm_nr = (u8)modes.size();
		for (size_t i = 0; i < modes.size(); i++) {
			struct xfrm_tmpl &t = p->xfrm_vec[i];
			t.id.proto = 50;
			t.mode = modes[i];
			t.reqid = (u32)(i + 1);
			t.encap_family = 2;
			t.allalgs = 1;
			t.optional = i < opt.size() && opt[i];
			if (modes[i] == XFRM_MODE_TUNNEL) {
				t.id.daddr.a4 = TD;
				t.saddr.a4 = TS;
			}
		}
		EXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, p, 0), 0);
		xfrm_pol_put(p);
		return p;
	}
	// A valid linked SA serving template reqid with that mode.
	struct xfrm_state *sa(u32 reqid, u8 mode = XFRM_MODE_TRANSPORT, int header = 8)
	{
		struct xfrm_state *x = xfrm_state_alloc(net);
		bool tun = mode == XFRM_MODE_TUNNEL;
		x->id.daddr.a4 = tun ? TD : DST;
		x->props.saddr.a4 = tun ? TS : SRC;
		x->id.spi = cpu_to_be32(0x100 + reqid);
		x->id.proto = 50;
		x->props.family = 2;
		x->props.reqid = reqid;
		x->props.mode = mode;
		x->props.header_len = header;
		x->props.trailer_len = 4;
		x->km.state = XFRM_STATE_VALID;
		xfrm_state_insert(x);
		return x;
	}
	// The hold timer fires once its wait has passed, not before.
	void retry_after(struct xfrm_policy *p, unsigned long wait)
	{
		unsigned long t = p->holdq.timeout;
		size_t n = p->holdq.hold_queue.qlen;
		ASSERT_EQ(p->holdq.hold_timer.expires - jiffies, wait);
		ktest_tick(wait - 1);
		ASSERT_EQ(p->holdq.timeout, t);
		ASSERT_EQ(p->holdq.hold_queue.qlen, n);
		// The wheel may round a long wait up by a fraction of it.
		for (unsigned long i = 0; i <= wait / 4 + 2 && p->holdq.timeout == t && p->holdq.hold_queue.qlen == n; i++)
			ktest_tick(1);
	}
	// Deferred route releases done.
	void settle()
	{
		// A chain's entries go one grace period after another.
		for (int i = 0; i < XFRM_MAX_DEPTH + 1; i++) {
			rcu_test_end_grace_period();
			ktest_run_work();
		}
	}
	struct dst_entry *lookup(struct dst_entry *orig, int flags = 0)
	{
		return xfrm_lookup(net, orig, &fl, nullptr, flags);
	}
	struct net_device *dev = nullptr;
	struct flowi fl;
};

TEST_F(lookup_test, no_policy_passes_and_default_block_refuses_but_loopback)
{
	struct dst_entry *orig = plain_route(dev);
	EXPECT_EQ(lookup(orig), orig);
	EXPECT_EQ(refs(orig), 1u);

	// ICMP lookups need a policy.
	EXPECT_EQ(PTR_ERR(lookup(orig, XFRM_LOOKUP_ICMP | XFRM_LOOKUP_KEEP_DST_REF)), -ENOENT);
	EXPECT_EQ(refs(orig), 1u);

	net->xfrm.policy_default[XFRM_POLICY_OUT] = XFRM_USERPOLICY_BLOCK;
	EXPECT_TRUE(dst_hold_live(orig));
	EXPECT_EQ(PTR_ERR(lookup(orig)), -EPERM);
	EXPECT_EQ(refs(orig), 1u); // the error released the given reference
	dev->flags |= IFFLAG_LOOPBACK;
	EXPECT_EQ(lookup(orig), orig);
	dev->flags &= ~IFFLAG_LOOPBACK;
	dst_release(orig);
}

TEST_F(lookup_test, blocking_policy_sets_use_time_and_icmp_flag)
{
	struct xfrm_policy *p = policy({}, XFRM_POLICY_BLOCK);
	struct dst_entry *orig = plain_route(dev);
	p->curlft.use_time = 12345;
	EXPECT_EQ(PTR_ERR(lookup(orig, XFRM_LOOKUP_KEEP_DST_REF)), -EPERM);
	EXPECT_EQ(p->curlft.use_time, (u64)ktime_get_real_seconds());
	EXPECT_EQ(refs(orig), 1u);
	// An ICMP lookup fails earlier on a policy without its ICMP flag; with it, the block.
	EXPECT_EQ(PTR_ERR(lookup(orig, XFRM_LOOKUP_ICMP | XFRM_LOOKUP_KEEP_DST_REF)), -ENOENT);
	p->flags |= XFRM_POLICY_ICMP;
	EXPECT_EQ(PTR_ERR(lookup(orig, XFRM_LOOKUP_ICMP | XFRM_LOOKUP_KEEP_DST_REF)), -EPERM);
	dst_release(orig);
}

TEST_F(lookup_test, allow_policy_without_templates_passes_on_the_given_route)
{
	(void)policy({});
	struct dst_entry *orig = plain_route(dev);
	EXPECT_EQ(lookup(orig), orig);
	EXPECT_EQ(refs(orig), 1u);
	// No lookup at all for a route that asks for none.
	orig->flags |= DST_NOXFRM;
	net->xfrm.policy_default[XFRM_POLICY_OUT] = XFRM_USERPOLICY_BLOCK;
	EXPECT_EQ(PTR_ERR(lookup(orig, XFRM_LOOKUP_KEEP_DST_REF)), -EPERM);
	dst_release(orig);
}

TEST_F(lookup_test, template_total_limit_and_transport_bundle)
{
	struct xfrm_policy *p = policy({0, 0, 0, 0, 0, 0});
	for (u32 r = 1; r <= 6; r++)
		sa(r);
	struct dst_entry *orig = plain_route(dev);
	EXPECT_EQ(PTR_ERR(lookup(orig, XFRM_LOOKUP_KEEP_DST_REF)), -ENOBUFS);

	p->xfrm_nr = 5;
	struct dst_entry *b = lookup(orig);
	ASSERT_FALSE(IS_ERR(b));
	ASSERT_NE(b, orig);
	auto *x = (struct xfrm_dst *)b;
	EXPECT_EQ(x->num_xfrms, 5);
	EXPECT_EQ(x->num_pols, 1);
	EXPECT_EQ(x->pols[0], p);
	EXPECT_EQ(x->path, orig);
	EXPECT_EQ(b->obsolete, -1);
	EXPECT_FALSE(b->flags & DST_XFRM_TUNNEL);
	// Header space sums this entry and all deeper ones.
	EXPECT_EQ(b->header_len, 40);
	EXPECT_EQ(b->trailer_len, 20);
	struct dst_entry *d = b;
	int depth = 0;
	while (d->xfrm_state) {
		depth++;
		EXPECT_EQ(d->header_len, 8 * (6 - depth));
		d = ((struct xfrm_dst *)d)->child;
	}
	EXPECT_EQ(depth, 5);
	EXPECT_EQ(d, orig);
	// MTUs from the deepest entry: 1500 less 8 per level.
	EXPECT_EQ(dst_metric_raw(b, RTAX_MTU), 1460u);
	EXPECT_EQ(bundle_ops.mtu(b), 1460u);
	EXPECT_EQ(bundle_ops.check(b, 0), b);
	dst_release(b);
}

namespace {
int out_of_ipv4(struct net_namespace *, struct sock *, struct sk_buff *) { return 4; }
int out_of_ipv6(struct net_namespace *, struct sock *, struct sk_buff *) { return 6; }
} // namespace

TEST_F(lookup_test, an_sa_for_either_family_sends_through_the_flows)
{
	static struct xfrm_state_afinfo v4 = {}, v6 = {};
	v4.family = 2;
	v4.output = out_of_ipv4;
	v6.family = 10;
	v6.output = out_of_ipv6;
	ASSERT_EQ(xfrm_state_register_afinfo(&v4), 0);
	ASSERT_EQ(xfrm_state_register_afinfo(&v6), 0);
	(void)policy({0});
	// No selector family: the mode of the other family serves this IPv4 flow.
	struct xfrm_state *x = sa(1);
	x->sel.family = 0;
	x->inner_mode.family = 10;
	x->inner_mode_other.family = 2;
	struct dst_entry *orig = plain_route(dev);
	struct dst_entry *b = lookup(orig);
	ASSERT_FALSE(IS_ERR(b));
	ASSERT_NE(b, orig);
	EXPECT_EQ(b->output, out_of_ipv4);
	dst_release(b);
	EXPECT_EQ(xfrm_state_unregister_afinfo(&v6), 0);
	EXPECT_EQ(xfrm_state_unregister_afinfo(&v4), 0);
}

TEST_F(lookup_test, optional_templates_are_skipped_mandatory_ones_wait)
{
	(void)policy({0, 0}, XFRM_POLICY_ALLOW, {true, false});
	sa(2);
	struct dst_entry *orig = plain_route(dev);
	struct dst_entry *b = lookup(orig, XFRM_LOOKUP_KEEP_DST_REF);
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(((struct xfrm_dst *)b)->num_xfrms, 1);
	EXPECT_EQ(b->xfrm_state->props.reqid, 2u);
	dst_release(b);
	EXPECT_TRUE(dst_hold_live(orig));

	// The mandatory template's SA missing: wait, or with queueing a queueing entry.
	(void)xfrm_state_flush(net, IPSEC_PROTO_ANY, false, true);
	EXPECT_EQ(PTR_ERR(lookup(orig, XFRM_LOOKUP_KEEP_DST_REF)), -EAGAIN);
	EXPECT_TRUE(dst_hold_live(orig)); // the queueing entry takes this one over
	struct dst_entry *q = lookup(orig, XFRM_LOOKUP_QUEUE);
	ASSERT_FALSE(IS_ERR(q));
	EXPECT_TRUE(q->flags & DST_XFRM_QUEUE);
	EXPECT_EQ(((struct xfrm_dst *)q)->path, orig);
	EXPECT_EQ(bundle_ops.check(q, 0), q);
	dst_release(q);
	settle();
	EXPECT_EQ(refs(orig), 1u);

	// All templates optional and no SA: untransformed.
	(void)xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);
	(void)policy({0}, XFRM_POLICY_ALLOW, {true});
	EXPECT_EQ(lookup(orig), orig);
	dst_release(orig);
}

TEST_F(lookup_test, larval_drop_gives_blackhole_through_route_form)
{
	(void)policy({0});
	net->xfrm.settings.larval_drop = 1;
	struct dst_entry *orig = plain_route(dev);
	// Queueing is refused while dropping.
	EXPECT_EQ(PTR_ERR(lookup(orig, XFRM_LOOKUP_QUEUE | XFRM_LOOKUP_KEEP_DST_REF)), -EREMOTE);
	struct dst_entry *bh = xfrm_lookup_route(net, orig, &fl, nullptr, 0);
	ASSERT_FALSE(IS_ERR(bh));
	EXPECT_EQ(blackholes, 1);
	EXPECT_EQ(bh->ops->family, 2);
	EXPECT_EQ(bh->output, dst_discard_out);
	dst_release(bh);

	// Other errors release the given route.
	net->xfrm.settings.larval_drop = 0;
	net->xfrm.policy_default[XFRM_POLICY_OUT] = XFRM_USERPOLICY_BLOCK;
	struct xfrm_policy *p = lookup_test::policy({}, XFRM_POLICY_BLOCK);
	p->priority = 0;
	orig = plain_route(dev);
	EXPECT_TRUE(dst_hold_live(orig));
	EXPECT_EQ(PTR_ERR(xfrm_lookup_route(net, orig, &fl, nullptr, 0)), -EPERM);
	EXPECT_EQ(refs(orig), 1u);
	dst_release(orig);
}

TEST_F(lookup_test, tunnel_bundle_flag_check_and_mtu_recompute)
{
	struct xfrm_policy *p = policy({XFRM_MODE_TUNNEL});
	struct xfrm_state *x = sa(1, XFRM_MODE_TUNNEL, 20);
	struct dst_entry *orig = plain_route(dev);
	struct dst_entry *b = lookup(orig);
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_TRUE(b->flags & DST_XFRM_TUNNEL);
	EXPECT_EQ(lookups, 1);
	auto *xd = (struct xfrm_dst *)b;
	// The first level leaves on the given route; below it the route towards the tunnel end.
	EXPECT_EQ(xd->route, orig);
	EXPECT_NE(xd->child, orig);
	EXPECT_EQ(xd->path, xd->child);
	EXPECT_EQ(xd->child->dev, dev);
	EXPECT_EQ(dst_metric_raw(b, RTAX_MTU), 1480u);

	// A child MTU change is seen by the check and the metric recomputed.
	dst_metrics_write_ptr(xd->child)[RTAX_MTU - 1] = 1400;
	EXPECT_EQ(bundle_ops.check(b, 0), b);
	EXPECT_EQ(xd->child_mtu_cached, 1400u);
	EXPECT_EQ(dst_metric_raw(b, RTAX_MTU), 1380u);
	// So is a change of the route it leaves on, and the smaller of the two holds.
	dst_metrics_write_ptr(orig)[RTAX_MTU - 1] = 1300;
	EXPECT_EQ(bundle_ops.check(b, 0), b);
	EXPECT_EQ(xd->route_mtu_cached, 1300u);
	EXPECT_EQ(dst_metric_raw(b, RTAX_MTU), 1300u);

	// Stale after an SA generation bump, a policy kill, a stopped device.
	x->genid++;
	EXPECT_EQ(bundle_ops.check(b, 0), nullptr);
	x->genid--;
	EXPECT_EQ(bundle_ops.check(b, 0), b);
	atomic_inc(&p->genid);
	EXPECT_EQ(bundle_ops.check(b, 0), nullptr);
	atomic_dec(&p->genid);
	clear_bit(STATE_RUNNING, &dev->state_bits);
	EXPECT_EQ(bundle_ops.check(b, 0), nullptr);
	set_bit(STATE_RUNNING, &dev->state_bits);
	x->km.state = XFRM_STATE_EXPIRED;
	EXPECT_EQ(bundle_ops.check(b, 0), nullptr);
	x->km.state = XFRM_STATE_VALID;
	dst_release(b);
}

TEST_F(lookup_test, bundle_building_errors)
{
	(void)policy({XFRM_MODE_TUNNEL});
	struct xfrm_state *x = sa(1, XFRM_MODE_TUNNEL);
	struct dst_entry *orig = plain_route(dev);
	lookup_err = -ENETUNREACH;
	EXPECT_EQ(PTR_ERR(lookup(orig, XFRM_LOOKUP_KEEP_DST_REF)), -ENETUNREACH);
	lookup_err = 0;
	fill_err = -ENOMEM;
	EXPECT_EQ(PTR_ERR(lookup(orig, XFRM_LOOKUP_KEEP_DST_REF)), -ENOMEM);
	fill_err = 0;
	settle();
	EXPECT_EQ(refs(orig), 1u);
	// The final route (towards the tunnel end) without a device.
	(void)x;
	the_dev = nullptr;
	EXPECT_EQ(PTR_ERR(lookup(orig, XFRM_LOOKUP_KEEP_DST_REF)), -ENODEV);
	the_dev = dev;
	dst_release(orig);
}

TEST_F(lookup_test, hold_queue_limit_backoff_and_release)
{
	struct xfrm_policy *p = policy({0});
	struct dst_entry *orig = plain_route(dev);
	struct dst_entry *q = lookup(orig, XFRM_LOOKUP_QUEUE);
	ASSERT_FALSE(IS_ERR(q));
	ASSERT_TRUE(q->flags & DST_XFRM_QUEUE);
	for (int i = 0; i < 101; i++) {
		struct sk_buff *skb = udp_packet(dev);
		EXPECT_TRUE(dst_hold_live(q));
		skb_dst_set(skb, q);
		ASSERT_EQ(q->output(net, nullptr, skb), 0) << i;
	}
	struct sk_buff *skb = udp_packet(dev);
	EXPECT_TRUE(dst_hold_live(q));
	skb_dst_set(skb, q);
	EXPECT_EQ(q->output(net, nullptr, skb), -EAGAIN);
	// A fast clone whose companion is still in flight for the same socket is dropped quietly.
	auto *sk = (struct sock *)kzalloc(sizeof(struct sock), GFP_KERNEL);
	struct sk_buff *fc = __alloc_skb(128, GFP_KERNEL, SKB_ALLOC_FAST_CLONE, -1);
	ASSERT_NE(fc, nullptr);
	struct sk_buff *companion = skb_clone(fc, GFP_KERNEL);
	ASSERT_NE(companion, nullptr);
	companion->sk = sk;
	EXPECT_TRUE(dst_hold_live(q));
	skb_dst_set(fc, q);
	EXPECT_EQ(q->output(net, sk, fc), 0);
	companion->sk = nullptr;
	kfree_skb(companion);
	kfree(sk);
	EXPECT_EQ(p->holdq.hold_queue.qlen, 101u);
	EXPECT_EQ(p->holdq.timeout, 10u);
	EXPECT_TRUE(timer_pending(&p->holdq.hold_timer));
	EXPECT_EQ(p->holdq.hold_timer.expires - jiffies, 10ul);

	// Retries at 10, 20, 40 ... while SAs are missing.
	unsigned long want = 10;
	for (int i = 0; i < 3; i++) {
		retry_after(p, want);
		want *= 2;
		EXPECT_EQ(p->holdq.timeout, want);
		EXPECT_EQ(p->holdq.hold_queue.qlen, 101u);
	}
	// The SA arrives: the next retry sends everything on the new bundle.
	sa(1);
	retry_after(p, want);
	EXPECT_EQ(p->holdq.hold_queue.qlen, 0u);
	EXPECT_EQ(p->holdq.timeout, 0u);
	EXPECT_FALSE(timer_pending(&p->holdq.hold_timer));
	dst_release(q);
}

TEST_F(lookup_test, hold_queue_dropped_after_the_longest_wait)
{
	struct xfrm_policy *p = policy({0});
	struct dst_entry *orig = plain_route(dev);
	struct dst_entry *q = lookup(orig, XFRM_LOOKUP_QUEUE);
	ASSERT_FALSE(IS_ERR(q));
	struct sk_buff *skb = udp_packet(dev);
	EXPECT_TRUE(dst_hold_live(q));
	skb_dst_set(skb, q);
	ASSERT_EQ(q->output(net, nullptr, skb), 0);
	unsigned long t = 10;
	while (t < 6000) {
		retry_after(p, t);
		t *= 2;
		ASSERT_EQ(p->holdq.timeout, t);
		ASSERT_EQ(p->holdq.hold_queue.qlen, 1u);
	}
	EXPECT_EQ(t, 10240ul);
	retry_after(p, t);
	EXPECT_EQ(p->holdq.hold_queue.qlen, 0u);
	EXPECT_EQ(p->holdq.timeout, 0u);
	dst_release(q);
}

TEST_F(lookup_test, forwarding_replaces_the_packet_route)
{
	struct sk_buff *skb = udp_packet(dev);
	skb_dst_set(skb, plain_route(dev));
	EXPECT_TRUE(__xfrm_route_forward(skb, 2));
	EXPECT_NE(skb_dst(skb), nullptr);

	(void)policy({}, XFRM_POLICY_BLOCK);
	EXPECT_FALSE(__xfrm_route_forward(skb, 2));
	EXPECT_EQ(skb_dst(skb), nullptr);
	// No route at all, or a family without decoder.
	EXPECT_FALSE(__xfrm_route_forward(skb, 2));
	EXPECT_FALSE(__xfrm_route_forward(skb, 7));
	kfree_skb(skb);
}

TEST_F(lookup_test, ifdown_moves_sa_children_to_blackhole)
{
	(void)policy({0, 0});
	sa(1);
	sa(2);
	struct dst_entry *b = lookup(plain_route(dev));
	ASSERT_FALSE(IS_ERR(b));
	struct dst_entry *child = ((struct xfrm_dst *)b)->child;
	EXPECT_EQ(child->dev, dev);
	xfrm_dst_ifdown(b, dev);
	EXPECT_EQ(child->dev, blackhole_netdev);
	EXPECT_EQ(b->dev, dev);
	// The plain route at the end keeps its device.
	EXPECT_EQ(((struct xfrm_dst *)child)->child->dev, dev);
	dst_release(b);
}

// A socket's outbound policy decides before the main ones: block, pass, or a bundle.
TEST_F(lookup_test, socket_policy_decides_first)
{
	auto *sk = (struct sock *)kzalloc(sizeof(struct sock), GFP_KERNEL);
	sk->skc_net = net;
	xt_pol d;
	d.action = XFRM_POLICY_BLOCK;
	struct xfrm_policy *sp = xt_make(net, d);
	ASSERT_EQ(xfrm_sk_policy_insert(sk, XFRM_POLICY_OUT, sp), 0);
	struct dst_entry *orig = plain_route(dev);
	const unsigned int held = refcount_read(&sp->refcnt);
	sp->curlft.use_time = 12345;
	EXPECT_EQ(PTR_ERR(xfrm_lookup(net, orig, &fl, sk, XFRM_LOOKUP_KEEP_DST_REF)), -EPERM);
	EXPECT_EQ(sp->curlft.use_time, (u64)ktime_get_real_seconds());
	EXPECT_EQ(refcount_read(&sp->refcnt), held) << "the lookup's reference dropped";
	EXPECT_EQ(lookup(orig, XFRM_LOOKUP_KEEP_DST_REF), orig) << "without the socket";

	// Allowing with a transport template and its SA: a bundle though no main policy exists.
	sp->action = XFRM_POLICY_ALLOW;
	EXPECT_EQ(xfrm_lookup(net, orig, &fl, sk, XFRM_LOOKUP_KEEP_DST_REF), orig);
	sp->xfrm_nr = 1;
	sp->xfrm_vec[0].id.proto = 50;
	sp->xfrm_vec[0].reqid = 1;
	sp->xfrm_vec[0].encap_family = 2;
	sp->xfrm_vec[0].allalgs = 1;
	EXPECT_EQ(PTR_ERR(xfrm_lookup(net, orig, &fl, sk, XFRM_LOOKUP_KEEP_DST_REF)), -EAGAIN);
	sa(1);
	struct dst_entry *b = xfrm_lookup(net, orig, &fl, sk, 0);
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(((struct xfrm_dst *)b)->pols[0], sp);
	EXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_OUT], 0u);
	dst_release(b);
	settle();
	xfrm_sk_policy_insert(sk, XFRM_POLICY_OUT, nullptr);
	kfree(sk);
}

void no_destructor(struct xfrm_state *) {}
// Not fragmentable (flag 1); not ESP, so the SA MTU is the header's plain subtraction.
const struct xfrm_type nofrag_type = {nullptr, 51, 1, nullptr, no_destructor, nullptr, nullptr, nullptr};

// What the endpoint route lookup is asked, the copied metrics, the policy references and the next hop.
TEST_F(lookup_test, endpoint_lookup_parameters_metrics_and_references)
{
	struct xfrm_policy *p = policy({XFRM_MODE_TUNNEL});
	const unsigned int held = refcount_read(&p->refcnt); // the database's and its timer's
	struct xfrm_state *x = sa(1, XFRM_MODE_TUNNEL);
	x->type = &nofrag_type;
	struct dst_entry *orig = plain_route(dev);
	dst_metrics_write_ptr(orig)[8 - 1] = 1400;
	fl.u.ip4.flowi4_tos = 0xff;
	struct { u16 type; u8 proto; } cases[] = {{0, 50}, {1, 50}, {2, 17}, {7, 6}};
	for (auto &c : cases) {
		struct xfrm_encap_tmpl encap = {};
		encap.encap_type = c.type;
		encap.encap_sport = htons(4500);
		encap.encap_dport = htons(4501);
		x->encap = c.type ? &encap : nullptr;
		EXPECT_TRUE(dst_hold_live(orig));
		struct dst_entry *b = lookup(orig);
		ASSERT_FALSE(IS_ERR(b));
		EXPECT_EQ(last_params.ipproto, c.proto) << c.type;
		bool ports = c.proto != 50;
		EXPECT_EQ(last_params.uli.sport, ports ? htons(4500) : 0) << c.type;
		EXPECT_EQ(last_params.uli.dport, ports ? htons(4501) : 0) << c.type;
		EXPECT_EQ(last_params.tos, 0x1c);
		EXPECT_EQ(last_daddr.a4, TD);
		x->encap = nullptr;
		// The given route's metrics are copied; the advertised MSS is the path's.
		EXPECT_EQ(dst_metric_raw(b, 8), 1400u);
		EXPECT_EQ(bundle_ops.default_advmss(b), 1460u) << "the path's own default when it has none";
		// IPv4 bundles carry no IPv6 path data.
		EXPECT_EQ(((struct xfrm_dst *)b)->u.rt6.filter_header_len, 0);
		// The next hop of a tunnel is its far end.
		neigh_addr = nullptr;
		(void)bundle_ops.neigh_lookup(b, nullptr, &fl.u.ip4.daddr);
		EXPECT_EQ(neigh_addr, &x->id.daddr);
		(void)bundle_ops.neigh_lookup(b, (struct sk_buff *)1, &fl.u.ip4.daddr);
		EXPECT_EQ(neigh_addr, &fl.u.ip4.daddr) << "with a packet, the given address";
		EXPECT_EQ(refcount_read(&p->refcnt), held + 1) << "the bundle's";
		dst_release(b);
		settle();
	}
	x->type = nullptr;
	EXPECT_EQ(refcount_read(&p->refcnt), held);

	// Blocking and passing lookups keep no policy reference either.
	p->action = XFRM_POLICY_BLOCK;
	EXPECT_EQ(PTR_ERR(lookup(orig, XFRM_LOOKUP_KEEP_DST_REF)), -EPERM);
	settle();
	EXPECT_EQ(refcount_read(&p->refcnt), held);
	p->action = XFRM_POLICY_ALLOW;
	p->xfrm_nr = 0;
	EXPECT_EQ(lookup(orig), orig);
	settle();
	EXPECT_EQ(refcount_read(&p->refcnt), held);
	dst_release(orig);
}

} // namespace
