// The set requests of the ethtool family whose attributes are bit sets
// and a password: features (command 12), wake-on-LAN (10) and private
// flags (14), from a user socket with the administration right. The first
// input byte picks the command and its header flags (compact replies,
// omitted reply) and the acknowledgement options; the rest is the
// request's attributes after a header the target puts first, naming the
// one device, so that every input reaches the message's own parsing.
// The device offers a few changeable features, the secure magic-packet
// mode, and 36 private flags (shown as 32).
//
// Invariants: each acknowledgement's error is in range; the only reply is
// the features set's, holding its header, then its wanted and active
// differences as 64-bit bit sets; the device's never-changeable features
// never change and its wanted set changes only within the changeable
// ones; the wake-on-LAN mark follows the modes the driver keeps, and no
// mode outside the supported ones is ever enabled; nothing is leaked and
// no reply outgrew its estimate.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "genl_env.h"
#include "support/klog.h"
#include <zelvo/ethtool.h>
#include <zelvo/sprintf.h>
#include "../../net/ethtool/netlink.h"

namespace {

struct socket *user;
struct net_device *dev;

const netdev_features_t fuzz_hw = NETDEV_FEAT(RX_GRO) | NETDEV_FEAT(TX_SG) | NETDEV_FEAT(RX_CSUM) |
				  NETDEV_FEAT(TX_CSUM_GENERIC) | NETDEV_FEAT(TX_TSO) | NETDEV_FEAT(RX_HASHING);
const netdev_features_t fuzz_fixed = NETDEV_FEAT(TX_LOCKLESS) | NETDEV_FEAT(NETNS_LOCAL);

struct ethtool_wolinfo fuzz_wol = { 0, WAKE_MAGIC | WAKE_MAGICSECURE | WAKE_UCAST, WAKE_MAGIC, { 1, 2, 3, 4, 5, 6 } };
u32 fuzz_priv_flags = 0x3;

void fuzz_get_wol(struct net_device *, struct ethtool_wolinfo *wol)
{
	u32 cmd = wol->cmd;
	*wol = fuzz_wol;
	wol->cmd = cmd;
}
int fuzz_set_wol(struct net_device *, struct ethtool_wolinfo *wol)
{
	// The driver turns away one password, so that its refusal is reached too.
	if (wol->sopass[0] == 0xff)
		return -EINVAL;
	fuzz_wol.wolopts = wol->wolopts;
	memcpy(fuzz_wol.sopass, wol->sopass, SOPASS_MAX);
	return 0;
}
int fuzz_sset_count(struct net_device *, int sset) { return sset == ETH_SS_PRIV_FLAGS ? 36 : -EOPNOTSUPP; }
void fuzz_strings(struct net_device *, u32 sset, u8 *data)
{
	for (int i = 0; sset == ETH_SS_PRIV_FLAGS && i < 36; i++)
		snprintf((char *)data + i * ETH_GSTRING_LEN, ETH_GSTRING_LEN, "flag-%d", i);
}
u32 fuzz_get_priv(struct net_device *) { return fuzz_priv_flags; }
int fuzz_set_priv(struct net_device *, u32 flags)
{
	fuzz_priv_flags = flags;
	return 0;
}

const struct ethtool_ops fuzz_ethtool = [] {
	struct ethtool_ops ops = {};
	ops.get_wol = fuzz_get_wol;
	ops.set_wol = fuzz_set_wol;
	ops.get_strings = fuzz_strings;
	ops.get_sset_count = fuzz_sset_count;
	ops.get_priv_flags = fuzz_get_priv;
	ops.set_priv_flags = fuzz_set_priv;
	return ops;
}();
const struct net_device_ops fuzz_ops = {};

void fuzz_setup(struct net_device *d)
{
	d->device_ops = &fuzz_ops;
	d->ethtool_handlers = &fuzz_ethtool;
	d->mtu = 1500;
	d->addr_len = 6;
}

/* A features-set reply: its header, then only the two difference sets of 64 features. */
void check_reply(const std::string &m)
{
	fuzz_check((u8)m[16] == ETHNL_KMSG_FEATURES_SET_REPLY, "a reply of command %u", (u8)m[16]);
	auto attrs = nl_attrs(genl_payload(m));
	fuzz_check(attrs.size() == 3 && attrs[0].first == ETHTOOL_A_FEATURES_HEADER &&
			   attrs[1].first == ETHTOOL_A_FEATURES_WANTED && attrs[2].first == ETHTOOL_A_FEATURES_ACTIVE,
		   "a features reply of %zu attributes", attrs.size());
	for (size_t i = 1; i < attrs.size(); i++) {
		u32 nbits = nl_get_u32(nl_attr_map(attrs[i].second)[ETHTOOL_A_BITSET_SIZE]);
		fuzz_check(nbits == NETDEV_FEAT_COUNT, "a feature set of %u bits", nbits);
	}
}

const u8 fuzz_cmds[] = { ETHNL_REQ_FEATURES_SET, ETHNL_REQ_WOL_SET, ETHNL_REQ_PRIVFLAGS_SET };

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	kgenl_boot();
	host_user_reset();
	if (ethnl_init())
		abort();
	dev = alloc_netdev(0, "fz0", NAME_USER, fuzz_setup);
	if (!dev || register_netdev(dev))
		abort();
	user = nl_open(NETLINK_GENERIC);
	if (!user || nl_bind(user, 0, 0))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 choice = in.u8();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	u8 cmd = fuzz_cmds[(choice & 0x3) % 3];
	u32 flags = (choice >> 2) & (ETHTOOL_FLAG_COMPACT_BITSETS | ETHTOOL_FLAG_OMIT_REPLY);

