/*
 * Runs a function in a forked child and returns its 32-bit answer: for
 * answers the kernel caches for the life of the system, so that each case
 * starts from the parent's state as it is. System headers only: include
 * it before the kernel's.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

inline uint32_t in_child(const std::function<uint32_t()> &fn)
{
	int fds[2];
	EXPECT_EQ(pipe(fds), 0);
	pid_t pid = fork();
	if (pid == 0) {
		uint32_t v = fn();
		_exit(write(fds[1], &v, sizeof(v)) == sizeof(v) ? 0 : 1);
	}
	uint32_t v = 0xdeadbeef;
	EXPECT_EQ(read(fds[0], &v, sizeof(v)), (ssize_t)sizeof(v));
	int status = 0;
	waitpid(pid, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fds[0]);
	close(fds[1]);
	return v;
}
