// Instruction analysis and emulation on synthetic frames over the
// simulated user range.
#include "ktest.h"
#include "support/klog.h"
#include "support/kboot.h"
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <arch/ptrace.h>
#include <arch/reg.h>
#include <arch/sstep.h>
#include <arch/syscall.h>
#include <arch/uaccess.h>

namespace {

// Starts 64 KiB below 0xc0000000, where the tests expect user space to end, so the pages at
// +0x1000 and +0x2000 can be given other permissions without touching this one.
const unsigned long UBUF = 0xbfff0000;

struct pt_regs frame(bool user)
{
	struct pt_regs r;
	// Registers a test does not set read as zero, and many expected values below rely on that,
	// such as r5 in the add row of analyse_table.
	memset(&r, 0, sizeof(r));
	// RI is set in both modes because spr_and_msr_steps expects an mtmsr that clears it to be
	// refused.
	r.msr = (user ? MSR_PR : 0) | MSR_RI;
	r.nip = 0x10000100;
	return r;
}

struct sstep_fixture : ::testing::Test {
	void SetUp() override
	{
		// Tests here mark pages absent or read-only and store through UBUF, so the user range is
		// reset before each test.
		host_user_reset();
		current->thread_flags = 0;
	}
};

} // namespace

TEST_F(sstep_fixture, analyse_table)
{
	struct pt_regs r = frame(true);
	// With r5 left at zero, add r3,r4,r5 gives 0x1000 + 0 = 0x1000, and the indexed forms with ra
	// = 0 and rb = r4 reach the same address.
	r.gpr[4] = 0x1000;
	// A ret of 1 marks rows whose outcome needs nothing more than the frame. Rows with 0 either
	// leave work to the caller, such as a memory access or an SPR read, or were not accepted. SIZE
	// counts bytes: lmw r5 fills r5 to r31, 27 registers of 4 bytes, hence 108.
	struct {
		u32 word;
		bool user;
		int ret;
		int type; // the whole type word
		u32 val;
	} cases[] = {
		{0x7c642a14, true, 1, COMPUTE | SETREG, 0x1000}, // add r3,r4,r5
		{0x7c642e14, true, 0, UNKNOWN, 0},               // addo
		{0xb8640000, true, 0, UNKNOWN, 0},               // lmw r3,0(r4): ra >= rd
		{0xb8840000, true, 0, UNKNOWN, 0},               // lmw r4,0(r4): ra == rd
		{0xb8a40000, true, 0, LOAD_MULTI | SIZE(108), 0}, // lmw r5,0(r4)
		{0x44000002, true, 0, SYSCALL, 0},
		{0x44000022, true, 0, UNKNOWN, 0}, // sc 1
		{0x4c000064, false, 0, UNKNOWN, 0}, // rfi
		{0x4c000024, false, 0, RFI, 0},     // rfid in kernel mode
		{0x4c000024, true, 0, INTERRUPT | INTERRUPT_PROGRAM, PROGRAM_PRIV},
		{0x7c6000a6, true, 0, INTERRUPT | INTERRUPT_PROGRAM, PROGRAM_PRIV}, // mfmsr from user mode
		{0x7c6000a6, false, 0, MFMSR, 0},
		{0x7fe00008, true, 0, INTERRUPT | INTERRUPT_PROGRAM, PROGRAM_TRAP}, // tw 31,0,0
		{0x7d042008, true, 1, COMPUTE, 0},                                   // tw 8,r4,r4: not taken
		{0x7c7602a6, true, 0, MFSPR, 0},                                     // mfspr r3,22
		{0x7c00222c, true, 0, CACHEOP | DCBT, 0},
		{0x7c0021ec, true, 0, CACHEOP | DCBTST, 0},
		{0x7c0027ec, true, 0, CACHEOP | DCBZ, 0},
		{0x7c0004ac, true, 1, BARRIER | BARRIER_SYNC, 0},
		{0x4c00012c, true, 1, BARRIER | BARRIER_ISYNC, 0},
		{0x7c0006ac, true, 1, BARRIER | BARRIER_EIEIO, 0},
		{0x7c602028, true, 0, LARX | SIZE(4), 0},                 // lwarx r3,0,r4
		{0x7c60212d, true, 0, STCX | SIZE(4), 0},                 // stwcx. r3,0,r4
		{0x7c60212c, true, 0, UNKNOWN, 0},                        // the same without Rc
		{0xa8640000, true, 0, LOAD | SIGNEXT | SIZE(2), 0},       // lha
		{0x7c60242c, true, 0, LOAD | BYTEREV | SIZE(4), 0},       // lwbrx
		{0x7c6404aa, true, 0, LOAD_MULTI | SIZE(32), 0},          // lswi r3,r4,0: 32 bytes
		{0x10642a14, true, 0, UNKNOWN, 0},                        // an SPE word
		{0xc0640000, true, 0, UNKNOWN, 0},                        // lfs
	};
	for (const auto &c : cases) {
		struct analysed_instruction op;
		// The frame is shared by all rows and only its mode changes, which is how the same rfid
		// word can be RFI in the kernel and a privilege interrupt in user mode.
		r.msr = (c.user ? MSR_PR : 0) | MSR_RI;
		EXPECT_EQ(analyse_instr(&op, &r, c.word), c.ret) << std::hex << c.word;
		EXPECT_EQ(op.type, c.type) << std::hex << c.word;
		// A zero val means the row makes no claim about op.val, not that the field must be zero.
		if (c.val)
			EXPECT_EQ(op.val, c.val) << std::hex << c.word;
	}
	struct analysed_instruction op;
	analyse_instr(&op, &r, 0x7c00222c);
	EXPECT_EQ(op.ea, 0x1000u) << "touch address is (ra|0) + rb";
	analyse_instr(&op, &r, 0x7c60242c);
	EXPECT_EQ(op.ea, 0x1000u);
}

