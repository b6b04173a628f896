// write(2) while no descriptor table exists: standard output and error
// reach the consoles, other descriptors are closed, and a bad buffer is
// refused or cut short at the first byte that cannot be read.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/console.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/syscalls.h>
#include <arch/uaccess.h>

namespace {

struct CaptureConsole {
	struct console con = {};
	std::string text;

	CaptureConsole()
	{
		strscpy(con.name, "cap", sizeof(con.name));
		con.write = [](struct console *c, const char *s, unsigned int len) {
			static_cast<CaptureConsole *>(c->data)->text.append(s, len);
		};
		con.flags = CON_ENABLED;
		con.index = -1;
		con.data = this;
	}
};

struct write_call : ::testing::Test {
	CaptureConsole cap;
	static void SetUpTestSuite() { ktest_boot(); }
	void SetUp() override
	{
		host_user_reset();
		register_console(&cap.con);
		cap.text.clear();
	}
	void TearDown() override { unregister_console(&cap.con); }
	static unsigned long put(unsigned long addr, const std::string &s)
	{
		allow_user_access();
		memcpy((void *)addr, s.data(), s.size());
		prevent_user_access();
		return addr;
	}
};

} // namespace

TEST_F(write_call, standard_output_and_error_reach_the_console)
{
	unsigned long buf = put(HOST_USER_START, "hello from user\n");
	EXPECT_EQ(ksys_write(1, (const char __user *)buf, 16), 16);
	EXPECT_EQ(ksys_write(2, (const char __user *)buf, 5), 5);
	EXPECT_EQ(cap.text, "hello from user\nhello");

	// More than the bounce buffer holds arrives whole and in order.
	std::string big;
	for (int i = 0; i < 1000; i++)
		big += (char)('a' + i % 26);
	cap.text.clear();
	EXPECT_EQ(ksys_write(1, (const char __user *)put(HOST_USER_START + 0x1000, big), big.size()), (long)big.size());
	EXPECT_EQ(cap.text, big);
	EXPECT_EQ(ksys_write(1, (const char __user *)buf, 0), 0);
}

TEST_F(write_call, bad_descriptors_counts_and_buffers)
{
	unsigned long buf = put(HOST_USER_START, "abc");
	struct {
		unsigned int fd;
		unsigned long buf, count;
		long want;
		const char *why;
	} cases[] = {
		{0, buf, 3, -EBADF, "standard input is not open for writing"},
		{3, buf, 3, -EBADF, "no such descriptor"},
		{1, buf, 0x80000000UL, -EINVAL, "a negative count"},
		{1, TASK_SIZE - 2, 3, -EFAULT, "the buffer passes the user space"},
		{1, 0xc0001000UL, 1, -EFAULT, "a kernel address"},
	};
	for (auto &c : cases)
		EXPECT_EQ(ksys_write(c.fd, (const char __user *)c.buf, c.count), c.want) << c.why;
	EXPECT_EQ(cap.text, "") << "nothing reached the console";

	// An unreadable first page: nothing written; one after 200 bytes: those 200 go out.
	host_user_set_pages(HOST_USER_START + 0x2000, 0x1000, HOST_USER_ABSENT);
	EXPECT_EQ(ksys_write(1, (const char __user *)(HOST_USER_START + 0x2000), 10), -EFAULT);
	std::string head(200, 'x');
	put(HOST_USER_START + 0x2000 - 200, head);
	EXPECT_EQ(ksys_write(1, (const char __user *)(HOST_USER_START + 0x2000 - 200), 400), 200);
	EXPECT_EQ(cap.text, head);
}
