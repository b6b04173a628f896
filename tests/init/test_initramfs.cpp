// The cpio unpacker: archives made by cpio itself and entries made by hand,
// unpacked into a fresh in-memory tree that the test task uses as its root.
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include "support/kdatafs.h"
#include "support/kwarn.h"
#include <zelvo/initrd.h>
#include <zelvo/init.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/fs_struct.h>
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/pagemap.h>
#include <zelvo/mount.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>

namespace {

/* ---- Archives ---- */

std::string hex8(unsigned long v)
{
	char b[9];
	snprintf(b, sizeof(b), "%08lX", v);
	return b;
}

struct entry {
	std::string name;
	unsigned long mode;
	std::string body;
	unsigned long ino = 0;
	unsigned long nlink = 1;
	unsigned long rmaj = 0, rmin = 0;
	const char *magic = "070701";
	long namesize = -1;		 // -1: the name's length with its NUL
	long check = -1;		 // -1: the sum of the body's bytes
	unsigned long uid = 0, gid = 0;
	bool name_nul = true;
};

// One newc entry, padded as the format asks, starting at offset at.
std::string newc(const entry &e, size_t at = 0)
{
	unsigned long sum = 0;
	for (unsigned char c : e.body)
		sum += c;
	unsigned long namesize = e.namesize >= 0 ? (unsigned long)e.namesize : e.name.size() + 1;
	std::string s = e.magic;
	for (unsigned long v : {e.ino, e.mode, e.uid, e.gid, e.nlink, 0UL, (unsigned long)e.body.size(), 0UL, 0UL,
				e.rmaj, e.rmin, namesize, e.check >= 0 ? (unsigned long)e.check : sum})
		s += hex8(v);
	s += e.name;
	if (e.name_nul)
		s += '\0';
	while ((at + s.size()) % 4)
		s += '\0';
	s += e.body;
	while ((at + s.size()) % 4)
		s += '\0';
	return s;
}

std::string archive(const std::vector<entry> &entries, bool trailer = true)
{
	std::string a;
	for (auto &e : entries)
		a += newc(e, a.size());
	if (trailer)
		a += newc({"TRAILER!!!", 0, ""}, a.size());
	return a;
}

// Runs a shell command and returns what it printed.
std::string sh(const std::string &cmd)
{
	std::string out;
	FILE *f = popen(cmd.c_str(), "r");
	if (!f)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.append(buf, n);
	pclose(f);
	return out;
}

// An archive cpio makes of a small tree: directories, a file whose length
// is not a multiple of 4, an empty file, a symbolic link and a hard-linked
// pair.
std::string cpio_archive(const char *format)
{
	std::string cmd = "set -e; d=$(mktemp -d); cd $d; mkdir -p etc/sub; printf 'hello, world\\n' > etc/motd;"
			  " : > etc/empty; ln -s motd etc/link; printf 'twice' > a; ln a etc/sub/b;"
			  " chmod 0640 etc/motd; find . -mindepth 1 | LC_ALL=C sort | cpio -o -H ";
	cmd += format;
	cmd += " --owner=0:0 --reproducible 2>/dev/null; cd /; rm -rf $d";
	return sh(cmd);
}

/* ---- The fixture ---- */

struct initramfs : ::testing::Test {
	struct vfsmount *mnt = nullptr;
	struct path saved_root{}, saved_pwd{};

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		static bool registered;
		if (!registered) {
			ASSERT_EQ(register_filesystem(&ktest_datafs_type), 0);
			registered = true;
		}
	}
	void SetUp() override
	{
		get_fs_root(current->fs, &saved_root);
		get_fs_pwd(current->fs, &saved_pwd);
		fresh_root();
	}
	void TearDown() override
	{
		set_fs_root(current->fs, &saved_root);
		set_fs_pwd(current->fs, &saved_pwd);
		path_put(&saved_root);
		path_put(&saved_pwd);
		if (mnt)
			kern_unmount(mnt);
		ktest_vfs_settle();
	}
	// A new, empty tree as the task's root and working directory.
	void fresh_root()
	{
		if (mnt) {
			set_fs_root(current->fs, &saved_root);
			set_fs_pwd(current->fs, &saved_pwd);
			kern_unmount(mnt);
			ktest_vfs_settle();
		}
		mnt = kern_mount(&ktest_datafs_type);
		ASSERT_FALSE(IS_ERR(mnt));
		struct path root = {mnt, mnt->mnt_root};
		set_fs_root(current->fs, &root);
		set_fs_pwd(current->fs, &root);
	}
	// Unpacks the pieces through the decompressors' output, as a stream.
	static const char *feed(const std::string &a, const std::vector<size_t> &cuts)
	{
		initramfs_unpack_begin();
		size_t at = 0;
		for (size_t cut : cuts) {
			cpio_flush((void *)(a.data() + at), cut - at);
			at = cut;
		}
		cpio_flush((void *)(a.data() + at), a.size() - at);
		return initramfs_unpack_end();
	}
};

