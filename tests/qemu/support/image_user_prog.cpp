// The test images' loader of user programs: what exec will do for a file,
// done for an executable held in the image.
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/irqflags.h>
#include <zelvo/membarrier.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/signal.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <uapi/auxvec.h>
#include <uapi/elf.h>
#include <arch/cacheflush.h>
#include <arch/mmu_context.h>
#include <arch/ptrace.h>
#include <arch/switch_to.h>
#include <arch/uaccess.h>
#include "image_user.h"
#include "image_user_prog.h"
#include "image_memfs.h"
#include <zelvo/file.h>
#include <zelvo/err.h>

#define USER_STACK_TOP 0xc0000000UL
#define USER_STACK_BYTES 0x10000UL
// Strings and tables are laid in the stack's top page, below its last word.
#define USER_STACK_STRINGS_END (USER_STACK_TOP - 4)

static unsigned long segment_prot(u32 flags)
{
	return (flags & PF_R ? PROT_READ : 0) | (flags & PF_W ? PROT_WRITE : 0) | (flags & PF_X ? PROT_EXEC : 0);
}

struct user_prog_image {
	unsigned long entry, phdr_addr, phnum, brk;
};

// Maps each PT_LOAD at its address as anonymous memory (so whatever lies
// beyond the file part reads as zero), copies the file part in, and gives
// the segment its own protection. Segments must come in address order
// without sharing a page.
static int user_prog_load_segments(struct mm_struct *mm, const u8 *elf, unsigned long size,
				   struct user_prog_image *img)
{
	const Elf32_Ehdr *eh = (const Elf32_Ehdr *)elf;

	if (size < sizeof(*eh) || memcmp(eh->e_ident, "\x7f" "ELF", 4) || eh->e_type != ET_EXEC ||
	    eh->e_machine != EM_PPC || eh->e_phentsize != sizeof(Elf32_Phdr) || !eh->e_phnum ||
	    eh->e_phoff > size || (size - eh->e_phoff) / sizeof(Elf32_Phdr) < eh->e_phnum)
		return -ENOEXEC;
	const Elf32_Phdr *ph = (const Elf32_Phdr *)(elf + eh->e_phoff);
	unsigned long mapped_end = 0;

	mm->code_start = ~0UL;
	for (unsigned int i = 0; i < eh->e_phnum; i++) {
		const Elf32_Phdr *p = &ph[i];

		if (p->p_type == PT_INTERP)
			return -ENOEXEC;
		if (p->p_type != PT_LOAD)
			continue;
		if (p->p_filesz > p->p_memsz || p->p_offset > size || size - p->p_offset < p->p_filesz ||
		    p->p_vaddr >= USER_STACK_TOP - USER_STACK_BYTES ||
		    p->p_memsz > USER_STACK_TOP - USER_STACK_BYTES - p->p_vaddr)
			return -EINVAL;
		unsigned long start = p->p_vaddr & PAGE_MASK, end = PAGE_ALIGN(p->p_vaddr + p->p_memsz);
		if (start < mapped_end)
			return -EINVAL;
		if (end > start &&
		    vm_mmap(nullptr, start, end - start, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
			    0) != start)
			return -ENOMEM;
		if (copy_to_user((void __user *)(unsigned long)p->p_vaddr, elf + p->p_offset, p->p_filesz))
			return -EFAULT;
		if (p->p_flags & PF_X) {
			// The code went in through the data cache: make it fetchable.
			allow_user_access();
			flush_icache_range(start, end);
			prevent_user_access();
			mm->code_start = min(mm->code_start, (unsigned long)p->p_vaddr);
			mm->code_end = max(mm->code_end, (unsigned long)(p->p_vaddr + p->p_filesz));
		}
		if (end > start && mprotect_range(start, end - start, segment_prot(p->p_flags)))
			return -ENOMEM;
		if (eh->e_phoff >= p->p_offset && eh->e_phoff - p->p_offset < p->p_filesz)
			img->phdr_addr = eh->e_phoff - p->p_offset + p->p_vaddr;
		mm->data_start = max(mm->data_start, (unsigned long)p->p_vaddr);
		mm->data_end = max(mm->data_end, (unsigned long)(p->p_vaddr + p->p_filesz));
		mapped_end = end;
	}
	if (!mapped_end || eh->e_entry < mm->code_start || eh->e_entry >= mm->code_end)
		return -ENOEXEC;
	img->entry = eh->e_entry;
	img->phnum = eh->e_phnum;
	img->brk = mapped_end;
	return 0;
}

