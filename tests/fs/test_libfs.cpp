// The simple file-system helpers on kmemfs: lookups, cursor and offset
// directory reading under changes, buffer helpers, transaction and
// attribute files, super blocks from a table, pinned internal mounts,
// recursive removal, empty directories and the change counter.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include "support/kmemfs.h"
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/statfs.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fs.h>
#include <arch/uaccess.h>

namespace {

// A kernel reader: takes at most room entries per call and records them.
struct name_reader {
	// Embedded by value so that actor, which gets just the dir_context pointer, can find its
	// reader again with container_of.
	struct dir_context ctx;
	// Entries the current call may still take; actor counts it down and refuses at zero.
	int room;
	std::vector<std::string> names;
	// Runs parallel to names: positions[i] is the position passed along with names[i].
	std::vector<loff_t> positions;

	// Returning false stops the walk. The refused entry is not recorded, so a later read has to
	// deliver it again; the tests that read in pieces depend on this.
	static bool actor(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned int type)
	{
		auto *r = container_of(ctx, name_reader, ctx);
		if (r->room == 0)
			return false;
		r->room--;
		// The name is copied by its given length, not up to a terminator.
		r->names.emplace_back(name, (size_t)len);
		r->positions.push_back(pos);
		return true;
	}
	name_reader() : ctx{actor, 0}, room(0) {}
	// One read of at most room entries: the names it returned.
	std::vector<std::string> read(struct file *f, int n)
	{
		// Budget left over from an earlier call is overwritten, not added to.
		room = n;
		// names keeps growing over all reads of this reader, so the old size marks where the
		// result of this call begins.
		size_t before = names.size();
		EXPECT_EQ(iterate_dir(f, &ctx), 0);
		return std::vector<std::string>(names.begin() + (long)before, names.end());
	}
};

// Shared fixture. Tests that need a directory call mount() themselves; the others work on bare
// structures or do their own mounting and leave mnt null.
struct libfs : ::testing::Test {
	struct vfsmount *mnt = nullptr;
	struct dentry *root = nullptr;

	static void SetUpTestSuite() { ktest_vfs_boot(); }
	void SetUp() override
	{
		host_user_reset();
		ktest_fs_reset();
	}
	void mount(bool offsets)
	{
		// The flag is a global, so it is written before each mount, and a test cannot inherit the
		// choice of the one before it.
		kmemfs_offset_dirs = offsets;
		mnt = kmemfs_mount();
		ASSERT_FALSE(IS_ERR(mnt));
		// Borrowed from the mount: root is valid as long as mnt is held, and TearDown drops only
		// the mount.
		root = mnt->mnt_root;
	}
	void TearDown() override
	{
		// Tests that did not call mount() have nothing to put here, but still settle below.
		if (mnt)
			mntput(mnt);
		ktest_vfs_settle();
	}
	// Copies s to a user address inside an open access window. No terminator is written, so
	// callers pass the length themselves. The address comes back to allow use in an initializer.
	static unsigned long user_put(unsigned long addr, const std::string &s)
	{
		allow_user_access();
		memcpy((void *)addr, s.data(), s.size());
		prevent_user_access();
		return addr;
	}
	// Counterpart of user_put: fetches exactly n bytes, so embedded newlines and NULs can be
	// compared too.
	static std::string user_get(unsigned long addr, size_t n)
	{
		std::string s(n, '\0');
		allow_user_access();
		memcpy(s.data(), (const void *)addr, n);
		prevent_user_access();
		return s;
	}
};

} // namespace

// Checks both sides of the limit: 255 characters pass and 256 fail. A successful lookup returns
// null because the dentry passed in is itself the result, now hashed without an inode.
TEST_F(libfs, lookup_refuses_names_over_255_bytes)
{
	mount(false);
	for (size_t len : {255u, 256u}) {
		std::string name(len, 'n');
		struct dentry *d = d_alloc_name(root, name.c_str());
		struct dentry *res = simple_lookup(root->d_inode, d, 0);
		if (len == 255) {
			EXPECT_EQ(res, nullptr);
			EXPECT_FALSE(d_unhashed(d)) << "added as a negative entry";
			EXPECT_EQ(d->d_op, &simple_dentry_operations);
		} else {
			EXPECT_EQ(PTR_ERR(res), -ENAMETOOLONG);
			// The refusal must leave the dentry out of the hash, so that no negative entry stays
			// behind for the name.
			EXPECT_TRUE(d_unhashed(d));
		}
		// Drops the reference from d_alloc_name, which the test holds in both cases.
		dput(d);
	}
}

