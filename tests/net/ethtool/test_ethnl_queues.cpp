// The ring, channel, coalescing, pause and EEE messages of the ethtool
// family over a socket: replies, the refusals with their messages and the
// attribute they point at, the change rule, and the notifications.
#include <cstring>
#include <vector>

#include "ethnl_env.h"
#include "../../../net/ethtool/common.h"

namespace {

struct mq_drv {
	struct ethtool_ringparam ring = {0, 4096, 0, 0, 4096, 256, 0, 0, 256};
	struct kernel_ethtool_ringparam kring = {};
	int set_ring_calls = 0;
	struct ethtool_channels ch = {0, 4, 4, 0, 8, 0, 0, 0, 4};
	int set_channels_calls = 0;
	u32 rules_queue = 0; /* 0: no rule */
	std::vector<u32> indir = std::vector<u32>(8, 0);
	struct ethtool_coalesce coal = {};
	std::vector<struct ethtool_coalesce> coal_sets;
	struct ethtool_pauseparam pause = {0, 1, 1, 0};
	int set_pause_calls = 0;
	bool has_mm = false;
	u32 stats_src_seen = ~0u;
	struct ethtool_eee eee = {};
	int set_eee_calls = 0;
};
mq_drv md;

void md_get_ring(struct net_device *, struct ethtool_ringparam *r, struct kernel_ethtool_ringparam *k,
		 struct netlink_ext_ack *)
{
	*r = md.ring;
	*k = md.kring;
}
int md_set_ring(struct net_device *, struct ethtool_ringparam *r, struct kernel_ethtool_ringparam *k,
		struct netlink_ext_ack *)
{
	md.set_ring_calls++;
	md.ring = *r;
	md.kring = *k;
	return 0;
}
void md_get_channels(struct net_device *, struct ethtool_channels *c) { *c = md.ch; }
int md_set_channels(struct net_device *, struct ethtool_channels *c)
{
	md.set_channels_calls++;
	md.ch = *c;
	return 0;
}
int md_get_rxnfc(struct net_device *, struct ethtool_rxnfc *info, u32 *locs)
{
	switch (info->cmd) {
	case ETHTOOL_GET_RX_RULE_COUNT:
		info->rule_cnt = md.rules_queue ? 1 : 0;
		return 0;
	case ETHTOOL_GET_RX_RULES:
		locs[0] = 5;
		return 0;
	case ETHTOOL_GET_RX_RULE:
		info->fs.ring_cookie = md.rules_queue;
		return 0;
	}
	return -EOPNOTSUPP;
}
u32 md_indir_size(struct net_device *) { return (u32)md.indir.size(); }
int md_get_rxfh(struct net_device *, u32 *indir, u8 *, u8 *)
{
	if (indir)
		memcpy(indir, md.indir.data(), md.indir.size() * 4);
	return 0;
}
int md_get_coal(struct net_device *, struct ethtool_coalesce *c, struct kernel_ethtool_coalesce *,
		struct netlink_ext_ack *)
{
	*c = md.coal;
	return 0;
}
int md_set_coal(struct net_device *, struct ethtool_coalesce *c, struct kernel_ethtool_coalesce *,
		struct netlink_ext_ack *)
{
	md.coal_sets.push_back(*c);
	md.coal = *c;
	return 0;
}
void md_get_pause(struct net_device *, struct ethtool_pauseparam *p) { *p = md.pause; }
int md_set_pause(struct net_device *, struct ethtool_pauseparam *p)
{
	md.set_pause_calls++;
	md.pause = *p;
	return 0;
}
void md_pause_stats(struct net_device *, struct ethtool_pause_stats *s)
{
	md.stats_src_seen = s->src;
	s->tx_pause_frames = 12;
}
int md_get_mm(struct net_device *, struct ethtool_mm_state *) { return md.has_mm ? 0 : -EOPNOTSUPP; }
int md_get_eee(struct net_device *, struct ethtool_eee *e)
{
	*e = md.eee;
	return 0;
}
int md_set_eee(struct net_device *, struct ethtool_eee *e)
{
	md.set_eee_calls++;
	md.eee = *e;
	return 0;
}

/* Receive delay (bit 0), adaptive receive (bit 9) and the transmit aggregation bytes (bit 24). */
constexpr u32 MD_COALESCE_PARAMS = (1u << 0) | (1u << 9) | (1u << 24);

struct ethtool_ops mq_ops()
{
	struct ethtool_ops ops = {};
	ops.supported_coalesce_params = MD_COALESCE_PARAMS;
	ops.get_ringparam = md_get_ring;
	ops.set_ringparam = md_set_ring;
	ops.get_channels = md_get_channels;
	ops.set_channels = md_set_channels;
	ops.get_rxnfc = md_get_rxnfc;
	ops.get_rxfh_indir_size = md_indir_size;
	ops.get_rxfh = md_get_rxfh;
	ops.get_coalesce = md_get_coal;
	ops.set_coalesce = md_set_coal;
	ops.get_pauseparam = md_get_pause;
	ops.set_pauseparam = md_set_pause;
	ops.get_pause_stats = md_pause_stats;
	ops.get_mm = md_get_mm;
	ops.get_eee = md_get_eee;
	ops.set_eee = md_set_eee;
	return ops;
}
const struct ethtool_ops md_ops = mq_ops();

std::string u8_attr(u16 type, u8 v) { return nl_attr(type, std::string(1, (char)v)); }
std::string u32_attr(u16 type, u32 v) { return nl_attr(type, nl_u32(v)); }
u32 get_u32(const std::string &p) { return nl_get_u32(p); }

class ethnl_queues : public ethnl_test {
protected:
	void SetUp() override
	{
		ethnl_test::SetUp();
		md = mq_drv();
		d = dev();
		d->ethtool_handlers = &md_ops;
		s = sock();
		mon = sock(true);
	}
	void TearDown() override
	{
		d->ethtool_handlers = &ethnl_drv_ops;
		ethnl_test::TearDown();
	}
	std::string header(u32 flags = ~0u) { return ethnl_header(d->ifindex, nullptr, flags); }
	ethnl_answer get(u8 cmd, u32 flags = ~0u, const std::string &more = "")
	{
		return ask(s, cmd, header(flags) + more, 0);
	}
	ethnl_answer set(u8 cmd, const std::string &attrs)
	{
		last_request = header() + attrs;
		return ask(s, cmd, last_request);
	}
	/* The reply's attributes. */
	static std::map<int, std::string> only(const ethnl_answer &a)
	{
		EXPECT_EQ(a.msgs.size(), 1u);
		return a.msgs.empty() ? std::map<int, std::string>() : ethnl_attrs(a.msgs[0]);
	}
	/* The offset within the last request of its attribute of type t (after the netlink and family headers). */
	long offset_of(u16 t)
	{
		size_t at = 0;
		while (at + 4 <= last_request.size()) {
			u16 len, type;
			memcpy(&len, last_request.data() + at, 2);
			memcpy(&type, last_request.data() + at + 2, 2);
			if ((type & 0x3fff) == t)
				return (long)(16 + 4 + at);
			at += NLA_ALIGN(len);
		}
		return -1;
	}
	long pointed(const ethnl_answer &a) { return a.ack.count(NLERR_ATTR_OFFSET) ? (long)get_u32(a.ack.at(NLERR_ATTR_OFFSET)) : -1; }
	/* The notification commands the monitor holds. */
	std::vector<int> ntfs()
	{
		std::vector<int> v;
		for (auto &m : read_all(mon).msgs)
			v.push_back(ethnl_cmd(m));
		return v;
	}
	struct net_device *d = nullptr;
	struct socket *s = nullptr, *mon = nullptr;
	std::string last_request;
};

/* ---- Rings ---- */

TEST_F(ethnl_queues, rings_reply_and_a_size_up_to_its_maximum)
{
	auto r = only(get(ETHNL_REQ_RINGS_GET));
	EXPECT_EQ(get_u32(r[ETHTOOL_A_RINGS_RX_MAX]), 4096u);
	EXPECT_EQ(get_u32(r[ETHTOOL_A_RINGS_RX]), 256u);
	EXPECT_FALSE(r.count(ETHTOOL_A_RINGS_RX_MINI_MAX) || r.count(ETHTOOL_A_RINGS_RX_MINI));
	EXPECT_TRUE(r.count(ETHTOOL_A_RINGS_TX_PUSH) && r.count(ETHTOOL_A_RINGS_RX_PUSH));
	EXPECT_FALSE(r.count(ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN));

	// The current size: no driver call, no notification.
	EXPECT_EQ(set(ETHNL_REQ_RINGS_SET, u32_attr(ETHTOOL_A_RINGS_RX, 256)).err, 0);
	EXPECT_EQ(md.set_ring_calls, 0);
	EXPECT_EQ(set(ETHNL_REQ_RINGS_SET, u32_attr(ETHTOOL_A_RINGS_RX, 4096)).err, 0);
	EXPECT_EQ(md.set_ring_calls, 1);
	auto a = set(ETHNL_REQ_RINGS_SET, u32_attr(ETHTOOL_A_RINGS_TX, 4097));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "requested ring size exceeds maximum");
	EXPECT_EQ(pointed(a), offset_of(ETHTOOL_A_RINGS_TX));
	EXPECT_EQ(md.set_ring_calls, 1);
	EXPECT_EQ(ntfs(), std::vector<int>({ETHNL_KMSG_RINGS_NTF}));
	// The maximum itself is a size the ring takes.
	EXPECT_EQ(set(ETHNL_REQ_RINGS_SET, u32_attr(ETHTOOL_A_RINGS_TX, 4096)).err, 0);
	EXPECT_EQ(md.set_ring_calls, 2);

