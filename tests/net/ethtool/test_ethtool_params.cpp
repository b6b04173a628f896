// The ethtool ioctl's parameter commands: coalescing (whole device and per
// queue), rings, pause, EEE, FEC, wake-on-LAN, message level and tunables,
// against a driver that records what it was asked; and the notification
// each successful change sends.
#include <cstring>
#include <vector>

#include "ethnl_env.h"
#include "support/kwarn.h"
#include <zelvo/phy.h>
#include <zelvo/uaccess.h>
#include <uapi/if.h>
#include <uapi/sockios.h>

namespace {

// Each request record is placed at this address, and the ethtool() helper clears 4096 bytes from
// here, so a record has to fit in that space.
constexpr unsigned long UREC = HOST_USER_START;

/* What the parameter driver answers and saw. */
struct param_drv {
	struct ethtool_coalesce coal = {};
	int set_coal_calls = 0, get_coal_calls = 0;
	// The rings test seeds the maxima here; a set changes only the two pending sizes.
	struct ethtool_ringparam ring = {};
	int set_ring_calls = 0;
	struct ethtool_pauseparam pause = {};
	struct ethtool_eee eee = {};
	struct ethtool_fecparam fec = {};
	int set_fec_calls = 0;
	struct ethtool_wolinfo wol = {};
	int set_wol_calls = 0;
	u32 msglevel = 0;
	/* Tunables: the last header and value a set saw; a get writes 0x5a into every value byte. */
	struct ethtool_tunable tuna = {};
	std::vector<u8> tuna_value;
	int tuna_calls = 0, phy_tuna_calls = 0;
	/* Per-queue: each queue's record, every set in order as (queue, rx usecs), the queue whose set fails. */
	struct ethtool_coalesce queue[8] = {};
	std::vector<std::pair<u32, u32>> queue_sets;
	// ~0u matches none of the queue numbers 0 to 7, so by default every per-queue set succeeds.
	u32 failing_queue = ~0u;
};
// The callbacks are plain functions with no context argument, so they share this one object.
// SetUp() replaces it with a fresh one, which keeps counts and records from leaking between tests.
param_drv pd;

int pd_get_coal(struct net_device *, struct ethtool_coalesce *c, struct kernel_ethtool_coalesce *,
		struct netlink_ext_ack *)
{
	pd.get_coal_calls++;
	// The stored record carries the command of the last set, or 0 if there was none, so the
	// caller's command is kept aside across the whole-record copy.
	u32 cmd = c->cmd;
	*c = pd.coal;
	c->cmd = cmd;
	return 0;
}
int pd_set_coal(struct net_device *, struct ethtool_coalesce *c, struct kernel_ethtool_coalesce *,
		struct netlink_ext_ack *)
{
	pd.set_coal_calls++;
	pd.coal = *c;
	return 0;
}
void pd_get_ring(struct net_device *, struct ethtool_ringparam *r, struct kernel_ethtool_ringparam *,
		 struct netlink_ext_ack *)
{
	u32 cmd = r->cmd;
	*r = pd.ring;
	r->cmd = cmd;
}
int pd_set_ring(struct net_device *, struct ethtool_ringparam *r, struct kernel_ethtool_ringparam *,
		struct netlink_ext_ack *)
{
	pd.set_ring_calls++;
	// The maxima are left out on purpose: a request carries zeros there, and copying them would
	// make the next size in the rings test exceed its limit.
	pd.ring.rx_pending = r->rx_pending;
	pd.ring.tx_pending = r->tx_pending;
	return 0;
}
void pd_get_pause(struct net_device *, struct ethtool_pauseparam *p)
{
	// Field by field, so the caller's cmd survives without being saved as in the EEE and ring
	// getters.
	p->autoneg = pd.pause.autoneg;
	p->rx_pause = pd.pause.rx_pause;
	p->tx_pause = pd.pause.tx_pause;
}
int pd_set_pause(struct net_device *, struct ethtool_pauseparam *p)
{
	pd.pause = *p;
	return 0;
}
int pd_get_eee(struct net_device *, struct ethtool_eee *e)
{
	u32 cmd = e->cmd;
	*e = pd.eee;
	e->cmd = cmd;
	return 0;
}
int pd_set_eee(struct net_device *, struct ethtool_eee *e)
{
	pd.eee = *e;
	return 0;
}
int pd_get_fec(struct net_device *, struct ethtool_fecparam *f)
{
	f->active_fec = pd.fec.active_fec;
	f->fec = pd.fec.fec;
	// The reserved word is passed on as stored, which lets the FEC test see that the caller still
	// gets zero.
	f->reserved = pd.fec.reserved;
	return 0;
}
int pd_set_fec(struct net_device *, struct ethtool_fecparam *f)
{
	pd.set_fec_calls++;
	pd.fec = *f;
	return 0;
}
void pd_get_wol(struct net_device *, struct ethtool_wolinfo *w)
{
	w->supported = pd.wol.supported;
	w->wolopts = pd.wol.wolopts;
	memcpy(w->sopass, pd.wol.sopass, SOPASS_MAX);
}
int pd_set_wol(struct net_device *, struct ethtool_wolinfo *w)
{
	pd.set_wol_calls++;
	// The supported modes stay as the test seeded them, because later sets are checked against
	// them.
	pd.wol.wolopts = w->wolopts;
	memcpy(pd.wol.sopass, w->sopass, SOPASS_MAX);
	return 0;
}
u32 pd_get_msglevel(struct net_device *) { return pd.msglevel; }
void pd_set_msglevel(struct net_device *, u32 v) { pd.msglevel = v; }
int pd_get_tunable(struct net_device *, const struct ethtool_tunable *t, void *data)
{
	pd.tuna_calls++;
	pd.tuna = *t;
	// Writes exactly t->len bytes, so the buffer must hold that many; the tunables test checks
	// that the bytes after the value stay zero.
	memset(data, 0x5a, t->len);
	return 0;
}
int pd_set_tunable(struct net_device *, const struct ethtool_tunable *t, const void *data)
{
	pd.tuna_calls++;
	pd.tuna = *t;
	// Takes a copy of the value, so the test can compare it after the ioctl has returned.
	pd.tuna_value.assign((const u8 *)data, (const u8 *)data + t->len);
	return 0;
}
int pd_set_phy_tunable(struct net_device *dev, const struct ethtool_tunable *t, const void *data)
{
	pd.phy_tuna_calls++;
	// Forwarding means a PHY set raises tuna_calls as well as phy_tuna_calls, which is why the
	// tunables test can keep one running count for both commands.
	return pd_set_tunable(dev, t, data);
}
// Copies the queue's whole record, cmd included. The queue number must be below 8, the size of the
// array.
int pd_get_queue(struct net_device *, u32 q, struct ethtool_coalesce *c)
{
	*c = pd.queue[q];
	return 0;
}
int pd_set_queue(struct net_device *, u32 q, struct ethtool_coalesce *c)
{
	// Logged before the failure check, so the attempt that fails also appears in the sequence the
	// test compares.
	pd.queue_sets.push_back({q, c->rx_coalesce_usecs});
	if (q == pd.failing_queue)
		return -EIO;
	// Reached only on success: a failed queue keeps its earlier record and needs no restoring.
	pd.queue[q] = *c;
	return 0;
}

/* Receive delay (bit 0) and transmit delay (bit 4) only. */
constexpr u32 PD_COALESCE_PARAMS = 0x11;

struct ethtool_ops param_ops()
{
	struct ethtool_ops ops = {};
	ops.supported_coalesce_params = PD_COALESCE_PARAMS;
	ops.get_coalesce = pd_get_coal;
	ops.set_coalesce = pd_set_coal;
	ops.get_ringparam = pd_get_ring;
	ops.set_ringparam = pd_set_ring;
	ops.get_pauseparam = pd_get_pause;
	ops.set_pauseparam = pd_set_pause;
	ops.get_eee = pd_get_eee;
	ops.set_eee = pd_set_eee;
	ops.get_fecparam = pd_get_fec;
	ops.set_fecparam = pd_set_fec;
	ops.get_wol = pd_get_wol;
	ops.set_wol = pd_set_wol;
	ops.get_msglevel = pd_get_msglevel;
	ops.set_msglevel = pd_set_msglevel;
	ops.get_tunable = pd_get_tunable;
	ops.set_tunable = pd_set_tunable;
	ops.set_phy_tunable = pd_set_phy_tunable;
	ops.get_per_queue_coalesce = pd_get_queue;
	ops.set_per_queue_coalesce = pd_set_queue;
	return ops;
}
// Shared by all tests here and const, so a test that needs a different driver copies it, edits the
// copy and points the device at that.
const struct ethtool_ops pd_ops = param_ops();

class ethtool_params : public ethnl_test {
protected:
	void SetUp() override
	{
		// The base class goes first, because dev() below relies on the environment it provides.
		ethnl_test::SetUp();
		pd = param_drv();
		d = dev("eth%d");
		d->ethtool_handlers = &pd_ops;
	}
	void TearDown() override
	{
		// The base class's own operations go back before its teardown, so that no teardown step
		// ends up in the recording driver.
		d->ethtool_handlers = &ethnl_drv_ops;
		ethnl_test::TearDown();
	}
	/* The ioctl with rec at UREC (the rest of the page zero); the record as left into out. */
	int ethtool(const void *rec, size_t len, void *out = nullptr, size_t out_len = 0)
	{
		// User access is open only while the test itself touches the page. It is shut again before
		// dev_ioctl(), so the ioctl has to open its own access.
		allow_user_access();
		// Clearing first keeps an earlier call's bytes from passing for an answer. It also means
		// that a get sending just its 4-byte command has zeros in the rest of the record.
		memset((void *)UREC, 0, 4096);
		memcpy((void *)UREC, rec, len);
		prevent_user_access();
		struct ifreq ifr = {};
		strscpy_pad(ifr.ifr_name, d->name, IFNAMSIZ);
		ifr.ifr_data = (void __user *)UREC;
		bool need;
		int ret = dev_ioctl(&init_net, SIOCETHTOOL, &ifr, ifr.ifr_data, &need);
		if (out) {
			// The record is read back even when the ioctl failed. out may be the same object as
			// rec, since rec was copied in earlier, and an out_len of 0 means the length that was
			// sent.
			allow_user_access();
			memcpy(out, (const void *)UREC, out_len ? out_len : len);
			prevent_user_access();
		}
		return ret;
	}
	/* Counts the notifications of one kind that the change sends (the test record builds them). */
	struct ntf_counter {
		// The declaration order matters: hook is given the address of ops, so ops must be built
		// first and outlive it. start is read last, once the hook is in place.
		struct ethnl_request_ops ops;
		ethnl_hook hook;
		int start;
		explicit ntf_counter(u8 ntf) : ops(trec_ops(0, ntf)), hook(0, &ops, ntf), start(trec.prepares) {}
		// trec.prepares is one total shared by the counters, so a count is only meaningful until a
		// notification of another hooked kind is sent.
		int count() const { return trec.prepares - start; }
	};
	// Tests may point its handlers at a local copy of the operations, and must point them back
	// before that copy goes out of scope.
	struct net_device *d = nullptr;
};

/* ---- Coalescing ---- */

TEST_F(ethtool_params, coalescing_set_takes_only_declared_parameters_and_notifies)
{
	ntf_counter ntf(ETHNL_KMSG_COALESCE_NTF);
	struct ethtool_coalesce c = {};
	c.cmd = ETHTOOL_SET_COALESCE;
	c.rx_coalesce_usecs = 50;
	c.tx_coalesce_usecs = 70;
	EXPECT_EQ(ethtool(&c, sizeof(c)), 0);
	EXPECT_EQ(pd.coal.rx_coalesce_usecs, 50u);
	EXPECT_EQ(pd.coal.tx_coalesce_usecs, 70u);
	EXPECT_EQ(ntf.count(), 1);
	// Any one undeclared parameter, non-zero, refuses the record before the driver.
	for (unsigned int i = 0; i < ETHTOOL_COALESCE_PARAM_COUNT; i++) {
		// The mask 0x11 has bits 0 and 4 set, so those two indexes are skipped and each other one
		// is tried.
		if (PD_COALESCE_PARAMS & (1u << i))
			continue;
		SCOPED_TRACE(i);
		// Starts from the record that was just accepted, so the one added parameter is the sole
		// reason for the refusal.
		struct ethtool_coalesce bad = c;
		*ethtool_coalesce_param(&bad, i) = 1;
		EXPECT_EQ(ethtool(&bad, sizeof(bad)), -EOPNOTSUPP);
	}
	// Still the single call and the single notification from the first set: a refused record
	// causes neither.
	EXPECT_EQ(pd.set_coal_calls, 1);
	EXPECT_EQ(ntf.count(), 1);
	// The first parameter, the receive delay, undeclared as well.
	struct ethtool_ops tx_only = pd_ops;
	// Only bit 4 is left, so the receive delay of 50 in c now counts as undeclared. The loop above
	// could not cover index 0, because pd_ops declares it.
	tx_only.supported_coalesce_params = 1u << 4;
	d->ethtool_handlers = &tx_only;
	EXPECT_EQ(ethtool(&c, sizeof(c)), -EOPNOTSUPP);
	d->ethtool_handlers = &pd_ops;
	EXPECT_EQ(pd.set_coal_calls, 1);

	struct ethtool_coalesce got = {};
	got.cmd = ETHTOOL_GET_COALESCE;
	// Sends only the 4-byte command and reads back the full record.
	EXPECT_EQ(ethtool(&got, 4, &got, sizeof(got)), 0);
	EXPECT_EQ(got.cmd, (u32)ETHTOOL_GET_COALESCE);
	EXPECT_EQ(got.rx_coalesce_usecs, 50u);
	EXPECT_EQ(ntf.count(), 1);
}

TEST_F(ethtool_params, a_per_queue_failure_restores_the_queues_changed_before_it)
{
	for (u32 q = 0; q < 8; q++)
		pd.queue[q].rx_coalesce_usecs = 100 + q;
	pd.failing_queue = 3;
	// One header followed by four coalescing records, one for each queue selected in the mask.
	std::vector<u8> rec(sizeof(struct ethtool_per_queue_op) + 4 * sizeof(struct ethtool_coalesce), 0);
	auto *op = (struct ethtool_per_queue_op *)rec.data();
	op->cmd = ETHTOOL_PER_QUEUE;
	op->sub_command = ETHTOOL_SET_COALESCE;
	// Records pair with the set bits in ascending order, not with queue numbers: recs[0] to
	// recs[3] belong to queues 1, 2, 3 and 5.
	op->queue_mask[0] = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 5);
	auto *recs = (struct ethtool_coalesce *)(rec.data() + sizeof(*op));
	for (int i = 0; i < 4; i++)
		recs[i].rx_coalesce_usecs = 10 + i;
	EXPECT_EQ(ethtool(rec.data(), rec.size()), -EIO);
	// Queues 1 and 2 take 10 and 11, queue 3 is tried with 12 and fails, then queues 1 and 2 get
	// their old 101 and 102 back. Queue 5 is never reached.
	std::vector<std::pair<u32, u32>> want = {{1, 10}, {2, 11}, {3, 12}, {1, 101}, {2, 102}};
	EXPECT_EQ(pd.queue_sets, want);

