// Sysfs through a mounted instance: text attributes shown into a page and
// stored from one, binary attributes within their size, the show-buffer
// text helpers, duplicate names, links, self-removal, attribute groups and
// the "sysfs" type itself.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include <zelvo/sysfs.h>
#include <zelvo/kernfs.h>
#include <zelvo/kobject.h>
#include "../../fs/kernfs/kernfs-internal.h"
#include "support/kwarn.h"
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/cred.h>
#include <zelvo/stat.h>
#include <zelvo/seq_file.h>
#include <zelvo/pfn.h>
#include <zelvo/workqueue.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>

namespace {

// A test attribute: what show answers and what store saw.
struct test_attr {
	struct attribute attr;
	// Zero makes test_show print the attribute's name and a newline. Any other value makes it
	// write that many bytes of 'x' and return that number, so it must not exceed the page behind
	// buf.
	ssize_t show_len;
	int shows, stores;
	size_t stored;
	// Makes test_store remove the file it is being called for. The answer of that removal is kept
	// in removed_self, so the test can tell whether the call from inside the store was the one
	// that removed it.
	bool remove_self;
	bool removed_self;
};

struct kobject *self_kobj;

// Gets from the attribute back to the test_attr around it with container_of, which checks nothing.
// An attribute on an object of test_ktype must therefore be the attr member of a live test_attr,
// or the counters are written into foreign memory.
ssize_t test_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *ta = container_of(attr, struct test_attr, attr);
	ta->shows++;
	if (ta->show_len) {
		memset(buf, 'x', (size_t)ta->show_len);
		return ta->show_len;
	}
	return sysfs_emit(buf, "%s\n", attr->name);
}
// Records how much arrived and ignores the bytes. Returning count says that all of it was taken,
// so a short result seen by a writer comes from the layers above and not from here.
ssize_t test_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *ta = container_of(attr, struct test_attr, attr);
	ta->stores++;
	ta->stored = count;
	// This runs while the file's own store is active. An ordinary removal waits for running
	// callbacks and would wait for this one, so the self-removal variant is needed.
	if (ta->remove_self)
		ta->removed_self = sysfs_remove_file_self(kobj, attr);
	return (ssize_t)count;
}
const struct sysfs_ops test_ops = {test_show, test_store};
// The fixture deletes its objects itself in TearDown, so release must not free them.
void nop_release(struct kobject *) {}
struct kobj_type test_ktype = {nop_release, &test_ops};
// The operations pointer is left out and is therefore null, which is the case that
// sysfs_create_file has to refuse with -EINVAL.
struct kobj_type no_ops_ktype = {nop_release};

// Binary attributes record the offset and count they get.
loff_t bin_off;
size_t bin_count;
int bin_calls;
// Serves as both the read and the write callback. It leaves the buffer alone and returns the count
// it was given, so the caller's result shows how far the count was cut down before the call.
ssize_t bin_io(struct file *, struct kobject *, struct bin_attribute *, char *, loff_t off, size_t count)
{
	bin_calls++;
	bin_off = off;
	bin_count = count;
	return (ssize_t)count;
}

// Each test gets its own mount of sysfs and builds objects with obj(), then reaches their files by
// path through walk() and open(). What these helpers obtain is noted in the three vectors and
// given back in TearDown, so a test must not release a dentry or file they returned.
struct sysfs_test : ::testing::Test {
	struct super_block *sb = nullptr;
	struct vfsmount *mnt = nullptr;
	std::vector<struct kobject *> objs;
	std::vector<struct dentry *> dentries;
	std::vector<struct file *> files;

