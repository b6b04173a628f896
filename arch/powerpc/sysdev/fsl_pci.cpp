// The SoC's PCI and PCI Express controllers as host bridges: the
// controller driver, the root-complex check and link state, the outbound
// and inbound address translation windows (ATMUs), the primary bridge,
// the root-bus fix-up, DMA hooks and the machine-check fix-up of loads
// from PCI space that no device answered.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/io.h>
#include <zelvo/kernel.h>
#include <zelvo/log2.h>
#include <zelvo/memblock.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/pci.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/uaccess.h>
#include <arch/machdep.h>
#include <arch/pci-bridge.h>
#include <arch/ptrace.h>
#include <arch/reg.h>
#include <arch/swiotlb.h>

struct device_node *fsl_pci_primary;
int fsl_pcie_bus_fixup;
u64 pci64_dma_offset;

/* Controller registers (big-endian words). */
#define PCI_FSL_BRR1 0xbf8
#define PCIE_IP_REV_2_2 0x02080202
#define PCIE_IP_REV_3_0 0x02080300
#define PCIE_LTSSM 0x0404 /* configuration register: link training state */
#define PCIE_LTSSM_L0 0x16
#define PCI_FSL_CSR0 0xf14
#define PCIE_CSR0_LTSSM_MASK 0xfc
#define PCIE_CSR0_LTSSM_L0 0x11
#define PCIE_FSL_CSR_CLASSCODE 0x474
#define PCI_FSL_BFR 0x44 /* PCI bus function register */
#define PCI_FSL_BFR_MDS 0x400 /* master disable streaming */
#define PCI_OW(n) (0xc00 + 0x20 * (n))
#define PCI_IW(n) (0xd80 + 0x20 * (n))
#define ATMU_TAR 0x0
#define ATMU_TEAR 0x4
#define ATMU_WBAR 0x8
#define ATMU_IWBEAR 0xc
#define ATMU_WAR 0x10

#define POWAR_EN 0x80000000
#define POWAR_MEM_READ 0x00040000
#define POWAR_MEM_WRITE 0x00004000
#define POWAR_IO_READ 0x00080000
#define POWAR_IO_WRITE 0x00008000
#define POWAR_RELAXED 0x10000000
#define PIWAR_EN 0x80000000
#define PIWAR_PF 0x20000000
#define PIWAR_TGI_LOCAL 0x00f00000
#define PIWAR_READ_SNOOP 0x00050000
#define PIWAR_WRITE_SNOOP 0x00005000
#define PIWAR_SZ_MASK 0x0000003f

#define FSL_PCI_OUTBOUND_WINDOWS 5

static inline u32 fsl_rd(struct pci_controller *hose, unsigned int off)
{
	return in_be32((volatile u32 *)((u8 *)hose->private_data + off));
}

static inline void fsl_wr(struct pci_controller *hose, unsigned int off, u32 v)
{
	out_be32((volatile u32 *)((u8 *)hose->private_data + off), v);
}

int fsl_pcie_check_link(struct pci_controller *hose)
{
	u32 val = 0;

	if (hose->indirect_flags & INDIRECT_CFG_LINK_FROM_REG) {
		if (hose->ops->read == fsl_indirect_read_config)
			__indirect_read_config(hose, (unsigned char)hose->first_bus_number, 0, PCIE_LTSSM, 4, &val);
		else
			early_read_config_dword(hose, 0, 0, PCIE_LTSSM, &val);
		return val < PCIE_LTSSM_L0;
	}
	val = fsl_rd(hose, PCI_FSL_CSR0);
	return (val & PCIE_CSR0_LTSSM_MASK) != (PCIE_CSR0_LTSSM_L0 << 2);
}

int fsl_indirect_read_config(struct pci_bus *bus, unsigned int devfn, int offset, int len, u32 *val)
{
	struct pci_controller *hose = pci_bus_to_host(bus);

	// A link that came up (or went down) since the last read counts now.
	if (fsl_pcie_check_link(hose))
		hose->indirect_flags |= INDIRECT_CFG_LINK_DOWN;
	else
		hose->indirect_flags &= ~INDIRECT_CFG_LINK_DOWN;
	return indirect_read_config(bus, devfn, offset, len, val);
}

