/*
 * I2C buses (drivers/i2c/): adapters are the bus controllers, clients the
 * chips at one address on a bus, and drivers bind to clients by
 * device-tree compatible or by name. A transfer is a list of messages run
 * as one bus transaction; SMBus transactions go to the controller's own
 * SMBus operation or are built from plain messages by the core.
 */
#pragma once

#include <zelvo/bitmap.h>
#include <zelvo/completion.h>
#include <zelvo/device.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/rtmutex.h>
#include <zelvo/types.h>

struct module;
struct irq_domain;
struct dentry;
struct gpio_desc;
struct pinctrl;
struct pinctrl_state;
struct software_node;
struct resource;
struct device_node;
struct fwnode_handle;
struct of_device_id;
struct i2c_adapter;
struct i2c_client;
union smbus_data;

#define I2C_NAME_SIZE 20
#define I2C_ADAPTER_NAME_SIZE 48

/* A name a driver binds to, with its data word. */
struct i2c_device_id {
	char name[I2C_NAME_SIZE];
	u32 driver_data;
};

/* Message flags. */
constexpr u16 I2C_MSG_READ = 0x0001;
constexpr u16 I2C_MSG_TEN_BIT = 0x0010;
/* The buffer may be handed to DMA as it is. */
constexpr u16 I2C_MSG_DMA_SAFE = 0x0200;
/* The first byte read is a block length that extends the message. */
constexpr u16 I2C_MSG_BLOCK_LEN = 0x0400;
/* Carried from SMBus clients into their messages unchanged. */
constexpr u16 I2C_MSG_CLIENT_PASS = 0x9000;

/* One message of a transfer. */
struct i2c_msg {
	u16 addr;
	u16 flags;
	u16 len;
	u8 *buf;
};
static_assert(sizeof(struct i2c_msg) == 8 + sizeof(void *));
static_assert(offsetof(struct i2c_msg, flags) == 2 && offsetof(struct i2c_msg, len) == 4 &&
	      offsetof(struct i2c_msg, buf) == 8);

/* Client flags. */
constexpr u16 I2C_CLIENT_WANTS_PEC = 0x0004;
constexpr u16 I2C_CLIENT_TEN_BIT = 0x0010;
constexpr u16 I2C_CLIENT_OWN_TARGET = 0x0020;
constexpr u16 I2C_CLIENT_RAISES_NOTIFY = 0x0040;
constexpr u16 I2C_CLIENT_WAKES = 0x0080;
static_assert(I2C_CLIENT_TEN_BIT == I2C_MSG_TEN_BIT, "a client's ten-bit flag is its messages' one");

/* What an adapter can do (its algorithm's functionality mask). */
constexpr u32 I2C_CAP_PLAIN = 0x00000001;
constexpr u32 I2C_CAP_PEC = 0x00000008;
constexpr u32 I2C_CAP_SMBUS_QUICK = 0x00010000;
constexpr u32 I2C_CAP_SMBUS_READ_BYTE = 0x00020000;
constexpr u32 I2C_CAP_SMBUS_WRITE_BYTE = 0x00040000;
constexpr u32 I2C_CAP_SMBUS_READ_BYTE_DATA = 0x00080000;
constexpr u32 I2C_CAP_SMBUS_WRITE_BYTE_DATA = 0x00100000;
constexpr u32 I2C_CAP_SMBUS_READ_WORD_DATA = 0x00200000;
constexpr u32 I2C_CAP_SMBUS_WRITE_WORD_DATA = 0x00400000;
constexpr u32 I2C_CAP_SMBUS_READ_I2C_BLOCK = 0x04000000;
constexpr u32 I2C_CAP_SMBUS_WRITE_I2C_BLOCK = 0x08000000;
constexpr u32 I2C_CAP_SMBUS_HOST_NOTIFY = 0x10000000;

/* Adapter classes: detection runs where adapter and driver share a bit. */
constexpr u32 I2C_CLASS_DETECT_DEPRECATED = 0x100;

/* The end of an address list (detection, scanning). */
constexpr u16 I2C_ADDR_LIST_END = 0xfffe;

/* Lock flags: the root adapter, or this segment alone (what the core takes). */
constexpr unsigned int I2C_LOCK_ROOT = 1;
constexpr unsigned int I2C_LOCK_ONE_SEGMENT = 2;

/* Bits of an adapter's locked_flags. */
constexpr unsigned long I2C_ADAP_SUSPENDED = 0;
constexpr unsigned long I2C_ADAP_SUSPEND_WARNED = 1;

