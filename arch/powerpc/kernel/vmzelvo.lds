/*
 * The image: linked at KERNELBASE, loaded from physical 0. The vectors lie
 * in .head.text at fixed offsets from the image start (IVPR).
 *
 * Text and read-only data fill the first low-memory TLB1 entry, which
 * becomes read-only once start-up is done; init text starts the next one,
 * so it begins on a 16 MiB boundary. Two load segments keep the file small
 * across the gap.
 */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)
ENTRY(image_entry)

KERNELBASE = 0xc0000000;

PHDRS {
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(7);
}

SECTIONS
{
	. = KERNELBASE;
	_start_image = .;

	.head.text : AT(ADDR(.head.text) - KERNELBASE) {
		KEEP(*(.head.text))
	} :text

	.text : AT(ADDR(.text) - KERNELBASE) {
		_text = .;
		*(.text .text.*)
		_etext = .;
	} :text

	. = ALIGN(4096);
	.rodata : AT(ADDR(.rodata) - KERNELBASE) {
		__start_rodata = .;
		*(.rodata .rodata.* .srodata .srodata.*)
		. = ALIGN(4);
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
		/* The built-in parameters, in link order. */
		. = ALIGN(4);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
		/* The exported symbols, sorted by name (each entry's section is named after it). */
		. = ALIGN(4);
		__start___ksymtab = .;
		KEEP(*(SORT_BY_NAME(__ksymtab.*)))
		__stop___ksymtab = .;
		__start___ksymtab_gpl = .;
		KEEP(*(SORT_BY_NAME(__ksymtab_gpl.*)))
		__stop___ksymtab_gpl = .;
		KEEP(*(__ksymtab_strings))
		/* The PCI fix-up table: one group per pass, each in registration order. */
		. = ALIGN(4);
		__start___pci_fixups_early = .;
		KEEP(*(__pci_fixups_early))
		__stop___pci_fixups_early = .;
		__start___pci_fixups_header = .;
		KEEP(*(__pci_fixups_header))
		__stop___pci_fixups_header = .;
		__start___pci_fixups_final = .;
		KEEP(*(__pci_fixups_final))
		__stop___pci_fixups_final = .;
		__start___pci_fixups_enable = .;
		KEEP(*(__pci_fixups_enable))
		__stop___pci_fixups_enable = .;
		__start___pci_fixups_resume = .;
		KEEP(*(__pci_fixups_resume))
		__stop___pci_fixups_resume = .;
		__start___pci_fixups_suspend = .;
		KEEP(*(__pci_fixups_suspend))
		__stop___pci_fixups_suspend = .;
		__start___pci_fixups_resume_early = .;
		KEEP(*(__pci_fixups_resume_early))
		__stop___pci_fixups_resume_early = .;
		__start___pci_fixups_suspend_late = .;
		KEEP(*(__pci_fixups_suspend_late))
		__stop___pci_fixups_suspend_late = .;
		/* The board records, walked by the machine probe in link order. */
		. = ALIGN(4);
		__start___machine_desc = .;
		KEEP(*(__machine_desc))
		__stop___machine_desc = .;
		/* Feature fix-up tables: the code they describe lives in .text. */
		. = ALIGN(4);
		__start___ftr_fixup = .;
		KEEP(*(__ftr_fixup))
		__stop___ftr_fixup = .;
		__start___mmu_ftr_fixup = .;
		KEEP(*(__mmu_ftr_fixup))
		__stop___mmu_ftr_fixup = .;
		__start___lwsync_fixup = .;
		KEEP(*(__lwsync_fixup))
		__stop___lwsync_fixup = .;
		__start___spec_barrier_fixup = .;
		KEEP(*(__spec_barrier_fixup))
		__stop___spec_barrier_fixup = .;
		__start___btb_flush_fixup = .;
		KEEP(*(__btb_flush_fixup))
		__stop___btb_flush_fixup = .;
		__end_rodata = .;
	} :text

	/* The build-id note (--build-id) and the kernel's release note, shown as /sys/kernel/notes. */
	.notes : AT(ADDR(.notes) - KERNELBASE) {
		__start_notes = .;
		KEEP(*(.note.gnu.build-id))
		KEEP(*(.note.Zelvo))
		__stop_notes = .;
	} :text

	. = ALIGN(0x1000000);
	.init : AT(ADDR(.init) - KERNELBASE) {
		__init_begin = .;
		_sinittext = .;
		*(.init.text .init.text.*)
		_einittext = .;
		*(.init.data .init.data.* .init.rodata .init.rodata.*)
		. = ALIGN(16);
		/* The start-up switch table, sorted by place (the section's suffix). */
		__setup_start = .;
		KEEP(*(SORT_BY_NAME(.init.setup.*)))
		__setup_end = .;
		. = ALIGN(4);
		/* The initcall array by level; in each, the placed calls first, by place. */
		__initcall_start = .;
		KEEP(*(SORT_BY_NAME(.initcallearly.init.*)))
		KEEP(*(.initcallearly.init))
		__initcall0_start = .;
		KEEP(*(SORT_BY_NAME(.initcall0.init.*)))
		KEEP(*(.initcall0.init))
		__initcall1_start = .;
		KEEP(*(SORT_BY_NAME(.initcall1.init.*)))
		KEEP(*(.initcall1.init))
		KEEP(*(.initcall1s.init))
		__initcall2_start = .;
		KEEP(*(SORT_BY_NAME(.initcall2.init.*)))
		KEEP(*(.initcall2.init))
		__initcall3_start = .;
		KEEP(*(SORT_BY_NAME(.initcall3.init.*)))
		KEEP(*(.initcall3.init))
		KEEP(*(.initcall3s.init))
		__initcall4_start = .;
		KEEP(*(SORT_BY_NAME(.initcall4.init.*)))
		KEEP(*(.initcall4.init))
		KEEP(*(.initcall4s.init))
		__initcall5_start = .;
		KEEP(*(SORT_BY_NAME(.initcall5.init.*)))
		KEEP(*(.initcall5.init))
		KEEP(*(.initcallrootfs.init))
		__initcall6_start = .;
		KEEP(*(SORT_BY_NAME(.initcall6.init.*)))
		KEEP(*(.initcall6.init))
		KEEP(*(.initcall6s.init))
		__initcall7_start = .;
		KEEP(*(SORT_BY_NAME(.initcall7.init.*)))
		KEEP(*(.initcall7.init))
		KEEP(*(.initcall7s.init))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.con_initcall.init))
		__con_initcall_end = .;
		. = ALIGN(4096);
		__init_end = .;
	} :data

	.data : AT(ADDR(.data) - KERNELBASE) {
		_sdata = .;
		. = ALIGN(8192);
		KEEP(*(.data..init_task))
		. = ALIGN(4096);
		__start_ro_after_init = .;
		*(.data..ro_after_init)
		. = ALIGN(4096);
		__end_ro_after_init = .;
		*(.data .data.* .sdata .sdata.* .got .got2 .toc)
		/* Bug-site records are written at run time (their done flag). */
		. = ALIGN(4);
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
		/* The once-only marks of warnings and messages, cleared together. */
		__start___data_once = .;
		KEEP(*(__data_once))
		__stop___data_once = .;
		. = ALIGN(4);
		__init_array_start = .;
		KEEP(*(.init_array .ctors))
		__init_array_end = .;
		_edata = .;
	} :data

	/*
	 * Zero-initialised data, contiguous: the kernel page directory first,
	 * then small and ordinary data.
	 */
	. = ALIGN(4096);
	__bss_start = .;
	.sbss (NOLOAD) : AT(ADDR(.sbss) - KERNELBASE) {
		KEEP(*(.bss..kernel_page_directory))
		*(.sbss .sbss.* .scommon)
	} :data
	.bss (NOLOAD) : AT(ADDR(.bss) - KERNELBASE) {
		*(.bss .bss.* COMMON)
	} :data
	. = ALIGN(4096);
	__bss_stop = .;
	_end = .;

	/DISCARD/ : {
		*(.comment) *(.note*) *(.eh_frame) *(.eh_frame_hdr) *(.fini_array) *(.dtors)
	}
}

ASSERT(__init_array_start == __init_array_end, "global constructors are not allowed: start-up order is explicit")
ASSERT(__stop_notes - __start_notes == 84, "the notes are a build-id and the release note")
ASSERT(image_entry == KERNELBASE, "the entry must be the image's first byte")
ASSERT(kernel_page_directory == __bss_start, "the kernel page directory starts the zero-initialised data")
ASSERT(__init_begin - _stext == 0x1000000, "text and read-only data fit the first 16 MiB")
ASSERT(__setup_end - __setup_start == 115 * 12, "the start-up switch table has 115 entries of three words")
