/*
 * Appends strings, characters, raw memory, hex dumps and paths to small seq_bufs and checks the
 * return codes, the text and the bytes around the buffer. Each case builds a Guarded, which places
 * the seq_buf in the middle of a larger array, then appends until the space runs out. A length of
 * size + 1 marks overflow throughout, so a 10-byte buffer that overflowed has len 11. The last two
 * cases send a filled buffer out, to user memory and to the kernel log.
 */
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"

#include <zelvo/seq_buf.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/uaccess.h>
#include <zelvo/dcache.h>
#include <zelvo/path.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include "../../fs/mount.h"
#include "support/kwarn.h"

namespace {

// A buffer with guard bytes on both sides: appends must never touch them.
struct Guarded {
	// The buffer starts at raw[16], so a size above 48 would run past the array. The largest size
	// used here is 40, which leaves 8 guard bytes behind it.
	char raw[64];
	// Points into raw of this same object, so a copied Guarded would still write to the original's
	// bytes.
	struct seq_buf s;
	explicit Guarded(unsigned int size)
	{
		memset(raw, '#', sizeof(raw));
		seq_buf_init(&s, raw + 16, size);
		this->size = size;
	}
	bool guards_intact() const
	{
		for (int i = 0; i < 16; i++)
			if (raw[i] != '#')
				return false;
		// The rear guard starts right behind the buffer: for size 10 it is raw[26] to raw[63].
		for (unsigned int i = 16 + size; i < sizeof(raw); i++)
			if (raw[i] != '#')
				return false;
		return true;
	}
	// Takes its length from seq_buf_used, not len, because len is one past the size after an
	// overflow: with len 11 and size 10 the text is 10 characters.
	std::string text() const { return std::string(s.buffer, seq_buf_used(&s)); }
	unsigned int size;
};

} // namespace

TEST(seq_buf, pieces_fit_whole_or_overflow)
{
	Guarded g(10);
	EXPECT_EQ(seq_buf_puts(&g.s, "123456789"), 0);
	EXPECT_EQ(g.s.len, 9u);
	EXPECT_EQ(g.s.buffer[9], '\0') << "the NUL is written but not counted";
	// The character takes the byte that held the NUL, so a buffer filled by putc has no
	// terminator.
	EXPECT_EQ(seq_buf_putc(&g.s, 'x'), 0);
	EXPECT_EQ(g.s.len, 10u);
	EXPECT_EQ(seq_buf_putc(&g.s, 'y'), -1);
	EXPECT_EQ(g.s.len, 11u);
	EXPECT_TRUE(seq_buf_has_overflowed(&g.s));
	EXPECT_EQ(seq_buf_buffer_left(&g.s), 0u);
	EXPECT_EQ(g.text(), "123456789x");
	// Every later append fails and keeps the marker.
	EXPECT_EQ(seq_buf_puts(&g.s, ""), -1);
	EXPECT_EQ(seq_buf_printf(&g.s, "%d", 1), -1);
	EXPECT_EQ(seq_buf_putmem(&g.s, "a", 1), -1);
	EXPECT_EQ(g.s.len, 11u);
	EXPECT_TRUE(g.guards_intact());

	Guarded p(10);
	EXPECT_EQ(seq_buf_puts(&p.s, "1234567890"), -1) << "no room for the NUL";
	EXPECT_EQ(p.s.len, 11u);
	EXPECT_TRUE(p.guards_intact());

	Guarded m(10);
	EXPECT_EQ(seq_buf_putmem(&m.s, "0123456789", 10), 0) << "putmem needs no NUL";
	EXPECT_EQ(m.s.len, 10u);
	EXPECT_EQ(seq_buf_putmem(&m.s, "", 0), 0);
	EXPECT_EQ(seq_buf_putmem(&m.s, "z", 1), -1);
	EXPECT_TRUE(m.guards_intact());
}

