// ECC engines of NAND devices: the board's choice read from the device
// tree, the engine picked for it (software, the host controller's or the
// chip's own), the registry of host engines, bounce buffers that turn
// partial page requests into whole pages, the strength check against the
// chip's needs, and the three standard spare-area layouts.
#include <zelvo/mtd/nand.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/kernel.h>
#include <zelvo/errno.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/of.h>
#include <zelvo/of_platform.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// ---- Calling the engine ----

int nand_ecc_init_ctx(struct nand_device *nand)
{
	struct nand_ecc_engine *engine = nand->ecc.engine;

	// With no engine, or one without this hook, the call counts as success and leaves the ECC
	// context as it was.
	if (!engine || !engine->ops->init_ctx)
		return 0;
	return engine->ops->init_ctx(nand);
}

void nand_ecc_cleanup_ctx(struct nand_device *nand)
{
	// The hook frees what init_ctx allocated. The engine pointer stays set, since
	// nanddev_ecc_engine_cleanup still needs it to drop the host engine's reference.
	struct nand_ecc_engine *engine = nand->ecc.engine;

	if (engine && engine->ops->cleanup_ctx)
		engine->ops->cleanup_ctx(nand);
}

// For the software Hamming engine this swaps in whole-page buffers and, on a write, computes the
// codes into the spare bytes. The request stays altered until nand_ecc_finish_io_req.
int nand_ecc_prepare_io_req(struct nand_device *nand, struct nand_page_io_req *req)
{
	struct nand_ecc_engine *engine = nand->ecc.engine;

	if (!engine || !engine->ops->prepare_io_req)
		return 0;
	return engine->ops->prepare_io_req(nand, req);
}

// Undoes the prepare step and, on a read, corrects the data first. A positive result is no error:
// the software Hamming engine returns the largest number of bit flips it corrected in one step.
int nand_ecc_finish_io_req(struct nand_device *nand, struct nand_page_io_req *req)
{
	struct nand_ecc_engine *engine = nand->ecc.engine;

	if (!engine || !engine->ops->finish_io_req)
		return 0;
	return engine->ops->finish_io_req(nand, req);
}

// ---- Spare-area layouts ----

static int nand_ooblayout_ecc_sp(struct mtd_info *mtd, int section, struct mtd_oob_region *oobregion)
{
	struct nand_device *nand = nanddev_of_mtd(mtd);
	unsigned int total = nand->ecc.ctx.total;

	if (section > 1)
		return -ERANGE;
	if (!section) {
		oobregion->offset = 0;
		// With 16 spare bytes and 6 code bytes, section 0 covers bytes 0-3 and section 1 covers
		// bytes 6-7. With 8 spare bytes, the three codes of one step fill bytes 0-2.
		oobregion->length = mtd->oobsize == 16 ? 4 : 3;
		return 0;
	}
	// Bytes 4 and 5 hold the bad-block marker; an 8-byte area has no second
	// section, nor has a code that the first four bytes already hold.
	if (mtd->oobsize == 8 || total <= 4)
		return -ERANGE;
	// The subtraction cannot wrap, because totals of 4 or less have already returned.
	oobregion->offset = 6;
	oobregion->length = total - 4;
	return 0;
}

static int nand_ooblayout_free_sp(struct mtd_info *mtd, int section, struct mtd_oob_region *oobregion)
{
	if (section > 1)
		return -ERANGE;
	// A 16-byte area has one free section, bytes 8-15, clear of the codes as long as they total at
	// most 6 bytes.
	if (mtd->oobsize == 16) {
		if (section)
			return -ERANGE;
		oobregion->offset = 8;
		oobregion->length = 8;
		return 0;
	}
	// Otherwise the free bytes are 3-4 and 6-7, after the codes in bytes 0-2; byte 5 belongs to
	// neither layout.
	oobregion->offset = section ? 6 : 3;
	oobregion->length = 2;
	return 0;
}

static const struct mtd_ooblayout_ops nand_ooblayout_sp_ops = {
	.ecc = nand_ooblayout_ecc_sp,
	.free = nand_ooblayout_free_sp,
};

