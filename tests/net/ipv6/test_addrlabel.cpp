// The address-label policy table: the default labels, the order of added
// rules, replacement and its sequence number, and the new, delete, get
// and dump messages with their refusals.
#include "support/kaddrconf.h"
#include <zelvo/errno.h>
#include <uapi/netlink_numbers.h>
#include <uapi/socket_numbers.h>

namespace {

constexpr u16 NEWLABEL = 72, DELLABEL = 73, GETLABEL = 74;

// Lays out the 12-byte label header by offset: four single bytes, then the interface index at 4
// and the sequence number at 8, both in host byte order.
std::string lbl_hdr(u8 plen, u32 ifindex = 0, u8 family = 10, u8 reserved = 0, u8 flags = 0, u32 seq = 0)
{
	std::string h(12, '\0');
	h[0] = (char)family;
	h[1] = (char)reserved;
	h[2] = (char)plen;
	h[3] = (char)flags;
	memcpy(&h[4], &ifindex, 4);
	memcpy(&h[8], &seq, 4);
	return h;
}

std::string addr_attr(const char *t)
{
	struct in6_addr a = kfib6_addr(t);
	return nl_attr(1, std::string((const char *)&a, 16));
}
std::string label_attr(u32 l) { return nl_attr(2, nl_u32(l)); }

// The error code follows the 16-byte netlink header: 0 for an acknowledgement, a negative errno
// for a refusal. Any other message gives 1, which matches neither, so a missing ack cannot pass
// for success.
int ack_error(const std::string &m) { return nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR ? nl_s32(m, 16) : 1; }

struct addrlabel : kaddrconf_env {
	struct socket *s = nullptr;
	// The socket is opened before the base set-up and released after the base tear-down. Test
	// bodies must run with rtnl held, since exchange() starts by unlocking it.
	void SetUp() override
	{
		s = nl_open(0);
		ASSERT_TRUE(s);
		ASSERT_EQ(nl_bind(s, 0, 0), 0);
		kaddrconf_env::SetUp();
	}
	void TearDown() override
	{
		kaddrconf_env::TearDown();
		sock_release(s);
	}
	std::vector<std::string> exchange(const std::string &msg)
	{
		// The lock is dropped so that handling the request can take it, and it is taken again
		// before returning, so callers see no change.
		rtnl_unlock();
		EXPECT_GT(nl_send(s, msg, true, 0, 0), 0);
		std::vector<std::string> got;
		// Reading stops at an error or done message, or when a receive yields nothing. A plain get
		// without an ack ends the second way. The bound of 100 keeps a dump that never finishes
		// from hanging the test.
		for (int part = 0; part < 100; part++) {
			nl_received r = nl_recv(s);
			if (r.ret <= 0)
				break;
			bool end = false;
			for (auto &m : nl_split(r.data)) {
				got.push_back(m);
				u16 t = nl_hdr(m).nlmsg_type;
				end |= t == NLMSG_TYPE_ERROR || t == NLMSG_TYPE_DONE;
			}
			if (end)
				break;
		}
		rtnl_lock();
		return got;
	}
	int ask(u16 type, u16 flags, const std::string &payload)
	{
		// Asking for an ack makes even a successful request end in an error-type message, so the
		// last message received carries the result.
		auto got = exchange(nl_msg(type, flags | NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 7, payload));
		return got.empty() ? 1 : ack_error(got.back());
	}
	u32 label(const char *t, int ifindex = 0)
	{
		struct in6_addr a = kfib6_addr(t);
		return ipv6_addr_label(net, &a, __ipv6_addr_type(&a), ifindex);
	}
	// The table as "prefix/len@if=label" in list order.
	std::vector<std::string> table()
	{
		std::vector<std::string> out;
		auto got = exchange(nl_msg(GETLABEL, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 9, lbl_hdr(0)));
		for (auto &m : got) {
			if (nl_hdr(m).nlmsg_type != NEWLABEL)
				continue;
			struct in6_addr a;
			u32 l, ifindex;
			// Offsets count from the start of the message: 16 bytes of netlink header, then the
			// 12-byte label header with the index at 4. The address value is at 16 + 12 + 4 = 32.
			// Its attribute takes 20 bytes, so the label value is at 52. This relies on the
			// address attribute coming first.
			memcpy(&ifindex, m.data() + 16 + 4, 4);
			memcpy(&a, m.data() + 16 + 12 + 4, 16);
			memcpy(&l, m.data() + 16 + 12 + 20 + 4, 4);
			out.push_back(text(a) + "/" + std::to_string((u8)m[16 + 2]) + (ifindex ? "@" + std::to_string(ifindex) : "") +
				      "=" + std::to_string(l));
		}
		return out;
	}
};

TEST_F(addrlabel, default_labels)
{
	struct {
		const char *addr;
		u32 label;
	} cases[] = {
		{"2001:0:5::1", 6},   {"2001:10::1", 7}, {"2001:db8::1", 1}, {"::ffff:a00:1", 4}, {"::a00:1", 3},
		{"::1", 0},	      {"fd00::1", 5},	 {"3ffe::1", 12},    {"fec0::1", 11},	  {"2002::1", 2},
	};
	// The first matching rule wins, and the list runs from long prefixes to short. ::1 lies in
	// both ::1/128 and ::/96 and gets 0 from the former, while 2001:db8::1 is outside 2001::/32
	// and 2001:10::/28 and falls through to ::/0, label 1.
	for (auto &c : cases)
		EXPECT_EQ(label(c.addr), c.label) << c.addr;
	EXPECT_EQ(table(), (std::vector<std::string>{"::1/128=0", "::/96=3", "::ffff:0:0/96=4", "2001::/32=6",
						      "2001:10::/28=7", "3ffe::/16=12", "2002::/16=2", "fec0::/10=11",
						      "fc00::/7=5", "::/0=1"}));
}

TEST_F(addrlabel, get_answers_what_selection_uses)
{
	// No ack is requested, so the first message is the answer itself. It must carry the request's
	// sequence number, 3.
	auto got = exchange(nl_msg(GETLABEL, NLM_F_IS_REQUEST, 3, lbl_hdr(128) + addr_attr("::1")));
	ASSERT_FALSE(got.empty());
	ASSERT_EQ(nl_hdr(got[0]).nlmsg_type, NEWLABEL);
	u32 l;
	memcpy(&l, got[0].data() + 16 + 12 + 20 + 4, 4);
	EXPECT_EQ(l, label("::1"));
	EXPECT_EQ(l, 0u);
	EXPECT_EQ(nl_hdr(got[0]).nlmsg_seq, 3u);

	struct {
		const char *what;
		std::string payload;
		int err;
	} refused[] = {
		{"short header", std::string(1, '\x0a') + std::string(7, '\0'), -EINVAL},
		{"prefix length not 128", lbl_hdr(64) + addr_attr("::1"), -EINVAL},
		{"unknown interface", lbl_hdr(128, 999) + addr_attr("::1"), -EINVAL},
		{"no address", lbl_hdr(128), -EINVAL},
	};
	for (auto &r : refused)
		EXPECT_EQ(ask(GETLABEL, 0, r.payload), r.err) << r.what;
}

TEST_F(addrlabel, add_replace_order_delete_and_refusals)
{
	struct net_device *d = add_dev("lbl0", false);
	u32 seq0 = ip6addrlbl_table_seq(net);

	// ::/0 is already a default rule, so creating it without the replace flag fails and leaves the
	// sequence number alone. With the flag, the label changes in place and the number goes up by
	// one.
	EXPECT_EQ(ask(NEWLABEL, NLM_F_CREATE, lbl_hdr(0) + addr_attr("::") + label_attr(9)), -EEXIST);
	EXPECT_EQ(ip6addrlbl_table_seq(net), seq0);
	EXPECT_EQ(ask(NEWLABEL, NLM_F_CREATE | NLM_F_REPLACE, lbl_hdr(0) + addr_attr("::") + label_attr(9)), 0);
	EXPECT_EQ(label("2001:db8::1"), 9u);
	EXPECT_EQ(ip6addrlbl_table_seq(net), seq0 + 1);

	// Bound to an interface: before the unbound rule of the same length.
	EXPECT_EQ(ask(NEWLABEL, NLM_F_CREATE, lbl_hdr(32, (u32)d->ifindex) + addr_attr("2001:db8::") + label_attr(20)), 0);
	// The address has bits beyond /32, which are masked off, so the rule is listed as
	// 2001:db8::/32. Although added later, it must come after the bound rule, or the lookup with
	// an interface would give 21 instead of 20.
	EXPECT_EQ(ask(NEWLABEL, NLM_F_CREATE, lbl_hdr(32) + addr_attr("2001:db8:1::") + label_attr(21)), 0);
	auto t = table();
	// An entry that is absent gets the index t.size(), so a missing bound rule fails both
	// comparisons below.
	auto pos = [&](const std::string &e) { return std::find(t.begin(), t.end(), e) - t.begin(); };
	std::string bound = "2001:db8::/32@" + std::to_string(d->ifindex) + "=20";
	EXPECT_LT(pos(bound), pos("2001::/32=6"));
	EXPECT_LT(pos(bound), pos("2001:db8::/32=21")) << "the masked prefix";
	EXPECT_EQ(label("2001:db8::1", d->ifindex), 20u);
	EXPECT_EQ(label("2001:db8::1"), 21u);
	u32 seq1 = ip6addrlbl_table_seq(net);

	struct {
		const char *what;
		u16 type;
		std::string payload;
		int err;
	} refused[] = {
		{"prefix length 129", NEWLABEL, lbl_hdr(129) + addr_attr("::") + label_attr(1), -EINVAL},
		{"reserved label", NEWLABEL, lbl_hdr(16) + addr_attr("3fff::") + label_attr(0xffffffff), -EINVAL},
		{"no label", NEWLABEL, lbl_hdr(16) + addr_attr("3fff::"), -EINVAL},
		{"no address", NEWLABEL, lbl_hdr(16) + label_attr(3), -EINVAL},
		{"unknown interface", NEWLABEL, lbl_hdr(16, 999) + addr_attr("3fff::") + label_attr(3), -EINVAL},
		{"mapped prefix longer than 96", NEWLABEL, lbl_hdr(100) + addr_attr("::ffff:0:0") + label_attr(3), -EINVAL},
		{"short header", NEWLABEL, std::string(1, '\x0a') + std::string(3, '\0'), -EINVAL},
		{"delete of nothing", DELLABEL, lbl_hdr(16) + addr_attr("3fff::") + label_attr(3), -ESRCH},
	};
	// The prefix 3fff::/16 is not in the table, so a request wrongly accepted would show up in the
	// sequence number or in the dump compared afterwards.
	for (auto &r : refused)
		EXPECT_EQ(ask(r.type, NLM_F_CREATE, r.payload), r.err) << r.what;
	EXPECT_EQ(ip6addrlbl_table_seq(net), seq1) << "refusals change nothing";
	EXPECT_EQ(table(), t);

	EXPECT_EQ(ask(DELLABEL, 0, lbl_hdr(32) + addr_attr("2001:db8:1:2::") + label_attr(21)), 0) << "masked";
	// The bound rule is deleted only when its interface index is given; the deletion above,
	// without one, took the unbound rule.
	EXPECT_EQ(ask(DELLABEL, 0, lbl_hdr(32, (u32)d->ifindex) + addr_attr("2001:db8::") + label_attr(20)), 0);
	EXPECT_EQ(ip6addrlbl_table_seq(net), seq1) << "deletion keeps the sequence number";
	// Gives ::/0 its default label back. With both added rules gone, the ten default entries
	// remain.
	EXPECT_EQ(ask(NEWLABEL, NLM_F_CREATE | NLM_F_REPLACE, lbl_hdr(0) + addr_attr("::") + label_attr(1)), 0);
	EXPECT_EQ(label("2001:db8::1"), 1u);
	EXPECT_EQ(table().size(), 10u);
}

} // namespace
