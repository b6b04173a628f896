// Power-supply properties in sysfs and uevents: the names, value texts,
// file visibility and modes, reads and writes, the uevent variables, and
// the charge-behaviour helpers.
#include <gtest/gtest.h>

#include "drivers/of/of_test.h"
#include "psy_test.h"

using namespace psytest;

namespace {

class power_supply_sysfs : public PsyTest {
protected:
	// The supply's own variables of its uevent file (the device model adds others).
	static std::string vars(const std::string &name)
	{
		std::string text = read(name, "uevent"), out;
		size_t at = 0;
		while (at < text.size()) {
			size_t nl = text.find('\n', at);
			std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl + 1 - at);
			if (!line.rfind("POWER_SUPPLY_", 0))
				out += line;
			at = nl == std::string::npos ? text.size() : nl + 1;
		}
		return out;
	}
	static int mode_of(const std::string &name, const char *file)
	{
		struct kernfs_node *kn = ksysfs_node(("class/power_supply/" + name + "/" + file).c_str());
		return kn ? (int)(kn->mode & 0777) : -1;
	}
};

TEST_F(power_supply_sysfs, property_names_and_files)
{
	struct {
		enum power_supply_property psp;
		const char *name;
	} names[] = {
		{POWER_SUPPLY_PROP_STATUS, "STATUS"},
		{POWER_SUPPLY_PROP_CHARGE_BEHAVIOUR, "CHARGE_BEHAVIOUR"},
		{POWER_SUPPLY_PROP_TEMP, "TEMP"},
		{POWER_SUPPLY_PROP_TYPE, "TYPE"},
		{POWER_SUPPLY_PROP_USB_TYPE, "USB_TYPE"},
		{POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT, "CHARGE_TERM_CURRENT"},
		{POWER_SUPPLY_PROP_SERIAL_NUMBER, "SERIAL_NUMBER"},
	};
	for (auto &n : names)
		EXPECT_STREQ(power_supply_property_name(n.psp), n.name);
	test_supply &bat =
		driver("files", POWER_SUPPLY_TYPE_BATTERY,
		       {POWER_SUPPLY_PROP_VOLTAGE_NOW, POWER_SUPPLY_PROP_MODEL_NAME, POWER_SUPPLY_PROP_SERIAL_NUMBER});
	bat.values[POWER_SUPPLY_PROP_VOLTAGE_NOW] = 3900000;
	ASSERT_NE(reg(bat), nullptr);
	static const char model[] = "ZB-1";
	bat.values[POWER_SUPPLY_PROP_MODEL_NAME] = (int)(uintptr_t)model;
	bat.values[POWER_SUPPLY_PROP_SERIAL_NUMBER] = (int)(uintptr_t) "SN\n7";
	EXPECT_EQ(read("files", "voltage_now"), "3900000\n");
	EXPECT_EQ(read("files", "model_name"), "ZB-1\n");
	EXPECT_EQ(read("files", "type"), "Battery\n") << "readable though not listed";
	EXPECT_EQ(mode_of("files", "type"), 0444);
	EXPECT_EQ(mode_of("files", "voltage_now"), 0444);
	EXPECT_EQ(mode_of("files", "status"), -1) << "neither listed nor from a description";
	// Values are cut at the first newline in uevents.
	EXPECT_NE(vars("files").find("POWER_SUPPLY_SERIAL_NUMBER=SN\n"), std::string::npos);
}

