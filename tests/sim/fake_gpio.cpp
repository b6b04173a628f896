#include "sim/fake_gpio.h"
#include "sim/fake_pic.h"

#include <zelvo/irqdesc.h>

fake_gpio *fake_gpio::of(struct gpio_chip *gc) { return container_of(gc, fake_gpio, gc); }

// Lines past the 32 modelled ones read as inputs at a low level, so one
// model also serves tests that only need a wide number range.
static u32 line_bit(unsigned int off) { return off < 32 ? 1u << off : 0; }

static void record(struct gpio_chip *gc, const std::string &op) { fake_gpio::of(gc)->ops.push_back(op); }

static int fake_request(struct gpio_chip *gc, unsigned int off)
{
	record(gc, "request " + std::to_string(off));
	return 0;
}

static void fake_free(struct gpio_chip *gc, unsigned int off) { record(gc, "free " + std::to_string(off)); }

static int fake_get_direction(struct gpio_chip *gc, unsigned int off)
{
	fake_gpio *f = fake_gpio::of(gc);

	if (f->direction_fails & (line_bit(off)))
		return -EIO;
	return (f->output & (line_bit(off))) ? 0 : 1;
}

static int fake_direction_input(struct gpio_chip *gc, unsigned int off)
{
	fake_gpio *f = fake_gpio::of(gc);

	f->output &= ~(line_bit(off));
	record(gc, "in " + std::to_string(off));
	return 0;
}

static void fake_drive(fake_gpio *f, unsigned int off, int value)
{
	if (value)
		f->driven |= line_bit(off);
	else
		f->driven &= ~(line_bit(off));
	if (f->on_drive)
		f->on_drive(off, value);
}

static int fake_direction_output(struct gpio_chip *gc, unsigned int off, int value)
{
	fake_gpio *f = fake_gpio::of(gc);

	fake_drive(f, off, value);
	f->output |= line_bit(off);
	record(gc, "out " + std::to_string(off) + " " + std::to_string(value));
	return 0;
}

static int fake_level(fake_gpio *f, unsigned int off)
{
	u32 bit = line_bit(off);

	return ((f->output & bit) ? f->driven : f->pad) & bit ? 1 : 0;
}

static int fake_get(struct gpio_chip *gc, unsigned int off)
{
	record(gc, "get " + std::to_string(off));
	return fake_level(fake_gpio::of(gc), off);
}

static void fake_set(struct gpio_chip *gc, unsigned int off, int value)
{
	fake_drive(fake_gpio::of(gc), off, value);
	record(gc, "set " + std::to_string(off) + " " + std::to_string(value));
}

static std::string hex(unsigned long v)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;

	do {
		s.insert(s.begin(), digits[v & 15]);
		v >>= 4;
	} while (v);
	return "0x" + s;
}

static int fake_get_multiple(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	fake_gpio *f = fake_gpio::of(gc);

	record(gc, "get_multiple " + hex(*mask));
	for (unsigned int i = 0; i < f->lines; i++)
		if (*mask & (1ul << i)) {
			if (fake_level(f, i))
				*bits |= 1ul << i;
			else
				*bits &= ~(1ul << i);
		}
	return 0;
}

static void fake_set_multiple(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	fake_gpio *f = fake_gpio::of(gc);

	record(gc, "set_multiple " + hex(*mask) + " " + hex(*bits & *mask));
	f->driven = (u32)((f->driven & ~*mask) | (*bits & *mask));
}

static int fake_set_config(struct gpio_chip *gc, unsigned int off, unsigned long config)
{
	fake_gpio *f = fake_gpio::of(gc);
	enum gpio_cfg_param param = gpio_cfg_param(config);

	record(gc, "config " + std::to_string(off) + " " + std::to_string(param) + "/" +
			   std::to_string(gpio_cfg_arg(config)));
	f->configs.push_back(config);
	switch (param) {
	case GPIO_CFG_BIAS_DISABLE:
	case GPIO_CFG_BIAS_PULL_UP:
	case GPIO_CFG_BIAS_PULL_DOWN:
	case GPIO_CFG_PERSIST_STATE:
		return 0;
	default:
		return f->config_result;
	}
}

