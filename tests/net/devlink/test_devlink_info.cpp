// Device information and flash updates: the information message with and
// without the driver's slot, the version puts' callback and nests, the
// flash command's refusals in their order, the progress notification's
// 64-bit counters, and the ethtool ioctl's running-version text.
#include <set>
#include <tuple>

#include "ktest.h"
#include "support/kdatafs.h"
#include "support/kdevlink.h"
#include "support/kfs.h"
#include <zelvo/firmware.h>
#include <zelvo/fs_struct.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/kernel_read_file.h>

#include "../../../drivers/base/firmware_loader/firmware.h"

namespace {

/* What the test's info_get reports: versions (name, value, type) in order, and its answer. */
struct info_script {
	// Each tuple is name, value and type. The type is a plain int, cast to the enum in
	// test_info_get, so the tests can write 0 or 1. The order of the vector is the order of the
	// puts, and the message test compares versions in that order.
	std::vector<std::tuple<std::string, std::string, int>> running;
	std::string serial;
	int result = 0;
	int calls = 0;
	// Taken from req->msg on the latest call, before the scripted error is looked at, so a refused
	// call records it too.
	bool had_msg = false;
	/* What flash_update saw and answers; progress it reports first. */
	int flash_result = 0;
	// One text for each call: component, overwrite mask, and whether an image came with it.
	// "fw.mgmt 1 1" means that component, mask 1 and an image; a null component is written as "-".
	std::vector<std::string> flash_calls;
};
// The driver callbacks are plain functions and cannot reach the fixture, so they find its script
// here. SetUp points it at the running test's member, which makes it valid for the length of that
// test and no longer.
info_script *script;

int test_info_get(struct devlink *, struct devlink_info_request *req, struct netlink_ext_ack *)
{
	script->calls++;
	script->had_msg = req->msg != nullptr;
	// The scripted error returns ahead of the puts, so a refusing slot has added nothing to the
	// message.
	if (script->result)
		return script->result;
	// An empty serial skips the put, so this driver then adds no serial number attribute.
	if (!script->serial.empty() && devlink_info_serial_number_put(req, script->serial.c_str()))
		return -EMSGSIZE;
	for (auto &[name, value, type] : script->running)
		if (devlink_info_version_running_put_ext(req, name.c_str(), value.c_str(),
							 (enum devlink_info_version_type)type))
			return -EMSGSIZE;
	return 0;
}

int test_flash_update(struct devlink *devlink, struct devlink_flash_params *params, struct netlink_ext_ack *)
{
	script->flash_calls.push_back(std::string(params->component ? params->component : "-") + " " +
				      std::to_string(params->overwrite_mask) + " " + std::to_string(params->fw != nullptr));
	// Sent before the scripted result is returned, so a failing update produces a status message
	// too. The bracket test relies on this when it counts three messages for -EIO.
	devlink_flash_update_status_notify(devlink, "Flashing", params->component, 512, 4096);
	return script->flash_result;
}

class devlink_info : public kdl_test {
protected:
	info_script s;
	struct vfsmount *root_mnt = nullptr;
	struct path saved_root{}, saved_pwd{};

