// The GPIO character device through the file layer: chip and line
// information, watches and their change records, line requests with their
// validation, values and configuration, edge events with sequence numbers
// and a bounded buffer, and files that outlive their chip.
#include <functional>
#include <vector>

#include "support/kfiles.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kboot.h"
#include "sim/fake_gpio.h"
#include "sim/fake_pic.h"

#include <uapi/gpio.h>
#include <zelvo/bitops.h>
#include <zelvo/device.h>
#include <zelvo/interrupt.h>
#include <zelvo/irq.h>
#include <zelvo/irqdesc.h>
#include <zelvo/kdev_t.h>
#include <zelvo/poll.h>

#include "../../../drivers/gpio/gpiolib.h"

namespace {

// Exercises the GPIO character device by calling its file operations directly on files opened on a
// fake 32-line bank, then comparing the returned records with the state of the fake hardware and
// the line descriptors. Each test gets a new bank wired to a fake interrupt controller, and the
// chip file made in SetUp() answers information, watch and request calls. A request yields a
// second file that carries values, configuration and edge events, and it must go back through
// release(). Interrupts are raised by hand, and their threads progress when the test runs the
// tasks.
class GpioCdev : public files_test {
protected:
	std::unique_ptr<fake_pic> pic;
	std::unique_ptr<fake_gpio> f;
	struct file *chip = nullptr;
	KlogCapture log;

