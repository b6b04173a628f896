// Neighbour messages over routing netlink on the fixture table: adding,
// getting, dumping and deleting entries and proxy entries, the entries'
// announcements on the neighbour group, and the table dump and set.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/kboot.h"
#include "support/krtnl.h"
#include "support/kneigh.h"
#include "support/ktask.h"
#include <net/neighbour.h>
#include <zelvo/err.h>
#include <zelvo/nsproxy.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/user_namespace.h>
#include <uapi/neighbour.h>
#include <uapi/rtnetlink.h>
#include <zelvo/etherdevice.h>
#include "support/klog.h"

namespace {

std::string bytes_of(const void *p, size_t n) { return std::string((const char *)p, n); }

std::string ndm(u8 family, int ifindex, u16 state = 0, u8 flags = 0, u8 type = 0)
{
	struct neigh_msghdr h = {};
	h.ndm_family = family;
	h.ndm_ifindex = ifindex;
	h.ndm_state = state;
	h.ndm_flags = flags;
	h.ndm_type = type;
	return bytes_of(&h, sizeof(h));
}
std::string dst(u32 key) { return nl_attr(NA_DST, bytes_of(&key, 4)); }
std::string lladdr(u8 last)
{
	const u8 ha[6] = {0x02, 0, 0, 0, 0, last};
	return nl_attr(NA_LLADDR, bytes_of(ha, 6));
}

// Attributes of a message from offset start: the first of each type.
std::map<int, std::string> attrs_of(const std::string &m, size_t start)
{
	std::map<int, std::string> a;
	for (size_t off = start; off + 4 <= m.size();) {
		struct nlattr h;
		memcpy(&h, m.data() + off, 4);
		if (h.nla_len < 4 || off + h.nla_len > m.size())
			break;
		a.emplace(h.nla_type & NLA_TYPE_MASK, m.substr(off + 4, h.nla_len - 4));
		off += NLA_ALIGN(h.nla_len);
	}
	return a;
}
struct neigh_msghdr ndm_of(const std::string &m)
{
	struct neigh_msghdr h = {};
	memcpy(&h, m.data() + 16, sizeof(h));
	return h;
}
int ack_error(const std::string &m) { return nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR ? nl_s32(m, 16) : 1; }
std::string ack_text(const std::string &m)
{
	if (nl_hdr(m).nlmsg_type != NLMSG_TYPE_ERROR)
		return "";
	struct nlmsghdr h = nl_hdr(m);
	size_t start = 20 + ((h.nlmsg_flags & NLM_F_ACK_CAPPED) ? 16 : NLMSG_ALIGN(nl_hdr(m.substr(20)).nlmsg_len));
	auto a = attrs_of(m, start);
	return a.count(NLERR_ATTR_MSG) ? std::string(a[NLERR_ATTR_MSG].c_str()) : "";
}

class neigh_nl_test : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		neigh_fixture_boot();
		static bool registered;
		if (!registered) {
			registered = true;
			ASSERT_EQ(neigh_netlink_init(), 0);
		}
	}
	void SetUp() override
	{
		host_user_reset();
		fx = neigh_fixture_start();
		tbl = &fx->tbl;
		eth = neigh_eth_create("eth0", 1);
		ASSERT_NE(eth, nullptr);
		s = open_socket(0);
	}
	void TearDown() override
	{
		sock_release(s);
		neigh_fixture_stop(fx);
		neigh_eth_destroy(eth);
		ktest_run_tasks();
	}
	static struct socket *open_socket(u32 groups)
	{
		struct socket *sock = nl_open(0);
		EXPECT_TRUE(sock);
		EXPECT_EQ(nl_bind(sock, 0, groups), 0);
		int one = 1;
		EXPECT_EQ(nl_setopt(sock, NLSO_EXT_ACK, one), 0);
		return sock;
	}
	// The first answer to one request (a reply or the acknowledgement), reading to the acknowledgement.
	std::string ask(u16 type, u16 flags, const std::string &payload, struct socket *on = nullptr)
	{
		on = on ? on : s;
		EXPECT_GT(nl_send(on, nl_msg(type, flags | NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 7, payload), true), 0);
		std::vector<std::string> got;
		for (nl_received r = nl_recv(on); r.ret > 0; r = nl_recv(on)) {
			for (auto &m : nl_split(r.data))
				got.push_back(m);
			if (!got.empty() && nl_hdr(got.back()).nlmsg_type == NLMSG_TYPE_ERROR)
				break;
		}
		return got.empty() ? std::string() : got[0];
	}
	// A dump's messages (without its end), or its error in *err; read in reads of `size` bytes.
	std::vector<std::string> dump(u16 type, const std::string &payload, int *err = nullptr, size_t size = 65536)
	{
		std::vector<std::string> all;
		EXPECT_GT(nl_send(s, nl_msg(type, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 9, payload), true), 0);
		for (int part = 0; part < 1000; part++) {
			nl_received r = nl_recv(s, size);
			if (r.ret <= 0)
				break;
			for (auto &m : nl_split(r.data)) {
				u16 t = nl_hdr(m).nlmsg_type;
				if (t == NLMSG_TYPE_DONE || t == NLMSG_TYPE_ERROR) {
					if (err)
						*err = nl_s32(m, 16);
					// An end with an error carries the reason behind its error number.
					auto a = attrs_of(m, t == NLMSG_TYPE_DONE ? 20 : 36);
					last_text = a.count(NLERR_ATTR_MSG) ? std::string(a[NLERR_ATTR_MSG].c_str()) : "";
					return all;
				}
				all.push_back(m);
			}
		}
		ADD_FAILURE() << "dump without end";
		return all;
	}
	int add(u32 key, u16 state, u16 nlflags, u8 flags = 0, int ll = 9)
	{
		std::string p = ndm(2, eth->dev->ifindex, state, flags) + dst(key);
		if (ll >= 0)
			p += lladdr((u8)ll);
		return ack_error(ask(RTM_NEWNEIGH, nlflags, p));
	}
	struct neighbour *find(u32 key)
	{
		struct neighbour *n = neigh_lookup(tbl, &key, eth->dev);
		if (n)
			neigh_release(n);
		return n;
	}

	struct neigh_fixture *fx;
	struct neigh_table *tbl;
	struct neigh_eth *eth;
	struct socket *s;
	std::string last_text;
};