	static void SetUpTestSuite()
	{
		kdl_test::SetUpTestSuite();
		// Suite set-up runs again when the tests are repeated in one process. The flag keeps the
		// registration to the first run, where the assertion expects 0.
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(register_filesystem(&ktest_datafs_type), 0);
		}
	}
	/* A root holding lib/firmware/devlink-test.bin (4096 bytes); a missing file ends the lookup there. */
	void SetUp() override
	{
		kdl_test::SetUp();
		script = &s;
		// Without the sysfs fallback a lookup that finds no file ends in an error instead of
		// waiting for user space to supply the image.
		fw_fallback_config.ignore_sysfs_fallback = 1;
		// Root and working directory are saved before the switch below, because TearDown needs
		// both to get the task off the test mount.
		get_fs_root(current->fs, &saved_root);
		get_fs_pwd(current->fs, &saved_pwd);
		root_mnt = kern_mount(&ktest_datafs_type);
		ASSERT_FALSE(IS_ERR(root_mnt));
		struct path root = { root_mnt, root_mnt->mnt_root };
		set_fs_root(current->fs, &root);
		set_fs_pwd(current->fs, &root);
		// The parent comes first, since a directory can be made only where its parent already
		// exists.
		for (const char *d : { "/lib", "/lib/firmware" })
			ASSERT_EQ(init_mkdir(d, 0755), 0);
		struct file *f = filp_open("/lib/firmware/devlink-test.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		ASSERT_FALSE(IS_ERR(f));
		std::string image(4096, 'z');
		loff_t pos = 0;
		ASSERT_EQ(kernel_write(f, image.data(), image.size(), &pos), (ssize_t)image.size());
		fput(f);
		// The final close may be put off by fput. Flushing completes it here, so the handle used
		// for writing is gone before a flash test opens the image.
		flush_delayed_fput();
	}
	void TearDown() override
	{
		kdl_test::TearDown();
		// An image still held after the base tear-down shows up in this list, so a flash path that
		// forgets to release its firmware fails here, on the error paths as well.
		EXPECT_TRUE(list_empty(&firmware_cache.head)) << "an image outlived its flash update";
		// Root and working directory must leave the test mount before it is unmounted. The saved
		// references are dropped after both paths are back in place, and the mount goes after
		// that.
		set_fs_root(current->fs, &saved_root);
		set_fs_pwd(current->fs, &saved_pwd);
		path_put(&saved_root);
		path_put(&saved_pwd);
		kern_unmount(root_mnt);
		flush_delayed_fput();
		ktest_vfs_settle();
	}
	/* A registered instance whose driver has the information slot (when asked) and the flash slot. */
	struct devlink *dev(const char *name, bool info = true, bool flash = true, u32 flash_params = 0)
	{
		drivers.push_back(kdl_driver(false, 0, 0));
		kdl_drv *d = drivers.back().get();
		// The slots are filled in before the instance is allocated and registered, so registration
		// already sees the final set of operations.
		d->ops.info_get = info ? test_info_get : nullptr;
		d->ops.flash_update = flash ? test_flash_update : nullptr;
		d->ops.supported_flash_update_params = flash_params;
		struct devlink *dl = kdl_alloc(d, name);
		instances.push_back(dl);
		// EXPECT is used because ASSERT returns without a value and would not compile in a
		// function that returns a pointer.
		EXPECT_EQ(devlink_register(dl), 0);
		return dl;
	}
};

// Both instances share one script, but info-bare has a null slot and cannot read it. Its answer
// must therefore succeed with the handle and without a version.
TEST_F(devlink_info, the_message_carries_serial_and_versions_and_without_the_slot_still_the_handle)
{
	s.serial = "SN42";
	s.running = { { "fw", "1.2", 0 }, { "board", "3.4", 1 } };
	dev("info-a");
	dev("info-bare", false);
	struct socket *sk = sock();

	auto a = ask(sk, DL_CMD_INFO_GET, dl_handle("info-a"));
	ASSERT_EQ(a.err, 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_INFO_GET);
	EXPECT_TRUE(s.had_msg);
	std::vector<std::string> versions;
	// The attributes are walked in message order because the running-version type appears twice,
	// and a map keyed by type could hold just one of them.
	for (auto &[type, value] : nl_attrs(genl_payload(a.msgs[0]))) {
		if (type == DL_A_INFO_SERIAL_NUMBER)
			EXPECT_EQ(value, nl_str("SN42"));
		if (type != DL_A_INFO_VERSION_RUNNING)
			continue;
		auto v = nl_attr_map(value);
		versions.push_back(std::string(v[DL_A_INFO_VERSION_NAME].c_str()) + "=" + v[DL_A_INFO_VERSION_VALUE].c_str());
	}
	EXPECT_EQ(versions, (std::vector<std::string>{ "fw=1.2", "board=3.4" }));

	auto b = ask(sk, DL_CMD_INFO_GET, dl_handle("info-bare"));
	ASSERT_EQ(b.err, 0);
	ASSERT_EQ(b.msgs.size(), 1u);
	auto attrs = dl_attrs(b.msgs[0]);
	EXPECT_EQ(attrs[DL_A_DEV_NAME], nl_str("info-bare"));
	EXPECT_FALSE(attrs.count(DL_A_INFO_VERSION_RUNNING));
}

TEST_F(devlink_info, the_dump_leaves_out_an_instance_whose_driver_answers_not_supported)
{
	dev("info-ok");
	dev("info-no", false);
	struct socket *sk = sock();
	// The second driver's slot refuses while the first one lists.
	auto a = dump(sk, DL_CMD_INFO_GET);
	ASSERT_EQ(a.err, 0);
	std::set<std::string> seen;
	for (auto &m : a.msgs)
		seen.insert(dl_dev_of(m));
	EXPECT_TRUE(seen.count("info-ok") && seen.count("info-no"));

	// The refusal reaches info-ok alone, as info-no has no slot to run the script. The dump drops
	// the refusing instance without failing, while a null slot does not count as a refusal.
	s.result = -EOPNOTSUPP;
	a = dump(sk, DL_CMD_INFO_GET);
	EXPECT_EQ(a.err, 0);
	seen.clear();
	for (auto &m : a.msgs)
		seen.insert(dl_dev_of(m));
	EXPECT_FALSE(seen.count("info-ok"));
	EXPECT_TRUE(seen.count("info-no"));

	s.result = -EIO;
	EXPECT_EQ(ask(sk, DL_CMD_INFO_GET, dl_handle("info-ok")).err, -EIO) << "the request form passes the error on";
}

TEST_F(devlink_info, flash_requests_are_refused_in_order)
{
	// Name and type both decide whether a component may be flashed. fw.mgmt has type 1 and is
	// accepted in the later tests; fw.app has type 0 and is refused below, and so is fw.mgm, a
	// mere prefix of a good name.
	s.running = { { "fw.mgmt", "1.2", 1 }, { "fw.app", "3.4", 0 } };
	dev("fl-a");
	dev("fl-noinfo", false);
	dev("fl-noflash", true, false);
	struct socket *sk = sock();
	const std::string file = nl_attr(DL_A_FLASH_FILE_NAME, nl_str("devlink-test.bin"));
	// An empty msg expects a refusal without explanatory text. fl-noinfo cannot list its
	// components, so naming one is refused as unsupported, and fl-a was made with no flash
	// parameters, so the overwrite mask is refused.
	struct {
		const char *dev;
		std::string attrs;
		int err;
		const char *msg;
	} cases[] = {
		{ "fl-noflash", file, -EOPNOTSUPP, "" },
		{ "fl-a", "", -EINVAL, "" },
		{ "fl-noinfo", file + nl_attr(DL_A_FLASH_COMPONENT, nl_str("fw.mgmt")), -EOPNOTSUPP,
		  "component update is not supported by this device" },
		{ "fl-a", file + nl_attr(DL_A_FLASH_COMPONENT, nl_str("fw.app")), -EINVAL,
		  "selected component is not supported by this device" },
		{ "fl-a", file + nl_attr(DL_A_FLASH_COMPONENT, nl_str("fw.mgm")), -EINVAL,
		  "selected component is not supported by this device" },
		{ "fl-a", file + nl_attr(DL_A_FLASH_OVERWRITE_MASK, dl_bitfield(1, 3)), -EOPNOTSUPP,
		  "overwrite settings are not supported by this device" },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.msg);
		auto a = ask(sk, DL_CMD_FLASH, dl_handle(c.dev) + c.attrs);
		EXPECT_EQ(a.err, c.err);
		EXPECT_EQ(a.ext_msg, c.msg);
	}
	// The table's bare fl-a request is sent again to check that the acknowledgement names the
	// attribute that was missing.
	auto missing = ask(sk, DL_CMD_FLASH, dl_handle("fl-a"));
	EXPECT_EQ(nl_get_u32(missing.ack[NLERR_ATTR_MISSING_TYPE]), (u32)DL_A_FLASH_FILE_NAME);
	EXPECT_TRUE(s.flash_calls.empty()) << "no refused request reaches the driver";
}

