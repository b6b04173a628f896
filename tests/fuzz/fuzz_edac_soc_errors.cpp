// Random capture registers through the DDR, L2 and PCI error checks, and
// random PCI status words through the parity scan. Each step is a
// selector byte and its words: 0 a DDR error (detect, address, data high
// and low, check bits), 1 an L2 error (detect and five captures), 2 a PCI
// error (detect and five captures), 3 new status words for the bus's
// functions (primary and a bridge's secondary) and one scan.
//
// Invariants: each check clears what it reported (the DDR and PCI detect
// registers always, the L2 one when it held a bit of its mask); the
// counters grow by exactly what the detect bits say: one corrected and
// one uncorrected DDR error for bits 0x4 and 0x8, L2 errors for 0x4 and
// 0x19, PCI parity errors for 0x580 and others outside 0x80000580 unless
// only 0x80000040 was set; a scan clears every status error bit it reads
// and counts one parity error per parity bit found.
#include <gtest/gtest.h>

#include "drivers/of/of_test.h"
#include "fuzz.h"
#include "pci_model_root.h"
#include "sim/fsl_ddr_err.h"
#include "sim/fsl_l2_err.h"
#include "sim/fsl_pci_err.h"
#include "support/kfs.h"
#include "support/ktask.h"

#include <zelvo/device.h>
#include <zelvo/edac.h>
#include <zelvo/of_platform.h>
#include <zelvo/platform_device.h>

int mpc85xx_mc_init(void);

