// Network namespaces: set-up and its undo, the order of the operations
// list, generic arrays, limits, killable creation, the batched teardown,
// the boot switch, lookups by pid, descriptor and id, and the namespace
// files with setns.
#include "ktest.h"
#include "support/knsfs.h"
#include "support/ksyscall.h"
#include "../../../mm/slab.h"
#include "support/kwarn.h"
#include <net/net_namespace.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/proc_ns.h>
#include <zelvo/key.h>
#include <zelvo/pid.h>
#include <zelvo/nsproxy.h>
#include <zelvo/utsname.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/user_namespace.h>
#include <zelvo/capability.h>
#include <zelvo/sched/task.h>
#include <zelvo/syscalls.h>
#include <zelvo/init.h>
#include <uapi/fcntl.h>

extern const struct namespace_ops uts_ns_ops;

namespace {

// What the recording operations saw: "<name>.<stage>" for one namespace.
struct seen {
	std::string what;
	struct net_namespace *net;
	unsigned long gp;
	bool rtnl;
	size_t batch;
};
std::vector<seen> trace;

struct rec_ops {
	struct pernet_operations ops;
	const char *name;
	int init_result;
	unsigned int id;
	// The private area each namespace had at init, to be seen again at exit.
	std::map<struct net_namespace *, void *> area;
};
rec_ops recs[3];

size_t list_len(struct list_head *head)
{
	size_t n = 0;
	for (struct list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

void note(int i, const char *stage, struct net_namespace *net, size_t batch = 0)
{
	trace.push_back({std::string(recs[i].name) + "." + stage, net, get_state_synchronize_rcu(),
			 rtnl_is_locked() != 0, batch});
}

template <int I> int rec_init(struct net_namespace *net)
{
	if (recs[I].ops.id)
		recs[I].area[net] = net_generic_ptr(net, recs[I].id);
	note(I, "init", net);
	return recs[I].init_result;
}
template <int I> void rec_pre_exit(struct net_namespace *net) { note(I, "pre_exit", net); }
template <int I> void rec_exit(struct net_namespace *net)
{
	// The private area is freed only after exit.
	if (recs[I].ops.id)
		EXPECT_EQ(net_generic_ptr(net, recs[I].id), recs[I].area[net]);
	note(I, "exit", net);
}
template <int I> void rec_exit_batch(struct list_head *list)
{
	note(I, "exit_batch", list_entry(list->next, struct net_namespace, exit_link), list_len(list));
}
template <int I> void rec_rtnl_exit_batch(struct list_head *list, struct list_head *kill)
{
	EXPECT_TRUE(list_empty(kill));
	note(I, "rtnl", list_entry(list->next, struct net_namespace, exit_link), list_len(list));
}

template <int I> void rec_setup(const char *name, bool with_area)
{
	recs[I].name = name;
	recs[I].init_result = 0;
	recs[I].area.clear();
	recs[I].ops = {};
	INIT_LIST_HEAD(&recs[I].ops.ops_link);
	recs[I].ops.init = rec_init<I>;
	recs[I].ops.pre_exit = rec_pre_exit<I>;
	recs[I].ops.exit = rec_exit<I>;
	recs[I].ops.exit_batch = rec_exit_batch<I>;
	recs[I].ops.rtnl_exit_batch = rec_rtnl_exit_batch<I>;
	if (with_area) {
		recs[I].ops.id = &recs[I].id;
		recs[I].ops.size = 24;
	}
}

// The stages seen for one namespace, in order.
std::vector<std::string> stages_of(struct net_namespace *net)
{
	std::vector<std::string> out;
	for (auto &s : trace)
		if (s.net == net)
			out.push_back(s.what);
	return out;
}

struct netns_test : nsfs_files_test {
	void SetUp() override
	{
		nsfs_files_test::SetUp();
		init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
		trace.clear();
	}
	void TearDown() override
	{
		settle();
		nsfs_files_test::TearDown();
	}
	static struct net_namespace *make()
	{
		struct net_namespace *net = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
		EXPECT_FALSE(IS_ERR(net));
		return net;
	}
	// Lets the "netns" worker run the teardown passes queued so far, through their grace periods.
	static void settle()
	{
		for (int round = 0; round < 3; round++) {
			ktest_run_tasks();
			rcu_test_end_grace_period();
		}
		ktest_run_tasks();
	}
	static bool on_live_list(struct net_namespace *net)
	{
		struct net_namespace *n;
		list_for_each_entry(n, &net_namespace_list, ns_list_link)
			if (n == net)
				return true;
		return false;
	}
};

} // namespace

TEST_F(netns_test, boot_namespace_is_live_with_its_files_and_defaults)
{
	EXPECT_EQ(list_first_entry(&net_namespace_list, struct net_namespace, ns_list_link), &init_net);
	EXPECT_EQ(init_net.ns.ops, &netns_operations);
	EXPECT_GE(init_net.ns.inum, 0xf0000000u) << "a dynamic namespace inode number";
	EXPECT_EQ(init_net.cookie, 1u) << "the first cookie";
	EXPECT_EQ(init_net.dev_list_seq, 1u);
	EXPECT_EQ(std::string(init_net.ns.ops->name), "net");
	EXPECT_EQ(init_net.ns.ops->type, (int)DUP_NEWNET);
	char name[32];
	std::string want = "net:[" + std::to_string(init_net.ns.inum) + "]";
	EXPECT_EQ(ns_get_name(name, sizeof(name), current, &netns_operations), (int)want.size());
	EXPECT_EQ(std::string(name), want) << "what /proc/PID/ns/net reads";

	// A copy without the flag shares the old namespace.
	int refs = atomic_read(&init_net.ns.count);
	EXPECT_EQ(copy_net_ns(DUP_NEWUTS, &init_user_ns, &init_net), &init_net);
	EXPECT_EQ(atomic_read(&init_net.ns.count), refs + 1);
	net_release(&init_net);

	struct net_namespace *net = make();
	EXPECT_GT(net->cookie, init_net.cookie);
	struct net_namespace fresh = {};
	EXPECT_EQ(net_core_defaults_init(&fresh), 0);
	EXPECT_EQ(fresh.core_settings.somaxconn, 4096);
	EXPECT_EQ(fresh.core_settings.txrehash, 1);
	EXPECT_EQ(net->owner_user_ns, &init_user_ns);
	EXPECT_NE(net->ns.inum, init_net.ns.inum);
	EXPECT_EQ(refcount_read(&net->key_domain_tag->usage), 1u);
	EXPECT_TRUE(on_live_list(net));
	struct net_namespace *next = make();
	EXPECT_EQ(next->cookie, net->cookie + 1);
	net_release(next);
	net_release(net);
}

TEST_F(netns_test, failed_setup_undoes_the_earlier_records_back_to_front)
{
	rec_setup<0>("A", true);
	rec_setup<1>("B", true);
	rec_setup<2>("C", false);
	for (auto &r : recs)
		ASSERT_EQ(register_pernet_subsys(&r.ops), 0);
	recs[2].init_result = -EIO;
	trace.clear();
	EXPECT_EQ(copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net), ERR_PTR(-EIO));

	ASSERT_FALSE(trace.empty());
	struct net_namespace *dead = trace[0].net;
	EXPECT_EQ(stages_of(dead), (std::vector<std::string>{"A.init", "B.init", "C.init", "B.pre_exit", "A.pre_exit",
							      "B.rtnl", "A.rtnl", "B.exit", "B.exit_batch", "A.exit",
							      "A.exit_batch"}))
		<< "C cleaned up after itself; its exit never runs";
	unsigned long gp = trace[3].gp;
	for (auto &s : trace) {
		if (s.what.find("pre_exit") != std::string::npos)
			EXPECT_EQ(s.gp, gp);
		else if (s.what.find("rtnl") != std::string::npos)
			EXPECT_EQ(s.gp, gp + 2) << "one grace period between the stages";
		EXPECT_EQ(s.rtnl, s.what.find("rtnl") != std::string::npos) << s.what << " and the lock";
	}
	EXPECT_FALSE(on_live_list(dead));

	// The failure charged nothing lasting: with room for one namespace, one can be made.
	init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 1;
	recs[2].init_result = 0;
	struct net_namespace *net = make();
	net_release(net);
	settle();
	for (int i = 2; i >= 0; i--)
		unregister_pernet_subsys(&recs[i].ops);
}

TEST_F(netns_test, registration_in_one_namespace_failing_is_undone_where_it_succeeded)
{
	struct net_namespace *net = make();
	rec_setup<0>("R", true);
	// The second namespace in list order is the new one: it fails there.
	static struct net_namespace *fail_in;
	fail_in = net;
	recs[0].ops.init = [](struct net_namespace *n) {
		rec_init<0>(n);
		return n == fail_in ? -ENOMEM : 0;
	};
	trace.clear();
	EXPECT_EQ(register_pernet_subsys(&recs[0].ops), -ENOMEM);
	EXPECT_EQ(stages_of(&init_net), (std::vector<std::string>{"R.init", "R.pre_exit", "R.rtnl", "R.exit",
								  "R.exit_batch"}));
	EXPECT_EQ(stages_of(net), (std::vector<std::string>{"R.init"}));
	EXPECT_EQ(list_empty(&init_net.exit_link), true) << "the local list let go of its namespaces";
	net_release(net);
}

TEST_F(netns_test, device_records_follow_the_subsystems)
{
	static struct pernet_operations d1, d2, s;
	for (auto *o : {&d1, &d2, &s})
		*o = {};
	struct list_head *head = pernet_first_device_pos();
	ASSERT_EQ(register_pernet_device(&d1), 0);
	EXPECT_EQ(pernet_first_device_pos(), &d1.ops_link) << "the first device record";
	ASSERT_EQ(register_pernet_subsys(&s), 0);
	EXPECT_EQ(s.ops_link.next, &d1.ops_link) << "a subsystem goes before the devices";
	ASSERT_EQ(register_pernet_device(&d2), 0);
	EXPECT_EQ(d1.ops_link.next, &d2.ops_link);
	EXPECT_EQ(pernet_first_device_pos(), &d1.ops_link);
	unregister_pernet_device(&d1);
	EXPECT_EQ(pernet_first_device_pos(), &d2.ops_link) << "moved on to the next device record";
	unregister_pernet_device(&d2);
	EXPECT_EQ(pernet_first_device_pos(), head) << "back at the list head";
	unregister_pernet_subsys(&s);
}

TEST_F(netns_test, an_id_of_13_grows_the_arrays_of_existing_namespaces)
{
	// The inline check's site is this program's: its trap reports no site.
	ktest_expect_warning("Oops: Exception in kernel mode");
	struct net_namespace *net = make();
	static struct pernet_operations low[16];
	static unsigned int low_ids[16];
	unsigned int n = 0;
	// Take ids until the next one is 13.
	for (; n < 16; n++) {
		low[n] = {};
		low[n].id = &low_ids[n];
		low[n].size = 4;
		ASSERT_EQ(register_pernet_subsys(&low[n]), 0);
		if (low_ids[n] == 12)
			break;
	}
	ASSERT_LT(n, 16u);
	EXPECT_EQ(net_generic_max_slots, 13u);
	struct net_generic_slots *before = net->generic_slots;
	EXPECT_EQ(before->len, 13u);
	std::vector<void *> old;
	for (unsigned int id = NET_GENERIC_FIRST_ID; id < 13; id++)
		old.push_back(net_generic_ptr(net, id));

	static struct pernet_operations big;
	static unsigned int big_id;
	big = {};
	big.id = &big_id;
	big.size = 8;
	ASSERT_EQ(register_pernet_subsys(&big), 0);
	EXPECT_EQ(big_id, 13u);
	EXPECT_EQ(net_generic_max_slots, 14u);
	EXPECT_NE(net->generic_slots, before) << "a new array";
	EXPECT_EQ(net->generic_slots->len, 14u);
	for (unsigned int id = NET_GENERIC_FIRST_ID; id < 13; id++)
		EXPECT_EQ(net_generic_ptr(net, id), old[id - NET_GENERIC_FIRST_ID]) << "slot " << id << " copied";
	EXPECT_NE(net_generic_ptr(net, 13), nullptr);
	struct net_namespace *fresh = make();
	EXPECT_EQ(fresh->generic_slots->len, 14u) << "new namespaces start at the new size";

	EXPECT_TRUE(ktest_catch_panic([&] { (void)net_generic_ptr(net, 2); })) << "id 2 is not a generic id";

	unregister_pernet_subsys(&big);
	for (unsigned int i = 0; i <= n; i++)
		unregister_pernet_subsys(&low[i]);
	net_release(fresh);
	net_release(net);
}

TEST_F(netns_test, the_namespace_limit_and_its_return_at_teardown)
{
	init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 1;
	struct net_namespace *net = make();
	EXPECT_EQ(copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net), ERR_PTR(-ENOSPC));
	net_release(net);
	EXPECT_EQ(copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net), ERR_PTR(-ENOSPC)) << "charged until torn down";
	settle();
	net = make();

	// With the creator's count record held by net, each allocation in turn fails cleanly.
	init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 2;
	for (unsigned long nth : {1, 2, 3}) {
		ScopedAllocFailure f = ScopedAllocFailure::nth(nth);
		EXPECT_EQ(copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net), ERR_PTR(-ENOMEM)) << "allocation " << nth;
	}
	settle();
	struct net_namespace *second = make();
	EXPECT_EQ(copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net), ERR_PTR(-ENOSPC)) << "nothing stayed charged";
	net_release(second);
	net_release(net);
}

