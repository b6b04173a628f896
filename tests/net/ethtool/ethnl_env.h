// The ethtool netlink family for the tests: the family started as the
// boot starts it, test devices whose driver fills every slot that the
// family and the ioctl call (answers set per device, calls counted) and
// one with a MAC merge layer and the standard counter groups,
// requests over a protocol-16 socket with their replies, acknowledgements
// and "monitor" notifications taken apart, attribute nests built in
// aligned memory for the helpers that read them, and a hook that puts a
// test record on a command for the framework's own paths.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kgenl.h"
#include "support/klog.h"
#include <zelvo/bug.h>
#include <zelvo/ethtool.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sprintf.h>
#include "../../../net/ethtool/netlink.h"

inline void ethnl_boot()
{
	static bool done;
	kgenl_boot();
	if (done)
		return;
	done = true;
	ASSERT_EQ(ethnl_init(), 0);
}

/* ---- Test devices ---- */

/* What a test device's driver answers and what it was asked. */
struct ethnl_drv {
	int begin_result = 0;
	int begins = 0, completes = 0;
	/* Count per string set (absent: -EOPNOTSUPP); names are "<prefix><set>-<index>". */
	std::map<int, int> counts;
	/* Link settings: what a get answers (after its result), what the last set applied. */
	struct ethtool_link_ksettings ks = {};
	int get_ks_result = 0, set_ks_result = 0;
	int get_ks_calls = 0, set_ks_calls = 0;
	struct ethtool_link_ksettings set_ks = {};
	/* get_link's answer; why the link is down (a result, then the report) and the link-down counter. */
	u32 link = 1;
	int ext_state_result = -ENODATA;
	struct ethtool_link_ext_state_report ext_state = {};
	u64 link_down_events = ETHTOOL_STAT_NOT_SET;
	/* The rest of the slots: each one's result and its calls. */
	int regs_len = 0, eeprom_len = 0, nway_result = 0, reset_result = 0, flash_result = 0, ts_result = 0;
	int nway_calls = 0, flash_calls = 0, ts_calls = 0;
	/* reset clears these of the flags it is given. */
	u32 reset_done = 0;
	std::string flashed;
	/* set_phys_id: the answer to ACTIVE (ON and OFF answer on_off_result), and every call with its jiffies. */
	int phys_id_active = 0, on_off_result = 0;
	std::vector<std::pair<int, unsigned long>> phys_id;
	/* Runs inside nway_reset, under RTNL: a command that changes something of the device. */
	std::function<void(struct net_device *)> during_nway;
	/* Message classes, wake-on-LAN (get_wol's answer, set_wol's result and what it got), private flags. */
	u32 msglevel = 0;
	int msglevel_sets = 0;
	struct ethtool_wolinfo wol = {};
	int set_wol_result = 0, set_wol_calls = 0;
	struct ethtool_wolinfo set_wol = {};
	u32 priv_flags = 0;
	int set_priv_result = 0, set_priv_calls = 0, priv_strings_calls = 0;
	/* RSS: sizes, the hash function and the result of a read, which fills table entry i with i + 1 and key byte i with 0xa0 + i. */
	u32 rxfh_indir_size = 0, rxfh_key_size = 0;
	u8 rxfh_hfunc = 0;
	int rxfh_result = 0, rxfh_calls = 0, rxfh_context_calls = 0;
	u32 rxfh_context_seen = 0;
};
inline std::map<const struct net_device *, ethnl_drv> ethnl_drvs;

