// The host's "read-only data": the read-only, non-executable segments of
// the test program and of the kernel library it is linked with, where
// string literals and constant tables lie (test code stands in for kernel
// code, so its literals count as the kernel's own). Their writable
// segments, data and zero-initialised data, are the kernel's global data.
//
// The kernel image's bounds that the processor layer reads are absolute
// symbols at the addresses an image would give them.
// System headers before the first kernel header (see zelvo/libc_names.h).
#include <link.h>

#include <zelvo/sections.h>

namespace {
struct addr_range {
	unsigned long start, end;
};
addr_range ro_ranges[32], rw_ranges[32];
int nr_ro_ranges = -1, nr_rw_ranges;

// Whether the object holds this file's own code: the kernel library (or
// the program itself when it is linked statically).
bool holds_kernel(const struct dl_phdr_info *info)
{
	unsigned long self = (unsigned long)&is_kernel_rodata;
	for (int i = 0; i < info->dlpi_phnum; i++) {
		const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
		unsigned long start = info->dlpi_addr + ph->p_vaddr;
		if (ph->p_type == PT_LOAD && self >= start && self < start + ph->p_memsz)
			return true;
	}
	return false;
}

int note_segments(struct dl_phdr_info *info, size_t, void *)
{
	// The C and C++ libraries' constants are not the kernel's.
	if (info->dlpi_name[0] && !holds_kernel(info))
		return 0;
	for (int i = 0; i < info->dlpi_phnum; i++) {
		const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
		if (ph->p_type != PT_LOAD || (ph->p_flags & PF_X) || !(ph->p_flags & PF_R))
			continue;
		bool rw = ph->p_flags & PF_W;
		int *nr = rw ? &nr_rw_ranges : &nr_ro_ranges;
		if (*nr == (int)(sizeof(ro_ranges) / sizeof(ro_ranges[0])))
			return 1;
		unsigned long start = info->dlpi_addr + ph->p_vaddr;
		(rw ? rw_ranges : ro_ranges)[(*nr)++] = {start, start + ph->p_memsz};
	}
	return 0;
}

void note_segments_once()
{
	if (nr_ro_ranges < 0) {
		nr_ro_ranges = 0;
		dl_iterate_phdr(note_segments, nullptr);
	}
}

bool in_ranges(unsigned long addr, const addr_range *ranges, int n)
{
	for (int i = 0; i < n; i++)
		if (addr >= ranges[i].start && addr < ranges[i].end)
			return true;
	return false;
}
} // namespace

bool is_kernel_rodata(unsigned long addr)
{
	note_segments_once();
	return in_ranges(addr, ro_ranges, nr_ro_ranges);
}

bool is_kernel_image_data(unsigned long addr)
{
	note_segments_once();
	return in_ranges(addr, rw_ranges, nr_rw_ranges);
}

__asm__(".globl _stext\n\t.set _stext, 0xc0000000\n\t"
	".globl __init_begin\n\t.set __init_begin, 0xc1000000\n\t"
	".globl _sinittext\n\t.set _sinittext, 0xc1000000\n\t"
	".globl _einittext\n\t.set _einittext, 0xc1010000\n\t"
	".globl __init_end\n\t.set __init_end, 0xc1020000\n\t"
	".globl __bss_stop\n\t.set __bss_stop, 0xc1100000");

// No kernel image lies in the host's RAM arena.
void kernel_image_section_sizes(struct image_section_sizes *sizes)
{
	sizes->code = sizes->rwdata = sizes->rodata = sizes->init = sizes->bss = 0;
}

// The host build has no patchable text: every fix-up table is empty.
__asm__(".pushsection .rodata\n\t.balign 4\n\t"
	".globl __start___ftr_fixup, __stop___ftr_fixup\n__start___ftr_fixup:\n__stop___ftr_fixup:\n\t"
	".globl __start___mmu_ftr_fixup, __stop___mmu_ftr_fixup\n__start___mmu_ftr_fixup:\n__stop___mmu_ftr_fixup:\n\t"
	".globl __start___lwsync_fixup, __stop___lwsync_fixup\n__start___lwsync_fixup:\n__stop___lwsync_fixup:\n\t"
	".globl __start___spec_barrier_fixup, __stop___spec_barrier_fixup\n"
	"__start___spec_barrier_fixup:\n__stop___spec_barrier_fixup:\n\t"
	".globl __start___btb_flush_fixup, __stop___btb_flush_fixup\n"
	"__start___btb_flush_fixup:\n__stop___btb_flush_fixup:\n\t"
	".popsection");

// Nor a vDSO image: the tests load the real one themselves.
__asm__(".pushsection .rodata\n\t.balign 4\n\t"
	".globl vdso32_start, vdso32_end\nvdso32_start:\nvdso32_end:\n\t"
	".popsection");

// A host program has no image notes: an all-zero build-id note and the
// release note stand in, with the image's layout and size.
__asm__(".pushsection .rodata\n\t.balign 4\n\t"
	".globl __start_notes, __stop_notes\n\t"
	// Typed and sized, as a test program linking to them needs.
	".type __start_notes, @object\n\t.type __stop_notes, @object\n\t"
	".size __start_notes, __stop_notes - __start_notes\n\t.size __stop_notes, 0\n__start_notes:\n\t"
	".long 4, 20, 3\n\t.ascii \"GNU\\0\"\n\t.zero 20\n\t"
	".long 6, 28, 0\n\t.ascii \"Zelvo\\0\\0\\0\"\n\t.ascii \"6.6.110\"\n\t.zero 21\n"
	"__stop_notes:\n\t.popsection");
