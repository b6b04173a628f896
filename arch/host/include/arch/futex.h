/*
 * Futex word access over the host's simulated user range: the same
 * contracts as the target's load-reserve/store-conditional helpers. A word
 * on a page the test made absent (or read-only, for a change) gives
 * -EFAULT, as the target's fix-ups do; the window must be open around it.
 */
#pragma once

#include <zelvo/types.h>

#ifndef __user
#define __user
#endif

/* Loads the word: 0, or -EFAULT. */
int arch_futex_word_read(u32 *val, const u32 __user *uaddr);
/* Stores newval if the word holds oldval; *uval gets what was found. 0, or -EFAULT. */
int arch_futex_cmpxchg(u32 *uval, u32 __user *uaddr, u32 oldval, u32 newval);
/* Applies a wake-op operation (set, add, or, and-not, xor) to the word: 0 with the old value, or -EFAULT. */
int arch_futex_atomic_op(int op, u32 operand, u32 *oval, u32 __user *uaddr);