inline int ethnl_drv_begin(struct net_device *dev)
{
	ethnl_drvs[dev].begins++;
	return ethnl_drvs[dev].begin_result;
}
inline void ethnl_drv_complete(struct net_device *dev) { ethnl_drvs[dev].completes++; }
inline int ethnl_drv_sset_count(struct net_device *dev, int sset)
{
	auto &c = ethnl_drvs[dev].counts;
	return c.count(sset) ? c[sset] : -EOPNOTSUPP;
}
inline void ethnl_drv_strings(struct net_device *dev, u32 sset, u8 *data)
{
	if (sset == ETH_SS_PRIV_FLAGS)
		ethnl_drvs[dev].priv_strings_calls++;
	int n = ethnl_drv_sset_count(dev, (int)sset);
	for (int i = 0; i < n; i++)
		snprintf((char *)data + i * ETH_GSTRING_LEN, ETH_GSTRING_LEN, "drv%u-%d", sset, i);
}
/* PHY counter i is 70 + i. */
inline void ethnl_drv_phy_stats(struct net_device *dev, struct ethtool_stats *, u64 *data)
{
	for (int i = 0; i < ethnl_drv_sset_count(dev, ETH_SS_PHY_STATS); i++)
		data[i] = 70 + (u64)i;
}
inline int ethnl_drv_get_ks(struct net_device *dev, struct ethtool_link_ksettings *ks)
{
	auto &d = ethnl_drvs[dev];
	d.get_ks_calls++;
	if (d.get_ks_result < 0)
		return d.get_ks_result;
	*ks = d.ks;
	return 0;
}
inline int ethnl_drv_set_ks(struct net_device *dev, const struct ethtool_link_ksettings *ks)
{
	auto &d = ethnl_drvs[dev];
	d.set_ks_calls++;
	d.set_ks = *ks;
	return d.set_ks_result;
}
inline u32 ethnl_drv_link(struct net_device *dev) { return ethnl_drvs[dev].link; }
inline int ethnl_drv_ext_state(struct net_device *dev, struct ethtool_link_ext_state_report *r)
{
	*r = ethnl_drvs[dev].ext_state;
	return ethnl_drvs[dev].ext_state_result;
}
inline void ethnl_drv_ext_stats(struct net_device *dev, struct ethtool_link_ext_counters *c)
{
	if (ethnl_drvs[dev].link_down_events != ETHTOOL_STAT_NOT_SET)
		c->link_down_events = ethnl_drvs[dev].link_down_events;
}
inline void ethnl_drv_drvinfo(struct net_device *, struct ethtool_drvinfo *info)
{
	snprintf(info->driver, sizeof(info->driver), "ethnl-drv");
	snprintf(info->fw_version, sizeof(info->fw_version), "fw 1.2");
}
inline int ethnl_drv_regs_len(struct net_device *dev) { return ethnl_drvs[dev].regs_len; }
inline int ethnl_drv_eeprom_len(struct net_device *dev) { return ethnl_drvs[dev].eeprom_len; }
inline int ethnl_drv_nway(struct net_device *dev)
{
	auto &d = ethnl_drvs[dev];
	d.nway_calls++;
	if (d.during_nway)
		d.during_nway(dev);
	return d.nway_result;
}
inline int ethnl_drv_phys_id(struct net_device *dev, enum ethtool_phys_id_state state)
{
	auto &d = ethnl_drvs[dev];
	d.phys_id.push_back({state, jiffies});
	if (state == ETHTOOL_ID_ACTIVE)
		return d.phys_id_active;
	return state == ETHTOOL_ID_INACTIVE ? 0 : d.on_off_result;
}
inline int ethnl_drv_reset(struct net_device *dev, u32 *flags)
{
	auto &d = ethnl_drvs[dev];
	if (d.reset_result)
		return d.reset_result;
	*flags &= ~d.reset_done;
	return 0;
}
inline int ethnl_drv_flash(struct net_device *dev, struct ethtool_flash *efl)
{
	auto &d = ethnl_drvs[dev];
	d.flash_calls++;
	d.flashed = std::string(efl->data, strnlen(efl->data, sizeof(efl->data)));
	return d.flash_result;
}
inline int ethnl_drv_ts_info(struct net_device *dev, struct ethtool_ts_info *info)
{
	auto &d = ethnl_drvs[dev];
	d.ts_calls++;
	info->so_timestamping = 0x5f;
	info->phc_index = 3;
	return d.ts_result;
}