const struct mtd_ooblayout_ops *nand_get_small_page_ooblayout(void)
{
	return &nand_ooblayout_sp_ops;
}

static int nand_ooblayout_ecc_lp(struct mtd_info *mtd, int section, struct mtd_oob_region *oobregion)
{
	unsigned int total = nanddev_of_mtd(mtd)->ecc.ctx.total;

	if (section || !total)
		return -ERANGE;
	// The codes sit at the very end: 24 code bytes in a 64-byte area take bytes 40-63. The total
	// must not exceed the spare size, or the unsigned offset wraps.
	oobregion->offset = mtd->oobsize - total;
	oobregion->length = total;
	return 0;
}

static int nand_ooblayout_free_lp(struct mtd_info *mtd, int section, struct mtd_oob_region *oobregion)
{
	unsigned int total = nanddev_of_mtd(mtd)->ecc.ctx.total;

	if (section)
		return -ERANGE;
	// The first two bytes hold the bad-block marker.
	oobregion->offset = 2;
	// The free part is what lies between the marker and the codes: 64 - 24 - 2 = 38 bytes, at
	// 2-39. This needs total + 2 to be at most the spare size.
	oobregion->length = mtd->oobsize - total - 2;
	return 0;
}

static const struct mtd_ooblayout_ops nand_ooblayout_lp_ops = {
	.ecc = nand_ooblayout_ecc_lp,
	.free = nand_ooblayout_free_lp,
};

const struct mtd_ooblayout_ops *nand_get_large_page_ooblayout(void)
{
	return &nand_ooblayout_lp_ops;
}

// Where the Hamming codes of a large page start: fixed per spare-area size.
static int nand_hamming_ecc_offset(const struct mtd_info *mtd)
{
	switch (mtd->oobsize) {
	case 64:
		return 40;
	case 128:
		return 80;
	default:
		return -EINVAL;
	}
}

static int nand_ooblayout_ecc_lp_hamming(struct mtd_info *mtd, int section, struct mtd_oob_region *oobregion)
{
	unsigned int total = nanddev_of_mtd(mtd)->ecc.ctx.total;
	int ecc_offset = nand_hamming_ecc_offset(mtd);

	// The offset is signed so that -EINVAL can come back through it; it must be tested before the
	// unsigned arithmetic below.
	if (ecc_offset < 0)
		return ecc_offset;
	// A 2048-byte page in 256-byte steps has 8 * 3 = 24 code bytes, and 40 + 24 = 64 just fits a
	// 64-byte area.
	if (section || (unsigned int)ecc_offset + total > mtd->oobsize)
		return -ERANGE;
	oobregion->offset = (u32)ecc_offset;
	oobregion->length = total;
	return 0;
}

static int nand_ooblayout_free_lp_hamming(struct mtd_info *mtd, int section, struct mtd_oob_region *oobregion)
{
	unsigned int total = nanddev_of_mtd(mtd)->ecc.ctx.total;
	int ecc_offset = nand_hamming_ecc_offset(mtd);

	if (ecc_offset < 0)
		return ecc_offset;
	if (section > 1)
		return -ERANGE;
	// The first free section runs from behind the marker to the codes, bytes 2-39 for a 64-byte
	// area, whatever the code total is.
	if (!section) {
		oobregion->offset = 2;
		oobregion->length = (u32)ecc_offset - 2;
		return 0;
	}
	// Codes running past the end leave no second free section.
	if ((unsigned int)ecc_offset + total > mtd->oobsize)
		return -ERANGE;
	// With 512-byte steps a 2048-byte page has 12 code bytes at 40-51, leaving 52-63 free. With 24
	// code bytes the section is still reported, with length 0.
	oobregion->offset = (u32)ecc_offset + total;
	oobregion->length = mtd->oobsize - oobregion->offset;
	return 0;
}

static const struct mtd_ooblayout_ops nand_ooblayout_lp_hamming_ops = {
	.ecc = nand_ooblayout_ecc_lp_hamming,
	.free = nand_ooblayout_free_lp_hamming,
};

