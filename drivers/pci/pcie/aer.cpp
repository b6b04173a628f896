// Advanced Error Reporting state the core keeps for each function: where
// the capability is, the error statistics (nothing counts errors here, as
// no AER service runs), the registers saved and restored around resets,
// and the clearing of the status registers.
#include "../pci.h"
#include "aer.h"

#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

// There are no message interrupts to report errors with.
static bool pci_aer_available(void) { return false; }

// "pci=noaer" is accepted by the option's parser and changes nothing here.

bool pcie_aer_is_native(struct pci_dev *dev)
{
	// The lookup may yield no host bridge, and the last line tolerates that: such a function is
	// native only when pcie_ports_native is set. Without the capability a function is not native
	// whatever the bridge says.
	struct pci_host_bridge *host = pci_find_host_bridge(dev->bus);
	if (!dev->aer_cap)
		return false;
	return pcie_ports_native || (host && host->native_aer);
}

static bool aer_root_type(struct pci_dev *dev)
{
	int type = pci_pcie_type(dev);
	return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_RC_EC;
}

// Does not ask who owns AER; pci_aer_clear_status adds that test. The status bits are cleared by
// writing one, so writing back the value just read clears the errors seen and leaves alone a bit
// that was first set after the read.
int pci_aer_raw_clear_status(struct pci_dev *dev)
{
	int aer = dev->aer_cap;
	u32 status;
	if (!aer)
		return -EIO;
	if (pci_is_pcie(dev) && aer_root_type(dev)) {
		pci_read_config_dword(dev, aer + PCI_ERR_ROOT_STATUS, &status);
		pci_write_config_dword(dev, aer + PCI_ERR_ROOT_STATUS, status);
	}
	pci_read_config_dword(dev, aer + PCI_ERR_COR_STATUS, &status);
	pci_write_config_dword(dev, aer + PCI_ERR_COR_STATUS, status);
	pci_read_config_dword(dev, aer + PCI_ERR_UNCOR_STATUS, &status);
	pci_write_config_dword(dev, aer + PCI_ERR_UNCOR_STATUS, status);
	return 0;
}

int pci_aer_clear_status(struct pci_dev *dev)
{
	if (!pcie_aer_is_native(dev))
		return -EIO;
	return pci_aer_raw_clear_status(dev);
}

// Clears only the uncorrectable errors that the severity register ranks as non-fatal. With status
// 0x30 and severity 0x10 the mask leaves 0x20, and only that bit is written; the fatal bit, the
// correctable status and the root status stay as they are.
int pci_aer_clear_nonfatal_status(struct pci_dev *dev)
{
	int aer = dev->aer_cap;
	u32 status, sev;
	if (!pcie_aer_is_native(dev))
		return -EIO;
	pci_read_config_dword(dev, aer + PCI_ERR_UNCOR_STATUS, &status);
	pci_read_config_dword(dev, aer + PCI_ERR_UNCOR_SEVER, &sev);
	status &= ~sev;
	if (status)
		pci_write_config_dword(dev, aer + PCI_ERR_UNCOR_STATUS, status);
	return 0;
}

// The registers kept, in save and restore order; root command only for root types.
static const int aer_saved_regs[] = {PCI_ERR_UNCOR_MASK, PCI_ERR_UNCOR_SEVER, PCI_ERR_COR_MASK, PCI_ERR_CAP,
				     PCI_ERR_ROOT_COMMAND};

// One loop serves both directions, so data[i] in the buffer belongs to entry i of aer_saved_regs.
// Without the capability or a buffer nothing happens. A restore writes whatever the buffer holds,
// so a save must come first.
static void aer_save_restore(struct pci_dev *dev, bool save)
{
	if (!dev->aer_cap)
		return;
	struct pci_cap_save_buffer *b = pci_find_ext_save_buffer(dev, PCI_EXT_CAP_ID_ERR);
	if (!b)
		return;
	int n = aer_root_type(dev) ? 5 : 4;
	for (int i = 0; i < n; i++) {
		if (save)
			pci_read_config_dword(dev, dev->aer_cap + aer_saved_regs[i], &b->data[i]);
		else
			pci_write_config_dword(dev, dev->aer_cap + aer_saved_regs[i], b->data[i]);
	}
}

