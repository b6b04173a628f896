// The files of /sys/kernel: the fixed facts, the uevent helper's path and
// the image's notes.
#include "ktest.h"
#include "support/kfs.h"
#include "support/ksysfs.h"

#include <zelvo/kobject.h>
#include <zelvo/sections.h>

namespace {

struct ksysfs : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		// An existing kernel_kobj means the directory was already made, and it is not initialised
		// a second time.
		if (!kernel_kobj)
			ASSERT_EQ(kernel_sysfs_init(), 0);
	}
};

TEST_F(ksysfs, fixed_facts)
{
	EXPECT_EQ(ksysfs_read("kernel/cpu_byteorder"), "big\n");
	EXPECT_EQ(ksysfs_read("kernel/address_bits"), "32\n");
	EXPECT_EQ(ksysfs_read("kernel/fscaps"), "1\n");
	u64 saved = uevent_seqnum;
	// This is 2^32 + 1: a value cut to 32 bits would print as 1. The counter is global, so it is
	// put back afterwards.
	uevent_seqnum = 0x100000001ULL;
	EXPECT_EQ(ksysfs_read("kernel/uevent_seqnum"), "4294967297\n") << "all 64 bits";
	uevent_seqnum = saved;
}

TEST_F(ksysfs, uevent_helper_path)
{
	char saved[UEVENT_HELPER_PATH_LEN];
	memcpy(saved, uevent_helper, sizeof(saved));
	EXPECT_EQ(ksysfs_read("kernel/uevent_helper"), "/sbin/hotplug\n");

	// The result of 10 counts the newline, although only the nine characters before it are stored.
	EXPECT_EQ(ksysfs_write("kernel/uevent_helper", "/bin/mdev\n"), 10);
	EXPECT_STREQ(uevent_helper, "/bin/mdev") << "stored without its newline";
	EXPECT_EQ(ksysfs_read("kernel/uevent_helper"), "/bin/mdev\n");

	std::string longest(255, 'a'), too_long(256, 'b');
	EXPECT_EQ(ksysfs_write("kernel/uevent_helper", too_long.c_str()), -ENOENT);
	EXPECT_STREQ(uevent_helper, "/bin/mdev") << "the old path stays";
	EXPECT_EQ(ksysfs_write("kernel/uevent_helper", longest.c_str()), 255);
	EXPECT_EQ(std::string(uevent_helper), longest);
	memcpy(uevent_helper, saved, sizeof(saved));
}

TEST_F(ksysfs, notes_are_the_note_section)
{
	ASSERT_EQ(__stop_notes - __start_notes, KERNEL_NOTES_SIZE);
	std::string all = ksysfs_read_bin("kernel/notes");
	ASSERT_EQ(all.size(), 84u);
	EXPECT_EQ(all, std::string(__start_notes, 84));
	// A build-id note ("GNU", type 3), then the release note.
	EXPECT_EQ(all.substr(12, 4), std::string("GNU\0", 4));
	// Each note starts with a 12-byte header. The first takes 12 + 4 for its name and 20 for the
	// id, 36 in all, so the second name starts at 36 + 12 = 48.
	EXPECT_EQ(all.substr(48, 6), std::string("Zelvo\0", 6));
	// Only 4 of the 100 bytes asked for remain after offset 80; a read starting at 84 gets
	// nothing.
	EXPECT_EQ(ksysfs_read_bin("kernel/notes", 80, 100), all.substr(80)) << "clipped at the end";
	EXPECT_EQ(ksysfs_read_bin("kernel/notes", 84, 4), "");
}

} // namespace
