// Walkers over the IPv6 routing tree: a suspended walker moved by
// deletions and repairs, the cleaner's verdicts, garbage collection of
// expiring routes with its timer, the route dump in parts (multipath
// routes, tree changes, missing tables) and /proc/net/ipv6_route.
#include <algorithm>
#include <tuple>

#include "support/kfib6.h"
#include "support/kproc_net.h"
#include "support/kbpf.h"
#include <zelvo/bpf.h>
#include <zelvo/file.h>
#include <zelvo/seq_file.h>
#include <net/netlink.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/timer.h>
#include <zelvo/proc_fs.h>
#include <zelvo/sprintf.h>
#include <zelvo/user_namespace.h>
#include <uapi/rtnetlink.h>

namespace {

using ip6_fib_walk = kfib6_env;

// Visits one route per call; suspends after stop_at.
struct recording_walker {
	struct fib6_walker w = {};
	std::vector<struct fib6_info *> seen;
	struct fib6_info *stop_at = nullptr;

	static int visit(struct fib6_walker *w)
	{
		auto *r = (recording_walker *)w->args;
		struct fib6_info *rt = w->leaf;
		r->seen.push_back(rt);
		w->leaf = rt->next;
		return rt == r->stop_at ? 1 : 0;
	}
	explicit recording_walker(struct fib6_table *tb)
	{
		w.root = &tb->root;
		w.func = visit;
		w.args = this;
	}
};

TEST_F(ip6_fib_walk, suspended_walker_survives_deletions_around_it)
{
	enum { A, B1, B2, C, D };
	struct scenario {
		const char *what;
		int stop_at;
		std::vector<int> deleted;
	} scenarios[] = {
		{"its leaf, then its node and the fork above", B1, {B2, B1}},
		{"the node it finished, with the fork above", C, {C}},
		{"the parent's route", B1, {A}},
		{"a node still to come", B1, {C, D}},
	};
	for (auto &s : scenarios) {
		SCOPED_TRACE(s.what);
		struct fib6_info *r[] = {route("2001:db8::", 32), route("2001:db8::", 48, nullptr, 1),
					 route("2001:db8::", 48, nullptr, 2), route("2001:db8:1::", 48),
					 route("2001:db8:8000::", 33)};
		for (struct fib6_info *rt : r)
			ASSERT_EQ(add(rt), 0);

		recording_walker full(tb);
		ASSERT_EQ(fib6_walk(net, &full.w), 0);
		EXPECT_TRUE(list_empty(&net->ipv6.walkers));

		recording_walker part(tb);
		part.stop_at = r[s.stop_at];
		ASSERT_EQ(fib6_walk(net, &part.w), 1);
		EXPECT_FALSE(list_empty(&net->ipv6.walkers)) << "a suspended walker stays registered";
		std::vector<struct fib6_info *> expect = part.seen;
		for (int d : s.deleted)
			ASSERT_EQ(del(r[d]), 0);
		auto it = std::find(full.seen.begin(), full.seen.end(), r[s.stop_at]);
		for (++it; it != full.seen.end(); ++it) {
			bool gone = false;
			for (int d : s.deleted)
				gone |= *it == r[d];
			if (!gone)
				expect.push_back(*it);
		}
		spin_lock_bh(&tb->lock);
		EXPECT_EQ(fib6_walk_resume(&part.w), 0);
		spin_unlock_bh(&tb->lock);
		fib6_walker_unlink(net, &part.w);
		EXPECT_EQ(part.seen, expect) << "post-order goes on without repeats";

		for (struct fib6_info *rt : r)
			del(rt);
	}
}

TEST_F(ip6_fib_walk, cleaner_deletes_keeps_and_skips_rings)
{
	struct fib6_info *m1 = route("2001:db8::", 64, "fe80::1"), *m2 = route("2001:db8::", 64, "fe80::2"),
			 *m3 = route("2001:db8::", 64, "fe80::3"), *after = route("2001:db8::", 64, nullptr, 2000),
			 *gone = route("2001:db8:1::", 64, nullptr, 5), *kept = route("2001:db8:1::", 64, nullptr, 6);
	for (struct fib6_info *rt : {m1, m2, m3, after, gone, kept})
		ASSERT_EQ(add(rt), 0);
	struct verdicts {
		std::vector<struct fib6_info *> asked;
		struct fib6_info *skip_ring, *drop;
	} v = {{}, m1, gone};
	fib6_clean_all(
		net,
		[](struct fib6_info *rt, void *arg) {
			auto *v = (verdicts *)arg;
			v->asked.push_back(rt);
			return rt == v->skip_ring ? -2 : rt == v->drop ? -1 : 0;
		},
		&v);
	std::vector<struct fib6_info *> asked;
	for (struct fib6_info *rt : v.asked)
		if (rt != null_entry())
			asked.push_back(rt);
	EXPECT_EQ(asked, (std::vector<struct fib6_info *>{m1, after, gone, kept}))
		<< "-2 passes over the rest of the ring; deletion goes on with the next route";
	EXPECT_EQ(gone->node, nullptr);
	EXPECT_EQ(routes_of(kept->node), (std::vector<struct fib6_info *>{kept}));
	EXPECT_EQ(m2->node, m1->node);
}

TEST_F(ip6_fib_walk, gc_deletes_expired_routes_and_stops_its_timer)
{
	struct timer_list *gc = &net->ipv6.fib6_gc_timer;
	ASSERT_FALSE(timer_pending(gc));
	struct fib6_info *plain = route("2001:db8:1::", 64), *exp = route("2001:db8::", 64);
	ASSERT_EQ(add(plain), 0);
	EXPECT_FALSE(timer_pending(gc)) << "no route expires";
	exp->flags |= RTF_EXPIRES;
	exp->expires = jiffies + 30 * HZ;
	ASSERT_EQ(add(exp), 0);
	EXPECT_TRUE(timer_pending(gc)) << "an expiring route arms gc";

	fib6_run_gc(0, net, true);
	EXPECT_TRUE(timer_pending(gc)) << "still to expire: re-armed";
	EXPECT_TRUE(exp->node);
	EXPECT_EQ(net->ipv6.last_gc, jiffies);

	exp->expires = jiffies - 1;
	fib6_run_gc(0, net, true);
	EXPECT_EQ(exp->node, nullptr) << "expired";
	EXPECT_TRUE(plain->node);
	EXPECT_FALSE(timer_pending(gc)) << "nothing left to expire";

	fib6_force_start_gc(net);
	EXPECT_TRUE(timer_pending(gc));
	del_timer(gc);
}

/* ---- Dumps ---- */

struct fib6_dump_req {
	std::vector<u8> buf;
	struct netlink_callback cb = {};
	struct netlink_ext_ack ack = {};
	struct sk_buff *req;

