// The firmware loader: name checks, the search directories in order (the
// custom one first), shared records for simultaneous requests, caller
// buffers and partial reads, and the user-space fallback answered by a
// kernel thread acting as the agent through the class device's files.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kdatafs.h"
#include "support/klog.h"
#include "support/ksysfs.h"
#include "support/ktask.h"
#include "fs/proc/proc_env.h"

#include <zelvo/async.h>
#include <zelvo/firmware.h>
#include <zelvo/fs_struct.h>
#include <zelvo/init.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/initrd.h>
#include <zelvo/moduleparam.h>
#include <zelvo/umh.h>
#include <zelvo/workqueue.h>

#include "../../../drivers/base/firmware_loader/firmware.h"

namespace {

// Does nothing by itself. Scheduling it yields the cookie that SetUpTestSuite stores in
// initramfs_job_cookie.
void unpacked(void *, async_cookie_t) {}

// Linear search of the built-in parameter table by full name; returns null when nothing matches,
// so callers check before using the result.
const struct kernel_param *param_named(const char *name)
{
	for (const struct kernel_param *kp = builtin_param_table(); kp < builtin_param_table() + builtin_param_count(); kp++)
		if (!strcmp(kp->name, name))
			return kp;
	return nullptr;
}

// Goes through the parameter's own set operation instead of storing the text directly, so the
// handling of a trailing newline is exercised too. A failed ASSERT leaves only this helper, and
// the calling test carries on.
void set_custom_path(const char *text)
{
	const struct kernel_param *kp = param_named("firmware_class.path");
	ASSERT_NE(kp, nullptr);
	ASSERT_EQ(kp->ops->set(text, kp), 0);
}

// Plays a write to the device's "data" file by calling the attribute's write handler directly.
// Returns the handler's byte count or negative error, or -ENOENT when the file does not exist.
ssize_t write_data(const char *name, const std::string &bytes, loff_t off)
{
	std::string path = std::string("class/firmware/") + name + "/data";
	struct kernfs_node *kn = ksysfs_node(path.c_str());
	if (!kn)
		return -ENOENT;
	// The file's node carries the attribute, while the directory above it carries the kobject; the
	// handler needs both.
	auto *k = (struct kobject *)kn->parent->priv;
	auto *battr = (struct bin_attribute *)kn->priv;
	// The handler takes a writable buffer, so it gets a copy and the caller's string stays
	// untouched.
	std::string copy = bytes;
	return battr->write(nullptr, k, battr, copy.data(), off, copy.size());
}

// The explicit size keeps zero bytes inside an image, and the "(null)" text turns a missing image
// into a failed comparison instead of a crash.
std::string fw_bytes(const struct firmware *fw) { return fw ? std::string((const char *)fw->data, fw->size) : "(null)"; }

struct firmware_loader : ::testing::Test {
	struct vfsmount *root_mnt = nullptr, *proc = nullptr;
	// Hold the references taken in SetUp; TearDown puts both paths back and then drops them.
	struct path saved_root{}, saved_pwd{};