	// The static flag keeps the boot steps to one run per process, so setting up the suite again
	// does not start the GPIO core twice.
	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		static bool booted;
		if (!booted) {
			device_model_init();
			ktest_boot_irq();
			ktest_workers_boot();
			ASSERT_EQ(gpio_core_start(), 0);
			booted = true;
		}
	}
	void SetUp() override
	{
		files_test::SetUp();
		pic = std::make_unique<fake_pic>(0xf0600000, 16);
		pic->flow = handle_level_irq;
		f = std::make_unique<fake_gpio>("gpio/bank", 32);
		// The interrupt wiring has to be in place before gpiochip_add_data(), which registers the
		// bank together with it.
		f->add_irq(pic.get(), 1);
		ASSERT_EQ(gpiochip_add_data(&f->gc, nullptr), 0);
		chip = open_chip(f->gc.gpio_dev);
		ASSERT_FALSE(IS_ERR(chip));
		// Drops what registration logged, so a test that searches the log sees messages from its
		// own actions.
		log.clear();
	}
	// Both the put and the removal are conditional because files_outlive_their_chip does them
	// itself. The chip file is closed and settled before the bank goes, and the interrupt
	// controller is freed after the bank that uses it.
	void TearDown() override
	{
		if (chip)
			fput(chip);
		settle();
		ktest_run_tasks();
		if (f->gc.gpio_dev)
			gpiochip_remove(&f->gc);
		pic.reset();
		files_test::TearDown();
	}
	// Creates a device node carrying the chip's own device number, so the open reaches the driver
	// by the same route as a real node. The result may be an error pointer, which callers test
	// with IS_ERR().
	struct file *open_chip(struct gpio_device *gdev)
	{
		std::string name = dev_name(&gdev->dev);
		struct dentry *d = make(name.c_str(), S_IFCHR | 0600);
		init_special_inode(d->d_inode, S_IFCHR | 0600, gdev->dev.devt);
		return open(d, O_RDONLY);
	}
	// An ioctl on a record placed in user memory, copied back after.
	template <typename T> static long ioctl(struct file *file, unsigned int cmd, T *rec)
	{
		// The whole record travels both ways, even when the call fails, so *rec afterwards holds
		// whatever the driver left in user memory. Every call reuses offset 0.
		put_user_bytes(0, std::string((const char *)rec, sizeof(*rec)));
		long ret = file->f_op->unlocked_ioctl(file, cmd, (unsigned long)user(0));
		std::string back = get_user_bytes(0, sizeof(*rec));
		memcpy((void *)rec, back.data(), sizeof(*rec));
		return ret;
	}
	static ssize_t read(struct file *file, size_t n, std::string *out = nullptr)
	{
		// The position starts at zero on each call, so what a read returns depends on the driver's
		// queue. The data lands at 4096, clear of the ioctl record at 0, and *out is left
		// untouched on an error or an empty read.
		loff_t pos = 0;
		ssize_t ret = file->f_op->read(file, user(4096), n, &pos);
		if (out && ret > 0)
			*out = get_user_bytes(4096, (size_t)ret);
		return ret;
	}
	static struct gpioc_request request_of(std::initializer_list<u32> offsets, u64 flags, const char *consumer = "test")
	{
		struct gpioc_request r = {};
		for (u32 o : offsets)
			r.offsets[r.line_count++] = o;
		r.config.flags = flags;
		strscpy(r.consumer, consumer, sizeof(r.consumer));
		return r;
	}
	// The request's file, or null with *err set.
	struct file *request(struct gpioc_request r, long *err = nullptr)
	{
		long ret = ioctl(chip, GPIOC_IOC_REQUEST, &r);
		if (err)
			*err = ret;
		if (ret)
			return nullptr;
		struct file *lf = fget((unsigned int)r.fd);
		EXPECT_NE(lf, nullptr);
		// The descriptor's reference stays in the table; ours is for the test.
		return lf;
	}
	// The caller holds a file but not its descriptor, so the table is searched for it, up to
	// descriptor 63. Settling at the end lets tests check straight away that the lines were given
	// back.
	void release(struct file *lf)
	{
		// The table's reference and ours.
		for (unsigned int fd = 0; fd < 64; fd++) {
			// Each probe takes a reference of its own, which has to be dropped whether or not the
			// file matches.
			struct file *t = fget(fd);
			if (t == lf) {
				fput(t);
				close_fd(fd);
				break;
			}
			if (t)
				fput(t);
		}
		fput(lf);
		settle();
	}
	std::vector<struct gpioc_event> events(struct file *lf)
	{
		std::string bytes;
		std::vector<struct gpioc_event> v;
		// Makes an empty queue return -EAGAIN instead of sleeping. The flag stays set on the file,
		// so later plain reads of it do not block either.
		lf->f_flags |= O_NONBLOCK;
		ssize_t n = read(lf, 48 * 16, &bytes);
		// Signed arithmetic matters here: 144 bytes give records at 0, 48 and 96, while a negative
		// error fails the first test and gives an empty vector. One call collects at most 16
		// events.
		for (ssize_t at = 0; at + 48 <= n; at += 48) {
			struct gpioc_event e;
			memcpy(&e, bytes.data() + at, 48);
			v.push_back(e);
		}
		return v;
	}
	// An edge on a line, with the level it leaves; the handler thread runs.
	void edge(unsigned int line, bool high)
	{
		if (high)
			f->pad |= 1u << line;
		else
			f->pad &= ~(1u << line);
		// The pad is changed before the interrupt is raised, so a handler that samples the line
		// sees the new level.
		f->raise(line);
		ktest_run_tasks();
	}
	struct gpio_desc *desc(unsigned int off) { return gpiochip_get_desc(&f->gc, off); }
	static __poll_t poll_now_file(struct file *file) { return vfs_poll(file, nullptr); }
	static std::string fdinfo_text_of(struct file *file)
	{
		char buf[512] = {};
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf);
		file->f_op->show_fdinfo(&m, file);
		return std::string(buf, m.count);
	}
};