// Register-only instructions stepped on a frame: results, CR and XER.
TEST_F(sstep_fixture, compute_and_branch_results)
{
	// The inputs come first, then nip, then the expected outputs. In the "add." row 1 + (-3) = -2
	// sets LT (8), and the SO bit copied from XER adds 1, so CR0 is 9. For srawi, 0x80000001
	// shifted right by 4 loses a one bit from a negative number, which sets CA. In the bdnz row
	// CTR goes from 2 to 1, still not zero, so the branch goes back 4 bytes to 0xfc.
	struct {
		const char *what;
		u32 word;
		u32 r4, r5, ccr, ctr, xer;
		unsigned long nip;
		u32 r3, ccr_out, xer_out;
		unsigned long nip_out, ctr_out;
	} cases[] = {
		{"addc carries out", 0x7c642814, 0xffffffff, 2, 0, 0, 0, 0x100, 1, 0, 0x20000000, 0x104, 0},
		{"adde carries in", 0x7c642914, 0xffffffff, 0, 0, 0, 0x20000000, 0x100, 0, 0, 0x20000000, 0x104, 0},
		{"add. sets CR0 with SO", 0x7c642a15, 1, (u32)-3, 0, 0, 0x80000000, 0x100, (u32)-2, 0x90000000,
		 0x80000000, 0x104, 0},
		{"srawi sets CA for lost ones", 0x7c832670, 0x80000001, 0, 0, 0, 0, 0x100, 0xf8000000, 0, 0x20000000, 0x104, 0},
		{"rlwinm takes the top byte", 0x5483463e, 0xab000000, 0, 0, 0, 0, 0x100, 0xab, 0, 0, 0x104, 0},
		{"cmpw into cr7", 0x7f842800, 1, 2, 0xffffffff, 0, 0, 0x100, 0x5a5a5a5a, 0xfffffff8, 0, 0x104, 0},
		{"beq taken", 0x41820008, 0, 0, 0x20000000, 0, 0, 0x100, 0, 0x20000000, 0, 0x108, 0},
		{"beq not taken", 0x41820008, 0, 0, 0, 0, 0, 0x100, 0, 0, 0, 0x104, 0},
		{"bdnz loops", 0x4200fffc, 0, 0, 0, 2, 0, 0x100, 0, 0, 0, 0xfc, 1},
		{"bdnz falls out", 0x4200fffc, 0, 0, 0, 1, 0, 0x100, 0, 0, 0, 0x104, 0},
		{"isel on a clear bit", 0x7c64289e, 7, 9, 0, 0, 0, 0x100, 9, 0, 0, 0x104, 0},
		{"isel on a set bit", 0x7c64289e, 7, 9, 0x20000000, 0, 0, 0x100, 7, 0x20000000, 0, 0x104, 0},
		{"subfic borrows", 0x20640005, 6, 0, 0, 0, 0, 0x100, (u32)-1, 0, 0, 0x104, 0},
		{"divw by zero is 0", 0x7c642bd6, 5, 0, 0, 0, 0, 0x100, 0, 0, 0, 0x104, 0},
	};
	for (const auto &c : cases) {
		struct pt_regs r = frame(true);
		// The marker shows whether r3 was written: the cmpw row expects it back unchanged.
		r.gpr[3] = 0x5a5a5a5a;
		r.gpr[4] = c.r4;
		r.gpr[5] = c.r5;
		r.ccr = c.ccr;
		r.ctr = c.ctr;
		r.xer = c.xer;
		r.nip = c.nip;
		EXPECT_EQ(step_emulate(&r, c.word), 1) << c.what;
		// Primary opcode 16 is the conditional branch. Those rows hold 0 in the r3 column while r3
		// keeps its marker, so the comparison is left out for them.
		if (c.word >> 26 != 16)
			EXPECT_EQ(r.gpr[3], c.r3) << c.what;
		EXPECT_EQ(r.ccr, c.ccr_out) << c.what;
		EXPECT_EQ(r.xer, c.xer_out) << c.what;
		EXPECT_EQ(r.nip, c.nip_out) << c.what;
		EXPECT_EQ(r.ctr, c.ctr_out) << c.what;
	}
	// bl sets the link register to the next instruction.
	struct pt_regs r = frame(true);
	EXPECT_EQ(step_emulate(&r, 0x48000011), 1); // bl +0x10
	EXPECT_EQ(r.link, 0x10000104ul);
	EXPECT_EQ(r.nip, 0x10000110ul);
	// A different value is put in first, so that the final check can only pass if mtlr wrote the
	// register.
	r.link = 0x20000000;
	r.gpr[3] = 0x77;
	EXPECT_EQ(step_emulate(&r, 0x7c6803a6), 1); // mtlr r3
	EXPECT_EQ(r.link, 0x77ul);
}