void pci_save_aer_state(struct pci_dev *dev) { aer_save_restore(dev, true); }
void pci_restore_aer_state(struct pci_dev *dev) { aer_save_restore(dev, false); }

// The offset is stored first because pcie_aer_is_native and the clearing at the end both read it.
// A failed allocation is not fatal: aer_stats stays null and aer_stats_attrs_are_visible hides the
// files.
void pci_aer_init(struct pci_dev *dev)
{
	dev->aer_cap = (u16)pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
	if (!dev->aer_cap)
		return;
	dev->aer_stats = (struct aer_stats *)kzalloc(sizeof(struct aer_stats), GFP_KERNEL);
	// Five registers take 20 bytes and four take 16. The root command register is last in
	// aer_saved_regs, so the shorter count simply drops it.
	int n = pci_is_pcie(dev) && aer_root_type(dev) ? 5 : 4;
	pci_add_ext_save_buffer(dev, PCI_EXT_CAP_ID_ERR, sizeof(u32) * n);
	// Errors latched before this point are dropped only where AER is native; elsewhere the bits
	// stay as found.
	if (pcie_aer_is_native(dev))
		pci_aer_raw_clear_status(dev);
}

void pci_aer_exit(struct pci_dev *dev)
{
	kfree(dev->aer_stats);
	// The null hides the files at the next visibility check and makes a second call harmless, as
	// kfree accepts null.
	dev->aer_stats = nullptr;
}

int pcie_aer_init(void)
{
	if (!pci_aer_available())
		return -ENXIO;
	return 0;
}

// Statistics files.

static const char *const aer_correctable_error_string[AER_MAX_TYPEOF_COR_ERRS] = {
	"RxErr", nullptr, nullptr, nullptr, nullptr, nullptr, "BadTLP", "BadDLLP", "Rollover", nullptr, nullptr,
	nullptr, "Timeout", "NonFatalErr", "CorrIntErr", "HeaderOF",
};

// The index is the bit number in the uncorrectable status register, and null marks a bit without a
// name; TLP, for example, sits at index 12. The fatal and the non-fatal counters share this table.
static const char *const aer_uncorrectable_error_string[AER_MAX_TYPEOF_UNCOR_ERRS] = {
	"Undefined", nullptr,	  nullptr,     nullptr,	    "DLP",	  "SDES",	   nullptr,
	nullptr,     nullptr,	  nullptr,     nullptr,	    nullptr,	  "TLP",	   "FCP",
	"CmpltTO",   "CmpltAbrt", "UnxCmplt",  "RxOF",	    "MalfTLP",	  "ECRC",	   "UnsupReq",
	"ACSViol",   "UncorrIntErr", "BlockedTLP", "AtomicOpBlocked", "TLPBlockedErr", "PoisonTLPBlocked",
};

// A named bit gets a line even when its count is zero, an unnamed one only once its count is not
// zero, in the form "dev_cor_errs_bit[1] 3". The total is printed as passed in, not summed from
// the lines above it.
static ssize_t aer_stats_show(struct device *dev, char *buf, const char *const *strings, const u64 *stats,
			      int n, const char *unnamed, const char *total_name, u64 total)
{
	int len = 0;
	for (int i = 0; i < n; i++) {
		if (strings[i])
			len += sysfs_emit_at(buf, len, "%s %llu\n", strings[i], stats[i]);
		else if (stats[i])
			len += sysfs_emit_at(buf, len, "%s[%d] %llu\n", unnamed, i, stats[i]);
	}
	len += sysfs_emit_at(buf, len, "TOTAL_%s %llu\n", total_name, total);
	(void)dev;
	return len;
}