TEST_F(libfs, read_from_buffer_bounds)
{
	static const char text[] = "0123456789";
	unsigned long buf = HOST_USER_START;
	// pos and count go in, ret and end are the expected result and final position. With 10 bytes
	// of text, {8, 10, 2, 10} asks for 10 at 8, gets the 2 that remain and ends at 10. Starting at
	// or beyond the end reads nothing, and a negative position is an error; in both cases the
	// position stays put.
	struct {
		loff_t pos;
		size_t count;
		ssize_t ret;
		loff_t end;
	} cases[] = {
		{0, 4, 4, 4}, {8, 10, 2, 10}, {10, 5, 0, 10}, {11, 5, 0, 11}, {3, 0, 0, 3}, {-1, 5, -EINVAL, -1},
	};
	for (auto &c : cases) {
		loff_t pos = c.pos;
		EXPECT_EQ(simple_read_from_buffer((void __user *)buf, c.count, &pos, text, 10), c.ret) << c.pos;
		EXPECT_EQ(pos, c.end);
		if (c.ret > 0)
			EXPECT_EQ(user_get(buf, (size_t)c.ret), std::string(text + c.pos, (size_t)c.ret));
	}
	// A copy that moves nothing is a fault; one cut short returns what it moved.
	loff_t pos = 0;
	// Three bytes below the third user page. With that page absent, a copy of 8 bytes from here
	// can move 3.
	unsigned long edge = HOST_USER_START + 2 * 4096 - 3;
	host_user_set_pages(HOST_USER_START + 2 * 4096, 4096, HOST_USER_ABSENT);
	EXPECT_EQ(simple_read_from_buffer((void __user *)(HOST_USER_START + 2 * 4096), 4, &pos, text, 10), -EFAULT);
	// A fault must not advance the position, which also lets the next call start from 0.
	EXPECT_EQ(pos, 0);
	EXPECT_EQ(simple_read_from_buffer((void __user *)edge, 8, &pos, text, 10), 3);
	EXPECT_EQ(pos, 3);

	char kbuf[4] = {};
	pos = 0;
	user_put(buf, "abcd");
	// Ten bytes are offered but kbuf has room for four. That moves pos to 4, the end of the
	// buffer, so the same call repeated below takes nothing.
	EXPECT_EQ(simple_write_to_buffer(kbuf, sizeof(kbuf), &pos, (const void __user *)buf, 10), 4);
	EXPECT_EQ(std::string(kbuf, 4), "abcd");
	EXPECT_EQ(simple_write_to_buffer(kbuf, sizeof(kbuf), &pos, (const void __user *)buf, 10), 0);
}

// Entries created and removed between the calls of a read with a small
// buffer: every entry there from start to end comes exactly once, and
// nothing comes twice.
TEST_F(libfs, cursor_read_in_pieces_survives_changes)
{
	// Uses the cursor variant, where the open file keeps its place in the list of children instead
	// of in stored offsets.
	mount(false);
	// Holds every entry ever created, including those removed later; the removed and added sets
	// tell them apart in the final check.
	std::map<std::string, struct dentry *> entries;
	for (int i = 0; i < 12; i++) {
		std::string n = "e" + std::to_string(i);
		entries[n] = kmemfs_create(root, n.c_str(), S_IFREG | 0644);
	}
	struct file *f = kmemfs_open(mnt, root);
	name_reader r;
	std::set<std::string> removed, added;
	int step = 0;
	// An empty read is the exit. Two entries are created per round, so the loop would not end if
	// these kept turning up ahead of the reader.
	while (!r.read(f, 3).empty()) {
		// Remove one entry already read and one not yet read, add two.
		for (auto it = entries.begin(); it != entries.end(); ++it) {
			bool seen = std::find(r.names.begin(), r.names.end(), it->first) != r.names.end();
			// Even steps pick an entry already read, odd steps one not yet read. The removed set
			// is needed because removed entries stay in the map and must not be removed a second
			// time.
			if (seen == (step % 2 == 0) && !removed.count(it->first)) {
				kmemfs_remove(it->second);
				removed.insert(it->first);
				break;
			}
		}
		for (int k = 0; k < 2; k++) {
			std::string n = "new" + std::to_string(step) + "_" + std::to_string(k);
			entries[n] = kmemfs_create(root, n.c_str(), S_IFREG | 0644);
			added.insert(n);
		}
		step++;
	}
	// A multiset keeps duplicates, which a plain set would hide.
	std::multiset<std::string> got(r.names.begin(), r.names.end());
	EXPECT_EQ(got.count("."), 1u);
	EXPECT_EQ(got.count(".."), 1u);
	for (auto &e : entries) {
		// At most once holds for all entries. Exactly once is asked below just of those that
		// existed from start to end, since an entry added or removed midway may rightly be missed.
		EXPECT_LE(got.count(e.first), 1u) << e.first << " came twice";
		if (!removed.count(e.first) && !added.count(e.first))
			EXPECT_EQ(got.count(e.first), 1u) << e.first << " was skipped";
	}
	// Makes sure the changes really fell between reads. Twelve entries and two dots, less the two
	// unread ones removed in steps 1 and 3, make four reads of three names when no new entry is
	// listed.
	EXPECT_GT(step, 3);
	kmemfs_close(f);
}