	// An excess the driver itself reports is not the request's fault.
	md.ring.rx_pending = 5000;
	EXPECT_EQ(set(ETHNL_REQ_RINGS_SET, u32_attr(ETHTOOL_A_RINGS_TX, 128)).err, 0);
	EXPECT_EQ(md.set_ring_calls, 3);
}

TEST_F(ethnl_queues, ring_options_the_driver_does_not_declare_are_refused)
{
	struct {
		std::string attr;
		u16 type;
		const char *msg;
	} cases[] = {
		{u32_attr(ETHTOOL_A_RINGS_RX_BUF_LEN, 2048), ETHTOOL_A_RINGS_RX_BUF_LEN, "setting rx buf len not supported"},
		{u32_attr(ETHTOOL_A_RINGS_CQE_SIZE, 64), ETHTOOL_A_RINGS_CQE_SIZE, "setting cqe size not supported"},
		{u8_attr(ETHTOOL_A_RINGS_TX_PUSH, 1), ETHTOOL_A_RINGS_TX_PUSH, "setting tx push not supported"},
		{u8_attr(ETHTOOL_A_RINGS_RX_PUSH, 1), ETHTOOL_A_RINGS_RX_PUSH, "setting rx push not supported"},
		{u32_attr(ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN, 8), ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN,
		 "setting tx push buf len is not supported"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.msg);
		auto a = set(ETHNL_REQ_RINGS_SET, c.attr);
		EXPECT_EQ(a.err, -EOPNOTSUPP);
		EXPECT_EQ(a.ext_msg, c.msg);
		EXPECT_EQ(pointed(a), offset_of(c.type));
	}
	EXPECT_EQ(md.set_ring_calls, 0);

	// Declared, a push buffer above its maximum is refused with the maximum in the text.
	static struct ethtool_ops ops = mq_ops();
	ops.supported_ring_params = 0x10;
	d->ethtool_handlers = &ops;
	md.kring.tx_push_buf_max_len = 128;
	auto a = set(ETHNL_REQ_RINGS_SET, u32_attr(ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN, 129));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "Requested TX push buffer exceeds the maximum of 128");
	EXPECT_EQ(set(ETHNL_REQ_RINGS_SET, u32_attr(ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN, 128)).err, 0);
	auto r = only(get(ETHNL_REQ_RINGS_GET));
	EXPECT_EQ(get_u32(r[ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN_MAX]), 128u);
	EXPECT_EQ(get_u32(r[ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN]), 128u);
}

