// Whole-file reads and writes of cgroup interface files for the cgroup tests.
// Include after the system headers.
#pragma once

#include <string>

#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/err.h>
#include <uapi/fcntl.h>

// The file's text, or "error N".
static inline std::string cgfs_read(const std::string &path)
{
	struct file *f = filp_open(path.c_str(), O_RDONLY, 0);
	if (IS_ERR(f))
		return "error " + std::to_string(PTR_ERR(f));
	std::string out;
	char buf[512];
	loff_t pos = 0;
	ssize_t n;
	while ((n = kernel_read(f, buf, sizeof(buf), &pos)) > 0)
		out.append(buf, (size_t)n);
	filp_close(f, nullptr);
	return n < 0 ? "error " + std::to_string(n) : out;
}

// The write's result: the length written or a negative error.
static inline long cgfs_write(const std::string &path, const std::string &text)
{
	struct file *f = filp_open(path.c_str(), O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	long n = (long)kernel_write(f, text.data(), text.size(), &pos);
	filp_close(f, nullptr);
	return n;
}
