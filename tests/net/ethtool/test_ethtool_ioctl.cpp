// The ethtool request through the interface ioctl: the dispatcher's
// privilege rule, device checks, begin/complete bracket and feature-change
// announcement; the simple commands (driver information, link state,
// permanent address, time stamping, identify, reset, flash, self-test);
// the link settings in their old and new forms with the conversions
// and the virtual-device check they share; and the offload commands.
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "ethnl_env.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include "support/kdevlink.h"
#include "support/ksignal.h"
#include "support/ktask.h"
#include "../../../net/ethtool/common.h"
#include "support/kwarn.h"
#include <zelvo/uaccess.h>
#include <zelvo/utsname.h>
#include <net/devlink.h>
#include <uapi/if.h>
#include <uapi/sockios.h>

namespace {

// Every record goes to this one user address. Tests that need a record cut short place it against
// the end of the first page instead, at UREC + 4092 for instance, and unmap the page that follows.
constexpr unsigned long UREC = HOST_USER_START;

/* Counts the feature-change events of the device chain. */
int feat_changes;
// The device argument is ignored, so an event of any device on the chain counts. A test therefore
// sets the counter to 0 right before the step it measures. NOTIFY_DONE lets the other callbacks of
// the chain run on.
int feat_event(struct notifier_block *, unsigned long event, void *)
{
	if (event == NETDEV_FEAT_CHANGE)
		feat_changes++;
	return NOTIFY_DONE;
}
struct notifier_block feat_nb = { .notifier_call = feat_event };

// Fixture for one ioctl at a time. A helper builds a record, put_user_bytes() places it in user
// memory, call() sends the ioctl by device name, and user_bytes() fetches what the kernel left
// there. The tests steer and observe the driver through drv(), whose planted results stay in force
// until they are changed.
class ethtool_ioctl : public ethnl_test {
protected:
	// Runs once per suite, and ethtool_blobs inherits it, so the boots and the registration happen
	// again for that suite. The teardown has to take the notifier off in between, or the same
	// block would be put on the chain twice.
	static void SetUpTestSuite()
	{
		ethnl_boot();
		ktest_sched_boot();
		ASSERT_EQ(register_netdevice_notifier(&feat_nb), 0);
	}
	static void TearDownTestSuite()
	{
		unregister_netdevice_notifier(&feat_nb);
	}
	// The base class comes first because dev() builds on its environment. The counter is cleared
	// last, so that events raised while the device is created are not charged to the test.
	void SetUp() override
	{
		ethnl_test::SetUp();
		d = dev("eth%d");
		feat_changes = 0;
	}

	/* The user record: bytes written at UREC, the rest of the page 0xAA. */
	static void put_user_bytes(const void *rec, size_t len, size_t fill = 512)
	{
		// User memory may be touched directly only between these two calls, so each helper opens
		// the window, copies, and closes it again before the ioctl runs.
		allow_user_access();
		// The pattern covers the first fill bytes, 512 by default. Finding 0xAA behind a record
		// afterwards shows that the command did not write there, so fill has to reach past the
		// last byte a test compares.
		memset((void *)UREC, 0xAA, fill);
		memcpy((void *)UREC, rec, len);
		prevent_user_access();
	}
	// The string is built from pointer and length, so zero bytes inside a record survive. It is a
	// copy, taken while the access window is open, and stays valid once the window is closed.
	static std::string user_bytes(size_t len, unsigned long at = UREC)
	{
		allow_user_access();
		std::string s((const char *)at, len);
		prevent_user_access();
		return s;
	}
	/* The ioctl on the device named, with the record at UREC; the record as it was left into out. */
	int ethtool(const void *rec, size_t len, void *out = nullptr, const char *name = nullptr)
	{
		put_user_bytes(rec, len);
		return call(name, out, len);
	}
	// Sends whatever already lies at UREC, which lets a test alter or protect the user page
	// between placing the record and the call. The record is copied into out on failure too;
	// several tests rely on that to show that a refused command left it alone.
	int call(const char *name = nullptr, void *out = nullptr, size_t len = 0)
	{
		struct ifreq ifr = {};
		// The padded copy fills the whole name field, so nothing but zeros follows the device name
		// in the request.
		strscpy_pad(ifr.ifr_name, name ? name : d->name, IFNAMSIZ);
		ifr.ifr_data = (void __user *)UREC;
		bool need;
		int ret = dev_ioctl(&init_net, SIOCETHTOOL, &ifr, ifr.ifr_data, &need);
		if (out)
			memcpy(out, user_bytes(len).data(), len);
		return ret;
	}
	/* A command given by its word alone, with a zeroed record of len bytes behind it. */
	int command(u32 cmd, size_t len = 64)
	{
		// len has to be at least 4 for the command word. All fields behind the word read as 0, so
		// a command that takes a length or a size is asked with none.
		std::vector<u8> rec(len, 0);
		memcpy(rec.data(), &cmd, 4);
		return ethtool(rec.data(), rec.size());
	}
	/* A zeroed record of its command; a value record with its word. */
	template <typename T> static T value(u32 cmd, u32 data = 0)
	{
		T v = {};
		v.cmd = cmd;
		// Other record types have no plain data word, so the assignment must not even be compiled
		// for them. A data argument given with such a type is dropped silently.
		if constexpr (std::is_same_v<T, struct ethtool_value>)
			v.data = data;
		return v;
	}
	/* Puts the device's parent, link kind and table back however the test ends. */
	struct restore_dev {
		struct net_device *d;
		// Puts back fixed values, not remembered ones. The objects a test hangs on the device are
		// mostly its own locals, and a failed ASSERT returns early, so a destructor is what keeps
		// the device from pointing at dead stack memory during teardown.
		~restore_dev()
		{
			d->dev.parent = nullptr;
			d->rtnl_link_ops = nullptr;
			d->devlink_port = nullptr;
			d->ethtool_handlers = &ethnl_drv_ops;
		}
	};
	// Returned by reference, so a result planted here and a count read here belong to the same
	// state, the one kept for this test's device.
	ethnl_drv &drv() { return ethnl_drvs[d]; }
	/* A value record of a command, its answer into out. */
	int val(u32 cmd, u32 data = 0, struct ethtool_value *out = nullptr)
	{
		struct ethtool_value v = value<struct ethtool_value>(cmd, data);
		return ethtool(&v, sizeof(v), out);
	}
	struct net_device *d = nullptr;
};

/* ---- The dispatcher ---- */

TEST_F(ethtool_ioctl, without_the_capability_only_the_36_unprivileged_commands_pass)
{
	// Passing the privilege rule does not mean that a command exists: 0x21 is in this list, yet a
	// later test shows it answered with -EOPNOTSUPP. The list is about who may ask, not about what
	// is implemented.
	const std::vector<u32> open = {0x01, 0x03, 0x07, 0x0a, 0x0e, 0x10, 0x12, 0x14, 0x16, 0x18, 0x1b, 0x1d,
				       0x1e, 0x20, 0x21, 0x23, 0x25, 0x27, 0x29, 0x2b, 0x2d, 0x2e, 0x2f, 0x30,
				       0x37, 0x38, 0x3a, 0x3c, 0x41, 0x44, 0x46, 0x48, 0x4a, 0x4c, 0x4e, 0x50};
	ASSERT_EQ(open.size(), 36u);
	// The identity holds as long as the object lives: user and group 1000 with an empty capability
	// set. Tests that need a privileged call afterwards put it in a block of its own.
	as_user nobody(1000, 1000, 0);
	int passed = 0;
	for (u32 cmd = 0; cmd <= 0x52; cmd++) {
		SCOPED_TRACE(cmd);
		bool is_open = std::find(open.begin(), open.end(), cmd) != open.end();
		int ret = command(cmd);
		// Only the difference between -EPERM and everything else is judged. Zeroed records make
		// many of these commands fail in other ways, and all such answers count as having passed
		// the privilege rule.
		EXPECT_EQ(ret == -EPERM, !is_open) << ret;
		passed += ret != -EPERM;
	}
	EXPECT_EQ(passed, 36);
	// A refused command never reached the driver.
	EXPECT_EQ(drv().begins, 36);
}

TEST_F(ethtool_ioctl, the_capability_alone_lets_privileged_commands_in)
{
	{
		// The user is not root here either, so it is the capability bit that opens the command and
		// not the user number.
		as_user admin(1000, 1000, cap(CAP_NET_ADMIN));
		// Wake-on-LAN is privileged even to read.
		EXPECT_EQ(command(ETHTOOL_GET_WOL), 0);
	}
	{
		as_user other(1000, 1000, cap(CAP_SYS_ADMIN));
		// Another administrative capability does not stand in for the network one. The message
		// level read that follows shows that this same caller is still served where no privilege
		// is needed.
		EXPECT_EQ(command(ETHTOOL_GET_WOL), -EPERM);
		EXPECT_EQ(command(ETHTOOL_GET_MSGLEVEL), 0);
	}
}

TEST_F(ethtool_ioctl, the_per_queue_command_is_judged_by_its_sub_command)
{
	as_user nobody(1000, 1000, 0);
	// The second word is the sub-command. Reading coalescing passes the privilege rule and then
	// ends as unsupported, while setting it stops at -EPERM, so two different errors show how far
	// each request got.
	u32 rec[2] = {ETHTOOL_PER_QUEUE, ETHTOOL_GET_COALESCE};
	EXPECT_EQ(ethtool(rec, sizeof(rec)), -EOPNOTSUPP);
	rec[1] = ETHTOOL_SET_COALESCE;
	EXPECT_EQ(ethtool(rec, sizeof(rec)), -EPERM);
	// A record that ends before its sub-command.
	host_user_set_pages(UREC + 4096, 4096, HOST_USER_ABSENT);
	// The word at UREC + 4092 fills the last 4 bytes of the page. The command itself can be read,
	// but the sub-command would lie at UREC + 4096, on the absent page.
	allow_user_access();
	*(u32 *)(UREC + 4092) = ETHTOOL_PER_QUEUE;
	prevent_user_access();
	struct ifreq ifr = {};
	strscpy_pad(ifr.ifr_name, d->name, IFNAMSIZ);
	// dev_ethtool() is called directly because call() can only pass UREC as the record's address.
	EXPECT_EQ(dev_ethtool(&init_net, &ifr, (void __user *)(UREC + 4092)), -EFAULT);
	host_user_reset();
	// Only the first of the three requests got as far as the driver's begin. The refused one and
	// the unreadable one both ended before it.
	EXPECT_EQ(drv().begins, 1);
}

TEST_F(ethtool_ioctl, absent_and_unknown_devices_are_refused)
{
	// The device stays registered and can be found by name; it is merely marked as not present, as
	// a suspended or detached one would be.
	clear_bit(STATE_PRESENT, &d->state_bits);
	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(command(ETHTOOL_GET_LINK), -ENODEV);
		// The privilege is judged first.
		EXPECT_EQ(command(ETHTOOL_RESTART_AUTONEG), -EPERM);
	}
	// Sent outside the unprivileged block, so the privilege rule is passed this time and the
	// missing device becomes the answer.
	EXPECT_EQ(command(ETHTOOL_RESTART_AUTONEG), -ENODEV);
	set_bit(STATE_PRESENT, &d->state_bits);
	u32 cmd = ETHTOOL_GET_LINK;
	put_user_bytes(&cmd, 4);
	EXPECT_EQ(call("nosuch0"), -ENODEV);
	EXPECT_EQ(drv().begins, 0);
	// A command word the caller cannot give.
	struct ifreq ifr = {};
	strscpy_pad(ifr.ifr_name, d->name, IFNAMSIZ);
	// The 4-byte word would start 2 bytes below the end of the user address range and run 2 bytes
	// past it, so the copy has to fail even though the start is a valid user address.
	EXPECT_EQ(dev_ethtool(&init_net, &ifr, (void __user *)(TASK_SIZE - 2)), -EFAULT);
}

