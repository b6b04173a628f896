// Messages, assertions, the sysfs error counters and the debugfs files of
// one instance over a UBI volume: the three prefixes, what each assert
// action does, directory names that do not fit, counters read through
// sysfs after a scan met a bad CRC, and the switch and trigger files.
#include <string>

#include "ubifs_test.h"
#include "support/kdebugfs.h"
#include "support/krandom.h"
#include "support/ksysfs.h"

#include <zelvo/slab.h>
#include <arch/uaccess.h>

using namespace ubifstest;

namespace {

// Fixture for the messages, assertions, counters and debug files of one UBIFS instance. Sysfs, the
// debugfs root and a debugfs mount are set up once for the whole suite, while each test gets its
// own volume and a log emptied of setup messages. The tests set fields of c directly, then check
// return values, the captured log, or files read back. Debugfs files go through entry() to find
// the dentry, then write_file() or read_twice(), which call the file's own handlers with a buffer
// at a user address.
struct ubifs_misc : suite {
	static inline struct vfsmount *mnt;
	static void SetUpTestSuite()
	{
		suite::SetUpTestSuite();
		ASSERT_NE(fs_kobj, nullptr);
		ASSERT_EQ(ubifs_sysfs_init(), 0);
		ubifs_debugfs_init();
		// dentry_open() needs a mount beside the dentry, so this one is kept for write_file() and
		// read_twice() in all tests.
		mnt = vfs_kern_mount(get_fs_type("debugfs"), 0, "debugfs", nullptr);
		ASSERT_FALSE(IS_ERR(mnt));
	}
	std::unique_ptr<ubifs_volume> v;
	struct ubifs_info *c = nullptr;
	void SetUp() override
	{
		suite::SetUp();
		host_user_reset();
		v = nor_volume();
		v->init_info();
		c = v->c;
		log.clear();
	}

	// Looks up a file in the instance directory dir, or in the "ubifs" root itself when dir is
	// null. The result holds a reference that the caller must dput(); it is null if the directory
	// or the file is missing.
	static struct dentry *entry(const char *dir, const char *name)
	{
		struct dentry *root = debugfs_lookup("ubifs", nullptr);
		// dget() gives the root branch a reference of its own, so the two dput() calls balance in
		// both cases.
		struct dentry *d = dir ? debugfs_lookup(dir, root) : dget(root);
		dput(root);
		if (!d)
			return nullptr;
		struct dentry *f = debugfs_lookup(name, d);
		dput(d);
		return f;
	}
	// Writes text to the file; the write's result.
	static long write_file(struct dentry *d, const std::string &text)
	{
		struct path p = {mnt, d};
		struct file *f = dentry_open(&p, O_WRONLY, current_cred());
		if (IS_ERR(f))
			return PTR_ERR(f);
		char __user *ubuf = (char __user *)HOST_USER_START;
		// User access is open only while the test fills the buffer and is closed again before the
		// handler runs on the user address.
		allow_user_access();
		memcpy((char *)ubuf, text.data(), text.size());
		prevent_user_access();
		loff_t pos = 0;
		// The handler is called directly, so r is its own result: the bytes taken or a negative
		// errno.
		ssize_t r = f->f_op->write(f, ubuf, text.size(), &pos);
		fput(f);
		return r;
	}
	// Two reads at the advancing position.
	static std::pair<std::string, std::string> read_twice(struct dentry *d)
	{
		struct path p = {mnt, d};
		struct file *f = dentry_open(&p, O_RDONLY, current_cred());
		if (IS_ERR(f))
			return {"open error", ""};
		char __user *ubuf = (char __user *)HOST_USER_START;
		loff_t pos = 0;
		std::string out[2];
		// pos carries over from one round to the next, so a file holding "1\n" gives "1\n" and
		// then an empty string at its end.
		for (auto &s : out) {
			ssize_t r = f->f_op->read(f, ubuf, 64, &pos);
			allow_user_access();
			// A failed read becomes text such as "error -22", so callers can compare it like
			// contents.
			s = r < 0 ? "error " + std::to_string(r) : std::string((const char *)ubuf, (size_t)r);
			prevent_user_access();
		}
		fput(f);
		return {out[0], out[1]};
	}
};

TEST_F(ubifs_misc, the_three_printers_carry_their_prefixes)
{
	ubifs_msg(c, "hello %d", 1);
	ubifs_err(c, "bad %s", "thing");
	ubifs_warn(c, "careful");
	std::vector<klog_line> lines = log.lines();
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[0].level, 5);
	EXPECT_EQ(lines[0].text, "UBIFS (ubi" + std::to_string(c->vi.ubi_num) + ":0): hello 1");
	EXPECT_EQ(lines[1].level, 3);
	// rfind(prefix, 0) == 0 means "starts with". The match stops before the pid, which differs
	// from run to run.
	EXPECT_EQ(lines[1].text.rfind("UBIFS error (ubi" + std::to_string(c->vi.ubi_num) + ":0 pid ", 0), 0u);
	EXPECT_NE(lines[1].text.find(": bad thing"), std::string::npos);
	EXPECT_EQ(lines[2].level, 4);
	EXPECT_EQ(lines[2].text.rfind("UBIFS warning (ubi", 0), 0u);
	EXPECT_NE(lines[2].text.find(": careful"), std::string::npos);
}

