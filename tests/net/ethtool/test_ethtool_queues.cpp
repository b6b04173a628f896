// The ethtool ioctl's queue commands: receive classification queries and
// changes, the RSS indirection table and configuration, channel counts
// with the queues still in use, and the highest-queue queries and RSS key
// they rest on.
#include <cstring>
#include <vector>

#include "ethnl_env.h"
#include "../../../net/ethtool/common.h"
#include <zelvo/byteorder.h>
#include <zelvo/err.h>
#include <zelvo/uaccess.h>
#include <net/flow_offload.h>
#include <uapi/if.h>
#include <uapi/sockios.h>

namespace {

// Each record starts here, at the foot of the host's user range. The ethtool() helper clears 8192
// bytes from this address on each call, so a record has to fit in that room.
constexpr unsigned long UREC = HOST_USER_START;

/* A rule as the driver keeps it: its location and cookie, and its flow type. */
struct qrule {
	u32 loc;
	// The low 32 bits name the queue and the bits above them the VF: (1ULL << 32) | 11 is queue 11
	// of VF 1. RX_CLS_FLOW_DISC and RX_CLS_FLOW_WAKE are special values that name no queue.
	u64 cookie;
	u32 flow_type = TCP_V4_FLOW;
};

// The fake driver's whole state, shared by the callbacks below and by the tests. SetUp assigns a
// fresh one, so these initial values are what each test starts from.
struct queue_drv {
	u32 rings = 4;
	std::vector<qrule> rules;
	/* What get_rxnfc saw: its commands and whether a location buffer came with them. */
	std::vector<u32> cmds;
	std::vector<bool> had_buf;
	u32 last_location = 0;
	/* A location query answered with a count above the room it was given. */
	bool overstate_rules = false;
	int set_rxnfc_calls = 0;
	std::vector<u32> indir = std::vector<u32>(8, 0);
	std::vector<u8> key = std::vector<u8>(8, 0);
	int set_rxfh_calls = 0;
	// Whether the latest qd_set_rxfh call came with a table and with a key. The context callback
	// leaves both as they were.
	bool set_indir = false, set_key = false;
	u8 hfunc = 1;
	u32 new_context = 7;
	// By position, 8 is the most combined channels and 4 the current combined count. The rx and tx
	// maxima are 0, so a test that wants separate channels must raise them first.
	struct ethtool_channels ch = {0, 0, 0, 0, 8, 0, 0, 0, 4};
	int set_channels_calls = 0;
};
queue_drv qd;

// Each call is noted before the command is looked at, so a test can tell from the size of cmds
// whether a request reached the driver at all.
int qd_get_rxnfc(struct net_device *, struct ethtool_rxnfc *info, u32 *locs)
{
	qd.cmds.push_back(info->cmd);
	qd.had_buf.push_back(locs != nullptr);
	switch (info->cmd) {
	case ETHTOOL_GET_RX_HASH:
		info->data = 0xf0;
		return 0;
	case ETHTOOL_GET_RX_RINGS:
		info->data = qd.rings;
		return 0;
	case ETHTOOL_GET_RX_RULE_COUNT:
		info->rule_cnt = (u32)qd.rules.size();
		return 0;
	case ETHTOOL_GET_RX_RULES:
		// On entry rule_cnt is the room in locs, counted in entries; the loop stops at whichever
		// ends first, the rules or the room.
		for (size_t i = 0; i < qd.rules.size() && i < info->rule_cnt; i++)
			locs[i] = qd.rules[i].loc;
		// Only the count is overstated, after the copy, so the driver's own writes stay inside the
		// buffer and the caller has to cap what it hands out.
		if (qd.overstate_rules)
			info->rule_cnt = 1000;
		return 0;
	case ETHTOOL_GET_RX_RULE:
		for (auto &r : qd.rules)
			if (r.loc == info->fs.location) {
				info->fs.ring_cookie = r.cookie;
				info->fs.flow_type = r.flow_type;
				return 0;
			}
		return -ENOENT;
	}
	return -EOPNOTSUPP;
}
int qd_set_rxnfc(struct net_device *, struct ethtool_rxnfc *info)
{
	qd.set_rxnfc_calls++;
	qd.last_location = info->fs.location;
	// Only an insertion changes the location; a deletion leaves the one it was sent.
	if (info->cmd == ETHTOOL_ADD_RX_RULE)
		info->fs.location = 42;
	return 0;
}
u32 qd_indir_size(struct net_device *) { return (u32)qd.indir.size(); }
u32 qd_key_size(struct net_device *) { return (u32)qd.key.size(); }
// Each output may be null, which means the caller did not ask for that part.
int qd_get_rxfh(struct net_device *, u32 *indir, u8 *key, u8 *hfunc)
{
	if (indir)
		memcpy(indir, qd.indir.data(), qd.indir.size() * 4);
	if (key)
		memcpy(key, qd.key.data(), qd.key.size());
	if (hfunc)
		*hfunc = qd.hfunc;
	return 0;
}
int qd_set_rxfh(struct net_device *, const u32 *indir, const u8 *key, u8 hfunc)
{
	qd.set_rxfh_calls++;
	qd.set_indir = indir, qd.set_key = key;
	// The length comes from the table already held, so the pointer must cover that many entries
	// and the table never changes size. The key below works the same way.
	if (indir)
		qd.indir.assign(indir, indir + qd.indir.size());
	if (key)
		qd.key.assign(key, key + qd.key.size());
	return 0;
}
// This counts in set_rxfh_calls like the default context's setter but leaves indir and key alone.
// The context number goes back through ctx.
int qd_set_rxfh_context(struct net_device *, const u32 *, const u8 *, u8, u32 *ctx, bool)
{
	qd.set_rxfh_calls++;
	*ctx = qd.new_context;
	return 0;
}
void qd_get_channels(struct net_device *, struct ethtool_channels *ch)
{
	// The whole-record copy would overwrite the command with the stored 0, so it is saved first
	// and put back afterwards.
	u32 cmd = ch->cmd;
	*ch = qd.ch;
	ch->cmd = cmd;
}
int qd_set_channels(struct net_device *, struct ethtool_channels *ch)
{
	// Only the three counts are taken over; the maxima stay as the test set them.
	qd.set_channels_calls++;
	qd.ch.combined_count = ch->combined_count;
	qd.ch.rx_count = ch->rx_count;
	qd.ch.tx_count = ch->tx_count;
	return 0;
}

// No callback for reading an RSS context is filled in, and the RSS get test counts on that when it
// asks for context 2.
struct ethtool_ops queue_ops()
{
	struct ethtool_ops ops = {};
	ops.get_rxnfc = qd_get_rxnfc;
	ops.set_rxnfc = qd_set_rxnfc;
	ops.get_rxfh_indir_size = qd_indir_size;
	ops.get_rxfh_key_size = qd_key_size;
	ops.get_rxfh = qd_get_rxfh;
	ops.set_rxfh = qd_set_rxfh;
	ops.set_rxfh_context = qd_set_rxfh_context;
	ops.get_channels = qd_get_channels;
	ops.set_channels = qd_set_channels;
	return ops;
}
// The device keeps a pointer to this table, so it has to outlive each test.
const struct ethtool_ops qd_ops = queue_ops();

class ethtool_queues : public ethnl_test {
protected:
	void SetUp() override
	{
		ethnl_test::SetUp();
		// The reset drops rules, counters and settings left by the test before.
		qd = queue_drv();
		d = dev("eth%d");
		d->ethtool_handlers = &qd_ops;
	}
	void TearDown() override
	{
		d->ethtool_handlers = &ethnl_drv_ops;
		ethnl_test::TearDown();
	}
	/* The ioctl with rec at UREC (the rest zero); the record as left into out. */
	int ethtool(const void *rec, size_t len, void *out = nullptr, size_t out_len = 0)
	{
		// User access is open only while the helper itself touches the record. It is closed again
		// before dev_ioctl, so the kernel side has to open its own.
		allow_user_access();
		memset((void *)UREC, 0, 8192);
		memcpy((void *)UREC, rec, len);
		prevent_user_access();
		struct ifreq ifr = {};
		// The ioctl finds the device by this name, not by the pointer d.
		strscpy_pad(ifr.ifr_name, d->name, IFNAMSIZ);
		bool need;
		int ret = dev_ioctl(&init_net, SIOCETHTOOL, &ifr, (void __user *)UREC, &need);
		// The record is read back whatever ret is, which lets a test check what a refused request
		// still wrote.
		if (out) {
			allow_user_access();
			// An out_len of 0 means as many bytes as were sent. The channel test sends 4 bytes and
			// reads back the whole record.
			memcpy(out, (const void *)UREC, out_len ? out_len : len);
			prevent_user_access();
		}
		return ret;
	}
	/* A record of n words at UREC. */
	int words(std::vector<u32> w, std::vector<u32> *out = nullptr)
	{
		std::vector<u32> o(w.size());
		int ret = ethtool(w.data(), w.size() * 4, o.data());
		if (out)
			*out = o;
		return ret;
	}
	// Setting a table for the default context turns this flag on and a set with size 0 turns it
	// off. While it is on, a channel change must keep every queue the table names.
	bool configured() const { return d->priv_flags & PRIV_RXFH_CONFIGURED; }
	struct net_device *d = nullptr;
};

/* ---- Classification ---- */

TEST_F(ethtool_queues, hash_queries_read_the_head_alone_unless_an_rss_context_is_named)
{
	// The user memory ends 16 bytes into the record: the head is enough.
	u32 head[4] = {ETHTOOL_GET_RX_HASH, TCP_V4_FLOW, 0, 0};
	// The second page is missing, so a read or write even one byte past the 16-byte head faults.
	host_user_set_pages(UREC + 4096, 4096, HOST_USER_ABSENT);
	allow_user_access();
	memcpy((void *)(UREC + 4096 - 16), head, 16);
	prevent_user_access();
	struct ifreq ifr = {};
	strscpy_pad(ifr.ifr_name, d->name, IFNAMSIZ);
	// The call goes straight to dev_ethtool because the ethtool() helper places its record at UREC
	// and clears the page that is absent here.
	EXPECT_EQ(dev_ethtool(&init_net, &ifr, (void __user *)(UREC + 4096 - 16)), 0);
	allow_user_access();
	u64 data;
	memcpy(&data, (void *)(UREC + 4096 - 8), 8);
	prevent_user_access();
	EXPECT_EQ(data, 0xf0u);
	// With FLOW_RSS the context number is needed too. It lies beyond the head, so the same short
	// record now faults.
	head[1] |= FLOW_RSS;
	allow_user_access();
	memcpy((void *)(UREC + 4096 - 16), head, 16);
	prevent_user_access();
	EXPECT_EQ(dev_ethtool(&init_net, &ifr, (void __user *)(UREC + 4096 - 16)), -EFAULT);
	// The missing page must be back before the helper is used again, since it writes across both
	// pages.
	host_user_reset();

	struct ethtool_rxnfc info = {};
	info.cmd = ETHTOOL_GET_RX_RINGS;
	EXPECT_EQ(ethtool(&info, sizeof(info), &info), 0);
	EXPECT_EQ(info.data, 4u);
}

TEST_F(ethtool_queues, rule_locations_come_after_byte_188_and_a_count_of_0_passes_no_buffer)
{
	qd.rules = {{3, 1}, {9, 2}};
	std::vector<u8> rec(sizeof(struct ethtool_rxnfc) + 8, 0);
	auto *info = (struct ethtool_rxnfc *)rec.data();
	info->cmd = ETHTOOL_GET_RX_RULES;
	info->rule_cnt = 2;
	std::vector<u8> out(rec.size());
	EXPECT_EQ(ethtool(rec.data(), rec.size(), out.data()), 0);
	u32 locs[2];
	memcpy(locs, out.data() + 188, 8);
	EXPECT_EQ(locs[0], 3u);
	EXPECT_EQ(locs[1], 9u);
	EXPECT_TRUE(qd.had_buf.back());
	// A driver claiming more rules than the room hands out only the room.
	qd.overstate_rules = true;
	// The 64 spare bytes show an overrun: had the claimed 1000 rules been copied out, 4000 bytes
	// would have landed from byte 188 on.
	std::vector<u8> big(sizeof(struct ethtool_rxnfc) + 64, 0);
	memcpy(big.data(), rec.data(), rec.size());
	std::vector<u8> big_out(big.size());
	EXPECT_EQ(ethtool(big.data(), big.size(), big_out.data()), 0);
	// Two locations of 4 bytes end at 188 + 8 = 196, and everything after that must still be zero.
	EXPECT_EQ(std::vector<u8>(big_out.begin() + 196, big_out.end()), std::vector<u8>(big.size() - 196, 0));
	qd.overstate_rules = false;
	info->rule_cnt = 0;
	EXPECT_EQ(ethtool(rec.data(), rec.size()), 0);
	EXPECT_FALSE(qd.had_buf.back());
	info->rule_cnt = ETHTOOL_RXNFC_MAX_RULES + 1;
	// The driver's call count is taken first, to show that the oversized request is turned away
	// before any callback runs.
	size_t calls = qd.cmds.size();
	EXPECT_EQ(ethtool(rec.data(), rec.size()), -ENOMEM);
	EXPECT_EQ(qd.cmds.size(), calls);
}

TEST_F(ethtool_queues, an_inserted_rule_comes_back_with_the_location_the_driver_chose)
{
	struct ethtool_rxnfc info = {};
	info.cmd = ETHTOOL_ADD_RX_RULE;
	info.fs.location = 1;
	EXPECT_EQ(ethtool(&info, sizeof(info), &info), 0);
	EXPECT_EQ(info.fs.location, 42u);
	info.cmd = ETHTOOL_DEL_RX_RULE;
	// The insertion's reply left 42 in info, so the location is set again before the deletion.
	info.fs.location = 1;
	EXPECT_EQ(ethtool(&info, sizeof(info), &info), 0);
	EXPECT_EQ(info.fs.location, 1u);
	EXPECT_EQ(qd.set_rxnfc_calls, 2);
}

TEST_F(ethtool_queues, the_highest_rule_queue_leaves_out_drop_wake_rss_and_vf_rules)
{
	u64 max = 99;
	EXPECT_EQ(ethtool_get_max_rxnfc_channel(d, &max), -EINVAL);
	// Only the first and last rules count, on queues 2 and 3, so the answer is 3. Queue 9 belongs
	// to an RSS rule and queue 11 to VF 1, and either would have won if it were included.
	qd.rules = {{1, 2},
		    {2, RX_CLS_FLOW_DISC},
		    {3, RX_CLS_FLOW_WAKE},
		    {4, 9, TCP_V4_FLOW | FLOW_RSS},
		    {5, (1ULL << 32) | 11},
		    {6, 3}};
	rtnl_lock();
	EXPECT_EQ(ethtool_get_max_rxnfc_channel(d, &max), 0);
	EXPECT_EQ(max, 3u);
	rtnl_unlock();
}

/* ---- The RSS table and configuration ---- */

TEST_F(ethtool_queues, indirection_get_answers_a_size_query)
{
	std::vector<u32> out;
	EXPECT_EQ(words({ETHTOOL_GET_RSS_TABLE, 0}, &out), 0);
	EXPECT_EQ(out[1], 8u);
	// A size that is neither 0 nor the table's own is refused, yet the right size is still written
	// back for the caller.
	EXPECT_EQ(words({ETHTOOL_GET_RSS_TABLE, 1}, &out), -EINVAL);
	EXPECT_EQ(out[1], 8u);
	qd.indir = {0, 1, 2, 3, 3, 2, 1, 0};
	// Two head words and eight table entries make ten.
	std::vector<u32> rec(10, 0);
	rec[0] = ETHTOOL_GET_RSS_TABLE;
	rec[1] = 8;
	EXPECT_EQ(words(rec, &out), 0);
	EXPECT_EQ(std::vector<u32>(out.begin() + 2, out.end()), qd.indir);
}

TEST_F(ethtool_queues, indirection_set_checks_each_entry_and_size_0_spreads_the_rings)
{
	qd.rings = 3;
	std::vector<u32> rec = {ETHTOOL_SET_RSS_TABLE, 8, 0, 1, 2, 0, 1, 2, 0, 1};
	EXPECT_EQ(words(rec), 0);
	EXPECT_TRUE(configured());
	// The table starts at word 2, so this is entry 3. With three rings the valid numbers are 0 to
	// 2, and 3 is the first one out of range.
	rec[5] = 3;
	EXPECT_EQ(words(rec), -EINVAL);
	// The count is still 1 from the good table: the entries are checked before the driver is
	// called.
	EXPECT_EQ(qd.set_rxfh_calls, 1);
	EXPECT_EQ(words({ETHTOOL_SET_RSS_TABLE, 4}), -EINVAL);
	EXPECT_EQ(words({ETHTOOL_SET_RSS_TABLE, 0}), 0);
	// Entry i gets ring i % 3, so the eight entries run 0, 1, 2, 0, 1, 2, 0, 1.
	EXPECT_EQ(qd.indir, std::vector<u32>({0, 1, 2, 0, 1, 2, 0, 1}));
	EXPECT_FALSE(configured());
}

TEST_F(ethtool_queues, rss_get_reports_sizes_and_reads_what_was_asked)
{
	qd.key = {1, 2, 3, 4, 5, 6, 7, 8};
	// The record is a 24-byte head, eight 4-byte table entries and an 8-byte key, in that order.
	std::vector<u8> rec(24 + 8 * 4 + 8, 0);
	struct ethtool_rxfh h = {};
	h.cmd = ETHTOOL_GET_RSS;
	memcpy(rec.data(), &h, sizeof(h));
	std::vector<u8> out(rec.size());
	EXPECT_EQ(ethtool(rec.data(), rec.size(), out.data()), 0);
	memcpy(&h, out.data(), sizeof(h));
	EXPECT_EQ(h.indir_size, 8u);
	EXPECT_EQ(h.key_size, 8u);
	EXPECT_EQ(h.hfunc, 1u);
	// Only the key.
	h = {};
	h.cmd = ETHTOOL_GET_RSS;
	h.key_size = 8;
	memcpy(rec.data(), &h, sizeof(h));
	EXPECT_EQ(ethtool(rec.data(), rec.size(), out.data()), 0);
	// With no table asked for, the key follows the head directly at byte 24; after a full table it
	// would start at byte 56.
	EXPECT_EQ(std::vector<u8>(out.begin() + 24, out.begin() + 32), qd.key);
	// A wrong size, a reserved byte, a context the driver cannot read.
	h.key_size = 4;
	memcpy(rec.data(), &h, sizeof(h));
	EXPECT_EQ(ethtool(rec.data(), rec.size()), -EINVAL);
	// Each bad field is put right before the next is tried, so every refusal has a single cause.
	h.key_size = 0;
	h.rsvd8[1] = 1;
	memcpy(rec.data(), &h, sizeof(h));
	EXPECT_EQ(ethtool(rec.data(), rec.size()), -EINVAL);
	h.rsvd8[1] = 0;
	h.rss_context = 2;
	memcpy(rec.data(), &h, sizeof(h));
	EXPECT_EQ(ethtool(rec.data(), rec.size()), -EOPNOTSUPP);
}

TEST_F(ethtool_queues, rss_set_refuses_a_request_that_changes_nothing)
{
	// Builds the record as head, table, key. The sizes in h are the caller's own and are not taken
	// from the vectors, so they can be made to disagree with the driver.
	auto set = [&](struct ethtool_rxfh h, std::vector<u32> table, std::vector<u8> key, struct ethtool_rxfh *out) {
		std::vector<u8> rec(24 + table.size() * 4 + key.size());
		h.cmd = ETHTOOL_SET_RSS;
		memcpy(rec.data(), &h, 24);
		memcpy(rec.data() + 24, table.data(), table.size() * 4);
		memcpy(rec.data() + 24 + table.size() * 4, key.data(), key.size());
		std::vector<u8> o(rec.size());
		int ret = ethtool(rec.data(), rec.size(), o.data());
		if (out)
			memcpy(out, o.data(), 24);
		return ret;
	};
	struct ethtool_rxfh h = {};
	// Size 0 would ask for the default spread, so leaving the table alone needs this separate
	// value.
	h.indir_size = ETH_RXFH_INDIR_NO_CHANGE;
	EXPECT_EQ(set(h, {}, {}, nullptr), -EINVAL);
	EXPECT_EQ(qd.set_rxfh_calls, 0);
	// The key alone: no table, the flag untouched.
	d->priv_flags |= PRIV_RXFH_CONFIGURED;
	h.key_size = 8;
	EXPECT_EQ(set(h, {}, {9, 9, 9, 9, 9, 9, 9, 9}, nullptr), 0);
	EXPECT_FALSE(qd.set_indir);
	EXPECT_EQ(qd.key, std::vector<u8>(8, 9));
	EXPECT_TRUE(configured());
	// The hash function alone is a change.
	h.key_size = 0;
	h.hfunc = 2;
	EXPECT_EQ(set(h, {}, {}, nullptr), 0);
	// A table with its key after it; an entry past the rings.
	h = {};
	h.indir_size = 8;
	h.key_size = 8;
	EXPECT_EQ(set(h, {3, 2, 1, 0, 3, 2, 1, 0}, {1, 1, 1, 1, 2, 2, 2, 2}, nullptr), 0);
	EXPECT_EQ(qd.indir, std::vector<u32>({3, 2, 1, 0, 3, 2, 1, 0}));
	EXPECT_EQ(qd.key, std::vector<u8>({1, 1, 1, 1, 2, 2, 2, 2}));
	// Four rings allow entries 0 to 3, so the 4 at the front spoils the whole request.
	EXPECT_EQ(set(h, {4, 2, 1, 0, 3, 2, 1, 0}, {1, 1, 1, 1, 2, 2, 2, 2}, nullptr), -EINVAL);
	h.indir_size = 7;
	EXPECT_EQ(set(h, {0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 2, 2, 2, 2}, nullptr), -EINVAL);
	// Size 0 on the default context: the default spread, and the flag off.
	h = {};
	EXPECT_EQ(set(h, {}, {}, nullptr), 0);
	EXPECT_EQ(qd.indir, std::vector<u32>({0, 1, 2, 3, 0, 1, 2, 3}));
	EXPECT_FALSE(configured());
	// A new context: the reply carries the number the driver gave it.
	struct ethtool_rxfh out = {};
	h.rss_context = 1;
	h.indir_size = 8;
	// The request names context 1 and the driver answers 7, so a reply that merely echoed the
	// request would be caught.
	EXPECT_EQ(set(h, {0, 0, 0, 0, 1, 1, 1, 1}, {}, &out), 0);
	EXPECT_EQ(out.rss_context, 7u);
	// The table went to a separate context, so the default context still counts as not configured.
	EXPECT_FALSE(configured());
}

TEST_F(ethtool_queues, the_rss_key_is_made_once)
{
	u8 a[NETDEV_RSS_KEY_LEN], b[8];
	netdev_rss_key_fill(a, sizeof(a));
	// A shorter request gets the leading bytes of the same key, not a new one.
	netdev_rss_key_fill(b, sizeof(b));
	EXPECT_EQ(memcmp(a, b, sizeof(b)), 0);
	EXPECT_EQ(memcmp(a, netdev_rss_key, sizeof(a)), 0);
	EXPECT_NE(std::vector<u8>(a, a + sizeof(a)), std::vector<u8>(sizeof(a), 0));
}

/* ---- Channels ---- */

TEST_F(ethtool_queues, channels_may_not_drop_a_queue_a_rule_or_the_user_table_uses)
{
	auto set = [&](u32 rx, u32 tx, u32 combined) {
		struct ethtool_channels ch = {ETHTOOL_SET_CHANNELS, 0, 0, 0, 0, rx, tx, 0, combined};
		return ethtool(&ch, sizeof(ch));
	};
	struct ethnl_request_ops ntf_ops = trec_ops(0, ETHNL_KMSG_CHANNELS_NTF);
	// The hook puts the recording operations in place of the channel notification's, so
	// trec.prepares counts the announcements.
	ethnl_hook hook(0, &ntf_ops, ETHNL_KMSG_CHANNELS_NTF);
	// Without this the separate counts below would exceed a maximum of 0 and be refused for that
	// instead.
	qd.ch.max_rx = qd.ch.max_tx = 4;
	// The current counts: nothing is called, nothing announced.
	EXPECT_EQ(set(0, 0, 4), 0);
	EXPECT_EQ(qd.set_channels_calls, 0);
	EXPECT_EQ(trec.prepares, 0);
	EXPECT_EQ(set(0, 0, 9), -EINVAL);
	// Receive channels alone leave nothing to send on, and the next line has the opposite gap. At
	// least one queue is needed each way.
	EXPECT_EQ(set(1, 0, 0), -EINVAL);
	EXPECT_EQ(set(0, 1, 0), -EINVAL);
	// Entry 3 of a user-set table.
	qd.indir = {0, 1, 2, 3, 0, 1, 2, 3};
	d->priv_flags |= PRIV_RXFH_CONFIGURED;
	// Three combined channels leave queues 0 to 2, but the table still sends traffic to queue 3.
	EXPECT_EQ(set(0, 0, 3), -EINVAL);
	d->priv_flags &= ~PRIV_RXFH_CONFIGURED;
	// The same request passes once the table no longer counts as the user's; this is the first
	// driver call and the first announcement.
	EXPECT_EQ(set(0, 0, 3), 0);
	EXPECT_EQ(trec.prepares, 1);
	// A rule on queue 2: 2 combined channels are too few, 3 are enough.
	qd.rules = {{1, 2}};
	EXPECT_EQ(set(0, 0, 2), -EINVAL);
	// A receive queue can come from either kind of channel: 1 rx and 2 combined give queues 0 to
	// 2, which keeps the rule's queue 2.
	EXPECT_EQ(set(1, 0, 2), 0);
	EXPECT_EQ(qd.set_channels_calls, 2);

	struct ethtool_channels got = {ETHTOOL_GET_CHANNELS};
	EXPECT_EQ(ethtool(&got, 4, &got, sizeof(got)), 0);
	EXPECT_EQ(got.cmd, (u32)ETHTOOL_GET_CHANNELS);
	EXPECT_EQ(got.max_combined, 8u);
	EXPECT_EQ(got.combined_count, 2u);
}

/* ---- Rules in the generic flow-rule form ---- */

TEST_F(ethtool_queues, a_tcp_rule_with_masked_ports_and_a_vlan_tag_converts_to_its_keys)
{
	struct ethtool_rx_flow_spec fs = {};
	fs.flow_type = TCP_V4_FLOW | FLOW_EXT;
	fs.h_u.tcp_ip4_spec.ip4dst = htonl(0x0a000001);
	// Mask bits that are set are the ones compared. The source address and port keep a zero mask
	// and so match anything.
	fs.m_u.tcp_ip4_spec.ip4dst = 0xffffffff;
	fs.h_u.tcp_ip4_spec.pdst = htons(80);
	fs.m_u.tcp_ip4_spec.pdst = htons(0xfff0);
	// Priority 5, drop-eligible, id 0x123.
	fs.h_ext.vlan_tci = htons(0xb123);
	fs.m_ext.vlan_tci = htons(0xffff);
	fs.ring_cookie = (2ULL << 32) | 3;
	// The 9 is the RSS context that comes with the rule; it takes effect only once the flow type
	// carries FLOW_RSS.
	struct ethtool_rx_flow_spec_input in = {&fs, 9};
	struct ethtool_rx_flow_rule *flow = ethtool_rx_flow_rule_create(&in);
	ASSERT_FALSE(IS_ERR(flow));
	struct flow_rule *rule = flow->rule;
	const struct flow_dissector *dis = rule->match.dissector;
	EXPECT_EQ(dis->used_keys, (1ULL << FLOW_DISSECTOR_KEY_BASIC) | (1ULL << FLOW_DISSECTOR_KEY_IPV4_ADDRS) |
					  (1ULL << FLOW_DISSECTOR_KEY_PORTS) | (1ULL << FLOW_DISSECTOR_KEY_VLAN));
	struct flow_match_basic basic;
	flow_rule_match_basic(rule, &basic);
	EXPECT_EQ(basic.key->n_proto, htons(0x0800));
	// The spec sets neither protocol; both follow from the TCP over IPv4 flow type and are matched
	// in full.
	EXPECT_EQ(basic.mask->n_proto, 0xffff);
	EXPECT_EQ(basic.key->ip_proto, 6);
	EXPECT_EQ(basic.mask->ip_proto, 0xff);
	struct flow_match_ipv4_addrs v4;
	flow_rule_match_ipv4_addrs(rule, &v4);
	EXPECT_EQ(v4.key->dst, htonl(0x0a000001));
	EXPECT_EQ(v4.mask->src, 0u);
	struct flow_match_ports ports;
	flow_rule_match_ports(rule, &ports);
	EXPECT_EQ(ports.key->dst, htons(80));
	EXPECT_EQ(ports.mask->dst, htons(0xfff0));
	EXPECT_EQ(ports.mask->src, 0);
	struct flow_match_vlan vlan;
	flow_rule_match_vlan(rule, &vlan);
	// The tag 0xb123 splits into its low 12 bits, 0x123, then one drop-eligible bit, then three
	// priority bits: 0xb is binary 1011, giving priority 101, or 5, and a drop bit of 1.
	EXPECT_EQ(flow_vlan_id(vlan.key), 0x123);
	EXPECT_EQ(flow_vlan_dei(vlan.key), 1);
	EXPECT_EQ(flow_vlan_priority(vlan.key), 5);
	EXPECT_EQ(flow_vlan_id(vlan.mask), 0xfff);
	EXPECT_EQ(flow_vlan_priority(vlan.mask), 7);
	ASSERT_EQ(rule->action.num_entries, 1u);
	struct flow_action_entry *act = &rule->action.entries[0];
	EXPECT_EQ(act->id, (u32)ETHTOOL_FLOW_ACTION_RX_QUEUE);
	EXPECT_EQ(ethtool_flow_action_queue(act)->index, 3u);
	EXPECT_EQ(ethtool_flow_action_queue(act)->vf, 2);
	// The RSS context only for a rule that names one.
	EXPECT_EQ(ethtool_flow_action_queue(act)->ctx, 0u);
	ethtool_rx_flow_rule_destroy(flow);

	// The input holds a pointer to fs, so the next conversion sees this flag without rebuilding
	// it.
	fs.flow_type |= FLOW_RSS;
	flow = ethtool_rx_flow_rule_create(&in);
	ASSERT_FALSE(IS_ERR(flow));
	EXPECT_EQ(ethtool_flow_action_queue(&flow->rule->action.entries[0])->ctx, 9u);
	ethtool_rx_flow_rule_destroy(flow);
}

TEST_F(ethtool_queues, drop_and_wake_cookies_and_an_unknown_flow_kind)
{
	struct ethtool_rx_flow_spec fs = {};
	struct ethtool_rx_flow_spec_input in = {&fs, 0};
	fs.flow_type = UDP_V6_FLOW;
	for (auto [cookie, id] : {std::pair<u64, u32>{RX_CLS_FLOW_DISC, ETHTOOL_FLOW_ACTION_DROP},
				  {RX_CLS_FLOW_WAKE, ETHTOOL_FLOW_ACTION_WAKE}}) {
		fs.ring_cookie = cookie;
		struct ethtool_rx_flow_rule *flow = ethtool_rx_flow_rule_create(&in);
		ASSERT_FALSE(IS_ERR(flow));
		EXPECT_EQ(flow->rule->action.entries[0].id, id);
		struct flow_match_basic basic;
		flow_rule_match_basic(flow->rule, &basic);
		EXPECT_EQ(basic.key->n_proto, htons(0x86DD));
		EXPECT_EQ(basic.key->ip_proto, 17);
		// No address, port or class mask: only the basic key.
		EXPECT_EQ(flow->rule->match.dissector->used_keys, 1ULL << FLOW_DISSECTOR_KEY_BASIC);
		ethtool_rx_flow_rule_destroy(flow);
	}
	// An Ethernet rule: a masked protocol becomes the network protocol.
	fs = {};
	fs.flow_type = ETHER_FLOW;
	fs.h_u.ether_spec.h_proto = htons(0x88f7);
	fs.m_u.ether_spec.h_proto = 0xffff;
	// One masked byte of one address is enough to bring in the Ethernet address key.
	fs.m_u.ether_spec.h_source[5] = 0xff;
	struct ethtool_rx_flow_rule *flow = ethtool_rx_flow_rule_create(&in);
	ASSERT_FALSE(IS_ERR(flow));
	struct flow_match_basic basic;
	flow_rule_match_basic(flow->rule, &basic);
	EXPECT_EQ(basic.key->n_proto, htons(0x88f7));
	// An Ethernet rule says nothing about the IP protocol, so it stays 0.
	EXPECT_EQ(basic.key->ip_proto, 0);
	EXPECT_TRUE(flow->rule->match.dissector->used_keys & (1ULL << FLOW_DISSECTOR_KEY_ETH_ADDRS));
	ethtool_rx_flow_rule_destroy(flow);
	// A refused kind comes back as an error pointer, so there is no rule to destroy in this loop.
	for (u32 kind : {3u, 0x11u, 0x13u}) {
		fs.flow_type = kind;
		EXPECT_EQ(PTR_ERR(ethtool_rx_flow_rule_create(&in)), -EINVAL) << kind;
	}
}

} // namespace
