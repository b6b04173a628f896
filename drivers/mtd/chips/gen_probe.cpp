// The generic chip-set probe: how many chips sit side by side on the bus
// and how wide each is, how many chip sets the window holds (aliases of
// an undecoded chip counting once), and the command set that takes them.
#include <zelvo/mtd/cfi.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/bitmap.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/module.h>
#include <zelvo/kmod.h>
#include <zelvo/sprintf.h>

// The first interleave and device width that answers, into cfi. More
// chips are tried before fewer, and the narrowest width first.
static int genprobe_new_chip(struct map_info *map, const struct chip_probe_method *cp, struct cfi_private *cfi)
{
	int min_chips = map->bankwidth / 4 ? map->bankwidth / 4 : 1;

	for (int nr = map->bankwidth; nr >= min_chips; nr /= 2) {
		if (nr != 1 && nr != 2)
			continue;
		for (int type = map->bankwidth / nr; type <= 4; type <<= 1) {
			cfi->interleave = nr;
			cfi->device_type = type;
			if (cp->probe_chip(map, 0, nullptr, cfi))
				return 1;
		}
	}
	return 0;
}

static struct cfi_private *genprobe_ident_chips(struct map_info *map, const struct chip_probe_method *cp)
{
	struct cfi_private cfi = {};
	struct cfi_private *retcfi;
	unsigned long *chip_map;
	unsigned long max_chips;

	if (!genprobe_new_chip(map, cp, &cfi))
		return nullptr;

	cfi.chipshift = cfi.cfiq->dev_size;
	if (cfi.interleave == 2)
		cfi.chipshift++;
	cfi.numchips = 1;

	max_chips = cfi.chipshift < 32 ? map->size >> cfi.chipshift : 0;
	if (!max_chips) {
		pr_warn("NOR chip too large to fit in mapping. Attempting to cope...\n");
		max_chips = 1;
	}

	chip_map = bitmap_zalloc((unsigned int)max_chips, GFP_KERNEL);
	if (!chip_map) {
		kfree(cfi.cfiq);
		return nullptr;
	}
	set_bit(0, chip_map);
	for (unsigned long i = 1; i < max_chips; i++)
		cp->probe_chip(map, (u32)(i << cfi.chipshift), chip_map, &cfi);

	retcfi = (struct cfi_private *)kmalloc(cfi_private_size((unsigned long)cfi.numchips), GFP_KERNEL);
	if (!retcfi) {
		kfree(cfi.cfiq);
		bitmap_free(chip_map);
		return nullptr;
	}
	memcpy(retcfi, &cfi, sizeof(cfi));
	memset(&retcfi->chips[0], 0, sizeof(struct flash_chip) * (size_t)cfi.numchips);

	for (unsigned long i = 0, j = 0; j < (unsigned long)cfi.numchips && i < max_chips; i++) {
		if (!test_bit((int)i, chip_map))
			continue;
		struct flash_chip *pchip = &retcfi->chips[j++];
		// Only the first chip when one does not fit the window (its shift may not fit a word).
		pchip->start = i ? (u32)(i << cfi.chipshift) : 0;
		pchip->state = FL_READY;
		init_waitqueue_head(&pchip->wq);
		mutex_init(&pchip->mutex);
	}
	bitmap_free(chip_map);
	return retcfi;
}

typedef struct mtd_info *cfi_cmdset_fn_t(struct map_info *, int);

// A command set of this system, or an exported one of that name (loaded as a module if needed).
static struct mtd_info *check_cmd_set(struct map_info *map, int primary)
{
	struct cfi_private *cfi = (struct cfi_private *)map->fldrv_priv;
	u16 type = primary ? cfi->cfiq->primary_id : cfi->cfiq->alternate_id;
	cfi_cmdset_fn_t *probe_function;
	char *probename;

	if (type == P_ID_NONE || type == P_ID_RESERVED)
		return nullptr;

	switch (type) {
	case P_ID_INTEL_EXT:
	case P_ID_INTEL_STD:
	case P_ID_INTEL_PERF:
		return cfi_cmdset_0001(map, primary);
	case P_ID_AMD_STD:
	case P_ID_SST_PAGE:
	case P_ID_SST_OLD:
		return cfi_cmdset_0002(map, primary);
	default:
		break;
	}

	probename = kasprintf(GFP_KERNEL, "cfi_cmdset_%4.4X", type);
	if (!probename)
		return nullptr;
	probe_function = (cfi_cmdset_fn_t *)__symbol_get(probename);
	if (!probe_function) {
		(void)request_module("cfi_cmdset_%4.4X", type);
		probe_function = (cfi_cmdset_fn_t *)__symbol_get(probename);
	}
	if (probe_function) {
		struct mtd_info *mtd = (*probe_function)(map, primary);
		__symbol_put(probename);
		kfree(probename);
		return mtd;
	}
	kfree(probename);
	pr_notice("Support for command set %04X not present\n", type);
	return nullptr;
}

struct mtd_info *mtd_do_chip_probe(struct map_info *map, const struct chip_probe_method *cp)
{
	struct mtd_info *mtd;
	struct cfi_private *cfi;

	cfi = genprobe_ident_chips(map, cp);
	if (!cfi)
		return nullptr;

	map->fldrv_priv = cfi;
	mtd = check_cmd_set(map, 1);
	if (!mtd)
		mtd = check_cmd_set(map, 0);
	if (mtd) {
		if (mtd->size > map->size) {
			pr_warn("Reducing visibility of %ldKiB chip to %ldKiB\n", (long)(mtd->size >> 10),
				(long)(map->size >> 10));
			mtd->size = map->size;
		}
		return mtd;
	}

	pr_warn("gen_probe: No supported Vendor Command Set found\n");
	kfree(cfi->cfiq);
	kfree(cfi);
	map->fldrv_priv = nullptr;
	return nullptr;
}
EXPORT_SYMBOL(mtd_do_chip_probe);
