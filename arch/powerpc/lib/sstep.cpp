// Single instructions decoded against a saved frame and performed in
// software, for the exception paths that must finish what the core refused
// (a misaligned access, a dcbz on uncached memory). The decoder has no side
// effects; the frame changes only in regs_apply_op and the emulators.
// Portable, so the host build runs this same code.
#include <arch/sstep.h>
#include <arch/ptrace.h>
#include <arch/reg.h>
#include <arch/barrier.h>
#include <arch/cacheflush.h>
#include <arch/layout.h>
#include <arch/syscall.h>
#include <arch/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>

// Decodes one PowerPC instruction word into an analysed_instruction and then carries it out on the
// saved registers. analyse_instr returns 1 when the result is complete and regs_apply_op can
// commit it, and 0 when memory, a cache line, the MSR or an exception is involved or the word is
// not known. step_emulate joins the halves: it commits finished results, sends the memory and
// cache kinds to their emulators, and moves nip on only after success. Memory goes through
// mem_read and mem_write, which choose direct or user access by address; faults found on the user
// path leave their address in dar.
#define XER_SO 0x80000000U
#define XER_CA 0x20000000U

namespace {

// A count of 0 is split off because shifting a 32-bit value by 32 is undefined; n must be 0 to 31.
u32 rotl32(u32 v, unsigned int n) { return n ? (v << n) | (v >> (32 - n)) : v; }

// Mask of bits mb..me in IBM numbering (bit 0 is the most significant), wrapping when mb > me.
u32 mask32(unsigned int mb, unsigned int me)
{
	// The test for me == 31 avoids a shift by 32. mb 24, me 31 gives 0x000000ff; mb 28, me 3 wraps
	// and gives 0xf000000f.
	u32 m1 = 0xffffffffU >> mb, m2 = me == 31 ? 0xffffffffU : ~(0xffffffffU >> (me + 1));
	return mb <= me ? (m1 & m2) : (m1 | m2);
}

// In address and add-immediate forms a base field of 0 means the value 0, not the contents of r0.
u32 reg_or_zero(const struct pt_regs *regs, unsigned int ra) { return ra ? (u32)regs->gpr[ra] : 0; }

// CR0 from a 32-bit signed result and the summary overflow of xer.
void set_cr0(struct analysed_instruction *op, const struct pt_regs *regs, u32 val)
{
	// Call this after the result's type is set, since the helpers assign type outright and would
	// wipe SETCC.
	op->type |= SETCC;
	// An instruction that also writes XER must take the summary overflow from its new value, not
	// from the frame.
	u32 xer = (op->type & SETXER) ? op->xerval : (u32)regs->xer;
	// The field's bits are 8 less than, 4 greater than, 2 equal and 1 summary overflow: a result
	// of 0xffffffff without overflow puts 8 in the top nibble.
	u32 f = (s32)val < 0 ? 8 : (s32)val > 0 ? 4 : 2;
	if (xer & XER_SO)
		f |= 1;
	op->ccval = ((u32)regs->ccr & 0x0fffffffU) | (f << 28);
}

// A carrying add a + b + carry_in: the sum, with XER[CA] set or cleared.
void add_with_carry(struct analysed_instruction *op, const struct pt_regs *regs, int rd, u32 a, u32 b, bool carry_in)
{
	u32 sum = a + b + (carry_in ? 1 : 0);
	// A wrapped sum is below a, except when b is 0xffffffff with a carry in: 5 + 0xffffffff + 1
	// gives 5 again, yet it carries, which the second test catches.
	bool ca = sum < a || (carry_in && sum == a);
	op->type = COMPUTE | SETREG | SETXER;
	op->reg = rd;
	op->val = sum;
	op->xerval = ((u32)regs->xer & ~XER_CA) | (ca ? XER_CA : 0);
}

void do_cmp(struct analysed_instruction *op, const struct pt_regs *regs, u32 a, u32 b, bool is_signed, int crfld)
{
	u32 f;
	if (is_signed)
		f = (s32)a < (s32)b ? 8 : (s32)a > (s32)b ? 4 : 2;
	else
		f = a < b ? 8 : a > b ? 4 : 2;
	if (regs->xer & XER_SO)
		f |= 1;
	// Field 0 is the top nibble, so crfld 0 shifts by 28 and crfld 7 by 0.
	unsigned int shift = (7 - crfld) * 4;
	op->type = COMPUTE | SETCC;
	op->ccval = ((u32)regs->ccr & ~(0xfU << shift)) | (f << shift);
}

// Each TO bit enables one relation: signed less, signed greater, equal, unsigned less, unsigned
// greater. With all five set (31) one of them holds for any operands, which makes the trap
// unconditional.
bool trap_holds(unsigned int to, u32 a, u32 b)
{
	return ((to & 0x10) && (s32)a < (s32)b) || ((to & 0x08) && (s32)a > (s32)b) || ((to & 0x04) && a == b) ||
	       ((to & 0x02) && a < b) || ((to & 0x01) && a > b);
}

void do_trap(struct analysed_instruction *op, unsigned int to, u32 a, u32 b)
{
	// A trap that does not fire becomes a COMPUTE that sets nothing, so applying it just steps
	// over the instruction.
	if (trap_holds(to, a, b)) {
		op->type = INTERRUPT | INTERRUPT_PROGRAM;
		op->val = PROGRAM_TRAP;
	} else {
		op->type = COMPUTE;
	}
}

// Bit 0 is the most significant, so bi 2 tests 0x20000000, the equal bit of CR0.
bool cr_bit(const struct pt_regs *regs, unsigned int bi) { return (regs->ccr >> (31 - bi)) & 1; }

// The conditional branches: whether CTR counts and whether the branch is taken.
void do_branch_cond(struct analysed_instruction *op, const struct pt_regs *regs, u32 word, u32 target)
{
	unsigned int bo = (word >> 21) & 0x1f, bi = (word >> 16) & 0x1f;
	op->type = BRANCH;
	op->val = target;
	if (word & 1)
		op->type |= SETLK;
	bool ctr_ok = true;
	// BO bit 4 leaves CTR alone; otherwise bit 2 picks branching on zero instead of nonzero. The
	// test uses the value after the decrement, though CTR itself is changed only in regs_apply_op.
	// A bdnz (BO 16) with CTR 1 sees 0 and falls through.
	if (!(bo & 4)) {
		op->type |= DECCTR;
		bool nonzero = (u32)(regs->ctr - 1) != 0;
		ctr_ok = nonzero != (bool)(bo & 2);
	}
	// BO bit 0x10 ignores the condition; without it the CR bit must equal BO bit 8.
	bool cond_ok = (bo & 0x10) || cr_bit(regs, bi) == (bool)(bo & 8);
	if (ctr_ok && cond_ok)
		op->type |= BRTAKEN;
}

void privileged(struct analysed_instruction *op)
{
	op->type = INTERRUPT | INTERRUPT_PROGRAM;
	op->val = PROGRAM_PRIV;
}

// Only bit 0 of word matters here: it asks for CR0 to be recorded. Immediate forms have no such
// bit, so their callers pass a constant 0 or 1.
void logical_result(struct analysed_instruction *op, const struct pt_regs *regs, u32 word, int dest, u32 val)
{
	op->type = COMPUTE | SETREG;
	op->reg = dest;
	op->val = val;
	if (word & 1)
		set_cr0(op, regs, val);
}

// Counts set bits separately in each byte: 0x0103ff00 gives 0x01020800.
u32 popcnt_bytes(u32 v)
{
	u32 out = 0;
	for (int i = 0; i < 4; i++)
		out |= (u32)__builtin_popcount((v >> (8 * i)) & 0xff) << (8 * i);
	return out;
}

// Combines just the lowest bit of each byte, so 0x01000000 gives 1 and 0x02000000 gives 0. Applied
// to popcnt_bytes output it yields the parity of the whole word.
u32 parity_word(u32 v) { return ((v >> 24) ^ (v >> 16) ^ (v >> 8) ^ v) & 1; }

// Equal bytes become 0xff and others 0: 0x11223344 against 0x11003300 gives 0xff00ff00.
u32 cmpb(u32 a, u32 b)
{
	u32 out = 0;
	for (int i = 0; i < 4; i++)
		if (((a >> (8 * i)) & 0xff) == ((b >> (8 * i)) & 0xff))
			out |= 0xffU << (8 * i);
	return out;
}

void sraw(struct analysed_instruction *op, const struct pt_regs *regs, u32 word, int dest, u32 rs, unsigned int sh)
{
	u32 val, lost;
	// C++ leaves shifts of 32 or more undefined; here they fill with the sign, and the whole
	// source counts as shifted out.
	if (sh >= 32) {
		val = (s32)rs < 0 ? 0xffffffffU : 0;
		lost = rs;
	} else {
		val = (u32)((s32)rs >> sh);
		lost = sh ? rs & ((1U << sh) - 1) : 0;
	}
	// The carry marks a negative value that lost one bits, so adding it back rounds toward zero:
	// -5 shifted by 1 gives -3 with carry, and -3 + 1 is -2.
	bool ca = (s32)rs < 0 && lost;
	op->type = COMPUTE | SETREG | SETXER;
	op->reg = dest;
	op->val = val;
	op->xerval = ((u32)regs->xer & ~XER_CA) | (ca ? XER_CA : 0);
	if (word & 1)
		set_cr0(op, regs, val);
}

void mem_op(struct analysed_instruction *op, int kind, unsigned int size, int reg, u32 ea)
{
	// ORs into type so that flags set beforehand by mem_form_op survive; direct callers rely on
	// analyse_instr having zeroed op.
	op->type |= kind | SIZE(size);
	op->reg = reg;
	op->ea = ea;
}

struct mem_form {
	u16 code; // primary opcode of a D form, extended opcode of an X form
	// Kind and flags go into the operation's type as they are, so whatever a table row uses must
	// fit in eight bits.
	u8 kind, size, flags;
};

// A plain load or store: stores carry their data (byte-reversed for the
// reversing forms), update forms their base register.
void mem_form_op(struct analysed_instruction *op, const struct mem_form &f, unsigned int rd, unsigned int ra, u32 ea,
		 u32 s)
{
	op->type = f.flags;
	mem_op(op, f.kind, f.size, rd, ea);
	if (f.flags & UPDATE)
		op->update_reg = ra;
	if (f.kind == STORE) {
		u32 v = f.size == 4 ? s : f.size == 2 ? (s & 0xffff) : (s & 0xff);
		// Byte-reversed stores are swapped at decode time, so loadstore_emulate need not look at
		// BYTEREV for them; for loads it does the swap itself.
		if (f.flags & BYTEREV)
			v = f.size == 4 ? __builtin_bswap32(v) : __builtin_bswap16((u16)v);
		op->val = v;
	}
}

// Searched by code, so the order of the rows is free.
const struct mem_form x_forms[] = {
	{23, LOAD, 4, 0},           {55, LOAD, 4, UPDATE},           {87, LOAD, 1, 0},     {119, LOAD, 1, UPDATE},
	{279, LOAD, 2, 0},          {311, LOAD, 2, UPDATE},          {343, LOAD, 2, SIGNEXT},
	{375, LOAD, 2, SIGNEXT | UPDATE}, {534, LOAD, 4, BYTEREV},   {790, LOAD, 2, BYTEREV},
	{151, STORE, 4, 0},         {183, STORE, 4, UPDATE},         {215, STORE, 1, 0},   {247, STORE, 1, UPDATE},
	{407, STORE, 2, 0},         {439, STORE, 2, UPDATE},         {662, STORE, 4, BYTEREV},
	{918, STORE, 2, BYTEREV},
};

// Indexed directly by opcode minus 32, not searched: there must be one row for every opcode from
// 32 to 45, in order.
const struct mem_form d_forms[] = {
	{32, LOAD, 4, 0},  {33, LOAD, 4, UPDATE},  {34, LOAD, 1, 0},       {35, LOAD, 1, UPDATE},
	{36, STORE, 4, 0}, {37, STORE, 4, UPDATE}, {38, STORE, 1, 0},      {39, STORE, 1, UPDATE},
	{40, LOAD, 2, 0},  {41, LOAD, 2, UPDATE},  {42, LOAD, 2, SIGNEXT}, {43, LOAD, 2, SIGNEXT | UPDATE},
	{44, STORE, 2, 0}, {45, STORE, 2, UPDATE},
};

// Handles primary opcode 31, whose extended opcode selects the operation. The return value has the
// same meaning as in analyse_instr, which passes it on.
int analyse_31(struct analysed_instruction *op, const struct pt_regs *regs, u32 word)
{
	unsigned int rd = (word >> 21) & 0x1f, ra = (word >> 16) & 0x1f, rb = (word >> 11) & 0x1f;
	unsigned int xo = (word >> 1) & 0x3ff;
	u32 a = (u32)regs->gpr[ra], b = (u32)regs->gpr[rb], s = (u32)regs->gpr[rd];
	u32 xea = reg_or_zero(regs, ra) + b;
	bool ca = regs->xer & XER_CA;
	bool rc = word & 1;

	// isel keeps its condition bit number in the upper half of the xo field, so it has to be
	// recognised by the low five bits before the switch.
	if (((word >> 1) & 0x1f) == 15) { // isel, whatever the condition bit
		op->type = COMPUTE | SETREG;
		op->reg = rd;
		op->val = cr_bit(regs, (word >> 6) & 0x1f) ? reg_or_zero(regs, ra) : b;
		return 1;
	}

	switch (xo) {
	case 0:
	case 32:
		// The CR field number is the top three bits of the rD field, hence the shift by 2.
		do_cmp(op, regs, a, b, xo == 0, rd >> 2);
		return 1;
	case 4:
		do_trap(op, rd, a, b);
		return GETTYPE(op->type) == COMPUTE;
	// Carrying arithmetic.
	case 8:
		// Subtract-from is b - a, formed as ~a + b + 1. With a 3 and b 5 that gives 2 with carry
		// set, meaning no borrow.
		add_with_carry(op, regs, rd, ~a, b, true);
		break;
	case 10:
		add_with_carry(op, regs, rd, a, b, false);
		break;
	case 136:
		add_with_carry(op, regs, rd, ~a, b, ca);
		break;
	case 138:
		add_with_carry(op, regs, rd, a, b, ca);
		break;
	case 200:
		add_with_carry(op, regs, rd, ~a, 0, ca);
		break;
	case 202:
		add_with_carry(op, regs, rd, a, 0, ca);
		break;
	case 232:
		// Adding 0xffffffff subtracts one, and the incoming carry can cancel it.
		add_with_carry(op, regs, rd, ~a, 0xffffffffU, ca);
		break;
	case 234:
		add_with_carry(op, regs, rd, a, 0xffffffffU, ca);
		break;
	// Arithmetic.
	case 11:
		logical_result(op, regs, word, rd, (u32)(((u64)a * b) >> 32));
		return 1;
	case 40:
		logical_result(op, regs, word, rd, b - a);
		return 1;
	case 75:
		logical_result(op, regs, word, rd, (u32)(((s64)(s32)a * (s32)b) >> 32));
		return 1;
	case 104:
		logical_result(op, regs, word, rd, 0 - a);
		return 1;
	case 235:
		logical_result(op, regs, word, rd, a * b);
		return 1;
	case 266:
		logical_result(op, regs, word, rd, a + b);
		return 1;
	case 459: // the quotient of a division by zero is undefined: 0 here
		logical_result(op, regs, word, rd, b ? a / b : 0);
		return 1;
	case 491:
		// Besides zero divisors, 0x80000000 / -1 is kept out, because the quotient does not fit
		// and the C++ division would be undefined.
		logical_result(op, regs, word, rd,
			       (b == 0 || (a == 0x80000000U && b == 0xffffffffU)) ? 0 : (u32)((s32)a / (s32)b));
		return 1;
	// Condition-register moves.
	case 19:
		op->type = COMPUTE | SETREG;
		op->reg = rd;
		op->val = (u32)regs->ccr;
		return 1;
	case 144: {
		// Each mask bit selects one four-bit field, the highest bit being field 0: 0x81 gives the
		// mask 0xf000000f.
		unsigned int fxm = (word >> 12) & 0xff;
		u32 mask = 0;
		for (int i = 0; i < 8; i++)
			if (fxm & (0x80 >> i))
				mask |= 0xf0000000U >> (4 * i);
		op->type = COMPUTE | SETCC;
		op->ccval = ((u32)regs->ccr & ~mask) | (s & mask);
		return 1;
	}
	// Logical operations and shifts: rS is the rD field, the result goes to rA.
	case 24: {
		// Six bits of the count are used, so 32 to 63 shift everything out; they are answered with
		// 0 because the C++ shift would be undefined.
		unsigned int sh = b & 0x3f;
		logical_result(op, regs, word, ra, sh >= 32 ? 0 : s << sh);
		return 1;
	}
	case 26:
		// __builtin_clz is undefined for 0, where the count of leading zeros is 32.
		logical_result(op, regs, word, ra, s ? (u32)__builtin_clz(s) : 32);
		return 1;
	case 28:
		logical_result(op, regs, word, ra, s & b);
		return 1;
	case 60:
		logical_result(op, regs, word, ra, s & ~b);
		return 1;
	case 122:
		logical_result(op, regs, word, ra, popcnt_bytes(s));
		return 1;
	case 124:
		logical_result(op, regs, word, ra, ~(s | b));
		return 1;
	case 154:
	case 186: // the upper doubleword half of a 32-bit register is 0
		logical_result(op, regs, word, ra, parity_word(s));
		return 1;
	case 284:
		logical_result(op, regs, word, ra, ~(s ^ b));
		return 1;
	case 316:
		logical_result(op, regs, word, ra, s ^ b);
		return 1;
	case 378:
		logical_result(op, regs, word, ra, (u32)__builtin_popcount(s));
		return 1;
	case 412:
		logical_result(op, regs, word, ra, s | ~b);
		return 1;
	case 444:
		logical_result(op, regs, word, ra, s | b);
		return 1;
	case 476:
		logical_result(op, regs, word, ra, ~(s & b));
		return 1;
	case 508:
		logical_result(op, regs, word, ra, cmpb(s, b));
		return 1;
	case 536: {
		unsigned int sh = b & 0x3f;
		logical_result(op, regs, word, ra, sh >= 32 ? 0 : s >> sh);
		return 1;
	}
	case 922:
		logical_result(op, regs, word, ra, (u32)(s32)(s16)s);
		return 1;
	case 954:
		logical_result(op, regs, word, ra, (u32)(s32)(s8)s);
		return 1;
	case 792:
		sraw(op, regs, word, ra, s, b & 0x3f);
		return 1;
	case 824:
		// The immediate form takes its count from the rB field itself, so it is at most 31.
		sraw(op, regs, word, ra, s, rb);
		return 1;
	// The machine state and special registers.
	case 83:
	case 146:
		// The privilege test comes before any decoding, so user code gets a program interrupt
		// result instead of an MSR operation.
		if (user_mode(regs)) {
			privileged(op);
			return 0;
		}
		op->reg = rd;
		if (xo == 83) {
			op->type = MFMSR;
		} else {
			op->type = MTMSR;
			// For mtmsr, val is the mask of MSR bits that may change, not the new value;
			// step_emulate reads that from the register and keeps bits 0x1000 and 0x1 as they
			// were.
			op->val = 0xffffeffeU;
		}
		return 0;
	case 339:
	case 467: {
		// The register number is stored with its five-bit halves swapped: 268 (8 * 32 + 12) has 12
		// in the first field and 8 in the second.
		int spr = (int)(((word >> 16) & 0x1f) | (((word >> 11) & 0x1f) << 5));
		op->type = xo == 339 ? MFSPR : MTSPR;
		op->reg = rd;
		op->spr = spr;
		// Only XER (1), LR (8) and CTR (9) live in the frame; other numbers are reported in
		// op->spr with a return of 0.
		if (spr != 1 && spr != 8 && spr != 9)
			return 0;
		if (xo == 339)
			op->val = spr == 1 ? (u32)regs->xer : spr == 8 ? (u32)regs->link : (u32)regs->ctr;
		else
			op->val = s;
		return 1;
	}
	case 598:
		op->type = BARRIER | BARRIER_SYNC;
		return 1;
	case 854:
		op->type = BARRIER | BARRIER_EIEIO;
		return 1;
	// Cache operations; the touches carry their TH field in reg.
	case 54:
		op->type = CACHEOP | DCBST;
		op->ea = xea;
		return 0;
	case 86:
		op->type = CACHEOP | DCBF;
		op->ea = xea;
		return 0;
	case 246:
		op->type = CACHEOP | DCBTST;
		op->ea = xea;
		op->reg = rd;
		return 0;
	case 278:
		op->type = CACHEOP | DCBT;
		op->ea = xea;
		op->reg = rd;
		return 0;
	case 982:
		op->type = CACHEOP | ICBI;
		op->ea = xea;
		return 0;
	case 1014:
		op->type = CACHEOP | DCBZ;
		op->ea = xea;
		return 0;
	// The reservation pair; the plain indexed forms are looked up below.
	case 20:
		mem_op(op, LARX, 4, rd, xea);
		return 0;
	case 150:
		// The store-conditional exists only with the record bit set, as its outcome goes to CR0.
		if (!rc) {
			op->type = UNKNOWN;
			return 0;
		}
		mem_op(op, STCX, 4, rd, xea);
		op->val = s;
		return 0;
	// String forms.
	case 533:
		// The byte count is the low seven bits of XER; 0 moves nothing.
		mem_op(op, LOAD_MULTI, regs->xer & 0x7f, rd, xea);
		return 0;
	case 661:
		mem_op(op, STORE_MULTI, regs->xer & 0x7f, rd, xea);
		return 0;
	case 597:
	case 725: {
		// A count field of 0 stands for 32 bytes, and the address has no index, unlike xea.
		unsigned int nb = rb ? rb : 32;
		mem_op(op, xo == 597 ? LOAD_MULTI : STORE_MULTI, nb, rd, reg_or_zero(regs, ra));
		return 0;
	}
	default:
		for (const auto &f : x_forms) {
			if (f.code == xo) {
				mem_form_op(op, f, rd, ra, xea, s);
				return 0;
			}
		}
		op->type = UNKNOWN;
		return 0;
	}
	// The carrying arithmetic comes here.
	if (rc)
		set_cr0(op, regs, op->val);
	return 1;
}

} // namespace