// Unpacks a in a task of its own, so that an unpack that waits (for a
// FIFO's reader) fails the test at once instead of hanging it: *waited
// tells, and a reader opened at fifo then lets the unpack end.
const char *unpack_bounded(const std::string &a, const char *fifo, bool *waited)
{
	const char *err = nullptr;
	struct task_struct *t = ktest_task_create("unpack", [&] { err = initramfs_unpack(a.data(), a.size()); });
	*waited = !ktest_run_until_done(t, 10);
	if (*waited) {
		struct file *reader = filp_open(fifo, O_RDONLY | O_NONBLOCK, 0);
		EXPECT_TRUE(ktest_run_until_done(t)) << "the unpack still waits";
		if (!IS_ERR(reader))
			fput(reader);
	}
	ktest_task_put(t);
	return err;
}

// What a path is: type, permissions, owner, size and content, link target
// or device; "-" when it does not exist.
std::string describe(const std::string &path)
{
	struct vfs_kstat st;
	if (init_stat(path.c_str(), &st, AT_SYMLINK_NOFOLLOW))
		return "-";
	char head[96];
	snprintf(head, sizeof(head), "%06o %u:%u n%u", (unsigned)st.mode, (unsigned)st.uid, (unsigned)st.gid,
		 (unsigned)st.nlink);
	std::string d = head;
	if (S_ISREG(st.mode)) {
		struct file *f = filp_open(path.c_str(), O_RDONLY, 0);
		if (IS_ERR(f))
			return d + " unreadable";
		std::string data(4096, '\0');
		loff_t pos = 0;
		ssize_t n = kernel_read(f, data.data(), data.size(), &pos);
		fput(f);
		data.resize(n > 0 ? (size_t)n : 0);
		d += " [" + data + "]";
	} else if (S_ISLNK(st.mode)) {
		struct path p;
		if (!kern_path(path.c_str(), 0, &p)) {
			d += std::string(" -> ") + d_inode(p.dentry)->i_special.i_link;
			path_put(&p);
		}
	} else if (S_ISCHR(st.mode) || S_ISBLK(st.mode)) {
		d += " " + std::to_string(MAJOR(st.rdev)) + ":" + std::to_string(MINOR(st.rdev));
	}
	return d;
}

// Every name under dir, recursively, with its description.
struct lister {
	struct dir_context ctx;
	std::vector<std::string> names;
};
bool list_actor(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned int)
{
	std::string n(name, (size_t)len);
	if (n != "." && n != "..")
		container_of(ctx, lister, ctx)->names.push_back(n);
	return true;
}
void tree(const std::string &dir, std::map<std::string, std::string> &out)
{
	struct file *f = filp_open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
	if (IS_ERR(f))
		return;
	lister l{{list_actor, 0}, {}};
	iterate_dir(f, &l.ctx);
	fput(f);
	for (auto &n : l.names) {
		std::string p = dir == "/" ? "/" + n : dir + "/" + n;
		out[p] = describe(p);
		if (out[p].rfind("04", 0) == 0)
			tree(p, out);
	}
}
std::map<std::string, std::string> tree()
{
	std::map<std::string, std::string> t;
	tree("/", t);
	return t;
}

} // namespace

