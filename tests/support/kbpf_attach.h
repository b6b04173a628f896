/*
 * Attachment commands through bpf() for tests of attach points: attach,
 * detach, query, link create and update, and a link's information
 * record. Include after support/kbpf_prog.h.
 */
#pragma once

#include "support/kbpf_prog.h"
#include <vector>

namespace kprog {

struct bpf_attach_test : bpf_prog_test {
	static long prog_attach(u32 target, int fd, u32 atype, u32 flags = 0, u32 rel = 0, u64 rev = 0,
				u32 replace = 0)
	{
		union bpf_attr a = {};
		a.target_fd = target;
		a.attach_bpf_fd = (u32)fd;
		a.attach_type = atype;
		a.attach_flags = flags;
		a.replace_bpf_fd = replace;
		a.relative_fd = rel;
		a.expected_revision = rev;
		return bpf(BPF_PROG_ATTACH, a);
	}
	static long prog_detach(u32 target, int fd, u32 atype, u32 flags = 0, u32 rel = 0, u64 rev = 0)
	{
		union bpf_attr a = {};
		a.target_fd = target;
		a.attach_bpf_fd = (u32)fd;
		a.attach_type = atype;
		a.attach_flags = flags;
		a.relative_fd = rel;
		a.expected_revision = rev;
		return bpf(BPF_PROG_DETACH, a);
	}
	// The query with room for cnt ids at BUF; the ids written come back in ids.
	static long query(u32 target, u32 atype, u32 cnt, std::vector<u32> *ids = nullptr)
	{
		union bpf_attr a = {};
		a.query.target_fd = target;
		a.query.attach_type = atype;
		a.query.prog_cnt = cnt;
		a.query.prog_ids = cnt ? uptr(BUF) : 0;
		put_user_bytes(BUF, std::string(4 * 64, '\0'));
		long r = bpf(BPF_PROG_QUERY, a);
		if (ids) {
			union bpf_attr b = read_back();
			u32 n = b.query.prog_cnt < cnt ? (u32)b.query.prog_cnt : cnt;
			std::string s = get_user_bytes(BUF, 4 * n);
			ids->assign(n, 0);
			memcpy(ids->data(), s.data(), s.size());
		}
		return r;
	}
	static long link_update(int link_fd, int new_fd, u32 flags = 0, int old_fd = 0)
	{
		union bpf_attr a = {};
		a.link_update.link_fd = (u32)link_fd;
		a.link_update.new_prog_fd = (u32)new_fd;
		a.link_update.flags = flags;
		a.link_update.old_prog_fd = (u32)old_fd;
		return bpf(BPF_LINK_UPDATE, a);
	}
	static long link_detach(int link_fd)
	{
		union bpf_attr a = {};
		a.link_detach.link_fd = (u32)link_fd;
		return bpf(BPF_LINK_DETACH, a);
	}
	static struct bpf_link_info link_info(int link_fd)
	{
		union bpf_attr a = {};
		a.info.bpf_fd = (u32)link_fd;
		a.info.info_len = 64;
		a.info.info = uptr(INFO);
		put_user_bytes(INFO, std::string(64, '\0'));
		struct bpf_link_info info = {};
		EXPECT_EQ(bpf(BPF_OBJ_GET_INFO_BY_FD, a), 0);
		std::string s = get_user_bytes(INFO, 64);
		memcpy(&info, s.data(), 64);
		return info;
	}
	// The kind's part of a link's fdinfo: what follows the program lines.
	static std::string link_fdinfo_tail(int link_fd)
	{
		std::string t = fdinfo_text(link_fd);
		size_t at = t.find("prog_id:\t");
		at = at == std::string::npos ? 0 : t.find('\n', at) + 1;
		return t.substr(at);
	}
};

} // namespace kprog