TEST_F(ubifs_misc, a_failed_assertion_reports_and_then_does_what_the_action_says)
{
	c->assert_action = ASSACT_REPORT;
	EXPECT_STREQ(ubifs_assert_action_name(c), "report");
	// The condition is false for any real LEB size, so the assertion fails, and the message quotes
	// the expression as written here.
	ubifs_assert(c, c->leb_size < 0);
	EXPECT_TRUE(log.contains("UBIFS assert failed: c->leb_size < 0, in ")) << log.joined();
	EXPECT_TRUE(log.contains("test_misc.cpp:"));
	u8 b[8];
	ubifs_pad(c, b, -1);
	EXPECT_TRUE(log.contains("UBIFS assert failed: pad >= 0, in fs/ubifs/io.cpp:")) << log.joined();
	EXPECT_FALSE(c->ro_error) << "stays writable";

	c->assert_action = ASSACT_RO;
	EXPECT_STREQ(ubifs_assert_action_name(c), "read-only");
	log.clear();
	ubifs_assert(c, c->leb_size < 0);
	EXPECT_TRUE(log.contains("switched to read-only mode, error -22"));
	EXPECT_TRUE(c->ro_error);
	// Only the name is checked: a failing assertion under this action would not let the test go
	// on.
	c->assert_action = ASSACT_PANIC;
	EXPECT_STREQ(ubifs_assert_action_name(c), "panic");
}

TEST_F(ubifs_misc, counters_appear_in_sysfs_and_count_a_crc_failure_of_a_scan)
{
	ASSERT_EQ(ubifs_sysfs_register(c), 0);
	std::string dir = "fs/ubifs/ubi" + std::to_string(c->vi.ubi_num) + "_0/";
	for (const char *f : {"errors_magic", "errors_node", "errors_crc"})
		EXPECT_EQ(ksysfs_read((dir + f).c_str()), "0\n") << f;

	// A LEB whose one node has a bad CRC.
	int lnum = c->leb_cnt - 1;
	std::vector<u8> leb((size_t)c->leb_size, 0xFF);
	std::vector<u8> n = make_node(UBIFS_CS_NODE, 32);
	// Byte 30 lies behind the 24-byte common header of the 32-byte node. Magic and length stay
	// good and just the CRC is wrong, so errors_crc goes to 1 while errors_magic stays 0.
	n[30] ^= 1;
	std::copy(n.begin(), n.end(), leb.begin());
	ASSERT_EQ(ubi_leb_change(v->desc, lnum, leb.data(), c->leb_size), 0);
	EXPECT_EQ(ubifs_scan(c, lnum, 0, v->sbuf.data(), 1), ERR_PTR(-EUCLEAN));
	EXPECT_EQ(ksysfs_read((dir + "errors_crc").c_str()), "1\n");
	EXPECT_EQ(ksysfs_read((dir + "errors_magic").c_str()), "0\n");
	ubifs_sysfs_unregister(c);
	EXPECT_EQ(ksysfs_read((dir + "errors_crc").c_str()), "(none)");
}

