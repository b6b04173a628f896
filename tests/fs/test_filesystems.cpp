// The file-system type registry: registering and unregistering records,
// lookups by name with subtypes and modules on their way out, the list of
// block-device types for root mounting, and /proc/filesystems' text.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include <zelvo/fs.h>
#include <zelvo/module.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>

namespace {

// Checks the registry with records made on the test's own stack beside the types registered at
// boot. make_type builds a record, a case registers it, looks it up or lists it, and unregisters
// it again before returning. That last step is required because the list links the records
// themselves, and a leftover one would point into a dead stack frame. Each successful get_fs_type
// is paired with put_filesystem.
struct filesystems : ::testing::Test {
	static void SetUpTestSuite() { ktest_vfs_boot(); }
};

// The record is returned by value and must stay at one address while registered, since the
// registry tells records apart by identity.
struct file_system_type make_type(const char *name, int flags = 0, struct module *owner = nullptr)
{
	struct file_system_type t = {};
	t.name = name;
	t.fs_flags = flags;
	t.kill_sb = kill_anon_super;
	t.owner = owner;
	return t;
}

// The names list_bdev_fs_names writes into a buffer of size bytes.
std::vector<std::string> bdev_names(size_t size, int *count)
{
	// One byte more than the size passed on, all filled with 0x7f: the spare byte shows a write
	// past the end, and the filler marks where the names stop.
	std::vector<char> buf(size + 1, '\x7f');
	*count = list_bdev_fs_names(buf.data(), size);
	std::vector<std::string> names;
	const char *p = buf.data();
	// The names lie back to back, each with its terminating zero, so the step to the next is the
	// length plus one.
	for (int i = 0; i < *count; i++) {
		names.emplace_back(p);
		p += names.back().size() + 1;
	}
	EXPECT_EQ(*p, '\x7f') << "nothing written past the last name";
	return names;
}

TEST_F(filesystems, register_and_unregister)
{
	struct file_system_type a = make_type("kreg_a"), b = make_type("kreg_b");
	struct file_system_type a_again = make_type("kreg_a");

	ASSERT_EQ(register_filesystem(&a), 0);
	EXPECT_EQ(register_filesystem(&a), -EBUSY) << "the last record: its name is found";
	ASSERT_EQ(register_filesystem(&b), 0);
	EXPECT_EQ(register_filesystem(&a), -EBUSY) << "a record in the middle: its link is set";
	EXPECT_EQ(register_filesystem(&a_again), -EBUSY) << "another record of a registered name";

	struct file_system_type *got = get_fs_type("kreg_b");
	EXPECT_EQ(got, &b);
	put_filesystem(got);

	struct file_system_type unknown = make_type("kreg_unknown");
	EXPECT_EQ(unregister_filesystem(&unknown), -EINVAL);
	EXPECT_EQ(unregister_filesystem(&a_again), -EINVAL) << "by identity, not by name";
	EXPECT_EQ(unregister_filesystem(&a), 0);
	// The link must be reset, because a record whose link is set is taken for registered and would
	// be refused later.
	EXPECT_EQ(a.next, nullptr);
	EXPECT_EQ(get_fs_type("kreg_a"), nullptr);
	EXPECT_EQ(get_fs_type("kreg_b"), &b) << "the list stays linked past the removed record";
	put_filesystem(&b);
	EXPECT_EQ(unregister_filesystem(&b), 0);
	EXPECT_EQ(unregister_filesystem(&b), -EINVAL);
	// Registered again once out of the list.
	EXPECT_EQ(register_filesystem(&a), 0);
	EXPECT_EQ(unregister_filesystem(&a), 0);
}

TEST_F(filesystems, subtypes_and_going_modules)
{
	struct file_system_type plain = make_type("kreg_plain");
	struct file_system_type sub = make_type("kreg_sub", FS_HAS_SUBTYPE);
	static struct module going_mod, live_mod;
	going_mod.state = MODULE_STATE_GOING;
	live_mod.state = MODULE_STATE_LIVE;
	// A base value of 1, so that a lookup shows as 2 and the matching put as 1 again.
	atomic_set(&live_mod.refcnt, 1);
	struct file_system_type going = make_type("kreg_going", 0, &going_mod);
	struct file_system_type live = make_type("kreg_live", 0, &live_mod);

	for (auto *t : {&plain, &sub, &going, &live})
		ASSERT_EQ(register_filesystem(t), 0);

	EXPECT_EQ(get_fs_type("kreg_plain.fuse"), nullptr) << "no subtypes without FS_HAS_SUBTYPE";
	EXPECT_EQ(atomic_read(&live_mod.refcnt), 1);
	struct file_system_type *got = get_fs_type("kreg_sub.fuse");
	EXPECT_EQ(got, &sub) << "the part before the first dot";
	put_filesystem(got);
	// Only the first dot splits the name: kreg_sub is looked up and a.b is left as the subtype.
	EXPECT_EQ(get_fs_type("kreg_sub.a.b"), &sub);
	put_filesystem(&sub);
	EXPECT_EQ(get_fs_type("kreg_su"), nullptr) << "a prefix is not a name";
	EXPECT_EQ(get_fs_type("kreg_plainer"), nullptr);

	EXPECT_EQ(get_fs_type("kreg_going"), nullptr) << "a type whose module is going counts as missing";
	got = get_fs_type("kreg_live");
	EXPECT_EQ(got, &live);
	EXPECT_EQ(atomic_read(&live_mod.refcnt), 2) << "the module is held for the caller";
	put_filesystem(got);
	EXPECT_EQ(atomic_read(&live_mod.refcnt), 1);
	EXPECT_EQ(get_fs_type("kreg_nosuchfs"), nullptr) << "nothing to load";

	for (auto *t : {&plain, &sub, &going, &live})
		EXPECT_EQ(unregister_filesystem(t), 0);
}

TEST_F(filesystems, bdev_names_truncated_with_a_warning)
{
	struct file_system_type b1 = make_type("kreg_bdev_one", FS_REQUIRES_DEV);
	struct file_system_type nodev = make_type("kreg_nodev");
	struct file_system_type b2 = make_type("kreg_bdev_two", FS_REQUIRES_DEV);
	for (auto *t : {&b1, &nodev, &b2})
		ASSERT_EQ(register_filesystem(t), 0);

	int all;
	std::vector<std::string> names = bdev_names(4096, &all);
	ASSERT_GE(all, 2);
	// Types from boot may come first, so the new names are addressed from the end of the list.
	EXPECT_EQ(names[all - 2], "kreg_bdev_one");
	EXPECT_EQ(names[all - 1], "kreg_bdev_two") << "block types only, in registration order";

	// Room for all but the last name, less one byte.
	size_t before = 0;
	for (int i = 0; i < all - 1; i++)
		before += names[i].size() + 1;
	// The last name, kreg_bdev_two, has 13 characters and needs 14 bytes. The first size offers
	// 13, so just the terminator is missing, and the second offers none; both must drop the whole
	// name. The filler check in bdev_names also shows that no part of it was written.
	for (size_t size : {before + names[all - 1].size(), before}) {
		// Captured anew for each size, so each call has to give its own warning.
		KlogCapture log;
		int count;
		std::vector<std::string> got = bdev_names(size, &count);
		EXPECT_EQ(count, all - 1) << size;
		EXPECT_EQ(got.back(), "kreg_bdev_one");
		EXPECT_TRUE(log.contains("list_bdev_fs_names: truncating file system list")) << log.joined();
	}
	KlogCapture quiet;
	int count;
	bdev_names(before + names[all - 1].size() + 1, &count);
	EXPECT_EQ(count, all) << "exactly enough room";
	EXPECT_FALSE(quiet.contains("truncating"));

	for (auto *t : {&b1, &nodev, &b2})
		EXPECT_EQ(unregister_filesystem(t), 0);
}

TEST_F(filesystems, proc_text)
{
	struct file_system_type b = make_type("kreg_blockfs", FS_REQUIRES_DEV);
	struct file_system_type n = make_type("kreg_memfs");
	ASSERT_EQ(register_filesystem(&b), 0);
	ASSERT_EQ(register_filesystem(&n), 0);

	std::vector<char> buf(8192);
	// A hand-made seq_file over a plain buffer is enough, since the show function appends to buf
	// and advances count. The text has no terminator of its own, hence the string is built from
	// the count.
	struct seq_file m = {};
	m.buf = buf.data();
	m.size = buf.size();
	ASSERT_EQ(filesystems_proc_show(&m, nullptr), 0);
	std::string text(m.buf, m.count);
	EXPECT_NE(text.find("nodev\ttmpfs\n"), std::string::npos) << text;
	EXPECT_NE(text.find("\nnodev\tkreg_memfs\n"), std::string::npos) << text;
	// The leading newline ties the match to the start of a line. The two types were registered one
	// after the other, so their lines must be adjacent and in that order.
	EXPECT_NE(text.find("\n\tkreg_blockfs\nnodev\tkreg_memfs\n"), std::string::npos)
		<< "a block type has an empty first column\n"
		<< text;

	EXPECT_EQ(unregister_filesystem(&b), 0);
	EXPECT_EQ(unregister_filesystem(&n), 0);
}

} // namespace
