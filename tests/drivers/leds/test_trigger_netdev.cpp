// The "netdev" trigger: its files, the device it follows by name (before
// and after the device exists, through a rename), the link it shows (any,
// by speed, by duplex), blinks for traffic, and the hand-over to hardware
// that runs the trigger itself.
#include "led_test.h"
#include "support/fake_netdev.h"

#include <zelvo/rtnetlink.h>

using namespace ledtest;

// The tests drive the trigger as a user would, through an LED's files, and judge it by the
// brightness values and write times that the test LED records. The fixture starts the trigger
// once, then each test creates fake network devices, puts LEDs on them with follower() or
// hardware_led(), and moves the clock with ticks(). Queued work has to run before a result is
// read, so the helpers that create, destroy or change a device end by running it. Hardware LEDs go
// through the hw_ callbacks, whose answers a test sets beforehand and whose arguments it inspects
// afterwards.
int netdev_trigger_start(void);

namespace {

// A test LED whose hardware can run the netdev trigger for one device.
struct hw_led : test_led {
	// The device that hw_device() reports. It stays null for hardware that belongs to no device.
	struct device *bound = nullptr;
	// Bit mask of LED_NETDEV_ modes. A test can fill it before activation to play a mode already
	// running, and each hw_set() replaces it.
	unsigned long hw_mode = 0;
	int supported_result = 0, get_result = 0;
	// The masks passed to hw_supported() and hw_set(), oldest first. Their size tells whether the
	// hardware was asked at all.
	std::vector<unsigned long> checked, set;
};

// The cast holds only for an LED that really is a hw_led. hardware_led() alone installs the
// callbacks that use it, so a plain test_led must not be given them.
hw_led *hw_of(struct led_classdev *cdev) { return static_cast<hw_led *>(test_led_of(cdev)); }
int hw_supported(struct led_classdev *cdev, unsigned long modes)
{
	// Recorded before the answer is given, so a refused mode counts as a question too.
	hw_of(cdev)->checked.push_back(modes);
	return hw_of(cdev)->supported_result;
}
int hw_set(struct led_classdev *cdev, unsigned long modes)
{
	hw_of(cdev)->set.push_back(modes);
	hw_of(cdev)->hw_mode = modes;
	return 0;
}
int hw_get(struct led_classdev *cdev, unsigned long *modes)
{
	*modes = hw_of(cdev)->hw_mode;
	return hw_of(cdev)->get_result;
}
struct device *hw_device(struct led_classdev *cdev) { return hw_of(cdev)->bound; }

struct trigger_netdev : leds_fixture {
	// Devices that TearDown() still has to destroy. destroy() removes its entry, so no device is
	// destroyed twice.
	std::vector<struct fake_netdev *> devices;
	// Held by pointer so that an LED keeps its address when the vector grows; registration and the
	// tests hold on to that address. They are freed with the fixture object, after TearDown().
	std::vector<std::unique_ptr<hw_led>> hw_leds;