static ssize_t aer_dev_correctable_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct aer_stats *s = to_pci_dev(dev)->aer_stats;
	return aer_stats_show(dev, buf, aer_correctable_error_string, s->dev_cor_errs, AER_MAX_TYPEOF_COR_ERRS,
			      "dev_cor_errs_bit", "ERR_COR", s->dev_total_cor_errs);
}
static ssize_t aer_dev_fatal_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct aer_stats *s = to_pci_dev(dev)->aer_stats;
	return aer_stats_show(dev, buf, aer_uncorrectable_error_string, s->dev_fatal_errs, AER_MAX_TYPEOF_UNCOR_ERRS,
			      "dev_fatal_errs_bit", "ERR_FATAL", s->dev_total_fatal_errs);
}
static ssize_t aer_dev_nonfatal_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct aer_stats *s = to_pci_dev(dev)->aer_stats;
	return aer_stats_show(dev, buf, aer_uncorrectable_error_string, s->dev_nonfatal_errs,
			      AER_MAX_TYPEOF_UNCOR_ERRS, "dev_nonfatal_errs_bit", "ERR_NONFATAL",
			      s->dev_total_nonfatal_errs);
}

#define AER_ROOTPORT_ATTR(name, field) \
	static ssize_t name##_show(struct device *dev, struct device_attribute *, char *buf) \
	{ \
		return sysfs_emit(buf, "%llu\n", to_pci_dev(dev)->aer_stats->field); \
	} \
	static struct device_attribute dev_attr_##name = {{#name, 0444}, name##_show, nullptr}

AER_ROOTPORT_ATTR(aer_rootport_total_err_cor, rootport_total_cor_errs);
AER_ROOTPORT_ATTR(aer_rootport_total_err_fatal, rootport_total_fatal_errs);
AER_ROOTPORT_ATTR(aer_rootport_total_err_nonfatal, rootport_total_nonfatal_errs);
static struct device_attribute dev_attr_aer_dev_correctable = {{"aer_dev_correctable", 0444}, aer_dev_correctable_show, nullptr};
static struct device_attribute dev_attr_aer_dev_fatal = {{"aer_dev_fatal", 0444}, aer_dev_fatal_show, nullptr};
static struct device_attribute dev_attr_aer_dev_nonfatal = {{"aer_dev_nonfatal", 0444}, aer_dev_nonfatal_show, nullptr};

static struct attribute *aer_stats_attrs[] = {
	&dev_attr_aer_dev_correctable.attr,	      &dev_attr_aer_dev_fatal.attr,
	&dev_attr_aer_dev_nonfatal.attr,	      &dev_attr_aer_rootport_total_err_cor.attr,
	&dev_attr_aer_rootport_total_err_fatal.attr, &dev_attr_aer_rootport_total_err_nonfatal.attr,
	nullptr,
};

static umode_t aer_stats_attrs_are_visible(struct kobject *kobj, struct attribute *a, int)
{
	struct pci_dev *pdev = to_pci_dev(kobj_to_dev(kobj));
	// The show functions use aer_stats without testing it, so the files must not appear while the
	// record is absent.
	if (!pdev->aer_stats)
		return 0;
	if ((a == &dev_attr_aer_rootport_total_err_cor.attr || a == &dev_attr_aer_rootport_total_err_fatal.attr ||
	     a == &dev_attr_aer_rootport_total_err_nonfatal.attr) &&
	    !(pci_is_pcie(pdev) && aer_root_type(pdev)))
		return 0;
	return a->mode;
}

const struct attribute_group aer_stats_attr_group = {
	.name = nullptr,
	.is_visible = aer_stats_attrs_are_visible,
	.is_bin_visible = nullptr,
	.attrs = aer_stats_attrs,
	.bin_attrs = nullptr,
};
