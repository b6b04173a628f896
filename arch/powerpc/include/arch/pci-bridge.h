/*
 * PCI host bridges of the processor layer: the controller record of each
 * bridge, its hook table, the indirect configuration access through an
 * address/data register pair, and the SoC's PCI/PCIe controller driver
 * (kernel/pci-common.cpp, sysdev/indirect_pci.cpp, sysdev/fsl_pci.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/ioport.h>
#include <zelvo/pci.h>

/* Models a PCI host bridge as one pci_controller record and declares the routines that create it,
   fill it from the device tree, scan its buses and reach configuration space. The record is the
   shared state: many calls take it directly, and code holding only a pci_bus gets it back through
   pci_bus_to_host. Configuration access has two forms: the pci_ops style names a pci_bus, while
   the early_ calls and __indirect_read_config take the controller and a bus number, so they need
   no bus object. */
struct device_node;
struct platform_device;
struct pt_regs;

/* Held by value inside each pci_controller, so changing a hook for one bridge leaves the other
   bridges as they are. A hook that is handed a pci_bus can reach its controller with
   pci_bus_to_host. */
struct pci_controller_ops {
	void (*dma_dev_setup)(struct pci_dev *dev);
	void (*dma_bus_setup)(struct pci_bus *bus);
	bool (*iommu_bypass_supported)(struct pci_dev *dev, u64 mask);
	int (*probe_mode)(struct pci_bus *bus);
	bool (*enable_device_hook)(struct pci_dev *dev);
	void (*disable_device)(struct pci_dev *dev);
	void (*release_device)(struct pci_dev *dev);
	resource_size_t (*window_alignment)(struct pci_bus *bus, unsigned long type);
	void (*setup_bridge)(struct pci_bus *bus, unsigned long type);
	void (*reset_secondary_bus)(struct pci_dev *dev);
	/* Two slots nothing here fills. */
	void (*unused[2])(void);
};

/* Probe modes: configuration space, or the device tree. */
#define PCI_PROBE_NORMAL 0
#define PCI_PROBE_DEVTREE 1

/* The list node is embedded, so a record must be off its list before its memory is released. Buses
   whose sysdata points here must not use it after that either. */
struct pci_controller {
	struct pci_bus *bus;
	u8 is_dynamic;
	struct device_node *device_tree_node;
	struct list_head list_node;
	struct device *parent;
	int first_bus_number;
	int last_bus_number;
	int own_bus_number;
	struct resource bus_range;
	void *io_window_virt;
	resource_size_t io_window_phys;
	resource_size_t io_window_size;
	resource_size_t isa_memory_phys;
	resource_size_t isa_memory_size;
	struct pci_controller_ops controller_ops;
	struct pci_ops *ops;
	/* The address register selects the target and the data register then moves the value, so the
	   two accesses form one unit that no other user of the pair may split. The data pointer is
	   void because the access width varies with the length asked for. */
	volatile u32 *cfg_addr;
	volatile void *cfg_data;
	u32 indirect_flags;
	struct resource io_resource;
	/* mem_offset has the same three slots: entry i there goes with window i here, so fill or move
	   both together. */
	struct resource mem_resources[3];
	resource_size_t mem_offset[3];
	int domain_number;
	resource_size_t dma_window_base;
	resource_size_t dma_window_size;
	void *private_data;
	/* Interrupt domains and firmware node: nothing here sets them. */
	void *unused_ptrs[3];
};

/* indirect_flags */
#define INDIRECT_CFG_SET_TYPE_BIT 0x00000001
/* Each flag is a separate bit, so they combine by OR: this one with INDIRECT_CFG_BIG_ENDIAN gives
   0x12. */
#define INDIRECT_CFG_EXTENDED_REG 0x00000002
#define INDIRECT_CFG_HIDE_PRIMARY_BUS 0x00000004
#define INDIRECT_CFG_LINK_DOWN 0x00000008
#define INDIRECT_CFG_BIG_ENDIAN 0x00000010
#define INDIRECT_CFG_NO_MULTI_READ 0x00000020
#define INDIRECT_CFG_LINK_FROM_REG 0x00000040

static inline struct pci_controller *pci_bus_to_host(const struct pci_bus *bus)
{
	/* Nothing is checked: the bus must not be null, and its sysdata must already hold the
	   controller, since the cast would accept any pointer. */
	return (struct pci_controller *)bus->sysdata;
}

/* The bridges, in creation order, and the domain numbers in use. */
extern struct list_head hose_list;
/* isa_io_base (<zelvo/io.h>) and isa_mem_base belong to the I/O mapping code. */
extern unsigned long isa_io_base;
extern unsigned long isa_mem_base;
extern resource_size_t pci_dram_offset;
extern int pcibios_assign_bus_offset;
extern struct pci_ops null_pci_ops;