TEST_F(GpioCdev, chip_and_line_information)
{
	struct gpioc_chip_info ci;
	// Filled with ones so that a field the driver failed to write, or a string it left
	// unterminated, would show in the checks.
	memset(&ci, 0xff, sizeof(ci));
	ASSERT_EQ(ioctl(chip, GPIOC_IOC_CHIP_INFO, &ci), 0);
	EXPECT_STREQ(ci.name, dev_name(&f->gc.gpio_dev->dev));
	EXPECT_STREQ(ci.label, "gpio/bank");
	EXPECT_EQ(ci.lines, 32u);

	struct gpioc_line_info li = {};
	li.offset = 4;
	ASSERT_EQ(ioctl(chip, GPIOC_IOC_LINE_INFO, &li), 0);
	// A free line reports its direction alone, without the used flag.
	EXPECT_EQ(li.flags, (u64)GPIOC_FLAG_INPUT);
	EXPECT_STREQ(li.consumer, "");

	// A consumer with a slash keeps it; the interrupt's name cannot.
	struct file *lf = request(request_of({4}, GPIOC_FLAG_INPUT | GPIOC_FLAG_EDGE_RISING | GPIOC_FLAG_ACTIVE_LOW,
					     "door/bell"));
	ASSERT_NE(lf, nullptr);
	ASSERT_EQ(ioctl(chip, GPIOC_IOC_LINE_INFO, &li), 0);
	EXPECT_STREQ(li.consumer, "door/bell");
	EXPECT_EQ(li.flags, (u64)(GPIOC_FLAG_USED | GPIOC_FLAG_INPUT | GPIOC_FLAG_EDGE_RISING | GPIOC_FLAG_ACTIVE_LOW));
	struct irq_desc *id = irq_desc_lookup((unsigned int)gpiod_to_irq(desc(4)));
	ASSERT_NE(id->action, nullptr);
	EXPECT_STREQ(id->action->name, "door:bell");
	EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data((unsigned int)gpiod_to_irq(desc(4)))),
		  (unsigned int)IRQ_TYPE_EDGE_FALLING)
		<< "rising logical edge of an active-low line";
	EXPECT_EQ(fdinfo_text_of(lf), "gpio-chip:\t" + std::string(dev_name(&f->gc.gpio_dev->dev)) + "\ngpio-line:\t4\n");
	release(lf);

	struct {
		u32 offset;
		u32 pad;
		long result;
	} bad[] = {{32, 0, -EINVAL}, {1000, 0, -EINVAL}, {0, 1, -EINVAL}};
	for (const auto &c : bad) {
		struct gpioc_line_info b = {};
		b.offset = c.offset;
		b.padding[3] = c.pad;
		EXPECT_EQ(ioctl(chip, GPIOC_IOC_LINE_INFO, &b), c.result) << c.offset;
	}
	u32 dummy = 0;
	EXPECT_EQ(ioctl(chip, 0xC004B4FFu, &dummy), -EINVAL) << "no other ioctls";
}