/* ---- Channels ---- */

TEST_F(ethnl_queues, channel_sets_keep_a_queue_for_each_direction_and_for_what_uses_one)
{
	auto r = only(get(ETHNL_REQ_CHANNELS_GET));
	EXPECT_EQ(get_u32(r[ETHTOOL_A_CHANNELS_COMBINED_MAX]), 8u);
	EXPECT_EQ(get_u32(r[ETHTOOL_A_CHANNELS_COMBINED_COUNT]), 4u);
	EXPECT_FALSE(r.count(ETHTOOL_A_CHANNELS_OTHER_MAX) || r.count(ETHTOOL_A_CHANNELS_OTHER_COUNT));

	auto a = set(ETHNL_REQ_CHANNELS_SET, u32_attr(ETHTOOL_A_CHANNELS_COMBINED_COUNT, 9));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "requested channel count exceeds maximum");
	const char *none = "requested channel counts would result in no RX or TX channel being configured";
	a = set(ETHNL_REQ_CHANNELS_SET, u32_attr(ETHTOOL_A_CHANNELS_COMBINED_COUNT, 0));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, none);
	EXPECT_EQ(pointed(a), offset_of(ETHTOOL_A_CHANNELS_COMBINED_COUNT));
	// Combined already 0: the blame is on the receive count.
	md.ch.combined_count = 0;
	md.ch.rx_count = md.ch.tx_count = 1;
	a = set(ETHNL_REQ_CHANNELS_SET, u32_attr(ETHTOOL_A_CHANNELS_RX_COUNT, 0));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, none);
	EXPECT_EQ(pointed(a), offset_of(ETHTOOL_A_CHANNELS_RX_COUNT));
	md.ch.combined_count = 4;
	md.ch.rx_count = md.ch.tx_count = 0;

	// Queue 3 of a user-set table: 3 channels are too few, 4 are enough.
	md.indir = {0, 1, 2, 3, 0, 1, 2, 3};
	d->priv_flags |= PRIV_RXFH_CONFIGURED;
	a = set(ETHNL_REQ_CHANNELS_SET, u32_attr(ETHTOOL_A_CHANNELS_COMBINED_COUNT, 3));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "requested channel counts are too low for existing indirection table settings");
	// A driver that cannot give its table back counts as using no queue.
	struct ethtool_ops no_table = md_ops;
	no_table.get_rxfh = nullptr;
	d->ethtool_handlers = &no_table;
	a = set(ETHNL_REQ_CHANNELS_SET, u32_attr(ETHTOOL_A_CHANNELS_COMBINED_COUNT, 3));
	d->ethtool_handlers = &md_ops;
	EXPECT_EQ(a.err, 0);
	EXPECT_EQ(md.set_channels_calls, 1);
	md.ch.combined_count = 4;
	md.set_channels_calls = 0;
	ntfs();
	d->priv_flags &= ~PRIV_RXFH_CONFIGURED;
	md.rules_queue = 3;
	a = set(ETHNL_REQ_CHANNELS_SET, u32_attr(ETHTOOL_A_CHANNELS_COMBINED_COUNT, 3));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "requested channel counts are too low for existing ntuple filter settings");
	EXPECT_EQ(md.set_channels_calls, 0);
	EXPECT_EQ(set(ETHNL_REQ_CHANNELS_SET, u32_attr(ETHTOOL_A_CHANNELS_COMBINED_COUNT, 5)).err, 0);
	EXPECT_EQ(md.ch.combined_count, 5u);
	EXPECT_EQ(ntfs(), std::vector<int>({ETHNL_KMSG_CHANNELS_NTF}));
}

