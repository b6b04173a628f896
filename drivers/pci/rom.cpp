// The expansion ROM: switching its decoder, mapping it, and finding how
// much of the mapping its chain of images spans.
#include "pci.h"
#include <zelvo/io.h>
#include <zelvo/minmax.h>
#include <zelvo/printk.h>

// Turns the ROM decoder on through the ROM base register, maps the ROM and measures its chain of
// images, so that a caller gets a pointer and the number of bytes in use. Mapping has a fixed
// order: the resource needs a place, then the decoder must be on, and only then can the contents
// be read. Unmapping goes the other way, but leaves the decoder alone when the resource's flags
// mark the ROM as shadowed or kept enabled. The sizing code also accepts a null device, and its
// messages then go to the plain log.
#define PCI_ROM_ADDRESS_MASK 0xfffff800u
#define ROM_IMAGE_SIGNATURE 0xaa55
#define ROM_DATA_SIGNATURE 0x52494350u /* "PCIR" */
/* Bytes of an image header and of its data structure the walk reads. */
#define ROM_HEADER_BYTES 26
// The highest offsets read are 25 in the header and 21 in the data structure, hence 26 and 22
// bytes.
#define ROM_DATA_BYTES 22

int pci_enable_rom(struct pci_dev *pdev)
{
	struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
	struct pci_bus_region region;
	u32 rom_addr;

	if (!res->flags)
		return -1;
	if (res->flags & IORESOURCE_ROM_SHADOW)
		return 0;
	// The register takes a bus address, which can differ from the processor's address in the
	// resource.
	pcibios_resource_to_bus(pdev->bus, &region, res);
	pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
	rom_addr &= ~PCI_ROM_ADDRESS_MASK;
	rom_addr |= (u32)region.start | PCI_ROM_ADDRESS_ENABLE;
	pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
	return 0;
}

void pci_disable_rom(struct pci_dev *pdev)
{
	u32 rom_addr;

	if (pdev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW)
		return;
	pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
	rom_addr &= ~(u32)PCI_ROM_ADDRESS_ENABLE;
	pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
}

// ROM contents are little-endian whatever the processor.
static unsigned int rom_read16(const u8 *p) { return in_8(p) | (unsigned int)in_8(p + 1) << 8; }
static u32 rom_read32(const u8 *p) { return rom_read16(p) | (u32)rom_read16(p + 2) << 16; }

#define rom_info(pdev, fmt, ...)                                   \
	do {                                                       \
		if (pdev)                                          \
			pci_info(pdev, fmt, ##__VA_ARGS__);        \
		else                                               \
			pr_info(fmt, ##__VA_ARGS__);               \
	} while (0)

size_t pci_get_rom_size(const struct pci_dev *pdev, const void *rom, size_t size)
{
	const u8 *base = (const u8 *)rom;
	size_t off = 0;
	unsigned int length;
	bool last;

	// The contents come from the device: every read stays inside the mapping.
	do {
		// Testing size first keeps the subtraction from wrapping for a mapping under 26 bytes.
		if (size < ROM_HEADER_BYTES || off > size - ROM_HEADER_BYTES)
			break;
		const u8 *image = base + off;
		unsigned int sig = rom_read16(image);
		if (sig != ROM_IMAGE_SIGNATURE) {
			rom_info(pdev, "Invalid PCI ROM header signature: expecting 0xaa55, got %#06x\n", sig);
			break;
		}
		size_t ds = off + rom_read16(image + 24);
		if (size < ROM_DATA_BYTES || ds > size - ROM_DATA_BYTES)
			break;
		u32 dsig = rom_read32(base + ds);
		if (dsig != ROM_DATA_SIGNATURE) {
			rom_info(pdev, "Invalid PCI ROM data signature: expecting 0x52494350, got %#010x\n", dsig);
			break;
		}
		last = in_8(base + ds + 21) & 0x80;
		length = rom_read16(base + ds + 16);
		// Lengths count units of 512 bytes: 128 gives 65536. off moves on before the tests below,
		// so the image just read is counted even when it is the last.
		off += (size_t)length * 512;
		if (off >= size)
			break;
		if (!last) {
			if (off > size - 2 || rom_read16(base + off) != ROM_IMAGE_SIGNATURE) {
				rom_info(pdev, "No more image in the PCI ROM\n");
				break;
			}
		}
	} while (length && !last);
	// An image may claim more than the mapping holds. A bad first header leaves off at 0, which
	// pci_map_rom treats as failure.
	return min(off, size);
}

static bool rom_stays_on(const struct resource *res)
{
	return res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW);
}

void *pci_map_rom(struct pci_dev *pdev, size_t *size)
{
	struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
	void *rom;

	if (!res->parent && pci_assign_resource(pdev, PCI_ROM_RESOURCE))
		return nullptr;
	*size = resource_size(res);
	if (!*size)
		return nullptr;
	if (pci_enable_rom(pdev))
		return nullptr;
	rom = ioremap(res->start, *size);
	if (rom) {
		*size = pci_get_rom_size(pdev, rom, *size);
		if (*size)
			return rom;
		iounmap(rom);
	}
	if (!rom_stays_on(res))
		pci_disable_rom(pdev);
	return nullptr;
}

void pci_unmap_rom(struct pci_dev *pdev, void *rom)
{
	iounmap(rom);
	if (!rom_stays_on(&pdev->resource[PCI_ROM_RESOURCE]))
		pci_disable_rom(pdev);
}