TEST_F(power_supply_sysfs, enumerated_values)
{
	test_supply &bat =
		driver("texts", POWER_SUPPLY_TYPE_BATTERY,
		       {POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_HEALTH, POWER_SUPPLY_PROP_TECHNOLOGY,
			POWER_SUPPLY_PROP_CAPACITY_LEVEL, POWER_SUPPLY_PROP_SCOPE, POWER_SUPPLY_PROP_CHARGE_BEHAVIOUR});
	ASSERT_NE(reg(bat), nullptr);
	struct {
		enum power_supply_property psp;
		const char *file;
		int value;
		const char *text;
	} cases[] = {
		{POWER_SUPPLY_PROP_STATUS, "status", 1, "Charging\n"},
		{POWER_SUPPLY_PROP_STATUS, "status", 4, "Full\n"},
		{POWER_SUPPLY_PROP_STATUS, "status", 5, "5\n"},
		{POWER_SUPPLY_PROP_STATUS, "status", 7, "7\n"},
		{POWER_SUPPLY_PROP_STATUS, "status", -1, "-1\n"},
		{POWER_SUPPLY_PROP_HEALTH, "health", 14, "No battery\n"},
		{POWER_SUPPLY_PROP_TECHNOLOGY, "technology", 2, "Li-ion\n"},
		{POWER_SUPPLY_PROP_CAPACITY_LEVEL, "capacity_level", 5, "Full\n"},
		{POWER_SUPPLY_PROP_SCOPE, "scope", 2, "Device\n"},
		{POWER_SUPPLY_PROP_CHARGE_BEHAVIOUR, "charge_behaviour", 2, "force-discharge\n"},
	};
	for (auto &c : cases) {
		bat.values[c.psp] = c.value;
		EXPECT_EQ(read("texts", c.file), c.text) << c.file << " " << c.value;
	}
}

TEST_F(power_supply_sysfs, read_errors)
{
	test_supply &bat = driver("errs", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_CAPACITY});
	ASSERT_NE(reg(bat), nullptr);
	for (int err : {-ENODATA, -ENODEV, -EAGAIN}) {
		log.clear();
		bat.errors[POWER_SUPPLY_PROP_CAPACITY] = err;
		EXPECT_EQ(read("errs", "capacity"), "error " + std::to_string(err));
		EXPECT_FALSE(logged("driver failed to report")) << err;
	}
	bat.errors[POWER_SUPPLY_PROP_CAPACITY] = -EIO;
	EXPECT_EQ(read("errs", "capacity"), "error -5");
	EXPECT_TRUE(logged("driver failed to report `capacity' property: -5"));
}

TEST_F(power_supply_sysfs, writes)
{
	test_supply &chg = driver("charger", POWER_SUPPLY_TYPE_MAINS,
				  {POWER_SUPPLY_PROP_CHARGE_TYPE, POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT});
	chg.writable = {POWER_SUPPLY_PROP_CHARGE_TYPE, POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT};
	ASSERT_NE(reg(chg), nullptr);
	EXPECT_EQ(mode_of("charger", "charge_type"), 0644);
	struct {
		const char *file;
		const char *text;
		ssize_t result;
		int value;
	} cases[] = {
		{"charge_type", "Fast", 4, 3},
		{"charge_type", "3", 1, 3},
		{"charge_type", "Long Life\n", 10, 7},
		{"charge_type", "Unknown", 7, 0},
		{"charge_type", "Bypass", 6, 8},
		{"charge_type", "fast", -EINVAL, 8},
		{"charge_type", "Fast ", -EINVAL, 8},
		{"input_current_limit", "-1500000\n", 9, -1500000},
		{"input_current_limit", "15x", -EINVAL, -1500000},
	};
	for (auto &c : cases) {
		EXPECT_EQ(write("charger", c.file, c.text), c.result) << c.file << " " << c.text;
		int psp = !strcmp(c.file, "charge_type") ? POWER_SUPPLY_PROP_CHARGE_TYPE
							 : POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT;
		EXPECT_EQ(chg.values[psp], c.value) << c.file << " " << c.text;
	}
	EXPECT_EQ(read("charger", "charge_type"), "Bypass\n");
	chg.desc.set_property = [](struct power_supply *, enum power_supply_property,
				   const union power_supply_propval *) { return -EBUSY; };
	EXPECT_EQ(write("charger", "charge_type", "Fast"), -EBUSY);
}

