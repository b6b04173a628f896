/*
 * Futex word access of the e500: single loads and load-reserve /
 * store-conditional loops on a user word with the access window open only
 * around them. A fault resumes at a fix-up through the exception table, so
 * the caller (running with page faults disabled) gets -EFAULT at once.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/errno.h>
#include <arch/uaccess.h>
#include <arch/ppc_asm.h>
#include <zelvo/futex.h>

/* Loads the word: 0, or -EFAULT. */
static inline int arch_futex_word_read(u32 *val, const u32 __user *uaddr)
{
	int err;
	u32 v;

	allow_user_access();
	__asm__ __volatile__("1:	lwz %1,0(%2)\n"
			     "	li %0,0\n"
			     "2:\n" FIXUP_CODE_ASM("3:	li %0,%3\n"
						     "	li %1,0\n"
						     "	b 2b\n") EX_TABLE_ASM(1b, 3b)
			     : "=&r"(err), "=&r"(v)
			     : "b"(uaddr), "i"(-EFAULT)
			     : "memory");
	prevent_user_access();
	*val = v;
	return err;
}

/* Stores newval if the word holds oldval; *uval gets what was found. 0, or -EFAULT. */
static inline int arch_futex_cmpxchg(u32 *uval, u32 __user *uaddr, u32 oldval, u32 newval)
{
	int err = 0;
	u32 prev;

	allow_user_access();
	__asm__ __volatile__("sync\n"
			     "1:	lwarx %1,0,%3\n"
			     "	cmpw 0,%1,%4\n"
			     "	bne- 3f\n"
			     "2:	stwcx. %5,0,%3\n"
			     "	bne- 1b\n"
			     "3:	sync\n" FIXUP_CODE_ASM("4:	li %0,%6\n"
							      "	b 3b\n") EX_TABLE_ASM(1b, 4b) EX_TABLE_ASM(2b, 4b)
			     : "+r"(err), "=&r"(prev), "+m"(*uaddr)
			     : "r"(uaddr), "r"(oldval), "r"(newval), "i"(-EFAULT)
			     : "cc", "memory");
	prevent_user_access();
	*uval = prev;
	return err;
}

/*
 * Applies a wake-op operation (set, add, or, and-not, xor with operand) to
 * the word: 0 with the old value in *oval, or -EFAULT. The caller checked
 * the operation code.
 */
static inline int arch_futex_atomic_op(int op, u32 operand, u32 *oval, u32 __user *uaddr)
{
	int err = 0;
	u32 old, next;

	allow_user_access();
	for (;;) {
		u32 found;
		// One load-reserve/store-conditional pair per try; the operation is plain C in between.
		__asm__ __volatile__("sync\n"
				     "1:	lwz %1,0(%2)\n"
				     "2:\n" FIXUP_CODE_ASM("3:	li %0,%3\n"
							     "	b 2b\n") EX_TABLE_ASM(1b, 3b)
				     : "+r"(err), "=&r"(old)
				     : "b"(uaddr), "i"(-EFAULT)
				     : "memory");
		if (err)
			break;
		next = futex_op_apply(op, operand, old);
		__asm__ __volatile__("1:	lwarx %1,0,%3\n"
				     "	cmpw 0,%1,%4\n"
				     "	bne- 3f\n"
				     "2:	stwcx. %5,0,%3\n"
				     "	bne- 1b\n"
				     "3:	sync\n" FIXUP_CODE_ASM("4:	li %0,%6\n"
								      "	b 3b\n") EX_TABLE_ASM(1b, 4b) EX_TABLE_ASM(2b, 4b)
				     : "+r"(err), "=&r"(found), "+m"(*uaddr)
				     : "r"(uaddr), "r"(old), "r"(next), "i"(-EFAULT)
				     : "cc", "memory");
		if (err || found == old)
			break;
	}
	prevent_user_access();
	*oval = old;
	return err;
}
