// IPC namespaces and the "kernel" settings: private tables and limits, the
// per-user count of namespaces, batched freeing, the namespace type, and
// the bounded, sem and auto_msgmni entries read and written through /proc.
#include "ipc_env.h"
#include <zelvo/user_namespace.h>

namespace {

class ipc_ns : public IpcTest {
protected:
	void SetUp() override
	{
		IpcTest::SetUp();
		mnt_ = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt_));
	}
	void TearDown() override
	{
		proc_test_umount(mnt_);
		IpcTest::TearDown();
	}
	std::string get(const char *name) { return proc_test_read(mnt_, (std::string("sys/kernel/") + name).c_str()); }
	ssize_t put(const char *name, const std::string &text)
	{
		return proc_test_write(mnt_, (std::string("sys/kernel/") + name).c_str(), text);
	}
	static long ns_count() { return atomic_long_read(&boot_ucounts.ucount[UCOUNT_IPC_NAMESPACES]); }
	struct vfsmount *mnt_ = nullptr;
};

} // namespace

TEST_F(ipc_ns, a_new_namespace_has_its_own_tables_and_default_limits)
{
	ASSERT_EQ(put("msgmni", "100"), 3);
	int id = (int)ksys_msgget(5, IPC_CREAT | 0600);
	ASSERT_GE(id, 0);
	ASSERT_EQ(send(id, 1, "parent"), 0);
	ASSERT_EQ(unshare_ipc(), 0);
	struct ipc_namespace *mine = ns();
	ASSERT_NE(mine, &init_ipc_ns);
	EXPECT_EQ(get("msgmni"), "32000\n");
	EXPECT_EQ(get("msgmax"), "8192\n");
	EXPECT_EQ(get("msgmnb"), "16384\n");
	EXPECT_EQ(get("sem"), "32000\t1024000000\t500\t32000\n");
	EXPECT_EQ(get("shmmni"), "4096\n");
	EXPECT_EQ(get("shmmax"), "4278190079\n");
	EXPECT_EQ(ksys_msgget(5, 0600), -ENOENT) << "the parent's key is not here";
	EXPECT_EQ(proc_test_read(mnt_, "sysvipc/msg").find("parent"), std::string::npos);
	ASSERT_EQ(put("msgmax", "4096"), 4);
	EXPECT_EQ(mine->msg_ctlmax, 4096u);
	EXPECT_EQ(init_ipc_ns.msg_ctlmax, 8192u) << "the parent keeps its own";
	// A queue left in the namespace goes with it.
	ASSERT_GE(ksys_msgget(IPC_PRIVATE, 0600), 0);
	ASSERT_EQ(send((int)ksys_msgget(6, IPC_CREAT | 0600), 1, "left behind"), 0);
	refcount_inc(&init_nsproxy.count);
	task_switch_nsproxy(current, &init_nsproxy);
	EXPECT_EQ(get("msgmni"), "100\n");
	ipc_ns_flush_free();
	cred_test_drain();
	EXPECT_EQ(ns_count(), 0);
}

TEST_F(ipc_ns, bounded_entries_follow_the_identifier_width)
{
	EXPECT_EQ(put("msgmni", "32769"), -EINVAL);
	EXPECT_EQ(put("msgmni", "32768"), 5);
	EXPECT_EQ(put("shmmni", "32769"), -EINVAL);
	EXPECT_EQ(put("msgmax", "-1"), -EINVAL);
	EXPECT_EQ(put("shm_rmid_forced", "2"), -EINVAL);
	EXPECT_EQ(put("shm_rmid_forced", "1"), 1);
	EXPECT_EQ(init_ipc_ns.shm_rmid_forced, 1);
	EXPECT_EQ(put("shm_rmid_forced", "0"), 1);
	ipc_mni = 16777216;
	EXPECT_EQ(put("msgmni", "32769"), 5);
	EXPECT_EQ(init_ipc_ns.msg_ctlmni, 32769u);
	EXPECT_EQ(put("msgmni", "16777217"), -EINVAL);
}