struct pci_ops fsl_indirect_pcie_ops = {.read = fsl_indirect_read_config, .write = indirect_write_config};

/* Address translation and mapping units. */

static void fsl_set_ow(struct pci_controller *hose, int n, u64 pci_addr, u64 cpu_addr, u32 attr)
{
	fsl_wr(hose, PCI_OW(n) + ATMU_TAR, (u32)(pci_addr >> 12));
	fsl_wr(hose, PCI_OW(n) + ATMU_TEAR, 0);
	fsl_wr(hose, PCI_OW(n) + ATMU_WBAR, (u32)(cpu_addr >> 12));
	fsl_wr(hose, PCI_OW(n) + ATMU_WAR, attr);
}

static void fsl_set_iw(struct pci_controller *hose, int n, u32 tar, u32 wbar, u32 war)
{
	fsl_wr(hose, PCI_IW(n) + ATMU_TAR, tar);
	fsl_wr(hose, PCI_IW(n) + ATMU_WBAR, wbar);
	fsl_wr(hose, PCI_IW(n) + ATMU_WAR, war);
}

// Splits [res->start, res->end] into naturally aligned power-of-two
// windows from window index on: the windows used, or -1 when they run out.
static int setup_one_atmu(struct pci_controller *hose, unsigned int index, const struct resource *res,
			  resource_size_t offset)
{
	u64 phys_addr = res->start;
	u64 pci_addr = res->start - offset;
	u64 size = (u64)res->end - res->start + 1;
	u32 flags = POWAR_EN | POWAR_MEM_READ | POWAR_MEM_WRITE;
	unsigned int i;

	if (res->flags & IORESOURCE_PREFETCH)
		flags |= POWAR_RELAXED;
	for (i = 0; size > 0; i++) {
		unsigned int bits = 63 - (unsigned int)__builtin_clzll(size);
		u64 both = pci_addr | phys_addr;
		if (both && (unsigned int)__builtin_ctzll(both) < bits)
			bits = (unsigned int)__builtin_ctzll(both);
		if (index + i >= FSL_PCI_OUTBOUND_WINDOWS)
			return -1;
		fsl_set_ow(hose, (int)(index + i), pci_addr, phys_addr, flags | (bits - 1));
		pci_addr += 1ULL << bits;
		phys_addr += 1ULL << bits;
		size -= 1ULL << bits;
	}
	return (int)i;
}

static void fsl_pci_dma_set_mask_hook(struct device *dev, u64 dma_mask) { fsl_pci_dma_set_mask(dev, dma_mask); }

static bool is_kdump(void)
{
	struct device_node *node = of_find_node_by_type(nullptr, "memory");

	if (!node) {
		pr_warn_once("%s: No memory node found\n", "is_kdump");
		return false;
	}
	bool ret = of_property_read_bool(node, "zelvo,usable-memory");
	of_node_put(node);
	return ret;
}

