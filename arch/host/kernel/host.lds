/*
 * Added to the host linker's own script for every test program: the
 * start-up switch table sorted by place, the initcall array by level and
 * the export tables sorted by name, laid out as the image's script lays
 * them out.
 */
SECTIONS
{
	.init.setup : {
		__setup_start = .;
		KEEP(*(SORT_BY_NAME(.init.setup.*)))
		__setup_end = .;
	}
	.init.calls : {
		__initcall_start = .;
		KEEP(*(.initcallearly.init))
		__initcall0_start = .;
		KEEP(*(.initcall0.init))
		__initcall1_start = .;
		KEEP(*(.initcall1.init))
		__initcall2_start = .;
		KEEP(*(.initcall2.init))
		__initcall3_start = .;
		KEEP(*(.initcall3.init))
		__initcall4_start = .;
		KEEP(*(.initcall4.init))
		__initcall5_start = .;
		KEEP(*(.initcall5.init))
		__initcall6_start = .;
		KEEP(*(.initcall6.init))
		__initcall7_start = .;
		KEEP(*(.initcall7.init))
		__initcall_end = .;
	}
	.ksymtab : {
		__start___ksymtab = .;
		KEEP(*(SORT_BY_NAME(__ksymtab.*)))
		__stop___ksymtab = .;
		__start___ksymtab_gpl = .;
		KEEP(*(SORT_BY_NAME(__ksymtab_gpl.*)))
		__stop___ksymtab_gpl = .;
	}
}
INSERT AFTER .data;
