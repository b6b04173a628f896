// SA lifetimes on the test clock: time limits through the lifetime timer,
// byte and packet limits through the per-packet check, larval expiry,
// the replay timer, and the payload MTU an SA leaves.
#include "xfrm_fixture.h"
#include <crypto/aead.h>
#include <zelvo/time.h>

namespace {

const __be32 D = xt_ip4(10, 0, 0, 1), S = xt_ip4(10, 0, 0, 2);

struct life_km {
	static std::vector<std::pair<u32, u32>> expiries; // (hard, state at the report)
	static std::vector<s64> when;
	static int notify(struct xfrm_state *x, const struct km_event *c)
	{
		if (c->event == XFRM_MSG_EXPIRE) {
			expiries.push_back({c->data, x->km.state});
			when.push_back(ktime_get_real_seconds());
		}
		return 0;
	}
	static int acquire(struct xfrm_state *, struct xfrm_tmpl *, struct xfrm_policy *) { return 0; }
	static bool alive(const struct km_event *) { return true; }
	static struct xfrm_policy *compile(struct sock *, int, u8 *, int, int *dir)
	{
		*dir = -EINVAL;
		return nullptr;
	}
};
std::vector<std::pair<u32, u32>> life_km::expiries;
std::vector<s64> life_km::when;
struct xfrm_mgr life_mgr = {LIST_HEAD_INIT(life_mgr.list), life_km::notify, life_km::acquire, life_km::compile,
			    nullptr, nullptr, nullptr, nullptr, life_km::alive};

class lifetime_test : public xfrm_test {
protected:
	void SetUp() override
	{
		xfrm_test::SetUp();
		life_km::expiries.clear();
		life_km::when.clear();
		xfrm_register_km(&life_mgr);
		t0 = ktime_get_real_seconds();
	}
	void TearDown() override
	{
		xfrm_unregister_km(&life_mgr);
		xfrm_test::TearDown();
	}
	struct xfrm_state *sa(__be32 spi)
	{
		struct xfrm_state *x = xfrm_state_alloc(net);
		x->id.daddr.a4 = D;
		x->id.spi = spi;
		x->id.proto = 50;
		x->props.saddr.a4 = S;
		x->props.family = 2;
		x->props.mode = 1;
		x->km.state = XFRM_STATE_VALID;
		return x;
	}
	// Seconds since the test began.
	s64 since(size_t i) { return life_km::when[i] - t0; }
	s64 t0 = 0;
};

} // namespace

TEST_F(lifetime_test, soft_then_hard_add_expiry)
{
	struct xfrm_state *x = sa(cpu_to_be32(1));
	x->lft.hard_add_expires_seconds = 10;
	x->lft.soft_add_expires_seconds = 5;
	xfrm_state_insert(x);
	xfrm_state_ref_get(x);
	ktest_tick(4 * HZ);
	EXPECT_TRUE(life_km::expiries.empty());
	ktest_tick(2 * HZ);
	ASSERT_EQ(life_km::expiries.size(), 1u);
	EXPECT_EQ(life_km::expiries[0].first, 0u);
	EXPECT_EQ(since(0), 5);
	EXPECT_EQ(x->km.dying, 1);
	EXPECT_EQ(x->km.state, XFRM_STATE_VALID);
	ktest_tick(3 * HZ);
	EXPECT_EQ(life_km::expiries.size(), 1u) << "reported once";
	ktest_tick(2 * HZ);
	ASSERT_EQ(life_km::expiries.size(), 2u);
	EXPECT_EQ(life_km::expiries[1], (std::pair<u32, u32>{1, XFRM_STATE_DEAD}));
	EXPECT_EQ(since(1), 10);
	EXPECT_EQ(net->xfrm.sa_count, 0u);
	xfrm_state_ref_put(x);
}

TEST_F(lifetime_test, a_use_limit_counts_from_the_first_use)
{
	struct xfrm_state *x = sa(cpu_to_be32(2));
	x->lft.hard_use_expires_seconds = 60;
	xfrm_state_insert(x);
	xfrm_state_ref_get(x);
	ktest_tick(90 * HZ);
	EXPECT_EQ(x->km.state, XFRM_STATE_VALID) << "never used";
	spin_lock_bh(&x->lock);
	EXPECT_EQ(xfrm_state_check_expire(x), 0);
	spin_unlock_bh(&x->lock);
	EXPECT_EQ((s64)x->curlft.use_time, ktime_get_real_seconds());
	ktest_tick(59 * HZ);
	EXPECT_EQ(x->km.state, XFRM_STATE_VALID);
	// Exactly 60 s after the use; the boot clock runs a few ticks ahead of the wall clock's seconds.
	ktest_tick(HZ + 10);
	EXPECT_EQ(x->km.state, XFRM_STATE_DEAD);
	ASSERT_EQ(life_km::expiries.size(), 1u);
	EXPECT_EQ(life_km::expiries[0].first, 1u);
	xfrm_state_ref_put(x);
}

