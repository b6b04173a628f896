// Routing netlink: the dispatcher's order of checks and lookups, dumps of
// every family over several buffers, link messages of fixture devices
// (their attributes, alignment and size estimate), link get and dump
// requests with their refusals, link notifications, and namespace ids.
#include <map>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/knsfs.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include "support/krtnl.h"
#include "support/ktask.h"
#include "support/kwarn.h"
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>
#include <zelvo/slab.h>
#include <zelvo/sched.h>
#include <net/net_namespace.h>
#include <zelvo/user_namespace.h>
#include <zelvo/sched.h>

namespace {

/* ---- Messages ---- */

struct attrs {
	// Holds the first payload of each type; a repeated type shows up in order alone.
	std::map<int, std::string> by_type;
	std::map<int, size_t> offset; // of the payload, from the message's start
	std::vector<int> order;
};

// Walks the attributes from byte start, stepping by each length rounded up to 4, so one with
// nla_len 7 has a 3-byte payload and the next begins 8 bytes on. Payloads are copied, so the
// result outlives the message.
attrs parse_attrs(const std::string &m, size_t start)
{
	attrs a;
	size_t off = start;
	while (off + 4 <= m.size()) {
		struct nlattr h;
		memcpy(&h, m.data() + off, 4);
		// A length below 4 would not move past the header, and with 0 the walk would not advance
		// at all; one past the end would read outside the message.
		if (h.nla_len < 4 || off + h.nla_len > m.size())
			break;
		// The top bits of the type are flags such as nested; they are masked off so that lookups
		// use the bare number.
		int t = h.nla_type & NLA_TYPE_MASK;
		if (!a.by_type.count(t)) {
			a.by_type[t] = m.substr(off + 4, h.nla_len - 4);
			a.offset[t] = off + 4;
		}
		a.order.push_back(t);
		off += NLA_ALIGN(h.nla_len);
	}
	return a;
}

// Link attributes start after the 16-byte netlink header and the 16-byte ifinfomsg.
attrs link_attrs(const std::string &m) { return parse_attrs(m, 32); }

u32 u32_of(const std::string &p)
{
	u32 v = 0;
	memcpy(&v, p.data(), 4);
	return v;
}

// Byte 0 of the result is the family, which the tests overwrite to pick a handler table.
std::string ifinfo(int index = 0)
{
	struct ifinfomsg ifm = {};
	ifm.ifi_index = index;
	return std::string((const char *)&ifm, sizeof(ifm));
}

std::string str_attr(u16 type, const char *s) { return nl_attr(type, std::string(s, strlen(s) + 1)); }

// The error of an acknowledgement (1 when the message is not one).
int ack_error(const std::string &m) { return nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR ? nl_s32(m, 16) : 1; }

// The text attribute after an acknowledgement's echoed request.
std::string ack_text(const std::string &m)
{
	struct nlmsghdr h = nl_hdr(m);
	// The echoed request starts at 20, after the header and the 4-byte error. When capped it is
	// its 16-byte header alone; otherwise its whole padded length is skipped, so a 32-byte request
	// puts the attributes at 52.
	size_t start = 20 + ((h.nlmsg_flags & NLM_F_ACK_CAPPED) ? 16 : NLMSG_ALIGN(nl_hdr(m.substr(20)).nlmsg_len));
	attrs a = parse_attrs(m, start);
	auto it = a.by_type.find(NLERR_ATTR_MSG);
	return it == a.by_type.end() ? "" : std::string(it->second.c_str());
}

/* ---- Recording handlers on spare types ---- */

constexpr int T_NEW = 116, T_DEL = 117, T_GET = 118, T_SPARE_NEW = 120;
// Calls in the order they came, shared by the recorders of family 0; SetUp() of rtnl_test clears
// it.
std::vector<std::string> handled;

// Notes whether RTNL is held during the call, which shows if the dispatcher honoured the entry's
// unlocked flag.
int rec_doit(struct sk_buff *, struct nlmsghdr *nlh, struct netlink_ext_ack *)
{
	handled.push_back("doit " + std::to_string(nlh->nlmsg_type) + " locked " +
			  std::to_string(rtnl_is_locked() ? 1 : 0));
	return 0;
}

// Returning 0 without adding a message ends the dump at once, so the reader gets just the closing
// message.
int rec_dumpit(struct sk_buff *, struct netlink_callback *cb)
{
	handled.push_back("dumpit " + std::to_string(cb->request_hdr->nlmsg_type));
	return 0;
}

// Recorders for handlers a test registers in a family of its own.
std::vector<std::string> own;

int own_doit(struct sk_buff *, struct nlmsghdr *nlh, struct netlink_ext_ack *)
{
	own.push_back("doit " + std::to_string(nlh->nlmsg_type));
	return 0;
}

int own_dumpit(struct sk_buff *, struct netlink_callback *cb)
{
	own.push_back("dumpit " + std::to_string(cb->request_hdr->nlmsg_type));
	return 0;
}

// Family f's dump of n messages of 1000 bytes, its position in argument 0.
template <int F, int N> int family_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	// words[0] survives between calls. When a message does not fit, it is not advanced, and the
	// positive length returned asks for another call, which retries the same message in a new
	// buffer; 0 means finished.
	for (; cb->words[0] < N; cb->words[0]++) {
		struct nlmsghdr *nlh = nlmsg_put_answer(skb, cb, 200, 1000, NLM_F_MULTI_MSG);
		if (!nlh)
			return (int)skb->len;
		u32 *p = (u32 *)nlmsg_data(nlh);
		// Family and position land at bytes 16 and 20 of the message, where the test reads them
		// back.
		p[0] = F;
		p[1] = (u32)cb->words[0];
		nlmsg_end(skb, nlh);
	}
	return 0;
}

// Requests on a routing socket of the test's own.
struct rtnl_requests {
	struct socket *s = nullptr;

