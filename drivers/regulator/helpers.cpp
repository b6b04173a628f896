// Operations regulator drivers put in their tables for hardware reached
// through a register map.
#include "core.h"

#include <zelvo/bitops.h>
#include <zelvo/regmap.h>

int regulator_set_voltage_sel_regmap(struct regulator_dev *rdev, unsigned int sel)
{
	const struct regulator_desc *desc = rdev->desc;

	if (!desc->vsel_mask)
		return -EINVAL;
	sel <<= __builtin_ctz(desc->vsel_mask);
	return regmap_update_bits_base(rdev->regmap, desc->vsel_reg, desc->vsel_mask, sel, nullptr, false, false);
}
