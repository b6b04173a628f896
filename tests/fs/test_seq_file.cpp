// Sequence files: whole records across reads of any size, growth of the
// buffer, seeks that replay the walk, one-record files, the formatting
// routines' overflow rules and the path formatters.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include "support/kmemfs.h"
#include <zelvo/seq_file.h>
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/path.h>
#include <zelvo/mount.h>
#include <zelvo/string.h>
#include <zelvo/string_helpers.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fs.h>
#include <arch/uaccess.h>

namespace {

// The walk's records: index i shows records[i]; a next that forgets to
// move the position is used once when buggy_next is set.
std::vector<std::string> records;
bool buggy_next;
int shows;

// The position is an index into records. The pointers handed out stay valid because no test
// changes the vector during a walk.
void *rec_start(struct seq_file *m, loff_t *pos) { return *pos < (loff_t)records.size() ? &records[*pos] : nullptr; }
void *rec_next(struct seq_file *m, void *v, loff_t *pos)
{
	if (buggy_next) {
		// Reset first, so the fault happens once: the next record is returned while *pos stays
		// where it was.
		buggy_next = false;
		return *pos + 1 < (loff_t)records.size() ? &records[*pos + 1] : nullptr;
	}
	// Moves also past the last record: with three records the walk ends at position 3, where a
	// later start finds the end again.
	++*pos;
	return rec_start(m, pos);
}
void rec_stop(struct seq_file *m, void *v) {}
int rec_show(struct seq_file *m, void *v)
{
	auto *s = (std::string *)v;
	shows++;
	// Shows nothing for this record and lets the walk go on.
	if (*s == "skip")
		return SEQ_SKIP;
	// The result is not passed on. A record that does not fit is marked in the seq_file itself,
	// and the reader tries again with a larger buffer.
	seq_write(m, s->data(), s->size());
	return 0;
}
// Filled by position, with stop before next, so the order of the names matters.
const struct seq_operations rec_ops = {rec_start, rec_stop, rec_next, rec_show};

// Drives sequence files through a bare struct file without an inode. Text arrives in user memory
// at ubuf and is copied from there.
struct seq : ::testing::Test {
	struct file f = {};
	unsigned long ubuf = HOST_USER_START;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		// The initialization must run once per process, even if the suite is set up again.
		static bool cache;
		if (!cache)
			seq_file_init();
		cache = true;
	}
	void SetUp() override
	{
		host_user_reset();
		records.clear();
		buggy_next = false;
		shows = 0;
		// Positioned writes are switched on here so that the open test can see them being cleared.
		f.f_mode = FMODE_READ | FMODE_PREAD | FMODE_PWRITE;
	}
	void TearDown() override
	{
		// Releases what a test left open. Tests that release a file themselves set private_data to
		// null, or it would be released twice.
		if (f.private_data)
			seq_release(nullptr, &f);
	}
	struct seq_file *m() { return (struct seq_file *)f.private_data; }
	// One read of n bytes at the file position: the text, or the error as "E<n>".
	std::string read(size_t n)
	{
		// Given the file's own position, so successive calls continue like read() on a descriptor.
		ssize_t r = seq_read(&f, (char __user *)ubuf, n, &f.f_pos);
		if (r < 0)
			return "E" + std::to_string(-r);
		std::string s((size_t)r, '\0');
		// The copy reads user memory directly, which needs access opened, and it is closed again
		// at once.
		allow_user_access();
		memcpy(s.data(), (const void *)ubuf, (size_t)r);
		prevent_user_access();
		return s;
	}
	std::string read_all(size_t step)
	{
		std::string all, part;
		// Ends at an empty read or at an error, which is dropped. A piece of text starting with a
		// capital E would end it as well.
		while (!(part = read(step)).empty() && part[0] != 'E')
			all += part;
		return all;
	}
};

} // namespace

TEST_F(seq, open_clears_positioned_writes)
{
	ASSERT_EQ(seq_open(&f, &rec_ops), 0);
	EXPECT_FALSE(f.f_mode & FMODE_PWRITE);
	EXPECT_TRUE(f.f_mode & FMODE_PREAD);
	EXPECT_EQ(m()->file, &f);
	EXPECT_EQ(m()->op, &rec_ops);
	EXPECT_EQ(m()->buf, nullptr) << "the buffer comes with the first read";
}