	void open_socket()
	{
		s = nl_open(0);
		ASSERT_TRUE(s);
		ASSERT_EQ(nl_bind(s, 0, 0), 0);
	}
	// One request to the kernel; its first answer (a reply, or the acknowledgement), all read up to the acknowledgement.
	std::string ask(u16 type, u16 flags, const std::string &payload)
	{
		// Asking for an acknowledgement gives the read loop below a sure end: success also comes
		// as an error message, with code 0.
		int n = nl_send(s, nl_msg(type, flags | NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 7, payload), true, 0, 0);
		EXPECT_GT(n, 0);
		std::vector<std::string> got;
		// Reads on past the reply so that nothing of this request is left for the next one to
		// mistake for its answer.
		for (nl_received r = nl_recv(s); r.ret > 0; r = nl_recv(s)) {
			for (auto &m : nl_split(r.data))
				got.push_back(m);
			if (!got.empty() && nl_hdr(got.back()).nlmsg_type == NLMSG_TYPE_ERROR)
				break;
		}
		EXPECT_FALSE(got.empty());
		return got.empty() ? std::string() : got[0];
	}
	// Every message of a dump to its end.
	std::vector<std::string> dump(u16 type, const std::string &payload, int *parts = nullptr,
				      const std::function<void()> &between = nullptr)
	{
		std::vector<std::string> all;
		EXPECT_GT(nl_send(s, nl_msg(type, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 9, payload), true, 0, 0), 0);
		// The bound turns a dump that does not finish into a failure rather than a hang.
		for (int part = 0; part < 1000; part++) {
			// A small reader keeps the dump's buffers at their floor.
			nl_received r = nl_recv(s, 4096);
			if (r.ret <= 0)
				break;
			if (parts)
				++*parts;
			for (auto &m : nl_split(r.data)) {
				all.push_back(m);
				// The closing message is kept, so callers find it in back() and must count it in
				// the size.
				if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_DONE || nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR)
					return all;
			}
			// Runs between two receives, while the dump is suspended, and not after the last one.
			if (between)
				between();
		}
		ADD_FAILURE() << "dump without end";
		return all;
	}
};

void register_recorders()
{
	// Two fixtures call this and the handler tables belong to the whole process, so registration
	// happens once.
	static bool done;
	krtnl_boot();
	if (done)
		return;
	done = true;
	// T_NEW has no flags, T_DEL allows bulk deletes and T_GET runs without RTNL, so each dispatch
	// rule has an entry to show it.
	rtnl_register(0, T_NEW, rec_doit, nullptr, 0);
	rtnl_register(0, T_DEL, rec_doit, nullptr, RTNL_BULK_DEL_SUPPORTED);
	rtnl_register(0, T_GET, rec_doit, nullptr, RTNL_DOIT_UNLOCKED);
	// A dump function registered after the request function leaves it in place.
	rtnl_register(0, T_GET, nullptr, rec_dumpit, 0);
}

struct rtnl_test : ::testing::Test, rtnl_requests {
	static void SetUpTestSuite() { register_recorders(); }
	void SetUp() override
	{
		// Socket options come from the simulated user range.
		host_user_reset();
		handled.clear();
		own.clear();
		open_socket();
	}
	void TearDown() override { sock_release(s); }
};

TEST_F(rtnl_test, dispatch_checks_in_order)
{
	// A bare header is accepted and reaches nothing.
	EXPECT_EQ(ack_error(ask(T_NEW, 0, "")), 0);
	EXPECT_TRUE(handled.empty());
	EXPECT_EQ(ack_error(ask(124, 0, ifinfo())), -EOPNOTSUPP);

	// Family 5 has no table: the family-0 entries serve it, the request locked unless registered otherwise.
	std::string fam5 = ifinfo();
	fam5[0] = 5;
	EXPECT_EQ(ack_error(ask(T_NEW, 0, fam5)), 0);
	EXPECT_EQ(ack_error(ask(T_GET, 0, fam5)), 0);
	auto msgs = dump(T_GET, fam5);
	EXPECT_EQ(handled, (std::vector<std::string>{"doit 116 locked 1", "doit 118 locked 0", "dumpit 118"}));
	// A family above 129 counts as 0.
	fam5[0] = (char)200;
	handled.clear();
	EXPECT_EQ(ack_error(ask(T_NEW, 0, fam5)), 0);
	EXPECT_EQ(handled.size(), 1u);

	// No handler at all: -95 for a get, but a change from an unprivileged sender is -1 before any lookup.
	EXPECT_EQ(ack_error(ask(T_GET + 4, 0, ifinfo())), -EOPNOTSUPP);
	handled.clear();
	{
		// Message types come in groups of four: new, delete, get, set. 116, 117, 119 and 120 are
		// changes and fail on privilege, even 120, which has no handler; 118 is a get and goes
		// through.
		as_user nobody(1000, 1000, 0);
		for (int type : {T_NEW, T_DEL, T_GET + 1, T_SPARE_NEW})
			EXPECT_EQ(ack_error(ask((u16)type, 0, ifinfo())), -EPERM) << type;
		EXPECT_EQ(ack_error(ask(T_GET, 0, ifinfo())), 0);
	}
	EXPECT_EQ(handled, (std::vector<std::string>{"doit 118 locked 0"}));
}

