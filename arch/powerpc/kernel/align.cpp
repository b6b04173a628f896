// The alignment interrupt: the access the core refused is done in software
// where it can be, so user programs keep running; SPE vector loads and
// stores have their own table, the rest goes through the instruction
// emulation. What cannot be done becomes SIGBUS or SIGSEGV, or in kernel
// mode the exception-table fix-up or an oops.
#include <arch/sstep.h>
#include <arch/ptrace.h>
#include <arch/reg.h>
#include <arch/layout.h>
#include <arch/syscall.h>
#include <arch/switch_to.h>
#include <arch/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/irqflags.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/string.h>

#ifndef BUS_ADRALN
#define BUS_ADRALN 1
#endif

/* The task asked for a signal on every unaligned access (prctl). */
#define PR_UNALIGN_SIGBUS 2

#define SPE_ST 0x01 /* a store */
#define SPE_SE 0x02 /* sign-extend the halfwords */
#define SPE_W 0x40  /* word element order */
#define SPE_D 0x80  /* doubleword element order */

struct aligninfo {
	u8 len;
	u8 flags;
};

// By bits 1-5 of the instruction; a length of 0 marks an invalid form.
const struct aligninfo spe_aligninfo[32] = {
	{8, SPE_D},         // 0 evldd[x]
	{8, SPE_W},         // 1 evldw[x]
	{8, 0},             // 2 evldh[x]
	{0, 0},             //
	{2, 0},             // 4 evlhhesplat[x]
	{0, 0},             //
	{2, 0},             // 6 evlhhousplat[x]
	{2, SPE_SE},        // 7 evlhhossplat[x]
	{4, 0},             // 8 evlwhe[x]
	{0, 0},             //
	{4, 0},             // 10 evlwhou[x]
	{4, SPE_SE},        // 11 evlwhos[x]
	{4, SPE_W},         // 12 evlwwsplat[x]
	{0, 0},             //
	{4, 0},             // 14 evlwhsplat[x]
	{0, 0},             //
	{8, SPE_D | SPE_ST}, // 16 evstdd[x]
	{8, SPE_W | SPE_ST}, // 17 evstdw[x]
	{8, SPE_ST},         // 18 evstdh[x]
	{0, 0},              {0, 0}, {0, 0}, {0, 0}, {0, 0},
	{4, SPE_ST},         // 24 evstwhe[x]
	{0, 0},              //
	{4, SPE_ST},         // 26 evstwho[x]
	{0, 0},              //
	{4, SPE_W | SPE_ST}, // 28 evstwwe[x]
	{0, 0},              //
	{4, SPE_W | SPE_ST}, // 30 evstwwo[x]
	{0, 0},
};

static u16 half(u64 v, int i) { return (u16)(v >> (48 - 16 * i)); }