TEST_F(seq, a_long_record_grows_the_buffer_and_comes_whole)
{
	records = {"a\n", std::string(5000, 'x') + "\n", "b\n"};
	ASSERT_EQ(seq_open(&f, &rec_ops), 0);
	EXPECT_EQ(read(100), "a\n") << "a record never shares a read with one that does not fit";
	// Asks for exactly the record's 5000 letters and newline, so nothing of the next record can
	// come along.
	EXPECT_EQ(read(5001), records[1]);
	// The enlarged buffer is kept for later reads.
	EXPECT_EQ(m()->size, 8192u);
	EXPECT_EQ(read(8192), "b\n");
	EXPECT_EQ(read(8192), "");
}

TEST_F(seq, a_one_byte_reader_gets_one_byte_per_call)
{
	records = {"ab\n", "skip", "cd\n"};
	ASSERT_EQ(seq_open(&f, &rec_ops), 0);
	std::string got;
	// Six calls for the six bytes shown: what is left of a record waits in the buffer between
	// calls, and the skipped record costs no call.
	for (int i = 0; i < 6; i++) {
		std::string part = read(1);
		EXPECT_EQ(part.size(), 1u);
		got += part;
	}
	EXPECT_EQ(got, "ab\ncd\n");
	EXPECT_EQ(read(1), "");
	// Counts bytes of text, not records.
	EXPECT_EQ(f.f_pos, 6);
}

TEST_F(seq, seeks_replay_the_walk)
{
	records = {"one\n", "two\n", "three\n"};
	ASSERT_EQ(seq_open(&f, &rec_ops), 0);
	EXPECT_EQ(read_all(100), "one\ntwo\nthree\n");
	// Back to 0 restarts; into the middle of a record resumes inside it.
	EXPECT_EQ(seq_lseek(&f, 0, SEEK_SET), 0);
	EXPECT_EQ(read(3), "one");
	// The records start at bytes 0, 4 and 8 and the text ends at 14. Byte 6 is the last letter of
	// "two", and 14 - 4 = 10 is the "r" in "three".
	EXPECT_EQ(seq_lseek(&f, 6, SEEK_SET), 6);
	EXPECT_EQ(read(100), "o\nthree\n");
	EXPECT_EQ(seq_lseek(&f, -4, SEEK_CUR), 10);
	EXPECT_EQ(read(100), "ree\n");
	EXPECT_EQ(seq_lseek(&f, 0, SEEK_END), -EINVAL);
	EXPECT_EQ(seq_lseek(&f, -100, SEEK_CUR), -EINVAL);
	EXPECT_EQ(f.f_pos, 14) << "a refused seek moves nothing";
	// A positioned read elsewhere rebuilds the state the same way.
	loff_t pos = 9;
	// Reads through a position of its own, 9 + 3 = 12, and not through the file's.
	EXPECT_EQ(seq_read(&f, (char __user *)ubuf, 3, &pos), 3);
	EXPECT_EQ(pos, 12);
}

TEST_F(seq, a_next_that_does_not_move_is_reported_and_advanced)
{
	records = {"r0\n", "r1\n", "r2\n"};
	// Makes the first step return r1 without moving the index. The reader notices the unchanged
	// position, logs it and advances by one itself, so no record is shown twice or lost.
	buggy_next = true;
	KlogCapture log;
	ASSERT_EQ(seq_open(&f, &rec_ops), 0);
	EXPECT_EQ(read_all(100), "r0\nr1\nr2\n");
	bool found = false;
	// The start and the end are compared apart because the function's name stands between them.
	for (auto &t : log.texts())
		found |= t.rfind("seq_file: buggy .next function ", 0) == 0 &&
			 t.find(" did not update position index") != std::string::npos;
	EXPECT_TRUE(found) << log.joined();
}

