// Multicast routing's outside inputs against a fixed daemon on lo: table
// 253 with interface 0 on lo and interface 1 as the register interface
// (both static, added by a capable socket that is not the daemon's), the
// daemon's raw IGMP socket as control socket, and table 5. The first byte
// picks what the rest is:
//   0: a control option (a number 200..212 and its value record) set on
//      the daemon's socket;
//   1: a route add or delete of family 128 (the rest is the body after the
//      netlink header);
//   2: a route get of family 128, lenient or strict;
//   3: a PIM version 2 message (from its PIM header on) received on lo.
//
// Invariants: no crash; every option and request ends with an error the
// code gives; an accepted interface is in use and an accepted entry can be
// found; a request is answered by one acknowledgement, or a route get by
// one well-formed route message; a PIM message is received on the
// register device exactly when it is a register of a multicast packet that
// fits; after the state is put back nothing is leaked.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "inet_env.h"
#include "support/knetlink.h"

#include <net/mroute.h>
#include <net/raw.h>
#include <zelvo/checksum.h>
#include <zelvo/unaligned.h>
#include <zelvo/net.h>
#include <zelvo/socket.h>
#include <uapi/rtnetlink.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>
#include <uapi/netlink_numbers.h>

namespace {

struct socket *ctl, *admin, *user;
struct net_device *reg_dev;

struct socket *raw_igmp()
{
	struct socket *s = nullptr;
	if (__sock_create(&init_net, AF_INET, SOCK_RAW, IPPROTO_IGMP, &s, 1))
		abort();
	return s;
}

int setopt(struct socket *s, int name, const void *val, unsigned int len)
{
	allow_user_access();
	memcpy((void *)HOST_USER_START, val, len);
	prevent_user_access();
	return s->ops->setsockopt(s, SOL_IP, name, (void *)HOST_USER_START, len);
}

struct mr_table *table(u32 id = 253) { return ipmr_table_find(&init_net, id); }

bool option_error(int e)
{
	switch (e) {
	case 0:
	case -EINVAL:
	case -EFAULT:
	case -ENFILE:
	case -EADDRINUSE:
	case -EADDRNOTAVAIL:
	case -ENOBUFS:
	case -ENOENT:
	case -EBUSY:
	case -ENOPROTOOPT:
	case -EACCES:
	case -ENOMEM:
	case -ENODEV:
		return true;
	default:
		return false;
	}
}

bool request_error(int e)
{
	switch (e) {
	case 0:
	case -EINVAL:
	case -ENOENT:
	case -ENODEV:
	case -ENFILE:
	case -ENOMEM:
	case -ENOBUFS:
	case -EMSGSIZE:
	case -ERANGE:
	case -EOPNOTSUPP:
		return true;
	default:
		return false;
	}
}

// The daemon's socket is the control socket of table 253 again, with nothing but the static state.
void restore()
{
	rtnl_lock();
	for (u32 id : {253u, 5u}) {
		struct mr_table *mrt = table(id);
		ipmr_flush(mrt, IP_MR_FLUSH_ENTRIES | IP_MR_FLUSH_STATIC_ENTRIES | IP_MR_FLUSH_VIFS);
		mrt->do_assert = mrt->do_pim = mrt->do_wrvifwhole = false;
	}
	bool ctl_of_253 = rcu_access_pointer(table()->ctl_sk) == ctl->sk;
	bool ctl_of_5 = rcu_access_pointer(table(5)->ctl_sk) == ctl->sk;
	rtnl_unlock();
	int one = 1;
	if (ctl_of_5 && setopt(ctl, IP_MR_OPT_DONE, nullptr, 0))
		abort();
	raw_sk(ctl->sk)->ipmr_table = 0;
	if (!ctl_of_253 && setopt(ctl, IP_MR_OPT_INIT, &one, 4))
		abort();
	raw_sk(admin->sk)->ipmr_table = 0;
	char buf[256];
	for (int guard = 0; guard < 64; guard++) {
		struct kvec v = {buf, sizeof(buf)};
		struct msghdr msg = {};
		if (kernel_recvmsg(ctl, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT) < 0)
			break;
	}
	while (nl_recv(user).ret > 0) {
	}
}

void fuzz_option(fuzz::Input &in)
{
	int name = IP_MR_OPT_INIT + in.u8() % 13;
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 64)
		return;
	std::string val((const char *)rest, len);
	// The static base stays: interfaces 0 and 1 and the static-interface flush are not the input's.
	if ((name == IP_MR_OPT_ADD_VIF || name == IP_MR_OPT_DEL_VIF) && val.size() >= 2) {
		u16 slot;
		memcpy(&slot, val.data(), 2);
		if (slot < 2)
			slot = (u16)(slot + 2);
		memcpy(val.data(), &slot, 2);
	}
	if (name == IP_MR_OPT_FLUSH && val.size() >= 4)
		val[0] = (char)((u8)val[0] & ~IP_MR_FLUSH_STATIC_VIFS);
	if (name == IP_MR_OPT_FLUSH && val.size() >= 4)
		memset(val.data() + 1, 0, 3);
	// Other tables are only 5 or refused ones, so that none is left behind.
	if (name == IP_MR_OPT_TABLE && val.size() == 4) {
		u32 id;
		memcpy(&id, val.data(), 4);
		if (id < MR_TABLE_ID_LIMIT)
			id = 5;
		memcpy(val.data(), &id, 4);
	}
	int rc = setopt(ctl, name, val.data(), (unsigned)val.size());
	fuzz_check(option_error(rc), "option %d answered %d", name, rc);
	if (rc == 0 && name == IP_MR_OPT_ADD_VIF) {
		struct ip_mr_vif_ctl v;
		memcpy(&v, val.data(), sizeof(v));
		fuzz_check(mr_vif_used(&table()->vifs[v.slot]), "interface %u added but unused", v.slot);
	}
	if (rc == 0 && (name == IP_MR_OPT_ADD_ENTRY || name == IP_MR_OPT_ADD_ENTRY_PARENT)) {
		struct ip_mr_entry_ctl m;
		memcpy(&m, val.data(), sizeof(m));
		struct ipmr_key key = {m.group, m.origin};
		rcu_read_lock();
		fuzz_check(mr_mfc_find_parent(table(), &key, m.parent), "entry added but not found");
		rcu_read_unlock();
		fuzz_check(!m.group || ipv4_is_multicast(m.group), "entry for a non-group accepted");
	}
}