	rtnl_lock();
	dev->changeable_features = fuzz_hw;
	dev->requested_features = NETDEV_FEAT(RX_GRO) | NETDEV_FEAT(TX_SG);
	dev->features = dev->requested_features | fuzz_fixed;
	rtnl_unlock();
	netdev_features_t fixed_before = dev->features & NETDEV_FEAT_NEVER_CHANGE;
	netdev_features_t wanted_before = dev->requested_features;
	fuzz_wol.wolopts = WAKE_MAGIC;
	dev->wol_enabled = 1;

	std::string header = nl_attr(1 | NLA_F_NESTED, nl_attr(ETHTOOL_A_HEADER_DEV_INDEX, nl_u32((u32)dev->ifindex)) +
							       nl_attr(ETHTOOL_A_HEADER_FLAGS, nl_u32(flags)));
	std::string payload = genl_hdr(cmd) + header + std::string((const char *)rest, len);
	std::string bytes = nl_msg((u16)ethtool_genl_family.id, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 1, payload);
	KlogCapture log;
	{
		fuzz::NoLeaks no_leaks;
		genl_fuzz_send(user, bytes, choice >> 4);
		genl_fuzz_read(user, (u16)ethtool_genl_family.id, 8, [](int err) { return err <= 0 && err > -4096; },
			       check_reply);
	}
	fuzz_check((dev->features & NETDEV_FEAT_NEVER_CHANGE) == fixed_before, "a never-changeable feature changed");
	fuzz_check(!((dev->requested_features ^ wanted_before) & ~fuzz_hw), "wanted %llx outside the changeable set",
		   (unsigned long long)dev->requested_features);
	fuzz_check(!(fuzz_wol.wolopts & ~fuzz_wol.supported), "modes %x enabled", fuzz_wol.wolopts);
	fuzz_check(dev->wol_enabled == (fuzz_wol.wolopts != 0), "the wake-on-LAN mark against modes %x",
		   fuzz_wol.wolopts);
	fuzz_check(!log.contains("calculated"), "a size estimate fell short: %s", log.joined().c_str());
	return 0;
}
