// The alignment interrupt on synthetic frames: SPE vector accesses, the
// instruction emulation behind the rest, and the signals for what is refused.
#include "ktest.h"
#include "support/klog.h"
#include "support/kboot.h"
#include "support/ksignal.h"
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <arch/ptrace.h>
#include <arch/reg.h>
#include <arch/sstep.h>
#include <arch/syscall.h>
#include <arch/uaccess.h>

namespace {

const unsigned long TEXT = 0xbfff4000, DATA = 0xbfff8001;

struct align_fixture : ::testing::Test {
	struct pt_regs r;
	void SetUp() override
	{
		host_user_reset();
		memset(&r, 0, sizeof(r));
		r.msr = MSR_PR;
		r.nip = TEXT;
		r.dar = DATA;
		current->thread.regs = &r;
		current->thread.align_ctl = 0;
		current->thread.dbcr0 = 0;
		memset(current->thread.evr, 0, sizeof(current->thread.evr));
		ktest_user_faults_begin();
		sigset_clear(&current->blocked);
	}
	void TearDown() override { ktest_user_faults_end(); }
	void insn(u32 word)
	{
		u32 be = __builtin_bswap32(word);
		memcpy((void *)r.nip, &be, 4);
	}
	bool signalled(int sig) { return sigset_has(&current->pending.signal, sig); }
};

// An SPE indexed access with rD 5, rA 4, rB 3: the function code picks the table entry.
u32 spe_x(u32 func) { return (4U << 26) | (5U << 21) | (4U << 16) | (3U << 11) | func; }

} // namespace

TEST_F(align_fixture, spe_loads_fill_both_halves)
{
	struct {
		const char *what;
		u32 func;
		u8 bytes[8];
		u32 upper, lower;
	} cases[] = {
		{"evlddx", 0x300, {1, 2, 3, 4, 5, 6, 7, 8}, 0x01020304, 0x05060708},
		{"evlhhesplatx", 0x308, {0x12, 0x34}, 0x12340000, 0x12340000},
		{"evlhhousplatx", 0x30c, {0x80, 0x01}, 0x00008001, 0x00008001},
		{"evlhhossplatx", 0x30e, {0x80, 0x01}, 0xffff8001, 0xffff8001},
		{"evlwhex", 0x310, {0xaa, 0xbb, 0xcc, 0xdd}, 0xaabb0000, 0xccdd0000},
		{"evlwhosx", 0x316, {0x80, 0x00, 0x7f, 0xff}, 0xffff8000, 0x00007fff},
		{"evlwwsplatx", 0x318, {1, 2, 3, 4}, 0x01020304, 0x01020304},
		{"evlwhsplatx", 0x31c, {1, 2, 3, 4}, 0x01020102, 0x03040304},
	};
	for (const auto &c : cases) {
		SetUp();
		memcpy((void *)DATA, c.bytes, 8);
		insn(spe_x(c.func));
		alignment_exception(&r);
		EXPECT_EQ(current->thread.evr[5], (unsigned long)c.upper) << c.what;
		EXPECT_EQ(r.gpr[5], (unsigned long)c.lower) << c.what;
		EXPECT_EQ(r.nip, TEXT + 4) << c.what;
		EXPECT_FALSE(signalled(SIGBUS)) << c.what;
	}
}

