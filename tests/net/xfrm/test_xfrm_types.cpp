// Transform types and modes: the per-family records and their type
// slots, the module request for a missing type, and the mode choices of
// SA initialisation with their messages.
#include "xfrm_fixture.h"
#include "support/kmodule_requests.h"
#include "support/kwarn.h"
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/netlink.h>

namespace {

struct module esp_owner = {};
int inits;
int init_ok(struct xfrm_state *, struct netlink_ext_ack *)
{
	inits++;
	return 0;
}
int init_fails(struct xfrm_state *, struct netlink_ext_ack *) { return -ENOBUFS; }
void destroy(struct xfrm_state *) {}
struct xfrm_type esp = {&esp_owner, 50, 0, init_ok, destroy, nullptr, nullptr, nullptr};
struct xfrm_type esp2 = {&esp_owner, 50, 0, init_fails, destroy, nullptr, nullptr, nullptr};
struct xfrm_type udp_type = {&esp_owner, 17, 0, init_ok, destroy, nullptr, nullptr, nullptr};
struct xfrm_type ipip = {&esp_owner, 4, 0, init_ok, destroy, nullptr, nullptr, nullptr};

class types_test : public xfrm_test {
protected:
	void SetUp() override
	{
		xfrm_test::SetUp();
		esp_owner.state = MODULE_STATE_LIVE;
		atomic_set(&esp_owner.refcnt, 1);
		ktest_module_requests.clear();
		inits = 0;
		af4 = {};
		af4.family = 2;
		af4.proto = 4;
		ASSERT_EQ(xfrm_state_register_afinfo(&af4), 0);
	}
	void TearDown() override
	{
		EXPECT_EQ(xfrm_state_unregister_afinfo(&af4), 0);
		xfrm_test::TearDown();
	}
	struct xfrm_state *sa(u8 mode, u16 sel_family, u8 proto = 50)
	{
		struct xfrm_state *x = xfrm_state_alloc(net);
		x->props.family = 2;
		x->props.mode = mode;
		x->sel.family = sel_family;
		x->id.proto = proto;
		return x;
	}
	void drop(struct xfrm_state *x)
	{
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_ref_put_sync(x);
	}
	struct xfrm_state_afinfo af4;
};

} // namespace

TEST_F(types_test, a_missing_type_is_requested_once_then_refused)
{
	struct netlink_ext_ack ack = {};
	struct xfrm_state *x = sa(XFRM_MODE_TUNNEL, 2);
	EXPECT_EQ(__xfrm_init_state(x, true, false, &ack), -EPROTONOSUPPORT);
	EXPECT_STREQ(ack._msg, "Requested type not found");
	EXPECT_EQ(ktest_module_requests, std::vector<std::string>{"xfrm-type-2-50"});
	EXPECT_EQ(x->type, nullptr);
	drop(x);
	// Without a record for the family nothing is requested.
	ktest_module_requests.clear();
	x = sa(XFRM_MODE_TUNNEL, 0);
	x->props.family = 10;
	EXPECT_EQ(__xfrm_init_state(x, true, false, &ack), -EPROTONOSUPPORT);
	EXPECT_TRUE(ktest_module_requests.empty());
	drop(x);
}

TEST_F(types_test, initialisation_binds_modes_type_and_module)
{
	ktest_expect_warning("net/xfrm/xfrm_types.cpp:");
	ASSERT_EQ(xfrm_register_type(&esp, 2), 0);
	int refs = module_refcount(&esp_owner);
	struct xfrm_state *x = sa(XFRM_MODE_TUNNEL, 0);
	EXPECT_EQ(xfrm_init_state(x), 0);
	EXPECT_EQ(x->km.state, XFRM_STATE_VALID);
	EXPECT_EQ(x->type, &esp);
	EXPECT_EQ(inits, 1);
	EXPECT_EQ(module_refcount(&esp_owner), refs + 1);
	EXPECT_EQ(x->inner_mode.family, 2);
	EXPECT_EQ(x->inner_mode_other.family, 10) << "a tunnel may carry the other family";
	EXPECT_EQ(x->inner_mode_other.flags, XFRM_MODE_FLAG_TUNNEL);
	EXPECT_EQ(x->outer_mode.encap, XFRM_MODE_TUNNEL);
	EXPECT_EQ(x->type_offload, nullptr);
	EXPECT_EQ(ktest_module_requests, std::vector<std::string>{}) << "no offload asked for";
	drop(x);
	EXPECT_EQ(module_refcount(&esp_owner), refs);

	x = sa(XFRM_MODE_TRANSPORT, 0);
	EXPECT_EQ(xfrm_init_state(x), 0);
	EXPECT_EQ(x->inner_mode_other.family, 0) << "transport carries one family";
	drop(x);

	// An offload request asks for the offload module once.
	x = sa(XFRM_MODE_TUNNEL, 2);
	EXPECT_EQ(__xfrm_init_state(x, true, true, nullptr), 0);
	EXPECT_EQ(ktest_module_requests, std::vector<std::string>{"xfrm-offload-2-50"});
	drop(x);

	// A type whose initialiser fails returns its error.
	unsigned int warnings = ktest_warning_count();
	ASSERT_EQ(xfrm_register_type(&esp2, 2), 0);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "the first ESP type was replaced";
	x = sa(XFRM_MODE_TUNNEL, 2);
	EXPECT_EQ(xfrm_init_state(x), -ENOBUFS);
	EXPECT_EQ(x->km.state, XFRM_STATE_VOID);
	EXPECT_EQ(x->type, &esp2) << "stays bound";
	drop(x);
	xfrm_unregister_type(&esp2, 2);
	EXPECT_EQ(af4.esp, nullptr);
}