// Positions 0 and 1 are the dots and the children follow from 2, so a seek to 3 leaves one child
// behind.
TEST_F(libfs, cursor_seek_counts_positive_children)
{
	mount(false);
	struct dentry *a = kmemfs_create(root, "a", S_IFREG | 0644);
	kmemfs_create(root, "b", S_IFREG | 0644);
	kmemfs_create(root, "c", S_IFREG | 0644);
	struct file *f = kmemfs_open(mnt, root);
	name_reader all;
	// Records the full order as the reference for the later reads and leaves the file at position
	// 5.
	all.read(f, 10);
	ASSERT_EQ(all.names.size(), 5u);
	// Position 3 is after the first entry (in list order), whatever was removed before it.
	EXPECT_EQ(f->f_op->llseek(f, 3, SEEK_SET), 3);
	// A fresh reader still starts at 3, because the place is kept in the file and not in the
	// reader.
	name_reader r;
	EXPECT_EQ(r.read(f, 10), std::vector<std::string>(all.names.begin() + 3, all.names.end()));
	// The read above ended at 5, so one step back gives 4. Going back 5 from there would give -1,
	// which is refused, as is seeking from the end.
	EXPECT_EQ(f->f_op->llseek(f, -1, SEEK_CUR), 4);
	EXPECT_EQ(f->f_op->llseek(f, -5, SEEK_CUR), -EINVAL);
	EXPECT_EQ(f->f_op->llseek(f, 0, SEEK_END), -EINVAL);
	EXPECT_EQ(f->f_op->llseek(f, 0, SEEK_SET), 0);
	name_reader again;
	EXPECT_EQ(again.read(f, 10), all.names);
	// Removed entries are no longer counted or listed.
	kmemfs_remove(a);
	// With a gone, position 2 is the first of the two children left, so b and c are what the read
	// returns.
	EXPECT_EQ(f->f_op->llseek(f, 2, SEEK_SET), 2);
	name_reader after;
	EXPECT_EQ(after.read(f, 10).size(), 2u);
	kmemfs_close(f);
}

// Entry offsets start at 3, above the two dots, and grow with each creation. Reading goes from the
// highest offset down, which is why the newest name comes first.
TEST_F(libfs, offset_directory_lists_newest_first_and_resumes)
{
	mount(true);
	struct dentry *d3 = kmemfs_create(root, "three", S_IFREG | 0644);
	struct dentry *d4 = kmemfs_create(root, "four", S_IFREG | 0644);
	struct dentry *d5 = kmemfs_create(root, "five", S_IFREG | 0644);
	EXPECT_EQ((unsigned long)d3->d_fsdata, 3u);
	EXPECT_EQ((unsigned long)d4->d_fsdata, 4u);
	EXPECT_EQ((unsigned long)d5->d_fsdata, 5u);

	struct file *f = kmemfs_open(mnt, root);
	name_reader r;
	EXPECT_EQ(r.read(f, 3), (std::vector<std::string>{".", "..", "five"}));
	// The position handed to the actor is the entry's own offset, the same number that sits in its
	// d_fsdata.
	EXPECT_EQ(r.positions.back(), 5);
	EXPECT_EQ(f->f_pos, 4) << "the position waits at the entry not taken";
	EXPECT_EQ(r.read(f, 1), std::vector<std::string>{"four"});
	EXPECT_EQ(r.read(f, 5), std::vector<std::string>{"three"});
	// 0x7fffffff marks the end of the listing. It lies above the offsets given to entries, and a
	// further read stays there instead of starting over.
	EXPECT_EQ(f->f_pos, 0x7fffffff);
	EXPECT_TRUE(r.read(f, 5).empty());
	EXPECT_EQ(f->f_pos, 0x7fffffff);

	// Seeks: SEEK_SET and SEEK_CUR up to 0xffffffff, nothing else.
	EXPECT_EQ(f->f_op->llseek(f, 0x100000000LL, SEEK_SET), -EINVAL);
	EXPECT_EQ(f->f_op->llseek(f, 0, SEEK_END), -EINVAL);
	// Position 2 is just past the dots, so the listing restarts at the newest entry and the end
	// mark is left behind.
	EXPECT_EQ(f->f_op->llseek(f, 2, SEEK_SET), 2);
	EXPECT_EQ(r.read(f, 1), std::vector<std::string>{"five"});
	kmemfs_close(f);
}

// The entry a read stopped at goes before the next call: the read goes on
// with the entry that followed it, repeating nothing.
TEST_F(libfs, offset_read_resumes_after_a_removed_entry)
{
	// The entries e0 to e4 get offsets 3 to 7, and the first read takes the dots and e4.
	mount(true);
	struct dentry *d[5];
	for (int i = 0; i < 5; i++)
		d[i] = kmemfs_create(root, ("e" + std::to_string(i)).c_str(), S_IFREG | 0644);
	struct file *f = kmemfs_open(mnt, root);
	name_reader r;
	EXPECT_EQ(r.read(f, 3), (std::vector<std::string>{".", "..", "e4"}));
	// The read waits at e3 (offset 6): remove it, and add a newer entry.
	kmemfs_remove(d[3]);
	// The new entry gets an offset above those already passed. As the read moves downwards, it
	// must not show up here.
	kmemfs_create(root, "late", S_IFREG | 0644);
	// Offset 6 is empty now, so the read goes on with the next lower one, e2 at 5, and then waits
	// at e1.
	EXPECT_EQ(r.read(f, 1), std::vector<std::string>{"e2"});
	// Removing the last entry left to read ends the read.
	kmemfs_remove(d[1]);
	kmemfs_remove(d[0]);
	EXPECT_TRUE(r.read(f, 5).empty());
	EXPECT_EQ(f->f_pos, 0x7fffffff);
	kmemfs_close(f);
	kmemfs_remove(d[2]);
	kmemfs_remove(d[4]);
}

