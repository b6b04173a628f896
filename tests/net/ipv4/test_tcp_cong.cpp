// The congestion-control registry: keys, registration errors, in-place
// update, the allowed list, the choice per socket and per namespace, and
// Reno's building blocks.
#include <list>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/klog.h"
#include "support/kcred.h"
#include "support/ktcp.h"
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/jhash.h>
#include <zelvo/user_namespace.h>
#include <zelvo/sched.h>

namespace {

// Checks the registry of congestion-control algorithms and the window arithmetic of Reno. Tests
// build records with ops(), enter them with reg(), and then look them up by key or name, read the
// two name lists, or select them for sockets and namespaces. The registry, the allowed flags and
// the initial namespace's default outlive a single test, so TearDown unregisters what reg() noted
// and allows reno alone again. A test that swaps a registered record or changes the default has to
// correct that itself before it ends. The stub operations return fixed values or do nothing,
// except for the init one, which counts its calls.
u32 ssthresh_2(struct sock *) { return 2; }
u32 undo_1(struct sock *) { return 1; }
void avoid_none(struct sock *, u32, u32) {}
// The fixture does not reset this, so a test zeroes it before the calls it measures.
int inits;
void count_init(struct sock *) { inits++; }

struct tcp_cong : ::testing::Test {
	static void SetUpTestSuite() { ktcp_boot(); }
	// Holds only the records the registry accepted, since refused ones have nothing to undo.
	std::vector<struct tcp_congestion_ops *> registered;
	// Records outlive the test body: TearDown unregisters them.
	std::list<struct tcp_congestion_ops> store;