int analyse_instr(struct analysed_instruction *op, const struct pt_regs *regs, u32 word)
{
	unsigned int opcode = word >> 26;
	unsigned int rd = (word >> 21) & 0x1f, ra = (word >> 16) & 0x1f, rb = (word >> 11) & 0x1f;
	u32 a = (u32)regs->gpr[ra], s = (u32)regs->gpr[rd];
	u32 simm = (u32)(s32)(s16)(word & 0xffff), uimm = word & 0xffff;
	// Computed for every opcode but used only by the D-form accesses; it wraps at 32 bits like the
	// processor's addresses.
	u32 dea = reg_or_zero(regs, ra) + simm;

	// Needed before any case runs: mem_op and set_cr0 OR into type.
	memset(op, 0, sizeof(*op));
	switch (opcode) {
	case 3:
		do_trap(op, rd, a, simm);
		return GETTYPE(op->type) == COMPUTE;
	case 7:
		op->type = COMPUTE | SETREG;
		op->reg = rd;
		op->val = a * simm;
		return 1;
	case 8:
		add_with_carry(op, regs, rd, ~a, simm, true);
		return 1;
	case 10:
	case 11:
		do_cmp(op, regs, a, opcode == 11 ? simm : uimm, opcode == 11, rd >> 2);
		return 1;
	case 12:
	case 13:
		add_with_carry(op, regs, rd, a, simm, false);
		if (opcode == 13)
			set_cr0(op, regs, op->val);
		return 1;
	case 14:
	case 15:
		op->type = COMPUTE | SETREG;
		op->reg = rd;
		// With a base field of 0 these load a constant: addis with 0x1234 gives 0x12340000.
		op->val = reg_or_zero(regs, ra) + (opcode == 15 ? uimm << 16 : simm);
		return 1;
	case 16: {
		// The two low bits are the absolute and link flags, not displacement; 0xfff8 becomes -8.
		u32 disp = (u32)(s32)(s16)(word & 0xfffc);
		do_branch_cond(op, regs, word, ((word & 2) ? 0 : (u32)regs->nip) + disp);
		return 1;
	}
	case 17:
		op->type = (word & 0xfe2) == 2 ? SYSCALL : UNKNOWN;
		return 0;
	case 18: {
		u32 disp = word & 0x03fffffc;
		// The displacement has 26 bits, so its sign bit is copied upward: 0x03fffffc becomes -4.
		if (disp & 0x02000000)
			disp |= 0xfc000000U;
		op->type = BRANCH | BRTAKEN | ((word & 1) ? SETLK : 0);
		op->val = ((word & 2) ? 0 : (u32)regs->nip) + disp;
		return 1;
	}
	case 19: {
		unsigned int xo = (word >> 1) & 0x3ff;
		switch (xo) {
		case 0: {
			unsigned int dst = (7 - (rd >> 2)) * 4, src = (7 - (ra >> 2)) * 4;
			op->type = COMPUTE | SETCC;
			op->ccval = ((u32)regs->ccr & ~(0xfU << dst)) | ((((u32)regs->ccr >> src) & 0xf) << dst);
			return 1;
		}
		case 16:
			// The target is read at decode time, so a linking form still jumps to the old LR
			// although regs_apply_op overwrites it.
			do_branch_cond(op, regs, word, (u32)regs->link & ~3U);
			return 1;
		case 528:
			do_branch_cond(op, regs, word, (u32)regs->ctr & ~3U);
			return 1;
		case 18:
			if (user_mode(regs)) {
				privileged(op);
				return 0;
			}
			op->type = RFI;
			return 0;
		case 150:
			op->type = BARRIER | BARRIER_ISYNC;
			return 1;
		case 33:
		case 129:
		case 193:
		case 225:
		case 257:
		case 289:
		case 417:
		case 449: {
			// Here the register fields are CR bit numbers: two sources and, in rd, the
			// destination.
			bool x = cr_bit(regs, ra), y = cr_bit(regs, rb), r;
			switch (xo) {
			case 33: r = !(x || y); break;
			case 129: r = x && !y; break;
			case 193: r = x != y; break;
			case 225: r = !(x && y); break;
			case 257: r = x && y; break;
			case 289: r = x == y; break;
			case 417: r = x || !y; break;
			default: r = x || y; break;
			}
			u32 bit = 0x80000000U >> rd;
			op->type = COMPUTE | SETCC;
			op->ccval = ((u32)regs->ccr & ~bit) | (r ? bit : 0);
			return 1;
		}
		default:
			op->type = UNKNOWN;
			return 0;
		}
	}
	case 20:
	case 21:
	case 23: {
		unsigned int sh = opcode == 23 ? (u32)regs->gpr[rb] & 0x1f : rb;
		u32 m = mask32((word >> 6) & 0x1f, (word >> 1) & 0x1f), rot = rotl32(s, sh);
		// Opcode 20 inserts, keeping rA outside the mask; the others clear those bits. Rotating
		// 0x12345678 by 8 with mask bits 24 to 31 yields 0x12, the top byte.
		u32 val = opcode == 20 ? (rot & m) | (a & ~m) : rot & m;
		logical_result(op, regs, word, ra, val);
		return 1;
	}
	case 24:
		logical_result(op, regs, 0, ra, s | uimm);
		return 1;
	case 25:
		logical_result(op, regs, 0, ra, s | (uimm << 16));
		return 1;
	case 26:
		logical_result(op, regs, 0, ra, s ^ uimm);
		return 1;
	case 27:
		logical_result(op, regs, 0, ra, s ^ (uimm << 16));
		return 1;
	case 28:
		// The AND immediates record CR0 unconditionally, hence the constant 1.
		logical_result(op, regs, 1, ra, s & uimm);
		return 1;
	case 29:
		logical_result(op, regs, 1, ra, s & (uimm << 16));
		return 1;
	case 31:
		return analyse_31(op, regs, word);
	case 32 ... 45:
		mem_form_op(op, d_forms[opcode - 32], rd, ra, dea, s);
		return 0;
	case 46:
		// Refuses a base register within the loaded range r(rd) to r31, which the load would
		// overwrite. With rd 29, three registers make 12 bytes.
		if (ra >= rd) {
			op->type = UNKNOWN;
			return 0;
		}
		mem_op(op, LOAD_MULTI, (32 - rd) * 4, rd, dea);
		return 0;
	case 47:
		mem_op(op, STORE_MULTI, (32 - rd) * 4, rd, dea);
		return 0;
	default:
		op->type = UNKNOWN;
		return 0;
	}
}

