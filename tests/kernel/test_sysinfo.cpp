// The identification and information calls: the three uname records and
// the release disguise, renaming the host and domain, the memory summary's
// unit scaling, the file-creation mask and the processor number.
#include "cred_env.h"
#include <zelvo/utsname.h>
#include <zelvo/nsproxy.h>
#include <zelvo/fs_struct.h>
#include <zelvo/vmstat.h>
#include <zelvo/mm.h>
#include <zelvo/sched/task.h>
#include <uapi/sysinfo.h>

namespace {

// The tests write to init_uts_ns and to the personality of the current task, both shared with the
// rest of the program, so the fixture saves them before each test and restores them after it.
class sysinfo_calls : public CredTest {
protected:
	// This static function hides the one of CredTest, so the base set-up has to be called by name
	// or it would not run.
	static void SetUpTestSuite()
	{
		CredTest::SetUpTestSuite();
		ktest_namespace_boot();
	}
	void SetUp() override
	{
		CredTest::SetUp();
		saved_name_ = init_uts_ns.name;
		saved_personality_ = current->personality;
	}
	void TearDown() override
	{
		init_uts_ns.name = saved_name_;
		current->personality = saved_personality_;
		CredTest::TearDown();
	}
	struct new_utsname saved_name_ = {};
	unsigned int saved_personality_ = 0;
};

} // namespace

TEST_F(sysinfo_calls, uname_records_and_the_release_disguise)
{
	// uptr and uaddr name the same spot in the test's user memory: the first as a pointer the test
	// can read, the second as the address handed to the call.
	auto *u = uptr<struct new_utsname>(0);
	ASSERT_EQ(sc(sys_newuname, uaddr(0)), 0);
	EXPECT_STREQ(u->release, UTS_RELEASE);
	EXPECT_STREQ(u->domainname, init_uts_ns.name.domainname);

	current->personality = 0x20000 | 8;
	ASSERT_EQ(sc(sys_newuname, uaddr(0)), 0);
	EXPECT_STREQ(u->release, "2.6.66");
	// Six bytes are compared because a string comparison would stop at the first zero and miss
	// leftovers of a longer machine name.
	EXPECT_EQ(memcmp(u->machine, "ppc\0\0\0", 6), 0) << "the 32-bit compatibility machine";

	// The five-field record leaves what follows it alone.
	memset(uptr<u8>(0), 0xee, 400);
	current->personality = 0;
	ASSERT_EQ(sc(sys_uname, uaddr(0)), 0);
	EXPECT_STREQ(u->version, init_uts_ns.name.version);
	// Five fields of 65 bytes take offsets 0 to 324, so byte 325 is the first one past the record
	// and must keep its 0xee fill.
	EXPECT_EQ(uptr<u8>(0)[325], 0xee);
	EXPECT_EQ(sc(sys_uname, 0), -EFAULT);
	EXPECT_EQ(sc(sys_newuname, uaddr(HOST_USER_SIZE - 100)), -EFAULT);
}

TEST_F(sysinfo_calls, olduname_cuts_every_field_to_eight_characters)
{
	strscpy(init_uts_ns.name.nodename, "a-host-name-longer-than-eight", sizeof(init_uts_ns.name.nodename));
	u8 *rec = uptr<u8>(0);
	memset(rec, 0xee, 64);
	ASSERT_EQ(sc(sys_olduname, uaddr(0)), 0);
	// Each field takes nine bytes, eight characters and a terminator, so the node name starts at 9
	// and the release at 18.
	EXPECT_EQ(std::string((char *)rec + 9), "a-host-n");
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(rec[i * 9 + 8], 0) << "field " << i;
	EXPECT_EQ(rec[45], 0xee) << "the record is 45 bytes";
	EXPECT_EQ(std::string((char *)rec + 18), std::string(UTS_RELEASE).substr(0, 8));

	current->personality = 0x20000;
	ASSERT_EQ(sc(sys_olduname, uaddr(0)), 0);
	EXPECT_EQ(std::string((char *)rec + 18), "2.6.66");
	EXPECT_EQ(sc(sys_olduname, 0), -EFAULT);
}

