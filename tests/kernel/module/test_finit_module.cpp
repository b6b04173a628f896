// Loading a module from a file descriptor: the descriptor and flag checks,
// compressed images refused, and two loads of one file merged into one
// whose result both callers get.
#include <map>
#include <string>
#include <vector>

#include "module_objects.h"
#include "support/kfiles.h"
#include "support/ktask.h"
#include <zelvo/module.h>
#include <zelvo/moduleparam.h>
#include <zelvo/notifier.h>
#include <zelvo/syscalls.h>
#include <zelvo/vmalloc.h>
#include <arch/ptrace.h>

namespace {

// The host runs no module code: init is swapped for a counter that can
// run a test's hook while the load is in progress.
std::map<std::string, int> inits_run;
std::function<void()> during_init;
std::string running;

int host_init()
{
	inits_run[running]++;
	// Once: the hook may start another load.
	std::function<void()> hook = std::move(during_init);
	during_init = nullptr;
	if (hook)
		hook();
	return 0;
}
void host_exit() {}

int swap_code(struct notifier_block *, unsigned long event, void *data)
{
	auto *mod = (struct module *)data;
	if (event == MODULE_EVENT_COMING) {
		running = mod->name;
		if (mod->init)
			mod->init = host_init;
		if (mod->exit)
			mod->exit = host_exit;
	}
	return NOTIFY_DONE;
}
struct notifier_block swap_nb = {swap_code, nullptr, 0};

long finit(int fd, const char __user *args, int flags)
{
	struct pt_regs regs = {};
	regs.gpr[3] = (unsigned long)fd;
	regs.gpr[4] = (unsigned long)args;
	regs.gpr[5] = (unsigned long)flags;
	return sys_finit_module(&regs);
}

struct finit_test : files_test {
	struct dentry *image = nullptr;

	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		ktest_workers_boot();
		if (!module_kset)
			ASSERT_EQ(module_kset_init(), 0);
		register_module_notifier(&swap_nb);
	}
	void SetUp() override
	{
		files_test::SetUp();
		const std::vector<unsigned char> hello = modobj::read(OBJ_MOD_HELLO);
		image = make("hello.ko", S_IFREG | 0644, std::string(hello.begin(), hello.end()));
		put_user_bytes(0, std::string("count=3", 8));
		inits_run.clear();
		during_init = nullptr;
	}
	void TearDown() override
	{
		running = "hello";
		module_delete("hello");
		files_test::TearDown();
	}
};

TEST_F(finit_test, descriptor_and_flag_checks)
{
	int wfd = open_fd(image, O_WRONLY);
	int rfd = open_fd(image, O_RDONLY);
	EXPECT_EQ(finit(wfd, user(), 0), -EBADF) << "not open for reading";
	EXPECT_EQ(finit(999, user(), 0), -EBADF);
	// A writer keeps the image from being read.
	EXPECT_EQ(finit(rfd, user(), 0), -ETXTBSY);
	EXPECT_EQ(close_fd((unsigned int)wfd), 0);
	settle();
	EXPECT_EQ(finit(rfd, user(), 8), -EINVAL) << "flags outside 0-7";
	EXPECT_EQ(finit(rfd, user(), 4), -EOPNOTSUPP) << "no decompressor";
	EXPECT_EQ(inits_run["hello"], 0);

	ASSERT_EQ(finit(rfd, user(), 0), 0);
	EXPECT_EQ(inits_run["hello"], 1);
	EXPECT_EQ(finit(rfd, user(), 0), -EEXIST) << "loaded already";
}

TEST_F(finit_test, two_loads_of_one_file_are_one_load)
{
	int rfd = open_fd(image, O_RDONLY);
	long second = 1;
	struct task_struct *other = nullptr;
	// While the first load runs its init, a second caller asks for the
	// same file and waits for it.
	during_init = [&] {
		other = ktest_task_create("second", [&] {
			struct path p = {mnt, image};
			struct file *f = dentry_open(&p, O_RDONLY, current_cred());
			int fd = get_unused_fd_flags(0);
			fd_install((unsigned int)fd, f);
			second = finit(fd, user(), 0);
		});
		ktest_run_tasks();
		EXPECT_EQ(second, 1) << "still waiting";
	};
	EXPECT_EQ(finit(rfd, user(), 0), 0);
	ktest_task_finish(other);
	EXPECT_EQ(second, 0) << "the first load's result";
	EXPECT_EQ(inits_run["hello"], 1) << "one load";
}

} // namespace
