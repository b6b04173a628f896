// Offload records: rule and action allocation, the match accessors, action
// cookies, simple block binding, and indirect offload with its remembered
// blocks, reference counts and cleanup.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include <net/flow_offload.h>
#include <net/act_api.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

// Drives the offload helpers as a driver and a block's owner would, checking the layout of fresh
// records, the accessor offsets and the lists that block callbacks move between. A bind puts
// callbacks on the request's own list, commit moves them to the block, and an unbind or a driver's
// cleanup takes them off. The indirect tests register drivers in global state, so they must
// unregister them, and a remembered block must be unbound before its stack object goes. A
// link-time wrapper notes each re-offload request and whether this mutex was free at that moment.
extern struct mutex flow_indr_block_lock;

namespace {

// The re-offload requests traffic control saw, and whether the indirect lock was free then.
struct reoffload_call {
	flow_indr_block_bind_cb_t *cb;
	void *cb_priv;
	bool add;
	// Sampled before the request is forwarded. The tests expect true, meaning the request is made
	// without holding the indirect lock.
	bool lock_free;
};
std::vector<reoffload_call> reoffloads;

} // namespace

// The linker's --wrap option sends calls for a symbol to __wrap_ plus its name and offers the
// original as __real_. The name is the mangled C++ one, so extern "C" keeps it from being mangled
// again. It encodes the parameter types: if the signature changes, both names here must change
// with it.
extern "C" int __real__Z23tcf_action_reoffload_cbPFiP10net_deviceP5QdiscPv13tc_setup_typeS3_S3_PFvP13flow_block_cbEES3_b(
	flow_indr_block_bind_cb_t *cb, void *cb_priv, bool add);
extern "C" int
__wrap__Z23tcf_action_reoffload_cbPFiP10net_deviceP5QdiscPv13tc_setup_typeS3_S3_PFvP13flow_block_cbEES3_b(
	flow_indr_block_bind_cb_t *cb, void *cb_priv, bool add)
{
	// Recorded first, then passed on, so the real function still does its work and its result is
	// returned unchanged.
	reoffloads.push_back({cb, cb_priv, add, !mutex_is_locked(&flow_indr_block_lock)});
	return __real__Z23tcf_action_reoffload_cbPFiP10net_deviceP5QdiscPv13tc_setup_typeS3_S3_PFvP13flow_block_cbEES3_b(
		cb, cb_priv, add);
}