	// An algorithm with the required operations under name.
	struct tcp_congestion_ops *ops(const char *name, u32 flags = 0)
	{
		// Growing a std::list does not move its elements, so pointers held by the registry stay
		// valid as more records are added. The new element starts zeroed, which also pads the name
		// with the zeros that the key's hash covers.
		struct tcp_congestion_ops &ca = store.emplace_back();
		ca.ssthresh = ssthresh_2;
		ca.undo_cwnd = undo_1;
		ca.cong_avoid = avoid_none;
		ca.init = count_init;
		ca.flags = flags;
		strscpy(ca.name, name, sizeof(ca.name));
		return &ca;
	}
	int reg(struct tcp_congestion_ops *ca)
	{
		int err = tcp_register_congestion_control(ca);
		if (!err)
			registered.push_back(ca);
		return err;
	}
	void TearDown() override
	{
		for (auto *ca : registered)
			tcp_unregister_congestion_control(ca);
		// The call takes a writable string, hence an array and not a literal.
		char all[] = "reno";
		ASSERT_EQ(tcp_set_allowed_congestion_control(all), 0);
	}
	static std::string available()
	{
		char buf[256];
		tcp_ca_list_available(buf, sizeof(buf));
		return buf;
	}
	static std::string allowed()
	{
		char buf[256];
		tcp_ca_list_allowed(buf, sizeof(buf));
		return buf;
	}
};

TEST_F(tcp_cong, reno_is_registered_and_listed)
{
	EXPECT_EQ(available(), "reno");
	EXPECT_EQ(allowed(), "reno");
	// Starts as true so that the false expected below proves the lookup wrote it. A key of 0 means
	// the name was not found.
	bool ecn = true;
	u32 key = tcp_ca_get_key_by_name("reno", &ecn);
	EXPECT_NE(key, 0u);
	EXPECT_FALSE(ecn);
	char name[TCP_CA_NAME_MAX];
	EXPECT_STREQ(tcp_ca_key_to_name(key, name), "reno");
	EXPECT_EQ(tcp_ca_key_to_name(key + 1, name), nullptr);
	EXPECT_EQ(tcp_ca_get_key_by_name("none-such", &ecn), 0u);
}

// The key is lookup3 over the whole zero-padded 16-byte name, seeded with the name's length,
// computed here by the hash's byte form (the host reads words little-endian, as that form does).
TEST_F(tcp_cong, the_key_is_the_hash_of_the_padded_name_seeded_with_its_length)
{
	for (const char *name : {"kkey", "a", "abcdefghijklmno"}) {
		SCOPED_TRACE(name);
		u8 padded[TCP_CA_NAME_MAX] = {};
		memcpy(padded, name, strlen(name));
		struct tcp_congestion_ops *ca = ops(name);
		ASSERT_EQ(reg(ca), 0);
		EXPECT_EQ(ca->key, jhash(padded, sizeof(padded), (u32)strlen(name)));
		bool ecn;
		EXPECT_EQ(tcp_ca_get_key_by_name(name, &ecn), ca->key);
	}
}

TEST_F(tcp_cong, a_fifteen_character_name_registers_under_a_key_of_its_own)
{
	// Fifteen characters and the terminator fill the 16-byte name exactly; the second name is the
	// first without its last character.
	auto *full = ops("abcdefghijklmno"), *prefix = ops("abcdefghijklmn");
	ASSERT_EQ(reg(full), 0);
	ASSERT_EQ(reg(prefix), 0);
	EXPECT_NE(full->key, prefix->key) << "the length seeds the hash";
	EXPECT_EQ(tcp_ca_by_key(full->key), full);
	EXPECT_EQ(available(), "reno abcdefghijklmno abcdefghijklmn");
}

TEST_F(tcp_cong, registration_errors)
{
	auto *first = ops("kcong"), *again = ops("kcong"), *lacking = ops("klacking");
	lacking->undo_cwnd = nullptr;
	auto *control_only = ops("kcontrol");
	control_only->cong_avoid = nullptr;
	control_only->cong_control = [](struct sock *, const struct tcp_rate_sample *) {};

	KlogCapture log;
	ASSERT_EQ(reg(first), 0);
	EXPECT_EQ(reg(again), -EEXIST);
	EXPECT_EQ(reg(lacking), -EINVAL);
	EXPECT_EQ(reg(control_only), 0) << "either window operation will do";
	EXPECT_TRUE(log.contains("TCP: kcong already registered or non-unique key"));
	EXPECT_TRUE(log.contains("TCP: klacking does not implement required ops"));
	EXPECT_EQ(available(), "reno kcong kcontrol");
}

TEST_F(tcp_cong, update_replaces_only_the_registered_record_of_that_name)
{
	auto *old_ca = ops("kupd"), *stranger = ops("kupd"), *fresh = ops("kupd"), *other = ops("kother");
	ASSERT_EQ(reg(old_ca), 0);
	// With the same name and key as the registered record, the stranger can be told apart only by
	// its address, so the update must compare the record itself.
	stranger->key = old_ca->key;

	KlogCapture log;
	EXPECT_EQ(tcp_ca_update(fresh, stranger), -EINVAL);
	EXPECT_TRUE(log.contains("TCP: invalid old congestion control algorithm to replace"));
	EXPECT_EQ(tcp_ca_update(other, old_ca), -EINVAL);
	EXPECT_TRUE(log.contains("TCP: kother not registered or non-unique key"));

	ASSERT_EQ(tcp_ca_update(fresh, old_ca), 0);
	// The old record has left the registry, so TearDown must unregister its replacement instead.
	registered = {fresh};
	EXPECT_EQ(tcp_ca_by_key(old_ca->key), fresh);
	EXPECT_EQ(available(), "reno kupd");
}

TEST_F(tcp_cong, the_allowed_list_stops_at_an_empty_name)
{
	auto *a = ops("ka"), *b = ops("kb");
	ASSERT_EQ(reg(a), 0);
	ASSERT_EQ(reg(b), 0);

	char two[] = "kb ka";
	ASSERT_EQ(tcp_set_allowed_congestion_control(two), 0);
	EXPECT_EQ(allowed(), "ka kb") << "listed in registration order";
	EXPECT_FALSE(tcp_reno.flags & TCP_CONG_NON_RESTRICTED);

	// The two spaces enclose an empty name, which ends the list there: ka is registered but does
	// not become allowed.
	char gap[] = "reno  ka";
	ASSERT_EQ(tcp_set_allowed_congestion_control(gap), 0);
	EXPECT_EQ(allowed(), "reno");

	// The valid ka comes first, so the unchanged list shows that all names are checked before any
	// flag is altered.
	char unknown[] = "ka nonesuch";
	EXPECT_EQ(tcp_set_allowed_congestion_control(unknown), -ENOENT);
	EXPECT_EQ(allowed(), "reno") << "a failed change changes nothing";
}

TEST_F(tcp_cong, the_socket_option)
{
	auto *restricted = ops("krestr"), *open = ops("kopen", TCP_CONG_NON_RESTRICTED);
	ASSERT_EQ(reg(restricted), 0);
	ASSERT_EQ(reg(open), 0);
	struct sock *sk = ktcp_sock();
	struct inet_connection_sock *icsk = inet_csk(sk);

	EXPECT_EQ(tcp_set_congestion_control(sk, "nonesuch", false, true), -ENOENT);
	// The last argument is the caller's privilege: without it a restricted algorithm is refused,
	// unless the socket already uses it.
	EXPECT_EQ(tcp_set_congestion_control(sk, "krestr", false, false), -EPERM);
	EXPECT_EQ(icsk->icsk_ca_ops, &tcp_reno);

	// Closed sockets initialise the algorithm only when they connect.
	inits = 0;
	EXPECT_EQ(tcp_set_congestion_control(sk, "krestr", false, true), 0);
	EXPECT_EQ(icsk->icsk_ca_ops, restricted);
	EXPECT_TRUE(icsk->icsk_ca_setsockopt);
	EXPECT_EQ(inits, 0);
	EXPECT_EQ(tcp_set_congestion_control(sk, "krestr", false, false), 0) << "the current one even when restricted";

	// The state is set by hand, with no handshake. Outside the closed state the switch initialises
	// the new algorithm at once, so inits goes from 0 to 1.
	sk->skc_state = SK_ST_ESTABLISHED;
	EXPECT_EQ(tcp_set_congestion_control(sk, "kopen", false, false), 0);
	EXPECT_EQ(icsk->icsk_ca_ops, open);
	EXPECT_EQ(inits, 1);
	EXPECT_TRUE(icsk->icsk_ca_initialized);
	sk->skc_state = SK_ST_CLOSE;

	icsk->icsk_ca_dst_locked = 1;
	EXPECT_EQ(tcp_set_congestion_control(sk, "reno", false, true), -EPERM) << "the route locked it";
	icsk->icsk_ca_dst_locked = 0;
	EXPECT_EQ(tcp_set_congestion_control(sk, "reno", false, true), 0);
	tcp_close(sk, 0);
}

TEST_F(tcp_cong, namespace_defaults)
{
	struct module owner = {};
	owner.state = MODULE_STATE_LIVE;
	// A stored count of 1 is the base that module_refcount() leaves out, so the module starts with
	// 0 users.
	atomic_set(&owner.refcnt, 1);
	auto *restricted = ops("kmod");
	restricted->owner = &owner;
	ASSERT_EQ(reg(restricted), 0);

	struct net_namespace *net = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR_OR_NULL(net));
	char name[TCP_CA_NAME_MAX];
	tcp_ca_default_name(net, name);
	EXPECT_STREQ(name, "reno");

