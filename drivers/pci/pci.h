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
/* The records of one pass: false for a pass past the last. */
bool pci_fixup_pass_table(enum pci_fixup_pass pass, const struct pci_fixup **start, const struct pci_fixup **end);
/*
 * State the quirks keep between devices: the VIA V-Link slot range (low
 * -1 while no listed bridge was seen), the hidden-SMBus flag and the
 * mapping of the ICH6 register block.
 */
extern int via_vlink_dev_lo;
extern int via_vlink_dev_hi;
extern int asus_hides_smbus;
extern void *asus_rcba_base;
/* Routines the quirks share (quirks.cpp). */
void claim_quirk_io_region(struct pci_dev *dev, int reg, unsigned int size, int nr, const char *name);
void fixed_io_bar_from_header(struct pci_dev *dev, int pos, unsigned int size, const char *name);
void log_piix4_io(struct pci_dev *dev, const char *name, int port, u32 enable);
void log_piix4_mem(struct pci_dev *dev, const char *name, int port);
void set_d3hot_delay_at_least(struct pci_dev *dev, unsigned int ms);
void link_to_display_function(struct pci_dev *pdev, unsigned int consumer);
/*
 * Configuration space in naturally aligned pieces (proc.cpp), for the /proc
 * and sysfs files: xfer moves one piece's value (little-endian) to or from
 * the caller's buffer at offset at and fails when it cannot reach it. The
 * bytes moved, or -EFAULT when the first piece failed.
 */
ssize_t pci_config_split(struct pci_dev *dev, loff_t pos, size_t count, bool write,
			 int (*xfer)(void *ctx, size_t at, u32 *val, int width), void *ctx);
/* Whether a user area fits inside BAR resno; /proc gives offsets in the BAR's user view (mmap.cpp). */
enum pci_mmap_api { PCI_MMAP_SYSFS, PCI_MMAP_PROCFS };
struct vm_area_struct;
bool bar_mapping_fits(struct pci_dev *pdev, int resno, struct vm_area_struct *vma, enum pci_mmap_api mmap_api);
/* Maps the area over the BAR from its page offset: 0 or a negative error (-22 past the BAR). */
int mmap_resource_range(struct pci_dev *pdev, int bar, struct vm_area_struct *vma, enum pci_mmap_state mmap_state,
			int write_combine);
/* The groups of every function (bus type and device type), of /sys/bus/pci, and of the "pci_bus" class. */
extern const struct attribute_group *pci_dev_groups[];
extern const struct attribute_group *pci_dev_attr_groups[];
extern const struct attribute_group *pci_bus_groups[];
extern const struct attribute_group *pcibus_groups[];
/* The operations of a function's /proc/bus/pci file. */
struct proc_ops;
extern const struct proc_ops proc_bus_pci_ops;
/* The "vpd" file of a function (vpd.cpp); its group decides where it is shown. */
struct bin_attribute;
extern struct bin_attribute bin_attr_vpd;
/* The VPD length preset of Chelsio functions, a header fix-up (vpd.cpp). */
void quirk_chelsio_extend_vpd(struct pci_dev *dev);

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
void pci_msi_init(struct pci_dev *dev);
void pci_msix_init(struct pci_dev *dev);
void pci_vpd_init(struct pci_dev *dev);
void pci_aer_init(struct pci_dev *dev);
void pci_aer_exit(struct pci_dev *dev);
/* An event collector's reach: the buses nextbusn..lastbusn (0xff..0: none) and the devices of its own bus. */
struct rcec_ea {
	u8 nextbusn;
	u8 lastbusn;
	u32 bitmap;
};
void pci_rcec_init(struct pci_dev *dev);
void pci_rcec_exit(struct pci_dev *dev);
void pcie_link_rcec(struct pci_dev *rcec);
void aspm_init_link_state(struct pci_dev *pdev);
void assign_device_slot(struct pci_dev *dev);
/* A function's and a bus's hand-made sysfs files (resource%d[_wc], legacy_io/mem): 0 or an error. */
int create_dev_resource_files(struct pci_dev *dev);
int attach_proc_device(struct pci_dev *dev);
void create_bus_legacy_files(struct pci_bus *bus);
/* ARI forwarding on the bridge above a bus: functions may then be numbered 0..255. */
static inline bool pci_ari_enabled(const struct pci_bus *bus) { return bus->self && bus->self->ari_enabled; }

