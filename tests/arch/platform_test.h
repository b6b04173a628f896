// The devices on the platform bus, for tests that look for what code published.
#pragma once

#include <zelvo/platform_device.h>

// A snapshot of the platform devices, oldest first.
struct platform_snapshot {
	struct platform_device *pdev[64];
	unsigned int n;
	struct platform_device **begin() { return pdev; }
	struct platform_device **end() { return pdev + n; }
};

inline platform_snapshot platform_devices_now()
{
	platform_snapshot all = {};

	bus_for_each_dev(&platform_bus_type, nullptr, &all, [](struct device *dev, void *data) {
		platform_snapshot *s = (platform_snapshot *)data;

		if (s->n < 64)
			s->pdev[s->n++] = to_platform_device(dev);
		return 0;
	});
	return all;
}