TEST_F(ubifs_misc, a_directory_name_of_ten_characters_fails_the_registration)
{
	// The failed registration leaves c->stats null, so the pointer is saved here and put back at
	// the end.
	struct ubifs_stats_info *kept = c->stats;
	// These numbers give "ubi100_100", ten characters; volume 10 below gives "ubi100_10", which
	// fits.
	c->vi.ubi_num = 100;
	c->vi.vol_id = 100;
	EXPECT_EQ(ubifs_sysfs_register(c), -EINVAL);
	EXPECT_TRUE(log.contains("cannot create sysfs entry for ubifs100_100, error -22")) << log.joined();
	EXPECT_EQ(c->stats, nullptr);
	c->vi.vol_id = 10;
	ASSERT_EQ(ubifs_sysfs_register(c), 0) << "ubi100_10: nine characters";
	EXPECT_EQ(ksysfs_read("fs/ubifs/ubi100_10/errors_node"), "0\n");
	ubifs_sysfs_unregister(c);
	c->stats = kept;
}

TEST_F(ubifs_misc, debugfs_switches_take_0_or_1_and_read_back_once)
{
	ubifs_debugfs_init_fs(c);
	std::string dir = "ubi" + std::to_string(c->vi.ubi_num) + "_0";
	struct dentry *chk = entry(dir.c_str(), "chk_index");
	ASSERT_NE(chk, nullptr);
	// The result counts the newline too: the whole input is consumed.
	EXPECT_EQ(write_file(chk, "1\n"), 2);
	EXPECT_TRUE(c->dbg->chk_index);
	EXPECT_TRUE(dbg_is_chk_index(c));
	EXPECT_EQ(read_twice(chk), std::make_pair(std::string("1\n"), std::string("")));
	EXPECT_EQ(write_file(chk, "x"), -EINVAL);
	EXPECT_TRUE(c->dbg->chk_index) << "unchanged";
	EXPECT_EQ(write_file(chk, "0"), 1);
	EXPECT_FALSE(dbg_is_chk_index(c));
	dput(chk);
	// Every switch file sets its own switch, the first of them too.
	using dbg = struct ubifs_debug_info;
	// File names and field names differ (chk_general sets chk_gen), so each row pairs a file with
	// a function reading its field.
	struct {
		const char *name;
		bool (*on)(const dbg *);
	} switches[] = {
		{ "chk_general", [](const dbg *d) -> bool { return d->chk_gen; } },
		{ "chk_orphans", [](const dbg *d) -> bool { return d->chk_orph; } },
		{ "chk_lprops", [](const dbg *d) -> bool { return d->chk_lprops; } },
		{ "chk_fs", [](const dbg *d) -> bool { return d->chk_fs; } },
		{ "tst_recovery", [](const dbg *d) -> bool { return d->tst_rcvry; } },
	};
	for (const auto &s : switches) {
		struct dentry *f = entry(dir.c_str(), s.name);
		ASSERT_NE(f, nullptr) << s.name;
		EXPECT_EQ(write_file(f, "1"), 1) << s.name;
		EXPECT_TRUE(s.on(c->dbg)) << s.name;
		EXPECT_EQ(write_file(f, "0"), 1) << s.name;
		EXPECT_FALSE(s.on(c->dbg)) << s.name;
		dput(f);
	}

	struct dentry *ro = entry(dir.c_str(), "ro_error");
	EXPECT_EQ(read_twice(ro).first, "0\n");
	EXPECT_EQ(write_file(ro, "1"), 1);
	EXPECT_TRUE(c->ro_error);
	dput(ro);

	struct dentry *tnc = entry(dir.c_str(), "dump_tnc");
	log.clear();
	// Any text triggers the dump, and the result is the length of the text, 8 here.
	EXPECT_EQ(write_file(tnc, "anything"), 8);
	EXPECT_TRUE(log.contains("empty TNC tree in memory"));
	EXPECT_EQ(read_twice(tnc).first, "error -22") << "not readable";
	dput(tnc);

	// The global switch is seen by every instance.
	struct dentry *global = entry(nullptr, "tst_recovery");
	ASSERT_NE(global, nullptr);
	EXPECT_EQ(write_file(global, "1"), 1);
	EXPECT_TRUE(dbg_is_tst_rcvry(c));
	// The instance's own field stays clear; dbg_is_tst_rcvry() is true because of the global
	// switch alone.
	EXPECT_FALSE(c->dbg->tst_rcvry);
	EXPECT_EQ(read_twice(global).first, "1\n");
	EXPECT_EQ(write_file(global, "y"), -EINVAL);
	// Global switches outlive this instance, so each one is set back to 0 before later tests run.
	EXPECT_EQ(write_file(global, "0"), 1);
	EXPECT_FALSE(dbg_is_tst_rcvry(c));
	dput(global);
	// Every global switch reads back, the first of them too.
	for (const char *name : {"chk_general", "chk_fs"}) {
		struct dentry *sw = entry(nullptr, name);
		ASSERT_NE(sw, nullptr) << name;
		EXPECT_EQ(write_file(sw, "1"), 1) << name;
		EXPECT_EQ(read_twice(sw).first, "1\n") << name;
		EXPECT_EQ(write_file(sw, "0"), 1) << name;
		EXPECT_EQ(read_twice(sw).first, "0\n") << name;
		dput(sw);
	}

	ubifs_debugfs_exit_fs(c);
	EXPECT_EQ(entry(dir.c_str(), "chk_index"), nullptr);
}