	static void SetUpTestSuite()
	{
		// The suite setup can run more than once in a process, for example with repeated tests,
		// while the boot steps are to run once.
		static bool done;
		if (done)
			return;
		done = true;
		ktest_vfs_boot();
		seq_file_init();
	}
	void SetUp() override
	{
		struct file_system_type *type = get_fs_type("sysfs");
		ASSERT_NE(type, nullptr);
		sb = ktest_fs_mount(type, 0);
		// The reference from get_fs_type is dropped before the mount result is checked, so a
		// failing assertion does not leave it behind.
		put_filesystem(type);
		ASSERT_FALSE(IS_ERR(sb));
		mnt = ktest_mount_new(sb, 0);
	}
	// Releases in order of dependence: files, then dentries, then directories, then objects, and
	// the mount last. The final part of fput is deferred, so flush_delayed_fput has to finish it
	// before the dentries under those files are put.
	void TearDown() override
	{
		for (auto *f : files)
			fput(f);
		flush_delayed_fput();
		for (auto *d : dentries)
			dput(d);
		// Walking backwards removes children before their parents, since a parent has to exist
		// before obj() can be given it. Objects made without a directory, or whose directory a
		// test already removed, pass through here too with a null sd.
		for (auto it = objs.rbegin(); it != objs.rend(); ++it)
			sysfs_remove_dir(*it);
		for (auto *o : objs)
			delete o;
		ktest_vfs_settle();
		ktest_mount_free(mnt);
		ktest_fs_umount(sb);
		ktest_vfs_settle();
		rcu_test_end_grace_period();
	}
	// An object with a directory under parent (null: the sysfs root).
	struct kobject *obj(const char *name, struct kobject *parent = nullptr, bool with_dir = true,
			    const struct kobj_type *type = &test_ktype)
	{
		auto *k = new kobject();
		kobject_init(k, type);
		EXPECT_EQ(kobject_set_name(k, "%s", name), 0);
		// The parent is stored without taking a reference, so it has to outlive the child. It must
		// also be set before the directory is created, because sysfs_create_dir_ns takes the place
		// of the new directory from it.
		k->parent = parent;
		if (with_dir) {
			EXPECT_EQ(sysfs_create_dir_ns(k, nullptr), 0);
			// The directory is made directly instead of through kobject_add, which would normally
			// set this flag.
			k->state_in_sysfs = 1;
		}
		objs.push_back(k);
		return k;
	}
	// Keeps every dentry that is neither null nor an error for TearDown to put. That includes
	// negative dentries, which stand for names that do not exist but hold a reference all the
	// same.
	struct dentry *look(struct dentry *parent, const char *name)
	{
		struct dentry *d = ktest_fs_lookup(parent, name);
		if (!IS_ERR_OR_NULL(d))
			dentries.push_back(d);
		return d;
	}
	// Looks up one component at a time from the root. For "k/big" the slash is at 1, so "k" is
	// looked up and at becomes 2; no further slash is found, so "big" is the last part and the
	// loop ends. An error, a null or a negative dentry gives null, and an empty path gives the
	// root. The result is borrowed and stays valid until TearDown.
	struct dentry *walk(const std::string &path)
	{
		struct dentry *d = sb->s_root;
		size_t at = 0;
		while (at < path.size()) {
			size_t slash = path.find('/', at);
			std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
			d = look(d, part.c_str());
			if (IS_ERR_OR_NULL(d) || !d->d_inode)
				return nullptr;
			if (slash == std::string::npos)
				break;
			at = slash + 1;
		}
		return d;
	}
	// A path that does not resolve gives an error pointer and not null, so callers test the result
	// with IS_ERR alone. Opened files are closed in TearDown, and a test can go on using one after
	// its attribute has been removed.
	struct file *open(const std::string &path, int flags)
	{
		struct dentry *d = walk(path);
		if (!d)
			return (struct file *)ERR_PTR(-ENOENT);
		struct path p = {mnt, d};
		struct file *f = dentry_open(&p, flags, current_cred());
		if (!IS_ERR(f))
			files.push_back(f);
		return f;
	}
	// The position is a copy, so the advance made by kernel_read is lost and each call reads at
	// exactly the offset it names. After an error or at the end of the file, out is empty.
	static ssize_t read_at(struct file *f, std::string &out, size_t n, loff_t pos)
	{
		std::vector<char> buf(n);
		ssize_t r = kernel_read(f, buf.data(), n, &pos);
		out.assign(buf.data(), r > 0 ? (size_t)r : 0);
		return r;
	}
	static ssize_t write_at(struct file *f, size_t n, loff_t pos)
	{
		std::string data(n, 'w');
		return kernel_write(f, data.data(), n, &pos);
	}
	bool exists(const std::string &path) { return walk(path) != nullptr; }
	// Reads the mode from the kernfs node and not from the inode. A missing path gives 0, which
	// cannot be mistaken for a file because the expected values carry S_IFREG.
	umode_t mode_of(const std::string &path)
	{
		struct dentry *d = walk(path);
		return d ? kernfs_dentry_kn(d)->mode : 0;
	}
};

/* ---- Text attributes ---- */