	static void SetUpTestSuite()
	{
		leds_fixture::SetUpTestSuite();
		static bool started;
		if (!started) {
			// Set before the start is tried, so a repeated suite set-up neither boots nor
			// registers the trigger a second time.
			started = true;
			fake_netdev_boot();
			ASSERT_EQ(netdev_trigger_start(), 0);
		}
	}
	void TearDown() override
	{
		// The base fixture goes first, while the devices its LEDs may still follow exist.
		leds_fixture::TearDown();
		for (auto *d : devices)
			fake_netdev_destroy(d);
		devices.clear();
		// Work queued by the destruction runs here instead of leaking into the next test.
		ktest_run_tasks();
	}
	// Creates a device and, unless up is false, opens it. A failed creation is recorded as a test
	// failure and returns null, which callers do not check.
	struct fake_netdev *netdev(const char *name, bool up = true)
	{
		fake_netdev_opts opts;
		opts.link_settings = true;
		struct fake_netdev *fd = fake_netdev_create(name, opts);
		EXPECT_NE(fd, nullptr) << name;
		if (fd) {
			devices.push_back(fd);
			if (up)
				EXPECT_EQ(fake_netdev_open(fd), 0);
			ktest_run_tasks();
		}
		return fd;
	}
	void destroy(struct fake_netdev *fd)
	{
		fake_netdev_destroy(fd);
		devices.erase(std::remove(devices.begin(), devices.end(), fd), devices.end());
		ktest_run_tasks();
	}
	// Registers an LED and puts it on the trigger. A successful write returns the bytes taken, 6
	// for "netdev".
	test_led *follower(const char *name, op kind = op::nosleep)
	{
		test_led *t = led(name, kind);
		EXPECT_EQ(reg(t), 0);
		EXPECT_EQ(write_trigger(&t->cdev, "netdev"), 6);
		return t;
	}
	hw_led *hardware_led(const char *name, struct device *bound)
	{
		hw_leds.push_back(std::make_unique<hw_led>());
		hw_led *h = hw_leds.back().get();
		h->cdev.name = name;
		h->cdev.set_brightness = test_led_set;
		// Has to equal the name of the trigger for the hardware to be considered; a later test
		// changes it to see the hardware ignored.
		h->cdev.hw_trigger_name = "netdev";
		h->cdev.hw_mode_supported = hw_supported;
		h->cdev.hw_mode_set = hw_set;
		h->cdev.hw_mode_get = hw_get;
		h->cdev.hw_mode_device = hw_device;
		h->bound = bound;
		// Registered only once the callbacks and the device are in place, so the LED core never
		// sees a half-filled LED.
		EXPECT_EQ(reg(h), 0);
		return h;
	}
	// Writes a file and expects the whole text to be taken, newline included: "tnd0\n" must return
	// 5.
	static void set(struct led_classdev *cdev, const char *file, const char *value)
	{
		EXPECT_EQ(write(cdev, file, value), (ssize_t)strlen(value)) << file << "=" << value;
	}
	// Lets the clock run, one jiffy at a time, with the work after each.
	static void ticks(unsigned long n)
	{
		// Single steps let work queued by a timer run in the jiffy it fell due. One jump of n
		// would run it all at the end and spoil the recorded times.
		for (unsigned long i = 0; i < n; i++) {
			ktest_tick(1);
			ktest_run_tasks();
		}
	}
	// The link watch reports a change at once, or a second after the last one.
	static void carrier(struct fake_netdev *fd, bool on)
	{
		fake_netdev_set_carrier(fd, on);
		// HZ jiffies make one second, and the extra one steps past the end of that delay.
		ticks(HZ + 1);
	}
};

} // namespace

TEST_F(trigger_netdev, the_interval_file)
{
	test_led *t = follower("nd-interval");
	EXPECT_EQ(read(&t->cdev, "interval"), "50\n");
	// The rows run in order on one LED, so each starts from the value the row before left. Values
	// outside 5 to 10000 are taken without an error but change nothing: "10001" returns 5 and 50
	// stays. The interval is kept in jiffies of 10 ms, so "5" rounds up to one jiffy and reads
	// back as 10. Hexadecimal is accepted, 0x32 being 50.
	struct {
		const char *text;
		ssize_t result;
		const char *reads;
	} cases[] = {{"4", 1, "50\n"},	  {"10001", 5, "50\n"}, {"5", 1, "10\n"},	  {"10000", 5, "10000\n"},
		     {"100", 3, "100\n"}, {"0x32", 4, "50\n"},	{"abc", -EINVAL, "50\n"}, {"-5", -EINVAL, "50\n"}};
	for (auto &c : cases) {
		EXPECT_EQ(write(&t->cdev, "interval", c.text), c.result) << c.text;
		EXPECT_EQ(read(&t->cdev, "interval"), c.reads) << c.text;
	}
	EXPECT_EQ(read(&t->cdev, "offloaded"), "0\n");
	EXPECT_EQ(read(&t->cdev, "device_name"), "\n");
}

