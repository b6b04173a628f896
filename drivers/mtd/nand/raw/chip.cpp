// The raw NAND chip record: target selection, running and checking
// instruction lists on the controller, the pattern parser that cuts an
// operation into slices a controller's hardware can run, and the device
// lock shared by every chip of one controller.
#define pr_fmt(fmt) "nand: " fmt

#include <zelvo/mtd/rawnand.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/err.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

// An out-of-range cs is refused with a warning and leaves the current target as it was. Chips
// without a select_chip hook just record the number.
void nand_select_target(struct nand_chip *chip, unsigned int cs)
{
	if (WARN_ON(cs >= chip->base.memorg.ntargets))
		return;
	chip->cur_cs = (int)cs;
	if (chip->legacy.select_chip)
		chip->legacy.select_chip(chip, (int)cs);
}
EXPORT_SYMBOL_GPL(nand_select_target);

void nand_deselect_target(struct nand_chip *chip)
{
	// The hook takes -1 as "no chip", the same value cur_cs gets below.
	if (chip->legacy.select_chip)
		chip->legacy.select_chip(chip, -1);
	chip->cur_cs = -1;
}
EXPORT_SYMBOL_GPL(nand_deselect_target);

bool nand_has_exec_op(struct nand_chip *chip)
{
	// The controller and its ops may both be unset, so each pointer is tested before the next is
	// followed.
	return chip->controller && chip->controller->ops && chip->controller->ops->exec_op;
}

int nand_exec_op(struct nand_chip *chip, const struct nand_operation *op)
{
	if (!nand_has_exec_op(chip))
		return -ENOTSUPP;
	if (WARN_ON(op->cs >= chip->base.memorg.ntargets))
		return -EINVAL;
	// The last argument is check_only: false runs the instructions, while nand_check_op passes
	// true to ask whether they could be run.
	return chip->controller->ops->exec_op(chip, op, false);
}

int nand_check_op(struct nand_chip *chip, const struct nand_operation *op)
{
	// Without exec_op there is nobody to ask, so the check passes, whereas nand_exec_op fails with
	// -ENOTSUPP.
	if (!nand_has_exec_op(chip))
		return 0;
	if (WARN_ON(op->cs >= chip->base.memorg.ntargets))
		return -EINVAL;
	return chip->controller->ops->exec_op(chip, op, true);
}

/* ---- Operation parser ---- */

namespace {

// The instruction list with its length, plus the slice being matched. It is copied for each
// pattern tried, so a failed match leaves the parser's position untouched.
struct parser_ctx {
	const struct nand_op_instr *instrs;
	u32 ninstrs;
	struct nand_subop subop;
};

// Whether an element of a splittable kind takes the rest of the instruction
// or only its first maxcycles/maxlen units; true means it splits, and
// *start_offset then points past what this slice takes.
bool elem_splits(const struct nand_op_instr *instr, const struct nand_op_parser_pattern_elem *elem,
		 u32 *start_offset)
{
	u32 total;

	switch (instr->type) {
	case NAND_OP_ADDR_INSTR:
		total = instr->ctx.addr.naddrs;
		break;
	case NAND_OP_DATA_IN_INSTR:
	case NAND_OP_DATA_OUT_INSTR:
		total = instr->ctx.data.len;
		break;
	default:
		return false;
	}
	// A limit of 0 means no limit. With 5000 data bytes and a limit of 2048, offsets 0 and 2048
	// split; at 4096 the remaining 904 bytes fit, so the element takes the rest.
	if (!elem->ctx || total - *start_offset <= elem->ctx)
		return false;
	*start_offset += elem->ctx;
	return true;
}

// Walks one pattern along the slice that starts at ctx->subop; on a match
// ctx->subop's ninstrs and last_instr_end_off say what it covers.
bool pattern_matches(const struct nand_op_parser_pattern *pat, struct parser_ctx *ctx)
{
	u32 instr_offset = ctx->subop.first_instr_start_off;
	const struct nand_op_instr *end = ctx->instrs + ctx->ninstrs;
	const struct nand_op_instr *instr = ctx->subop.instrs;
	u32 i, ninstrs = 0;

	for (i = 0; i < pat->nelems && instr < end; i++) {
		const struct nand_op_parser_pattern_elem *elem = &pat->elems[i];

		// An optional element that doesn't fit is passed over while the instruction stays, to be
		// tried against the next element.
		if (instr->type != elem->type) {
			if (!elem->optional)
				return false;
			continue;
		}
		if (elem_splits(instr, elem, &instr_offset)) {
			ninstrs++;
			// A split ends the slice, since nothing may run before the rest of this instruction.
			// Stepping i on leaves the elements behind it to the check below, which requires them
			// to be optional.
			i++;
			break;
		}
		instr++;
		ninstrs++;
		// Only the first instruction of a slice can start in the middle; the following ones start
		// at 0.
		instr_offset = 0;
	}

	// A walk that took nothing matches nothing, even an all-optional pattern.
	if (!ninstrs)
		return false;
	for (; i < pat->nelems; i++)
		if (!pat->elems[i].optional)
			return false;

	ctx->subop.ninstrs = ninstrs;
	ctx->subop.last_instr_end_off = instr_offset;
	return true;
}

} // namespace