inline u32 ethnl_drv_get_msglevel(struct net_device *dev) { return ethnl_drvs[dev].msglevel; }
inline void ethnl_drv_set_msglevel(struct net_device *dev, u32 mask)
{
	ethnl_drvs[dev].msglevel = mask;
	ethnl_drvs[dev].msglevel_sets++;
}
inline void ethnl_drv_get_wol(struct net_device *dev, struct ethtool_wolinfo *wol)
{
	u32 cmd = wol->cmd;
	*wol = ethnl_drvs[dev].wol;
	wol->cmd = cmd;
}
inline int ethnl_drv_set_wol(struct net_device *dev, struct ethtool_wolinfo *wol)
{
	auto &d = ethnl_drvs[dev];
	d.set_wol_calls++;
	d.set_wol = *wol;
	if (!d.set_wol_result) {
		memcpy(d.wol.sopass, wol->sopass, SOPASS_MAX);
		d.wol.wolopts = wol->wolopts;
	}
	return d.set_wol_result;
}
inline u32 ethnl_drv_get_priv_flags(struct net_device *dev) { return ethnl_drvs[dev].priv_flags; }
inline int ethnl_drv_set_priv_flags(struct net_device *dev, u32 flags)
{
	auto &d = ethnl_drvs[dev];
	d.set_priv_calls++;
	if (!d.set_priv_result)
		d.priv_flags = flags;
	return d.set_priv_result;
}
inline u32 ethnl_drv_rxfh_indir_size(struct net_device *dev) { return ethnl_drvs[dev].rxfh_indir_size; }
inline u32 ethnl_drv_rxfh_key_size(struct net_device *dev) { return ethnl_drvs[dev].rxfh_key_size; }
inline int ethnl_drv_rxfh_fill(ethnl_drv &d, u32 *indir, u8 *key, u8 *hfunc)
{
	if (d.rxfh_result)
		return d.rxfh_result;
	for (u32 i = 0; indir && i < d.rxfh_indir_size; i++)
		indir[i] = i + 1;
	for (u32 i = 0; key && i < d.rxfh_key_size; i++)
		key[i] = (u8)(0xa0 + i);
	*hfunc = d.rxfh_hfunc;
	return 0;
}
inline int ethnl_drv_get_rxfh(struct net_device *dev, u32 *indir, u8 *key, u8 *hfunc)
{
	ethnl_drvs[dev].rxfh_calls++;
	return ethnl_drv_rxfh_fill(ethnl_drvs[dev], indir, key, hfunc);
}
inline int ethnl_drv_get_rxfh_context(struct net_device *dev, u32 *indir, u8 *key, u8 *hfunc, u32 context)
{
	ethnl_drvs[dev].rxfh_context_calls++;
	ethnl_drvs[dev].rxfh_context_seen = context;
	return ethnl_drv_rxfh_fill(ethnl_drvs[dev], indir, key, hfunc);
}

/* Every slot the link settings, the link messages, the simple commands and the offload messages call. */
inline const struct ethtool_ops ethnl_drv_ops = [] {
	struct ethtool_ops ops = {};
	ops.cap_link_lanes_supported = ETHTOOL_CAP_LINK_LANES;
	ops.get_drvinfo = ethnl_drv_drvinfo;
	ops.get_regs_len = ethnl_drv_regs_len;
	ops.nway_reset = ethnl_drv_nway;
	ops.get_link = ethnl_drv_link;
	ops.get_link_ext_state = ethnl_drv_ext_state;
	ops.get_link_ext_stats = ethnl_drv_ext_stats;
	ops.get_eeprom_len = ethnl_drv_eeprom_len;
	ops.get_strings = ethnl_drv_strings;
	ops.set_phys_id = ethnl_drv_phys_id;
	ops.begin = ethnl_drv_begin;
	ops.complete = ethnl_drv_complete;
	ops.get_sset_count = ethnl_drv_sset_count;
	ops.flash_device = ethnl_drv_flash;
	ops.reset = ethnl_drv_reset;
	ops.get_ts_info = ethnl_drv_ts_info;
	ops.get_link_ksettings = ethnl_drv_get_ks;
	ops.set_link_ksettings = ethnl_drv_set_ks;
	ops.get_msglevel = ethnl_drv_get_msglevel;
	ops.set_msglevel = ethnl_drv_set_msglevel;
	ops.get_wol = ethnl_drv_get_wol;
	ops.set_wol = ethnl_drv_set_wol;
	ops.get_priv_flags = ethnl_drv_get_priv_flags;
	ops.set_priv_flags = ethnl_drv_set_priv_flags;
	ops.get_rxfh_indir_size = ethnl_drv_rxfh_indir_size;
	ops.get_rxfh_key_size = ethnl_drv_rxfh_key_size;
	ops.get_rxfh = ethnl_drv_get_rxfh;
	ops.get_rxfh_context = ethnl_drv_get_rxfh_context;
	return ops;
}();
/* The same driver keeping its PHY statistics itself. */
inline const struct ethtool_ops ethnl_drv_phy_stats_ops = [] {
	struct ethtool_ops ops = ethnl_drv_ops;
	ops.get_ethtool_phy_stats = ethnl_drv_phy_stats;
	return ops;
}();

