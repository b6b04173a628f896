// Link change, create-or-change and statistics requests from a user socket
// against fixture devices of the test-only kind "zt": zt0 (a port of the
// master ztm0) and ztm0. The first byte picks the request type and the
// sender's strict checking; the rest is the request's payload (header and
// attributes), whose device index, unless a fixture's, becomes 0.
// Namespace moves, protocol-down switches (carrier changes the link watch
// settles later), creation and deletion are taken out, so that every
// input meets the same two devices; what an input changes
// that holds memory or state (alternative names, the alias, offload
// statistics, names, flags, protocol-down state) is put back after it.
//
// Invariants: no crash; every acknowledgement carries an error from the
// set these requests give; the fixture stays registered in the boot
// namespace; nothing is leaked (the devices are up between inputs, so
// that their queueing disciplines are there before the first).
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/krtnl.h"
#include "support/zt_link.h"
#include <zelvo/netdevice.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <net/net_namespace.h>

namespace {

struct socket *user;
struct net_device *port, *master;
unsigned int port_flags, master_flags;

const u16 types[] = {RTM_SETLINK, RTM_LINK_NEW, RTM_STATS_GET, RTM_STATS_SET, RTM_LINKPROP_NEW, RTM_LINKPROP_DEL};

bool known_error(int e)
{
	switch (e) {
	case 0:
	case -EINVAL:
	case -ERANGE:
	case -EOPNOTSUPP:
	case -EAFNOSUPPORT:
	case -EPERM:
	case -ENODEV:
	case -ENOENT:
	case -EEXIST:
	case -EBUSY:
	case -EBADF:
	case -EMSGSIZE:
	case -ENOBUFS:
	case -ENOMEM:
	case -ENFILE:
	case -EOVERFLOW:
		return true;
	default:
		return false;
	}
}

// Drops the top-level attributes that would move a device to another
// namespace or switch its carrier (settled later by the link watch, across inputs).
std::string without_moves(const std::string &attrs)
{
	std::string out;
	for (size_t off = 0; off + 4 <= attrs.size();) {
		struct nlattr h;
		memcpy(&h, attrs.data() + off, 4);
		if (h.nla_len < 4 || off + h.nla_len > attrs.size())
			break;
		int t = h.nla_type & NLA_TYPE_MASK;
		if (t != LA_NETNS_PID && t != LA_NETNS_FD && t != LA_TARGET_NETNSID && t != LA_PROTO_DOWN)
			out += attrs.substr(off, NLA_ALIGN(h.nla_len));
		off += NLA_ALIGN(h.nla_len);
	}
	return out;
}

void restore(struct net_device *dev, const char *name, const unsigned int *flags)
{
	while (dev->name_entry && !list_empty(&dev->name_entry->alt_link)) {
		struct dev_name_entry *alt = list_first_entry(&dev->name_entry->alt_link, struct dev_name_entry, alt_link);
		netdev_name_node_alt_destroy(dev, alt->name);
	}
	if (strcmp(dev->name, name))
		fuzz_check(dev_change_name(dev, name) == 0, "cannot rename back to %s", name);
	dev_set_alias(dev, "", 0);
	dev_change_tx_queue_len(dev, 1000);
	dev_proto_down_reason_set(dev, 0, 0);
	if (dev_get_flags(dev) != *flags)
		dev_change_flags(dev, *flags, nullptr);
	if (netdev_offload_xstats_enabled(dev, OFFLOAD_XSTATS_L3))
		netdev_offload_xstats_disable(dev, OFFLOAD_XSTATS_L3);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	krtnl_boot();
	host_user_reset();
	if (zt_link_register())
		abort();
	user = nl_open(0);
	if (!user || nl_bind(user, 0, 0))
		abort();
	// Restoring a large queue length frees its rings through the vmalloc
	// drain, a work item that can find the one worker blocked on RTNL.
	ktest_idle_workers(4);
	// Make the two devices through the requests themselves.
	std::string m = nl_msg(RTM_LINK_NEW, NLM_F_IS_REQUEST | NLM_F_CREATE, 1,
			       std::string(16, '\0') + nl_attr(LA_IFNAME, std::string("ztm0", 5)) +
				       nl_attr(LA_LINKINFO | NLA_F_NESTED, nl_attr(LI_KIND, std::string("zt", 3))));
	nl_send(user, m, true);
	m = nl_msg(RTM_LINK_NEW, NLM_F_IS_REQUEST | NLM_F_CREATE, 2,
		   std::string(16, '\0') + nl_attr(LA_IFNAME, std::string("zt0", 4)) +
			   nl_attr(LA_LINKINFO | NLA_F_NESTED, nl_attr(LI_KIND, std::string("zt", 3))));
	nl_send(user, m, true);
	while (nl_recv(user).ret > 0)
		;
	rtnl_lock();
	master = __dev_get_by_name(&init_net, "ztm0");
	port = __dev_get_by_name(&init_net, "zt0");
	if (!master || !port)
		abort();
	zt_priv_of(master)->master = true;
	// Up from the start: an input that opens them then allocates nothing new.
	if (dev_change_flags(master, master->flags | IFFLAG_UP, nullptr) ||
	    dev_change_flags(port, port->flags | IFFLAG_UP, nullptr))
		abort();
	zt_priv_of(port)->xstats = 40;
	if (rtnl_set_master(port, master->ifindex, nullptr))
		abort();
	port_flags = dev_get_flags(port);
	master_flags = dev_get_flags(master);
	// Group changes reach every device of a group: lo's is one no input names by chance.
	dev_set_group(__dev_get_by_name(&init_net, "lo"), 0x5a17c0de);
	rtnl_unlock();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 opts = in.u8();
	u16 type = types[(opts >> 1) % (sizeof(types) / sizeof(types[0]))];
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 60000)
		return 0;
	std::string payload((const char *)rest, len);
	size_t hdr = type == RTM_STATS_GET || type == RTM_STATS_SET ? 12 : 16;
	if (payload.size() > hdr && type != RTM_STATS_GET && type != RTM_STATS_SET)
		payload = payload.substr(0, hdr) + without_moves(payload.substr(hdr));
	// Only the fixture is named by index; any other index becomes a lookup by name.
	const size_t index_at = 4; // in both headers
	if (payload.size() >= index_at + 4) {
		s32 index;
		memcpy(&index, payload.data() + index_at, 4);
		if (index != port->ifindex && index != master->ifindex && index > 0) {
			index = 0;
			memcpy(&payload[index_at], &index, 4);
		}
	}
	u16 flags = NLM_F_IS_REQUEST | NLM_F_WANT_ACK;
	// Creation is left out; a statistics request may be a dump.
	if (type == RTM_LINK_NEW)
		flags |= (u16)(opts & 0x80 ? NLM_F_EXCL : 0) | (opts & 0x40 ? NLM_F_REPLACE : 0);
	if (type == RTM_STATS_GET && (opts & 0x80))
		flags |= NLM_F_DUMP_REQ;

