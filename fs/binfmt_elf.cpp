// The ELF loader: 32-bit big-endian PowerPC executables (fixed and
// position independent), with an optional program interpreter, and the
// initial stack with argc, argv, envp and the auxiliary vector.
#include <zelvo/binfmts.h>
#include <zelvo/byteorder.h>
#include <zelvo/bug.h>
#include <zelvo/coredump.h>
#include <zelvo/cputime.h>
#include <zelvo/cred.h>
#include <zelvo/pid.h>
#include <zelvo/regset.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/mman.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/security.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/uidgid.h>
#include <uapi/auxvec.h>
#include <uapi/elf.h>
#include <arch/cputable.h>
#include <arch/ptrace.h>
#include <arch/switch_to.h>
#include <arch/uaccess.h>


// Turns an executable file into a running address space, and a process back into a core file.
// load_elf_binary decodes and checks the headers, replaces the current image, maps the segments,
// writes the stack tables and starts the thread at the interpreter's entry or the program's own.
// load_bias, the distance between file addresses and memory addresses, ties these steps together.
// elf_core_write goes the other way and gathers the notes first, because their total size fixes
// the offsets in the headers written ahead of them.
#define ELF_ET_DYN_BASE 0x400000UL
#define ELF_MIN_ALIGN PAGE_SIZE
// With 4096-byte pages, 0x12345 has page start 0x12000 and offset 0x345, and aligns up to 0x13000.
// An address on a page boundary is left as it is by both roundings.
#define ELF_PAGESTART(v) ((v) & ~(unsigned long)(ELF_MIN_ALIGN - 1))
#define ELF_PAGEOFFSET(v) ((v) & (ELF_MIN_ALIGN - 1))
#define ELF_PAGEALIGN(v) (((v) + ELF_MIN_ALIGN - 1) & ~(unsigned long)(ELF_MIN_ALIGN - 1))
// Room for 128 program headers of 32 bytes.
#define ELF_PHDR_TABLE_MAX 4096U
// 38 pairs of type and value. elf_create_tables writes at most 28 of them: 24 fixed, three
// optional and the closing AT_NULL.
#define ELF_AUX_WORDS (2 * 38)
#define ELF_PERSONALITY_ZERO_PAGE 0x100000U
#define ELF_PERSONALITY_NO_RANDOM 0x040000U

// The file's records are big-endian: decode them into the CPU's order.
void elf_header_decode(const u8 *b, struct elf32_hdr *eh)
{
	// Putting the value together by shifts works on either byte order and at any alignment of b:
	// the bytes 0x01, 0x02 give 0x0102.
	auto be16 = [&](unsigned int at) { return (u16)((b[at] << 8) | b[at + 1]); };
	auto be32 = [&](unsigned int at) {
		return ((u32)b[at] << 24) | ((u32)b[at + 1] << 16) | ((u32)b[at + 2] << 8) | b[at + 3];
	};
	// e_ident is a string of bytes and needs no conversion. The last field read ends at byte 52,
	// so b must hold at least that many.
	memcpy(eh->e_ident, b, EI_NIDENT);
	eh->e_type = be16(16);
	eh->e_machine = be16(18);
	eh->e_version = be32(20);
	eh->e_entry = be32(24);
	eh->e_phoff = be32(28);
	eh->e_shoff = be32(32);
	eh->e_flags = be32(36);
	eh->e_ehsize = be16(40);
	eh->e_phentsize = be16(42);
	eh->e_phnum = be16(44);
	eh->e_shentsize = be16(46);
	eh->e_shnum = be16(48);
	eh->e_shstrndx = be16(50);
}

// All fields are 32-bit words, so the record is converted in place as an array. It must run just
// once per record: on a little-endian CPU a second pass would undo the first.
static void elf_phdr_decode(struct elf32_phdr *p)
{
	u32 *w = (u32 *)p;
	for (unsigned int i = 0; i < sizeof(*p) / 4; i++)
		w[i] = be32_to_cpu(w[i]);
}

// The literal is split because E is a hex digit and would otherwise be taken into the \x7f escape.
static bool elf_magic_ok(const struct elf32_hdr *eh) { return !memcmp(eh->e_ident, "\x7f" "ELF", 4); }

// Judges only the magic, the type and the machine. The size and number of program headers are left
// to elf_read_phdrs.
int elf_header_check(const struct elf32_hdr *eh)
{
	if (!elf_magic_ok(eh) || (eh->e_type != ET_EXEC && eh->e_type != ET_DYN) || eh->e_machine != EM_PPC)
		return -ENOEXEC;
	return 0;
}

static bool elf_file_can_map(struct file *file) { return file->f_op && file->f_op->mmap; }

// Returns the decoded table, which the caller frees with kfree. Null stands for every failure: a
// wrong entry size, an empty or too large table, no memory, or a short read.
struct elf32_phdr *elf_read_phdrs(const struct elf32_hdr *eh, struct file *file)
{
	if (eh->e_phentsize != sizeof(struct elf32_phdr))
		return nullptr;
	// e_phnum has 16 bits, so this cannot overflow: 65535 * 32 is 2097120.
	unsigned int size = (unsigned int)eh->e_phnum * sizeof(struct elf32_phdr);
	if (!size || size > ELF_PHDR_TABLE_MAX)
		return nullptr;
	auto *table = (struct elf32_phdr *)kmalloc(size, GFP_KERNEL);
	if (!table)
		return nullptr;
	loff_t pos = eh->e_phoff;
	if (kernel_read(file, table, size, &pos) != (ssize_t)size) {
		kfree(table);
		return nullptr;
	}
	for (unsigned int i = 0; i < eh->e_phnum; i++)
		elf_phdr_decode(&table[i]);
	return table;
}

// Clears user memory from address to the end of its page, and does nothing on a page boundary.
// With 4096-byte pages, 0x10012340 lies 0x340 into its page, so 0xcc0 bytes are cleared, up to
// 0x10013000.
int elf_padzero(unsigned long address)
{
	unsigned long n = ELF_PAGEOFFSET(address);
	if (!n)
		return 0;
	n = ELF_MIN_ALIGN - n;
	// Compared by subtraction, since address + n could wrap. The first test keeps the subtraction
	// from going below zero.
	if (address >= TASK_SIZE || n > TASK_SIZE - address)
		return -EFAULT;
	// User access is shut again before the result is examined, so a fault does not leave it open.
	allow_user_access();
	unsigned long left = __arch_clear_user((void __user *)address, n);
	prevent_user_access();
	return left ? -EFAULT : 0;
}

static int elf_prot(u32 p_flags)
{
	return (p_flags & PF_R ? PROT_READ : 0) | (p_flags & PF_W ? PROT_WRITE : 0) | (p_flags & PF_X ? PROT_EXEC : 0);
}

// Maps the file part of one segment and returns its page-aligned address, or an error value in the
// same word for IS_ERR_VALUE to find. Memory beyond p_filesz is the caller's job. A nonzero
// total_size asks for room for the whole image, and goes with its first segment.
static unsigned long elf_map_segment(struct file *file, unsigned long addr, const struct elf32_phdr *p, int prot,
				     int type, unsigned long total_size)
{
	// Mappings consist of whole pages, so the start is moved back to a page boundary in both file
	// and memory. With p_vaddr 0x10010234, p_offset 0x234, p_filesz 0x1000 and 4096-byte pages,
	// off is 0 and size is 0x2000.
	unsigned long size = ELF_PAGEALIGN(p->p_filesz + ELF_PAGEOFFSET(p->p_vaddr));
	unsigned long off = p->p_offset - ELF_PAGEOFFSET(p->p_vaddr);
	unsigned long map_addr;

	addr = ELF_PAGESTART(addr);
	if (!size)
		return addr;
	// Mapping the full span makes the kernel find a hole large enough for all segments. The tail
	// is then given back, and later segments go there with MAP_FIXED. Had only the first been
	// mapped, a later one could replace an unrelated mapping.
	if (total_size) {
		total_size = ELF_PAGEALIGN(total_size);
		map_addr = vm_mmap(file, addr, total_size, (unsigned long)prot, (unsigned long)type, off);
		if (!IS_ERR_VALUE(map_addr))
			vm_munmap(map_addr + size, total_size - size);
	} else {
		map_addr = vm_mmap(file, addr, size, (unsigned long)prot, (unsigned long)type, off);
	}
	if ((type & MMAPF_FIXED_NO_CLOBBER) && map_addr == (unsigned long)-EEXIST)
		pr_info("%d (%s): Uhuuh, elf segment at %px requested but the memory is mapped already\n",
			task_pid_nr(current), current->command_name, (void *)addr);
	return map_addr;
}

