// A register map over an array of sixteen 8-bit registers, for tests of
// regulators whose drivers use the register-map helpers: every write is
// recorded in order ("w 3 0x45"), and one register can be made to fail.
#pragma once

#include <string>
#include <vector>

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/regmap.h>
#include <zelvo/sprintf.h>

namespace regtest {

struct regmap_mem {
	unsigned int regs[16] = {};
	std::vector<std::string> writes;
	// Accesses of this register fail with -EIO (-1: none).
	int failing = -1;
	struct regmap *map = nullptr;

	regmap_mem()
	{
		struct regmap_config cfg = {};
		cfg.reg_bits = 8;
		cfg.val_bits = 8;
		cfg.max_register = 15;
		cfg.reg_read = [](void *ctx, unsigned int reg, unsigned int *val) {
			auto *m = static_cast<regmap_mem *>(ctx);
			if ((int)reg == m->failing)
				return -EIO;
			*val = m->regs[reg];
			return 0;
		};
		cfg.reg_write = [](void *ctx, unsigned int reg, unsigned int val) {
			auto *m = static_cast<regmap_mem *>(ctx);
			if ((int)reg == m->failing)
				return -EIO;
			char buf[32];
			snprintf(buf, sizeof(buf), "w %u 0x%02x", reg, val);
			m->writes.push_back(buf);
			m->regs[reg] = val;
			return 0;
		};
		map = __regmap_init(nullptr, nullptr, this, &cfg, nullptr, nullptr);
		if (IS_ERR(map))
			map = nullptr;
	}
	~regmap_mem()
	{
		if (map)
			regmap_exit(map);
	}
	regmap_mem(const regmap_mem &) = delete;
	regmap_mem &operator=(const regmap_mem &) = delete;

	// The writes so far, joined by ", ", and forgotten.
	std::string take_writes()
	{
		std::string s;
		for (auto &w : writes)
			s += (s.empty() ? "" : ", ") + w;
		writes.clear();
		return s;
	}
};

} // namespace regtest