// The stack's top page as exec leaves it: from the stack pointer up argc,
// argv, NULL, envp, NULL, the auxiliary vector to AT_NULL; above them 16
// random bytes, then the argument strings, the environment strings and
// the file name. Returns the stack pointer, or 0 when it does not fit.
static unsigned long user_prog_stack(struct mm_struct *mm, const struct image_user_prog *prog,
				     const struct user_prog_image *img, u8 *page)
{
	const unsigned long base = USER_STACK_TOP - PAGE_SIZE;
	unsigned long top = USER_STACK_STRINGS_END;
	unsigned long argv[8], envp[8];
	unsigned int argc = 0, envc = 0;

	while (prog->argv[argc])
		argc++;
	while (prog->envp[envc])
		envc++;
	if (!argc || argc > ARRAY_SIZE(argv) || envc > ARRAY_SIZE(envp))
		return 0;
	auto push = [&](const void *bytes, unsigned long len) -> unsigned long {
		if (top - base < len)
			return 0;
		top -= len;
		memcpy(page + (top - base), bytes, len);
		return top;
	};
	unsigned long execfn = push(prog->argv[0], strlen(prog->argv[0]) + 1);
	for (unsigned int i = envc; i-- > 0;)
		envp[i] = push(prog->envp[i], strlen(prog->envp[i]) + 1);
	for (unsigned int i = argc; i-- > 0;)
		argv[i] = push(prog->argv[i], strlen(prog->argv[i]) + 1);
	mm->args_start = argv[0];
	mm->args_end = envc ? envp[0] : execfn;
	mm->env_start = mm->args_end;
	mm->env_end = execfn;
	top &= ~15UL;
	// Fixed bytes: the test asks for a layout, not for randomness.
	static const u8 random_bytes[16] = {0x5a, 0xa5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
	unsigned long random_at = push(random_bytes, sizeof(random_bytes));
	if (!execfn || !argv[0] || !random_at)
		return 0;

	const unsigned long aux[] = {
		AT_IGNOREPPC, AT_IGNOREPPC, AT_IGNOREPPC, AT_IGNOREPPC,
		AT_PAGESZ, PAGE_SIZE, AT_CLKTCK, 100,
		AT_PHDR, img->phdr_addr, AT_PHENT, sizeof(Elf32_Phdr), AT_PHNUM, img->phnum,
		AT_BASE, 0, AT_FLAGS, 0, AT_ENTRY, img->entry,
		AT_UID, 0, AT_EUID, 0, AT_GID, 0, AT_EGID, 0, AT_SECURE, 0,
		AT_RANDOM, random_at, AT_EXECFN, execfn, AT_NULL, 0,
	};
	unsigned long words = 1 + argc + 1 + envc + 1 + ARRAY_SIZE(aux);
	unsigned long sp = (top - 4 * words) & ~15UL;
	if (sp < base + 64)
		return 0;
	u32 *w = (u32 *)(page + (sp - base));
	*w++ = argc;
	for (unsigned int i = 0; i < argc; i++)
		*w++ = (u32)argv[i];
	*w++ = 0;
	for (unsigned int i = 0; i < envc; i++)
		*w++ = (u32)envp[i];
	*w++ = 0;
	for (unsigned long a : aux)
		*w++ = (u32)a;
	return sp;
}

static int user_prog_child(void *arg)
{
	const struct image_user_prog *prog = (const struct image_user_prog *)arg;
	struct mm_struct *mm = mm_struct_alloc();
	struct user_prog_image img = {};
	static u8 page[PAGE_SIZE];
	int err = -ENOMEM;

	task_set_comm(current, prog->name);
	if (!mm)
		goto fail;
	mm->map_base = 0x40000000;
	mm->area_finder = mmap_get_area_topdown;
	image_user_take_mm(mm);

	err = user_prog_load_segments(mm, prog->elf, (unsigned long)(prog->elf_end - prog->elf), &img);
	if (err)
		goto fail;
	mm->heap_start = mm->heap_end = img.brk;
	err = -ENOMEM;
	if (vm_mmap(nullptr, USER_STACK_TOP - USER_STACK_BYTES, USER_STACK_BYTES, PROT_READ | PROT_WRITE,
		    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) != USER_STACK_TOP - USER_STACK_BYTES)
		goto fail;
	// One program loads at a time (the parent waits for each), so one page serves.
	memset(page, 0, sizeof(page));
	mm->stack_start = user_prog_stack(mm, prog, &img, page);
	err = -E2BIG;
	if (!mm->stack_start)
		goto fail;
	err = -EFAULT;
	if (copy_to_user((void __user *)(USER_STACK_TOP - PAGE_SIZE), page, PAGE_SIZE))
		goto fail;
	// Standard output and error reach the consoles until init opens one.
	{
		struct file *con = image_console_file();
		err = PTR_ERR_OR_ZERO(con);
		if (err)
			goto fail;
		for (unsigned int fd = 1; fd <= 2 && !err; fd++)
			err = replace_fd(fd, con, 0) < 0 ? -EMFILE : 0;
		fput(con);
		if (err)
			goto fail;
	}
	start_thread(current->thread.regs, img.entry, mm->stack_start);
	return 0;
fail:
	pr_info("test user program: %s: not loaded (%d)\n", prog->name, err);
	task_group_exit(IMAGE_USER_PROG_LOAD_FAILED << 8);
}

int image_user_prog_run(const struct image_user_prog *prog, pid_t *pid, int *status)
{
	*status = 0;
	*pid = user_mode_thread_fork(user_prog_child, (void *)prog, SIGCHLD);
	if (*pid < 0)
		return *pid;
	long reaped = task_wait_pid(*pid, status);
	return reaped == *pid ? 0 : reaped < 0 ? (int)reaped : -ECHILD;
}