// The file part, then zeroes to the end of its last page and anonymous
// memory for the rest. A writable segment must not keep file bytes in
// what should read as zero, so a failed clear fails it.
static unsigned long elf_load_segment(struct file *file, unsigned long addr, const struct elf32_phdr *p, int prot,
				      int type, unsigned long total_size)
{
	// Set on every path that reads them (a segment with more memory than file).
	unsigned long zero_start = 0, zero_end = 0;

	if (p->p_filesz) {
		unsigned long map_addr = elf_map_segment(file, addr, p, prot, type, total_size);
		if (IS_ERR_VALUE(map_addr))
			return map_addr;
		if (p->p_memsz > p->p_filesz) {
			// map_addr is a page start, so the offset of p_vaddr is added back. With map_addr
			// 0x10020000, p_vaddr 0x10020100, p_filesz 0x300 and p_memsz 0x2000, the zeroes run
			// from 0x10020400 to 0x10022100. With 4096-byte pages, elf_padzero clears up to
			// 0x10021000 and anonymous memory covers the rest up to 0x10023000.
			zero_start = map_addr + ELF_PAGEOFFSET(p->p_vaddr) + p->p_filesz;
			zero_end = map_addr + ELF_PAGEOFFSET(p->p_vaddr) + p->p_memsz;
			// The clear goes through the user mapping, so it can fail merely because the segment
			// is read-only; that case is let pass.
			if (elf_padzero(zero_start) && (prot & PROT_WRITE))
				return (unsigned long)-EFAULT;
		}
		addr = map_addr;
	} else {
		// Without a file part there is no page to share with file bytes, so the anonymous memory
		// begins at the segment's first page.
		zero_start = ELF_PAGESTART(addr);
		zero_end = zero_start + ELF_PAGEOFFSET(p->p_vaddr) + p->p_memsz;
	}
	if (p->p_memsz > p->p_filesz) {
		zero_start = ELF_PAGEALIGN(zero_start);
		zero_end = ELF_PAGEALIGN(zero_end);
		// Nothing remains to be mapped when the memory part ends in the page where the file part
		// ends.
		if (zero_end > zero_start) {
			int err = vm_brk_flags(zero_start, zero_end - zero_start, prot & PROT_EXEC ? VM_EXEC : 0);
			if (err)
				return (unsigned long)err;
		}
		if (!p->p_filesz)
			addr = zero_start;
	}
	return addr;
}

// The span from the first page of the lowest loadable segment to the end of the highest, holes
// included. Segments at 0x10000 with 0x1800 bytes and at 0x20000 with 0x500 bytes give 0x10500.
// Without a loadable segment it is 0, which callers refuse.
static unsigned long elf_total_mapping_size(const struct elf32_phdr *ph, unsigned int n)
{
	unsigned long lo = ~0UL, hi = 0;
	for (unsigned int i = 0; i < n; i++) {
		if (ph[i].p_type != PT_LOAD)
			continue;
		lo = min(lo, ELF_PAGESTART((unsigned long)ph[i].p_vaddr));
		hi = max(hi, (unsigned long)ph[i].p_vaddr + ph[i].p_memsz);
	}
	return hi > lo ? hi - lo : 0;
}

// The largest p_align of the loadable segments, rounded up to a page, or 0 when none is usable.
// Callers mask with align - 1, so values that are not a power of two are passed over: 0x3000 &
// 0x2fff leaves 0x2000, while 0x10000 & 0xffff leaves 0.
static unsigned long elf_max_alignment(const struct elf32_phdr *ph, unsigned int n)
{
	unsigned long align = 0;
	for (unsigned int i = 0; i < n; i++) {
		unsigned long a = ph[i].p_align;
		if (ph[i].p_type == PT_LOAD && a && !(a & (a - 1)) && a > align)
			align = a;
	}
	return align ? ELF_PAGEALIGN(align) : 0;
}

// Maps the interpreter and returns what must be added to its file addresses, or an error value in
// the same word. An ET_EXEC interpreter yields 0. The file and the header table stay with the
// caller.
static unsigned long elf_load_interp(const struct elf32_hdr *ih, struct file *file, unsigned long no_base,
				     const struct elf32_phdr *ph)
{
	unsigned long load_addr = 0, last_bss = 0, elf_bss = 0;
	int bss_prot = 0;
	bool load_addr_set = false;

	if ((ih->e_type != ET_EXEC && ih->e_type != ET_DYN) || ih->e_machine != EM_PPC || !elf_file_can_map(file))
		return (unsigned long)-EPERM;
	unsigned long total = elf_total_mapping_size(ph, ih->e_phnum);
	if (!total)
		return (unsigned long)-EINVAL;
	for (unsigned int i = 0; i < ih->e_phnum; i++) {
		const struct elf32_phdr *p = &ph[i];
		if (p->p_type != PT_LOAD)
			continue;
		int prot = elf_prot(p->p_flags);
		int type = MAP_PRIVATE;
		unsigned long vaddr = p->p_vaddr;
		// Only the first segment of an ET_DYN interpreter may move; the others must keep their
		// distance from it. With a nonzero no_base, load_addr cancels vaddr, so address 0 is
		// requested and the kernel chooses. Otherwise vaddr itself serves as the hint.
		if (ih->e_type == ET_EXEC || load_addr_set)
			type |= MAP_FIXED;
		else if (no_base && ih->e_type == ET_DYN)
			load_addr = -vaddr;
		unsigned long map_addr = elf_map_segment(file, load_addr + vaddr, p, prot, type, total);
		// Just the first mapping reserves the span. If this stayed set, the next fixed mapping
		// would cover and then unmap whatever lies behind it.
		total = 0;
		if (map_addr >= TASK_SIZE)
			return map_addr;
		if (!load_addr_set && ih->e_type == ET_DYN) {
			load_addr = map_addr - ELF_PAGESTART(vaddr);
			load_addr_set = true;
		}
		unsigned long k = load_addr + p->p_vaddr;
		// Tests the end of the segment without computing k + p_memsz, which could wrap. p_memsz is
		// compared with TASK_SIZE first so that the subtraction stays in range.
		if (k >= TASK_SIZE || p->p_filesz > p->p_memsz || p->p_memsz > TASK_SIZE || TASK_SIZE - p->p_memsz < k)
			return (unsigned long)-ENOMEM;
		// elf_bss becomes the highest end of file data and last_bss the highest end of memory;
		// what lies between them is set up once, after the loop.
		k = load_addr + p->p_vaddr + p->p_filesz;
		if (k > elf_bss)
			elf_bss = k;
		k = load_addr + p->p_vaddr + p->p_memsz;
		if (k > last_bss) {
			last_bss = k;
			bss_prot = prot;
		}
	}
	if (elf_padzero(elf_bss))
		return (unsigned long)-EFAULT;
	// Rounded only after elf_padzero, which needed the exact end of the file data to clear the
	// rest of its page.
	elf_bss = ELF_PAGEALIGN(elf_bss);
	last_bss = ELF_PAGEALIGN(last_bss);
	if (last_bss > elf_bss) {
		int err = vm_brk_flags(elf_bss, last_bss - elf_bss, bss_prot & PROT_EXEC ? VM_EXEC : 0);
		if (err)
			return (unsigned long)err;
	}
	return load_addr;
}