const struct mtd_ooblayout_ops *nand_get_large_page_hamming_ooblayout(void)
{
	return &nand_ooblayout_lp_hamming_ops;
}

const struct mtd_ooblayout_ops *nand_get_hamming_ooblayout(u32 oobsize)
{
	// Any other spare size yields null, which makes the software Hamming set-up fail with
	// -ENOTSUPP unless a layout was already set.
	switch (oobsize) {
	case 8:
	case 16:
		return nand_get_small_page_ooblayout();
	case 64:
	case 128:
		return nand_get_large_page_hamming_ooblayout();
	default:
		return nullptr;
	}
}

// ---- The device tree's choice ----

static enum nand_ecc_engine_type of_get_nand_ecc_engine_type(struct device_node *np)
{
	// The order sets the precedence: the no-engine flag beats the software flag, and both beat the
	// phandle. With none of them the result is INVALID, so the caller falls back to the defaults.
	if (of_property_read_bool(np, "nand-no-ecc-engine"))
		return NAND_ECC_ENGINE_TYPE_NONE;
	if (of_property_read_bool(np, "nand-use-soft-ecc-engine"))
		return NAND_ECC_ENGINE_TYPE_SOFT;

	struct device_node *eng_np = of_parse_phandle(np, "nand-ecc-engine", 0);
	if (!eng_np)
		return NAND_ECC_ENGINE_TYPE_INVALID;
	// Pointing at the chip's own node means the engine inside the chip.
	enum nand_ecc_engine_type type = eng_np == np ? NAND_ECC_ENGINE_TYPE_ON_DIE : NAND_ECC_ENGINE_TYPE_ON_HOST;
	// Only the node's address was compared, so the reference taken by of_parse_phandle can be
	// dropped here.
	of_node_put(eng_np);
	return type;
}

struct nand_ecc_name {
	const char *name;
	u32 value;
};

// No entry may map to 0, since the lookup returns 0 for a missing or unlisted name.
static const struct nand_ecc_name nand_ecc_algo_names[] = {
	{"hamming", NAND_ECC_ALGO_HAMMING},
	{"bch", NAND_ECC_ALGO_BCH},
	{"rs", NAND_ECC_ALGO_RS},
};

static const struct nand_ecc_name nand_ecc_placement_names[] = {
	{"oob", NAND_ECC_PLACEMENT_OOB},
	{"interleaved", NAND_ECC_PLACEMENT_INTERLEAVED},
};

// The value of a string property by its name in any case; 0 (unknown) when missing or unnamed.
static u32 of_get_nand_ecc_name(struct device_node *np, const char *prop, const struct nand_ecc_name *names,
				size_t count)
{
	const char *s;

	if (of_property_read_string(np, prop, &s))
		return 0;
	for (size_t i = 0; i < count; i++)
		if (!strcasecmp(s, names[i].name))
			return names[i].value;
	return 0;
}

// A u32 property stored only when it reads and is not negative as a signed number.
static void of_get_nand_ecc_u32(struct device_node *np, const char *prop, u32 *field)
{
	u32 val;

	// On a missing property or one of 0x80000000 and above, the field keeps its earlier value, so
	// callers may preset it.
	if (!of_property_read_u32(np, prop, &val) && (s32)val >= 0)
		*field = val;
}

void of_get_nand_ecc_user_config(struct nand_device *nand)
{
	struct device_node *np = nand->mtd.dev.of_node;
	struct nand_ecc_props *user = &nand->ecc.user_conf;

	user->engine_type = of_get_nand_ecc_engine_type(np);
	user->algo = (enum nand_ecc_algo)of_get_nand_ecc_name(np, "nand-ecc-algo", nand_ecc_algo_names,
							      ARRAY_SIZE(nand_ecc_algo_names));
	user->placement = (enum nand_ecc_placement)of_get_nand_ecc_name(
		np, "nand-ecc-placement", nand_ecc_placement_names, ARRAY_SIZE(nand_ecc_placement_names));
	of_get_nand_ecc_u32(np, "nand-ecc-strength", &user->strength);
	of_get_nand_ecc_u32(np, "nand-ecc-step-size", &user->step_size);
	// The flag is only ever added here; a missing property does not clear one set earlier.
	if (of_property_read_bool(np, "nand-ecc-maximize"))
		user->flags |= NAND_ECC_MAXIMIZE_STRENGTH;
}

