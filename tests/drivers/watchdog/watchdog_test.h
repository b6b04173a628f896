/*
 * What the watchdog tests share: a model watchdog driver whose operations
 * record when the hardware was started, pinged and stopped (so a test can
 * tell when the modelled timer would expire), owned by a test module; and
 * a fixture that starts the watchdog core once per program and opens its
 * nodes through the file layer. Include after the system headers.
 */
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ktest.h"
#include "support/kfiles.h"
#include "support/klog.h"
#include "support/ksysfs.h"
#include "support/ktask.h"
#include "../../fs/proc/proc_env.h"
#include <zelvo/device.h>
#include <zelvo/kdev_t.h>
#include <zelvo/miscdevice.h>
#include <zelvo/module.h>
#include <zelvo/moduleparam.h>
#include <zelvo/platform_device.h>
#include <zelvo/timekeeping.h>
#include <zelvo/watchdog.h>

int misc_dev_init(void);
int watchdog_core_start(void);

namespace wdtest {

inline struct module model_module;

struct model_wdt {
	struct watchdog_device wdd {
	};
	struct watchdog_info info {
	};
	struct watchdog_ops ops {
	};
	// Test-clock times of every start and ping the hardware saw.
	std::vector<u64> starts, pings, stops;
	int start_result = 0, stop_result = 0, ping_result = 0;
	// Whether the modelled timer counts.
	bool counting = false;
	u64 last_hw_ns = 0;
	unsigned int set_timeouts = 0;
	std::vector<std::pair<unsigned long, void *>> restarts;
	int restart_result = 0;
	long ioctl_result = -ENOIOCTLCMD;
	unsigned int status_result = 0;

	// Hardware pings (start or ping) from the test-clock time t on.
	std::vector<u64> hw_pings_since(u64 t) const
	{
		std::vector<u64> all = starts;
		all.insert(all.end(), pings.begin(), pings.end());
		std::vector<u64> out;
		for (u64 x : all)
			if (x >= t)
				out.push_back(x);
		std::sort(out.begin(), out.end());
		return out;
	}
	// When the modelled timer expires: one hardware interval after its last ping.
	u64 expires_at() const
	{
		u64 ms = wdd.max_hw_heartbeat_ms ? wdd.max_hw_heartbeat_ms : (u64)wdd.timeout * 1000;
		return last_hw_ns + ms * 1000000ULL;
	}
};

inline model_wdt *model_of(struct watchdog_device *wdd) { return (model_wdt *)wdd->driver_data; }

inline int model_start(struct watchdog_device *wdd)
{
	model_wdt *m = model_of(wdd);
	if (m->start_result)
		return m->start_result;
	m->starts.push_back(ktest_clock_ns());
	m->counting = true;
	m->last_hw_ns = ktest_clock_ns();
	return 0;
}
inline int model_stop(struct watchdog_device *wdd)
{
	model_wdt *m = model_of(wdd);
	if (m->stop_result)
		return m->stop_result;
	m->stops.push_back(ktest_clock_ns());
	m->counting = false;
	return 0;
}
inline int model_ping(struct watchdog_device *wdd)
{
	model_wdt *m = model_of(wdd);
	if (m->ping_result)
		return m->ping_result;
	m->pings.push_back(ktest_clock_ns());
	m->last_hw_ns = ktest_clock_ns();
	return 0;
}
inline int model_set_timeout(struct watchdog_device *wdd, unsigned int t)
{
	model_of(wdd)->set_timeouts++;
	wdd->timeout = t;
	return 0;
}
inline int model_restart(struct watchdog_device *wdd, unsigned long action, void *data)
{
	model_wdt *m = model_of(wdd);
	m->restarts.emplace_back(action, data);
	return m->restart_result;
}
inline long model_ioctl(struct watchdog_device *wdd, unsigned int cmd, unsigned long arg)
{
	return model_of(wdd)->ioctl_result;
}
inline unsigned int model_status(struct watchdog_device *wdd) { return model_of(wdd)->status_result; }
inline unsigned int model_timeleft(struct watchdog_device *wdd) { return 7; }

/* A model with start, stop and ping, options as given, a 60 s timeout. */
inline std::unique_ptr<model_wdt> make_model(unsigned int options = WATCHDOG_OPT_SET_TIMEOUT | WATCHDOG_OPT_KEEPALIVE |
								    WATCHDOG_OPT_MAGIC_CLOSE,
					     const char *identity = "model watchdog")
{
	auto m = std::make_unique<model_wdt>();
	m->info.options = options;
	m->info.firmware_version = 0x12345678;
	strscpy((char *)m->info.identity, identity, sizeof(m->info.identity));
	m->ops.owner = &model_module;
	m->ops.start = model_start;
	m->ops.stop = model_stop;
	m->ops.ping = model_ping;
	m->wdd.info = &m->info;
	m->wdd.ops = &m->ops;
	m->wdd.timeout = 60;
	m->wdd.driver_data = m.get();
	return m;
}

/* Sets a built-in parameter by its command-line word
 * ("watchdog.open_timeout=5"). */
inline void set_param(const std::string &word)
{
	char buf[96];
	strscpy(buf, word.c_str(), sizeof(buf));
	ASSERT_EQ(
		params_parse_args("test", buf, builtin_param_table(), builtin_param_count(), -1, -1, nullptr, nullptr),
		nullptr);
}

struct watchdog_fixture : files_test {
	std::vector<struct watchdog_device *> registered;
	// The test's models: they outlive its registrations.
	std::vector<std::unique_ptr<model_wdt>> models;

