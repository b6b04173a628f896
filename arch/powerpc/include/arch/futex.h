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

/* With the window open: one load of the word, 0 or -EFAULT. */
static inline int __futex_word_load(u32 *val, const u32 __user *uaddr)
{
	int err;
	u32 v;

	__asm__ __volatile__("1:	lwz %1,0(%2)\n"
			     "	li %0,0\n"
			     "2:\n" FIXUP_CODE_ASM("3:	li %0,%3\n"
						     "	li %1,0\n"
						     "	b 2b\n") EX_TABLE_ASM(1b, 3b)
			     : "=&r"(err), "=&r"(v)
			     : "b"(uaddr), "i"(-EFAULT)
			     : "memory");
	*val = v;
	return err;
}

/* With the window open: stores newval if the word holds oldval; *prev gets what was found. */
static inline int __futex_word_cmpxchg(u32 *prev, u32 __user *uaddr, u32 oldval, u32 newval)
{
	int err = 0;
	u32 found = 0;

	__asm__ __volatile__("sync\n"
			     "1:	lwarx %1,0,%3\n"
			     "	cmpw 0,%1,%4\n"
			     "	bne- 3f\n"
			     "2:	stwcx. %5,0,%3\n"
			     "	bne- 1b\n"
			     "3:	sync\n" FIXUP_CODE_ASM("4:	li %0,%6\n"
							      "	b 3b\n") EX_TABLE_ASM(1b, 4b) EX_TABLE_ASM(2b, 4b)
			     : "+r"(err), "+r"(found), "+m"(*uaddr)
			     : "r"(uaddr), "r"(oldval), "r"(newval), "i"(-EFAULT)
			     : "cc", "memory");
	*prev = found;
	return err;
}

/* Loads the word: 0, or -EFAULT. */
static inline int arch_futex_word_read(u32 *val, const u32 __user *uaddr)
{
	allow_user_access();
	int err = __futex_word_load(val, uaddr);
	prevent_user_access();
	return err;
}

/* Stores newval if the word holds oldval; *uval gets what was found. 0, or -EFAULT. */
static inline int arch_futex_cmpxchg(u32 *uval, u32 __user *uaddr, u32 oldval, u32 newval)
{
	allow_user_access();
	int err = __futex_word_cmpxchg(uval, uaddr, oldval, newval);
	prevent_user_access();
	return err;
}

/*
 * Applies a wake-op operation (set, add, or, and-not, xor with operand) to
 * the word: 0 with the old value in *oval, or -EFAULT. The caller checked
 * the operation code.
 */
static inline int arch_futex_atomic_op(int op, u32 operand, u32 *oval, u32 __user *uaddr)
{
	u32 old = 0, found;
	int err;

	allow_user_access();
	// The exchange fails only when another store came between the load and it.
	do {
		err = __futex_word_load(&old, uaddr);
		if (!err)
			err = __futex_word_cmpxchg(&found, uaddr, old, futex_op_apply(op, operand, old));
	} while (!err && found != old);
	prevent_user_access();
	*oval = old;
	return err;
}
