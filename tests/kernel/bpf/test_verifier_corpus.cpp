// Programs an independent compiler produced (clang for the little-endian
// BPF target, from tests/kernel/bpf/progs/): every one verifies, in few
// steps thanks to pruning, and runs on random contexts without leaving its
// objects, agreeing with the reference executor.
#include <random>
#include <string>
#include <vector>
#include "ktest.h"
#include "kernel/bpf/verifier_invariant.h"
#include "kernel/bpf/bpf_corpus.h"
#include "support/kboot.h"
#include "support/kbpf.h"
#include "support/kcred.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include "support/bpf_test_prog_type.h"
#include <zelvo/bpf_verifier.h>
#include <zelvo/fdtable.h>
#include <zelvo/sched.h>
#include <zelvo/workqueue.h>
#include <arch/uaccess.h>

using namespace kbpf;

namespace {

// An address in the user range: attr carries it to bpf_check as a plain number, and the test reads
// the text back directly through the same address.
constexpr unsigned long LOG_BUF = HOST_USER_START + 0x10000;
constexpr u32 LOG_SIZE = 0x10000;

class verifier_corpus : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_process_boot();
		if (!current->files)
			current->files = dup_fd(&init_files, nullptr);
		invariant::setup();
	}
	static void TearDownTestSuite() { invariant::teardown(); }
};

// The second byte packs both registers: 0x13 holds 3 in its low half for the destination and 1 in
// its high half for the source. The offset bytes fe ff form 0xfffe, which is -2 as a signed 16-bit
// value.
TEST(bpf_corpus, register_bytes_are_swapped_into_place)
{
	// r3 = *(u32 *)(r1 + 8) as the little-endian target writes it.
	prog p = bpf_corpus::from_bpfel({0x61, 0x13, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0xb7, 0x00, 0xfe, 0xff,
					 0x78, 0x56, 0x34, 0x12});
	ASSERT_EQ(p.size(), 2u);
	EXPECT_EQ(p[0].dst_reg(), 3);
	EXPECT_EQ(p[0].src_reg(), 1);
	EXPECT_EQ(p[0].off, 8);
	EXPECT_EQ(p[1].off, -2);
	EXPECT_EQ(p[1].imm, 0x12345678);
}

TEST_F(verifier_corpus, every_program_verifies_and_stays_in_bounds)
{
	std::vector<bpf_corpus::program> corpus = bpf_corpus::load_all(BPF_CORPUS_DIR);
	ASSERT_GE(corpus.size(), 6u) << BPF_CORPUS_DIR;
	for (const auto &c : corpus) {
		host_user_reset();
		struct bpf_prog *fp = make(c.insns);
		fp->type = BPF_TEST_PROG_TYPE;
		union bpf_attr attr = {};
		attr.prog_type = BPF_TEST_PROG_TYPE;
		attr.log_level = 1;
		attr.log_size = LOG_SIZE;
		attr.log_buf = LOG_BUF;
		int err;
		{
			as_user who(0, 0, cap(CAP_BPF) | cap(CAP_PERFMON));
			// fp goes in by address, so the free below releases whichever program it holds after
			// the check.
			err = bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), BPF_ATTR_SIZE);
		}
		bpf_prog_free(fp);
		flush_scheduled_work();
		std::string log((const char *)LOG_BUF);
		EXPECT_EQ(err, 0) << c.name << "\n" << log << invariant::dump(c.insns);
		size_t at = log.rfind("processed ");
		// A log without the summary ends the whole test here, so the programs after it go
		// unchecked.
		ASSERT_NE(at, std::string::npos) << c.name;
		// Ten is the length of "processed ", so parsing starts at the first digit of the count.
		EXPECT_LT(strtoul(log.c_str() + at + 10, nullptr, 10), 5000u) << c.name << ": " << log;
		if (err)
			continue;
		// The run is given c.insns because fp is already freed by now; an empty result string
		// means that no violation was found.
		EXPECT_EQ(invariant::check(c.insns, true, 0x0c0de396, 64), "") << c.name;
	}
}

} // namespace
