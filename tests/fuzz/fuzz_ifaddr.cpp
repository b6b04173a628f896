// IPv4 address and netconf requests from a user socket: every message of
// the input becomes RTM_NEWADDR, RTM_DELADDR, RTM_GETADDR or
// RTM_GETNETCONF (by the two low bits of its type) and reaches the real
// handlers over a device "fz0" that already holds 10.0.0.1/24 and
// 10.0.0.2/24. The first input byte sets the sender's strict checking,
// extended acknowledgements and promotion of secondaries.
//
// Invariants: every buffer read is a whole chain of messages; every
// acknowledgement carries an error these handlers give; every dump ends;
// the device's list keeps its order (primaries by descending scope, then
// secondaries) and every address in it is found in the namespace hash;
// after the addresses of every device are removed again nothing is
// leaked.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kboot.h"
#include "support/krtnl.h"
#include <net/in_device.h>
#include <net/arp.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/net_sysctl.h>
#include <zelvo/rtnetlink.h>
#include <uapi/sockios.h>

namespace {

struct socket *user;
struct net_device *dev;
const u16 types[] = {RTM_NEWADDR, RTM_DELADDR, RTM_GETADDR, RTM_GETNETCONF};

bool known_error(int e)
{
	switch (e) {
	case 0:
	case -EINVAL:
	case -ERANGE:
	case -EEXIST:
	case -ENODEV:
	case -EADDRNOTAVAIL:
	case -EOPNOTSUPP:
	case -ENOBUFS:
	case -EMSGSIZE:
	case -EACCES:
	case -ENOMEM:
	// A dump asked for while the socket's previous one still runs.
	case -EBUSY:
		return true;
	default:
		return false;
	}
}

void add_base(u8 last)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	struct in_ifaddr *ifa = inet_alloc_ifa(in_dev);
	if (!ifa)
		abort();
	ifa->ifa_local = ifa->ifa_address = htonl(0x0a000000u | last);
	ifa->ifa_prefixlen = 24;
	ifa->ifa_mask = inet_make_mask(24);
	memcpy(ifa->ifa_label, "fz0", 4);
	set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	if (__inet_insert_ifa(ifa, nullptr, 0, nullptr))
		abort();
}

void check_list(struct net_device *dev)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	struct in_ifaddr *ifa;
	bool in_secondaries = false;
	int last_scope = 256;

	in_dev_for_each_ifa_rtnl(ifa, in_dev) {
		if (ifa->ifa_flags & IFADDR_SECONDARY) {
			in_secondaries = true;
		} else {
			fuzz_check(!in_secondaries, "a primary after a secondary");
			fuzz_check(ifa->ifa_scope <= last_scope, "scope %d after %d", ifa->ifa_scope, last_scope);
			last_scope = ifa->ifa_scope;
		}
		rcu_read_lock();
		bool hashed = inet_lookup_ifaddr_rcu(&init_net, ifa->ifa_local) != nullptr;
		rcu_read_unlock();
		fuzz_check(hashed, "an address missing from the hash");
	}
}

void clear_addresses(struct net_device *dev)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	while (in_dev && in_dev->ifa_list)
		__inet_del_ifa(in_dev, &in_dev->ifa_list, 1, nullptr, 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	krtnl_boot();
	host_user_reset();
	if (net_sysctl_init())
		abort();
	// The address code with the FIB, as the image starts them: addresses bring their routes.
	arp_init();
	if (ip_route_setup())
		abort();
	dev = krtnl_dev_create("fz0");
	if (!dev || !dev->ipv4_data)
		abort();
	user = nl_open(0);
	if (!user || nl_bind(user, 0, 0))
		abort();
	// What the first request and flush set up once is not a leak of any input.
	{
		struct ifreq ifr = {};
		memcpy(ifr.ifr_name, "lo", 3);
		devinet_ioctl(&init_net, SIOCGIFADDR, &ifr);
	}
	// What the first addresses' routes make once (tables, the attribute hash) stays.
	rtnl_lock();
	add_base(1);
	add_base(2);
	clear_addresses(dev);
	rtnl_unlock();
	flush_workqueue(system_power_efficient_wq);
	rcu_test_end_grace_period();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 opts = in.u8();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (!len || len > 60000)
		return 0;
	std::string bytes((const char *)rest, len);
	for (size_t off = 0; off + 16 <= bytes.size();) {
		struct nlmsghdr h;
		memcpy(&h, bytes.data() + off, sizeof(h));
		h.nlmsg_type = types[h.nlmsg_type & 3];
		memcpy(&bytes[off], &h, sizeof(h));
		if (h.nlmsg_len < 16 || h.nlmsg_len > bytes.size() - off)
			break;
		off += NLMSG_ALIGN(h.nlmsg_len);
	}

	fuzz::NoLeaks no_leaks;
	rtnl_lock();
	add_base(1);
	add_base(2);
	rtnl_unlock();
	init_net.ipv4.devconf_all->data[IN4CONF_PROMOTE_SECONDARIES - 1] = (opts & 4) ? 1 : 0;
	user->sk->sk_rcvbuf = 1 << 20;
	user->sk->sk_sndbuf = 1 << 20;
	nl_setopt(user, NLSO_STRICT_GET, opts & 1);
	nl_setopt(user, NLSO_EXT_ACK, opts & 2);
	int sent = nl_send(user, bytes, true, 0, 0);
	fuzz_check(sent == (int)len || sent < 0, "sent %d of %zu", sent, len);
	for (int rounds = 0; rounds < 100000; rounds++) {
		nl_received r = nl_recv(user, 1 << 17);
		if (r.ret < 0)
			break;
		size_t off = 0;
		for (auto &m : nl_split(r.data)) {
			off += NLMSG_ALIGN(m.size());
			if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR) {
				int err = nl_s32(m, 16);
				fuzz_check(known_error(err), "error %d", err);
			}
		}
		fuzz_check(NLMSG_ALIGN(off) >= r.data.size(), "a broken chain: %zu of %zu bytes", off, r.data.size());
	}
	// Requests may name any device of the namespace (lo too): check and empty them all.
	rtnl_lock();
	struct net_device *d;
	list_for_each_entry(d, &init_net.dev_list, ns_link) {
		if (__in_dev_get_rtnl(d))
			check_list(d);
		clear_addresses(d);
	}
	rtnl_unlock();
	flush_workqueue(system_power_efficient_wq);
	rcu_test_end_grace_period();
	return 0;
}