	static void SetUpTestSuite()
	{
		// The boot steps and registrations last for the whole process, so a second call, as with
		// repeated test runs, must return before reaching them.
		static bool once;
		if (once)
			return;
		once = true;
		proc_test_boot();
		ktest_workers_boot();
		ktest_time_boot();
		device_model_init();
		ASSERT_EQ(register_filesystem(&ktest_datafs_type), 0);
		usermodehelper_enable_boot();
		// The RAM file system has been unpacked: the loader's wait ends at once.
		initramfs_job_cookie = async_schedule_domain(unpacked, nullptr, &initramfs_domain);
		async_synchronize_full();
		ASSERT_EQ(firmware_class_setup(), 0);
	}
	void SetUp() override
	{
		// The root and working directory are saved before they are replaced, since TearDown can
		// restore only what was recorded here.
		get_fs_root(current->fs, &saved_root);
		get_fs_pwd(current->fs, &saved_pwd);
		root_mnt = kern_mount(&ktest_datafs_type);
		ASSERT_FALSE(IS_ERR(root_mnt));
		struct path root = {root_mnt, root_mnt->mnt_root};
		// From here on, this task's absolute paths, such as /lib/firmware, resolve inside the
		// fresh mount, so the directories and files made below belong to this test alone.
		set_fs_root(current->fs, &root);
		set_fs_pwd(current->fs, &root);
		// Parents stand before their children because each call makes a single directory level.
		for (const char *d : {"/lib", "/lib/firmware", "/lib/firmware/updates", "/opt", "/opt/fw"})
			ASSERT_EQ(init_mkdir(d, 0755), 0) << d;
		proc = proc_test_mount();
		ASSERT_FALSE(IS_ERR(proc));
		// The parameter is global and keeps its value between tests, so a directory set by an
		// earlier test has to be cleared here.
		set_custom_path("");
		// Forcing the fallback makes an ordinary request for a missing file wait for the agent,
		// which many tests rely on. These three settings are global and some tests change them, so
		// each test starts by resetting them.
		fw_fallback_config.force_sysfs_fallback = 1;
		fw_fallback_config.ignore_sysfs_fallback = 0;
		fw_fallback_config.loading_timeout = 60;
	}
	void TearDown() override
	{
		// Lets runnable tasks finish their work before the two lists are checked; a record still
		// in the cache afterwards means that a test did not release an image.
		ktest_run_tasks();
		EXPECT_TRUE(list_empty(&firmware_cache.head)) << "a record outlived its requests";
		EXPECT_TRUE(list_empty(&firmware_pending_list));
		proc_test_umount(proc);
		// Root and working directory must leave the test's mount before it is unmounted, because
		// they refer to it.
		set_fs_root(current->fs, &saved_root);
		set_fs_pwd(current->fs, &saved_pwd);
		path_put(&saved_root);
		path_put(&saved_pwd);
		kern_unmount(root_mnt);
		flush_delayed_fput();
		ktest_vfs_settle();
	}
	static void put_file(const char *path, const std::string &data)
	{
		// O_TRUNC lets a second call for the same path replace the contents, which the sharing
		// test uses to change a file behind a held image.
		struct file *f = filp_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		ASSERT_FALSE(IS_ERR(f)) << path;
		loff_t pos = 0;
		ASSERT_EQ(kernel_write(f, data.data(), data.size(), &pos), (ssize_t)data.size());
		fput(f);
		// The writer is gone only once the deferred close ran.
		flush_delayed_fput();
	}