// Offsets decide where a reader stands in a directory, so a rename has to keep the offset map and
// d_fsdata in step. At the start a, b and c hold 3, 4 and 5.
TEST_F(libfs, offset_rename_passes_the_target_offset)
{
	mount(true);
	struct dentry *a = kmemfs_create(root, "a", S_IFREG | 0644);
	struct dentry *b = kmemfs_create(root, "b", S_IFREG | 0644);
	struct dentry *c = kmemfs_create(root, "c", S_IFREG | 0644);
	struct offset_ctx *octx = kmemfs_offset_ctx(root->d_inode);
	u32 b_off = (u32)(unsigned long)b->d_fsdata;

	EXPECT_EQ(simple_offset_rename(root->d_inode, a, root->d_inode, b), 0);
	// The moved entry takes over offset 4 from its target, and the target is left with none, so
	// the two do not share a slot.
	EXPECT_EQ((u32)(unsigned long)a->d_fsdata, b_off);
	EXPECT_EQ(b->d_fsdata, nullptr);
	EXPECT_EQ(xa_load(&octx->xa, b_off), a);
	EXPECT_EQ(xa_load(&octx->xa, 3), nullptr) << "a's old offset is free";

	// Without a target the moved entry takes a new offset.
	struct dentry *n = d_alloc_name(root, "n");
	EXPECT_EQ(simple_offset_rename(root->d_inode, c, root->d_inode, n), 0);
	// Allocation continues after 5 and gives 6, although 3 has become free.
	EXPECT_EQ((unsigned long)c->d_fsdata, 6u);
	dput(n);

	// An exchange swaps the two offsets; an entry with an offset takes no second one.
	u32 a_off = (u32)(unsigned long)a->d_fsdata;
	// Before the swap a holds 4 and c holds 6; afterwards it is the other way round.
	EXPECT_EQ(simple_offset_rename_exchange(root->d_inode, a, root->d_inode, c), 0);
	EXPECT_EQ((unsigned long)a->d_fsdata, 6u);
	EXPECT_EQ((u32)(unsigned long)c->d_fsdata, a_off);
	// A non-null d_fsdata means the entry already has a slot. A second add would leave the first
	// slot pointing at it too.
	EXPECT_EQ(simple_offset_add(octx, a), -EBUSY);
	// Undo the renames in the tree's bookkeeping: b's inode is still there.
	kmemfs_remove(b);
}

// Needs no mount: the context is local and zeroed dentries are enough, since an add requires just
// an empty d_fsdata.
TEST_F(libfs, offset_allocation_is_cyclic_and_bounded)
{
	struct offset_ctx octx;
	simple_offset_init(&octx);
	struct dentry dentries[3] = {};
	// Starts at the last offset an entry can get. The next number, 0x7fffffff, is the end position
	// of a listing, so the second add must wrap to 3 and not use it.
	octx.next_offset = 0x7ffffffe;
	EXPECT_EQ(simple_offset_add(&octx, &dentries[0]), 0);
	EXPECT_EQ((unsigned long)dentries[0].d_fsdata, 0x7ffffffeu);
	EXPECT_EQ(simple_offset_add(&octx, &dentries[1]), 0);
	EXPECT_EQ((unsigned long)dentries[1].d_fsdata, 3u) << "wraps to the lowest entry offset";
	simple_offset_remove(&octx, &dentries[1]);
	EXPECT_EQ(dentries[1].d_fsdata, nullptr);
	simple_offset_destroy(&octx);
}

// Follows one request and reply: get copies the request in, the reply overwrites it in the same
// buffer, set gives its length and read returns it.
TEST_F(libfs, transaction_file_takes_one_write)
{
	struct file f = {};
	unsigned long buf = user_put(HOST_USER_START, std::string(4096, 'q'));

	// One byte over the limit. The check comes before the file is claimed, so private_data stays
	// null and the next, smaller request can still succeed.
	EXPECT_EQ(PTR_ERR(simple_transaction_get(&f, (const char __user *)buf, 4092)), -EFBIG);
	EXPECT_EQ(f.private_data, nullptr);
	char *data = simple_transaction_get(&f, (const char __user *)buf, 4091);
	ASSERT_FALSE(IS_ERR(data));
	EXPECT_EQ(data[4090], 'q');
	// The request is terminated after its last byte, so a handler can parse it as a string.
	EXPECT_EQ(data[4091], '\0');
	// The file already carries a transaction, so even a small second write is turned away.
	EXPECT_EQ(PTR_ERR(simple_transaction_get(&f, (const char __user *)buf, 4)), -EBUSY);

	memcpy(data, "reply", 5);
	// Makes the reply readable with 5 as its length; the rest of the old request behind it must
	// not be returned.
	simple_transaction_set(&f, 5);
	loff_t pos = 0;
	EXPECT_EQ(simple_transaction_read(&f, (char __user *)(buf + 8192), 100, &pos), 5);
	EXPECT_EQ(user_get(buf + 8192, 5), "reply");
	EXPECT_EQ(simple_transaction_read(&f, (char __user *)(buf + 8192), 100, &pos), 0);
	EXPECT_EQ(simple_transaction_release(nullptr, &f), 0);

	// A file that had no request written reads as empty, not as an error.
	struct file unused = {};
	EXPECT_EQ(simple_transaction_read(&unused, (char __user *)buf, 100, &pos), 0);
}

namespace {
u64 attr_value;
// data is the pointer put into the inode's i_fs_private before the open.
int attr_get(void *data, u64 *val)
{
	*val = *(u64 *)data;
	return 0;
}
// Stores the value before rejecting 99. The test can thus tell that the setter ran and that its
// error reached the writer.
int attr_set(void *data, u64 val)
{
	*(u64 *)data = val;
	return val == 99 ? -EINVAL : 0;
}
} // namespace