TEST_F(GpioCdev, requests_are_validated_before_any_line_is_taken)
{
	struct case_t {
		const char *what;
		std::function<void(struct gpioc_request &)> edit;
		long result;
	} cases[] = {
		{"no lines", [](auto &r) { r.line_count = 0; }, -EINVAL},
		{"65 lines", [](auto &r) { r.line_count = 65; }, -EINVAL},
		{"request padding", [](auto &r) { r.padding[4] = 1; }, -EINVAL},
		{"config padding", [](auto &r) { r.config.padding[0] = 1; }, -EINVAL},
		{"11 attributes", [](auto &r) { r.config.attr_count = 11; }, -EINVAL},
		{"used flag", [](auto &r) { r.config.flags = GPIOC_FLAG_USED | GPIOC_FLAG_INPUT; }, -EINVAL},
		{"unknown flag", [](auto &r) { r.config.flags = (1ull << 13) | GPIOC_FLAG_INPUT; }, -EINVAL},
		{"output with edge", [](auto &r) { r.config.flags = GPIOC_FLAG_OUTPUT | GPIOC_FLAG_EDGE_RISING; }, -EINVAL},
		{"edge without direction", [](auto &r) { r.config.flags = GPIOC_FLAG_EDGE_FALLING; }, -EINVAL},
		{"input with open drain", [](auto &r) { r.config.flags = GPIOC_FLAG_INPUT | GPIOC_FLAG_OPEN_DRAIN; },
		 -EINVAL},
		{"both drives",
		 [](auto &r) { r.config.flags = GPIOC_FLAG_OUTPUT | GPIOC_FLAG_OPEN_DRAIN | GPIOC_FLAG_OPEN_SOURCE; },
		 -EINVAL},
		{"in and out", [](auto &r) { r.config.flags = GPIOC_FLAG_INPUT | GPIOC_FLAG_OUTPUT; }, -EINVAL},
		{"bias without direction", [](auto &r) { r.config.flags = GPIOC_FLAG_BIAS_PULL_UP; }, -EINVAL},
		{"two biases",
		 [](auto &r) { r.config.flags = GPIOC_FLAG_INPUT | GPIOC_FLAG_BIAS_PULL_UP | GPIOC_FLAG_BIAS_DISABLED; },
		 -EINVAL},
		{"hardware clock",
		 [](auto &r) { r.config.flags = GPIOC_FLAG_INPUT | GPIOC_FLAG_EDGE_RISING | GPIOC_FLAG_EVENT_CLOCK_HW; },
		 -EOPNOTSUPP},
		{"debounce on an output",
		 [](auto &r) {
			 r.config.flags = GPIOC_FLAG_OUTPUT;
			 r.config.attr_count = 1;
			 r.config.attrs[0].attr.id = GPIOC_ATTR_DEBOUNCE;
			 r.config.attrs[0].attr.debounce_us = 10;
			 r.config.attrs[0].mask = 0x2;
		 },
		 -EINVAL},
		{"a flags attribute overrides the default",
		 [](auto &r) {
			 r.config.flags = GPIOC_FLAG_INPUT;
			 r.config.attr_count = 1;
			 r.config.attrs[0].attr.id = GPIOC_ATTR_FLAGS;
			 r.config.attrs[0].attr.flags = GPIOC_FLAG_INPUT | GPIOC_FLAG_OPEN_SOURCE;
			 r.config.attrs[0].mask = 0x2;
		 },
		 -EINVAL},
		{"offset beyond the chip", [](auto &r) { r.offsets[1] = 32; }, -EINVAL},
		{"the same line twice", [](auto &r) { r.offsets[1] = 3; }, -EBUSY},
	};
	for (const auto &c : cases) {
		struct gpioc_request r = request_of({3, 5}, GPIOC_FLAG_INPUT);
		c.edit(r);
		long err = 0;
		EXPECT_EQ(request(r, &err), nullptr) << c.what;
		EXPECT_EQ(err, c.result) << c.what;
		EXPECT_FALSE(test_bit(GPIOD_FL_REQUESTED, &desc(3)->flags)) << c.what << ": the first line went back";
		EXPECT_EQ(desc(3)->label, nullptr) << c.what;
	}

	// A line someone else holds.
	ASSERT_EQ(gpiod_request(desc(5), "kernel"), 0);
	long err = 0;
	EXPECT_EQ(request(request_of({3, 5}, GPIOC_FLAG_INPUT), &err), nullptr);
	EXPECT_EQ(err, -EBUSY);
	EXPECT_FALSE(test_bit(GPIOD_FL_REQUESTED, &desc(3)->flags));
	gpiod_put(desc(5));

	// Edges need a buffer of two at least.
	struct gpioc_request small = request_of({3}, GPIOC_FLAG_INPUT | GPIOC_FLAG_EDGE_RISING);
	// The other edge tests leave this at 0 and succeed, so zero is accepted while an explicit 1 is
	// refused.
	small.event_buffer = 1;
	EXPECT_EQ(request(small, &err), nullptr);
	EXPECT_EQ(err, -EINVAL);
	EXPECT_FALSE(test_bit(GPIOD_FL_REQUESTED, &desc(3)->flags));
	EXPECT_EQ(irq_desc_lookup((unsigned int)gpiod_to_irq(desc(3)))->action, nullptr);
}