	// The get writes one record per selected queue, in queue order.
	pd.failing_queue = ~0u;
	op->sub_command = ETHTOOL_GET_COALESCE;
	std::vector<u8> out(rec.size());
	EXPECT_EQ(ethtool(rec.data(), rec.size(), out.data()), 0);
	auto *got = (struct ethtool_coalesce *)(out.data() + sizeof(*op));
	EXPECT_EQ(got[0].rx_coalesce_usecs, 101u);
	// Index 2 is queue 3, whose failed set stored nothing, so it still holds its initial 103.
	EXPECT_EQ(got[2].rx_coalesce_usecs, 103u);
	EXPECT_EQ(got[3].rx_coalesce_usecs, 105u);
	EXPECT_EQ(got[3].cmd, 0u);

	// An undeclared parameter stops the set at its queue, as a driver failure would.
	pd.queue_sets.clear();
	op->sub_command = ETHTOOL_SET_COALESCE;
	// recs[1] belongs to queue 2. The driver is not called for that queue, so the log shows just
	// queue 1 being set to 10 and restored to 101.
	recs[1].rx_max_coalesced_frames = 4;
	EXPECT_EQ(ethtool(rec.data(), rec.size()), -EOPNOTSUPP);
	want = {{1, 10}, {1, 101}};
	EXPECT_EQ(pd.queue_sets, want);
	// Of the sub-commands tried here, only the coalescing get and set are accepted per queue.
	op->sub_command = ETHTOOL_GET_RINGS;
	EXPECT_EQ(ethtool(rec.data(), rec.size()), -EOPNOTSUPP);
}