/* ---- Coalescing ---- */

TEST_F(ethnl_queues, coalescing_reports_declared_zeros_and_refuses_undeclared_parameters)
{
	md.coal.tx_coalesce_usecs = 7; // undeclared but non-zero: reported
	auto r = only(get(ETHNL_REQ_COALESCE_GET));
	std::vector<int> attrs;
	for (auto &kv : r)
		if (kv.first != ETHTOOL_A_COALESCE_HEADER)
			attrs.push_back(kv.first);
	EXPECT_EQ(attrs, std::vector<int>({ETHTOOL_A_COALESCE_RX_USECS, ETHTOOL_A_COALESCE_TX_USECS,
					   ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX, ETHTOOL_A_COALESCE_TX_AGGR_MAX_BYTES}));
	EXPECT_EQ(r[ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX].size(), 1u);

	auto a = set(ETHNL_REQ_COALESCE_SET, u32_attr(ETHTOOL_A_COALESCE_RX_USECS, 5) +
						     u32_attr(ETHTOOL_A_COALESCE_RX_MAX_FRAMES, 1));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "cannot modify an unsupported parameter");
	EXPECT_EQ(pointed(a), offset_of(ETHTOOL_A_COALESCE_RX_MAX_FRAMES));
	EXPECT_TRUE(md.coal_sets.empty());
	EXPECT_EQ(set(ETHNL_REQ_COALESCE_SET, u32_attr(ETHTOOL_A_COALESCE_TX_AGGR_MAX_BYTES, 64)).err, 0);
	EXPECT_EQ(md.coal_sets.size(), 1u);

	// The receive delay, the first parameter, on a device that does not take it.
	struct ethtool_ops no_rx = md_ops;
	no_rx.supported_coalesce_params &= ~1u;
	d->ethtool_handlers = &no_rx;
	a = set(ETHNL_REQ_COALESCE_SET, u32_attr(ETHTOOL_A_COALESCE_RX_USECS, 5));
	d->ethtool_handlers = &md_ops;
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(pointed(a), offset_of(ETHTOOL_A_COALESCE_RX_USECS));
	EXPECT_EQ(md.coal_sets.size(), 1u);
}