// Commits a decoded result and advances nip, even when the type only raises a warning, so pass
// only operations for which analyse_instr returned 1.
void regs_apply_op(struct pt_regs *regs, const struct analysed_instruction *op)
{
	unsigned long next = regs->nip + 4;

	switch (GETTYPE(op->type)) {
	case COMPUTE:
		if (op->type & SETREG)
			regs->gpr[op->reg] = op->val;
		if (op->type & SETCC)
			regs->ccr = op->ccval;
		if (op->type & SETXER)
			regs->xer = op->xerval;
		break;
	case BRANCH:
		// The link must be taken while next is still the following instruction, before a taken
		// branch replaces it.
		if (op->type & SETLK)
			regs->link = next;
		if (op->type & DECCTR)
			regs->ctr--;
		if (op->type & BRTAKEN)
			next = op->val;
		break;
	case BARRIER:
		switch (op->type & 0xe0) {
		case BARRIER_SYNC:
			mb();
			break;
		case BARRIER_ISYNC:
			isync();
			break;
		default:
			io_wmb();
			break;
		}
		break;
	case MFSPR:
	case MTSPR: {
		bool from = GETTYPE(op->type) == MFSPR;
		// Moves directly between the frame's slots; op->val is not used for these two types.
		unsigned long *spr = op->spr == 1 ? &regs->xer : op->spr == 8 ? &regs->link : op->spr == 9 ? &regs->ctr : nullptr;
		if (!spr) {
			WARN_ON_ONCE(1);
			break;
		}
		if (from)
			regs->gpr[op->reg] = *spr;
		else
			*spr = regs->gpr[op->reg];
		break;
	}
	default:
		WARN_ON_ONCE(1);
		break;
	}
	regs->nip = next;
}