const u32 K1 = 0x0a000001, K2 = 0x0a000002;

} // namespace

TEST_F(neigh_nl_test, add_get_dump_delete)
{
	struct socket *listener = open_socket(1u << (RTNL_GROUP_NEIGH - 1));
	EXPECT_EQ(add(K1, NUD_PERMANENT, NLM_F_CREATE, 0, 0x21), 0);
	struct neighbour *n = find(K1);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->state, NUD_PERMANENT);
	EXPECT_EQ(atomic_read(&tbl->gc_count), 0) << "a permanent entry is exempt from reclaim";

	// The change was announced on the neighbour group.
	nl_received told = nl_recv(listener);
	ASSERT_GT(told.ret, 0);
	EXPECT_EQ(nl_hdr(told.data).nlmsg_type, RTM_NEWNEIGH);
	sock_release(listener);

	std::string m = ask(RTM_NEIGH_GET, 0, ndm(2, eth->dev->ifindex) + dst(K1));
	ASSERT_EQ(nl_hdr(m).nlmsg_type, RTM_NEWNEIGH);
	EXPECT_EQ(ndm_of(m).ndm_state, NUD_PERMANENT);
	auto a = attrs_of(m, 28);
	EXPECT_EQ(a[NA_DST], bytes_of(&K1, 4));
	EXPECT_EQ((u8)a[NA_LLADDR][5], 0x21);
	EXPECT_EQ(a[NA_CACHEINFO].size(), 16u);
	EXPECT_TRUE(a.count(NA_PROBES));

	auto all = dump(RTM_NEIGH_GET, ndm(2, 0));
	ASSERT_EQ(all.size(), 1u);
	EXPECT_EQ(nl_hdr(all[0]).nlmsg_flags & NLM_F_MULTI_MSG, NLM_F_MULTI_MSG);

	// A later add that is not permanent puts it back under reclaim.
	EXPECT_EQ(add(K1, NUD_REACHABLE, NLM_F_REPLACE), 0);
	EXPECT_EQ(atomic_read(&tbl->gc_count), 1);

	EXPECT_EQ(ack_error(ask(RTM_DELNEIGH, 0, ndm(2, eth->dev->ifindex) + dst(K1))), 0);
	EXPECT_EQ(find(K1), nullptr);
	EXPECT_EQ(ack_error(ask(RTM_DELNEIGH, 0, ndm(2, eth->dev->ifindex) + dst(K1))), -ENOENT);
	EXPECT_EQ(add(K2, NUD_REACHABLE, 0), -ENOENT) << "no NLM_F_CREATE";
	EXPECT_EQ(add(K2, NUD_REACHABLE, NLM_F_CREATE, 0, -1), -EINVAL);
}

