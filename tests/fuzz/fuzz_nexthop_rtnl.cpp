// Nexthop requests against a fixed set of objects: nexthop 1 on fza, 2 a
// blackhole, 3 on fzb through a gateway, 4 an FDB nexthop, group 10 of 1
// and 3, resilient group 20 of 1 and 3 over 8 buckets, and a route by id
// through group 10. The first byte picks a new-nexthop request (with the
// create, exclusive and replace flags from its upper bits), a get-bucket
// request, a nexthop dump or a bucket dump; the rest is the message body
// after the netlink header. Dumps run through a small buffer so that they
// resume.
//
// Invariants: no crash; a refused request leaves the id tree, the device
// hash, every group's members, bounds and buckets and the route blocks as
// they were; get-bucket and dumps change nothing; every dump call writes
// whole messages and the dump ends; accepted changes are put back, and
// nothing is leaked once they are.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "fib_env.h"
#include <net/nexthop.h>
#include <net/sock.h>
#include <zelvo/skbuff.h>
#include <zelvo/vmalloc.h>
#include "../../mm/slab.h"
#include <zelvo/workqueue.h>

namespace {

struct sk_buff *req_skb;
std::string hdr(u8 family) { return std::string{(char)family, 0, 0, 0, 0, 0, 0, 0}; }

std::string attr(u16 type, const void *data, size_t len)
{
	struct nlattr a = {(u16)(NLA_HDRLEN + len), type};
	std::string s((const char *)&a, sizeof(a));
	s.append((const char *)data, len);
	s.resize(NLA_ALIGN(s.size()), '\0');
	return s;
}

std::string u32a(u16 type, u32 v) { return attr(type, &v, 4); }
std::string u16a(u16 type, u16 v) { return attr(type, &v, 2); }

void must_add(const std::string &body)
{
	std::string m = nl_msg(RTM_NEWNEXTHOP, NLM_F_IS_REQUEST | NLM_F_CREATE | NLM_F_EXCL, 1, body);
	struct netlink_ext_ack ack = {};
	int err = nexthop_new_request(req_skb, (struct nlmsghdr *)m.data(), &ack);
	fuzz_check(err == 0, "fixture nexthop: %d %s", err, ack._msg ? ack._msg : "");
}

void fixed_objects()
{
	__be32 gw3 = fibfuzz::addr(10, 2, 0, 9), gw4 = fibfuzz::addr(10, 1, 0, 7);
	struct nexthop_grp_rec pair[2] = {{1, 0, 0, 0}, {3, 1, 0, 0}};
	must_add(hdr(AF_INET) + u32a(NH_ATTR_ID, 1) + u32a(NH_ATTR_OIF, (u32)fibfuzz::dev_a->ifindex));
	must_add(hdr(AF_INET) + u32a(NH_ATTR_ID, 2) + attr(NH_ATTR_BLACKHOLE, nullptr, 0));
	must_add(hdr(AF_INET) + u32a(NH_ATTR_ID, 3) + u32a(NH_ATTR_OIF, (u32)fibfuzz::dev_b->ifindex) +
		 attr(NH_ATTR_GATEWAY, &gw3, 4));
	must_add(hdr(AF_INET) + u32a(NH_ATTR_ID, 4) + attr(NH_ATTR_FDB, nullptr, 0) + attr(NH_ATTR_GATEWAY, &gw4, 4));
	must_add(hdr(AF_UNSPEC) + u32a(NH_ATTR_ID, 10) + attr(NH_ATTR_GROUP, pair, sizeof(pair)));
	std::string params = u16a(NH_RES_ATTR_BUCKETS, 8);
	must_add(hdr(AF_UNSPEC) + u32a(NH_ATTR_ID, 20) + attr(NH_ATTR_GROUP, pair, sizeof(pair)) +
		 u16a(NH_ATTR_GROUP_TYPE, NH_GROUP_KIND_RESILIENT) +
		 attr(NH_ATTR_RES_PARAMS | NLA_F_NESTED, params.data(), params.size()));

	struct fib_config cfg = {};
	cfg.fc_dst = fibfuzz::addr(10, 50, 0, 0);
	cfg.fc_dst_len = 16;
	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_protocol = RTPROT_STATIC;
	cfg.fc_nlflags = NLM_F_CREATE;
	cfg.fc_nh_id = 10;
	cfg.fc_nlinfo.nl_net = &init_net;
	fuzz_check(fib_table_insert(&init_net, fib_new_table(&init_net, RT_TABLE_MAIN), &cfg, nullptr) == 0,
		   "route by id");
}

// Every object with its content, the device hash and the route blocks, as text.
std::string state()
{
	std::string s = fibfuzz::state();
	for (struct rb_node *n = rb_first(&init_net.nexthop.ids); n; n = rb_next(n)) {
		struct nexthop *nh = rb_entry(n, struct nexthop, rb_node);
		s += " #" + std::to_string(nh->id) + ":" + std::to_string(nh->nh_flags) + ":" + std::to_string(nh->protocol);
		if (!nh->is_group) {
			struct nexthop_info *nhi = nh->nh_info;
			fuzz_check(nhi->nh_parent == nh, "single %u has another parent", nh->id);
			s += "f" + std::to_string(nhi->family) + (nhi->reject_nh ? "b" : "") + (nhi->fdb_nh ? "F" : "") + "d" +
			     std::to_string(nhi->fib_nhc.nhc_oif) + "g" + std::to_string(nhi->fib_nhc.nhc_gw.ipv4);
			continue;
		}
		struct nexthop_group *g = nh->nh_grp;
		s += g->resilient ? "R" : "H";
		for (int i = 0; i < g->num_nh; i++) {
			struct nexthop_group_entry *e = &g->nh_entries[i];
			fuzz_check(e->nh_parent == nh, "entry of %u has another parent", nh->id);
			fuzz_check(nexthop_find_by_id(&init_net, e->nh->id) == e->nh, "member %u of %u not in the tree",
				   e->nh->id, nh->id);
			s += " " + std::to_string(e->nh->id) + "/" + std::to_string(e->weight) + "/" +
			     std::to_string(g->resilient ? e->res.count_buckets : atomic_read(&e->upper_bound));
		}
		if (g->resilient) {
			struct nexthop_res_table *t = g->res_table;
			s += " t" + std::to_string(t->num_nh_buckets) + "/" + std::to_string(t->idle_timer) + "/" +
			     std::to_string(t->unbalanced_timer) + ":";
			for (u16 i = 0; i < t->num_nh_buckets; i++)
				s += t->nh_buckets[i].occupied ? std::to_string(t->nh_buckets[i].nh_entry->nh->id) : "-";
		}
	}
	size_t hashed = 0;
	for (int i = 0; i < NEXTHOP_DEVHASH_SIZE; i++)
		for (struct hlist_node *p = init_net.nexthop.dev_hash[i].first; p; p = p->next)
			hashed++;
	return s + " hashed " + std::to_string(hashed);
}

void reset()
{
	struct rb_node *n;
	while ((n = rb_first(&init_net.nexthop.ids)) != nullptr) {
		u32 id = rb_entry(n, struct nexthop, rb_node)->id;
		std::string m = nl_msg(RTM_DELNEXTHOP, NLM_F_IS_REQUEST, 1, hdr(AF_UNSPEC) + u32a(NH_ATTR_ID, id));
		fuzz_check(nexthop_delete_request(req_skb, (struct nlmsghdr *)m.data(), nullptr) == 0, "delete %u", id);
	}
	fibfuzz::reset();
	fixed_objects();
}

// Runs a dump through buffers of that room until it ends; each call must write whole messages.
void run_dump(int (*dump)(struct sk_buff *, struct netlink_callback *), const std::string &msg, unsigned int room,
	      struct netlink_ext_ack *ack)
{
	struct netlink_callback cb = {};
	cb.request = req_skb;
	cb.request_hdr = (const struct nlmsghdr *)msg.data();
	cb.extack = ack;
	for (int call = 0;; call++) {
		fuzz_check(call < 1000, "the dump does not end");
		struct sk_buff *out = alloc_skb(room, GFP_KERNEL);
		fuzz_check(out, "dump buffer");
		out->sk = init_net.rtnl_sock;
		int ret = dump(out, &cb);
		int rem = (int)out->len;
		struct nlmsghdr *nlh = (struct nlmsghdr *)out->data;
		while (nlmsg_ok(nlh, rem))
			nlh = nlmsg_next(nlh, &rem);
		fuzz_check(rem == 0, "a torn message: %d bytes left", rem);
		fuzz_check(ret == (int)out->len || (ret < 0 && out->len == 0), "returned %d with %u written", ret,
			   out->len);
		kfree_skb(out);
		if (ret <= 0)
			return;
	}
}

// Deferred frees queue more (a group's last put drops its members', a bucket table freed in a
// callback goes through the system workqueue and the allocator's lazy list): run them all.
void settle()
{
	for (int i = 0; i < 3; i++) {
		rcu_test_end_grace_period();
		flush_scheduled_work();
		vm_unmap_aliases();
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fibfuzz::boot();
	fuzz_check(nexthop_subsys_start() == 0, "nexthop start-up");
	req_skb = alloc_skb(64, GFP_KERNEL);
	fuzz_check(req_skb, "request buffer");
	req_skb->sk = init_net.rtnl_sock;
	rtnl_lock();
	fixed_objects();
	rtnl_unlock();
	// One-time state (caches, the allocator's lazily freed areas) grows on the first accepted
	// single and resilient group: grow it now, not inside a counted input.
	struct nexthop_grp_rec pair[2] = {{1, 0, 0, 0}, {3, 0, 0, 0}};
	std::string params = u16a(NH_RES_ATTR_BUCKETS, 8);
	for (int round = 0; round < 2; round++) {
		rtnl_lock();
		must_add(hdr(AF_INET) + u32a(NH_ATTR_ID, 99) + u32a(NH_ATTR_OIF, (u32)fibfuzz::dev_a->ifindex));
		must_add(hdr(AF_UNSPEC) + u32a(NH_ATTR_ID, 98) + attr(NH_ATTR_GROUP, pair, sizeof(pair)) +
			 u16a(NH_ATTR_GROUP_TYPE, NH_GROUP_KIND_RESILIENT) +
			 attr(NH_ATTR_RES_PARAMS | NLA_F_NESTED, params.data(), params.size()));
		reset();
		rtnl_unlock();
		settle();
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 opts = in.u8();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 8192)
		return 0;
	std::string body((const char *)rest, len);
	u8 kind = opts & 3;
	const u16 types[] = {RTM_NEWNEXTHOP, RTM_GETNEXTHOPBUCKET, RTM_GETNEXTHOP, RTM_GETNEXTHOPBUCKET};
	u16 flags = NLM_F_IS_REQUEST;
	if (kind == 0)
		flags |= (opts & 4 ? NLM_F_CREATE : 0) | (opts & 8 ? NLM_F_EXCL : 0) | (opts & 16 ? NLM_F_REPLACE : 0);
	else if (kind >= 2)
		flags |= NLM_F_DUMP_REQ;
	std::string msg = nl_msg(types[kind], flags, 1, body);
	struct netlink_ext_ack ack = {};

	fuzz::NoLeaks leak_check;
	rtnl_lock();
	std::string before = state();
	int err = 0;
	switch (kind) {
	case 0:
		err = nexthop_new_request(req_skb, (struct nlmsghdr *)msg.data(), &ack);
		fuzz_check(err <= 0 && err >= -4095, "new: %d", err);
		break;
	case 1: {
		err = nexthop_get_bucket(req_skb, (struct nlmsghdr *)msg.data(), &ack);
		fuzz_check(err <= 0 && err >= -4095, "get bucket: %d", err);
		break;
	}
	case 2:
		run_dump(nexthop_dump, msg, 64 + (opts >> 2) * 8, &ack);
		break;
	default:
		run_dump(nexthop_dump_buckets, msg, 64 + (opts >> 2) * 8, &ack);
		break;
	}
	std::string after = state();
	if (kind != 0 || err < 0)
		fuzz_check(after == before, "kind %u (%d, %s) changed:\n%s\n%s", kind, err, ack._msg ? ack._msg : "",
			   before.c_str(), after.c_str());
	else
		reset();
	rtnl_unlock();
	settle();
	return 0;
}