/*
 * PCI Express settings of a new function against its path (probe.cpp):
 * payload size, extended tags, relaxed ordering, LTR; and the report of a
 * link slower than the function can run.
 */
void pci_configure_device(struct pci_dev *dev);
void pcie_report_downtraining(struct pci_dev *dev);
/*
 * Device set-up steps of pci.cpp: ACS (recorded and applied; applied again
 * after a restore), ARI forwarding on the bridge above, the user's BAR
 * alignment request, and the recovery of a downstream link that failed to
 * train (0, -ENOTTY when it does not apply, or the retraining's error).
 */
void pci_acs_setup(struct pci_dev *dev);
void pci_apply_acs(struct pci_dev *dev);
void pci_setup_ari_forwarding(struct pci_dev *dev);
void pci_apply_alignment_request(struct pci_dev *dev);
int pcie_retrain_failed_link(struct pci_dev *dev);
/* Retrains a link: waits for Link Training (use_lt) or for Data Link Layer Link Active; 0 or -ETIMEDOUT. */
int pcie_retrain_link_wait(struct pci_dev *dev, bool use_lt);
/* The link report; quiet (verbose false) prints only a limited link. */
void __pcie_print_link_status(struct pci_dev *dev, bool verbose);
u32 pcie_bandwidth_max(struct pci_dev *dev, enum pci_bus_speed *speed, int *width);
/* Root ports, switch downstream ports and PCI/PCI-X-to-PCI Express bridges. */
bool pcie_downstream_port(const struct pci_dev *dev);
/* LTR back on for the bridge above a function on an LTR path. */
void pci_bridge_reenable_ltr(struct pci_dev *dev);
/* The "resource_alignment" file of the bus, added at the late level. */
ssize_t resource_alignment_show(const struct bus_type *bus, char *buf);
ssize_t resource_alignment_store(const struct bus_type *bus, const char *buf, size_t count);
/* Device-specific reset (dev_specific.cpp): the first matching entry's result, -ENOTTY without one. */
int pci_dev_specific_reset(struct pci_dev *dev, bool probe);
/* Device-specific ACS handling (dev_specific.cpp): 0 or more done, -ENOTTY none for this device. */
int pci_dev_specific_enable_acs(struct pci_dev *dev);
int pci_dev_specific_disable_acs_redir(struct pci_dev *dev);

/*
 * Power management of functions (pm.cpp): the capability at set-up, the
 * recorded state read back, the power-up and D3hot wait of the PM reset,
 * the platform's transition (none here: -ENODEV), bridges allowed D3.
 */
void pci_pm_setup(struct pci_dev *dev);
void pci_refresh_power_state(struct pci_dev *dev);
/* -EIO, 0, or 1 when the function may have lost its configuration. */
int pci_raise_to_d0(struct pci_dev *dev);
void pci_wait_d3hot(struct pci_dev *dev);
int pci_platform_power_transition(struct pci_dev *dev, int state);
bool pci_bridge_d3_allowed(struct pci_dev *bridge);
void pci_bridge_d3_refresh(struct pci_dev *dev);
/* The extra D3hot wait every device gets (ms), raised by quirks. */
extern unsigned int pci_pm_d3hot_delay;
/* PME polling records of dev (of every device when null). */
unsigned int pci_pme_poll_records(const struct pci_dev *dev);
/*
 * Saved state and resets (reset.cpp): the capability buffers made at
 * set-up, the waits after a reset (0 or -ENOTTY), the reset methods the
 * function supports, and its "reset_method" file.
 */