	// A request run by a kernel thread, so that the test can answer it.
	struct pending {
		const struct firmware *fw = nullptr;
		// Starts at 1, which is neither success (0) nor a negative error, so a request that never
		// ran cannot pass for one that ended.
		int ret = 1;
		struct task_struct *task = nullptr;
	};
	// Returns once the request has either ended or gone to sleep in the fallback, so callers can
	// look at its device straight away. The task writes into p by reference: p must stay alive
	// until finish() returns.
	template <typename F> void start(pending &p, F request)
	{
		p.task = ktest_task_create("fw-request", [&p, request] { p.ret = request(&p.fw); });
		ktest_run_tasks();
	}
	// Waits for the request, bounded: one still waiting for a fallback
	// nobody answers fails the test and is aborted, so a fault ends in
	// seconds and never leaves a task behind.
	static void finish(pending &p)
	{
		// A false result means the task was still waiting when the bound was reached; killing all
		// pending requests then lets it end with an error.
		if (!ktest_run_until_done(p.task)) {
			ADD_FAILURE() << "the request did not end";
			firmware_kill_pending(false);
			ASSERT_TRUE(ktest_run_until_done(p.task));
		}
		// The task reference is dropped only after the task is known to be done.
		ktest_task_put(p.task);
	}
	// Runs a request that must end by itself on a kernel thread: the boot
	// task, being the idle task, cannot sleep for it.
	static int call(std::function<int()> request)
	{
		// The task writes ret by reference, which works because finish() waits for the task before
		// this function returns.
		int ret = 1;
		struct task_struct *t = ktest_task_create("fw-call", [&] { ret = request(); });
		// Serves only to hand the task to finish(); its own fw and ret are not used, the result
		// arrives in the local ret.
		pending p;
		p.task = t;
		finish(p);
		return ret;
	}
	// Runs what the system workqueue holds, from a task of its own.
	static void drain_workqueue_bounded()
	{
		// Flushing sleeps until the queued work is done, so it goes through call() like any other
		// sleeping operation.
		call([] {
			flush_workqueue(system_wq);
			return 0;
		});
	}
	// The agent: a kernel thread writing "loading" and "data" as user space would.
	static void agent(std::function<void()> body)
	{
		struct task_struct *t = ktest_task_create("fw-agent", std::move(body));
		// The body has run to its end before this returns, so the tests may capture their locals
		// by reference and check results right after.
		ASSERT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
	}
};

TEST_F(firmware_loader, names_with_a_dotdot_component_are_refused)
{
	put_file("/lib/firmware/a..b", "dots inside");
	// A non-null start value shows that the refusal itself clears the pointer. Only the first name
	// proves this, as the pointer is already null for the later ones.
	const struct firmware *fw = (const struct firmware *)0x1;
	// The component stands alone, first, in the middle and last. The file "a..b" is the
	// counterpart: its dots are part of a longer component, so it loads.
	for (const char *name : {"..", "../x", "a/../b", "a/.."}) {
		KlogCapture log;
		EXPECT_EQ(call([&] { return request_firmware(&fw, name, nullptr); }), -EINVAL) << name;
		EXPECT_EQ(fw, nullptr);
		EXPECT_TRUE(log.contains(std::string("Firmware load for '") + name +
					 "' refused, path contains '..' component"))
			<< log.joined();
	}
	EXPECT_EQ(call([&] { return request_firmware(&fw, "", nullptr); }), -EINVAL);
	EXPECT_EQ(call([&] { return request_firmware(&fw, nullptr, nullptr); }), -EINVAL);
	EXPECT_EQ(call([&] { return request_firmware(nullptr, "a..b", nullptr); }), -EINVAL);
	ASSERT_EQ(call([&] { return request_firmware(&fw, "a..b", nullptr); }), 0);
	EXPECT_EQ(fw_bytes(fw), "dots inside");
	release_firmware(fw);
}

TEST_F(firmware_loader, the_custom_directory_comes_first_and_the_rest_in_order)
{
	put_file("/opt/fw/img.bin", "custom");
	put_file("/lib/firmware/img.bin", "system");
	// The trailing newline is what a shell's echo would leave when writing the parameter.
	set_custom_path("/opt/fw\n");
	const struct firmware *fw;
	ASSERT_EQ(call([&] { return request_firmware(&fw, "img.bin", nullptr); }), 0);
	EXPECT_EQ(fw_bytes(fw), "custom") << "the newline is cut from the custom directory";
	release_firmware(fw);

	// Directories in the way of each earlier candidate show the order of the attempts.
	for (const char *d : {"/opt/fw/other.bin", "/lib/firmware/updates/6.6.110", "/lib/firmware/updates/6.6.110/other.bin",
			      "/lib/firmware/updates/other.bin", "/lib/firmware/6.6.110",
			      "/lib/firmware/6.6.110/other.bin"})
		ASSERT_EQ(init_mkdir(d, 0755), 0) << d;
	// A directory in place of the file gives error -22 and a log line, unlike a missing file,
	// which is skipped silently. That makes the four failed attempts visible before this fifth
	// candidate succeeds.
	put_file("/lib/firmware/other.bin", "last");
	KlogCapture log;
	ASSERT_EQ(call([&] { return request_firmware(&fw, "other.bin", nullptr); }), 0);
	EXPECT_EQ(fw_bytes(fw), "last");
	release_firmware(fw);
	std::vector<std::string> tried;
	// Keeps the messages about single attempts and cuts whatever precedes "loading ", so the
	// comparison does not depend on a prefix.
	for (auto &t : log.texts())
		if (t.find("loading ") != std::string::npos)
			tried.push_back(t.substr(t.find("loading ")));
	// Comparing the whole list checks the order and also that no further attempt was logged.
	EXPECT_EQ(tried, (std::vector<std::string>{
				 "loading /opt/fw/other.bin failed with error -22",
				 "loading /lib/firmware/updates/6.6.110/other.bin failed with error -22",
				 "loading /lib/firmware/updates/other.bin failed with error -22",
				 "loading /lib/firmware/6.6.110/other.bin failed with error -22",
			 }));
}

TEST_F(firmware_loader, a_file_only_in_lib_firmware_is_found_silently)
{
	put_file("/lib/firmware/only.bin", "0123456789abcdef");
	KlogCapture log;
	const struct firmware *fw;
	ASSERT_EQ(call([&] { return request_firmware(&fw, "only.bin", nullptr); }), 0);
	EXPECT_EQ(fw->size, 16u);
	EXPECT_EQ(fw_bytes(fw), "0123456789abcdef");
	EXPECT_EQ(log.joined(), "") << "three missing files are no news";
	release_firmware(fw);
}

TEST_F(firmware_loader, a_direct_request_for_a_missing_file_fails_quietly)
{
	KlogCapture log;
	const struct firmware *fw;
	// The fallback is forced in SetUp, yet a direct request ends with the file lookup: no device
	// appears for an agent.
	EXPECT_EQ(call([&] { return request_firmware_direct(&fw, "missing.bin", nullptr); }), -ENOENT);
	EXPECT_EQ(fw, nullptr);
	EXPECT_EQ(log.joined(), "");
	EXPECT_EQ(ksysfs_node("class/firmware/missing.bin"), nullptr);
}

TEST_F(firmware_loader, an_unanswered_fallback_times_out_after_sixty_seconds)
{
	KlogCapture log;
	pending p;
	start(p, [](const struct firmware **fw) { return request_firmware(fw, "late.bin", nullptr); });
	EXPECT_TRUE(log.contains("Direct firmware load for late.bin failed with error -2")) << log.joined();
	EXPECT_TRUE(log.contains("Falling back to sysfs fallback for: late.bin"));
	// start() has returned with the request asleep, so its device and both files must be there
	// already.
	struct kernfs_node *dev = ksysfs_node("class/firmware/late.bin");
	ASSERT_NE(dev, nullptr);
	EXPECT_NE(ksysfs_node("class/firmware/late.bin/loading"), nullptr);
	EXPECT_NE(ksysfs_node("class/firmware/late.bin/data"), nullptr);
	EXPECT_TRUE(((struct kobject *)dev->priv)->state_add_uevent_sent) << "announced";
	// TIMEOUT is the value set in SetUp, and ASYNC is 0 because the requester itself waits for the
	// answer.
	EXPECT_EQ(ksysfs_read("class/firmware/late.bin/uevent"), "FIRMWARE=late.bin\nTIMEOUT=60\nASYNC=0\n");
	EXPECT_EQ(ksysfs_read("class/firmware/late.bin/loading"), "0\n");

	unsigned long start_jiffies = jiffies;
	finish(p);
	EXPECT_EQ(p.ret, -ETIMEDOUT);
	EXPECT_EQ(p.fw, nullptr);
	// With the rounding, 60 seconds may become 60 + 60/8 = 67.5, which is why the upper bound is
	// 68.
	EXPECT_GE(jiffies - start_jiffies, 60UL * HZ);
	// The timer wheel rounds a minute's expiry up by at most an eighth.
	EXPECT_LT(jiffies - start_jiffies, 68UL * HZ);
	EXPECT_EQ(ksysfs_node("class/firmware/late.bin"), nullptr);
}

TEST_F(firmware_loader, the_agent_delivers_an_image_or_gives_up)
{
	pending p;
	start(p, [](const struct firmware **fw) { return request_firmware(fw, "agent.bin", nullptr); });
	// Two pages and a bit, written out of order; a first try is discarded by a restart.
	std::string image(2 * 4096 + 100, 'x');
	// The 26-letter pattern does not line up with the pages: 4096 % 26 is 14, so the second page
	// starts with 'o' and not 'a'. Swapped pages would therefore show in the comparison.
	for (size_t i = 0; i < image.size(); i++)
		image[i] = (char)('a' + i % 26);
	agent([&] {
		EXPECT_EQ(ksysfs_write("class/firmware/agent.bin/loading", "1"), 1);
		EXPECT_EQ(ksysfs_read("class/firmware/agent.bin/loading"), "1\n");
		EXPECT_EQ(write_data("agent.bin", "stale", 0), 5);
		// Writing 1 during a load starts over and drops the "stale" bytes.
		EXPECT_EQ(ksysfs_write("class/firmware/agent.bin/loading", "1"), 1);
		// The tail goes first: 8292 - 4096 = 4196 bytes at offset 4096, so the buffer has to grow
		// past a part not yet written.
		EXPECT_EQ(write_data("agent.bin", image.substr(4096), 4096), (ssize_t)(image.size() - 4096));
		EXPECT_EQ(write_data("agent.bin", image.substr(0, 4096), 0), 4096);
		// Twelve bytes from 4090 cross a page boundary: six come from the first page and six from
		// the second.
		EXPECT_EQ(ksysfs_read_bin("class/firmware/agent.bin/data", 4090, 12), image.substr(4090, 12));
		EXPECT_EQ(ksysfs_read_bin("class/firmware/agent.bin/data", (loff_t)image.size() + 1, 12), "");
		// Writing 0 ends the load and lets the waiting request return.
		EXPECT_EQ(ksysfs_write("class/firmware/agent.bin/loading", "0"), 1);
	});
	finish(p);
	ASSERT_EQ(p.ret, 0);
	EXPECT_EQ(fw_bytes(p.fw), image);
	// Must come before the next request for the same name, which would otherwise be answered from
	// the record still held and never reach the agent.
	release_firmware(p.fw);

	pending q;
	start(q, [](const struct firmware **fw) { return request_firmware(fw, "agent.bin", nullptr); });
	// The store returns the length of the text, 2 for "-1", even though it aborts the load.
	agent([&] { EXPECT_EQ(ksysfs_write("class/firmware/agent.bin/loading", "-1"), 2); });
	finish(q);
	EXPECT_EQ(q.ret, -ENOENT);
	EXPECT_EQ(q.fw, nullptr);

	// A value other than 1, 0 and -1 is refused and gives up too.
	pending r;
	start(r, [](const struct firmware **fw) { return request_firmware(fw, "agent.bin", nullptr); });
	KlogCapture log;
	agent([&] { EXPECT_EQ(ksysfs_write("class/firmware/agent.bin/loading", "7"), 1); });
	finish(r);
	EXPECT_EQ(r.ret, -ENOENT);
	EXPECT_TRUE(log.contains("firmware_loading_store: unexpected value (7)")) << log.joined();
}

TEST_F(firmware_loader, the_timeout_file_stores_zero_for_no_limit)
{
	// Negative numbers and text that is no number are stored as 0, and the write still reports its
	// full length. The last case leaves 0 in place, which the request below depends on.
	const struct {
		const char *text;
		const char *shown;
	} cases[] = {{"30", "30\n"}, {"-5", "0\n"}, {"abc", "0\n"}, {"0", "0\n"}};
	for (const auto &c : cases) {
		EXPECT_EQ(ksysfs_write("class/firmware/timeout", c.text), (ssize_t)strlen(c.text));
		EXPECT_EQ(ksysfs_read("class/firmware/timeout"), c.shown) << c.text;
	}
	// With no limit, the request is still there long after a minute.
	pending p;
	start(p, [](const struct firmware **fw) { return request_firmware(fw, "patient.bin", nullptr); });
	// Twice the usual 60 seconds, so a limit still in force would have ended the request by now.
	ktest_tick(120 * HZ);
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(p.task));
	agent([&] {
		EXPECT_EQ(ksysfs_write("class/firmware/patient.bin/loading", "1"), 1);
		EXPECT_EQ(write_data("patient.bin", "worth the wait", 0), 14);
		EXPECT_EQ(ksysfs_write("class/firmware/patient.bin/loading", "0"), 1);
	});
	finish(p);
	EXPECT_EQ(p.ret, 0);
	EXPECT_EQ(fw_bytes(p.fw), "worth the wait");
	release_firmware(p.fw);
}