TEST_F(lifetime_test, a_soft_use_limit_warns_in_its_own_second)
{
	struct xfrm_state *x = sa(cpu_to_be32(3));
	x->lft.soft_use_expires_seconds = 30;
	xfrm_state_insert(x);
	xfrm_state_ref_get(x);
	spin_lock_bh(&x->lock);
	EXPECT_EQ(xfrm_state_check_expire(x), 0);
	spin_unlock_bh(&x->lock);
	ktest_tick(29 * HZ);
	EXPECT_TRUE(life_km::expiries.empty());
	// Exactly 30 s after the use; the boot clock runs a few ticks ahead of the wall clock's seconds.
	ktest_tick(HZ + 10);
	ASSERT_EQ(life_km::expiries.size(), 1u);
	EXPECT_EQ(life_km::expiries[0].first, 0u) << "soft";
	EXPECT_EQ(x->km.dying, 1);
	EXPECT_EQ(x->km.state, XFRM_STATE_VALID);
	xfrm_state_ref_put(x);
}

TEST_F(lifetime_test, a_clock_jump_with_the_soft_limit_armed_moves_the_add_time)
{
	struct xfrm_state *x = sa(cpu_to_be32(3));
	x->lft.hard_add_expires_seconds = 100;
	x->lft.soft_add_expires_seconds = 50;
	xfrm_state_insert(x);
	xfrm_state_ref_get(x);
	ktest_tick(2 * HZ);
	EXPECT_TRUE(x->internal_flags & XFRM_SOFT_EXPIRE);
	int left = x->soft_add_left;
	EXPECT_EQ(left, 49);
	// The wall clock leaps an hour forward; the soft deadline timer fires as the boot clock says.
	struct timespec64 ts = {ktime_get_real_seconds() + 3600, 0};
	ASSERT_EQ(do_settimeofday64(&ts), 0);
	s64 jumped = ktime_get_real_seconds();
	ktest_tick(49 * HZ);
	ASSERT_EQ(life_km::when.size(), 1u);
	EXPECT_EQ(life_km::when[0] - jumped, 48) << "at the armed soft deadline";
	EXPECT_EQ(x->km.state, XFRM_STATE_VALID) << "not deleted by the jump";
	EXPECT_EQ(life_km::expiries.size(), 1u) << "the soft report";
	EXPECT_EQ((s64)x->curlft.add_time, life_km::when[0] - 50) << "hard expiry 100 - 49 s later";
	ktest_tick(52 * HZ);
	EXPECT_EQ(x->km.state, XFRM_STATE_DEAD);
	xfrm_state_ref_put(x);
}

TEST_F(lifetime_test, byte_and_packet_limits)
{
	struct xfrm_state *x = sa(cpu_to_be32(4));
	x->lft.soft_byte_limit = 1000;
	x->lft.hard_packet_limit = 3;
	xfrm_state_insert(x);
	xfrm_state_ref_get(x);
	spin_lock_bh(&x->lock);
	x->curlft.bytes = 999;
	x->curlft.packets = 1;
	EXPECT_EQ(xfrm_state_check_expire(x), 0);
	EXPECT_TRUE(life_km::expiries.empty());
	x->curlft.bytes = 1000;
	x->curlft.packets = 2;
	EXPECT_EQ(xfrm_state_check_expire(x), 0);
	x->curlft.bytes = 1500;
	EXPECT_EQ(xfrm_state_check_expire(x), 0);
	EXPECT_EQ(life_km::expiries, (std::vector<std::pair<u32, u32>>{{0, XFRM_STATE_VALID}})) << "once";
	x->curlft.packets = 3;
	EXPECT_EQ(xfrm_state_check_expire(x), -EINVAL);
	EXPECT_EQ(x->km.state, XFRM_STATE_EXPIRED);
	spin_unlock_bh(&x->lock);
	ktest_tick(2);
	EXPECT_EQ(x->km.state, XFRM_STATE_DEAD);
	EXPECT_EQ(life_km::expiries.back(), (std::pair<u32, u32>{1, XFRM_STATE_DEAD}));
	xfrm_state_ref_put(x);

	// The byte hard limit alike, at the exact value.
	struct xfrm_state *y = sa(cpu_to_be32(5));
	y->lft.hard_byte_limit = 100;
	xfrm_state_insert(y);
	spin_lock_bh(&y->lock);
	y->curlft.bytes = 99;
	EXPECT_EQ(xfrm_state_check_expire(y), 0);
	y->curlft.bytes = 100;
	EXPECT_EQ(xfrm_state_check_expire(y), -EINVAL);
	spin_unlock_bh(&y->lock);
	// The soft packet limit alike.
	struct xfrm_state *z = sa(cpu_to_be32(6));
	z->lft.soft_packet_limit = 2;
	xfrm_state_insert(z);
	size_t before = life_km::expiries.size();
	spin_lock_bh(&z->lock);
	z->curlft.packets = 1;
	EXPECT_EQ(xfrm_state_check_expire(z), 0);
	EXPECT_EQ(life_km::expiries.size(), before);
	z->curlft.packets = 2;
	EXPECT_EQ(xfrm_state_check_expire(z), 0);
	EXPECT_EQ(z->km.dying, 1);
	spin_unlock_bh(&z->lock);
}

