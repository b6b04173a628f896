// Managed GPIO requests and chips: one resource per line and device, each
// released once when the device lets go of its resources.
#include <functional>

#include "gpio_test.h"

#include <zelvo/fault_inject.h>
#include <zelvo/gpio.h>

using namespace gpiotest;

namespace {

class GpioDevres : public GpioTest {
protected:
	std::unique_ptr<fake_gpio> f;
	struct gpio_lookup_table *table = nullptr;

	void SetUp() override
	{
		GpioTest::SetUp();
		f = chip("managed", 4);
		ASSERT_EQ(gpiochip_add_data(&f->gc, nullptr), 0);
		// Room for three entries, of which two are filled: the last stays zeroed and ends the
		// list, as no count is passed along with the table.
		table = (struct gpio_lookup_table *)calloc(1, sizeof(*table) + 3 * sizeof(struct gpio_lookup_entry));
		table->consumer_name = "owner";
		table->table[0] = {"managed", 1, "enable", 0, 0};
		table->table[1] = {"managed", 2, "enable", 1, 0};
		gpiod_add_lookup_table(table);
		// Drops whatever registration recorded, so the strings expected in the tests begin with
		// their own first request.
		f->ops.clear();
	}
	void TearDown() override
	{
		// The library holds a pointer to the table until this call, so freeing must come second.
		gpiod_remove_lookup_table(table);
		free(table);
		gpiochip_remove(&f->gc);
	}
};

TEST_F(GpioDevres, a_shared_line_held_twice_by_one_device_is_one_resource)
{
	test_device owner("owner");
	auto shared = GPIOD_ASIS | GPIOD_FLAGS_BIT_NONEXCLUSIVE;
	struct gpio_desc *a = devm_gpiod_get(&owner.dev, "enable", shared);
	struct gpio_desc *b = devm_gpiod_get(&owner.dev, "enable", shared);
	ASSERT_FALSE(IS_ERR(a));
	EXPECT_EQ(a, b);
	EXPECT_EQ(f->take_ops(), "request 1, config 1 20/1") << "configured once";
	EXPECT_EQ(devres_release_everything(&owner.dev), 1);
	EXPECT_EQ(f->take_ops(), "free 1") << "released once";
	EXPECT_FALSE(flag(a, GPIOD_FL_REQUESTED));
}

// Whichever allocation fails, a managed request leaves neither a line
// without a resource nor a resource without a line.
TEST_F(GpioDevres, out_of_memory_leaves_no_half_request)
{
	test_device owner("owner");
	struct {
		const char *what;
		std::function<bool()> get;
	} cases[] = {
		{"one line", [&] { return !IS_ERR(devm_gpiod_get(&owner.dev, "enable", GPIOD_ASIS)); }},
		{"an array", [&] { return !IS_ERR(devm_gpiod_get_array(&owner.dev, "enable", GPIOD_ASIS)); }},
		{"a legacy number",
		 [&] { return devm_gpio_request_one(&owner.dev, f->gc.base + 1, GPIO_LEGACY_IN, "legacy") == 0; }},
	};
	for (const auto &c : cases) {
		// Each pass fails a later allocation until the request succeeds. If a request made three
		// allocations, passes 1 to 3 would fail and pass 4 would end the loop.
		for (unsigned long nth = 1;; nth++) {
			SCOPED_TRACE(std::string(c.what) + " failing allocation " + std::to_string(nth));
			alloc_fault_inject_nth(nth);
			bool ok = c.get();
			// On the successful pass the fault has not been used up, so it is disarmed before it
			// can hit the release or the next case.
			alloc_fault_inject_reset();
			if (ok) {
				EXPECT_GT(nth, 1u);
				EXPECT_GT(devres_release_everything(&owner.dev), 0);
				break;
			}
			EXPECT_FALSE(flag(gpiochip_get_desc(&f->gc, 1), GPIOD_FL_REQUESTED));
			EXPECT_FALSE(flag(gpiochip_get_desc(&f->gc, 2), GPIOD_FL_REQUESTED));
			EXPECT_EQ(devres_release_everything(&owner.dev), 0);
		}
	}
}

TEST_F(GpioDevres, puts_unhinging_and_arrays)
{
	test_device owner("owner");
	struct gpio_desc *d = devm_gpiod_get_index(&owner.dev, "enable", 1, GPIOD_INPUT);
	ASSERT_FALSE(IS_ERR(d));
	// The put ends both the line's request and its resource, hence the 0 below.
	devm_gpiod_put(&owner.dev, d);
	EXPECT_FALSE(flag(d, GPIOD_FL_REQUESTED));
	EXPECT_EQ(devres_release_everything(&owner.dev), 0);

	// Putting what the device does not hold is a warning and nothing else.
	log.clear();
	devm_gpiod_put(&owner.dev, gpiochip_get_desc(&f->gc, 3));
	EXPECT_TRUE(logged("WARNING")) << log.joined();

	// Unhinged: the resource goes, the line stays with the caller.
	d = devm_gpiod_get(&owner.dev, "enable", GPIOD_ASIS);
	devm_gpiod_unhinge(&owner.dev, d);
	EXPECT_EQ(devres_release_everything(&owner.dev), 0);
	EXPECT_TRUE(flag(d, GPIOD_FL_REQUESTED));
	gpiod_put(d);
	devm_gpiod_unhinge(&owner.dev, nullptr);

	EXPECT_EQ(devm_gpiod_get_optional(&owner.dev, "absent", GPIOD_ASIS), nullptr);
	struct gpio_desc_array *descs = devm_gpiod_get_array(&owner.dev, "enable", GPIOD_ASIS);
	ASSERT_FALSE(IS_ERR(descs));
	EXPECT_EQ(descs->count, 2u);
	EXPECT_EQ(devm_gpiod_get_array_optional(&owner.dev, "absent", GPIOD_ASIS), nullptr);
	f->ops.clear();
	// The array is one resource although it holds two lines.
	EXPECT_EQ(devres_release_everything(&owner.dev), 1);
	EXPECT_EQ(f->take_ops(), "free 1, free 2");
}

TEST_F(GpioDevres, legacy_requests_and_chips_go_with_the_device)
{
	test_device owner("owner");
	int base = f->gc.base;
	ASSERT_EQ(devm_gpio_request(&owner.dev, base + 3, "legacy"), 0);
	EXPECT_EQ(devm_gpio_request(&owner.dev, base + 3, "again"), -EBUSY);
	ASSERT_EQ(devm_gpio_request_one(&owner.dev, base, GPIO_LEGACY_OUT_HIGH, "one"), 0);
	EXPECT_EQ(f->take_ops(), "request 3, request 0, out 0 1");

	auto managed_chip = chip("devm-chip", 2);
	ASSERT_EQ(devm_gpiochip_add_data(&owner.dev, &managed_chip->gc, nullptr), 0);
	int chip_base = managed_chip->gc.base;
	EXPECT_NE(gpio_to_desc(chip_base), nullptr);
	// This has to happen while managed_chip is alive, because it is destroyed before owner at the
	// end of the scope.
	EXPECT_EQ(devres_release_everything(&owner.dev), 3);
	EXPECT_EQ(gpio_to_desc(chip_base), nullptr) << "the chip is removed";
	EXPECT_EQ(f->take_ops(), "free 0, free 3") << "newest first";
}

} // namespace