// Stack entries are 32 bits wide, so value is narrowed before it is copied.
static int elf_put_word(unsigned long addr, unsigned long value)
{
	u32 v = (u32)value;
	if (addr > EXEC_STRINGS_TOP || copy_to_user((void __user *)addr, &v, sizeof(v)))
		return -EFAULT;
	return 0;
}

// count pointers to the strings from *str on, stored from *at, and the
// null one after them; both move past what they covered.
static int elf_put_vector(unsigned long *at, unsigned long *str, int count)
{
	for (int i = 0; i < count; i++, *at += 4) {
		if (elf_put_word(*at, *str))
			return -EFAULT;
		// strnlen_user counts the NUL and gives 0 on a fault, so len is also the step to the next
		// string: 3 for "ls". A result above the limit means that no NUL was found in time.
		long len = strnlen_user((const char __user *)*str, MAX_ARG_STRLEN);
		if (!len || len > (long)MAX_ARG_STRLEN)
			return -EINVAL;
		*str += (unsigned long)len;
	}
	if (elf_put_word(*at, 0))
		return -EFAULT;
	*at += 4;
	return 0;
}

// Copies s and its NUL below p: the new p, or 0 on a fault.
static unsigned long elf_push_bytes(unsigned long p, const void *s, unsigned long len)
{
	p -= len;
	if (copy_to_user((void __user *)p, s, len))
		return 0;
	return p;
}

// Lays out what the program finds at its stack pointer. The platform names and random bytes go
// below the old bprm->top. Under them, from sp upwards, stand argc, the argv pointers and a null,
// the envp pointers and a null, and the auxiliary pairs. The argument strings are already in user
// memory from mm->args_start on, so only pointers to them are written.
static int elf_create_tables(struct binprm *bprm, const struct elf32_hdr *eh, unsigned long interp_load_addr,
			     unsigned long e_entry, unsigned long phdr_addr)
{
	struct mm_struct *mm = current->mm;
	unsigned long p = arch_align_stack(bprm->top);
	unsigned long u_platform = 0, u_base_platform = 0, u_rand;
	const char *platform = cur_cpu_spec ? cur_cpu_spec->platform : nullptr;
	const struct cred *cred = current_cred();
	u8 random_bytes[16];

	if (platform) {
		p = elf_push_bytes(p, platform, strlen(platform) + 1);
		if (!p)
			return -EFAULT;
		u_platform = p;
	}
	if (base_platform_name) {
		p = elf_push_bytes(p, base_platform_name, strlen(base_platform_name) + 1);
		if (!p)
			return -EFAULT;
		u_base_platform = p;
	}
	get_random_bytes(random_bytes, sizeof(random_bytes));
	p = elf_push_bytes(p, random_bytes, sizeof(random_bytes));
	if (!p)
		return -EFAULT;
	u_rand = p;

	// The pairs are collected here first because sp depends on how many there are. The table also
	// outlives the exec: fill_auxv_note reads it for a core dump.
	unsigned long *aux = mm->aux_vector;
	unsigned int n = 0;
	auto put = [&](unsigned long type, unsigned long value) {
		aux[n++] = type;
		aux[n++] = value;
	};
	put(AT_IGNOREPPC, AT_IGNOREPPC);
	put(AT_IGNOREPPC, AT_IGNOREPPC);
	put(AT_DCACHEBSIZE, cur_cpu_spec ? cur_cpu_spec->dcache_bsize : 32);
	put(AT_ICACHEBSIZE, cur_cpu_spec ? cur_cpu_spec->icache_bsize : 32);
	put(AT_UCACHEBSIZE, 0);
	put(AT_SYSINFO_EHDR, mm->vdso_base);
	put(AT_MINSIGSTKSZ, arch_min_sigframe_size());
	put(AT_HWCAP, cur_cpu_spec ? cur_cpu_spec->cpu_user_features : 0);
	put(AT_PAGESZ, PAGE_SIZE);
	put(AT_CLKTCK, 100);
	put(AT_PHDR, phdr_addr);
	put(AT_PHENT, sizeof(struct elf32_phdr));
	put(AT_PHNUM, eh->e_phnum);
	put(AT_BASE, interp_load_addr);
	put(AT_FLAGS, bprm->interp_flags & BINPRM_FLAGS_PRESERVE_ARGV0 ? 1 : 0);
	put(AT_ENTRY, e_entry);
	put(AT_UID, from_kuid_munged(cred->user_ns, cred->uid));
	put(AT_EUID, from_kuid_munged(cred->user_ns, cred->euid));
	put(AT_GID, from_kgid_munged(cred->user_ns, cred->gid));
	put(AT_EGID, from_kgid_munged(cred->user_ns, cred->egid));
	put(AT_SECURE, bprm->secure_exec);
	put(AT_RANDOM, u_rand);
	put(AT_HWCAP2, cur_cpu_spec ? cur_cpu_spec->cpu_user_features2 : 0);
	put(AT_EXECFN, bprm->exec_name_pos);
	if (u_platform)
		put(AT_PLATFORM, u_platform);
	if (u_base_platform)
		put(AT_BASE_PLATFORM, u_base_platform);
	if (bprm->pass_exec_fd)
		put(AT_EXECFD, (unsigned long)bprm->exec_fd);
	put(AT_NULL, 0);
	memset(aux + n, 0, (ELF_AUX_WORDS - n) * sizeof(*aux));

	// The 3 stands for argc and the two nulls. With n 50, argc 1 and envc 2 there are 56 words or
	// 224 bytes: from p 0xbffff7a5 that leads to 0xbffff6c5, and rounding down to 16 bytes gives
	// 0xbffff6c0.
	unsigned long words = n + (unsigned long)bprm->argc + (unsigned long)bprm->envc + 3;
	unsigned long sp = (p - 4 * words) & ~15UL;
	bprm->top = sp;

	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	struct vm_area_struct *area = area_find_or_grow_stack(mm, sp);
	if (!area)
		return -EFAULT;
	up_write(&mm->mmap_lock);

	unsigned long at = sp;
	if (elf_put_word(at, (unsigned long)bprm->argc))
		return -EFAULT;
	at += 4;
	unsigned long str = mm->args_start;
	int err = elf_put_vector(&at, &str, bprm->argc);
	if (err)
		return err;
	// The strings are packed without gaps, so the end of the arguments is also the start of the
	// environment.
	mm->args_end = mm->env_start = str;
	err = elf_put_vector(&at, &str, bprm->envc);
	if (err)
		return err;
	mm->env_end = str;
	for (unsigned int i = 0; i < n; i++, at += 4)
		if (elf_put_word(at, aux[i]))
			return -EFAULT;
	return 0;
}

static int load_elf_binary(struct binprm *bprm);

static struct binfmt elf_format = {
	.load_binary = load_elf_binary,
	.core_dump = elf_core_write,
	.min_coredump = ELF_MIN_ALIGN,
};