fake_gpio::fake_gpio(const char *label, unsigned int n) : lines(n)
{
	gc.label = label;
	gc.base = -1;
	gc.ngpio = (u16)n;
	gc.request = fake_request;
	gc.free = fake_free;
	gc.get_direction = fake_get_direction;
	gc.direction_input = fake_direction_input;
	gc.direction_output = fake_direction_output;
	gc.get = fake_get;
	gc.get_multiple = fake_get_multiple;
	gc.set = fake_set;
	gc.set_multiple = fake_set_multiple;
	gc.set_config = fake_set_config;
}

/* The interrupt side. */

static fake_gpio *irq_fake(struct irq_data *d)
{
	return fake_gpio::of((struct gpio_chip *)irq_data_get_irq_chip_data(d));
}

static void fake_update_cascade(fake_gpio *f)
{
	if (f->pic && (f->pending & ~f->irq_masked))
		f->pic->raise(f->pic_input);
}

static void fake_irq_mask(struct irq_data *d)
{
	fake_gpio *f = irq_fake(d);

	f->irq_masked |= 1u << irqd_to_hwirq(d);
	f->ops.push_back("irq_mask " + std::to_string(irqd_to_hwirq(d)));
}

static void fake_irq_unmask(struct irq_data *d)
{
	fake_gpio *f = irq_fake(d);

	f->irq_masked &= ~(1u << irqd_to_hwirq(d));
	f->ops.push_back("irq_unmask " + std::to_string(irqd_to_hwirq(d)));
	fake_update_cascade(f);
}

static void fake_irq_ack(struct irq_data *d) { irq_fake(d)->pending &= ~(1u << irqd_to_hwirq(d)); }

static int fake_irq_set_type(struct irq_data *d, unsigned int type) { return 0; }

// An immutable chip tells the library about masking itself.
static void fake_irq_mask_immutable(struct irq_data *d)
{
	fake_irq_mask(d);
	gpiochip_disable_irq((struct gpio_chip *)irq_data_get_irq_chip_data(d), (unsigned int)irqd_to_hwirq(d));
}

static void fake_irq_unmask_immutable(struct irq_data *d)
{
	gpiochip_enable_irq((struct gpio_chip *)irq_data_get_irq_chip_data(d), (unsigned int)irqd_to_hwirq(d));
	fake_irq_unmask(d);
}

// The cascade: the parent line's flow, handing each pending unmasked line
// to the chip's domain.
static void fake_gpio_cascade(struct irq_desc *desc)
{
	struct gpio_chip *gc = (struct gpio_chip *)irq_desc_get_handler_data(desc);
	fake_gpio *f = fake_gpio::of(gc);
	u32 active;

	while ((active = f->pending & ~f->irq_masked) != 0) {
		unsigned int line = (unsigned int)__builtin_ctz(active);

		// Taken: a line nobody mapped must not come back forever.
		f->pending &= ~(1u << line);
		generic_handle_domain_irq(gc->irq.domain, line);
	}
}

void fake_gpio::add_irq(fake_pic *p, unsigned int input, bool immutable)
{
	pic = p;
	pic_input = input;
	parent_irq = irq_create_mapping(p->domain, input);
	irqchip.name = "fake-gpio";
	irqchip.irq_ack = fake_irq_ack;
	irqchip.irq_set_type = fake_irq_set_type;
	if (immutable) {
		irqchip.irq_mask = fake_irq_mask_immutable;
		irqchip.irq_unmask = fake_irq_unmask_immutable;
		irqchip.irq_request_resources = gpiochip_irq_reqres;
		irqchip.irq_release_resources = gpiochip_irq_relres;
		irqchip.flags = CHIPF_IMMUTABLE;
	} else {
		irqchip.irq_mask = fake_irq_mask;
		irqchip.irq_unmask = fake_irq_unmask;
	}
	gc.irq.irqchip = &irqchip;
	gc.irq.flow_handler = handle_edge_irq;
	gc.irq.chained_handler = fake_gpio_cascade;
	gc.irq.parent_count = 1;
	gc.irq.parent_irqs = &parent_irq;
}

void fake_gpio::raise(unsigned int line)
{
	pending |= 1u << line;
	fake_update_cascade(this);
}

std::string fake_gpio::take_ops()
{
	std::string s;

	for (const auto &op : ops)
		s += (s.empty() ? "" : ", ") + op;
	ops.clear();
	return s;
}