TEST_F(types_test, mode_choices_and_their_messages)
{
	ASSERT_EQ(xfrm_register_type(&esp, 2), 0);
	struct netlink_ext_ack ack = {};
	struct {
		u8 mode;
		u16 sel_family;
		int err;
		const char *msg;
	} cases[] = {
		{XFRM_MODE_BEET, 10, 0, nullptr},
		{XFRM_MODE_TRANSPORT, 10, -EPROTONOSUPPORT, "Only tunnel modes can accommodate a change of family"},
		{XFRM_MODE_ROUTEOPTIMIZATION, 2, -EPROTONOSUPPORT, "Requested mode not found"},
		{XFRM_MODE_ROUTEOPTIMIZATION, 0, -EPROTONOSUPPORT, "Requested mode not found"},
		{XFRM_MODE_IN_TRIGGER, 10, -EPROTONOSUPPORT, "Requested mode not found"},
		{5, 2, -EPROTONOSUPPORT, "Requested mode not found"},
		{XFRM_MODE_TUNNEL, 7, -EPROTONOSUPPORT, "Requested mode not found"},
	};
	for (auto &k : cases) {
		ack._msg = nullptr;
		struct xfrm_state *x = sa(k.mode, k.sel_family);
		EXPECT_EQ(__xfrm_init_state(x, false, false, &ack), k.err) << (int)k.mode << " " << k.sel_family;
		EXPECT_STREQ(ack._msg, k.msg);
		if (!k.err) {
			EXPECT_EQ(x->inner_mode.family, 10) << "the selector's family inside";
			EXPECT_EQ(x->inner_mode.encap, XFRM_MODE_BEET);
			EXPECT_EQ(x->outer_mode.family, 2);
		}
		drop(x);
	}
	// IPv4 SAs on a namespace without path-MTU discovery are marked so.
	net->ipv4.inet.sysctl_ip_no_pmtu_disc = 1;
	struct xfrm_state *x = sa(XFRM_MODE_TUNNEL, 2);
	EXPECT_EQ(__xfrm_init_state(x, false, false, nullptr), 0);
	EXPECT_TRUE(x->props.flags & XFRM_STATE_NOPMTUDISC);
	drop(x);
	net->ipv4.inet.sysctl_ip_no_pmtu_disc = 0;
	xfrm_unregister_type(&esp, 2);
}

TEST_F(types_test, family_records_and_type_slots)
{
	ktest_expect_warning("net/xfrm/xfrm_types.cpp:");
	struct xfrm_state_afinfo other = {};
	other.family = 2;
	EXPECT_EQ(xfrm_state_register_afinfo(&other), -EEXIST);
	EXPECT_EQ(xfrm_state_unregister_afinfo(&other), -EINVAL);
	rcu_read_lock();
	EXPECT_EQ(xfrm_state_afinfo_get_rcu(2), &af4) << "the registered one stays";
	EXPECT_EQ(xfrm_state_afinfo_get_rcu(46), nullptr);
	rcu_read_unlock();
	unsigned int warnings = ktest_warning_count();
	struct xfrm_state_afinfo big = {};
	big.family = 46;
	EXPECT_EQ(xfrm_state_register_afinfo(&big), -EAFNOSUPPORT);
	EXPECT_EQ(xfrm_state_unregister_afinfo(&big), -EAFNOSUPPORT);
	EXPECT_EQ(ktest_warning_count(), warnings + 2);
	struct xfrm_state_afinfo six = {};
	six.family = 10;
	EXPECT_EQ(xfrm_state_unregister_afinfo(&six), 0) << "an empty slot";

	EXPECT_EQ(xfrm_register_type(&esp, 10), -EAFNOSUPPORT);
	warnings = ktest_warning_count();
	EXPECT_EQ(xfrm_register_type(&udp_type, 2), -EPROTONOSUPPORT);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(xfrm_register_type(&ipip, 2), 0);
	EXPECT_EQ(af4.ipip, &ipip);
	warnings = ktest_warning_count();
	xfrm_unregister_type(&esp, 2);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "not the registered type";
	xfrm_unregister_type(&ipip, 2);
	EXPECT_EQ(af4.ipip, nullptr);

	static struct xfrm_type_offload off = {&esp_owner, 50, nullptr};
	static struct xfrm_type_offload off_ah = {&esp_owner, 51, nullptr};
	EXPECT_EQ(xfrm_register_type_offload(&off, 2), 0);
	EXPECT_EQ(af4.offload_esp, &off);
	warnings = ktest_warning_count();
	EXPECT_EQ(xfrm_register_type_offload(&off_ah, 2), -EPROTONOSUPPORT);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(xfrm_register_type_offload(&off, 10), -EAFNOSUPPORT);
	xfrm_unregister_type_offload(&off, 2);
	EXPECT_EQ(af4.offload_esp, nullptr);
}