// Returns 0 with the registers set up for the new program. Both sets of headers are read and
// checked before begin_new_exec, because after it there is no old image to return to. Once ph is
// held, every exit goes through out, which releases what is still owned.
static int load_elf_binary(struct binprm *bprm)
{
	struct elf32_hdr eh, ih;
	struct elf32_phdr *ph = nullptr, *iph = nullptr;
	struct file *interpreter = nullptr;
	char *interp_name = nullptr;
	int executable_stack = EXSTACK_DEFAULT;
	unsigned long load_bias = 0, phdr_addr = 0, start_code = ~0UL, end_code = 0, start_data = 0, end_data = 0;
	unsigned long elf_brk = 0, e_entry, interp_load_addr = 0;
	bool first = true, brk_moved = false;
	int retval;

	elf_header_decode((const u8 *)bprm->buf, &eh);
	retval = elf_header_check(&eh);
	if (retval || !elf_file_can_map(bprm->file))
		return -ENOEXEC;
	ph = elf_read_phdrs(&eh, bprm->file);
	if (!ph)
		return -ENOEXEC;

	// Only the first PT_INTERP counts. Its length includes the NUL, hence the minimum of 2 and the
	// test that the last byte is zero.
	for (unsigned int i = 0; i < eh.e_phnum; i++) {
		const struct elf32_phdr *p = &ph[i];
		if (p->p_type != PT_INTERP)
			continue;
		retval = -ENOEXEC;
		if (p->p_filesz > 4096 || p->p_filesz < 2)
			goto out;
		retval = -ENOMEM;
		interp_name = (char *)kmalloc(p->p_filesz, GFP_KERNEL);
		if (!interp_name)
			goto out;
		loff_t pos = p->p_offset;
		ssize_t n = kernel_read(bprm->file, interp_name, p->p_filesz, &pos);
		if (n != (ssize_t)p->p_filesz) {
			retval = n < 0 ? (int)n : -EIO;
			goto out;
		}
		retval = -ENOEXEC;
		if (interp_name[p->p_filesz - 1])
			goto out;
		interpreter = open_exec(interp_name);
		if (IS_ERR(interpreter)) {
			retval = (int)PTR_ERR(interpreter);
			// The pointer carries an error code, not a file, and out must not try to release it.
			interpreter = nullptr;
			goto out;
		}
		would_dump(bprm, interpreter);
		u8 ibuf[sizeof(struct elf32_hdr)];
		pos = 0;
		n = kernel_read(interpreter, ibuf, sizeof(ibuf), &pos);
		if (n != (ssize_t)sizeof(ibuf)) {
			retval = n < 0 ? (int)n : -EIO;
			goto out;
		}
		elf_header_decode(ibuf, &ih);
		break;
	}
	// If there are several PT_GNU_STACK headers, the last one decides. With none, the value stays
	// EXSTACK_DEFAULT, which also sets READ_IMPLIES_EXEC below.
	for (unsigned int i = 0; i < eh.e_phnum; i++)
		if (ph[i].p_type == PT_GNU_STACK)
			executable_stack = ph[i].p_flags & PF_X ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;

	if (interpreter) {
		retval = -ELIBBAD;
		if (!elf_magic_ok(&ih) || ih.e_machine != EM_PPC)
			goto out;
		iph = elf_read_phdrs(&ih, interpreter);
		if (!iph)
			goto out;
	}

	retval = begin_new_exec(bprm);
	if (retval)
		goto out;

	// Drops the low byte but keeps the flags above it, among them the two ELF_PERSONALITY bits
	// tested later.
	current->personality &= 0xffffff00U;
	if (executable_stack == EXSTACK_DEFAULT)
		current->personality |= READ_IMPLIES_EXEC;
	{
		// Read once, because the setting can change while this runs: the flag set here and the
		// heap placement near the end must follow the same value.
		int snapshot = READ_ONCE(randomize_va_space);
		if (!(current->personality & ELF_PERSONALITY_NO_RANDOM) && snapshot)
			current->flags |= TASKF_RANDOMIZE;

		setup_new_exec(bprm);
		retval = setup_arg_pages(bprm, stack_top_randomize(TASK_SIZE), executable_stack);
		if (retval)
			goto out;

		// The first loadable segment settles where the image lies. The rest go to load_bias plus
		// their own address, so they keep the distances the file gives them.
		for (unsigned int i = 0; i < eh.e_phnum; i++) {
			const struct elf32_phdr *p = &ph[i];
			if (p->p_type != PT_LOAD)
				continue;
			int prot = elf_prot(p->p_flags);
			int type = MAP_PRIVATE;
			unsigned long vaddr = p->p_vaddr, total = 0;
			if (first) {
				// With this flag the mapping fails with -EEXIST where something is mapped already,
				// instead of replacing it.
				type |= MMAPF_FIXED_NO_CLOBBER;
				if (eh.e_type == ET_DYN) {
					total = elf_total_mapping_size(ph, eh.e_phnum);
					if (!total) {
						retval = -EINVAL;
						goto out;
					}
					unsigned long align = elf_max_alignment(ph, eh.e_phnum), bias;
					// A program with an interpreter is placed from ELF_ET_DYN_BASE up, plus a
					// random offset if enabled. Rounding down to the alignment comes last, as the
					// offset could spoil it.
					if (interpreter) {
						bias = ELF_ET_DYN_BASE;
						if (current->flags & TASKF_RANDOMIZE)
							bias += mmap_random_offset();
						if (align)
							bias &= ~(align - 1);
					} else if (align > ELF_MIN_ALIGN) {
						// A trial load lets the kernel find room for the whole span, which is then
						// freed and its address rounded down: r 0x48013000 with align 0x10000
						// gives 0x48010000. Memory below r may be in use, so the real load keeps
						// the flag that refuses to replace a mapping.
						unsigned long r = elf_load_segment(bprm->file, 0, p, prot, MAP_PRIVATE, total);
						if (IS_ERR_VALUE(r)) {
							retval = (int)r;
							goto out;
						}
						vm_munmap(r, ELF_PAGEALIGN(total));
						bias = r & ~(align - 1);
					} else {
						// Page alignment is enough here, so the fixed placement is dropped and the
						// kernel picks the address.
						bias = 0;
						type = MAP_PRIVATE;
					}
					load_bias = ELF_PAGESTART(bias - vaddr);
				}
			} else {
				type |= MAP_FIXED;
			}
			unsigned long r = elf_load_segment(bprm->file, load_bias + vaddr, p, prot, type, total);
			if (r >= TASK_SIZE) {
				retval = IS_ERR_VALUE(r) ? (int)r : -EINVAL;
				goto out;
			}
			// The first segment may lie elsewhere than requested, and load_bias has to follow it.
			// With bias 0 and vaddr 0x10000, load_bias starts as 0xffff0000. If r is 0x48000000 it
			// becomes 0x47ff0000, so that load_bias + vaddr equals r.
			if (first && eh.e_type == ET_DYN)
				load_bias += r - ELF_PAGESTART(load_bias + vaddr);
			first = false;
			// AT_PHDR needs the header table's address in memory, so this looks for the segment
			// whose file part contains it. With e_phoff 52, p_offset 0 and p_vaddr 0x10000 the
			// result is 0x10034, still without load_bias.
			if (eh.e_phoff >= p->p_offset && eh.e_phoff < p->p_offset + p->p_filesz)
				phdr_addr = eh.e_phoff - p->p_offset + p->p_vaddr;
			unsigned long k = p->p_vaddr;
			if ((p->p_flags & PF_X) && k < start_code)
				start_code = k;
			// start_data keeps the highest segment start, end_data the highest end of file data
			// and elf_brk the highest end of memory. start_code and end_code consider executable
			// segments alone.
			if (start_data < k)
				start_data = k;
			// k is still the address from the file here; where the segment was really mapped has
			// been tested through r.
			if (k >= TASK_SIZE || p->p_filesz > p->p_memsz || p->p_memsz > TASK_SIZE ||
			    TASK_SIZE - p->p_memsz < k) {
				retval = -EINVAL;
				goto out;
			}
			k = p->p_vaddr + p->p_filesz;
			if (k > end_data)
				end_data = k;
			if ((p->p_flags & PF_X) && end_code < k)
				end_code = k;
			k = p->p_vaddr + p->p_memsz;
			if (k > elf_brk)
				elf_brk = k;
		}
		// The values gathered in the loop are file addresses and are all moved here, once
		// load_bias is final. It is 0 for an ET_EXEC program.
		e_entry = eh.e_entry + load_bias;
		phdr_addr += load_bias;
		elf_brk += load_bias;
		start_code += load_bias;
		end_code += load_bias;
		start_data += load_bias;
		end_data += load_bias;

		if (interpreter) {
			unsigned long r = elf_load_interp(&ih, interpreter, load_bias, iph);
			if (IS_ERR_VALUE(r)) {
				retval = (int)r;
				goto out;
			}
			interp_load_addr = r;
			// The interpreter runs first. It learns the program's own entry from AT_ENTRY, which
			// is why elf_create_tables is given eh.e_entry + load_bias instead of e_entry.
			e_entry = r + ih.e_entry;
			if (e_entry >= TASK_SIZE) {
				retval = -EINVAL;
				goto out;
			}
			// Mappings do not need this reference to the file. The pointer is cleared so that out
			// does not release it again, and ph is treated the same way below.
			exec_file_release(interpreter);
			interpreter = nullptr;
		} else if (e_entry >= TASK_SIZE) {
			retval = -EINVAL;
			goto out;
		}
		kfree(ph);
		ph = nullptr;

		set_binfmt(&elf_format);
		// Comes before elf_create_tables, which passes mm->vdso_base on to the program.
		retval = vdso_map_pages(bprm, interp_load_addr != 0);
		if (retval)
			goto out;
		retval = elf_create_tables(bprm, &eh, interp_load_addr, eh.e_entry + load_bias, phdr_addr);
		if (retval)
			goto out;

		struct mm_struct *mm = current->mm;
		mm->code_start = start_code;
		mm->code_end = end_code;
		mm->data_start = start_data;
		mm->data_end = end_data;
		mm->stack_start = bprm->top;
		// Without an interpreter, an ET_DYN program can lie among other mappings, where a heap
		// right behind it has little room to grow, so the heap gets a base of its own. iph is
		// tested too because an ET_EXEC interpreter leaves interp_load_addr at 0.
		if (eh.e_type == ET_DYN && !interp_load_addr && !iph) {
			mm->heap_start = mm->heap_end = ELF_ET_DYN_BASE;
			brk_moved = true;
		} else {
			mm->heap_start = mm->heap_end = ELF_PAGEALIGN(elf_brk);
		}
		// Heap randomization needs a setting above 1. The extra page keeps the heap off the end of
		// the image, and is not needed when the heap was moved away from it.
		if ((current->flags & TASKF_RANDOMIZE) && snapshot > 1) {
			if (!brk_moved)
				mm->heap_start = mm->heap_end = mm->heap_end + PAGE_SIZE;
			mm->heap_start = mm->heap_end = brk_randomize(mm);
		}
		// Page 0 becomes readable but not writable for programs that count on reading there. Its
		// result is not checked, so a failure does not stop the exec.
		if (current->personality & ELF_PERSONALITY_ZERO_PAGE)
			vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, 0);
	}
	finalize_exec(bprm);
	// bprm->top is by now the aligned stack pointer from elf_create_tables, with argc stored at
	// it.
	start_thread(current->thread.regs, e_entry, bprm->top);
	retval = 0;
