/*
 * Per-function error-reporting state (aer.cpp): the statistics record the
 * core keeps whatever service drivers exist, and the statistics files.
 */
#pragma once

#include <zelvo/pci.h>

#define AER_MAX_TYPEOF_COR_ERRS 16
#define AER_MAX_TYPEOF_UNCOR_ERRS 27

/* Counters per error bit, then the totals; all u64 so host and target lay it out alike. */
struct alignas(8) aer_stats {
	u64 dev_cor_errs[AER_MAX_TYPEOF_COR_ERRS];
	u64 dev_fatal_errs[AER_MAX_TYPEOF_UNCOR_ERRS];
	u64 dev_nonfatal_errs[AER_MAX_TYPEOF_UNCOR_ERRS];
	u64 dev_total_cor_errs;
	u64 dev_total_fatal_errs;
	u64 dev_total_nonfatal_errs;
	u64 rootport_total_cor_errs;
	u64 rootport_total_fatal_errs;
	u64 rootport_total_nonfatal_errs;
};
static_assert(sizeof(struct aer_stats) == (16 + 27 + 27 + 6) * 8, "the statistics record is 608 bytes");

extern const struct attribute_group aer_stats_attr_group;
bool pcie_aer_is_native(struct pci_dev *dev);
int pci_aer_raw_clear_status(struct pci_dev *dev);
int pci_aer_clear_nonfatal_status(struct pci_dev *dev);
/* AER service start-up: -ENXIO, AER is never available here. */
int pcie_aer_init(void);
