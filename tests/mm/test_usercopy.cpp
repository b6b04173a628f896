// Copies that never fault and the hardened check of user copies.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kwarn.h"
#include <zelvo/uaccess.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <string>

// Exercises copy helpers that return an error code where an ordinary copy would fault, and the
// range check that panics on a bad user copy. abort_text runs a call that must panic and returns
// the log captured meanwhile, in which the tests look for the message. boot_switch turns the
// checks off and does not turn them on again, so it stands after the tests that expect a panic.
class usercopy_test : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
};

TEST_F(usercopy_test, nofault_copies_report_errors)
{
	host_user_reset();
	char buf[16] = {};
	EXPECT_EQ(copy_from_kernel_nofault(buf, (void *)HOST_USER_START, 4), -ERANGE) << "a user address";
	EXPECT_EQ(copy_from_kernel_nofault(buf, (void *)(vmalloc_start + 0x0ff00000), 4), -EFAULT) << "unmapped";
	// Kernel sources lie at or above TASK_SIZE: the linear map here.
	char *src = (char *)kmalloc(16, GFP_KERNEL);
	memcpy(src, "abcdefghijklmno", 16);
	EXPECT_EQ(copy_from_kernel_nofault(buf, src, 15), 0);
	EXPECT_EQ(std::string(buf, 15), "abcdefghijklmno");
	EXPECT_EQ(kernel_copy_to_nofault((void *)(vmalloc_start + 0x0ff00000), src, 4), -EFAULT);

	char d[10];
	// The result counts the terminating zero: "abc" gives 4, and a bound of 2 leaves "a" plus the
	// zero.
	memcpy(src, "abc", 4);
	EXPECT_EQ(kernel_strncpy_nofault(d, src, 10), 4);
	EXPECT_STREQ(d, "abc");
	EXPECT_EQ(kernel_strncpy_nofault(d, src, 2), 2);
	EXPECT_STREQ(d, "a");
	EXPECT_EQ(kernel_strncpy_nofault(d, src, 0), 0);
	EXPECT_EQ(kernel_strncpy_nofault(d, (void *)HOST_USER_START, 4), -ERANGE);
	kfree(src);

	// User strings: a cut string ends in a zero in its last byte.
	char *u = (char *)HOST_USER_START;
	__builtin_memcpy(u, "abcdefgh", 9);
	EXPECT_EQ(user_strncpy_nofault(d, u, 4), 4);
	EXPECT_STREQ(d, "abc");
	EXPECT_EQ(user_strncpy_nofault(d, u, 10), 9);
	// The range starts two bytes below TASK_SIZE and ends two above it, so its start alone looks
	// valid.
	EXPECT_EQ(copy_from_user_nofault(d, (void *)(TASK_SIZE - 2), 4), -EFAULT);
	host_user_set_pages(HOST_USER_START, 1, HOST_USER_ABSENT);
	EXPECT_EQ(copy_from_user_nofault(d, u, 4), -EFAULT);
	host_user_reset();
}

static std::string abort_text(const std::function<void()> &fn)
{
	KlogCapture log;
	std::string msg;
	EXPECT_TRUE(ktest_catch_panic(fn, &msg));
	return log.joined();
}

TEST_F(usercopy_test, hardened_check_stops_bad_ranges)
{
	ktest_expect_warning("mm/usercopy.cpp:");
	char *obj = (char *)kmalloc(64, GFP_KERNEL);
	__check_object_size(obj, 64, true);
	__check_object_size(nullptr, 0, true);
	EXPECT_NE(abort_text([&] { __check_object_size(obj, 100, true); })
			  .find("usercopy: Kernel memory exposure attempt detected from SLUB object 'kmalloc-64' "
				"(offset 0, size 100)!"),
		  std::string::npos);
	EXPECT_NE(abort_text([] { __check_object_size((void *)8, 8, false); })
			  .find("usercopy: Kernel memory overwrite attempt detected to null address (offset 8, size 8)!"),
		  std::string::npos);
	// 0xfffffff0 + 0x20 wraps to 0x10 in 32 bits, so the end lies below the start.
	EXPECT_NE(abort_text([] { __check_object_size((void *)0xfffffff0, 0x20, true); }).find("wrapped address"),
		  std::string::npos);
	char *v = (char *)vmalloc(2 * PAGE_SIZE);
	// Crossing a page boundary is fine inside one vmalloc area: 100 + 4096 stays below 8192, while
	// 100 + 12288 below does not.
	__check_object_size(v + 100, PAGE_SIZE, true);
	EXPECT_NE(abort_text([&] { __check_object_size(v + 100, 3 * PAGE_SIZE, true); })
			  .find("from vmalloc (offset 100, size 12288)!"),
		  std::string::npos);
	vfree(v);
	kfree(obj);
}

// Kept out of line so that local lies in a frame of its own; 4096 bytes from a 16-byte array then
// run past that frame.
static noinline void copy_local(bool past_frame, std::string *out)
{
	char local[16];
	if (!past_frame) {
		__check_object_size(local, sizeof(local), true);
		*out = "accepted";
		return;
	}
	*out = abort_text([&] { __check_object_size(local, 4096, true); });
}

TEST_F(usercopy_test, stack_objects_stay_in_their_frame)
{
	ktest_expect_warning("mm/usercopy.cpp:");
	std::string good, bad;
	// The checks run on a task's own stack; the strings live in the test and are read once the
	// task has run.
	struct task_struct *t = ktest_task_create("stack", [&] {
		copy_local(false, &good);
		copy_local(true, &bad);
	});
	ktest_run_tasks();
	ktest_task_put(t);
	EXPECT_EQ(good, "accepted");
	EXPECT_NE(bad.find("process stack"), std::string::npos) << bad;
}

TEST_F(usercopy_test, boot_switch)
{
	KlogCapture log;
	char maybe[] = "maybe";
	// A bad value still returns 1 and leaves the checks wanted.
	EXPECT_EQ(usercopy_checks_setup(maybe), 1);
	EXPECT_TRUE(log.contains("usercopy: Invalid option string for hardened_usercopy: 'maybe'"));
	EXPECT_TRUE(usercopy_checks_wanted);
	char off[] = "off";
	usercopy_checks_setup(off);
	usercopy_checks_finish();
	// The same call panics in hardened_check_stops_bad_ranges.
	__check_object_size((void *)8, 8, false);
	SUCCEED() << "no stop once the checks are off";
}