namespace {

const auto SETUP_BLOCK = (enum tc_setup_type)2;

struct flow_offload : ::testing::Test {
	static void SetUpTestSuite() { ktest_boot(); }
	void SetUp() override { reoffloads.clear(); }
	// The driver registry is global, so a driver left behind would be offered the blocks of the
	// tests that follow.
	void TearDown() override { EXPECT_FALSE(flow_indr_dev_exists()) << "a test left a driver registered"; }
};

// Its address serves as half of a callback's identity; the lookups pair it with an ident pointer.
int setup_cb(enum tc_setup_type, void *, void *) { return 0; }

// A block and a request for it, with the request's callback list ready.
struct block_request {
	// Both list heads point to themselves and f points into block, so an object of this type must
	// stay where it was built and not be copied.
	struct flow_block block;
	struct flow_block_offload f = {};
	block_request(enum flow_block_command command, enum flow_block_binder_type binder)
	{
		INIT_LIST_HEAD(&block.cb_list);
		INIT_LIST_HEAD(&f.cb_list);
		f.command = command;
		f.binder_type = binder;
		f.block = &block;
		f.cb_list_head = &block.cb_list;
	}
	// What the block's owner does once the drivers have answered a bind.
	void commit() { list_splice_tail_init(&f.cb_list, &block.cb_list); }
};

// Walks the ring until it is back at the head, so the head itself is not counted and an empty list
// gives 0.
size_t list_length(const struct list_head *head)
{
	size_t n = 0;
	for (const struct list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

TEST_F(flow_offload, rules_and_action_requests_are_zeroed_and_accept_any_statistics)
{
	struct flow_rule *rule = flow_rule_alloc(0);
	ASSERT_NE(rule, nullptr);
	EXPECT_EQ(rule->action.num_entries, 0u);
	kfree(rule);

	rule = flow_rule_alloc(3);
	ASSERT_NE(rule, nullptr);
	const u8 *bytes = (const u8 *)rule;
	// The checks read raw bytes: the entry count at 16, then entries of 120 bytes from 24 on.
	// Within an entry byte 24 holds the statistics default 7 and the rest is zero. A change to the
	// struct layout has to be carried over to these numbers.
	EXPECT_EQ(*(const u32 *)(bytes + 16), 3u);
	for (unsigned int i = 0; i < 3; i++) {
		const u8 *e = bytes + 24 + 120 * i;
		for (unsigned int b = 0; b < 120; b++)
			ASSERT_EQ(e[b], b == 24 ? 7 : 0) << "entry " << i << " byte " << b;
	}
	EXPECT_EQ(ksize(rule) >= 24 + 3 * 120, true);
	kfree(rule);

	struct flow_offload_action *act = offload_action_alloc(2);
	ASSERT_NE(act, nullptr);
	bytes = (const u8 *)act;
	// The same entries behind a longer header: the count is at 64 and the first entry at 72.
	EXPECT_EQ(*(const u32 *)(bytes + 64), 2u);
	EXPECT_EQ(bytes[72 + 24], 7);
	EXPECT_EQ(bytes[72 + 120 + 24], 7);
	kfree(act);

	// The first count whose size no longer fits.
	const unsigned int too_many = (unsigned int)((SIZE_MAX - 24) / 120 + 1);
	EXPECT_EQ(flow_rule_alloc(too_many), nullptr);
	EXPECT_EQ(flow_rule_alloc(UINT32_MAX), nullptr);
	EXPECT_EQ(offload_action_alloc((unsigned int)((SIZE_MAX - 72) / 120 + 1)), nullptr);
}

TEST_F(flow_offload, cookies_copy_their_bytes)
{
	u8 data[16];
	for (int i = 0; i < 16; i++)
		data[i] = (u8)(0xa0 + i);
	// A length of zero is valid and gives a real record, not null, so it has to be destroyed like
	// the other one.
	struct flow_action_cookie *empty = flow_action_cookie_create(data, 0, GFP_KERNEL);
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(empty->cookie_len, 0u);
	struct flow_action_cookie *full = flow_action_cookie_create(data, 16, GFP_KERNEL);
	ASSERT_NE(full, nullptr);
	EXPECT_EQ(full->cookie_len, 16u);
	EXPECT_EQ(memcmp(full->cookie, data, 16), 0);
	EXPECT_EQ(flow_action_cookie_create(data, UINT32_MAX, GFP_KERNEL), nullptr) << "4 + length overflows";
	flow_action_cookie_destroy(empty);
	flow_action_cookie_destroy(full);
}

TEST_F(flow_offload, each_accessor_points_at_its_keys_offset_in_key_and_mask)
{
	struct flow_dissector d = {};
	// Gives each key id a different offset that is never zero, so an accessor using the wrong key,
	// or none, returns a recognisable wrong address.
	for (int k = 0; k < FLOW_DISSECTOR_KEY_MAX; k++)
		d.offset[k] = (u16)(8 * k + 4);
	static u8 key[512], mask[512];
	struct flow_rule rule = {};
	// The initialiser order is dissector, mask, key. Swapping the last two would make every
	// accessor look reversed.
	rule.match = {&d, mask, key};

	// Each accessor's result, as (key, mask) addresses.
	using get = std::function<std::pair<void *, void *>(const struct flow_rule *)>;
// Builds one table row: the name for messages, the expected key id, and a lambda that calls the
// accessor and returns its two pointers. The record type is a separate argument because several
// accessors share one, as cvlan does with vlan and the enc_ forms with the plain ones.
#define ACCESSOR(name, record, KEY)                                                      \
	{#name, FLOW_DISSECTOR_KEY_##KEY, [](const struct flow_rule *r) {                  \
		 struct flow_match_##record m = {};                                          \
		 flow_rule_match_##name(r, &m);                                               \
		 return std::pair<void *, void *>(m.key, m.mask);                             \
	 }}
	const struct {
		const char *name;
		int key;
		get fn;
	} cases[] = {
		ACCESSOR(meta, meta, META),
		ACCESSOR(basic, basic, BASIC),
		ACCESSOR(control, control, CONTROL),
		ACCESSOR(eth_addrs, eth_addrs, ETH_ADDRS),
		ACCESSOR(vlan, vlan, VLAN),
		ACCESSOR(cvlan, vlan, CVLAN),
		ACCESSOR(arp, arp, ARP),
		ACCESSOR(ipv4_addrs, ipv4_addrs, IPV4_ADDRS),
		ACCESSOR(ipv6_addrs, ipv6_addrs, IPV6_ADDRS),
		ACCESSOR(ip, ip, IP),
		ACCESSOR(ports, ports, PORTS),
		ACCESSOR(ports_range, ports_range, PORTS_RANGE),
		ACCESSOR(tcp, tcp, TCP),
		ACCESSOR(ipsec, ipsec, IPSEC),
		ACCESSOR(icmp, icmp, ICMP),
		ACCESSOR(mpls, mpls, MPLS),
		ACCESSOR(enc_control, control, ENC_CONTROL),
		ACCESSOR(enc_ipv4_addrs, ipv4_addrs, ENC_IPV4_ADDRS),
		ACCESSOR(enc_ipv6_addrs, ipv6_addrs, ENC_IPV6_ADDRS),
		ACCESSOR(enc_ip, ip, ENC_IP),
		ACCESSOR(enc_ports, ports, ENC_PORTS),
		ACCESSOR(enc_keyid, enc_keyid, ENC_KEYID),
		ACCESSOR(enc_opts, enc_opts, ENC_OPTS),
		ACCESSOR(ct, ct, CT),
		ACCESSOR(pppoe, pppoe, PPPOE),
		ACCESSOR(l2tpv3, l2tpv3, L2TPV3),
	};
#undef ACCESSOR
	// Fixes the number of rows, so one that gets lost in an edit is noticed.
	EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), 26u);
	for (const auto &c : cases) {
		auto [k, m] = c.fn(&rule);
		EXPECT_EQ(k, key + 8 * c.key + 4) << c.name;
		EXPECT_EQ(m, mask + 8 * c.key + 4) << c.name;
	}
}