TEST_F(GpioCdev, values_and_configuration_of_a_request)
{
	struct gpioc_request r = request_of({1, 2, 7}, GPIOC_FLAG_OUTPUT);
	r.config.attr_count = 2;
	r.config.attrs[0].attr.id = GPIOC_ATTR_OUTPUT_VALUES;
	r.config.attrs[0].attr.values = 0x5;
	r.config.attrs[0].mask = 0x3;
	r.config.attrs[1].attr.id = GPIOC_ATTR_FLAGS;
	r.config.attrs[1].attr.flags = GPIOC_FLAG_INPUT | GPIOC_FLAG_ACTIVE_LOW;
	r.config.attrs[1].mask = 0x4;
	struct file *lf = request(r);
	ASSERT_NE(lf, nullptr);
	EXPECT_EQ(f->driven & 0x86, 0x2u) << "line 1 high, line 2 low";
	EXPECT_TRUE(f->output & 0x6);
	EXPECT_FALSE(f->output & 0x80);
	EXPECT_STREQ(desc(7)->label, "test");

	f->pad = 0x0;
	struct gpioc_values v = {0, 0x7};
	ASSERT_EQ(ioctl(lf, GPIOC_IOC_GET_VALUES, &v), 0);
	EXPECT_EQ(v.bits, 0x5ull) << "line 7 reads low, active low: 1";
	v = {0, 0};
	// An empty mask selects no line and is an error, for reading as for setting.
	EXPECT_EQ(ioctl(lf, GPIOC_IOC_GET_VALUES, &v), -EINVAL);

	v = {0x2, 0x3};
	ASSERT_EQ(ioctl(lf, GPIOC_IOC_SET_VALUES, &v), 0);
	EXPECT_EQ(f->driven & 0x6, 0x4u);
	v = {0x4, 0x4};
	EXPECT_EQ(ioctl(lf, GPIOC_IOC_SET_VALUES, &v), -EPERM) << "line 7 is an input";
	v = {0, 0};
	EXPECT_EQ(ioctl(lf, GPIOC_IOC_SET_VALUES, &v), -EINVAL);

	// Reconfigured: line 1 becomes an input, the others keep theirs.
	struct gpioc_line_config lc = {};
	lc.attr_count = 1;
	lc.attrs[0].attr.id = GPIOC_ATTR_FLAGS;
	lc.attrs[0].attr.flags = GPIOC_FLAG_INPUT | GPIOC_FLAG_BIAS_PULL_UP;
	lc.attrs[0].mask = 0x1;
	ASSERT_EQ(ioctl(lf, GPIOC_IOC_SET_CONFIG, &lc), 0);
	EXPECT_FALSE(f->output & 0x2);
	EXPECT_TRUE(f->output & 0x4);
	EXPECT_TRUE(test_bit(GPIOD_FL_PULL_UP, &desc(1)->flags));
	// Edges come and go with reconfiguration.
	struct irq_desc *id = irq_desc_lookup((unsigned int)gpiod_to_irq(desc(1)));
	lc.attrs[0].attr.flags = GPIOC_FLAG_INPUT | GPIOC_FLAG_EDGE_FALLING;
	ASSERT_EQ(ioctl(lf, GPIOC_IOC_SET_CONFIG, &lc), 0);
	ASSERT_NE(id->action, nullptr);
	EXPECT_EQ(irqd_get_trigger_type(&id->irq_data), (unsigned int)IRQ_TYPE_EDGE_FALLING);
	// The requested edge is a logical one, so turning the line active low flips the trigger on the
	// pad from falling to rising.
	lc.attrs[0].attr.flags = GPIOC_FLAG_INPUT | GPIOC_FLAG_EDGE_FALLING | GPIOC_FLAG_ACTIVE_LOW;
	ASSERT_EQ(ioctl(lf, GPIOC_IOC_SET_CONFIG, &lc), 0);
	ASSERT_NE(id->action, nullptr);
	EXPECT_EQ(irqd_get_trigger_type(&id->irq_data), (unsigned int)IRQ_TYPE_EDGE_RISING);
	// Without edge flags the interrupt is given up, while the line stays requested as an input.
	lc.attrs[0].attr.flags = GPIOC_FLAG_INPUT;
	ASSERT_EQ(ioctl(lf, GPIOC_IOC_SET_CONFIG, &lc), 0);
	EXPECT_EQ(id->action, nullptr);

	lc.padding[2] = 1;
	EXPECT_EQ(ioctl(lf, GPIOC_IOC_SET_CONFIG, &lc), -EINVAL);
	EXPECT_EQ(ioctl(lf, 0xC010B4FFu, &v), -EINVAL);
	release(lf);
	EXPECT_FALSE(test_bit(GPIOD_FL_REQUESTED, &desc(1)->flags));
	EXPECT_FALSE(test_bit(GPIOD_FL_ACTIVE_LOW, &desc(7)->flags));
}

