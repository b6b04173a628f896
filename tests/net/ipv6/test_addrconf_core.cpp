// IPv6 device and address records: address classification, the compiled
// settings of "all" and "default", the final release of live and dead
// records, the address notifier chains and the service record in force
// before IPv6 starts.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/krtnl.h"
#include <net/ipv6.h>
#include <net/if_inet6.h>
#include <net/ipv6_service.h>
#include <net/ip6_fib.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/slab.h>
#include <zelvo/skbuff.h>
#include <zelvo/workqueue.h>
#include <zelvo/netlink.h>

namespace {

// Takes the words in host order so that the tables read like the written address. htonl() stores
// 0xfe800000 as the bytes fe 80 00 00 on either byte order.
struct in6_addr addr6(u32 w0, u32 w1, u32 w2, u32 w3)
{
	struct in6_addr a;
	a.s6_addr32[0] = htonl(w0);
	a.s6_addr32[1] = htonl(w1);
	a.s6_addr32[2] = htonl(w2);
	a.s6_addr32[3] = htonl(w3);
	return a;
}

TEST(ipv6_addr_type, each_form)
{
	// The upper half of each expected value carries the scope. For multicast it is the low digit
	// of the second byte: ff05::2 gives 0x00050042, and ff18::1 gives 8 because the flag digit 1
	// is left out.
	struct {
		const char *text;
		u32 w[4];
		unsigned int type;
	} cases[] = {
		{"::", {0, 0, 0, 0}, 0},
		{"::1", {0, 0, 0, 1}, 0x00020011},
		{"::2", {0, 0, 0, 2}, 0x000e0081},
		{"::ffff:10.0.0.1", {0, 0, 0x0000ffff, 0x0a000001}, 0x000e1000},
		{"::1:0:1", {0, 0, 0x00010000, 1}, 0x000e0001},
		{"0:0:0:1::", {0, 1, 0, 0}, 0x000e0001},
		{"2001:db8::1", {0x20010db8, 0, 0, 1}, 0x000e0001},
		{"fc00::1", {0xfc000000, 0, 0, 1}, 0x000e0001},
		{"fe80::1", {0xfe800000, 0, 0, 1}, 0x00020021},
		{"febf::1", {0xfebf0000, 0, 0, 1}, 0x00020021},
		{"fec0::1", {0xfec00000, 0, 0, 1}, 0x00050041},
		{"ff01::1", {0xff010000, 0, 0, 1}, 0x00010012},
		{"ff02::1", {0xff020000, 0, 0, 1}, 0x00020022},
		{"ff05::2", {0xff050000, 0, 0, 2}, 0x00050042},
		{"ff0e::1", {0xff0e0000, 0, 0, 1}, 0x000e0002},
		{"ff00::1", {0xff000000, 0, 0, 1}, 0x00000002},
		{"ff18::1", {0xff180000, 0, 0, 1}, 0x00080002},
	};
	for (auto &c : cases) {
		struct in6_addr a = addr6(c.w[0], c.w[1], c.w[2], c.w[3]);
		EXPECT_EQ((unsigned int)__ipv6_addr_type(&a), c.type) << c.text;
		// The short form must agree with the full one in its low 16 bits and drop the scope, so
		// fe80::1 gives 0x0021 here and 0x00020021 above.
		EXPECT_EQ((unsigned int)ipv6_addr_type(&a), c.type & 0xffff) << c.text;
	}
}

TEST(ipv6_addr_consts, values)
{
	EXPECT_EQ(__ipv6_addr_type(&in6addr_any), 0);
	EXPECT_EQ(__ipv6_addr_type(&in6addr_loopback), 0x00020011);
	struct {
		const struct in6_addr *a;
		// Only the outer words are listed, since the middle two are zero in each of these
		// addresses.
		u32 w0, w3;
	} cases[] = {
		{&in6addr_linklocal_allnodes, 0xff020000, 1},	   {&in6addr_linklocal_allrouters, 0xff020000, 2},
		{&in6addr_interfacelocal_allnodes, 0xff010000, 1}, {&in6addr_interfacelocal_allrouters, 0xff010000, 2},
		{&in6addr_sitelocal_allrouters, 0xff050000, 2},
	};
	// The cast to a const reference gives the temporary from addr6() an address to pass. It lives
	// until the end of the full expression, which covers the comparison.
	for (auto &c : cases)
		EXPECT_TRUE(ipv6_addr_same(c.a, &(const struct in6_addr &)addr6(c.w0, 0, 0, c.w3))) << std::hex << c.w0;
}

// Writes one column of the compiled table into a record, as the settings code will.
void apply_settings(struct ipv6_devconf *cnf, bool dflt)
{
	// The fill is neither 0 nor a default checked below, so a field that no table row writes shows
	// up instead of passing as zero.
	memset(cnf, 0x5a, sizeof(*cnf));
	for (auto &s : ipv6_devconf_settings) {
		u8 *field = (u8 *)cnf + s.offset;
		s32 v = dflt ? s.dflt : s.all;
		// The size picks how the value is stored. Four-byte fields take the bits unchanged, so -1
		// reads back as 0xffffffff from an unsigned field, one-byte fields keep the low byte, and
		// other sizes are cleared.
		if (s.size == 4)
			memcpy(field, &v, 4);
		else if (s.size == 1)
			*field = (u8)v;
		else
			memset(field, 0, s.size); // stable_secret: unset
	}
}

TEST(ipv6_devconf, compiled_settings_in_directory_order)
{
	const char *order[] = {"forwarding", "hop_limit", "mtu", "accept_ra", "accept_redirects", "autoconf",
			       "dad_transmits", "router_solicitations", "router_solicitation_interval",
			       "router_solicitation_max_interval", "router_solicitation_delay", "force_mld_version",
			       "mldv1_unsolicited_report_interval", "mldv2_unsolicited_report_interval", "use_tempaddr",
			       "temp_valid_lft", "temp_prefered_lft", "regen_max_retry", "max_desync_factor",
			       "max_addresses", "accept_ra_defrtr", "ra_defrtr_metric", "accept_ra_min_hop_limit",
			       "accept_ra_min_lft", "accept_ra_pinfo", "proxy_ndp", "accept_source_route",
			       "mc_forwarding", "disable_ipv6", "accept_dad", "force_tllao", "ndisc_notify",
			       "suppress_frag_ndisc", "accept_ra_from_local", "accept_ra_mtu", "stable_secret",
			       "use_oif_addrs_only", "ignore_routes_with_linkdown", "drop_unicast_in_l2_multicast",
			       "drop_unsolicited_na", "keep_addr_on_down", "seg6_enabled", "enhanced_dad",
			       "addr_gen_mode", "disable_policy", "ndisc_tclass", "rpl_seg_enabled", "ioam6_enabled",
			       "ioam6_id", "ioam6_id_wide", "ndisc_evict_nocarrier", "accept_untracked_na"};
	// Adding or removing a setting stops the build until the list above is brought into line, so
	// the loop below can index both tables with the same i.
	static_assert(sizeof(order) / sizeof(order[0]) == IPV6_DEVCONF_SETTINGS);
	for (unsigned int i = 0; i < IPV6_DEVCONF_SETTINGS; i++) {
		EXPECT_STREQ(ipv6_devconf_settings[i].procname, order[i]) << i;
		// Only accept_dad differs between the two columns.
		if (strcmp(order[i], "accept_dad"))
			EXPECT_EQ(ipv6_devconf_settings[i].all, ipv6_devconf_settings[i].dflt) << order[i];
	}

	struct ipv6_devconf all, dflt;
	apply_settings(&all, false);
	apply_settings(&dflt, true);
	// This pair shows that apply_settings() took the right column each time, as no other setting
	// could tell the two records apart.
	EXPECT_EQ(all.accept_dad, 0);
	EXPECT_EQ(dflt.accept_dad, 1);
	EXPECT_EQ(dflt.hop_limit, 64);
	EXPECT_EQ(dflt.mtu, 1280);
	EXPECT_EQ(dflt.router_solicitations, -1);
	EXPECT_EQ(dflt.router_solicitation_max_interval, 360000);
	EXPECT_EQ(dflt.temp_valid_lft, 604800);
	EXPECT_EQ(dflt.ra_defrtr_metric, 1024u);
	EXPECT_EQ(dflt.enhanced_dad, 1u);
	EXPECT_EQ(dflt.ioam6_id, 65535u);
	EXPECT_EQ(dflt.ioam6_id_wide, 0xffffffffu);
	EXPECT_EQ(dflt.ioam6_enabled, 0);
	EXPECT_EQ(dflt.ndisc_evict_nocarrier, 1);
	EXPECT_EQ(dflt.accept_untracked_na, 0);
	// The secret goes through the clearing branch of apply_settings(). Without it the fill pattern
	// would leave this flag set.
	EXPECT_FALSE(dflt.stable_secret.initialized);
	// Every field but the directory pointer is some setting's: nothing kept the fill pattern.
	EXPECT_EQ(dflt.forwarding, 0);
	EXPECT_EQ(dflt.suppress_frag_ndisc, 1);
	EXPECT_EQ(dflt.keep_addr_on_down, 0);
}

/* ---- Records ---- */

struct inet6_records : ::testing::Test {
	struct net_device *dev = nullptr;