TEST_F(ipc_ns, sem_puts_back_only_the_set_count_on_an_error)
{
	EXPECT_EQ(put("sem", "250 32000 32 40000"), -ERANGE);
	EXPECT_EQ(get("sem"), "250\t32000\t32\t32000\n");
	EXPECT_EQ(put("sem", "251 32001 33 x"), -EINVAL);
	EXPECT_EQ(init_ipc_ns.sc_semmni, 32000);
	EXPECT_EQ(put("sem", "250 32000 32 -1"), -ERANGE);
	EXPECT_EQ(put("sem", "250 32000 32 32768"), 18);
	EXPECT_EQ(init_ipc_ns.sc_semmni, 32768);
	EXPECT_EQ(put("sem", "32000 1024000000 500 32000"), 26);
}

TEST_F(ipc_ns, auto_msgmni_accepts_and_ignores_with_one_message)
{
	ipc_auto_msgmni_told = false;
	KlogCapture log;
	EXPECT_EQ(put("auto_msgmni", "1"), 1);
	EXPECT_EQ(put("auto_msgmni", "0"), 1);
	EXPECT_EQ(put("auto_msgmni", "2"), -EINVAL);
	EXPECT_EQ(get("auto_msgmni"), "0\n");
	// The message has no line end: the next record closes it.
	pr_info("next\n");
	auto texts = log.texts();
	EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string("writing to auto_msgmni has no effect")), 1) << log.joined();
}

TEST_F(ipc_ns, the_count_limit_and_one_grace_period_per_batch)
{
	long saved = init_user_ns.ucount_max[UCOUNT_IPC_NAMESPACES];
	init_user_ns.ucount_max[UCOUNT_IPC_NAMESPACES] = 2;
	struct ipc_namespace *a = copy_ipcs(DUP_NEWIPC, &init_user_ns, &init_ipc_ns);
	struct ipc_namespace *b = copy_ipcs(DUP_NEWIPC, &init_user_ns, &init_ipc_ns);
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_NE(a->ns.inum, b->ns.inum);
	EXPECT_EQ(PTR_ERR(copy_ipcs(DUP_NEWIPC, &init_user_ns, &init_ipc_ns)), -ENOSPC);
	EXPECT_EQ(copy_ipcs(0, &init_user_ns, a), a) << "without the flag, shared";
	put_ipc_ns(a);

	unsigned int periods = ipc_ns_free_grace_periods;
	put_ipc_ns(a);
	put_ipc_ns(b);
	EXPECT_EQ(ns_count(), 2) << "waiting for the work";
	ipc_ns_flush_free();
	EXPECT_EQ(ipc_ns_free_grace_periods, periods + 1) << "both in one run";
	EXPECT_EQ(ns_count(), 0);

	// Over the limit with a free pending: the work runs and the creation is retried.
	a = copy_ipcs(DUP_NEWIPC, &init_user_ns, &init_ipc_ns);
	b = copy_ipcs(DUP_NEWIPC, &init_user_ns, &init_ipc_ns);
	put_ipc_ns(b);
	struct ipc_namespace *c = copy_ipcs(DUP_NEWIPC, &init_user_ns, &init_ipc_ns);
	ASSERT_FALSE(IS_ERR(c));
	put_ipc_ns(a);
	put_ipc_ns(c);
	ipc_ns_flush_free();
	init_user_ns.ucount_max[UCOUNT_IPC_NAMESPACES] = saved;
	EXPECT_EQ(ns_count(), 0);
}