inline void ethnl_drv_setup(struct net_device *dev)
{
	dev->type = 1;
	dev->addr_len = 6;
	dev->mtu = 1500;
	dev->ethtool_handlers = &ethnl_drv_ops;
}

/* ---- A test device with a MAC merge layer and the standard counter groups ---- */

/* What it answers and what it was asked. */
struct ethnl_std_drv {
	bool has_mm = true;
	struct ethtool_mm_state mm = {};
	int set_mm_calls = 0;
	struct ethtool_mm_cfg mm_cfg = {};
	/* Counter i of the express MAC is base + i, of the preemptible MAC pbase + i; a missing index is not kept. */
	std::vector<int> mac_kept = {0, 3, 12};
	u64 base = 100, pbase = 1000;
	std::vector<u32> srcs_seen;
	const struct ethtool_rmon_hist_range *ranges = nullptr;
	int rmon_calls = 0;
};
inline ethnl_std_drv ethnl_std;

inline int ethnl_std_get_mm(struct net_device *, struct ethtool_mm_state *s)
{
	if (!ethnl_std.has_mm)
		return -EOPNOTSUPP;
	*s = ethnl_std.mm;
	return 0;
}
inline int ethnl_std_set_mm(struct net_device *, struct ethtool_mm_cfg *cfg, struct netlink_ext_ack *)
{
	ethnl_std.set_mm_calls++;
	ethnl_std.mm_cfg = *cfg;
	return 0;
}
inline void ethnl_std_get_mm_stats(struct net_device *, struct ethtool_mm_stats *s)
{
	s->MACMergeFrameAssOkCount = 7;
	s->MACMergeHoldCount = 9;
}
inline u64 ethnl_std_value(u32 src, int i)
{
	return (src == ETHTOOL_MAC_STATS_SRC_PMAC ? ethnl_std.pbase : ethnl_std.base) + (u64)i;
}
inline void ethnl_std_get_mac(struct net_device *, struct ethtool_eth_mac_stats *m)
{
	ethnl_std.srcs_seen.push_back(m->src);
	for (int i : ethnl_std.mac_kept)
		m->stats[i] = ethnl_std_value(m->src, i);
}
inline void ethnl_std_get_rmon(struct net_device *, struct ethtool_rmon_stats *r,
			       const struct ethtool_rmon_hist_range **ranges)
{
	ethnl_std.rmon_calls++;
	r->undersize_pkts = 5;
	for (int i = 0; i < ETHTOOL_RMON_HIST_MAX; i++) {
		r->hist[i] = 10 + (u64)i;
		r->hist_tx[i] = 20 + (u64)i;
	}
	*ranges = ethnl_std.ranges;
}
/* ethnl_drv_ops with the MAC merge layer, the MAC counters and RMON. */
inline const struct ethtool_ops ethnl_std_ops = [] {
	struct ethtool_ops ops = ethnl_drv_ops;
	ops.get_mm = ethnl_std_get_mm;
	ops.set_mm = ethnl_std_set_mm;
	ops.get_mm_stats = ethnl_std_get_mm_stats;
	ops.get_eth_mac_stats = ethnl_std_get_mac;
	ops.get_rmon_stats = ethnl_std_get_rmon;
	return ops;
}();

