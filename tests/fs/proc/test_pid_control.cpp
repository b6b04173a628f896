// A process's content and control files: cmdline, environ and mem over its
// memory; comm, the oom adjustments, limits and syscall; the user-namespace
// map files opened through /proc.
#include <string>
#include <vector>

#include "test_pid_env.h"
#include <zelvo/mman.h>
#include <zelvo/gup.h>
#include <zelvo/user_namespace.h>
#include <zelvo/string.h>
#include <zelvo/kthread.h>
#include <zelvo/sprintf.h>

extern int proc_mem_force_override;
int proc_mem_force_override_setup(char *str);

namespace {

// RO lies 0x10000 above ARGS, clear of the four pages mapped there.
constexpr unsigned long ARGS = 0x30000000, RO = 0x30010000;

// The current process takes an address space whose argument area holds
// args and whose environment follows at once; a read-only page at RO.
void own_arguments(const std::string &args, const std::string &env)
{
	struct mm_struct *mm = mm_struct_alloc();
	ASSERT_NE(mm, nullptr);
	// Works on current, so it has to run inside the target process, as the body handed to start()
	// or spawn_process().
	current->mm = mm;
	mm->user_ns = &init_user_ns;
	// Replaces just the dumpable bits and keeps the other flags. This setting makes the process's
	// /proc files belong to its own user, which the oom test needs to open them as uid 1000.
	mm->mm_flags = (mm->mm_flags & ~MMF_DUMPABLE_MASK) | SUID_DUMP_USER;
	ktest_map_fixed(mm, ARGS, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE);
	ktest_map_fixed(mm, RO, PAGE_SIZE, PROT_READ);
	std::string area = args + env;
	ASSERT_EQ(mm_access_remote(mm, ARGS, area.data(), (int)area.size(), GUP_WRITE), (int)area.size());
	mm->args_start = ARGS;
	// No gap between the two areas: a title that overruns the arguments continues in the
	// environment, and the cmdline cases depend on that. For "ls\0-l\0" both fields become ARGS +
	// 6.
	mm->args_end = mm->env_start = ARGS + args.size();
	mm->env_end = ARGS + area.size();
}

struct pid_control : pid_test {
	// User namespaces need their caches.
	static void SetUpTestSuite()
	{
		pid_test::SetUpTestSuite();
		cred_test_boot();
	}
	void SetUp() override
	{
		pid_test::SetUp();
		host_user_reset();
	}
	std::string read(const pid_test_proc &p, const char *file) { return user_read(mnt, p.at(file)); }
	ssize_t write(const pid_test_proc &p, const char *file, const std::string &text)
	{
		return user_write(mnt, p.at(file), text);
	}
};

TEST_F(pid_control, cmdline_and_environ)
{
	// Longer than a page, so that the cut of an unterminated title can be seen.
	const std::string title(5000, 't');
	// Arguments that end in a NUL are shown as they are. Without one, the text runs on into the
	// environment up to its first NUL: "abcd" plus "efgh\0" gives 9 bytes. If no NUL turns up, the
	// result stops at 4096 bytes, "x" and 4095 of the 5000. Lengths are passed explicitly because
	// the literals contain NULs.
	static const struct {
		const char *what;
		std::string args, env, cmdline;
	} cases[] = {
		{"arguments", std::string("ls\0-l\0", 6), std::string("A=1\0", 4), std::string("ls\0-l\0", 6)},
		{"title past the arguments", "abcd", std::string("efgh\0ijk\0", 9), std::string("abcdefgh\0", 9)},
		{"title without a NUL", "x", title, "x" + title.substr(0, 4095)},
	};
	for (const auto &c : cases) {
		pid_test_proc target;
		target.start(0, [&] { own_arguments(c.args, c.env); });
		EXPECT_EQ(read(target, "cmdline"), c.cmdline) << c.what;
		// environ stays whole in each case, even where cmdline has borrowed from it.
		EXPECT_EQ(read(target, "environ"), c.env) << c.what;
	}

	// Reading from an offset of the arguments.
	pid_test_proc target;
	target.start(0, [&] { own_arguments(std::string("ls\0-l\0", 6), ""); });
	struct file *file = proc_test_open(mnt, target.at("cmdline").c_str(), O_RDONLY);
	ASSERT_FALSE(IS_ERR(file));
	// Skips "ls\0". Of the 8 bytes asked for, 3 remain, so the position ends at 6.
	loff_t pos = 3;
	EXPECT_EQ(vfs_read(file, uptr<char>(UBUF), 8, &pos), 3);
	EXPECT_EQ(std::string(uptr<char>(UBUF), 3), std::string("-l\0", 3));
	EXPECT_EQ(pos, 6);
	proc_test_close(file);

	// A kernel thread has no arguments.
	struct task_struct *k = ktest_sleeping_task("sleeper");
	EXPECT_EQ(user_read(mnt, std::to_string(k->pid) + "/cmdline"), "");
	ktest_task_finish(k);

	// A zombie's memory is gone.
	std::string zenv = "unset";
	run_process("parent", [&] {
		// Keeps the exited child findable by pid until task_wait4 collects it below; the read has
		// to fall between the two.
		keep_zombies();
		struct task_struct *child = spawn_process([] { own_arguments("a", std::string("B=2\0", 4)); });
		pid_t pid = child->pid;
		while (!child->exit_state)
			ktest_yield();
		// An empty result replaces "unset", which proves that the read took place.
		zenv = user_read(mnt, std::to_string(pid) + "/environ");
		EXPECT_EQ(task_wait4(pid, nullptr, 0, nullptr), pid);
	});
	EXPECT_EQ(zenv, "");
}

// The saved auxiliary vector, read straight out of the address-space
// record: the pairs up to and including the end pair, or the whole vector
// when it has none; also in pieces that start inside it.
TEST_F(pid_control, auxv_gives_the_pairs_up_to_the_end_pair)
{
	static const struct {
		const char *what;
		unsigned int words; // non-zero words before the end pair
		// Counted in words and including the end pair: 6 words and the pair make 8, no words leave
		// the pair alone, and a full vector has no space for one.
		unsigned int shown;
	} cases[] = {
		{"three pairs", 6, 8},
		{"no end pair", AT_VECTOR_SIZE, AT_VECTOR_SIZE},
		{"only the end pair", 0, 2},
	};
	for (const auto &c : cases) {
		pid_test_proc target;
		target.start(0, [&] {
			own_arguments("a", "");
			// Values from 0x100 up are never zero, so none of them can pass for the end pair.
			for (unsigned int i = 0; i < c.words; i++)
				current->mm->aux_vector[i] = 0x100 + i;
		});
		const unsigned long *v = target.task->mm->aux_vector;
		const std::string want((const char *)v, c.shown * sizeof(*v));
		EXPECT_EQ(read(target, "auxv"), want) << c.what;

		struct file *file = proc_test_open(mnt, target.at("auxv").c_str(), O_RDONLY);
		ASSERT_FALSE(IS_ERR(file));
		std::string pieces;
		loff_t pos = 0;
		// 15 is not a multiple of the word size, so reads start and stop inside words. With 8-byte
		// words the first case is 64 bytes: four reads of 15, one of 4, then 0.
		for (ssize_t n; (n = vfs_read(file, uptr<char>(UBUF), 15, &pos)) > 0;)
			pieces.append(uptr<char>(UBUF), (size_t)n);
		EXPECT_EQ(pieces, want) << c.what << ", 15 bytes a read";
		proc_test_close(file);
	}
}

TEST_F(pid_control, mem_follows_the_force_switch)
{
	pid_test_proc target;
	target.start(0, [&] { own_arguments("prog", ""); });
	memcpy(uptr<char>(UBUF), "hi", 2);
	// Opened once, before the setting changes. The differing results below show that the switch is
	// consulted at each write and not at open.
	struct file *file = proc_test_open(mnt, target.at("mem").c_str(), O_RDWR);
	ASSERT_FALSE(IS_ERR(file));

	// The switch's words; an unknown one keeps the setting, a missing one is refused.
	static const struct {
		const char *word;
		int setting;
		ssize_t write;
	} cases[] = {{"never", 2, -EIO}, {"bogus", 2, -EIO}, {"always", 0, 2}, {"ptrace", 1, -EIO}};
	// The rows depend on their order: "bogus" is expected to keep the 2 that "never" has just set.
	// Only "always" lets the write through to the read-only page; "ptrace" fails here because the
	// writer is not tracing the target.
	for (const auto &c : cases) {
		char text[16];
		// The setup function takes a writable string, so it gets a copy and not the literal.
		strlcpy(text, c.word, sizeof(text));
		EXPECT_EQ(proc_mem_force_override_setup(text), 0);
		EXPECT_EQ(proc_mem_force_override, c.setting) << c.word;
		loff_t pos = RO;
		EXPECT_EQ(vfs_write(file, uptr<const char>(UBUF), 2, &pos), c.write) << c.word;
	}
	EXPECT_EQ(proc_mem_force_override_setup(nullptr), -EINVAL);
	// The setting is global and would carry over into later tests.
	proc_mem_force_override = 0;

	loff_t pos = RO;
	EXPECT_EQ(vfs_read(file, uptr<char>(UBUF + 8), 2, &pos), 2);
	EXPECT_EQ(std::string(uptr<char>(UBUF + 8), 2), "hi") << "the forced write landed";
	pos = ARGS;
	EXPECT_EQ(vfs_read(file, uptr<char>(UBUF + 8), 4, &pos), 4);
	EXPECT_EQ(std::string(uptr<char>(UBUF + 8), 4), "prog");
	EXPECT_EQ(pos, (loff_t)ARGS + 4);
	EXPECT_EQ(vfs_llseek(file, 0, SEEK_END), -EINVAL);
	EXPECT_EQ(vfs_llseek(file, 0xc0000000LL, SEEK_SET), 0xc0000000LL) << "an address, not an error";
	proc_test_close(file);
}

TEST_F(pid_control, oom_adjustments)
{
	// With memory of its own the process's files belong to its user.
	pid_test_proc target;
	target.start(1000, [] { own_arguments("a", ""); });
	// The rows run in order on one process, and a refused write must leave the previous value. The
	// old scale ends at -17 and 15, which map to -1000 and 1000; between them the value is scaled
	// by 1000/17, so 3 gives 3000 / 17 = 176. Surrounding blanks and a newline are accepted and
	// counted in the result.
	static const struct {
		const char *file, *text;
		ssize_t result;
		const char *score_adj;
	} cases[] = {
		{"oom_adj", "-17", 3, "-1000\n"}, {"oom_adj", "15", 2, "1000\n"},   {"oom_adj", "16", -EINVAL, "1000\n"},
		{"oom_adj", "3\n", 2, "176\n"},   {"oom_score_adj", "1001", -EINVAL, "176\n"},
		{"oom_score_adj", " -5 ", 4, "-5\n"}, {"oom_score_adj", "x", -EINVAL, "-5\n"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(write(target, c.file, c.text), c.result) << c.file << " " << c.text;
		EXPECT_EQ(read(target, "oom_score_adj"), c.score_adj) << c.file << " " << c.text;
	}
	// Converting back loses small values: -5 * 17 / 1000 truncates to 0.
	EXPECT_EQ(read(target, "oom_adj"), "0\n") << "-5 on the old scale";
	std::string score = read(target, "oom_score");
	// Checks just the final newline, not the score itself.
	EXPECT_EQ(score.back(), '\n');

	// The administrator's write set the floor; the owner may not go below it.
	pid_test_reader as(1000, 1000);
	ASSERT_EQ(write(target, "oom_score_adj", "-5"), 2) << "the owner opens the file";
	EXPECT_EQ(write(target, "oom_score_adj", "-6"), -EACCES);
	EXPECT_EQ(write(target, "oom_score_adj", "10"), 2);
	EXPECT_EQ(write(target, "oom_adj", "-1"), -EACCES) << "lowering the old way needs the capability";
}

TEST_F(pid_control, comm_limits_and_syscall)
{
	ssize_t own = 0;
	std::string self_syscall;
	pid_test_proc target;
	target.start(0, [&] {
		current->signal->limits[RLIMIT_STACK] = {RLIM_INFINITY, RLIM_INFINITY};
		// Written from inside the process, since comm accepts a write only from the target's own
		// thread group. All 20 bytes are reported as taken although the name keeps 15.
		own = user_write(mnt, "self/comm", "abcdefghijklmnopqrst");
		// The process is on the CPU reading its own file, so there is no blocked call to describe.
		self_syscall = user_read(mnt, "self/syscall");
	});
	EXPECT_EQ(own, 20);
	EXPECT_EQ(read(target, "comm"), "abcdefghijklmno\n");
	EXPECT_EQ(write(target, "comm", "other"), -EINVAL) << "not the writer's own group";
	EXPECT_EQ(self_syscall, "running\n");

	std::string limits = read(target, "limits");
	EXPECT_EQ(limits.rfind("Limit                     Soft Limit           Hard Limit           Units     \n", 0), 0U);
	size_t stack = limits.find("Max stack size");
	size_t timeout = limits.find("Max realtime timeout");
	ASSERT_NE(stack, std::string::npos);
	ASSERT_NE(timeout, std::string::npos);
	// Compares the full row with its padding: both infinite values print as "unlimited", and the
	// unit column is filled up to its width.
	EXPECT_EQ(limits.substr(stack, limits.find('\n', stack) - stack),
		  "Max stack size            unlimited            unlimited            bytes     ");
	// The last ten characters of the row are the padded unit column.
	EXPECT_EQ(limits.substr(limits.find('\n', timeout) - 10, 11), "us        \n");
	size_t nice = limits.find("Max nice priority");
	EXPECT_EQ(limits[limits.find('\n', nice) - 1], ' ') << "no unit column";

	// Declared after the other reads because it changes who is reading for the rest of the test.
	// The open then fails with -EACCES, which is 13.
	pid_test_reader as(2000, 2000);
	EXPECT_EQ(read(target, "syscall"), "ERR -13") << "mode 0400, another user";
}

TEST_F(pid_control, user_namespace_maps)
{
	pid_test_proc target;
	target.start(1000, [] {
		// The new namespace is built on a private copy of the credentials and takes effect for the
		// process at commit_creds.
		struct cred *c = prepare_creds();
		ASSERT_EQ(user_ns_create(c), 0);
		commit_creds(c);
	});
	EXPECT_EQ(write(target, "setgroups", "deny"), 4);
	EXPECT_EQ(read(target, "setgroups"), "deny\n");
	// Maps one id, 0 inside the namespace to 1000 outside. The return value is the 8 characters of
	// the text.
	EXPECT_EQ(write(target, "uid_map", "0 1000 1"), 8);
	char expect[40];
	// Reading back gives fixed columns, not the text as written: three fields of ten and two
	// blanks, a newline and the NUL, 34 bytes in a buffer of 40.
	snprintf(expect, sizeof(expect), "%10u %10u %10u\n", 0, 1000, 1);
	EXPECT_EQ(read(target, "uid_map"), expect);
	EXPECT_EQ(write(target, "uid_map", "0 1000 1"), -EPERM) << "written once";
	// Each map is set separately; writing uid_map has not filled this one.
	EXPECT_EQ(read(target, "gid_map"), "");
}

} // namespace