TEST_F(sysfs_test, a_show_of_a_whole_page_is_cut_to_4095_bytes)
{
	struct kobject *k = obj("k");
	test_attr big = {{"big", 0444}, 4096};
	ASSERT_EQ(sysfs_create_file(k, &big.attr), 0);
	struct file *f = open("k/big", O_RDONLY);
	ASSERT_FALSE(IS_ERR(f));
	KlogCapture log;
	std::string out;
	// The request is for 8192 bytes, so it cannot be what limits the result. The show claims 4096,
	// a full page that leaves no room for a terminating zero, and the count is cut to 4095 with a
	// complaint in the log.
	EXPECT_EQ(read_at(f, out, 8192, 0), 4095);
	EXPECT_TRUE(log.contains("fill_read_buffer: ")) << log.joined();
	EXPECT_TRUE(log.contains(" returned bad count"));
}

TEST_F(sysfs_test, reads_continue_in_the_shown_text_until_a_seek_to_the_start)
{
	struct kobject *k = obj("k");
	test_attr a = {{"value", 0644}};
	ASSERT_EQ(sysfs_create_file(k, &a.attr), 0);
	struct file *f = open("k/value", O_RDWR);
	ASSERT_FALSE(IS_ERR(f));
	std::string out;
	loff_t pos = 0;
	std::vector<char> buf(3);
	EXPECT_EQ(kernel_read(f, buf.data(), 3, &pos), 3);
	// The text is "value\n", six bytes, so two reads of three use it up. The second is served from
	// the text kept from the first, which is why shows stays at 1.
	EXPECT_EQ(kernel_read(f, buf.data(), 3, &pos), 3);
	EXPECT_EQ(std::string(buf.data(), 3), "ue\n");
	EXPECT_EQ(a.shows, 1);
	EXPECT_EQ(vfs_llseek(f, 0, SEEK_SET), 0);
	// kernel_read takes its position from pos and not from the file, so seeking the file does not
	// move pos and it has to be reset as well.
	pos = 0;
	EXPECT_EQ(kernel_read(f, buf.data(), 3, &pos), 3);
	EXPECT_EQ(a.shows, 2);
}

TEST_F(sysfs_test, stores_get_at_most_a_page_and_empty_writes_skip_them)
{
	struct kobject *k = obj("k");
	test_attr a = {{"value", 0644}};
	ASSERT_EQ(sysfs_create_file(k, &a.attr), 0);
	struct file *f = open("k/value", O_WRONLY);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(write_at(f, 0, 0), 0);
	EXPECT_EQ(a.stores, 0);
	// 5000 bytes are offered and one page is taken in a single store call. The short result of
	// 4096 tells the writer that 904 bytes are still to be written.
	EXPECT_EQ(write_at(f, 5000, 0), 4096);
	EXPECT_EQ(a.stores, 1);
	EXPECT_EQ(a.stored, 4096u);
}

TEST_F(sysfs_test, a_store_may_remove_its_own_file_once)
{
	// The second removal below finds no node of that name and warns about it, so the warning is
	// announced before it can happen.
	ktest_expect_warning("fs/sysfs/file.cpp:");
	struct kobject *k = obj("k");
	test_attr a = {{"remove", 0200}};
	a.remove_self = true;
	ASSERT_EQ(sysfs_create_file(k, &a.attr), 0);
	struct file *f = open("k/remove", O_WRONLY);
	ASSERT_FALSE(IS_ERR(f));
	// The file vanishes during the store, yet the write still reports its byte. The open file
	// outlives the node, and a later write through it gets -ENODEV without reaching the store.
	EXPECT_EQ(write_at(f, 1, 0), 1);
	EXPECT_TRUE(a.removed_self);
	EXPECT_EQ(kernfs_find_and_get_ns(k->sd, "remove", nullptr), nullptr);
	// Whoever comes second finds nothing left to remove.
	EXPECT_FALSE(sysfs_remove_file_self(k, &a.attr));
	EXPECT_EQ(write_at(f, 1, 0), -ENODEV);
}

