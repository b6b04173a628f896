/*
 * What the PCI core's files share and nobody else uses: the configuration
 * lock and its wait queue, the scan's settings, the fix-up table's final
 * gate, and the steps of device set-up whose owners fill them in later.
 */
#pragma once

#include <zelvo/pci.h>
#include <zelvo/spinlock.h>
#include <zelvo/wait.h>
#include <zelvo/rwsem.h>

extern raw_spinlock_t pci_config_lock;
extern struct wait_queue_head pci_cfg_wait_queue;
/* Guards every devices and children list and pci_root_buses. */
extern struct rw_semaphore pci_bus_sem;

/* "earlydump": dump each new function's header. */
extern bool pci_early_dump;
/* The least count of bus numbers a hot-plug bridge's range is extended to. */
extern unsigned int pci_hotplug_bus_size;
/* The final fix-up pass does nothing until start-up opens this. */
extern bool pci_final_fixups_open;

/* How long discovery waits for a function answering with retry status. */
#define PCI_CRS_TIMEOUT 60000

bool pci_bus_generic_read_dev_vendor_id(struct pci_bus *bus, unsigned int devfn, u32 *l, int timeout);
bool pci_idt_bus_read_vendor_id(struct pci_bus *bus, unsigned int devfn, u32 *l, int timeout);
void pci_release_dev(struct device *dev);
static inline bool pci_dev_is_added(const struct pci_dev *dev) { return dev->priv_flags & (1ul << PCI_DEV_ADDED); }
static inline void pci_dev_assign_added(struct pci_dev *dev, bool added)
{
	if (added)
		__atomic_fetch_or(&dev->priv_flags, 1ul << PCI_DEV_ADDED, __ATOMIC_SEQ_CST);
	else
		__atomic_fetch_and(&dev->priv_flags, ~(1ul << PCI_DEV_ADDED), __ATOMIC_SEQ_CST);
}

/*
 * Steps of device set-up and of adding devices whose owners come later;
 * each is called where it belongs and does nothing yet.
 */
static inline int pci_ea_parse(struct pci_dev *) { return 0; }
static inline void pci_msi_init(struct pci_dev *) {}
static inline void pci_msix_init(struct pci_dev *) {}
static inline void pci_allocate_save_buffers(struct pci_dev *) {}
static inline void pci_pm_setup(struct pci_dev *) {}
static inline void pci_vpd_init(struct pci_dev *) {}
static inline void pci_setup_ari_forwarding(struct pci_dev *) {}
static inline void pci_acs_setup(struct pci_dev *) {}
static inline void pci_aer_init(struct pci_dev *) {}
static inline void pci_rcec_init(struct pci_dev *) {}
static inline void pcie_report_downtraining(struct pci_dev *) {}
static inline void pci_probe_reset_methods(struct pci_dev *) {}
static inline bool pcie_retrain_failed_link(struct pci_dev *) { return false; }
static inline void pci_apply_alignment_request(struct pci_dev *) {}
static inline void aspm_init_link_state(struct pci_dev *) {}
static inline void assign_device_slot(struct pci_dev *) {}
static inline void pci_bridge_d3_refresh(struct pci_dev *) {}
static inline void create_dev_resource_files(struct pci_dev *) {}
static inline void attach_proc_device(struct pci_dev *) {}
static inline void create_bus_legacy_files(struct pci_bus *) {}
/* ARI forwarding on a bridge: never enabled yet. */
static inline bool pci_ari_enabled(const struct pci_bus *) { return false; }
/* The PCI Express settings of a new function against its upstream bridge. */
static inline void pci_configure_device(struct pci_dev *) {}