// ---- Host engines ----

static LIST_HEAD(on_host_hw_engines);
// Guards the list of host engines; registering, unregistering and looking up all hold it for their
// whole walk.
static DEFINE_MUTEX(on_host_hw_engines_mutex);

int nand_ecc_register_on_host_hw_engine(struct nand_ecc_engine *engine)
{
	struct nand_ecc_engine *item;

	if (!engine)
		return -EINVAL;
	// The duplicate check runs under the mutex too, so that two registrations cannot both append.
	struct mutex_guard g(&on_host_hw_engines_mutex);
	// The list links the engine's own node, so appending it twice would corrupt the links. A
	// repeated registration succeeds without effect, and one unregistration then removes the
	// engine.
	list_for_each_entry(item, &on_host_hw_engines, node)
		if (item == engine)
			return 0;
	list_add_tail(&engine->node, &on_host_hw_engines);
	return 0;
}

int nand_ecc_unregister_on_host_hw_engine(struct nand_ecc_engine *engine)
{
	if (!engine)
		return -EINVAL;
	struct mutex_guard g(&on_host_hw_engines_mutex);
	// The engine must be on the list at this point; the call does not look for it first.
	list_del(&engine->node);
	return 0;
}

struct nand_ecc_engine *nand_ecc_get_on_host_hw_engine(struct nand_device *nand)
{
	struct nand_ecc_engine *item, *engine = nullptr;

	// The mutex stays held until the device reference is taken, so an engine found on the list
	// cannot be unregistered in between.
	struct mutex_guard g(&on_host_hw_engines_mutex);
	// Null means there is no engine to use, which nanddev_ecc_engine_init turns into -EINVAL,
	// while an error pointer asks it to wait.
	if (list_empty(&on_host_hw_engines))
		return nullptr;
	struct device_node *np = of_parse_phandle(nand->mtd.dev.of_node, "nand-ecc-engine", 0);
	if (!np)
		return nullptr;
	// The engine's device is not created yet: the controller probes again later.
	struct platform_device *pdev = of_find_device_by_node(np);
	of_node_put(np);
	if (!pdev)
		return (struct nand_ecc_engine *)ERR_PTR(-EPROBE_DEFER);

	// The lookup took no reference on the platform device here, so none is dropped.
	list_for_each_entry(item, &on_host_hw_engines, node) {
		// Engines are matched by device address, so an engine must be registered with dev pointing
		// at the device embedded in its platform device.
		if (item->dev == &pdev->dev) {
			engine = item;
			break;
		}
	}
	// The device exists but its driver has not registered an engine yet, so this case is deferred
	// as well.
	if (!engine)
		return (struct nand_ecc_engine *)ERR_PTR(-EPROBE_DEFER);
	// This reference is handed to the caller and is given back by nand_ecc_put_on_host_hw_engine.
	get_device(engine->dev);
	return engine;
}

void nand_ecc_put_on_host_hw_engine(struct nand_device *nand)
{
	// Reads the device through ecc.engine, which must therefore still point at the host engine.
	put_device(nand->ecc.engine->dev);
}

struct nand_ecc_engine *nand_ecc_get_sw_engine(struct nand_device *nand)
{
	enum nand_ecc_algo algo = nand->ecc.user_conf.algo;

	// The device tree's algorithm wins; the default fills in only when the tree named none or an
	// unlisted one.
	if (algo == NAND_ECC_ALGO_UNKNOWN)
		algo = nand->ecc.defaults.algo;
	if (algo == NAND_ECC_ALGO_HAMMING)
		return nand_ecc_sw_hamming_get_engine();
	// No software BCH or RS engine is built.
	return nullptr;
}

