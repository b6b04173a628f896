// Protocol-16 request buffers from a user socket against the "netdev"
// family: every message's type is set to the family's id, so gets and
// dumps with any flags, command, header and attributes reach its policy
// and handlers. Two devices exist beside loopback, one of them with the
// zero-copy bit. The first input byte sets the sender's acknowledgement
// options; the rest is sent as one buffer.
//
// Invariants: every buffer the sender reads is a whole chain of messages;
// every acknowledgement carries an error number in range; every device
// message starts with the index of a device that exists, carries the
// capability bits, and the segment limit exactly when the zero-copy bit
// is set; nothing is leaked.
#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "genl_env.h"
#include <net/xdp.h>
#include <uapi/netdev.h>

namespace {

struct socket *user;
struct net_device *devs[2];

const struct net_device_ops fuzz_ops = {};

void fuzz_setup(struct net_device *d)
{
	d->device_ops = &fuzz_ops;
	d->mtu = 1500;
	d->addr_len = 6;
}

// The capability bits of a device of this index, or -1 when none has it.
long long bits_of(u32 ifindex)
{
	struct net_device *dev = __dev_get_by_index(&init_net, (int)ifindex);

	return dev ? (long long)dev->xdp_feature_bits : -1;
}

void check_device_message(const std::string &m)
{
	std::vector<int> types;
	u32 ifindex = 0;
	u64 bits = 0;

	for (auto &[t, p] : nl_attrs(genl_payload(m))) {
		types.push_back(t);
		if (t == NETDEV_GENL_A_IFINDEX)
			ifindex = nl_get_u32(p);
		if (t == NETDEV_GENL_A_XDP_FEATURES)
			bits = nl_get_u64(p);
	}
	fuzz_check(!types.empty() && types[0] == NETDEV_GENL_A_IFINDEX, "a device message without its index first");
	long long want = bits_of(ifindex);
	fuzz_check(want >= 0, "a message for index %u, which no device has", ifindex);
	fuzz_check((long long)bits == want, "index %u: bits %llx, the device has %llx", ifindex, (unsigned long long)bits,
		   want);
	bool zc = std::find(types.begin(), types.end(), (int)NETDEV_GENL_A_XDP_ZC_MAX_SEGS) != types.end();
	fuzz_check(zc == !!(want & XDP_FEAT_ZEROCOPY), "index %u: segment limit %d with bits %llx", ifindex, zc, want);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	kgenl_boot();
	host_user_reset();
	if (netdev_genl_start())
		abort();
	const char *names[] = {"fz0", "fz1"};
	for (int i = 0; i < 2; i++) {
		devs[i] = alloc_netdev(0, names[i], NAME_USER, fuzz_setup);
		if (!devs[i] || register_netdev(devs[i]))
			abort();
	}
	rtnl_lock();
	xdp_set_features_flag(devs[1], XDP_FEAT_ZEROCOPY | XDP_FEAT_REDIRECT_TARGET);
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
	genl_fuzz_retype(bytes, (u16)netdev_nl_family.id);
	fuzz::NoLeaks no_leaks;
	genl_fuzz_send(user, bytes, opts);
	genl_fuzz_read(user, (u16)netdev_nl_family.id, 64, [](int err) { return err <= 0 && err > -4096; },
		       check_device_message);
	return 0;
}