static void setup_pci_atmu(struct pci_controller *hose)
{
	u64 mem, sz, paddr_hi = 0, paddr_lo = ULLONG_MAX;
	u32 pcicsrbar = 0, pcicsrbar_sz;
	u32 piwar = PIWAR_EN | PIWAR_PF | PIWAR_TGI_LOCAL | PIWAR_READ_SNOOP | PIWAR_WRITE_SNOOP;
	const char *name = hose->device_tree_node->full_name;
	struct device_node *np = hose->device_tree_node;
	const u64 *reg;
	int len;
	bool setup_inbound = !is_kdump();
	int start_idx, end_idx, win_idx;
	unsigned int j, i;
	resource_size_t offset = 0;

	(void)name;
	if (of_device_is_compatible(np, "fsl,bsc9132-pcie"))
		piwar &= ~PIWAR_TGI_LOCAL;

	if (early_find_capability(hose, 0, 0, PCI_CAP_ID_EXP) && fsl_rd(hose, PCI_FSL_BRR1) >= PCIE_IP_REV_2_2) {
		start_idx = 0;
		win_idx = 2;
	} else {
		start_idx = 1;
		win_idx = 3;
	}
	end_idx = 3;

	// Window 0 is the default window: it stays as it is.
	for (i = 1; i < FSL_PCI_OUTBOUND_WINDOWS; i++)
		fsl_wr(hose, PCI_OW(i) + ATMU_WAR, 0);
	if (setup_inbound) {
		for (int k = start_idx; k <= end_idx; k++)
			fsl_wr(hose, PCI_IW(k) + ATMU_WAR, 0);
	}

	j = 1;
	for (i = 0; i < 3; i++) {
		struct resource *res = &hose->mem_resources[i];
		if (!(res->flags & IORESOURCE_MEM))
			continue;
		if (res->start < paddr_lo)
			paddr_lo = res->start;
		if (res->end > paddr_hi)
			paddr_hi = res->end;
		// The windows all have the same offset.
		offset = hose->mem_offset[i];
		int n = setup_one_atmu(hose, j, res, offset);
		if (n < 0 || j >= FSL_PCI_OUTBOUND_WINDOWS) {
			pr_err("Ran out of outbound PCI ATMUs for resource %d!\n", i);
			res->flags |= IORESOURCE_DISABLED;
		} else {
			j += (unsigned int)n;
		}
	}

	if (hose->io_resource.flags & IORESOURCE_IO) {
		if (j >= FSL_PCI_OUTBOUND_WINDOWS) {
			pr_err("Ran out of outbound PCI ATMUs for IO resource\n");
		} else {
			fsl_set_ow(hose, (int)j, hose->io_resource.start, hose->io_window_phys,
				   POWAR_EN | POWAR_IO_READ | POWAR_IO_WRITE |
					   (ilog2((unsigned long)resource_size(&hose->io_resource)) - 1));
		}
	}

	// Bus addresses from here on.
	paddr_lo -= offset;
	paddr_hi -= offset;
	if (paddr_hi == paddr_lo) {
		pr_err("%pOF: No outbound window space\n", np);
		return;
	}
	if (paddr_lo == 0) {
		pr_err("%pOF: No space for inbound window\n", np);
		return;
	}

	// The controller's own registers on the bus: a BAR of the bridge,
	// placed in the 4 GiB top or just below the outbound space.
	early_write_config_dword(hose, 0, 0, PCI_BASE_ADDRESS_0, 0xffffffff);
	early_read_config_dword(hose, 0, 0, PCI_BASE_ADDRESS_0, &pcicsrbar_sz);
	if (pcicsrbar_sz == 0) {
		// Nothing to place: a size of 0 would lower the inbound space to 0.
		pr_info("%pOF: PCICSRBAR not implemented, not placed\n", np);
	} else {
		u64 csr_size = (u32)(~pcicsrbar_sz + 1);
		if (paddr_hi < (0x100000000ULL - csr_size) || paddr_lo > 0x100000000ULL)
			pcicsrbar = (u32)(0x100000000ULL - csr_size);
		else
			pcicsrbar = (u32)((paddr_lo - csr_size) & ~(csr_size - 1));
		early_write_config_dword(hose, 0, 0, PCI_BASE_ADDRESS_0, pcicsrbar);
		if (pcicsrbar < paddr_lo)
			paddr_lo = pcicsrbar;
		pr_info("%pOF: PCICSRBAR @ 0x%x\n", np, pcicsrbar);
	}

	mem = memblock_memory_end();
	pr_info("%s: end of DRAM %llx\n", "setup_pci_atmu", mem);

	// The message-signalled interrupt register must be reachable too.
	reg = (const u64 *)of_get_property(np, "msi-address-64", &len);
	if (reg && len == sizeof(u64)) {
		u64 address = be64_to_cpu(*(const __be64 *)reg);
		if (address >= mem && address < mem + 0x1000) {
			pr_info("%pOF: extending DDR ATMU to cover MSIIR\n", np);
			mem += 0x1000;
		} else {
			pr_warn("%pOF: msi-address-64 address of %llx is unsupported\n", np, address);
		}
	}

	sz = mem < paddr_lo ? mem : paddr_lo;
	unsigned int n = 63 - (unsigned int)__builtin_clzll(sz);

	if (early_find_capability(hose, 0, 0, PCI_CAP_ID_EXP)) {
		// PCI Express takes one window, rounded up past the RAM if need be.
		if ((1ULL << n) != mem) {
			n++;
			if ((1ULL << n) > mem)
				pr_info("%pOF: Setting PCI inbound window greater than memory size\n", np);
		}
		if (setup_inbound)
			fsl_set_iw(hose, win_idx, 0, 0, piwar | ((n - 1) & PIWAR_SZ_MASK));
		win_idx--;
		hose->dma_window_base = 0;
		hose->dma_window_size = (resource_size_t)sz;

		// RAM above the outbound space: all of it again above it, through
		// a 64-bit window devices that can reach it use.
		if (sz != mem) {
			unsigned int m = 63 - (unsigned int)__builtin_clzll(mem);
			if ((1ULL << m) != mem)
				m++;
			pci64_dma_offset = 1ULL << m;
			if (setup_inbound) {
				fsl_wr(hose, PCI_IW(win_idx) + ATMU_IWBEAR, (u32)(pci64_dma_offset >> 44));
				fsl_set_iw(hose, win_idx, 0, (u32)(pci64_dma_offset >> 12), piwar | ((m - 1) & PIWAR_SZ_MASK));
			}
			ppc_md.dma_set_mask = fsl_pci_dma_set_mask_hook;
			pr_info("%pOF: Setup 64-bit PCI DMA window\n", np);
		}
	} else {
		u64 paddr = 0;

		// Conventional PCI: a second, smaller window covers the rest.
		if (setup_inbound)
			fsl_set_iw(hose, win_idx, 0, 0, piwar | (n - 1));
		win_idx--;
		paddr += 1ULL << n;
		sz -= 1ULL << n;
		if (sz) {
			unsigned int k = 63 - (unsigned int)__builtin_clzll(sz);
			if (setup_inbound)
				fsl_set_iw(hose, win_idx, (u32)(paddr >> 12), (u32)(paddr >> 12), piwar | (k - 1));
			paddr += 1ULL << k;
		}
		hose->dma_window_base = 0;
		hose->dma_window_size = (resource_size_t)paddr;
	}

	if (hose->dma_window_size < mem) {
		ppc_swiotlb_enable = true;
		if (paddr_hi < 0xffffffffULL)
			pr_warn("%pOF: WARNING: Outbound window cfg leaves gaps in memory map. Adjusting the memory "
				"map could reduce unnecessary bounce buffering.\n",
				np);
		pr_info("%pOF: DMA window size is 0x%llx\n", np, (u64)hose->dma_window_size);
	}
}

