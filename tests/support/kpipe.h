/*
 * Pipes for the tests of pipes and splice: pipefs mounted once, signals
 * flushed around each test, pipes made through pipe2 into the test's own
 * descriptor table. Include after the system headers.
 */
#pragma once

#include "support/kfiles.h"
#include <zelvo/pipe_fs_i.h>
#include <zelvo/signal.h>

struct pipe_files_test : files_test {
	static constexpr unsigned long FDS = 0xf0000;

	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		static bool mounted;
		if (!mounted) {
			mounted = true;
			ASSERT_EQ(init_pipe_fs(), 0);
		}
	}
	void SetUp() override
	{
		files_test::SetUp();
		flush_signals(current);
	}
	void TearDown() override
	{
		flush_signals(current);
		files_test::TearDown();
	}
	// pipe2 into the test's table: the read end, then the write end.
	std::pair<int, int> make_pipe(int flags = 0)
	{
		EXPECT_EQ(do_pipe2((int __user *)user(FDS), flags), 0);
		std::string s = get_user_bytes(FDS, 8);
		int fd[2];
		memcpy(fd, s.data(), 8);
		return {fd[0], fd[1]};
	}
	// The file behind fd, borrowed from the table.
	static struct file *file_of(int fd)
	{
		struct file *f = fget((unsigned)fd);
		fput(f);
		return f;
	}
	static struct pipe_inode_info *pipe_of(int fd) { return get_pipe_info(file_of(fd), false); }
	static bool sigpipe() { return sigset_has(&current->pending.signal, SIGPIPE); }
};