TEST_F(libfs, attribute_file_reads_and_writes_one_number)
{
	struct inode inode = {};
	inode.i_fs_private = &attr_value;
	unsigned long ubuf = HOST_USER_START;
	// The rows run in order on one value, so \"zz\", which does not parse, must leave the 12 of
	// the row before. The long text has 2 + 19 + 2 + 7 = 30 bytes; the first 23 end in 0c and give
	// 12, yet all 30 count as written. A leading 0 means octal: 010 is 8.
	struct {
		std::string text;
		ssize_t ret;
		u64 value;
	} writes[] = {
		{"0x10", 4, 16},
		{"17\n", 3, 17},
		{"010", 3, 8},
		// Beyond 23 bytes the text is cut and the whole length taken.
		{"0x" + std::string(19, '0') + "0c" + "ignored", 30, 12},
		{"zz", -EINVAL, 12},
		{"99", -EINVAL, 99},
	};
	struct file f = {};
	f.f_mode = FMODE_READ | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	ASSERT_EQ(simple_attr_open(&inode, &f, attr_get, attr_set, "%llu\n"), 0);
	// Open takes away the seek and positional modes, even though the caller had set them.
	EXPECT_FALSE(f.f_mode & (FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE));
	for (auto &w : writes) {
		loff_t pos = 0;
		user_put(ubuf, w.text);
		EXPECT_EQ(simple_attr_write(&f, (const char __user *)ubuf, w.text.size(), &pos), w.ret) << w.text;
		EXPECT_EQ(attr_value, w.value) << w.text;
	}
	attr_value = 16;
	loff_t pos = 0;
	// Reading at position 0 formats the value into the file's own buffer; one byte of \"16\\n\" is
	// taken here.
	EXPECT_EQ(simple_attr_read(&f, (char __user *)ubuf, 1, &pos), 1);
	// The value changes, a continued read still gives the text it began.
	attr_value = 2345;
	// Position 1 continues in the buffered text, so the two bytes left are \"6\\n\" and not part
	// of 2345.
	EXPECT_EQ(simple_attr_read(&f, (char __user *)(ubuf + 1), 10, &pos), 2);
	EXPECT_EQ(user_get(ubuf, 3), "16\n");
	// Going back to position 0 is what makes the next read ask the getter again.
	pos = 0;
	EXPECT_EQ(simple_attr_read(&f, (char __user *)ubuf, 10, &pos), 5);
	EXPECT_EQ(user_get(ubuf, 5), "2345\n");
	EXPECT_EQ(simple_attr_release(&inode, &f), 0);

	// Without get or set the file cannot be read or written.
	struct file wo = {};
	ASSERT_EQ(simple_attr_open(&inode, &wo, nullptr, nullptr, "%llu\n"), 0);
	pos = 0;
	EXPECT_EQ(simple_attr_read(&wo, (char __user *)ubuf, 10, &pos), -EACCES);
	EXPECT_EQ(simple_attr_write(&wo, (const char __user *)ubuf, 2, &pos), -EACCES);
	EXPECT_EQ(simple_attr_release(&inode, &wo), 0);

	// The signed form takes a sign.
	struct file sf = {};
	ASSERT_EQ(simple_attr_open(&inode, &sf, attr_get, attr_set, "%lld\n"), 0);
	user_put(ubuf, "-5");
	// The value is a u64, so -5 is stored in two's complement and has to be cast back for the
	// comparison.
	EXPECT_EQ(simple_attr_write_signed(&sf, (const char __user *)ubuf, 2, &pos), 2);
	EXPECT_EQ((s64)attr_value, -5);
	EXPECT_EQ(simple_attr_release(&inode, &sf), 0);
}

namespace {
// Has no operations: its address alone matters, to show that the inodes got the fops from their
// rows.
const struct file_operations table_fops = {};
// The index of a row becomes its inode number. Rows with a null name are gaps that create nothing
// but still use up their number, so \"four\" gets 4. Row 1 collides with the root inode, which is
// also 1, and is there to provoke the warning.
const struct tree_descr table_files[] = {
	{nullptr, nullptr, 0}, {"one", &table_fops, 0444}, {"two", &table_fops, 0600}, {nullptr, nullptr, 0},
	{"four", &table_fops, 0644}, {""},
};
int table_fill(struct super_block *sb, struct fs_context *fc) { return simple_fill_super(sb, 0x7461626c, table_files); }
int table_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, table_fill); }
const struct fs_context_operations table_ctx_ops = {.get_tree = table_get_tree};
// First step of the mount: it installs the operations whose get_tree leads to table_get_tree, and
// that passes table_fill on to build the super block.
int table_init(struct fs_context *fc)
{
	fc->ops = &table_ctx_ops;
	return 0;
}
struct file_system_type table_fs_type = {
	.name = "tablefs",
	.init_fs_context = table_init,
	.kill_sb = kill_litter_super,
};
} // namespace

