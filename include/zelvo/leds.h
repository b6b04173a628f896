/*
 * LEDs (drivers/leds/): the record a driver embeds for each of its LEDs,
 * with the operations the core and the triggers call. The core
 * (led-core.cpp) sets brightness and blinks from any context, handing
 * sleeping driver calls to the LED's work item; the class (led-class.cpp)
 * makes each LED /sys/class/leds/<name> under a name composed from its
 * firmware node, and finds LEDs for consumers; triggers (led-triggers.cpp)
 * are named sources of LED activity an LED follows one at a time.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/bitops.h>
#include <zelvo/list.h>
#include <zelvo/atomic.h>
#include <zelvo/mutex.h>
#include <zelvo/notifier.h>
#include <zelvo/rwsem.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

struct device;
struct device_node;
struct fwnode_handle;
struct attribute_group;
struct kernfs_node;
struct led_trigger;
struct net_device;

/* flags: changed by their owners without atomic operations. */
#define LEDF_SUSPENDED		   (1u << 0)
#define LEDF_UNREGISTERING	   (1u << 1)
#define LEDF_SYSFS_DISABLED	   (1u << 17)
#define LEDF_HW_PLUGGABLE	   (1u << 19)
#define LEDF_BRIGHTNESS_HW_CHANGED (1u << 21)
#define LEDF_RETAIN_AT_SHUTDOWN	   (1u << 22)
#define LEDF_DEFAULT_TRIGGER_INIT  (1u << 23)

/* work_flags: bit numbers, every change an atomic bit operation. */
enum {
	/* Software blinking (or a trigger's own timer) owns the LED. */
	LED_WORK_SOFT_BLINK = 0,
	LED_WORK_ONESHOT = 1,
	/* The one-shot reached its final state: it ends at the next tick. */
	LED_WORK_ONESHOT_STOP = 2,
	/* The one-shot goes off, then on. */
	LED_WORK_INVERT = 3,
	/* pending_blink_level waits for the next switch-on. */
	LED_WORK_NEW_BLINK_LEVEL = 4,
	/* Requests for the deferred work. */
	LED_WORK_BLINK_DISABLE = 5,
	LED_WORK_SET_OFF = 6,
	LED_WORK_SET_BRIGHTNESS = 7,
	LED_WORK_SET_BLINK = 8,
};

/*
 * The netdev trigger's mode bits: what a hardware-controlled LED shows
 * (the rules word of hw_mode_supported, hw_mode_set and hw_mode_get).
 */
enum led_netdev_mode {
	LED_NETDEV_LINK = 0,
	LED_NETDEV_LINK_10 = 1,
	LED_NETDEV_LINK_100 = 2,
	LED_NETDEV_LINK_1000 = 3,
	LED_NETDEV_LINK_2500 = 4,
	LED_NETDEV_LINK_5000 = 5,
	LED_NETDEV_LINK_10000 = 6,
	LED_NETDEV_HALF_DUPLEX = 7,
	LED_NETDEV_FULL_DUPLEX = 8,
	LED_NETDEV_TX = 9,
	LED_NETDEV_RX = 10,
};

/* The colour identifiers, indexes of led_colors. */
#define LED_COLOR_ID_MAX 15
extern const char *const led_colors[LED_COLOR_ID_MAX];