TEST_F(ethtool_ioctl, begin_and_complete_bracket_every_command_that_runs)
{
	// Numbers that are no command, and those past the last.
	for (u32 cmd : {0x00u, 0x0du, 0x21u, 0x22u, 0x35u, 0x36u, 0x52u, 0xffffffffu}) {
		SCOPED_TRACE(cmd);
		// Both counts are cleared for each number, so a value of 1 below belongs to that number
		// alone. Even a command that turns out not to exist is opened and closed with the driver.
		drv().begins = drv().completes = 0;
		EXPECT_EQ(command(cmd), -EOPNOTSUPP);
		EXPECT_EQ(drv().begins, 1);
		EXPECT_EQ(drv().completes, 1);
	}
	// A failing begin is the answer; nothing runs and complete is not called.
	drv().begins = drv().completes = 0;
	// The planted error stays in place for the rest of the test. The last part gets past it only
	// because its operations table has no begin to return it.
	drv().begin_result = -EIO;
	EXPECT_EQ(command(ETHTOOL_RESTART_AUTONEG), -EIO);
	EXPECT_EQ(drv().nway_calls, 0);
	EXPECT_EQ(drv().completes, 0);
	// A driver without begin and complete.
	struct ethtool_ops bare = ethnl_drv_ops;
	bare.begin = nullptr;
	bare.complete = nullptr;
	d->ethtool_handlers = &bare;
	// With begin and complete missing the restart simply runs. nway_calls was still 0 after the
	// failed begin, so 1 here comes from this call.
	EXPECT_EQ(command(ETHTOOL_RESTART_AUTONEG), 0);
	EXPECT_EQ(drv().nway_calls, 1);
	// The table is a local of this test, so the device has to be pointed back at the standard one
	// before the function returns.
	d->ethtool_handlers = &ethnl_drv_ops;
}

TEST_F(ethtool_ioctl, a_feature_change_inside_a_command_is_announced_once)
{
	struct net_device *dev = d;
	// The three sets are held as pointers, so one loop can disturb each of them in turn. A change
	// in any one has to be noticed, not just a change of the active features.
	const std::vector<std::pair<const char *, netdev_features_t *>> words = {
		{"active", &dev->features}, {"hardware", &dev->changeable_features}, {"wanted", &dev->requested_features}};
	EXPECT_EQ(command(ETHTOOL_RESTART_AUTONEG), 0);
	EXPECT_EQ(feat_changes, 0);
	for (auto &[what, word] : words) {
		SCOPED_TRACE(what);
		feat_changes = 0;
		// The hook runs inside the driver's restart operation, between the dispatcher's look at
		// the features before the command and the one after it. Exclusive-or flips the bit
		// whatever its state was, so the word is certain to differ.
		drv().during_nway = [word](struct net_device *) { *word ^= NETDEV_FEAT(TX_SG); };
		EXPECT_EQ(command(ETHTOOL_RESTART_AUTONEG), 0);
		EXPECT_EQ(feat_changes, 1);
	}
	// Even a failing command that changed them.
	feat_changes = 0;
	// The hook of the last round is still installed, so this failing restart flips the bit in the
	// wanted set once more before it returns its error.
	drv().nway_result = -EIO;
	EXPECT_EQ(command(ETHTOOL_RESTART_AUTONEG), -EIO);
	EXPECT_EQ(feat_changes, 1);
}

/* ---- Simple commands ---- */

TEST_F(ethtool_ioctl, driver_information_comes_from_the_driver_its_parent_or_its_link_kind)
{
	struct device_driver parent_drv = {};
	parent_drv.name = "soc-eth";
	struct device parent = {};
	parent.init_name = "ffe24000.ethernet";
	struct rtnl_link_ops kind = {};
	kind.kind = "zt";
	struct ethtool_ops no_info = ethnl_drv_ops;
	no_info.get_drvinfo = nullptr;
	// Declared after the parent, the link kind and the table, so it is destroyed before them and
	// the device lets go of all three while they still exist.
	restore_dev restore{d};
	struct ethtool_drvinfo info;
	// Each call sends a fresh zeroed record, so no string or count in info can be left over from
	// an earlier answer that was sent back in.
	auto get = [&] {
		auto rec = value<struct ethtool_drvinfo>(ETHTOOL_GET_DRVINFO);
		return ethtool(&rec, sizeof(rec), &info);
	};

	// The driver's own, with the release, the counts it gives and its firmware.
	drv().counts = {{ETH_SS_TEST, 3}, {ETH_SS_STATS, 40}, {ETH_SS_PRIV_FLAGS, -EINVAL}};
	drv().regs_len = 0x200;
	drv().eeprom_len = 256;
	EXPECT_EQ(get(), 0);
	EXPECT_EQ(info.cmd, (u32)ETHTOOL_GET_DRVINFO);
	EXPECT_STREQ(info.driver, "ethnl-drv");
	EXPECT_STREQ(info.version, UTS_RELEASE);
	EXPECT_STREQ(info.fw_version, "fw 1.2");
	EXPECT_STREQ(info.bus_info, "");
	EXPECT_EQ(info.testinfo_len, 3u);
	EXPECT_EQ(info.n_stats, 40u);
	// The driver answered -EINVAL for this set. An error is reported as a count of 0 and does not
	// make the whole command fail.
	EXPECT_EQ(info.n_priv_flags, 0u);
	EXPECT_EQ(info.regdump_len, 0x200u);
	EXPECT_EQ(info.eedump_len, 256u);
	// A register length that is not positive is no length.
	drv().regs_len = -EIO;
	EXPECT_EQ(get(), 0);
	EXPECT_EQ(info.regdump_len, 0u);

	// What the driver left empty comes from the parent device.
	d->dev.parent = &parent;
	EXPECT_EQ(get(), 0);
	EXPECT_STREQ(info.bus_info, "ffe24000.ethernet");
	EXPECT_STREQ(info.driver, "ethnl-drv");

	// Without get_drvinfo: the parent's driver, else the link kind, else nothing.
	d->ethtool_handlers = &no_info;
	// A parent is set, but it has no driver yet, and the device has no link kind either. A parent
	// alone gives no driver name, so the command is unsupported.
	EXPECT_EQ(get(), -EOPNOTSUPP);
	parent.driver = &parent_drv;
	EXPECT_EQ(get(), 0);
	EXPECT_STREQ(info.driver, "soc-eth");
	EXPECT_STREQ(info.bus_info, "ffe24000.ethernet");
	// The parent is taken away before the link kind is used, which is also why the bus information
	// is empty again below.
	d->dev.parent = nullptr;
	d->rtnl_link_ops = &kind;
	EXPECT_EQ(get(), 0);
	EXPECT_STREQ(info.driver, "zt");
	EXPECT_STREQ(info.bus_info, "");
	d->rtnl_link_ops = nullptr;
	EXPECT_EQ(get(), -EOPNOTSUPP);
	d->ethtool_handlers = &ethnl_drv_ops;

	// Unprivileged, and a record the caller cannot take back is -EFAULT.
	as_user nobody(1000, 1000, 0);
	// The page still holds the record of the last get(), command word included. call() is used
	// because put_user_bytes() could not write here any more. The kernel can read the request, and
	// what fails is the copy back.
	host_user_set_pages(UREC, 4096, HOST_USER_RO);
	EXPECT_EQ(call(), -EFAULT);
	host_user_reset();
}

TEST_F(ethtool_ioctl, a_devlink_port_finishes_driver_information_and_flashing)
{
	// An unregistered instance without information slot behind the device's port: no running version, no flash.
	auto dl_drv = kdl_driver(false, 0);
	struct devlink *instance = kdl_alloc(dl_drv.get(), "ethtool-fw");
	ASSERT_NE(instance, nullptr);
	// The port is never registered. Only its instance pointer is filled in, as the link from the
	// network device to devlink.
	struct devlink_port port = {};
	port.devlink = instance;
	struct ethtool_ops no_flash = ethnl_drv_ops;
	no_flash.flash_device = nullptr;
	// This operation gives a driver name and leaves the firmware version empty, so that devlink
	// gets its chance to fill it in. The instance has nothing to report, so the version stays
	// empty and the command still succeeds.
	no_flash.get_drvinfo = [](struct net_device *, struct ethtool_drvinfo *info) {
		snprintf(info->driver, sizeof(info->driver), "no-fw");
	};

	restore_dev restore{d};
	d->devlink_port = &port;
	d->ethtool_handlers = &no_flash;
	struct ethtool_drvinfo info;
	auto rec = value<struct ethtool_drvinfo>(ETHTOOL_GET_DRVINFO);
	ASSERT_EQ(ethtool(&rec, sizeof(rec), &info), 0);
	EXPECT_STREQ(info.driver, "no-fw");
	EXPECT_STREQ(info.fw_version, "");
	struct ethtool_flash efl = {};
	efl.cmd = ETHTOOL_FLASH;
	strscpy(efl.data, "fw.bin", sizeof(efl.data));
	// With no flash operation in the driver the request goes to devlink through the port, and the
	// error comes from there. The next part removes the port and gets 0 for the very same request.
	EXPECT_EQ(ethtool(&efl, sizeof(efl)), -ENODEV);

	// Neither the driver's flash nor a port: nothing is flashed, and that is no error.
	d->devlink_port = nullptr;
	EXPECT_EQ(ethtool(&efl, sizeof(efl)), 0);
	d->ethtool_handlers = &ethnl_drv_ops;
	EXPECT_EQ(drv().flash_calls, 0);
	// Freed only after the device has dropped its pointer to the port, since the port leads to
	// this instance.
	devlink_free(instance);
	kdl_settle();
}

TEST_F(ethtool_ioctl, flashing_with_the_driver_hands_it_a_terminated_name)
{
	struct ethtool_flash efl;
	efl.cmd = ETHTOOL_FLASH;
	efl.region = 2;
	// Every byte of the name is filled, so the request carries no terminator. The driver has to
	// see one character fewer, because the last byte is given up for the terminating zero.
	memset(efl.data, 'f', sizeof(efl.data));
	drv().flash_result = -EIO;
	EXPECT_EQ(ethtool(&efl, sizeof(efl)), -EIO);
	EXPECT_EQ(drv().flashed, std::string(ETHTOOL_FLASH_MAX_FILENAME - 1, 'f'));
	// The whole request must be readable.
	host_user_set_pages(UREC + 4096, 4096, HOST_USER_ABSENT);
	// Only 100 bytes are left before the absent page. The command word is readable, but the
	// request is longer than that, so the copy fails and the driver's flash operation is not
	// called a second time.
	allow_user_access();
	*(u32 *)(UREC + 4096 - 100) = ETHTOOL_FLASH;
	prevent_user_access();
	struct ifreq ifr = {};
	strscpy_pad(ifr.ifr_name, d->name, IFNAMSIZ);
	EXPECT_EQ(dev_ethtool(&init_net, &ifr, (void __user *)(UREC + 4096 - 100)), -EFAULT);
	host_user_reset();
	EXPECT_EQ(drv().flash_calls, 1);
}

TEST_F(ethtool_ioctl, link_state_is_zero_on_a_stopped_device)
{
	struct ethtool_value v;
	// The 0x55 in the data word makes an answer of 0 meaningful: it must have been written, not
	// merely left in place.
	auto rec = value<struct ethtool_value>(ETHTOOL_GET_LINK, 0x55);
	ASSERT_FALSE(netif_running(d));
	ASSERT_EQ(ethtool(&rec, sizeof(rec), &v), 0);
	EXPECT_EQ(v.cmd, (u32)ETHTOOL_GET_LINK);
	EXPECT_EQ(v.data, 0u);
	rtnl_lock();
	// Opening and closing a device require RTNL, while the ioctl takes the lock itself. It must
	// therefore be released again before the next request.
	ASSERT_EQ(dev_open(d, nullptr), 0);
	rtnl_unlock();
	// The driver may report the link as any nonzero number. The user gets exactly 1, so 7 must not
	// come through.
	drv().link = 7;
	ASSERT_EQ(ethtool(&rec, sizeof(rec), &v), 0);
	EXPECT_EQ(v.data, 1u);
	drv().link = 0;
	ASSERT_EQ(ethtool(&rec, sizeof(rec), &v), 0);
	EXPECT_EQ(v.data, 0u);
	struct ethtool_ops no_link = ethnl_drv_ops;
	no_link.get_link = nullptr;
	d->ethtool_handlers = &no_link;
	EXPECT_EQ(ethtool(&rec, sizeof(rec), &v), -EOPNOTSUPP);
	d->ethtool_handlers = &ethnl_drv_ops;
	// The device is closed again, so the fixture's teardown meets it in the stopped state in which
	// it was created.
	rtnl_lock();
	dev_close(d);
	rtnl_unlock();
}