TEST_F(libfs, fill_super_from_a_table)
{
	// Must exist before the mount, because the warning is logged while the super block is filled.
	KlogCapture log;
	struct vfsmount *m = vfs_kern_mount(&table_fs_type, SB_KERNMOUNT, "tablefs", nullptr);
	ASSERT_FALSE(IS_ERR(m));
	EXPECT_TRUE(log.contains("simple_fill_super: tablefs passed in a files arraywith an index of 1!"));
	struct dentry *r = m->mnt_root;
	EXPECT_EQ(r->d_inode->i_number, 1u);
	EXPECT_EQ(r->d_inode->i_mode, S_IFDIR | 0755);
	EXPECT_EQ(r->d_inode->i_nlink, 2u);
	EXPECT_EQ(r->d_sb->s_magic, 0x7461626cu);
	struct kstatfs st = {};
	ASSERT_EQ(r->d_sb->s_op->statfs(r, &st), 0);
	EXPECT_EQ(st.f_type, 0x7461626c);
	EXPECT_EQ(st.f_bsize, 4096);
	EXPECT_EQ(st.f_namelen, 255);
	// Expected inodes by name. The table gives permission bits alone; the regular file type is
	// added when the inode is made.
	struct {
		const char *name;
		unsigned long ino;
		umode_t mode;
	} want[] = {{"one", 1, S_IFREG | 0444}, {"two", 2, S_IFREG | 0600}, {"four", 4, S_IFREG | 0644}};
	for (auto &w : want) {
		struct qstr q;
		q.name = (const unsigned char *)w.name;
		// The hash is computed with the parent dentry, so it has to be the directory that is
		// searched below.
		q.hash_len = hashlen_string(r, w.name);
		struct dentry *d = d_lookup(r, &q);
		ASSERT_NE(d, nullptr) << w.name;
		EXPECT_EQ(d->d_inode->i_number, w.ino);
		EXPECT_EQ(d->d_inode->i_mode, w.mode);
		EXPECT_EQ(d->d_inode->i_fops, &table_fops);
		// d_lookup returned the dentry with a reference, which is dropped before the next name.
		dput(d);
	}
	// This mount is separate from the fixture's mnt, so TearDown would not release it.
	mntput(m);
}

