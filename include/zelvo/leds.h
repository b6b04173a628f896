/*
 * LED class devices (drivers/leds/led-class.cpp): the record a driver
 * embeds for each of its LEDs, with the operations the LED core and its
 * triggers call, and registration as a device of the class "leds" under
 * a name composed from the LED's firmware node.
 *
 * So far registration names and adds the class device; the core's
 * brightness paths, blinking, triggers and lookups are not built, so the
 * records' state and work fields wait for them.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/rwsem.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

struct device;
struct fwnode_handle;
struct attribute_group;
struct kernfs_node;
struct led_trigger;

/* flags */
#define LEDF_SUSPENDED (1u << 0)
#define LEDF_UNREGISTERING (1u << 1)
#define LEDF_SYSFS_DISABLED (1u << 17)
#define LEDF_HW_PLUGGABLE (1u << 19)
#define LEDF_BRIGHTNESS_HW_CHANGED (1u << 21)
#define LEDF_RETAIN_AT_SHUTDOWN (1u << 22)
#define LEDF_DEFAULT_TRIGGER_INIT (1u << 23)

/*
 * The netdev trigger's mode bits: what a hardware-controlled LED shows
 * (the rules word of hw_mode_supported, hw_mode_set and hw_mode_get).
 * Bits 4 to 6 carry no mode here.
 */
enum led_netdev_mode {
	LED_NETDEV_LINK = 0,
	LED_NETDEV_LINK_10 = 1,
	LED_NETDEV_LINK_100 = 2,
	LED_NETDEV_LINK_1000 = 3,
	LED_NETDEV_HALF_DUPLEX = 7,
	LED_NETDEV_FULL_DUPLEX = 8,
	LED_NETDEV_TX = 9,
	LED_NETDEV_RX = 10,
};

/* The colour identifiers, indexes of led_colors. */
#define LED_COLOR_ID_MAX 15
extern const char *const led_colors[LED_COLOR_ID_MAX];

struct led_classdev {
	const char *name;
	u32 brightness;
	/* 0 at registration becomes 255. */
	u32 max_brightness;
	u32 color;
	u32 flags;
	unsigned long work_flags;
	void (*set_brightness)(struct led_classdev *led_cdev, u32 value);
	int (*set_brightness_sleeping)(struct led_classdev *led_cdev, u32 value);
	int (*get_brightness)(struct led_classdev *led_cdev);
	int (*set_blink)(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off);
	/* Two slots nothing here calls. */
	void *unused_ops[2];
	/* The class device; null (or an error pointer) while not registered. */
	struct device *dev;
	const struct attribute_group **groups;
	struct list_head leds_link;
	const char *default_trigger;
	unsigned long blink_on_ms;
	unsigned long blink_off_ms;
	struct timer_list blink_timer;
	u32 blink_level;
	u32 pending_blink_level;
	void (*resume_flash)(struct led_classdev *led_cdev);
	struct work_struct work;
	u32 pending_value;
	unsigned long pending_on_ms;
	unsigned long pending_off_ms;
	struct rw_semaphore trigger_lock;
	struct led_trigger *trigger;
	struct list_head trigger_link;
	void *trigger_priv;
	bool trigger_active;
	const void *trigger_kind;
	/* The trigger the hardware can run by itself, and its mode operations. */
	const char *hw_trigger_name;
	int (*hw_mode_supported)(struct led_classdev *led_cdev, unsigned long modes);
	int (*hw_mode_set)(struct led_classdev *led_cdev, unsigned long modes);
	int (*hw_mode_get)(struct led_classdev *led_cdev, unsigned long *modes);
	struct device *(*hw_mode_device)(struct led_classdev *led_cdev);
	s32 hw_changed_value;
	struct kernfs_node *hw_changed_node;
	struct mutex led_access;
};

/* What a driver tells registration about the name. */
struct led_naming_data {
	struct fwnode_handle *fw_node;
	/* Used when the node gives neither label, colour nor function. */
	const char *fallback_label;
	/* A segment put in front of the name, and whether it must be there. */
	const char *device_part;
	bool device_part_required;
};

#define LED_MAX_NAME_SIZE 64

/* What an LED's "default-state" property asks for at registration. */
enum led_default_state {
	LEDS_DEFSTATE_OFF = 0,
	LEDS_DEFSTATE_ON = 1,
	LEDS_DEFSTATE_KEEP = 2,
};
/* "on", "keep", and off for anything else or no property. */
enum led_default_state led_init_default_state_get(struct fwnode_handle *fwnode);

/* The name registration would give, into a buffer of LED_MAX_NAME_SIZE bytes: 0 or -EINVAL. */
int led_compose_name(struct device *parent, struct led_naming_data *init_data, char *led_classdev_name);
/*
 * Registers the LED as a device of the class "leds" under parent, named
 * from init_data (or led->name without it): 0 or a negative error.
 */
int led_classdev_register_ext(struct device *parent, struct led_classdev *led_cdev,
			      struct led_naming_data *init_data);
/* The same, unregistered when parent's driver detaches: -ENOMEM when that cannot be recorded. */
int devm_led_classdev_register_ext(struct device *parent, struct led_classdev *led_cdev,
				   struct led_naming_data *init_data);
/* Nothing for an LED not registered; dev is null afterwards. */
void led_classdev_unregister(struct led_classdev *led_cdev);