TEST_F(devlink_info, a_missing_firmware_file_is_reported_and_nothing_is_announced)
{
	s.running = { { "fw.mgmt", "1.2", 1 } };
	// Component and overwrite mask are both acceptable to this driver, so the file lookup is the
	// step that fails. The monitor is opened before the request and would hold an announcement if
	// one were sent.
	dev("fl-file", true, true, DEVLINK_SUPPORT_FLASH_UPDATE_OVERWRITE_MASK);
	struct socket *sk = sock(), *mon = sock(true);
	auto a = ask(sk, DL_CMD_FLASH,
		     dl_handle("fl-file") + nl_attr(DL_A_FLASH_FILE_NAME, nl_str("no-such-image.bin")) +
			     nl_attr(DL_A_FLASH_COMPONENT, nl_str("fw.mgmt")) +
			     nl_attr(DL_A_FLASH_OVERWRITE_MASK, dl_bitfield(1, 3)));
	EXPECT_LT(a.err, 0);
	EXPECT_EQ(a.ext_msg, "failed to locate the requested firmware file");
	EXPECT_TRUE(read_all(mon).msgs.empty());
	EXPECT_TRUE(s.flash_calls.empty());
}

TEST_F(devlink_info, a_flash_update_is_bracketed_by_its_notifications_and_passes_the_masked_overwrite)
{
	s.running = { { "fw.mgmt", "1.2", 1 } };
	dev("fl-ok", true, true, DEVLINK_SUPPORT_FLASH_UPDATE_OVERWRITE_MASK);
	struct socket *sk = sock(), *mon = sock(true);
	const std::string file = nl_attr(DL_A_FLASH_FILE_NAME, nl_str("devlink-test.bin"));

	// The bit field has value 1 and selector 3, so the driver sees 1 & 3 = 1, and its call is
	// recorded as "fw.mgmt 1 1".
	auto a = ask(sk, DL_CMD_FLASH, dl_handle("fl-ok") + file + nl_attr(DL_A_FLASH_COMPONENT, nl_str("fw.mgmt")) +
					       nl_attr(DL_A_FLASH_OVERWRITE_MASK, dl_bitfield(1, 3)));
	EXPECT_EQ(a.err, 0);
	EXPECT_EQ(s.flash_calls, (std::vector<std::string>{ "fw.mgmt 1 1" }));
	auto m = read_all(mon);
	std::vector<int> cmds;
	for (auto &msg : m.msgs)
		cmds.push_back(dl_cmd(msg));
	EXPECT_EQ(cmds, (std::vector<int>{ DL_CMD_FLASH, DL_CMD_FLASH_STATUS, DL_CMD_FLASH_END }));
	ASSERT_EQ(m.msgs.size(), 3u);
	EXPECT_EQ(dl_attrs(m.msgs[0]).size(), 2u) << "the bracket carries the handle alone";
	EXPECT_EQ(dl_attrs(m.msgs[1])[DL_A_FLASH_TOTAL], nl_u64(4096));
	// A value bit outside the selector never reaches the driver: the request is refused.
	a = ask(sk, DL_CMD_FLASH, dl_handle("fl-ok") + file + nl_attr(DL_A_FLASH_OVERWRITE_MASK, dl_bitfield(3, 1)));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(s.flash_calls.size(), 1u);
	EXPECT_TRUE(read_all(mon).msgs.empty());

	// The driver's error passes through, and the image is let go all the same (checked at the end).
	s.flash_result = -EIO;
	// With neither component nor mask in the request the driver gets a null component and mask 0,
	// hence "- 0 1". The closing notification is sent after a failure as well, so there are again
	// three messages.
	EXPECT_EQ(ask(sk, DL_CMD_FLASH, dl_handle("fl-ok") + file).err, -EIO);
	EXPECT_EQ(s.flash_calls.back(), "- 0 1");
	EXPECT_EQ(read_all(mon).msgs.size(), 3u);
	s.flash_result = 0;
	// The ioctl path takes the file name directly and must lead to the same driver call and the
	// same three notifications.
	EXPECT_EQ(devlink_compat_flash_update(instances.back(), "devlink-test.bin"), 0);
	EXPECT_EQ(s.flash_calls.back(), "- 0 1");
	EXPECT_EQ(read_all(mon).msgs.size(), 3u);
}