out:
	if (interpreter)
		exec_file_release(interpreter);
	kfree(iph);
	kfree(interp_name);
	kfree(ph);
	return retval;
}

int init_elf_binfmt(void)
{
	register_binfmt(&elf_format);
	return 0;
}
core_initcall(init_elf_binfmt);

// ---- Core dumps ----

// Note records as a debugger reads them: 32-bit big-endian layouts.
struct elf_core_timeval {
	u32 tv_sec;
	u32 tv_usec;
};
struct elf_prstatus_rec {
	u32 si_signo;
	u32 si_code;
	u32 si_errno;
	u16 pr_cursig;
	u16 pad0;
	u32 pr_sigpend;
	u32 pr_sighold;
	u32 pr_pid;
	u32 pr_ppid;
	u32 pr_pgrp;
	u32 pr_sid;
	struct elf_core_timeval pr_utime;
	struct elf_core_timeval pr_stime;
	struct elf_core_timeval pr_cutime;
	struct elf_core_timeval pr_cstime;
	u32 pr_reg[48];
	// Becomes 1 when fill_thread_core_info has added a floating point note for the thread.
	u32 pr_fpvalid;
};
// Readers find fields by position, so a shifted field would be misread without any error. 72 bytes
// of leading fields, 48 registers of 4 bytes and the final word make 268.
static_assert(sizeof(struct elf_prstatus_rec) == 268);
static_assert(offsetof(struct elf_prstatus_rec, pr_cursig) == 12);
static_assert(offsetof(struct elf_prstatus_rec, pr_pid) == 24);
static_assert(offsetof(struct elf_prstatus_rec, pr_utime) == 40);
static_assert(offsetof(struct elf_prstatus_rec, pr_cstime) == 64);
static_assert(offsetof(struct elf_prstatus_rec, pr_reg) == 72);
static_assert(offsetof(struct elf_prstatus_rec, pr_fpvalid) == 264);

struct elf_prpsinfo_rec {
	char pr_state;
	char pr_sname;
	char pr_zomb;
	s8 pr_nice;
	u32 pr_flag;
	u32 pr_uid;
	u32 pr_gid;
	u32 pr_pid;
	u32 pr_ppid;
	u32 pr_pgrp;
	u32 pr_sid;
	char pr_fname[16];
	char pr_psargs[80];
};
// Four single bytes, seven words and the two strings: 4 + 28 + 16 + 80 = 128.
static_assert(sizeof(struct elf_prpsinfo_rec) == 128);
static_assert(offsetof(struct elf_prpsinfo_rec, pr_flag) == 4);
static_assert(offsetof(struct elf_prpsinfo_rec, pr_sid) == 28);
static_assert(offsetof(struct elf_prpsinfo_rec, pr_fname) == 32);
static_assert(offsetof(struct elf_prpsinfo_rec, pr_psargs) == 48);

#define NT_PRSTATUS 1
#define NT_PRFPREG 2
#define NT_PRPSINFO 3
#define NT_AUXV 6
#define NT_SIGINFO 0x53494749
#define NT_FILE 0x46494c45
#define ELF_CORE_EFLAGS 0
#define PN_XNUM 0xffff
#define PT_NOTE 4
#define ELF_EXEC_PAGESIZE PAGE_SIZE

// Holds pointers to the name and the data, not copies, so both must stay valid until
// write_note_info has run.
struct memelfnote {
	const char *name;
	u32 type;
	unsigned int datasz;
	void *data;
};

// One dumped thread. The notes array is allocated together with the struct and has
// info->thread_notes entries. notes[0] points at prstatus in the same block, while the entries
// after it own their data.
struct elf_thread_core_info {
	struct elf_thread_core_info *next;
	struct task_struct *task;
	struct elf_prstatus_rec prstatus;
	struct memelfnote notes[];
};

// All the notes, gathered before anything is written. size sums notesize over the notes to be
// written and must equal what write_note_info emits, since the program header announces it.
// files.data stays null when there is no such note.
struct elf_note_info {
	struct elf_thread_core_info *thread;
	struct memelfnote psinfo;
	struct memelfnote signote;
	struct memelfnote auxv;
	struct memelfnote files;
	u8 csigdata[USER_SIGINFO_SIZE];
	size_t size;
	int thread_notes;
};

static void fill_note(struct memelfnote *note, const char *name, u32 type, unsigned int sz, void *data)
{
	note->name = name;
	note->type = type;
	note->datasz = sz;
	note->data = data;
}

// Must agree with writenote. The name CORE takes 5 bytes with its NUL and is padded to 8, so a
// status record of 268 bytes needs 12 + 8 + 268 = 288.
static size_t notesize(const struct memelfnote *en)
{
	size_t sz = 12;
	sz += ALIGN(strlen(en->name) + 1, 4);
	sz += ALIGN((size_t)en->datasz, 4);
	return sz;
}