TEST_F(ethtool_ioctl, the_permanent_address_needs_room_for_all_of_it)
{
	const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	memcpy(d->perm_addr, mac, 6);
	// The record's head, then room for 32 bytes.
	struct {
		// The real header ends in an array of open length, which cannot be followed by a buffer in
		// a local variable. This copy has the same 8 bytes with room behind them, and the
		// assertion below keeps the two in step.
		struct {
			u32 cmd, size;
		} head;
		u8 data[32];
	} rec = {}, out;
	static_assert(sizeof(rec.head) == sizeof(struct ethtool_perm_addr));
	rec.head.cmd = ETHTOOL_GET_PERM_ADDR;
	for (u32 size : {0u, 5u}) {
		SCOPED_TRACE(size);
		rec.head.size = size;
		// Only the 8 header bytes are placed, so everything behind them is 0xAA. With room for 5
		// bytes a 6-byte address is refused whole instead of being cut.
		EXPECT_EQ(ethtool(&rec, 8, &out, nullptr), -ETOOSMALL);
		// Nothing written: the record and the bytes behind it as they were.
		EXPECT_EQ(out.head.size, size);
		EXPECT_EQ(user_bytes(6, UREC + 8), std::string(6, '\xaa'));
	}
	for (u32 size : {6u, 32u}) {
		SCOPED_TRACE(size);
		rec.head.size = size;
		ASSERT_EQ(ethtool(&rec, 8), 0);
		// The request was sent with the 8-byte header alone, so the address behind it is fetched
		// separately. Byte 6 is still 0xaa even when 32 bytes were offered: room beyond the
		// address is not padded.
		memcpy(&out, user_bytes(sizeof(out)).data(), sizeof(out));
		EXPECT_EQ(out.head.size, 6u);
		EXPECT_EQ(memcmp(out.data, mac, 6), 0);
		EXPECT_EQ(out.data[6], 0xaa);
	}
}

TEST_F(ethtool_ioctl, time_stamping_is_the_drivers_or_software_only)
{
	struct ethtool_ts_info info;
	auto rec = value<struct ethtool_ts_info>(ETHTOOL_GET_TS_INFO);
	// The reserved words come back as 0, which shows that the answer is built from a cleared
	// record and does not echo what the caller left in it.
	memset(rec.tx_reserved, 0x77, sizeof(rec.tx_reserved));
	ASSERT_EQ(ethtool(&rec, sizeof(rec), &info), 0);
	EXPECT_EQ(info.so_timestamping, 0x5fu);
	EXPECT_EQ(info.phc_index, 3);
	EXPECT_EQ(info.tx_types, 0u);
	EXPECT_EQ(info.tx_reserved[0], 0u);
	drv().ts_result = -EIO;
	EXPECT_EQ(ethtool(&rec, sizeof(rec), &info), -EIO);

	struct ethtool_ops no_ts = ethnl_drv_ops;
	no_ts.get_ts_info = nullptr;
	d->ethtool_handlers = &no_ts;
	ASSERT_EQ(ethtool(&rec, sizeof(rec), &info), 0);
	EXPECT_EQ(info.cmd, (u32)ETHTOOL_GET_TS_INFO);
	// Without the operation the answer is 0x18. The generic operation tested below gives 0x1a, one
	// more bit, so an empty slot and the generic operation are not interchangeable.
	EXPECT_EQ(info.so_timestamping, 0x18u);
	EXPECT_EQ(info.phc_index, -1);
	EXPECT_EQ(info.rx_filters, 0u);
	// The generic operation drivers point their slot at.
	no_ts.get_ts_info = ethtool_op_get_ts_info;
	ASSERT_EQ(ethtool(&rec, sizeof(rec), &info), 0);
	EXPECT_EQ(info.so_timestamping, 0x1au);
	EXPECT_EQ(info.phc_index, -1);
	// The pointer starts with a value that is neither null nor usable. Finding null afterwards
	// proves that the function stored it for a device without virtual clocks.
	int *index = (int *)1;
	EXPECT_EQ(ethtool_get_phc_vclocks(d, &index), 0);
	EXPECT_EQ(index, nullptr);
	d->ethtool_handlers = &ethnl_drv_ops;
}

TEST_F(ethtool_ioctl, reset_and_autonegotiation_restart_answer_as_the_driver_does)
{
	struct ethtool_value v;
	auto rec = value<struct ethtool_value>(ETHTOOL_RESET, 0xff);
	drv().reset_done = 0x0f;
	ASSERT_EQ(ethtool(&rec, sizeof(rec), &v), 0);
	// The answer holds the parts that were asked for and not reset: 0xff requested with 0x0f done
	// leaves 0xf0.
	EXPECT_EQ(v.data, 0xf0u);
	// A failing reset leaves the record alone.
	drv().reset_result = -EBUSY;
	ASSERT_EQ(ethtool(&rec, sizeof(rec), &v), -EBUSY);
	EXPECT_EQ(v.data, 0xffu);
	drv().nway_result = -EAGAIN;
	EXPECT_EQ(command(ETHTOOL_RESTART_AUTONEG), -EAGAIN);

	// This table has none of the four operations, so each command has to notice the empty slot by
	// itself. Link state is among them: it is refused and not reported as 0.
	d->ethtool_handlers = &default_ethtool_ops;
	for (u32 cmd : {ETHTOOL_RESET, ETHTOOL_RESTART_AUTONEG, ETHTOOL_IDENTIFY, ETHTOOL_GET_LINK}) {
		SCOPED_TRACE(cmd);
		EXPECT_EQ(command(cmd), -EOPNOTSUPP);
	}
	d->ethtool_handlers = &ethnl_drv_ops;
}

TEST_F(ethtool_ioctl, identify_times_the_blinking_without_rtnl_and_one_at_a_time)
{
	// The ioctl sleeps while the device blinks, so it needs a task of its own. The task writes its
	// result through ret, which therefore has to outlive it.
	auto identify = [this](u32 seconds, int *ret) {
		return ktest_task_create("identify", [this, seconds, ret] {
			auto rec = value<struct ethtool_value>(ETHTOOL_IDENTIFY, seconds);
			*ret = ethtool(&rec, sizeof(rec));
		});
	};
	int ret = 1;

	// Two cycles a second for one second: on and off every 25 ticks, then inactive. A wheel timer
	// fires a tick or two after its expiry, so each sleep of 25 ticks ends 26 or 27 ticks on.
	drv().phys_id_active = 2;
	struct task_struct *t = identify(1, &ret);
	ASSERT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	EXPECT_EQ(ret, 0);
	// A reference to the driver's log of state and tick, one entry per call. It follows later
	// calls and is cleared between the parts of this test.
	auto &calls = drv().phys_id;
	ASSERT_EQ(calls.size(), 6u);
	const int states[] = {ETHTOOL_ID_ACTIVE, ETHTOOL_ID_ON, ETHTOOL_ID_OFF, ETHTOOL_ID_ON, ETHTOOL_ID_OFF,
			      ETHTOOL_ID_INACTIVE};
	for (size_t i = 0; i < calls.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(calls[i].first, states[i]);
		// The first ON comes straight after ACTIVE with no sleep between them, so measuring starts
		// at the second blink. The last gap, from OFF to INACTIVE, does include a sleep.
		if (i >= 2) {
			EXPECT_GE(calls[i].second - calls[i - 1].second, 25u + 1);
			EXPECT_LE(calls[i].second - calls[i - 1].second, 25u + 2);
		}
	}

	// A driver that blinks by itself, without a limit: until a signal. Meanwhile RTNL is free,
	// the device is held, and a second identify is refused.
	calls.clear();
	drv().phys_id_active = 0;
	int refs = netdev_refcnt_read(d);
	t = identify(0, &ret);
	// Runs the task until it sleeps. It has told the driver to start and now waits, which is the
	// state in which the following checks look at the lock, the reference and the busy mark.
	ktest_run_tasks();
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_FALSE(rtnl_is_locked());
	auto rec = value<struct ethtool_value>(ETHTOOL_IDENTIFY, 1);
	// Sent from the test itself and not from a task. That works only because the refusal comes at
	// once, before anything sleeps.
	EXPECT_EQ(ethtool(&rec, sizeof(rec)), -EBUSY);
	EXPECT_EQ(command(ETHTOOL_GET_LINK), 0);
	EXPECT_EQ(netdev_refcnt_read(d), refs + 1);
	// Five seconds pass without the task ending, so a request of 0 seconds means no limit and not
	// an immediate stop.
	ktest_busy_ns(5000ULL * 1000 * 1000);
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t));
	// The signal is made by hand in three steps: the pending bit, the thread flag, then the
	// wake-up. The wake-up comes last because the sleeper looks for a signal when it wakes, and
	// would otherwise find none and go on sleeping.
	t->pending.signal.sig[0] |= 1ULL << 9;
	__atomic_fetch_or(&t->thread_flags, (unsigned long)_TIF_SIGPENDING, __ATOMIC_RELAXED);
	wake_up_state(t, TASK_INTERRUPTIBLE);
	ASSERT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	// Being stopped by a signal is the normal way to end an unlimited identify, so it is success
	// and not an interruption error.
	EXPECT_EQ(ret, 0);
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[1].first, ETHTOOL_ID_INACTIVE);
	EXPECT_EQ(netdev_refcnt_read(d), refs);

	// The driver's own timing: seconds in ticks (the timer wheel may add a few). The busy mark is gone.
	calls.clear();
	t = identify(2, &ret);
	ASSERT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	ASSERT_EQ(calls.size(), 2u);
	// At 100 ticks a second 2 seconds are 200 ticks. That this request was accepted at all shows
	// that the earlier one cleared its busy mark.
	EXPECT_GE(calls[1].second - calls[0].second, 200u);
	EXPECT_LE(calls[1].second - calls[0].second, 208u);
}

TEST_F(ethtool_ioctl, identify_ends_on_a_driver_error_and_never_sleeps_less_than_a_tick)
{
	int ret = 1;
	auto rec = value<struct ethtool_value>(ETHTOOL_IDENTIFY, 1);
	auto &calls = drv().phys_id;

	// A refused start is the answer, and nothing is left to stop.
	drv().phys_id_active = -EIO;
	// No task is needed here: the driver refuses the start, so the command returns without
	// sleeping. A single logged call means that INACTIVE was not sent for something that had not
	// begun.
	EXPECT_EQ(ethtool(&rec, sizeof(rec)), -EIO);
	EXPECT_EQ(calls.size(), 1u);

	// An error while blinking ends it with that error.
	calls.clear();
	drv().phys_id_active = 2;
	drv().on_off_result = -ENXIO;
	struct task_struct *t = ktest_task_create("identify", [&] { ret = ethtool(&rec, sizeof(rec)); });
	ASSERT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	EXPECT_EQ(ret, -ENXIO);
	// The three calls are ACTIVE, the ON that failed, and INACTIVE. The driver is still told to
	// stop, and the error of the ON is what the caller gets.
	ASSERT_EQ(calls.size(), 3u);
	EXPECT_EQ(calls[2].first, ETHTOOL_ID_INACTIVE);

	// More cycles than ticks a second: each step still sleeps a tick (ending two or three ticks on).
	calls.clear();
	drv().phys_id_active = 100;
	drv().on_off_result = 0;
	t = ktest_task_create("identify", [&] { ret = ethtool(&rec, sizeof(rec)); });
	ASSERT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	EXPECT_EQ(ret, 0);
	// 100 cycles are 200 steps in the second, plus ACTIVE and INACTIVE. 100 ticks divided by 200
	// steps would round down to a sleep of 0, which is why the step length has a lower bound of
	// one tick.
	ASSERT_EQ(calls.size(), 202u);
	for (size_t i = 2; i < 201; i++) {
		SCOPED_TRACE(i);
		ASSERT_GE(calls[i].second - calls[i - 1].second, 1u + 1);
		ASSERT_LE(calls[i].second - calls[i - 1].second, 1u + 2);
	}
}