// A family with a table of its own falls back to family 0 for each handler its entry lacks.
TEST_F(rtnl_test, a_family_table_without_the_handler_falls_back_to_family_0)
{
	// Family 6 has only a request function for T_GET, family 7 only a dump function.
	rtnl_register(6, T_GET, own_doit, nullptr, RTNL_DOIT_UNLOCKED);
	rtnl_register(7, T_GET, nullptr, own_dumpit, 0);
	std::string fam6 = ifinfo(), fam7 = ifinfo();
	fam6[0] = 6;
	fam7[0] = 7;
	EXPECT_EQ(ack_error(ask(T_GET, 0, fam6)), 0);
	auto msgs6 = dump(T_GET, fam6);
	EXPECT_EQ(ack_error(ask(T_GET, 0, fam7)), 0);
	auto msgs7 = dump(T_GET, fam7);
	rtnl_unregister_all(6);
	rtnl_unregister_all(7);
	// Family 6 answered its request and family 7 its dump; the other two calls, in the order made,
	// went to the recorders of family 0.
	EXPECT_EQ(own, (std::vector<std::string>{"doit 118", "dumpit 118"}));
	EXPECT_EQ(handled, (std::vector<std::string>{"dumpit 118", "doit 118 locked 0"}))
		<< "what each family lacks, family 0 answers";
	EXPECT_EQ(nl_hdr(msgs6.back()).nlmsg_type, NLMSG_TYPE_DONE);
	EXPECT_EQ(nl_hdr(msgs7.back()).nlmsg_type, NLMSG_TYPE_DONE);
}

// The last message type and the last family are served; one past each is not (the type) or is
// family 0's (the family).
TEST_F(rtnl_test, the_last_type_and_family_are_served)
{
	rtnl_register(0, RTM_TYPE_MAX, own_doit, nullptr, 0);
	rtnl_register(RTNL_FAMILY_MAX, T_NEW, own_doit, nullptr, 0);
	EXPECT_EQ(ack_error(ask(RTM_TYPE_MAX, 0, ifinfo())), 0);
	EXPECT_EQ(ack_error(ask(RTM_TYPE_MAX + 1, 0, ifinfo())), -EOPNOTSUPP);
	std::string fam = ifinfo();
	// 129 does not fit a signed char, but the family field is an unsigned byte, so it arrives as
	// 129.
	fam[0] = (char)RTNL_FAMILY_MAX;
	EXPECT_EQ(ack_error(ask(T_NEW, 0, fam)), 0);
	fam[0] = (char)(RTNL_FAMILY_MAX + 1);
	EXPECT_EQ(ack_error(ask(T_NEW, 0, fam)), 0);
	EXPECT_EQ(rtnl_unregister(0, RTM_TYPE_MAX), 0);
	rtnl_unregister_all(RTNL_FAMILY_MAX);
	EXPECT_EQ(own, (std::vector<std::string>{"doit " + std::to_string(RTM_TYPE_MAX), "doit 116"}));
	EXPECT_EQ(handled, (std::vector<std::string>{"doit 116 locked 1"})) << "130 is family 0";
}

TEST_F(rtnl_test, bulk_delete_needs_the_entry_flag)
{
	ktest_expect_warning("net/core/rtnetlink.cpp:");
	int one = 1;
	// Without this option the acknowledgement carries no text and ack_text() would return an empty
	// string.
	ASSERT_EQ(nl_setopt(s, NLSO_EXT_ACK, one), 0);
	// The link delete handler stands in for the real one here, without the flag as it registers.
	rtnl_register(0, RTM_LINK_DEL, rec_doit, nullptr, 0);
	std::string m = ask(RTM_LINK_DEL, NLM_F_MATCHING, ifinfo(1));
	EXPECT_EQ(rtnl_unregister(0, RTM_LINK_DEL), 0);
	EXPECT_EQ(ack_error(m), -EOPNOTSUPP);
	EXPECT_EQ(ack_text(m), "Bulk delete is not supported");
	EXPECT_EQ(ack_error(ask(T_DEL, NLM_F_MATCHING, ifinfo(1))), 0);
	// The refused bulk delete of links used the same recorder, so its absence here shows it was
	// stopped before the handler.
	EXPECT_EQ(handled, (std::vector<std::string>{"doit 117 locked 1"}));
}

TEST_F(rtnl_test, dump_of_all_families_skips_17_and_resumes_in_place)
{
	// Registered as 2, 17, 10, but the dump visits families by number.
	rtnl_register(2, RTM_ADDR_GET, nullptr, family_dump<2, 3>, 0);
	rtnl_register(17, RTM_ADDR_GET, nullptr, family_dump<17, 2>, 0);
	rtnl_register(10, RTM_ADDR_GET, nullptr, family_dump<10, 5>, 0);
	int parts = 0;
	// One zero byte is enough of a header here: family 0 asks for all families.
	auto msgs = dump(RTM_ADDR_GET, std::string(1, '\0'), &parts);
	rtnl_unregister_all(2);
	rtnl_unregister_all(17);
	EXPECT_EQ(rtnl_unregister(10, RTM_ADDR_GET), 0);
	rtnl_unregister_all(10);
	EXPECT_EQ(rtnl_unregister(10, RTM_ADDR_GET), -ENOENT);

	std::vector<std::string> seen;
	for (auto &m : msgs) {
		if (nl_hdr(m).nlmsg_type == 200)
			seen.push_back(std::to_string(nl_s32(m, 16)) + "." + std::to_string(nl_s32(m, 20)));
	}
	// Eight messages of 16 + 1000 bytes make 8128, more than one buffer holds, so the dump has to
	// be resumed; a restart at the wrong place would repeat or drop an entry here.
	EXPECT_EQ(seen, (std::vector<std::string>{"2.0", "2.1", "2.2", "10.0", "10.1", "10.2", "10.3", "10.4"}));
	EXPECT_GE(parts, 3);
	EXPECT_EQ(ack_error(msgs.back()), 1);
	EXPECT_EQ(nl_hdr(msgs.back()).nlmsg_type, NLMSG_TYPE_DONE);
}

