/*
 * Managed register mappings: memory windows, I/O-port windows and the
 * base address registers of PCI functions, unmapped when the device lets
 * go of its managed resources.
 */
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/kernel.h>
#include <zelvo/bug.h>
#include <zelvo/of_address.h>
#include <zelvo/pci.h>

// Chooses the mapping call in __devm_ioremap. Callers outside this group pick only the first two
// kinds; the third is derived from the resource's flags.
enum devm_ioremap_type {
	DEVM_IOREMAP = 0,
	DEVM_IOREMAP_WC,
	DEVM_IOREMAP_NP,
};

// The record's payload is the mapped address itself, hence the one dereference.
static void devm_ioremap_release(struct device *dev, void *res) { iounmap(*(void **)res); }

// Lets devm_iounmap find the single record that holds the address it was given.
static int devm_ioremap_match(struct device *dev, void *res, void *match_data)
{
	return *(void **)res == match_data;
}

static void *__devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size,
			    enum devm_ioremap_type type)
{
	void **ptr, *addr = nullptr;

	// The record first: a mapping must never be made that could not be tracked.
	ptr = (void **)__devres_alloc_node(devm_ioremap_release, sizeof(*ptr), GFP_KERNEL, NUMA_NO_NODE,
					   "devm_ioremap_release");
	if (!ptr)
		return nullptr;
	switch (type) {
	case DEVM_IOREMAP:
		addr = ioremap(offset, size);
		break;
	case DEVM_IOREMAP_WC:
		addr = ioremap_wc(offset, size);
		break;
	// addr stays null, so this request takes the same failure path as a mapping call that failed.
	case DEVM_IOREMAP_NP:
		// This processor has no non-posted mappings.
		break;
	}
	if (!addr) {
		// The record is not attached to the device yet, so it has to be freed by hand; after
		// devres_add the device owns it.
		devres_free(ptr);
		return nullptr;
	}
	*ptr = addr;
	devres_add(dev, ptr);
	return addr;
}

void *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return __devm_ioremap(dev, offset, size, DEVM_IOREMAP);
}

// Yields the same kind of mapping as devm_ioremap.
void *devm_ioremap_uc(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return __devm_ioremap(dev, offset, size, DEVM_IOREMAP);
}

void *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return __devm_ioremap(dev, offset, size, DEVM_IOREMAP_WC);
}

// Dropping the record does not unmap the window, so iounmap follows here. An address without a
// record triggers the warning but is still unmapped.
void devm_iounmap(struct device *dev, void *addr)
{
	WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, addr));
	iounmap(addr);
}

// Goes in the order check, name, claim, map, and undoes the claim if mapping fails. Failures come
// back as error pointers, so callers must test with IS_ERR and not for null.
static void *__devm_ioremap_resource(struct device *dev, const struct resource *res,
				     enum devm_ioremap_type type)
{
	resource_size_t size;
	const char *pretty_name;
	void *dest;

	// The null test comes first because resource_type reads the resource.
	if (!res || resource_type(res) != IORESOURCE_MEM) {
		dev_err(dev, "invalid resource %pR\n", res);
		return ERR_PTR(-EINVAL);
	}
	// Only a plain request is changed; a write-combining one keeps its type. The changed type
	// yields no mapping here, so the caller gets -ENOMEM.
	if (type == DEVM_IOREMAP && (res->flags & IORESOURCE_MEM_NONPOSTED))
		type = DEVM_IOREMAP_NP;
	size = resource_size(res);
	// The string is managed by the device, so the error paths below do not free it.
	if (res->name)
		pretty_name = devm_kasprintf(dev, GFP_KERNEL, "%s %s", dev_name(dev), res->name);
	else
		pretty_name = devm_kstrdup(dev, dev_name(dev), GFP_KERNEL);
	if (!pretty_name) {
		dev_err(dev, "can't generate pretty name for resource %pR\n", res);
		return ERR_PTR(-ENOMEM);
	}
	if (!devm_request_mem_region(dev, res->start, size, pretty_name)) {
		dev_err(dev, "can't request region for resource %pR\n", res);
		return ERR_PTR(-EBUSY);
	}
	dest = __devm_ioremap(dev, res->start, size, type);
	if (!dest) {
		dev_err(dev, "ioremap failed for resource %pR\n", res);
		// Gives the region back at once, so a later attempt can claim it without waiting for the
		// device to let go.
		devm_release_mem_region(dev, res->start, size);
		return ERR_PTR(-ENOMEM);
	}
	return dest;
}