TEST_F(firmware_loader, simultaneous_requests_share_one_load_and_one_buffer)
{
	pending a, b;
	// The first request is already asleep in the fallback when the second one starts, so the
	// second finds its record and waits for the same answer; the agent then needs to deliver only
	// once.
	start(a, [](const struct firmware **fw) { return request_firmware(fw, "shared.bin", nullptr); });
	start(b, [](const struct firmware **fw) { return request_firmware(fw, "shared.bin", nullptr); });
	EXPECT_NE(ksysfs_node("class/firmware/shared.bin"), nullptr);
	agent([&] {
		EXPECT_EQ(ksysfs_write("class/firmware/shared.bin/loading", "1"), 1);
		EXPECT_EQ(write_data("shared.bin", "one image", 0), 9);
		EXPECT_EQ(ksysfs_write("class/firmware/shared.bin/loading", "0"), 1);
	});
	finish(a);
	finish(b);
	ASSERT_EQ(a.ret, 0);
	ASSERT_EQ(b.ret, 0);
	EXPECT_EQ(a.fw->data, b.fw->data);
	EXPECT_EQ(a.fw->priv, b.fw->priv);
	EXPECT_EQ(fw_bytes(b.fw), "one image");
	// One reference for each request. The record leaves the cache when the second is released, as
	// the checks below follow step by step.
	EXPECT_EQ(kref_read(&a.fw->priv->ref), 2u);
	release_firmware(a.fw);
	EXPECT_FALSE(list_empty(&firmware_cache.head)) << "still held by the second";
	release_firmware(b.fw);
	EXPECT_TRUE(list_empty(&firmware_cache.head));

	// A file read while another request holds the image is not read again.
	put_file("/lib/firmware/file.bin", "from a file");
	// f1 is kept until after the second request: the held record is what makes f2 show the old
	// contents although the file was rewritten in between.
	const struct firmware *f1, *f2;
	ASSERT_EQ(call([&] { return request_firmware(&f1, "file.bin", nullptr); }), 0);
	put_file("/lib/firmware/file.bin", "changed since");
	ASSERT_EQ(call([&] { return request_firmware(&f2, "file.bin", nullptr); }), 0);
	EXPECT_EQ(f2->data, f1->data);
	EXPECT_EQ(fw_bytes(f2), "from a file");
	release_firmware(f1);
	release_firmware(f2);
}