TEST_F(sysfs_test, text_files_follow_the_type_operations_and_prealloc)
{
	// Both refusals at the end of this test, for a type without operations and for an object
	// without a directory, also raise a warning.
	ktest_expect_warning("fs/sysfs/file.cpp:");
	struct kobject *k = obj("k");
	test_attr pre = {{"pre", 0644 | SYSFS_MODE_PREALLOC}};
	ASSERT_EQ(sysfs_create_file(k, &pre.attr), 0);
	struct file *f = open("k/pre", O_RDWR);
	ASSERT_FALSE(IS_ERR(f));
	std::string out;
	// Shown anew on every read, also past the start.
	EXPECT_EQ(read_at(f, out, 100, 1), 3);
	EXPECT_EQ(out, "re\n");
	// "pre\n" has four bytes, so offset 4 is its end and the read gives 0. The show was still
	// called to find that out, which makes two calls for two reads.
	EXPECT_EQ(read_at(f, out, 100, 4), 0);
	EXPECT_EQ(pre.shows, 2);
	// The prealloc bit steers how the file is set up and must not show in its mode.
	EXPECT_EQ(mode_of("k/pre"), S_IFREG | 0644);
	// Objects whose type has no operations get no files.
	struct kobject *bare = obj("bare", nullptr, true, &no_ops_ktype);
	KlogCapture log;
	EXPECT_EQ(sysfs_create_file(bare, &pre.attr), -EINVAL);
	EXPECT_TRUE(log.contains("missing sysfs attribute operations for kobject: bare"));
	// Nor objects without a directory.
	struct kobject *gone = obj("gone", nullptr, false);
	EXPECT_EQ(sysfs_create_file(gone, &pre.attr), -EINVAL);
}

TEST_F(sysfs_test, a_duplicate_name_warns_with_the_full_path_and_keeps_the_first)
{
	struct kobject *a = obj("a");
	struct kobject *b = obj("b", a);
	test_attr one = {{"x", 0444}}, two = {{"x", 0444}, 0};
	ASSERT_EQ(sysfs_create_file(b, &one.attr), 0);
	KlogCapture log;
	EXPECT_EQ(sysfs_create_file(b, &two.attr), -EEXIST);
	EXPECT_TRUE(log.contains("sysfs: cannot create duplicate filename '/a/b/x'")) << log.joined();
	struct kernfs_node *kn = kernfs_find_and_get_ns(b->sd, "x", nullptr);
	// The two attributes have the same name and mode, so the pointer kept in priv is what tells
	// which of them the surviving node belongs to.
	EXPECT_EQ(kn->priv, &one.attr);
	kernfs_put(kn);
}

TEST_F(sysfs_test, a_notification_reaches_pollers_of_the_named_file)
{
	struct kobject *k = obj("k");
	test_attr a = {{"a", 0444}};
	ASSERT_EQ(sysfs_create_file(k, &a.attr), 0);
	struct file *f = open("k/a", O_RDONLY);
	ASSERT_FALSE(IS_ERR(f));
	std::string out;
	// The read makes this open file note the current event count, and poll compares against that.
	// Without it there would be no settled state from which the notification below could be told
	// apart.
	ASSERT_EQ(read_at(f, out, 10, 0), 2);
	EXPECT_EQ(f->f_op->poll(f, nullptr), 0x145u);
	sysfs_notify(k, nullptr, "missing");
	EXPECT_EQ(f->f_op->poll(f, nullptr), 0x145u);
	sysfs_notify(k, nullptr, "a");
	// The notification adds the bits 0x00a to the mask, and does so at once, before any queued
	// work has run.
	EXPECT_EQ(f->f_op->poll(f, nullptr), 0x14fu);
	// A notification also queues work that refers to the node, so it is run to its end before
	// TearDown takes the object away.
	flush_scheduled_work();
}

/* ---- Binary attributes ---- */

TEST_F(sysfs_test, binary_files_stay_within_their_size)
{
	struct kobject *k = obj("k");
	struct bin_attribute sized = {{"sized", 0644}, 100, nullptr, nullptr, bin_io, bin_io};
	// A size of 0 means no limit: offset and count reach the callback unchanged.
	struct bin_attribute open_ended = {{"open", 0644}, 0, nullptr, nullptr, bin_io, bin_io};
	ASSERT_EQ(sysfs_create_bin_file(k, &sized), 0);
	ASSERT_EQ(sysfs_create_bin_file(k, &open_ended), 0);
	const struct {
		const char *name;
		bool write;
		loff_t off;
		size_t count;
		ssize_t result;
		// The count the callback should get; 0 means that it must not be called. With a size of
		// 100, 50 bytes at offset 80 become 20. At offset 100 nothing is left, so a read ends with
		// 0 and a write fails with -EFBIG.
		size_t passed;
	} cases[] = {
		{"sized", false, 100, 10, 0, 0},  {"sized", false, 80, 50, 20, 20}, {"sized", true, 100, 10, -EFBIG, 0},
		{"sized", true, 80, 50, 20, 20},  {"open", false, 5000, 50, 50, 50}, {"open", true, 1 << 20, 50, 50, 50},
	};
	for (auto c : cases) {
		struct file *f = open(std::string("k/") + c.name, O_RDWR);
		ASSERT_FALSE(IS_ERR(f));
		bin_calls = 0;
		bin_count = 0;
		std::string out;
		ssize_t r = c.write ? write_at(f, c.count, c.off) : read_at(f, out, c.count, c.off);
		EXPECT_EQ(r, c.result) << c.name << " at " << c.off;
		EXPECT_EQ(bin_count, c.passed) << c.name << " at " << c.off;
		// bin_off is not reset between cases, so after a case without a call it still holds an
		// older offset.
		if (c.passed)
			EXPECT_EQ(bin_off, c.off);
	}
}