TEST_F(rtnl_test, bulk_registration_undoes_itself_on_failure)
{
	const struct rtnl_handler_desc descs[] = {
		{nullptr, 40, 100, rec_doit, nullptr, 0},
		{nullptr, 41, 101, rec_doit, nullptr, 0},
	};
	// The second family's table cannot be had: the first family's entry goes again.
	{
		// The first two allocations serve family 40, its table and its entry; the third is the
		// table of family 41.
		auto fail = ScopedAllocFailure::nth(3);
		EXPECT_EQ(__rtnl_register_many(descs, 2), -ENOBUFS);
	}
	std::string fam40 = ifinfo();
	fam40[0] = 40;
	EXPECT_EQ(ack_error(ask(100, 0, fam40)), -EOPNOTSUPP);
	EXPECT_EQ(__rtnl_register_many(descs, 2), 0);
	EXPECT_EQ(ack_error(ask(100, 0, fam40)), 0);
	__rtnl_unregister_many(descs, 2);
	EXPECT_EQ(ack_error(ask(100, 0, fam40)), -EOPNOTSUPP);
	// Removing the entries leaves the families' tables behind; these calls free them.
	rtnl_unregister_all(40);
	rtnl_unregister_all(41);
}

/* ---- Link messages ---- */

struct fixture_devs {
	// eth has a hardware address, bare has none, and named has two alternative names and sits
	// under master, so between them several optional attributes are seen both present and absent.
	struct net_device *eth = nullptr, *bare = nullptr, *named = nullptr, *master = nullptr;
};

struct rtnl_link_test : rtnl_test {
	fixture_devs d;
	void SetUp() override
	{
		rtnl_test::SetUp();
		d.eth = krtnl_dev_create("eth%d");
		d.bare = krtnl_dev_create("bare%d");
		d.named = krtnl_dev_create("named%d");
		d.master = krtnl_dev_create("master%d");
		ASSERT_TRUE(d.eth && d.bare && d.named && d.master);
		const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
		rtnl_lock();
		dev_addr_set(d.eth, mac);
		rtnl_unlock();
		memset(d.eth->broadcast, 0xff, 6);
		d.bare->addr_len = 0;
		rtnl_lock();
		// Added in the reverse of alphabetical order, so the message shows whether names keep the
		// order they were added in.
		EXPECT_EQ(netdev_name_node_alt_create(d.named, kstrdup("second-name", GFP_KERNEL)), 0);
		EXPECT_EQ(netdev_name_node_alt_create(d.named, kstrdup("a-first-name", GFP_KERNEL)), 0);
		EXPECT_EQ(netdev_master_upper_dev_link(d.named, d.master, nullptr, nullptr, nullptr), 0);
		rtnl_unlock();
	}
	void TearDown() override
	{
		rtnl_lock();
		// The link between the two must go before either device is destroyed.
		netdev_upper_dev_unlink(d.named, d.master);
		rtnl_unlock();
		for (auto *f : {d.eth, d.bare, d.named, d.master})
			krtnl_dev_destroy(f);
		rtnl_test::TearDown();
	}
	// The device's message as a notification builds it, and the bytes its estimate allows.
	std::string fill(struct net_device *dev, size_t *estimate = nullptr, u32 event = 0)
	{
		// Held across both calls so that the device cannot change between the estimate and the
		// fill.
		rtnl_lock();
		size_t size = rtnl_link_msg_size(dev, 0);
		struct sk_buff *skb = nlmsg_new(size, GFP_KERNEL);
		int err = rtnl_fill_link(skb, dev, &init_net, RTM_LINK_NEW, 0, 0, 0, 0, 0, event, nullptr, 0, -1,
					 GFP_KERNEL);
		rtnl_unlock();
		EXPECT_EQ(err, 0);
		std::string m((const char *)skb->data, skb->len);
		kfree_skb(skb);
		if (estimate)
			*estimate = size;
		return m;
	}
};

TEST_F(rtnl_link_test, fill_of_each_fixture_device)
{
	struct net_device *devs[] = {d.eth, d.bare, d.named, d.master};
	for (auto *dev : devs) {
		SCOPED_TRACE(dev->name);
		size_t estimate = 0;
		std::string m = fill(dev, &estimate);
		// The estimate leaves out the netlink header. Allocation may round the buffer up, so a
		// fill that succeeds does not prove the estimate was large enough.
		EXPECT_LE(m.size() - NLMSG_HDRLEN, estimate);
		attrs a = link_attrs(m);
		EXPECT_EQ(std::string(a.by_type[LA_IFNAME].c_str()), dev->name);
		// Byte 20 is ifi_index: 16 bytes of netlink header, then family, padding and type.
		EXPECT_EQ(nl_s32(m, 20), dev->ifindex);
		EXPECT_EQ(a.by_type.count(LA_ADDRESS), dev->addr_len ? 1u : 0u);
		EXPECT_EQ(a.by_type.count(LA_BROADCAST), dev->addr_len ? 1u : 0u);
		EXPECT_EQ(a.by_type.count(LA_PROP_LIST), dev == d.named ? 1u : 0u);
		EXPECT_EQ(a.by_type.count(LA_MASTER), dev == d.named ? 1u : 0u);
		EXPECT_EQ(a.by_type.count(LA_LINK), 0u) << "the link is the device itself";
		EXPECT_EQ(a.by_type.count(LA_EVENT), 0u);
		EXPECT_EQ(a.by_type.count(LA_DEVLINK_PORT), 1u);
		EXPECT_EQ(a.by_type[LA_DEVLINK_PORT].size(), 0u);
		EXPECT_EQ(a.by_type[LA_STATS64].size(), sizeof(struct rtnl_link_stats64));
		EXPECT_EQ(a.by_type[LA_STATS].size(), 96u);
		// Measured from the message's start, so that 64-bit fields can be read in place when the
		// message itself is aligned.
		EXPECT_EQ(a.offset[LA_STATS64] % 8, 0u);
		EXPECT_EQ(a.offset[LA_MAP] % 8, 0u);
		EXPECT_EQ(a.by_type[LA_XDP], nl_attr(LX_ATTACHED, std::string(1, '\0')));
		// The attributes come in the fill's order: name first, devlink port last.
		EXPECT_EQ(a.order.front(), LA_IFNAME);
		EXPECT_EQ(a.order.back(), LA_DEVLINK_PORT);
	}
	attrs eth = link_attrs(fill(d.eth));
	// The length is given because the address contains zero bytes, which would end the string
	// early.
	EXPECT_EQ(eth.by_type[LA_ADDRESS], std::string("\x02\0\0\0\0\x01", 6));
	EXPECT_EQ(eth.by_type[LA_BROADCAST], std::string(6, '\xff'));

	attrs named = link_attrs(fill(d.named));
	EXPECT_EQ(u32_of(named.by_type[LA_MASTER]), (u32)d.master->ifindex);
	// The wrapper's type is not looked at: parsing starts at 4, past its header, and finds the
	// nested attributes.
	attrs props = parse_attrs(nl_attr(1, named.by_type[LA_PROP_LIST]), 4);
	ASSERT_EQ(props.order.size(), 2u);
	std::string list = named.by_type[LA_PROP_LIST];
	// Compared as raw bytes because by_type keeps just the first of two attributes with one type.
	EXPECT_EQ(list, str_attr(LA_ALT_IFNAME, "second-name") + str_attr(LA_ALT_IFNAME, "a-first-name"));
}