TEST_F(align_fixture, spe_stores_write_the_selected_bytes)
{
	struct {
		const char *what;
		u32 func;
		unsigned int len;
		u8 bytes[8];
	} cases[] = {
		{"evstddx", 0x320, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
		{"evstwhex", 0x330, 4, {0x11, 0x22, 0x55, 0x66}},
		{"evstwhox", 0x334, 4, {0x33, 0x44, 0x77, 0x88}},
		{"evstwwex", 0x338, 4, {0x11, 0x22, 0x33, 0x44}},
		{"evstwwox", 0x33c, 4, {0x55, 0x66, 0x77, 0x88}},
	};
	for (const auto &c : cases) {
		SetUp();
		memset((void *)DATA, 0xee, 9);
		current->thread.evr[5] = 0x11223344;
		r.gpr[5] = 0x55667788;
		insn(spe_x(c.func));
		alignment_exception(&r);
		EXPECT_EQ(memcmp((void *)DATA, c.bytes, c.len), 0) << c.what;
		EXPECT_EQ(((u8 *)DATA)[c.len], 0xee) << c.what << ": nothing beyond";
		EXPECT_EQ(r.nip, TEXT + 4) << c.what;
	}
	// An invalid table slot and a range past the top of user space.
	SetUp();
	insn(spe_x(0x306));
	EXPECT_EQ(fix_alignment(&r), -EINVAL);
	r.dar = 0xbffffffc;
	insn(spe_x(0x300));
	EXPECT_EQ(fix_alignment(&r), -EFAULT);
}

TEST_F(align_fixture, refusals_become_signals)
{
	// The task asked for SIGBUS: nothing is emulated.
	current->thread.align_ctl = 2;
	memcpy((void *)DATA, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
	insn(spe_x(0x300));
	alignment_exception(&r);
	EXPECT_TRUE(signalled(SIGBUS));
	EXPECT_EQ(ktest_fault_siginfo(SIGBUS).si_code, 1);
	EXPECT_EQ(ktest_fault_siginfo(SIGBUS).fault.addr, DATA);
	EXPECT_EQ(r.gpr[5], 0ul);
	EXPECT_EQ(r.nip, TEXT);

	// A reservation is never emulated.
	SetUp();
	r.gpr[4] = DATA;
	insn(0x7c602028); // lwarx r3,0,r4
	EXPECT_EQ(fix_alignment(&r), -EIO);
	alignment_exception(&r);
	EXPECT_TRUE(signalled(SIGBUS));
	EXPECT_EQ(ktest_fault_siginfo(SIGBUS).si_code, 1);

	// An unaligned load from an absent page: SIGSEGV at the byte that failed.
	SetUp();
	host_user_set_pages(0xbfffa000, 0x1000, HOST_USER_ABSENT);
	r.gpr[4] = 0xbfff9ffe;
	insn(0x80640000); // lwz r3,0(r4)
	alignment_exception(&r);
	EXPECT_TRUE(signalled(SIGSEGV));
	EXPECT_EQ(ktest_fault_siginfo(SIGSEGV).si_code, SEGV_ACCERR);
	EXPECT_EQ(ktest_fault_siginfo(SIGSEGV).fault.addr, 0xbfffa000ul);

	// Copy/paste forms and unknown words.
	SetUp();
	insn(0x7c00060c);
	EXPECT_EQ(fix_alignment(&r), -EIO);
	insn(0x7c642a14); // add
	EXPECT_EQ(fix_alignment(&r), -EINVAL);
}

TEST_F(align_fixture, ordinary_accesses_are_emulated)
{
	memcpy((void *)DATA, "\x12\x34\x56\x78", 4);
	r.gpr[4] = DATA;
	insn(0x80640000); // lwz r3,0(r4)
	alignment_exception(&r);
	EXPECT_EQ(r.gpr[3], 0x12345678ul);
	EXPECT_EQ(r.nip, TEXT + 4);

	// Little-endian task: the instruction word is swapped too.
	SetUp();
	r.msr |= MSR_LE;
	memcpy((void *)DATA, "\x12\x34\x56\x78", 4);
	r.gpr[4] = DATA;
	u32 le = 0x80640000;
	memcpy((void *)TEXT, &le, 4); // host order is little-endian
	EXPECT_EQ(fix_alignment(&r), 1);
	EXPECT_EQ(r.gpr[3], 0x78563412ul);

	// dcbz on a block.
	SetUp();
	memset((void *)0xbfff8000, 0xaa, 64);
	r.gpr[4] = 0xbfff8020;
	insn(0x7c0027ec);
	EXPECT_EQ(fix_alignment(&r), 1);
	EXPECT_EQ(((u8 *)0xbfff8020)[31], 0);
	EXPECT_EQ(((u8 *)0xbfff801f)[0], 0xaa);
}

TEST_F(align_fixture, kernel_spe_faults_are_not_emulated)
{
	static u32 kernel_text;
	kernel_text = __builtin_bswap32(spe_x(0x300));
	r.msr = 0;
	r.nip = (unsigned long)&kernel_text;
	memcpy((void *)DATA, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
	EXPECT_EQ(fix_alignment(&r), 0);
	EXPECT_EQ(r.gpr[5], 0ul);
	EXPECT_EQ(current->thread.evr[5], 0ul);
}