TEST_F(netns_test, a_fatal_signal_while_waiting_ends_creation_with_minus_4)
{
	struct net_namespace *result = nullptr;
	down_write(&pernet_ops_rwsem);
	struct task_struct *t = ktest_task_create("netns-maker", [&] {
		result = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	});
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t)) << "waits for the operations lock";
	t->pending.signal.sig[0] = SIGKILL_PENDING_BIT;
	t->thread_flags |= _TIF_SIGPENDING;
	wake_up_process(t);
	ktest_run_tasks();
	up_write(&pernet_ops_rwsem);
	EXPECT_TRUE(ktest_task_done(t));
	EXPECT_EQ(result, ERR_PTR(-EINTR));
	ktest_task_put(t);
	init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 1;
	struct net_namespace *net = make();
	net_release(net);
}

TEST_F(netns_test, namespaces_dying_together_go_in_one_pass)
{
	rec_setup<0>("T", false);
	ASSERT_EQ(register_pernet_subsys(&recs[0].ops), 0);
	// Leave exactly one record waiting for a pass to free it.
	net_release(make());
	settle();
	struct net_namespace *a = make(), *b = make();
	struct kmem_cache *cache = virt_to_slab(a)->slab_cache;

	// The boot namespace knows a under id 0: the teardown takes the id away.
	spin_lock_bh(&init_net.peer_ids_lock);
	ASSERT_EQ(idr_alloc(&init_net.peer_ids, a, 0, 0, GFP_ATOMIC), 0);
	spin_unlock_bh(&init_net.peer_ids_lock);
	EXPECT_EQ(peernet2id(&init_net, a), 0);
	EXPECT_EQ(peernet2id(&init_net, b), -1);
	struct net_namespace *found = get_net_ns_by_id(&init_net, 0);
	EXPECT_EQ(found, a);
	net_release(found);
	EXPECT_EQ(get_net_ns_by_id(&init_net, -1), nullptr);
	EXPECT_EQ(get_net_ns_by_id(&init_net, 7), nullptr);

	trace.clear();
	unsigned long objects = ktest_slab_cache_objects(cache);
	net_release(a);
	net_release(b);
	EXPECT_EQ(get_net_ns_by_id(&init_net, 0), nullptr) << "a dying namespace is not handed out";
	settle();
	EXPECT_FALSE(on_live_list(a));
	EXPECT_FALSE(on_live_list(b));
	EXPECT_EQ(idr_find(&init_net.peer_ids, 0), nullptr);

	std::vector<std::string> all;
	for (auto &s : trace)
		all.push_back(s.what);
	EXPECT_EQ(all, (std::vector<std::string>{"T.pre_exit", "T.pre_exit", "T.rtnl", "T.exit", "T.exit",
						 "T.exit_batch"}));
	ASSERT_EQ(trace.size(), 6u);
	EXPECT_EQ(trace[0].net, b) << "the most recently queued first";
	EXPECT_EQ(trace[1].gp, trace[0].gp);
	EXPECT_EQ(trace[2].gp, trace[0].gp + 2) << "one grace period for both";
	EXPECT_EQ(trace[2].batch, 2u);
	EXPECT_EQ(trace[5].batch, 2u) << "one exit_batch over both";

	// The pass freed the record waiting before; a and b wait for a later one.
	EXPECT_EQ(ktest_slab_cache_objects(cache), objects - 1);
	net_release(make());
	settle();
	EXPECT_EQ(ktest_slab_cache_objects(cache), objects - 2);
	unregister_pernet_subsys(&recs[0].ops);
}