TEST_F(rtnl_link_test, legacy_counters_are_the_low_halves)
{
	d.eth->legacy_stats.rx_packets = 5;
	attrs a = link_attrs(fill(d.eth));
	struct rtnl_link_stats64 s64;
	memcpy(&s64, a.by_type[LA_STATS64].data(), sizeof(s64));
	// Treats the structure as an array of 24 u64 counters from rx_packets on, matching the 96
	// bytes of the 32-bit form.
	const u64 *c = &s64.rx_packets;
	for (int i = 0; i < 24; i++)
		EXPECT_EQ(u32_of(a.by_type[LA_STATS].substr(4 * i, 4)), (u32)c[i]) << i;
}

// The callback gets nothing but the device, so the test passes it the answer through this global.
struct net_namespace *peer_of_tunnel;
struct net_namespace *tunnel_link_net(const struct net_device *) { return peer_of_tunnel; }
const struct rtnl_link_ops tunnel_kind = [] {
	struct rtnl_link_ops o = {};
	o.kind = "tunx";
	o.get_link_net = tunnel_link_net;
	return o;
}();

TEST_F(rtnl_link_test, link_in_a_peer_namespace_carries_its_id)
{
	struct net_namespace *peer = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(peer));
	struct net_device *dev = d.eth;
	dev->rtnl_link_ops = &tunnel_kind;

	// A link namespace equal to the device's own needs no id.
	peer_of_tunnel = &init_net;
	attrs same = link_attrs(fill(dev));
	EXPECT_EQ(same.by_type.count(LA_LINK_NETNSID), 0u);
	EXPECT_EQ(same.by_type.count(LA_LINK), 0u);
	attrs info = parse_attrs(nl_attr(1, same.by_type[LA_LINKINFO]), 4);
	EXPECT_EQ(std::string(info.by_type[LI_KIND].c_str()), "tunx");

	peer_of_tunnel = peer;
	size_t estimate;
	std::string m = fill(dev, &estimate);
	EXPECT_LE(m.size() - NLMSG_HDRLEN, estimate);
	attrs other = link_attrs(m);
	int id = peernet2id(&init_net, peer);
	EXPECT_GE(id, 0) << "the fill gave the peer an id";
	EXPECT_EQ((int)u32_of(other.by_type[LA_LINK_NETNSID]), id);
	// The index equals the device's own, yet it is sent now, since it has to be read in another
	// namespace; with the same namespace above it was left out.
	EXPECT_EQ(u32_of(other.by_type[LA_LINK]), (u32)dev->ifindex);

	dev->rtnl_link_ops = nullptr;
	net_release(peer);
	// Releasing the last reference queues the teardown; the id disappears once those tasks have
	// run.
	for (int i = 0; i < 3; i++)
		ktest_run_tasks();
	EXPECT_EQ(peernet2id(&init_net, peer), -1);
}

TEST_F(rtnl_link_test, get_requests_and_their_refusals)
{
	int one = 1;
	ASSERT_EQ(nl_setopt(s, NLSO_EXT_ACK, one), 0);
	// Index 0 names no device, so the lookup goes by the name attribute.
	std::string m = ask(RTM_LINK_GET, 0, ifinfo() + str_attr(LA_IFNAME, d.named->name));
	EXPECT_EQ(nl_hdr(m).nlmsg_type, RTM_LINK_NEW);
	EXPECT_EQ(nl_s32(m, 20), d.named->ifindex);
	m = ask(RTM_LINK_GET, 0, ifinfo() + str_attr(LA_ALT_IFNAME, "a-first-name"));
	EXPECT_EQ(nl_s32(m, 20), d.named->ifindex);
	m = ask(RTM_LINK_GET, 0, ifinfo(d.eth->ifindex));
	EXPECT_EQ(std::string(link_attrs(m).by_type[LA_IFNAME].c_str()), d.eth->name);

	// In turn: neither index nor name, an unknown name, an attribute that a get does not accept,
	// and 8 bytes where the header takes 16.
	struct {
		std::string payload;
		int err;
		const char *text;
	} refused[] = {
		{ifinfo(), -EINVAL, ""},
		{ifinfo() + str_attr(LA_IFNAME, "nosuch"), -ENODEV, ""},
		{ifinfo(1) + nl_attr(LA_NETNS_PID, nl_u32(1)), -EOPNOTSUPP, "specified netns attribute not supported"},
		{std::string(8, '\0'), -EINVAL, "Invalid header for get link"},
	};
	for (auto &c : refused) {
		m = ask(RTM_LINK_GET, 0, c.payload);
		EXPECT_EQ(ack_error(m), c.err) << c.text;
		EXPECT_EQ(ack_text(m), c.text);
	}

	// Without strict checking any attribute passes; with it only the four a get uses.
	std::string mtu = ifinfo(d.eth->ifindex) + nl_attr(LA_MTU, nl_u32(1500));
	EXPECT_EQ(nl_hdr(ask(RTM_LINK_GET, 0, mtu)).nlmsg_type, RTM_LINK_NEW);
	ASSERT_EQ(nl_setopt(s, NLSO_STRICT_GET, one), 0);
	m = ask(RTM_LINK_GET, 0, mtu);
	EXPECT_EQ(ack_error(m), -EINVAL);
	EXPECT_EQ(ack_text(m), "Unsupported attribute in get link request");
	std::string bad_hdr = ifinfo(d.eth->ifindex);
	// Byte 12 is the start of ifi_change, which a strict get wants zero.
	bad_hdr[12] = 1;
	m = ask(RTM_LINK_GET, 0, bad_hdr);
	EXPECT_EQ(ack_text(m), "Invalid values in header for get link request");
}