TEST_F(initramfs, a_cpio_archive_unpacks_the_same_whole_and_in_any_pieces)
{
	std::string a = cpio_archive("newc");
	ASSERT_GT(a.size(), 512u);
	ASSERT_EQ(initramfs_unpack(a.data(), a.size()), nullptr);
	auto want = tree();
	EXPECT_EQ(want["/etc/motd"], "100640 0:0 n1 [hello, world\n]");
	EXPECT_EQ(want["/etc/empty"], "100644 0:0 n1 []");
	EXPECT_EQ(want["/etc/link"], "120777 0:0 n1 -> motd");
	EXPECT_EQ(want["/a"], "100644 0:0 n2 [twice]");
	EXPECT_EQ(want["/etc/sub/b"], "100644 0:0 n2 [twice]");
	EXPECT_EQ(want["/etc/sub"].substr(0, 6), "040755");

	// Byte by byte, then cut once at every offset: inside headers, names,
	// the link's body and file data alike.
	fresh_root();
	std::vector<size_t> every;
	for (size_t i = 1; i < a.size(); i++)
		every.push_back(i);
	ASSERT_EQ(feed(a, every), nullptr);
	EXPECT_EQ(tree(), want) << "byte by byte";
	for (size_t cut = 1; cut < a.size(); cut++) {
		fresh_root();
		ASSERT_EQ(feed(a, {cut}), nullptr) << cut;
		ASSERT_EQ(tree(), want) << "cut at " << cut;
	}
}

TEST_F(initramfs, hard_links_share_one_file_and_a_later_name_keeps_its_data)
{
	// The data comes with the first name; the second, empty, only links.
	std::string a = archive({{"first", 0100600, "shared data", 7, 2}, {"second", 0100600, "", 7, 2},
				 // Same number, another type: not the same file.
				 {"node", 0010600, "", 7, 2}});
	ASSERT_EQ(initramfs_unpack(a.data(), a.size()), nullptr);
	EXPECT_EQ(describe("/first"), "100600 0:0 n2 [shared data]");
	EXPECT_EQ(describe("/second"), "100600 0:0 n2 [shared data]");
	EXPECT_EQ(describe("/node"), "010600 0:0 n1");

	// A second name with data writes it from the start of the shared file.
	fresh_root();
	a = archive({{"first", 0100600, "old", 8, 2}, {"second", 0100600, "new!", 8, 2}});
	ASSERT_EQ(initramfs_unpack(a.data(), a.size()), nullptr);
	EXPECT_EQ(describe("/first"), "100600 0:0 n2 [new!]");

	// The trailer ends the table: the same number in the next archive is a new file.
	fresh_root();
	a = archive({{"one", 0100600, "1", 9, 2}}) + archive({{"two", 0100600, "2", 9, 2}});
	ASSERT_EQ(initramfs_unpack(a.data(), a.size()), nullptr);
	EXPECT_EQ(describe("/one"), "100600 0:0 n1 [1]");
	EXPECT_EQ(describe("/two"), "100600 0:0 n1 [2]");
}

// A hard link's first name may hold something else by the time a later
// name comes: the later name is then a file of its own, with its own data,
// and nothing is waited on or written through what took the first name.
TEST_F(initramfs, a_link_whose_first_name_was_replaced_makes_a_file_of_its_own)
{
	struct {
		entry replacement;
		const char *first;
	} cases[] = {
		{{"a", 0010644, ""}, "010644 0:0 n1"},
		{{"a", 0120777, "target"}, "120777 0:0 n1 -> target"},
		{{"a", 0040755, ""}, "040755 0:0 n2"},
	};
	for (auto &c : cases) {
		fresh_root();
		std::string a = archive({{"a", 0100644, "", 5, 2}, c.replacement, {"b", 0100644, "data", 5, 2}});
		bool waited;
		EXPECT_EQ(unpack_bounded(a, "/a", &waited), nullptr) << c.first;
		EXPECT_FALSE(waited) << c.first << ": waited for a reader";
		EXPECT_EQ(describe("/a").substr(0, strlen(c.first)), c.first);
		EXPECT_EQ(describe("/b"), "100644 0:0 n1 [data]") << c.first;
		EXPECT_EQ(describe("/target"), "-") << c.first;
	}
}