TEST_F(devlink_info, progress_carries_64_bit_counters_with_status_and_component)
{
	struct devlink *dl = dev("fl-progress");
	struct socket *mon = sock(true);
	// The reports are sent directly, with no flash command around them, so the test takes the
	// instance lock itself.
	devl_lock(dl);
	devlink_flash_update_status_notify(dl, "Flashing", "fw.mgmt", 512, 4096);
	devlink_flash_update_timeout_notify(dl, "Erasing", nullptr, 30);
	devl_unlock(dl);
	auto m = read_all(mon);
	ASSERT_EQ(m.msgs.size(), 2u);
	EXPECT_EQ(dl_cmd(m.msgs[0]), DL_CMD_FLASH_STATUS);
	auto p = dl_attrs(m.msgs[0]);
	EXPECT_EQ(p[DL_A_FLASH_STATUS_MSG], nl_str("Flashing"));
	EXPECT_EQ(p[DL_A_FLASH_COMPONENT], nl_str("fw.mgmt"));
	EXPECT_EQ(p[DL_A_FLASH_DONE], nl_u64(512));
	EXPECT_EQ(p[DL_A_FLASH_TOTAL], nl_u64(4096));
	// Counters that do not apply are sent as 0 and not left out: the status report has timeout 0
	// and the timeout report has done 0. A null component, in contrast, adds no attribute.
	EXPECT_EQ(p[DL_A_FLASH_TIMEOUT], nl_u64(0));
	auto t = dl_attrs(m.msgs[1]);
	EXPECT_FALSE(t.count(DL_A_FLASH_COMPONENT));
	EXPECT_EQ(t[DL_A_FLASH_DONE], nl_u64(0));
	EXPECT_EQ(t[DL_A_FLASH_TIMEOUT], nl_u64(30));
}