TEST_F(ethtool_ioctl, self_test_results_come_back_after_the_request)
{
	// The operation below must be a plain function pointer, so its lambda cannot capture anything.
	// What it sees while it runs is handed out through these statics, and runs is cleared by hand.
	static int runs;
	static bool testing_inside;
	static u8 operstate_inside;
	runs = 0;
	struct ethtool_ops tests = ethnl_drv_ops;
	tests.self_test = [](struct net_device *dev, struct ethtool_test *t, u64 *data) {
		runs++;
		// The first link-watch event has been queued: run it, and the device shows "testing".
		testing_inside = test_bit(STATE_TESTING, &dev->state_bits);
		// The state shown to users is computed from the device's bits by link watch, normally
		// later. Running it here, still inside the test, is what makes the testing state visible.
		linkwatch_flush_dev(dev);
		operstate_inside = dev->operstate;
		data[0] = 5;
		// A negative error stored in an unsigned 64-bit result. The check below reads it back as
		// signed, so all 64 bits must reach the user unchanged.
		data[1] = (u64)(s64)-ETIMEDOUT;
		t->flags |= ETH_TEST_FL_FAILED;
	};
	d->ethtool_handlers = &tests;
	drv().counts = {{ETH_SS_TEST, 2}};
	// Runs any event left from creating the device, so that the one handled inside the self-test
	// is the one the self-test itself caused.
	linkwatch_flush_dev(d);
	struct {
		u32 cmd, flags, reserved, len;
		u64 data[2];
	} r = {ETHTOOL_TEST, ETH_TEST_FL_OFFLINE, 0, 0, {}}, out;
	static_assert(sizeof(r) == sizeof(struct ethtool_test) + 16);
	ASSERT_EQ(ethtool(&r, sizeof(r), &out), 0);
	// The request said 0 results. The length in the answer is the driver's own count, and the
	// results follow the header directly.
	EXPECT_EQ(out.len, 2u);
	EXPECT_EQ(out.flags, (u32)(ETH_TEST_FL_OFFLINE | ETH_TEST_FL_FAILED));
	EXPECT_EQ(out.data[0], 5u);
	EXPECT_EQ((s64)out.data[1], -ETIMEDOUT);
	EXPECT_TRUE(testing_inside);
	EXPECT_EQ(operstate_inside, OPER_TESTING);
	// The second event is queued as the bit clears; running it restores the state.
	EXPECT_FALSE(test_bit(STATE_TESTING, &d->state_bits));
	EXPECT_TRUE(test_bit(STATE_LINKWATCH_PENDING, &d->state_bits));
	linkwatch_flush_dev(d);
	EXPECT_NE(d->operstate, OPER_TESTING);
	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(ethtool(&r, sizeof(r), &out), -EPERM);
	}
	d->ethtool_handlers = &ethnl_drv_ops;
	EXPECT_EQ(ethtool(&r, sizeof(r), &out), -EOPNOTSUPP);
	// Neither the refused request nor the one on a driver without a self-test ran anything.
	EXPECT_EQ(runs, 1);
}

/* ---- Blobs: registers, EEPROMs, names, counters and firmware dumps ---- */

/* A driver with every blob slot: a 1000-byte firmware dump, an EEPROM of drv().eeprom_len bytes. */
struct blob_drv {
	// Each call is logged as a pair, even one that is then made to fail, so the tests can check
	// exactly how a request was split.
	std::vector<std::pair<u32, u32>> reads, writes; /* offset, length per call */
	/* Per read call: the length to deliver (-1: all asked), or an error. */
	std::vector<int> read_plan;
	// The position counts write calls from 0, so -1 matches none of them and no error is given by
	// default.
	int write_error_at = -1, write_error = 0;
	std::vector<u8> written;
	u32 dump_len = 1000, dump_len_set = 0; /* what get_dump_data leaves in the length (0: untouched) */
	int phy_lib_result = 0;
};
// The operations below are plain functions without a context of their own, so they share this one
// object. Assigning a new blob_drv() restores the defaults, and tests do that between parts as
// well.
blob_drv bd;

// Answers by plan. The number of calls logged so far picks the entry, and calls beyond the plan
// deliver everything. Values below -1 are returned as errors, -1 means all, and 0 or more becomes
// the delivered length.
int blob_get_eeprom(struct net_device *, struct ethtool_eeprom *ee, u8 *data)
{
	size_t call = bd.reads.size();
	bd.reads.emplace_back(ee->offset, ee->len);
	int plan = call < bd.read_plan.size() ? bd.read_plan[call] : -1;
	if (plan < -1)
		return plan;
	u32 asked = ee->len;
	if (plan >= 0)
		ee->len = (u32)plan;
	// Stops at the length asked for even when the plan claims more, so the buffer is not overrun:
	// a plan of 4097 fills 4096 bytes and reports 4097. Taking the offset modulo 251 makes
	// misplaced chunks visible, since offset 100 gives 100 and offset 4196 gives 180.
	for (u32 i = 0; i < ee->len && i < asked; i++)
		data[i] = (u8)((ee->offset + i) % 251);
	return 0;
}
int blob_set_eeprom(struct net_device *, struct ethtool_eeprom *ee, u8 *data)
{
	bd.writes.emplace_back(ee->offset, ee->len);
	// Compared after the call was logged, so the failing chunk appears in writes but its bytes do
	// not reach written.
	if ((int)bd.writes.size() - 1 == bd.write_error_at)
		return bd.write_error;
	bd.written.insert(bd.written.end(), data, data + ee->len);
	return 0;
}
void blob_get_regs(struct net_device *, struct ethtool_regs *regs, void *data)
{
	regs->version = 0x1234;
	memset(data, 0x5a, regs->len);
}
int blob_dump_flag(struct net_device *, struct ethtool_dump *dump)
{
	dump->version = 3;
	dump->len = bd.dump_len;
	return 0;
}
// Fills the buffer with the full 1000 bytes whatever length the caller asked for, so the kernel's
// buffer has to be as large as the length the flag operation reported. The length may then be
// changed to imitate drivers that rewrite it.
int blob_dump_data(struct net_device *, struct ethtool_dump *dump, void *data)
{
	for (u32 i = 0; i < bd.dump_len; i++)
		((u8 *)data)[i] = (u8)i;
	if (bd.dump_len_set)
		dump->len = bd.dump_len_set;
	return 0;
}
// An empty operation is enough, since the counter tests need the slot to be filled and do not look
// at any values.
void blob_stats(struct net_device *, struct ethtool_stats *, u64 *) {}

const struct ethtool_ops blob_ops = [] {
	struct ethtool_ops ops = ethnl_drv_ops;
	ops.get_regs = blob_get_regs;
	ops.get_eeprom = blob_get_eeprom;
	ops.set_eeprom = blob_set_eeprom;
	ops.get_dump_flag = blob_dump_flag;
	ops.get_dump_data = blob_dump_data;
	ops.get_ethtool_stats = blob_stats;
	ops.get_ethtool_phy_stats = ethnl_drv_phy_stats;
	return ops;
}();

// Adds the blob operations to the ioctl fixture. The tests set the sizes through drv() and the
// behaviour through bd, which starts from its defaults in each test.
class ethtool_blobs : public ethtool_ioctl {
protected:
	void SetUp() override
	{
		ethtool_ioctl::SetUp();
		bd = blob_drv();
		d->ethtool_handlers = &blob_ops;
	}
	void TearDown() override
	{
		d->ethtool_handlers = &ethnl_drv_ops;
		ethtool_ioctl::TearDown();
	}
	/* An EEPROM request of the command at UREC; the header as left into out, the data bytes into data. */
	int eeprom(u32 cmd, u32 offset, u32 len, struct ethtool_eeprom *out = nullptr, std::string *data = nullptr,
		   const std::string &payload = "")
	{
		struct ethtool_eeprom ee = {cmd, 0, offset, len};
		std::string rec((const char *)&ee, sizeof(ee));
		rec += payload;
		// The pattern is 16384 bytes long here, well beyond a header with the largest transfer of
		// 10000 bytes, so the space behind shorter answers can be checked as well.
		put_user_bytes(rec.data(), rec.size(), 16384);
		struct ethtool_eeprom tmp;
		// The header is always fetched into a local first, so a caller may leave out both outputs.
		// The data is read only on request, because some refused requests have lengths near 4 GiB.
		int ret = call(nullptr, &tmp, sizeof(tmp));
		if (out)
			*out = tmp;
		if (data)
			*data = user_bytes(len, UREC + sizeof(ee));
		return ret;
	}
};

TEST_F(ethtool_blobs, a_register_dump_is_cut_to_the_drivers_length_and_a_zero_length_gets_only_the_header)
{
	drv().regs_len = 8;
	struct ethtool_regs regs = {ETHTOOL_GET_REGS, 0, 0};
	struct ethtool_regs out;
	ASSERT_EQ(ethtool(&regs, sizeof(regs), &out), 0);
	EXPECT_EQ(out.version, 0x1234u);
	EXPECT_EQ(out.len, 0u);
	// The driver was called, as its version shows, but with no room given not one byte follows the
	// header.
	EXPECT_EQ(user_bytes(1, UREC + sizeof(regs)), "\xaa");

	// Far over and a few bytes over the driver's length: only its 8 bytes.
	for (u32 len : {100u, 11u}) {
		SCOPED_TRACE(len);
		regs.len = len;
		ASSERT_EQ(ethtool(&regs, sizeof(regs), &out), 0);
		EXPECT_EQ(out.len, 8u);
		EXPECT_EQ(user_bytes(9, UREC + sizeof(regs)), std::string(8, '\x5a') + "\xaa");
	}

	// No dump: the driver's own answer, nothing written.
	drv().regs_len = 0;
	EXPECT_EQ(ethtool(&regs, sizeof(regs), &out), 0);
	// The version is still the 0 that was sent, so the request came back without the driver's dump
	// operation having filled it in.
	EXPECT_EQ(out.version, 0u);
	drv().regs_len = -EIO;
	EXPECT_EQ(ethtool(&regs, sizeof(regs)), -EIO);
}

TEST_F(ethtool_blobs, an_eeprom_range_must_be_inside_the_eeprom_and_not_empty)
{
	drv().eeprom_len = 256;
	// The last two ranges are about wrap-around. 0xffffffff + 2 and 8 + 0xfffffff9 both come to 1
	// in 32 bits, which is inside a 256-byte EEPROM, so comparing the bare sum with the size would
	// let them through.
	struct {
		u32 offset, len;
		int result;
	} cases[] = {
		{0, 0, -EINVAL}, {0, 256, 0}, {0, 257, -EINVAL}, {255, 1, 0}, {256, 1, -EINVAL},
		{0xffffffffu, 2, -EINVAL}, {8, 0xfffffff9u, -EINVAL},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.offset << "+" << c.len);
		bd.reads.clear();
		EXPECT_EQ(eeprom(ETHTOOL_GET_EEPROM, c.offset, c.len), c.result);
		EXPECT_EQ(bd.reads.empty(), c.result != 0);
		// A refused range gets no payload: its length can be close to 4 GiB, and the range has to
		// be rejected before any data is looked at.
		EXPECT_EQ(eeprom(ETHTOOL_SET_EEPROM, c.offset, c.len, nullptr, nullptr, std::string(c.result ? 0 : c.len, 'w')),
			  c.result);
	}
	drv().eeprom_len = 0;
	EXPECT_EQ(eeprom(ETHTOOL_GET_EEPROM, 0, 1), -EOPNOTSUPP);
	EXPECT_EQ(eeprom(ETHTOOL_SET_EEPROM, 0, 1), -EOPNOTSUPP);
}

