// Protocol-16 request buffers from a user socket against the "ethtool"
// family: every message's type is set to the family's id, so gets, dumps
// and sets of any command, with any header, flags and attributes, reach
// its policies, the request header's parsing and the string-set message.
// Two devices exist beside loopback; one's driver has self-test and
// statistics names, and a PHY whose library names its statistics. The
// first input byte sets the sender's acknowledgement options; the rest is
// sent as one buffer.
//
// Invariants: every buffer the sender reads is a whole chain of messages;
// every acknowledgement carries an error number in range; every reply is
// a string-set reply whose header names a device that exists and whose
// sets are known ids with as many names as they count, each
// NUL-terminated within 32 bytes; no reply outgrew its size estimate
// (the framework would warn); nothing is leaked.
#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "genl_env.h"
#include "support/klog.h"
#include <zelvo/ethtool.h>
#include <zelvo/sprintf.h>
#include "../../net/ethtool/netlink.h"

namespace {

struct socket *user;
struct net_device *devs[2];
char phy_stand_in[64];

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

const struct ethtool_ops fuzz_ethtool = [] {
	struct ethtool_ops ops = {};
	ops.get_strings = fuzz_strings;
	ops.get_sset_count = fuzz_sset_count;
	ops.begin = fuzz_begin;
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

void check_reply(const std::string &m)
{
	fuzz_check(genl_payload(m).size() + 20 == m.size() && (u8)m[16] == ETHNL_KMSG_STRSET_REPLY,
		   "a reply of command %u", (u8)m[16]);
	auto top = nl_attr_map(genl_payload(m));
	if (top.count(ETHTOOL_A_STRSET_HEADER)) {
		auto hdr = nl_attr_map(top[ETHTOOL_A_STRSET_HEADER]);
		u32 ifindex = nl_get_u32(hdr[ETHTOOL_A_HEADER_DEV_INDEX]);
		struct net_device *dev = __dev_get_by_index(&init_net, (int)ifindex);
		fuzz_check(dev && hdr[ETHTOOL_A_HEADER_DEV_NAME] == std::string(dev->name) + '\0', "header of index %u",
			   ifindex);
	}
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
	devs[1]->phydev = (struct phy_device *)phy_stand_in;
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