TEST_F(power_supply_sysfs, uevent_variables_in_order)
{
	test_supply &bat =
		driver("ev-bat", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_CAPACITY});
	bat.values[POWER_SUPPLY_PROP_STATUS] = 1;
	bat.values[POWER_SUPPLY_PROP_CAPACITY] = 73;
	ASSERT_NE(reg(bat), nullptr);
	EXPECT_EQ(vars("ev-bat"), "POWER_SUPPLY_NAME=ev-bat\nPOWER_SUPPLY_TYPE=Battery\n"
				  "POWER_SUPPLY_STATUS=Charging\nPOWER_SUPPLY_CAPACITY=73\n");
	// -19 and -61 leave a property out; another error ends the list there.
	bat.errors[POWER_SUPPLY_PROP_STATUS] = -ENODATA;
	EXPECT_EQ(vars("ev-bat"), "POWER_SUPPLY_NAME=ev-bat\nPOWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_CAPACITY=73\n");
	bat.errors[POWER_SUPPLY_PROP_STATUS] = -ENODEV;
	EXPECT_EQ(vars("ev-bat"), "POWER_SUPPLY_NAME=ev-bat\nPOWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_CAPACITY=73\n");
	bat.errors[POWER_SUPPLY_PROP_STATUS] = -EIO;
	EXPECT_EQ(vars("ev-bat"), "POWER_SUPPLY_NAME=ev-bat\nPOWER_SUPPLY_TYPE=Battery\n");
	// While it unregisters, the name alone.
	bat.psy->removing = true;
	EXPECT_EQ(vars("ev-bat"), "POWER_SUPPLY_NAME=ev-bat\n");
	bat.psy->removing = false;
	// No page to format the values in: the name, then the failure.
	struct kobj_uevent_env env = {};
	{
		auto fail = ScopedAllocFailure::nth(1);
		EXPECT_EQ(power_supply_uevent(&bat.psy->dev, &env), -ENOMEM);
		EXPECT_EQ(fail.failures(), 1u);
	}
	EXPECT_EQ(env.envp_idx, 1);
}

// A device without its supply record yet adds no variables.
TEST_F(power_supply_sysfs, uevent_of_a_device_without_a_supply)
{
	struct device bare = {};
	struct kobj_uevent_env env = {};
	EXPECT_EQ(power_supply_uevent(&bare, &env), 0);
	EXPECT_EQ(env.envp_idx, 0);
}

TEST_F(power_supply_sysfs, registration_uevent_fails_while_registering)
{
	// The addition's uevent asks for the properties before registration
	// completes: -11 ends the producer after TYPE, so no addition event goes out.
	test_supply &bat = driver("early", POWER_SUPPLY_TYPE_BATTERY, {POWER_SUPPLY_PROP_STATUS});
	u64 seq = uevent_seqnum;
	ASSERT_NE(reg(bat), nullptr);
	EXPECT_EQ(uevent_seqnum, seq) << "no uevent for the addition";
	EXPECT_EQ(vars("early"), "POWER_SUPPLY_NAME=early\nPOWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_STATUS=Unknown\n");
}

TEST_F(power_supply_sysfs, usb_type_list)
{
	static const enum power_supply_usb_type types[] = {POWER_SUPPLY_USB_TYPE_SDP, POWER_SUPPLY_USB_TYPE_DCP,
							   POWER_SUPPLY_USB_TYPE_PD_PPS};
	test_supply &usb = driver("usb0", POWER_SUPPLY_TYPE_USB, {POWER_SUPPLY_PROP_USB_TYPE});
	usb.desc.usb_types = types;
	usb.desc.num_usb_types = 3;
	usb.values[POWER_SUPPLY_PROP_USB_TYPE] = POWER_SUPPLY_USB_TYPE_DCP;
	ASSERT_NE(reg(usb), nullptr);
	EXPECT_EQ(read("usb0", "usb_type"), "SDP [DCP] PD_PPS\n");
	usb.values[POWER_SUPPLY_PROP_USB_TYPE] = POWER_SUPPLY_USB_TYPE_PD_PPS;
	EXPECT_EQ(read("usb0", "usb_type"), "SDP DCP [PD_PPS]\n");
	usb.values[POWER_SUPPLY_PROP_USB_TYPE] = POWER_SUPPLY_USB_TYPE_C;
	EXPECT_EQ(read("usb0", "usb_type"), "error -22");
	EXPECT_TRUE(logged("driver reporting unsupported connected type"));
	EXPECT_EQ(read("usb0", "type"), "USB\n");
}