void fuzz_request(fuzz::Input &in, bool get)
{
	u8 opts = in.u8();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 2048)
		return;
	std::string body((const char *)rest, len);
	if (body.empty())
		return;
	body[0] = (char)MR_FAMILY_IPV4;
	u16 type = get ? RTM_GETROUTE : ((opts & 2) ? RTM_DELROUTE : RTM_NEWROUTE);
	nl_setopt(user, NLSO_STRICT_GET, opts & 1);
	nl_setopt(user, NLSO_EXT_ACK, 1);
	fuzz_check(nl_send(user, nl_msg(type, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 5, body), true) > 0, "send");
	int routes = 0, acks = 0, err = 1;
	for (nl_received r = nl_recv(user); r.ret > 0; r = nl_recv(user)) {
		for (auto &m : nl_split(r.data)) {
			struct nlmsghdr h = nl_hdr(m);
			if (h.nlmsg_type == NLMSG_TYPE_ERROR) {
				acks++;
				err = nl_s32(m, 16);
				continue;
			}
			fuzz_check(get && h.nlmsg_type == RTM_NEWROUTE, "type %u", h.nlmsg_type);
			fuzz_check(h.nlmsg_len >= NLMSG_HDRLEN + sizeof(struct rtmsg) && h.nlmsg_len <= m.size(), "length");
			routes++;
		}
	}
	fuzz_check(acks == 1, "%d acknowledgements", acks);
	fuzz_check(request_error(err), "error %d", err);
	if (get)
		fuzz_check(routes == (err == 0), "%d answers for error %d", routes, err);
}

