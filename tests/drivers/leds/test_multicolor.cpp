// Multicolour LEDs: the colour count accepted, the sub-LEDs' files, the
// intensity parse (exactly one number per sub-LED), and the components'
// rounding.
#include "led_test.h"
#include "support/kwarn.h"

using namespace ledtest;

namespace {

// Three sub-LEDs behind one LED. Each call of mc_set mixes the requested level and appends one
// brightness per sub-LED to mixes, in the order of subs.
struct multicolor : leds_fixture {
	struct led_subled subs[3] = {};
	struct led_multicolor_dev mc = {};
	std::vector<u32> mixes;
	// mc_set is a plain function pointer without a test argument, so it finds the running test
	// here. SetUp renews it for each test.
	static inline multicolor *self;

	static void mc_set(struct led_classdev *cdev, u32 value)
	{
		struct led_multicolor_dev *m = led_to_multicolor(cdev);
		led_mc_calc_color_components(m, value);
		for (u32 i = 0; i < m->color_count; i++)
			self->mixes.push_back(m->subleds[i].brightness);
	}
	void SetUp() override
	{
		leds_fixture::SetUp();
		self = this;
		// These ids are what "multi_index" prints as red, green and blue.
		subs[0].color_id = 1;
		subs[1].color_id = 2;
		subs[2].color_id = 3;
		mc.led.name = "rgb";
		mc.led.set_brightness = mc_set;
		mc.color_count = 3;
		mc.subleds = subs;
	}
	void TearDown() override
	{
		// Runs after every test, also those that never registered the LED or already took it off,
		// so unregistering has to accept both.
		led_classdev_multicolor_unregister(&mc);
		leds_fixture::TearDown();
	}
	std::string file(const char *name) { return read(&mc.led, name); }
};

} // namespace