/* ---- A test record on a command ---- */

/* What the test record's steps do and saw. */
struct trec_state {
	/* prepare_data's result per device index; devices not listed answer -EOPNOTSUPP. */
	std::map<int, int> prepare_result;
	int nodev_result = 0;
	/* fill_reply writes one attribute of fill_len bytes; reply_size answers fill_len + size_delta. */
	int fill_len = 8;
	int size_delta = 0;
	int validate_result = 1, set_result = 0;
	int prepares = 0, sizes = 0, fills = 0, cleanups = 0, validates = 0, sets = 0;
	std::vector<int> prepared;
	bool rtnl_in_prepare = false, rtnl_in_size = true, rtnl_in_fill = true;
	u32 flags_seen = 0;
};
inline trec_state trec;

#define TREC_ATTR 7

inline int trec_prepare(const struct ethnl_req_info *req, struct ethnl_reply_data *reply, const struct genl_info *)
{
	trec.prepares++;
	trec.rtnl_in_prepare = rtnl_is_locked();
	trec.flags_seen = req->flags;
	if (!reply->dev)
		return trec.nodev_result;
	trec.prepared.push_back(reply->dev->ifindex);
	auto it = trec.prepare_result.find(reply->dev->ifindex);
	return it == trec.prepare_result.end() ? -EOPNOTSUPP : it->second;
}
inline int trec_size(const struct ethnl_req_info *, const struct ethnl_reply_data *)
{
	trec.sizes++;
	trec.rtnl_in_size = rtnl_is_locked();
	return trec.fill_len + trec.size_delta;
}
inline int trec_fill(struct sk_buff *skb, const struct ethnl_req_info *, const struct ethnl_reply_data *)
{
	trec.fills++;
	trec.rtnl_in_fill = rtnl_is_locked();
	std::string zeros((size_t)trec.fill_len - 4, '\0');
	return nla_put(skb, TREC_ATTR, trec.fill_len - 4, zeros.data());
}
inline void trec_cleanup(struct ethnl_reply_data *) { trec.cleanups++; }
inline int trec_validate(struct ethnl_req_info *, struct genl_info *)
{
	trec.validates++;
	return trec.validate_result;
}
inline int trec_set(struct ethnl_req_info *, struct genl_info *)
{
	trec.sets++;
	return trec.set_result;
}

inline struct ethnl_request_ops trec_ops(u8 request_cmd, u8 reply_cmd, u16 hdr_attr = 1, bool allow_nodev = false,
					 u8 ntf = 0)
{
	struct ethnl_request_ops ops = {};
	ops.request_cmd = request_cmd;
	ops.reply_cmd = reply_cmd;
	ops.hdr_attr = hdr_attr;
	ops.req_info_size = sizeof(struct ethnl_req_info) + 8;
	ops.reply_data_size = sizeof(struct ethnl_reply_data) + 8;
	ops.allow_nodev_do = allow_nodev;
	ops.set_ntf_cmd = ntf;
	ops.prepare_data = trec_prepare;
	ops.reply_size = trec_size;
	ops.fill_reply = trec_fill;
	ops.cleanup_data = trec_cleanup;
	ops.set_validate = trec_validate;
	ops.set = trec_set;
	return ops;
}

/* Puts a record on a request command (and a notification command) for the life of the guard. */
struct ethnl_hook {
	u8 cmd, ntf;
	const struct ethnl_request_ops *old_req, *old_ntf;
	ethnl_hook(u8 cmd_, const struct ethnl_request_ops *ops, u8 ntf_ = 0) : cmd(cmd_), ntf(ntf_)
	{
		old_req = ethnl_default_requests[cmd];
		old_ntf = ethnl_default_notify_ops[ntf];
		if (cmd)
			ethnl_default_requests[cmd] = ops;
		if (ntf)
			ethnl_default_notify_ops[ntf] = ops;
	}
	~ethnl_hook()
	{
		ethnl_default_requests[cmd] = old_req;
		ethnl_default_notify_ops[ntf] = old_ntf;
	}
};

