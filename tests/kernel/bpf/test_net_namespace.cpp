// Programs attached to a network namespace through bpf(): the flow
// dissector's one program (direct or by link), socket-lookup links, the
// run array readers see, and links outliving their namespace.
#include "support/kbpf_attach.h"
#include "support/kboot.h"
#include <net/net_namespace.h>
#include <zelvo/bpf-netns.h>
#include <zelvo/bpf_mprog.h>
#include <zelvo/errno.h>
#include <zelvo/nsproxy.h>
#include <zelvo/proc_ns.h>
#include <zelvo/user_namespace.h>
#include <uapi/fcntl.h>

using namespace kprog;

namespace {

// Checks the kernel's per-namespace program slots through the bpf() system call: run_array[0]
// holds the flow dissector and run_array[1] the socket-lookup programs. Tests load a program with
// dissector() or lookup(), attach it with prog_attach() or link(), then compare the query results,
// the raw array and the reference counts. The shared state is the global init_net and the
// bpf_sk_lookup_enabled count, so SetUp() records the count as it starts and TearDown() demands
// empty slots. Links are closed before settle(), and the released state is read after it.
struct netns_bpf : bpf_attach_test {
	int ns_fd = -1;
	int key0 = 0;

	static void SetUpTestSuite()
	{
		bpf_prog_test::SetUpTestSuite();
		ktest_netdev_boot();
		// The suite setup may run more than once in a process, and netns_bpf_init() must not, so
		// the flag outlives the call.
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(netns_bpf_init(), 0);
		}
	}
	void SetUp() override
	{
		bpf_attach_test::SetUp();
		make_loadable({22, 30});
		ns_fd = open_ns();
		// The count is global and may not start at zero; sk_lookup_key() subtracts this value, so
		// tests see just the links they made themselves.
		key0 = static_key_count(&bpf_sk_lookup_enabled);
	}
	void TearDown() override
	{
		bpf_attach_test::TearDown();
		EXPECT_EQ(init_net.bpf.run_array[0], nullptr) << "a test left a program attached";
		EXPECT_EQ(init_net.bpf.run_array[1], nullptr);
	}
	// A descriptor of the current task's network namespace.
	static int open_ns()
	{
		struct path p;
		EXPECT_EQ(ns_get_path(&p, current, &netns_operations), 0);
		// The opened file holds its own reference on the path, so the one from ns_get_path() is
		// dropped straight after. fd_install() then gives the file to the descriptor table, and
		// closing the descriptor releases it.
		struct file *f = dentry_open(&p, O_RDONLY, current_cred());
		path_put(&p);
		EXPECT_FALSE(IS_ERR(f));
		int fd = get_unused_fd_flags(0);
		fd_install((unsigned int)fd, f);
		return fd;
	}
	static void enter(struct net_namespace *net)
	{
		// No clone flags, so the new proxy shares the task's namespaces. Its network reference is
		// swapped for one on net before the switch; the caller keeps its own reference and must
		// still drop it.
		struct nsproxy *n = nsproxy_create(0, current, &init_user_ns, current->fs);
		ASSERT_FALSE(IS_ERR(n));
		net_release(n->net_ns);
		n->net_ns = get_net(net);
		task_switch_nsproxy(current, n);
	}
	int dissector() { return (int)load(ret0(), 22); }
	int lookup() { return (int)load(ret0(), 30, BPF_SK_LOOKUP); }
	u32 id(int fd) { return prog_of(fd)->aux->id; }
	long link(int prog, u32 atype, int nsfd = -1, u32 flags = 0)
	{
		union bpf_attr a = {};
		a.link_create.prog_fd = (u32)prog;
		// A negative nsfd picks the fixture's namespace. Zero is passed through as a real
		// descriptor, which reserved_fields_and_types relies on.
		a.link_create.target_fd = (u32)(nsfd < 0 ? ns_fd : nsfd);
		a.link_create.attach_type = atype;
		a.link_create.flags = flags;
		return bpf(BPF_LINK_CREATE, a);
	}
	std::vector<u32> ids(u32 atype)
	{
		std::vector<u32> v;
		EXPECT_EQ(query((u32)ns_fd, atype, 64, &v), 0);
		return v;
	}
	int sk_lookup_key() { return static_key_count(&bpf_sk_lookup_enabled) - key0; }
};

using U = std::vector<u32>;