TEST(seq_buf, printf_keeps_room_for_the_nul)
{
	Guarded g(10);
	EXPECT_EQ(seq_buf_printf(&g.s, "%s", "abcdefghi"), 0);
	EXPECT_EQ(g.s.len, 9u);
	Guarded h(10);
	// The output is ten characters and needs eleven bytes with its NUL. Nine characters and the
	// NUL remain, but len still goes to the overflow mark.
	EXPECT_EQ(seq_buf_printf(&h.s, "%d%s", 1, "234567890"), -1);
	EXPECT_EQ(h.s.len, 11u);
	EXPECT_EQ(std::string(h.s.buffer), "123456789") << "the truncated text stays, terminated";
	EXPECT_TRUE(h.guards_intact());

	Guarded b(12);
	u32 bin[8];
	// Packs the arguments into binary words first; seq_buf_bprintf formats from them, so the
	// format string must be the same in both calls.
	bprintf(bin, 8, "%s=%d", "n", 42);
	EXPECT_EQ(seq_buf_bprintf(&b.s, "%s=%d", bin), 0);
	EXPECT_EQ(seq_buf_bprintf(&b.s, "%s=%d", bin), 0);
	EXPECT_EQ(b.text(), "n=42n=42");
	// Two copies use 8 of the 12 bytes. The third needs 4 characters and a NUL, 5 bytes where 4
	// are left.
	EXPECT_EQ(seq_buf_bprintf(&b.s, "%s=%d", bin), -1);
	EXPECT_TRUE(b.guards_intact());
}

TEST(seq_buf, hex_dump_in_chunks_of_eight)
{
	Guarded g(40);
	const u8 bytes[10] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc};
	EXPECT_EQ(seq_buf_putmem_hex(&g.s, bytes, 10), 0);
	// Eight bytes give 16 digits and a space, 17 characters; the last two give 4 digits and a
	// space, so the total is 22.
	EXPECT_EQ(g.text(), "0123456789abcdef fedc ");
	EXPECT_EQ(seq_buf_putmem_hex(&g.s, bytes, 0), 0);
	EXPECT_EQ(g.s.len, 22u);

	Guarded h(20);
	// After the first 17 characters 3 bytes are left, and the second chunk needs 5. The first
	// chunk stays in the buffer although the call fails.
	EXPECT_EQ(seq_buf_putmem_hex(&h.s, bytes, 10), -1) << "the second chunk does not fit";
	EXPECT_EQ(h.s.len, 21u);
	EXPECT_EQ(std::string(h.s.buffer, 17), "0123456789abcdef ");
	EXPECT_TRUE(h.guards_intact());
}

TEST(seq_buf, size_zero_warns_on_every_append)
{
	ktest_expect_warning("lib/seq_buf.cpp:");
	Guarded g(0);
	unsigned int before = ktest_warning_count();
	EXPECT_EQ(seq_buf_putc(&g.s, 'a'), -1);
	EXPECT_EQ(seq_buf_puts(&g.s, "a"), -1);
	EXPECT_EQ(seq_buf_printf(&g.s, "a"), -1);
	EXPECT_EQ(seq_buf_putmem_hex(&g.s, "a", 1), -1);
	EXPECT_EQ(ktest_warning_count(), before + 4);
	// With size 0 the overflow mark is 1, and the whole of raw counts as guard.
	EXPECT_EQ(g.s.len, 1u);
	EXPECT_TRUE(g.guards_intact());
}

TEST(seq_buf, paths_are_escaped)
{
	// Two hashed dentries below the root of a mount of their own, in
	// kernel memory: path text is copied out of it with fault checks.
	ktest_boot();
	auto *dentries = (struct dentry *)kzalloc(3 * sizeof(struct dentry), GFP_KERNEL);
	struct dentry &root = dentries[0], &dir = dentries[1], &file = dentries[2];
	char *names = (char *)kmalloc(16, GFP_KERNEL);
	// Three names in one block: "/" at 0, "my dir" at 2 and "f", tab, "x" at 9. The 13 bytes
	// include the final NUL.
	memcpy(names, "/\0my dir\0f\tx", 13);
	static struct mount mnt;
	// The mount and its root dentry are their own parents, which ends the walk up from the file.
	mnt.mnt_parent = &mnt;
	mnt.mnt.mnt_root = &root;
	root.d_parent = &root;
	root.d_name = qstr_init(names, 1);
	dir.d_parent = &root;
	dir.d_name = qstr_init(names + 2, 6);
	file.d_parent = &dir;
	file.d_name = qstr_init(names + 9, 3);
	// kzalloc left pprev null; a non-null value is what makes the two dentries count as hashed.
	dir.d_hash_link.pprev = file.d_hash_link.pprev = &dir.d_hash_link.next;
	struct path path = {&mnt.mnt, &file};

	Guarded g(40);
	EXPECT_EQ(seq_buf_puts(&g.s, "at "), 0);
	// The plain path has 11 characters. The space and the tab each become a four-character octal
	// escape, which adds 6 and gives 17.
	EXPECT_EQ(seq_buf_path(&g.s, &path, " \t\n\\"), 17);
	EXPECT_EQ(g.text(), "at /my\\040dir/f\\011x");

	struct path rootpath = {&mnt.mnt, &root};
	Guarded r(4);
	EXPECT_EQ(seq_buf_path(&r.s, &rootpath, ""), 1);
	EXPECT_EQ(r.text(), "/");

	// Too long for the space: overflowed, nothing counted.
	Guarded s(12);
	// Escaping the space alone makes the path 14 characters, more than the 12 bytes here.
	EXPECT_EQ(seq_buf_path(&s.s, &path, " "), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&s.s));
	// Fits unescaped, but not with its escapes.
	Guarded t(14);
	EXPECT_EQ(seq_buf_path(&t.s, &path, " \t"), -1);
	EXPECT_TRUE(t.guards_intact());
	kfree(names);
	kfree(dentries);
}