	// Another namespace may not choose a restricted algorithm as its default.
	EXPECT_EQ(tcp_set_default_congestion_control(net, "kmod"), -EPERM);
	EXPECT_EQ(module_refcount(&owner), 0) << "no reference taken or kept";
	EXPECT_EQ(tcp_set_default_congestion_control(net, "nonesuch"), -ENOENT);

	// The initial namespace may pick it, which opens it to everyone.
	ASSERT_EQ(tcp_set_default_congestion_control(&init_net, "kmod"), 0);
	EXPECT_EQ(module_refcount(&owner), 1);
	EXPECT_TRUE(restricted->flags & TCP_CONG_NON_RESTRICTED);
	struct sock *sk = ktcp_sock();
	EXPECT_EQ(inet_csk(sk)->icsk_ca_ops, restricted) << "new sockets get the default";
	EXPECT_EQ(module_refcount(&owner), 2);
	tcp_close(sk, 0);
	EXPECT_EQ(module_refcount(&owner), 1);

	// An owner going away: new sockets fall back to Reno.
	owner.state = MODULE_STATE_GOING;
	sk = ktcp_sock();
	EXPECT_EQ(inet_csk(sk)->icsk_ca_ops, &tcp_reno);
	tcp_close(sk, 0);
	owner.state = MODULE_STATE_LIVE;