/* Bridges. */

static const struct of_device_id pci_ids[] = {
	{"", "", "fsl,mpc8540-pci", nullptr},
	{"", "", "fsl,mpc8548-pcie", nullptr},
	{"", "", "fsl,mpc8610-pci", nullptr},
	{"", "", "fsl,mpc8641-pcie", nullptr},
	{"", "", "fsl,qoriq-pcie", nullptr},
	{"", "", "fsl,qoriq-pcie-v2.1", nullptr},
	{"", "", "fsl,qoriq-pcie-v2.2", nullptr},
	{"", "", "fsl,qoriq-pcie-v2.3", nullptr},
	{"", "", "fsl,qoriq-pcie-v2.4", nullptr},
	{"", "", "fsl,qoriq-pcie-v3.0", nullptr},
	{"", "", "fsl,p1022-pcie", nullptr},
	{"", "", "fsl,p4080-pcie", nullptr},
	{},
};

// The MPC8543/8545/8547/8548 parts, by the system version's part number
// with the security bit ignored.
static bool is_mpc854x(void)
{
	u32 ver = ((u32)mfspr(SPRN_SVR) & ~0x00080000u) >> 8;

	return ver == 0x803100 || ver == 0x803101 || ver == 0x803102 || ver == 0x803200;
}

