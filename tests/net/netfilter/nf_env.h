// What the netfilter tests share: the stack booted once with /proc and the
// sysctl tree, netfilter's start-up, hooks that record their calls and
// answer a set verdict, and packets to run through them.
#pragma once
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "fs/proc/proc_env.h"
#include "net/core/skb_env.h"
#include "support/ktask.h"
#include <zelvo/netfilter.h>
#include <zelvo/netdevice.h>
#include <zelvo/etherdevice.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>
#include <arch/uaccess.h>
#include <zelvo/fs.h>

inline void nf_test_boot()
{
	static bool done;
	if (done)
		return;
	done = true;
	proc_test_boot();
	skb_test_boot();
	ASSERT_EQ(net_sysctl_init(), 0);
	ASSERT_EQ(netfilter_init(), 0);
}

// A hook that records its id and answers verdict (and, when set, runs act first).
struct nf_probe {
	int id;
	unsigned int verdict;
	void (*act)(nf_probe *self, struct sk_buff *skb) = nullptr;
	void *arg = nullptr;
};
inline std::vector<int> nf_calls;

inline unsigned int nf_probe_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *)
{
	auto *p = (nf_probe *)priv;
	nf_calls.push_back(p->id);
	if (p->act)
		p->act(p, skb);
	return p->verdict;
}

inline struct nf_hook_ops nf_probe_ops(nf_probe *p, u8 pf, unsigned int hooknum, int priority,
				       struct net_device *dev = nullptr, u8 kind = NF_HOOK_KIND_ORDINARY)
{
	return {nf_probe_hook, dev, p, pf, kind, hooknum, priority};
}

inline struct sk_buff *nf_test_skb(unsigned int len = 64)
{
	struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
	skb_reserve(skb, 64);
	memset(skb_put(skb, len), 0, len);
	skb_reset_network_header(skb);
	return skb;
}

// The entries of an array, or 0 when the point has none.
inline unsigned int nf_count(const struct nf_hook_entries *e) { return e ? e->num_hook_entries : 0; }

class nf_test : public ::testing::Test {
protected:
	static void SetUpTestSuite() { nf_test_boot(); }
	void SetUp() override { nf_calls.clear(); }
	void TearDown() override { rcu_test_end_grace_period(); }
};

// With /proc mounted, as a program reads /proc/net and /proc/sys.
class nf_proc_test : public nf_test {
protected:
	struct vfsmount *mnt = nullptr;
	void SetUp() override
	{
		nf_test::SetUp();
		host_user_reset();
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
	}
	void TearDown() override
	{
		enter(&init_net);
		proc_test_umount(mnt);
		ktest_vfs_settle();
		nf_test::TearDown();
	}
	// The current task moves into net.
	static void enter(struct net_namespace *net)
	{
		struct nsproxy *n = nsproxy_create(0, current, &init_user_ns, current->fs);
		ASSERT_FALSE(IS_ERR(n));
		net_release(n->net_ns);
		n->net_ns = get_net(net);
		task_switch_nsproxy(current, n);
	}
	// /proc/net is the reading task's: read from a task that has a pid.
	std::string read(const char *name)
	{
		std::string text;
		struct task_struct *t = ktest_task_create("reader", [&] {
			struct file *f = proc_test_open(mnt, name, O_RDONLY);
			if (IS_ERR(f)) {
				text = "ERR " + std::to_string(PTR_ERR(f));
				return;
			}
			loff_t pos = 0;
			ssize_t n;
			// Sequence files are read into the user range, 100 bytes a read to cross records.
			while ((n = vfs_read(f, (char __user *)HOST_USER_START, 100, &pos)) > 0) {
				allow_user_access();
				text.append((const char *)HOST_USER_START, (size_t)n);
				prevent_user_access();
			}
			if (n < 0)
				text += "ERR " + std::to_string(n);
			proc_test_close(f);
		});
		EXPECT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
		return text;
	}
	ssize_t write(const char *name, const std::string &text) { return proc_test_write(mnt, name, text); }
};