void pci_allocate_save_buffers(struct pci_dev *dev);
void pci_free_save_buffers(struct pci_dev *dev);
int pci_add_cap_save_buffer(struct pci_dev *dev, u16 cap, unsigned int size);
int pci_add_ext_save_buffer(struct pci_dev *dev, u16 cap, unsigned int size);
int pci_add_unlisted_cap_save_buffer(struct pci_dev *dev, u16 cap, unsigned int size);
struct pci_cap_save_buffer *pci_find_save_buffer(struct pci_dev *dev, u16 cap);
struct pci_cap_save_buffer *pci_find_ext_save_buffer(struct pci_dev *dev, u16 cap);
int pci_wait_ready(struct pci_dev *dev, const char *reset_type, int timeout);
int pci_wait_secondary_bus(struct pci_dev *dev, const char *reset_type);
void pci_probe_reset_methods(struct pci_dev *dev);
bool pci_reset_supported(const struct pci_dev *dev);
ssize_t reset_method_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
extern const struct attribute_group pci_dev_reset_method_attr_group;
/* Polls Link Status each millisecond for up to a second: 0 once the bit is as asked, else -ETIMEDOUT. */
int pcie_wait_for_link_status(struct pci_dev *dev, u16 bit, bool set);
/* 1 once the bits of mask read 0 in the word at pos (four tries, 700 ms in all), else 0. */
int pci_wait_for_pending(struct pci_dev *dev, int pos, u16 mask);
/*
 * Virtual Channel state (vc.cpp): the buffers made at set-up, save and
 * restore; the buffer size needed (state null), or 0 / -ENOMEM.
 */
void pci_allocate_vc_save_buffers(struct pci_dev *dev);
int pci_save_vc_state(struct pci_dev *dev);
void pci_restore_vc_state(struct pci_dev *dev);
int vc_save_restore_buffer(struct pci_dev *dev, int pos, struct pci_cap_save_buffer *save_state, bool save);
/* The AER registers, saved, restored and cleared (pcie/aer.cpp): 0 or -EIO. */
void pci_save_aer_state(struct pci_dev *dev);
void pci_restore_aer_state(struct pci_dev *dev);
int pci_aer_clear_status(struct pci_dev *dev);
/*
 * Link power management (pcie/aspm.cpp): a function below the bridge
 * changed power state (locked: the caller holds the bus-list lock), and a
 * function below it was enabled.
 */
void aspm_pm_state_change(struct pci_dev *pdev, bool locked);
void aspm_powersave_config_link(struct pci_dev *pdev);


/* The bus of the PCI Express port services (drivers/pci/pcie/portdrv.cpp). */
int pcie_port_bus_register(void);

/* A function's legacy interrupt from the host bridge's hooks (drivers/pci/irq.cpp). */
void assign_legacy_irq(struct pci_dev *dev);
/* The platform's interrupt allocation around a probe: nothing to do yet. */
static inline int pcibios_alloc_irq(struct pci_dev *) { return 0; }
static inline void pcibios_free_irq(struct pci_dev *) {}

/* The standard capability walk from the pointer at pos, with a step budget. */
u8 pci_walk_cap_list(struct pci_bus *bus, unsigned int devfn, u8 pos, int cap, int *budget);

/* Boot settings of the "pci=" option, each kept by the code it steers. */
enum pci_realloc_mode {
	pci_realloc_user_disabled,
	pci_realloc_undefined,
	pci_realloc_user_enabled,
};
extern enum pci_realloc_mode pci_realloc_enable;
extern resource_size_t pci_cardbus_io_size;
extern resource_size_t pci_cardbus_mem_size;
extern resource_size_t pci_hotplug_io_size;
extern resource_size_t pci_hotplug_mmio_size;
extern resource_size_t pci_hotplug_mmio_pref_size;
enum pcie_bus_config_types {
	PCIE_BUS_TUNE_OFF,
	PCIE_BUS_DEFAULT,
	PCIE_BUS_SAFE,
	PCIE_BUS_PERFORMANCE,
	PCIE_BUS_PEER2PEER,
};
extern enum pcie_bus_config_types pcie_bus_config;
extern bool pci_bridge_d3_disable;
extern bool pci_bridge_d3_force;
extern int pci_domains_supported;
extern bool pci_ari_disabled;
/* "disable_acs_redir=": devices whose ACS redirection is turned off. */
extern const char *disable_acs_redir_param;
/* The default cache-line size in 32-bit words. */
extern u8 pci_dfl_cache_line_size;
/* Final fix-ups of every function and the choice of the cache-line size. */
void pci_apply_final_quirks(void);
/* Hooks with nothing to do on this system. */
void pci_fixup_cardbus(struct pci_bus *bus);
int pci_set_pcie_reset_state(struct pci_dev *dev, int state);
void pci_config_access_pm_get(struct pci_dev *dev);
void pci_config_access_pm_put(struct pci_dev *dev);
void pci_release_dev_hook(struct pci_dev *dev);
/* Switches of "pcie_ports=" (drivers/pci/pcie/portdrv.cpp) and "pcie_aspm=" (drivers/pci/pcie/aspm.cpp). */
extern bool pcie_ports_disabled;
extern bool pcie_ports_native;
extern bool pcie_ports_dpc_native;
extern int aspm_policy;
extern bool aspm_disabled;
extern bool aspm_force;
extern bool aspm_support_enabled;
/* Set at the late level: sysfs views of functions may be made (drivers/pci/pci-sysfs.cpp). */
extern bool pci_sysfs_ready;
/* The late start-up step of the sysfs views: 0 or the first error. */
int pci_sysfs_init(void);