/* ---- Rings, pause, EEE, message level ---- */

TEST_F(ethtool_params, a_ring_size_at_its_maximum_passes_and_one_above_is_refused)
{
	ntf_counter ntf(ETHNL_KMSG_RINGS_NTF);
	// In order: the command, the four maxima (rx 4096, mini 64, jumbo 1024, tx 2048), then the
	// four current sizes in the same order.
	pd.ring = {0, 4096, 64, 1024, 2048, 256, 0, 0, 256};
	struct {
		// A pointer to member lets one loop body test each of the four sizes.
		u32 ethtool_ringparam::*field;
		u32 max;
	} rings[] = {{&ethtool_ringparam::rx_pending, 4096},
		     {&ethtool_ringparam::rx_mini_pending, 64},
		     {&ethtool_ringparam::rx_jumbo_pending, 1024},
		     {&ethtool_ringparam::tx_pending, 2048}};
	int sets = 0;
	for (auto &r : rings) {
		// A fresh request leaves the other three sizes at zero, so only the size under test can be
		// out of range.
		struct ethtool_ringparam req = {};
		req.cmd = ETHTOOL_SET_RINGS;
		req.*r.field = r.max;
		EXPECT_EQ(ethtool(&req, sizeof(req)), 0);
		// For the first row, 4096 reaches the driver and raises the count, while 4097 below is
		// refused and leaves it as it was.
		EXPECT_EQ(pd.set_ring_calls, ++sets);
		req.*r.field = r.max + 1;
		EXPECT_EQ(ethtool(&req, sizeof(req)), -EINVAL);
		EXPECT_EQ(pd.set_ring_calls, sets);
	}
	// One for each accepted maximum; the four refusals sent nothing.
	EXPECT_EQ(ntf.count(), 4);

	struct ethtool_ringparam got = {ETHTOOL_GET_RINGS};
	EXPECT_EQ(ethtool(&got, 4, &got, sizeof(got)), 0);
	EXPECT_EQ(got.cmd, (u32)ETHTOOL_GET_RINGS);
	EXPECT_EQ(got.rx_max_pending, 4096u);
	// The last accepted request was the one with tx_pending at its maximum, so 2048 is what the
	// driver kept.
	EXPECT_EQ(got.tx_pending, 2048u);
}

