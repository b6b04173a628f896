/* Restart, halt and power-off (kernel/reboot.cpp and the machine layer). */
#pragma once

#include <zelvo/compiler.h>
#include <zelvo/types.h>

struct device;
struct notifier_block;
struct pid;

#include <uapi/reboot.h>

enum reboot_mode {
	REBOOT_UNDEFINED = -1,
	REBOOT_COLD = 0,
	REBOOT_WARM = 1,
	REBOOT_HARD = 2,
	REBOOT_SOFT = 3,
	REBOOT_GPIO = 4,
};

/* Passed to restart handlers; the panic path may replace it with its own mode. */
extern enum reboot_mode reboot_mode;
extern enum reboot_mode panic_reboot_mode;

/* Events of the reboot notifiers (data: the command for a restart). */
#define SYS_RESTART 0x0001
#define SYS_HALT 0x0002
#define SYS_POWER_OFF 0x0003

int register_reboot_notifier(struct notifier_block *nb);
int unregister_reboot_notifier(struct notifier_block *nb);
int devm_register_reboot_notifier(struct device *dev, struct notifier_block *nb);

/*
 * Restart handlers: the board's and drivers' ways to reset the machine,
 * called highest priority first with the mode and the command until one
 * stops the chain (or the machine resets).
 */
int register_restart_handler(struct notifier_block *nb);
int unregister_restart_handler(struct notifier_block *nb);
/* Power-off handlers, called with event 0 and no data. */
int register_power_off_handler(struct notifier_block *nb);
int unregister_power_off_handler(struct notifier_block *nb);
/* The board's power-off routine of old, called through the chain. */
extern void (*pm_power_off)(void);

/* Sys-off handlers: callbacks on the prepare and final chains, by priority. */
enum sys_off_mode {
	SYS_OFF_MODE_POWER_OFF_PREPARE = 0,
	SYS_OFF_MODE_POWER_OFF = 1,
	SYS_OFF_MODE_RESTART_PREPARE = 2,
	SYS_OFF_MODE_RESTART = 3,
};
/* One handler only, kept in a static record; the default priority may be shared, others not. */
#define SYS_OFF_PRIO_PLATFORM -256
#define SYS_OFF_PRIO_DEFAULT 0

struct sys_off_data {
	int mode;
	void *cb_data;
	const char *cmd;
};

struct sys_off_handler;
/* The handler, or an error pointer: -12, -16 (platform record taken or priority in use), -22 (mode). */
struct sys_off_handler *register_sys_off_handler(enum sys_off_mode mode, int priority,
						 int (*callback)(struct sys_off_data *data), void *cb_data);
/* Null and error pointers are ignored. */
void unregister_sys_off_handler(struct sys_off_handler *handler);
int devm_register_sys_off_handler(struct device *dev, enum sys_off_mode mode, int priority,
				  int (*callback)(struct sys_off_data *data), void *cb_data);
int devm_register_power_off_handler(struct device *dev, int (*callback)(struct sys_off_data *data), void *cb_data);
int devm_register_restart_handler(struct device *dev, int (*callback)(struct sys_off_data *data), void *cb_data);
int register_platform_power_off(void (*power_off)(void));
void unregister_platform_power_off(void (*power_off)(void));
bool kernel_can_power_off(void);

/* Called by the machine layer once its board hooks have had their turn. */
void do_restart_handlers(char *cmd);
void do_power_off_handlers(void);

__noreturn void machine_restart(char *cmd);
__noreturn void machine_halt(void);
__noreturn void machine_power_off(void);

/* Notifiers, device shutdown, then the machine: none returns. */
__noreturn void kernel_restart(char *cmd);
__noreturn void kernel_halt(void);
__noreturn void kernel_power_off(void);
/* Restarts at once: no notifiers, no device shutdown. */
__noreturn void emergency_restart(void);

/* Ask user space first ("poweroff_cmd", "/sbin/reboot"), from the system workqueue. */
void orderly_poweroff(bool force);
void orderly_reboot(void);
/* Overheating or failing power: an orderly power-off, forced after ms_until_forced. Once per boot. */
void hw_protection_shutdown(const char *reason, int ms_until_forced);

/* The reboot system call's work: guards, command, argument. */
long reboot_call(unsigned int magic1, unsigned int magic2, unsigned int cmd, void __user *arg);

/* "reboot=", and the text of /sys/kernel/reboot/mode. */
int reboot_switch_setup(char *str);
ssize_t reboot_mode_show(char *buf);
ssize_t reboot_mode_store(const char *buf, size_t count);

/* SysRq 'o' powers off (a subsystem initcall). */
int sysrq_poweroff_register(void);

/* "ctrl-alt-del": 1 restarts at once, 0 signals cad_pid. */
extern int C_A_D;
#define POWEROFF_CMD_PATH_LEN 256
extern char poweroff_cmd[POWEROFF_CMD_PATH_LEN];

/* The process signalled by Ctrl-Alt-Del when the keyboard does not restart at once. */
extern struct pid *cad_pid;
