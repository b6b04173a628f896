// Device patterns as the boot lists and the "resource_alignment"
// file give them: one pattern matched against each function of a
// small tree (bridge 00:00.0, then 01:00.0 and 01:00.1 below it), then
// the same text as the ACS-redirect list and as the alignment list,
// applied to each function.
//
// Invariants: a match answers 1, 0, -EINVAL or -ENOMEM; on 0 or 1 the end
// position lies after the start and inside the text; the lists' walks
// end; a BAR the alignment request touched is marked unset and still
// spans start..end with end >= start; the text is never written.
#include "fuzz.h"
#include "pci_model_root.h"

#include "../../drivers/pci/pci.h"


// The bus-number range of the domain is made on first use and kept: one
// empty scan makes it before any input is measured.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_boot();
	bus_register(&pci_bus_type);
	pci_bus_model empty;
	pci_model_root r(empty);
	pci_scan_child_bus(r.root);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::NoLeaks no_leaks;
	fuzz::Input in(data, size);
	fuzz::Text text(in.rest());
	std::string before(text.str(), text.len);

	pci_bus_model model;
	pci_function_model bridge(0x1234, 0x0001, 0x060400, 1);
	bridge.put32(0x18, 0x010100);
	model.add(0, 0, bridge);
	for (unsigned int fn = 0; fn < 2; fn++) {
		pci_function_model f(0x8086, (uint16_t)(0x1234 + fn), 0x020000, 0x80);
		f.put16(0x2c, 0x1af4);
		f.put16(0x2e, 0x1100);
		f.set_bar(0, 0x100);
		f.put32(0x10, 0x40000000 + 0x1000 * fn);
		model.add(1, fn, f);
	}
	pci_model_root r(model);
	pci_scan_child_bus(r.root);
	pci_bus_add_devices(r.root);

	struct pci_bus *b1 = pci_find_bus(0, 1);
	fuzz_check(b1);
	struct pci_dev *devs[] = {pci_get_slot(r.root, 0), pci_get_slot(b1, 0), pci_get_slot(b1, 1)};
	for (struct pci_dev *d : devs) {
		fuzz_check(d);
		const char *end = text.str();
		int ret = pci_match_dev_spec(d, text.str(), &end);
		fuzz_check(ret == 0 || ret == 1 || ret == -EINVAL || ret == -ENOMEM, "match %d", ret);
		if (ret >= 0)
			fuzz_check(end > text.str() && end <= text.str() + text.len, "end at %d", (int)(end - text.str()));
	}

	disable_acs_redir_param = text.str();
	for (struct pci_dev *d : devs)
		pci_apply_acs(d);
	disable_acs_redir_param = nullptr;

	fuzz_check(resource_alignment_store(&pci_bus_type, text.str(), text.len) ==
		   (text.len >= 4095 ? (ssize_t)-EINVAL : (ssize_t)text.len));
	for (struct pci_dev *d : devs) {
		pci_apply_alignment_request(d);
		struct resource *res = &d->resource[0];
		if (d->hdr_type == 0 && res->start != 0xc0000000u + 0x1000 * PCI_FUNC(d->devfn))
			fuzz_check((res->flags & IORESOURCE_UNSET) && res->end >= res->start, "BAR [%#x-%#x] %#lx",
				   (unsigned int)res->start, (unsigned int)res->end, (unsigned long)res->flags);
	}
	resource_alignment_store(&pci_bus_type, "\n", 1);
	for (struct pci_dev *d : devs)
		pci_dev_put(d);
	fuzz_check(before == std::string(text.str(), text.len));
	return 0;
}