TEST_F(neigh_nl_test, an_existing_entry_keeps_its_address_without_replace)
{
	ASSERT_EQ(add(K1, NUD_REACHABLE, NLM_F_CREATE, 0, 0x21), 0);
	EXPECT_EQ(add(K1, NUD_STALE, 0, 0, 0x22), 0);
	struct neighbour *n = find(K1);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->ha[5], 0x21);
	EXPECT_EQ(add(K1, NUD_REACHABLE, NLM_F_CREATE | NLM_F_EXCL), -EEXIST);
	EXPECT_EQ(add(K1, NUD_REACHABLE, NLM_F_REPLACE, 0, 0x22), 0);
	EXPECT_EQ(n->ha[5], 0x22);
}

TEST_F(neigh_nl_test, use_starts_resolution_only)
{
	struct neighbour *n = __neigh_create(tbl, &K1, eth->dev, false);
	ASSERT_FALSE(IS_ERR(n));
	EXPECT_EQ(add(K1, NUD_REACHABLE, 0, NTF_USE, 0x33), 0);
	EXPECT_EQ(n->state, NUD_INCOMPLETE) << "resolving, not the state asked for";
	EXPECT_EQ(n->ha[5], 0);
	EXPECT_EQ(fx->probes.size(), 1u);
}

TEST_F(neigh_nl_test, delete_of_an_entry_held_elsewhere)
{
	ASSERT_EQ(add(K1, NUD_REACHABLE, NLM_F_CREATE), 0);
	struct neighbour *held = neigh_lookup(tbl, &K1, eth->dev);
	ASSERT_NE(held, nullptr);
	EXPECT_EQ(ack_error(ask(RTM_DELNEIGH, 0, ndm(2, eth->dev->ifindex) + dst(K1))), 0);
	EXPECT_EQ(held->state, NUD_FAILED);
	EXPECT_EQ(held->dead, 0) << "still linked while another holds it";
	EXPECT_EQ(find(K1), held);
	neigh_release(held);
	// Without the other holder the delete takes it out.
	EXPECT_EQ(ack_error(ask(RTM_DELNEIGH, 0, ndm(2, eth->dev->ifindex) + dst(K1))), 0);
	EXPECT_EQ(find(K1), nullptr);
}

TEST_F(neigh_nl_test, dump_requests_strict_and_liberal)
{
	ASSERT_EQ(add(K1, NUD_REACHABLE, NLM_F_CREATE), 0);
	ASSERT_EQ(add(K2, NUD_STALE, NLM_F_CREATE), 0);
	int err = 1;
	auto all = dump(RTM_NEIGH_GET, ndm(2, eth->dev->ifindex), &err);
	EXPECT_EQ(all.size(), 2u) << "a liberal request ignores the header's index";
	int one = 1;
	ASSERT_EQ(nl_setopt(s, NLSO_STRICT_GET, one), 0);
	all = dump(RTM_NEIGH_GET, ndm(2, eth->dev->ifindex), &err);
	EXPECT_EQ(err, -EINVAL);
	EXPECT_EQ(last_text, "Invalid values in header for neighbor dump request");
	EXPECT_TRUE(all.empty());

	// Devices without a master: both entries, marked as filtered.
	all = dump(RTM_NEIGH_GET, ndm(2, 0) + nl_attr(NA_MASTER, nl_u32((u32)-1)), &err);
	ASSERT_EQ(all.size(), 2u);
	EXPECT_EQ(nl_hdr(all[0]).nlmsg_flags & NLM_F_DUMP_FILTERED, NLM_F_DUMP_FILTERED);
	all = dump(RTM_NEIGH_GET, ndm(2, 0) + nl_attr(NA_MASTER, nl_u32(77)), &err);
	EXPECT_TRUE(all.empty());
	all = dump(RTM_NEIGH_GET, ndm(2, 0) + nl_attr(NA_PROBES, nl_u32(1)), &err);
	EXPECT_EQ(last_text, "Unsupported attribute in neighbor dump request");

	// More than one buffer holds: each later part resumes where the last stopped, inside a bucket or not.
	for (u32 i = 3; i < 150; i++)
		ASSERT_EQ(add(0x0a000000 + i, NUD_STALE, NLM_F_CREATE), 0);
	// A socket that never read more than 4096 bytes gets dump buffers of the floor size.
	sock_release(s);
	s = open_socket(0);
	all = dump(RTM_NEIGH_GET, ndm(2, 0), &err, 4096);
	EXPECT_EQ(err, 0);
	std::set<std::string> keys;
	for (auto &msg : all)
		keys.insert(attrs_of(msg, 28)[NA_DST]);
	EXPECT_EQ(all.size(), 149u);
	EXPECT_EQ(keys.size(), 149u);
}