TEST_F(seq, single_open_shows_once)
{
	// Static so that the lambda needs no capture and can be passed as a plain function pointer;
	// set to 0 separately, as the value outlives one run of the test.
	static int calls;
	calls = 0;
	auto show = [](struct seq_file *m, void *v) -> int {
		calls++;
		seq_printf(m, "value %d (%s)\n", 42, (const char *)m->private_);
		return 0;
	};
	ASSERT_EQ(single_open(&f, show, (void *)"data"), 0);
	EXPECT_EQ(read(100), "value 42 (data)\n");
	EXPECT_EQ(read(100), "");
	// The second read found the end without showing the record again.
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(single_release(nullptr, &f), 0);
	// Keeps TearDown from releasing the file again, and the position goes back so that the next
	// open reads from the start.
	f.private_data = nullptr;
	f.f_pos = 0;

	// A preallocated buffer is used as it is; one beyond the largest read is refused.
	ASSERT_EQ(single_open_size(&f, show, (void *)"big", 10000), 0);
	EXPECT_EQ(m()->size, 10000u);
	EXPECT_EQ(read(100), "value 42 (big)\n");
	EXPECT_EQ(single_release(nullptr, &f), 0);
	f.private_data = nullptr;
	EXPECT_EQ(single_open_size(&f, show, nullptr, 0x7ffff001), -ENOMEM);
}

TEST_F(seq, a_show_error_ends_the_read)
{
	static int fail_at;
	fail_at = 1;
	static const struct seq_operations ops = {
		rec_start, rec_stop, rec_next,
		[](struct seq_file *m, void *v) -> int {
			// Compares addresses, so the failing record is picked by index and not by content.
			if (v == &records[fail_at])
				return -EIO;
			return rec_show(m, v);
		},
	};
	records = {"x\n", "y\n"};
	ASSERT_EQ(seq_open(&f, &ops), 0);
	// The error is not lost: the walk stopped at the second record, the next read starts there,
	// fails at once and returns EIO, which is 5.
	EXPECT_EQ(read(100), "x\n") << "what was shown before the error comes";
	EXPECT_EQ(read(100), "E5");
}

namespace {
// One call of a formatting routine on a buffer of size bytes, of which count_before are already
// taken.
struct fmt_case {
	const char *name;
	size_t size;
	size_t count_before;
	void (*fmt)(struct seq_file *m);
	const char *text; // what was appended; null: overflow
};
} // namespace

TEST_F(seq, formatting_and_overflow)
{
	// Overflow is marked by count equal to size. Text that fills the buffer exactly counts as
	// overflow for seq_puts and seq_write, while the hex routine and seq_putc may use the last
	// byte. The signed routine gives up with 3 bytes free for one digit, so its check for room is
	// coarser than the digits need.
	const fmt_case cases[] = {
		{"hex 0 width 0", 32, 0, [](struct seq_file *m) { seq_put_hex_ll(m, nullptr, 0, 0); }, "0"},
		{"hex width 8", 32, 0, [](struct seq_file *m) { seq_put_hex_ll(m, " ", 0x1234, 8); }, " 00001234"},
		{"hex wide value", 32, 0, [](struct seq_file *m) { seq_put_hex_ll(m, "", 0xdeadbeef12ULL, 2); }, "deadbeef12"},
		{"hex fills exactly", 4, 0, [](struct seq_file *m) { seq_put_hex_ll(m, nullptr, 0xabcd, 0); }, "abcd"},
		{"puts fills exactly", 4, 0, [](struct seq_file *m) { seq_puts(m, "abcd"); }, nullptr},
		{"puts leaves a byte", 4, 0, [](struct seq_file *m) { seq_puts(m, "abc"); }, "abc"},
		{"putc on full", 4, 4, [](struct seq_file *m) { seq_putc(m, 'z'); }, ""},
		{"putc last byte", 4, 3, [](struct seq_file *m) { seq_putc(m, 'z'); }, "z"},
		{"printf fits", 8, 0, [](struct seq_file *m) { seq_printf(m, "%d-%s", 12, "ab"); }, "12-ab"},
		{"printf overflows", 5, 0, [](struct seq_file *m) { seq_printf(m, "%d-%s", 12, "ab"); }, nullptr},
		{"decimal", 32, 0, [](struct seq_file *m) { seq_put_decimal_ull(m, " ", 1234567); }, " 1234567"},
		{"decimal width", 32, 0, [](struct seq_file *m) { seq_put_decimal_ull_width(m, "::", 42, 5); }, "::   42"},
		{"signed", 32, 0, [](struct seq_file *m) { seq_put_decimal_ll(m, ",", -305); }, ",-305"},
		{"signed digit", 32, 0, [](struct seq_file *m) { seq_put_decimal_ll(m, nullptr, 7); }, "7"},
		{"signed no room", 4, 1, [](struct seq_file *m) { seq_put_decimal_ll(m, nullptr, 7); }, nullptr},
		{"pad", 32, 0,
		 [](struct seq_file *m) {
			 // Set before the text, as the padding is measured from this point: "ab" gets 4 spaces
			 // to make 6, then the closing character.
			 seq_setwidth(m, 6);
			 seq_puts(m, "ab");
			 seq_pad(m, '|');
		 },
		 "ab    |"},
		{"escape", 32, 0, [](struct seq_file *m) { seq_escape_mem(m, "a b\\", 4, ESC_OCTAL, " \\"); },
		 "a\\040b\\134"},
		{"write", 8, 0, [](struct seq_file *m) { EXPECT_EQ(seq_write(m, "1234567", 7), 0); }, "1234567"},
		{"write full", 8, 0, [](struct seq_file *m) { EXPECT_EQ(seq_write(m, "12345678", 8), -1); }, nullptr},
	};
	for (auto &c : cases) {
		std::string buf(c.size, '#');
		// Built by hand without seq_open; the formatting routines get by with buf, size and count.
		struct seq_file sm = {};
		sm.buf = buf.data();
		sm.size = c.size;
		sm.count = c.count_before;
		c.fmt(&sm);
		if (!c.text) {
			EXPECT_EQ(sm.count, sm.size) << c.name;
		} else {
			// Must hold before the text is cut out below, or the copy would run past the buffer.
			ASSERT_LE(sm.count, sm.size) << c.name;
			EXPECT_EQ(std::string(buf.data() + c.count_before, sm.count - c.count_before), c.text) << c.name;
		}
	}
}

