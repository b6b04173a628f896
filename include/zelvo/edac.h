/*
 * Memory- and cache-error reporting: memory controllers as grids of DIMMs,
 * generic error devices made of instances and blocks, and PCI error
 * controllers, all counted and shown under /sys/devices/system/edac.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/device.h>
#include <zelvo/kobject.h>
#include <zelvo/list.h>
#include <zelvo/sysfs.h>
#include <zelvo/workqueue.h>

struct module;
struct bus_type;

/* How drivers run: polled (0) or on their interrupt (2); -1 until chosen. */
#define EDAC_OPSTATE_INVAL -1
#define EDAC_OPSTATE_POLL 0
#define EDAC_OPSTATE_NMI 1
#define EDAC_OPSTATE_INT 2
extern int edac_op_state;

/* States of a registered reporter. */
#define OP_ALLOC 0x100
#define OP_RUNNING_POLL 0x201
#define OP_RUNNING_INTERRUPT 0x202
#define OP_RUNNING_POLL_INTR 0x203
#define OP_OFFLINE 0x300

const char *edac_op_state_name(int state);

/* Grid limits. */
#define EDAC_MAX_LAYERS 3
#define EDAC_MC_LABEL_LEN 31
#define EDAC_MAX_LABELS 8
#define EDAC_DEVICE_NAME_LEN 31
#define EDAC_ATTRIB_VALUE 4

enum edac_mc_layer_type {
	EDAC_MC_LAYER_BRANCH,
	EDAC_MC_LAYER_CHANNEL,
	EDAC_MC_LAYER_SLOT,
	EDAC_MC_LAYER_CHIP_SELECT,
	EDAC_MC_LAYER_ALL_MEM,
};
extern const char *const edac_layer_name[5];

struct edac_mc_layer {
	enum edac_mc_layer_type type;
	unsigned int size;
	bool is_virt_csrow;
};

enum hw_event_mc_err_type {
	HW_EVENT_ERR_CORRECTED,
	HW_EVENT_ERR_UNCORRECTED,
	HW_EVENT_ERR_DEFERRED,
	HW_EVENT_ERR_FATAL,
	HW_EVENT_ERR_INFO,
};

/* Memory types: indexes of edac_mem_types; mtype_cap holds bit n for type n. */
enum mem_type {
	MEM_EMPTY,
	MEM_RESERVED,
	MEM_UNKNOWN,
	MEM_FPM,
	MEM_EDO,
	MEM_BEDO,
	MEM_SDR,
	MEM_RDR,
	MEM_DDR,
	MEM_RDDR,
	MEM_RMBS,
	MEM_DDR2,
	MEM_FB_DDR2,
	MEM_RDDR2,
	MEM_XDR,
	MEM_DDR3,
	MEM_RDDR3,
	MEM_LRDDR3,
	MEM_LPDDR3,
	MEM_DDR4,
	MEM_RDDR4,
	MEM_LRDDR4,
	MEM_LPDDR4,
	MEM_DDR5,
	MEM_RDDR5,
	MEM_LRDDR5,
	MEM_NVDIMM,
	MEM_WIO2,
	MEM_HBM2,
	MEM_TYPE_COUNT,
};
#define MEM_FLAG(t) (1UL << (t))

/* Device widths. */
enum dev_type { DEV_UNKNOWN, DEV_X1, DEV_X2, DEV_X4, DEV_X8, DEV_X16, DEV_X32, DEV_X64, DEV_TYPE_COUNT };

/* Error-correction modes; edac_ctl_cap and edac_cap hold bit n for mode n. */
enum edac_type {
	EDAC_UNKNOWN,
	EDAC_NONE,
	EDAC_RESERVED,
	EDAC_PARITY,
	EDAC_EC,
	EDAC_SECDED,
	EDAC_S2ECD2ED,
	EDAC_S4ECD4ED,
	EDAC_S8ECD8ED,
	EDAC_S16ECD16ED,
	EDAC_TYPE_COUNT,
};
#define EDAC_FLAG(t) (1UL << (t))