TEST_F(sysinfo_calls, sethostname_lengths_and_privilege)
{
	char *name = uptr<char>(0);
	memset(name, 'h', 65);
	// The field has 65 bytes, so 64 characters are the most that leave room for the terminator.
	// The user's bytes contain none, so the call has to add it.
	ASSERT_EQ(sc(sys_sethostname, uaddr(0), 64), 0);
	EXPECT_EQ(std::string(init_uts_ns.name.nodename), std::string(64, 'h'));
	EXPECT_EQ(init_uts_ns.name.nodename[64], 0);
	EXPECT_EQ(sc(sys_sethostname, uaddr(0), 65), -EINVAL);
	ASSERT_EQ(sc(sys_sethostname, uaddr(0), 0), 0);
	EXPECT_EQ(init_uts_ns.name.nodename[0], 0) << "length 0 empties the name";

	memcpy(name, "example", 7);
	ASSERT_EQ(sc(sys_setdomainname, uaddr(0), 7), 0);
	EXPECT_STREQ(init_uts_ns.name.domainname, "example");
	// Just three of the seven bytes lie inside user memory, so the name must not be left partly
	// overwritten.
	EXPECT_EQ(sc(sys_setdomainname, uaddr(HOST_USER_SIZE - 3), 7), -EFAULT);
	EXPECT_STREQ(init_uts_ns.name.domainname, "example") << "a fault changes nothing";

	// The length and the address are both valid for this call, which leaves the missing privilege
	// as the only ground for refusal.
	become(user_cred(1000, 1000));
	EXPECT_EQ(sc(sys_sethostname, uaddr(0), 7), -EPERM);
}

TEST_F(sysinfo_calls, sysinfo_reports_bytes_when_the_figures_fit)
{
	auto *info = uptr<struct sysinfo>(0);
	// The fill makes a field that the call leaves unwritten visible, the padding included.
	memset(info, 0xee, sizeof(*info));
	ASSERT_EQ(sc(sys_sysinfo, uaddr(0)), 0);
	EXPECT_EQ(info->mem_unit, 1u);
	EXPECT_EQ(info->totalram, totalram_pages() * PAGE_SIZE);
	EXPECT_EQ(info->totalswap, 0ul);
	// procs has 16 bits, so a larger count is cut to its low half: 65,537 tasks would read as 1.
	EXPECT_EQ(info->procs, (u16)task_count_total);
	EXPECT_EQ(info->pad, 0);
	EXPECT_EQ(sc(sys_sysinfo, uaddr(HOST_USER_SIZE - 32)), -EFAULT);
}

TEST_F(sysinfo_calls, umask_keeps_nine_bits_and_getcpu_reports_zero)
{
	// Each call returns the mask it replaces. The second one hands in 0177777, the third gets back
	// 0777, which shows that the higher bits were dropped, and also restores the saved mask.
	int saved = current->fs->umask;
	sc(sys_umask, 022);
	EXPECT_EQ(sc(sys_umask, 0177777), 022);
	EXPECT_EQ(sc(sys_umask, saved), 0777);

	*uptr<u32>(0) = 7;
	*uptr<u32>(4) = 7;
	EXPECT_EQ(sc(sys_getcpu, uaddr(0), uaddr(4), 0), 0);
	EXPECT_EQ(*uptr<u32>(0), 0u);
	EXPECT_EQ(*uptr<u32>(4), 0u);
	// Null pointers are accepted and skipped, while the address just past user memory in the next
	// call faults.
	EXPECT_EQ(sc(sys_getcpu, 0, 0, 0), 0);
	EXPECT_EQ(sc(sys_getcpu, uaddr(HOST_USER_SIZE), 0, 0), -EFAULT);
}