TEST_F(neigh_nl_test, proxy_entries_in_add_get_dump_and_delete)
{
	EXPECT_EQ(add(K1, NUD_PERMANENT, 0, NTF_PROXY, -1), 0);
	struct pneigh_node *pn = __pneigh_lookup(tbl, &init_net, &K1, eth->dev);
	ASSERT_NE(pn, nullptr);
	EXPECT_EQ(pn->permanent, 1);
	std::string m = ask(RTM_NEIGH_GET, 0, ndm(2, eth->dev->ifindex, 0, NTF_PROXY) + dst(K1));
	ASSERT_EQ(nl_hdr(m).nlmsg_type, RTM_NEWNEIGH);
	EXPECT_EQ(ndm_of(m).ndm_flags, NTF_PROXY);
	EXPECT_EQ(ndm_of(m).ndm_type, 1);
	m = ask(RTM_NEIGH_GET, 0, ndm(2, eth->dev->ifindex, 0, NTF_PROXY) + dst(K2));
	EXPECT_EQ(ack_error(m), -ENOENT);
	EXPECT_EQ(ack_text(m), "Proxy neighbour entry not found");

	auto all = dump(RTM_NEIGH_GET, ndm(2, 0, 0, NTF_PROXY));
	ASSERT_EQ(all.size(), 1u);
	EXPECT_EQ(dump(RTM_NEIGH_GET, ndm(2, 0)).size(), 0u) << "a plain dump lists neighbour entries only";
	EXPECT_EQ(add(K2, 0, 0, NTF_PROXY, -1) , 0);
	EXPECT_EQ(add(0x0a000003, 0, 0, NTF_PROXY | NTF_EXT_LEARNED, -1), 0);
	EXPECT_EQ(ack_error(ask(RTM_DELNEIGH, 0, ndm(2, eth->dev->ifindex, 0, NTF_PROXY) + dst(K1))), 0);
	EXPECT_EQ(__pneigh_lookup(tbl, &init_net, &K1, eth->dev), nullptr);
	EXPECT_EQ(ack_error(ask(RTM_DELNEIGH, 0, ndm(2, eth->dev->ifindex, 0, NTF_PROXY) + dst(K1))), -ENOENT);
}

TEST_F(neigh_nl_test, get_request_refusals)
{
	int idx = eth->dev->ifindex;
	struct row {
		std::string payload;
		int err;
		const char *text;
	} rows[] = {
		{ndm(2, idx).substr(0, 8), -EINVAL, "Invalid header for neighbor get request"},
		{ndm(2, idx, NUD_REACHABLE) + dst(K1), -EINVAL, "Invalid values in header for neighbor get request"},
		{ndm(2, idx, 0, NTF_ROUTER) + dst(K1), -EINVAL, "Invalid flags in header for neighbor get request"},
		{ndm(3, idx) + dst(K1), -EAFNOSUPPORT, "Unsupported family in header for neighbor get request"},
		{ndm(2, idx) + dst(K1) + lladdr(1), -EINVAL, "Unsupported attribute in neighbor get request"},
		{ndm(2, idx) + nl_attr(NA_DST, "ab"), -EINVAL, "Invalid network address in neighbor get request"},
		{ndm(2, 9999) + dst(K1), -ENODEV, "Unknown device ifindex"},
		{ndm(2, idx), -EINVAL, "Network address not specified"},
		{ndm(2, 0) + dst(K1), -EINVAL, "No device specified"},
		{ndm(2, idx) + dst(K1), -ENOENT, "Neighbour entry not found"},
	};
	for (const auto &r : rows) {
		std::string m = ask(RTM_NEIGH_GET, 0, r.payload);
		EXPECT_EQ(ack_error(m), r.err) << r.text;
		EXPECT_EQ(ack_text(m), r.text);
	}
	// Add refusals.
	std::string m = ask(RTM_NEWNEIGH, NLM_F_CREATE, ndm(2, idx, NUD_PERMANENT) + nl_attr(NA_FLAGS_EXT, nl_u32(2)));
	EXPECT_EQ(ack_error(m), -EINVAL) << "only the managed bit is an extended flag";
	m = ask(RTM_NEWNEIGH, NLM_F_CREATE,
		ndm(2, idx, NUD_PERMANENT) + dst(K1) + nl_attr(NA_FLAGS_EXT, nl_u32(NTF_EXT_MANAGED)));
	EXPECT_EQ(ack_text(m), "Invalid NTF_* flag for permanent entry");
	m = ask(RTM_NEWNEIGH, NLM_F_CREATE, ndm(2, idx, NUD_REACHABLE) + dst(K1) + nl_attr(NA_LLADDR, "ab"));
	EXPECT_EQ(ack_text(m), "Invalid link address");
	m = ask(RTM_NEWNEIGH, NLM_F_CREATE, ndm(2, 0, NUD_REACHABLE) + dst(K1));
	EXPECT_EQ(ack_text(m), "Device not specified");
}

