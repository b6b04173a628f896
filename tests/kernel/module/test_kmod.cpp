// Module requests: the name and path checks, and a request that reaches the
// user-mode helper (whose exec finds no loader program in the test's root).
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/kfs.h"
#include <zelvo/kmod.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/umh.h>
#include <zelvo/workqueue.h>

extern bool wq_started;

namespace {

class kmod : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// The helper's exec walks the root: the workers with the VFS.
		ktest_vfs_boot();
	}
	void SetUp() override { usermodehelper_set_state(UMH_ENABLED); }
	void TearDown() override { ktest_run_tasks(); }
};

} // namespace

TEST_F(kmod, requests_check_the_name_and_path_then_run_the_loader)
{
	// 70 characters: refused before anything starts.
	std::string longname(70, 'm');
	EXPECT_EQ(request_module("%s", longname.c_str()), -ENAMETOOLONG);
	EXPECT_EQ(request_module("%s", std::string(59, 'm').c_str()), -ENOENT) << "59 fit";

	char saved[sizeof(modprobe_path)];
	memcpy(saved, modprobe_path, sizeof(saved));
	modprobe_path[0] = 0;
	EXPECT_EQ(request_module("fs-squashfs"), -ENOENT) << "no loader configured";
	memcpy(modprobe_path, saved, sizeof(saved));

	// With helpers off the request fails as the helper does.
	usermodehelper_set_state(UMH_DISABLED);
	EXPECT_EQ(request_module("fs-squashfs"), -EBUSY);
	EXPECT_EQ(request_module_nowait("fs-squashfs"), -EBUSY);
	usermodehelper_set_state(UMH_ENABLED);
	// The root holds no loader program: its exec fails with -ENOENT.
	EXPECT_EQ(request_module("fs-squashfs"), -ENOENT);
	EXPECT_EQ(request_module_nowait("fs-squashfs"), -ENOENT);
}