TEST_F(firmware_loader, a_caller_buffer_too_small_for_the_file_falls_back_and_is_never_cached)
{
	std::string twenty = "0123456789abcdefghij";
	// The same oversized file lies in two directories, so the log shows that the search goes on
	// after the first one fails with -27.
	put_file("/lib/firmware/updates/big.bin", twenty);
	put_file("/lib/firmware/big.bin", twenty);
	char buf[10] = {};
	KlogCapture log;
	pending p;
	// The lambda refers to buf, which must outlive both the request and the image, since the
	// image's data points into it.
	start(p, [&buf](const struct firmware **fw) {
		return request_firmware_into_buf(fw, "big.bin", nullptr, buf, sizeof(buf));
	});
	EXPECT_TRUE(log.contains("loading /lib/firmware/updates/big.bin failed with error -27")) << log.joined();
	EXPECT_TRUE(log.contains("loading /lib/firmware/big.bin failed with error -27"));
	EXPECT_TRUE(log.contains("Direct firmware load for big.bin failed with error -27"));
	// The request is still pending here, yet its record is not in the cache: another request must
	// not share memory that belongs to this caller.
	EXPECT_TRUE(list_empty(&firmware_cache.head));
	agent([&] {
		EXPECT_EQ(ksysfs_write("class/firmware/big.bin/loading", "1"), 1);
		// Eleven bytes do not fit into ten; the next write fails as well, because offset 9 plus 2
		// bytes ends at 11. Exactly ten bytes at offset 0 are accepted.
		EXPECT_EQ(write_data("big.bin", "eleven char", 0), -ENOMEM);
		EXPECT_EQ(write_data("big.bin", "ab", 9), -ENOMEM);
		EXPECT_EQ(write_data("big.bin", "ten chars!", 0), 10);
		EXPECT_EQ(ksysfs_write("class/firmware/big.bin/loading", "0"), 1);
	});
	finish(p);
	ASSERT_EQ(p.ret, 0);
	EXPECT_EQ((const void *)p.fw->data, (const void *)buf);
	EXPECT_EQ(fw_bytes(p.fw), "ten chars!");
	release_firmware(p.fw);
}