/* Scrubbing: 3 rewrites corrected words in software. */
enum scrub_type { SCRUB_UNKNOWN, SCRUB_NONE, SCRUB_SW_PROG, SCRUB_SW_SRC };

extern const char *const edac_mem_types[MEM_TYPE_COUNT];
extern const char *const edac_dev_types[DEV_TYPE_COUNT];
extern const char *const edac_modes[EDAC_TYPE_COUNT];

struct mem_ctl_info;

struct dimm_info {
	struct device dev;
	char label[EDAC_MC_LABEL_LEN + 1];
	unsigned int location[EDAC_MAX_LAYERS];
	struct mem_ctl_info *mci;
	unsigned int idx;
	u32 grain;
	enum dev_type dtype;
	enum mem_type mtype;
	enum edac_type edac_mode;
	u32 nr_pages;
	unsigned int csrow, cschannel;
	u16 smbios_handle;
	u32 ce_count;
	u32 ue_count;
};

struct csrow_info;

struct rank_info {
	int chan_idx;
	struct csrow_info *csrow;
	struct dimm_info *dimm;
	u32 ce_count;
};

struct csrow_info {
	struct device dev;
	unsigned long first_page;
	unsigned long last_page;
	unsigned long page_mask;
	int csrow_idx;
	u32 ue_count;
	u32 ce_count;
	struct mem_ctl_info *mci;
	u32 nr_channels;
	struct rank_info **channels;
};

struct edac_raw_error_desc {
	char location[256];
	char label[(EDAC_MC_LABEL_LEN + 1 + sizeof(" or ")) * EDAC_MAX_LABELS];
	long grain;
	u16 error_count;
	enum hw_event_mc_err_type type;
	int top_layer;
	int mid_layer;
	int low_layer;
	unsigned long page_frame_number;
	unsigned long offset_in_page;
	unsigned long syndrome;
	const char *msg;
	const char *other_detail;
};
static_assert(sizeof(((struct edac_raw_error_desc *)nullptr)->label) == 296);

struct mem_ctl_info {
	struct device dev;
	const struct bus_type *bus;
	struct list_head link;
	unsigned long mtype_cap;
	unsigned long edac_ctl_cap;
	unsigned long edac_cap;
	unsigned long scrub_cap;
	enum scrub_type scrub_mode;
	int (*set_sdram_scrub_rate)(struct mem_ctl_info *mci, u32 bw);
	int (*get_sdram_scrub_rate)(struct mem_ctl_info *mci);
	void (*edac_check)(struct mem_ctl_info *mci);
	unsigned long (*ctl_page_to_phys)(struct mem_ctl_info *mci, unsigned long page);
	int mc_idx;
	struct csrow_info **csrows;
	unsigned int nr_csrows, num_cschannel;
	unsigned int n_layers;
	struct edac_mc_layer *layers;
	bool csbased;
	unsigned int tot_dimms;
	struct dimm_info **dimms;
	struct device *pdev;
	const char *mod_name;
	const char *ctl_name;
	const char *dev_name;
	void *pvt_info;
	unsigned long start_time;
	u32 ce_noinfo_count, ue_noinfo_count;
	u32 ue_mc, ce_mc;
	struct delayed_work work;
	struct edac_raw_error_desc error_desc;
	int op_state;
};

/* Memory controllers. */
struct mem_ctl_info *edac_mc_alloc(unsigned int mc_num, unsigned int n_layers, struct edac_mc_layer *layers,
				   unsigned int sz_pvt);
[[nodiscard]] int edac_mc_add_mc_with_groups(struct mem_ctl_info *mci, const struct attribute_group **groups);
static inline int edac_mc_add_mc(struct mem_ctl_info *mci) { return edac_mc_add_mc_with_groups(mci, nullptr); }
struct mem_ctl_info *edac_mc_del_mc(struct device *dev);
void edac_mc_free(struct mem_ctl_info *mci);
void edac_mc_handle_error(enum hw_event_mc_err_type type, struct mem_ctl_info *mci, u16 error_count,
			  unsigned long page_frame_number, unsigned long offset_in_page, unsigned long syndrome,
			  int top_layer, int mid_layer, int low_layer, const char *msg, const char *other_detail);