TEST_F(seq, mangle_path_escapes_in_place)
{
	char buf[32] = {};
	// The name sits at the end of the buffer, as the path formatters put it.
	memcpy(buf + 10, "a b\tc", 6);
	// Each escaped character grows from 1 byte to 4, and the 10 bytes in front of the name give
	// room for that. Two escapes turn 5 characters into 11.
	char *end = mangle_path(buf, buf + 10, " \t");
	ASSERT_NE(end, nullptr);
	// The length comes from the returned end, which points just past the last byte written.
	EXPECT_EQ(std::string(buf, (size_t)(end - buf)), "a\\040b\\011c");
	// Escapes that would overtake the text still to be read fail.
	char tight[8] = {};
	memcpy(tight + 1, "  ", 3);
	// With one byte of room, the first escape needs bytes 0 to 3 while the second space is still
	// unread at byte 2.
	EXPECT_EQ(mangle_path(tight, tight + 1, " "), nullptr);
}

TEST_F(seq, path_formatters)
{
	kmemfs_offset_dirs = false;
	struct vfsmount *mnt = kmemfs_mount();
	ASSERT_FALSE(IS_ERR(mnt));
	struct dentry *a = kmemfs_create(mnt->mnt_root, "a", S_IFDIR | 0755);
	struct dentry *b = kmemfs_create(a, "b c", S_IFREG | 0644);
	struct dentry *other = kmemfs_create(mnt->mnt_root, "other", S_IFREG | 0644);
	// The root is the directory "a" and not the top of the mount, so "b c" lies below it and
	// "other" does not.
	struct path root = {mnt, a}, in = {mnt, b}, out = {mnt, other};
	char text[64];
	struct seq_file sm = {};
	sm.buf = text;
	sm.size = sizeof(text);

	// Returns the length with the escape counted as 4: "/a/b", "\040" and "c" make 9.
	EXPECT_EQ(seq_path(&sm, &in, " "), 9);
	EXPECT_EQ(std::string(text, sm.count), "/a/b\\040c");
	sm.count = 0;
	// Returns 0 and not a length; the text is counted in sm.count.
	EXPECT_EQ(seq_path_root(&sm, &in, &root, " "), 0);
	EXPECT_EQ(std::string(text, sm.count), "/b\\040c");
	sm.count = 0;
	EXPECT_EQ(seq_path_root(&sm, &out, &root, " "), SEQ_SKIP);
	EXPECT_EQ(sm.count, 0u) << "nothing written for a path outside the root";
	// With no characters to escape the space stays, so the path is 6 long.
	EXPECT_EQ(seq_dentry(&sm, b, ""), 6);
	EXPECT_EQ(std::string(text, sm.count), "/a/b c");

	// Too long: overflow, and a zero result so the reader retries bigger.
	struct seq_file small = {};
	char tiny[4];
	small.buf = tiny;
	small.size = sizeof(tiny);
	EXPECT_EQ(seq_path_root(&small, &in, &root, " "), 0);
	EXPECT_EQ(small.count, small.size);
	// The overflow above left the buffer marked full, so it is emptied before the next try.
	small.count = 0;
	// Unlike seq_path_root, this one reports the overflow in its result too.
	EXPECT_EQ(seq_path(&small, &in, ""), -1);
	EXPECT_EQ(small.count, small.size);
	mntput(mnt);
	ktest_vfs_settle();
}