namespace {
// Switches the running task to a namespace (its own nsproxy).
void enter(struct net_namespace *net)
{
	struct nsproxy *n = nsproxy_create(0, current, &init_user_ns, current->fs);
	ASSERT_FALSE(IS_ERR(n));
	net_release(n->net_ns);
	n->net_ns = get_net(net);
	task_switch_nsproxy(current, n);
}
std::string tbl_hdr(u8 family = 2)
{
	struct neigh_table_msghdr h = {};
	h.ndtm_family = family;
	return bytes_of(&h, sizeof(h));
}
std::string name_attr() { return nl_attr(NTA_NAME, std::string("test_cache", 11)); }
std::string u64_attr(u16 type, u64 v) { return nl_attr(type, bytes_of(&v, 8)); }
} // namespace

TEST_F(neigh_nl_test, table_set_and_dump)
{
	std::string parms = nl_attr(NTA_PARMS | NLA_F_NESTED, nl_attr(NTPA_QUEUE_LEN, nl_u32(3)) +
								  u64_attr(NTPA_BASE_REACHABLE_TIME, 10000) +
								  nl_attr(NTPA_UCAST_PROBES, nl_u32(5)));
	EXPECT_EQ(ack_error(ask(RTM_NEIGHTBL_SET, 0, tbl_hdr() + name_attr() + parms +
							    nl_attr(NTA_THRESH1, nl_u32(7)))),
		  0);
	EXPECT_EQ(tbl->parms.values[NEIGH_VAR_UNRES_QLEN_BYTES], 5886);
	EXPECT_EQ(tbl->parms.values[NEIGH_VAR_UCAST_SOLICIT], 5);
	EXPECT_EQ(tbl->parms.values[NEIGH_VAR_BASE_REACHABLE_TIME], 1000);
	EXPECT_GE(tbl->parms.reachable_time, 500);
	EXPECT_LT(tbl->parms.reachable_time, 1500);
	EXPECT_TRUE(tbl->parms.values_set & (1UL << NEIGH_VAR_UNRES_QLEN_BYTES));
	EXPECT_EQ(tbl->gc_thresh1, 7);

	std::string zero = nl_attr(NTA_PARMS | NLA_F_NESTED, u64_attr(NTPA_INTERVAL_PROBE_TIME_MS, 0));
	EXPECT_EQ(ack_error(ask(RTM_NEIGHTBL_SET, 0, tbl_hdr() + name_attr() + zero)), -ERANGE)
		<< "below the policy's minimum of 1";
	EXPECT_EQ(ack_error(ask(RTM_NEIGHTBL_SET, 0, tbl_hdr() + nl_attr(NTA_NAME, std::string("other", 6)))),
		  -ENOENT);
	EXPECT_EQ(ack_error(ask(RTM_NEIGHTBL_SET, 0, tbl_hdr())), -EINVAL);

	// The dump: the table with its default set, then each device set.
	struct neigh_parms *p = neigh_parms_alloc(eth->dev, tbl);
	auto all = dump(RTM_NEIGHTBL_GET, tbl_hdr(0));
	ASSERT_EQ(all.size(), 2u);
	EXPECT_EQ(nl_hdr(all[0]).nlmsg_type, RTM_NEIGHTBL_NEW);
	auto a = attrs_of(all[0], 20);
	EXPECT_EQ(std::string(a[NTA_NAME].c_str()), "test_cache");
	EXPECT_EQ(a[NTA_CONFIG].size(), 32u);
	EXPECT_EQ(a[NTA_STATS].size(), 88u);
	auto defaults = attrs_of(a[NTA_PARMS], 0);
	EXPECT_EQ(nl_s32(defaults[NTPA_QUEUE_LEN], 0), 3);
	EXPECT_FALSE(defaults.count(NTPA_IFINDEX));
	auto dev_set = attrs_of(attrs_of(all[1], 20)[NTA_PARMS], 0);
	EXPECT_EQ(nl_s32(dev_set[NTPA_IFINDEX], 0), eth->dev->ifindex);
	neigh_parms_release(tbl, p);
	rcu_test_end_grace_period();
}