TEST_F(ethtool_params, pause_eee_and_message_level_round_trip_and_notify)
{
	ntf_counter pause_ntf(ETHNL_KMSG_PAUSE_NTF);
	struct ethtool_pauseparam p = {ETHTOOL_SET_PAUSE, 1, 1, 0};
	EXPECT_EQ(ethtool(&p, sizeof(p)), 0);
	EXPECT_EQ(pause_ntf.count(), 1);
	// Only cmd is sent, so the nines never reach the ioctl, and the whole record is overwritten on
	// return.
	struct ethtool_pauseparam gp = {ETHTOOL_GET_PAUSE, 9, 9, 9};
	EXPECT_EQ(ethtool(&gp, 4, &gp, sizeof(gp)), 0);
	EXPECT_EQ(gp.cmd, (u32)ETHTOOL_GET_PAUSE);
	EXPECT_EQ(gp.autoneg, 1u);
	EXPECT_EQ(gp.rx_pause, 1u);
	EXPECT_EQ(gp.tx_pause, 0u);

	struct ethtool_eee e = {};
	e.cmd = ETHTOOL_SET_EEE;
	e.eee_enabled = 1;
	e.tx_lpi_timer = 30;
	{
		// Created only now, after the pause count has been checked, because both counters read the
		// same total.
		ntf_counter eee_ntf(ETHNL_KMSG_EEE_NTF);
		EXPECT_EQ(ethtool(&e, sizeof(e)), 0);
		EXPECT_EQ(eee_ntf.count(), 1);
	}
	struct ethtool_eee ge = {ETHTOOL_GET_EEE};
	EXPECT_EQ(ethtool(&ge, 4, &ge, sizeof(ge)), 0);
	EXPECT_EQ(ge.cmd, (u32)ETHTOOL_GET_EEE);
	EXPECT_EQ(ge.tx_lpi_timer, 30u);

	ntf_counter msg_ntf(ETHNL_KMSG_DEBUG_NTF);
	struct ethtool_value v = {ETHTOOL_SET_MSGLEVEL, 0x23};
	EXPECT_EQ(ethtool(&v, sizeof(v)), 0);
	EXPECT_EQ(msg_ntf.count(), 1);
	v = {ETHTOOL_GET_MSGLEVEL, 0};
	EXPECT_EQ(ethtool(&v, sizeof(v), &v), 0);
	EXPECT_EQ(v.data, 0x23u);

	// A driver without the level gives none, rather than a made-up 0.
	struct ethtool_ops no_level = pd_ops;
	// With the slot null the get must fail; the set slot stays filled, so only reading the level
	// is unavailable.
	no_level.get_msglevel = nullptr;
	d->ethtool_handlers = &no_level;
	v = {ETHTOOL_GET_MSGLEVEL, 0x77};
	EXPECT_EQ(ethtool(&v, sizeof(v), &v), -EOPNOTSUPP);
	d->ethtool_handlers = &pd_ops;
}