TEST_F(power_supply_sysfs, charge_behaviour_helpers)
{
	static char buf[4096] __attribute__((aligned(4096)));
	struct {
		unsigned int mask;
		int active;
		const char *text;
	} cases[] = {
		{0x3, 1, "auto [inhibit-charge]\n"},
		{0x7, 0, "[auto] inhibit-charge force-discharge\n"},
		{0x4, 2, "[force-discharge]\n"},
		{0x3, 2, nullptr},
		{0x0, 0, nullptr},
	};
	for (auto &c : cases) {
		log.clear();
		memset(buf, 0, 64);
		ssize_t n = power_supply_charge_behaviour_show(&parent, c.mask, c.active, buf);
		if (c.text) {
			EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), c.text);
		} else {
			EXPECT_EQ(n, -EINVAL);
			EXPECT_TRUE(logged("driver reporting unsupported charge behaviour"));
		}
	}
	struct {
		unsigned int mask;
		const char *text;
		int result;
	} parses[] = {
		{0x7, "auto", 0},
		{0x7, "inhibit-charge\n", 1},
		{0x7, "force-discharge", 2},
		{0x3, "force-discharge", -EINVAL},
		{0x6, "auto", -EINVAL},
		{0x7, "Auto", -EINVAL},
		{0x7, "auto ", -EINVAL},
	};
	for (auto &p : parses)
		EXPECT_EQ(power_supply_charge_behaviour_parse(p.mask, p.text), p.result) << p.text;
}

// Battery-description properties in files and uevents.
class power_supply_sysfs_tree : public power_supply_sysfs {
protected:
	oftest::Blob blob = oftest::load(DTB_BATTERIES);
	void SetUp() override
	{
		power_supply_sysfs::SetUp();
		ASSERT_NE(oftest::unflatten_live(blob), nullptr);
	}
	void TearDown() override
	{
		power_supply_sysfs::TearDown();
		oftest::reset_tree();
	}
};

TEST_F(power_supply_sysfs_tree, battery_description_properties)
{
	test_supply &bat = driver("desc-bat", POWER_SUPPLY_TYPE_BATTERY,
				  {POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN});
	bat.values[POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN] = 999;
	struct power_supply_config cfg = {};
	cfg.of_node = oftest::node_at("/psy-liion");
	ASSERT_NE(reg(bat, cfg), nullptr);
	ASSERT_NE(bat.psy->battery_info, nullptr);
	EXPECT_EQ(read("desc-bat", "technology"), "Li-ion\n");
	EXPECT_EQ(mode_of("desc-bat", "technology"), 0444);
	EXPECT_EQ(read("desc-bat", "temp_min"), "-10\n");
	EXPECT_EQ(read("desc-bat", "charge_full_design"), "999\n") << "the driver's own property wins";
	EXPECT_EQ(mode_of("desc-bat", "trickle_charge_current"), -1);
	std::string ev = vars("desc-bat");
	EXPECT_EQ(ev, "POWER_SUPPLY_NAME=desc-bat\nPOWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_STATUS=Unknown\n"
		      "POWER_SUPPLY_CHARGE_FULL_DESIGN=999\nPOWER_SUPPLY_TECHNOLOGY=Li-ion\n"
		      "POWER_SUPPLY_ENERGY_FULL_DESIGN=3700000\nPOWER_SUPPLY_VOLTAGE_MIN_DESIGN=3000000\n"
		      "POWER_SUPPLY_VOLTAGE_MAX_DESIGN=4200000\nPOWER_SUPPLY_PRECHARGE_CURRENT=50000\n"
		      "POWER_SUPPLY_CHARGE_TERM_CURRENT=20000\nPOWER_SUPPLY_CONSTANT_CHARGE_CURRENT_MAX=500000\n"
		      "POWER_SUPPLY_CONSTANT_CHARGE_VOLTAGE_MAX=4200000\nPOWER_SUPPLY_TEMP_AMBIENT_ALERT_MIN=-5\n"
		      "POWER_SUPPLY_TEMP_AMBIENT_ALERT_MAX=45\nPOWER_SUPPLY_TEMP_ALERT_MIN=0\n"
		      "POWER_SUPPLY_TEMP_ALERT_MAX=50\nPOWER_SUPPLY_TEMP_MIN=-10\nPOWER_SUPPLY_TEMP_MAX=60\n");
	union power_supply_propval v;
	EXPECT_EQ(power_supply_get_property(bat.psy, POWER_SUPPLY_PROP_TEMP_MAX, &v), 0);
	EXPECT_EQ(v.intval, 60);
}

} // namespace