TEST(seq_buf, copy_to_user)
{
	ktest_expect_warning("lib/seq_buf.cpp:");
	host_user_reset();
	Guarded g(16);
	seq_buf_puts(&g.s, "hello world");
	char __user *u = (char __user *)(HOST_USER_START + 0x100);
	char back[16] = {};

	EXPECT_EQ(seq_buf_to_user(&g.s, u, 0, 0), 0);
	// The start offset equals the length, so there is nothing left to read. A count of 0, as
	// above, returns 0 before that matters.
	EXPECT_EQ(seq_buf_to_user(&g.s, u, 11, 4), -EBUSY);
	// The count is cut to what follows the offset: 11 - 6 = 5.
	EXPECT_EQ(seq_buf_to_user(&g.s, u, 6, 100), 5);
	ASSERT_EQ(_copy_from_user(back, u, 5), 0u);
	EXPECT_EQ(std::string(back, 5), "world");
	EXPECT_EQ(seq_buf_to_user(&g.s, u, 0, 3), 3);
	EXPECT_EQ(g.s.len, 11u) << "the buffer is not changed";

	// A partial copy returns what was copied; nothing copied is -EFAULT.
	unsigned long page = HOST_USER_START + 0x2000;
	host_user_set_pages(page, 4096, HOST_USER_ABSENT);
	// Only the 4 bytes below the absent page can be written.
	EXPECT_EQ(seq_buf_to_user(&g.s, (char __user *)(page - 4), 0, 11), 4);
	EXPECT_EQ(seq_buf_to_user(&g.s, (char __user *)page, 0, 11), -EFAULT);
	unsigned int before = ktest_warning_count();
	EXPECT_EQ(seq_buf_to_user(&g.s, u, 0, -1), -EFAULT);
	EXPECT_EQ(ktest_warning_count(), before + 1);
	host_user_reset();
}

TEST(seq_buf, printk_line_by_line)
{
	{
		Guarded g(16);
		seq_buf_puts(&g.s, "a\nb");
		// Capturing starts once the buffer is filled, so the log holds just what seq_buf_do_printk
		// writes.
		KlogCapture log;
		seq_buf_do_printk(&g.s, KERN_INFO);
		auto lines = log.lines();
		ASSERT_EQ(lines.size(), 2u);
		EXPECT_EQ(lines[0].text, "a");
		EXPECT_EQ(lines[0].level, 6);
		EXPECT_EQ(lines[1].text, "b");
	}
	{
		// An overflowed buffer gives its last byte to the NUL.
		Guarded g(6);
		seq_buf_puts(&g.s, "one\n");
		seq_buf_putc(&g.s, 'x');
		seq_buf_putc(&g.s, 'y');
		seq_buf_putc(&g.s, 'z');
		ASSERT_TRUE(seq_buf_has_overflowed(&g.s));
		KlogCapture log;
		seq_buf_do_printk(&g.s, KERN_ERR);
		auto texts = log.texts();
		ASSERT_EQ(texts.size(), 2u);
		EXPECT_EQ(texts[0], "one");
		// The six bytes were "one", a newline, "x" and "y"; the NUL replaces the "y", and "z" was
		// never stored.
		EXPECT_EQ(texts[1], "x");
		EXPECT_TRUE(g.guards_intact());
	}
	{
		Guarded g(8);
		KlogCapture log;
		seq_buf_do_printk(&g.s, KERN_ERR);
		EXPECT_TRUE(log.lines().empty());
	}
}