TEST_F(rtnl_link_test, dump_filters_by_master)
{
	// A master of -1 selects devices that have none, so named drops out and master itself stays.
	auto msgs = dump(RTM_LINK_GET, ifinfo() + nl_attr(LA_MASTER, nl_u32((u32)-1)));
	std::vector<std::string> names;
	for (auto &m : msgs) {
		if (nl_hdr(m).nlmsg_type != RTM_LINK_NEW)
			continue;
		EXPECT_EQ(nl_hdr(m).nlmsg_flags & (NLM_F_MULTI_MSG | NLM_F_DUMP_FILTERED),
			  NLM_F_MULTI_MSG | NLM_F_DUMP_FILTERED);
		names.push_back(link_attrs(m).by_type[LA_IFNAME].c_str());
	}
	EXPECT_EQ(std::count(names.begin(), names.end(), std::string(d.named->name)), 0);
	EXPECT_EQ(std::count(names.begin(), names.end(), std::string(d.master->name)), 1);

	msgs = dump(RTM_LINK_GET, ifinfo() + nl_attr(LA_MASTER, nl_u32((u32)d.master->ifindex)));
	ASSERT_EQ(msgs.size(), 2u);
	EXPECT_EQ(nl_s32(msgs[0], 20), d.named->ifindex);
}

TEST_F(rtnl_link_test, dump_over_buffers_lists_each_device_once_and_flags_a_change)
{
	std::vector<struct net_device *> more;
	for (int i = 0; i < 12; i++)
		more.push_back(krtnl_dev_create("many%d"));
	auto count_links = [](const std::vector<std::string> &msgs, std::map<int, int> &seen, bool *changed) {
		for (auto &m : msgs) {
			if (nl_hdr(m).nlmsg_type != RTM_LINK_NEW)
				continue;
			// Counted by ifindex, so a device sent twice across a buffer boundary shows as 2.
			seen[nl_s32(m, 20)]++;
			if (nl_hdr(m).nlmsg_flags & NLM_F_DUMP_CHANGED)
				*changed = true;
		}
	};
	int parts = 0;
	std::map<int, int> seen;
	bool changed = false;
	count_links(dump(RTM_LINK_GET, ifinfo(), &parts), seen, &changed);
	EXPECT_GE(parts, 3);
	EXPECT_FALSE(changed);
	// Twelve made here, four from the fixture and loopback; a device left behind by another test
	// would break the sum.
	EXPECT_EQ(seen.size(), 12u + 4u + 1u) << "every device, loopback too";
	for (auto &[index, n] : seen)
		EXPECT_EQ(n, 1) << index;

	struct net_device *added = nullptr;
	seen.clear();
	count_links(dump(RTM_LINK_GET, ifinfo(), nullptr,
			 [&] {
				 // Created once, after the first receive, so the device list changes while the
				 // dump is partway through.
				 if (!added)
					 added = krtnl_dev_create("late%d");
			 }),
		    seen, &changed);
	EXPECT_TRUE(changed);
	krtnl_dev_destroy(added);
	for (auto *f : more)
		krtnl_dev_destroy(f);
}

TEST_F(rtnl_link_test, notifications_of_device_events)
{
	struct socket *l = nl_open(0);
	// Group n is bit n - 1 of the bind mask.
	ASSERT_EQ(nl_bind(l, 0, 1u << (RTNL_GROUP_LINK - 1)), 0);
	rtnl_lock();
	call_netdevice_notifiers(NETDEV_CHANGENAME, d.eth);
	call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, d.eth);
	call_netdevice_notifiers(NETDEV_GOING_DOWN, d.eth);
	rtnl_unlock();
	std::vector<std::string> got;
	for (nl_received r = nl_recv(l); r.ret > 0; r = nl_recv(l))
		for (auto &m : nl_split(r.data))
			got.push_back(m);
	ASSERT_EQ(got.size(), 2u) << "the going-down event sends nothing";
	EXPECT_EQ(nl_hdr(got[0]).nlmsg_type, RTM_LINK_NEW);
	EXPECT_EQ(link_attrs(got[0]).by_type.count(LA_EVENT), 0u);
	EXPECT_EQ(u32_of(link_attrs(got[1]).by_type[LA_EVENT]), (u32)LA_EVENT_NOTIFY_PEERS);

	// A notification that cannot be built reaches the listeners as an error.
	rtnl_lock();
	{
		// Fails the first allocation, that of the message, so nothing can be sent and the
		// listener's socket gets the error instead.
		auto fail = ScopedAllocFailure::nth(1);
		rtmsg_ifinfo_event(RTM_LINK_NEW, d.eth, 0, GFP_KERNEL, 0, nullptr);
	}
	rtnl_unlock();
	EXPECT_EQ(nl_recv(l).ret, -ENOBUFS);
	sock_release(l);
}