	fib6_dump_req(u8 family, bool with_payload = true, u32 table = 0)
	{
		buf.resize(NLMSG_HDRLEN + (with_payload ? sizeof(struct rtmsg) : 0));
		if (with_payload) {
			auto *rtm = (struct rtmsg *)(buf.data() + NLMSG_HDRLEN);
			rtm->rtm_family = family;
		}
		if (table) {
			size_t at = buf.size();
			buf.resize(at + 8);
			auto *nla = (struct nlattr *)(buf.data() + at);
			nla->nla_type = RTA_TABLE;
			nla->nla_len = 8;
			memcpy(buf.data() + at + 4, &table, 4);
		}
		auto *h = (struct nlmsghdr *)buf.data();
		h->nlmsg_len = (u32)buf.size();
		h->nlmsg_type = RTM_GETROUTE;
		h->nlmsg_flags = NLM_F_IS_REQUEST | NLM_F_DUMP_REQ;
		h->nlmsg_seq = 9;
		req = alloc_skb(64, GFP_KERNEL);
		NL_CB(req).portid = 77;
		cb.request = req;
		cb.request_hdr = h;
		cb.extack = &ack;
		cb.strict_check = table != 0;
	}
	~fib6_dump_req() { kfree_skb(req); }

	// One part of the dump into `room` bytes: its result and the (destination text, priority, members) of each message.
	int step(int room, std::vector<std::tuple<std::string, u32, int>> *out)
	{
		struct sk_buff *skb = alloc_skb(8192, GFP_KERNEL);
		skb->sk = init_net.rtnl_sock;
		skb_reserve(skb, (skb_tailroom(skb) - room) & ~3);
		int err = inet6_dump_fib(skb, &cb);
		int rem = (int)skb->len;
		for (struct nlmsghdr *h = (struct nlmsghdr *)skb->data; nlmsg_ok(h, rem); h = nlmsg_next(h, &rem)) {
			EXPECT_EQ(h->nlmsg_type, RTM_NEWROUTE);
			EXPECT_EQ(h->nlmsg_pid, 77u);
			EXPECT_EQ(h->nlmsg_flags & NLM_F_MULTI_MSG, NLM_F_MULTI_MSG);
			auto *rtm = (struct rtmsg *)nlmsg_data(h);
			EXPECT_EQ(rtm->rtm_family, AF_INET6);
			std::string dst = "::";
			u32 prio = 0;
			int members = 0;
			struct nlattr *a;
			int arem;
			nla_for_each_attr(a, nlmsg_attrdata(h, sizeof(struct rtmsg)), nlmsg_attrlen(h, sizeof(struct rtmsg)), arem) {
				if (nla_type(a) == RTA_DST)
				{
					char hex[16];
					sprintf(hex, "%08x", ntohl(*(u32 *)nla_data(a)));
					dst = std::string(hex) + "/" + std::to_string(rtm->rtm_dst_len);
				}
				if (nla_type(a) == RTA_PRIORITY)
					prio = nla_get_u32(a);
				if (nla_type(a) == RTA_MULTIPATH)
					for (int mrem = nla_len(a), off = 0; mrem >= (int)sizeof(struct rtnexthop);) {
						auto *nh = (struct rtnexthop *)((u8 *)nla_data(a) + off);
						members++;
						off += RTNH_ALIGN(nh->rtnh_len);
						mrem -= RTNH_ALIGN(nh->rtnh_len);
					}
			}
			out->emplace_back(dst, prio, members);
		}
		kfree_skb(skb);
		return err;
	}
	// The whole dump in parts of `room` bytes, ending with the done callback as netlink would.
	int run(int room, std::vector<std::tuple<std::string, u32, int>> *out, int max_steps = 100)
	{
		int err = 0;
		for (int i = 0; i < max_steps; i++) {
			err = step(room, out);
			if (err <= 0)
				break;
		}
		if (cb.done)
			cb.done(&cb);
		return err;
	}
};

using dump_list = std::vector<std::tuple<std::string, u32, int>>;

TEST_F(ip6_fib_walk, dump_in_parts_of_any_size_writes_each_route_once)
{
	struct fib6_info *m1 = route("2001:db8::", 64, "fe80::1"), *m2 = route("2001:db8::", 64, "fe80::2", 1024, b),
			 *m3 = route("2001:db8::", 64, "fe80::3");
	for (struct fib6_info *rt : {route("2001:db8::", 32, nullptr, 1), m1, m2, m3,
				     route("2001:db8::", 64, nullptr, 3000), route("2001:db8:1::", 48, nullptr, 7)})
		ASSERT_EQ(add(rt), 0);
	ASSERT_EQ(add(route("2001:db8:5::", 64, nullptr, 4), -1, net->ipv6.fib6_local_table), 0);

	dump_list whole;
	fib6_dump_req all(AF_INET6);
	EXPECT_EQ(all.run(8192, &whole), 0);
	// Main (254) before local (255); post-order within a table; the null entries are not routes.
	dump_list expect = {{"20010db8/64", 1024, 3}, {"20010db8/64", 3000, 0}, {"20010db8/48", 7, 0},
			    {"20010db8/32", 1, 0},	  {"20010db8/64", 4, 0}};
	ASSERT_EQ(whole, expect);

	// However small the parts, even in the middle of the multipath route, nothing repeats or goes missing.
	for (int room = 200; room <= 1200; room += 52) {
		dump_list parts;
		fib6_dump_req d(AF_INET6);
		EXPECT_EQ(d.run(room, &parts), 0) << room;
		EXPECT_EQ(parts, expect) << "room " << room;
		EXPECT_EQ(d.cb.words[2], 0) << "the walker went with the dump";
	}
	EXPECT_TRUE(list_empty(&net->ipv6.walkers));
}

TEST_F(ip6_fib_walk, dump_restarts_after_a_tree_change_and_passes_over_what_it_wrote)
{
	for (const char *p : {"2001:db8:1::", "2001:db8:2::", "2001:db8:3::", "2001:db8:4::"})
		ASSERT_EQ(add(route(p, 48)), 0);
	fib6_dump_req d(AF_INET6);
	dump_list got;
	ASSERT_GT(d.step(150, &got), 0);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_NE(list_empty(&net->ipv6.walkers), true) << "suspended between parts";
	// A later prefix: the change restarts the walk, which passes over the node already written.
	ASSERT_EQ(add(route("2001:db8:8::", 48)), 0);
	EXPECT_EQ(d.run(150, &got), 0);
	dump_list expect = {{"20010db8/48", 1024, 0}, {"20010db8/48", 1024, 0}, {"20010db8/48", 1024, 0},
			    {"20010db8/48", 1024, 0}, {"20010db8/48", 1024, 0}};
	EXPECT_EQ(got, expect) << "five routes, none twice";
	EXPECT_TRUE(list_empty(&net->ipv6.walkers));
}

TEST_F(ip6_fib_walk, dump_of_a_missing_table)
{
	ASSERT_EQ(add(route("2001:db8::", 48)), 0);
	struct {
		u8 family;
		int err;
		const char *msg;
	} cases[] = {
		{AF_INET6, -ENOENT, "ipv6: FIB table does not exist"},
		{AF_UNSPEC, 0, ""},
	};
	for (auto &c : cases) {
		fib6_dump_req d(c.family, true, 1000);
		dump_list got;
		EXPECT_EQ(d.run(4096, &got), c.err) << (int)c.family;
		EXPECT_EQ(std::string(d.ack._msg ? d.ack._msg : ""), c.msg);
		EXPECT_TRUE(got.empty());
		EXPECT_EQ(d.cb.words[2], 0);
	}
	fib6_dump_req main_only(AF_INET6, true, RT_TABLE_MAIN);
	dump_list got;
	EXPECT_EQ(main_only.run(4096, &got), 0);
	EXPECT_EQ(got.size(), 1u);
}

/* ---- /proc/net/ipv6_route ---- */

struct ip6_route_proc : kfib6_env {
	struct vfsmount *mnt = nullptr;

