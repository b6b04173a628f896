/*
 * bpf_check over programs clang compiled for the BPF target (packet and
 * context loops, a switch, spills, 32-bit arithmetic) and over 30 branch
 * diamonds on a context scalar, which without pruning would be 2^30 paths.
 * Each row carries the load's statistics: instructions processed, states
 * stored, the most alive at once. No independent verifier exists to
 * compare with, so the benchmark reports times and counts only.
 */
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "bench_report.h"
#include "kernel/bpf/bpf_corpus.h"
#include "support/bpf_test_prog_type.h"
#include "support/kbpf.h"
#include "support/kcred.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include <zelvo/bpf_verifier.h>
#include <zelvo/fdtable.h>
#include <zelvo/sched.h>
#include <zelvo/workqueue.h>
#include <arch/uaccess.h>

namespace {

constexpr unsigned long LOG_BUF = HOST_USER_START + 0x10000;
constexpr u32 LOG_SIZE = 0x10000;

struct stats {
	unsigned long processed, total_states, peak_states;
};

// One load; with stats set, at the statistics log level and parsed.
int verify(const kbpf::prog &p, stats *st)
{
	struct bpf_prog *fp = kbpf::make(p);
	fp->type = BPF_TEST_PROG_TYPE;
	union bpf_attr attr = {};
	attr.prog_type = BPF_TEST_PROG_TYPE;
	if (st) {
		host_user_reset();
		attr.log_level = BPF_LOG_STATS;
		attr.log_size = LOG_SIZE;
		attr.log_buf = LOG_BUF;
	}
	int err;
	{
		as_user who(0, 0, 1ULL << CAP_BPF | 1ULL << CAP_PERFMON);
		err = bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), BPF_ATTR_SIZE);
	}
	bpf_prog_free(fp);
	flush_scheduled_work();
	if (st) {
		std::string log((const char *)LOG_BUF);
		auto field = [&log](const char *name) {
			size_t at = log.find(name);
			return at == std::string::npos ? 0UL : std::strtoul(log.c_str() + at + std::string(name).size(), nullptr, 10);
		};
		st->processed = field("processed ");
		st->total_states = field(" total_states ");
		st->peak_states = field(" peak_states ");
		if (!st->processed)
			return -1;
	}
	return err;
}

void BM_verify(benchmark::State &state, kbpf::prog p)
{
	stats st;
	if (verify(p, &st)) {
		state.SkipWithError("refused");
		return;
	}
	for (auto _ : state)
		benchmark::DoNotOptimize(verify(p, nullptr));
	state.counters["insns_processed"] = (double)st.processed;
	state.counters["total_states"] = (double)st.total_states;
	state.counters["peak_states"] = (double)st.peak_states;
}

kbpf::prog diamonds(int n)
{
	kbpf::prog p = {kbpf::ldx(BPF_W, 2, 1, 8), kbpf::mov64_imm(3, 0)};
	for (int k = 0; k < n; k++) {
		p.push_back(kbpf::jmp_imm(BPF_JSET, 2, 1 << k, 1));
		p.push_back(kbpf::alu64_imm(BPF_ADD, 3, 1));
	}
	p.push_back(kbpf::mov64_imm(0, 0));
	p.push_back(kbpf::exit_insn());
	return p;
}

} // namespace

int main(int argc, char **argv)
{
	ktest_vfs_boot();
	ktest_process_boot();
	if (!current->files)
		current->files = dup_fd(&init_files, nullptr);
	bpf_test_prog_type_install();
	std::vector<bpf_corpus::program> corpus = bpf_corpus::load_all(BPF_CORPUS_DIR);
	if (corpus.empty()) {
		std::fprintf(stderr, "no programs in %s\n", BPF_CORPUS_DIR);
		return 1;
	}
	for (auto &c : corpus)
		benchmark::RegisterBenchmark(("bpf_check/" + c.name).c_str(), BM_verify, c.insns);
	benchmark::RegisterBenchmark("bpf_check/diamonds_30", BM_verify, diamonds(30));
	return bench_main(argc, argv);
}