/* ---- Requests and answers ---- */

inline std::string nest(u16 type, const std::string &inner) { return nl_attr(type | NLA_F_NESTED, inner); }

/* A header nest: index (0: none), name (null: none), flags (~0: none). */
inline std::string ethnl_header(u32 ifindex, const char *name = nullptr, u32 flags = ~0u, u16 type = 1)
{
	std::string in;
	if (ifindex)
		in += nl_attr(ETHTOOL_A_HEADER_DEV_INDEX, nl_u32(ifindex));
	if (name)
		in += nl_attr(ETHTOOL_A_HEADER_DEV_NAME, nl_str(name));
	if (flags != ~0u)
		in += nl_attr(ETHTOOL_A_HEADER_FLAGS, nl_u32(flags));
	return nest(type, in);
}

using ethnl_answer = genl_answer;

class ethnl_test : public testing::Test {
protected:
	std::vector<struct socket *> socks;
	std::vector<struct net_device *> devs;

	static void SetUpTestSuite() { ethnl_boot(); }
	void SetUp() override
	{
		host_user_reset();
		clear_once_marks();
		trec = trec_state();
		ethnl_drvs.clear();
	}
	void TearDown() override
	{
		for (auto *s : socks)
			sock_release(s);
		socks.clear();
		for (auto *d : devs) {
			unregister_netdev(d);
			free_netdev(d);
		}
		devs.clear();
		rcu_test_end_grace_period();
	}
	struct net_device *dev(const char *name = "eth%d")
	{
		struct net_device *d = alloc_netdev(0, name, strchr(name, '%') ? NAME_ENUM : NAME_USER, ethnl_drv_setup);
		EXPECT_NE(d, nullptr);
		EXPECT_EQ(register_netdev(d), 0);
		devs.push_back(d);
		return d;
	}
	struct socket *sock(bool monitor = false)
	{
		struct socket *s = nullptr;
		EXPECT_EQ(__sock_create(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s, 0), 0);
		socks.push_back(s);
		EXPECT_EQ(nl_bind(s, 0, 0), 0);
		EXPECT_EQ(nl_setopt(s, NLSO_EXT_ACK, 1), 0);
		if (monitor)
			EXPECT_EQ(nl_setopt(s, NLSO_JOIN_GROUP, (int)ethtool_genl_family.first_group), 0);
		return s;
	}
	/* Every message waiting on the socket, with the acknowledgement taken apart. */
	static ethnl_answer read_all(struct socket *s, size_t bufsize = 65536)
	{
		return genl_read_all(s, (u16)ethtool_genl_family.id, bufsize);
	}
	ethnl_answer ask(struct socket *s, u8 cmd, const std::string &attrs, u16 flags = NLM_F_WANT_ACK, u16 reserved = 0)
	{
		std::string payload = genl_hdr(cmd, 1, reserved) + attrs;
		EXPECT_GT(nl_send(s, nl_msg((u16)ethtool_genl_family.id, NLM_F_IS_REQUEST | flags, 7, payload), true), 0);
		return read_all(s);
	}
};

/* The attributes of a family message, after its headers. */
inline std::map<int, std::string> ethnl_attrs(const std::string &msg) { return nl_attr_map(genl_payload(msg)); }
inline u8 ethnl_cmd(const std::string &msg) { return (u8)msg[16]; }

/* A nest built as bytes, in aligned memory, for the helpers that take an attribute. */
struct attr_buf {
	std::vector<u32> words;
	explicit attr_buf(const std::string &bytes) : words((bytes.size() + 3) / 4 + 1, 0)
	{
		memcpy(words.data(), bytes.data(), bytes.size());
	}
	struct nlattr *get() { return (struct nlattr *)words.data(); }
	/* The offset of an attribute the helpers pointed at, or -1 for none. */
	long offset_of(const void *p) const { return p ? (long)((const u8 *)p - (const u8 *)words.data()) : -1; }
};