/* ---- FEC and wake-on-LAN ---- */

TEST_F(ethtool_params, fec_set_refuses_no_mode_and_the_none_mode)
{
	ktest_expect_warning("net/ethtool/ioctl.cpp:");
	// No bits at all, the none bit alone, and the none bit combined with another mode: each must
	// be refused.
	for (u32 fec : {0u, (u32)ETHTOOL_FEC_NONE, ETHTOOL_FEC_NONE | 4u}) {
		SCOPED_TRACE(fec);
		struct ethtool_fecparam f = {ETHTOOL_SET_FEC, 0, fec, 0};
		EXPECT_EQ(ethtool(&f, sizeof(f)), -EINVAL);
	}
	EXPECT_EQ(pd.set_fec_calls, 0);
	// The request also fills active_fec with 8 and reserved with 7. The checks below show that
	// only the mode, 4, reaches the driver.
	struct ethtool_fecparam f = {ETHTOOL_SET_FEC, 8, 4, 7};
	EXPECT_EQ(ethtool(&f, sizeof(f)), 0);
	EXPECT_EQ(pd.fec.fec, 4u);
	EXPECT_EQ(pd.fec.active_fec, 0u);
	EXPECT_EQ(pd.fec.reserved, 0u);
	// A reserved word the driver left set reaches the caller as zero.
	pd.fec = {0, 4, 4, 3};
	struct ethtool_fecparam got = {ETHTOOL_GET_FEC};
	EXPECT_EQ(ethtool(&got, 4, &got, sizeof(got)), 0);
	EXPECT_EQ(got.cmd, (u32)ETHTOOL_GET_FEC);
	EXPECT_EQ(got.active_fec, 4u);
	EXPECT_EQ(got.reserved, 0u);
}