// A cut the emulation makes as a map begins answers -EROFS with the LEB left
// unmapped, one made as it ends with the LEB mapped: a map reports success
// only for a mapped LEB.
TEST_F(ubifs_misc, an_emulated_power_cut_fails_the_map_it_falls_in)
{
	// A fixed seed makes the sequence of cuts the same on each run.
	random_seed(7);
	if (!c->orph_first)
		v->read_superblock_geometry();
	ASSERT_GT(c->orph_first, 0);
	ASSERT_EQ(ubifs_debugging_init(c), 0);
	// Cutting at once, in the orphan area: one call in ten.
	c->dbg->tst_rcvry = 1;
	c->dbg->pc_cnt = 1;
	const int lnum = c->orph_first;
	int before = 0, after = 0;
	// Runs until both kinds of cut were seen three times; the limit of 5000 turns a kind that
	// never comes into a failure instead of an endless loop.
	for (int i = 0; i < 5000 && (before < 3 || after < 3); i++) {
		// Each round starts unmapped, so the mapping found afterwards is the work of this one
		// dbg_leb_map() call. The unmap goes straight to UBI, past the emulation.
		ASSERT_EQ(ubi_leb_unmap(c->ubi, lnum), 0);
		int err = dbg_leb_map(c, lnum);
		bool mapped = ubi_is_mapped(c->ubi, lnum) == 1;
		if (!err) {
			ASSERT_TRUE(mapped) << i;
			continue;
		}
		ASSERT_EQ(err, -EROFS);
		ASSERT_TRUE(dbg_is_power_cut(c));
		(mapped ? after : before)++;
		// A cut stays in force once it has happened, so it is cleared for the next round to start
		// with a working instance.
		c->dbg->pc_happened = 0;
	}
	EXPECT_GE(before, 3);
	EXPECT_GE(after, 3);
	ubifs_debugging_exit(c);
}

TEST_F(ubifs_misc, a_leb_dump_lists_each_node_of_the_scan)
{
	log.clear();
	// LEB 1 holds a single master node of 512 bytes at offset 0, so the scan behind the dump finds
	// exactly one node.
	dbg_print_leb(c, 1);
	EXPECT_TRUE(log.contains("start dumping LEB 1"));
	EXPECT_TRUE(log.contains("LEB 1 has 1 nodes ending at "));
	EXPECT_TRUE(log.contains("Dumping node at LEB 1:0 len 512"));
	EXPECT_TRUE(log.contains("\tnode_type      7 (master node)"));
	EXPECT_TRUE(log.contains("finish dumping LEB 1"));
}

} // namespace