/* A controller's operations; a null slot is an operation it lacks. */
struct i2c_algorithm {
	/* The number of messages done, or a negative error. */
	int (*master_xfer)(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
	/* The same with interrupts off (system going down). */
	int (*master_xfer_atomic)(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
	int (*smbus_xfer)(struct i2c_adapter *adap, u16 addr, u16 flags, char read_write, u8 command, int size,
			  union smbus_data *data);
	int (*smbus_xfer_atomic)(struct i2c_adapter *adap, u16 addr, u16 flags, char read_write, u8 command, int size,
				 union smbus_data *data);
	u32 (*functionality)(struct i2c_adapter *adap);
};

/* How a transfer holds the bus; trylock_bus answers non-zero when taken. */
struct i2c_lock_operations {
	void (*lock_bus)(struct i2c_adapter *adap, unsigned int flags);
	int (*trylock_bus)(struct i2c_adapter *adap, unsigned int flags);
	void (*unlock_bus)(struct i2c_adapter *adap, unsigned int flags);
};

/* Quirk flags of a controller. */
constexpr u64 I2C_QUIRK_COMBINED = 0x01;
constexpr u64 I2C_QUIRK_COMB_WRITE_FIRST = 0x02;
constexpr u64 I2C_QUIRK_COMB_READ_SECOND = 0x04;
constexpr u64 I2C_QUIRK_COMB_SAME_ADDR = 0x08;
constexpr u64 I2C_QUIRK_NO_ZERO_LEN_READ = 0x20;
constexpr u64 I2C_QUIRK_NO_ZERO_LEN_WRITE = 0x40;

/* What a controller cannot do; a zero limit is no limit. */
struct i2c_adapter_quirks {
	u64 flags;
	int max_num_msgs;
	u16 max_write_len;
	u16 max_read_len;
	u16 max_comb_1st_msg_len;
	u16 max_comb_2nd_msg_len;
};

/* How a bus held low by a chip is freed (supplied by the controller driver,
 * completed by the core). */
struct i2c_bus_recovery_info {
	int (*recover_bus)(struct i2c_adapter *adap);
	int (*get_scl)(struct i2c_adapter *adap);
	void (*set_scl)(struct i2c_adapter *adap, int val);
	int (*get_sda)(struct i2c_adapter *adap);
	void (*set_sda)(struct i2c_adapter *adap, int val);
	/* Positive when the bus is free, 0 when busy, or a negative error. */
	int (*get_bus_free)(struct i2c_adapter *adap);
	void (*prepare_recovery)(struct i2c_adapter *adap);
	void (*unprepare_recovery)(struct i2c_adapter *adap);
	struct gpio_desc *scl_gpiod;
	struct gpio_desc *sda_gpiod;
	struct pinctrl *pinctrl;
	struct pinctrl_state *pins_default;
	struct pinctrl_state *pins_gpio;
};

/* One bus controller; its driver embeds it in its own record. */
struct i2c_adapter {
	struct module *owner;
	u32 class_bits;
	const struct i2c_algorithm *algo;
	void *algo_data;
	const struct i2c_lock_operations *lock_ops;
	struct rt_mutex bus_lock;
	struct rt_mutex mux_lock;
	/* In jiffies; 0 at registration becomes one second. */
	int timeout;
	/* Further attempts after an arbitration loss. */
	int retries;
	struct device dev;
	unsigned long locked_flags;
	/* The bus number; -1 asks for a dynamic one. */
	int nr;
	char name[I2C_ADAPTER_NAME_SIZE];
	struct completion dev_released;
	struct mutex userspace_clients_lock;
	struct list_head userspace_clients;
	struct i2c_bus_recovery_info *bus_recovery_info;
	const struct i2c_adapter_quirks *quirks;
	struct irq_domain *host_notify_domain;
	struct dentry *debugfs;
	/* One bit per 7-bit address while a client there is being created. */
	DECLARE_BITMAP(addrs_in_instantiation, 128);
};

/* One chip at one address. */
struct i2c_client {
	u16 flags;
	u16 addr;
	char name[I2C_NAME_SIZE];
	struct i2c_adapter *adapter;
	struct device dev;
	/* The interrupt given at creation; the one in use while bound. */
	int init_irq;
	int irq;
	/* On the adapter's userspace list or a driver's detected list. */
	struct list_head detected;
	void *devres_group_id;
};

/* A description of a client to create. */
struct i2c_board_info {
	char type[I2C_NAME_SIZE];
	u16 flags;
	u16 addr;
	const char *dev_name;
	void *platform_data;
	struct device_node *of_node;
	struct fwnode_handle *fwnode;
	const struct software_node *swnode;
	const struct resource *resources;
	unsigned int num_resources;
	int irq;
};

/* A client driver. */
struct i2c_driver {
	u32 class_bits;
	int (*probe)(struct i2c_client *client);
	void (*remove)(struct i2c_client *client);
	void (*shutdown)(struct i2c_client *client);
	/* Not called by the core. */
	void (*alert)(struct i2c_client *client, unsigned int data);
	int (*command)(struct i2c_client *client, unsigned int cmd, void *arg);
	struct device_driver driver;
	const struct i2c_device_id *id_table;
	/* Fills in the type of a chip found at info->addr: 0, or -ENODEV when none is
   * there. */
	int (*detect)(struct i2c_client *client, struct i2c_board_info *info);
	const unsigned short *address_list;
	struct list_head clients;
};

extern const struct bus_type i2c_bus_type;
extern const struct device_type i2c_adapter_type;
extern const struct device_type i2c_client_type;

static inline struct i2c_adapter *i2c_dev_to_adapter(struct device *dev)
{
	return container_of(dev, struct i2c_adapter, dev);
}
static inline struct i2c_client *i2c_dev_to_client(struct device *dev)
{
	return container_of(dev, struct i2c_client, dev);
}
static inline struct i2c_driver *i2c_drv_to_driver(const struct device_driver *drv)
{
	return drv ? container_of(drv, struct i2c_driver, driver) : nullptr;
}

static inline void *i2c_adapter_priv(const struct i2c_adapter *adap) { return dev_get_drvdata(&adap->dev); }
static inline void i2c_adapter_set_priv(struct i2c_adapter *adap, void *data) { dev_set_drvdata(&adap->dev, data); }
static inline void *i2c_client_priv(const struct i2c_client *client) { return dev_get_drvdata(&client->dev); }
static inline void i2c_client_set_priv(struct i2c_client *client, void *data) { dev_set_drvdata(&client->dev, data); }
static inline int i2c_adapter_nr(const struct i2c_adapter *adap) { return adap->nr; }

/* What the adapter can do; nothing when its algorithm does not say. */
static inline u32 i2c_adapter_caps(struct i2c_adapter *adap)
{
	return adap->algo && adap->algo->functionality ? adap->algo->functionality(adap) : 0;
}
/* Whether the adapter has every capability of caps. */
static inline bool i2c_adapter_can(struct i2c_adapter *adap, u32 caps)
{
	return (i2c_adapter_caps(adap) & caps) == caps;
}

/* The bus lock through the adapter's lock operations. */
static inline void i2c_lock_bus(struct i2c_adapter *adap, unsigned int flags) { adap->lock_ops->lock_bus(adap, flags); }
static inline int i2c_trylock_bus(struct i2c_adapter *adap, unsigned int flags)
{
	return adap->lock_ops->trylock_bus(adap, flags);
}
static inline void i2c_unlock_bus(struct i2c_adapter *adap, unsigned int flags)
{
	adap->lock_ops->unlock_bus(adap, flags);
}

/* The address a client's name, the busy check and "delete_device" use. */
static inline u16 i2c_encoded_addr(const struct i2c_client *client)
{
	u16 addr = client->addr;

	if (client->flags & I2C_CLIENT_TEN_BIT)
		addr |= 0xa000;
	if (client->flags & I2C_CLIENT_OWN_TARGET)
		addr |= 0x1000;
	return addr;
}

/* ---- the core (drivers/i2c/core.cpp) ---- */

/* Serialises adapter and driver registration and guards the bus numbers. */
extern struct mutex i2c_core_lock;

[[nodiscard]] int i2c_add_adapter(struct i2c_adapter *adap);
[[nodiscard]] int i2c_add_numbered_adapter(struct i2c_adapter *adap);
[[nodiscard]] int devm_i2c_add_adapter(struct device *dev, struct i2c_adapter *adap);
void i2c_del_adapter(struct i2c_adapter *adap);
/* The adapter with that number, its owner and device held; or null. */
struct i2c_adapter *i2c_get_adapter(int nr);
void i2c_put_adapter(struct i2c_adapter *adap);
struct i2c_adapter *i2c_find_adapter_by_fwnode(struct fwnode_handle *fwnode);
struct i2c_adapter *i2c_get_adapter_by_fwnode(struct fwnode_handle *fwnode);
struct i2c_adapter *i2c_verify_adapter(struct device *dev);
struct i2c_client *i2c_verify_client(struct device *dev);
unsigned int i2c_adapter_depth(struct i2c_adapter *adap);
/* fn over every device of the bus under i2c_core_lock. */
int i2c_for_each_dev(void *data, int (*fn)(struct device *dev, void *data));
void i2c_clients_command(struct i2c_adapter *adap, unsigned int cmd, void *arg);
int i2c_handle_smbus_host_notify(struct i2c_adapter *adap, unsigned short addr);

struct i2c_client *i2c_new_client_device(struct i2c_adapter *adap, const struct i2c_board_info *info);
struct i2c_client *i2c_new_dummy_device(struct i2c_adapter *adap, u16 address);
struct i2c_client *devm_i2c_new_dummy_device(struct device *dev, struct i2c_adapter *adap, u16 address);
struct i2c_client *i2c_new_ancillary_device(struct i2c_client *client, const char *name, u16 default_addr);
struct i2c_client *i2c_new_scanned_device(struct i2c_adapter *adap, struct i2c_board_info *info,
					  const unsigned short *addr_list,
					  int (*probe)(struct i2c_adapter *adap, unsigned short addr));
void i2c_unregister_device(struct i2c_client *client);
struct i2c_client *i2c_find_device_by_fwnode(struct fwnode_handle *fwnode);
int i2c_probe_func_quick_read(struct i2c_adapter *adap, unsigned short addr);
const struct i2c_device_id *i2c_match_id(const struct i2c_device_id *id, const struct i2c_client *client);
const struct i2c_device_id *i2c_client_get_device_id(const struct i2c_client *client);
const void *i2c_get_match_data(const struct i2c_client *client);

[[nodiscard]] int i2c_register_driver(struct module *owner, struct i2c_driver *driver);
void i2c_del_driver(struct i2c_driver *driver);

/*
 * Platform code's static clients: entries for bus busnum, created when an
 * adapter of that number registers. The numbers up to busnum are then kept
 * from dynamic adapters. 0 or -ENOMEM.
 */
int i2c_board_list_add(int busnum, const struct i2c_board_info *info, unsigned int count);

/* The core's start-up call (postcore level). */
int i2c_core_start(void);

/* ---- transfers, quirks and bus recovery (drivers/i2c/transfer.cpp) ---- */

int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
/* The caller holds the segment lock. */
int __i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
int i2c_transfer_buffer_flags(const struct i2c_client *client, u8 *buf, u16 count, u16 flags);
static inline int i2c_master_recv(const struct i2c_client *client, u8 *buf, u16 count)
{
	return i2c_transfer_buffer_flags(client, buf, count, I2C_MSG_READ);
}
static inline int i2c_master_send(const struct i2c_client *client, const u8 *buf, u16 count)
{
	return i2c_transfer_buffer_flags(client, (u8 *)buf, count, 0);
}
u8 *i2c_get_dma_safe_msg_buf(struct i2c_msg *msg, unsigned int threshold);
void i2c_put_dma_safe_msg_buf(u8 *buf, struct i2c_msg *msg, bool xferred);
int i2c_recover_bus(struct i2c_adapter *adap);
int i2c_generic_scl_recovery(struct i2c_adapter *adap);
/* Whether a transfer now runs in atomic mode (system going down, interrupts
 * off). */
bool i2c_in_atomic_xfer_mode(void);
/* Takes the segment lock as a transfer does: 0, or -EAGAIN when it cannot wait
 * for it. */
int __i2c_lock_bus_helper(struct i2c_adapter *adap);
/* -ESHUTDOWN, warning once, while the adapter is suspended; else 0. */
int __i2c_check_suspended(struct i2c_adapter *adap);
/* Called at adapter registration: completes or drops the recovery information;
 * -EPROBE_DEFER aborts. */
int i2c_init_recovery(struct i2c_adapter *adap);
/*
 * Message tracing: while tracers are registered, every message of every
 * transfer is logged at debug level. 0.
 */
int i2c_msg_trace_register(void);
void i2c_msg_trace_unregister(void);

/* ---- SMBus (drivers/i2c/smbus.cpp) ---- */

#define SMBUS_BLOCK_MAX 32
union smbus_data {
	u8 byte;
	u16 word;
	/* Count, up to 32 data bytes, and room for a packet error code. */
	u8 block[SMBUS_BLOCK_MAX + 2];
};
static_assert(sizeof(union smbus_data) == 34);

constexpr char SMBUS_WRITE = 0;
constexpr char SMBUS_READ = 1;

/* Transaction kinds (the size argument). */
constexpr int SMBUS_QUICK = 0;
constexpr int SMBUS_BYTE = 1;
constexpr int SMBUS_BYTE_DATA = 2;
constexpr int SMBUS_WORD_DATA = 3;
constexpr int SMBUS_PROC_CALL = 4;
constexpr int SMBUS_BLOCK_DATA = 5;
constexpr int SMBUS_I2C_BLOCK_OLD = 6;
constexpr int SMBUS_BLOCK_PROC_CALL = 7;
constexpr int SMBUS_I2C_BLOCK_DATA = 8;

/* The client flags an SMBus transaction keeps. */
constexpr u16 SMBUS_FLAGS_KEPT = I2C_CLIENT_WANTS_PEC | I2C_CLIENT_TEN_BIT | I2C_MSG_CLIENT_PASS;
static_assert(SMBUS_FLAGS_KEPT == 0x9014);

int i2c_smbus_xfer(struct i2c_adapter *adap, u16 addr, u16 flags, char read_write, u8 command, int size,
		   union smbus_data *data);
/* The caller holds the segment lock. */
int __i2c_smbus_xfer(struct i2c_adapter *adap, u16 addr, u16 flags, char read_write, u8 command, int size,
		     union smbus_data *data);
/* The packet error code (CRC-8, polynomial 0x07) continued over count bytes. */
u8 i2c_smbus_pec(u8 crc, const u8 *p, size_t count);

s32 i2c_smbus_read_byte(const struct i2c_client *client);
s32 i2c_smbus_write_byte(const struct i2c_client *client, u8 value);
s32 i2c_smbus_read_byte_data(const struct i2c_client *client, u8 command);
s32 i2c_smbus_write_byte_data(const struct i2c_client *client, u8 command, u8 value);
s32 i2c_smbus_read_word_data(const struct i2c_client *client, u8 command);
s32 i2c_smbus_write_word_data(const struct i2c_client *client, u8 command, u16 value);
s32 i2c_smbus_read_block_data(const struct i2c_client *client, u8 command, u8 *values);
s32 i2c_smbus_write_block_data(const struct i2c_client *client, u8 command, u8 length, const u8 *values);
s32 i2c_smbus_read_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, u8 *values);
s32 i2c_smbus_write_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, const u8 *values);
s32 i2c_smbus_read_i2c_block_data_or_emulated(const struct i2c_client *client, u8 command, u8 length, u8 *values);