TEST_F(ethtool_params, wake_on_lan_set_calls_the_driver_only_for_a_change)
{
	ntf_counter ntf(ETHNL_KMSG_WOL_NTF);
	pd.wol.supported = WAKE_MAGIC | WAKE_MAGICSECURE;
	pd.wol.wolopts = WAKE_MAGIC;
	memcpy(pd.wol.sopass, "secret", 6);
	struct ethtool_wolinfo w = {};
	w.cmd = ETHTOOL_SET_WOL;
	w.wolopts = WAKE_MAGIC;
	memcpy(w.sopass, "secret", 6);
	// Same options and same password as the driver reports, so the call succeeds without a driver
	// set or a notification.
	EXPECT_EQ(ethtool(&w, sizeof(w)), 0);
	EXPECT_EQ(pd.set_wol_calls, 0);
	EXPECT_EQ(ntf.count(), 0);
	// WAKE_ARP is not among the supported modes seeded above, so the whole request is refused
	// although WAKE_MAGIC alone would pass.
	w.wolopts = WAKE_MAGIC | WAKE_ARP;
	EXPECT_EQ(ethtool(&w, sizeof(w)), -EINVAL);
	// Only the password differs.
	w.wolopts = WAKE_MAGIC;
	memcpy(w.sopass, "secreT", 6);
	EXPECT_EQ(ethtool(&w, sizeof(w)), 0);
	EXPECT_EQ(pd.set_wol_calls, 1);
	EXPECT_EQ(ntf.count(), 1);
	EXPECT_TRUE(d->wol_enabled);
	// Zero options differ from the current WAKE_MAGIC, so this counts as a change, and it clears
	// the device's wol_enabled flag.
	w.wolopts = 0;
	EXPECT_EQ(ethtool(&w, sizeof(w)), 0);
	EXPECT_FALSE(d->wol_enabled);
}