TEST_F(ethtool_blobs, an_eeprom_read_goes_in_4096_byte_calls_and_reports_what_arrived)
{
	drv().eeprom_len = 20000;
	struct ethtool_eeprom out;
	std::string data;
	ASSERT_EQ(eeprom(ETHTOOL_GET_EEPROM, 100, 10000, &out, &data), 0);
	// The 10000 bytes become 4096 + 4096 + 1808. Each call starts where the one before ended, so
	// the offsets are 100, 4196 and 8292.
	EXPECT_EQ(bd.reads, (std::vector<std::pair<u32, u32>>{{100, 4096}, {4196, 4096}, {8292, 1808}}));
	EXPECT_EQ(out.offset, 100u);
	EXPECT_EQ(out.len, 10000u);
	for (u32 i : {0u, 4095u, 4096u, 9999u})
		EXPECT_EQ((u8)data[i], (u8)((100 + i) % 251)) << i;

	// A driver delivering less is asked again from there; one delivering nothing ends with -EIO.
	bd = blob_drv();
	// Three answers: a full chunk, then 1000 bytes, then none. The third call starts at 4096 +
	// 1000 = 5096 and asks for 4096 of the 4904 bytes left. Getting nothing has to end the loop,
	// which could otherwise ask forever, and the header reports the 5096 bytes that arrived.
	bd.read_plan = {4096, 1000, 0};
	ASSERT_EQ(eeprom(ETHTOOL_GET_EEPROM, 0, 10000, &out), -EIO);
	EXPECT_EQ(bd.reads, (std::vector<std::pair<u32, u32>>{{0, 4096}, {4096, 4096}, {5096, 4096}}));
	EXPECT_EQ(out.offset, 0u);
	EXPECT_EQ(out.len, 5096u);

	// A driver error and a driver claiming more than was asked.
	for (auto plan : {std::vector<int>{100, -ENXIO}, std::vector<int>{4097}}) {
		bd = blob_drv();
		bd.read_plan = plan;
		// The length of the plan tells the two cases apart. With two entries, 100 bytes arrive
		// before the error and are reported. With one, the claim of 4097 is rejected and nothing
		// is counted.
		int want = plan.size() == 2 ? -ENXIO : -EFAULT;
		EXPECT_EQ(eeprom(ETHTOOL_GET_EEPROM, 10, 5000, &out), want);
		EXPECT_EQ(out.offset, 10u);
		EXPECT_EQ(out.len, plan.size() == 2 ? 100u : 0u);
	}

	// One byte more than the request has left, though within a chunk: nothing is copied past it.
	bd = blob_drv();
	// The request is for 100 bytes, so the claim of 101 would still fit a 4096-byte chunk. The
	// limit must be what was asked in this call, not the size of the buffer.
	bd.read_plan = {101};
	EXPECT_EQ(eeprom(ETHTOOL_GET_EEPROM, 10, 100, &out), -EFAULT);
	EXPECT_EQ(out.len, 0u);
	EXPECT_EQ(user_bytes(101, UREC + sizeof(out)), std::string(101, '\xaa'));
}

TEST_F(ethtool_blobs, an_eeprom_write_goes_in_chunks_stops_at_the_first_error_and_leaves_the_header)
{
	drv().eeprom_len = 10000;
	std::string payload(9000, '\0');
	for (size_t i = 0; i < payload.size(); i++)
		payload[i] = (char)(i % 7);
	struct ethtool_eeprom out;
	ASSERT_EQ(eeprom(ETHTOOL_SET_EEPROM, 1000, 9000, &out, nullptr, payload), 0);
	// The range ends exactly at the last byte of the EEPROM, 1000 + 9000 = 10000. The last chunk
	// is 9000 - 8192 = 808 bytes and starts at 1000 + 8192 = 9192.
	EXPECT_EQ(bd.writes, (std::vector<std::pair<u32, u32>>{{1000, 4096}, {5096, 4096}, {9192, 808}}));
	EXPECT_EQ(std::string(bd.written.begin(), bd.written.end()), payload);
	EXPECT_EQ(out.len, 9000u);

	bd = blob_drv();
	bd.write_error_at = 1;
	bd.write_error = -EROFS;
	ASSERT_EQ(eeprom(ETHTOOL_SET_EEPROM, 0, 9000, &out, nullptr, payload), -EROFS);
	// The second chunk failed and the third was not tried. Unlike a read, a write does not report
	// how far it got: the header still says 9000.
	EXPECT_EQ(bd.writes.size(), 2u);
	EXPECT_EQ(out.offset, 0u);
	EXPECT_EQ(out.len, 9000u);
}

TEST_F(ethtool_blobs, string_set_counts_list_the_sets_that_answer_in_bit_order)
{
	struct sset {
		u32 cmd, reserved;
		u64 mask;
		u32 counts[3];
	};
	// Three sets are asked for: one that depends on the driver's count, a built-in one, and bit
	// 40, which gets no answer in either part. The mask in the answer tells which ones did.
	const u64 asked = 1ull << ETH_SS_TEST | 1ull << ETH_SS_FEATURES | 1ull << 40;
	struct sset r = {ETHTOOL_GET_SSET_INFO, 7, asked, {~0u, ~0u, ~0u}}, out;
	ASSERT_EQ(ethtool(&r, sizeof(r), &out), 0);
	EXPECT_EQ(out.mask, 1ull << ETH_SS_FEATURES);
	EXPECT_EQ(out.reserved, 0u);
	// The counts are packed without gaps. With no self-tests the feature count stands first; once
	// the driver counts 3 tests it moves to the second place. A caller has to use the returned
	// mask to tell which count is which.
	EXPECT_EQ(out.counts[0], 64u);
	EXPECT_EQ(out.counts[1], ~0u);

	drv().counts = {{ETH_SS_TEST, 3}};
	ASSERT_EQ(ethtool(&r, sizeof(r), &out), 0);
	EXPECT_EQ(out.mask, 1ull << ETH_SS_TEST | 1ull << ETH_SS_FEATURES);
	EXPECT_EQ(out.counts[0], 3u);
	EXPECT_EQ(out.counts[1], 64u);
	EXPECT_EQ(out.counts[2], ~0u);

	// Nothing asked: nothing written.
	r.mask = 0;
	ASSERT_EQ(ethtool(&r, sizeof(r), &out), 0);
	// A written answer would have cleared this word, as the checks above show, so the 7 means the
	// record was not touched.
	EXPECT_EQ(out.reserved, 7u);
}

TEST_F(ethtool_blobs, names_come_from_the_built_in_tables_or_the_driver_within_the_limit)
{
	struct {
		u32 cmd, set, len;
		char names[4][ETH_GSTRING_LEN];
	} r = {ETHTOOL_GET_STRINGS, ETH_SS_STATS, 0, {}}, out;
	drv().counts = {{ETH_SS_STATS, 2}};
	ASSERT_EQ(ethtool(&r, sizeof(r), &out), 0);
	// The caller's length was 0 and is not a limit here. The command replaces it with the number
	// of names it wrote, so the caller must have made room beforehand.
	EXPECT_EQ(out.len, 2u);
	EXPECT_STREQ(out.names[1], "drv1-1");
	r.set = ETH_SS_RSS_HASH_FUNCS;
	ASSERT_EQ(ethtool(&r, sizeof(r), &out), 0);
	EXPECT_EQ(out.len, 3u);
	EXPECT_STREQ(out.names[2], "crc32");
	r.set = ETH_SS_PRIV_FLAGS;
	EXPECT_EQ(ethtool(&r, sizeof(r), &out), -EOPNOTSUPP);
	// At 32 bytes a name, 0x3ffffff names take 0x7fffffe0 bytes. One more makes it 0x80000000,
	// which no longer fits a signed 32-bit size, so the request is refused by its count.
	drv().counts = {{ETH_SS_STATS, 0x3ffffff + 1}};
	r.set = ETH_SS_STATS;
	EXPECT_EQ(ethtool(&r, sizeof(r)), -ENOMEM);
}

TEST_F(ethtool_blobs, counters_need_both_slots_and_a_count_below_the_limit)
{
	// Announces that a warning from this source is expected, so the one provoked by the count of 0
	// does not fail the test.
	ktest_expect_warning("net/ethtool/ioctl.cpp:");
	struct ethtool_stats r = {ETHTOOL_GET_STATS, 99}, out;
	drv().counts = {{ETH_SS_STATS, 0}};
	unsigned int warnings = ktest_warning_count();
	ASSERT_EQ(ethtool(&r, sizeof(r), &out), 0);
	EXPECT_EQ(out.n_stats, 0u);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	drv().counts = {{ETH_SS_STATS, 0x10000000 - 1}};
	int big = ethtool(&r, sizeof(r));
	// This count is the largest allowed: 0x0fffffff counters of 8 bytes are 0x7ffffff8 bytes. It
	// passes the limit, and then either the allocation fails or the copy to the small user area
	// does, depending on the host's memory. One more counter is refused by the limit itself.
	EXPECT_TRUE(big == -ENOMEM || big == -EFAULT) << big;
	drv().counts = {{ETH_SS_STATS, 0x10000000}};
	EXPECT_EQ(ethtool(&r, sizeof(r)), -ENOMEM);
	d->ethtool_handlers = &ethnl_drv_ops;
	EXPECT_EQ(ethtool(&r, sizeof(r)), -EOPNOTSUPP);
}

TEST_F(ethtool_blobs, phy_counters_come_from_the_phy_library_and_from_the_driver_when_it_has_none)
{
	// The library's operations are lambdas without captures, so the result they return is steered
	// through this static.
	static int lib_result;
	static const struct ethtool_phy_ops phy_ops = {
		.get_sset_count = [](struct phy_device *) { return 2; },
		.get_strings = nullptr,
		.get_stats = [](struct phy_device *, struct ethtool_stats *, u64 *data) {
			data[0] = 11;
			data[1] = 12;
			return lib_result;
		},
	};
	// Only the address matters. It makes the device look as if it had a PHY, and none of the
	// operations above looks behind the pointer.
	alignas(8) static char phy_stand_in[64];
	struct {
		u32 cmd, n;
		u64 v[3];
	} r = {ETHTOOL_GET_PHY_STATS, 0, {}}, out;
	drv().counts = {{ETH_SS_PHY_STATS, 3}};
	rtnl_lock();
	// The operations are a global pointer guarded by RTNL, so it is set and cleared under the
	// lock. It has to be cleared before the test ends, or later tests would still reach this
	// table.
	ethtool_set_ethtool_phy_ops(&phy_ops);
	rtnl_unlock();
	d->phydev = (struct phy_device *)phy_stand_in;
	lib_result = 0;
	ASSERT_EQ(ethtool(&r, sizeof(r), &out), 0);
	EXPECT_EQ(out.n, 2u);
	EXPECT_EQ(out.v[1], 12u);
	lib_result = -EOPNOTSUPP;
	// Of the library's errors, -EOPNOTSUPP means "ask the driver", and the count then comes from
	// the driver too, 3 instead of 2. Any trace of the library's answer has to be gone. -EIO,
	// tried next, is final.
	ASSERT_EQ(ethtool(&r, sizeof(r), &out), 0);
	EXPECT_EQ(out.n, 3u);
	EXPECT_EQ(out.v[2], 72u);
	lib_result = -EIO;
	EXPECT_EQ(ethtool(&r, sizeof(r)), -EIO);
	d->phydev = nullptr;
	rtnl_lock();
	ethtool_set_ethtool_phy_ops(nullptr);
	rtnl_unlock();
	ASSERT_EQ(ethtool(&r, sizeof(r), &out), 0);
	EXPECT_EQ(out.v[0], 70u);
	d->ethtool_handlers = &ethnl_drv_ops;
	EXPECT_EQ(ethtool(&r, sizeof(r)), -EOPNOTSUPP);
}

