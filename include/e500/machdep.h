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
	/* Slots no board of this system fills; they stay null. */
	void (*unused_slots[16])(void);
};

/* The machine probe checks and copies the record slot by slot. */
#define MACHINE_DESC_SLOTS 54
static_assert(sizeof(struct machine_desc) == MACHINE_DESC_SLOTS * sizeof(void *),
	      "machine_desc: one word per slot");

/*
 * Board records live in their own linker section, walked in link order by
 * the machine probe. Named sections are left alone by the sanitizers, so
 * the records stay contiguous on the host too.
 */
#define define_machine(n) \
	extern const struct machine_desc mach_##n; \
	__attribute__((used, section("__machine_desc"), aligned(4))) const struct machine_desc mach_##n

/* The chosen board's copy, and the record it was copied from (null before). */
extern struct machine_desc ppc_md;
extern const struct machine_desc *machine_id;
#define machine_is(n) \
	({ \
		extern const struct machine_desc mach_##n; \
		machine_id == &mach_##n; \
	})
/*
 * The boot processor: its logical number (-1 until the device-tree scan
 * finds it, then 0) and its hardware number from the tree's header.
 */
extern int boot_cpuid;
extern int boot_cpuid_phys;