TEST_F(neigh_nl_test, table_set_takes_the_counts_the_sysctl_files_take)
{
	// Each count at its last accepted and first refused value; a refusal
	// changes nothing, not even the request's other attributes.
	struct {
		u16 type;
		u32 last_ok;
		int var;
		int stored;
	} cases[] = {
		{NTPA_QUEUE_LEN, 1094538, NEIGH_VAR_UNRES_QLEN_BYTES, 1094538 * 1962},
		{NTPA_QUEUE_LENBYTES, 0x7fffffff, NEIGH_VAR_UNRES_QLEN_BYTES, 0x7fffffff},
		{NTPA_PROXY_QLEN, 0x7fffffff, NEIGH_VAR_PROXY_QLEN, 0x7fffffff},
		{NTPA_APP_PROBES, 0x7fffffff, NEIGH_VAR_APP_SOLICIT, 0x7fffffff},
		{NTPA_UCAST_PROBES, 0x7fffffff, NEIGH_VAR_UCAST_SOLICIT, 0x7fffffff},
		{NTPA_MCAST_PROBES, 0x7fffffff, NEIGH_VAR_MCAST_SOLICIT, 0x7fffffff},
		{NTPA_MCAST_REPROBES, 0x7fffffff, NEIGH_VAR_MCAST_RESOLICIT, 0x7fffffff},
	};
	std::vector<int> saved(tbl->parms.values, tbl->parms.values + NEIGH_VAR_DATA_MAX);
	for (auto &c : cases) {
		SCOPED_TRACE(c.type);
		tbl->parms.values[c.var] = 17;
		tbl->parms.values[NEIGH_VAR_GC_STALE_TIME] = 1;
		std::string too_big = nl_attr(NTA_PARMS | NLA_F_NESTED, u64_attr(NTPA_GC_STALETIME, 5000) +
									  nl_attr(c.type, nl_u32(c.last_ok + 1)));
		std::string m = ask(RTM_NEIGHTBL_SET, 0, tbl_hdr() + name_attr() + too_big);
		EXPECT_EQ(ack_error(m), -ERANGE);
		EXPECT_EQ(ack_text(m), "integer out of range");
		EXPECT_EQ(tbl->parms.values[c.var], 17);
		EXPECT_EQ(tbl->parms.values[NEIGH_VAR_GC_STALE_TIME], 1);
		std::string last = nl_attr(NTA_PARMS | NLA_F_NESTED, nl_attr(c.type, nl_u32(c.last_ok)));
		EXPECT_EQ(ack_error(ask(RTM_NEIGHTBL_SET, 0, tbl_hdr() + name_attr() + last)), 0);
		EXPECT_EQ(tbl->parms.values[c.var], c.stored);
	}
	std::copy(saved.begin(), saved.end(), tbl->parms.values);
}

TEST_F(neigh_nl_test, thresholds_only_from_the_initial_namespace)
{
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	enter(other);
	struct socket *there = open_socket(0);
	enter(&init_net);
	struct neigh_parms *p = neigh_parms_alloc(eth->dev, tbl);
	p->net = other;
	std::string parms = nl_attr(NTA_PARMS | NLA_F_NESTED, nl_attr(NTPA_IFINDEX, nl_u32(eth->dev->ifindex)) +
								  nl_attr(NTPA_PROXY_QLEN, nl_u32(9)));
	EXPECT_EQ(ack_error(ask(RTM_NEIGHTBL_SET, 0, tbl_hdr() + name_attr() + parms + nl_attr(NTA_THRESH3, nl_u32(5)),
				there)),
		  -ENOENT);
	EXPECT_EQ(p->values[NEIGH_VAR_PROXY_QLEN], 9) << "the parameter change of the same request stays";
	EXPECT_EQ(tbl->gc_thresh3, 1024);
	p->net = &init_net;
	neigh_parms_release(tbl, p);
	sock_release(there);
	net_release(other);
	rcu_test_end_grace_period();
	for (int i = 0; i < 3; i++)
		ktest_run_tasks();
}