// One piece of at most four bytes between a kernel buffer and user memory.
static unsigned int chunk_size(unsigned long addr, unsigned long left)
{
	// Pieces are naturally aligned and so cannot cross a page: 7 bytes from 0x1001 go as 1, 2 and
	// 4.
	if (!(addr & 3) && left >= 4)
		return 4;
	if (!(addr & 1) && left >= 2)
		return 2;
	return 1;
}

// Pieces sized by the user address's alignment; a fault sets dar to the piece's address.
static int user_mem_chunked(unsigned long to, unsigned long from, bool to_user, unsigned long count,
			    struct pt_regs *regs)
{
	while (count) {
		unsigned long user = to_user ? to : from;
		unsigned int n = chunk_size(user, count);
		// The user-access window is open for one piece at a time and closed before the result is
		// examined. Pieces copied before a fault stay copied.
		allow_user_access();
		unsigned long left = __copy_tofrom_user((void __user *)to, (const void __user *)from, n);
		prevent_user_access();
		if (left) {
			regs->dar = user;
			return -EFAULT;
		}
		to += n;
		from += n;
		count -= n;
	}
	return 0;
}

int user_mem_read_chunked(void *dst, unsigned long src, unsigned long count, struct pt_regs *regs)
{
	return user_mem_chunked((unsigned long)dst, src, false, count, regs);
}