TEST_F(sstep_fixture, spr_and_msr_steps)
{
	struct pt_regs r = frame(true);
	// The three results of step_emulate differ: 1 means done with nip moved on, 0 means nothing
	// was done and nip still points at the instruction, and -1 means the instruction must not be
	// stepped.
	EXPECT_EQ(step_emulate(&r, 0x7c7602a6), 0) << "mfspr of the decrementer is left to the caller";
	EXPECT_EQ(r.nip, 0x10000100ul);
	EXPECT_EQ(step_emulate(&r, 0x44000002), -1) << "a system call cannot be stepped";

	r = frame(false);
	// Bit 0x00020000 lies outside the mask 0x87c0ffff, so mfmsr must return 0x9032 without it.
	r.msr = 0x00029032;
	EXPECT_EQ(step_emulate(&r, 0x7c6000a6), 1);
	EXPECT_EQ(r.gpr[3], 0x00009032ul & 0x87c0ffffUL);
	r.gpr[4] = 0x8000; // no RI
	EXPECT_EQ(step_emulate(&r, 0x7c800124), -1) << "mtmsr that clears RI";
	// 0x1003 holds ME, RI and LE. ME was already set in the old msr and the LE asked for here must
	// not arrive, while 0x20, 0x10 and 0x20000 of the old value are dropped because r4 lacks them.
	r.gpr[4] = 0x1003 | MSR_EE;
	EXPECT_EQ(step_emulate(&r, 0x7c800124), 1);
	EXPECT_EQ(r.msr, 0x00001000ul | MSR_RI | MSR_EE) << "ME and LE are kept, the rest taken";
}