// The header states the lengths without padding, and zero to three bytes of padding follow the
// name and the data. The notes begin at a multiple of 4 in the file, so aligning the file position
// gives the sizes that notesize counts. Returns 0 if a write fails.
static int writenote(const struct memelfnote *men, struct core_dump_params *cprm)
{
	u32 hdr[3] = {cpu_to_be32((u32)strlen(men->name) + 1), cpu_to_be32(men->datasz), cpu_to_be32(men->type)};
	return dump_emit(cprm, hdr, sizeof(hdr)) && dump_emit(cprm, men->name, (int)strlen(men->name) + 1) &&
	       dump_align(cprm, 4) && dump_emit(cprm, men->data, (int)men->datasz) && dump_align(cprm, 4);
}

// 2500000000 ns becomes 2 s and 500000 us; anything below a microsecond is cut off.
static void elf_core_timeval_set(struct elf_core_timeval *tv, u64 ns)
{
	tv->tv_sec = cpu_to_be32((u32)(ns / 1000000000ULL));
	tv->tv_usec = cpu_to_be32((u32)((ns % 1000000000ULL) / 1000));
}

// pr_reg and pr_fpvalid are left to fill_thread_core_info, and si_code and si_errno keep the
// zeroes of the allocation. signr is the same for all threads.
static void fill_prstatus(struct elf_prstatus_rec *prs, struct task_struct *p, int signr)
{
	u64 ut, st;
	prs->si_signo = cpu_to_be32((u32)signr);
	prs->pr_cursig = cpu_to_be16((u16)signr);
	prs->pr_sigpend = cpu_to_be32((u32)p->pending.signal.sig[0]);
	prs->pr_sighold = cpu_to_be32((u32)p->blocked.sig[0]);
	prs->pr_pid = cpu_to_be32((u32)task_pid_vnr(p));
	prs->pr_ppid = cpu_to_be32((u32)task_tgid_vnr(p->origin_parent));
	prs->pr_pgrp = cpu_to_be32((u32)pid_vnr(task_pgrp(p)));
	prs->pr_sid = cpu_to_be32((u32)pid_vnr(task_session(p)));
	// The leader speaks for the group; another thread for itself.
	if (p == p->group_leader)
		thread_group_cputime_adjusted(p, &ut, &st);
	else
		task_cputime_adjusted(p, &ut, &st);
	elf_core_timeval_set(&prs->pr_utime, ut);
	elf_core_timeval_set(&prs->pr_stime, st);
	elf_core_timeval_set(&prs->pr_cutime, p->signal->cutime);
	elf_core_timeval_set(&prs->pr_cstime, p->signal->cstime);
}

// Describes the process as a whole, so the caller passes the group leader as p. Fails if the
// arguments cannot be read in full.
static int fill_psinfo(struct elf_prpsinfo_rec *psinfo, struct task_struct *p, struct mm_struct *mm)
{
	// At most 79 bytes are taken, which leaves room for the final NUL. The NULs between arguments
	// turn into spaces, so that the record reads as one command line.
	unsigned int len = (unsigned int)(mm->args_end - mm->args_start);
	if (len >= sizeof(psinfo->pr_psargs))
		len = sizeof(psinfo->pr_psargs) - 1;
	// Through the page tables: the dump runs with its own view of the space.
	if (len && mm_access_remote(mm, mm->args_start, psinfo->pr_psargs, (int)len, 0) != (int)len)
		return -EFAULT;
	for (unsigned int i = 0; i < len; i++)
		if (psinfo->pr_psargs[i] == 0)
			psinfo->pr_psargs[i] = ' ';
	psinfo->pr_psargs[len] = 0;

	psinfo->pr_ppid = cpu_to_be32((u32)task_tgid_vnr(p->origin_parent));
	psinfo->pr_pid = cpu_to_be32((u32)task_tgid_vnr(p));
	psinfo->pr_pgrp = cpu_to_be32((u32)pid_vnr(task_pgrp(p)));
	psinfo->pr_sid = cpu_to_be32((u32)pid_vnr(task_session(p)));

	unsigned int state = READ_ONCE(p->state);
	// The lowest set bit picks the letter: state 0 gives R, 1 gives S, 2 gives D. An index above 5
	// lies outside the string and shows as a dot.
	int i = state ? __builtin_ctz(state) + 1 : 0;
	psinfo->pr_state = (char)i;
	psinfo->pr_sname = (i > 5) ? '.' : "RSDTZW"[i];
	psinfo->pr_zomb = psinfo->pr_sname == 'Z';
	// Priority 120 corresponds to nice 0, and 139 to nice 19.
	psinfo->pr_nice = (s8)(p->nice_prio - 120);
	psinfo->pr_flag = cpu_to_be32(p->flags);
	const struct cred *cred = p->objective_cred;
	psinfo->pr_uid = cpu_to_be32(from_kuid_munged(cred->user_ns, cred->uid));
	psinfo->pr_gid = cpu_to_be32(from_kgid_munged(cred->user_ns, cred->gid));
	memcpy(psinfo->pr_fname, p->command_name, sizeof(psinfo->pr_fname));
	return 0;
}

// Copies pairs up to and including AT_NULL, or until the table is full, so buf needs
// AT_VECTOR_SIZE words. The loop test looks at i - 2 because i has already moved past the pair.
// buf is freed later through the note.
static void fill_auxv_note(struct memelfnote *note, struct mm_struct *mm, u32 *buf)
{
	unsigned int i = 0;
	do {
		buf[i] = cpu_to_be32((u32)mm->aux_vector[i]);
		buf[i + 1] = cpu_to_be32((u32)mm->aux_vector[i + 1]);
		i += 2;
	} while (mm->aux_vector[i - 2] != AT_NULL && i + 1 < AT_VECTOR_SIZE);
	fill_note(note, "CORE", NT_AUXV, i * 4, buf);
}

// What siginfo does not fill of the fixed-size note stays zero. csigdata is part of elf_note_info,
// so this note's data is not freed separately.
static void fill_siginfo_note(struct memelfnote *note, u8 *csigdata, const struct siginfo_core *siginfo)
{
	const u32 *words = (const u32 *)siginfo;
	u32 *out = (u32 *)csigdata;
	memset(csigdata, 0, USER_SIGINFO_SIZE);
	for (unsigned int i = 0; i < sizeof(*siginfo) / 4; i++)
		out[i] = cpu_to_be32(words[i]);
	fill_note(note, "CORE", NT_SIGINFO, USER_SIGINFO_SIZE, csigdata);
}

// The mapped files: count, page size, {start, end, page offset} per file
// area, then their paths in the same order.
static int fill_files_note(struct memelfnote *note, struct core_dump_params *cprm)
{
	unsigned int count = (unsigned int)cprm->vma_count;
	// From this count on, count * 64 would no longer fit in 32 bits.
	if (count >= 0x4000000)
		return -EINVAL;
	// A first guess of 64 bytes per area: 12 for its triple and the rest for its path. When the
	// names do not fit, the buffer grows by a quarter and the walk starts over: 4096, 5120, 6400.
	// At 4 MiB the note is given up.
	size_t size = ALIGN((size_t)count * 64, PAGE_SIZE);
	if (size >= 0x400000)
		return -EINVAL;
	if (!size)
		size = PAGE_SIZE;
	char *pathbuf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!pathbuf)
		return -ENOMEM;
	u32 *data;
	unsigned int n;
	size_t names_len;