TEST_F(trigger_netdev, a_link_and_a_speed_exclude_each_other)
{
	test_led *t = follower("nd-modes");
	set(&t->cdev, "link", "1");
	EXPECT_EQ(write(&t->cdev, "link_100", "1"), -EINVAL);
	// A refused write must leave both files as they were, the new mode off and the old one on.
	EXPECT_EQ(read(&t->cdev, "link_100"), "0\n");
	EXPECT_EQ(read(&t->cdev, "link"), "1\n");
	set(&t->cdev, "link", "0");
	for (const char *speed : {"link_10", "link_100", "link_1000", "link_2500", "link_5000", "link_10000"}) {
		set(&t->cdev, speed, "1");
		EXPECT_EQ(write(&t->cdev, "link", "1"), -EINVAL) << speed;
		set(&t->cdev, speed, "0");
	}
	// These modes combine with "link", so it can be switched on and off while each of them is set.
	for (const char *other : {"half_duplex", "full_duplex", "tx", "rx"}) {
		set(&t->cdev, other, "0x1");
		EXPECT_EQ(read(&t->cdev, other), "1\n") << other;
		set(&t->cdev, "link", "1");
		set(&t->cdev, "link", "0");
		EXPECT_EQ(write(&t->cdev, other, "x"), -EINVAL);
		set(&t->cdev, other, "0");
	}
}

TEST_F(trigger_netdev, a_name_is_followed_before_the_device_exists)
{
	test_led *t = follower("nd-later");
	set(&t->cdev, "link", "1");
	set(&t->cdev, "device_name", "tnd0\n");
	EXPECT_EQ(read(&t->cdev, "device_name"), "tnd0\n");
	EXPECT_EQ(t->cdev.brightness, 0u);
	// Left closed so that registering and opening are seen as separate steps.
	struct fake_netdev *fd = netdev("tnd0", false);
	int refs = netdev_refcnt_read(fd->dev);
	EXPECT_EQ(t->cdev.brightness, 0u) << "registered, not up";
	ASSERT_EQ(fake_netdev_open(fd), 0);
	ktest_run_tasks();
	EXPECT_EQ(t->cdev.brightness, 255u) << "up with its carrier";
	carrier(fd, false);
	EXPECT_EQ(t->cdev.brightness, 0u) << "carrier lost";
	carrier(fd, true);
	EXPECT_EQ(t->cdev.brightness, 255u);
	destroy(fd);
	EXPECT_EQ(t->cdev.brightness, 0u) << "gone";
	EXPECT_EQ(read(&t->cdev, "device_name"), "tnd0\n") << "still the name followed";
	(void)refs;

	// Set while the device exists: its link state is read at once.
	struct fake_netdev *now = netdev("tnd1");
	set(&t->cdev, "device_name", "tnd1");
	// No event and no queued work comes between the write of the name and this check, so the write
	// itself must have read the link.
	EXPECT_EQ(t->cdev.brightness, 255u);
	set(&t->cdev, "device_name", "\n");
	EXPECT_EQ(t->cdev.brightness, 0u) << "an empty name follows nothing";
	(void)now;
}

TEST_F(trigger_netdev, a_device_renamed_to_the_name_is_followed)
{
	struct fake_netdev *other = netdev("tnd-other");
	struct fake_netdev *first = netdev("tnd2");
	test_led *t = follower("nd-rename");
	set(&t->cdev, "link", "1");
	set(&t->cdev, "device_name", "tnd2");
	EXPECT_EQ(t->cdev.brightness, 255u);
	// dev_change_name() has to be called with the RTNL lock held.
	rtnl_lock();
	// The first device gives the name up before the other takes it, as two devices in one
	// namespace cannot share a name.
	ASSERT_EQ(dev_change_name(first->dev, "tnd-old"), 0);
	ASSERT_EQ(dev_change_name(other->dev, "tnd2"), 0);
	rtnl_unlock();
	ktest_run_tasks();
	// The first device loses its carrier while the other keeps its own, so an LED still tied to
	// the old device would go dark here.
	carrier(first, false);
	EXPECT_EQ(t->cdev.brightness, 255u) << "the renamed one is followed now";
	carrier(other, false);
	EXPECT_EQ(t->cdev.brightness, 0u);
}