TEST_F(devlink_info, the_running_versions_are_appended_within_the_buffer)
{
	s.running = { { "fw", "1.2", 0 }, { "board", "3.4", 0 } };
	s.serial = "SN1";
	struct devlink *dl = dev("compat");
	char big[32] = "v:";
	devlink_compat_running_version(dl, big, sizeof(big));
	// Just the values are appended, each followed by a space, after the text already in the
	// buffer. Names and the serial number do not appear.
	EXPECT_STREQ(big, "v:1.2 3.4 ");
	char small[6] = {};
	memset(small + 4, 'x', 2);
	// A length of 4 leaves room for three characters and the terminator, so "1.2 " loses its space
	// and "3.4" is not reached. The two x bytes behind it serve as guards.
	devlink_compat_running_version(dl, small, 4);
	EXPECT_STREQ(small, "1.2");
	EXPECT_EQ(std::string(small + 4, 2), "xx") << "nothing past the length";

	struct devlink *bare = dev("compat-bare", false);
	char none[8] = "keep";
	devlink_compat_running_version(bare, none, sizeof(none));
	EXPECT_STREQ(none, "keep");
}

TEST_F(devlink_info, the_ioctl_flash_refuses_without_the_slot_or_registration)
{
	struct devlink *noflash = dev("cf-noflash", true, false);
	EXPECT_EQ(devlink_compat_flash_update(noflash, "devlink-test.bin"), -EOPNOTSUPP);
	// This driver has the flash slot, so -ENODEV comes from the missing registration alone.
	struct devlink *gone = dev("cf-gone");
	devlink_unregister(gone);
	EXPECT_EQ(devlink_compat_flash_update(gone, "devlink-test.bin"), -ENODEV);
	EXPECT_TRUE(s.flash_calls.empty());
}

} // namespace