again:
	// The names go after room for every triple; left-out areas are
	// squeezed out once the count is known.
	data = (u32 *)kvmalloc_node(size, GFP_KERNEL, -1);
	if (!data) {
		kfree(pathbuf);
		return -ENOMEM;
	}
	{
		u32 *start_end_ofs = data + 2;
		char *name_base = (char *)(start_end_ofs + 3 * count);
		char *name_curpos = name_base;
		size_t remaining = size - ((u8 *)name_base - (u8 *)data);
		n = 0;
		for (int i = 0; i < cprm->vma_count; i++) {
			struct core_vma_record *m = &cprm->vma_meta[i];
			if (!m->file)
				continue;
			char *filename = file_path(m->file, pathbuf, PATH_MAX);
			if (IS_ERR(filename)) {
				if (PTR_ERR(filename) == -ENAMETOOLONG)
					goto grow;
				continue;
			}
			size_t len = strlen(filename) + 1;
			if (len > remaining)
				goto grow;
			memcpy(name_curpos, filename, len);
			name_curpos += len;
			remaining -= len;
			start_end_ofs[3 * n] = cpu_to_be32((u32)m->start);
			start_end_ofs[3 * n + 1] = cpu_to_be32((u32)m->end);
			start_end_ofs[3 * n + 2] = cpu_to_be32((u32)m->page_offset);
			n++;
		}
		data[0] = cpu_to_be32(n);
		data[1] = cpu_to_be32(PAGE_SIZE);
		names_len = (size_t)(name_curpos - name_base);
		if (n < count) {
			// Areas without a usable path leave unused triples in front of the names. With count 5
			// and n 3 the names move down by 24 bytes; the two ranges may overlap, hence memmove.
			unsigned int shift = (count - n) * 3 * 4;
			memmove(name_base - shift, name_base, names_len);
			name_curpos -= shift;
		}
		// The length runs to the end of the moved names, not to the end of the buffer.
		// free_note_info releases data through the note.
		fill_note(note, "CORE", NT_FILE, (unsigned int)((u8 *)name_curpos - (u8 *)data), data);
	}
	kfree(pathbuf);
	return 0;
grow:
	kvfree(data);
	size = size * 5 / 4;
	if (size >= 0x400000) {
		kfree(pathbuf);
		return -EINVAL;
	}
	goto again;
}

// The register sets of one thread, converted to the file's byte order.
static void regset_to_be(void *data, unsigned int size, unsigned int slot)
{
	// slot is the size of one register in bytes. Sets with a size other than 4 or 8 are left as
	// they are.
	if (slot == 4) {
		u32 *w = (u32 *)data;
		for (unsigned int i = 0; i < size / 4; i++)
			w[i] = cpu_to_be32(w[i]);
	} else if (slot == 8) {
		u64 *w = (u64 *)data;
		for (unsigned int i = 0; i < size / 8; i++)
			w[i] = cpu_to_be64(w[i]);
	}
}

// Fills the status note, then adds one note for each further register set that has a note type, is
// in use and can be read. Entries are used without gaps, so those of skipped sets stay zeroed at
// the end, and the writer passes over their null data. Returns 1 even when sets were skipped.
static int fill_thread_core_info(struct elf_thread_core_info *t, const struct user_regset_view *view, int signr,
				 struct elf_note_info *info)
{
	unsigned int note_iter;
	u32 gpr[48] = {};

	fill_prstatus(&t->prstatus, t->task, signr);
	// Set 0 goes into the status record instead of a note of its own, so the loop below starts at
	// 1.
	regset_get(t->task, &view->regsets[0], sizeof(gpr), gpr);
	regset_to_be(gpr, sizeof(gpr), 4);
	memcpy(t->prstatus.pr_reg, gpr, sizeof(gpr));
	fill_note(&t->notes[0], "CORE", NT_PRSTATUS, sizeof(t->prstatus), &t->prstatus);
	info->size += notesize(&t->notes[0]);

	note_iter = 1;
	for (unsigned int i = 1; i < view->n; ++i) {
		const struct user_regset *regset = &view->regsets[i];
		unsigned int note_type = regset->core_note_type;
		if (!note_type)
			continue;
		if (regset->active && regset->active(t->task, regset) <= 0)
			continue;
		void *data;
		int ret = regset_get_alloc(t->task, regset, ~0U, &data);
		if (ret < 0)
			continue;
		if (WARN_ON_ONCE(note_iter >= (unsigned int)info->thread_notes)) {
			kfree(data);
			break;
		}
		regset_to_be(data, (unsigned int)ret, regset->size);
		// notes[0] only points at prstatus, so a change made after its fill_note still reaches the
		// file.
		if (note_type == NT_PRFPREG)
			t->prstatus.pr_fpvalid = cpu_to_be32(1);
		fill_note(&t->notes[note_iter], note_type == NT_PRFPREG ? "CORE" : "ZELVO", note_type, (unsigned int)ret,
			  data);
		info->size += notesize(&t->notes[note_iter]);
		note_iter++;
	}
	return 1;
}

// Written out as it stands, so its fields hold big-endian values and the assert guards against
// padding.
struct elfhdr_be {
	u8 e_ident[16];
	u16 e_type;
	u16 e_machine;
	u32 e_version;
	u32 e_entry;
	u32 e_phoff;
	u32 e_shoff;
	u32 e_flags;
	u16 e_ehsize;
	u16 e_phentsize;
	u16 e_phnum;
	u16 e_shentsize;
	u16 e_shnum;
	u16 e_shstrndx;
};
static_assert(sizeof(struct elfhdr_be) == 52);

struct elf_phdr_be {
	u32 p_type;
	u32 p_offset;
	u32 p_vaddr;
	u32 p_paddr;
	u32 p_filesz;
	u32 p_memsz;
	u32 p_flags;
	u32 p_align;
};
static_assert(sizeof(struct elf_phdr_be) == 32);

// Needed just for section 0, when the number of segments does not fit in e_phnum.
struct elf_shdr_be {
	u32 sh_name;
	u32 sh_type;
	u32 sh_flags;
	u32 sh_addr;
	u32 sh_offset;
	u32 sh_size;
	u32 sh_link;
	u32 sh_info;
	u32 sh_addralign;
	u32 sh_entsize;
};
static_assert(sizeof(struct elf_shdr_be) == 40);

// By the ELF standard, the three e_ident bytes mean 32-bit, big-endian and version 1, and e_type 4
// marks a core file. segs is cut to 16 bits, so the caller passes PN_XNUM for larger counts. The
// section fields stay zero unless elf_core_write sets them.
static void fill_elf_header(struct elfhdr_be *elf, int segs, u16 machine, u32 flags)
{
	memset(elf, 0, sizeof(*elf));
	memcpy(elf->e_ident, "\x7f" "ELF", 4);
	elf->e_ident[4] = 1;
	elf->e_ident[5] = 2;
	elf->e_ident[6] = 1;
	elf->e_type = cpu_to_be16(4);
	elf->e_machine = cpu_to_be16(machine);
	elf->e_version = cpu_to_be32(1);
	elf->e_phoff = cpu_to_be32(sizeof(struct elfhdr_be));
	elf->e_flags = cpu_to_be32(flags);
	elf->e_ehsize = cpu_to_be16(sizeof(struct elfhdr_be));
	elf->e_phentsize = cpu_to_be16(sizeof(struct elf_phdr_be));
	elf->e_phnum = cpu_to_be16((u16)segs);
}

// Builds all the notes and the file header. On 0 the caller still has to call free_note_info, as
// info may be partly filled. A files note that cannot be built is simply left out.
static int fill_note_info(struct elfhdr_be *elf, int phdrs, struct elf_note_info *info,
			  struct core_dump_params *cprm)
{
	struct task_struct *dump_task = current;
	const struct user_regset_view *view = task_user_regset_view(dump_task);
	struct elf_prpsinfo_rec *psinfo;

	info->size = 0;
	info->thread = nullptr;
	psinfo = (struct elf_prpsinfo_rec *)kzalloc(sizeof(*psinfo), GFP_KERNEL);
	if (!psinfo) {
		info->psinfo.data = nullptr;
		return 0;
	}
	fill_note(&info->psinfo, "CORE", NT_PRPSINFO, sizeof(*psinfo), psinfo);