// An archive cut before its trailer leaves no names behind for the next
// unpack, in this tree or another.
TEST_F(initramfs, an_archive_without_its_trailer_leaves_no_link_names_behind)
{
	std::string first = archive({{"a", 0100644, "1", 9, 2}}, false);
	ASSERT_EQ(initramfs_unpack(first.data(), first.size()), nullptr);
	std::string second = archive({{"b", 0100644, "2", 9, 2}});
	ASSERT_EQ(initramfs_unpack(second.data(), second.size()), nullptr);
	EXPECT_EQ(describe("/a"), "100644 0:0 n1 [1]");
	EXPECT_EQ(describe("/b"), "100644 0:0 n1 [2]");

	// In a fresh tree the first name is a FIFO of the next archive.
	ASSERT_EQ(initramfs_unpack(first.data(), first.size()), nullptr);
	fresh_root();
	second = archive({{"a", 0010644, "", 9, 2}, {"b", 0100644, "2", 9, 2}});
	bool waited;
	EXPECT_EQ(unpack_bounded(second, "/a", &waited), nullptr);
	EXPECT_FALSE(waited) << "waited for a reader";
	EXPECT_EQ(describe("/b"), "100644 0:0 n1 [2]");
}

TEST_F(initramfs, checksums_of_the_crc_variant)
{
	std::string a = cpio_archive("crc");
	ASSERT_EQ(a.substr(0, 6), "070702");
	EXPECT_EQ(initramfs_unpack(a.data(), a.size()), nullptr);
	EXPECT_EQ(describe("/etc/motd"), "100640 0:0 n1 [hello, world\n]");

	// A wrong sum: the file is written all the same, and the error stays.
	fresh_root();
	entry bad{"sum", 0100644, "\xff\x01" "data"};
	bad.magic = "070702";
	bad.check = 0x1234;
	a = archive({bad, {"later", 0040755, ""}});
	EXPECT_STREQ(initramfs_unpack(a.data(), a.size()), "bad data checksum");
	EXPECT_EQ(describe("/sum"), "100644 0:0 n1 [\xff\x01" "data]");
	// A sum over bytes above 0x7f counts them unsigned.
	fresh_root();
	bad.check = 0xff + 0x01 + 'd' + 'a' + 't' + 'a';
	a = archive({bad});
	EXPECT_EQ(initramfs_unpack(a.data(), a.size()), nullptr);
}

TEST_F(initramfs, malformed_archives_stop_with_their_error)
{
	entry no_nul{"abc", 0100644, "x"};
	no_nul.name_nul = false;
	no_nul.namesize = 3;
	entry bad_magic{"x", 0100644, ""};
	bad_magic.magic = "070709";
	std::string good = archive({{"ok", 0040755, ""}});
	struct {
		std::string archive;
		const char *error;
		const char *log;
	} cases[] = {
		{cpio_archive("odc"), "incorrect cpio method used: use -H newc option", nullptr},
		{good + archive({bad_magic}), "no cpio magic", nullptr},
		{good + archive({no_nul}), "malformed archive", "initramfs name without nulterm: abc"},
		{good + "X" + good, "invalid magic at start of compressed archive", nullptr},
		{good + std::string(3, '\0') + good, "broken padding", nullptr},
		{good + std::string("\x1f\x8b\x08\0", 4), "compression method gzip not configured", nullptr},
		{good + std::string("\x28\xb5\x2f\xfd", 4), "compression method zstd not configured", nullptr},
	};
	for (auto &c : cases) {
		fresh_root();
		KlogCapture log;
		EXPECT_STREQ(initramfs_unpack(c.archive.data(), c.archive.size()), c.error) << c.error;
		if (c.log)
			EXPECT_TRUE(log.contains(c.log)) << log.joined();
		// What came before the fault stays.
		if (c.archive.compare(0, good.size(), good) == 0)
			EXPECT_EQ(describe("/ok").substr(0, 6), "040755") << c.error;
	}
}