/* ---- Tunables ---- */

TEST_F(ethtool_params, tunables_take_only_their_own_type_and_length)
{
	struct {
		u32 cmd, id, type, len;
		// The ioctl's expected result. Refused rows have a wrong length, a wrong type or an id
		// that is not accepted.
		int want;
	} cases[] = {
		{ETHTOOL_SET_TUNABLE, ETHTOOL_PFC_PREVENTION_TOUT, ETHTOOL_TUNABLE_U16, 2, 0},
		{ETHTOOL_SET_TUNABLE, ETHTOOL_PFC_PREVENTION_TOUT, ETHTOOL_TUNABLE_U16, 4, -EINVAL},
		{ETHTOOL_SET_TUNABLE, ETHTOOL_PFC_PREVENTION_TOUT, ETHTOOL_TUNABLE_U32, 2, -EINVAL},
		{ETHTOOL_SET_TUNABLE, ETHTOOL_TX_COPYBREAK_BUF_SIZE, ETHTOOL_TUNABLE_U32, 4, 0},
		{ETHTOOL_SET_TUNABLE, 5, ETHTOOL_TUNABLE_U32, 4, -EINVAL},
		{ETHTOOL_SET_TUNABLE, 0, ETHTOOL_TUNABLE_U32, 4, -EINVAL},
		// The PHY table is its own: id 3 there is a u16 too, id 1 a u8.
		{ETHTOOL_SET_PHY_TUNABLE, ETHTOOL_PHY_DOWNSHIFT, ETHTOOL_TUNABLE_U8, 1, 0},
		{ETHTOOL_SET_PHY_TUNABLE, ETHTOOL_PHY_DOWNSHIFT, ETHTOOL_TUNABLE_U32, 4, -EINVAL},
		{ETHTOOL_SET_PHY_TUNABLE, ETHTOOL_PHY_EDPD, ETHTOOL_TUNABLE_U16, 2, 0},
		{ETHTOOL_SET_PHY_TUNABLE, 4, ETHTOOL_TUNABLE_U32, 4, -EINVAL},
	};
	int calls = 0;
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.cmd << " " << c.id << " " << c.type << " " << c.len);
		// 16 bytes of header and room for the longest value in the table, 4 bytes.
		u8 rec[20] = {};
		struct ethtool_tunable t = {c.cmd, c.id, c.type, c.len};
		memcpy(rec, &t, sizeof(t));
		memcpy(rec + 16, "\x11\x22\x33\x44", 4);
		EXPECT_EQ(ethtool(rec, sizeof(rec)), c.want);
		if (c.want)
			continue;
		// Counts accepted rows only, so a refused row that still reached the driver would upset
		// the check at the next accepted one.
		EXPECT_EQ(pd.tuna_calls, ++calls);
		EXPECT_EQ(pd.tuna.id, c.id);
		// Only the first len bytes form the value: a length of 2 must give 0x11, 0x22.
		EXPECT_EQ(pd.tuna_value, std::vector<u8>(rec + 16, rec + 16 + c.len));
	}
	EXPECT_EQ(pd.phy_tuna_calls, 2);
	// A get writes the value after the header and leaves the header alone.
	u8 rec[24] = {};
	struct ethtool_tunable t = {ETHTOOL_GET_TUNABLE, ETHTOOL_RX_COPYBREAK, ETHTOOL_TUNABLE_U32, 4};
	memcpy(rec, &t, sizeof(t));
	u8 out[24];
	EXPECT_EQ(ethtool(rec, sizeof(rec), out), 0);
	EXPECT_EQ(memcmp(out, rec, 16), 0);
	// The length is 4, so four bytes carry the driver's fill and the four after them must still be
	// zero.
	EXPECT_EQ(std::vector<u8>(out + 16, out + 24), std::vector<u8>({0x5a, 0x5a, 0x5a, 0x5a, 0, 0, 0, 0}));
	// No PHY and no driver slot for PHY reads.
	t.cmd = ETHTOOL_GET_PHY_TUNABLE;
	EXPECT_EQ(ethtool(&t, sizeof(t)), -EOPNOTSUPP);
}