TEST_F(trigger_netdev, names_of_16_bytes_or_more_are_refused)
{
	test_led *t = follower("nd-long");
	EXPECT_EQ(write(&t->cdev, "device_name", "abcdefghijklmnop"), -EINVAL);
	EXPECT_EQ(write(&t->cdev, "device_name", "abcdefghijklmno\n"), -EINVAL) << "16 bytes with the newline";
	set(&t->cdev, "device_name", "abcdefghijklmno");
	// 15 characters are the longest name, since the 16 bytes include the terminating zero. The
	// newline read back is added by the file.
	EXPECT_EQ(read(&t->cdev, "device_name"), "abcdefghijklmno\n");
}

TEST_F(trigger_netdev, the_link_by_speed_and_duplex)
{
	struct fake_netdev *fd = netdev("tnd3");
	test_led *t = follower("nd-speed");
	set(&t->cdev, "device_name", "tnd3");
	// Duplex 0 is half, 1 is full and 0xff is unknown, which does not count as full. A speed mode
	// ignores duplex: link_1000 lights at 1000 with half duplex.
	struct {
		const char *mode;
		u32 speed;
		u8 duplex;
		bool on;
	} cases[] = {{"link_10", 10, 1, true},		{"link_10", 100, 1, false},	{"link_100", 100, 1, true},
		     {"link_1000", 1000, 0, true},	{"link_1000", 100, 0, false},	{"link_2500", 2500, 1, true},
		     {"link_5000", 5000, 1, true},	{"link_10000", 10000, 1, true}, {"link_10000", 5000, 1, false},
		     {"half_duplex", 100, 0, true},	{"half_duplex", 100, 1, false}, {"full_duplex", 1000, 1, true},
		     {"full_duplex", 1000, 0xff, false}};
	for (auto &c : cases) {
		// Plain assignments to the fake raise no event. The name is written again after the mode
		// so that the trigger reads the new settings.
		fd->link_speed = c.speed;
		fd->link_duplex = c.duplex;
		set(&t->cdev, c.mode, "1");
		set(&t->cdev, "device_name", "tnd3");
		EXPECT_EQ(t->cdev.brightness, c.on ? 255u : 0u) << c.mode << " at " << c.speed << "/" << (int)c.duplex;
		set(&t->cdev, c.mode, "0");
	}
	// Link settings that cannot be read: only "link" shows it.
	fd->link_result = -EOPNOTSUPP;
	set(&t->cdev, "link_100", "1");
	set(&t->cdev, "device_name", "tnd3");
	EXPECT_EQ(t->cdev.brightness, 0u);
	set(&t->cdev, "link_100", "0");
	set(&t->cdev, "link", "1");
	EXPECT_EQ(t->cdev.brightness, 255u);
}

TEST_F(trigger_netdev, received_packets_blink_once_a_poll)
{
	struct fake_netdev *fd = netdev("tnd4");
	test_led *t = follower("nd-rx");
	set(&t->cdev, "device_name", "tnd4");
	set(&t->cdev, "rx", "1");
	// At the default 50 ms a poll comes every 100 ms, or 10 jiffies, so 12 jiffies see one pass.
	// Clearing the records then leaves only writes caused by the packets below.
	ticks(12);
	t->writes.clear();
	t->at.clear();
	fake_netdev_count(fd, 3, 0);
	// Up to 10 jiffies until the poll, then 5 on and 5 off, so a whole blink fits into 25.
	ticks(25);
	// Resting off: on for the interval, then off; one blink.
	ASSERT_GE(t->writes.size(), 2u);
	EXPECT_EQ(t->writes[0], 255u);
	EXPECT_EQ(t->writes[1], 0u);
	// 50 ms are 5 jiffies; one jiffy either way is allowed.
	EXPECT_NEAR((double)(t->at[1] - t->at[0]), 5, 1);
	size_t writes = t->writes.size();
	// Four more polls pass. The three packets together were worth a single blink.
	ticks(40);
	EXPECT_EQ(t->writes.size(), writes) << "no traffic, no blink";
	// Sent packets do not count without "tx".
	fake_netdev_count(fd, 0, 5);
	ticks(40);
	EXPECT_EQ(t->writes.size(), writes);
	set(&t->cdev, "tx", "1");
	// Nothing is sent after "tx" is set, so the five packets counted before must bring this blink.
	ticks(25);
	EXPECT_GT(t->writes.size(), writes);
}