TEST_F(rtnl_link_test, link_policy_refusals)
{
	// Several entries sit on either side of a limit: GSO size 320 is refused and 321 passes, and
	// likewise new index 0 and 1, and map 31 and 32 bytes. A name of 16 letters leaves no room for
	// the NUL.
	struct {
		u16 type;
		std::string payload;
		int err;
	} cases[] = {
		{LA_PERM_ADDRESS, std::string(6, 1), -EINVAL},  {LA_TSO_MAX_SIZE, nl_u32(1), -EINVAL},
		{LA_TSO_MAX_SEGS, nl_u32(1), -EINVAL},          {LA_ALLMULTI, nl_u32(1), -EINVAL},
		{LA_GSO_MAX_SIZE, nl_u32(320), -ERANGE},        {LA_GSO_MAX_SIZE, nl_u32(321), 0},
		{LA_GSO_IPV4_MAX_SIZE, nl_u32(320), -ERANGE},   {LA_NEW_IFINDEX, nl_u32(0), -ERANGE},
		{LA_NEW_IFINDEX, nl_u32(1), 0},                 {LA_IFNAME, std::string(16, 'a'), -ERANGE},
		{LA_MAP, std::string(31, 0), -ERANGE},          {LA_MAP, std::string(32, 0), 0},
		{LA_ALT_IFNAME, std::string(127, 'a') + '\0', 0}, {LA_QDISC, "anything", 0},
	};
	for (auto &c : cases) {
		std::string a = nl_attr(c.type, c.payload);
		struct nlattr *tb[LA_MAX + 1];
		int err = __nla_parse(tb, LA_MAX, (const struct nlattr *)a.data(), (int)a.size(), rtnl_link_policy,
				      NL_VALIDATE_LIBERAL, nullptr);
		EXPECT_EQ(err < 0, c.err < 0) << c.type << " gave " << err;
	}
}

TEST_F(rtnl_link_test, dump_buffer_holds_the_largest_device)
{
	std::string plain = nl_msg(RTM_LINK_GET, NLM_F_DUMP_REQ, 1, ifinfo());
	std::string masked = nl_msg(RTM_LINK_GET, NLM_F_DUMP_REQ, 1, ifinfo() + nl_attr(LA_EXT_MASK, nl_u32(1)));
	std::string zero = nl_msg(RTM_LINK_GET, NLM_F_DUMP_REQ, 1, ifinfo() + nl_attr(LA_EXT_MASK, nl_u32(0)));
	// The dispatcher asks before it takes RTNL.
	EXPECT_EQ(rtnl_link_dump_min_alloc(s->sk, (struct nlmsghdr *)plain.data()), 3840u);
	// A mask of 0 counts as no mask and gives the floor; with mask 1 the devices are measured.
	EXPECT_EQ(rtnl_link_dump_min_alloc(s->sk, (struct nlmsghdr *)zero.data()), 3840u);
	size_t largest = 0;
	struct net_device *dev;
	rtnl_lock();
	// The device list is walked under RTNL, which is let go before the call below because that
	// call is made without it.
	list_for_each_entry(dev, &init_net.dev_list, ns_link)
		largest = std::max(largest, rtnl_link_msg_size(dev, 1));
	rtnl_unlock();
	EXPECT_EQ(rtnl_link_dump_min_alloc(s->sk, (struct nlmsghdr *)masked.data()),
		  (u32)nlmsg_total_size((int)largest));
}

/* ---- Namespace ids ---- */

// The family block, then the attributes.
std::string nsid_req(std::initializer_list<std::pair<u16, s32>> list)
{
	// The one-byte family is padded to 4, so in answers the first attribute's value is at 16 + 4 +
	// 4 = 24, the offset these tests read.
	std::string p(4, '\0');
	for (auto &[t, v] : list)
		p += nl_attr(t, nl_u32((u32)v));
	return p;
}

// Pairs a routing socket with two namespaces: the boot one, which requests can name through
// self_fd, and x, which the tests enter in the id table themselves.
struct rtnl_nsid_test : nsfs_files_test, rtnl_requests {
	struct net_namespace *x = nullptr;
	int self_fd = -1;
	static void SetUpTestSuite()
	{
		nsfs_files_test::SetUpTestSuite();
		register_recorders();
	}
	void SetUp() override
	{
		nsfs_files_test::SetUp();
		open_socket();
		// The boot namespace, as its file names it.
		self_fd = open_ns(&netns_operations);
		x = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
		ASSERT_FALSE(IS_ERR(x));
	}
	void TearDown() override
	{
		spin_lock_bh(&init_net.peer_ids_lock);
		// A test may have given the boot namespace an id for itself. That namespace is not torn
		// down, so the id would stay for later tests; each pass removes one until the lookup
		// returns a negative value.
		for (int id; (id = peernet2id(&init_net, &init_net)) >= 0;)
			idr_remove(&init_net.peer_ids, id);
		spin_unlock_bh(&init_net.peer_ids_lock);
		// Null when the test has released x itself.
		if (x)
			net_release(x);
		sock_release(s);
		close_fd((unsigned int)self_fd);
		// Lets the teardown of x finish before the base fixture goes.
		settle();
		nsfs_files_test::TearDown();
	}
	static void settle()
	{
		// A task may queue another, so one run may not be enough.
		for (int i = 0; i < 3; i++)
			ktest_run_tasks();
	}
	// The ids the group-28 listener l was told of, as "new 5" or "del 5".
	static std::vector<std::string> told(struct socket *l)
	{
		std::vector<std::string> out;
		for (nl_received r = nl_recv(l); r.ret > 0; r = nl_recv(l))
			for (auto &m : nl_split(r.data))
				out.push_back(std::string(nl_hdr(m).nlmsg_type == RTM_NSID_NEW ? "new " : "del ") +
					      std::to_string(nl_s32(m, 24)));
		return out;
	}
};