	void SetUp() override
	{
		kfib6_env::SetUp();
		ktest_proc_boot();
		host_user_reset();
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
		// The route code's namespace files made it; the iterator is the routing tables'.
	}
	void TearDown() override
	{
		rtnl_unlock();
		proc_test_umount(mnt);
		rtnl_lock();
		kfib6_env::TearDown();
	}
	// The file read in pieces of `chunk` bytes; `between` runs after the first piece.
	std::string read(size_t chunk = 1000, std::function<void()> between = nullptr)
	{
		std::string text;
		rtnl_unlock();
		struct task_struct *t = ktest_task_create("reader", [&] {
			struct file *f = proc_test_open(mnt, "net/ipv6_route", O_RDONLY);
			if (IS_ERR(f)) {
				text = "ERR " + std::to_string(PTR_ERR(f));
				return;
			}
			loff_t pos = 0;
			ssize_t n;
			bool first = true;
			while ((n = vfs_read(f, (char __user *)HOST_USER_START, chunk, &pos)) > 0) {
				allow_user_access();
				text.append((const char *)HOST_USER_START, (size_t)n);
				prevent_user_access();
				if (first && between)
					between();
				first = false;
			}
			proc_test_close(f);
		});
		EXPECT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
		rtnl_lock();
		return text;
	}
};

// The null entry's next hop is on loopback once the route code saw the device.
const std::string null_line = "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
			      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";

TEST_F(ip6_route_proc, gateway_and_device_lines)
{
	EXPECT_EQ(read(), null_line + null_line) << "each table's root shows the null entry";
	struct fib6_info *gw = route("2001:db8:1::", 48, "fe80::1", 1024, b), *dev = route("2001:db8::", 64, nullptr, 256);
	// The flag is printed from the next hop; the count shows the fork's placeholder reference too.
	gw->flags &= ~RTF_GATEWAY;
	ASSERT_EQ(add(gw), 0);
	ASSERT_EQ(add(dev), 0);
	EXPECT_EQ(read(),
		  "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
		  "00000000000000000000000000000000 00000100 00000002 00000000 00000000      v6a\n"
		  "20010db8000100000000000000000000 30 00000000000000000000000000000000 00 "
		  "fe800000000000000000000000000001 00000400 00000003 00000000 00000002      v6b\n" +
			  null_line + null_line);
}

TEST_F(ip6_route_proc, small_reads_while_routes_are_added)
{
	std::vector<std::string> prefixes;
	for (int i = 1; i <= 6; i++) {
		char p[32];
		sprintf(p, "2001:db8:%x::", i * 0x100);
		prefixes.push_back(p);
		ASSERT_EQ(add(route(p, 48)), 0);
	}
	std::string text = read(200, [&] { ASSERT_EQ(add(route("2001:db8:f000::", 48)), 0); });
	// Every route shows exactly once, the one added in between included.
	std::vector<std::string> lines;
	for (size_t at = 0; at < text.size();) {
		size_t nl = text.find('\n', at);
		ASSERT_NE(nl, std::string::npos);
		if (text.compare(at, 4, "2001") == 0)
			lines.push_back(text.substr(at, 35));
		at = nl + 1;
	}
	std::sort(lines.begin(), lines.end());
	EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end()) << text;
	EXPECT_EQ(lines.size(), 7u) << text;
}

