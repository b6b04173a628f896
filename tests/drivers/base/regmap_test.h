/*
 * Shared helpers of the register-map tests: a map over the fake register
 * file, a device to attach maps to, and a count of live slab objects to
 * show that a map frees everything it made.
 */
#pragma once

#include <functional>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "sim/fake_regmap_bus.h"
#include "../../../drivers/base/regmap/internal.h"

#include <zelvo/regmap.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

namespace regmaptest {

// A map over a fake register file; the bus record lives beside it.
struct Map {
	sim::RegFile rf;
	struct regmap_bus bus = {};
	struct regmap *map = nullptr;

	Map() = default;
	explicit Map(const sim::RegFile::Geometry &g) : rf(g) {}
	Map(const Map &) = delete;
	Map &operator=(const Map &) = delete;
	~Map() { reset(); }

	// Creates the map over bus (or none); 0 or the creation error.
	int make(const struct regmap_config &cfg, bool with_bus = true, struct device *dev = nullptr)
	{
		reset();
		map = __regmap_init(dev, with_bus ? &bus : nullptr, &rf, &cfg, nullptr, nullptr);
		if (IS_ERR(map)) {
			int err = (int)PTR_ERR(map);
			map = nullptr;
			return err;
		}
		return 0;
	}
	void reset()
	{
		if (map)
			regmap_exit(map);
		map = nullptr;
	}
};

// 8-bit addresses and values over byte frames.
inline struct regmap_config config_8_8()
{
	struct regmap_config c = {};
	c.reg_bits = 8;
	c.val_bits = 8;
	return c;
}

// A device with its resource list, released at the end of the scope.
struct TestDevice {
	struct device dev = {};
	explicit TestDevice(const char *name = "sim0")
	{
		device_initialize(&dev);
		dev.init_name = name;
	}
	~TestDevice() { devres_release_everything(&dev); }
};

} // namespace regmaptest