	// What the previous input freed after a grace period is gone before counting.
	rcu_barrier();
	{
		fuzz::NoLeaks no_leaks;
		user->sk->sk_rcvbuf = 1 << 20;
		nl_setopt(user, NLSO_STRICT_GET, opts & 1);
		nl_setopt(user, NLSO_EXT_ACK, 1);
		int sent = nl_send(user, nl_msg(type, flags, 9, payload), true);
		fuzz_check(sent > 0, "send %d", sent);
		for (int rounds = 0; rounds < 10000; rounds++) {
			nl_received r = nl_recv(user, 1 << 17);
			if (r.ret <= 0)
				break;
			for (auto &m : nl_split(r.data)) {
				if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR) {
					int err = nl_s32(m, 16);
					fuzz_check(known_error(err), "error %d", err);
				}
			}
		}
		rtnl_lock();
		fuzz_check(dev_net(port) == &init_net && port->reg_state == REG_REGISTERED, "zt0 went away");
		fuzz_check(dev_net(master) == &init_net && master->reg_state == REG_REGISTERED, "ztm0 went away");
		restore(port, "zt0", &port_flags);
		restore(master, "ztm0", &master_flags);
		if (netdev_master_upper_dev_get(port) != master) {
			rtnl_set_master(port, 0, nullptr);
			rtnl_set_master(port, master->ifindex, nullptr);
		}
		rtnl_unlock();
		rcu_barrier();
	}
	return 0;
}
