// Static-call trampolines rewritten in place: a branch when the target is
// within reach, a no-op into the far path through word 7 otherwise, a
// return instruction for no target.
#include <zelvo/kernel.h>
#include <zelvo/mutex.h>
#include <zelvo/panic.h>
#include <arch/code-patching.h>
#include <arch/static_call.h>

long __static_call_return0(void) { return 0; }

void arch_static_call_transform(void *site, void *tramp, void *func, bool tail)
{
	u32 *words = (u32 *)tramp;
	unsigned long target = (unsigned long)func;
	int err = 0;

	(void)site;
	(void)tail;
	if (func == (void *)__static_call_return0)
		target = (unsigned long)(words + STATIC_CALL_RET0_WORD);
	unsigned long offset = target - (unsigned long)words;
	bool near = !(offset & 3) && offset + 0x2000000 <= 0x3fffffc;

	if (!tramp)
		return;
	mutex_lock(&text_mutex);
	// The far target first, so the no-op never falls through to a stale one.
	if (func && !near)
		err = text_patch_instruction(words + STATIC_CALL_TARGET_WORD, (u32)target);
	if (!err) {
		if (!func)
			err = text_patch_instruction(words, PPC_INST_BLR);
		else if (near)
			err = text_patch_branch(words, target, 0);
		else
			err = text_patch_instruction(words, PPC_INST_NOP);
	}
	mutex_unlock(&text_mutex);
	if (err)
		panic("%s: patching failed %pS at %pS\n", "arch_static_call_transform", func, tramp);
}