// The other tests' headers are upper case: here every field is lower case
// (the mode 0x81a4 among them) and the size field ends after its first
// digit.
TEST_F(initramfs, header_fields_read_either_case_and_end_at_a_non_hex_character)
{
	std::string a = archive({{"f", 0100644, "hello"}});
	for (size_t i = 6; i < 110; i++)
		if (a[i] >= 'A' && a[i] <= 'F')
			a[i] = (char)(a[i] - 'A' + 'a');
	ASSERT_EQ(a.substr(14, 8), "000081a4");
	a.replace(54, 8, "5 zz-zzz");
	ASSERT_EQ(initramfs_unpack(a.data(), a.size()), nullptr);
	EXPECT_EQ(describe("/f"), "100644 0:0 n1 [hello]");
}

TEST_F(initramfs, skipped_entries_leave_no_error_and_the_next_entry_unpacks)
{
	entry no_name{"", 0100644, "data"};
	no_name.namesize = 0;
	std::string long_name(4096, 'n');
	entry link_too_long{"longlink", 0120777, std::string(4097, 't')};
	std::string a = archive({{"d", 0040755, ""}, no_name, {long_name, 0100644, "zz"}, link_too_long,
				 {"fifo", 0010644, "xx"}, {"dev", 0020600, "yy", 0, 1, 5, 1},
				 {"after", 0100644, "still here"}});
	for (int bytewise = 0; bytewise < 2; bytewise++) {
		fresh_root();
		std::vector<size_t> cuts;
		if (bytewise)
			for (size_t i = 1; i < a.size(); i++)
				cuts.push_back(i);
		EXPECT_EQ(feed(a, cuts), nullptr) << bytewise;
		EXPECT_EQ(describe("/after"), "100644 0:0 n1 [still here]") << bytewise;
		EXPECT_EQ(describe("/longlink"), "-");
		EXPECT_EQ(describe("/fifo"), "-");
		EXPECT_EQ(describe("/dev"), "-");
	}
}

TEST_F(initramfs, an_archive_ending_inside_file_data_keeps_what_came_and_closes_the_file)
{
	std::string a = archive({{"part", 0100644, "0123456789"}}, false);
	a.resize(a.size() - 6);
	EXPECT_EQ(initramfs_unpack(a.data(), a.size()), nullptr);
	ktest_vfs_settle();
	struct path p;
	ASSERT_EQ(kern_path("/part", 0, &p), 0);
	EXPECT_EQ(atomic_read(&d_inode(p.dentry)->i_writers), 0) << "the file was left open";
	path_put(&p);
	EXPECT_EQ(describe("/part"), std::string("100644 0:0 n1 [012345") + std::string(4, 0) + "]");
}

TEST_F(initramfs, nodes_links_owners_and_replacing_another_type)
{
	entry owned{"owned", 0100600, "mine"};
	owned.uid = 1000;
	owned.gid = 100;
	entry ldir{"ldir", 0040700, ""};
	ldir.uid = 7;
	std::string a = archive({{"dev", 0040755, ""}, {"dev/console", 0020600, "", 0, 1, 5, 1},
				 {"dev/big", 0060600, "", 0, 1, 300, 70000}, {"dev/fifo", 0010644, ""},
				 {"dev/sock", 0140644, ""}, owned, ldir, {"x", 0040755, ""}, {"y", 0100644, "file"},
				 {"z", 0100644, "was a file"}});
	// A second archive after zero padding: paths of another type are replaced.
	a += std::string(16, '\0') + archive({{"x", 0100644, "now a file"}, {"y", 0040711, ""}, {"z", 0120777, "x"}});
	ASSERT_EQ(initramfs_unpack(a.data(), a.size()), nullptr);
	EXPECT_EQ(describe("/dev/console"), "020600 0:0 n1 5:1");
	EXPECT_EQ(describe("/dev/big"), "060600 0:0 n1 300:70000");
	EXPECT_EQ(describe("/dev/fifo"), "010644 0:0 n1");
	EXPECT_EQ(describe("/dev/sock"), "140644 0:0 n1");
	EXPECT_EQ(describe("/owned"), "100600 1000:100 n1 [mine]");
	EXPECT_EQ(describe("/ldir").substr(0, 13), "040700 7:0 n2");
	EXPECT_EQ(describe("/x"), "100644 0:0 n1 [now a file]");
	EXPECT_EQ(describe("/y").substr(0, 6), "040711");
	EXPECT_EQ(describe("/z"), "120777 0:0 n1 -> x");

	// A file of the same type is rewritten, shorter, and an empty one emptied.
	a = archive({{"x", 0100600, "new"}, {"dev/console", 0020600, "", 0, 1, 4, 64}});
	ASSERT_EQ(initramfs_unpack(a.data(), a.size()), nullptr);
	EXPECT_EQ(describe("/x"), "100600 0:0 n1 [new]");
	EXPECT_EQ(describe("/dev/console"), "020600 0:0 n1 5:1") << "an existing node is kept";
	a = archive({{"x", 0100600, ""}});
	ASSERT_EQ(initramfs_unpack(a.data(), a.size()), nullptr);
	EXPECT_EQ(describe("/x"), "100600 0:0 n1 []");
}