int user_mem_write_chunked(unsigned long dst, const void *src, unsigned long count, struct pt_regs *regs)
{
	return user_mem_chunked(dst, (unsigned long)src, true, count, regs);
}

// Kernel addresses are reached directly; user addresses through the bracket.
static int mem_read(void *dst, unsigned long ea, unsigned long n, struct pt_regs *regs)
{
	// Only the address is tested, not the mode, so callers acting for user mode must check the
	// range first, as the emulators below do.
	if (ea >= TASK_SIZE) {
		memcpy(dst, (const void *)ea, n);
		return 0;
	}
	return user_mem_read_chunked(dst, ea, n, regs);
}

static int mem_write(unsigned long ea, const void *src, unsigned long n, struct pt_regs *regs)
{
	if (ea >= TASK_SIZE) {
		memcpy((void *)ea, src, n);
		return 0;
	}
	return user_mem_write_chunked(ea, src, n, regs);
}

static u32 bytes_to_value(const u8 *b, unsigned int n)
{
	// First byte is most significant whatever the host's order: 0x12, 0x34 gives 0x1234.
	u32 v = 0;
	for (unsigned int i = 0; i < n; i++)
		v = (v << 8) | b[i];
	return v;
}

static void value_to_bytes(u8 *b, u32 v, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		b[i] = (u8)(v >> (8 * (n - 1 - i)));
}