TEST_F(netns_test, a_passive_reference_keeps_the_record_past_teardown)
{
	struct net_namespace *net = make();
	struct kmem_cache *cache = virt_to_slab(net)->slab_cache;
	net_passive_inc(net);
	net_release(net);
	settle();
	// One record waits to be freed, from the pass that follows.
	net_release(make());
	settle();
	unsigned long objects = ktest_slab_cache_objects(cache);
	EXPECT_EQ(refcount_read(&net->passive_refs), 1u) << "torn down, the record still here";
	EXPECT_NE(net->generic_slots, nullptr) << "the generic array goes with the last passive reference";
	net_drop_passive(net);
	net_drop_passive(nullptr);
	net_release(make());
	settle();
	EXPECT_EQ(ktest_slab_cache_objects(cache), objects - 1);
}

TEST_F(netns_test, fallback_tunnel_switch)
{
	const struct setup_switch *sw = nullptr;
	for (unsigned int i = 0; i < setup_switch_count(); i++)
		if (!strcmp(setup_switch_table()[i].str, "fb_tunnels="))
			sw = &setup_switch_table()[i];
	ASSERT_NE(sw, nullptr);
	struct {
		const char *value;
		int want;
	} cases[] = {{"initns", 1}, {"none", 2}, {"all", 0}, {"initnsX", 1}, {"nonesuch", 2}, {"init", 0}, {"", 0}};
	for (auto &c : cases) {
		sysctl_fb_tunnels_only_for_init_net = 0;
		std::string v = c.value;
		EXPECT_EQ(sw->setup_func(v.data()), 1) << "always handled";
		EXPECT_EQ(sysctl_fb_tunnels_only_for_init_net, c.want) << c.value;
	}
	sysctl_fb_tunnels_only_for_init_net = 0;
}

