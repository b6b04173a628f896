// Vital product data from outside: the EEPROM image behind a function's
// VPD capability comes from the input. The tag walk decides the size,
// reads return what the image holds, and the parsers search the bytes read.
//
// Invariants: the size is invalid, 0, or at most 0x8000 and ends inside a
// tag chain; a read of the whole size returns it byte for byte; an offset
// a parser returns lies in the buffer with its size inside it; the
// checksum answers one of its documented results; nothing is left allocated.
#include "pci_model_root.h"
#include "sim/pci_vpd.h"

#include "../../drivers/pci/pci.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>

namespace {

void parse(const u8 *buf, unsigned int len)
{
	unsigned int size = 0;
	int off = pci_vpd_find_id_string(buf, len, &size);
	fuzz_check(off == -ENOENT || (off >= 3 && (unsigned int)off + size <= len), "id %d+%u of %u", off, size, len);
	for (const char *kw : {"PN", "SN", "RV", "V0"}) {
		off = pci_vpd_find_ro_info_keyword(buf, len, kw, &size);
		fuzz_check(off == -ENOENT || off == -EINVAL || (off >= 6 && (unsigned int)off + size <= len), "%s %d+%u of %u",
			   kw, off, size, len);
		if (off >= 0)
			fuzz_check(buf[off - 3] == (u8)kw[0] && buf[off - 2] == (u8)kw[1]);
	}
	int c = pci_vpd_check_csum(buf, len);
	fuzz_check(c == 0 || c == 1 || c == -EILSEQ || c == -EINVAL, "csum %d", c);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_boot();
	bus_register(&pci_bus_type);
	pci_bus_model empty;
	pci_model_root r(empty);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::NoLeaks no_leaks;
	std::vector<uint8_t> rom(data, data + (size < 0x8000 ? size : 0x8000));
	parse(rom.data(), (unsigned int)rom.size());

	pci_bus_model model;
	pci_function_model f(0x1234, 0x0002, 0x020000, 0);
	auto vpd = attach_vpd(f, 0x50, rom);
	model.add(0, 0, f);
	pci_model_root r(model);
	struct pci_dev *dev = pci_scan_single_device(r.root, 0);
	fuzz_check(dev);
	unsigned int len = 0;
	void *buf = pci_vpd_alloc(dev, &len);
	if (IS_ERR(buf)) {
		// -EIO: a last tag that ends past the largest VPD, which reads stop at.
		fuzz_check(PTR_ERR(buf) == -ENODEV || PTR_ERR(buf) == -EIO, "%ld", PTR_ERR(buf));
		fuzz_check(PTR_ERR(buf) != -ENODEV || dev->vpd.cap == 0);
		fuzz_check(PTR_ERR(buf) != -EIO || dev->vpd.len > 0x8000, "len %u", dev->vpd.len);
	} else {
		fuzz_check(len > 0 && len <= 0x8000 && len == dev->vpd.len, "len %u", len);
		const u8 *b = (const u8 *)buf;
		for (unsigned int i = 0; i < len; i++)
			fuzz_check(b[i] == (i < rom.size() ? rom[i] : 0xff), "byte %u", i);
		parse(b, len);
		kfree(buf);
	}
	// Reads never wrote the EEPROM.
	fuzz_check(vpd->rom == rom);
	return 0;
}