TEST_F(GpioCdev, events_are_numbered_per_line_and_across_the_request)
{
	struct file *one = request(request_of({6}, GPIOC_FLAG_INPUT | GPIOC_FLAG_EDGE_RISING | GPIOC_FLAG_EDGE_FALLING));
	ASSERT_NE(one, nullptr);
	EXPECT_EQ(poll_now_file(one) & EPOLLIN, 0u);
	edge(6, true);
	EXPECT_EQ(poll_now_file(one) & EPOLLIN, (unsigned)EPOLLIN);
	edge(6, false);
	edge(6, true);
	auto ev = events(one);
	ASSERT_EQ(ev.size(), 3u);
	u32 ids[] = {GPIOC_EVENT_RISING, GPIOC_EVENT_FALLING, GPIOC_EVENT_RISING};
	// With a single line in the request the two counters run in step, both from 1.
	for (u32 i = 0; i < 3; i++) {
		EXPECT_EQ(ev[i].seq, i + 1);
		EXPECT_EQ(ev[i].line_seq, i + 1);
		EXPECT_EQ(ev[i].id, ids[i]);
		EXPECT_EQ(ev[i].offset, 6u);
	}
	// Not strictly less, since the clock need not advance between two events.
	EXPECT_LE(ev[0].time_ns, ev[2].time_ns);
	EXPECT_EQ(read(one, 48), -EAGAIN) << "nothing queued";
	// The size is checked before the queue: one byte short of a record is an error even when
	// nothing is waiting.
	EXPECT_EQ(read(one, 47), -EINVAL);
	release(one);

	struct file *two =
		request(request_of({8, 9}, GPIOC_FLAG_INPUT | GPIOC_FLAG_EDGE_RISING | GPIOC_FLAG_EDGE_FALLING));
	ASSERT_NE(two, nullptr);
	edge(8, true);
	edge(9, true);
	edge(8, false);
	ev = events(two);
	ASSERT_EQ(ev.size(), 3u);
	struct {
		u32 offset, seq, line_seq;
	} want[] = {{8, 1, 1}, {9, 2, 1}, {8, 3, 2}};
	for (size_t i = 0; i < 3; i++) {
		EXPECT_EQ(ev[i].offset, want[i].offset) << i;
		EXPECT_EQ(ev[i].seq, want[i].seq) << i;
		EXPECT_EQ(ev[i].line_seq, want[i].line_seq) << i;
	}
	release(two);
}

TEST_F(GpioCdev, a_full_event_buffer_drops_its_oldest)
{
	struct gpioc_request r = request_of({10}, GPIOC_FLAG_INPUT | GPIOC_FLAG_EDGE_RISING);
	r.event_buffer = 3;
	struct file *lf = request(r);
	ASSERT_NE(lf, nullptr);
	// Every raise counts as a rising event, even those for odd i where the pad is low, because no
	// other edge was asked for. Five events go into a buffer of four, leaving line_seq 2 to 5.
	for (int i = 0; i < 5; i++)
		edge(10, i % 2 == 0);
	auto ev = events(lf);
	ASSERT_EQ(ev.size(), 4u) << "3 rounds up to 4";
	for (u32 i = 0; i < 4; i++) {
		EXPECT_EQ(ev[i].line_seq, i + 2) << "the first went for the fifth";
		EXPECT_EQ(ev[i].id, (u32)GPIOC_EVENT_RISING) << "only rising watched";
	}
	release(lf);
}