static u32 reverse(u32 v, unsigned int size)
{
	return size == 4 ? __builtin_bswap32(v) : size == 2 ? __builtin_bswap16((u16)v) : v;
}

// The user-mode range rule: the whole access below TASK_SIZE, dar at the first bad byte.
static bool user_range_ok(struct pt_regs *regs, unsigned long ea, unsigned long size)
{
	// Comparing against TASK_SIZE - size avoids an overflow in ea + size, and the first test keeps
	// that subtraction from wrapping.
	if (size <= TASK_SIZE && ea <= TASK_SIZE - size)
		return true;
	regs->dar = ea < TASK_SIZE ? TASK_SIZE - 1 : ea;
	return false;
}

static int emulate_reservation(struct pt_regs *regs, const struct analysed_instruction *op, unsigned int size)
{
	unsigned long ea = op->ea;
	// Reservations need natural alignment, so a misaligned one is refused and not split into
	// pieces, which would lose atomicity.
	if (ea & (size - 1))
		return -EACCES;
	if (size != 4)
		return -EINVAL;
	bool user = ea < TASK_SIZE;
	int err;
	if (GETTYPE(op->type) == LARX) {
		u32 v;
		if (user)
			allow_user_access();
		err = __arch_load_reserve_u32(&v, ea);
		if (user)
			prevent_user_access();
		if (err) {
			regs->dar = ea;
			return -EFAULT;
		}
		regs->gpr[op->reg] = v;
		return 0;
	}
	int stored;
	if (user)
		allow_user_access();
	err = __arch_store_conditional_u32(ea, op->val, &stored);
	if (user)
		prevent_user_access();
	if (err) {
		regs->dar = ea;
		return -EFAULT;
	}
	// CR0 is rebuilt whole: equal reports that the store happened, less and greater are cleared,
	// and summary overflow is copied from XER.
	regs->ccr = (regs->ccr & 0x0fffffffUL) | (stored ? 0x20000000UL : 0) | ((regs->xer & XER_SO) ? 0x10000000UL : 0);
	return 0;
}