/* ---- The BPF iterator "ipv6_route" ---- */

std::vector<struct fib6_info *> bpf_seen;

u64 record_route(u64 ctx_p, u64, u64, u64, u64)
{
	auto *ctx = (const u64 *)(unsigned long)ctx_p;
	auto *meta = (struct bpf_iter_meta *)(unsigned long)ctx[0];
	bpf_seen.push_back((struct fib6_info *)(unsigned long)ctx[1]);
	seq_puts(meta->seq, "r\n");
	return 0;
}

TEST_F(ip6_route_proc, bpf_iterator_runs_the_program_on_each_route)
{
	if (!bpf_iter_target_find("ipv6_route"))
		ASSERT_EQ(ipv6_route_bpf_iter_register(), 0);
	struct fib6_info *gw = route("2001:db8:1::", 48, "fe80::1", 1024, b), *dev = route("2001:db8::", 64, nullptr, 256);
	ASSERT_EQ(add(gw), 0);
	ASSERT_EQ(add(dev), 0);
	kbpf::prog p = {kbpf::raw(BPF_JMP | BPF_CALL, 0, 0, 0, kbpf::helper_imm(record_route)), kbpf::exit_insn()};
	struct bpf_prog *prog = kbpf::make(p);
	prog->type = BPF_PROG_TYPE_TRACING;
	prog->expected_attach_type = BPF_TRACE_ITER;
	prog->aux->attach_func_name = "bpf_iter_ipv6_route";
	prog->aux->attach_btf_id = 920;
	ASSERT_TRUE(bpf_iter_prog_supported(prog));
	union bpf_attr a = {};
	long link_fd = bpf_iter_link_attach(&a, USER_BPFPTR(nullptr), prog);
	ASSERT_GE(link_fd, 0);
	struct bpf_link *link = bpf_link_get_from_fd((u32)link_fd);
	for (size_t chunk : {4096u, 2u}) {
		bpf_seen.clear();
		long fd = bpf_iter_open_fd(link);
		ASSERT_GE(fd, 0);
		struct file *f = fget((unsigned int)fd);
		loff_t pos = 0;
		ssize_t n;
		std::string text;
		while ((n = f->f_op->read(f, (char __user *)HOST_USER_START, chunk, &pos)) > 0) {
			allow_user_access();
			text.append((const char *)HOST_USER_START, (size_t)n);
			prevent_user_access();
		}
		EXPECT_EQ(n, 0);
		fput(f);
		close_fd((unsigned int)fd);
		// The two routes, the null entry of each table, then the end.
		ASSERT_EQ(bpf_seen.size(), 5u) << chunk;
		EXPECT_EQ(text, "r\nr\nr\nr\nr\n");
		EXPECT_EQ(bpf_seen.back(), nullptr);
		EXPECT_EQ(std::count(bpf_seen.begin(), bpf_seen.end(), dev), 1);
		EXPECT_EQ(std::count(bpf_seen.begin(), bpf_seen.end(), gw), 1);
	}
	bpf_link_put(link);
	close_fd((unsigned int)link_fd);
}

} // namespace
