/*
 * Added to the host linker's own script for every test program: the
 * start-up switch table sorted by place, the initcall array by level, the
 * PCI fix-up table by pass and the export tables sorted by name, laid out
 * as the image's script lays them out.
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
	}
	.pci_fixups : {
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