void *devm_ioremap_resource(struct device *dev, const struct resource *res)
{
	return __devm_ioremap_resource(dev, res, DEVM_IOREMAP);
}

void *devm_ioremap_resource_wc(struct device *dev, const struct resource *res)
{
	return __devm_ioremap_resource(dev, res, DEVM_IOREMAP_WC);
}

// Returns error pointers like devm_ioremap_resource. The size is stored before mapping, so it is
// set even if the mapping then fails, but left untouched if the address cannot be translated.
void *devm_of_iomap(struct device *dev, struct device_node *node, int index, resource_size_t *size)
{
	struct resource res;

	if (of_address_to_resource(node, index, &res))
		return ERR_PTR(-EINVAL);
	if (size)
		*size = resource_size(&res);
	return devm_ioremap_resource(dev, &res);
}

/* I/O-port windows: mapped once for the whole port space here. */

static void devm_ioport_map_release(struct device *dev, void *res) {}

static int devm_ioport_map_match(struct device *dev, void *res, void *match_data)
{
	return *(void **)res == match_data;
}

// Same order as for memory windows, but returns null on failure. The record only keeps the address
// for devm_ioport_unmap to match.
void *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr)
{
	void **ptr, *addr;

	ptr = (void **)__devres_alloc_node(devm_ioport_map_release, sizeof(*ptr), GFP_KERNEL, NUMA_NO_NODE,
					   "devm_ioport_map_release");
	if (!ptr)
		return nullptr;
	addr = ioport_map(port, nr);
	if (!addr) {
		devres_free(ptr);
		return nullptr;
	}
	*ptr = addr;
	devres_add(dev, ptr);
	return addr;
}

void devm_ioport_unmap(struct device *dev, void *addr)
{
	WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match, addr));
}

// Write-combining registrations have nothing to undo on this processor; the
// records keep the drivers' calls balanced.
static void devm_arch_phys_ac_add_release(struct device *dev, void *res) {}

// Returns 0 on success; failing to allocate the record is the one error.
int devm_arch_phys_wc_add(struct device *dev, unsigned long base, unsigned long size)
{
	int *mtrr = (int *)__devres_alloc_node(devm_arch_phys_ac_add_release, sizeof(*mtrr), GFP_KERNEL,
					       NUMA_NO_NODE, "devm_arch_phys_ac_add_release");

	if (!mtrr)
		return -ENOMEM;
	devres_add(dev, mtrr);
	return 0;
}

static void devm_arch_io_free_memtype_wc_release(struct device *dev, void *res) {}

int devm_arch_io_reserve_memtype_wc(struct device *dev, resource_size_t start, resource_size_t size)
{
	void *dr = __devres_alloc_node(devm_arch_io_free_memtype_wc_release, sizeof(resource_size_t) * 2,
				       GFP_KERNEL, NUMA_NO_NODE, "devm_arch_io_free_memtype_wc_release");

	if (!dr)
		return -ENOMEM;
	devres_add(dev, dr);
	return 0;
}

/* PCI base address registers: one table of mappings per function. */

struct pcim_iomap_devres {
	// Indexed by register number; null means not mapped, and the code relies on a new table
	// starting out all null.
	void *table[PCI_STD_NUM_BARS];
};

static void pcim_iomap_release(struct device *gendev, void *res)
{
	struct pci_dev *dev = to_pci_dev(gendev);
	struct pcim_iomap_devres *this_ = (struct pcim_iomap_devres *)res;

	for (int i = 0; i < PCI_STD_NUM_BARS; i++)
		if (this_->table[i])
			pci_iounmap(dev, this_->table[i]);
}

// Finds the function's table by its release routine, or creates it on first use. The table belongs
// to the device, so callers must not free it; null means there was no memory for it.
void **pcim_iomap_table(struct pci_dev *pdev)
{
	struct pcim_iomap_devres *dr, *new_dr;

	dr = (struct pcim_iomap_devres *)devres_find(&pdev->dev, pcim_iomap_release, nullptr, nullptr);
	if (dr)
		return dr->table;
	new_dr = (struct pcim_iomap_devres *)__devres_alloc_node(pcim_iomap_release, sizeof(*new_dr), GFP_KERNEL,
								  NUMA_NO_NODE, "pcim_iomap_release");
	if (!new_dr)
		return nullptr;
	// Two callers racing here end up with one table.
	dr = (struct pcim_iomap_devres *)devres_get(&pdev->dev, new_dr, nullptr, nullptr);
	return dr->table;
}