void edac_raw_mc_handle_error(struct edac_raw_error_desc *e);
struct mem_ctl_info *edac_mc_find(int idx);
struct mem_ctl_info *find_mci_by_dev(struct device *dev);
bool edac_has_mcs(void);
const char *edac_get_owner(void);
int edac_mc_find_csrow_by_page(struct mem_ctl_info *mci, unsigned long page);

/* The controller parameters (edac_core.edac_mc_*). */
extern int edac_mc_log_ce;
extern int edac_mc_log_ue;
extern int edac_mc_panic_on_ue;
extern unsigned int edac_mc_poll_msec;

static inline struct mem_ctl_info *to_mci(struct device *dev) { return container_of(dev, struct mem_ctl_info, dev); }

/* Generic EDAC devices. */
struct edac_device_ctl_info;
struct edac_device_block;

struct edac_dev_sysfs_attribute {
	struct attribute attr;
	ssize_t (*show)(struct edac_device_ctl_info *edac_dev, char *buf);
	ssize_t (*store)(struct edac_device_ctl_info *edac_dev, const char *buf, size_t count);
};

struct edac_dev_sysfs_block_attribute {
	struct attribute attr;
	ssize_t (*show)(struct kobject *kobj, struct attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count);
	struct edac_device_block *block;
	unsigned int value;
};

struct edac_device_counter {
	u32 ue_count;
	u32 ce_count;
};

struct edac_device_block {
	struct edac_device_instance *instance;
	char name[EDAC_DEVICE_NAME_LEN + 1];
	struct edac_device_counter counters;
	int nr_attribs;
	struct edac_dev_sysfs_block_attribute *block_attributes;
	struct kobject kobj;
};

struct edac_device_instance {
	struct edac_device_ctl_info *ctl;
	char name[EDAC_DEVICE_NAME_LEN + 4];
	struct edac_device_counter counters;
	u32 nr_blocks;
	struct edac_device_block *blocks;
	struct kobject kobj;
};

struct edac_device_ctl_info {
	struct list_head link;
	struct module *owner;
	int dev_idx;
	int log_ue;
	int log_ce;
	int panic_on_ue;
	unsigned int poll_msec;
	unsigned long delay;
	struct edac_dev_sysfs_attribute *sysfs_attributes;
	const struct bus_type *edac_subsys;
	int op_state;
	struct delayed_work work;
	void (*edac_check)(struct edac_device_ctl_info *edac_dev);
	struct device *dev;
	const char *mod_name;
	const char *ctl_name;
	const char *dev_name;
	void *pvt_info;
	unsigned long start_time;
	char name[EDAC_DEVICE_NAME_LEN + 1];
	u32 nr_instances;
	struct edac_device_instance *instances;
	struct edac_device_block *blocks;
	struct edac_dev_sysfs_block_attribute *attribs;
	struct edac_device_counter counters;
	struct kobject kobj;
};

struct edac_device_ctl_info *edac_device_alloc_ctl_info(unsigned int pvt_sz, const char *dev_name,
							unsigned int nr_instances, const char *blk_name,
							unsigned int nr_blocks, unsigned int off_val,
							struct edac_dev_sysfs_block_attribute *attrib_templates,
							unsigned int nr_attrib, int device_index);
[[nodiscard]] int edac_device_add_device(struct edac_device_ctl_info *edac_dev);
struct edac_device_ctl_info *edac_device_del_device(struct device *dev);
void edac_device_free_ctl_info(struct edac_device_ctl_info *ctl_info);
void edac_device_handle_ce_count(struct edac_device_ctl_info *edac_dev, unsigned int count, int inst_nr,
				 int block_nr, const char *msg);