/* A chip's manufacturer, part and die revision as the device-id address 0x7c
 * reports them. */
struct i2c_chip_identity {
	u16 manufacturer_id;
	u16 part_id;
	u8 die_revision;
};
int i2c_get_device_id(const struct i2c_client *client, struct i2c_chip_identity *id);

/* The "smbus_alert" client at 0x0c, with setup as its platform data. */
struct i2c_client *i2c_new_smbus_alert_device(struct i2c_adapter *adap, void *setup);
/* At adapter registration: the alert client when the parent names an
 * "smbus_alert" interrupt. */
int i2c_setup_smbus_alert(struct i2c_adapter *adap);

/* ---- the device tree and bus timings (drivers/i2c/of.cpp) ---- */

/* Standard property values of a bus, as i2c_parse_fw_timings fills them. */
struct i2c_bus_timing {
	u32 bus_freq_hz;
	u32 scl_rise_ns;
	u32 scl_fall_ns;
	u32 scl_int_delay_ns;
	u32 sda_fall_ns;
	u32 sda_hold_ns;
	u32 digital_filter_width_ns;
	u32 analog_filter_cutoff_freq_hz;
};

int of_i2c_get_board_info(struct device *dev, struct device_node *node, struct i2c_board_info *info);
/* Creates a client for each available child of the adapter's node (adapter
 * registration). */
void of_i2c_register_devices(struct i2c_adapter *adap);
const struct of_device_id *i2c_of_match_device(const struct of_device_id *matches, struct i2c_client *client);
void i2c_parse_fw_timings(struct device *dev, struct i2c_bus_timing *t, bool use_defaults);
const char *i2c_freq_mode_string(u32 bus_freq_hz);