TEST_F(netns_bpf, flow_dissector_direct_and_links_exclude)
{
	int a = dissector(), b = dissector();
	long l = link(a, BPF_FLOW_DISSECTOR);
	ASSERT_GT(l, 0);
	// The error tells what is in the way: -E2BIG when a link fills the slot, -EEXIST when direct
	// attachment and links meet.
	EXPECT_EQ(link(b, BPF_FLOW_DISSECTOR), -E2BIG) << "one flow dissector";
	EXPECT_EQ(prog_attach(0, b, BPF_FLOW_DISSECTOR), -EEXIST) << "direct beside a link";
	EXPECT_EQ(prog_detach(0, a, BPF_FLOW_DISSECTOR), -EINVAL) << "a link's program";
	EXPECT_EQ(ids(BPF_FLOW_DISSECTOR), U{id(a)});
	struct bpf_link_info info = link_info((int)l);
	EXPECT_EQ((u32)info.type, (u32)BPF_LINK_TYPE_NETNS);
	EXPECT_EQ((u32)info.netns.netns_ino, init_net.ns.inum);
	EXPECT_EQ((u32)info.netns.attach_type, 17u);
	EXPECT_EQ(link_fdinfo_tail((int)l),
		  "netns_ino:\t" + std::to_string(init_net.ns.inum) + "\nattach_type:\t17\n");
	EXPECT_EQ(close_fd((int)l), 0);
	settle();
	EXPECT_EQ(init_net.bpf.run_array[0], nullptr);

	ASSERT_EQ(prog_attach(0, a, BPF_FLOW_DISSECTOR), 0);
	EXPECT_EQ(link(b, BPF_FLOW_DISSECTOR), -EEXIST) << "a link beside direct";
	EXPECT_EQ(prog_attach(0, a, BPF_FLOW_DISSECTOR), -EINVAL) << "the same program twice";
	struct bpf_prog_array *arr = init_net.bpf.run_array[0];
	struct bpf_prog *pa = prog_of(a);
	// Counted while a is attached, so the slot's reference is included; after b takes the slot the
	// count must be exactly one lower.
	long held = refs(pa);
	ASSERT_EQ(prog_attach(0, b, BPF_FLOW_DISSECTOR), 0);
	EXPECT_EQ(init_net.bpf.run_array[0], arr) << "replaced in the same array";
	EXPECT_EQ(arr->items[0].prog, prog_of(b));
	EXPECT_EQ(refs(pa), held - 1) << "the replaced program's reference went";
	EXPECT_EQ(prog_detach(0, a, BPF_FLOW_DISSECTOR), -ENOENT) << "not the attached one";
	EXPECT_EQ(ids(BPF_FLOW_DISSECTOR), U{id(b)});
	EXPECT_EQ(prog_detach(0, b, BPF_FLOW_DISSECTOR), 0);
	EXPECT_EQ(init_net.bpf.run_array[0], nullptr);
	EXPECT_EQ(prog_detach(0, b, BPF_FLOW_DISSECTOR), -ENOENT);
}

TEST_F(netns_bpf, reserved_fields_and_types)
{
	int a = dissector(), s = lookup();
	EXPECT_EQ(prog_attach(1, a, BPF_FLOW_DISSECTOR), -EINVAL) << "a target";
	EXPECT_EQ(prog_attach(0, a, BPF_FLOW_DISSECTOR, 0, 0, 0, 1), -EINVAL) << "a replace descriptor";
	EXPECT_EQ(prog_attach(0, s, BPF_SK_LOOKUP), -EINVAL) << "socket lookup takes links only";
	EXPECT_EQ(prog_detach(1, a, BPF_FLOW_DISSECTOR), -EINVAL);
	EXPECT_EQ(link(a, BPF_FLOW_DISSECTOR, -1, 1), -EINVAL) << "link flags";
	EXPECT_EQ(link(a, BPF_FLOW_DISSECTOR, 0), -EINVAL) << "not a namespace file";
	union bpf_attr q = {};
	q.query.target_fd = (u32)ns_fd;
	q.query.attach_type = BPF_SK_LOOKUP;
	q.query.query_flags = 1;
	EXPECT_EQ(bpf(BPF_PROG_QUERY, q), -EINVAL);
	EXPECT_EQ(query((u32)ns_fd, BPF_SK_LOOKUP, 0), 0);
	EXPECT_EQ((u32)read_back().query.prog_cnt, 0u);
}

