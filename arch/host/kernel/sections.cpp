// The host's "read-only data": everything between the end of the test
// program's text and the start of its writable data, where string literals
// and constant tables lie.
//
// The kernel image's bounds that the processor layer reads are absolute
// symbols at the addresses an image would give them (the host linker
// supplies _etext itself, the end of the test program's text).
#include <zelvo/sections.h>

extern "C" char etext[], __data_start[], _end[];

bool is_kernel_rodata(unsigned long addr)
{
	return addr >= (unsigned long)etext && addr < (unsigned long)__data_start;
}

// The test program's own variables are the "kernel's" global data: its
// data and zero-initialised data run from __data_start to _end.
bool is_kernel_image_data(unsigned long addr)
{
	return addr >= (unsigned long)__data_start && addr < (unsigned long)_end;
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
	".globl __start_notes, __stop_notes\n__start_notes:\n\t"
	".long 4, 20, 3\n\t.ascii \"GNU\\0\"\n\t.zero 20\n\t"
	".long 6, 28, 0\n\t.ascii \"Zelvo\\0\\0\\0\"\n\t.ascii \"6.6.110\"\n\t.zero 21\n"
	"__stop_notes:\n\t.popsection");