// Cuts op into slices, each run by the pattern that covers the most instructions. Returns
// -ENOTSUPP when no pattern fits at some point. Slices before that point have already been run
// unless check_only is set, so check first.
int nand_op_parser_exec_op(struct nand_chip *chip, const struct nand_op_parser *parser,
			   const struct nand_operation *op, bool check_only)
{
	struct parser_ctx ctx = {
		.instrs = op->instrs,
		.ninstrs = op->ninstrs,
		.subop = {.cs = op->cs, .instrs = op->instrs, .ninstrs = 0, .first_instr_start_off = 0,
			  .last_instr_end_off = 0},
	};

	while (ctx.subop.instrs < op->instrs + op->ninstrs) {
		const struct nand_op_parser_pattern *best = nullptr;
		struct parser_ctx best_ctx = {};
		u32 i;

		if (!parser->npatterns)
			return -ENOTSUPP;
		for (i = 0; i < parser->npatterns; i++) {
			struct parser_ctx test = ctx;

			if (!pattern_matches(&parser->patterns[i], &test))
				continue;
			// More instructions win, then the larger end offset; on a full tie the earlier pattern
			// in the list is kept.
			if (best && (test.subop.ninstrs < best_ctx.subop.ninstrs ||
				     (test.subop.ninstrs == best_ctx.subop.ninstrs &&
				      test.subop.last_instr_end_off <= best_ctx.subop.last_instr_end_off)))
				continue;
			best = &parser->patterns[i];
			best_ctx = test;
		}
		if (!best)
			return -ENOTSUPP;

		ctx = best_ctx;
		if (!check_only) {
			int ret = best->exec(chip, &ctx.subop);

			if (ret)
				return ret;
		}

		// A split instruction continues in the next slice.
		if (ctx.subop.last_instr_end_off)
			ctx.subop.instrs += ctx.subop.ninstrs - 1;
		else
			ctx.subop.instrs += ctx.subop.ninstrs;
		// Zero after a fully taken instruction. After a split it is where the next slice resumes,
		// for example 2048.
		ctx.subop.first_instr_start_off = ctx.subop.last_instr_end_off;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(nand_op_parser_exec_op);

/* ---- Sub-operation accessors ---- */

static bool subop_instr_is(const struct nand_subop *subop, u32 instr_idx, bool data)
{
	// Also refuses a null subop and an index past the slice, so the accessors can warn and return
	// 0 rather than read outside the list.
	if (!subop || instr_idx >= subop->ninstrs)
		return false;
	const struct nand_op_instr *instr = &subop->instrs[instr_idx];
	return data ? nand_instr_is_data(instr) : instr->type == NAND_OP_ADDR_INSTR;
}

static u32 subop_start_off(const struct nand_subop *subop, u32 instr_idx)
{
	return instr_idx == 0 ? subop->first_instr_start_off : 0;
}

static u32 subop_end_off(const struct nand_subop *subop, u32 instr_idx, u32 whole)
{
	// An end offset of 0 means the last instruction was taken to its end, so its whole length
	// applies.
	if (instr_idx == subop->ninstrs - 1 && subop->last_instr_end_off)
		return subop->last_instr_end_off;
	return whole;
}

u32 nand_subop_get_addr_start_off(const struct nand_subop *subop, u32 instr_idx)
{
	if (WARN_ON(!subop_instr_is(subop, instr_idx, false)))
		return 0;
	return subop_start_off(subop, instr_idx);
}
EXPORT_SYMBOL_GPL(nand_subop_get_addr_start_off);

u32 nand_subop_get_num_addr_cyc(const struct nand_subop *subop, u32 instr_idx)
{
	if (WARN_ON(!subop_instr_is(subop, instr_idx, false)))
		return 0;
	// With 5 address cycles split after 4, the first slice reports 4 - 0 cycles and the second 5 -
	// 4 = 1.
	u32 end = subop_end_off(subop, instr_idx, subop->instrs[instr_idx].ctx.addr.naddrs);
	return end - subop_start_off(subop, instr_idx);
}
EXPORT_SYMBOL_GPL(nand_subop_get_num_addr_cyc);

u32 nand_subop_get_data_start_off(const struct nand_subop *subop, u32 instr_idx)
{
	if (WARN_ON(!subop_instr_is(subop, instr_idx, true)))
		return 0;
	return subop_start_off(subop, instr_idx);
}
EXPORT_SYMBOL_GPL(nand_subop_get_data_start_off);

u32 nand_subop_get_data_len(const struct nand_subop *subop, u32 instr_idx)
{
	if (WARN_ON(!subop_instr_is(subop, instr_idx, true)))
		return 0;
	// A middle slice of split data, from 2048 to 4096, gives 2048 bytes; the final one of 5000
	// gives 5000 - 4096 = 904.
	u32 end = subop_end_off(subop, instr_idx, subop->instrs[instr_idx].ctx.data.len);
	return end - subop_start_off(subop, instr_idx);
}
EXPORT_SYMBOL_GPL(nand_subop_get_data_len);

/* ---- Device lock ---- */

void nand_get_device(struct nand_chip *chip)
{
	// Returns with both locks held, the chip's taken before the controller's; nand_release_device
	// drops them in reverse. After a wait the flag is tested again under the lock, as the chip may
	// have been suspended once more.
	for (;;) {
		mutex_lock(&chip->lock);
		if (!chip->suspended) {
			mutex_lock(&chip->controller->lock);
			return;
		}
		mutex_unlock(&chip->lock);
		// A suspended chip is waited for holding neither lock, so resume can take them.
		wait_event(chip->resume_wq, !chip->suspended);
	}
}

void nand_release_device(struct nand_chip *chip)
{
	mutex_unlock(&chip->controller->lock);
	mutex_unlock(&chip->lock);
}

/* ---- Bit copies ---- */

void nand_extract_bits(u8 *dst, u32 dst_off, const u8 *src, u32 src_off, u32 nbits)
{
	// Whole bytes go into the pointers, leaving both offsets in the range 0 to 7, which the loop
	// keeps up.
	dst += dst_off / 8;
	dst_off %= 8;
	src += src_off / 8;
	src_off %= 8;

	while (nbits) {
		// Each step stays within one source byte and one destination byte. Copying 8 bits from
		// offset 0 to offset 6 takes 2 bits first, then 6 into the next byte. Bits of dst outside
		// the range are kept.
		u32 n = min3(8 - dst_off, 8 - src_off, nbits);
		u8 mask = (u8)((1u << n) - 1);
		u8 bits = (u8)((*src >> src_off) & mask);

		*dst = (u8)((*dst & ~(mask << dst_off)) | (bits << dst_off));
		dst_off += n;
		src_off += n;
		nbits -= n;
		if (dst_off == 8) {
			dst++;
			dst_off = 0;
		}
		if (src_off == 8) {
			src++;
			src_off = 0;
		}
	}
}
EXPORT_SYMBOL_GPL(nand_extract_bits);

/* ---- Chip-select lines for controller drivers ---- */

int rawnand_dt_parse_gpio_cs(struct device *dev, struct gpio_desc ***cs_array, unsigned int *ncs_array)
{
	int ndescs = gpiod_count(dev, "cs");
	struct gpio_desc **descs;

	// Having no chip-select lines is not an error: the call succeeds and leaves the caller's array
	// and count untouched, so the caller should set them beforehand.
	if (ndescs < 0)
		return 0;
	// The array allocation refuses a count whose size overflows.
	descs = (struct gpio_desc **)devm_kcalloc(dev, (size_t)ndescs, sizeof(*descs), GFP_KERNEL);
	if (!descs)
		return -ENOMEM;
	for (int i = 0; i < ndescs; i++) {
		descs[i] = devm_gpiod_get_index_optional(dev, "cs", (unsigned int)i, GPIOD_DRIVE_HIGH);
		// Nothing is undone here: the array and the lines already obtained are device-managed and
		// go away with the device. The outputs are set only once all lines are there.
		if (IS_ERR(descs[i]))
			return (int)PTR_ERR(descs[i]);
	}
	*ncs_array = (unsigned int)ndescs;
	*cs_array = descs;
	return 0;
}
EXPORT_SYMBOL_GPL(rawnand_dt_parse_gpio_cs);
