// Protocol-16 request buffers from a user socket against the "ethtool"
// family: every message's type is set to the family's id, so gets, dumps
// and sets of any command, with any header, flags and attributes, reach
// its policies, the request header's parsing, the string-set message,
// the link messages (link-mode sets with their bit sets above all) and
// the messages that answer every device (features, timestamping). Two
// devices exist beside loopback; one's driver has self-test and
// statistics names, link settings with every field in use, and a PHY
// whose library names its statistics and whose driver reads its signal
// quality, and a plug-in module with paged and legacy EEPROM reads and a
// power policy, FEC on two lanes and UDP tunnel tables. The first input
// byte sets the
// sender's acknowledgement options; the rest is sent as one buffer.
//
// Invariants: every buffer the sender reads is a whole chain of messages;
// every acknowledgement carries an error number in range; every reply is
// a string-set reply or a message's reply whose header names a device that
// exists; a
// string-set reply's sets are known ids with as many names as they count,
// each NUL-terminated within 32 bytes; a message's reply holds only its
// message's attributes, and link-mode bit sets describe 102 modes; no reply
// outgrew its size estimate (the framework would warn); a module EEPROM
// read reaches the driver only within one half page; nothing is leaked.
#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "genl_env.h"
#include "support/klog.h"
#include <zelvo/ethtool.h>
#include <zelvo/bitops.h>
#include <zelvo/mutex.h>
#include <zelvo/phy.h>
#include <zelvo/sprintf.h>
#include <net/udp_tunnel_nic.h>
#include "../../net/ethtool/netlink.h"