/* ---- Show-buffer text ---- */

TEST(sysfs_emit, writes_only_into_a_show_page)
{
	// sysfs_emit demands a buffer that starts on a page boundary, hence the alignment. The second
	// page keeps the rejected addresses, page + 1 and offset 4096, inside the array.
	static char page[2 * 4096] __attribute__((aligned(4096)));
	KlogCapture log;
	EXPECT_EQ(sysfs_emit(page + 1, "x"), 0);
	EXPECT_TRUE(log.contains("invalid sysfs_emit: buf:"));
	EXPECT_EQ(sysfs_emit(page, "%d\n", 42), 3);
	const struct {
		int at;
		int result;
	} cases[] = {{4096, 0}, {-1, 0}, {4093, 2}, {3, 3}};
	// Offsets outside the page, 4096 and -1, write nothing and are logged. At 4093 three bytes
	// remain and one goes to the terminating zero, so "ab" is stored and 2 returned. At 3 the text
	// is appended to the "42\n" from above.
	for (auto c : cases) {
		log.clear();
		EXPECT_EQ(sysfs_emit_at(page, c.at, "abc"), c.result) << c.at;
		EXPECT_EQ(log.contains("invalid sysfs_emit_at: buf:"), c.result == 0) << c.at;
	}
	EXPECT_STREQ(page, "42\nabc");
}

/* ---- Links and directories ---- */

TEST_F(sysfs_test, links_need_a_target_directory_and_renames_their_own_target)
{
	struct kobject *a = obj("a"), *b = obj("b"), *c = obj("c");
	struct kobject *nodir = obj("nodir", nullptr, false);
	EXPECT_EQ(sysfs_create_link(a, nodir, "l"), -ENOENT);
	ASSERT_EQ(sysfs_create_link(a, b, "to_b"), 0);
	struct dentry *l = walk("a/to_b");
	ASSERT_NE(l, nullptr);
	EXPECT_TRUE(S_ISLNK(l->d_inode->i_mode));
	// Renaming names the link's target: another object's link stays as it is.
	EXPECT_EQ(sysfs_rename_link_ns(a, c, "to_b", "renamed", nullptr), -EINVAL);
	EXPECT_TRUE(exists("a/to_b"));
	EXPECT_EQ(sysfs_rename_link_ns(a, b, "missing", "renamed", nullptr), -ENOENT);
	EXPECT_EQ(sysfs_rename_link_ns(a, b, "to_b", "renamed", nullptr), 0);
	EXPECT_NE(kernfs_find_and_get_ns(a->sd, "renamed", nullptr), nullptr);
	kernfs_put(kernfs_find_and_get_ns(a->sd, "renamed", nullptr));
	kernfs_put(kernfs_find_and_get_ns(a->sd, "renamed", nullptr));
	KlogCapture log;
	EXPECT_EQ(sysfs_create_link(a, b, "renamed"), -EEXIST);
	EXPECT_TRUE(log.contains("sysfs: cannot create duplicate filename '/a/renamed'"));
	log.clear();
	// The error is the same as from sysfs_create_link; the difference is that nothing is logged.
	EXPECT_EQ(sysfs_create_link_nowarn(a, b, "renamed"), -EEXIST);
	EXPECT_FALSE(log.contains("duplicate"));
	sysfs_remove_link(a, "renamed");
	EXPECT_EQ(kernfs_find_and_get_ns(a->sd, "renamed", nullptr), nullptr);
}