int fsl_add_bridge(struct platform_device *pdev, int is_primary)
{
	struct device_node *dev = pdev->dev.of_node;
	struct pci_controller *hose;
	struct resource rsrc;
	const int *bus_range;
	int len;
	u16 temp;
	u8 hdr_type, progif;
	u32 class_code;

	if (!of_device_is_available(dev)) {
		pr_warn("%pOF: disabled\n", dev);
		return -ENODEV;
	}
	if (of_address_to_resource(dev, 0, &rsrc)) {
		pr_warn("Can't get pci register base!\n");
		return -ENOMEM;
	}

	int first = 0, last = 0xff;
	bus_range = (const int *)of_get_property(dev, "bus-range", &len);
	if (!bus_range || len < (int)(2 * sizeof(int))) {
		pr_warn("Can't get bus-range for %pOF, assume bus 0\n", dev);
	} else {
		first = (int)be32_to_cpu(((const __be32 *)bus_range)[0]);
		last = (int)be32_to_cpu(((const __be32 *)bus_range)[1]);
	}

	pci_add_flags(PCI_REASSIGN_ALL_BUS);
	hose = pcibios_alloc_controller(dev);
	if (!hose)
		return -ENOMEM;
	hose->parent = &pdev->dev;
	hose->first_bus_number = first;
	hose->last_bus_number = last;

	hose->private_data = ioremap(rsrc.start, (unsigned long)resource_size(&rsrc));
	if (!hose->private_data)
		goto no_bridge;

	setup_indirect_pci(hose, rsrc.start, rsrc.start + 0x4, INDIRECT_CFG_BIG_ENDIAN);
	if (fsl_rd(hose, PCI_FSL_BRR1) < PCIE_IP_REV_3_0)
		hose->indirect_flags |= INDIRECT_CFG_LINK_FROM_REG;

	if (early_find_capability(hose, 0, 0, PCI_CAP_ID_EXP)) {
		// Only a root complex is a host bridge; an endpoint is not ours.
		hose->ops = &fsl_indirect_pcie_ops;
		early_read_config_byte(hose, 0, 0, PCI_HEADER_TYPE, &hdr_type);
		if ((hdr_type & 0x7f) != PCI_HEADER_TYPE_BRIDGE)
			goto no_bridge;
	} else {
		// In agent mode the host is elsewhere, unless the tree forces it.
		early_read_config_byte(hose, 0, 0, PCI_CLASS_PROG, &progif);
		if ((progif & 1) && !of_property_read_bool(dev, "fsl,pci-agent-force-enum"))
			goto no_bridge;
	}

	early_read_config_word(hose, 0, 0, PCI_COMMAND, &temp);
	temp |= PCI_COMMAND_SERR | PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY | PCI_COMMAND_IO;
	early_write_config_word(hose, 0, 0, PCI_COMMAND, temp);

	if (int pcix = early_find_capability(hose, 0, 0, PCI_CAP_ID_PCIX)) {
		// Largest split transactions and read byte count, relaxed
		// ordering and data parity error recovery.
		early_write_config_word(hose, 0, 0, pcix + 2, 0x7f);
	} else {
		early_write_config_byte(hose, 0, 0, PCI_LATENCY_TIMER, 0x80);
	}

	if (early_find_capability(hose, 0, 0, PCI_CAP_ID_EXP)) {
		hose->indirect_flags |= INDIRECT_CFG_EXTENDED_REG | INDIRECT_CFG_HIDE_PRIMARY_BUS;
		if (fsl_pcie_check_link(hose))
			hose->indirect_flags |= INDIRECT_CFG_LINK_DOWN;
		// Before IP 3.0 the class must be set to a PCI-to-PCI bridge.
		if (fsl_rd(hose, PCI_FSL_BRR1) < PCIE_IP_REV_3_0) {
			early_read_config_dword(hose, 0, 0, PCIE_FSL_CSR_CLASSCODE, &class_code);
			class_code = (class_code & 0xff) | 0x06040000;
			early_write_config_dword(hose, 0, 0, PCIE_FSL_CSR_CLASSCODE, class_code);
		}
	} else if (is_mpc854x() && !early_find_capability(hose, 0, 0, PCI_CAP_ID_PCIX)) {
		u32 bfr;
		early_read_config_dword(hose, 0, 0, PCI_FSL_BFR, &bfr);
		early_write_config_dword(hose, 0, 0, PCI_FSL_BFR, bfr | PCI_FSL_BFR_MDS);
	}

	pr_info("Found FSL PCI host bridge at 0x%016llx. Firmware bus number: %d->%d\n", (unsigned long long)rsrc.start,
		hose->first_bus_number, hose->last_bus_number);

	pci_process_bridge_OF_ranges(hose, dev, is_primary);
	setup_pci_atmu(hose);
	if (ppc_swiotlb_enable)
		hose->controller_ops.dma_dev_setup = pci_dma_dev_setup_swiotlb;
	return 0;

no_bridge:
	if (hose->private_data)
		iounmap(hose->private_data);
	// The data register's page only when it is not the address register's.
	if (hose->cfg_data && ((unsigned long)hose->cfg_data & PAGE_MASK) != ((unsigned long)hose->cfg_addr & PAGE_MASK))
		iounmap((void *)((unsigned long)hose->cfg_data & PAGE_MASK));
	if (hose->cfg_addr)
		iounmap((void *)((unsigned long)hose->cfg_addr & PAGE_MASK));
	pcibios_free_controller(hose);
	return -ENODEV;
}

