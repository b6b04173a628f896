// User-mode helpers on real workers and tasks: the disabled, empty and
// failing cases, what each wait mode returns, who frees the request, the
// credentials a helper gets, and the enable state the firmware loader reads.
// The test's root holds no program file, so every exec fails with -ENOENT.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/kfs.h"
#include <zelvo/umh.h>
#include <zelvo/fs.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>

extern bool wq_started;

namespace {

int cleanups;
int inits;
kernel_cap_t seen_bset;
int init_result;

void count_cleanup(struct usermode_request *) { cleanups++; }

int check_init(struct usermode_request *, struct cred *c)
{
	inits++;
	seen_bset = c->cap_bounding;
	return init_result;
}

class umh : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// Exec walks the root for the helper's file: the VFS hashes come early.
		if (!ktest_booted()) {
			ktest_set_boot_hooks(vfs_caches_early_init, nullptr);
			ktest_boot();
		}
		ktest_workers_boot();
		ktest_vfs_boot();
		umh_sysctl_register();
	}
	void SetUp() override
	{
		cleanups = inits = init_result = 0;
		usermodehelper_set_state(UMH_ENABLED);
	}
	void TearDown() override
	{
		ktest_run_tasks();
		usermodehelper_set_state(UMH_ENABLED);
	}
	static int run(const char *path, int wait)
	{
		static char arg0[] = "helper";
		static char *argv[] = {arg0, nullptr};
		static char *envp[] = {nullptr};
		struct usermode_request *req =
			call_usermodehelper_setup(path, argv, envp, GFP_KERNEL, check_init, count_cleanup, nullptr);
		EXPECT_NE(req, nullptr);
		return call_usermodehelper_exec(req, wait);
	}
	static const struct ctl_table *entry(const char *name)
	{
		struct ctl_table_header *head;
		list_for_each_entry(head, &sysctl_table_root.default_set.headers, set_link) {
			if (strcmp(head->path, "kernel/usermodehelper"))
				continue;
			for (int i = 0; i < head->ctl_table_size; i++)
				if (!strcmp(head->ctl_table[i].procname, name))
					return &head->ctl_table[i];
		}
		return nullptr;
	}
	static int put(const struct ctl_table *t, const char *text)
	{
		char buf[64];
		strscpy(buf, text, sizeof(buf));
		size_t len = strlen(buf);
		loff_t pos = 0;
		return t->proc_handler(t, 1, buf, &len, &pos);
	}
	static std::string get(const struct ctl_table *t)
	{
		char buf[64];
		size_t len = sizeof(buf);
		loff_t pos = 0;
		EXPECT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
		return std::string(buf, len);
	}
};

} // namespace

TEST_F(umh, requests_that_run_nothing_still_clean_up)
{
	EXPECT_EQ(run(nullptr, UMH_WAIT_EXEC), -EINVAL);
	EXPECT_EQ(cleanups, 1);
	EXPECT_EQ(run("", UMH_WAIT_PROC), 0) << "an empty path means switched off";
	EXPECT_EQ(cleanups, 2);
	EXPECT_EQ(inits, 0);
	usermodehelper_set_state(UMH_DISABLED);
	EXPECT_EQ(run("/sbin/helper", UMH_WAIT_EXEC), -EBUSY);
	EXPECT_EQ(cleanups, 3);
	EXPECT_EQ(inits, 0);
}

TEST_F(umh, each_wait_mode_reports_the_exec_error)
{
	EXPECT_EQ(run("/sbin/helper", UMH_WAIT_EXEC), -ENOENT);
	EXPECT_EQ(inits, 1);
	EXPECT_EQ(cleanups, 1);
	// The child exits 0 after the failed exec; the stored error is what counts.
	EXPECT_EQ(run("/sbin/helper", UMH_WAIT_PROC), -ENOENT);
	EXPECT_EQ(cleanups, 2);
	EXPECT_EQ(run("/sbin/helper", UMH_WAIT_PROC | UMH_KILLABLE), -ENOENT);
	EXPECT_EQ(cleanups, 3);
	init_result = -EIO;
	EXPECT_EQ(run("/sbin/helper", UMH_WAIT_EXEC), -EIO) << "the init callback's error";

	// Without a wait the call returns at once; the helper side frees the request.
	init_result = 0;
	EXPECT_EQ(run("/sbin/helper", UMH_NO_WAIT), 0);
	int before = cleanups;
	ktest_run_tasks();
	EXPECT_EQ(cleanups, before + 1);
	EXPECT_EQ(call_usermodehelper("", nullptr, nullptr, UMH_NO_WAIT), 0);
}

TEST_F(umh, helpers_get_the_bounding_set_bits_can_only_be_taken_away)
{
	const struct ctl_table *bset = entry("bset");
	ASSERT_NE(bset, nullptr);
	ASSERT_NE(entry("inheritable"), nullptr);
	EXPECT_EQ(bset->mode, 0600);
	EXPECT_EQ(get(bset), "4294967295\t511\n");

	// Drop capability 22 (bit 22 of the low word), then try to give it back.
	EXPECT_EQ(put(bset, "4290772991 511\n"), 0);
	EXPECT_EQ(put(bset, "4294967295 511\n"), 0);
	EXPECT_EQ(get(bset), "4290772991\t511\n");
	EXPECT_EQ(run("/sbin/helper", UMH_WAIT_EXEC), -ENOENT);
	EXPECT_FALSE(seen_bset & (1ULL << CAP_SYS_BOOT));
	EXPECT_TRUE(seen_bset & (1ULL << CAP_SYS_ADMIN));

	const struct cred *old = get_cred(current_cred());
	struct cred *weak = prepare_creds();
	weak->cap_effective &= ~(1ULL << CAP_SYS_MODULE);
	ASSERT_EQ(commit_creds(weak), 0);
	EXPECT_EQ(put(bset, "0 0\n"), -EPERM) << "needs CAP_SETPCAP and CAP_SYS_MODULE";
	commit_creds((struct cred *)old);
	EXPECT_EQ(get(bset), "4290772991\t511\n");
}

TEST_F(umh, the_enable_state_and_its_read_side)
{
	EXPECT_EQ(usermodehelper_read_trylock(), 0);
	usermodehelper_read_unlock();
	EXPECT_EQ(usermodehelper_read_lock_wait(-1), -EINVAL);
	EXPECT_EQ(usermodehelper_read_lock_wait(5), 5);
	usermodehelper_read_unlock();

	EXPECT_EQ(usermodehelper_disable_depth(UMH_ENABLED), -EINVAL);
	EXPECT_EQ(usermodehelper_disable(), 0) << "nothing running: no wait";
	EXPECT_EQ(usermodehelper_read_trylock(), -EAGAIN);
	EXPECT_EQ(usermodehelper_read_lock_wait(0), 0) << "at once, without the lock";
	// The lock is not held: a writer gets through.
	usermodehelper_set_state(UMH_ENABLED);
	EXPECT_EQ(usermodehelper_read_trylock(), 0);
	usermodehelper_read_unlock();
}