TEST_F(flow_offload, simple_setup_binds_once_per_identity_and_unbinds_what_it_bound)
{
	LIST_HEAD(driver_list);
	int ident_a, ident_b, priv;

	block_request bind(FLOW_BLOCK_BIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
	ASSERT_EQ(flow_block_cb_setup_simple(&bind.f, &driver_list, setup_cb, &ident_a, &priv, true), 0);
	EXPECT_EQ(bind.f.driver_block_list, &driver_list);
	EXPECT_EQ(list_length(&bind.f.cb_list), 1u);
	EXPECT_EQ(list_length(&driver_list), 1u);
	// Nothing has been committed yet, so the block's own list is still empty and cannot be what
	// reports the pair as busy. The failed attempt must not add to the driver's list either.
	EXPECT_EQ(flow_block_cb_setup_simple(&bind.f, &driver_list, setup_cb, &ident_a, &priv, true), -EBUSY);
	EXPECT_EQ(list_length(&driver_list), 1u);
	bind.commit();
	struct flow_block_cb *cb = flow_block_cb_lookup(&bind.block, setup_cb, &ident_a);
	ASSERT_NE(cb, nullptr);
	EXPECT_EQ(flow_block_cb_priv(cb), &priv);
	EXPECT_EQ(flow_block_cb_lookup(&bind.block, setup_cb, &ident_b), nullptr);
	flow_block_cb_incref(cb);
	flow_block_cb_incref(cb);
	// The count starts at 0, so two increments and one decrement leave 1, and decref returns what
	// remains.
	EXPECT_EQ(flow_block_cb_decref(cb), 1u);

	// An ingress-only driver offered the egress side answers before touching anything.
	LIST_HEAD(other_list);
	block_request egress(FLOW_BLOCK_BIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS);
	EXPECT_EQ(flow_block_cb_setup_simple(&egress.f, &other_list, setup_cb, &ident_a, &priv, true), -EOPNOTSUPP);
	EXPECT_EQ(egress.f.driver_block_list, nullptr);
	EXPECT_TRUE(list_empty(&egress.f.cb_list));
	// 5 is neither bind nor unbind, and the last argument false lets the request get past the
	// ingress check to the command test.
	block_request odd((enum flow_block_command)5, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
	EXPECT_EQ(flow_block_cb_setup_simple(&odd.f, &other_list, setup_cb, &ident_a, &priv, false), -EOPNOTSUPP);
	EXPECT_EQ(odd.f.driver_block_list, &other_list) << "the driver list is set before the command test";

	block_request unbind(FLOW_BLOCK_UNBIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
	// The unbind has to search the block that holds the callback, not the request's own empty one.
	unbind.f.block = &bind.block;
	EXPECT_EQ(flow_block_cb_setup_simple(&unbind.f, &driver_list, setup_cb, &ident_b, &priv, true), -ENOENT);
	ASSERT_EQ(flow_block_cb_setup_simple(&unbind.f, &driver_list, setup_cb, &ident_a, &priv, true), 0);
	EXPECT_TRUE(list_empty(&bind.block.cb_list));
	EXPECT_TRUE(list_empty(&driver_list));
	// Unbinding moves the callback from the block's list to the request's and takes it off the
	// driver's, but does not free it. That leaves cb valid here, and this test, acting as owner,
	// unlinks it before freeing.
	ASSERT_EQ(list_length(&unbind.f.cb_list), 1u);
	list_del(&cb->list);
	flow_block_cb_free(cb);
}

// An indirect driver: binds a callback of its own to every block it is offered.
struct indr_driver {
	// When false, bind still notes the offer but refuses it.
	bool accept = true;
	std::vector<std::string> offers;
	int cleanups = 0;
	// Callbacks this driver allocated. The cleanup frees them, so these pointers may be used only
	// until the driver unregisters.
	std::vector<struct flow_block_cb *> made;

	// Finds its driver through the cb_priv stored in the record, so the count lands on the right
	// object although the function is static. It unlinks the callback if it is still on a list,
	// then frees it.
	static void cleanup(struct flow_block_cb *block_cb)
	{
		auto *d = (indr_driver *)block_cb->indr.cb_priv;
		d->cleanups++;
		if (!list_empty(&block_cb->list))
			list_del_init(&block_cb->list);
		flow_block_cb_free(block_cb);
	}
	// Does nothing, but its address is stored with each callback and given again at unregister,
	// where it helps pick the records to clean up.
	static void release(void *) {}
	static int bind(struct net_device *dev, struct Qdisc *sch, void *cb_priv, enum tc_setup_type type,
			void *type_data, void *data, void (*cleanup)(struct flow_block_cb *))
	{
		auto *d = (indr_driver *)cb_priv;
		auto *bo = (struct flow_block_offload *)type_data;
		// type_data may be null, as in the double registration test, and is then logged as "other"
		// and accepted without creating a callback.
		d->offers.push_back(bo ? "bind " + std::to_string(bo->command) + " binder " +
						 std::to_string(bo->binder_type)
				       : "other");
		if (!d->accept)
			return -EOPNOTSUPP;
		if (bo && bo->command == FLOW_BLOCK_BIND) {
			// The driver pointer is passed three times: as the identity for lookups, as the
			// callback's private data, and as the cb_priv by which unregister and cleanup
			// recognise its records.
			struct flow_block_cb *cb = flow_indr_block_cb_alloc(setup_cb, d, d, release, bo, dev, sch, data,
									    d, indr_driver::cleanup);
			if (IS_ERR(cb))
				return (int)PTR_ERR(cb);
			flow_block_cb_add(cb, bo);
			d->made.push_back(cb);
		}
		// An unbind also gets here and is answered with success, yet the driver leaves its
		// callbacks alone and adds nothing to the request.
		return 0;
	}
};

TEST_F(flow_offload, a_driver_registered_twice_is_one_entry_until_its_second_unregister)
{
	indr_driver d;
	ASSERT_EQ(flow_indr_dev_register(indr_driver::bind, &d), 0);
	ASSERT_EQ(flow_indr_dev_register(indr_driver::bind, &d), 0);
	EXPECT_EQ(flow_indr_dev_setup_offload(nullptr, nullptr, SETUP_BLOCK, &d, nullptr, nullptr), 1)
		<< "one entry, offered once";
	// The first unregister only drops one of the two registrations, so the driver still exists and
	// is still offered requests.
	flow_indr_dev_unregister(indr_driver::bind, &d, indr_driver::release);
	EXPECT_TRUE(flow_indr_dev_exists());
	EXPECT_EQ(flow_indr_dev_setup_offload(nullptr, nullptr, SETUP_BLOCK, &d, nullptr, nullptr), 1);
	flow_indr_dev_unregister(indr_driver::bind, &d, indr_driver::release);
	EXPECT_FALSE(flow_indr_dev_exists());
	ASSERT_EQ(reoffloads.size(), 2u) << "one add at the first register, one removal at the last unregister";
	EXPECT_TRUE(reoffloads[0].add && reoffloads[0].lock_free);
	EXPECT_TRUE(!reoffloads[1].add && reoffloads[1].lock_free);
}

TEST_F(flow_offload, blocks_bound_before_a_driver_came_are_offered_when_it_registers)
{
	int tunnel_dev;
	block_request early(FLOW_BLOCK_BIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS);
	// The request is refused, but the block is remembered all the same, which is what the next
	// registration depends on.
	EXPECT_EQ(flow_indr_dev_setup_offload(nullptr, nullptr, SETUP_BLOCK, &tunnel_dev, &early.f, nullptr),
		  -EOPNOTSUPP)
		<< "no driver took it";

	indr_driver d;
	ASSERT_EQ(flow_indr_dev_register(indr_driver::bind, &d), 0);
	ASSERT_EQ(d.offers, std::vector<std::string>{"bind 0 binder 2"});
	ASSERT_EQ(d.made.size(), 1u);
	// No commit was called: callbacks made during a replay go straight to the block, since the
	// original request is long answered.
	EXPECT_EQ(list_length(&early.block.cb_list), 1u) << "the late callback landed on the block";
	EXPECT_EQ(flow_block_cb_lookup(&early.block, setup_cb, &d), d.made[0]);
	EXPECT_EQ(d.made[0]->indr.data, &tunnel_dev);
	EXPECT_EQ(d.made[0]->indr.binder_type, FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS);

	// Two accepting drivers answer the next bind; one that refuses is not counted.
	indr_driver d2, refusing;
	refusing.accept = false;
	ASSERT_EQ(flow_indr_dev_register(indr_driver::bind, &d2), 0);
	ASSERT_EQ(flow_indr_dev_register(indr_driver::bind, &refusing), 0);
	int other_dev;
	block_request second(FLOW_BLOCK_BIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
	// Three drivers are registered and the refusing one does not count. This block is remembered
	// as well, next to the early one.
	EXPECT_EQ(flow_indr_dev_setup_offload(nullptr, nullptr, SETUP_BLOCK, &other_dev, &second.f, nullptr), 2);
	EXPECT_EQ(list_length(&second.f.cb_list), 2u);
	second.commit();

	// Unbinding forgets the block: a driver that comes afterwards is not told of it.
	block_request gone(FLOW_BLOCK_UNBIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
	// The accepting drivers return success, but the request's callback list stays empty, and that
	// yields the refusal. The record is forgotten even so. The request has a block of its own, so
	// the record is found by the other values, such as the device pointer.
	EXPECT_EQ(flow_indr_dev_setup_offload(nullptr, nullptr, SETUP_BLOCK, &other_dev, &gone.f, nullptr),
		  -EOPNOTSUPP);
	indr_driver late;
	ASSERT_EQ(flow_indr_dev_register(indr_driver::bind, &late), 0);
	EXPECT_EQ(late.offers, std::vector<std::string>{"bind 0 binder 2"}) << "only the block still bound";

	// Unregistering cleans exactly the driver's own records, after the removal request.
	reoffloads.clear();
	flow_indr_dev_unregister(indr_driver::bind, &d, indr_driver::release);
	// Counts the callback from the replay of the early block and the one from the second bind. The
	// earlier unbind removed neither, because the drivers do not act on it.
	EXPECT_EQ(d.cleanups, 2) << "the replayed binding and the second one";
	EXPECT_EQ(d2.cleanups, 0);
	// The callback of d2 is what remains on this block.
	EXPECT_EQ(list_length(&second.block.cb_list), 1u);
	ASSERT_EQ(reoffloads.size(), 1u);
	EXPECT_TRUE(reoffloads[0].cb == indr_driver::bind && reoffloads[0].cb_priv == &d);
	EXPECT_TRUE(!reoffloads[0].add && reoffloads[0].lock_free);
	// The same callback and release with another cb_priv leave records alone.
	flow_indr_dev_unregister(indr_driver::bind, &refusing, indr_driver::release);
	EXPECT_EQ(d2.cleanups, 0);
	flow_indr_dev_unregister(indr_driver::bind, &d2, indr_driver::release);
	EXPECT_EQ(d2.cleanups, 2);
	flow_indr_dev_unregister(indr_driver::bind, &late, indr_driver::release);
	// This driver came after the second block was forgotten, so it has just the one callback from
	// the early block.
	EXPECT_EQ(late.cleanups, 1);
	EXPECT_TRUE(list_empty(&early.block.cb_list) && list_empty(&second.block.cb_list));
	block_request forget(FLOW_BLOCK_UNBIND, FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS);
	// The remembered record outlives the drivers and refers to the stack object early. Without
	// this unbind, a driver registered by a later test would be offered a block that no longer
	// exists.
	flow_indr_dev_setup_offload(nullptr, nullptr, SETUP_BLOCK, &tunnel_dev, &forget.f, nullptr);
}

} // namespace