TEST_F(netns_bpf, socket_lookup_limit_and_order)
{
	std::vector<long> links;
	std::vector<int> progs;
	for (int i = 0; i < 64; i++) {
		progs.push_back(lookup());
		links.push_back(link(progs.back(), BPF_SK_LOOKUP));
		ASSERT_GT(links.back(), 0) << i;
	}
	// Each of the 64 links raises the count by one. The refused 65th must leave it at 64, or a
	// failed attach would keep the lookup path switched on.
	EXPECT_EQ(sk_lookup_key(), 64);
	int extra = lookup();
	EXPECT_EQ(link(extra, BPF_SK_LOOKUP), -E2BIG) << "the 65th";
	EXPECT_EQ(sk_lookup_key(), 64);
	// Closes 61 links and keeps the first three, so the query also shows that removal preserves
	// attach order.
	for (int i = 3; i < 64; i++)
		ASSERT_EQ(close_fd((int)links[i]), 0);
	settle();
	EXPECT_EQ(ids(BPF_SK_LOOKUP), (U{id(progs[0]), id(progs[1]), id(progs[2])}));
	ASSERT_EQ(link_detach((int)links[1]), 0) << "the middle one";
	EXPECT_EQ(ids(BPF_SK_LOOKUP), (U{id(progs[0]), id(progs[2])}));
	EXPECT_EQ(sk_lookup_key(), 2);
	EXPECT_EQ(link_update((int)links[1], extra), -ENOLINK) << "detached";

	// An update stores in place; another type or a wrong expectation is refused.
	EXPECT_EQ(link_update((int)links[2], extra, BPF_F_REPLACE, progs[0]), -EPERM);
	// A flow dissector cannot go into a socket-lookup link, even though both types attach to
	// namespaces.
	EXPECT_EQ(link_update((int)links[2], dissector()), -EINVAL);
	struct bpf_prog_array *arr = init_net.bpf.run_array[1];
	EXPECT_EQ(link_update((int)links[2], extra), 0);
	EXPECT_EQ(init_net.bpf.run_array[1], arr);
	EXPECT_EQ(ids(BPF_SK_LOOKUP), (U{id(progs[0]), id(extra)}));
	// links[1] is already detached, so closing it must not lower the count again: 2 falls to 0,
	// not to -1.
	for (int i : {0, 1, 2})
		ASSERT_EQ(close_fd((int)links[i]), 0);
	settle();
	EXPECT_EQ(sk_lookup_key(), 0);
}

TEST_F(netns_bpf, release_without_memory_leaves_placeholder)
{
	long l[3];
	int p[3];
	for (int i = 0; i < 3; i++) {
		p[i] = lookup();
		l[i] = link(p[i], BPF_SK_LOOKUP);
		ASSERT_GT(l[i], 0);
	}
	struct bpf_prog_array *arr = init_net.bpf.run_array[1];
	// Armed right before the detach, so the first allocation after it fails. With no smaller array
	// to switch to, the release has to overwrite its slot in the old one.
	alloc_fault_inject_nth(1);
	ASSERT_EQ(link_detach((int)l[1]), 0);
	EXPECT_EQ(init_net.bpf.run_array[1], arr) << "the old array stays";
	EXPECT_EQ(arr->items[1].prog, &dummy_bpf_prog);
	EXPECT_EQ(arr->items[2].prog, prog_of(p[2]));
	EXPECT_EQ(ids(BPF_SK_LOOKUP), (U{id(p[0]), id(p[2])})) << "readers skip the placeholder";
	// Positions of the remaining links skip it too.
	int extra = lookup();
	EXPECT_EQ(link_update((int)l[2], extra), 0);
	// l[2] is now the second of two links but still sits at index 2. A position counted from the
	// links alone would give 1 and overwrite the placeholder.
	EXPECT_EQ(arr->items[2].prog, prog_of(extra));
	for (long x : l)
		ASSERT_EQ(close_fd((int)x), 0);
	settle();
}

TEST_F(netns_bpf, links_outlive_their_namespace)
{
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	// open_ns() works on the current task's namespace, so the task enters the new one just to get
	// a descriptor. After the net_release() below, other_fd is what keeps it alive.
	enter(other);
	int other_fd = open_ns();
	enter(&init_net);
	net_release(other);
	int s = lookup(), d = dissector();
	long ls = link(s, BPF_SK_LOOKUP, other_fd);
	long ld = link(d, BPF_FLOW_DISSECTOR, other_fd);
	ASSERT_GT(ls, 0);
	ASSERT_GT(ld, 0);
	// One, not two: the flow dissector link does not touch the socket-lookup count.
	EXPECT_EQ(sk_lookup_key(), 1);
	EXPECT_EQ(link(dissector(), BPF_FLOW_DISSECTOR), -EEXIST) << "a child has one";
	// Read while other_fd still pins the namespace; after the close below, other must not be
	// dereferenced.
	u32 ino = other->ns.inum;
	EXPECT_EQ(link_fdinfo_tail((int)ls), "netns_ino:\t" + std::to_string(ino) + "\nattach_type:\t36\n");
	EXPECT_EQ(close_fd(other_fd), 0) << "the links hold no reference";
	settle();
	// Namespace teardown is asynchronous, so the barrier waits for it, and the second settle()
	// covers work that the teardown itself queued.
	net_ns_barrier();
	settle();
	EXPECT_EQ(sk_lookup_key(), 0);
	for (long l : {ls, ld})
		EXPECT_EQ(link_fdinfo_tail((int)l).substr(0, 13), "netns_ino:\t0\n");
	EXPECT_EQ((u32)link_info((int)ls).netns.netns_ino, 0u);
	EXPECT_EQ(link_update((int)ls, lookup()), -ENOLINK);
	// Updating a link with no namespace fails, but detaching it succeeds, since there is nothing
	// left to undo.
	EXPECT_EQ(link_detach((int)ld), 0);
	EXPECT_EQ(close_fd((int)ls), 0);
	EXPECT_EQ(close_fd((int)ld), 0);
	settle();
}

} // namespace