TEST_F(firmware_loader, partial_reads_take_a_window_and_never_fall_back)
{
	put_file("/lib/firmware/part.bin", "0123456789abcdefghij");
	char buf[10];
	const struct firmware *fw;
	auto partial = [&](const char *name, char *into, size_t offset) {
		return call([&] { return request_partial_firmware_into_buf(&fw, name, nullptr, into, 10, offset); });
	};
	// Ten bytes from offset 5 of the twenty-byte file: '5' to '9', then 'a' to 'e'.
	ASSERT_EQ(partial("part.bin", buf, 5), 0);
	EXPECT_EQ(fw_bytes(fw), "56789abcde");
	release_firmware(fw);

	KlogCapture log;
	// Ends without an agent although SetUp forces the fallback.
	EXPECT_EQ(partial("gone.bin", buf, 0), -ENOENT);
	EXPECT_TRUE(log.contains("Direct firmware load for gone.bin failed with error -2")) << log.joined();
	EXPECT_FALSE(log.contains("Falling back"));
	EXPECT_EQ(partial("part.bin", nullptr, 0), -ENOMEM);
}

TEST_F(firmware_loader, the_sysctls_choose_whether_to_fall_back)
{
	// SetUp stored these values in the configuration directly; reading them here shows that the
	// files report the same variables.
	EXPECT_EQ(proc_test_read(proc, "sys/kernel/firmware_config/force_sysfs_fallback"), "1\n");
	EXPECT_EQ(proc_test_read(proc, "sys/kernel/firmware_config/ignore_sysfs_fallback"), "0\n");
	// The setting takes 0 or 1, so 2 is refused. An accepted write returns its length, 2 for a
	// digit and its newline.
	EXPECT_LT(proc_test_write(proc, "sys/kernel/firmware_config/force_sysfs_fallback", "2\n"), 0);
	ASSERT_EQ(proc_test_write(proc, "sys/kernel/firmware_config/force_sysfs_fallback", "0\n"), 2);

	// Neither forced nor asked for: the missing file is the answer.
	const struct firmware *fw;
	EXPECT_EQ(call([&] { return request_firmware(&fw, "none.bin", nullptr); }), -ENOENT);

	ASSERT_EQ(proc_test_write(proc, "sys/kernel/firmware_config/force_sysfs_fallback", "1\n"), 2);
	// Both settings are now 1, and the result shows that ignoring wins over forcing.
	ASSERT_EQ(proc_test_write(proc, "sys/kernel/firmware_config/ignore_sysfs_fallback", "1\n"), 2);
	KlogCapture log;
	EXPECT_EQ(call([&] { return request_firmware(&fw, "none.bin", nullptr); }), -ENOENT);
	EXPECT_TRUE(log.contains("Ignoring firmware sysfs fallback due to sysctl knob")) << log.joined();
	EXPECT_FALSE(log.contains("Falling back"));
}

