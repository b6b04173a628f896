/*
 * Register maps over memory-mapped registers: the register number is a byte
 * offset from the mapping, each access one load or store of the value's
 * width in the device's byte order (big-endian unless the configuration or
 * the firmware node says little). Accesses never sleep.
 */
#include "internal.h"

#include <zelvo/device.h>
#include <zelvo/io.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

// Holds what an access needs between calls: the mapping's base, the value width in bytes, and a
// load and store pair picked once at creation, so the accessors never test the byte order again.
struct regmap_mmio_context {
	u8 *regs;
	unsigned int val_bytes;
	unsigned int (*read)(struct regmap_mmio_context *ctx, unsigned int reg);
	void (*write)(struct regmap_mmio_context *ctx, unsigned int reg, unsigned int val);
};

// The load function is a template argument, so each pairing of width and byte order becomes its
// own function behind one common signature that fits the context's pointer.
template <typename T, T (*in)(const volatile T *addr)>
static unsigned int regmap_mmio_read(struct regmap_mmio_context *ctx, unsigned int reg)
{
	return in((const volatile T *)(ctx->regs + reg));
}

// The value is cut to the register's width before the store: with an 8-bit type, 0x1234 stores
// 0x34.
template <typename T, void (*out)(volatile T *addr, T v)>
static void regmap_mmio_write(struct regmap_mmio_context *ctx, unsigned int reg, unsigned int val)
{
	out((volatile T *)(ctx->regs + reg), (T)val);
}

// A load reports no failure here, so the result is 0 and the value goes back through the pointer.
static int regmap_mmio_reg_read(void *context, unsigned int reg, unsigned int *val)
{
	struct regmap_mmio_context *ctx = (struct regmap_mmio_context *)context;

	*val = ctx->read(ctx, reg);
	return 0;
}

static int regmap_mmio_reg_write(void *context, unsigned int reg, unsigned int val)
{
	struct regmap_mmio_context *ctx = (struct regmap_mmio_context *)context;

	ctx->write(ctx, reg, val);
	return 0;
}

// A FIFO register: count values of val_bytes each, in native order.
static int regmap_mmio_noinc_read(void *context, unsigned int reg, void *val, size_t val_count)
{
	struct regmap_mmio_context *ctx = (struct regmap_mmio_context *)context;

	// The register offset stays fixed while the buffer index advances, so val must have room for
	// val_count elements of the register's width and be aligned for them.
	for (size_t i = 0; i < val_count; i++) {
		unsigned int v = ctx->read(ctx, reg);

		if (ctx->val_bytes == 1)
			((u8 *)val)[i] = v;
		else if (ctx->val_bytes == 2)
			((u16 *)val)[i] = v;
		else
			((u32 *)val)[i] = v;
	}
	return 0;
}

static int regmap_mmio_noinc_write(void *context, unsigned int reg, const void *val, size_t val_count)
{
	struct regmap_mmio_context *ctx = (struct regmap_mmio_context *)context;

	for (size_t i = 0; i < val_count; i++) {
		// Widths other than 1 and 2 are taken as 4 bytes, which holds because creation admits 8,
		// 16 and 32 bits alone.
		if (ctx->val_bytes == 1)
			ctx->write(ctx, reg, ((const u8 *)val)[i]);
		else if (ctx->val_bytes == 2)
			ctx->write(ctx, reg, ((const u16 *)val)[i]);
		else
			ctx->write(ctx, reg, ((const u32 *)val)[i]);
	}
	return 0;
}

// Reached through the bus table when the map is destroyed; from a successful creation on, the map
// owns the context.
static void regmap_mmio_free_context(void *context) { kfree(context); }

// With no block read or write in the table, map creation picks the one-register adapters, and
// fast_io makes a spinlock the default lock.
static const struct regmap_bus regmap_mmio = {
	.fast_io = true,
	.reg_write = regmap_mmio_reg_write,
	.reg_noinc_write = regmap_mmio_noinc_write,
	.reg_read = regmap_mmio_reg_read,
	.reg_noinc_read = regmap_mmio_noinc_read,
	.free_context = regmap_mmio_free_context,
	.val_format_endian_default = REGMAP_ENDIAN_BIG,
};

static struct regmap_mmio_context *regmap_mmio_gen_context(struct device *dev, void *regs,
							   const struct regmap_config *config)
{
	unsigned int stride = config->reg_stride ? config->reg_stride : 1;
	bool little = regmap_get_val_endian(dev, &regmap_mmio, config) == REGMAP_ENDIAN_LITTLE;
	struct regmap_mmio_context *ctx;

	// Whole values at aligned offsets: no access straddles two registers.
	if (config->val_bits != 8 && config->val_bits != 16 && config->val_bits != 32)
		return (struct regmap_mmio_context *)ERR_PTR(-EINVAL);
	// A stride of 0 was read as 1 above, so wider values need an explicit stride: 32-bit values
	// pass with stride 4 (4 % 4 is 0) and are refused with stride 2.
	if (stride % (config->val_bits / 8))
		return (struct regmap_mmio_context *)ERR_PTR(-EINVAL);

	ctx = (struct regmap_mmio_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return (struct regmap_mmio_context *)ERR_PTR(-ENOMEM);
	ctx->regs = (u8 *)regs;
	ctx->val_bytes = config->val_bits / 8;
	// An 8-bit value has no byte order, so that case ignores it; the default case is 32 bits,
	// since other widths were refused above.
	switch (config->val_bits) {
	case 8:
		ctx->read = regmap_mmio_read<u8, in_8>;
		ctx->write = regmap_mmio_write<u8, out_8>;
		break;
	case 16:
		ctx->read = little ? regmap_mmio_read<u16, in_le16> : regmap_mmio_read<u16, in_be16>;
		ctx->write = little ? regmap_mmio_write<u16, out_le16> : regmap_mmio_write<u16, out_be16>;
		break;
	default:
		ctx->read = little ? regmap_mmio_read<u32, in_le32> : regmap_mmio_read<u32, in_be32>;
		ctx->write = little ? regmap_mmio_write<u32, out_le32> : regmap_mmio_write<u32, out_be32>;
		break;
	}
	return ctx;
}

static struct regmap *regmap_mmio_create(struct device *dev, void *regs, const struct regmap_config *config,
					 bool managed)
{
	struct regmap_mmio_context *ctx = regmap_mmio_gen_context(dev, regs, config);
	struct regmap *map;

	if (IS_ERR(ctx))
		return (struct regmap *)ctx;
	// The managed variant ties the map to the device, which then destroys it; otherwise the caller
	// must call regmap_exit.
	if (managed)
		map = __devm_regmap_init(dev, &regmap_mmio, ctx, config, nullptr, nullptr);
	else
		map = __regmap_init(dev, &regmap_mmio, ctx, config, nullptr, nullptr);
	// A map that was never made does not free its context.
	if (IS_ERR(map))
		kfree(ctx);
	return map;
}

struct regmap *regmap_mmio_init(struct device *dev, void *regs, const struct regmap_config *config)
{
	return regmap_mmio_create(dev, regs, config, false);
}

struct regmap *devm_regmap_mmio_init(struct device *dev, void *regs, const struct regmap_config *config)
{
	return regmap_mmio_create(dev, regs, config, true);
}