TEST_F(initramfs, the_job_unpacks_the_built_in_archive_then_the_ram_disk)
{
	std::string rd = archive({{"init", 0100755, "#!"}});
	retain_initrd_flag = 1; // the test's buffer is no RAM disk to free
	struct {
		std::string ram_disk;
		const char *log;
	} cases[] = {
		{rd, nullptr},
		{std::string("\x1f\x8b\x08\0\0\0\0\0", 8), "Initramfs unpacking failed: compression method gzip not configured"},
	};
	for (auto &c : cases) {
		fresh_root();
		initrd_virt_start = (unsigned long)c.ram_disk.data();
		initrd_virt_end = initrd_virt_start + c.ram_disk.size();
		KlogCapture log;
		initramfs_populate_job(nullptr, 0);
		EXPECT_TRUE(log.contains("Unpacking initramfs...")) << log.joined();
		if (c.log)
			EXPECT_TRUE(log.contains(c.log)) << log.joined();
		EXPECT_EQ(initrd_virt_start, 0u);
		EXPECT_EQ(initrd_virt_end, 0u);
		EXPECT_EQ(describe("/dev").substr(0, 6), "040755");
		EXPECT_EQ(describe("/dev/console"), "020600 0:0 n1 5:1");
		EXPECT_EQ(describe("/root").substr(0, 6), "040700");
		EXPECT_EQ(describe("/init"), c.log ? "-" : "100755 0:0 n1 [#!]");
	}
	retain_initrd_flag = 0;

	// Without a RAM disk only the built-in entries are made, silently.
	fresh_root();
	KlogCapture log;
	initramfs_populate_job(nullptr, 0);
	EXPECT_FALSE(log.contains("Unpacking initramfs...")) << log.joined();
	EXPECT_EQ(describe("/dev/console"), "020600 0:0 n1 5:1");
}

TEST(initramfs_switches, retain_initrd_and_initramfs_async)
{
	// The host parses the command line after start-up, when boot memory is
	// no longer the allocator: the unknown words' copy warns.
	ktest_allow_warning("mm/memblock.cpp:");
	struct {
		const char *line;
		int retain;
		bool async;
	} cases[] = {
		{"retain_initrd", 1, true},
		{"retain_initrdx", 0, true}, // not the switch: the whole word must match
		{"initramfs_async=0", 0, false},
		{"initramfs_async=off", 0, false},
		{"initramfs_async=maybe", 0, true},
		{"initramfs_async=1", 0, true},
	};
	for (auto &c : cases) {
		retain_initrd_flag = 0;
		initramfs_async_flag = true;
		// The parser keeps pointers into the line: it outlives the test.
		static std::list<std::string> lines;
		lines.emplace_back(c.line);
		parse_kernel_command_line(lines.back().data());
		EXPECT_EQ(retain_initrd_flag, c.retain) << c.line;
		EXPECT_EQ(initramfs_async_flag, c.async) << c.line;
	}
	retain_initrd_flag = 0;
	initramfs_async_flag = true;
}