TEST_F(GpioCdev, debounce_by_the_chip_or_in_software)
{
	auto debounced = [&](u32 offset, u64 flags, u32 period_us) {
		struct gpioc_request r = request_of({offset}, flags);
		r.config.attr_count = 1;
		r.config.attrs[0].attr.id = GPIOC_ATTR_DEBOUNCE;
		r.config.attrs[0].attr.debounce_us = period_us;
		r.config.attrs[0].mask = 0x1;
		return request(r);
	};
	// Reads the period back through line information, or gives -1 when the line does not report
	// exactly one debounce attribute.
	auto period_shown = [&](u32 offset) -> long {
		struct gpioc_line_info li = {};
		li.offset = offset;
		EXPECT_EQ(ioctl(chip, GPIOC_IOC_LINE_INFO, &li), 0);
		if (li.attr_count != 1 || li.attrs[0].id != GPIOC_ATTR_DEBOUNCE)
			return -1;
		return li.attrs[0].debounce_us;
	};

	// The chip debounces: the period is recorded and edges come as usual.
	struct file *hw = debounced(18, GPIOC_FLAG_INPUT | GPIOC_FLAG_EDGE_RISING, 300);
	ASSERT_NE(hw, nullptr);
	// The period must have reached the chip's own configuration call, with 300 as the argument.
	EXPECT_EQ(f->take_ops().find("config 18 " + std::to_string(GPIO_CFG_INPUT_DEBOUNCE) + "/300") !=
			  std::string::npos,
		  true);
	EXPECT_EQ(period_shown(18), 300);
	// No tick is needed here, unlike the software case below: the chip does the filtering, so the
	// edge is reported at once.
	edge(18, true);
	EXPECT_EQ(events(hw).size(), 1u);
	release(hw);
	EXPECT_EQ(period_shown(18), -1) << "the period goes with the request";

	// The chip cannot: a bounce shorter than the period is no event, a
	// level that stays is one.
	f->config_result = -ENOTSUPP;
	struct file *sw = debounced(20, GPIOC_FLAG_INPUT | GPIOC_FLAG_EDGE_RISING | GPIOC_FLAG_EDGE_FALLING, 5000);
	ASSERT_NE(sw, nullptr);
	EXPECT_EQ(period_shown(20), 5000);
	// Raised directly rather than through edge(), which would run the tasks between the two halves
	// of the bounce. By the time the period ends the level is low again.
	f->pad |= 1u << 20;
	f->raise(20);
	f->pad &= ~(1u << 20);
	f->raise(20);
	ktest_tick(2);
	ktest_run_tasks();
	EXPECT_TRUE(events(sw).empty()) << "back where it was";
	// The same two ticks as above now produce an event, which shows that they outlast the 5000
	// microsecond period and that the bounce was really filtered.
	edge(20, true);
	ktest_tick(2);
	ktest_run_tasks();
	auto ev = events(sw);
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].id, (u32)GPIOC_EVENT_RISING);
	// The filtered bounce did not use up a sequence number.
	EXPECT_EQ(ev[0].seq, 1u);
	EXPECT_EQ(ev[0].offset, 20u);
	// Values of a debounced line are its debounced level.
	f->pad &= ~(1u << 20);
	struct gpioc_values v = {0, 1};
	ASSERT_EQ(ioctl(sw, GPIOC_IOC_GET_VALUES, &v), 0);
	EXPECT_EQ(v.bits, 1ull);
	release(sw);

	// Without an interrupt there is nothing to debounce with.
	struct gpioc_request r = request_of({21}, GPIOC_FLAG_INPUT);
	r.config.attr_count = 1;
	r.config.attrs[0].attr.id = GPIOC_ATTR_DEBOUNCE;
	r.config.attrs[0].attr.debounce_us = 100;
	r.config.attrs[0].mask = 0x1;
	// This bank is added without add_irq(), and its chip refuses to debounce, so neither way is
	// open and the request fails with -ENXIO.
	auto plain = std::make_unique<fake_gpio>("plain", 4);
	plain->config_result = -ENOTSUPP;
	ASSERT_EQ(gpiochip_add_data(&plain->gc, nullptr), 0);
	struct file *pf = open_chip(plain->gc.gpio_dev);
	ASSERT_FALSE(IS_ERR(pf));
	r.offsets[0] = 1;
	EXPECT_EQ(ioctl(pf, GPIOC_IOC_REQUEST, &r), -ENXIO);
	EXPECT_FALSE(test_bit(GPIOD_FL_REQUESTED, &gpiochip_get_desc(&plain->gc, 1)->flags));
	// The file is closed and settled before the bank is removed and its memory freed at the end of
	// the scope.
	fput(pf);
	settle();
	gpiochip_remove(&plain->gc);
}

