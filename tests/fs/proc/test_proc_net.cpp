// Per-namespace /proc/net trees seen through /proc/net and /proc/<pid>/net
// by processes of two namespaces; and /proc/kmsg over the kernel log.
#include <string>

#include "test_pid_env.h"
#include <zelvo/nsproxy.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <net/net_namespace.h>
#include <zelvo/user_namespace.h>

namespace {

// Two namespaces, each with the /proc/net tree its set-up made.
struct net_namespace *net_a, *net_b;

// Answers through m->private_, which holds the namespace the open resolved, so the text tells
// which tree was reached: "a" for net_a, "b" for net_b, and "?" for any other, such as the boot
// namespace.
int show_ns_name(struct seq_file *m, void *v)
{
	seq_puts(m, m->private_ == net_a ? "a\n" : m->private_ == net_b ? "b\n" : "?\n");
	return 0;
}

// The sequence has one element, the per-open state itself: position 0 yields it and any later
// position ends the walk. one_next must still advance *pos, or a follow-up read would start at 0
// again and repeat the record.
void *one_start(struct seq_file *m, loff_t *pos) { return *pos ? nullptr : m->private_; }
void *one_next(struct seq_file *m, void *v, loff_t *pos)
{
	++*pos;
	return nullptr;
}
void one_stop(struct seq_file *m, void *v) {}
int one_show(struct seq_file *m, void *v)
{
	// one_start handed out m->private_, so v is the seq_netns_state that the open allocated, with
	// st->net naming the namespace of the tree the file was found in.
	struct seq_netns_state *st = (struct seq_netns_state *)v;
	seq_puts(m, st->net == net_a ? "data a\n" : "data ?\n");
	return 0;
}
const struct seq_operations one_ops = {.start = one_start, .stop = one_stop, .next = one_next, .show = one_show};

// The current process moves into net's namespace.
void enter_net(struct net_namespace *net)
{
	// With no flags set, the new nsproxy shares the namespaces the process already has, holding
	// its own reference to each.
	struct nsproxy *n = nsproxy_create(0, current, &init_user_ns, current->fs);
	ASSERT_FALSE(IS_ERR(n));
	// The reference to the old namespace goes before the pointer is overwritten, and get_net takes
	// one for the new holder, so both counts stay balanced.
	net_release(n->net_ns);
	n->net_ns = get_net(net);
	task_switch_nsproxy(current, n);
}

struct proc_net : pid_test {
	static void SetUpTestSuite()
	{
		pid_test::SetUpTestSuite();
		// The suite set-up can run more than once in a program, as when tests are repeated. The
		// namespaces and their entries stay for the whole run, and making them again would collide
		// on the names.
		static bool done;
		if (done)
			return;
		done = true;
		ASSERT_EQ(kmsg_start(), 0);
		// Making a network namespace is charged against this limit, so it has to be raised before
		// the two calls of copy_net_ns.
		init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 10;
		net_a = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
		net_b = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
		ASSERT_FALSE(IS_ERR(net_a) || IS_ERR(net_b));
		for (struct net_namespace *net : {net_a, net_b}) {
			ASSERT_NE(net->proc_dir, nullptr);
			ASSERT_NE(net->proc_stat_dir, nullptr);
			ASSERT_NE(proc_create_net_single("dev", 0444, net->proc_dir, show_ns_name, nullptr), nullptr);
		}
		// Only net_a gets "data", so finding it under one process and missing it under the other
		// proves that the trees are separate. It is made without a write callback, although its
		// mode lets the owner write.
		ASSERT_NE(proc_create_net_data("data", 0644, net_a->proc_dir, &one_ops, sizeof(struct seq_netns_state),
					       nullptr),
			  nullptr);
	}
	void SetUp() override
	{
		pid_test::SetUp();
		host_user_reset();
	}
};

TEST_F(proc_net, each_process_sees_its_namespace)
{
	std::string b_own, a_own, a_of_b, a_stat;
	pid_test_proc b, a;
	// b starts before a because a's body builds a path from b's process with b.at. Both processes
	// are kept until finish at the end of the test, since the later reads go through their
	// directories.
	b.start(0, [&] {
		enter_net(net_b);
		b_own = user_read(mnt, "net/dev");
	});
	a.start(0, [&] {
		enter_net(net_a);
		a_own = user_read(mnt, "net/dev");
		a_of_b = user_read(mnt, b.at("net/dev"));
		a_stat = std::to_string(pid_test_stat(mnt, "net/stat"));
	});
	EXPECT_EQ(b_own, "b\n");
	EXPECT_EQ(a_own, "a\n");
	EXPECT_EQ(a_of_b, "b\n") << "another process's tree";
	EXPECT_EQ(a_stat, "0") << "every namespace has its stat directory";
	EXPECT_EQ(user_read(mnt, a.at("net/dev")), "a\n") << "read from the boot namespace";
	EXPECT_EQ(user_read(mnt, a.at("net/data")), "data a\n");
	std::vector<std::string> names = proc_test_list(mnt, a.at("net").c_str());
	EXPECT_TRUE(pid_test_has(names, "dev") && pid_test_has(names, "data") && pid_test_has(names, "stat"));
	EXPECT_FALSE(pid_test_has(proc_test_list(mnt, b.at("net").c_str()), "data"));
	// The name is registered in net_a's tree alone, so the lookup itself fails with error 2, no
	// such entry.
	EXPECT_EQ(user_read(mnt, b.at("net/data")), "ERR -2");

	// Without a write callback a data file refuses writers at open.
	EXPECT_EQ(user_write(mnt, a.at("net/data"), "x"), -EACCES);

	// A dying namespace can no longer be opened; an open file keeps it.
	struct file *open_early = proc_test_open(mnt, a.at("net/dev").c_str(), O_RDONLY);
	ASSERT_FALSE(IS_ERR(open_early));
	// The names are found while the namespace lives; the opens come once it dies.
	struct path dev_path, data_path;
	ASSERT_EQ(vfs_path_lookup(mnt->mnt_root, mnt, a.at("net/dev").c_str(), WALK_FOLLOW, &dev_path), 0);
	ASSERT_EQ(vfs_path_lookup(mnt->mnt_root, mnt, a.at("net/data").c_str(), WALK_FOLLOW, &data_path), 0);
	// The saved count includes the reference of open_early. Forcing the count to 0 makes the
	// namespace look dead to an open, and the saved value must be put back before anything drops a
	// reference. Closing open_early then leaves refs - 1.
	int refs = atomic_read(&net_a->ns.count);
	atomic_set(&net_a->ns.count, 0);
	for (struct path *p : {&dev_path, &data_path})
		EXPECT_EQ(dentry_open(p, O_RDONLY, current_cred()), ERR_PTR(-ENXIO));
	atomic_set(&net_a->ns.count, refs);
	path_put(&dev_path);
	path_put(&data_path);
	proc_test_close(open_early);
	EXPECT_EQ(atomic_read(&net_a->ns.count), refs - 1) << "the open file's reference went at close";
	a.finish();
	b.finish();
}

TEST_F(proc_net, kmsg_reads_what_is_unread)
{
	// Without O_NONBLOCK the loop below would sleep once the log is drained instead of ending with
	// -EAGAIN.
	struct file *file = proc_test_open(mnt, "kmsg", O_RDONLY | O_NONBLOCK);
	ASSERT_FALSE(IS_ERR(file));
	loff_t pos = 0;
	ssize_t n;
	// Earlier boot messages and tests may have left records unread, so the file is emptied first.
	// Only then does the line logged next account for the change of the poll result from 0 to
	// 0x41.
	while ((n = vfs_read(file, uptr<char>(UBUF), 4096, &pos)) > 0)
		;
	EXPECT_EQ(n, -EAGAIN) << "nothing unread";
	EXPECT_EQ(vfs_poll(file, nullptr), 0U);
	pr_info("kmsg reader test line\n");
	EXPECT_EQ(vfs_poll(file, nullptr), 0x41U);
	n = vfs_read(file, uptr<char>(UBUF), 4096, &pos);
	ASSERT_GT(n, 0);
	EXPECT_NE(std::string(uptr<char>(UBUF), (size_t)n).find("kmsg reader test line"), std::string::npos);
	EXPECT_EQ(vfs_poll(file, nullptr), 0U) << "consumed";
	proc_test_close(file);

	pid_test_reader as(1000, 1000);
	EXPECT_EQ(PTR_ERR(proc_test_open(mnt, "kmsg", O_RDONLY)), -EACCES) << "mode 0400";
}

} // namespace