// Null may mean no table, a register already mapped or a failed mapping; the caller cannot tell
// which.
void *pcim_iomap(struct pci_dev *pdev, int bar, unsigned long maxlen)
{
	void **tbl;

	// bar indexes the table below, so an out-of-range value is stopped before it can touch memory
	// outside it.
	BUG_ON(bar < 0 || bar >= PCI_STD_NUM_BARS);
	tbl = pcim_iomap_table(pdev);
	// One mapping per register window.
	if (!tbl || tbl[bar])
		return nullptr;
	tbl[bar] = pci_iomap(pdev, bar, maxlen);
	return tbl[bar];
}

void pcim_iounmap(struct pci_dev *pdev, void *addr)
{
	void **tbl;

	pci_iounmap(pdev, addr);
	tbl = pcim_iomap_table(pdev);
	BUG_ON(!tbl);
	for (int i = 0; i < PCI_STD_NUM_BARS; i++)
		if (tbl[i] == addr) {
			// Clearing the entry allows the register to be mapped again and keeps
			// pcim_iomap_release from unmapping it a second time.
			tbl[i] = nullptr;
			return;
		}
	// Reached when the address was not in the table, by which time it has already been unmapped.
	WARN_ON(1);
}

// Claims and maps each register whose bit is set, all or none. With mask 0x5, if claiming register
// 2 fails, register 0 is unmapped and released again and the error is returned.
int pcim_iomap_regions(struct pci_dev *pdev, int mask, const char *name)
{
	void **iomap;
	int i, rc;

	iomap = pcim_iomap_table(pdev);
	if (!iomap)
		return -ENOMEM;
	for (i = 0; i < PCI_NUM_RESOURCES; i++) {
		if (!(mask & (1 << i)))
			continue;
		// rc is set ahead of each test so that the jump carries the matching error code.
		rc = -EINVAL;
		if (!pci_resource_len(pdev, i))
			goto err_inval;
		rc = pci_request_region(pdev, i, name);
		if (rc)
			goto err_inval;
		rc = -ENOMEM;
		if (!pcim_iomap(pdev, i, 0))
			goto err_region;
	}
	return 0;

// Here register i is claimed but not mapped, so only its region is released before falling through
// to undo the earlier ones.
err_region:
	pci_release_region(pdev, i);
err_inval:
	// The decrement comes first, so the register that failed is not undone again.
	while (--i >= 0) {
		if (!(mask & (1 << i)))
			continue;
		pcim_iounmap(pdev, iomap[i]);
		pci_release_region(pdev, i);
	}
	return rc;
}

int pcim_iomap_regions_request_all(struct pci_dev *pdev, int mask, const char *name)
{
	// The standard registers not in mask: with six of them and mask 0x5 this is 0x3f & ~0x5 =
	// 0x3a. The two sets do not overlap, so no region is claimed twice.
	int request_mask = ((1 << PCI_STD_NUM_BARS) - 1) & ~mask;
	int rc;

	rc = pci_request_selected_regions(pdev, request_mask, name);
	if (rc)
		return rc;
	rc = pcim_iomap_regions(pdev, mask, name);
	// pcim_iomap_regions has undone its own part by now, leaving only the other regions to give
	// back.
	if (rc)
		pci_release_selected_regions(pdev, request_mask);
	return rc;
}

// Undoes pcim_iomap_regions for the same mask. Regions that pcim_iomap_regions_request_all claimed
// outside the mask stay claimed.
void pcim_iounmap_regions(struct pci_dev *pdev, int mask)
{
	void **iomap = pcim_iomap_table(pdev);

	if (!iomap)
		return;
	for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
		if (!(mask & (1 << i)))
			continue;
		// Unmapped first, so the region is not given up while its mapping still exists.
		pcim_iounmap(pdev, iomap[i]);
		pci_release_region(pdev, i);
	}
}