TEST_F(sysfs_test, directories_rename_move_and_go_with_their_contents)
{
	struct kobject *a = obj("a"), *b = obj("b");
	struct kobject *child = obj("child", a);
	test_attr x = {{"x", 0444}};
	ASSERT_EQ(sysfs_create_file(child, &x.attr), 0);
	EXPECT_EQ(sysfs_rename_dir_ns(child, "kid", nullptr), 0);
	// The move takes just the new parent and keeps the name from the rename before it, so the file
	// is now found at b/kid/x.
	EXPECT_EQ(sysfs_move_dir_ns(child, b, nullptr), 0);
	struct file *f = open("b/kid/x", O_RDONLY);
	ASSERT_FALSE(IS_ERR(f));
	std::string out;
	EXPECT_EQ(read_at(f, out, 10, 0), 2);
	EXPECT_EQ(out, "x\n");
	EXPECT_EQ(sysfs_create_mount_point(a, "mnt"), 0);
	EXPECT_TRUE(kernfs_find_and_get_ns(a->sd, "mnt", nullptr)->flags & KERNFS_NODE_EMPTY_DIR);
	kernfs_put(kernfs_find_and_get_ns(a->sd, "mnt", nullptr));
	kernfs_put(kernfs_find_and_get_ns(a->sd, "mnt", nullptr));
	sysfs_remove_mount_point(a, "mnt");
	EXPECT_EQ(kernfs_find_and_get_ns(a->sd, "mnt", nullptr), nullptr);
	// Removal returns with the file's callbacks done; reads fail after it.
	sysfs_remove_dir(child);
	EXPECT_EQ(child->sd, nullptr);
	// The file was opened before the removal and is still open. Its node is no longer active, so
	// the read fails instead of calling a show whose object may be gone.
	EXPECT_EQ(read_at(f, out, 10, 0), -ENODEV);
}

TEST_F(sysfs_test, owners_change_on_directories_files_and_links)
{
	struct kobject *a = obj("a"), *b = obj("b");
	test_attr x = {{"x", 0444}};
	ASSERT_EQ(sysfs_create_file(a, &x.attr), 0);
	ASSERT_EQ(sysfs_create_link(a, b, "to_b"), 0);
	EXPECT_EQ(sysfs_file_change_owner(a, "x", 7, 8), 0);
	EXPECT_EQ(sysfs_file_change_owner(a, "missing", 7, 8), -ENOENT);
	EXPECT_EQ(sysfs_change_link_owner(a, b, "to_b", 9, 9), 0);
	// The link points to b, so naming a as its target is refused, just as when renaming a link.
	EXPECT_EQ(sysfs_change_link_owner(a, a, "to_b", 9, 9), -EINVAL);
	EXPECT_EQ(sysfs_change_owner(a, 5, 6), 0);
	struct vfs_kstat st = {};
	struct path p = {mnt, walk("a/x")};
	ASSERT_EQ(vfs_getattr(&p, &st, STATX_BASIC_STATS, 0), 0);
	// The change of the whole object to 5 and 6 came later but covers its directory, not files
	// added to it one by one, so x keeps the owner it was given by name.
	EXPECT_EQ(st.uid, 7u);
	p.dentry = walk("a");
	ASSERT_EQ(vfs_getattr(&p, &st, STATX_BASIC_STATS, 0), 0);
	EXPECT_EQ(st.uid, 5u);
	EXPECT_EQ(st.gid, 6u);
	EXPECT_EQ(sysfs_chmod_file(a, &x.attr, 0400), 0);
	EXPECT_EQ(mode_of("a/x"), S_IFREG | 0400);
}

/* ---- Groups ---- */

umode_t hide_all(struct kobject *, struct attribute *, int) { return 0; }
// Shared by all calls of second_visible. A test that uses it has to set it first, since an earlier
// one may have left it false.
bool show_second = true;
// Returning 0 hides an attribute, and any other value becomes its mode. The index counts from 0 in
// the group's list, so 1 is the second attribute.
umode_t second_visible(struct kobject *, struct attribute *attr, int i) { return i == 1 && !show_second ? 0 : attr->mode; }

