// The 8250 registry: templates become ttyS lines (refused without a clock,
// the same UART keeping its line), ports on one interrupt share a single
// request, and a port without one is polled.
#include "fake_uart.h"
#include <string>
#include <optional>
#include "support/kboot.h"
#include "sim/uart16550.h"
#include "sim/fake_pic.h"
#include <zelvo/serial_8250.h>
#include <zelvo/interrupt.h>
#include <zelvo/timer.h>
#include <zelvo/irqdesc.h>

#include "../../../../kernel/irq/internals.h"
#include "../../../../drivers/tty/serial/8250/8250.h"
#include <zelvo/console.h>
#include <zelvo/moduleparam.h>
#include <zelvo/string.h>

int serial8250_init(void);

namespace {

struct registry_8250_test : serial_test {
	static void SetUpTestSuite()
	{
		serial_test::SetUpTestSuite();
		ktest_boot_irq();
	}
	void SetUp() override
	{
		serial_test::SetUp();
		static bool started;
		if (!started) {
			started = true;
			ASSERT_EQ(serial8250_init(), 0);
		}
	}
	static struct uart_8250_port tmpl(unsigned long base, unsigned int irq)
	{
		struct uart_8250_port t = {};
		t.port.iotype = UPIO_MEM;
		t.port.mapbase = base;
		t.port.membase = (unsigned char *)base;
		t.port.uartclk = 1843200;
		t.port.irq = irq;
		t.port.type = PORT_16550A;
		t.port.flags = UPF_FIXED_TYPE | UPF_SHARE_IRQ;
		return t;
	}
};

TEST_F(registry_8250_test, templates_become_lines_and_keep_them)
{
	uart16550_model a(0xd0200000), b(0xd0200100);
	struct uart_8250_port t = tmpl(0xd0200000, 0);
	t.port.uartclk = 0;
	EXPECT_EQ(serial8250_register_8250_port(&t), -EINVAL) << "no clock";

	t = tmpl(0xd0200000, 0);
	int la = serial8250_register_8250_port(&t);
	ASSERT_GE(la, 0);
	struct uart_8250_port tb = tmpl(0xd0200100, 0);
	int lb = serial8250_register_8250_port(&tb);
	ASSERT_GE(lb, 0);
	EXPECT_NE(la, lb);
	EXPECT_EQ(serial8250_register_8250_port(&t), la) << "the same UART keeps its line";
	EXPECT_EQ(serial8250_get_port(la)->lsr_save_mask, 0x1e);
	EXPECT_EQ(serial8250_get_port(la)->tx_loadsz, 16u) << "from the table";
	serial8250_unregister_port(la);
	serial8250_unregister_port(lb);
}

TEST_F(registry_8250_test, a_shared_line_is_requested_once_and_freed_with_its_last_port)
{
	fake_pic pic(0xf0300000, 8);
	unsigned int virq = irq_create_mapping(pic.domain, 3);
	ASSERT_GT(virq, 0u);
	uart16550_model a(0xd0200000), b(0xd0200100);
	struct uart_8250_port ta = tmpl(0xd0200000, virq), tb = tmpl(0xd0200100, virq);
	int la = serial8250_register_8250_port(&ta), lb = serial8250_register_8250_port(&tb);
	ASSERT_GE(la, 0);
	ASSERT_GE(lb, 0);
	struct uart_8250_port *pa = serial8250_get_port(la), *pb = serial8250_get_port(lb);

	pa->port.irqflags |= IRQREQ_SHARED;
	pb->port.irqflags |= IRQREQ_SHARED;
	ASSERT_EQ(pa->ops->setup_irq(pa), 0);
	ASSERT_EQ(pb->ops->setup_irq(pb), 0);
	struct irq_desc *desc = irq_desc_lookup(virq);
	ASSERT_NE(desc->action, nullptr);
	EXPECT_EQ(desc->action->next, nullptr) << "one request for both ports";
	pa->ops->release_irq(pa);
	EXPECT_TRUE(irq_has_action(virq)) << "the other port still needs it";
	pb->ops->release_irq(pb);
	EXPECT_FALSE(irq_has_action(virq));

	serial8250_unregister_port(la);
	serial8250_unregister_port(lb);
	irq_dispose_mapping(virq);
}

TEST_F(registry_8250_test, a_port_without_an_interrupt_is_polled)
{
	uart16550_model a(0xd0200000);
	struct uart_8250_port t = tmpl(0xd0200000, 0);
	int line = serial8250_register_8250_port(&t);
	ASSERT_GE(line, 0);
	struct uart_8250_port *p = serial8250_get_port(line);
	ASSERT_EQ(p->ops->setup_irq(p), 0);
	p->ops->setup_timer(p);
	EXPECT_TRUE(timer_pending(&p->timer));
	p->ops->release_irq(p);
	EXPECT_FALSE(timer_pending(&p->timer));
	serial8250_unregister_port(line);
}

// The "8250.nr_uarts" parameter, read and written as the command line would.
const struct kernel_param *nr_uarts_param()
{
	for (unsigned int i = 0; i < builtin_param_count(); i++)
		if (!strcmp(builtin_param_table()[i].name, "8250.nr_uarts"))
			return &builtin_param_table()[i];
	return nullptr;
}

TEST_F(registry_8250_test, a_console_past_the_active_slots_sets_them_up)
{
	const struct kernel_param *kp = nr_uarts_param();
	ASSERT_NE(kp, nullptr);
	char buf[16];
	ASSERT_GT(kp->ops->get(buf, kp), 0);
	std::string saved(buf);
	ASSERT_EQ(kp->ops->set("4", kp), 0);
	struct console *co = &serial8250_console;
	short old_index = co->index;
	// A chip wherever slot 5 last pointed, so that the console can start there.
	unsigned long base = serial8250_get_port(5)->port.mapbase;
	std::optional<uart16550_model> chip;
	if (base)
		chip.emplace(base);
	co->index = 5;
	int ret = co->setup(co, nullptr);
	ASSERT_GT(kp->ops->get(buf, kp), 0);
	EXPECT_STREQ(buf, "6\n") << "slots 4 and 5 set up and counted";
	EXPECT_EQ(serial8250_get_port(5)->port.cons, ret ? nullptr : co) << "the port's console only when it started";
	serial8250_get_port(5)->port.cons = nullptr;
	co->index = old_index;
	saved.pop_back();
	kp->ops->set(saved.c_str(), kp);
}

TEST_F(registry_8250_test, a_console_match_finds_the_slot_by_address)
{
	uart16550_model a(0xd0300000);
	struct uart_8250_port t = tmpl(0xd0300000, 0);
	int line = serial8250_register_8250_port(&t);
	ASSERT_GE(line, 0);
	struct console *co = &serial8250_console;
	short old_index = co->index;
	char wrong[] = "ttyS";
	char other[] = "mmio,0xd0400000";
	char mine[] = "mmio,0xd0300000,9600n8";
	EXPECT_EQ(co->match(co, wrong, 0, mine), -ENODEV) << "only uart names";
	char uart[] = "uart";
	EXPECT_EQ(co->match(co, uart, 0, other), -ENODEV) << "no slot at that address";
	EXPECT_EQ(co->match(co, uart, 0, mine), 0);
	EXPECT_EQ(co->index, line);
	EXPECT_EQ(serial8250_get_port(line)->port.cons, co);
	serial8250_get_port(line)->port.cons = nullptr;
	co->index = old_index;
	serial8250_unregister_port(line);
	// The port may have brought the console up on its slot: later messages
	// must not go to a chip this test no longer models.
	unregister_console(co);
}

// A new input clock on an open line: the divisor follows, the speed stays.
TEST_F(registry_8250_test, a_clock_change_on_an_open_line_keeps_its_speed)
{
	// The chip outlives the test: the line can be the console's slot, which
	// stays up (and polled) after the close.
	static uart16550_model a(0xd0500000);
	struct uart_8250_port t = tmpl(0xd0500000, 0);
	int line = serial8250_register_8250_port(&t);
	ASSERT_GE(line, 0);
	struct file *f = open_dev(MKDEV(4, 64 + line));
	ASSERT_FALSE(IS_ERR_OR_NULL(f));
	unsigned int before = a.dll | (a.dlm << 8);
	EXPECT_EQ(before, 12u) << "9600 baud at 1843200 Hz";
	struct uart_8250_port *p = serial8250_get_port(line);
	serial8250_update_uartclk(&p->port, 3686400);
	EXPECT_EQ(p->port.uartclk, 3686400u);
	EXPECT_EQ((unsigned int)(a.dll | (a.dlm << 8)), 24u) << "the same 9600 baud at twice the clock";
	serial8250_update_uartclk(&p->port, 3686400);
	EXPECT_EQ((unsigned int)(a.dll | (a.dlm << 8)), 24u);
	fput(f);
	settle();
	serial8250_unregister_port(line);
}

} // namespace