namespace {

fsl_ddr_err_model *ddr;
fsl_l2_err_model *l2;
fsl_pci_err_model *pcierr;
struct mem_ctl_info *mci;
struct edac_device_ctl_info *l2dev;
struct edac_pci_ctl_info *pcictl;
pci_bus_model bus;
pci_model_root *root;
struct pci_dev *devs[3];

struct platform_device *of_dev(const char *path)
{
	struct platform_device *p = of_platform_device_create(oftest::node_at(path), nullptr, nullptr);
	fuzz_check(p && p->dev.driver, "%s not bound", path);
	return p;
}

void w1c_status(pci_function_model &f)
{
	f.set_w1c(PCI_STATUS, 2, 0xf900);
	f.set_w1c(0x1e, 2, 0xf900);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_vfs_boot();
	device_model_init();
	ktest_boot_irq();
	ktest_workers_boot();
	ktest_time_boot();
	if (edac_init())
		abort();
	static oftest::Blob *blob = new oftest::Blob(oftest::load(DTB_FSL_EDAC));
	if (!oftest::unflatten_live(*blob))
		abort();
	edac_op_state = EDAC_OPSTATE_POLL;
	edac_mc_log_ce = edac_mc_log_ue = 0;
	ddr = new fsl_ddr_err_model(0xe0002000);
	ddr->set(fsl_ddr_err_model::SDRAM_CFG, 0x27000020);
	ddr->set_bounds(0, 0, 3);
	ddr->set_bounds(1, 4, 7);
	l2 = new fsl_l2_err_model(0xe0020e00);
	pcierr = new fsl_pci_err_model(0xe0008e00);
	if (mpc85xx_mc_init())
		abort();
	mci = (struct mem_ctl_info *)dev_get_drvdata(&of_dev("/soc@e0000000/memory-controller@2000")->dev);
	l2dev = (struct edac_device_ctl_info *)dev_get_drvdata(&of_dev("/soc@e0000000/l2-cache-controller@20000")->dev);
	l2dev->log_ce = l2dev->log_ue = 0;
	struct device_node *np = oftest::node_at("/pci@e0008000");
	struct platform_device_desc desc = {};
	desc.name = "mpc85xx-pci-edac";
	desc.id = 0;
	desc.data = &np;
	desc.data_size = sizeof(np);
	struct platform_device *p = platform_device_register_full(&desc);
	fuzz_check(!IS_ERR(p) && p->dev.driver);
	pcictl = (struct edac_pci_ctl_info *)dev_get_drvdata(&p->dev);
	edac_pci_log_pe = edac_pci_log_npe = 0;

	if (!bus_is_registered(&pci_bus_type) && bus_register(&pci_bus_type))
		abort();
	w1c_status(bus.add(0, 0x08, pci_function_model(0x1234, 0x0002, 0x020000, 0)));
	w1c_status(bus.add(0, 0x10, pci_function_model(0x1234, 0x0001, 0x060400, 1)));
	bus.at(0, 0x10)->put32(PCI_PRIMARY_BUS, 0x010100);
	w1c_status(bus.add(1, 0x00, pci_function_model(0x1234, 0x0003, 0x020000, 0)));
	root = new pci_model_root(bus);
	pci_scan_child_bus(root->root);
	pci_bus_add_devices(root->root);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	for (int step = 0; step < 8 && size; step++) {
		unsigned int which = in.u8() % 4;
		uint32_t detect = in.u32();
		if (which == 0) {
			uint64_t addr = (uint64_t)in.u32() << 32 | in.u32();
			uint32_t hi = in.u32(), lo = in.u32(), ecc = in.u32();
			u32 ce = mci->ce_mc, ue = mci->ue_mc;
			ddr->inject(detect, addr, hi, lo, ecc);
			mci->edac_check(mci);
			fuzz_check(ddr->reg(fsl_ddr_err_model::ERR_DETECT) == 0, "DDR detect left");
			fuzz_check(mci->ce_mc - ce == ((detect & 0x4) ? 1u : 0u), "DDR CE");
			fuzz_check(mci->ue_mc - ue == ((detect & 0x8) ? 1u : 0u), "DDR UE");
		} else if (which == 1) {
			uint32_t c[5];
			for (auto &w : c)
				w = in.u32();
			u32 ce = l2dev->counters.ce_count, ue = l2dev->counters.ue_count;
			l2->set(fsl_l2_err_model::ERR_DET, 0);
			l2->inject(detect, c[0], c[1], c[2], c[3], c[4]);
			l2dev->edac_check(l2dev);
			uint32_t left = l2->reg(fsl_l2_err_model::ERR_DET);
			fuzz_check((detect & 0x8000001d) ? left == 0 : left == detect, "L2 detect %x", left);
			fuzz_check(l2dev->counters.ce_count - ce == ((detect & 0x4) ? 1u : 0u), "L2 CE");
			fuzz_check(l2dev->counters.ue_count - ue == ((detect & 0x19) ? 1u : 0u), "L2 UE");
		} else if (which == 2) {
			std::array<uint32_t, 5> c;
			for (auto &w : c)
				w = in.u32();
			int pe = atomic_read(&pcictl->counters.pe_count), npe = atomic_read(&pcictl->counters.npe_count);
			pcierr->inject(detect, c);
			check_pci_errors = 0;
			pcictl->edac_check(pcictl);
			fuzz_check(pcierr->reg(fsl_pci_err_model::ERR_DR) == 0, "PCI detect left");
			bool loud = (detect & ~0x80000040u) != 0;
			fuzz_check(atomic_read(&pcictl->counters.pe_count) - pe == (loud && (detect & 0x580) ? 1 : 0), "PE");
			fuzz_check(atomic_read(&pcictl->counters.npe_count) - npe ==
					   (loud && (detect & ~0x80000580u) ? 1 : 0),
				   "NPE");
		} else {
			unsigned int parity = 0;
			pci_function_model *fs[3] = {bus.at(0, 0x08), bus.at(0, 0x10), bus.at(1, 0x00)};
			uint16_t sec = in.u16();
			for (int i = 0; i < 3; i++) {
				uint16_t st = (uint16_t)(i ? in.u16() : detect);
				fs[i]->put16(PCI_STATUS, st);
				parity += !!(st & 0x8000) + !!(st & 0x0100);
			}
			fs[1]->put16(0x1e, sec);
			parity += !!(sec & 0x8000) + !!(sec & 0x0100);
			int before = atomic_read(&pci_parity_count);
			check_pci_errors = 1;
			edac_pci_do_parity_check();
			// Status 0xffff is no device gone while the id word answers.
			for (int i = 0; i < 3; i++)
				fuzz_check((fs[i]->get16(PCI_STATUS) & 0xc100) == 0, "status %d left", i);
			fuzz_check((fs[1]->get16(0x1e) & 0xc100) == 0, "secondary status left");
			fuzz_check((unsigned int)(atomic_read(&pci_parity_count) - before) == parity, "parity %d vs %u",
				   atomic_read(&pci_parity_count) - before, parity);
		}
	}
	return 0;
}
