// The GPIO library on fake chips: registration and the number space,
// firmware properties of chips, consumers and their flags, arrays and their
// fast path, board tables, the interrupt glue through a chained parent, and
// the debug listing.
#include <functional>

#include "gpio_test.h"

#include <zelvo/fault_inject.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irqflags.h>

using namespace gpiotest;

namespace {

// Drives the GPIO library through fake chips that record the operations they receive, and compares
// those records, the kernel log and the line flags with what is expected. Chip tests register
// their own chips; consumer tests get an eight-line chip, a device and a replaceable lookup table
// from their fixture; interrupt tests chain chips to a fake parent controller and raise lines on
// them. The number space, the chip list and the tables are global, so a test has to remove what it
// added: later tests count on 512 being free again and compare the complete debug listing.
class GpioChips : public GpioTest {};

TEST_F(GpioChips, bases_are_chosen_from_512_and_fixed_ones_must_not_overlap)
{
	auto a = chip("dyn-a", 32), b = chip("dyn-b", 32);
	ASSERT_EQ(gpiochip_add_data(&a->gc, nullptr), 0);
	ASSERT_EQ(gpiochip_add_data(&b->gc, nullptr), 0);
	// Dynamic bases grow upward from 512, so the second chip starts at 512 + 32 = 544.
	EXPECT_EQ(a->gc.base, 512);
	EXPECT_EQ(b->gc.base, 544);
	EXPECT_FALSE(logged("Static allocation"));

	auto clash = chip("fixed-520", 16, 520);
	// 520..535 lies inside the first chip's 512..543. After the refusal number 520 must still lead
	// to that chip, at offset 520 - 512 = 8.
	EXPECT_EQ(gpiochip_add_data(&clash->gc, nullptr), -EBUSY);
	EXPECT_TRUE(logged("Static allocation of GPIO base is deprecated, use dynamic allocation."));
	EXPECT_TRUE(logged("(fixed-520): GPIO integer space overlap, cannot add chip"));
	EXPECT_TRUE(logged("gpiochip_add_data_with_key: GPIOs 520..535 (fixed-520) failed to register, -16"));
	EXPECT_EQ(gpio_to_desc(520), &a->gc.gpio_dev->lines[8]) << "nothing of the failed chip is left";

	auto last = chip("fixed-600", 8, 600);
	ASSERT_EQ(gpiochip_add_data(&last->gc, nullptr), 0);
	EXPECT_EQ(b->gc.gpio_dev->node.next, &last->gc.gpio_dev->node) << "listed after 544..575";
	EXPECT_EQ(desc_to_gpio(gpio_to_desc(603)), 603);
	EXPECT_EQ(gpiod_to_chip(gpio_to_desc(603)), &last->gc);

	// 576..599 is free: a fixed chip starting there but running into 600 does not fit.
	auto into_next = chip("fixed-580", 24, 580);
	// 580..603 runs into 600..607 with its last four numbers. Number 590 staying unclaimed shows
	// that no part of the range was kept.
	EXPECT_EQ(gpiochip_add_data(&into_next->gc, nullptr), -EBUSY);
	EXPECT_EQ(gpio_to_desc(590), nullptr);

	log.clear();
	EXPECT_EQ(gpio_to_desc(580), nullptr);
	EXPECT_EQ(log.texts().size(), 0u) << "a gap is no error";
	// A dynamic chip takes a gap of exactly its size.
	auto fits = chip("dyn-fits", 24);
	ASSERT_EQ(gpiochip_add_data(&fits->gc, nullptr), 0);
	// 576 + 24 = 600 ends right where the fixed chip begins, so touching ranges do not count as
	// overlap.
	EXPECT_EQ(fits->gc.base, 576);
	gpiochip_remove(&fits->gc);
	// Unlike a gap in the number space, a negative number is reported.
	EXPECT_EQ(gpio_to_desc(-1), nullptr);
	EXPECT_TRUE(logged("invalid GPIO -1"));

	// A chip below the dynamic range pushes dynamic bases past its end.
	gpiochip_remove(&a->gc);
	gpiochip_remove(&b->gc);
	gpiochip_remove(&last->gc);
	auto big = chip("big", 600, 0), next = chip("next", 32);
	log.clear();
	ASSERT_EQ(gpiochip_add_data(&big->gc, nullptr), 0);
	// More than 512 lines only draws a message; the registration itself succeeds.
	EXPECT_TRUE(logged("line cnt 600 is greater than fast path cnt 512"));
	ASSERT_EQ(gpiochip_add_data(&next->gc, nullptr), 0);
	EXPECT_EQ(next->gc.base, 600);
	gpiochip_remove(&next->gc);
	gpiochip_remove(&big->gc);
}

TEST_F(GpioChips, a_registration_that_runs_out_of_memory_leaves_nothing_behind)
{
	// Fails the first allocation, then the second, and so on, until a registration gets through
	// without meeting the fault. Success is the normal way out, since the number of allocations is
	// not known here. A failed round has to undo itself completely, or the final one would not get
	// base 512.
	for (unsigned long nth = 1;; nth++) {
		SCOPED_TRACE(nth);
		auto f = chip("sweep", 8);
		f->gc.line_names = nullptr;
		alloc_fault_inject_nth(nth);
		int ret = gpiochip_add_data(&f->gc, nullptr);
		// Switched off right after the call, so that the allocations made by the checks below do
		// not fail.
		alloc_fault_inject_reset();
		if (ret == 0) {
			// Success in round nth means nth - 1 rounds failed before it, so this asks for at
			// least four failing allocations.
			EXPECT_GT(nth, 4u) << "each allocation of the registration failed once";
			EXPECT_EQ(f->gc.base, 512);
			gpiochip_remove(&f->gc);
			break;
		}
		ASSERT_EQ(ret, -ENOMEM);
		EXPECT_EQ(f->gc.gpio_dev, nullptr);
		EXPECT_EQ(gpio_device_find_by_label("sweep"), nullptr);
		EXPECT_EQ(gpio_to_desc(512), nullptr) << "its numbers are free again";
	}
}

TEST_F(GpioChips, devices_are_named_on_the_gpio_bus_and_the_stub_takes_free_nodes)
{
	static const struct software_node node = {"ctrl-node", nullptr, nullptr};
	ASSERT_EQ(software_node_register(&node), 0);
	auto f = chip("named", 4);
	f->gc.fwnode = software_node_fwnode(&node);
	// The fake is passed as the chip's data pointer, which gpiochip_get_data must hand back
	// unchanged below.
	ASSERT_EQ(gpiochip_add_data(&f->gc, f.get()), 0);
	struct gpio_device *gdev = f->gc.gpio_dev;

	// rfind from position 0 is a prefix test; the number that follows the prefix is left open.
	EXPECT_EQ(std::string(dev_name(&gdev->dev)).rfind("gpiochip", 0), 0u) << dev_name(&gdev->dev);
	EXPECT_EQ(gdev->dev.bus, &gpio_bus_type);
	EXPECT_EQ(gdev->dev.parent, &parent->dev);
	EXPECT_STREQ(dev_driver_string(&gdev->dev), "gpio_stub_drv");
	EXPECT_EQ(software_node_fwnode(&node)->dev, &gdev->dev);
	EXPECT_EQ(gpiochip_get_data(&f->gc), f.get());
	EXPECT_STREQ(gdev->label, "named");
	gpiochip_remove(&f->gc);
	// The node outlives the chip, so removal has to clear its device pointer or the node would
	// keep pointing at a device that is gone.
	EXPECT_EQ(software_node_fwnode(&node)->dev, nullptr);
	software_node_unregister(&node);
}

TEST_F(GpioChips, line_counts_come_from_ngpios_when_the_chip_has_none)
{
	static const u32 eight = 8, zero = 0, huge = 70000;
	static const struct property_entry p8[] = {SWNODE_U32_ARRAY("ngpios", &eight), {}};
	static const struct property_entry p0[] = {SWNODE_U32_ARRAY("ngpios", &zero), {}};
	static const struct property_entry phuge[] = {SWNODE_U32_ARRAY("ngpios", &huge), {}};
	static const struct software_node n8 = {"n8", nullptr, p8}, n0 = {"n0", nullptr, p0},
					  nhuge = {"nhuge", nullptr, phuge}, none = {"none", nullptr, nullptr};
	struct {
		const struct software_node *node;
		int ret;
		unsigned int ngpio;
		bool zero_message;
	} cases[] = {
		{&n8, 0, 8, false},
		{&n0, -EINVAL, 0, true},
		{&none, -EINVAL, 0, true},
		// A count the 16-bit field cannot hold is refused, not wrapped.
		{&nhuge, -EINVAL, 0, false},
	};
	for (auto &c : cases) {
		ASSERT_EQ(software_node_register(c.node), 0);
		// A line count of zero is what makes the library look for the property. The count 70000
		// would wrap to 70000 - 65536 = 4464 in 16 bits; it is refused, and without the message
		// about zero lines.
		auto f = chip(c.node->name, 0);
		f->gc.fwnode = software_node_fwnode(c.node);
		log.clear();
		EXPECT_EQ(gpiochip_add_data(&f->gc, nullptr), c.ret) << c.node->name;
		EXPECT_EQ(logged("tried to insert a GPIO chip with zero lines"), c.zero_message) << c.node->name;
		// Only an accepted chip is removed; a refused one was never registered.
		if (!c.ret) {
			EXPECT_EQ(f->gc.ngpio, c.ngpio);
			gpiochip_remove(&f->gc);
		}
		software_node_unregister(c.node);
	}
}

TEST_F(GpioChips, reserved_ranges_clear_valid_lines_in_pairs)
{
	static const u32 pairs[] = {4, 2, 30, 5}, odd[] = {4, 2, 30};
	static const struct property_entry pp[] = {SWNODE_U32_ARRAY("gpio-reserved-ranges", pairs), {}};
	static const struct property_entry po[] = {SWNODE_U32_ARRAY("gpio-reserved-ranges", odd), {}};
	static const struct software_node even_node = {"even", nullptr, pp}, odd_node = {"odd", nullptr, po};
	ASSERT_EQ(software_node_register(&even_node), 0);
	ASSERT_EQ(software_node_register(&odd_node), 0);

	auto f = chip("reserved", 32);
	f->gc.fwnode = software_node_fwnode(&even_node);
	ASSERT_EQ(gpiochip_add_data(&f->gc, nullptr), 0);
	ASSERT_NE(f->gc.valid_mask, nullptr);
	for (unsigned int i = 0; i < 32; i++)
		EXPECT_EQ(gpiochip_line_is_valid(&f->gc, i), i != 4 && i != 5) << "line " << i << ": (30, 5) reaches 35";
	// A reserved line is never handed out, even on a chip that does not check.
	f->gc.request = nullptr;
	EXPECT_EQ(gpiochip_request_own_desc(&f->gc, 4, "reserved", 0, GPIOD_ASIS), ERR_PTR(-EINVAL));
	EXPECT_FALSE(IS_ERR(gpiochip_request_own_desc(&f->gc, 6, "free", 0, GPIOD_ASIS)));
	gpiochip_free_own_desc(gpiochip_get_desc(&f->gc, 6));
	gpiochip_remove(&f->gc);

	auto g = chip("odd", 32);
	g->gc.fwnode = software_node_fwnode(&odd_node);
	// A malformed property does not stop the chip from registering; it just ends up without a
	// mask.
	ASSERT_EQ(gpiochip_add_data(&g->gc, nullptr), 0);
	EXPECT_EQ(g->gc.valid_mask, nullptr) << "an odd cell count is ignored";
	gpiochip_remove(&g->gc);
	software_node_unregister(&even_node);
	software_node_unregister(&odd_node);
}

TEST_F(GpioChips, line_names_from_the_chip_and_the_firmware)
{
	static const char *const fixed[] = {"n0", "n1", "n2", "n3"};
	static const char *const names[] = {"p0", "p1", "", "p3"};
	static const char *const short_names[] = {"s0"};
	static const struct property_entry pn[] = {SWNODE_STRING_ARRAY("gpio-line-names", names), {}};
	static const struct property_entry ps[] = {SWNODE_STRING_ARRAY("gpio-line-names", short_names), {}};
	static const struct software_node named = {"names", nullptr, pn}, shorter = {"short", nullptr, ps};
	ASSERT_EQ(software_node_register(&named), 0);
	ASSERT_EQ(software_node_register(&shorter), 0);

	// Offset 1 of a multi-chip device: names from index 1, empty ones skipped.
	auto f = chip("names", 4);
	f->gc.line_names = fixed;
	f->gc.line_offset = 1;
	f->gc.fwnode = software_node_fwnode(&named);
	ASSERT_EQ(gpiochip_add_data(&f->gc, nullptr), 0);
	struct gpio_desc *lines = f->gc.gpio_dev->lines;
	EXPECT_STREQ(lines[0].name, "p1");
	EXPECT_STREQ(lines[1].name, "n1");
	EXPECT_STREQ(lines[2].name, "p3");
	EXPECT_STREQ(lines[3].name, "n3");
	EXPECT_EQ(gpio_desc_by_name("p3"), &lines[2]);
	// Lookup compares whole names, so a mere prefix finds nothing.
	EXPECT_EQ(gpio_desc_by_name("p"), nullptr);

	// One name is not more than the offset: the fixed names stay, with a warning.
	auto g = chip("short", 4);
	g->gc.line_names = fixed;
	g->gc.line_offset = 1;
	g->gc.fwnode = software_node_fwnode(&shorter);
	// This chip falls back to n0..n3 while the first one still has n1. The collision is only
	// logged, and both lines keep the name.
	ASSERT_EQ(gpiochip_add_data(&g->gc, nullptr), 0);
	EXPECT_TRUE(logged("gpio-line-names too short (length 1), cannot map names for the gpiochip at offset 1"));
	EXPECT_TRUE(logged("Detected name collision for GPIO name 'n1'"));
	EXPECT_FALSE(logged("Detected name collision for GPIO name 'n0'")) << "n0 was overridden on the first chip";
	EXPECT_STREQ(g->gc.gpio_dev->lines[0].name, "n0");
	gpiochip_remove(&g->gc);
	gpiochip_remove(&f->gc);
	software_node_unregister(&named);
	software_node_unregister(&shorter);
}

TEST_F(GpioChips, initial_directions_and_removal_with_a_line_requested)
{
	auto f = chip("dirs", 4);
	f->output = 0x3;
	f->direction_fails = 0x2;
	ASSERT_EQ(gpiochip_add_data(&f->gc, nullptr), 0);
	struct gpio_desc *lines = f->gc.gpio_dev->lines;
	EXPECT_TRUE(flag(&lines[0], GPIOD_FL_IS_OUTPUT));
	EXPECT_FALSE(flag(&lines[1], GPIOD_FL_IS_OUTPUT)) << "a failing get_direction reads as input";
	EXPECT_FALSE(flag(&lines[2], GPIOD_FL_IS_OUTPUT));

	// Without get_direction a chip that cannot switch to input drives.
	auto g = chip("no-dir", 2);
	g->gc.get_direction = nullptr;
	g->gc.direction_input = nullptr;
	ASSERT_EQ(gpiochip_add_data(&g->gc, nullptr), 0);
	EXPECT_TRUE(flag(&g->gc.gpio_dev->lines[1], GPIOD_FL_IS_OUTPUT));
	gpiochip_remove(&g->gc);

	struct gpio_desc *held = gpiochip_get_desc(&f->gc, 3);
	ASSERT_EQ(gpiod_request(held, "held"), 0);
	int number = desc_to_gpio(held);
	// The held line's reference keeps the device and its descriptors alive after the chip has
	// gone. That is why the number still resolves to held further down, until gpiod_put.
	gpiochip_remove(&f->gc);
	EXPECT_TRUE(logged("REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED"));
	// Emptied here so that the last check of the test proves that none of the later calls, the put
	// included, reached the hooks of the removed chip.
	f->ops.clear();

	// The consumer's calls find the chip gone; its put frees the device.
	log.clear();
	gpiod_set_value(held, 1);
	EXPECT_EQ(gpiod_get_value(held), 0);
	EXPECT_TRUE(logged("gpiod_set_value: backing chip is gone"));
	EXPECT_TRUE(logged("gpiod_get_value: backing chip is gone"));
	EXPECT_EQ(gpiod_request(held, "again"), -ENODEV) << "no success on a removed chip";
	EXPECT_EQ(gpio_to_desc(number), held);
	gpiod_put(held);
	EXPECT_EQ(gpio_to_desc(number), nullptr) << "released with its last reference";
	EXPECT_EQ(f->take_ops(), "");
}

TEST_F(GpioChips, machine_hogs_claim_lines_of_matching_chips)
{
	static struct gpio_machine_hog hogs[] = {
		{{}, "hogged", 1, "hog-high", 0, GPIOD_DRIVE_HIGH},
		{{}, "hogged", 9, "beyond", 0, GPIOD_INPUT},
		{{}, nullptr, 0, nullptr, 0, GPIOD_ASIS},
	};
	// Added before the chip exists: the hogs are claimed while a chip with the matching label
	// registers.
	gpiod_add_hogs(hogs);
	auto f = chip("hogged", 4);
	ASSERT_EQ(gpiochip_add_data(&f->gc, nullptr), 0);
	struct gpio_desc *d = gpiochip_get_desc(&f->gc, 1);
	EXPECT_TRUE(flag(d, GPIOD_FL_HOGGED));
	EXPECT_STREQ(gpiochip_is_requested(&f->gc, 1), "hog-high");
	EXPECT_EQ(f->driven, 0x2u);
	EXPECT_TRUE(logged("gpiochip_machine_hog: unable to get GPIO desc: -22"));
	EXPECT_EQ(gpiod_request(d, "consumer"), -EBUSY);
	f->ops.clear();
	gpiochip_remove(&f->gc);
	EXPECT_EQ(f->take_ops(), "free 1") << "hogs go with their chip";
	EXPECT_FALSE(logged("STILL REQUESTED"));
	// The table stays installed after its chip has gone, so it has to be taken out separately.
	gpiod_remove_hogs(hogs);
}

/* Consumers. */

class GpioConsumers : public GpioTest {
protected:
	std::unique_ptr<fake_gpio> f;
	std::unique_ptr<test_device> consumer;
	struct gpio_lookup_table *table = nullptr;

