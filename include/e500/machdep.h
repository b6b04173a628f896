/*
 * The board description: one record per supported board, chosen at start-up
 * by the device tree's root compatible string and copied into ppc_md. Slots
 * a board leaves empty stay null. Shared by the processor layer and the
 * host's, which runs it in unit tests.
 */
#pragma once

#include <zelvo/types.h>

struct device;
struct pci_bus;
struct pci_controller;
struct pci_dev;
struct pt_regs;
struct resource;
struct rtc_time;
struct seq_file;
struct file;

struct machine_desc {
	const char *name;
	const char *compatible;
	void (*dma_set_mask)(struct device *dev, u64 dma_mask);
	int (*probe)(void);
	void (*setup_arch)(void);
	void (*show_cpuinfo)(struct seq_file *m);
	unsigned long (*get_proc_freq)(unsigned int cpu);
	void (*init_IRQ)(void);
	unsigned int (*get_irq)(void);
	void (*pcibios_fixup)(void);
	void (*pci_irq_fixup)(struct pci_dev *dev);
	int (*pcibios_root_bridge_prepare)(struct pci_controller *hose);
	void (*discover_phbs)(void);
	int (*pci_setup_phb)(struct pci_controller *host);
	void (*restart)(char *cmd);
	void (*halt)(void);
	void (*panic)(char *str);
	long (*time_init)(void);
	int (*set_rtc_time)(struct rtc_time *tm);
	void (*get_rtc_time)(struct rtc_time *tm);
	time64_t (*get_boot_time)(void);
	void (*calibrate_decr)(void);
	void (*progress)(char *text, unsigned short code);
	int (*system_reset_exception)(struct pt_regs *regs);
	int (*machine_check_exception)(struct pt_regs *regs);
	unsigned long (*phys_mem_access_prot)(struct file *file, unsigned long pfn, unsigned long size,
					      unsigned long vma_prot);
	void (*power_save)(void);
	void (*enable_pmcs)(void);
	int (*init)(void);
	void (*pcibios_after_init)(void);
	int (*pci_exclude_device)(struct pci_controller *hose, unsigned char bus, unsigned char devfn);
	void (*pcibios_fixup_resources)(struct pci_dev *dev);
	void (*pcibios_fixup_bus)(struct pci_bus *bus);
	void (*pcibios_fixup_phb)(struct pci_controller *hose);
	void (*pcibios_bus_add_device)(struct pci_dev *pdev);
	resource_size_t (*pcibios_default_alignment)(void);
	void (*machine_shutdown)(void);
	bool (*get_random_seed)(unsigned long *v);
};

/* The chosen board's copy. */
extern struct machine_desc ppc_md;
/* Hardware number of the boot processor; nothing changes it on this system. */
extern int boot_cpuid_phys;
