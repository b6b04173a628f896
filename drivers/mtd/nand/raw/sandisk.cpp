// SanDisk chips: one model cannot run faster than SDR mode 0.
#include "internals.h"

#include <zelvo/string.h>

namespace {

// Compares the first nine characters of the detected model name at init and, on a match, installs
// a timing hook that nand_choose_interface_config calls in place of its own search.
int sdtnqgama_choose_interface_config(struct nand_chip *chip, struct nand_interface_config *iface)
{
	return nand_maker_choose_sdr_mode(chip, iface, 0);
}

int sandisk_nand_init(struct nand_chip *chip)
{
	const char *model = chip->parameters.model;

	if (model && !strncmp(model, "SDTNQGAMA", 9))
		chip->ops.choose_interface_config = sdtnqgama_choose_interface_config;
	return 0;
}

} // namespace

const struct nand_manufacturer_ops sandisk_nand_manuf_ops = {nullptr, sandisk_nand_init, nullptr, nullptr};