TEST_F(ethtool_params, phy_tunables_go_to_the_phy_driver_when_it_has_the_operation)
{
	// Static, because a lambda that has to become a plain function pointer cannot capture locals.
	static int phy_calls;
	static bool locked;
	static struct phy_driver pdrv = {};
	pdrv.set_tunable = [](struct phy_device *phydev, struct ethtool_tunable *, const void *) {
		phy_calls++;
		// Sampled inside the callback, since the test itself runs again only after the ioctl has
		// returned.
		locked = mutex_is_locked(&phydev->lock);
		return 0;
	};
	struct phy_device phydev = {};
	mutex_init(&phydev.lock);
	phydev.drv = &pdrv;
	d->phydev = &phydev;
	// 16 bytes of header and one value byte, left at zero.
	u8 rec[17] = {};
	struct ethtool_tunable t = {ETHTOOL_SET_PHY_TUNABLE, ETHTOOL_PHY_FAST_LINK_DOWN, ETHTOOL_TUNABLE_U8, 1};
	memcpy(rec, &t, sizeof(t));
	EXPECT_EQ(ethtool(rec, sizeof(rec)), 0);
	// phydev lives on this test's stack, so the device must drop the pointer before the function
	// returns and teardown begins.
	d->phydev = nullptr;
	EXPECT_EQ(phy_calls, 1);
	EXPECT_TRUE(locked);
	// The network driver offers set_phy_tunable too, so zero calls here shows that the PHY
	// driver's operation takes precedence.
	EXPECT_EQ(pd.phy_tuna_calls, 0);
}

} // namespace
