#include "sim/fake_pic.h"
#include "support/kboot.h"

#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>

static volatile u32 *fake_pic_reg(struct irq_data *d, unsigned long offset)
{
	auto *pic = static_cast<fake_pic *>(irq_data_get_irq_chip_data(d));
	return reinterpret_cast<volatile u32 *>(pic->mmio.base + offset);
}

static u32 fake_pic_bit(struct irq_data *d) { return 1u << irqd_to_hwirq(d); }

static void fake_pic_mask(struct irq_data *d) { out_be32(fake_pic_reg(d, fake_pic::MASK_SET), fake_pic_bit(d)); }
static void fake_pic_unmask(struct irq_data *d) { out_be32(fake_pic_reg(d, fake_pic::MASK_CLR), fake_pic_bit(d)); }
static void fake_pic_ack(struct irq_data *d) { out_be32(fake_pic_reg(d, fake_pic::ACK), fake_pic_bit(d)); }
static void fake_pic_eoi(struct irq_data *d) { out_be32(fake_pic_reg(d, fake_pic::EOI), (u32)irqd_to_hwirq(d)); }

static int fake_pic_retrigger(struct irq_data *d)
{
	out_be32(fake_pic_reg(d, fake_pic::RETRIG), fake_pic_bit(d));
	return 1;
}

static int fake_pic_set_type(struct irq_data *d, unsigned int type)
{
	auto *pic = static_cast<fake_pic *>(irq_data_get_irq_chip_data(d));

	if (pic->set_type_result != IRQ_TYPE_SET_OK && pic->set_type_result != IRQ_TYPE_SET_OK_DONE)
		return pic->set_type_result;
	out_be32(fake_pic_reg(d, fake_pic::TYPE + 4 * irqd_to_hwirq(d)),
		 (type & IRQ_TYPE_LEVEL_MASK) ? 1 : 0);
	pic->ops.push_back("type " + std::to_string(irqd_to_hwirq(d)) + " " + std::to_string(type));
	return pic->set_type_result;
}

static u32 fake_pic_read(host_mmio_model *m, unsigned long offset, int width)
{
	auto *pic = static_cast<fake_pic *>(m->priv);

	switch (offset) {
	case fake_pic::PENDING:
		return pic->latch | pic->level;
	case fake_pic::MASK:
		return pic->mask;
	case fake_pic::IACK: {
		u32 active = (pic->latch | pic->level) & ~pic->mask;

		if (!active)
			return ~0u;
		unsigned int hw = (unsigned int)__builtin_ctz(active);
		pic->latch &= ~(1u << hw);
		return hw;
	}
	default:
		if (offset >= fake_pic::TYPE && offset < fake_pic::TYPE + 4 * pic->inputs)
			return pic->type[(offset - fake_pic::TYPE) / 4];
		return 0;
	}
}

static void fake_pic_record(fake_pic *pic, const char *what, u32 bits)
{
	for (unsigned int hw = 0; hw < 32; hw++)
		if (bits & (1u << hw))
			pic->ops.push_back(std::string(what) + " " + std::to_string(hw));
}

static void fake_pic_write(host_mmio_model *m, unsigned long offset, int width, u32 value)
{
	auto *pic = static_cast<fake_pic *>(m->priv);

	switch (offset) {
	case fake_pic::MASK_SET:
		fake_pic_record(pic, "mask", value);
		pic->mask |= value;
		break;
	case fake_pic::MASK_CLR:
		fake_pic_record(pic, "unmask", value);
		pic->mask &= ~value;
		break;
	case fake_pic::ACK:
		fake_pic_record(pic, "ack", value);
		pic->latch &= ~value;
		break;
	case fake_pic::EOI:
		pic->ops.push_back("eoi " + std::to_string(value));
		break;
	case fake_pic::RETRIG:
		fake_pic_record(pic, "retrigger", value);
		pic->latch |= value;
		break;
	default:
		if (offset >= fake_pic::TYPE && offset < fake_pic::TYPE + 4 * pic->inputs)
			pic->type[(offset - fake_pic::TYPE) / 4] = value;
		break;
	}
	pic->update();
}

// Taking the controller's output: the processor's external-interrupt entry.
static void fake_pic_take(host_irq_source *src)
{
	fake_pic *pic = container_of(src, fake_pic, cpu);

	hardirq_enter();
	u32 hw = in_be32(reinterpret_cast<volatile u32 *>(pic->mmio.base + fake_pic::IACK));
	if (hw != ~0u)
		generic_handle_domain_irq(pic->domain, hw);
	hardirq_exit();
	pic->update();
}

static int fake_pic_map(struct irq_domain *d, unsigned int virq, unsigned long hw)
{
	auto *pic = static_cast<fake_pic *>(d->host_private);

	irq_set_chip_data(virq, pic);
	irq_set_chip_and_handler(virq, &pic->chip, pic->flow);
	return 0;
}

static const struct irq_domain_ops fake_pic_domain_ops = {
	.match = nullptr,
	.select = nullptr,
	.map = fake_pic_map,
	.unmap = nullptr,
	.xlate = irq_domain_xlate_onetwocell,
};

fake_pic::fake_pic(unsigned long base, unsigned int n) : inputs(n), chip{}
{
	mmio.base = base;
	mmio.size = TYPE + 4 * 32;
	mmio.read = fake_pic_read;
	mmio.write = fake_pic_write;
	mmio.priv = this;
	host_mmio_register(&mmio);

	chip.name = "fake-pic";
	chip.irq_mask = fake_pic_mask;
	chip.irq_unmask = fake_pic_unmask;
	chip.irq_ack = fake_pic_ack;
	chip.irq_eoi = fake_pic_eoi;
	chip.irq_retrigger = fake_pic_retrigger;
	chip.irq_set_type = fake_pic_set_type;

	cpu.handler = fake_pic_take;
	cpu.name = "fake-pic";
	domain = irq_domain_create_linear(nullptr, n, &fake_pic_domain_ops, this);
}

fake_pic::~fake_pic()
{
	ktest_irq_domain_remove(domain);
	host_mmio_unregister(&mmio);
}

void fake_pic::raise(unsigned int hw)
{
	if (type[hw])
		level |= 1u << hw;
	else
		latch |= 1u << hw;
	update();
}

void fake_pic::drop(unsigned int hw)
{
	level &= ~(1u << hw);
	update();
}

void fake_pic::update()
{
	if (output())
		host_irq_inject(&cpu);
}

std::string fake_pic::take_ops()
{
	std::string s;

	for (const auto &op : ops)
		s += (s.empty() ? "" : ", ") + op;
	ops.clear();
	return s;
}
