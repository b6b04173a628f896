// Ports added before the serial-base bus is up are deferred, leave nothing
// behind, and succeed once it is.
#include "fake_uart.h"

namespace {

struct serial_defer_test : serial_test {
	// The suite's set-up without the bus start.
	static void SetUpTestSuite()
	{
		ktty_files_test::SetUpTestSuite();
		proc_test_boot();
		if (!devices_kset)
			device_model_init();
	}
};

TEST_F(serial_defer_test, a_port_added_before_the_bus_is_deferred)
{
	EXPECT_EQ(add(0), -EPROBE_DEFER);
	EXPECT_EQ(uarts[0].port.port_dev, nullptr);
	EXPECT_EQ(state(0)->uart_port, nullptr);
	EXPECT_EQ(uarts[0].port.flags & UPF_DEAD, UPF_DEAD) << "never usable";

	ASSERT_EQ(serial_base_init(), 0);
	EXPECT_EQ(add(0), 0);
	EXPECT_STREQ(dev_name(&uarts[0].port.port_dev->dev), "fakeuart.0:0.0");
	EXPECT_EQ(uarts[0].port.flags & UPF_DEAD, 0u);
}

} // namespace
