// IPv6 address, link-attribute and netconf requests from a user socket:
// new, delete and get address (as a request and as a dump), the group and
// anycast dumps, netconf get (request and dump) and link changes carrying
// the IPv6 family attribute, as they come. Message types are folded onto
// those; the first input byte sets the sender's strict-checking and
// extended-acknowledgement options.
//
// Invariants: every buffer the sender reads is a whole chain of messages;
// every acknowledgement carries an error from the set these handlers give;
// every address of the test device has a prefix length of at most 128, a
// preferred lifetime no longer than its valid one, only flags an address
// can have, and is in the namespace's hash; a request refused with an error
// leaves the device's addresses as they were; the device keeps only its
// link-local address for the next input (an MTU below 1280 takes the IPv6
// record away until the MTU is back).
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kaddrconf.h"
#include <net/if_inet6.h>
#include <zelvo/rtnetlink.h>
#include <uapi/netlink_numbers.h>
#include <uapi/rtnetlink.h>

namespace {

struct socket *user;
struct net_device *dev;

bool known_error(int e)
{
	switch (e) {
	case 0:
	case -EINVAL:
	case -EEXIST:
	case -ENODEV:
	case -ENXIO:
	case -EACCES:
	case -EADDRNOTAVAIL:
	case -ESRCH: /* a link request naming a process that does not exist */
	case -EBADF: /* a link request naming a namespace by a file that is not open */
	case -EAFNOSUPPORT:
	case -EOPNOTSUPP:
	case -EMSGSIZE:
	case -ENOBUFS:
	case -ENOMEM:
	case -EPERM:
	case -ERANGE:
	case -ENOENT:
	case -EBUSY:
		return true;
	default:
		return false;
	}
}

std::vector<std::string> snapshot()
{
	std::vector<std::string> out;
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct inet6_ifaddr *ifp;
	if (!idev)
		return out;
	list_for_each_entry(ifp, &idev->addr_list, if_list)
		out.push_back(std::string((const char *)&ifp->addr, 16) + (char)ifp->prefix_len +
			      std::to_string(ifp->valid_lft) + "/" + std::to_string(ifp->prefered_lft) + "/" +
			      std::to_string(ifp->flags));
	return out;
}

void check_addresses()
{
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct inet6_ifaddr *ifp;
	// A link change to an MTU below IPv6's minimum takes the device's IPv6 record away, as it must.
	if (!idev) {
		fuzz_check(dev->mtu < 1280, "the device lost its IPv6 record at MTU %u", dev->mtu);
		return;
	}
	const u32 known = 0xfff;
	list_for_each_entry(ifp, &idev->addr_list, if_list) {
		fuzz_check(ifp->prefix_len <= 128, "prefix length %u", ifp->prefix_len);
		fuzz_check(ifp->prefered_lft <= ifp->valid_lft, "preferred %u above valid %u", ifp->prefered_lft,
			   ifp->valid_lft);
		fuzz_check(!(ifp->flags & ~known), "flags %x", ifp->flags);
		// The lookup holds what it finds: one lookup, one put.
		struct inet6_ifaddr *found = ipv6_get_ifaddr(&init_net, &ifp->addr, dev, 1);
		fuzz_check(found != nullptr, "not in the hash");
		in6_ifa_put(found);
	}
}

void make_dev()
{
	dev = alloc_netdev_mqs(0, "fzn0", NAME_USER, krtnl_dev_setup, 1, 1);
	if (!dev)
		abort();
	const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
	dev_addr_mod(dev, 0, mac, 6);
	dev->flags |= IFFLAG_BROADCAST | IFFLAG_MULTICAST;
	if (register_netdev(dev))
		abort();
	rtnl_lock();
	int err = dev_open(dev, nullptr);
	rtnl_unlock();
	if (err)
		abort();
	flush_workqueue(addrconf_wq);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	kaddrconf_boot();
	host_user_reset();
	user = nl_open(0);
	if (!user || nl_bind(user, 0, 0))
		abort();
	make_dev();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// New, delete, get, get as a dump, group dump, anycast dump, netconf get and dump, link change.
	static const u16 types[] = {20, 21, 22, 22, 58, 62, 82, 82, 19};
	static const bool dumps[] = {false, false, false, true, true, true, false, true, false};
	fuzz::Input in(data, size);
	u8 opts = in.u8();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (!len || len > 60000)
		return 0;
	std::string bytes((const char *)rest, len);
	bool single = true;
	int count = 0;
	for (size_t off = 0; off + 16 <= bytes.size();) {
		struct nlmsghdr h;
		memcpy(&h, bytes.data() + off, sizeof(h));
		u16 pick = h.nlmsg_type % 9;
		h.nlmsg_type = types[pick];
		if (dumps[pick])
			h.nlmsg_flags |= NLM_F_DUMP_REQ;
		else
			h.nlmsg_flags &= (u16)~NLM_F_DUMP_REQ;
		h.nlmsg_flags |= NLM_F_IS_REQUEST | NLM_F_WANT_ACK;
		// Requests name the test device when they name any.
		if (pick != 8 && h.nlmsg_len >= 24 && off + 24 <= bytes.size() && (u8)bytes[off + 20] & 1) {
			u32 ifindex = (u32)dev->ifindex;
			memcpy(&bytes[off + 20], &ifindex, 4);
		}
		if (pick == 8 && h.nlmsg_len >= 32 && off + 32 <= bytes.size()) {
			s32 ifindex = (bytes[off + 16] & 1) ? dev->ifindex : 1;
			memcpy(&bytes[off + 20], &ifindex, 4);
			// Device flags are not this target's business.
			memset(&bytes[off + 24], 0, 8);
		}
		memcpy(&bytes[off], &h, sizeof(h));
		if (h.nlmsg_len < 16 || h.nlmsg_len > bytes.size() - off)
			break;
		off += NLMSG_ALIGN(h.nlmsg_len);
		count++;
	}
	single = count == 1;
	user->sk->sk_rcvbuf = 1 << 20;
	user->sk->sk_sndbuf = 1 << 20;
	nl_setopt(user, NLSO_STRICT_GET, opts & 1);
	nl_setopt(user, NLSO_EXT_ACK, opts & 2);
	std::vector<std::string> before = snapshot();
	nl_send(user, bytes, true, 0, 0);
	flush_workqueue(addrconf_wq);
	bool refused = false;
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
				refused |= err != 0;
			}
		}
		fuzz_check(NLMSG_ALIGN(off) >= r.data.size(), "a broken chain: %zu of %zu bytes", off, r.data.size());
	}
	check_addresses();
	// One refused address request changes nothing (link changes may apply earlier attributes).
	u16 first_type = 0;
	if (bytes.size() >= 6)
		memcpy(&first_type, bytes.data() + 4, 2);
	if (single && refused && (first_type == 20 || first_type == 21))
		fuzz_check(snapshot() == before, "a refused request changed the addresses");

	// The device and lo as they were for the next input: only the link-local address stays.
	rtnl_lock();
	for (struct net_device *d : {dev, init_net.loopback}) {
		struct inet6_dev *idev = d ? __in6_dev_get(d) : nullptr;
		if (!idev)
			continue;
		idev->token = in6addr_any;
		idev->cnf.addr_gen_mode = 0;
	}
	for (;;) {
		struct inet6_dev *idev = __in6_dev_get(dev);
		struct inet6_ifaddr *ifp, *victim = nullptr;
		if (!idev)
			break;
		list_for_each_entry(ifp, &idev->addr_list, if_list)
			if (!(ipv6_addr_type(&ifp->addr) & IPV6_ADDR_LINKLOCAL) || ifp->prefix_len != 64)
				victim = ifp;
		if (!victim)
			break;
		struct in6_addr a = victim->addr;
		fuzz_check(inet6_addr_del(&init_net, dev->ifindex, &a, victim->prefix_len, nullptr) == 0, "cleanup");
	}
	// A link change may have taken the device down or changed its MTU: undo that too.
	if (dev->mtu != 1500)
		fuzz_check(dev_set_mtu(dev, 1500) == 0, "MTU back");
	if (!(dev->flags & IFFLAG_UP))
		fuzz_check(dev_open(dev, nullptr) == 0, "up again");
	rtnl_unlock();
	flush_workqueue(addrconf_wq);
	rcu_test_end_grace_period();
	fuzz_check(__in6_dev_get(dev) != nullptr, "the device has an IPv6 record again");
	return 0;
}