struct pci_controller *pcibios_alloc_controller(struct device_node *dev);
void pcibios_free_controller(struct pci_controller *phb);
void pcibios_free_controller_deferred(struct pci_host_bridge *bridge);
void pci_process_bridge_OF_ranges(struct pci_controller *hose, struct device_node *dev, int primary);
void pcibios_scan_phb(struct pci_controller *hose);
resource_size_t pcibios_io_space_offset(struct pci_controller *hose);
struct pci_controller *pci_find_hose_for_OF_device(struct device_node *node);
int pcibios_vaddr_is_ioport(void *address);
void pcibios_claim_one_bus(struct pci_bus *bus);
void pcibios_finish_adding_to_bus(struct pci_bus *bus);
int pcibios_init(void);
int discover_phbs(void);
void pci_resource_to_user(const struct pci_dev *dev, int bar, const struct resource *rsrc,
			  resource_size_t *start, resource_size_t *end);
/* The value travels in a u32, so one call can carry four bytes at most. */
int pci_legacy_read(struct pci_bus *bus, loff_t port, u32 *val, size_t size);
int pci_legacy_write(struct pci_bus *bus, loff_t port, u32 val, size_t size);
void *ioport_map(unsigned long port, unsigned int nr);
/* The interrupt records devices share (tests look at them). */
unsigned int pci_intx_refs(unsigned int virq);

/* Configuration access before any bus exists. */
int early_read_config_byte(struct pci_controller *hose, int bus, int devfn, int offset, u8 *val);
/* devfn packs the device number above three function bits: device 3, function 1 is 0x19. Words
   belong at even offsets, dwords at multiples of four. */
int early_read_config_word(struct pci_controller *hose, int bus, int devfn, int offset, u16 *val);
int early_read_config_dword(struct pci_controller *hose, int bus, int devfn, int offset, u32 *val);
int early_write_config_byte(struct pci_controller *hose, int bus, int devfn, int offset, u8 val);
int early_write_config_word(struct pci_controller *hose, int bus, int devfn, int offset, u16 val);
int early_write_config_dword(struct pci_controller *hose, int bus, int devfn, int offset, u32 val);
int early_find_capability(struct pci_controller *hose, int bus, int devfn, int cap);

/* Device-tree scan. */
void of_scan_bus(struct device_node *node, struct pci_bus *bus);
void of_rescan_bus(struct device_node *node, struct pci_bus *bus);
struct pci_dev *of_create_pci_dev(struct device_node *node, struct pci_bus *bus, int devfn);
void of_scan_pci_bridge(struct pci_dev *dev);
unsigned int pci_parse_of_flags(u32 addr0, int bridge);

/* Indirect configuration access. */
extern struct pci_ops indirect_pci_ops;
void setup_indirect_pci(struct pci_controller *hose, resource_size_t cfg_addr, resource_size_t cfg_data, u32 flags);
/* The bus number is an unsigned char, so a larger int is cut without warning: 256 arrives as 0. */
int __indirect_read_config(struct pci_controller *hose, unsigned char bus_number, unsigned int devfn, int offset,
			   int len, u32 *val);
int indirect_read_config(struct pci_bus *bus, unsigned int devfn, int offset, int len, u32 *val);
int indirect_write_config(struct pci_bus *bus, unsigned int devfn, int offset, int len, u32 val);

/* The SoC's controllers. */
extern struct device_node *fsl_pci_primary;
extern int fsl_pcie_bus_fixup;
extern u64 pci64_dma_offset;
extern struct pci_ops fsl_indirect_pcie_ops;
int fsl_indirect_read_config(struct pci_bus *bus, unsigned int devfn, int offset, int len, u32 *val);
int fsl_pcie_check_link(struct pci_controller *hose);
int fsl_add_bridge(struct platform_device *pdev, int is_primary);
int fsl_pci_probe(struct platform_device *pdev);
void fsl_pci_assign_primary(void);
void fsl_pcibios_fixup_bus(struct pci_bus *bus);
void fsl_pcibios_fixup_phb(struct pci_controller *phb);
int fsl_pci_mcheck_exception(struct pt_regs *regs);
/* The mask has a one for each address bit the device can drive, 0xffffffff for 32 bits. */
int fsl_pci_dma_set_mask(struct device *dev, u64 dma_mask);
void pci_dma_dev_setup_swiotlb(struct pci_dev *pdev);
void quirk_fsl_pcie_early(struct pci_dev *dev);
int fsl_pci_init(void);