	info->thread_notes = 0;
	for (unsigned int i = 0; i < view->n; ++i)
		if (view->regsets[i].core_note_type != 0)
			++info->thread_notes;
	// The status note must come first: its registers are the first set.
	if (WARN_ON_ONCE(info->thread_notes == 0) || WARN_ON_ONCE(view->regsets[0].core_note_type != NT_PRSTATUS))
		return 0;

	fill_elf_header(elf, phdrs, view->e_machine, ELF_CORE_EFLAGS);

	// The dumper first, then the threads parked at the dump.
	struct core_thread *ct = &dump_task->signal->core_dump_state->dumper;
	for (; ct; ct = ct->next) {
		struct elf_thread_core_info *t = (struct elf_thread_core_info *)kzalloc(
			sizeof(*t) + sizeof(struct memelfnote) * (size_t)info->thread_notes, GFP_KERNEL);
		if (!t)
			return 0;
		t->task = ct->task;
		// The dumping thread heads the list and each later one is put right behind it, so A, B, C
		// with A dumping become A, C, B. The head matters because write_note_info puts the
		// process-wide notes after the first status.
		if (ct->task == dump_task || !info->thread) {
			t->next = info->thread;
			info->thread = t;
		} else {
			t->next = info->thread->next;
			info->thread->next = t;
		}
	}
	for (struct elf_thread_core_info *t = info->thread; t; t = t->next)
		if (!fill_thread_core_info(t, view, cprm->siginfo->si_signo, info))
			return 0;

	if (fill_psinfo(psinfo, dump_task->group_leader, dump_task->mm))
		return 0;
	info->size += notesize(&info->psinfo);

	fill_siginfo_note(&info->signote, info->csigdata, cprm->siginfo);
	info->size += notesize(&info->signote);

	u32 *auxv = (u32 *)kmalloc(AT_VECTOR_SIZE * 4, GFP_KERNEL);
	if (!auxv)
		return 0;
	fill_auxv_note(&info->auxv, dump_task->mm, auxv);
	info->size += notesize(&info->auxv);

	if (fill_files_note(&info->files, cprm) == 0)
		info->size += notesize(&info->files);
	return 1;
}

// Each thread's status note opens its group and its other register notes follow, so a reader can
// tell whose they are. The process-wide notes are written once, inside the first group. Exactly
// the notes counted in info->size may be written here.
static int write_note_info(struct elf_note_info *info, struct core_dump_params *cprm)
{
	bool first = true;
	for (struct elf_thread_core_info *t = info->thread; t; t = t->next) {
		if (!writenote(&t->notes[0], cprm))
			return 0;
		if (first && !writenote(&info->psinfo, cprm))
			return 0;
		if (first && !writenote(&info->signote, cprm))
			return 0;
		if (first && !writenote(&info->auxv, cprm))
			return 0;
		if (first && info->files.data && !writenote(&info->files, cprm))
			return 0;
		for (int i = 1; i < info->thread_notes; ++i)
			if (t->notes[i].data && !writenote(&t->notes[i], cprm))
				return 0;
		first = false;
	}
	return 1;
}

// Copes with a partly filled info, as kfree and kvfree accept null. notes[0] and signote are not
// freed here, since their data lies inside larger blocks.
static void free_note_info(struct elf_note_info *info)
{
	struct elf_thread_core_info *threads = info->thread;
	while (threads) {
		struct elf_thread_core_info *t = threads;
		threads = t->next;
		for (int i = 1; i < info->thread_notes; ++i)
			kfree(t->notes[i].data);
		kfree(t);
	}
	kfree(info->psinfo.data);
	kfree(info->auxv.data);
	kvfree(info->files.data);
}

// Writes the headers, the notes and the memory, in that order. Returns 0 when the notes could not
// be gathered and nothing was written. After that point it returns 1, even if a write fails and
// the dump ends early.
int elf_core_write(struct core_dump_params *cprm)
{
	int has_dumped = 0;
	int segs;
	struct elfhdr_be elf;
	struct elf_note_info info = {};
	struct elf_shdr_be shdr = {};
	bool extended = false;

	segs = cprm->vma_count + 1;
	// One header per area and one for the notes. With 70000 areas segs is 70001, so e_phnum holds
	// 0xffff and the section header carries 70001.
	int e_phnum = segs >= PN_XNUM ? PN_XNUM : segs;

	if (!fill_note_info(&elf, e_phnum, &info, cprm))
		goto end_coredump;

	has_dumped = 1;
	{
		// The notes start right behind the program headers: with 10 areas at 52 + 11 * 32 = 404.
		u32 offset = sizeof(elf) + (u32)segs * sizeof(struct elf_phdr_be);
		struct elf_phdr_be phdr = {};
		phdr.p_type = cpu_to_be32(PT_NOTE);
		phdr.p_offset = cpu_to_be32(offset);
		phdr.p_filesz = cpu_to_be32((u32)info.size);
		phdr.p_align = cpu_to_be32(4);
		offset += (u32)info.size;

		// Memory starts on a page boundary. With 4096-byte pages, 1000 bytes of notes from 404 end
		// at 1404, so dataoff is 4096.
		u32 dataoff = (offset + (u32)ELF_EXEC_PAGESIZE - 1) & ~((u32)ELF_EXEC_PAGESIZE - 1);
		offset = dataoff;
		if (e_phnum == PN_XNUM) {
			// Extended numbering: the real count sits in section 0.
			extended = true;
			// The section header comes last, after all memory. This holds only if vma_data_size is
			// the sum of the dump_size values.
			elf.e_shoff = cpu_to_be32(offset + (u32)cprm->vma_data_size);
			elf.e_shentsize = cpu_to_be16(sizeof(shdr));
			elf.e_shnum = cpu_to_be16(1);
			elf.e_shstrndx = 0;
			shdr.sh_size = cpu_to_be32(1);
			shdr.sh_info = cpu_to_be32((u32)segs);
		}

		if (!dump_emit(cprm, &elf, sizeof(elf)))
			goto end_coredump;
		if (!dump_emit(cprm, &phdr, sizeof(phdr)))
			goto end_coredump;

		for (int i = 0; i < cprm->vma_count; i++) {
			struct core_vma_record *meta = &cprm->vma_meta[i];
			struct elf_phdr_be load = {};
			load.p_type = cpu_to_be32(PT_LOAD);
			load.p_offset = cpu_to_be32(offset);
			load.p_vaddr = cpu_to_be32((u32)meta->start);
			load.p_filesz = cpu_to_be32((u32)meta->dump_size);
			load.p_memsz = cpu_to_be32((u32)(meta->end - meta->start));
			// Advances by what is dumped, not by the size of the area. An area with dump_size 0
			// still gets a header that shows its address range.
			offset += (u32)meta->dump_size;
			u32 flags = 0;
			if (meta->flags & VM_READ)
				flags |= PF_R;
			if (meta->flags & VM_WRITE)
				flags |= PF_W;
			if (meta->flags & VM_EXEC)
				flags |= PF_X;
			load.p_flags = cpu_to_be32(flags);
			load.p_align = cpu_to_be32(ELF_EXEC_PAGESIZE);
			if (!dump_emit(cprm, &load, sizeof(load)))
				goto end_coredump;
		}

		if (!write_note_info(&info, cprm))
			goto end_coredump;

		// Moves on from the end of the notes to the offset promised to the first area. The loop
		// must then follow the order of the headers above, or their offsets would point at the
		// wrong memory.
		dump_skip_to(cprm, dataoff);
		for (int i = 0; i < cprm->vma_count; i++) {
			struct core_vma_record *meta = &cprm->vma_meta[i];
			if (!core_dump_user_range(cprm, meta->start, meta->dump_size))
				goto end_coredump;
		}
		if (extended && !dump_emit(cprm, &shdr, sizeof(shdr)))
			goto end_coredump;
	}
end_coredump:
	free_note_info(&info);
	return has_dumped;
}