TEST_F(ethnl_queues, a_mode_and_a_value_together_are_applied_twice)
{
	EXPECT_EQ(set(ETHNL_REQ_COALESCE_SET, u32_attr(ETHTOOL_A_COALESCE_RX_USECS, 50)).err, 0);
	EXPECT_EQ(md.coal_sets.size(), 1u);
	md.coal_sets.clear();
	EXPECT_EQ(set(ETHNL_REQ_COALESCE_SET, u8_attr(ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX, 1) +
						      u32_attr(ETHTOOL_A_COALESCE_RX_USECS, 60))
			  .err,
		  0);
	ASSERT_EQ(md.coal_sets.size(), 2u);
	EXPECT_EQ(md.coal_sets[1].rx_coalesce_usecs, 60u);
	EXPECT_EQ(md.coal_sets[1].use_adaptive_rx_coalesce, 1u);
	// A repeat of the same values changes nothing.
	md.coal_sets.clear();
	EXPECT_EQ(set(ETHNL_REQ_COALESCE_SET, u8_attr(ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX, 1) +
						      u32_attr(ETHTOOL_A_COALESCE_RX_USECS, 60))
			  .err,
		  0);
	EXPECT_TRUE(md.coal_sets.empty());
	EXPECT_EQ(ntfs(), std::vector<int>({ETHNL_KMSG_COALESCE_NTF, ETHNL_KMSG_COALESCE_NTF}));
}

/* ---- Pause and EEE ---- */