int spe_alignment_emulate(struct pt_regs *regs, unsigned int reg, u32 word)
{
	unsigned int index = (word >> 1) & 0x1f;
	unsigned int len = spe_aligninfo[index].len, flags = spe_aligninfo[index].flags;
	unsigned long ea = regs->dar;
	u8 bytes[8];

	if (!user_mode(regs))
		return 0;
	if (!len)
		return -EINVAL;
	spe_flush_to_thread(current);
	struct thread_struct *t = &current->thread;
	u64 r = ((u64)t->evr[reg] << 32) | (u32)regs->gpr[reg];

	if (flags & SPE_ST) {
		u64 v;
		switch (index) {
		case 16:
		case 17:
		case 18:
			v = r;
			break;
		case 24: // the high halfwords of both words
			v = ((u64)half(r, 0) << 16) | half(r, 2);
			break;
		case 26: // the low halfwords
			v = ((u64)half(r, 1) << 16) | half(r, 3);
			break;
		case 28:
			v = r >> 32;
			break;
		case 30:
			v = (u32)r;
			break;
		default:
			return -EINVAL;
		}
		for (unsigned int i = 0; i < len; i++)
			bytes[i] = (u8)(v >> (8 * (len - 1 - i)));
		if (len > TASK_SIZE || ea > TASK_SIZE - len)
			return -EFAULT;
		if (user_mem_write_chunked(ea, bytes, len, regs))
			return -EFAULT;
		return 1;
	}

	if (len > TASK_SIZE || ea > TASK_SIZE - len)
		return -EFAULT;
	if (user_mem_read_chunked(bytes, ea, len, regs))
		return -EFAULT;
	u64 tv = 0;
	for (unsigned int i = 0; i < len; i++)
		tv = (tv << 8) | bytes[i];
	u16 t2 = half(tv, 2), t3 = half(tv, 3);
	u32 w1 = (u32)tv;
	u16 h[4];
	for (int i = 0; i < 4; i++)
		h[i] = half(tv, i);
	switch (index) {
	case 0:
	case 1:
	case 2:
		break;
	case 4:
		h[0] = h[2] = t3;
		h[1] = h[3] = 0;
		break;
	case 6:
	case 7:
		h[1] = h[3] = t3;
		h[0] = h[2] = 0;
		break;
	case 8:
		h[0] = t2;
		h[2] = t3;
		h[1] = h[3] = 0;
		break;
	case 10:
	case 11:
		h[1] = t2;
		h[3] = t3;
		h[0] = h[2] = 0;
		break;
	case 12:
		h[0] = h[2] = (u16)(w1 >> 16);
		h[1] = h[3] = (u16)w1;
		break;
	case 14:
		h[0] = h[1] = t2;
		h[2] = h[3] = t3;
		break;
	default:
		return -EINVAL;
	}
	u32 upper = ((u32)h[0] << 16) | h[1], lower = ((u32)h[2] << 16) | h[3];
	if (flags & SPE_SE) {
		upper = (u32)(s32)(s16)h[1];
		lower = (u32)(s32)(s16)h[3];
	}
	t->evr[reg] = upper;
	regs->gpr[reg] = lower;
	return 1;
}

// The instruction at nip: kernel text directly, user text with the window open.
static int alignment_insn_read(struct pt_regs *regs, u32 *word)
{
	__be32 be;
	if (regs->nip >= TASK_SIZE) {
		memcpy(&be, (const void *)regs->nip, 4);
	} else {
		allow_user_access();
		unsigned long left = __copy_tofrom_user(&be, (const void __user *)regs->nip, 4);
		prevent_user_access();
		if (left)
			return -EFAULT;
	}
	*word = be32_to_cpu(be);
	return 0;
}

int fix_alignment(struct pt_regs *regs)
{
	u32 word;
	struct analysed_instruction op;

	if (alignment_insn_read(regs, &word))
		return -EFAULT;
	if (regs->msr & MSR_LE)
		word = __builtin_bswap32(word);
	if ((word >> 26) == 4)
		return spe_alignment_emulate(regs, (word >> 21) & 0x1f, word);
	if ((word & 0xfc0006fe) == 0x7c00060c) // copy and paste
		return -EIO;
	analyse_instr(&op, regs, word);
	int type = GETTYPE(op.type);
	if (type >= LOAD && type <= STCX) {
		if (type == LARX || type == STCX)
			return -EIO;
		int err = loadstore_emulate(regs, &op);
		return err ? err : 1;
	}
	if (type == CACHEOP && (op.type & CACHEOP_MASK) == DCBZ) {
		WARN_ON_ONCE(!user_mode(regs));
		int err = dcbz_emulate(op.ea, regs);
		return err ? err : 1;
	}
	return -EINVAL;
}

extern "C" void alignment_exception(struct pt_regs *regs)
{
	int sig, code, fixed = 0;

	interrupt_entry_steps(regs);
	if (regs->msr & MSR_EE)
		local_irq_enable();
	if (current->thread.align_ctl & PR_UNALIGN_SIGBUS) {
		sig = SIGBUS;
		code = BUS_ADRALN;
	} else {
		fixed = fix_alignment(regs);
		if (fixed == 1) {
			regs->nip += 4;
			if (current->thread.dbcr0 & DBCR0_IC)
				single_step_fault(regs);
			return;
		}
		if (fixed == -EFAULT) {
			sig = SIGSEGV;
			code = SEGV_ACCERR;
		} else {
			sig = SIGBUS;
			code = BUS_ADRALN;
		}
	}
	if (user_mode(regs))
		force_fault_signal(sig, regs, code, regs->dar);
	else
		page_fault_fixup_or_oops(regs, sig);
}