TEST_F(sstep_fixture, loads_byte_order_and_pieces)
{
	// The bytes run 0x11, 0x22, 0x33, 0x44 and so on. As no two of the first four are equal, a
	// wrong byte order shows in the loaded word.
	u8 *m = (u8 *)UBUF;
	for (int i = 0; i < 16; i++)
		m[i] = (u8)(0x11 * (i + 1));
	struct analysed_instruction op;
	struct pt_regs r = frame(true);
	r.gpr[4] = UBUF;

	analyse_instr(&op, &r, 0x80640000); // lwz
	ASSERT_EQ(loadstore_emulate(&r, &op), 0);
	EXPECT_EQ(r.gpr[3], 0x11223344ul);
	analyse_instr(&op, &r, 0x7c60242c); // lwbrx
	ASSERT_EQ(loadstore_emulate(&r, &op), 0);
	EXPECT_EQ(r.gpr[3], 0x44332211ul);

	// The frame's LE bit swaps the roles of the two loads, so the expected values are those of the
	// big-endian pair exchanged.
	r.msr |= MSR_LE;
	analyse_instr(&op, &r, 0x80640000);
	ASSERT_EQ(loadstore_emulate(&r, &op), 0);
	EXPECT_EQ(r.gpr[3], 0x44332211ul) << "little-endian lwz reverses";
	analyse_instr(&op, &r, 0x7c60242c);
	ASSERT_EQ(loadstore_emulate(&r, &op), 0);
	EXPECT_EQ(r.gpr[3], 0x11223344ul) << "little-endian lwbrx is memory order";
	r.msr &= ~(unsigned long)MSR_LE;

	// The halfword at offset 1 becomes 0x8001, whose top bit is set, so lha must extend it to
	// 0xffff8001.
	m[1] = 0x80;
	m[2] = 0x01;
	analyse_instr(&op, &r, 0xa8640001); // lha r3,1(r4): misaligned, sign-extended
	ASSERT_EQ(loadstore_emulate(&r, &op), 0);
	EXPECT_EQ(r.gpr[3], 0xffff8001ul);

	r.gpr[3] = 0xdeadbeef;
	// The word covers bytes 3 to 6 and so crosses a word boundary. Its first and last bytes show
	// that it was stored whole and in big-endian order.
	analyse_instr(&op, &r, 0x94640003); // stwu r3,3(r4)
	ASSERT_EQ(loadstore_emulate(&r, &op), 0);
	EXPECT_EQ(m[3], 0xde);
	EXPECT_EQ(m[6], 0xef);
	EXPECT_EQ(r.gpr[4], UBUF + 3) << "update form writes the address back";

	// The update form has moved r4 to UBUF + 3, so the base must be put back before the next
	// analysis.
	r.gpr[4] = UBUF;
	analyse_instr(&op, &r, 0xb8a40000); // lmw r5,0(r4): 27 registers, 108 bytes
	for (int i = 0; i < 108; i++)
		m[i] = (u8)i;
	ASSERT_EQ(loadstore_emulate(&r, &op), 0);
	EXPECT_EQ(r.gpr[5], 0x00010203ul);
	// r31 is the 27th register, so it takes bytes 104 to 107, which are 0x68 to 0x6b.
	EXPECT_EQ(r.gpr[31], 0x68696a6bul);

	// The low bits of XER carry the byte count for lswx, so they must be set before the word is
	// analysed. r4 is both the base and the second target: it ends up as bytes 4 and 5 followed by
	// zeros.
	r.xer = 6;
	analyse_instr(&op, &r, 0x7c60242a); // lswx r3,0,r4: 6 bytes, the last left-justified
	ASSERT_EQ(loadstore_emulate(&r, &op), 0);
	EXPECT_EQ(r.gpr[3], 0x00010203ul);
	EXPECT_EQ(r.gpr[4], 0x04050000ul);
}