TEST_F(trigger_netdev, with_a_link_shown_the_led_rests_on_and_blinks_off_then_on)
{
	struct fake_netdev *fd = netdev("tnd5");
	test_led *t = follower("nd-link-rx");
	set(&t->cdev, "device_name", "tnd5");
	set(&t->cdev, "link", "1");
	set(&t->cdev, "rx", "1");
	ticks(12);
	// The resting state is on here, so the blink below has to start with a write of 0.
	EXPECT_EQ(t->cdev.brightness, 255u);
	t->writes.clear();
	fake_netdev_count(fd, 1, 0);
	ticks(25);
	ASSERT_GE(t->writes.size(), 2u);
	EXPECT_EQ(t->writes[0], 0u);
	EXPECT_EQ(t->writes[1], 255u);
}

TEST_F(trigger_netdev, polls_come_every_two_intervals)
{
	struct fake_netdev *fd = netdev("tnd6");
	test_led *t = follower("nd-period");
	set(&t->cdev, "device_name", "tnd6");
	set(&t->cdev, "interval", "100");
	set(&t->cdev, "rx", "1");
	// An interval of 100 ms gives a poll every 200 ms, or 20 jiffies, so the first one is over
	// after 25.
	ticks(25);
	t->writes.clear();
	t->at.clear();
	// A packet in every jiffy gives each poll fresh traffic. 90 jiffies hold about four polls, and
	// three blinks are enough below.
	for (int i = 0; i < 90; i++) {
		fake_netdev_count(fd, 1, 0);
		ticks(1);
	}
	std::vector<unsigned long> ons;
	// Only the writes that light the LED are kept, so the gaps measured run from the start of one
	// blink to the start of the next.
	for (size_t i = 0; i < t->writes.size(); i++)
		if (t->writes[i])
			ons.push_back(t->at[i]);
	// With fewer than two entries the loop below would compare nothing and pass.
	ASSERT_GE(ons.size(), 3u);
	for (size_t i = 1; i < ons.size(); i++)
		EXPECT_NEAR((double)(ons[i] - ons[i - 1]), 20, 2) << "a blink per 200 ms poll";
}

TEST_F(trigger_netdev, hardware_that_can_runs_the_mode_itself)
{
	struct fake_netdev *fd = netdev("tnd7");
	// The LED's hardware belongs to this very device, which is what allows the trigger to hand
	// over.
	hw_led *h = hardware_led("nd-hw", &fd->dev->dev);
	h->hw_mode = BIT(LED_NETDEV_TX) | BIT(LED_NETDEV_RX);
	ASSERT_EQ(write_trigger(&h->cdev, "netdev"), 6);
	// The hardware's device and mode are taken over at activation.
	EXPECT_EQ(read(&h->cdev, "device_name"), "tnd7\n");
	EXPECT_EQ(read(&h->cdev, "offloaded"), "1\n");
	EXPECT_EQ(read(&h->cdev, "tx"), "1\n");
	// The interval cannot be changed while the hardware runs the mode.
	EXPECT_EQ(write(&h->cdev, "interval", "100"), -EINVAL);
	set(&h->cdev, "link_1000", "1");
	// The hardware gets the complete mask, the two modes it started with plus the new one, and not
	// just the bit that changed.
	EXPECT_EQ(h->checked.back(), BIT(LED_NETDEV_TX) | BIT(LED_NETDEV_RX) | BIT(LED_NETDEV_LINK_1000));
	EXPECT_EQ(h->set.back(), BIT(LED_NETDEV_TX) | BIT(LED_NETDEV_RX) | BIT(LED_NETDEV_LINK_1000));
	EXPECT_EQ(read(&h->cdev, "offloaded"), "1\n");
	size_t writes = h->writes.size();
	fake_netdev_count(fd, 4, 4);
	// 20 jiffies cover two software polls, had they been running.
	ticks(20);
	EXPECT_EQ(h->writes.size(), writes) << "no software blink";

	// A mode the hardware cannot show stays in software, silently for -EOPNOTSUPP.
	KlogCapture log;
	h->supported_result = -EOPNOTSUPP;
	set(&h->cdev, "half_duplex", "1");
	EXPECT_EQ(read(&h->cdev, "offloaded"), "0\n");
	EXPECT_FALSE(log.contains("Current mode check failed"));
	set(&h->cdev, "interval", "100");
	h->supported_result = -EIO;
	set(&h->cdev, "half_duplex", "0");
	EXPECT_EQ(read(&h->cdev, "offloaded"), "0\n") << "not the default interval";
	// The two questions were for link_1000 and the first half_duplex. Activation asked nothing,
	// and neither did the write made at 100 ms, so the -EIO waiting there went unseen.
	EXPECT_EQ(h->checked.size(), 2u) << "not even asked";
	set(&h->cdev, "interval", "50");
	set(&h->cdev, "half_duplex", "1");
	EXPECT_EQ(read(&h->cdev, "offloaded"), "0\n");
	// -EIO is -5. Unlike -EOPNOTSUPP it is logged, but the mode falls back to software all the
	// same.
	EXPECT_TRUE(log.contains("Current mode check failed with error -5")) << log.joined();
	h->supported_result = 0;
	set(&h->cdev, "half_duplex", "0");
	// Falling back is not final: each change of mode decides again, and the hardware now accepts.
	EXPECT_EQ(read(&h->cdev, "offloaded"), "1\n");

	// Another device than the hardware's: software.
	struct fake_netdev *other = netdev("tnd8");
	set(&h->cdev, "device_name", "tnd8");
	set(&h->cdev, "link_1000", "0");
	// The interval is the default and the hardware would accept, so the device name alone keeps
	// this in software.
	EXPECT_EQ(read(&h->cdev, "offloaded"), "0\n");
	(void)other;
}