TEST_F(lifetime_test, a_larval_sa_expires_after_the_acquire_time)
{
	struct xfrm_policy *pol = xfrm_policy_alloc(net, GFP_KERNEL);
	struct xfrm_tmpl t = {};
	t.id.daddr.a4 = D;
	t.id.proto = 50;
	t.saddr.a4 = S;
	t.encap_family = 2;
	t.mode = 1;
	union xfrm_address d = {}, s = {};
	d.a4 = D;
	s.a4 = S;
	struct flowi fl = xt_flow4(S, D);
	int err;
	struct xfrm_state *x = xfrm_state_resolve(&d, &s, &fl, &t, pol, &err, 2, 0);
	ASSERT_NE(x, nullptr);
	ktest_tick(29 * HZ);
	EXPECT_EQ(x->km.state, XFRM_STATE_ACQ);
	ktest_tick(2 * HZ);
	EXPECT_EQ(x->km.state, XFRM_STATE_DEAD);
	EXPECT_EQ(life_km::expiries, (std::vector<std::pair<u32, u32>>{{1, XFRM_STATE_DEAD}}));
	EXPECT_EQ(net->xfrm.sa_count, 0u);
	xfrm_state_ref_put(x);
	pol->walk.dead = 1;
	xfrm_pol_put(pol);
}

TEST_F(lifetime_test, an_acquire_expiry_setting_of_the_namespace_is_used)
{
	net->xfrm.settings.acq_expires = 5;
	struct xfrm_mark m = {0, 0};
	union xfrm_address d = {}, s = {};
	d.a4 = D;
	s.a4 = S;
	struct xfrm_state *x = xfrm_find_acq(net, &m, 1, 1, 0, 50, &d, &s, 1, 2);
	ASSERT_NE(x, nullptr);
	EXPECT_EQ(x->lft.hard_add_expires_seconds, 5u);
	ktest_tick(6 * HZ);
	EXPECT_EQ(x->km.state, XFRM_STATE_DEAD);
	xfrm_state_ref_put(x);
}

TEST_F(lifetime_test, the_replay_timer_defers_its_notification)
{
	struct xfrm_state *x = sa(cpu_to_be32(7));
	x->replay_maxage = 50;
	xfrm_state_insert(x);
	EXPECT_TRUE(timer_pending(&x->replay_timer));
	ktest_tick(60);
	EXPECT_TRUE(x->internal_flags & XFRM_TIME_DEFER);
	struct xfrm_state *y = sa(cpu_to_be32(8));
	y->replay_maxage = 50;
	xfrm_state_insert(y);
	y->km.state = XFRM_STATE_EXPIRED;
	ktest_tick(60);
	EXPECT_FALSE(y->internal_flags & XFRM_TIME_DEFER) << "only a valid SA";
	y->km.state = XFRM_STATE_VALID;
}

TEST_F(lifetime_test, the_payload_mtu_of_an_esp_sa)
{
	struct crypto_alg alg = {};
	alg.blocksize = 16;
	struct crypto_aead aead = {};
	aead.authsize = 16;
	aead.base.alg = &alg;
	static const struct xfrm_type esp = {nullptr, 50, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
	static const struct xfrm_type ah = {nullptr, 51, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
	struct xfrm_state *x = sa(cpu_to_be32(9));
	x->props.header_len = 24;
	x->type = &esp;
	x->data = &aead;
	EXPECT_EQ(xfrm_state_mtu(x, 1500), 1454u) << "tunnel";
	x->props.mode = 0;
	EXPECT_EQ(xfrm_state_mtu(x, 1500), 1458u) << "IPv4 transport";
	x->props.mode = 4;
	EXPECT_EQ(xfrm_state_mtu(x, 1500), 1458u) << "IPv4 BEET";
	x->props.family = 10;
	EXPECT_EQ(xfrm_state_mtu(x, 1500), ((1500u - 24 - 16 - 40) & ~15u) + 40 - 2);
	x->props.family = 2;
	// A block size that is no multiple of 4 is rounded up.
	alg.blocksize = 6;
	x->props.mode = 1;
	EXPECT_EQ(xfrm_state_mtu(x, 1500), ((1500u - 24 - 16) & ~7u) - 2);
	alg.blocksize = 16;
	x->km.state = XFRM_STATE_ACQ;
	EXPECT_EQ(xfrm_state_mtu(x, 1500), 1476u) << "not valid";
	x->km.state = XFRM_STATE_VALID;
	x->type = &ah;
	EXPECT_EQ(xfrm_state_mtu(x, 1500), 1476u) << "not ESP";
	x->type = nullptr;
	EXPECT_EQ(xfrm_state_mtu(x, 1500), 1476u) << "no type";
	x->km.state = XFRM_STATE_DEAD;
	xfrm_state_ref_put_sync(x);
}