TEST_F(seq, hex_dump_rows)
{
	static const unsigned char data[20] = {0x00, 0x01, 0x41, 0x42, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
	char text[256];
	struct seq_file sm = {};
	sm.buf = text;
	sm.size = sizeof(text);
	// The row size of 7 asked for is not used: the output has rows of 16, so 20 bytes give a full
	// row and one of 4. The second row's prefix is its offset, 0x10.
	seq_hex_dump(&sm, "p", 2, 7, 1, data, sizeof(data), false);
	std::string out(text, sm.count);
	EXPECT_EQ(out, "p00000000: 00 01 41 42 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
		       "p00000010: 10 11 12 13\n");
}

TEST_F(seq, list_iterators)
{
	struct item {
		struct list_head link;
		struct hlist_node node;
	} items[3];
	LIST_HEAD(head);
	struct hlist_head hhead = {};
	for (auto &it : items)
		list_add_tail(&it.link, &head);
	// Pushes the items at the front from last to first, so the list runs 0, 1, 2. The former first
	// node's pprev must then point at the new node's next.
	for (int i = 2; i >= 0; i--) {
		items[i].node.next = hhead.first;
		items[i].node.pprev = &hhead.first;
		if (hhead.first)
			hhead.first->pprev = &items[i].node.next;
		hhead.first = &items[i].node;
	}
	EXPECT_EQ(seq_list_start(&head, 1), &items[1].link);
	EXPECT_EQ(seq_list_start(&head, 3), nullptr);
	// The variants with a head give position 0 to the head itself, so the items start at 1, where
	// the plain start has item 0 at 0.
	EXPECT_EQ(seq_list_start_head(&head, 0), &head);
	EXPECT_EQ(seq_list_start_head(&head, 1), &items[0].link);
	loff_t pos = 2;
	// Past the last item the position still moves on, so a later start at 3 finds the end too.
	EXPECT_EQ(seq_list_next(&items[2].link, &head, &pos), nullptr);
	EXPECT_EQ(pos, 3);
	// A hash list has no node for its head, so a token stands for position 0 and next turns it
	// into the first item.
	EXPECT_EQ(seq_hlist_start_head(&hhead, 0), SEQ_START_TOKEN);
	pos = 0;
	EXPECT_EQ(seq_hlist_next(SEQ_START_TOKEN, &hhead, &pos), &items[0].node);
	EXPECT_EQ(seq_hlist_start(&hhead, 2), &items[2].node);
	int cpu = -1;
	// Positions run on over the processors' lists, and cpu is set to the one whose list holds the
	// item.
	EXPECT_EQ(seq_hlist_start_percpu(&hhead, &cpu, 1), &items[1].node);
	EXPECT_EQ(cpu, 0);
	pos = 2;
	// After the last item no further processor has a list to offer, so the walk ends with the
	// position advanced.
	EXPECT_EQ(seq_hlist_next_percpu(&items[2].node, &hhead, &cpu, &pos), nullptr);
	EXPECT_EQ(pos, 3);
}