TEST_F(netns_test, lookups_by_pid_and_descriptor)
{
	EXPECT_EQ(get_net_ns_by_pid(99999), ERR_PTR(-ESRCH));
	struct task_struct *t = ktest_sleeping_task("netns-pid");
	struct net_namespace *theirs = get_net_ns_by_pid(task_pid_vnr(t));
	EXPECT_EQ(theirs, t->nsproxy->net_ns);
	if (!IS_ERR(theirs))
		net_release(theirs);
	ktest_task_finish(t);

	EXPECT_EQ(get_net_ns_by_fd(1000), ERR_PTR(-EBADF));
	auto [rd, wr] = make_pipe();
	EXPECT_EQ(get_net_ns_by_fd(rd), ERR_PTR(-EINVAL)) << "not a namespace file";
	int uts = open_ns(&uts_ns_ops);
	EXPECT_EQ(get_net_ns_by_fd(uts), ERR_PTR(-EINVAL)) << "a namespace file of another kind";
	int netfd = open_ns(&netns_operations);
	struct net_namespace *net = get_net_ns_by_fd(netfd);
	EXPECT_EQ(net, current->nsproxy->net_ns);
	net_release(net);
	for (int fd : {rd, wr, uts, netfd})
		EXPECT_EQ(close_fd((unsigned int)fd), 0);
}