TEST_F(ethtool_blobs, a_firmware_dump_gives_the_smaller_of_both_lengths)
{
	ktest_expect_warning("net/ethtool/ioctl.cpp:");
	struct {
		u32 cmd, version, flag, len;
		u8 data[128];
	} r = {ETHTOOL_GET_DUMP_DATA, 0, 0, 100, {}}, out;
	memset(r.data, 0xcc, sizeof(r.data));
	// The driver leaves the length alone, sets it to what the caller asked, to its full size, or
	// to something in between. In each case the caller asked for 100 bytes, and byte 100 must keep
	// its 0xcc.
	for (u32 driver_sets : {0u, 100u, 1000u, 500u}) {
		SCOPED_TRACE(driver_sets);
		bd.dump_len_set = driver_sets;
		ASSERT_EQ(ethtool(&r, sizeof(r), &out), 0);
		EXPECT_EQ(out.len, 100u);
		EXPECT_EQ(out.data[99], 99u);
		EXPECT_EQ(out.data[100], 0xccu);
	}
	r.len = 0;
	EXPECT_EQ(ethtool(&r, sizeof(r)), -EFAULT);
	// A dump needs both the flag and the data operation.
	struct ethtool_ops half = blob_ops;
	half.get_dump_data = nullptr;
	d->ethtool_handlers = &half;
	EXPECT_EQ(ethtool(&r, sizeof(r)), -EOPNOTSUPP);
	half = blob_ops;
	half.get_dump_flag = nullptr;
	// The device still points at half, which was changed in place, so this request meets a table
	// with the data operation but without the flag.
	EXPECT_EQ(ethtool(&r, sizeof(r)), -EOPNOTSUPP);
	d->ethtool_handlers = &blob_ops;
	struct ethtool_dump flag = {ETHTOOL_GET_DUMP_FLAG, 0, 0, 0}, fout;
	ASSERT_EQ(ethtool(&flag, sizeof(flag), &fout), 0);
	EXPECT_EQ(fout.len, 1000u);
	EXPECT_EQ(fout.version, 3u);
	flag.cmd = ETHTOOL_SET_DUMP;
	EXPECT_EQ(ethtool(&flag, sizeof(flag)), -EOPNOTSUPP);
}

TEST(ethtool_names, a_formatted_name_is_cut_to_31_characters_and_the_position_moves_by_32)
{
	u8 buf[2 * ETH_GSTRING_LEN];
	memset(buf, 0xee, sizeof(buf));
	u8 *p = buf;
	// 37 letters and "-42" make 40 characters. 31 of them fit in front of the terminating zero, so
	// the number is lost entirely.
	ethtool_sprintf(&p, "%s-%d", std::string(37, 'n').c_str(), 42);
	EXPECT_EQ(p, buf + ETH_GSTRING_LEN);
	// The buffer was filled with 0xee, so the comparison holds only if a zero was really written
	// at index 31.
	EXPECT_EQ(std::string((const char *)buf), std::string(31, 'n'));
	ethtool_puts(&p, "rx_bytes");
	EXPECT_EQ(p, buf + 2 * ETH_GSTRING_LEN);
	EXPECT_STREQ((const char *)buf + ETH_GSTRING_LEN, "rx_bytes");
}

/* ---- Link settings ---- */

void set_modes(unsigned long *map, std::initializer_list<int> modes)
{
	// Adds to the map without clearing it, so a test that wants a different set has to zero the
	// map first.
	for (int m : modes)
		__set_bit(m, map);
}

TEST_F(ethtool_ioctl, the_old_record_carries_modes_below_32_and_the_speed_in_halves)
{
	auto &ks = drv().ks;
	ks.base.speed = 100000;
	ks.base.duplex = DUPLEX_FULL;
	ks.base.port = PORT_OTHER;
	ks.base.phy_address = 3;
	ks.base.transceiver = 1;
	ks.base.autoneg = AUTONEG_ENABLE;
	ks.base.eth_tp_mdix = 2;
	ks.base.eth_tp_mdix_ctrl = 3;
	// Mode 40 has no place in a 32-bit mask and is dropped without an error. Modes 15 and 13 are
	// what the old record shows below.
	set_modes(ks.link_modes.supported, {ETH_LINK_MODE_2500baseX_Full, ETH_LINK_MODE_Pause, 40});
	set_modes(ks.link_modes.advertising, {ETH_LINK_MODE_2500baseX_Full});
	set_modes(ks.link_modes.lp_advertising, {ETH_LINK_MODE_10baseT_Half});

	struct ethtool_legacy_settings out;
	auto rec = value<struct ethtool_legacy_settings>(ETHTOOL_GET_LEGACY_SETTINGS);
	ASSERT_EQ(ethtool(&rec, sizeof(rec), &out), 0);
	EXPECT_EQ(out.cmd, (u32)ETHTOOL_GET_LEGACY_SETTINGS);
	EXPECT_EQ(out.supported, (1u << 15) | (1u << 13));
	EXPECT_EQ(out.advertising, 1u << 15);
	EXPECT_EQ(out.lp_advertising, 1u);
	// 100000 is 0x186a0, too large for 16 bits. The low half 0x86a0 goes into speed and the 1
	// above it into speed_hi, and a reader of the low half alone would see 34464.
	EXPECT_EQ(out.speed, (u16)(100000 & 0xffff));
	EXPECT_EQ(out.speed_hi, 1u);
	EXPECT_EQ(out.duplex, DUPLEX_FULL);
	EXPECT_EQ(out.port, PORT_OTHER);
	EXPECT_EQ(out.phy_address, 3);
	EXPECT_EQ(out.transceiver, 1);
	EXPECT_EQ(out.eth_tp_mdix_ctrl, 3);
	EXPECT_EQ(out.maxtxpkt, 0u);

	// Only modes from 32 on: empty masks, and no error.
	memset(&ks.link_modes, 0, sizeof(ks.link_modes));
	set_modes(ks.link_modes.supported, {32, 101});
	ASSERT_EQ(ethtool(&rec, sizeof(rec), &out), 0);
	EXPECT_EQ(out.supported, 0u);

	// The set: the speed back from its halves, modes 0 to 31 only, the map length given.
	out.cmd = ETHTOOL_SET_LEGACY_SETTINGS;
	// Bits 31 and 0, the two ends of the old mask. The record is the answer of the get sent back
	// as a set, so the speed returns as the two halves it was split into.
	out.advertising = 0x80000001u;
	ASSERT_EQ(ethtool(&out, sizeof(out)), 0);
	auto &set = drv().set_ks;
	EXPECT_EQ(set.base.speed, 100000u);
	EXPECT_EQ(set.base.link_mode_masks_nwords, ETHTOOL_LINK_MODE_WORDS);
	EXPECT_EQ(set.link_modes.advertising[0], 0x80000001u);
	EXPECT_EQ(set.link_modes.advertising[1], 0u);
	EXPECT_EQ(set.base.eth_tp_mdix_ctrl, 3);
	// The transceiver is not taken over.
	EXPECT_EQ(set.base.transceiver, 0);
	EXPECT_EQ(set.base.port, PORT_OTHER);
}

TEST_F(ethtool_ioctl, an_old_record_with_the_obsolete_counts_is_refused_before_the_driver)
{
	struct ethtool_legacy_settings rec = {};
	rec.cmd = ETHTOOL_SET_LEGACY_SETTINGS;
	rec.speed = 1000;
	for (int which = 0; which < 2; which++) {
		SCOPED_TRACE(which);
		// One of the two counts is 1 in each round, so either of them alone is enough for a
		// refusal.
		rec.maxtxpkt = which == 0;
		rec.maxrxpkt = which == 1;
		EXPECT_EQ(ethtool(&rec, sizeof(rec)), -EINVAL);
	}
	EXPECT_EQ(drv().set_ks_calls, 0);
	struct ethtool_link_ksettings ks;
	// The false result is a verdict, not an abort: the output is filled in all the same. A caller
	// therefore has to look at the return value before using the settings.
	EXPECT_FALSE(convert_legacy_settings_to_link_ksettings(&ks, &rec));
	// Converted all the same.
	EXPECT_EQ(ks.base.speed, 1000u);
}

TEST_F(ethtool_ioctl, the_link_settings_handshake_tells_the_length_and_nothing_else)
{
	auto &ks = drv().ks;
	ks.base.speed = 1000;
	ks.base.master_slave_cfg = MASTER_SLAVE_CFG_MASTER_FORCE;
	ks.base.master_slave_state = MASTER_SLAVE_STATE_MASTER;
	ks.base.rate_matching = 1;
	set_modes(ks.link_modes.supported, {ETH_LINK_MODE_1000baseT_Full, 101});
	// Bits past the last mode that a driver left in its map do not reach the user.
	ks.link_modes.advertising[3] = 0xffffffffu;

	struct ethtool_link_usettings rec = {}, out;
	rec.base.cmd = ETHTOOL_GET_LINK_SETTINGS;
	rec.base.speed = 77;
	// A marker in the mode area. If it survives, the handshake answer stopped after the fixed
	// head.
	memset(rec.link_modes.supported, 0x5a, sizeof(rec.link_modes.supported));
	// No word count, a wrong one, and the negative count the handshake itself answers with. A
	// caller that sends the answer back unchanged gets the handshake again, because it has to turn
	// the sign around first.
	for (s8 nwords : {(s8)0, (s8)3, (s8)-4}) {
		SCOPED_TRACE(nwords);
		rec.base.link_mode_masks_nwords = nwords;
		ASSERT_EQ(ethtool(&rec, sizeof(rec), &out), 0);
		EXPECT_EQ(out.base.cmd, (u32)ETHTOOL_GET_LINK_SETTINGS);
		EXPECT_EQ(out.base.link_mode_masks_nwords, -ETHTOOL_LINK_MODE_WORDS);
		struct ethtool_link_settings want = {};
		want.cmd = ETHTOOL_GET_LINK_SETTINGS;
		want.link_mode_masks_nwords = -ETHTOOL_LINK_MODE_WORDS;
		// Comparing the whole head also shows that the caller's speed of 77 was cleared and not
		// echoed.
		EXPECT_EQ(memcmp(&out.base, &want, sizeof(want)), 0);
		// Only the head was written.
		EXPECT_EQ(out.link_modes.supported[0], 0x5a5a5a5au);
	}
	EXPECT_EQ(drv().get_ks_calls, 0);

	rec.base.link_mode_masks_nwords = ETHTOOL_LINK_MODE_WORDS;
	ASSERT_EQ(ethtool(&rec, sizeof(rec), &out), 0);
	EXPECT_EQ(out.base.speed, 1000u);
	EXPECT_EQ(out.base.link_mode_masks_nwords, ETHTOOL_LINK_MODE_WORDS);
	// The driver did set all three fields. They are withheld from this interface even though the
	// rest of the driver's answer passes through.
	EXPECT_EQ(out.base.master_slave_cfg, 0);
	EXPECT_EQ(out.base.master_slave_state, 0);
	EXPECT_EQ(out.base.rate_matching, 0);
	EXPECT_EQ(out.link_modes.supported[0], 1u << ETH_LINK_MODE_1000baseT_Full);
	EXPECT_EQ(out.link_modes.supported[3], 1u << (101 - 96));
	// The last word holds modes 96 to 101, so 6 bits are valid and 0xffffffff is cut to 0x3f. Mode
	// 101 is bit 5 of that word.
	EXPECT_EQ(out.link_modes.advertising[3], (1u << 6) - 1);
	drv().get_ks_result = -EIO;
	EXPECT_EQ(ethtool(&rec, sizeof(rec), &out), -EIO);
}