struct nand_ecc_engine *nand_ecc_get_on_die_hw_engine(struct nand_device *nand)
{
	return nand->ecc.ondie_engine;
}

// ---- Choosing the engine ----

int nanddev_ecc_engine_init(struct nand_device *nand)
{
	struct nand_ecc *ecc = &nand->ecc;

	of_get_nand_ecc_user_config(nand);

	// INVALID here means that the tree made no choice, which differs from NONE, an explicit wish
	// for no engine.
	enum nand_ecc_engine_type type = ecc->user_conf.engine_type;
	if (type == NAND_ECC_ENGINE_TYPE_INVALID)
		type = ecc->defaults.engine_type;

	switch (type) {
	case NAND_ECC_ENGINE_TYPE_NONE:
		if (!ecc->engine)
			return 0;
		// An engine set beforehand still gets its configuration.
		goto init_ctx;
	case NAND_ECC_ENGINE_TYPE_SOFT:
		ecc->engine = nand_ecc_get_sw_engine(nand);
		break;
	case NAND_ECC_ENGINE_TYPE_ON_HOST: {
		struct nand_ecc_engine *engine = nand_ecc_get_on_host_hw_engine(nand);

		// Returning before the assignment below keeps the error pointer out of ecc->engine, where
		// the null checks would take it for an engine.
		if (IS_ERR(engine) && PTR_ERR(engine) == -EPROBE_DEFER)
			return -EPROBE_DEFER;
		ecc->engine = engine;
		break;
	}
	case NAND_ECC_ENGINE_TYPE_ON_DIE:
		ecc->engine = nand_ecc_get_on_die_hw_engine(nand);
		break;
	default:
		// ecc->engine is left untouched here, so one set beforehand still goes on to its set-up;
		// without one, the check below fails with -EINVAL.
		pr_err("nand: Missing ECC engine type\n");
		break;
	}

	if (!ecc->engine) {
		pr_err("nand: No ECC engine found\n");
		return -EINVAL;
	}

init_ctx:
	int ret = nand_ecc_init_ctx(nand);
	if (ret) {
		pr_err("nand: No suitable ECC configuration\n");
		// A host engine is released even when its set-up failed before recording its type.
		if (type == NAND_ECC_ENGINE_TYPE_ON_HOST || ecc->ctx.conf.engine_type == NAND_ECC_ENGINE_TYPE_ON_HOST)
			nand_ecc_put_on_host_hw_engine(nand);
		return ret;
	}

	// A weak code only draws a warning; the device still comes up.
	if (!nand_ecc_is_strong_enough(nand))
		pr_warn("nand: WARNING: %s: the ECC used on your system is too weak compared to the one required by the NAND chip\n",
			nand->mtd.name);
	return 0;
}

void nanddev_ecc_engine_cleanup(struct nand_device *nand)
{
	// The context is torn down before the host engine's reference is dropped, so its device is
	// still held while the hook runs.
	if (nand->ecc.engine)
		nand_ecc_cleanup_ctx(nand);
	if (nand->ecc.ctx.conf.engine_type == NAND_ECC_ENGINE_TYPE_ON_HOST)
		nand_ecc_put_on_host_hw_engine(nand);
}

bool nand_ecc_is_strong_enough(struct nand_device *nand)
{
	const struct nand_ecc_props *reqs = &nand->ecc.requirements;
	const struct nand_ecc_props *conf = &nand->ecc.ctx.conf;
	u32 writesize = nand->mtd.writesize;

	// Without both step sizes the two cannot be compared, and the configuration is accepted.
	if (!conf->step_size || !reqs->step_size)
		return true;
	u32 corr = writesize * conf->strength / conf->step_size;
	u32 ds_corr = writesize * reqs->strength / reqs->step_size;
	// Both the page total and the strength per step must suffice. On a 2048-byte page, 4 bits per
	// 512 bytes and 8 per 1024 both give 16 per page, yet 4 per 512 fails a need of 8 per 1024, as
	// flips may cluster in one step.
	return (int)corr >= (int)ds_corr && conf->strength >= reqs->strength;
}