TEST_F(netns_test, namespace_files_setns_and_install_rights)
{
	struct nsproxy *mine = current->nsproxy;
	refcount_inc(&mine->count);
	ASSERT_EQ(task_unshare(DUP_NEWNET), 0);
	struct net_namespace *other = current->nsproxy->net_ns;
	ASSERT_NE(other, &init_net);

	// A file of the new namespace, then back to the boot one and in again by setns.
	int fd = open_ns(&netns_operations);
	EXPECT_EQ(file_inode(file_of(fd))->i_number, other->ns.inum);
	task_switch_nsproxy(current, mine);
	EXPECT_EQ(current->nsproxy->net_ns, &init_net);
	refcount_inc(&mine->count);
	EXPECT_EQ(ksyscall(sys_setns, (unsigned long)fd, DUP_NEWNET), 0);
	EXPECT_EQ(current->nsproxy->net_ns, other);
	task_switch_nsproxy(current, mine);
	EXPECT_EQ(ksyscall(sys_setns, (unsigned long)fd, DUP_NEWUTS), -EINVAL) << "not a UTS namespace";

	// Without the administration capability nothing is installed.
	struct nsproxy proxy = init_nsproxy;
	struct cred *weak = prepare_creds();
	weak->cap_effective = CAP_EMPTY_SET;
	const struct cred *saved = override_creds(weak);
	struct namespace_install_set nsset = {&proxy, weak, nullptr, 0};
	EXPECT_EQ(other->ns.ops->install(&nsset, &other->ns), -EPERM);
	EXPECT_EQ(proxy.net_ns, &init_net);
	revert_creds(saved);
	put_cred(weak);
	EXPECT_EQ(other->ns.ops->owner(&other->ns), &init_user_ns);

	// A dying namespace is refused through its common part.
	struct namespace_common *got = get_net_ns(&other->ns);
	EXPECT_EQ(got, &other->ns);
	net_release(other);
	EXPECT_EQ(close_fd((unsigned int)fd), 0);
	flush_delayed_fput();
	EXPECT_EQ(atomic_read(&other->ns.count), 0) << "the file held the last reference";
	EXPECT_EQ(get_net_ns(&other->ns), ERR_PTR(-EINVAL));
	EXPECT_EQ(net_tryhold(other), nullptr);
	settle();
}

TEST_F(netns_test, ownership_of_the_namespace_objects)
{
	kuid_t uid = 77;
	kgid_t gid = 77;
	net_ns_get_ownership(nullptr, &uid, &gid);
	EXPECT_EQ(uid, 0u);
	EXPECT_EQ(gid, 0u);
	uid = 77;
	net_ns_get_ownership(&init_net, &uid, &gid);
	EXPECT_EQ(uid, 0u) << "uid 0 of the initial user namespace";

	// An owner that maps no uid 0 leaves the caller's value alone.
	struct user_namespace empty = {};
	empty.parent = &init_user_ns;
	struct net_namespace fake = {};
	fake.owner_user_ns = &empty;
	uid = 77;
	gid = 78;
	net_ns_get_ownership(&fake, &uid, &gid);
	EXPECT_EQ(uid, 77u);
	EXPECT_EQ(gid, 78u);
}