TEST_F(sysfs_test, groups_apply_visibility_and_mask_modes)
{
	struct kobject *k = obj("k");
	test_attr a = {{"a", 0444}}, b = {{"b", 0777}}, c = {{"c", 0444 | SYSFS_MODE_PREALLOC}};
	struct attribute *attrs[] = {&a.attr, &b.attr, &c.attr, nullptr};
	struct attribute_group hidden = {"hidden", hide_all, nullptr, attrs};
	// The group has a name, so its directory is made even though the callback hides each file that
	// would go into it.
	ASSERT_EQ(sysfs_create_group(k, &hidden), 0);
	EXPECT_TRUE(exists("k/hidden"));
	EXPECT_FALSE(exists("k/hidden/a"));
	KlogCapture log;
	struct attribute_group plain = {nullptr, nullptr, nullptr, attrs};
	ASSERT_EQ(sysfs_create_group(k, &plain), 0);
	EXPECT_TRUE(log.contains("Attribute b: Invalid permissions 0777"));
	// The unnamed group puts its files straight into k. Mode 0777 has bits that sysfs does not
	// allow, so it is logged and masked: 0777 & 0664 is 0664.
	EXPECT_EQ(mode_of("k/b"), S_IFREG | 0664);
	EXPECT_EQ(mode_of("k/c"), S_IFREG | 0444);
	EXPECT_EQ(mode_of("k/a"), S_IFREG | 0444);
	sysfs_remove_group(k, &plain);
	EXPECT_FALSE(exists("k/a"));
}

TEST_F(sysfs_test, an_update_recreates_changed_files_and_drops_hidden_ones)
{
	struct kobject *k = obj("k");
	test_attr a = {{"a", 0444}}, b = {{"b", 0444}};
	struct attribute *attrs[] = {&a.attr, &b.attr, nullptr};
	struct attribute_group g = {"g", second_visible, nullptr, attrs};
	show_second = true;
	ASSERT_EQ(sysfs_create_group(k, &g), 0);
	EXPECT_TRUE(exists("k/g/b"));
	show_second = false;
	// Changing the attribute does not touch the existing file. The update below removes and
	// creates it again, and that is when the new mode takes effect.
	a.attr.mode = 0644;
	ASSERT_EQ(sysfs_update_group(k, &g), 0);
	EXPECT_FALSE(kernfs_find_and_get_ns(kernfs_find_and_get_ns(k->sd, "g", nullptr), "b", nullptr));
	EXPECT_EQ(mode_of("k/g/a"), S_IFREG | 0644);
	struct attribute_group unknown = {"nope", nullptr, nullptr, attrs};
	KlogCapture log;
	EXPECT_EQ(sysfs_update_group(k, &unknown), -EINVAL);
	EXPECT_TRUE(log.contains("Can't update unknown attr grp name: k/nope"));
	kernfs_put(k->sd); // the lookup above
}

TEST_F(sysfs_test, a_failing_group_list_leaves_none_of_its_groups)
{
	struct kobject *k = obj("k");
	test_attr a = {{"a", 0444}}, b = {{"b", 0444}}, c = {{"c", 0444}};
	struct attribute *first[] = {&a.attr, nullptr};
	struct attribute *second[] = {&b.attr, nullptr};
	struct attribute *third[] = {&c.attr, nullptr};
	// The third group's directory name is taken by the first.
	struct attribute_group g1 = {"g1", nullptr, nullptr, first}, g2 = {nullptr, nullptr, nullptr, second},
			       g3 = {"g1", nullptr, nullptr, third};
	const struct attribute_group *groups[] = {&g1, &g2, &g3, nullptr};
	KlogCapture log;
	// By the time the third group fails, g1 and the file b exist already. Both have to be undone,
	// b on its own because its group has no directory that could be removed with it.
	EXPECT_EQ(sysfs_create_groups(k, groups), -EEXIST);
	EXPECT_TRUE(log.contains("sysfs: cannot create duplicate filename '/k/g1'"));
	EXPECT_FALSE(exists("k/g1"));
	EXPECT_FALSE(exists("k/b"));
	EXPECT_EQ(sysfs_create_groups(k, nullptr), 0);

	// An unnamed group whose second file's name is taken leaves its first one neither.
	test_attr x = {{"x", 0444}}, taken = {{"taken", 0444}};
	ASSERT_EQ(sysfs_create_file(k, &taken.attr), 0);
	struct attribute *clash[] = {&x.attr, &taken.attr, nullptr};
	struct attribute_group unnamed = {nullptr, nullptr, nullptr, clash};
	EXPECT_EQ(sysfs_create_group(k, &unnamed), -EEXIST);
	EXPECT_FALSE(exists("k/x"));
}