// Forwarding-database messages.

namespace {
std::vector<std::string> fdb_calls;
template <char WHO>
int record_fdb_add(struct neigh_msghdr *ndm, struct nlattr **, struct net_device *dev, const unsigned char *addr,
		   u16 vid, u16, struct netlink_ext_ack *)
{
	fdb_calls.push_back(std::string(WHO == 'm' ? "master" : "self") + " for " + dev->name + " flags " +
			    std::to_string(ndm->ndm_flags) + " last " + std::to_string(addr[5]) + " vid " +
			    std::to_string(vid));
	return 0;
}
const struct net_device_ops master_ops = {.ndo_fdb_add = record_fdb_add<'m'>};
const struct net_device_ops port_ops = {.ndo_fdb_add = record_fdb_add<'s'>};

std::string fdb_hdr(int ifindex, u8 flags, u16 state = NUD_PERMANENT) { return ndm(7, ifindex, state, flags); }
std::string mac(u8 a0, u8 last)
{
	const u8 ha[6] = {a0, 0, 0, 0, 0, last};
	return nl_attr(NA_LLADDR, bytes_of(ha, 6));
}
void bridge_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->addr_len = 6;
	dev->mtu = 1500;
}
} // namespace

TEST_F(neigh_nl_test, fdb_requests_reach_master_self_or_both)
{
	struct net_device *br = alloc_netdev(0, "br0", NAME_USER, bridge_setup);
	struct net_device *port = alloc_netdev(0, "port0", NAME_USER, bridge_setup);
	br->device_ops = &master_ops;
	br->priv_flags |= PRIV_BRIDGE_MASTER;
	port->device_ops = &port_ops;
	port->priv_flags |= PRIV_BRIDGE_PORT;
	ASSERT_EQ(register_netdev(br), 0);
	ASSERT_EQ(register_netdev(port), 0);
	rtnl_lock();
	ASSERT_EQ(netdev_master_upper_dev_link(port, br, nullptr, nullptr, nullptr), 0);
	rtnl_unlock();

	struct row {
		u8 flags;
		std::vector<std::string> calls;
	} rows[] = {
		{0, {"master for port0 flags 0 last 7 vid 0"}},
		{NTF_SELF, {"self for port0 flags 2 last 7 vid 0"}},
		{NTF_SELF | NTF_MASTER, {"master for port0 flags 6 last 7 vid 0", "self for port0 flags 2 last 7 vid 0"}},
	};
	for (const auto &r : rows) {
		fdb_calls.clear();
		EXPECT_EQ(ack_error(ask(RTM_NEWNEIGH, 0, fdb_hdr(port->ifindex, r.flags) + mac(2, 7))), 0);
		EXPECT_EQ(fdb_calls, r.calls) << (int)r.flags;
	}

	rtnl_lock();
	netdev_upper_dev_unlink(port, br);
	rtnl_unlock();
	unregister_netdev(port);
	unregister_netdev(br);
	free_netdev(port);
	free_netdev(br);
}