TEST_F(GpioCdev, watches_report_requests_releases_and_reconfiguration)
{
	struct gpioc_line_info li = {};
	li.offset = 12;
	ASSERT_EQ(ioctl(chip, GPIOC_IOC_LINE_INFO_WATCH, &li), 0);
	EXPECT_EQ(ioctl(chip, GPIOC_IOC_LINE_INFO_WATCH, &li), -EBUSY) << "watched already";
	u32 off = 13;
	EXPECT_EQ(ioctl(chip, GPIOC_IOC_UNWATCH, &off), -EBUSY) << "never watched";
	off = 1000;
	EXPECT_EQ(ioctl(chip, GPIOC_IOC_UNWATCH, &off), -EINVAL);

	// The file is still blocking and its queue empty, so this returns only because the size is
	// checked before any wait.
	EXPECT_EQ(read(chip, 100), -EINVAL) << "smaller than one record";
	chip->f_flags |= O_NONBLOCK;
	EXPECT_EQ(read(chip, 288), -EAGAIN);

	struct file *lf = request(request_of({12, 13}, GPIOC_FLAG_OUTPUT, "watcher"));
	ASSERT_NE(lf, nullptr);
	struct gpioc_line_config lc = {};
	// Default flags with no attributes apply to both lines of the request.
	lc.flags = GPIOC_FLAG_INPUT;
	ASSERT_EQ(ioctl(lf, GPIOC_IOC_SET_CONFIG, &lc), 0);
	release(lf);
	EXPECT_EQ(poll_now_file(chip) & EPOLLIN, (unsigned)EPOLLIN);

	std::string bytes;
	ASSERT_EQ(read(chip, 288 * 4, &bytes), 288 * 3) << "line 13 is not watched";
	struct gpioc_info_change chg[3];
	memcpy(chg, bytes.data(), sizeof(chg));
	u32 types[] = {GPIOC_CHANGED_REQUESTED, GPIOC_CHANGED_CONFIG, GPIOC_CHANGED_RELEASED};
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(chg[i].change, types[i]) << i;
		EXPECT_EQ(chg[i].info.offset, 12u) << i;
	}
	EXPECT_STREQ(chg[0].info.consumer, "watcher");
	EXPECT_EQ(chg[0].info.flags, (u64)(GPIOC_FLAG_USED | GPIOC_FLAG_OUTPUT));
	EXPECT_EQ(chg[1].info.flags, (u64)(GPIOC_FLAG_USED | GPIOC_FLAG_INPUT));
	// The last record describes the line after it was freed, so the used flag is already gone.
	EXPECT_FALSE(chg[2].info.flags & GPIOC_FLAG_USED);

	off = 12;
	EXPECT_EQ(ioctl(chip, GPIOC_IOC_UNWATCH, &off), 0);
	EXPECT_EQ(ioctl(chip, GPIOC_IOC_UNWATCH, &off), -EBUSY);
}

TEST_F(GpioCdev, files_outlive_their_chip)
{
	struct file *lf = request(request_of({2}, GPIOC_FLAG_INPUT));
	ASSERT_NE(lf, nullptr);
	// A 48-byte read cannot return 1, so this value stands for not having returned yet.
	ssize_t blocked = 1;
	// The read runs in a task of its own, since it has to sleep. This works because nothing has
	// set O_NONBLOCK on the file.
	struct task_struct *reader = ktest_task_create("reader", [&] { blocked = read(lf, 48); });
	ktest_run_tasks();
	ASSERT_FALSE(ktest_task_done(reader));

	// Removal goes ahead in spite of the open request and logs a complaint. From here on the files
	// must answer without the chip.
	gpiochip_remove(&f->gc);
	EXPECT_TRUE(log.contains("REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED")) << log.joined();
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(reader)) << "a waiting read goes on waiting";

	EXPECT_EQ(poll_now_file(lf), (unsigned)(EPOLLERR | EPOLLHUP));
	EXPECT_EQ(poll_now_file(chip), (unsigned)(EPOLLERR | EPOLLHUP));
	struct gpioc_values v = {0, 1};
	EXPECT_EQ(ioctl(lf, GPIOC_IOC_GET_VALUES, &v), -ENODEV);
	// A new read fails at once, in contrast to the reader that was already asleep when the chip
	// went.
	EXPECT_EQ(read(lf, 48), -ENODEV);
	struct gpioc_chip_info ci = {};
	EXPECT_EQ(ioctl(chip, GPIOC_IOC_CHIP_INFO, &ci), -ENODEV);
	EXPECT_EQ(read(chip, 288), -ENODEV);

	// A signal ends the wait.
	reader->thread_flags |= _TIF_SIGPENDING;
	// Signal n is bit n - 1, so 0x2 is signal 2. The pending bit and the thread flag are both set
	// before the wakeup, so the reader finds the signal when it checks on waking.
	reader->pending.signal.sig[0] = 0x2;
	wake_up_state(reader, TASK_INTERRUPTIBLE);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(reader));
	EXPECT_EQ(blocked, -ERESTARTSYS);
	ktest_task_put(reader);

	// The request file can go now that the reader, which was using it, has finished.
	release(lf);
	fput(chip);
	// Tells TearDown() that the chip file has already been put.
	chip = nullptr;
	settle();
}

} // namespace