TEST_F(sysfs_test, group_links_go_with_the_group_and_empty_groups_make_nothing)
{
	struct kobject *k = obj("k"), *t = obj("t");
	test_attr a = {{"a", 0444}};
	struct attribute *attrs[] = {&a.attr, nullptr};
	struct attribute_group g = {"g", nullptr, nullptr, attrs};
	ASSERT_EQ(sysfs_create_group(k, &g), 0);
	EXPECT_EQ(sysfs_add_link_to_group(k, "g", t, "to_t"), 0);
	EXPECT_EQ(sysfs_add_link_to_group(k, "none", t, "to_t"), -ENOENT);
	EXPECT_TRUE(exists("k/g/to_t"));
	// This reference keeps the node's memory valid after the group is removed, so that
	// kernfs_active can still be asked about it.
	struct kernfs_node *gdir = kernfs_find_and_get_ns(k->sd, "g", nullptr);
	sysfs_remove_group(k, &g);
	EXPECT_FALSE(kernfs_active(gdir));
	kernfs_put(gdir);
	EXPECT_EQ(kernfs_find_and_get_ns(k->sd, "g", nullptr), nullptr);

	struct attribute_group empty = {"empty"};
	// With neither text nor binary attributes the call succeeds without making the directory.
	// Removing such a group afterwards therefore finds nothing and says so in the log.
	EXPECT_EQ(sysfs_create_group(k, &empty), 0);
	EXPECT_EQ(kernfs_find_and_get_ns(k->sd, "empty", nullptr), nullptr);
	KlogCapture log;
	sysfs_remove_group(k, &empty);
	EXPECT_TRUE(log.contains("sysfs group 'empty' not found for kobject 'k'"));
}

TEST_F(sysfs_test, merged_attributes_join_an_existing_group)
{
	struct kobject *k = obj("k");
	test_attr a = {{"a", 0444}}, b = {{"b", 0444}};
	struct attribute *base[] = {&a.attr, nullptr};
	// The order matters: b is new and gets created before a collides, so the failing merge has
	// something to take back.
	struct attribute *extra[] = {&b.attr, &a.attr, nullptr};
	struct attribute_group g = {"g", nullptr, nullptr, base};
	struct attribute_group more = {"g", nullptr, nullptr, extra};
	struct attribute_group elsewhere = {"h", nullptr, nullptr, extra};
	ASSERT_EQ(sysfs_create_group(k, &g), 0);
	EXPECT_EQ(sysfs_merge_group(k, &elsewhere), -ENOENT);
	// The second name exists: what the merge made goes again, the old file stays.
	EXPECT_EQ(sysfs_merge_group(k, &more), -EEXIST);
	EXPECT_FALSE(exists("k/g/b"));
	EXPECT_TRUE(exists("k/g/a"));
	struct attribute *only_b[] = {&b.attr, nullptr};
	struct attribute_group just_b = {"g", nullptr, nullptr, only_b};
	EXPECT_EQ(sysfs_merge_group(k, &just_b), 0);
	EXPECT_TRUE(exists("k/g/b"));
	sysfs_unmerge_group(k, &just_b);
	EXPECT_EQ(kernfs_find_and_get_ns(kernfs_find_and_get_ns(k->sd, "g", nullptr), "b", nullptr), nullptr);
	kernfs_put(kernfs_find_and_get_ns(k->sd, "g", nullptr));
	kernfs_put(kernfs_find_and_get_ns(k->sd, "g", nullptr));
}

/* ---- The file-system type ---- */

TEST_F(sysfs_test, the_type_mounts_one_instance_with_its_magic)
{
	EXPECT_EQ(sb->s_magic, 0x62656572ul);
	EXPECT_EQ(sb->s_type->fs_flags, 8);
	EXPECT_TRUE(sb->s_iflags & SB_I_USERNS_VISIBLE);
	// All mounts show the one tree below sysfs_root_node, which is why directories that obj()
	// makes without a parent can be found through this mount.
	EXPECT_EQ(kernfs_dentry_kn(sb->s_root), sysfs_root_node);
	struct super_block *again = ktest_fs_mount(sb->s_type, 0);
	EXPECT_EQ(again, sb);
	// The second mount returned the same super block with one more reference, which is given back
	// here; TearDown still needs the first.
	ktest_fs_umount(again);
	// User space cannot make directories in sysfs.
	struct dentry *neg = ktest_fs_lookup(sb->s_root, "new");
	ASSERT_FALSE(IS_ERR(neg));
	// The inode operation is called directly, so the refusal comes from the file system itself and
	// not from a permission check before it.
	EXPECT_EQ(sb->s_root->d_inode->i_op->mkdir(&nop_mnt_idmap, sb->s_root->d_inode, neg, 0755), -EPERM);
	// This dentry was looked up without look(), so TearDown does not know of it.
	dput(neg);
}

} // namespace
