/*
 * The 32-bit vDSO, a shared object linked at 0: two data pages lie below
 * it when it is mapped, so the data page is at -0x2000. One load segment
 * holds everything, file offsets equal addresses, and the whole file must
 * fit the five pages the kernel maps.
 */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)

PHDRS
{
	text PT_LOAD FILEHDR PHDRS FLAGS(5);
	dynamic PT_DYNAMIC FLAGS(4);
}

SECTIONS
{
	vdso_data_page = -0x2000;
	. = SIZEOF_HEADERS;

	.hash : { *(.hash) } :text
	.gnu.hash : { *(.gnu.hash) }
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.gnu.version : { *(.gnu.version) }
	.gnu.version_d : { *(.gnu.version_d) }
	.gnu.version_r : { *(.gnu.version_r) }

	. = 0x3c0;
	.text.sigtramp : { KEEP(*(.text.sigtramp)) }
	.text : { *(.text .text.*) }

	/* The image's own fix-up tables, applied when the kernel starts. */
	. = ALIGN(4);
	__ftr_fixup : { __vdso_ftr_fixup = .; KEEP(*(__ftr_fixup)) }
	__mmu_ftr_fixup : { __vdso_mmu_ftr_fixup = .; KEEP(*(__mmu_ftr_fixup)) }
	__lwsync_fixup : { __vdso_lwsync_fixup = .; KEEP(*(__lwsync_fixup)) }

	.dynamic : { *(.dynamic) } :text :dynamic
	.rodata : { *(.rodata .rodata.*) } :text
	/* Nothing here refers to a global offset table; the linker keeps one. */
	.got : { *(.got .got2) }

	/DISCARD/ : {
		*(.data .data.* .sdata .sdata.* .bss .sbss .comment .note*)
		*(.eh_frame .eh_frame_hdr)
	}
}

ASSERT(__vdso_sigreturn == 0x3c4, "the non-real-time signal return must be at 0x3c4")
ASSERT(__vdso_rt_sigreturn == 0x3d0, "the real-time signal return must be at 0x3d0")

VERSION
{
	ZELVO_VDSO_1 {
	global:
		__vdso_sigreturn;
		__vdso_rt_sigreturn;
		__vdso_get_syscall_map;
		__vdso_get_tbfreq;
		__vdso_sync_dicache;
	local: *;
	};
}