TEST_F(ethnl_queues, pause_statistics_need_the_flag_and_a_mac_merge_layer_for_a_source)
{
	auto a = get(ETHNL_REQ_PAUSE_GET, ~0u, u32_attr(ETHTOOL_A_PAUSE_STATS_SRC, 2));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "ethtool_nl: ETHTOOL_FLAG_STATS must be set when requesting a source of stats");
	a = get(ETHNL_REQ_PAUSE_GET, ETHTOOL_FLAG_STATS, u32_attr(ETHTOOL_A_PAUSE_STATS_SRC, 2));
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_EQ(a.ext_msg, "ethtool_nl: Device does not support MAC merge layer");
	EXPECT_EQ(get(ETHNL_REQ_PAUSE_GET, ETHTOOL_FLAG_STATS, u32_attr(ETHTOOL_A_PAUSE_STATS_SRC, 3)).err, -ERANGE);

	md.has_mm = true;
	auto r = only(get(ETHNL_REQ_PAUSE_GET, ETHTOOL_FLAG_STATS, u32_attr(ETHTOOL_A_PAUSE_STATS_SRC, 2)));
	EXPECT_EQ(md.stats_src_seen, 2u);
	EXPECT_EQ(get_u32(r[ETHTOOL_A_PAUSE_STATS_SRC]), 2u);
	auto st = nl_attr_map(r[ETHTOOL_A_PAUSE_STATS]);
	ASSERT_EQ(st.count(ETHTOOL_A_PAUSE_STAT_TX_FRAMES), 1u);
	u64 tx;
	memcpy(&tx, st[ETHTOOL_A_PAUSE_STAT_TX_FRAMES].data(), 8);
	EXPECT_EQ(tx, 12u);
	EXPECT_FALSE(st.count(ETHTOOL_A_PAUSE_STAT_RX_FRAMES));
	// Without statistics: the three switches alone.
	r = only(get(ETHNL_REQ_PAUSE_GET));
	EXPECT_EQ(r[ETHTOOL_A_PAUSE_RX], std::string(1, '\1'));
	EXPECT_EQ(r[ETHTOOL_A_PAUSE_TX], std::string(1, '\0'));
	EXPECT_FALSE(r.count(ETHTOOL_A_PAUSE_STATS));

	EXPECT_EQ(set(ETHNL_REQ_PAUSE_SET, u8_attr(ETHTOOL_A_PAUSE_RX, 7)).err, 0);
	EXPECT_EQ(md.set_pause_calls, 0);
	EXPECT_EQ(set(ETHNL_REQ_PAUSE_SET, u8_attr(ETHTOOL_A_PAUSE_TX, 1)).err, 0);
	EXPECT_EQ(md.pause.tx_pause, 1u);
	EXPECT_EQ(ntfs(), std::vector<int>({ETHNL_KMSG_PAUSE_NTF}));
}

TEST_F(ethnl_queues, eee_set_updates_the_advertised_modes_and_lpi)
{
	md.eee.supported = 0x3;
	md.eee.eee_enabled = 1;
	auto r = only(get(ETHNL_REQ_EEE_GET, ETHTOOL_FLAG_COMPACT_BITSETS));
	EXPECT_EQ(r[ETHTOOL_A_EEE_ENABLED], std::string(1, '\1'));
	EXPECT_EQ(get_u32(r[ETHTOOL_A_EEE_TX_LPI_TIMER]), 0u);
	EXPECT_TRUE(r.count(ETHTOOL_A_EEE_MODES_OURS) && r.count(ETHTOOL_A_EEE_MODES_PEER));
	EXPECT_EQ(set(ETHNL_REQ_EEE_SET, u8_attr(ETHTOOL_A_EEE_ENABLED, 1)).err, 0);
	EXPECT_EQ(md.set_eee_calls, 0);
	EXPECT_EQ(set(ETHNL_REQ_EEE_SET, u32_attr(ETHTOOL_A_EEE_TX_LPI_TIMER, 40)).err, 0);
	EXPECT_EQ(md.eee.tx_lpi_timer, 40u);
	// The partner's modes and the active mark are the device's to report.
	EXPECT_EQ(set(ETHNL_REQ_EEE_SET, u8_attr(ETHTOOL_A_EEE_ACTIVE, 1)).err, -EINVAL);
	EXPECT_EQ(md.set_eee_calls, 1);
	EXPECT_EQ(ntfs(), std::vector<int>({ETHNL_KMSG_EEE_NTF}));
}

} // namespace