	model_wdt *model(unsigned int options = WATCHDOG_OPT_SET_TIMEOUT | WATCHDOG_OPT_KEEPALIVE |
						WATCHDOG_OPT_MAGIC_CLOSE,
			 const char *identity = "model watchdog")
	{
		models.push_back(make_model(options, identity));
		return models.back().get();
	}

	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		static bool started;
		if (started)
			return;
		started = true;
		proc_test_boot();
		ktest_workers_boot();
		ktest_time_boot();
		// The first ticks switch the timers to high resolution.
		ktest_tick(2);
		device_model_init();
		ASSERT_EQ(misc_dev_init(), 0);
		before_core_start();
		ASSERT_EQ(watchdog_core_start(), 0);
		after_core_start();
	}
	// What a test program does around the core's start-up (nothing by default).
	static inline void (*before_core_start)() = [] {};
	static inline void (*after_core_start)() = [] {};

	void SetUp() override
	{
		files_test::SetUp();
		model_module.state = MODULE_STATE_LIVE;
		atomic_set(&model_module.refcnt, 1);
		set_param("watchdog.open_timeout=0");
		set_param("watchdog.stop_on_reboot=-1");
		watchdog_boot_handling = true;
	}
	void TearDown() override
	{
		for (auto *w : registered)
			if (w->node_data)
				watchdog_unregister_device(w);
		registered.clear();
		ktest_run_tasks();
		models.clear();
		files_test::TearDown();
	}
	int reg(model_wdt *m)
	{
		int err = watchdog_register_device(&m->wdd);
		if (!err)
			registered.push_back(&m->wdd);
		return err;
	}
	void unreg(model_wdt *m)
	{
		watchdog_unregister_device(&m->wdd);
		registered.erase(std::remove(registered.begin(), registered.end(), &m->wdd), registered.end());
	}
	static int module_refs() { return module_refcount(&model_module); }

	// The node /dev/watchdogN of watchdog id, opened for writing.
	struct file *open_id(int id)
	{
		std::string dev = ksysfs_read(("class/watchdog/watchdog" + std::to_string(id) + "/dev").c_str());
		size_t colon = dev.find(':');
		EXPECT_NE(colon, std::string::npos) << dev;
		if (colon == std::string::npos)
			return (struct file *)ERR_PTR(-ENOENT);
		unsigned int major = (unsigned int)std::stoul(dev.substr(0, colon));
		unsigned int minor = (unsigned int)std::stoul(dev.substr(colon + 1));
		return open_devt(("watchdog" + std::to_string(id)).c_str(), MKDEV(major, minor));
	}
	// The legacy node /dev/watchdog.
	struct file *open_legacy() { return open_devt("watchdog", MKDEV(MISC_MAJOR, WATCHDOG_MINOR)); }
	struct file *open_devt(const char *name, dev_t devt)
	{
		std::string n = std::string(name) + "-" + std::to_string(next_ino);
		struct dentry *d = make(n.c_str(), S_IFCHR | 0600);
		init_special_inode(d->d_inode, S_IFCHR | 0600, devt);
		return open(d, O_WRONLY);
	}
	static ssize_t write_text(struct file *f, const std::string &s)
	{
		put_user_bytes(0, s);
		loff_t pos = 0;
		return vfs_write(f, user(), s.size(), &pos);
	}
	// A command with an int argument in and out: its result.
	static long ioc(struct file *f, unsigned int cmd, unsigned int *val = nullptr)
	{
		unsigned int v = val ? *val : 0;
		put_user_bytes(512, std::string((const char *)&v, sizeof(v)));
		long r = vfs_ioctl(f, cmd, (unsigned long)user(512));
		if (val) {
			std::string out = get_user_bytes(512, sizeof(v));
			memcpy(val, out.data(), sizeof(v));
		}
		return r;
	}
	// A user address whose page is absent: copies through it fault.
	static char __user *bad_user()
	{
		host_user_set_pages(HOST_USER_START + 0x80000, 4096, HOST_USER_ABSENT);
		return user(0x80000);
	}
	static void close(struct file *f)
	{
		fput(f);
		settle();
	}
	// Moves the test clock on in 10 ms steps, letting the worker run after each.
	static void run_ms(unsigned long ms)
	{
		for (unsigned long i = 0; i < ms / 10; i++) {
			ktest_clock_advance_ns(10 * NSEC_PER_MSEC);
			ktest_run_tasks();
		}
	}
};

} // namespace wdtest