TEST_F(ipc_ns, the_namespace_type)
{
	EXPECT_STREQ(init_ipc_ns.ns.ops->name, "ipc");
	EXPECT_EQ(init_ipc_ns.ns.ops->type, 0x08000000);
	EXPECT_EQ(init_ipc_ns.ns.inum, 0xefffffffu);
	int count = atomic_read(&init_ipc_ns.ns.count);
	struct namespace_common *got = ipcns_operations.get(current);
	EXPECT_EQ(got, &init_ipc_ns.ns);
	EXPECT_EQ(atomic_read(&init_ipc_ns.ns.count), count + 1);
	EXPECT_EQ(ipcns_operations.owner(got), &init_user_ns);
	ipcns_operations.put(got);
	EXPECT_EQ(atomic_read(&init_ipc_ns.ns.count), count);

	// Joining needs the administrator capability in the namespace's owner.
	struct ipc_namespace *other = copy_ipcs(DUP_NEWIPC, &init_user_ns, &init_ipc_ns);
	ASSERT_FALSE(IS_ERR(other));
	struct nsproxy proxy = init_nsproxy;
	struct namespace_install_set set = {};
	set.nsproxy = &proxy;
	struct cred *plain = prepare_creds();
	plain->cap_effective = CAP_EMPTY_SET;
	set.cred = plain;
	become(plain);
	EXPECT_EQ(ipcns_operations.install(&set, &other->ns), -EPERM);
	EXPECT_EQ(proxy.ipc_ns, &init_ipc_ns);
	commit_creds((struct cred *)get_cred(saved_));
	set.cred = (struct cred *)current_cred();
	get_ipc_ns(&init_ipc_ns);
	EXPECT_EQ(ipcns_operations.install(&set, &other->ns), 0);
	EXPECT_EQ(proxy.ipc_ns, other);
	put_ipc_ns(other);
	put_ipc_ns(other);
	ipc_ns_flush_free();
}

TEST_F(ipc_ns, message_queue_settings_are_bounded_and_per_namespace)
{
	auto mq = [&](const char *name) { return proc_test_read(mnt_, (std::string("sys/fs/mqueue/") + name).c_str()); };
	auto set = [&](const char *name, const std::string &text) {
		return proc_test_write(mnt_, (std::string("sys/fs/mqueue/") + name).c_str(), text);
	};
	EXPECT_EQ(set("msg_max", "0"), -EINVAL);
	EXPECT_EQ(set("msg_max", "65537"), -EINVAL);
	EXPECT_EQ(set("msg_max", "65536"), 5);
	EXPECT_EQ(init_ipc_ns.mq_msg_max, 65536u);
	EXPECT_EQ(set("msgsize_max", "127"), -EINVAL);
	EXPECT_EQ(set("msgsize_max", "16777217"), -EINVAL);
	EXPECT_EQ(set("msgsize_max", "128"), 3);
	EXPECT_EQ(set("msg_default", "0"), -EINVAL);
	EXPECT_EQ(set("msgsize_default", "127"), -EINVAL);
	EXPECT_EQ(set("queues_max", "1000"), 4);

	ASSERT_EQ(unshare_ipc(), 0);
	std::vector<std::string> fresh;
	for (const char *name : {"queues_max", "msg_max", "msgsize_max", "msg_default", "msgsize_default"})
		fresh.push_back(mq(name));
	EXPECT_EQ(fresh, (std::vector<std::string>{"256\n", "10\n", "8192\n", "10\n", "8192\n"}));
	EXPECT_EQ(set("msg_default", "7"), 1);
	EXPECT_EQ(ns()->mq_msg_default, 7u);
	EXPECT_EQ(init_ipc_ns.mq_msg_default, 10u) << "the parent keeps its own";
	refcount_inc(&init_nsproxy.count);
	task_switch_nsproxy(current, &init_nsproxy);
	EXPECT_EQ(mq("msg_max"), "65536\n");
	EXPECT_EQ(mq("msg_default"), "10\n");
}

TEST_F(ipc_ns, a_namespace_that_cannot_be_completed_leaves_nothing)
{
	long count = ns_count();
	int refs = atomic_read(&init_user_ns.ns.count);
	// Each allocation of the creation failing in turn, until one creation succeeds.
	int failed = 0;
	for (unsigned long n = 1; n < 200; n++) {
		struct ipc_namespace *made;
		{
			auto fail = ScopedAllocFailure::nth(n);
			made = copy_ipcs(DUP_NEWIPC, &init_user_ns, &init_ipc_ns);
		}
		if (!IS_ERR(made)) {
			put_ipc_ns(made);
			ipc_ns_flush_free();
			break;
		}
		EXPECT_EQ(PTR_ERR(made), -ENOMEM) << n;
		EXPECT_EQ(ns_count(), count) << "the charge is undone, " << n;
		EXPECT_EQ(atomic_read(&init_user_ns.ns.count), refs) << n;
		failed++;
	}
	EXPECT_GE(failed, 3) << "the record, the kernel settings and the queue settings";
}
