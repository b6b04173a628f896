/*
 * Programs through the verifier's entry as the program-load command hands
 * them over: kernel attributes, a log buffer in the simulated user range,
 * the loader's capabilities, maps by descriptor and the function and line
 * records. The outcome holds the result, the log, the last log line
 * before the statistics, the attribute record as the verifier left it and,
 * on request, the verified program.
 */
#pragma once

#include <string>
#include <vector>

#include "support/kbpf.h"
#include <zelvo/bpf_verifier.h>
#include <zelvo/capability.h>

namespace kbpf_verifier {

using kbpf::prog;

constexpr kernel_cap_t caps_of(int c) { return 1ULL << c; }
constexpr kernel_cap_t ROOT = caps_of(CAP_SYS_ADMIN), BPF_ONLY = caps_of(CAP_BPF),
		       PERFMON_BPF = caps_of(CAP_BPF) | caps_of(CAP_PERFMON), NOBODY = 0;

/* Where the fixture keeps loader memory in the simulated user range. */
constexpr unsigned long LOG_BUF = 0x10000, LOG_SIZE = 0x10000, FUNC_INFO = 0x20000, LINE_INFO = 0x28000,
			FD_ARRAY = 0x30000, CORE_RELOS = 0x38000, ATTR = 0x40000;

struct load {
	prog insns;
	u32 type = 31;
	kernel_cap_t caps = ROOT;
	u32 log_level = 1;
	u32 attr_size = BPF_ATTR_SIZE;
	u32 prog_flags = 0;
	bool sleepable = false;
	/* The descriptor array of index loads, when given. */
	std::vector<s32> fd_array;
	bool with_fd_array = false;
	/* The descriptor array's page is not mapped. */
	bool fd_array_absent = false;
	/* The attribute record is the loader's (user memory) rather than a kernel copy. */
	bool user_attr = false;
	/* Function and line records as raw bytes, record sizes and counts. */
	std::vector<u8> func_info, line_info;
	u32 func_info_rec_size = 8, func_info_cnt = 0;
	u32 line_info_rec_size = 16, line_info_cnt = 0;
	std::vector<u8> core_relos;
	u32 core_relo_rec_size = 16, core_relo_cnt = 0;
	s32 prog_btf_fd = 0;
	/* The target of an extension or tracing load (a reference is taken for the load) and its function. */
	struct bpf_prog *dst_prog = nullptr;
	u32 attach_btf_id = 0;
	u32 expected_attach_type = 0;
	/* The JIT asked for (1) or not (0); -1 leaves what the allocation chose. */
	int jit_requested = -1;
	/* Hand-set per-subprogram stack depths are not part of a load: see with_env. */
};

struct outcome {
	int err;
	std::string log;
	std::string last;
	union bpf_attr attr;
	/* The verified program when kept; the caller frees it with bpf_prog_free. */
	struct bpf_prog *prog;
};

/* Runs bpf_check on l; keep = hand the verified program back instead of freeing it. */
outcome check(const load &l, bool keep = false);

/* A map of type made through the bpf() command; its descriptor, or a negative error. */
int make_map(u32 type, u32 key_size, u32 value_size, u32 max_entries, u32 flags = 0);
/* Closes a map descriptor of the current task. */
void close_map(int fd);

/* The function and line records in the loader's byte order. */
void add_func_info(std::vector<u8> &out, u32 insn_off, u32 type_id, u32 rec_size = 8, u32 tail_word = 0);
void add_line_info(std::vector<u8> &out, u32 insn_off, u32 file_off, u32 line_off, u32 col, u32 rec_size = 16,
		   u32 tail_word = 0);

/*
 * An environment around a program without the walk: the checks and
 * rewriting passes run on hand-set records. It owns the program until
 * release.
 */
struct env_guard {
	struct bpf_verifier_env *env;
	explicit env_guard(const prog &p, u32 type = 31, bool bpf_capable = true);
	~env_guard();
	std::string log() const;
	env_guard(const env_guard &) = delete;
	env_guard &operator=(const env_guard &) = delete;
};

} // namespace kbpf_verifier