TEST_F(ethtool_ioctl, a_link_settings_set_takes_102_modes_and_no_master_slave)
{
	// A netlink socket that listens for notifications. read_all() drains it, so each check sees
	// only what was sent since the one before.
	struct socket *mon = sock(true);
	struct ethtool_link_usettings rec = {};
	rec.base.cmd = ETHTOOL_SET_LINK_SETTINGS;
	rec.base.link_mode_masks_nwords = ETHTOOL_LINK_MODE_WORDS;
	rec.base.speed = 2500;
	rec.link_modes.advertising[3] = 0xffffffffu;

	// The three faults are tried one at a time, each field being put back to a valid value before
	// the next is spoiled. Otherwise an earlier fault could hide a check that does not work.
	rec.base.master_slave_cfg = MASTER_SLAVE_CFG_UNKNOWN;
	EXPECT_EQ(ethtool(&rec, sizeof(rec)), -EINVAL);
	rec.base.master_slave_cfg = 0;
	rec.base.master_slave_state = MASTER_SLAVE_STATE_UNKNOWN;
	EXPECT_EQ(ethtool(&rec, sizeof(rec)), -EINVAL);
	rec.base.master_slave_state = 0;
	rec.base.link_mode_masks_nwords = 3;
	EXPECT_EQ(ethtool(&rec, sizeof(rec)), -EINVAL);
	EXPECT_EQ(drv().set_ks_calls, 0);
	EXPECT_TRUE(read_all(mon).msgs.empty());

	rec.base.link_mode_masks_nwords = ETHTOOL_LINK_MODE_WORDS;
	ASSERT_EQ(ethtool(&rec, sizeof(rec)), 0);
	EXPECT_EQ(drv().set_ks.base.speed, 2500u);
	// The set masks the caller's map just as the get masks the driver's: 0xffffffff in the last
	// word reaches the driver as 0x3f.
	EXPECT_EQ(drv().set_ks.link_modes.advertising[3], (1ul << 6) - 1);
	// A change is told as link information and as link modes.
	auto n = read_all(mon);
	ASSERT_EQ(n.msgs.size(), 2u);
	EXPECT_EQ(ethnl_cmd(n.msgs[0]), ETHNL_KMSG_LINKINFO_NTF);
	EXPECT_EQ(ethnl_cmd(n.msgs[1]), ETHNL_KMSG_LINKMODES_NTF);

	// The driver's refusal is the answer, and nothing is told.
	drv().set_ks_result = -EINVAL;
	EXPECT_EQ(ethtool(&rec, sizeof(rec)), -EINVAL);
	EXPECT_TRUE(read_all(mon).msgs.empty());
	// The same for the old record.
	drv().set_ks_result = 0;
	auto legacy = value<struct ethtool_legacy_settings>(ETHTOOL_SET_LEGACY_SETTINGS);
	ASSERT_EQ(ethtool(&legacy, sizeof(legacy)), 0);
	EXPECT_EQ(read_all(mon).msgs.size(), 2u);

	struct ethtool_ops read_only = ethnl_drv_ops;
	read_only.set_link_ksettings = nullptr;
	d->ethtool_handlers = &read_only;
	EXPECT_EQ(ethtool(&rec, sizeof(rec)), -EOPNOTSUPP);
	EXPECT_EQ(ethtool(&legacy, sizeof(legacy)), -EOPNOTSUPP);
	// The table is already installed and is changed in place, so the two get commands now find
	// their slot empty as well.
	read_only.get_link_ksettings = nullptr;
	EXPECT_EQ(command(ETHTOOL_GET_LINK_SETTINGS), -EOPNOTSUPP);
	EXPECT_EQ(command(ETHTOOL_GET_LEGACY_SETTINGS), -EOPNOTSUPP);
	d->ethtool_handlers = &ethnl_drv_ops;
}

TEST(ethtool_link_modes, the_32_bit_masks_are_the_first_word_of_the_maps)
{
	unsigned long map[ETHTOOL_LINK_MODE_WORDS];
	// All bits are set beforehand, so the zero words below prove that the conversion clears the
	// rest of the map and does not just fill the first word.
	memset(map, 0xff, sizeof(map));
	ethtool_convert_legacy_u32_to_link_mode(map, 0x8000a001u);
	EXPECT_EQ(map[0], 0x8000a001ul);
	EXPECT_EQ(map[1] | map[2] | map[3], 0ul);
	u32 mask = 0;
	EXPECT_TRUE(ethtool_convert_link_mode_to_legacy_u32(&mask, map));
	EXPECT_EQ(mask, 0x8000a001u);
	__set_bit(40, map);
	mask = 0;
	// False means that a mode was lost. The mask still holds the modes that fit, so a caller may
	// choose to use it anyway.
	EXPECT_FALSE(ethtool_convert_link_mode_to_legacy_u32(&mask, map));
	EXPECT_EQ(mask, 0x8000a001u);
	__clear_bit(40, map);
	__set_bit(101, map);
	EXPECT_FALSE(ethtool_convert_link_mode_to_legacy_u32(&mask, map));
	// Past the last mode is no mode.
	__clear_bit(101, map);
	// Modes run from 0 to 101. Bit 102 lies in the same last word as 101 but stands for nothing,
	// so it does not count as a loss.
	__set_bit(102, map);
	EXPECT_TRUE(ethtool_convert_link_mode_to_legacy_u32(&mask, map));

	struct ethtool_link_ksettings a = {}, b = {};
	set_modes(a.link_modes.supported, {1, 5, 70});
	set_modes(a.link_modes.advertising, {5, 99});
	set_modes(a.link_modes.lp_advertising, {7});
	set_modes(b.link_modes.supported, {5, 70});
	set_modes(b.link_modes.advertising, {99});
	// The result goes into the first argument, for the supported and advertised maps only. Mode 7
	// stays in the partner's map although the second argument does not have it.
	ethtool_intersect_link_masks(&a, &b);
	EXPECT_EQ(a.link_modes.supported[0], 1ul << 5);
	EXPECT_EQ(a.link_modes.supported[2], 1ul << (70 - 64));
	EXPECT_EQ(a.link_modes.advertising[0], 0ul);
	EXPECT_EQ(a.link_modes.advertising[3], 1ul << (99 - 96));
	EXPECT_EQ(a.link_modes.lp_advertising[0], 1ul << 7);
}

TEST(ethtool_link_modes, a_virtual_device_takes_speed_and_duplex_only)
{
	// Each case starts from the same acceptable request and changes one thing in it, so the
	// expected result can be put down to that change.
	struct case_ {
		const char *what;
		void (*change)(struct ethtool_link_ksettings *);
		int err;
	};
	const case_ cases[] = {
		{"1000 full, port other", [](struct ethtool_link_ksettings *) {}, 0},
		{"any advertised modes", [](struct ethtool_link_ksettings *k) { __set_bit(5, k->link_modes.advertising); },
		 0},
		{"highest speed", [](struct ethtool_link_ksettings *k) { k->base.speed = 0x7fffffff; }, 0},
		{"unknown speed", [](struct ethtool_link_ksettings *k) { k->base.speed = SPEED_UNKNOWN; }, 0},
		{"unknown duplex", [](struct ethtool_link_ksettings *k) { k->base.duplex = DUPLEX_UNKNOWN; }, 0},
		{"speed past the highest", [](struct ethtool_link_ksettings *k) { k->base.speed = 0x80000000u; }, -EINVAL},
		{"duplex 2", [](struct ethtool_link_ksettings *k) { k->base.duplex = 2; }, -EINVAL},
		{"port twisted pair", [](struct ethtool_link_ksettings *k) { k->base.port = PORT_TP; }, -EINVAL},
		{"autonegotiation", [](struct ethtool_link_ksettings *k) { k->base.autoneg = AUTONEG_ENABLE; }, -EINVAL},
		{"a reserved word", [](struct ethtool_link_ksettings *k) { k->base.reserved[6] = 1; }, -EINVAL},
		{"a supported mode", [](struct ethtool_link_ksettings *k) { __set_bit(5, k->link_modes.supported); },
		 -EINVAL},
		{"a partner mode", [](struct ethtool_link_ksettings *k) { __set_bit(90, k->link_modes.lp_advertising); },
		 -EINVAL},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct ethtool_link_ksettings k = {};
		k.base.cmd = ETHTOOL_SET_LINK_SETTINGS;
		k.base.speed = 1000;
		k.base.duplex = DUPLEX_FULL;
		k.base.port = PORT_OTHER;
		k.base.link_mode_masks_nwords = ETHTOOL_LINK_MODE_WORDS;
		c.change(&k);
		// Start values that no accepted case produces. A refused request must leave both outputs
		// as they were, since for a caller they are the settings in force.
		u32 speed = 1;
		u8 duplex = 7;
		// The device pointer is null, so the check has to work from the record alone.
		EXPECT_EQ(ethtool_virtdev_set_link_ksettings(nullptr, &k, &speed, &duplex), c.err);
		EXPECT_EQ(speed, c.err ? 1u : k.base.speed);
		EXPECT_EQ(duplex, c.err ? 7 : k.base.duplex);
	}
}

/* ---- Offload features and flags ---- */

#define FB(bit) NETDEV_FEAT(bit)

/* The device's hardware, wanted and active sets, as a test chooses them. */
void set_features(struct net_device *d, netdev_features_t hw, netdev_features_t wanted, netdev_features_t active)
{
	// Writes the three sets directly, without recomputation or announcement. The test is
	// responsible for a combination that makes sense, and feat_changes does not move.
	d->changeable_features = hw;
	d->requested_features = wanted;
	d->features = active;
}

TEST_F(ethtool_ioctl, one_feature_commands_report_any_covered_feature_and_switch_the_changeable_ones)
{
	// Getting transmit checksum: one covered feature active is enough.
	set_features(d, 0, 0, FB(TX_CSUM_SCTP));
	struct ethtool_value out = {};
	ASSERT_EQ(val(ETHTOOL_GET_TX_CSUM, 0, &out), 0);
	EXPECT_EQ(out.cmd, (u32)ETHTOOL_GET_TX_CSUM);
	EXPECT_EQ(out.data, 1u);
	for (u32 cmd : {ETHTOOL_GET_RX_CSUM, ETHTOOL_GET_SG, ETHTOOL_GET_TSO, ETHTOOL_GET_GSO, ETHTOOL_GET_GRO}) {
		ASSERT_EQ(val(cmd, 0, &out), 0);
		EXPECT_EQ(out.data, 0u) << cmd;
	}

	struct cmd_case {
		u32 get, set;
		netdev_features_t covered;
	};
	const cmd_case cases[] = {
		{ETHTOOL_GET_RX_CSUM, ETHTOOL_SET_RX_CSUM, FB(RX_CSUM)},
		{ETHTOOL_GET_TX_CSUM, ETHTOOL_SET_TX_CSUM,
		 FB(TX_CSUM_IPV4) | FB(TX_CSUM_GENERIC) | FB(TX_CSUM_IPV6) | FB(TX_CSUM_FCOE_CRC) | FB(TX_CSUM_SCTP)},
		{ETHTOOL_GET_SG, ETHTOOL_SET_SG, FB(TX_SG) | FB(TX_SG_FRAGLIST)},
		{ETHTOOL_GET_TSO, ETHTOOL_SET_TSO, FB(TX_TSO) | FB(TX_TSO_ECN) | FB(TX_TSO_MANGLEID) | FB(TX_TSO6)},
		{ETHTOOL_GET_GSO, ETHTOOL_SET_GSO, FB(TX_GSO)},
		{ETHTOOL_GET_GRO, ETHTOOL_SET_GRO, FB(RX_GRO)},
	};
	// What the set switches needs (the checksum and scatter-gather that segmentation depends on) stays on.
	const netdev_features_t base = FB(TX_SG) | FB(TX_CSUM_GENERIC) | FB(TX_CSUM_IPV6);
	// Changeable on this device but covered by none of the six commands. If a switch touched more
	// than its own features, these would appear in the wanted set.
	const netdev_features_t outside = FB(HIGHDMA) | FB(RX_LRO);
	for (auto &c : cases) {
		SCOPED_TRACE(c.set);
		rtnl_lock();
		// Each command starts with its own features off and the others of base on. For
		// scatter-gather that leaves the two checksum features wanted; for segmentation all three
		// of base stay, so its dependencies are met.
		set_features(d, c.covered | outside | base, base & ~c.covered, base & ~c.covered);
		rtnl_unlock();
		feat_changes = 0;
		ASSERT_EQ(val(c.set, 1), 0);
		EXPECT_EQ(d->requested_features & c.covered, c.covered);
		EXPECT_EQ(d->requested_features & outside, 0u);
		ASSERT_EQ(val(c.get, 0, &out), 0);
		EXPECT_EQ(out.data, 1u);
		// One announcement for the set, and none for the get that followed it.
		EXPECT_EQ(feat_changes, 1);
		ASSERT_EQ(val(c.set, 0), 0);
		EXPECT_EQ(d->requested_features & c.covered, 0u);
		ASSERT_EQ(val(c.get, 0, &out), 0);
		EXPECT_EQ(out.data, 0u);
	}

	// Generic receive offload off where it is no hardware feature: refused, nothing wanted changes.
	set_features(d, FB(TX_SG), FB(RX_GRO) | FB(TX_SG), FB(RX_GRO) | FB(TX_SG));
	EXPECT_EQ(val(ETHTOOL_SET_GRO, 0), -EOPNOTSUPP);
	// The feature was on and stays on in both sets. The refusal comes before anything is written.
	EXPECT_EQ(d->requested_features, FB(RX_GRO) | FB(TX_SG));
	EXPECT_EQ(d->features, FB(RX_GRO) | FB(TX_SG));
}