	void SetUp() override
	{
		GpioTest::SetUp();
		f = chip("fake", 8);
		ASSERT_EQ(gpiochip_add_data(&f->gc, nullptr), 0);
		// Drops what the registration itself recorded, so the tests see only the operations they
		// cause.
		f->ops.clear();
		consumer = std::make_unique<test_device>("consumer");
	}
	void TearDown() override
	{
		// The consumer's managed resources are released first, while the chip is still registered.
		// The chip goes last.
		consumer.reset();
		// table is still null here in tests that never called lookup().
		gpiod_remove_lookup_table(table);
		free(table);
		gpiochip_remove(&f->gc);
	}
	// Installs a table for "consumer" with these entries (the end entry added).
	void lookup(std::initializer_list<struct gpio_lookup_entry> entries)
	{
		// A further call replaces the earlier table, which has to be unlinked before its memory is
		// freed.
		gpiod_remove_lookup_table(table);
		free(table);
		// calloc leaves the extra last entry zeroed, and that zeroed entry marks the end: two
		// entries take room for three.
		table = (struct gpio_lookup_table *)calloc(1, sizeof(*table) + (entries.size() + 1) *
								       sizeof(struct gpio_lookup_entry));
		// Has to equal the name given to the test device in SetUp, or its lookups would pass this
		// table by.
		table->consumer_name = "consumer";
		size_t i = 0;
		for (auto &e : entries)
			table->table[i++] = e;
		gpiod_add_lookup_table(table);
	}
};

TEST_F(GpioConsumers, a_null_descriptor_is_an_absent_line_and_says_nothing)
{
	unsigned long bits = 0;
	// The calls run first and are checked together below. To each of them null means an optional
	// line that is absent, so the answer is 0 and not an error.
	int results[] = {
		gpiod_get_value(nullptr),
		gpiod_get_raw_value(nullptr),
		gpiod_get_value_cansleep(nullptr),
		gpiod_direction_input(nullptr),
		gpiod_direction_output(nullptr, 1),
		gpiod_direction_output_raw(nullptr, 1),
		gpiod_set_config(nullptr, 0),
		gpiod_set_debounce(nullptr, 10),
		gpiod_set_transitory(nullptr, true),
		gpiod_set_consumer_name(nullptr, "x"),
		gpiod_is_active_low(nullptr),
		gpiod_cansleep(nullptr),
	};
	gpiod_set_value(nullptr, 1);
	gpiod_set_raw_value_cansleep(nullptr, 1);
	gpiod_toggle_active_low(nullptr);
	gpiod_put(nullptr);
	for (int r : results)
		EXPECT_EQ(r, 0);
	// These two do fail: here the descriptor array itself is null, and below an absent line has no
	// interrupt number to give. They must still log nothing, which the next check covers.
	EXPECT_EQ(gpiod_get_array_value(1, nullptr, nullptr, &bits), -EINVAL);
	EXPECT_EQ(gpiod_to_irq(nullptr), -EINVAL);
	EXPECT_EQ(log.texts().size(), 0u) << log.joined();
	// A function that is not found comes back as null instead of -ENOENT, and that null is what
	// the calls above have to accept.
	EXPECT_EQ(gpiod_get_optional(&consumer->dev, "absent", GPIOD_ASIS), nullptr);

	// An error pointer is reported and its error returned.
	EXPECT_EQ(gpiod_get_value((struct gpio_desc *)ERR_PTR(-EIO)), -EIO);
	EXPECT_TRUE(logged("gpiod_get_value: invalid GPIO (errorpointer)"));
}

TEST_F(GpioConsumers, requests_are_exclusive_unless_asked_otherwise)
{
	lookup({{"fake", 2, "reset", 0, 0}});
	struct gpio_desc *a = gpiod_get(&consumer->dev, "reset", GPIOD_DRIVE_HIGH);
	ASSERT_FALSE(IS_ERR(a));
	// The order counts: the line is requested, then configured, and driven last, so its level is
	// not put out under settings left by an earlier user.
	EXPECT_EQ(f->take_ops(), "request 2, config 2 20/1, config 2 8/0, out 2 1");
	EXPECT_STREQ(a->label, "reset");
	EXPECT_EQ(gpiod_get(&consumer->dev, "reset", GPIOD_ASIS), ERR_PTR(-EBUSY));

	// The shared get returns the same descriptor and does not apply its own flags: low is asked
	// for here, but no operation reaches the chip and the line stays high.
	struct gpio_desc *b = gpiod_get(&consumer->dev, "reset", GPIOD_DRIVE_LOW | GPIOD_FLAGS_BIT_NONEXCLUSIVE);
	EXPECT_EQ(b, a);
	EXPECT_EQ(f->take_ops(), "") << "the shared line is not configured again";
	EXPECT_TRUE(logged("consumer: nonexclusive access to GPIO for reset"));
	// One put frees the line although two gets succeeded, because the nonexclusive get made no
	// request of its own. A second put would be one too many.
	gpiod_put(a);
	EXPECT_EQ(f->take_ops(), "free 2");
	EXPECT_EQ(a->label, nullptr);
}

TEST_F(GpioConsumers, active_low_open_drain_without_config_is_emulated)
{
	// Without this hook the chip cannot be told to use open drain, so the library has to imitate
	// it by switching direction.
	f->gc.set_config = nullptr;
	lookup({{"fake", 5, "irq-out", 0, GPIO_LOOKUP_ACTIVE_LOW | GPIO_LOOKUP_OPEN_DRAIN}});
	struct gpio_desc *d = gpiod_get(&consumer->dev, "irq-out", GPIOD_ASIS);
	ASSERT_FALSE(IS_ERR(d));
	f->ops.clear();

	// Logical 1 on an active-low line is a low level: driven.
	EXPECT_EQ(gpiod_direction_output(d, 1), 0);
	EXPECT_EQ(f->take_ops(), "out 5 0");
	// Logical 0 is high: the pin floats as an input, the line stays an output.
	EXPECT_EQ(gpiod_direction_output(d, 0), 0);
	EXPECT_EQ(f->take_ops(), "in 5");
	// The chip was last told to be an input, yet the flag keeps saying output. The flag records
	// what the consumer asked for, not how the pin is imitating it.
	EXPECT_TRUE(flag(d, GPIOD_FL_IS_OUTPUT));
	EXPECT_EQ(gpiod_get_direction(d), 0);
	// Values go the same way.
	gpiod_set_value(d, 1);
	gpiod_set_value(d, 0);
	EXPECT_EQ(f->take_ops(), "out 5 0, in 5");
	gpiod_put(d);
	// The put drops the settings that came from the table entry, so the next holder starts with a
	// plain line.
	EXPECT_FALSE(flag(d, GPIOD_FL_OPEN_DRAIN));
	EXPECT_FALSE(flag(d, GPIOD_FL_ACTIVE_LOW));
}

TEST_F(GpioConsumers, bias_and_config_words_reach_the_chip)
{
	lookup({{"fake", 1, "button", 0, GPIO_LOOKUP_PULL_UP | GPIO_LOOKUP_TRANSITORY},
		{"fake", 3, "bad", 0, GPIO_LOOKUP_PULL_UP | GPIO_LOOKUP_PULL_DOWN}});
	struct gpio_desc *d = gpiod_get(&consumer->dev, "button", GPIOD_INPUT);
	ASSERT_FALSE(IS_ERR(d));
	// Compared with the plain line of the reset test, the first config word carries 0 instead of 1
	// for this transitory line. The pull-up adds a second word, sent after the switch to input.
	EXPECT_EQ(f->take_ops(), "request 1, config 1 20/0, in 1, config 1 5/1");
	EXPECT_TRUE(flag(d, GPIOD_FL_TRANSITORY));
	EXPECT_EQ(gpiod_set_debounce(d, 1500), 0);
	// The record reads line, parameter, argument: the debounce time of 1500 arrives unscaled.
	EXPECT_EQ(f->take_ops(), "config 1 11/1500");
	f->gc.set_config = nullptr;
	// A debounce that cannot be set is an error the consumer has to hear about, whereas the
	// transitory setting below is optional.
	EXPECT_EQ(gpiod_set_debounce(d, 1500), -ENOTSUPP);
	EXPECT_EQ(gpiod_set_transitory(d, false), 0) << "no hook is no error";
	EXPECT_EQ(gpiod_enable_hw_timestamp_ns(d, 0), -ENOTSUPP);
	EXPECT_TRUE(logged(" (button): gpiod_enable_hw_timestamp_ns: hw ts not supported"));
	gpiod_put(d);

	// Pull-up with pull-down: refused and released.
	EXPECT_EQ(gpiod_get(&consumer->dev, "bad", GPIOD_INPUT), ERR_PTR(-EINVAL));
	EXPECT_TRUE(logged("(bad): multiple pull-up, pull-down or pull-disable enabled, invalid configuration"));
	EXPECT_EQ(f->take_ops(), "free 1, request 3, free 3");
	EXPECT_FALSE(flag(gpiochip_get_desc(&f->gc, 3), GPIOD_FL_REQUESTED));
	EXPECT_FALSE(flag(gpiochip_get_desc(&f->gc, 3), GPIOD_FL_PULL_UP));
}

TEST_F(GpioConsumers, direction_and_value_paths_check_the_chip_operations)
{
	struct gpio_desc *d = gpiochip_get_desc(&f->gc, 6);
	// A request without a label is stored as a question mark, so the label is not null while the
	// line is held.
	ASSERT_EQ(gpiod_request(d, nullptr), 0);
	EXPECT_STREQ(d->label, "?");
	// 0x40 is bit 6, the level at this line's pad.
	f->pad = 0x40;
	EXPECT_EQ(gpiod_direction_input(d), 0);
	EXPECT_EQ(gpiod_get_value(d), 1);
	// From here the high pad reads as logical 0, while the raw getter still gives 1. Writes turn
	// round the same way: logical 1 clears bit 6 of driven and raw 1 sets it.
	gpiod_toggle_active_low(d);
	EXPECT_EQ(gpiod_get_value(d), 0);
	EXPECT_EQ(gpiod_get_raw_value(d), 1);
	gpiod_set_value(d, 1);
	EXPECT_EQ(f->driven & 0x40, 0u) << "active low";
	gpiod_set_raw_value(d, 1);
	EXPECT_EQ(f->driven & 0x40, 0x40u);
	EXPECT_EQ(gpiod_set_consumer_name(d, "renamed"), 0);
	EXPECT_STREQ(d->label, "renamed");

	// A case takes hooks away from the chip, makes one call and expects an error together with its
	// message. The members are plain function pointers, so the lambdas cannot capture the fixture
	// and work through their arguments.
	struct {
		const char *what;
		void (*change)(struct gpio_chip *gc);
		int (*call)(struct gpio_desc *d);
		int ret;
		const char *message;
	} cases[] = {
		{"no get", [](struct gpio_chip *gc) { gc->get = nullptr; }, gpiod_direction_input, -EIO,
		 "gpiod_direction_input: missing get() but have direction_input()"},
		{"no direction_input, output", [](struct gpio_chip *gc) { gc->direction_input = nullptr; },
		 [](struct gpio_desc *d) {
			 fake_gpio::of(d->gpio_dev->chip)->output |= 1u << 6;
			 return gpiod_direction_input(d);
		 },
		 -EIO, "missing direction_input() operation and line is output"},
		{"no set, no direction_output",
		 [](struct gpio_chip *gc) {
			 gc->set = nullptr;
			 gc->direction_output = nullptr;
		 },
		 [](struct gpio_desc *d) { return gpiod_direction_output_raw(d, 1); }, -EIO,
		 "missing set() and direction_output() operations"},
		{"no direction_output, input", [](struct gpio_chip *gc) { gc->direction_output = nullptr; },
		 [](struct gpio_desc *d) {
			 // Clears bit 6 again, since the earlier case left it set. On an input, set() alone
			 // cannot do what the call asks.
			 fake_gpio::of(d->gpio_dev->chip)->output &= ~(1u << 6);
			 return gpiod_direction_output_raw(d, 1);
		 },
		 -EIO, "gpiod_direction_output_raw_commit: missing direction_output() operation"},
	};
	// Restored after each case so that missing hooks do not add up. Only the gpio_chip is copied:
	// what a case does to the fake's output bits remains for the next one.
	struct gpio_chip saved = f->gc;
	for (auto &c : cases) {
		c.change(&f->gc);
		log.clear();
		EXPECT_EQ(c.call(d), c.ret) << c.what;
		EXPECT_TRUE(logged(c.message)) << c.what << ": " << log.joined();
		f->gc = saved;
	}
	gpiod_put(d);
}

TEST_F(GpioConsumers, table_entries_match_by_index_and_function)
{
	auto other = chip("other", 4);
	ASSERT_EQ(gpiochip_add_data(&other->gc, nullptr), 0);
	// The name is written straight into the descriptor for the lookup by name, where the table
	// entry holds a line name in place of a chip label.
	gpiochip_get_desc(&f->gc, 7)->name = "named-line";
	lookup({
		{"fake", 0, "led", 0, 0},
		{"fake", 4, "led", 5, 0},
		{"other", 1, nullptr, 1, 0},
		{"named-line", GPIO_LOOKUP_BY_NAME, "by-name", 0, 0},
		{"nochip", 0, "missing", 0, 0},
		{"other", 9, "beyond", 0, 0},
	});
	// Counts entries, not the highest index: indexes 0 and 5 make 2. The entry without a function
	// is left out, although a lookup at its index would accept it.
	EXPECT_EQ(gpiod_count(&consumer->dev, "led"), 2);
	EXPECT_EQ(gpiod_count(&consumer->dev, nullptr), 1) << "only entries without a function";
	EXPECT_EQ(gpiod_count(&consumer->dev, "nothing"), -ENOENT);

	struct gpio_desc *led5 = gpiod_get_index(&consumer->dev, "led", 5, GPIOD_ASIS);
	EXPECT_EQ(led5, gpiochip_get_desc(&f->gc, 4));
	// Index 2 falls in the gap between 0 and 5, and the entry without a function has index 1, so
	// nothing matches.
	EXPECT_EQ(gpiod_get_index(&consumer->dev, "led", 2, GPIOD_ASIS), ERR_PTR(-ENOENT));
	struct gpio_desc *any = gpiod_get_index(&consumer->dev, "whatever", 1, GPIOD_ASIS);
	EXPECT_EQ(any, gpiochip_get_desc(&other->gc, 1)) << "no function matches any";
	// Released at once because the lookup below resolves to the same line and would find it busy.
	gpiod_put(any);
	EXPECT_EQ(gpiod_get_index(&consumer->dev, nullptr, 0, GPIOD_ASIS), ERR_PTR(-ENOENT))
		<< "an entry with a function never matches none";
	any = gpiod_get_index(&consumer->dev, nullptr, 1, GPIOD_ASIS);
	EXPECT_STREQ(any->label, "consumer") << "labelled after the device without a function";
	gpiod_put(any);

	struct gpio_desc *byname = gpiod_get(&consumer->dev, "by-name", GPIOD_ASIS);
	EXPECT_EQ(byname, gpiochip_get_desc(&f->gc, 7));
	// An unknown chip may still be registered later, so the consumer is told to try again. A known
	// chip with four lines cannot supply offset 9, so that case below is a plain error.
	EXPECT_EQ(gpiod_get(&consumer->dev, "missing", GPIOD_ASIS), ERR_PTR(-EPROBE_DEFER));
	EXPECT_TRUE(logged("consumer: cannot find GPIO chip nochip, deferring"));
	EXPECT_EQ(gpiod_get(&consumer->dev, "beyond", GPIOD_ASIS), ERR_PTR(-EINVAL));
	EXPECT_TRUE(logged("consumer: requested GPIO 0 (9) is out of range [0..3] for chip other"));
	gpiod_put(byname);
	gpiod_put(led5);
	gpiochip_get_desc(&f->gc, 7)->name = nullptr;
	gpiochip_remove(&other->gc);
}

TEST_F(GpioConsumers, arrays_take_the_fast_path_for_lines_in_place)
{
	auto other = chip("other", 4);
	ASSERT_EQ(gpiochip_add_data(&other->gc, nullptr), 0);
	lookup({
		{"fake", 0, "bus", 0, 0},
		{"fake", 1, "bus", 1, GPIO_LOOKUP_ACTIVE_LOW},
		{"fake", 2, "bus", 2, 0},
		{"other", 0, "bus", 3, 0},
		{"fake", 3, "shifted", 0, 0},
		{"fake", 4, "shifted", 1, 0},
	});
	struct gpio_desc_array *bus = gpiod_get_array(&consumer->dev, "bus", GPIOD_DRIVE_LOW);
	ASSERT_FALSE(IS_ERR(bus));
	ASSERT_EQ(bus->count, 4u);
	// The fast record belongs to the chip of member 0 and covers members whose index equals their
	// offset there: members 0 to 2 give 0x7. Member 3 is on the other chip. The invert mask 0x2
	// marks member 1, which is active low.
	struct gpio_fast_array *fast = bus->fast;
	ASSERT_NE(fast, nullptr);
	EXPECT_EQ(fast->chip, &f->gc);
	EXPECT_EQ(*fast->read_mask, 0x7ul);
	EXPECT_EQ(*fast->write_mask, 0x7ul);
	EXPECT_EQ(*fast->invert_mask, 0x2ul);
	f->ops.clear();
	other->ops.clear();

	// One call for the chip's three members, then the other chip's member alone.
	unsigned long values = 0xb;
	EXPECT_EQ(gpiod_set_array_value(bus->count, bus->desc, bus->fast, &values), 0);
	EXPECT_EQ(f->take_ops(), "set_multiple 0x7 0x1");
	EXPECT_EQ(other->take_ops(), "set_multiple 0x1 0x1");
	f->pad = 0;
	// Cleared so that bits left from the write cannot pass for a successful read.
	values = 0;
	EXPECT_EQ(gpiod_get_array_value(bus->count, bus->desc, bus->fast, &values), 0);
	EXPECT_EQ(values, 0xbul) << "driven levels read back, member 1 inverted";
	EXPECT_EQ(f->take_ops(), "get_multiple 0x7");
	// Without the fast-path record every chip is visited on the slow path.
	values = 0;
	// The raw read leaves out the inversion, so it gives the levels as they are: 0x9, members 0
	// and 3 high. The logical read above turned the same levels into 0x9 ^ 0x2 = 0xb.
	EXPECT_EQ(gpiod_get_raw_array_value(bus->count, bus->desc, nullptr, &values), 0);
	EXPECT_EQ(values, 0x9ul);
	gpiod_put_array(bus);

	// Whichever allocation fails, the array gives -ENOMEM and keeps no line.
	for (unsigned long nth = 1;; nth++) {
		SCOPED_TRACE(nth);
		alloc_fault_inject_nth(nth);
		bus = gpiod_get_array(&consumer->dev, "bus", GPIOD_ASIS);
		alloc_fault_inject_reset();
		// The first success ends the sweep, as the fault then lies beyond the last allocation.
		if (!IS_ERR(bus)) {
			gpiod_put_array(bus);
			break;
		}
		ASSERT_EQ(PTR_ERR(bus), -ENOMEM);
		for (unsigned int i = 0; i < 3; i++)
			EXPECT_FALSE(flag(gpiochip_get_desc(&f->gc, i), GPIOD_FL_REQUESTED)) << "line " << i;
		EXPECT_FALSE(flag(gpiochip_get_desc(&other->gc, 0), GPIOD_FL_REQUESTED));
	}

	struct gpio_desc_array *shifted = gpiod_get_array(&consumer->dev, "shifted", GPIOD_ASIS);
	ASSERT_FALSE(IS_ERR(shifted));
	// The members sit at offsets 3 and 4, so neither index equals its offset.
	EXPECT_EQ(shifted->fast, nullptr) << "member 0 is not offset 0";
	gpiod_put_array(shifted);

	// An open-drain member is read on the fast path but written by emulation.
	lookup({{"fake", 0, "mixed", 0, 0}, {"fake", 1, "mixed", 1, GPIO_LOOKUP_OPEN_DRAIN}});
	struct gpio_desc_array *mixed = gpiod_get_array(&consumer->dev, "mixed", GPIOD_ASIS);
	ASSERT_FALSE(IS_ERR(mixed));
	ASSERT_NE(mixed->fast, nullptr);
	EXPECT_EQ(*mixed->fast->read_mask, 0x3ul);
	EXPECT_EQ(*mixed->fast->write_mask, 0x1ul);
	f->ops.clear();
	values = 0x1;
	EXPECT_EQ(gpiod_set_array_value(mixed->count, mixed->desc, mixed->fast, &values), 0);
	// Member 0 goes out through the write mask. Member 1 has the value 0, the level an open-drain
	// line drives actively, so it follows as a separate output call.
	EXPECT_EQ(f->take_ops(), "set_multiple 0x1 0x1, out 1 0");
	gpiod_put_array(mixed);
	gpiochip_remove(&other->gc);
}

/* Interrupts. */

class GpioIrq : public GpioTest {
protected:
	std::unique_ptr<fake_pic> pic;

