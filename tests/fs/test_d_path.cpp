// Path text: d_path from the task's root with unlinked names marked,
// getcwd into user memory with its errors, the dentry-only forms, the
// pseudo-file name generators and quoted file names.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include <zelvo/dcache.h>
#include <zelvo/fs_struct.h>
#include <zelvo/namei.h>
#include <zelvo/string_helpers.h>
#include <zelvo/slab.h>
#include <zelvo/uaccess.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include "../../fs/mount.h"
#include "support/kwarn.h"

namespace {

// Checks the functions that turn a dentry or a path into text, against the small mounted tree that
// the base fixture provides as tree. path_text walks a name and prints it back into buf, with a
// length that a test can cut down to hit the error exactly. getcwd writes into the user range as
// the system call would. Removed names are made by unlinked, and a d_dname operation supplies the
// text of pseudo files; dentries built by hand have to be put by the test that made them.
struct d_path_test : ktest_tree_test {
	char buf[256];
	std::string path_text(const char *name, int len = 256)
	{
		struct path p = tree.walk(name);
		char *s = d_path(&p, buf, len);
		// The text lies in buf, so the path can be released before it is read.
		path_put(&p);
		return IS_ERR(s) ? "error " + std::to_string(PTR_ERR(s)) : std::string(s);
	}
	// getcwd into the user range: the result, and the text when it succeeded.
	static long getcwd(unsigned long size, std::string *text = nullptr)
	{
		char __user *u = (char __user *)HOST_USER_START;
		long ret = do_getcwd(u, size);
		// The result counts the NUL, so the text is one shorter: /dir/sub has 8 characters and
		// returns 9.
		if (ret > 0 && text)
			*text = std::string((const char *)u, (size_t)ret - 1);
		return ret;
	}
	// A hashed child of parent that is then unhashed, as an unlink leaves it.
	static struct dentry *unlinked(struct dentry *parent, const char *name)
	{
		struct dentry *d = d_alloc_name(parent, name);
		d_add(d, nullptr);
		d_drop(d);
		return d;
	}
};

char *name_too_long(struct dentry *, char *, int) { return (char *)ERR_PTR(-ENAMETOOLONG); }
char *pipe_name(struct dentry *d, char *buf, int len) { return dynamic_dname(buf, len, "pipe:[%lu]", 4242UL); }

} // namespace

TEST_F(d_path_test, paths_from_the_tasks_root)
{
	EXPECT_EQ(path_text("/dir/file"), "/dir/file");
	EXPECT_EQ(path_text("/"), "/");
	EXPECT_EQ(path_text("/mnt/inner"), "/mnt/inner") << "across the mount";
	// Nine characters and the NUL need 10 bytes; with 9 the result is error 36, the name being too
	// long.
	EXPECT_EQ(path_text("/dir/file", 10), "/dir/file");
	EXPECT_EQ(path_text("/dir/file", 9), "error -36") << "one byte short";

	struct path dir = tree.walk("/dir");
	struct path gone = {tree.a, unlinked(dir.dentry, "gone")};
	EXPECT_STREQ(d_path(&gone, buf, sizeof(buf)), "/dir/gone (deleted)");

	tree.set_root("/dir");
	EXPECT_EQ(path_text("/file"), "/file") << "relative to the new root";
	struct path b_inner = tree.walk("/file");
	path_put(&b_inner);
	struct path sub = {tree.b, tree.b->mnt_root};
	// The root is passed in here, so the task's own root, now /dir, plays no part in the text. A
	// path that is not below the given root gives null, not an error pointer.
	struct path root = {tree.a, tree.a->mnt_root};
	EXPECT_STREQ(d_path_under_root(&sub, &root, buf, sizeof(buf)), "/mnt");
	EXPECT_EQ(d_path_under_root(&root, &dir, buf, sizeof(buf)), nullptr) << "not below it";
	dput(gone.dentry);
	path_put(&dir);
}