void edac_device_handle_ue_count(struct edac_device_ctl_info *edac_dev, unsigned int count, int inst_nr,
				 int block_nr, const char *msg);
static inline void edac_device_handle_ce(struct edac_device_ctl_info *d, int inst, int blk, const char *msg)
{
	edac_device_handle_ce_count(d, 1, inst, blk, msg);
}
static inline void edac_device_handle_ue(struct edac_device_ctl_info *d, int inst, int blk, const char *msg)
{
	edac_device_handle_ue_count(d, 1, inst, blk, msg);
}
int edac_device_alloc_index(void);

/* The core's shared services. */
const struct bus_type *edac_get_sysfs_subsys(void);
bool edac_queue_work(struct delayed_work *work, unsigned long delay);
bool edac_mod_work(struct delayed_work *work, unsigned long delay);
bool edac_stop_work(struct delayed_work *work);
/* The whole-second alignment of a 1000-ms poll period: the delay to use. */
unsigned long edac_poll_delay(unsigned int msec, unsigned long delay);

/* PCI error controllers. */
struct edac_pci_counter {
	atomic_t pe_count;
	atomic_t npe_count;
};

struct edac_pci_ctl_info {
	struct list_head link;
	int pci_idx;
	const struct bus_type *edac_subsys;
	int op_state;
	struct delayed_work work;
	void (*edac_check)(struct edac_pci_ctl_info *edac_dev);
	struct device *dev;
	const char *mod_name;
	const char *ctl_name;
	const char *dev_name;
	void *pvt_info;
	unsigned long start_time;
	char name[EDAC_DEVICE_NAME_LEN + 1];
	struct edac_pci_counter counters;
	struct kobject kobj;
};

struct edac_pci_ctl_info *edac_pci_alloc_ctl_info(unsigned int sz_pvt, const char *edac_pci_name);
void edac_pci_free_ctl_info(struct edac_pci_ctl_info *pci);
[[nodiscard]] int edac_pci_add_device(struct edac_pci_ctl_info *pci, int edac_idx);
struct edac_pci_ctl_info *edac_pci_del_device(struct device *dev);
struct edac_pci_ctl_info *edac_pci_create_generic_ctl(struct device *dev, const char *mod_name);
void edac_pci_release_generic_ctl(struct edac_pci_ctl_info *pci);
int edac_pci_alloc_index(void);
void edac_pci_handle_pe(struct edac_pci_ctl_info *pci, const char *msg);
void edac_pci_handle_npe(struct edac_pci_ctl_info *pci, const char *msg);
void edac_pci_do_parity_check(void);
/* PCI parity status of every device, cleared at start-up. */
void edac_pci_clear_parity_errors(void);
int edac_pci_create_sysfs(struct edac_pci_ctl_info *pci);
void edac_pci_remove_sysfs(struct edac_pci_ctl_info *pci);

/* The PCI settings (check_pci_errors, edac_pci_panic_on_pe are edac_core. parameters). */
extern int check_pci_errors;
extern int edac_pci_panic_on_pe;
extern int edac_pci_log_pe;
extern int edac_pci_log_npe;
extern atomic_t pci_parity_count;
extern atomic_t pci_nonparity_count;

/* Inside the core: the sysfs trees. */
int edac_mc_sysfs_init(void);
void edac_mc_sysfs_exit(void);
int edac_create_sysfs_mci_device(struct mem_ctl_info *mci, const struct attribute_group **groups);
void edac_remove_sysfs_mci_device(struct mem_ctl_info *mci);
int edac_device_create_sysfs(struct edac_device_ctl_info *edac_dev);
void edac_device_remove_sysfs(struct edac_device_ctl_info *edac_dev);
int edac_device_register_sysfs_main_kobj(struct edac_device_ctl_info *edac_dev);
void edac_device_unregister_sysfs_main_kobj(struct edac_device_ctl_info *edac_dev);
/* The "mc" device, parent of every controller. */
struct device *edac_mc_root_device(void);
/* EDAC start-up (subsys level): 0 or the failing step's error. */
int edac_init(void);