TEST_F(firmware_loader, shutdown_aborts_pending_requests)
{
	pending p;
	start(p, [](const struct firmware **fw) { return request_firmware(fw, "never.bin", nullptr); });
	ASSERT_NE(ksysfs_node("class/firmware/never.bin"), nullptr);
	// Only requests that sent no uevent go with only_custom; shutdown takes them all.
	firmware_kill_pending(true);
	ktest_run_tasks();
	// This request announced its device with a uevent, so the call limited to custom requests
	// leaves it waiting.
	EXPECT_FALSE(ktest_task_done(p.task));
	firmware_kill_pending(false);
	finish(p);
	EXPECT_EQ(p.ret, -ENOENT);
	EXPECT_EQ(ksysfs_node("class/firmware/never.bin"), nullptr);
}

// Filled in by the callbacks below through their context pointer. It lives on the test's stack, so
// the queued work must have run before the test returns.
struct async_result {
	// The start value is not null, so a callback that reports failure with a null image can be
	// told from one that never wrote here.
	const struct firmware *fw = (const struct firmware *)0x1;
	bool called = false;
};

TEST_F(firmware_loader, an_asynchronous_request_calls_back_from_the_workqueue)
{
	put_file("/lib/firmware/async.bin", "later");
	async_result r;
	// The callback is a plain function pointer, so its lambda cannot capture and receives the
	// result object as ctx.
	ASSERT_EQ(request_firmware_nowait(nullptr, true, "async.bin", nullptr, GFP_KERNEL, &r,
					  [](const struct firmware *fw, void *ctx) {
						  auto *res = (async_result *)ctx;
						  res->fw = fw;
						  res->called = true;
					  }),
		  0);
	// The load and the callback run in a worker, so nothing in r may be checked before the queue
	// is drained.
	drain_workqueue_bounded();
	ASSERT_TRUE(r.called);
	EXPECT_EQ(fw_bytes(r.fw), "later");
	release_firmware(r.fw);

	// Without the uevent flag the fallback is a plain user-helper one: no time-out, no announcement.
	async_result q;
	ASSERT_EQ(request_firmware_nowait(nullptr, false, "quiet.bin", nullptr, GFP_KERNEL, &q,
					  [](const struct firmware *fw, void *ctx) {
						  auto *res = (async_result *)ctx;
						  res->fw = fw;
						  res->called = true;
					  }),
		  0);
	// Lets the worker run until it sleeps in the fallback. Draining the queue here would wait for
	// a request that nobody has answered yet.
	ktest_run_tasks();
	struct kernfs_node *dev = ksysfs_node("class/firmware/quiet.bin");
	ASSERT_NE(dev, nullptr);
	EXPECT_FALSE(((struct kobject *)dev->priv)->state_add_uevent_sent);
	// TIMEOUT still shows the configured 60 although this wait has no limit, as the 90 seconds
	// below confirm; ASYNC is 1 because the request came through the nowait call.
	EXPECT_EQ(ksysfs_read("class/firmware/quiet.bin/uevent"), "FIRMWARE=quiet.bin\nTIMEOUT=60\nASYNC=1\n");
	ktest_tick(90 * HZ);
	ktest_run_tasks();
	EXPECT_FALSE(q.called);
	// Giving up is what ends the work item; without it the drain below could not complete.
	agent([&] { EXPECT_EQ(ksysfs_write("class/firmware/quiet.bin/loading", "-1"), 2); });
	drain_workqueue_bounded();
	EXPECT_TRUE(q.called);
	// The callback runs for a failed load too, with a null image, so there is nothing to release.
	EXPECT_EQ(q.fw, nullptr);
}

} // namespace