TEST_F(d_path_test, getcwd)
{
	std::string text;
	tree.set_pwd("/dir/sub");
	EXPECT_EQ(getcwd(4096, &text), 9);
	EXPECT_EQ(text, "/dir/sub");
	EXPECT_EQ(getcwd(9, &text), 9);
	EXPECT_EQ(getcwd(8), -ERANGE) << "one byte short";
	// TASK_SIZE is the first address past the user range, so the copy out fails.
	EXPECT_EQ(do_getcwd((char __user *)TASK_SIZE, 100), -EFAULT);
	tree.set_pwd("/mnt/inner");
	EXPECT_EQ(getcwd(100, &text), 11);
	EXPECT_EQ(text, "/mnt/inner");

	// Outside the root: the text says so.
	tree.set_root("/dir/sub");
	tree.set_pwd("/");
	// Put the working directory on the mount's root, which lies above the task's root /dir/sub.
	struct path top = {tree.a, tree.a->mnt_root};
	set_fs_pwd(current->fs, &top);
	ASSERT_GT(getcwd(100, &text), 0);
	EXPECT_EQ(text.rfind("(unreachable)", 0), 0u) << text;

	// A removed working directory.
	struct path dir = {tree.a, tree.a->mnt_root};
	struct path removed = {tree.a, unlinked(tree.a->mnt_root, "removed")};
	set_fs_pwd(current->fs, &removed);
	EXPECT_EQ(getcwd(100), -ENOENT);
	// Move the working directory to a live dentry before the test gives up its reference to the
	// removed one.
	set_fs_pwd(current->fs, &dir);
	dput(removed.dentry);
}

TEST_F(d_path_test, dentry_forms_and_generated_names)
{
	ktest_expect_warning("fs/dcache.cpp:");
	struct path file = tree.walk("/dir/file");
	EXPECT_STREQ(dentry_path_raw(file.dentry, buf, sizeof(buf)), "/dir/file");
	EXPECT_STREQ(dentry_path_raw(tree.a->mnt_root, buf, sizeof(buf)), "/");
	EXPECT_EQ(PTR_ERR(dentry_path_raw(file.dentry, buf, 9)), -ENAMETOOLONG);
	struct dentry *gone = unlinked(file.dentry->d_parent, "gone");
	EXPECT_STREQ(dentry_path_marked(gone, buf, sizeof(buf)), "/dir/gone//deleted");
	EXPECT_STREQ(dentry_path_marked(file.dentry, buf, sizeof(buf)), "/dir/file");
	// This form gives the dentry's own name after a slash, without the directories above it.
	EXPECT_STREQ(deleted_dname(gone, buf, sizeof(buf)), "/gone (deleted)");
	dput(gone);
	path_put(&file);

	// 63 characters and the NUL make 64, the longest text accepted; one more is refused although
	// buf has 256 bytes.
	std::string s63(63, 'x'), s64(64, 'x');
	char *r = dynamic_dname(buf, sizeof(buf), "%s", s63.c_str());
	ASSERT_FALSE(IS_ERR(r));
	EXPECT_EQ(std::string(r), s63);
	EXPECT_EQ(r + 64, buf + sizeof(buf)) << "at the end of the buffer";
	EXPECT_EQ(PTR_ERR(dynamic_dname(buf, sizeof(buf), "%s", s64.c_str())), -ENAMETOOLONG);
	EXPECT_EQ(PTR_ERR(dynamic_dname(buf, 10, "%s", "0123456789")), -ENAMETOOLONG) << "the buffer's size";

	// A pseudo file names itself.
	static const struct dentry_operations pipe_ops = {.d_dname = pipe_name};
	struct qstr empty = qstr_init("", 0);
	struct dentry *pseudo = d_alloc_pseudo(tree.a->mnt_sb, &empty);
	d_set_d_op(pseudo, &pipe_ops);
	struct path pp = {tree.a, pseudo};
	EXPECT_STREQ(d_path(&pp, buf, sizeof(buf)), "pipe:[4242]");
	dput(pseudo);
}

TEST_F(d_path_test, quotable_file_names)
{
	ktest_expect_warning("fs/dcache.cpp:");
	// The fixed text is allocated as well, so it is freed like the others.
	char *s = kstrdup_quotable_file(nullptr, GFP_KERNEL);
	EXPECT_STREQ(s, "<unknown>");
	kfree(s);

	struct path dir = tree.walk("/dir");
	struct dentry *tab = d_alloc_name(dir.dentry, "a\tb");
	d_add(tab, nullptr);
	static struct file f;
	f.f_path = {tree.a, tab};
	s = kstrdup_quotable_file(&f, GFP_KERNEL);
	EXPECT_STREQ(s, "/dir/a\\x09b");
	kfree(s);

	static const struct dentry_operations long_ops = {.d_dname = name_too_long};
	struct qstr empty = qstr_init("", 0);
	struct dentry *pseudo = d_alloc_pseudo(tree.a->mnt_sb, &empty);
	d_set_d_op(pseudo, &long_ops);
	f.f_path = {tree.a, pseudo};
	s = kstrdup_quotable_file(&f, GFP_KERNEL);
	EXPECT_STREQ(s, "<too_long>");
	kfree(s);
	dput(pseudo);
	dput(tab);
	path_put(&dir);
}
