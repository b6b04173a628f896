/*
 * Type-information loads for tests: a task with a descriptor table, the
 * load through bpf() from simulated user memory or by kernel attributes,
 * and the log text. Include after the system headers.
 */
#pragma once

#include "support/kfiles.h"
#include "support/ksyscall.h"
#include "support/btf_writer.h"
#include <zelvo/btf.h>
#include <zelvo/bpf.h>
#include <zelvo/syscalls.h>

struct btf_test : files_test {
	// User memory: attributes, the blob, the log, information records.
	static constexpr unsigned long ATTR = 0x1000, INFO = 0x2000, NAME = 0x2800, LOG = 0x3000, OUT = 0x10000,
				       BLOB = 0x40000;
	static constexpr u32 LOG_SIZE = 0x8000;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_sched_boot();
		ktest_process_boot();
	}
	void TearDown() override
	{
		files_test::TearDown();
		rcu_barrier();
	}
	static u64 uptr(unsigned long off) { return HOST_USER_START + off; }
	static long bpf(long cmd, const union bpf_attr &attr, unsigned long size = sizeof(union bpf_attr))
	{
		put_user_bytes(ATTR, std::string((const char *)&attr, size));
		return ksyscall(sys_bpf, (unsigned long)cmd, HOST_USER_START + ATTR, size);
	}
	static union bpf_attr load_attr(const std::string &blob, u32 log_level = 1, u32 log_size = LOG_SIZE)
	{
		put_user_bytes(BLOB, blob);
		put_user_bytes(LOG, std::string(LOG_SIZE, '\0'));
		union bpf_attr a = {};
		a.btf = uptr(BLOB);
		a.btf_size = (u32)blob.size();
		if (log_level) {
			a.btf_log_buf = uptr(LOG);
			a.btf_log_size = log_size;
			a.btf_log_level = log_level;
		}
		return a;
	}
	// Loads through bpf(): the descriptor or the error.
	static long load(const std::string &blob, u32 log_level = 1) { return bpf(BPF_BTF_LOAD, load_attr(blob, log_level)); }
	static long load(const btfw::writer &w) { return load(w.blob()); }
	static std::string log_text()
	{
		std::string s = get_user_bytes(LOG, LOG_SIZE);
		return s.substr(0, s.find('\0'));
	}
	// The log's last line without its newline.
	static std::string last_line()
	{
		std::string s = log_text();
		while (!s.empty() && s.back() == '\n')
			s.pop_back();
		size_t nl = s.rfind('\n');
		return nl == std::string::npos ? s : s.substr(nl + 1);
	}
	static struct btf *btf_of(int fd)
	{
		struct btf *b = btf_get_by_fd(fd);
		if (IS_ERR(b))
			return nullptr;
		btf_put(b);
		return b;
	}
	static long close_fd(int fd) { return ksyscall(sys_close, (unsigned long)fd); }
};