struct sk_buff *pim_packet(const std::string &pim)
{
	struct sk_buff *skb = alloc_skb(128 + (unsigned)pim.size(), GFP_KERNEL);
	if (!skb)
		abort();
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *iph = (struct ipv4_header *)skb_put(skb, 20);
	memset(iph, 0, 20);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons((u16)(20 + pim.size()));
	iph->ttl = 64;
	iph->protocol = 103;
	iph->saddr = htonl(0x7f000002);
	iph->daddr = htonl(0x7f000001);
	ip_send_check(iph);
	if (!pim.empty())
		memcpy(skb_put(skb, (unsigned)pim.size()), pim.data(), pim.size());
	skb_pull(skb, 20);
	skb_reset_transport_header(skb);
	skb->dev = init_net.loopback;
	skb->protocol = htons(0x0800);
	return skb;
}

// Whether the message is a register the code must take: the independent reading of its rules.
bool acceptable_register(const std::string &p)
{
	if (p.size() < 28 || (u8)p[0] != 0x21 || (get_unaligned_be32(p.data() + 4) & 0x40000000u))
		return false;
	bool head_sum = csum_fold(__csum_partial(p.data(), 8, 0)) == 0;
	bool all_sum = csum_fold(__csum_partial(p.data(), (int)p.size(), 0)) == 0;
	if (!head_sum && !all_sum)
		return false;
	u32 dst = get_unaligned_be32(p.data() + 8 + 16);
	u16 tot = get_unaligned_be16(p.data() + 8 + 2);
	return (dst & 0xF0000000u) == 0xE0000000u && tot && tot + 8u <= p.size();
}

void fuzz_pim(fuzz::Input &in)
{
	u8 how = in.u8();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 1500)
		return;
	std::string pim((const char *)rest, len);
	// Mostly a register with a right header sum, so that the inner checks are reached.
	if (!(how & 0x80) && pim.size() >= 8) {
		pim[0] = 0x21;
		if (!(how & 1))
			pim[4] = (char)((u8)pim[4] & ~0x40);
		pim[2] = pim[3] = 0;
		__sum16 s = csum_fold(__csum_partial(pim.data(), 8, 0));
		memcpy(&pim[2], &s, 2);
	}
	unsigned long before = reg_dev->legacy_stats.rx_packets;
	local_bh_disable();
	rcu_read_lock();
	fuzz_check(ipmr_pim2_rcv(pim_packet(pim)) == 0, "handler result");
	rcu_read_unlock();
	local_bh_enable();
	bool taken = reg_dev->legacy_stats.rx_packets != before;
	fuzz_check(taken == acceptable_register(pim), "register %s", taken ? "taken" : "refused");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	inet_fuzz_boot();
	if (ip_mr_init())
		abort();
	ctl = raw_igmp();
	admin = raw_igmp();
	user = nl_open(0);
	if (!user || nl_bind(user, 0, 0))
		abort();
	int one = 1;
	if (setopt(ctl, IP_MR_OPT_INIT, &one, 4))
		abort();
	struct ip_mr_vif_ctl v = {};
	v.slot = 0;
	v.flags = MR_VIF_USE_IFINDEX;
	v.threshold = 1;
	v.local_ifindex = init_net.loopback->ifindex;
	struct ip_mr_vif_ctl r = {};
	r.slot = 1;
	r.flags = MR_VIF_REGISTER;
	r.threshold = 1;
	if (setopt(admin, IP_MR_OPT_ADD_VIF, &v, sizeof(v)) || setopt(admin, IP_MR_OPT_ADD_VIF, &r, sizeof(r)))
		abort();
	reg_dev = rcu_access_pointer(table()->vifs[1].dev);
	rtnl_lock();
	if (IS_ERR_OR_NULL(ipmr_table_create(&init_net, 5)))
		abort();
	rtnl_unlock();
	// One of each kind first, so that one-time caches are filled before any input is measured.
	fuzz::Input warm((const uint8_t *)"\x03\x00", 2);
	fuzz_pim(warm);
	restore();
	rcu_test_end_grace_period();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::NoLeaks leaks;
	fuzz::Input in(data, size);
	switch (in.u8() % 4) {
	case 0:
		fuzz_option(in);
		break;
	case 1:
		fuzz_request(in, false);
		break;
	case 2:
		fuzz_request(in, true);
		break;
	default:
		fuzz_pim(in);
		break;
	}
	restore();
	rcu_test_end_grace_period();
	return 0;
}