// Block sizes from 512 bytes (9 bits) up to the 4096-byte page (12 bits) are accepted. Zero blocks
// pass even with a bad size. With 9 bits, 8 blocks share a page, so 2^35 blocks fill 2^32 pages,
// whose last index just fits; one block more needs an index too large.
TEST_F(libfs, check_addressable)
{
	struct {
		unsigned int bits;
		u64 blocks;
		int ret;
	} cases[] = {
		{8, 1, -EINVAL}, {13, 1, -EINVAL}, {8, 0, 0}, {9, 1, 0}, {12, 1ULL << 32, 0},
		// The last page index must fit 32 bits.
		{12, (1ULL << 32) + 1, -EFBIG}, {9, (1ULL << 35) + 1, -EFBIG}, {9, 1ULL << 35, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(generic_check_addressable(c.bits, c.blocks), c.ret) << c.bits << " " << c.blocks;
}

// Slot and counter belong to the caller: the first pin mounts, later ones raise the count, and the
// release that brings it to zero drops the mount and clears the slot.
TEST_F(libfs, pinned_mount_goes_with_the_last_release)
{
	struct vfsmount *slot = nullptr;
	int count = 0;

	ASSERT_EQ(simple_pin_fs(&ktest_fs_type, &slot, &count), 0);
	ASSERT_NE(slot, nullptr);
	struct vfsmount *first = slot;
	ASSERT_EQ(simple_pin_fs(&ktest_fs_type, &slot, &count), 0);
	EXPECT_EQ(slot, first) << "one mount for both";
	EXPECT_EQ(count, 2);
	// A single fill shows that the second pin reused the instance.
	EXPECT_EQ(ktest_fs.fill_super, 1);
	EXPECT_TRUE(first->mnt_sb->s_flags & SB_KERNMOUNT);

	simple_release_fs(&slot, &count);
	// Pending teardown work is finished first; otherwise a put_super count of zero could just mean
	// it had not run yet.
	ktest_vfs_settle();
	EXPECT_EQ(slot, first);
	EXPECT_EQ(ktest_fs.put_super, 0);
	simple_release_fs(&slot, &count);
	ktest_vfs_settle();
	EXPECT_EQ(slot, nullptr);
	EXPECT_EQ(count, 0);
	EXPECT_EQ(ktest_fs.put_super, 1) << "the instance went with its mount";

	// A failing mount leaves the slot empty.
	ktest_fs.fill_error = -ENOSPC;
	// The count must stay at zero too, or the next pin would take the empty slot for a live mount.
	EXPECT_EQ(simple_pin_fs(&ktest_fs_type, &slot, &count), -ENOSPC);
	EXPECT_EQ(slot, nullptr);
	EXPECT_EQ(count, 0);
}

// Removes a directory with a nested directory and files, and checks that a sibling and the
// parent's link count come out right.
TEST_F(libfs, recursive_removal_empties_the_subtree)
{
	mount(false);
	struct dentry *top = kmemfs_create(root, "top", S_IFDIR | 0755);
	struct dentry *sub = kmemfs_create(top, "sub", S_IFDIR | 0755);
	kmemfs_create(sub, "f1", S_IFREG | 0644);
	kmemfs_create(top, "f2", S_IFREG | 0644);
	kmemfs_create(root, "stays", S_IFREG | 0644);
	// Two links of its own plus one for the \"..\" of top.
	EXPECT_EQ(root->d_inode->i_nlink, 3u);
	// Static because the callback is a lambda without captures and can reach no ordinary local. It
	// outlives the test body, so it is cleared before use.
	static std::vector<std::string> removed;
	removed.clear();
	struct inode *top_inode = top->d_inode;
	// Keeps the inode alive past the removal, so its link count and dead flag can still be
	// examined.
	ihold(top_inode);

	simple_recursive_removal(top, [](struct dentry *d) { removed.emplace_back((const char *)d->d_name.name); });
	// Sorting leaves the order of removal out of the check; what counts is that each name is
	// reported once, top included.
	std::sort(removed.begin(), removed.end());
	EXPECT_EQ(removed, (std::vector<std::string>{"f1", "f2", "sub", "top"}));
	EXPECT_EQ(root->d_inode->i_nlink, 2u);
	EXPECT_EQ(top_inode->i_nlink, 0u);
	EXPECT_TRUE(top_inode->i_attr_flags & IFL_DEAD);
	iput(top_inode);

	struct file *f = kmemfs_open(mnt, root);
	name_reader r;
	EXPECT_EQ(r.read(f, 10), (std::vector<std::string>{".", "..", "stays"}));
	kmemfs_close(f);
}

// Turns an ordinary directory into a permanently empty one and checks that its mode, operations
// and listing all changed.
TEST_F(libfs, empty_directory_inode)
{
	mount(false);
	struct dentry *d = kmemfs_create(root, "empty", S_IFDIR | 0700);
	struct inode *inode = d->d_inode;
	EXPECT_FALSE(is_empty_dir_inode(inode));
	make_empty_dir_inode(inode);
	EXPECT_TRUE(is_empty_dir_inode(inode));
	EXPECT_EQ(inode->i_mode, S_IFDIR | 0555);
	EXPECT_EQ(inode->i_nlink, 2u);
	struct dentry *probe = d_alloc_name(d, "x");
	// The lookup fails with an error instead of adding a negative entry, so nothing can appear
	// under this directory.
	EXPECT_EQ(PTR_ERR(inode->i_op->lookup(inode, probe, 0)), -ENOENT);
	dput(probe);
	// Passing no attributes is fine here because the change is refused without looking at them.
	EXPECT_EQ(inode->i_op->setattr(&nop_mnt_idmap, d, nullptr), -EPERM);

	// Opened after the conversion, so that the file works with the empty directory's operations.
	struct file *f = kmemfs_open(mnt, d);
	name_reader r;
	EXPECT_EQ(r.read(f, 10), (std::vector<std::string>{".", ".."}));
	// The two dots are the whole content: 2 is the end and the highest position allowed. From 1,
	// the read below returns just \"..\".
	EXPECT_EQ(f->f_op->llseek(f, 3, SEEK_SET), -EINVAL);
	EXPECT_EQ(f->f_op->llseek(f, 0, SEEK_END), 2);
	EXPECT_EQ(f->f_op->llseek(f, 1, SEEK_SET), 1);
	EXPECT_EQ(r.read(f, 10), std::vector<std::string>{".."});
	kmemfs_close(f);
}

// The lowest bit of the raw counter notes that someone has read the version, and the version
// itself sits above it. A change needs a new number only if the old one was seen, which saves
// needless updates.
TEST_F(libfs, change_counter_steps_only_when_seen)
{
	struct inode inode = {};
	EXPECT_FALSE(inode_maybe_inc_iversion(&inode, false)) << "nobody looked";
	EXPECT_EQ(inode_query_iversion(&inode), 0u);
	// Version 0 with the seen bit set gives raw 1. The next change clears the bit and moves to
	// version 1, raw 2.
	EXPECT_EQ(atomic64_read(&inode.i_change_counter), 1);
	EXPECT_TRUE(inode_maybe_inc_iversion(&inode, false));
	EXPECT_EQ(atomic64_read(&inode.i_change_counter), 2);
	EXPECT_FALSE(inode_maybe_inc_iversion(&inode, false));
	// The force argument steps the counter although nobody looked, so raw 2 becomes 4, read below
	// as version 2.
	EXPECT_TRUE(inode_maybe_inc_iversion(&inode, true));
	EXPECT_EQ(inode_query_iversion(&inode), 2u);
}

// Directory link counts are 2 plus the number of subdirectories, so each move of a directory
// between parents must adjust both sides.
TEST_F(libfs, rename_and_link_counts)
{
	mount(false);
	struct dentry *d1 = kmemfs_create(root, "d1", S_IFDIR | 0755);
	struct dentry *d2 = kmemfs_create(root, "d2", S_IFDIR | 0755);
	struct dentry *f = kmemfs_create(d1, "f", S_IFREG | 0644);
	struct dentry *sub = kmemfs_create(d1, "sub", S_IFDIR | 0755);
	kmemfs_create(d2, "full", S_IFREG | 0644);
	struct dentry *target = d_alloc_name(d2, "moved");

	// An unsupported flag is refused before anything changes, as the later steps rely on f still
	// being in d1.
	EXPECT_EQ(simple_rename(&nop_mnt_idmap, d1->d_inode, f, d2->d_inode, d2, 4), -EINVAL);
	EXPECT_EQ(simple_rmdir(root->d_inode, d2), -ENOTEMPTY);
	// A directory may replace another only if that one is empty, and d2 still holds \"full\".
	EXPECT_EQ(simple_rename(&nop_mnt_idmap, d1->d_inode, sub, root->d_inode, d2, 0), -ENOTEMPTY);
	// A directory moved to a new parent takes its ".." link along.
	EXPECT_EQ(d1->d_inode->i_nlink, 3u);
	// The count of d1 goes from 3 to 2 and that of d2 from 2 to 3.
	EXPECT_EQ(simple_rename(&nop_mnt_idmap, d1->d_inode, sub, d2->d_inode, target, 0), 0);
	EXPECT_EQ(d1->d_inode->i_nlink, 2u);
	EXPECT_EQ(d2->d_inode->i_nlink, 3u);
	// Exchanging a file and a directory across parents moves the link back.
	EXPECT_EQ(simple_rename_exchange(d1->d_inode, f, d2->d_inode, sub), 0);
	EXPECT_EQ(d1->d_inode->i_nlink, 3u);
	EXPECT_EQ(d2->d_inode->i_nlink, 2u);
	dput(target);

	// A link adds a name and a count; unlinking both names drops them again.
	struct dentry *ln = d_alloc_name(root, "ln");
	EXPECT_EQ(simple_link(f, root->d_inode, ln), 0);
	EXPECT_EQ(f->d_inode->i_nlink, 2u);
	EXPECT_EQ(ln->d_inode, f->d_inode);
	// Gives up the reference from d_alloc_name. The link holds its own, which is why ln can still
	// be passed to the removal below.
	dput(ln);
	kmemfs_remove(ln);
	EXPECT_EQ(f->d_inode->i_nlink, 1u);
}

TEST_F(libfs, ram_pages_zero_what_a_write_leaves)
{
	mount(false);
	struct dentry *d = kmemfs_create(root, "data", S_IFREG | 0644);
	struct inode *inode = d->d_inode;
	// Switches the file to the page operations under test before its first page is made.
	inode->i_map->a_ops = &ram_aops;
	struct page *page = nullptr;
	void *fsdata = nullptr;

	// A write of 10 bytes at 100 into the second page, of which 6 arrive.
	ASSERT_EQ(ram_aops.write_begin(nullptr, inode->i_map, 4096 + 100, 10, &page, &fsdata), 0);
	// Position 4196 is byte 100 of page 1, so the data goes to that offset within the page.
	auto *k = (unsigned char *)page_address(page);
	memset(k + 100, 'w', 6);
	// Ten bytes were announced but 6 copied. The result, the zeroing and the new size must go by
	// the 6, or stale memory would show up as file data.
	EXPECT_EQ(ram_aops.write_end(nullptr, inode->i_map, 4096 + 100, 10, 6, page, fsdata), 6);
	std::string bytes((const char *)k, 4096);
	EXPECT_EQ(bytes.substr(100, 6), "wwwwww");
	// Bytes 0 to 99 were not written and must read as zero, as must everything from 106 on.
	EXPECT_EQ(bytes.find_first_not_of('\0', 0), 100u);
	EXPECT_EQ(bytes.find_first_not_of('\0', 106), std::string::npos);
	// The end is the start plus what arrived, 4196 + 6 = 4202, not 4206.
	EXPECT_EQ(inode->i_size, 4096 + 106);
	EXPECT_TRUE(page_flag_test(page, PG_uptodate));
	EXPECT_TRUE(page_flag_test(page, PG_dirty));
	// write_begin hands the page over locked, and write_end has to unlock it.
	EXPECT_FALSE(page_flag_test(page, PG_locked));

	// A shorter write inside the file leaves the size alone.
	ASSERT_EQ(ram_aops.write_begin(nullptr, inode->i_map, 4096, 4, &page, &fsdata), 0);
	// This write ends at 4100, below 4202, so the size must not shrink.
	EXPECT_EQ(ram_aops.write_end(nullptr, inode->i_map, 4096, 4, 4, page, fsdata), 4);
	EXPECT_EQ(inode->i_size, 4096 + 106);
}

TEST_F(libfs, wrapped_iterator_runs_exclusive_unless_removed)
{
	mount(false);
	kmemfs_create(root, "x", S_IFREG | 0644);
	struct file *f = kmemfs_open(mnt, root);
	struct inode *dir = root->d_inode;
	// Static so that the lambda can use it without a capture and still be passed as a plain
	// function.
	static struct inode *seen;
	seen = dir;
	auto iter = [](struct file *file, struct dir_context *ctx) -> int {
		// Exclusive now: a reader could not get in.
		EXPECT_FALSE(down_read_trylock(&seen->i_rwsem));
		return dcache_readdir(file, ctx);
	};
	name_reader r;
	// Set by hand because the wrapper is called directly and not through read(), which would
	// normally give the budget.
	r.room = 10;
	// The wrapper expects its caller to hold the directory shared. It trades that for an exclusive
	// lock around iter and hands the lock back shared.
	inode_lock_shared(dir);
	EXPECT_EQ(wrap_directory_iterator(f, &r.ctx, iter), 0);
	EXPECT_TRUE(down_read_trylock(&dir->i_rwsem)) << "shared again afterwards";
	// Drops the extra read lock won by the probe; the one from inode_lock_shared stays for the
	// second call.
	up_read(&dir->i_rwsem);
	EXPECT_EQ(r.names, (std::vector<std::string>{".", "..", "x"}));
	dir->i_attr_flags |= IFL_DEAD;
	// A directory marked dead gives an error, but the lock still comes back shared, so the unlock
	// below matches.
	EXPECT_EQ(wrap_directory_iterator(f, &r.ctx, iter), -ENOENT);
	inode_unlock_shared(dir);
	// The directory was not really removed, so the mark is taken off before the file is closed and
	// the mount torn down.
	dir->i_attr_flags &= ~IFL_DEAD;
	kmemfs_close(f);
}