struct led_classdev {
	/* The name to register when no naming data is passed. */
	const char *name;
	/* The last brightness set through the core; 0 is off. */
	u32 brightness;
	/* 0 at registration becomes 255. */
	u32 max_brightness;
	u32 color;
	u32 flags;
	unsigned long work_flags;
	/* Must not sleep. */
	void (*set_brightness)(struct led_classdev *led_cdev, u32 value);
	/* May sleep: called from the LED's work item, or by led_set_brightness_sync. */
	int (*set_brightness_sleeping)(struct led_classdev *led_cdev, u32 value);
	/* The hardware's brightness, or a negative error. */
	int (*get_brightness)(struct led_classdev *led_cdev);
	/* 0 when the hardware blinks by itself; it may rewrite the times to its own. */
	int (*set_blink)(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off);
	/* Two slots nothing here calls. */
	void *unused_ops[2];
	/* The class device; null (or an error pointer) while not registered. */
	struct device *dev;
	const struct attribute_group **groups;
	struct list_head leds_link;
	/* The trigger to follow once it is registered ("zelvo,default-trigger"). */
	const char *default_trigger;
	/* Software-blink times in ms; both 0 while none runs. */
	unsigned long blink_on_ms;
	unsigned long blink_off_ms;
	struct timer_list blink_timer;
	/* The brightness of a blink's on phase, and one asked for during the blink. */
	u32 blink_level;
	u32 pending_blink_level;
	void (*resume_flash)(struct led_classdev *led_cdev);
	/* Performs requests that need set_brightness_sleeping. */
	struct work_struct work;
	u32 pending_value;
	unsigned long pending_on_ms;
	unsigned long pending_off_ms;
	/* Protects trigger, trigger_priv and every trigger change. */
	struct rw_semaphore trigger_lock;
	struct led_trigger *trigger;
	struct list_head trigger_link;
	void *trigger_priv;
	bool trigger_active;
	/* A private trigger family; null for ordinary LEDs. */
	const void *trigger_kind;
	/* The trigger the hardware can run by itself, and its mode operations. */
	const char *hw_trigger_name;
	/* 0 when the hardware can show the modes, -EOPNOTSUPP when not, else an error. */
	int (*hw_mode_supported)(struct led_classdev *led_cdev, unsigned long modes);
	int (*hw_mode_set)(struct led_classdev *led_cdev, unsigned long modes);
	int (*hw_mode_get)(struct led_classdev *led_cdev, unsigned long *modes);
	/* The device (a network device's) the hardware trigger is bound to, or null. */
	struct device *(*hw_mode_device)(struct led_classdev *led_cdev);
	/* The last hardware-initiated brightness reported; -1 before the first. */
	s32 hw_changed_value;
	struct kernfs_node *hw_changed_node;
	/* Serialises the sysfs writers and registration. */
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

/* A board's or driver's entry naming the LED a consumer's connection uses. */
struct led_lookup_entry {
	struct list_head link;
	/* The LED's class-device name. */
	const char *provider_name;
	const char *device_name;
	const char *connection_name;
};

struct led_subled {
	u32 color_id;
	/* Computed by led_mc_calc_color_components. */
	u32 brightness;
	/* Set through "multi_intensity". */
	u32 intensity;
	u32 channel;
};

/* Several colour channels behind one brightness. */
struct led_multicolor_dev {
	struct led_classdev led;
	/* 1 to 15. */
	u32 color_count;
	struct led_subled *subleds;
};

/* What an LED's "default-state" property asks for at registration. */
enum led_default_state {
	LEDS_DEFSTATE_OFF = 0,
	LEDS_DEFSTATE_ON = 1,
	LEDS_DEFSTATE_KEEP = 2,
};

struct led_trigger {
	/* Unique among registered triggers of one kind. */
	const char *name;
	/* Called when an LED starts following the trigger: 0 or a negative error. */
	int (*activate)(struct led_classdev *led_cdev);
	void (*deactivate)(struct led_classdev *led_cdev);
	/* The brightness of the last led_trigger_event. */
	u32 last_level;
	/* Null for generic triggers; else the kind of the LEDs it serves. */
	const void *trigger_kind;
	/* The LEDs following it (their trigger_link), read under RCU. */
	struct list_head leds;
	/* In led_trigger_list; pointing to itself while unregistered. */
	struct list_head link;
	/* Files each following LED's class device gets. */
	const struct attribute_group **groups;
};

/* The heartbeat trigger's state of one LED (its trigger_priv). */
struct heartbeat_trigger_data {
	struct led_classdev *led;
	/* 0 to 3: the first pulse, the gap, the second pulse, the rest. */
	u32 phase;
	/* Jiffies of the current beat. */
	u32 period;
	struct timer_list timer;
	u32 invert;
};

/* The netdev trigger's state of one LED (its trigger_priv). */
struct netdev_trigger_data {
	/* Serialises device changes, the notifier and the "device_name" read. */
	struct mutex lock;
	/* The statistics poll. */
	struct delayed_work work;
	struct notifier_block notifier;
	struct led_classdev *led;
	/* The device followed, with a reference, or null. */
	struct net_device *net_dev;
	/* An interface name: at most 15 characters and the NUL. */
	char device_name[16];
	/* Half a blink, in jiffies. */
	atomic_t interval;
	u32 last_packets;
	unsigned long mode;
	/* Mbit/s, -1 when not known. */
	s32 link_speed;
	/* 0 half, 1 full, 0xff not known. */
	u8 duplex;
	bool carrier_up;
	/* The hardware runs the trigger. */
	bool offloaded;
};

/* The core: brightness and blinking. */

/* Never sleeps; during a software blink a non-zero value becomes the next on level, 0 ends the blink. */
void led_set_brightness(struct led_classdev *led_cdev, u32 value);
/* Clamps and stores; unless suspended, writes through set_brightness or the work item. */
void led_set_brightness_nosleep(struct led_classdev *led_cdev, u32 value);
/* Writes without storing, suspended or not. */
void led_set_brightness_nopm(struct led_classdev *led_cdev, u32 value);
/* May sleep: -EBUSY during a software blink, -ENOTSUPP without set_brightness_sleeping. */
int led_set_brightness_sync(struct led_classdev *led_cdev, u32 value);
/* Stores the hardware's brightness: 0, or get_brightness's error. */
int led_update_brightness(struct led_classdev *led_cdev);
/* Stops any blink and starts one; 0/0 means 500/500, written back. */
void led_blink_set(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off);
/* A single cycle (off then on with invert); ignored while one runs. */
void led_blink_set_oneshot(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off,
			   int invert);
/* A blink request from atomic context. */
void led_blink_set_nosleep(struct led_classdev *led_cdev, unsigned long delay_on, unsigned long delay_off);
void led_stop_software_blink(struct led_classdev *led_cdev);
/* The caller holds led_access. */
void led_sysfs_disable(struct led_classdev *led_cdev);
void led_sysfs_enable(struct led_classdev *led_cdev);
void led_init_core(struct led_classdev *led_cdev);
/* The class device's "led-pattern" values (count in *size), to be freed by the caller; null without. */
u32 *led_get_default_pattern(struct led_classdev *led_cdev, unsigned int *size);
/* "on", "keep", and off for anything else or no property. */
enum led_default_state led_init_default_state_get(struct fwnode_handle *fwnode);

/* The class. */

extern struct list_head leds_list;
extern struct rw_semaphore leds_list_lock;

/* The name registration would give, into a buffer of LED_MAX_NAME_SIZE bytes: 0 or -EINVAL. */
int led_compose_name(struct device *parent, struct led_naming_data *init_data, char *led_classdev_name);
/*
 * Registers the LED as a device of the class "leds" under parent, named
 * from init_data (or led->name without it) and made unique: 0 or a
 * negative error.
 */
int led_classdev_register_ext(struct device *parent, struct led_classdev *led_cdev, struct led_naming_data *init_data);
/* The same, unregistered when parent's driver detaches: -ENOMEM when that cannot be recorded. */
int devm_led_classdev_register_ext(struct device *parent, struct led_classdev *led_cdev,
				   struct led_naming_data *init_data);
/* Nothing for an LED not registered; dev is null afterwards. */
void led_classdev_unregister(struct led_classdev *led_cdev);
void devm_led_classdev_unregister(struct device *parent, struct led_classdev *led_cdev);
void led_classdev_suspend(struct led_classdev *led_cdev);
void led_classdev_resume(struct led_classdev *led_cdev);
/* The hardware changed the brightness by itself: pollers of "brightness_hw_changed" are told. */
void led_classdev_notify_brightness_hw_changed(struct led_classdev *led_cdev, u32 brightness);

void led_add_lookup(struct led_lookup_entry *led_lookup);
void led_remove_lookup(struct led_lookup_entry *led_lookup);
/* The LED of a consumer's connection: -ENOENT, -EPROBE_DEFER or -ENODEV as an error pointer. */
struct led_classdev *led_get(struct device *dev, char *con_id);
struct led_classdev *devm_led_get(struct device *dev, char *con_id);
/* The LED of the index-th phandle of the node's "leds". */
struct led_classdev *of_led_get(struct device_node *np, int index);
struct led_classdev *devm_of_led_get(struct device *dev, int index);
/* As devm_of_led_get, with null for a missing one. */
struct led_classdev *devm_of_led_get_optional(struct device *dev, int index);
void led_put(struct led_classdev *led_cdev);

/* Multicolour LEDs (multicolor.cpp). */

static inline struct led_multicolor_dev *led_to_multicolor(struct led_classdev *led_cdev)
{
	return container_of(led_cdev, struct led_multicolor_dev, led);
}
int led_classdev_multicolor_register_ext(struct device *parent, struct led_multicolor_dev *mcled_cdev,
					 struct led_naming_data *init_data);
int devm_led_classdev_multicolor_register_ext(struct device *parent, struct led_multicolor_dev *mcled_cdev,
					      struct led_naming_data *init_data);
void led_classdev_multicolor_unregister(struct led_multicolor_dev *mcled_cdev);
void devm_led_classdev_multicolor_unregister(struct device *parent, struct led_multicolor_dev *mcled_cdev);
/* Each sub-LED's brightness from its intensity, rounded to the nearest: 0. */
int led_mc_calc_color_components(struct led_multicolor_dev *mcled_cdev, u32 brightness);

/* Triggers (led-triggers.cpp). */

/* 0, or -EEXIST for a name registered for the same kind (or where one kind is generic). */
int led_trigger_register(struct led_trigger *trigger);
void led_trigger_unregister(struct led_trigger *trigger);
int devm_led_trigger_register(struct device *dev, struct led_trigger *trigger);
/* A trigger with only a name, registered; *tp is null when that fails. */
void led_trigger_register_simple(const char *name, struct led_trigger **tp);
void led_trigger_unregister_simple(struct led_trigger *trigger);
/* Replaces the LED's trigger (null: none); the caller holds its trigger_lock for writing. */
int led_trigger_set(struct led_classdev *led_cdev, struct led_trigger *trigger);
void led_trigger_remove(struct led_classdev *led_cdev);
void led_trigger_set_default(struct led_classdev *led_cdev);
/* Fan-out to every LED of the trigger, from any context; a null trigger does nothing. */
void led_trigger_event(struct led_trigger *trigger, u32 brightness);
void led_trigger_blink(struct led_trigger *trigger, unsigned long delay_on, unsigned long delay_off);
void led_trigger_blink_oneshot(struct led_trigger *trigger, unsigned long delay_on, unsigned long delay_off,
			       int invert);
/* The "trigger" file's raw-byte read and write. */
struct file;
struct kobject;
struct bin_attribute;
ssize_t led_trigger_read(struct file *filp, struct kobject *kobj, struct bin_attribute *bin_attr, char *buf, loff_t pos,
			 size_t count);
ssize_t led_trigger_write(struct file *filp, struct kobject *kobj, struct bin_attribute *bin_attr, char *buf,
			  loff_t pos, size_t count);
