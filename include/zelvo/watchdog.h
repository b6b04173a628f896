/*
 * Watchdog timers (drivers/watchdog/): a driver describes its timer in a
 * watchdog_device and registers it; the core gives it the class device
 * watchdogN, the node /dev/watchdogN and, for the first one, /dev/watchdog,
 * and keeps hardware with a short interval alive between user pings
 * through the real-time worker "watchdogd".
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/notifier.h>
#include <zelvo/bitops.h>
#include <uapi/watchdog.h>

struct device;
struct module;
struct attribute_group;
struct watchdog_device;
struct watchdog_node_data;

/*
 * The driver's operations, in slot order. start is mandatory, stop too
 * unless max_hw_heartbeat_ms is set; without ping, start pings. Each
 * returns 0 or a negative error unless a value is named.
 */
struct watchdog_ops {
	struct module *owner;
	int (*start)(struct watchdog_device *wdd);
	int (*stop)(struct watchdog_device *wdd);
	int (*ping)(struct watchdog_device *wdd);
	/* The status flags (WATCHDOG_HW_STATUS_MASK and the option bits). */
	unsigned int (*status)(struct watchdog_device *wdd);
	int (*set_timeout)(struct watchdog_device *wdd, unsigned int timeout);
	int (*set_pretimeout)(struct watchdog_device *wdd, unsigned int timeout);
	/* Seconds left before the timer expires. */
	unsigned int (*get_timeleft)(struct watchdog_device *wdd);
	int (*restart)(struct watchdog_device *wdd, unsigned long action, void *data);
	/* A command the driver answers itself; -ENOIOCTLCMD passes it to the core. */
	long (*ioctl)(struct watchdog_device *wdd, unsigned int cmd, unsigned long arg);
};

/* Bits of watchdog_device.status (atomic bit numbers). */
enum {
	/* Started by user space. */
	WATCHDOG_ACTIVE = 0,
	/* May never be stopped. */
	WATCHDOG_NO_WAY_OUT = 1,
	/* Stopped by the reboot notifier. */
	WATCHDOG_STOP_ON_REBOOT = 2,
	/* The hardware counts: the core keeps it pinged while it may. */
	WATCHDOG_HW_RUNNING = 3,
	/* Stopped when unregistered while active. */
	WATCHDOG_STOP_ON_UNREGISTER = 4,
};

struct watchdog_device {
	/* 0 to 31. */
	int id;
	struct device *parent;
	const struct attribute_group **groups;
	const struct watchdog_info *info;
	const struct watchdog_ops *ops;
	/* Status flags of the last reset, as the status word's. */
	unsigned int bootstatus;
	/* Seconds; 0 means unknown. */
	unsigned int timeout;
	/* Seconds before the timeout of an early warning; 0 = none. */
	unsigned int pretimeout;
	/* Seconds; 0 = no limit known. */
	unsigned int min_timeout;
	unsigned int max_timeout;
	/* The least time between two hardware pings. */
	unsigned int min_hw_heartbeat_ms;
	/* The longest the hardware tolerates between pings; 0 = it honours timeout
	 * itself. */
	unsigned int max_hw_heartbeat_ms;
	struct notifier_block reboot_nb;
	struct notifier_block restart_nb;
	void *driver_data;
	/* The core's record while registered, else null. */
	struct watchdog_node_data *node_data;
	unsigned long status;
	/* Link in the list of registrations made before the core started. */
	struct list_head deferred;
};

/* Registration limits: ids 0 to 31, and the largest settable timeout. */
#define WATCHDOG_MAX_DEVICES   32
#define WATCHDOG_MAX_TIMEOUT_S 4294967U
/* The legacy node's fixed minor on the misc major. */
#define WATCHDOG_MINOR 130

static inline bool watchdog_is_started(struct watchdog_device *wdd) { return test_bit(WATCHDOG_ACTIVE, &wdd->status); }
static inline bool watchdog_hw_counts(struct watchdog_device *wdd)
{
	return test_bit(WATCHDOG_HW_RUNNING, &wdd->status);
}
static inline void watchdog_forbid_stop(struct watchdog_device *wdd, bool nowayout)
{
	if (nowayout)
		set_bit(WATCHDOG_NO_WAY_OUT, &wdd->status);
}
static inline void watchdog_ask_stop_on_reboot(struct watchdog_device *wdd)
{
	set_bit(WATCHDOG_STOP_ON_REBOOT, &wdd->status);
}
static inline void watchdog_ask_stop_on_unregister(struct watchdog_device *wdd)
{
	set_bit(WATCHDOG_STOP_ON_UNREGISTER, &wdd->status);
}

/*
 * Whether a timeout is out of the device's limits: above 4,294,967 s,
 * below min_timeout, or above a non-zero max_timeout while the hardware
 * honours the timeout itself.
 */
static inline bool watchdog_timeout_out_of_range(struct watchdog_device *wdd, unsigned int t)
{
	return t > WATCHDOG_MAX_TIMEOUT_S || t < wdd->min_timeout ||
	       (!wdd->max_hw_heartbeat_ms && wdd->max_timeout && t > wdd->max_timeout);
}
/* Whether a pretimeout is refused: non-zero and not below a non-zero timeout.
 */
static inline bool watchdog_pretimeout_refused(struct watchdog_device *wdd, unsigned int t)
{
	return t && wdd->timeout && t >= wdd->timeout;
}

/*
 * 0 or a negative error. Before the core has started the device waits in
 * a list and 0 is returned; the core registers it at its start-up.
 */
int watchdog_register_device(struct watchdog_device *wdd);
void watchdog_unregister_device(struct watchdog_device *wdd);
/* Registered until dev's driver detaches: -ENOMEM when that cannot be recorded.
 */
int devm_watchdog_register_device(struct device *dev, struct watchdog_device *wdd);
/*
 * The timeout from the parameter, else from dev's "timeout-sec" property:
 * 0, or -EINVAL when a value given was out of range.
 */
int watchdog_init_timeout(struct watchdog_device *wdd, unsigned int timeout_parm, struct device *dev);
/* The hardware was last pinged ms ago: pings now when it runs and boot handling
 * is on. */
int watchdog_set_last_hw_keepalive(struct watchdog_device *wdd, unsigned int last_ping_ms);
void watchdog_set_restart_priority(struct watchdog_device *wdd, int priority);

/* The node layer (drivers/watchdog/node.cpp), for the core. */
int watchdog_node_register(struct watchdog_device *wdd);
void watchdog_node_unregister(struct watchdog_device *wdd);
/* Applies a timeout command's value: 0 or a negative error. */
int watchdog_timeout_set(struct watchdog_device *wdd, unsigned int timeout);
/* Whether the core pings a watchdog found running at registration
 * (watchdog.handle_boot_enabled). */
extern bool watchdog_boot_handling;
/* A hardware ping under the node's rules (the node's lock held). */
int watchdog_hw_ping(struct watchdog_device *wdd);
/* The class start-up: the worker, the class and the node region. */
int watchdog_node_init(void);
void watchdog_node_exit(void);