	// Gives back the reference held by the default, the last one on the local module, and lets
	// later sockets start with Reno again.
	ASSERT_EQ(tcp_set_default_congestion_control(&init_net, "reno"), 0);
	EXPECT_EQ(module_refcount(&owner), 0);
	net_release(net);
}

struct window {
	u32 cwnd, clamp, cnt, ssthresh;
};
// Returns its argument so that a call can set the window and pass the socket on in one expression;
// fields outside the window keep their values.
struct tcp_sock *window_sock(struct tcp_sock *tp, window w)
{
	tp->snd_cwnd = w.cwnd;
	tp->snd_cwnd_clamp = w.clamp;
	tp->snd_cwnd_cnt = w.cnt;
	tp->snd_ssthresh = w.ssthresh;
	return tp;
}

TEST_F(tcp_cong, reno_building_blocks)
{
	struct sock *sk = ktcp_sock();
	struct tcp_sock *tp = tcp_sk(sk);

	// Returns the ACKed segments it did not use: from 10 to the clamp of 12 takes 2 of 5 and
	// leaves 3. With room to grow, all 5 are used.
	EXPECT_EQ(tcp_slow_start(window_sock(tp, {10, 12, 0, 100}), 5), 3u);
	EXPECT_EQ(tp->snd_cwnd, 12u);
	EXPECT_EQ(tcp_slow_start(window_sock(tp, {10, 100, 0, 100}), 5), 0u);
	EXPECT_EQ(tp->snd_cwnd, 15u);

	// Each full wnd of credits adds one to cwnd and the remainder stays in cnt: 8 + 3 = 11 gives
	// one step and leaves 1, and 25 gives two steps and leaves 5. In the last row the clamp cuts
	// the second step, yet its credits are still spent.
	struct {
		window w;
		u32 wnd, acked;
		u32 cwnd, cnt;
	} ai[] = {
		{{10, 100, 0, 0}, 10, 3, 10, 3},
		{{10, 100, 8, 0}, 10, 3, 11, 1},
		{{10, 100, 12, 0}, 10, 3, 11, 3},  // credits from a larger window: one more, then count afresh
		{{10, 100, 0, 0}, 10, 25, 12, 5},
		{{10, 11, 0, 0}, 10, 25, 11, 5},
	};
	for (auto &c : ai) {
		tcp_cong_avoid_ai(window_sock(tp, c.w), c.wnd, c.acked);
		EXPECT_EQ(tp->snd_cwnd, c.cwnd) << c.w.cnt << " + " << c.acked;
		EXPECT_EQ(tp->snd_cwnd_cnt, c.cnt) << c.w.cnt << " + " << c.acked;
	}

	// Half the window, rounded down, but at least 2: 3 gives 2 and 21 gives 10.
	window_sock(tp, {3, 100, 0, 0});
	EXPECT_EQ(tcp_reno_ssthresh(sk), 2u);
	window_sock(tp, {21, 100, 0, 0});
	EXPECT_EQ(tcp_reno_ssthresh(sk), 10u);
	// Undo takes the larger of the current window, 21, and the earlier one, 30.
	tp->prior_cwnd = 30;
	EXPECT_EQ(tcp_reno_undo_cwnd(sk), 30u);

	// Growth only while the window is what limits sending.
	window_sock(tp, {10, 100, 0, 100});
	// In slow start the window counts as limiting while it is below twice max_packets_out: 10 is
	// not below 2 * 5, so nothing grows, but it is below 2 * 6, so 4 ACKed segments make it 14.
	tp->max_packets_out = 5;
	tp->is_cwnd_limited = 0;
	tcp_reno_cong_avoid(sk, 0, 4);
	EXPECT_EQ(tp->snd_cwnd, 10u);
	tp->max_packets_out = 6;
	tcp_reno_cong_avoid(sk, 0, 4);
	EXPECT_EQ(tp->snd_cwnd, 14u);
	window_sock(tp, {10, 12, 0, 100});
	tp->is_cwnd_limited = 1;
	tcp_reno_cong_avoid(sk, 0, 4);
	EXPECT_EQ(tp->snd_cwnd, 12u) << "slow start up to the clamp";
	EXPECT_EQ(tp->snd_cwnd_cnt, 2u) << "what the clamp left over counts linearly";
	tcp_close(sk, 0);
}

} // namespace
