// The dumpability of address spaces.
#include <zelvo/binfmts.h>
#include <zelvo/mm_types.h>
#include <zelvo/bug.h>
#include <zelvo/atomic.h>
#include <zelvo/errno.h>

int suid_dumpable = SUID_DUMP_DISABLE;

// Other flag bits change concurrently, so the mode is swapped in atomically.
void mm_set_dumpable(struct mm_struct *mm, int value)
{
	if (WARN_ON((unsigned int)value > SUID_DUMP_ROOT))
		return;
	unsigned long old = READ_ONCE(mm->mm_flags);
	while (!try_cmpxchg(&mm->mm_flags, &old, (old & ~MMF_DUMPABLE_MASK) | (unsigned long)value))
		;
}

int get_dumpable(struct mm_struct *mm) { return (int)(READ_ONCE(mm->mm_flags) & MMF_DUMPABLE_MASK); }

// No file system holds programs yet: every path names no file.
int kernel_exec_program(const char *path, const char *const argv[], const char *const envp[]) { return -ENOENT; }