TEST_F(ethtool_ioctl, the_legacy_flags_word_maps_five_features_and_refuses_the_rest)
{
	const netdev_features_t hw = FB(TX_VLAN_HW_INSERT) | FB(RX_VLAN_HW_PARSE) | FB(RX_LRO) | FB(RX_HASHING);
	// The n-tuple filter is active but not in the hardware set. It shows up in the flags word, yet
	// any request to change it has to be refused.
	set_features(d, hw, FB(RX_LRO) | FB(RX_HASHING), FB(RX_LRO) | FB(RX_HASHING) | FB(RX_NTUPLE_FILTER));
	struct ethtool_value out = {};
	ASSERT_EQ(val(ETHTOOL_GET_FLAGS, 0, &out), 0);
	const u32 active = ETHTOOL_LFLAG_LRO | ETHTOOL_LFLAG_RXHASH | ETHTOOL_LFLAG_NTUPLE;
	EXPECT_EQ(out.data, active);

	struct flags_case {
		const char *what;
		u32 flags;
		int err;
	};
	// A request is judged by how it differs from the active flags. Leaving out n-tuple alone is a
	// change that cannot be made, hence -EOPNOTSUPP. Leaving out LRO as well mixes a possible
	// change with an impossible one, hence -EINVAL, and neither is carried out.
	const flags_case refused[] = {
		{"bit 0", active | 1u, -EINVAL},
		{"bit 29", active | (1u << 29), -EINVAL},
		{"LRO (hardware) with n-tuple (not)", ETHTOOL_LFLAG_RXHASH, -EINVAL},
		{"n-tuple alone", ETHTOOL_LFLAG_LRO | ETHTOOL_LFLAG_RXHASH, -EOPNOTSUPP},
	};
	for (auto &c : refused) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(val(ETHTOOL_SET_FLAGS, c.flags), c.err);
		EXPECT_EQ(d->requested_features, FB(RX_LRO) | FB(RX_HASHING));
	}
	// The flags in force again: nothing changes, nothing is told.
	EXPECT_EQ(val(ETHTOOL_SET_FLAGS, active), 0);
	EXPECT_EQ(d->requested_features, FB(RX_LRO) | FB(RX_HASHING));
	EXPECT_EQ(feat_changes, 0);
	// VLAN insertion on, LRO off: only the changed features move in the wanted set.
	EXPECT_EQ(val(ETHTOOL_SET_FLAGS, ETHTOOL_LFLAG_TXVLAN | ETHTOOL_LFLAG_RXHASH |
										  ETHTOOL_LFLAG_NTUPLE),
		  0);
	// The n-tuple flag was sent as it already stood, so it is no change and causes no refusal. It
	// does not enter the wanted set either.
	EXPECT_EQ(d->requested_features, FB(TX_VLAN_HW_INSERT) | FB(RX_HASHING));
	EXPECT_EQ(d->features & hw, FB(TX_VLAN_HW_INSERT) | FB(RX_HASHING));
	EXPECT_EQ(feat_changes, 1);
}

TEST_F(ethtool_ioctl, the_feature_words_get_writes_two_blocks_or_as_many_as_the_caller_has_room_for)
{
	// The sets are 64 bits wide and travel as 32-bit blocks, low half first: 0x0000000500004001
	// becomes 0x4001 in block 0 and 5 in block 1.
	set_features(d, 0x0000000500004001ull, 0x0000000400000001ull, 0x0000000600004003ull);
	struct gfeat {
		struct {
			u32 cmd, size;
		} head;
		struct ethtool_get_features_block blocks[2];
	} rec = {}, out = {};
	static_assert(sizeof(rec.head) == sizeof(struct ethtool_gfeatures));
	rec.head = {ETHTOOL_GET_FEATURES, 2};
	ASSERT_EQ(ethtool(&rec, sizeof(rec), &out), 0);
	EXPECT_EQ(out.head.cmd, (u32)ETHTOOL_GET_FEATURES);
	EXPECT_EQ(out.head.size, 2u);
	EXPECT_EQ(out.blocks[0].available, 0x4001u);
	EXPECT_EQ(out.blocks[0].requested, 0x1u);
	EXPECT_EQ(out.blocks[0].active, 0x4003u);
	// Bits 10, 12 and 13 are reported here although none of the three sets above contains them, so
	// this word comes from a fixed mask and not from the device.
	EXPECT_EQ(out.blocks[0].never_changed, 0x3400u);
	EXPECT_EQ(out.blocks[1].available, 5u);
	EXPECT_EQ(out.blocks[1].requested, 4u);
	EXPECT_EQ(out.blocks[1].active, 6u);
	EXPECT_EQ(out.blocks[1].never_changed, 0u);

	// Room for one block: the header says 2, block 1's bytes stay the caller's.
	rec.head.size = 1;
	// Only the header is placed, so both blocks start out as 0xAA. The size in the answer tells
	// the caller how many blocks there are, not how many were written.
	ASSERT_EQ(ethtool(&rec.head, sizeof(rec.head), &out, nullptr), 0);
	std::string after = user_bytes(sizeof(out));
	memcpy(&out, after.data(), sizeof(out));
	EXPECT_EQ(out.head.size, 2u);
	EXPECT_EQ(out.blocks[0].never_changed, 0x3400u);
	EXPECT_EQ(after.substr(sizeof(rec.head) + sizeof(rec.blocks[0])), std::string(sizeof(rec.blocks[1]), '\xAA'));

	// Room for three: the device's two blocks, the third left as it was.
	put_user_bytes(&rec.head, sizeof(rec.head));
	u32 three = 3;
	allow_user_access();
	// Overwrites the size word inside the record that was just placed, 4 bytes behind the command.
	// call() then sends the record as it stands.
	memcpy((void *)(UREC + 4), &three, 4);
	prevent_user_access();
	ASSERT_EQ(call(), 0);
	after = user_bytes(sizeof(out) + sizeof(rec.blocks[0]));
	memcpy(&out, after.data(), sizeof(out));
	EXPECT_EQ(out.head.size, 2u);
	EXPECT_EQ(out.blocks[0].available, 0x4001u);
	EXPECT_EQ(out.blocks[1].active, 6u);
	EXPECT_EQ(after.substr(sizeof(out)), std::string(sizeof(rec.blocks[0]), '\xAA'));
}

TEST_F(ethtool_ioctl, the_feature_words_set_applies_the_changeable_bits_and_says_what_did_not_take)
{
	struct sfeat {
		struct {
			u32 cmd, size;
		} head;
		struct ethtool_set_features_block blocks[2];
	};
	static_assert(sizeof(sfeat::head) == sizeof(struct ethtool_sfeatures));
	// Builds the two blocks from 64-bit sets: valid names the features to touch, wanted their new
	// state. A feature that is valid but not wanted is switched off.
	auto request = [](netdev_features_t valid, netdev_features_t wanted, u32 size = 2) {
		sfeat r = {};
		r.head = {ETHTOOL_SET_FEATURES, size};
		r.blocks[0] = {(u32)valid, (u32)wanted};
		r.blocks[1] = {(u32)(valid >> 32), (u32)(wanted >> 32)};
		return r;
	};
	const netdev_features_t hw = FB(RX_GRO) | FB(RX_CSUM) | FB(HIGHDMA);
	set_features(d, hw, FB(HIGHDMA), FB(HIGHDMA));

	// Refusals leave the wanted set alone.
	struct refuse_case {
		const char *what;
		sfeat rec;
	};
	// A set accepts exactly the two blocks the device has, where the get was content with fewer or
	// more. The other cases name a feature that cannot be changed at all, and one such bit spoils
	// the request even beside a good one.
	const refuse_case refused[] = {
		{"size 3", request(FB(RX_GRO), FB(RX_GRO), 3)},
		{"size 1", request(FB(RX_GRO), FB(RX_GRO), 1)},
		{"netns-local", request(FB(RX_GRO) | FB(NETNS_LOCAL), FB(RX_GRO))},
		{"tx-lockless", request(FB(TX_LOCKLESS), 0)},
		{"vlan-challenged", request(FB(VLAN_CHALLENGED), 0)},
	};
	for (auto &c : refused) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(ethtool(&c.rec, sizeof(c.rec)), -EINVAL);
		EXPECT_EQ(d->requested_features, FB(HIGHDMA));
	}

	// Receive checksum (bit 40, block 1) on, DMA off: all changeable, result 0.
	sfeat ok = request(FB(RX_CSUM) | FB(HIGHDMA), FB(RX_CSUM));
	EXPECT_EQ(ethtool(&ok, sizeof(ok)), 0);
	EXPECT_EQ(d->requested_features, FB(RX_CSUM));
	// Masked with the hardware set, because the recomputation may add features of its own to the
	// active set.
	EXPECT_EQ(d->features & hw, FB(RX_CSUM));
	EXPECT_EQ(feat_changes, 1);

	// A bit outside the hardware set is dropped and told with bit 1; GRO still goes on.
	sfeat partly = request(FB(RX_GRO) | FB(RX_LRO), FB(RX_GRO) | FB(RX_LRO));
	int ret = ethtool(&partly, sizeof(partly));
	EXPECT_TRUE(ret == ETHTOOL_F_UNSUPPORTED || ret == (ETHTOOL_F_UNSUPPORTED | ETHTOOL_F_WISH)) << ret;
	// LRO was asked for but is missing from the wanted set. The positive return value tells the
	// caller of the partial result, so it must not be taken for an error.
	EXPECT_EQ(d->requested_features, FB(RX_CSUM) | FB(RX_GRO));
	EXPECT_EQ(d->features & FB(RX_LRO), 0u);

	// A wish the recomputation cannot keep: segmentation without scatter-gather gives bit 2.
	set_features(d, FB(TX_TSO) | FB(TX_SG) | FB(TX_CSUM_GENERIC), 0, 0);
	// Scatter-gather is changeable here but not wanted, so segmentation cannot become active. The
	// wish is still recorded in the wanted set, and only the active set lacks it.
	sfeat wish = request(FB(TX_TSO), FB(TX_TSO));
	EXPECT_EQ(ethtool(&wish, sizeof(wish)), ETHTOOL_F_WISH);
	EXPECT_EQ(d->requested_features, FB(TX_TSO));
	EXPECT_EQ(d->features & FB(TX_TSO), 0u);
}

TEST_F(ethtool_ioctl, private_flags_are_read_quietly_and_a_set_is_announced)
{
	struct socket *mon = sock(true);
	drv().priv_flags = 0x5;
	struct ethtool_value out = {};
	ASSERT_EQ(val(ETHTOOL_GET_PRIV_FLAGS, 0, &out), 0);
	EXPECT_EQ(out.cmd, (u32)ETHTOOL_GET_PRIV_FLAGS);
	EXPECT_EQ(out.data, 0x5u);
	EXPECT_TRUE(read_all(mon).msgs.empty());

	// The driver is given a count of 3 flags before the set, and 0x2 lies within those three bits.
	drv().counts[ETH_SS_PRIV_FLAGS] = 3;
	ASSERT_EQ(val(ETHTOOL_SET_PRIV_FLAGS, 0x2), 0);
	EXPECT_EQ(drv().priv_flags, 0x2u);
	auto n = read_all(mon);
	ASSERT_EQ(n.msgs.size(), 1u);
	EXPECT_EQ(ethnl_cmd(n.msgs[0]), ETHNL_KMSG_PRIVFLAGS_NTF);

	// The driver's refusal is the answer, and nothing is announced.
	drv().set_priv_result = -EBUSY;
	EXPECT_EQ(val(ETHTOOL_SET_PRIV_FLAGS, 0x1), -EBUSY);
	EXPECT_TRUE(read_all(mon).msgs.empty());

	// Puts the standard table back when the test ends, since the table installed next is a local
	// one.
	restore_dev r{d};
	struct ethtool_ops none = ethnl_drv_ops;
	none.get_priv_flags = nullptr;
	none.set_priv_flags = nullptr;
	d->ethtool_handlers = &none;
	EXPECT_EQ(val(ETHTOOL_GET_PRIV_FLAGS, 0), -EOPNOTSUPP);
	EXPECT_EQ(val(ETHTOOL_SET_PRIV_FLAGS, 1), -EOPNOTSUPP);
}

} // namespace