namespace {

struct socket *user;
struct net_device *devs[2];
/* The PHY of the second device: link up, its driver reads a signal quality within its maximum. */
struct phy_device fuzz_phy;
struct phy_driver fuzz_phy_drv;

int fuzz_sset_count(struct net_device *dev, int sset)
{
	if (dev != devs[1])
		return -EOPNOTSUPP;
	return sset == ETH_SS_TEST ? 2 : sset == ETH_SS_STATS ? 40 : -EOPNOTSUPP;
}
void fuzz_strings(struct net_device *dev, u32 sset, u8 *data)
{
	for (int i = 0; i < fuzz_sset_count(dev, (int)sset); i++)
		snprintf((char *)data + i * ETH_GSTRING_LEN, ETH_GSTRING_LEN, "counter-of-a-long-name-%u-%d", sset, i);
}
int fuzz_begin(struct net_device *) { return 0; }

/* The second device's link: every field set, the partner's modes, master/slave, lanes. */
int fuzz_get_ks(struct net_device *dev, struct ethtool_link_ksettings *ks)
{
	if (dev != devs[1])
		return -EOPNOTSUPP;
	ks->base.speed = 1000;
	ks->base.duplex = DUPLEX_FULL;
	ks->base.port = PORT_TP;
	ks->base.autoneg = AUTONEG_ENABLE;
	ks->base.eth_tp_mdix_ctrl = 3;
	ks->base.master_slave_cfg = MASTER_SLAVE_CFG_MASTER_PREFERRED;
	ks->base.master_slave_state = MASTER_SLAVE_STATE_MASTER;
	ks->lanes = 1;
	for (int m : {(int)ETH_LINK_MODE_10baseT_Full, (int)ETH_LINK_MODE_1000baseT_Full, (int)ETH_LINK_MODE_Pause, 47, 70, 101})
		__set_bit(m, ks->link_modes.supported);
	for (int m : {(int)ETH_LINK_MODE_1000baseT_Full, 101})
		__set_bit(m, ks->link_modes.advertising);
	__set_bit(ETH_LINK_MODE_1000baseT_Full, ks->link_modes.lp_advertising);
	return 0;
}
int fuzz_set_ks(struct net_device *, const struct ethtool_link_ksettings *ks) { return ks->base.speed == 10 ? -EINVAL : 0; }
u32 fuzz_link(struct net_device *) { return 1; }

/* The plug-in module: a paged EEPROM of 256 bytes per page, its power policy; FEC on two lanes. */
int fuzz_by_page(struct net_device *, const struct ethtool_module_eeprom *p, struct netlink_ext_ack *)
{
	fuzz_check(p->length >= 1 && p->length <= 128 && p->offset + p->length <= 256 && (!p->page || p->offset >= 128),
		   "a module read of %u bytes at %u of page %u", p->length, p->offset, p->page);
	memset(p->data, 0x5e, p->length);
	return p->page == 7 ? -EOPNOTSUPP : (int)p->length;
}
int fuzz_modinfo(struct net_device *, struct ethtool_modinfo *m)
{
	m->type = ETH_MODULE_SFF_8472;
	m->eeprom_len = 512;
	return 0;
}
int fuzz_module_eeprom(struct net_device *, struct ethtool_eeprom *ee, u8 *data)
{
	fuzz_check(ee->len <= 128 && ee->offset < 512, "a legacy module read of %u bytes at %u", ee->len, ee->offset);
	memset(data, 0x6e, ee->len);
	return 0;
}
int fuzz_get_power(struct net_device *, struct ethtool_module_power_mode_params *p, struct netlink_ext_ack *)
{
	p->policy = ETHTOOL_MODULE_POWER_MODE_POLICY_AUTO;
	p->mode = ETHTOOL_MODULE_POWER_MODE_LOW;
	return 0;
}
int fuzz_set_power(struct net_device *, const struct ethtool_module_power_mode_params *p, struct netlink_ext_ack *)
{
	fuzz_check(p->policy == ETHTOOL_MODULE_POWER_MODE_POLICY_HIGH, "power policy %u set", p->policy);
	return 0;
}
int fuzz_get_fec(struct net_device *, struct ethtool_fecparam *f)
{
	f->fec = ETHTOOL_FEC_RS | ETHTOOL_FEC_AUTO;
	f->active_fec = ETHTOOL_FEC_RS;
	return 0;
}
int fuzz_set_fec(struct net_device *, struct ethtool_fecparam *f)
{
	fuzz_check(f->fec && !(f->fec & ~0x3eu) && !f->active_fec, "FEC bits %#x set", f->fec);
	return 0;
}
void fuzz_fec_stats(struct net_device *, struct ethtool_fec_stats *s)
{
	s->corrected_blocks.lanes[0] = 1;
	s->corrected_blocks.lanes[1] = 2;
	s->uncorrectable_blocks.total = 3;
}
const struct udp_tunnel_nic_info fuzz_tunnels = {UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN, {{4, 0x3}, {2, 0x4}}};

const struct ethtool_ops fuzz_ethtool = [] {
	struct ethtool_ops ops = {};
	ops.get_module_eeprom_by_page = fuzz_by_page;
	ops.get_module_info = fuzz_modinfo;
	ops.get_module_eeprom = fuzz_module_eeprom;
	ops.get_module_power_mode = fuzz_get_power;
	ops.set_module_power_mode = fuzz_set_power;
	ops.get_fecparam = fuzz_get_fec;
	ops.set_fecparam = fuzz_set_fec;
	ops.get_fec_stats = fuzz_fec_stats;
	ops.cap_link_lanes_supported = ETHTOOL_CAP_LINK_LANES;
	ops.get_link = fuzz_link;
	ops.get_strings = fuzz_strings;
	ops.get_sset_count = fuzz_sset_count;
	ops.begin = fuzz_begin;
	ops.get_link_ksettings = fuzz_get_ks;
	ops.set_link_ksettings = fuzz_set_ks;
	return ops;
}();
const struct net_device_ops fuzz_ops = {};

const struct ethtool_phy_ops fuzz_phy_ops = {
	.get_sset_count = [](struct phy_device *) { return 3; },
	.get_strings = [](struct phy_device *, u8 *data) {
		for (int i = 0; i < 3; i++)
			snprintf((char *)data + i * ETH_GSTRING_LEN, ETH_GSTRING_LEN, "phy-%d", i);
		return 0;
	},
};

void fuzz_setup(struct net_device *d)
{
	d->device_ops = &fuzz_ops;
	d->ethtool_handlers = &fuzz_ethtool;
	d->mtu = 1500;
	d->addr_len = 6;
}

/* A reply header nest names a device that exists, by index and name. */
void check_header(const std::string &nest)
{
	auto hdr = nl_attr_map(nest);
	u32 ifindex = nl_get_u32(hdr[ETHTOOL_A_HEADER_DEV_INDEX]);
	struct net_device *dev = __dev_get_by_index(&init_net, (int)ifindex);
	fuzz_check(dev && hdr[ETHTOOL_A_HEADER_DEV_NAME] == std::string(dev->name) + '\0', "header of index %u", ifindex);
}

/* A link-mode bit set: 102 bits, compact or as named bits below 102. */
void check_modes(const std::string &nest)
{
	auto a = nl_attr_map(nest);
	fuzz_check(nl_get_u32(a[ETHTOOL_A_BITSET_SIZE]) == ETH_LINK_MODE_COUNT, "a bit set of %u modes",
		   nl_get_u32(a[ETHTOOL_A_BITSET_SIZE]));
	for (auto &[t, p] : nl_attrs(a[ETHTOOL_A_BITSET_BITS])) {
		auto bit = nl_attr_map(p);
		u32 index = nl_get_u32(bit[ETHTOOL_A_BIT_INDEX]);
		fuzz_check(index < ETH_LINK_MODE_COUNT && bit[ETHTOOL_A_BIT_NAME] == std::string(link_mode_names[index]) + '\0',
			   "bit %u", index);
	}
}

/* The replies of the messages with their own records, and the highest attribute of each. */
int message_reply_highest(u8 cmd)
{
	switch (cmd) {
	case ETHNL_KMSG_LINKINFO_REPLY:
		return ETHTOOL_A_LINKINFO_MAX;
	case ETHNL_KMSG_LINKMODES_REPLY:
		return ETHTOOL_A_LINKMODES_MAX;
	case ETHNL_KMSG_LINKSTATE_REPLY:
		return ETHTOOL_A_LINKSTATE_MAX;
	case ETHNL_KMSG_DEBUG_REPLY:
		return ETHTOOL_A_DEBUG_MAX;
	case ETHNL_KMSG_WOL_REPLY:
		return ETHTOOL_A_WOL_MAX;
	case ETHNL_KMSG_FEATURES_REPLY:
	case ETHNL_KMSG_FEATURES_SET_REPLY:
		return ETHTOOL_A_FEATURES_MAX;
	case ETHNL_KMSG_PRIVFLAGS_REPLY:
		return ETHTOOL_A_PRIVFLAGS_MAX;
	case ETHNL_KMSG_TSINFO_REPLY:
		return ETHTOOL_A_TSINFO_MAX;
	case ETHNL_KMSG_RSS_REPLY:
		return ETHTOOL_A_RSS_MAX;
	case ETHNL_KMSG_TUNNEL_INFO_REPLY:
		return ETHTOOL_A_TUNNEL_INFO_MAX;
	case ETHNL_KMSG_FEC_REPLY:
		return ETHTOOL_A_FEC_MAX;
	case ETHNL_KMSG_MODULE_EEPROM_REPLY:
		return ETHTOOL_A_MODULE_EEPROM_MAX;
	case ETHNL_KMSG_MODULE_REPLY:
		return ETHTOOL_A_MODULE_MAX;
	case ETHNL_KMSG_PHC_VCLOCKS_REPLY: // answered on any device: no clocks is a count of 0
		return ETHTOOL_A_PHC_VCLOCKS_COUNT - 1;
	default:
		return 0;
	}
}

void check_message_reply(const std::string &m, u8 cmd)
{
	int highest = message_reply_highest(cmd);
	auto attrs = nl_attrs(genl_payload(m));
	fuzz_check(!attrs.empty() && attrs[0].first == 1, "a reply %u without its header", cmd);
	for (auto &[t, p] : attrs) {
		fuzz_check(t >= 1 && t <= highest, "reply %u with attribute %d", cmd, t);
		if (t == 1)
			check_header(p);
		else if (cmd == ETHNL_KMSG_LINKMODES_REPLY &&
			 (t == ETHTOOL_A_LINKMODES_OURS || t == ETHTOOL_A_LINKMODES_PEER))
			check_modes(p);
	}
}

void check_reply(const std::string &m)
{
	u8 cmd = (u8)m[16];
	fuzz_check(genl_payload(m).size() + 20 == m.size(), "a reply of %zu bytes", m.size());
	if (message_reply_highest(cmd)) {
		check_message_reply(m, cmd);
		return;
	}
	fuzz_check(cmd == ETHNL_KMSG_STRSET_REPLY, "a reply of command %u", cmd);
	auto top = nl_attr_map(genl_payload(m));
	if (top.count(ETHTOOL_A_STRSET_HEADER))
		check_header(top[ETHTOOL_A_STRSET_HEADER]);
	fuzz_check(top.count(ETHTOOL_A_STRSET_STRINGSETS), "a reply without its set list");
	for (auto &[t, p] : nl_attrs(top[ETHTOOL_A_STRSET_STRINGSETS])) {
		auto set = nl_attr_map(p);
		u32 id = nl_get_u32(set[ETHTOOL_A_STRINGSET_ID]);
		u32 count = nl_get_u32(set[ETHTOOL_A_STRINGSET_COUNT]);
		fuzz_check(t == ETHTOOL_A_STRINGSETS_STRINGSET && id < ETH_SS_COUNT && count, "set %u of %u", id, count);
		if (!set.count(ETHTOOL_A_STRINGSET_STRINGS))
			continue;
		u32 names = 0;
		for (auto &[st, sp] : nl_attrs(set[ETHTOOL_A_STRINGSET_STRINGS])) {
			auto str = nl_attr_map(sp);
			const std::string &name = str[ETHTOOL_A_STRING_VALUE];
			fuzz_check(nl_get_u32(str[ETHTOOL_A_STRING_INDEX]) == names, "set %u: name %u out of order", id, names);
			fuzz_check(!name.empty() && name.size() <= ETH_GSTRING_LEN && name.back() == '\0' &&
					   name.find('\0') == name.size() - 1,
				   "set %u: name %u of %zu bytes", id, names, name.size());
			names++;
		}
		fuzz_check(names == count, "set %u counts %u, names %u", id, count, names);
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	kgenl_boot();
	host_user_reset();
	if (ethnl_init())
		abort();
	const char *names[] = {"fz0", "fz1"};
	for (int i = 0; i < 2; i++) {
		devs[i] = alloc_netdev(0, names[i], NAME_USER, fuzz_setup);
		if (!devs[i] || register_netdev(devs[i]))
			abort();
	}
	mutex_init(&fuzz_phy.lock);
	fuzz_phy_drv.get_sqi = [](struct phy_device *) { return 3; };
	fuzz_phy_drv.get_sqi_max = [](struct phy_device *) { return 7; };
	fuzz_phy.drv = &fuzz_phy_drv;
	fuzz_phy.link = 1;
	fuzz_phy.link_down_events = 2;
	devs[1]->phydev = &fuzz_phy;
	devs[1]->udp_tunnel_info = &fuzz_tunnels;
	rtnl_lock();
	ethtool_set_ethtool_phy_ops(&fuzz_phy_ops);
	rtnl_unlock();
	user = nl_open(NETLINK_GENERIC);
	if (!user || nl_bind(user, 0, 0))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 opts = in.u8();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (!len)
		return 0;
	std::string bytes((const char *)rest, len);
	genl_fuzz_retype(bytes, (u16)ethtool_genl_family.id);
	KlogCapture log;
	{
		fuzz::NoLeaks no_leaks;
		genl_fuzz_send(user, bytes, opts);
		genl_fuzz_read(user, (u16)ethtool_genl_family.id, 64, [](int err) { return err <= 0 && err > -4096; },
			       check_reply);
	}
	// The framework tells of any reply that took more than its estimate.
	fuzz_check(!log.contains("calculated"), "a size estimate fell short: %s", log.joined().c_str());
	return 0;
}