int fsl_pci_probe(struct platform_device *pdev)
{
	struct device_node *node = pdev->dev.of_node;
	int ret = fsl_add_bridge(pdev, fsl_pci_primary == node);

	if (ret)
		return ret;
	struct pci_controller *hose = pci_find_hose_for_OF_device(node);
	struct resource res;
	int nres = of_address_to_resource(node, 0, &res) ? 0 : 1;
	struct platform_device_desc desc = {};

	desc.parent = &pdev->dev;
	desc.name = "mpc85xx-pci-edac";
	desc.id = PLATFORM_DEVID_AUTO;
	desc.res = &res;
	desc.res_count = (unsigned int)nres;
	desc.data = &hose->device_tree_node;
	desc.data_size = sizeof(hose->device_tree_node);
	struct platform_device *edac = platform_device_register_full(&desc);
	if (IS_ERR(edac))
		dev_err(&pdev->dev, "couldn't register error device: %d\n", (int)PTR_ERR(edac));
	return 0;
}

static struct platform_driver fsl_pci_driver = {
	.probe = fsl_pci_probe,
	.driver = {.name = "fsl-pci", .bus = nullptr, .of_match_table = pci_ids},
};

int fsl_pci_init(void) { return platform_driver_register(&fsl_pci_driver); }
arch_initcall(fsl_pci_init);

void fsl_pci_assign_primary(void)
{
	struct device_node *np;

	if (fsl_pci_primary)
		return;
	// The bridge with the ISA bridge below it carries the legacy ports.
	np = of_find_node_by_type(nullptr, "isa");
	while ((np = of_get_next_parent(np))) {
		if (of_match_node(pci_ids, np) && of_device_is_available(np)) {
			fsl_pci_primary = np;
			of_node_put(np);
			return;
		}
	}
	np = of_find_node_by_path("pci0");
	if (np && of_match_node(pci_ids, np) && of_device_is_available(np)) {
		fsl_pci_primary = np;
		of_node_put(np);
		return;
	}
	of_node_put(np);
	for_each_of_allnodes(np) {
		if (of_match_node(pci_ids, np) && of_device_is_available(np)) {
			fsl_pci_primary = np;
			of_node_put(np);
			return;
		}
	}
}

/* Board hooks. */

void fsl_pcibios_fixup_bus(struct pci_bus *bus)
{
	struct pci_controller *hose = pci_bus_to_host(bus);
	int i, is_pcie = 0, no_link;

	// The root complex's own bus windows are the host bridge's: firmware
	// never programs them, and with the link down nothing reads them back.
	if (fsl_pcie_bus_fixup)
		is_pcie = early_find_capability(hose, 0, 0, PCI_CAP_ID_EXP) != 0;
	no_link = !!(hose->indirect_flags & INDIRECT_CFG_LINK_DOWN);

	if (bus->parent == hose->bus && (is_pcie || no_link)) {
		for (i = 0; i < PCI_BRIDGE_RESOURCE_NUM; ++i) {
			struct resource *res = bus->resource[i];
			struct resource *par;
			if (!res)
				continue;
			par = i == 0 ? &hose->io_resource : &hose->mem_resources[i - 1];
			res->start = par->start;
			res->end = par->end;
			res->flags = par->flags;
		}
	}
}

// Nothing to do for these bridges once the root bus is scanned.
void fsl_pcibios_fixup_phb(struct pci_controller *phb) {}

void quirk_fsl_pcie_early(struct pci_dev *dev)
{
	u8 hdr_type;

	if (!pci_is_pcie(dev))
		return;
	pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type);
	if ((hdr_type & 0x7f) != PCI_HEADER_TYPE_BRIDGE)
		return;
	dev->class_code = PCI_CLASS_BRIDGE_PCI << 8;
	fsl_pcie_bus_fixup = 1;
}