// Returns 0 or a negative error and leaves nip alone; step_emulate advances it.
int loadstore_emulate(struct pt_regs *regs, const struct analysed_instruction *op)
{
	int type = GETTYPE(op->type);
	unsigned int size = GETSIZE(op->type);
	bool le = regs->msr & MSR_LE;
	unsigned long ea = op->ea;
	u8 buf[4];
	int err;

	switch (type) {
	case LOAD:
	case LOAD_MULTI:
	case STORE:
	case STORE_MULTI:
	case LARX:
	case STCX:
		break;
	default:
		return -EINVAL;
	}
	if (user_mode(regs)) {
		if (!user_range_ok(regs, ea, size))
			return -EFAULT;
	} else if (ea < TASK_SIZE && size > TASK_SIZE - ea) {
		// A kernel access may lie on either side of TASK_SIZE but not straddle it, because
		// mem_read and mem_write choose their path by start address alone.
		regs->dar = ea;
		return -EFAULT;
	}

	switch (type) {
	case LARX:
	case STCX:
		return emulate_reservation(regs, op, size);
	case LOAD: {
		err = mem_read(buf, ea, size, regs);
		if (err)
			return err;
		u32 v = bytes_to_value(buf, size);
		// The buffer was read as big-endian, so a swap is due when exactly one of little-endian
		// mode and a reversing load applies; together they cancel.
		if ((bool)(op->type & BYTEREV) != le)
			v = reverse(v, size);
		// Sign extension follows the swap, which may bring a different byte to the top: 0x8000
		// becomes 0xffff8000.
		if ((op->type & SIGNEXT) && size == 2)
			v = (u32)(s32)(s16)v;
		regs->gpr[op->reg] = v;
		break;
	}
	case STORE: {
		u32 v = op->val;
		if (le)
			v = reverse(v, size);
		// A kernel stwu of r1 into the live exception frame: the exception
		// return does the store once it has left the frame.
		if (!user_mode(regs) && size == 4 && (op->type & UPDATE) && op->reg == 1 && op->update_reg == 1 &&
		    ea >= regs->gpr[1] - 256) {
			WARN_ON(current->thread_flags & _TIF_EMULATE_STACK_STORE);
			current->thread_flags |= _TIF_EMULATE_STACK_STORE;
			// The early return skips the common base update at the end, so r1 is moved here.
			regs->gpr[1] = ea;
			return 0;
		}
		value_to_bytes(buf, v, size);
		err = mem_write(ea, buf, size, regs);
		if (err)
			return err;
		break;
	}
	default: { // the multiples and strings, four bytes a register, wrapping after r31
		unsigned int reg = (unsigned int)op->reg;
		for (unsigned int off = 0; off < size; off += 4, reg = (reg + 1) & 0x1f) {
			unsigned int n = size - off < 4 ? size - off : 4;
			if (type == LOAD_MULTI) {
				err = mem_read(buf, ea + off, n, regs);
				if (err)
					return err;
				// A short last piece is left-justified with zeros below: bytes 0xab, 0xcd give
				// 0xabcd0000. Registers filled before a fault keep their new values.
				regs->gpr[reg] = bytes_to_value(buf, n) << (8 * (4 - n));
			} else {
				value_to_bytes(buf, (u32)regs->gpr[reg] >> (8 * (4 - n)), n);
				err = mem_write(ea + off, buf, n, regs);
				if (err)
					return err;
			}
		}
		return 0;
	}
	}
	// The base changes only after the access succeeded, so a failed one can be retried from the
	// same address.
	if (op->type & UPDATE)
		regs->gpr[op->update_reg] = ea;
	return 0;
}