TEST_F(sstep_fixture, bad_addresses_set_dar)
{
	struct analysed_instruction op;
	// For an access that starts in user space and runs out of it, dar is the last user byte:
	// 0xbffffffe + 4 passes 0xc0000000, giving 0xbfffffff. An access that starts outside reports
	// its own address. A dar of 0 is not checked.
	struct {
		unsigned long base;
		u32 word;
		int err;
		unsigned long dar;
	} cases[] = {
		{0xbffffffe, 0x80640000, -EFAULT, 0xbfffffff}, // lwz across the top of user space
		{0xc0000000, 0x80640000, -EFAULT, 0xc0000000},
		{UBUF + 0x1001, 0x80640000, -EFAULT, UBUF + 0x1001}, // absent page: the piece's address
		{UBUF + 2, 0x7c602028, -EACCES, 0},                  // lwarx misaligned
		{UBUF + 2, 0x7c60212d, -EACCES, 0},                  // stwcx. misaligned
	};
	host_user_set_pages(UBUF + 0x1000, 0x1000, HOST_USER_ABSENT);
	for (const auto &c : cases) {
		struct pt_regs r = frame(true);
		r.gpr[4] = c.base;
		analyse_instr(&op, &r, c.word);
		EXPECT_EQ(loadstore_emulate(&r, &op), c.err) << std::hex << c.base;
		if (c.dar)
			EXPECT_EQ(r.dar, c.dar) << std::hex << c.base;
	}
	// Without a fault the reservation pair runs; stwcx. reports success in CR0.
	struct pt_regs r = frame(true);
	r.gpr[4] = UBUF;
	r.gpr[3] = 0x01020304;
	// SO is set in XER so that its copy in CR0 can be seen. The store runs with no lwarx before it
	// and is expected to succeed; the lwarx that follows reads the stored word back through
	// memory.
	r.xer = 0x80000000;
	analyse_instr(&op, &r, 0x7c60212d);
	EXPECT_EQ(loadstore_emulate(&r, &op), 0);
	EXPECT_EQ(r.ccr, 0x30000000ul) << "EQ and SO";
	analyse_instr(&op, &r, 0x7ca02028); // lwarx r5,0,r4
	EXPECT_EQ(loadstore_emulate(&r, &op), 0);
	EXPECT_EQ(r.gpr[5], 0x01020304ul);

	// A floating-point load is not the emulator's.
	analyse_instr(&op, &r, 0x80640000);
	// The type is set by hand because analyse_instr answers UNKNOWN for lfs, as analyse_table
	// shows, and so would not produce this case.
	op.type = LOAD_FP | SIZE(4);
	EXPECT_EQ(loadstore_emulate(&r, &op), -EINVAL);
}

TEST_F(sstep_fixture, kernel_stack_store_is_deferred)
{
	static unsigned long stack[64];
	struct pt_regs r = frame(false);
	// With 4-byte longs the 32 bytes are 8 entries, so the old r1 would be stored in stack[55].
	// The mark placed there shows that r1 moves while memory stays as it was, and only the thread
	// flag records the pending store.
	r.gpr[1] = (unsigned long)&stack[63];
	stack[55] = 0x1234;
	EXPECT_EQ(step_emulate(&r, 0x9421ffe0), 1); // stwu r1,-32(r1)
	EXPECT_EQ(r.gpr[1], (unsigned long)&stack[63] - 32);
	EXPECT_EQ(current->thread_flags & _TIF_EMULATE_STACK_STORE, (unsigned long)_TIF_EMULATE_STACK_STORE);
	EXPECT_EQ(stack[55], 0x1234ul) << "the store itself waits for the exception return";
	current->thread_flags = 0;
}

TEST_F(sstep_fixture, dcbz_and_touches)
{
	u8 *m = (u8 *)UBUF;
	// Three 32-byte blocks are filled. Offset 37 falls in the middle one, so bytes 32 to 63 are
	// cleared and the neighbours 31 and 64 must survive.
	memset(m, 0xaa, 96);
	struct pt_regs r = frame(true);
	r.gpr[4] = UBUF + 37;
	EXPECT_EQ(step_emulate(&r, 0x7c0027ec), 1); // dcbz 0,r4
	EXPECT_EQ(m[31], 0xaa);
	for (int i = 32; i < 64; i++)
		ASSERT_EQ(m[i], 0) << i;
	EXPECT_EQ(m[64], 0xaa);

	EXPECT_EQ(dcbz_emulate(0xbfffffe8, &r), 0) << "the last user block";
	// The address is rounded down to its block before it is checked, so dar is 0xc0000000 and not
	// 0xc0000010. The read-only page below gives its block start in the same way.
	EXPECT_EQ(dcbz_emulate(0xc0000010, &r), -EFAULT);
	EXPECT_EQ(r.dar, 0xc0000000ul);
	host_user_set_pages(UBUF + 0x2000, 0x1000, HOST_USER_RO);
	EXPECT_EQ(dcbz_emulate(UBUF + 0x2004, &r), -EFAULT);
	EXPECT_EQ(r.dar, UBUF + 0x2000);

	// Eight bytes from here would pass 0xc0000000, so the touch is not completed. nip stays at
	// 0x100, and the good touch after it therefore ends at 0x104.
	r.gpr[4] = 0xbffffffc;
	r.nip = 0x100;
	EXPECT_EQ(step_emulate(&r, 0x7c00222c), 0) << "a touch past the last user doubleword";
	EXPECT_EQ(r.dar, 0xbffffffful);
	r.gpr[4] = UBUF;
	EXPECT_EQ(step_emulate(&r, 0x7c00222c), 1);
	EXPECT_EQ(r.nip, 0x104ul);
}