/*
 * Steps of removal whose owners come later (PME, /proc, sysfs files, link
 * power management); each is called where it belongs and does nothing yet.
 */
int detach_proc_device(struct pci_dev *dev);
int detach_proc_bus(struct pci_bus *bus);
void remove_dev_resource_files(struct pci_dev *dev);
void remove_bus_legacy_files(struct pci_bus *bus);
void aspm_exit_link_state(struct pci_dev *pdev);
/* Platform hooks around a bus: nothing to do on this system. */
static inline void pcibios_add_bus(struct pci_bus *) {}
static inline void pcibios_remove_bus(struct pci_bus *) {}
static inline struct pci_host_bridge *to_pci_host_bridge(struct device *dev)
{
	return container_of(dev, struct pci_host_bridge, dev);
}

/* Device-tree nodes of functions and buses (drivers/pci/of.cpp). */
int pci_set_of_node(struct pci_dev *dev);
void pci_release_of_node(struct pci_dev *dev);
void pci_set_bus_of_node(struct pci_bus *bus);
void pci_release_bus_of_node(struct pci_bus *bus);
/*
 * One resource on a working list of window sizing and assignment: the
 * values saved when it was added, and on the list of optional sizes the
 * size and alignment it may grow by (drivers/pci/setup-bus.cpp).
 */
struct dev_resource_entry {
	struct list_head link;
	struct resource *res;
	struct pci_dev *dev;
	u32 start;
	u32 end;
	u32 add_size;
	u32 min_align;
	u32 flags;
};
int add_to_resource_list(struct list_head *head, struct pci_dev *dev, struct resource *res, resource_size_t add_size,
			 resource_size_t min_align);
void remove_from_resource_list(struct list_head *head, struct resource *res);
void free_resource_list(struct list_head *head);
/* The alignment a resource of dev needs, CardBus windows' fixed sizes included. */
resource_size_t pci_resource_alignment(const struct pci_dev *dev, struct resource *res);
/* Sizing of the windows below bus, optional sizes on realloc (may be null). */
void size_bridges_with_list(struct pci_bus *bus, struct list_head *realloc);
/* Releases and re-sizes the windows of a type from bridge towards the root: 0 or a negative errno. */
int reassign_bridge_windows(struct pci_dev *bridge, unsigned long type);
/* Writes a PCI-to-PCI bridge's windows of the given types, then its bridge control. */
void program_bridge_windows(struct pci_bus *bus, unsigned long types);
void setup_bridge_all_windows(struct pci_bus *bus);
/* Writes one window (7, 8 or 9) of a PCI-to-PCI bridge's registers. */
void write_bridge_window(struct pci_dev *bridge, int idx);

/* BAR registers and placement (drivers/pci/setup-res.cpp). */
void update_resource_bar(struct pci_dev *dev, int resno);
int expand_resource(struct pci_dev *dev, int resno, resource_size_t addsize, resource_size_t min_align);
void disable_bridge_windows(struct pci_dev *dev);
/*
 * Whether device_add took the device (before sysfs exists, and in tests
 * without it, an added device has no directory, so its sysfs state says nothing).
 */
static inline bool pci_device_in_model(const struct device *dev) { return dev->p != nullptr; }
/* The legacy interrupt of a function through the device tree, unmapped: 0 or a negative errno. */
struct of_phandle_args;
int of_irq_parse_pci(const struct pci_dev *pdev, struct of_phandle_args *out_irq);
/* The current size of a resizable BAR and its change (the BAR resizing uses them). */
int pci_rebar_current_size(struct pci_dev *pdev, int bar);
int pci_rebar_write_size(struct pci_dev *pdev, int bar, int size);