TEST_F(neigh_nl_test, the_default_fdb_of_an_ethernet_device)
{
	int idx = eth->dev->ifindex;
	EXPECT_EQ(ack_error(ask(RTM_NEWNEIGH, 0, fdb_hdr(idx, 0) + mac(2, 7))), -EOPNOTSUPP) << "not a bridge port";

	struct socket *listener = open_socket(1u << (RTNL_GROUP_NEIGH - 1));
	EXPECT_EQ(ack_error(ask(RTM_NEWNEIGH, 0, fdb_hdr(idx, NTF_SELF) + mac(2, 7))), 0);
	EXPECT_EQ(netdev_uc_count(eth->dev), 1);
	nl_received told = nl_recv(listener);
	ASSERT_GT(told.ret, 0);
	EXPECT_EQ(nl_hdr(told.data).nlmsg_type, RTM_NEWNEIGH);
	EXPECT_EQ(ndm_of(told.data).ndm_family, 7);
	EXPECT_EQ(ndm_of(told.data).ndm_flags, NTF_SELF);
	sock_release(listener);

	// Again: no error, unless the request wanted a new entry.
	EXPECT_EQ(ack_error(ask(RTM_NEWNEIGH, 0, fdb_hdr(idx, NTF_SELF) + mac(2, 7))), 0);
	EXPECT_EQ(ack_error(ask(RTM_NEWNEIGH, NLM_F_EXCL, fdb_hdr(idx, NTF_SELF) + mac(2, 7))), -EEXIST);
	// Link-local group addresses join the unicast list, other multicast the multicast list.
	EXPECT_EQ(ack_error(ask(RTM_NEWNEIGH, 0, fdb_hdr(idx, NTF_SELF) + nl_attr(NA_LLADDR, std::string("\x01\x80\xc2\x00\x00\x0e", 6)))),
		  0);
	EXPECT_EQ(netdev_uc_count(eth->dev), 2);
	EXPECT_EQ(ack_error(ask(RTM_NEWNEIGH, 0, fdb_hdr(idx, NTF_SELF) + mac(1, 5))), 0);
	EXPECT_EQ(netdev_mc_count(eth->dev), 1);

	KlogCapture log;
	std::string vlan5 = nl_attr(NA_VLAN, std::string("\x05\x00", 2));
	EXPECT_EQ(ack_error(ask(RTM_NEWNEIGH, 0, fdb_hdr(idx, NTF_SELF) + mac(2, 8) + vlan5)), -EINVAL);
	EXPECT_TRUE(log.contains("vlans aren't supported yet for dev_uc|mc_add()"));
	EXPECT_EQ(ack_text(ask(RTM_NEWNEIGH, 0, fdb_hdr(idx, NTF_SELF) + mac(2, 8) +
						 nl_attr(NA_VLAN, std::string("\xff\x0f", 2)))),
		  "invalid vlan id");
	// 1 and 4094 are the ids there are: they pass the id check and meet the list's refusal.
	for (u16 vid : {0, 1, 4094}) {
		std::string v((const char *)&vid, 2);
		EXPECT_EQ(ack_text(ask(RTM_NEWNEIGH, 0, fdb_hdr(idx, NTF_SELF) + mac(2, 8) + nl_attr(NA_VLAN, v))),
			  vid ? "" : "invalid vlan id")
			<< vid;
	}
	EXPECT_EQ(ack_text(ask(RTM_NEWNEIGH, 0, fdb_hdr(0, NTF_SELF) + mac(2, 8))), "invalid ifindex");
	EXPECT_EQ(ack_text(ask(RTM_NEWNEIGH, 0, fdb_hdr(idx, NTF_SELF) + nl_attr(NA_LLADDR, "abc"))), "invalid address");

	// A bulk delete is parsed strictly: a master filter is no attribute of it.
	std::string bulk = fdb_hdr(idx, NTF_SELF) + nl_attr(NA_MASTER, nl_u32(1));
	EXPECT_EQ(ack_error(ask(RTM_DELNEIGH, NLM_F_MATCHING, bulk)), -EINVAL);
	EXPECT_EQ(ack_error(ask(RTM_DELNEIGH, NLM_F_MATCHING, fdb_hdr(idx, NTF_SELF))), -EOPNOTSUPP);

	// A legacy request of just the header dumps every entry.
	auto all = dump(RTM_NEIGH_GET, ndm(7, 0));
	EXPECT_EQ(all.size(), 3u);
	EXPECT_EQ(ack_error(ask(RTM_DELNEIGH, 0, fdb_hdr(idx, NTF_SELF) + mac(2, 7))), 0);
	EXPECT_EQ(netdev_uc_count(eth->dev), 1);
	EXPECT_EQ(ack_error(ask(RTM_DELNEIGH, 0, fdb_hdr(idx, NTF_SELF, NUD_REACHABLE) + mac(1, 5))), -EINVAL);
}

TEST_F(neigh_nl_test, an_fdb_dump_split_inside_a_device_resumes_at_its_entry)
{
	int idx = eth->dev->ifindex;
	for (int i = 0; i < 120; i++)
		ASSERT_EQ(ack_error(ask(RTM_NEWNEIGH, 0, fdb_hdr(idx, NTF_SELF) + mac(2, (u8)i))), 0);
	sock_release(s);
	s = open_socket(0);
	int err = 1;
	auto all = dump(RTM_NEIGH_GET, ndm(7, 0), &err, 4096);
	EXPECT_EQ(err, 0);
	std::set<std::string> addrs;
	for (auto &m : all)
		addrs.insert(attrs_of(m, 28)[NA_LLADDR]);
	EXPECT_EQ(all.size(), 120u);
	EXPECT_EQ(addrs.size(), 120u);
}