int dcbz_emulate(unsigned long address, struct pt_regs *regs)
{
	// Any address within the line selects the whole line, so it is rounded down first.
	unsigned long block = address & ~(unsigned long)(L1_CACHE_BYTES - 1);
	static const u32 zero = 0;

	if (user_mode(regs) && block > TASK_SIZE - L1_CACHE_BYTES) {
		regs->dar = block < TASK_SIZE ? TASK_SIZE - 1 : block;
		return -EFAULT;
	}
	for (unsigned long off = 0; off < L1_CACHE_BYTES; off += 4) {
		if (mem_write(block + off, &zero, 4, regs)) {
			// Replaces the address of the failing word, set by mem_write, with the start of the
			// line.
			regs->dar = block;
			return -EFAULT;
		}
	}
	return 0;
}

// A cache operation on ea; user lines are probed first, so a bad address fails instead of faulting.
static int cacheop_emulate(struct pt_regs *regs, const struct analysed_instruction *op)
{
	unsigned long ea = op->ea;
	int kind = op->type & CACHEOP_MASK;

	if (user_mode(regs) && ea > TASK_SIZE - 8) {
		regs->dar = ea < TASK_SIZE ? TASK_SIZE - 1 : ea;
		return -EFAULT;
	}
	// Zeroing goes ahead of the probe because its stores report their own faults.
	if (kind == DCBZ)
		return dcbz_emulate(ea, regs);
	if (kind == DCBT || kind == DCBTST) {
		// Touches are hints and succeed whatever happens; a nonzero TH field or a null address
		// simply skips the prefetch.
		if (op->reg == 0 && ea != 0) {
			if (kind == DCBTST)
				__builtin_prefetch((const void *)ea, 1);
			else
				__builtin_prefetch((const void *)ea, 0);
		}
		return 0;
	}
	u8 probe;
	if (ea < TASK_SIZE && mem_read(&probe, ea, 1, regs)) {
		regs->dar = ea;
		return -EFAULT;
	}
	// The window depends on the address, not the mode, since the kernel may also operate on user
	// lines.
	if (ea < TASK_SIZE)
		allow_user_access();
	if (kind == DCBST)
		dcache_block_clean(ea);
	else if (kind == DCBF)
		dcache_block_flush(ea);
	else
		icache_block_invalidate(ea);
	if (ea < TASK_SIZE)
		prevent_user_access();
	return 0;
}

// Returns 1 when the instruction was performed and nip moved, 0 when it is unknown, traps or
// failed, and -1 for those that must not be stepped here: system calls, rfi and an mtmsr that
// would clear MSR_RI.
int step_emulate(struct pt_regs *regs, u32 word)
{
	struct analysed_instruction op;

	if (analyse_instr(&op, regs, word) > 0) {
		// regs_apply_op has already moved nip, so this path must return before the increment at
		// the end.
		regs_apply_op(regs, &op);
		return 1;
	}
	switch (GETTYPE(op.type)) {
	case LOAD:
	case LOAD_MULTI:
	case STORE:
	case STORE_MULTI:
	case LARX:
	case STCX:
		if (loadstore_emulate(regs, &op))
			return 0;
		break;
	case CACHEOP:
		if (cacheop_emulate(regs, &op))
			return 0;
		break;
	case MFMSR:
		regs->gpr[op.reg] = regs->msr & 0x87c0ffffUL;
		break;
	case MTMSR:
		if (!(regs->gpr[op.reg] & MSR_RI))
			return -1;
		// Bits outside the mask from analyse_instr keep their current value.
		regs->msr = (regs->msr & ~(unsigned long)op.val) | (regs->gpr[op.reg] & op.val);
		break;
	case SYSCALL:
	case SYSCALL_VECTORED_0:
	case RFI:
		return -1;
	default:
		return 0;
	}
	regs->nip += 4;
	return 1;
}