TEST_F(rtnl_nsid_test, assigning_ids)
{
	int one = 1;
	ASSERT_EQ(nl_setopt(s, NLSO_EXT_ACK, one), 0);
	struct socket *l = nl_open(0);
	ASSERT_EQ(nl_bind(l, 0, 1u << (RTNL_GROUP_NSID - 1)), 0);

	// Id 5 is taken by x; the boot namespace (named by this task) cannot have it.
	spin_lock_bh(&init_net.peer_ids_lock);
	// The range 5 to 6 excludes its end, so the outcome is 5 or a failure. Going to the table
	// directly sends no message, and told() does not list this id.
	ASSERT_EQ(idr_alloc(&init_net.peer_ids, x, 5, 6, GFP_ATOMIC), 5);
	spin_unlock_bh(&init_net.peer_ids_lock);
	std::string m = ask(RTM_NSID_NEW, 0, nsid_req({{nsid_id, 5}, {nsid_fd, self_fd}}));
	EXPECT_EQ(ack_error(m), -EEXIST);
	EXPECT_EQ(ack_text(m), "The specified nsid is already used");
	// A negative wanted id takes the lowest free one: 0, a valid id.
	EXPECT_EQ(ack_error(ask(RTM_NSID_NEW, 0, nsid_req({{nsid_id, -1}, {nsid_fd, self_fd}}))), 0);
	EXPECT_EQ(peernet2id(&init_net, &init_net), 0);
	EXPECT_TRUE(peernet_has_id(&init_net, &init_net));
	m = ask(RTM_NSID_NEW, 0, nsid_req({{nsid_id, 9}, {nsid_fd, self_fd}}));
	EXPECT_EQ(ack_error(m), -EEXIST);
	EXPECT_EQ(ack_text(m), "Peer netns already has a nsid assigned");
	EXPECT_EQ(told(l), (std::vector<std::string>{"new 0"}));

	struct {
		std::string payload;
		int err;
		const char *text;
	} refused[] = {
		{nsid_req({{nsid_fd, self_fd}}), -EINVAL, "nsid is missing"},
		{nsid_req({{nsid_id, 3}}), -EINVAL, "Peer netns reference is missing"},
		{nsid_req({{nsid_id, 3}, {nsid_pid, 99999}}), -ESRCH, "Peer netns reference is invalid"},
	};
	for (auto &c : refused) {
		m = ask(RTM_NSID_NEW, 0, c.payload);
		EXPECT_EQ(ack_error(m), c.err) << c.text;
		EXPECT_EQ(ack_text(m), c.text);
	}

	// The query names the peer by its file before its id.
	m = ask(RTM_NSID_GET, 0, nsid_req({{nsid_id, 5}, {nsid_fd, self_fd}}));
	EXPECT_EQ(nl_hdr(m).nlmsg_type, RTM_NSID_NEW);
	// 0 is the boot namespace's id, not the 5 also given: the file won.
	EXPECT_EQ(nl_s32(m, 24), 0);
	m = ask(RTM_NSID_GET, 0, nsid_req({{nsid_id, 5}}));
	EXPECT_EQ(nl_s32(m, 24), 5);
	EXPECT_EQ(ack_error(ask(RTM_NSID_GET, 0, nsid_req({{nsid_id, 6}}))), -ENOENT);

	spin_lock_bh(&init_net.peer_ids_lock);
	idr_remove(&init_net.peer_ids, 5);
	spin_unlock_bh(&init_net.peer_ids_lock);
	sock_release(l);
}

TEST_F(rtnl_nsid_test, dump_resumes_at_the_first_id_not_sent)
{
	spin_lock_bh(&init_net.peer_ids_lock);
	for (int i = 0; i < 300; i++)
		ASSERT_EQ(idr_alloc(&init_net.peer_ids, x, i, i + 1, GFP_ATOMIC), i);
	spin_unlock_bh(&init_net.peer_ids_lock);
	int parts = 0;
	auto msgs = dump(RTM_NSID_GET, std::string(1, '\0'), &parts);
	std::vector<int> ids;
	for (auto &m : msgs)
		if (nl_hdr(m).nlmsg_type == RTM_NSID_NEW)
			ids.push_back(nl_s32(m, 24));
	// Each answer has 16 + 4 + 8 = 28 bytes; 300 make 8400, which two receives of 4096 cannot
	// hold.
	EXPECT_GE(parts, 3);
	ASSERT_EQ(ids.size(), 300u);
	for (int i = 0; i < 300; i++)
		EXPECT_EQ(ids[i], i);
	spin_lock_bh(&init_net.peer_ids_lock);
	for (int i = 0; i < 300; i++)
		idr_remove(&init_net.peer_ids, i);
	spin_unlock_bh(&init_net.peer_ids_lock);
}

TEST_F(rtnl_nsid_test, a_dying_namespace_is_forgotten_by_exactly_its_holders)
{
	struct net_namespace *b = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(b));
	struct socket *l = nl_open(0), *lb = nullptr;
	ASSERT_EQ(nl_bind(l, 0, 1u << (RTNL_GROUP_NSID - 1)), 0);
	ASSERT_EQ(sock_create_kern(b, AF_NETLINK, SOCK_RAW, 0, &lb), 0);
	ASSERT_EQ(nl_bind(lb, 0, 1u << (RTNL_GROUP_NSID - 1)), 0);

	EXPECT_EQ(peernet2id_alloc(&init_net, x, GFP_KERNEL), 0);
	EXPECT_EQ(peernet2id_alloc(&init_net, x, GFP_KERNEL), 0) << "an existing id is kept";
	EXPECT_EQ(told(l), (std::vector<std::string>{"new 0"}));
	// Drops the last reference but just queues the teardown, so x can still be passed to the next
	// call.
	net_release(x);
	// Dying but not yet torn down: no new id, nothing sent.
	EXPECT_EQ(peernet2id_alloc(b, x, GFP_KERNEL), -1);
	// Keeps TearDown() from releasing it a second time.
	x = nullptr;
	settle();
	EXPECT_EQ(told(l), (std::vector<std::string>{"del 0"}));
	EXPECT_TRUE(told(lb).empty());
	EXPECT_EQ(peernet2id(&init_net, x), -1);
	sock_release(lb);
	sock_release(l);
	net_release(b);
}

} // namespace