// ---- Whole-page requests through bounce buffers ----

int nand_ecc_init_req_tweaking(struct nand_ecc_req_tweak_ctx *ctx, struct nand_device *nand)
{
	ctx->nand = nand;
	// A size set by the caller is kept; it must be at least the chip's own, because tweaked
	// requests span the whole page or spare area.
	if (!ctx->page_buffer_size)
		ctx->page_buffer_size = nand->memorg.pagesize;
	if (!ctx->oob_buffer_size)
		ctx->oob_buffer_size = nand->memorg.oobsize;

	ctx->spare_databuf = (u8 *)kzalloc(ctx->page_buffer_size + ctx->oob_buffer_size, GFP_KERNEL);
	if (!ctx->spare_databuf)
		return -ENOMEM;
	// Both buffers share one allocation, so only spare_databuf is ever freed.
	ctx->spare_oobbuf = ctx->spare_databuf + ctx->page_buffer_size;
	return 0;
}

void nand_ecc_cleanup_req_tweaking(struct nand_ecc_req_tweak_ctx *ctx)
{
	kfree(ctx->spare_databuf);
}

void nand_ecc_tweak_req(struct nand_ecc_req_tweak_ctx *ctx, struct nand_page_io_req *req)
{
	struct nand_device *nand = ctx->nand;
	const struct nand_page_io_req *orig = &ctx->orig_req;

	// There is one saved request per context, so a tweaked request must be restored before the
	// next is tweaked. The copy comes first because the fields of req are overwritten below, while
	// orig reads the copy.
	ctx->orig_req = *req;
	ctx->bounce_data = false;
	ctx->bounce_oob = false;

	// A length of 0 counts as partial too, so a request without spare bytes still gets a full
	// spare buffer for the codes.
	if (orig->datalen < nand->memorg.pagesize) {
		ctx->bounce_data = true;
		req->dataoffs = 0;
		req->datalen = nand->memorg.pagesize;
		req->databuf = ctx->spare_databuf;
		// Programming 0xff leaves erased NAND cells unchanged, so the padding around a partial
		// write does not alter the page. It also clears out the previous request's bytes.
		memset(ctx->spare_databuf, 0xff, ctx->page_buffer_size);
	}
	if (orig->ooblen < nand->memorg.oobsize) {
		ctx->bounce_oob = true;
		req->ooboffs = 0;
		req->ooblen = nand->memorg.oobsize;
		req->oobbuf = ctx->spare_oobbuf;
		memset(ctx->spare_oobbuf, 0xff, ctx->oob_buffer_size);
	}

	if (orig->type == NAND_PAGE_WRITE) {
		// Writing 512 bytes at offset 1024 of a 2048-byte page fills bytes 1024-1535 of the buffer
		// and leaves the rest at 0xff.
		if (ctx->bounce_data && orig->datalen)
			memcpy(req->databuf + orig->dataoffs, orig->databuf, orig->datalen);
		if (ctx->bounce_oob && orig->ooblen)
			memcpy(req->oobbuf + orig->ooboffs, orig->oobbuf, orig->ooblen);
	}
}

void nand_ecc_restore_req(struct nand_ecc_req_tweak_ctx *ctx, struct nand_page_io_req *req)
{
	const struct nand_page_io_req *orig = &ctx->orig_req;

	// Only a read has anything to hand back: the requested range is copied from the bounce buffers
	// to the caller's own, after any correction made there.
	if (orig->type == NAND_PAGE_READ) {
		if (ctx->bounce_data && orig->datalen)
			memcpy(orig->databuf, ctx->spare_databuf + orig->dataoffs, orig->datalen);
		if (ctx->bounce_oob && orig->ooblen)
			memcpy(orig->oobbuf, ctx->spare_oobbuf + orig->ooboffs, orig->ooblen);
	}
	*req = ctx->orig_req;
}