	// The interrupt core calls mask and unmask hooks with interrupts disabled; tests that call a
	// hook directly recreate that state with this helper.
	static void with_irqs_off(const std::function<void()> &fn)
	{
		unsigned long flags;

		local_irq_save(flags);
		fn();
		local_irq_restore(flags);
	}

	void SetUp() override
	{
		GpioTest::SetUp();
		pic = std::make_unique<fake_pic>(0xf0300000, 16);
		pic->flow = handle_level_irq;
	}
	// Runs after the test body, whose chips are locals and therefore already destroyed when the
	// controller they chain to goes.
	void TearDown() override { pic.reset(); }
};

// The cookie points at the counter of the test. The same pointer has to be given to free_irq, and
// the counter must live until then.
irqreturn_t count_handler(int, void *cookie)
{
	(*static_cast<int *>(cookie))++;
	return IRQ_RET_HANDLED;
}

TEST_F(GpioIrq, a_line_edge_reaches_its_handler_through_the_chained_parent)
{
	auto f = chip("irq", 8);
	f->add_irq(pic.get(), 3);
	ASSERT_EQ(gpiochip_add_data(&f->gc, nullptr), 0);
	EXPECT_TRUE(logged("(irq): not an immutable chip, please consider fixing it!"));
	// This interrupt chip is not marked immutable, so the library writes its own hooks into the
	// structure; the pointer shows that it did.
	EXPECT_EQ(f->irqchip.irq_request_resources, gpiochip_irq_reqres);
	EXPECT_EQ(f->gc.to_irq != nullptr, true);

	struct gpio_desc *d = gpiochip_get_desc(&f->gc, 5);
	ASSERT_EQ(gpiod_request(d, "button"), 0);
	ASSERT_EQ(gpiod_direction_input(d), 0);
	int irq = gpiod_to_irq(d);
	ASSERT_GT(irq, 0);
	int runs = 0;
	ASSERT_EQ(request_irq((unsigned int)irq, count_handler, IRQ_TYPE_EDGE_RISING, "button", &runs), 0);
	// Requesting the interrupt locks the line and marks it enabled. The lock is what makes the
	// attempt to drive the line fail further down.
	EXPECT_TRUE(flag(d, GPIOD_FL_IRQ_LOCKED));
	EXPECT_TRUE(flag(d, GPIOD_FL_IRQ_ENABLED));
	EXPECT_TRUE(gpiochip_line_is_irq(&f->gc, 5));

	f->raise(5);
	EXPECT_EQ(runs, 1);
	// A second edge shows that serving the first one left the line ready and not masked.
	f->raise(5);
	EXPECT_EQ(runs, 2);
	// A line locked as interrupt is not driven.
	EXPECT_EQ(gpiod_direction_output(d, 1), -EIO);
	EXPECT_TRUE(logged(" (button): gpiod_direction_output: tried to set a GPIO tied to an IRQ as output"));
	// Masking through the wrapped chip is mirrored in the line's flags.
	struct irq_data *data = irq_get_irq_data((unsigned int)irq);
	// irq_mask now points at the library's wrapper, which updates the flag and passes on to the
	// hook it saved. Bit 5, 0x20, in irq_masked proves that the saved hook ran too.
	with_irqs_off([&] { f->irqchip.irq_mask(data); });
	EXPECT_FALSE(flag(d, GPIOD_FL_IRQ_ENABLED));
	EXPECT_EQ(f->irq_masked & 0x20, 0x20u) << "the controller's own mask ran";
	with_irqs_off([&] { f->irqchip.irq_unmask(data); });
	EXPECT_TRUE(flag(d, GPIOD_FL_IRQ_ENABLED));

	free_irq((unsigned int)irq, &runs);
	EXPECT_FALSE(flag(d, GPIOD_FL_IRQ_LOCKED));
	EXPECT_STREQ(d->label, "button") << "a consumer's label stays";
	gpiod_put(d);

	// A free line gets the label "interrupt" while it serves and loses it after.
	struct gpio_desc *free_line = gpiochip_get_desc(&f->gc, 6);
	irq = gpiod_to_irq(free_line);
	ASSERT_EQ(request_irq((unsigned int)irq, count_handler, 0, "free", &runs), 0);
	EXPECT_STREQ(free_line->label, "interrupt");
	free_irq((unsigned int)irq, &runs);
	EXPECT_EQ(free_line->label, nullptr);

	gpiochip_remove(&f->gc);
	// The irqchip structure belongs to the fake and outlives the registration, so hooks left in it
	// would still be there for its next use.
	EXPECT_EQ(f->irqchip.irq_request_resources, nullptr) << "the library's hooks go with the chip";
	EXPECT_EQ(f->gc.to_irq, nullptr);
}

TEST_F(GpioIrq, outputs_serve_as_interrupts_only_when_open_drain)
{
	auto f = chip("irq", 8);
	f->add_irq(pic.get(), 4);
	ASSERT_EQ(gpiochip_add_data(&f->gc, nullptr), 0);
	struct gpio_desc *pushpull = gpiochip_get_desc(&f->gc, 2);
	ASSERT_EQ(gpiod_request(pushpull, "pp"), 0);
	ASSERT_EQ(gpiod_direction_output(pushpull, 0), 0);
	int irq = gpiod_to_irq(pushpull), runs = 0;
	log.clear();
	// The lock is tried while the interrupt's resources are being requested. Its -EIO travels back
	// out through request_irq, and two levels log a message on the way.
	EXPECT_EQ(request_irq((unsigned int)irq, count_handler, 0, "pp", &runs), -EIO);
	EXPECT_TRUE(logged("(irq): gpiochip_lock_as_irq: tried to flag a GPIO set as output for IRQ"));
	EXPECT_TRUE(logged("(irq): unable to lock HW IRQ 2 for IRQ"));
	EXPECT_EQ(gpiochip_lock_as_irq(&f->gc, 2), -EIO);
	EXPECT_EQ(gpiochip_lock_as_irq(&f->gc, 8), -EINVAL);

	struct gpio_desc *od = gpiochip_get_desc(&f->gc, 3);
	ASSERT_EQ(gpiod_request(od, "od"), 0);
	// Set by hand, as no lookup table is involved here; it has to be in place before the lock is
	// tried.
	set_bit(GPIOD_FL_OPEN_DRAIN, &od->flags);
	ASSERT_EQ(gpiod_direction_output(od, 0), 0);
	// The line is an output like the one above, but an open-drain line can still be pulled low
	// from outside, so it can carry a signal.
	EXPECT_EQ(gpiochip_lock_as_irq(&f->gc, 3), 0);
	gpiochip_unlock_as_irq(&f->gc, 3);
	gpiod_put(od);
	gpiod_put(pushpull);
	gpiochip_remove(&f->gc);
}

TEST_F(GpioIrq, to_irq_before_and_without_an_interrupt_side)
{
	auto plain = chip("plain", 4);
	ASSERT_EQ(gpiochip_add_data(&plain->gc, nullptr), 0);
	// The chip has no interrupt side at all, so the error is final. The deferral below instead
	// tells the caller that a later try can succeed.
	EXPECT_EQ(gpiod_to_irq(gpiochip_get_desc(&plain->gc, 0)), -ENXIO);
	gpiochip_remove(&plain->gc);

	// Asked while the interrupt side is being set up: not yet.
	static int early;
	auto f = chip("late", 4);
	f->add_irq(pic.get(), 5, true);
	// hw_init runs in the middle of gpiochip_add_data, which is the window this test needs. The
	// lambda has to convert to a plain function pointer, so the result goes into a static
	// variable.
	f->gc.irq.hw_init = [](struct gpio_chip *gc) {
		early = gpiod_to_irq(gpiochip_get_desc(gc, 1));
		return 0;
	};
	ASSERT_EQ(gpiochip_add_data(&f->gc, nullptr), 0);
	EXPECT_EQ(early, -EPROBE_DEFER);
	EXPECT_GT(gpiod_to_irq(gpiochip_get_desc(&f->gc, 1)), 0);
	EXPECT_FALSE(logged("not an immutable chip")) << "an immutable chip is left alone";

	// Its own unmask and mask keep the line's flags.
	struct gpio_desc *d = gpiochip_get_desc(&f->gc, 1);
	int runs = 0, irq = gpiod_to_irq(d);
	ASSERT_EQ(request_irq((unsigned int)irq, count_handler, 0, "imm", &runs), 0);
	f->raise(1);
	EXPECT_EQ(runs, 1);
	// Nothing was wrapped on an immutable chip, so this is the chip's own hook, which has to tell
	// the library about the change itself.
	with_irqs_off([&] { f->irqchip.irq_mask(irq_get_irq_data((unsigned int)irq)); });
	EXPECT_FALSE(flag(d, GPIOD_FL_IRQ_ENABLED));
	with_irqs_off([&] { f->irqchip.irq_unmask(irq_get_irq_data((unsigned int)irq)); });
	EXPECT_TRUE(flag(d, GPIOD_FL_IRQ_ENABLED));
	free_irq((unsigned int)irq, &runs);
	gpiochip_remove(&f->gc);

	// A chip that may sleep cannot chain to a parent.
	auto sleepy = chip("sleepy", 4);
	sleepy->add_irq(pic.get(), 6);
	sleepy->gc.can_sleep = true;
	log.clear();
	// A chained handler runs in interrupt context, where a chip that may sleep cannot be accessed.
	// The registration fails, so there is nothing to remove.
	EXPECT_EQ(gpiochip_add_data(&sleepy->gc, nullptr), -EINVAL);
	EXPECT_TRUE(logged("(sleepy): you cannot have chained interrupts on a chip that may sleep"));
}

TEST_F(GpioIrq, a_mutable_chip_shared_by_two_gpio_chips_is_wrapped_once)
{
	auto a = chip("first", 4), b = chip("second", 4);
	a->add_irq(pic.get(), 7);
	b->add_irq(pic.get(), 8);
	// Both GPIO chips now point at the irqchip structure inside the first fake; the second fake's
	// own one stays unused.
	b->gc.irq.irqchip = &a->irqchip;
	ASSERT_EQ(gpiochip_add_data(&a->gc, nullptr), 0);
	// Read after the first registration, so these are already the wrappers. Wrapping again would
	// save a wrapper as the original hook, and it would then call itself without end.
	auto wrapped_mask = a->irqchip.irq_mask, wrapped_unmask = a->irqchip.irq_unmask;
	EXPECT_NE(a->gc.irq.saved_irq_mask, nullptr);
	ASSERT_EQ(gpiochip_add_data(&b->gc, nullptr), 0);
	EXPECT_TRUE(logged("(second): detected irqchip that is shared with multiple gpiochips: please fix the driver."));
	EXPECT_EQ(a->irqchip.irq_mask, wrapped_mask);
	EXPECT_EQ(a->irqchip.irq_unmask, wrapped_unmask);
	EXPECT_EQ(b->gc.irq.saved_irq_mask, nullptr) << "not wrapped twice";
	// The second chip goes first, while the first one, which owns the shared irqchip, is still
	// registered.
	gpiochip_remove(&b->gc);
	gpiochip_remove(&a->gc);
}

/* The debug listing. */

TEST_F(GpioChips, the_debug_listing_shows_devices_and_requested_lines)
{
	static const char *const names[] = {"reset", nullptr, nullptr, "led"};
	auto a = chip("list-a", 4), b = chip("list-b", 2);
	a->gc.line_names = names;
	ASSERT_EQ(gpiochip_add_data(&a->gc, nullptr), 0);
	// Without a parent the header of this chip has no parent part, and can_sleep adds the words at
	// its end.
	b->gc.parent = nullptr;
	b->gc.can_sleep = true;
	ASSERT_EQ(gpiochip_add_data(&b->gc, nullptr), 0);
	struct gpio_desc *reset = gpiochip_get_desc(&a->gc, 0), *two = gpiochip_get_desc(&a->gc, 2);
	ASSERT_EQ(gpiod_request(reset, "phy-reset"), 0);
	ASSERT_EQ(gpiod_direction_output(reset, 1), 0);
	// Set after the output call, so the 1 above was a high level and the listing shows hi next to
	// ACTIVE LOW. Set earlier, the same 1 would have driven the line low.
	set_bit(GPIOD_FL_ACTIVE_LOW, &reset->flags);
	ASSERT_EQ(gpiod_request(two, "sense"), 0);
	ASSERT_EQ(gpiod_direction_input(two), 0);

	std::string expected = std::string(dev_name(&a->gc.gpio_dev->dev)) +
			       ": GPIOs 512-515, parent: platform/fake-gpio.0, list-a:\n"
			       " gpio-512 (reset               |phy-reset           ) out hi ACTIVE LOW\n"
			       " gpio-514 (                    |sense               ) in  lo \n"
			       " gpio-515 (led                 )\n"
			       "\n" +
			       dev_name(&b->gc.gpio_dev->dev) + ": GPIOs 516-517, list-b, can sleep:\n";
	EXPECT_EQ(render(), expected);

	// A removed chip whose device lives on is listed as dangling.
	gpiochip_remove(&a->gc);
	// The device name is read through the held descriptor, which stays valid after the removal.
	// The lines are no longer listed, because there is no chip left to ask.
	EXPECT_EQ(render(), std::string(dev_name(&reset->gpio_dev->dev)) + ": (dangling chip)\n" +
				    dev_name(&b->gc.gpio_dev->dev) + ": GPIOs 516-517, list-b, can sleep:\n");
	// The two puts drop the last references to the first device, so after the second chip's
	// removal the listing is empty.
	gpiod_put(reset);
	gpiod_put(two);
	gpiochip_remove(&b->gc);
	EXPECT_EQ(render(), "");
}

} // namespace