TEST_F(multicolor, the_colour_count_must_be_1_to_15)
{
	EXPECT_EQ(led_classdev_multicolor_register_ext(parent(), nullptr, nullptr), -EINVAL);
	// The values just outside the accepted range at either end.
	for (u32 n : {0u, 16u}) {
		mc.color_count = n;
		EXPECT_EQ(led_classdev_multicolor_register_ext(parent(), &mc, nullptr), -EINVAL) << n;
	}
	struct led_subled many[15] = {};
	mc.subleds = many;
	mc.color_count = 15;
	ASSERT_EQ(led_classdev_multicolor_register_ext(parent(), &mc, nullptr), 0);
	EXPECT_EQ(file("multi_intensity"), "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
	// many is local to this test, so the LED is taken off and subleds pointed back at the
	// fixture's array before the test returns.
	led_classdev_multicolor_unregister(&mc);
	led_classdev_multicolor_unregister(nullptr);
	mc.subleds = subs;
	mc.color_count = 1;
	ASSERT_EQ(led_classdev_multicolor_register_ext(parent(), &mc, nullptr), 0);
	EXPECT_EQ(file("multi_index"), "red\n");
}

TEST_F(multicolor, the_sub_led_files)
{
	const struct attribute_group *driver_groups[] = {&probe_group, nullptr};
	mc.led.groups = driver_groups;
	ASSERT_EQ(led_classdev_multicolor_register_ext(parent(), &mc, nullptr), 0);
	EXPECT_FALSE(has_file(&mc.led, "probe")) << "the multicolour files replace the driver's";
	EXPECT_EQ(file("multi_index"), "red green blue\n");
	EXPECT_EQ(file("multi_intensity"), "0 0 0\n");

	struct {
		const char *text;
		ssize_t result;
	} cases[] = {{"10 20 30\n", 9},	       {"10 20 30", 8},		{" 1\t2 3\n", 7},   {"10 20", -EINVAL},
		     {"10 20 30 40", -EINVAL}, {"10 20 30 x", -EINVAL}, {"a b c", -EINVAL}, {"0x10 010 -1\n", 12}};
	// Keeps the last accepted values. A refused line must change nothing, not even when its first
	// three numbers were good, as in "10 20 30 x".
	u32 want[3] = {0, 0, 0};
	for (auto &c : cases) {
		EXPECT_EQ(write(&mc.led, "multi_intensity", c.text), c.result) << c.text;
		if (c.result > 0) {
			const char *p = c.text;
			// Base 0 follows the prefixes as the file does: "0x10 010 -1" gives 16, 8 and -1. Each
			// call moves p past the number it read.
			for (auto &w : want)
				w = (u32)strtol(p, (char **)&p, 0);
		}
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(subs[i].intensity, want[i]) << c.text << " " << i;
	}
	EXPECT_EQ(file("multi_intensity"), "16 8 -1\n");
}

TEST_F(multicolor, a_new_intensity_remixes_at_the_current_brightness)
{
	ASSERT_EQ(led_classdev_multicolor_register_ext(parent(), &mc, nullptr), 0);
	led_set_brightness(&mc.led, 128);
	// Drops the mix made by setting the brightness, leaving only the one the write causes.
	mixes.clear();
	// At level 128 the sums are 32767, 16511 and 255, which divided by 255 give 128, 64 and 1.
	EXPECT_EQ(write(&mc.led, "multi_intensity", "255 128 1\n"), 10);
	// (128 * i + 127) / 255: nearest, halves up.
	EXPECT_EQ(mixes, (std::vector<u32>{128, 64, 1}));
	// While a blink owns the level, nothing is written.
	unsigned long on = 100, off = 100;
	led_blink_set(&mc.led, &on, &off);
	// Starting the blink may itself have written levels, so they are dropped before the check.
	mixes.clear();
	EXPECT_EQ(write(&mc.led, "multi_intensity", "1 1 1\n"), 6);
	EXPECT_TRUE(mixes.empty());
	led_stop_software_blink(&mc.led);
}

TEST_F(multicolor, components_round_to_the_nearest)
{
	// The mix divides by this value, which is still zero as the LED is not registered in this
	// test.
	mc.led.max_brightness = 255;
	struct {
		// Adding 127 before dividing by 255 does the rounding: 1 x 127 gives 254 / 255 = 0, while
		// 1 x 128 gives 255 / 255 = 1. Likewise 100 x 51 gives 5227 / 255 = 20.
		u32 brightness, intensity, expected;
	} cases[] = {{255, 255, 255}, {0, 255, 0}, {1, 127, 0}, {1, 128, 1}, {100, 51, 20}, {200, 3, 2}};
	for (auto &c : cases) {
		subs[0].intensity = c.intensity;
		EXPECT_EQ(led_mc_calc_color_components(&mc, c.brightness), 0);
		EXPECT_EQ(subs[0].brightness, c.expected) << c.brightness << " x " << c.intensity;
	}
}

TEST_F(multicolor, a_managed_registration)
{
	// The second managed unregistration below warns, as nothing is left to release, and the
	// warning is announced here beforehand.
	ktest_expect_warning("drivers/leds/multicolor.cpp:");
	struct platform_device *pdev = platform_device_register_simple("led-mc", 0, nullptr, 0);
	ASSERT_FALSE(IS_ERR(pdev));
	ASSERT_EQ(devm_led_classdev_multicolor_register_ext(&pdev->dev, &mc, nullptr), 0);
	EXPECT_NE(mc.led.dev, nullptr);
	devm_led_classdev_multicolor_unregister(&pdev->dev, &mc);
	EXPECT_EQ(mc.led.dev, nullptr);
	// Counted just before the repeated call, so the one extra warning can only be its own.
	unsigned int warnings = ktest_warning_count();
	devm_led_classdev_multicolor_unregister(&pdev->dev, &mc);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	mc.color_count = 0;
	EXPECT_EQ(devm_led_classdev_multicolor_register_ext(&pdev->dev, &mc, nullptr), -EINVAL);
	mc.color_count = 3;
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(devm_led_classdev_multicolor_register_ext(&pdev->dev, &mc, nullptr), -ENOMEM);
	}
	EXPECT_EQ(mc.led.dev, nullptr);
	mc.color_count = 3;
	ASSERT_EQ(devm_led_classdev_multicolor_register_ext(&pdev->dev, &mc, nullptr), 0);
	platform_device_unregister(pdev);
	EXPECT_EQ(mc.led.dev, nullptr) << "released with the device";
}