/* DMA. */

int fsl_pci_dma_set_mask(struct device *dev, u64 dma_mask)
{
	// Devices that reach the 64-bit window see RAM at its offset.
	if (dev->bus == &pci_bus_type && dma_mask >= pci64_dma_offset * 2 - 1) {
		dev->bus_dma_limit = 0;
		dev->archdata.dma_offset = (u32)pci64_dma_offset;
	}
	return 0;
}

void pci_dma_dev_setup_swiotlb(struct pci_dev *pdev)
{
	struct pci_controller *hose = pci_bus_to_host(pdev->bus);

	pdev->dev.bus_dma_limit = hose->dma_window_base + hose->dma_window_size - 1;
}

/* Machine checks of loads from PCI space. */

#define MSR_GS 0x10000000
#define SPRN_MCAR 573

static bool is_in_pci_mem_space(phys_addr_t addr)
{
	struct pci_controller *hose;

	list_for_each_entry(hose, &hose_list, list_node) {
		if (!(hose->indirect_flags & INDIRECT_CFG_EXTENDED_REG))
			continue;
		for (int i = 0; i < 3; i++) {
			struct resource *res = &hose->mem_resources[i];
			if ((res->flags & IORESOURCE_MEM) && addr >= res->start && addr <= res->end)
				return true;
		}
	}
	return false;
}

// A load that no device answered gets all ones of its width, as a master
// abort gives on the bus; update forms still move their base register.
static int mcheck_handle_load(struct pt_regs *regs, u32 inst)
{
	unsigned int rd = (inst >> 21) & 0x1f, ra = (inst >> 16) & 0x1f, rb = (inst >> 11) & 0x1f;
	unsigned long disp = (unsigned long)(long)(s16)(inst & 0xffff);
	unsigned long ones;
	int update;

	switch (inst >> 26) {
	case 32: ones = 0xffffffff; update = 0; break; // lwz
	case 33: ones = 0xffffffff; update = 1; break; // lwzu
	case 34: ones = 0xff; update = 0; break;       // lbz
	case 35: ones = 0xff; update = 1; break;       // lbzu
	case 40: ones = 0xffff; update = 0; break;     // lhz
	case 41: ones = 0xffff; update = 1; break;     // lhzu
	case 42: ones = 0xffffffff; update = 0; break; // lha
	case 43: ones = 0xffffffff; update = 1; break; // lhau
	case 31:
		switch ((inst >> 1) & 0x3ff) {
		case 23: ones = 0xffffffff; update = 0; break;  // lwzx
		case 55: ones = 0xffffffff; update = 2; break;  // lwzux
		case 87: ones = 0xff; update = 0; break;        // lbzx
		case 119: ones = 0xff; update = 2; break;       // lbzux
		case 279: ones = 0xffff; update = 0; break;     // lhzx
		case 311: ones = 0xffff; update = 2; break;     // lhzux
		case 343: ones = 0xffffffff; update = 0; break; // lhax
		case 375: ones = 0xffffffff; update = 2; break; // lhaux
		case 534: ones = 0xffffffff; update = 0; break; // lwbrx
		case 790: ones = 0xffff; update = 0; break;     // lhbrx
		default: return 0;
		}
		break;
	default:
		return 0;
	}
	regs->gpr[rd] = ones;
	if (update == 1)
		regs->gpr[ra] += disp;
	else if (update == 2)
		regs->gpr[ra] += regs->gpr[rb];
	regs->nip += 4;
	return 1;
}

int fsl_pci_mcheck_exception(struct pt_regs *regs)
{
	u32 inst;

	if (regs->msr & MSR_GS)
		return 0;
	phys_addr_t addr = (phys_addr_t)mfspr(SPRN_MCAR);
	if (!is_in_pci_mem_space(addr))
		return 0;
	if (user_mode(regs)) {
		if (copy_from_user(&inst, (const void __user *)regs->nip, sizeof(inst)))
			return 0;
	} else {
		// The kernel's own text: what just ran is mapped.
		inst = *(const u32 *)regs->nip;
	}
	return mcheck_handle_load(regs, inst);
}