TEST_F(trigger_netdev, hardware_without_a_device_or_for_another_trigger_is_not_used)
{
	hw_led *h = hardware_led("nd-hw-nodev", nullptr);
	ASSERT_EQ(write_trigger(&h->cdev, "netdev"), 6);
	EXPECT_EQ(read(&h->cdev, "offloaded"), "0\n");
	EXPECT_EQ(read(&h->cdev, "device_name"), "\n");
	struct fake_netdev *fd = netdev("tnd9");
	hw_led *named = hardware_led("nd-hw-named", &fd->dev->dev);
	// Changed before the trigger is chosen, so activation already sees the other name.
	named->cdev.hw_trigger_name = "phy-own";
	ASSERT_EQ(write_trigger(&named->cdev, "netdev"), 6);
	EXPECT_EQ(read(&named->cdev, "offloaded"), "0\n");
	set(&named->cdev, "device_name", "tnd9");
	set(&named->cdev, "link", "1");
	// The device matches here, yet the mode was never offered to the hardware.
	EXPECT_TRUE(named->checked.empty());
	EXPECT_EQ(read(&named->cdev, "offloaded"), "0\n");
}

TEST_F(trigger_netdev, leaving_the_trigger_lets_the_device_go)
{
	struct fake_netdev *fd = netdev("tnd10");
	// Taken before the LED follows the device, so the one reference the trigger adds can be told
	// apart.
	int refs = netdev_refcnt_read(fd->dev);
	test_led *t = follower("nd-leave");
	set(&t->cdev, "device_name", "tnd10");
	set(&t->cdev, "link", "1");
	EXPECT_EQ(netdev_refcnt_read(fd->dev), refs + 1);
	EXPECT_EQ(write_trigger(&t->cdev, "none"), 4);
	// A reference kept after leaving would hold up the unregistering of the device.
	EXPECT_EQ(netdev_refcnt_read(fd->dev), refs);
	EXPECT_EQ(t->last(), 0u);
	size_t writes = t->writes.size();
	carrier(fd, false);
	carrier(fd, true);
	// The carrier went down and up again without a single write to the LED.
	EXPECT_EQ(t->writes.size(), writes) << "no notifier left";
	{
		// Every allocation fails inside this block, so activation cannot get its data.
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(write_trigger(&t->cdev, "netdev"), -ENOMEM);
	}
	// A failed activation leaves the LED with no trigger at all, not one half attached.
	EXPECT_EQ(t->cdev.trigger, nullptr);
}
