// UTS namespaces: private copies, the "kernel" entries that read and write
// the caller's own namespace, the count limit and setns.
#include "cred_env.h"
#include <zelvo/utsname.h>
#include <zelvo/nsproxy.h>
#include <zelvo/ns_common.h>
#include <zelvo/sysctl.h>
#include <zelvo/err.h>

namespace {

class uts : public CredTest {
protected:
	static void SetUpTestSuite()
	{
		CredTest::SetUpTestSuite();
		ktest_namespace_boot();
	}
	void SetUp() override
	{
		CredTest::SetUp();
		// The boot task's own reference stays while a test moves it away: it
		// is the proxy's only user here, and a switch back takes another.
		refcount_inc(&init_nsproxy.count);
	}
	void TearDown() override
	{
		if (current->nsproxy != &init_nsproxy) {
			refcount_inc(&init_nsproxy.count);
			task_switch_nsproxy(current, &init_nsproxy);
		}
		refcount_dec(&init_nsproxy.count);
		CredTest::TearDown();
	}
	static std::string read(enum uts_proc entry)
	{
		char buf[128];
		size_t len = sizeof(buf);
		loff_t pos = 0;
		EXPECT_EQ(uts_sysctl_string(&uts_kern_table[entry], 0, buf, &len, &pos), 0);
		return std::string(buf, len);
	}
	static int write(enum uts_proc entry, const std::string &text)
	{
		std::string copy = text;
		size_t len = copy.size();
		loff_t pos = 0;
		return uts_sysctl_string(&uts_kern_table[entry], 1, copy.data(), &len, &pos);
	}
	// Moves the boot task into a new UTS namespace, as unshare would.
	static int unshare_uts()
	{
		struct nsproxy *n = nullptr;
		int err = nsproxy_unshare(DUP_NEWUTS, &n, nullptr, nullptr);
		if (!err)
			task_switch_nsproxy(current, n);
		return err;
	}
};

} // namespace

TEST_F(uts, entries_read_the_boot_names)
{
	EXPECT_EQ(read(UTS_PROC_ARCH), "ppc\n");
	EXPECT_EQ(read(UTS_PROC_OSTYPE), "Zelvo\n");
	EXPECT_EQ(read(UTS_PROC_HOSTNAME), "(none)\n");
	EXPECT_EQ(read(UTS_PROC_OSRELEASE), std::string(UTS_RELEASE) + "\n");
	EXPECT_EQ(uts_kern_table[UTS_PROC_ARCH].mode, 0444);
	EXPECT_EQ(uts_kern_table[UTS_PROC_HOSTNAME].mode, 0644);
	EXPECT_EQ(init_uts_ns.ns.inum, 0xEFFFFFFEu);
	EXPECT_EQ(std::string(init_uts_ns.ns.ops->name), "uts");
}

TEST_F(uts, host_name_per_namespace_whole_64_characters_and_pollers_told)
{
	ASSERT_EQ(unshare_uts(), 0);
	struct uts_namespace *mine = current->nsproxy->uts_ns;
	ASSERT_NE(mine, &init_uts_ns);
	EXPECT_EQ(read(UTS_PROC_HOSTNAME), "(none)\n") << "copied from the parent";
	int events = atomic_read(&uts_kern_table[UTS_PROC_HOSTNAME].poll->event);
	ASSERT_EQ(write(UTS_PROC_HOSTNAME, "gateway\n"), 0);
	EXPECT_EQ(read(UTS_PROC_HOSTNAME), "gateway\n");
	EXPECT_STREQ(init_uts_ns.name.nodename, "(none)") << "the parent keeps its own";
	EXPECT_EQ(atomic_read(&uts_kern_table[UTS_PROC_HOSTNAME].poll->event), events + 1);
	EXPECT_EQ(uts_kern_table[UTS_PROC_ARCH].poll, nullptr);

	std::string name64(64, 'h');
	ASSERT_EQ(write(UTS_PROC_HOSTNAME, name64 + "xyz"), 0);
	EXPECT_EQ(std::string(mine->name.nodename), name64) << "64 kept, the rest cut, NUL-terminated";

	ASSERT_EQ(write(UTS_PROC_DOMAINNAME, "lan"), 0);
	EXPECT_STREQ(mine->name.domainname, "lan");
	uts_sysctl_notify(UTS_PROC_DOMAINNAME);
	uts_sysctl_notify(UTS_PROC_VERSION);
}

TEST_F(uts, the_limit_and_no_admin_leave_the_task_where_it_was)
{
	init_user_ns.ucount_max[UCOUNT_UTS_NAMESPACES] = 0;
	EXPECT_EQ(unshare_uts(), -ENOSPC);
	init_user_ns.ucount_max[UCOUNT_UTS_NAMESPACES] = CRED_TEST_THREAD_HALF;
	EXPECT_EQ(current->nsproxy, &init_nsproxy);
	{
		ScopedAllocFailure f = ScopedAllocFailure::nth(1);
		EXPECT_EQ(unshare_uts(), -ENOMEM);
	}
	EXPECT_EQ(current->nsproxy, &init_nsproxy);

	ASSERT_EQ(unshare_uts(), 0);
	struct uts_namespace *other = current->nsproxy->uts_ns;
	get_uts_ns(other);
	refcount_inc(&init_nsproxy.count);
	task_switch_nsproxy(current, &init_nsproxy);

	// setns: administrator in the namespace's owner and in the installing credentials.
	struct nsproxy proxy = init_nsproxy;
	struct namespace_install_set nsset = {&proxy, (struct cred *)current_cred(), 0};
	become(user_cred(1000, 1000));
	nsset.cred = (struct cred *)current_cred();
	EXPECT_EQ(other->ns.ops->install(&nsset, &other->ns), -EPERM);
	EXPECT_EQ(proxy.uts_ns, &init_uts_ns);
	become((struct cred *)get_cred(saved_));
	nsset.cred = (struct cred *)current_cred();
	ASSERT_EQ(other->ns.ops->install(&nsset, &other->ns), 0);
	EXPECT_EQ(proxy.uts_ns, other);
	put_uts_ns(proxy.uts_ns);
	get_uts_ns(&init_uts_ns);
	EXPECT_EQ(other->ns.ops->owner(&other->ns), &init_user_ns);
	put_uts_ns(other);
}