	static void SetUpTestSuite() { krtnl_boot(); }
	void SetUp() override
	{
		dev = krtnl_dev_create("r6%d");
		ASSERT_TRUE(dev);
	}
	void TearDown() override
	{
		// Lets releases that wait for a grace period finish while the device still exists.
		rcu_test_end_grace_period();
		krtnl_dev_destroy(dev);
	}

	// Builds the least a record needs for its release. kzalloc() leaves dead at 0, so the record
	// counts as live until a test says otherwise. The caller owns the single reference.
	struct inet6_dev *new_idev()
	{
		auto *idev = (struct inet6_dev *)kzalloc(sizeof(struct inet6_dev), GFP_KERNEL);
		idev->dev = dev;
		// This reference belongs to the record and is given back by its last put, which the tests
		// follow through the device's count.
		netdev_ref_hold(dev);
		INIT_LIST_HEAD(&idev->addr_list);
		INIT_LIST_HEAD(&idev->tempaddr_list);
		refcount_set(&idev->refcnt, 1);
		// The timer needs no callback because these tests never arm it.
		timer_setup(&idev->rs_timer, nullptr, 0);
		return idev;
	}
};

// The address test only needs work that can be pending, so running it has no effect.
void dad_work_fn(struct work_struct *) {}

TEST_F(inet6_records, last_put_of_live_and_dead_device_record)
{
	unsigned int before = refcount_read(&dev->refcnt);
	struct inet6_dev *idev = new_idev();
	EXPECT_EQ(refcount_read(&dev->refcnt), before + 1);

	KlogCapture log;
	// Drops the only reference while dead is still 0. The put warns and returns the device
	// reference but leaves the memory, so the test must free it below.
	in6_dev_put(idev);
	EXPECT_TRUE(log.contains("Freeing alive inet6 device ")) << log.joined();
	EXPECT_EQ(refcount_read(&dev->refcnt), before) << "the device reference goes either way";
	rcu_test_end_grace_period();
	// Kept allocated: a live user may still read it.
	EXPECT_EQ(idev->dev, dev);
	kfree(idev);

	idev = new_idev();
	// With dead set, the last put releases the memory too. The test must not read idev after that
	// put, nor free it.
	idev->dead = 1;
	log.clear();
	in6_dev_put(idev);
	EXPECT_FALSE(log.contains("Freeing alive"));
	EXPECT_EQ(refcount_read(&dev->refcnt), before);
	rcu_test_end_grace_period();
}

TEST_F(inet6_records, last_put_of_address_records)
{
	struct inet6_dev *idev = new_idev();
	// Set before any reference is dropped, so that the put at the end of the test takes the quiet
	// path of a dead record.
	idev->dead = 1;
	struct {
		int state;
		bool dad_pending;
		bool alive_warning;
	} cases[] = {
		{INET6_IFADDR_STATE_PREDAD, true, true},
		{INET6_IFADDR_STATE_POSTDAD, false, true},
		{INET6_IFADDR_STATE_DEAD, true, false},
		{INET6_IFADDR_STATE_DEAD, false, false},
	};
	// The rows vary state and pending work separately, which ties each message to its own cause:
	// the first row expects both, the second only the live warning, the third only the pending
	// work, the last neither.
	for (auto &c : cases) {
		auto *ifp = (struct inet6_ifaddr *)kzalloc(sizeof(struct inet6_ifaddr), GFP_KERNEL);
		refcount_set(&ifp->refcnt, 1);
		ifp->state = c.state;
		ifp->idev = idev;
		// The address record owns this reference, and in6_ifa_put() has to return it.
		in6_dev_hold(idev);
		INIT_DELAYED_WORK(&ifp->dad_work, dad_work_fn);
		if (c.dad_pending)
			ASSERT_TRUE(queue_delayed_work(system_wq, &ifp->dad_work, 100));
		// Read after the hold, so the count includes the address's own reference and must be
		// exactly one lower after the put.
		unsigned int idev_refs = refcount_read(&idev->refcnt);

		KlogCapture log;
		in6_ifa_put(ifp);
		EXPECT_EQ(log.contains("IPv6: delayed DAD work was pending while freeing ifa="), c.dad_pending)
			<< c.state;
		EXPECT_EQ(log.contains("IPv6: Freeing alive inet6 address "), c.alive_warning) << c.state;
		EXPECT_EQ(refcount_read(&idev->refcnt), idev_refs - 1) << "the device record's reference goes";
		rcu_test_end_grace_period();
		// Only an address that was still live is left for the test to free. A dead one is already
		// gone here, and freeing it again would be a double free.
		if (c.alive_warning) {
			EXPECT_EQ(ifp->idev, idev) << "a live address stays allocated";
			kfree(ifp);
		}
	}
	in6_dev_put(idev);
}

// The notifier block sits inside the record, so chain_cb() can get from the block it is handed to
// the place where it notes the call.
struct chain_seen {
	struct notifier_block nb;
	unsigned long event;
	void *arg;
	// Returned to the chain as it stands, which lets a test change the verdict between two calls
	// without registering again.
	int answer;
};

int chain_cb(struct notifier_block *nb, unsigned long event, void *arg)
{
	auto *s = container_of(nb, struct chain_seen, nb);
	s->event = event;
	s->arg = arg;
	return s->answer;
}

TEST(inet6_addr_chains, events_and_validator_veto)
{
	struct chain_seen ev = {};
	ev.nb.notifier_call = chain_cb;
	ASSERT_EQ(register_inet6addr_notifier(&ev.nb), 0);
	struct inet6_ifaddr ifa = {};
	inet6addr_notifier_call_chain(1, &ifa);
	EXPECT_EQ(ev.event, 1u);
	EXPECT_EQ(ev.arg, &ifa);
	ASSERT_EQ(unregister_inet6addr_notifier(&ev.nb), 0);
	// Cleared so that a call arriving after the unregistration would leave a visible pointer
	// behind.
	ev.arg = nullptr;
	inet6addr_notifier_call_chain(2, &ifa);
	EXPECT_EQ(ev.arg, nullptr) << "unregistered";

	struct chain_seen val = {};
	val.nb.notifier_call = chain_cb;
	val.answer = 0x8005;
	ASSERT_EQ(register_inet6addr_validator_notifier(&val.nb), 0);
	struct in6_validator_info info = {};
	int ret = inet6addr_validator_notifier_call_chain(1, &info);
	EXPECT_EQ(notifier_to_errno(ret), -4) << "the veto's value 5 becomes error 1 - 5";
	EXPECT_EQ(val.arg, &info);
	// NOTIFY_OK is 1, so the same conversion gives 1 - 1 = 0, which means no objection.
	val.answer = NOTIFY_OK;
	EXPECT_EQ(notifier_to_errno(inet6addr_validator_notifier_call_chain(1, &info)), 0);
	EXPECT_EQ(unregister_inet6addr_validator_notifier(&val.nb), 0);
}

TEST(ipv6_stub, default_record_answers_without_ipv6)
{
	ktest_skb_boot();
	// An assertion rather than an expectation: the null arguments below suit only the default
	// services, so the test must stop if another record is in force.
	ASSERT_EQ(ipv6_stub, &ipv6_stub_default);
	const struct ipv6_stub *s = ipv6_stub;

	struct netlink_ext_ack ack = {};
	struct fib6_nh nh = {};
	EXPECT_EQ(s->fib6_nh_init(&init_net, &nh, nullptr, GFP_KERNEL, &ack), -EAFNOSUPPORT);
	EXPECT_STREQ(ack._msg, "IPv6 support not enabled in kernel");

	// Services that return a pointer carry the error inside it, so the result is not null and has
	// to be decoded. fib6_get_table() below differs and answers with a plain null.
	EXPECT_EQ(PTR_ERR(s->ipv6_dst_lookup_flow(&init_net, nullptr, nullptr, nullptr)), -EAFNOSUPPORT);
	EXPECT_EQ(PTR_ERR(s->ipv6_dev_find(&init_net, &in6addr_loopback, nullptr)), -EAFNOSUPPORT);
	EXPECT_EQ(s->ipv6_route_input(nullptr), -EAFNOSUPPORT);
	EXPECT_EQ(s->fib6_get_table(&init_net, RT_TABLE_MAIN), nullptr);
	EXPECT_EQ(s->fib6_lookup(&init_net, 0, nullptr, nullptr, 0), -EAFNOSUPPORT);
	EXPECT_EQ(s->fib6_table_lookup(&init_net, nullptr, 0, nullptr, nullptr, 0), -EAFNOSUPPORT);
	EXPECT_EQ(s->ip6_mtu_from_fib6(nullptr, nullptr, nullptr), 0u);
	EXPECT_EQ(s->ip6_del_rt(&init_net, nullptr, false), -EAFNOSUPPORT);
	// There is no result to compare. The check is that the call returns when its route and result
	// arguments are null.
	s->fib6_select_path(&init_net, nullptr, nullptr, 0, false, nullptr, 0);

	// The packet is consumed: an output function that would run must not.
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	ASSERT_TRUE(skb);
	// The test does not free skb afterwards, because the service takes ownership even though it
	// fails.
	EXPECT_EQ(s->ipv6_fragment(&init_net, nullptr, skb,
				   [](struct net_namespace *, struct sock *, struct sk_buff *) -> int {
					   ADD_FAILURE() << "output ran";
					   return 0;
				   }),
		  -EAFNOSUPPORT);

	// Services without a default are never called while it is in force.
	for (void *slot : {(void *)s->ipv6_sock_mc_join, (void *)s->ipv6_sock_mc_drop, (void *)s->fib6_nh_release,
			   (void *)s->fib6_nh_release_dsts, (void *)s->fib6_update_sernum, (void *)s->fib6_rt_update,
			   (void *)s->udpv6_encap_enable, (void *)s->ndisc_send_na, (void *)s->xfrm6_local_rxpmtu,
			   (void *)s->xfrm6_udp_encap_rcv, (void *)s->xfrm6_rcv_encap, (void *)s->nd_tbl})
		EXPECT_EQ(slot, nullptr);
}

} // namespace
