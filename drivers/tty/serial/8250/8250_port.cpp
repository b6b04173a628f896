// The 16550-family port driver: register access per I/O style, the chip
// table, line settings, interrupt service, chip identification and polled
// console output. The registry (8250_core.cpp) owns the ports.
#include <zelvo/serial_8250.h>
#include <zelvo/serial_core.h>
#include <zelvo/tty.h>
#include <zelvo/tty_flip.h>
#include <zelvo/errno.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/printk.h>
#include <zelvo/device.h>
#include <zelvo/timekeeping.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>
#include <zelvo/kstrtox.h>
#include <zelvo/mutex.h>
#include <zelvo/hrtimer.h>
#include <zelvo/slab.h>

#include "8250.h"
#include "../serial_mctrl_gpio.h"

// Drives 16550-style UARTs through accessors picked by I/O style, so most code deals only in
// register offsets. Configuration claims the registers and identifies the chip, startup tests its
// interrupt behaviour, and set_termios programs the line and switches receive interrupts on. After
// that the interrupt handler moves characters between the FIFOs and the tty buffers. The port
// keeps software copies of IER, LCR, MCR, FCR and ACR from which later writes are built, so a copy
// and its register must change together. Status bits that vanish when read are parked in
// lsr_saved_flags and msr_saved_flags for the code that handles them.
#define CAP_FIFO UART_CAP_FIFO
#define CAP_EFR UART_CAP_EFR
#define CAP_SLEEP UART_CAP_SLEEP
#define CAP_AFE UART_CAP_AFE

// Indexed by port type; a row without a name is a type this driver does not know.
const struct serial8250_config serial8250_port_type_table[PORT_MAX_8250 + 1] = {
	/*   0 */ {"unknown", 1, 1, 0, {}, 0},
	/*   1 */ {"8250", 1, 1, 0, {}, 0},
	/*   2 */ {"16450", 1, 1, 0, {}, 0},
	/*   3 */ {"16550", 1, 1, 0, {}, 0},
	/*   4 */ {"16550A", 16, 16, 0x81, {1, 4, 8, 14}, CAP_FIFO},
	/*   5 */ {"Cirrus", 1, 1, 0, {}, 0},
	/*   6 */ {"ST16650", 1, 1, 0, {}, CAP_FIFO | CAP_EFR | CAP_SLEEP},
	/*   7 */ {"ST16650V2", 32, 16, 0x41, {8, 16, 24, 28}, CAP_FIFO | CAP_EFR | CAP_SLEEP},
	/*   8 */ {"TI16750", 64, 64, 0xa1, {1, 16, 32, 56}, CAP_FIFO | CAP_SLEEP | CAP_AFE},
	/*   9 */ {"Startech", 1, 1, 0, {}, 0},
	/*  10 */ {"16C950/954", 128, 128, 0x41, {16, 32, 112, 120}, CAP_FIFO | CAP_SLEEP},
	/*  11 */ {"ST16654", 64, 32, 0x61, {8, 16, 56, 60}, CAP_FIFO | CAP_EFR | CAP_SLEEP},
	/*  12 */ {"XR16850", 128, 128, 0x81, {}, CAP_FIFO | CAP_EFR | CAP_SLEEP},
	/*  13 */ {"RSA", 2048, 2048, 0xc1, {}, CAP_FIFO},
	/*  14 */ {"NS16550A", 16, 16, 0x81, {}, UART_NATSEMI | CAP_FIFO},
	/*  15 */ {"XScale", 32, 32, 0x81, {}, CAP_FIFO | UART_CAP_UUE | UART_CAP_RTOIE},
	/*  16 */ {},
	/*  17 */ {"OCTEON", 64, 64, 0x81, {}, CAP_FIFO},
	/*  18 */ {"AR7", 16, 16, 0x01, {}, CAP_FIFO},
	/*  19 */ {"U6_16550A", 64, 64, 0x81, {}, CAP_FIFO | CAP_AFE},
	/*  20 */ {"Tegra", 32, 8, 0x51, {1, 4, 8, 14}, CAP_FIFO | UART_CAP_RTOIE},
	/*  21 */ {"XR17D15X", 64, 64, 0x81, {}, CAP_FIFO | CAP_EFR | CAP_SLEEP | CAP_AFE},
	/*  22 */ {"LPC3220", 64, 32, 0x09, {}, CAP_FIFO},
	/*  23 */ {"CIR port", 0, 0, 0, {}, 0},
	/*  24 */ {"XR17V35X", 256, 256, 0xf1, {}, CAP_FIFO | CAP_EFR | CAP_SLEEP | CAP_AFE},
	/*  25 */ {"TruManage", 1, 1024, 0, {}, UART_CAP_HFIFO},
	/*  26 */ {"Altera 16550 FIFO32", 32, 32, 0x81, {1, 8, 16, 30}, CAP_FIFO | CAP_AFE},
	/*  27 */ {"Altera 16550 FIFO64", 64, 64, 0x81, {1, 16, 32, 62}, CAP_FIFO | CAP_AFE},
	/*  28 */ {"Altera 16550 FIFO128", 128, 128, 0x81, {1, 32, 64, 126}, CAP_FIFO | CAP_AFE},
	/*  29 */ {"Palmchip BK-3103", 16, 16, 0x81, {1, 4, 8, 14}, CAP_FIFO},
	/*  30 */ {"16550A_FSL64", 64, 63, 0xa1, {}, CAP_FIFO | UART_CAP_NOTEMT},
	/*  31 */ {},
	/*  32 */ {},
	/*  33 */ {},
	/*  34 */ {},
	/*  35 */ {},
	/*  36 */ {},
	/*  37 */ {},
	/*  38 */ {},
	/*  39 */ {},
	/*  40 */ {"Nuvoton 16550", 16, 16, 0x87, {1, 4, 8, 14}, CAP_FIFO},
	/*  41 */ {},
	/*  42 */ {"ASPEED VUART", 16, 16, 0x01, {1, 4, 8, 14}, CAP_FIFO},
	/*  43 */ {},
	/*  44 */ {},
	/*  45 */ {},
	/*  46 */ {},
	/*  47 */ {},
	/*  48 */ {},
	/*  49 */ {},
	/*  50 */ {},
	/*  51 */ {},
	/*  52 */ {},
	/*  53 */ {},
	/*  54 */ {},
	/*  55 */ {},
	/*  56 */ {},
	/*  57 */ {},
	/*  58 */ {},
	/*  59 */ {},
	/*  60 */ {},
	/*  61 */ {},
	/*  62 */ {},
	/*  63 */ {},
	/*  64 */ {},
	/*  65 */ {},
	/*  66 */ {},
	/*  67 */ {},
	/*  68 */ {},
	/*  69 */ {},
	/*  70 */ {},
	/*  71 */ {},
	/*  72 */ {},
	/*  73 */ {},
	/*  74 */ {},
	/*  75 */ {},
	/*  76 */ {"Broadcom BCM7271 UART", 32, 32, 0x41, {1, 8, 16, 30}, CAP_FIFO | CAP_AFE},
	/*  77 */ {},
	/*  78 */ {},
	/*  79 */ {},
	/*  80 */ {},
	/*  81 */ {},
	/*  82 */ {},
	/*  83 */ {},
	/*  84 */ {},
	/*  85 */ {},
	/*  86 */ {},
	/*  87 */ {},
	/*  88 */ {},
	/*  89 */ {},
	/*  90 */ {},
	/*  91 */ {},
	/*  92 */ {},
	/*  93 */ {},
	/*  94 */ {},
	/*  95 */ {"TI DA8xx/66AK2x", 16, 16, 0x89, {1, 4, 8, 14}, CAP_FIFO | CAP_AFE},
	/*  96 */ {},
	/*  97 */ {},
	/*  98 */ {},
	/*  99 */ {},
	/* 100 */ {"MCHP16550A", 256, 256, 0x41, {2, 66, 130, 194}, CAP_FIFO},
	/* 101 */ {},
	/* 102 */ {},
	/* 103 */ {},
	/* 104 */ {},
	/* 105 */ {},
	/* 106 */ {},
	/* 107 */ {},
	/* 108 */ {},
	/* 109 */ {},
	/* 110 */ {},
	/* 111 */ {},
	/* 112 */ {},
	/* 113 */ {},
	/* 114 */ {},
	/* 115 */ {},
	/* 116 */ {},
	/* 117 */ {"MediaTek BTIF", 16, 16, 0x07, {}, CAP_FIFO},
	/* 118 */ {},
	/* 119 */ {},
	/* 120 */ {},
	/* 121 */ {"Sunix", 128, 128, 0x81, {1, 32, 64, 112}, CAP_FIFO | CAP_SLEEP},
};

/* ---- Register accessors, one pair per I/O style. ---- */

static unsigned long reg_off(struct uart_port *p, int offset) { return (unsigned long)offset << p->regshift; }

// I/O ports are reached through the memory window at isa_io_base. With regshift 2, register 5 lies
// 20 bytes above iobase.
static unsigned int io_serial_in(struct uart_port *p, int offset)
{
	return pio_in_8((volatile u8 *)(isa_io_base + p->iobase + reg_off(p, offset)));
}
static void io_serial_out(struct uart_port *p, int offset, int value)
{
	out_8((volatile u8 *)(isa_io_base + p->iobase + reg_off(p, offset)), (u8)value);
}
// Ports on such a card share two addresses: the first takes a selector, the second passes the
// data. With hub6 at 9, register 5 and no shift, the selector is 13. An access from elsewhere
// between the two steps would redirect the second one.
static unsigned int hub6_serial_in(struct uart_port *p, int offset)
{
	out_8((volatile u8 *)(isa_io_base + p->iobase), (u8)(p->hub6 - 1 + reg_off(p, offset)));
	return pio_in_8((volatile u8 *)(isa_io_base + p->iobase + 1));
}
static void hub6_serial_out(struct uart_port *p, int offset, int value)
{
	out_8((volatile u8 *)(isa_io_base + p->iobase), (u8)(p->hub6 - 1 + reg_off(p, offset)));
	out_8((volatile u8 *)(isa_io_base + p->iobase + 1), (u8)value);
}
static unsigned int mem_serial_in(struct uart_port *p, int offset)
{
	return in_8((volatile u8 *)(p->membase + reg_off(p, offset)));
}
static void mem_serial_out(struct uart_port *p, int offset, int value)
{
	out_8((volatile u8 *)(p->membase + reg_off(p, offset)), (u8)value);
}
static unsigned int mem16_serial_in(struct uart_port *p, int offset)
{
	return in_le16((volatile u16 *)(p->membase + reg_off(p, offset)));
}
static void mem16_serial_out(struct uart_port *p, int offset, int value)
{
	out_le16((volatile u16 *)(p->membase + reg_off(p, offset)), (u16)value);
}
// The access width does not change the spacing: registers four bytes apart still need a regshift
// of 2 in the port.
static unsigned int mem32_serial_in(struct uart_port *p, int offset)
{
	return in_le32((volatile u32 *)(p->membase + reg_off(p, offset)));
}
static void mem32_serial_out(struct uart_port *p, int offset, int value)
{
	out_le32((volatile u32 *)(p->membase + reg_off(p, offset)), (u32)value);
}
static unsigned int mem32be_serial_in(struct uart_port *p, int offset)
{
	return in_be32((volatile u32 *)(p->membase + reg_off(p, offset)));
}
static void mem32be_serial_out(struct uart_port *p, int offset, int value)
{
	out_be32((volatile u32 *)(p->membase + reg_off(p, offset)), (u32)value);
}

// The caller must have selected the divisor latch through LCR, because the same two offsets
// otherwise reach the data register and IER. DLL 0x01 with DLM 0x02 reads as 0x0201.
static u32 default_serial_dl_read(struct uart_8250_port *up)
{
	u32 dll = serial_in(up, UART_DLL);
	u32 dlm = serial_in(up, UART_DLM);
	return dll | dlm << 8;
}
// Needs the divisor latch selected, as for reading. Only the low 16 bits are stored: 0x8001 puts
// 0x01 in DLL and 0x80 in DLM.
static void default_serial_dl_write(struct uart_8250_port *up, u32 value)
{
	serial_out(up, UART_DLL, value & 0xff);
	serial_out(up, UART_DLM, value >> 8 & 0xff);
}

// Replaces both the register and the divisor accessors, so an owner with accessors of its own has
// to install them after this has run. An I/O style without its own case gets the port I/O pair.
static void set_io_from_upio(struct uart_port *p)
{
	struct uart_8250_port *up = up_to_u8250p(p);

	up->dl_read = default_serial_dl_read;
	up->dl_write = default_serial_dl_write;
	switch (p->iotype) {
	case UPIO_HUB6:
		p->serial_in = hub6_serial_in;
		p->serial_out = hub6_serial_out;
		break;
	case UPIO_MEM:
		p->serial_in = mem_serial_in;
		p->serial_out = mem_serial_out;
		break;
	case UPIO_MEM32:
		p->serial_in = mem32_serial_in;
		p->serial_out = mem32_serial_out;
		break;
	case UPIO_MEM32BE:
		p->serial_in = mem32be_serial_in;
		p->serial_out = mem32be_serial_out;
		break;
	case UPIO_MEM16:
		p->serial_in = mem16_serial_in;
		p->serial_out = mem16_serial_out;
		break;
	default:
		p->serial_in = io_serial_in;
		p->serial_out = io_serial_out;
		break;
	}
	// Lets set_io_if_changed() skip the reset while the style stays the same, which preserves
	// accessors an owner installed in the meantime.
	up->cur_iotype = p->iotype;
}

static void set_io_if_changed(struct uart_8250_port *up)
{
	if (up->cur_iotype != up->port.iotype)
		set_io_from_upio(&up->port);
}

/* ---- Shared register sequences. ---- */

static void serial_dl_write(struct uart_8250_port *up, u32 value) { up->dl_write(up, value); }
static u32 serial_dl_read(struct uart_8250_port *up) { return up->dl_read(up); }

// Reading LSR clears its error and break bits, so a caller that only wants to know about the
// transmitter would lose them for the receive path. Those selected by lsr_save_mask are kept and
// returned again on the next call, until serial8250_read_char() uses them up.
u16 serial_lsr_in(struct uart_8250_port *up)
{
	u16 lsr = up->lsr_saved_flags | (u16)serial_in(up, UART_LSR);
	up->lsr_saved_flags = lsr & up->lsr_save_mask;
	return lsr;
}

/* MCR bits and the modem lines they drive. */
static const struct {
	u8 mcr;
	unsigned int tiocm;
} mcr_lines[] = {
	{UART_MCR_DTR, TIOCM_DTR}, {UART_MCR_RTS, TIOCM_RTS}, {UART_MCR_OUT1, TIOCM_OUT1},
	{UART_MCR_OUT2, TIOCM_OUT2}, {UART_MCR_LOOP, TIOCM_LOOP},
};

static unsigned int mcr_to_tiocm(unsigned int mcr)
{
	unsigned int m = 0;
	for (const auto &l : mcr_lines)
		if (mcr & l.mcr)
			m |= l.tiocm;
	return m;
}
static unsigned int tiocm_to_mcr(unsigned int m)
{
	unsigned int mcr = 0;
	for (const auto &l : mcr_lines)
		if (m & l.tiocm)
			mcr |= l.mcr;
	return mcr;
}

// Modem lines may be wired to GPIOs instead of the chip, so each MCR write is mirrored there.
// Writing UART_MCR directly would leave the two out of step.
static void serial8250_out_MCR(struct uart_8250_port *up, int value)
{
	serial_out(up, UART_MCR, value);
	if (up->gpios)
		mctrl_gpio_set(up->gpios, mcr_to_tiocm((unsigned int)value));
}
// A line counts as set when either the register or its GPIO says so.
static int serial8250_in_MCR(struct uart_8250_port *up)
{
	int mcr = (int)serial_in(up, UART_MCR);
	if (up->gpios) {
		unsigned int m = 0;
		mctrl_gpio_get(up->gpios, &m);
		mcr |= (int)tiocm_to_mcr(m);
	}
	return mcr;
}

// Enables the FIFOs, clears them and then switches them off, so on return the chip runs without
// FIFOs. A caller that goes on using the port has to write FCR again.
static void serial8250_clear_fifos(struct uart_8250_port *p)
{
	if (p->capabilities & UART_CAP_FIFO) {
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
		serial_out(p, UART_FCR, 0);
	}
}

// The FCR value comes from the software copy, because reading that offset returns IIR instead.
void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p)
{
	serial8250_clear_fifos(p);
	if (p->capabilities & UART_CAP_FIFO)
		serial_out(p, UART_FCR, p->fcr);
}

void serial8250_rpm_get(struct uart_8250_port *) {}
void serial8250_rpm_put(struct uart_8250_port *) {}
// This is a flag and not a count: several starts in a row leave it at 1, and a single
// serial8250_rpm_put_tx() clears it.
void serial8250_rpm_get_tx(struct uart_8250_port *p)
{
	if (p->capabilities & UART_CAP_RPM)
		__atomic_exchange_n(&p->rpm_tx_active, 1u, __ATOMIC_SEQ_CST);
}
void serial8250_rpm_put_tx(struct uart_8250_port *p)
{
	if (p->capabilities & UART_CAP_RPM)
		__atomic_exchange_n(&p->rpm_tx_active, 0u, __ATOMIC_SEQ_CST);
}

// The 16C950 reaches its extra registers indirectly: SCR takes the index and ICR then passes the
// data. Whatever the scratch register held before is lost.
static void serial_icr_write(struct uart_8250_port *up, int offset, int value)
{
	serial_out(up, UART_SCR, offset);
	serial_out(up, UART_ICR, value);
}
// Reading back works only while the ICRRD bit is set in ACR, so it is set for one read and removed
// again. ACR is restored from up->acr, which therefore must match the chip before the call.
static unsigned int serial_icr_read(struct uart_8250_port *up, int offset)
{
	unsigned int value;

	serial_icr_write(up, UART_ACR, up->acr | UART_ACR_ICRRD);
	serial_out(up, UART_SCR, offset);
	value = serial_in(up, UART_ICR);
	serial_icr_write(up, UART_ACR, up->acr);
	return value;
}

// Waits until all the requested bits are set together, for at most 10000 polls of about 1 us each,
// and then returns without reporting a timeout. A dead chip therefore costs about 10 ms per call
// but cannot hang the caller.
void serial8250_wait_for_xmitr(struct uart_8250_port *up, int bits)
{
	for (unsigned int tmout = 10000; tmout; tmout--) {
		if ((serial_lsr_in(up) & bits) == bits)
			break;
		udelay(1);
	}
	// With console flow control it also waits up to about a second for CTS. Each MSR read clears
	// the delta bits, so they are saved for serial8250_modem_status().
	if (up->port.flags & UPF_CONS_FLOW) {
		for (unsigned int tmout = 1000000; tmout; tmout--) {
			unsigned int msr = serial_in(up, UART_MSR);
			up->msr_saved_flags |= msr & UART_MSR_ANY_DELTA;
			if (msr & UART_MSR_CTS)
				break;
			udelay(1);
		}
	}
}

/* ---- Chip identification. ---- */

static unsigned int autoconfig_read_divisor_id(struct uart_8250_port *p)
{
	// Some chips answer a divisor of 0 with an identification, device in the high byte and
	// revision in the low one. An ordinary chip reads back the 0. The old divisor and LCR are put
	// back, so the line speed survives the probe.
	unsigned char old_lcr = (unsigned char)serial_in(p, UART_LCR);
	unsigned int id, old_dl;

	serial_out(p, UART_LCR, UART_LCR_CONF_MODE_A);
	old_dl = serial_dl_read(p);
	serial_dl_write(p, 0);
	id = serial_dl_read(p);
	serial_dl_write(p, old_dl);
	serial_out(p, UART_LCR, old_lcr);
	return id;
}

// Measures the FIFO by sending to itself in loop-back: 256 bytes are written and those that come
// back are counted, so a 16-byte FIFO gives 16. It busy-waits 20 ms, and during autoconfig() that
// happens with the port lock held.
static int size_fifo(struct uart_8250_port *up)
{
	unsigned char old_fcr, old_mcr, old_lcr;
	u32 old_dl;
	int count;

	old_lcr = (unsigned char)serial_in(up, UART_LCR);
	serial_out(up, UART_LCR, 0);
	old_fcr = (unsigned char)serial_in(up, UART_FCR);
	old_mcr = (unsigned char)serial8250_in_MCR(up);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
	serial8250_out_MCR(up, UART_MCR_LOOP);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	old_dl = serial_dl_read(up);
	// Divisor 1 is the fastest rate, so the bytes can loop round within the fixed wait below.
	serial_dl_write(up, 1);
	serial_out(up, UART_LCR, UART_LCR_WLEN8);
	// Nothing waits for room here. Bytes beyond the FIFO's depth are lost, and that loss is what
	// makes the count equal the depth.
	for (count = 0; count < 256; count++)
		serial_out(up, UART_TX, count);
	mdelay(20);
	for (count = 0; (serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256; count++)
		serial_in(up, UART_RX);
	serial_out(up, UART_FCR, old_fcr);
	serial8250_out_MCR(up, old_mcr);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	serial_dl_write(up, old_dl);
	serial_out(up, UART_LCR, old_lcr);
	return count;
}

// Separates the chips with an enhanced feature register. The 16C950 is asked first through its
// indexed ID registers, then the divisor ID is tried, and the FIFO size decides between the two
// types that are left.
static void autoconfig_has_efr(struct uart_8250_port *up)
{
	unsigned int id1, id2, id3, rev;

	up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
	// serial_icr_read() writes ACR back from this copy, so it needs a known value before the first
	// ID is read.
	up->acr = 0;
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	// The indexed registers answer only with the enhanced functions switched on, so this comes
	// before the ID reads.
	serial_out(up, UART_EFR, UART_EFR_ECB);
	serial_out(up, UART_LCR, 0);
	id1 = serial_icr_read(up, UART_ID1);
	id2 = serial_icr_read(up, UART_ID2);
	id3 = serial_icr_read(up, UART_ID3);
	rev = serial_icr_read(up, UART_REV);
	if (id1 == 0x16 && id2 == 0xc9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
		up->port.type = PORT_16C950;
		// Revision A of the 954 rounds a divisor with a zero low byte wrongly.
		if (id3 == 0x52 && rev == 0x01)
			up->bugs |= UART_BUG_QUOT;
		return;
	}
	// The device code is in the high byte: a divisor ID of 0x1004 gives 0x10 and so a 16850.
	id1 = autoconfig_read_divisor_id(up) >> 8;
	if (id1 == 0x10 || id1 == 0x12 || id1 == 0x14) {
		up->port.type = PORT_16850;
		return;
	}
	up->port.type = size_fifo(up) == 64 ? PORT_16654 : PORT_16650V2;
}

// A plain 8250 has no scratch register. Two complementary patterns are tried, so bits stuck at one
// value cannot pass both, and the previous contents are put back.
static void autoconfig_8250(struct uart_8250_port *up)
{
	unsigned char scratch, status1, status2;

	up->port.type = PORT_8250;
	scratch = (unsigned char)serial_in(up, UART_SCR);
	serial_out(up, UART_SCR, 0xa5);
	status1 = (unsigned char)serial_in(up, UART_SCR);
	serial_out(up, UART_SCR, 0x5a);
	status2 = (unsigned char)serial_in(up, UART_SCR);
	serial_out(up, UART_SCR, scratch);
	if (status1 == 0xa5 && status2 == 0x5a)
		up->port.type = PORT_16450;
}

static bool broken_efr(struct uart_8250_port *up)
{
	// A chip that answers to the EFR address but has only 16 bytes of FIFO
	// and the 0x0201 divisor signature has no real EFR.
	return autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16;
}

// Refines a chip whose FIFOs work. It starts from 16550A and returns at the first test that fits,
// so each later test may assume the earlier ones failed, and the order matters. The capabilities
// set on the way serve for comparison only, since autoconfig() replaces them with those from the
// type table.
static void autoconfig_16550a(struct uart_8250_port *up)
{
	unsigned char status1, status2;
	unsigned int iersave;

	up->port.type = PORT_16550A;
	up->capabilities |= UART_CAP_FIFO;

	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	if (serial_in(up, UART_EFR) == 0) {
		serial_out(up, UART_EFR, 0xa8);
		// A 16650 keeps the written value at this offset even with the divisor latch selected, so
		// anything other than 0 identifies it.
		if (serial_in(up, UART_EFR) != 0) {
			up->port.type = PORT_16650;
			up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
		} else {
			serial_out(up, UART_LCR, 0);
			serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
			status1 = (unsigned char)(serial_in(up, UART_IIR) & 0xe0);
			serial_out(up, UART_FCR, 0);
			serial_out(up, UART_LCR, 0);
			if (status1 == 0xe0)
				up->port.type = PORT_16550A_FSL64;
		}
		serial_out(up, UART_EFR, 0);
		return;
	}

	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	// An offset that reads 0 in this mode suggests a real EFR. broken_efr() filters out 16-byte
	// chips that look the same here.
	if (serial_in(up, UART_EFR) == 0 && !broken_efr(up)) {
		autoconfig_has_efr(up);
		return;
	}

	serial_out(up, UART_LCR, 0);
	status1 = (unsigned char)serial8250_in_MCR(up);
	serial_out(up, UART_LCR, 0xe0);
	status2 = (unsigned char)serial_in(up, 0x02);
	// The question is whether register 2 of this bank mirrors the loop-back bit of MCR. One match
	// could be chance, so the bit is flipped and must be followed before the chip counts as an
	// NS16550A.
	if (!((status2 ^ status1) & UART_MCR_LOOP)) {
		serial_out(up, UART_LCR, 0);
		serial8250_out_MCR(up, status1 ^ UART_MCR_LOOP);
		serial_out(up, UART_LCR, 0xe0);
		status2 = (unsigned char)serial_in(up, 0x02);
		serial_out(up, UART_LCR, 0);
		serial8250_out_MCR(up, status1);
		if ((status2 ^ status1) & UART_MCR_LOOP) {
			unsigned short quot;

			serial_out(up, UART_LCR, 0xe0);
			// Multiplying by eight makes up for the faster clock: a divisor of 12 becomes 96 and
			// the line keeps its speed. The new divisor is written only if the chip was not in
			// high-speed mode already.
			quot = (unsigned short)(serial_dl_read(up) << 3);
			status1 = (unsigned char)serial_in(up, 0x04);
			if ((status1 & 0x30) != 0x10) {
				// Into high-speed mode: the clock runs eight times faster.
				status1 = (unsigned char)((status1 & ~0xb0) | 0x10);
				serial_out(up, 0x04, status1);
				serial_dl_write(up, quot);
			}
			serial_out(up, UART_LCR, 0);
			up->port.uartclk = 921600 * 16;
			up->port.type = PORT_NS16550A;
			up->capabilities |= UART_NATSEMI;
			return;
		}
	}

	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	status1 = (unsigned char)(serial_in(up, UART_IIR) & 0xe0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	status2 = (unsigned char)(serial_in(up, UART_IIR) & 0xe0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, 0);
	// A 16750 accepts the 64-byte bit only while the divisor latch is selected. It therefore shows
	// 0xc0 in the first reading and 0xe0 in the second, where other chips show the same value
	// twice.
	if (status1 == 0xc0 && status2 == 0xe0) {
		up->port.type = PORT_16750;
		up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
		return;
	}

	// The XScale unit-enable bit must prove that it can be both cleared and set. A chip that
	// ignores the bit fails one of the two checks and has its IER restored below.
	iersave = serial_in(up, UART_IER);
	serial_out(up, UART_IER, iersave & ~UART_IER_UUE);
	if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
		serial_out(up, UART_IER, iersave | UART_IER_UUE);
		if (serial_in(up, UART_IER) & UART_IER_UUE) {
			up->port.type = PORT_XSCALE;
			up->capabilities |= UART_CAP_UUE | UART_CAP_RTOIE;
			return;
		}
	}
	serial_out(up, UART_IER, iersave);

	// No earlier test has matched at this point. A FIFO measured at 64 bytes is then the only sign
	// that this is more than an ordinary 16550A.
	if (up->port.type == PORT_16550A && size_fifo(up) == 64) {
		up->port.type = PORT_U6_16550A;
		up->capabilities |= UART_CAP_AFE;
	}
}

// Finds out whether a chip is there and which one, then loads FIFO size, load size and
// capabilities from the type table. An early return leaves port->type as it was, so a port that
// arrived as PORT_UNKNOWN is released again by serial8250_config_port().
static void autoconfig(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned char status1, scratch, scratch2, scratch3, save_lcr, save_mcr;
	unsigned long flags;
	u32 old_capabilities;

	if (!port->iobase && !port->mapbase && !port->membase)
		return;

	spin_lock_irqsave(&port->lock, flags);
	up->capabilities = 0;
	up->bugs = 0;

	// A real IER stores its low four bits, so they must read back as 0 and then as 0x0f. An empty
	// address that returns a constant fails one of the two. The upper bits differ between chips
	// and are masked off.
	if (!(port->flags & UPF_SKIP_PRESENCE)) {
		scratch = (unsigned char)serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
		scratch2 = (unsigned char)(serial_in(up, UART_IER) & 0x0f);
		serial_out(up, UART_IER, 0x0f);
		scratch3 = (unsigned char)(serial_in(up, UART_IER) & 0x0f);
		serial_out(up, UART_IER, scratch);
		if (scratch2 != 0 || scratch3 != 0x0f) {
			spin_unlock_irqrestore(&port->lock, flags);
			return;
		}
	}

	save_mcr = (unsigned char)serial8250_in_MCR(up);
	save_lcr = (unsigned char)serial_in(up, UART_LCR);

	// Loop-back: RTS and OUT2 must come back as CTS and DCD.
	if (!(port->flags & UPF_SKIP_TEST)) {
		serial8250_out_MCR(up, UART_MCR_LOOP | UART_MCR_OUT2 | UART_MCR_RTS);
		status1 = (unsigned char)(serial_in(up, UART_MSR) & 0xf0);
		serial8250_out_MCR(up, save_mcr);
		// DCD is 0x80 and CTS is 0x10, so exactly 0x90 passes; DSR or RI showing up as well means
		// failure. The low half of MSR holds change bits and was masked off.
		if (status1 != 0x90) {
			spin_unlock_irqrestore(&port->lock, flags);
			return;
		}
	}

	// Switches off any enhanced functions before the FIFO test, so that IIR and FCR behave as on a
	// plain 16550.
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	serial_out(up, UART_EFR, 0);
	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);

	// With the FIFO enable bit just written, the top two IIR bits tell the family: 0x00 has no
	// FIFO, 0x80 has one that is not usable, and 0xc0 has a working one.
	switch (serial_in(up, UART_IIR) & 0xc0) {
	case 0x00:
		autoconfig_8250(up);
		break;
	case 0x40:
		port->type = PORT_UNKNOWN;
		break;
	case 0x80:
		port->type = PORT_16550;
		break;
	case 0xc0:
		autoconfig_16550a(up);
		break;
	}

	serial_out(up, UART_LCR, save_lcr);
	port->fifosize = serial8250_port_type_table[port->type].fifo_size;
	// What the probing found is kept only for the warning at the end. The table's flags take
	// effect.
	old_capabilities = up->capabilities;
	up->capabilities = serial8250_port_type_table[port->type].flags;
	up->tx_loadsz = serial8250_port_type_table[port->type].tx_loadsz;

	if (port->type != PORT_UNKNOWN) {
		serial8250_out_MCR(up, save_mcr);
		serial8250_clear_fifos(up);
		serial_in(up, UART_RX);
		// On chips with a unit-enable bit, writing 0 to IER would switch the whole UART off.
		serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
	}
	spin_unlock_irqrestore(&port->lock, flags);

	if (up->capabilities != old_capabilities)
		dev_warn(port->dev, "detected caps %08x should be %08x\n", old_capabilities, up->capabilities);
}

static void autoconfig_irq(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned char save_mcr, save_ier, save_ICP = 0;
	unsigned int ICP = 0;
	unsigned long flags;

	if (port->flags & UPF_FOURPORT) {
		// The ports of one block share a single control address at the end of their 32-byte range:
		// bases 0x1a0 and 0x1b8 both give 0x1bf.
		ICP = (port->iobase & 0xfe0) | 0x1f;
		save_ICP = pio_in_8((volatile u8 *)(isa_io_base + ICP));
		out_8((volatile u8 *)(isa_io_base + ICP), 0x80);
		pio_in_8((volatile u8 *)(isa_io_base + ICP));
	}
	save_mcr = (unsigned char)serial8250_in_MCR(up);
	spin_lock_irqsave(&port->lock, flags);
	save_ier = (unsigned char)serial_in(up, UART_IER);
	spin_unlock_irqrestore(&port->lock, flags);
	serial8250_out_MCR(up, UART_MCR_OUT1 | UART_MCR_OUT2);
	serial8250_out_MCR(up, 0);
	udelay(10);
	serial8250_out_MCR(up, (port->flags & UPF_FOURPORT) ? UART_MCR_DTR | UART_MCR_RTS
							    : UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
	spin_lock_irqsave(&port->lock, flags);
	serial_out(up, UART_IER, UART_IER_RDI | UART_IER_THRI | UART_IER_RLSI | UART_IER_MSI);
	spin_unlock_irqrestore(&port->lock, flags);
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	serial_out(up, UART_TX, 0xff);
	udelay(20);
	serial8250_out_MCR(up, save_mcr);
	spin_lock_irqsave(&port->lock, flags);
	serial_out(up, UART_IER, save_ier);
	spin_unlock_irqrestore(&port->lock, flags);
	if (port->flags & UPF_FOURPORT)
		out_8((volatile u8 *)(isa_io_base + ICP), save_ICP);
	// Nothing here detects which line fired: the port is polled.
	port->irq = 0;
}

/* ---- Register region. ---- */

static unsigned int serial8250_port_size(struct uart_8250_port *pt)
{
	if (pt->port.mapsize)
		return (unsigned int)pt->port.mapsize;
	// Eight registers spread by the shift: a regshift of 2 gives 32 bytes. Request and release
	// both compute the size this way, so mapsize and regshift must not change while the region is
	// held.
	return 8u << pt->port.regshift;
}

// Claims the register range first and maps it second, and gives the range back if the mapping
// fails, so an error leaves nothing held. Without UPF_IOREMAP nothing is mapped here and the owner
// has to supply membase.
static int serial8250_request_std_resource(struct uart_8250_port *up)
{
	unsigned int size = serial8250_port_size(up);
	struct uart_port *port = &up->port;

	switch (port->iotype) {
	case UPIO_AU:
	case UPIO_TSI:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_MEM16:
	case UPIO_MEM:
		if (!port->mapbase)
			return -EINVAL;
		if (!request_mem_region(port->mapbase, size, "serial"))
			return -EBUSY;
		if (port->flags & UPF_IOREMAP) {
			port->membase = (unsigned char *)ioremap(port->mapbase, size);
			if (!port->membase) {
				release_mem_region(port->mapbase, size);
				return -ENOMEM;
			}
		}
		return 0;
	case UPIO_HUB6:
	case UPIO_PORT:
		if (!request_region(port->iobase, size, "serial"))
			return -EBUSY;
		return 0;
	default:
		return 0;
	}
}

// Undoes the request in reverse order. A mapping is removed only under UPF_IOREMAP, the flag that
// made it, so an owner's own mapping stays in place.
static void serial8250_release_std_resource(struct uart_8250_port *up)
{
	unsigned int size = serial8250_port_size(up);
	struct uart_port *port = &up->port;

	switch (port->iotype) {
	case UPIO_AU:
	case UPIO_TSI:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_MEM16:
	case UPIO_MEM:
		if (!port->mapbase)
			break;
		if (port->flags & UPF_IOREMAP) {
			iounmap(port->membase);
			port->membase = nullptr;
		}
		release_mem_region(port->mapbase, size);
		break;
	case UPIO_HUB6:
	case UPIO_PORT:
		release_region(port->iobase, size);
		break;
	default:
		break;
	}
}

static void serial8250_release_port(struct uart_port *port) { serial8250_release_std_resource(up_to_u8250p(port)); }
static int serial8250_request_port(struct uart_port *port) { return serial8250_request_std_resource(up_to_u8250p(port)); }

/* ---- "rx_trig_bytes": the receive trigger in characters. ---- */

static int fcr_get_rxtrig_bytes(struct uart_8250_port *up);
static int bytes_to_fcr_rxtrig(struct uart_8250_port *up, unsigned char bytes);

// The device's driver data is the tty_port embedded in a uart_state, and the state leads on to the
// port. The result is null when no port is attached, which both callers report as -ENXIO.
static struct uart_8250_port *rxtrig_port(struct device *dev, struct tty_port **tport)
{
	*tport = (struct tty_port *)dev_get_drvdata(dev);
	struct uart_state *state = container_of(*tport, struct uart_state, port);
	return state->uart_port ? up_to_u8250p(state->uart_port) : nullptr;
}

static ssize_t rx_trig_bytes_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct tty_port *tport;
	struct uart_8250_port *up = rxtrig_port(dev, &tport);
	int ret;

	mutex_lock(&tport->mutex);
	ret = up ? serial8250_get_rx_trig_bytes(up) : -ENXIO;
	mutex_unlock(&tport->mutex);
	return ret < 0 ? ret : sysfs_emit(buf, "%d\n", ret);
}

static ssize_t rx_trig_bytes_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct tty_port *tport;
	struct uart_8250_port *up = rxtrig_port(dev, &tport);
	unsigned char bytes;
	int ret;

	if (!count)
		return -EINVAL;
	// Text that is not a decimal number, or one above 255, is refused before the mutex is taken.
	ret = kstrtou8(buf, 10, &bytes);
	if (ret < 0)
		return ret;
	mutex_lock(&tport->mutex);
	ret = up ? serial8250_set_rx_trig_bytes(up, bytes) : -ENXIO;
	mutex_unlock(&tport->mutex);
	// Returning the whole count tells sysfs that all the input was consumed.
	return ret < 0 ? ret : (ssize_t)count;
}

static struct device_attribute dev_attr_rx_trig_bytes = __ATTR_RW(rx_trig_bytes);
static struct attribute *serial8250_dev_attrs[] = {&dev_attr_rx_trig_bytes.attr, nullptr};
static const struct attribute_group serial8250_rx_trig_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = serial8250_dev_attrs,
	.bin_attrs = nullptr,
};

// Each step relies on the one before: the registers are claimed and perhaps mapped, then accessors
// are chosen, and only then can the chip be probed. A port still unknown afterwards gives its
// registers back.
static void serial8250_config_port(struct uart_port *port, int flags)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (serial8250_request_std_resource(up) < 0)
		return;
	set_io_if_changed(up);
	if (flags & UART_CONFIG_TYPE)
		autoconfig(up);
	// Has to follow autoconfig(), which resets bugs to 0. The flag keeps modem status interrupts
	// off in the code that would enable them.
	if (port->type == PORT_TEGRA)
		up->bugs |= UART_BUG_NOMSR;
	if (port->type != PORT_UNKNOWN && (flags & UART_CONFIG_IRQ))
		autoconfig_irq(up);
	if (port->type == PORT_UNKNOWN)
		serial8250_release_std_resource(up);
	// A first trigger level of 0 means that the table lists none, so the attribute appears only
	// where levels can be chosen.
	if (port->type <= PORT_MAX_8250 && serial8250_port_type_table[port->type].rxtrig_bytes[0])
		port->attr_group = &serial8250_rx_trig_group;
	// Base value for later FCR writes; serial8250_do_set_termios() and the trigger code change
	// bits in this copy.
	up->fcr = port->type <= PORT_MAX_8250 ? serial8250_port_type_table[port->type].fcr : 0;
}

/* ---- Modem status, receive, transmit. ---- */

unsigned int serial8250_modem_status(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned int status = serial_in(up, UART_MSR);

	// Adds the changes seen while the console polled MSR, so that a CTS edge read there is still
	// acted on, and clears them so that it is handled once.
	status |= up->msr_saved_flags;
	up->msr_saved_flags = 0;
	// Changes are counted and passed on only while modem status interrupts are wanted and the port
	// is attached to a state. The returned status is valid either way.
	if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && port->state) {
		if (status & UART_MSR_TERI)
			port->icount.rng++;
		if (status & UART_MSR_DDSR)
			port->icount.dsr++;
		if (status & UART_MSR_DDCD)
			uart_handle_dcd_change(port, status & UART_MSR_DCD);
		if (status & UART_MSR_DCTS)
			uart_handle_cts_change(port, status & UART_MSR_CTS);
		wake_up_interruptible(&port->state->port.delta_msr_wait);
	}
	return status;
}

void serial8250_read_char(struct uart_8250_port *up, u16 lsr)
{
	struct uart_port *port = &up->port;
	u8 ch = 0, flag = TTY_NORMAL;

	// A break can arrive without data ready. The character then stays 0 and is inserted with the
	// break flag.
	if (lsr & UART_LSR_DR)
		ch = (u8)serial_in(up, UART_RX);
	port->icount.rx++;
	// Brings back error bits that an earlier serial_lsr_in() took out of the chip, and clears them
	// so that they mark one character only.
	lsr |= up->lsr_saved_flags;
	up->lsr_saved_flags = 0;

	if (lsr & UART_LSR_BRK_ERROR_BITS) {
		if (lsr & UART_LSR_BI) {
			// A break also looks like a bad stop bit or bad parity to the chip. Dropping those
			// bits counts the event once, as a break.
			lsr &= ~(UART_LSR_FE | UART_LSR_PE);
			port->icount.brk++;
			if (port->handle_break)
				port->handle_break(port);
			if ((port->flags & UPF_SAK) && port->state && port->state->port.tty)
				do_SAK(port->state->port.tty);
		} else if (lsr & UART_LSR_PE) {
			port->icount.parity++;
		} else if (lsr & UART_LSR_FE) {
			port->icount.frame++;
		}
		if (lsr & UART_LSR_OE)
			port->icount.overrun++;
		// Masking comes after the counting, so errors show up in the statistics even when the line
		// settings do not ask for them to be marked.
		lsr &= port->read_status_mask;
		if (lsr & UART_LSR_BI)
			flag = TTY_BREAK;
		else if (lsr & UART_LSR_PE)
			flag = TTY_PARITY;
		else if (lsr & UART_LSR_FE)
			flag = TTY_FRAME;
	}
	uart_insert_char(port, lsr, UART_LSR_OE, ch, flag);
}

// Reads until the FIFO is empty or 256 characters have gone by, which bounds the time spent under
// the port lock on a busy line. The first status comes from the caller. The last one is returned,
// so the caller can go on to check the transmitter.
u16 serial8250_rx_chars(struct uart_8250_port *up, u16 lsr)
{
	struct uart_port *port = &up->port;
	int max_count = 256;

	do {
		serial8250_read_char(up, lsr);
		if (--max_count == 0)
			break;
		lsr = (u16)serial_in(up, UART_LSR);
	} while (lsr & (UART_LSR_DR | UART_LSR_BI));
	// One push per batch hands all the characters to the tty layer at once.
	if (port->state)
		tty_flip_buffer_push(&port->state->port);
	return lsr;
}

// RS-485 emulated with RTS: the line turns to transmit before the first
// byte and back to receive once the last has left the shift register, each
// after the delays the settings ask for.
struct serial8250_rs485_state {
	struct hrtimer start_tx_timer;
	struct hrtimer stop_tx_timer;
	// Names the timer that is meant to act, or null. A callback that finds another value here does
	// nothing, which covers a timer that fired just as it was being called off.
	struct hrtimer *active_timer;
	struct uart_8250_port *port;
	// True while the line is turned to receive; serial8250_start_tx() then has to turn it before
	// sending.
	bool tx_stopped;
};

const struct serial_rs485 serial8250_em485_supported = {
	.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX |
		 SER_RS485_TERMINATE_BUS,
	.delay_rts_before_send = 1,
	.delay_rts_after_send = 1,
};

static void __start_tx(struct uart_port *port);

// Reception is stopped before RTS changes, so the port does not take in its own output. With
// SER_RS485_RX_DURING_TX it goes on listening.
void serial8250_em485_start_tx(struct uart_8250_port *up)
{
	unsigned char mcr = (unsigned char)serial8250_in_MCR(up);

	if (!(up->port.rs485.flags & SER_RS485_RX_DURING_TX))
		up->port.ops->stop_rx(&up->port);
	if (up->port.rs485.flags & SER_RS485_RTS_ON_SEND)
		mcr |= UART_MCR_RTS;
	else
		mcr &= ~UART_MCR_RTS;
	serial8250_out_MCR(up, mcr);
}

void serial8250_em485_stop_tx(struct uart_8250_port *up)
{
	unsigned char mcr = (unsigned char)serial8250_in_MCR(up);

	if (up->port.rs485.flags & SER_RS485_RTS_AFTER_SEND)
		mcr |= UART_MCR_RTS;
	else
		mcr &= ~UART_MCR_RTS;
	serial8250_out_MCR(up, mcr);
	// Reception was stopped while sending: the echo of what was sent goes.
	if (!(up->port.rs485.flags & SER_RS485_RX_DURING_TX)) {
		// The FIFO is emptied before receive interrupts come back on, otherwise the echo would
		// raise one and be delivered as input.
		serial8250_clear_and_reinit_fifos(up);
		up->ier |= UART_IER_RLSI | UART_IER_RDI;
		serial_out(up, UART_IER, up->ier);
	}
}

// Shared end of a transmission for the timer and for the case without delay, run under the port
// lock. Setting tx_stopped makes the next start turn the line again.
static void em485_line_to_receive(struct serial8250_rs485_state *em485)
{
	em485->port->rs485_stop_tx(em485->port);
	em485->active_timer = nullptr;
	em485->tx_stopped = true;
}

static enum hrtimer_restart em485_stop_tx_timer_fn(struct hrtimer *t)
{
	struct serial8250_rs485_state *em485 = container_of(t, struct serial8250_rs485_state, stop_tx_timer);
	struct uart_8250_port *up = em485->port;
	unsigned long flags;

	spin_lock_irqsave(&up->port.lock, flags);
	// The test is made under the lock because serial8250_start_tx() may have called the stop off
	// while this callback was waiting to run. Turning the line then would cut into new data.
	if (em485->active_timer == &em485->stop_tx_timer)
		em485_line_to_receive(em485);
	spin_unlock_irqrestore(&up->port.lock, flags);
	return HRTIMER_NORESTART;
}

// Runs once the delay before sending is over. The line was already turned when the timer was
// started, so only the transmit interrupt is left to enable.
static enum hrtimer_restart em485_start_tx_timer_fn(struct hrtimer *t)
{
	struct serial8250_rs485_state *em485 = container_of(t, struct serial8250_rs485_state, start_tx_timer);
	struct uart_8250_port *up = em485->port;
	unsigned long flags;

	spin_lock_irqsave(&up->port.lock, flags);
	if (em485->active_timer == &em485->start_tx_timer) {
		__start_tx(&up->port);
		em485->active_timer = nullptr;
	}
	spin_unlock_irqrestore(&up->port.lock, flags);
	return HRTIMER_NORESTART;
}

// The line turns to receive after stop_delay ns plus the delay after send.
static void em485_stop(struct uart_8250_port *up, u64 stop_delay)
{
	struct serial8250_rs485_state *em485 = up->em485;
	// The setting is in milliseconds and the timer in nanoseconds: a delay of 2 adds 2000000 to
	// stop_delay.
	u64 delay = stop_delay + (u64)up->port.rs485.delay_rts_after_send * NSEC_PER_MSEC;

	// Without any delay the line turns at once and no timer is involved.
	if (delay > 0) {
		em485->active_timer = &em485->stop_tx_timer;
		hrtimer_start(&em485->stop_tx_timer, (ktime_t)delay, HRTIMER_MODE_REL);
	} else {
		em485_line_to_receive(em485);
	}
}

void serial8250_em485_destroy(struct uart_8250_port *up)
{
	if (!up->em485)
		return;
	// Both timers are cancelled before the free because their callbacks work on this very record.
	hrtimer_cancel(&up->em485->start_tx_timer);
	hrtimer_cancel(&up->em485->stop_tx_timer);
	kfree(up->em485);
	up->em485 = nullptr;
}

int serial8250_em485_config(struct uart_port *port, struct ktermios *termios, struct serial_rs485 *rs485)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	// RTS must change between sending and receiving: one of the two.
	if (!!(rs485->flags & SER_RS485_RTS_ON_SEND) == !!(rs485->flags & SER_RS485_RTS_AFTER_SEND)) {
		rs485->flags |= SER_RS485_RTS_ON_SEND;
		rs485->flags &= ~SER_RS485_RTS_AFTER_SEND;
	}
	if (!(rs485->flags & SER_RS485_ENABLED)) {
		serial8250_em485_destroy(up);
		return 0;
	}
	// The record is created on the first enable and reused afterwards, so changed settings do not
	// disturb a transmission in progress. The atomic allocation allows calls from places that must
	// not sleep.
	if (!up->em485) {
		struct serial8250_rs485_state *em485 =
			(struct serial8250_rs485_state *)kzalloc(sizeof(*em485), GFP_ATOMIC);
		if (!em485)
			return -ENOMEM;
		hrtimer_init(&em485->stop_tx_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		hrtimer_init(&em485->start_tx_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		em485->stop_tx_timer.function = em485_stop_tx_timer_fn;
		em485->start_tx_timer.function = em485_start_tx_timer_fn;
		em485->port = up;
		em485->tx_stopped = true;
		up->em485 = em485;
	}
	// An idle line takes the receive level of the new settings at once. A busy one gets it when
	// its transmission ends.
	if (up->em485->tx_stopped)
		up->rs485_stop_tx(up);
	return 0;
}

// Switches the transmit interrupt off once there is nothing to send. Under RS-485 emulation it may
// return early with the interrupt still on, so that a later interrupt comes back through
// serial8250_tx_chars() and tries again.
static void __stop_tx(struct uart_8250_port *p)
{
	if (p->em485) {
		u16 lsr = serial_lsr_in(p);
		u64 stop_delay = 0;

		if (!(lsr & UART_LSR_THRE))
			return;
		// The line turns only once the last byte has left the shift register.
		if (!(lsr & UART_LSR_TEMT)) {
			if (!(p->capabilities & UART_CAP_NOTEMT))
				return;
			// These chips give no interrupt when the shift register runs empty, so the time is
			// estimated as one frame plus a seventh. A frame of 70000 ns gives a wait of 80000 ns.
			stop_delay = p->port.frame_time + DIV_ROUND_UP(p->port.frame_time, 7);
		}
		em485_stop(p, stop_delay);
	}
	if (p->ier & UART_IER_THRI) {
		p->ier &= ~UART_IER_THRI;
		serial_out(p, UART_IER, p->ier);
		serial8250_rpm_put_tx(p);
	}
}

static void serial8250_stop_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	__stop_tx(up);
	// On the 16C950 the transmitter itself is disabled too, which also holds back bytes already in
	// the FIFO. __start_tx() lifts this again.
	if (port->type == PORT_16C950) {
		up->acr |= UART_ACR_TXDIS;
		serial_icr_write(up, UART_ACR, up->acr);
	}
}

// Sending is driven by the transmit interrupt, so enabling it is normally enough for
// serial8250_tx_chars() to be called. When it is on already nothing is written again.
static void __start_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (!(up->ier & UART_IER_THRI)) {
		up->ier |= UART_IER_THRI;
		serial_out(up, UART_IER, up->ier);
		// This chip does not raise the interrupt when the transmitter is already empty, so the
		// first load is written by hand to get things going.
		if (up->bugs & UART_BUG_TXEN) {
			u16 lsr = serial_lsr_in(up);
			if (lsr & UART_LSR_THRE)
				serial8250_tx_chars(up);
		}
	}
	if (port->type == PORT_16C950 && (up->acr & UART_ACR_TXDIS)) {
		up->acr &= ~UART_ACR_TXDIS;
		serial_icr_write(up, UART_ACR, up->acr);
	}
}

static void serial8250_start_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (!port->x_char && uart_circ_empty(&port->state->xmit))
		return;
	serial8250_rpm_get_tx(up);
	struct serial8250_rs485_state *em485 = up->em485;
	if (em485) {
		// The line has been turned and the delay before sending is still running. Its callback
		// will start the transmitter, so new data needs nothing more.
		if (em485->active_timer == &em485->start_tx_timer)
			return;
		// New data arrived before the line turned back: the turn is called off and sending goes on
		// without another delay. The cancel must not wait for a running callback, because that
		// callback takes the port lock, which is held here.
		if (em485->active_timer == &em485->stop_tx_timer)
			hrtimer_try_to_cancel(&em485->stop_tx_timer);
		em485->active_timer = nullptr;
		// Only a line that is turned to receive needs turning, together with the delay that
		// follows it.
		if (em485->tx_stopped) {
			em485->tx_stopped = false;
			up->rs485_start_tx(up);
			if (port->rs485.delay_rts_before_send > 0) {
				em485->active_timer = &em485->start_tx_timer;
				hrtimer_start(&em485->start_tx_timer,
					      (ktime_t)port->rs485.delay_rts_before_send * NSEC_PER_MSEC, HRTIMER_MODE_REL);
				return;
			}
		}
	}
	__start_tx(port);
}

void serial8250_tx_chars(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	struct circ_buf *xmit = &port->state->xmit;
	int count;

	// A flow control character goes ahead of the buffer and is sent even while normal output is
	// stopped, since the other side may be waiting for it.
	if (port->x_char) {
		uart_xchar_out(port, UART_TX);
		return;
	}
	if (uart_tx_stopped(port)) {
		serial8250_stop_tx(port);
		return;
	}
	if (uart_circ_empty(xmit)) {
		__stop_tx(up);
		return;
	}
	// The chip is loaded without checking for room before each byte, since the caller has seen
	// space for tx_loadsz bytes. The loop tests its count at the end, so at least one byte goes
	// out.
	count = (int)up->tx_loadsz;
	do {
		serial_out(up, UART_TX, xmit->buf[xmit->tail]);
		if (up->bugs & UART_BUG_TXRACE)
			serial_in(up, UART_SCR);
		// Masking wraps the tail to 0 at the end of the buffer, which works only while
		// UART_XMIT_SIZE is a power of two.
		xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
		port->icount.tx++;
		if (uart_circ_empty(xmit))
			break;
		if ((up->capabilities & UART_CAP_HFIFO) &&
		    (serial_in(up, UART_LSR) & UART_LSR_BOTH_EMPTY) != UART_LSR_BOTH_EMPTY)
			break;
		if ((up->capabilities & UART_CAP_MINI) && !(serial_in(up, UART_LSR) & UART_LSR_THRE))
			break;
	} while (--count > 0);

	// Writers are woken when the buffer has run low rather than empty, so they can refill it
	// before the line goes idle.
	if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
		uart_write_wakeup(port);
	// With runtime power management the interrupt stays on for one more round. The next call finds
	// the buffer empty and stops it there, after the FIFO has drained.
	if (uart_circ_empty(xmit) && !(up->capabilities & UART_CAP_RPM))
		__stop_tx(up);
}

// Returns 0 when the chip has nothing pending, which on a shared line tells the caller to look
// elsewhere. The caller reads IIR, because that read can itself clear a transmit interrupt.
int serial8250_handle_irq(struct uart_port *port, unsigned int iir)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	bool skip_rx = false;
	unsigned long flags;
	u16 status;

	if (iir & UART_IIR_NO_INT)
		return 0;
	spin_lock_irqsave(&port->lock, flags);
	status = serial_lsr_in(up);
	// Under automatic flow control with reception stopped, leave the
	// characters in the FIFO so the chip holds the sender off.
	if (!(status & (UART_LSR_FIFOE | UART_LSR_BRK_ERROR_BITS)) &&
	    (port->status & (UPSTAT_AUTOCTS | UPSTAT_AUTORTS)) && !(port->read_status_mask & UART_LSR_DR))
		skip_rx = true;
	if ((status & (UART_LSR_DR | UART_LSR_BI)) && !skip_rx)
		status = serial8250_rx_chars(up, status);
	// Modem status is handled before transmitting, so a CTS change found here already counts when
	// serial8250_tx_chars() asks whether output is stopped.
	serial8250_modem_status(up);
	if ((status & UART_LSR_THRE) && (up->ier & UART_IER_THRI))
		serial8250_tx_chars(up);
	spin_unlock_irqrestore(&port->lock, flags);
	return 1;
}

int serial8250_default_handle_irq(struct uart_port *port)
{
	unsigned int iir = serial_in(up_to_u8250p(port), UART_IIR);
	return serial8250_handle_irq(port, iir);
}

// With a transmit threshold the interrupt arrives while bytes are still in the FIFO, so LSR need
// not show THRE and the ordinary handler would send nothing. The buffer is loaded here first, and
// IIR is then read again for whatever else is pending.
int serial8250_tx_threshold_handle_irq(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int iir = serial_in(up, UART_IIR);
	unsigned long flags;

	if ((iir & UART_IIR_ID) == UART_IIR_THRI) {
		spin_lock_irqsave(&port->lock, flags);
		serial8250_tx_chars(up);
		spin_unlock_irqrestore(&port->lock, flags);
	}
	iir = serial_in(up, UART_IIR);
	return serial8250_handle_irq(port, iir);
}

/* ---- uart_ops slots. ---- */

static unsigned int serial8250_tx_empty(struct uart_port *port)
{
	unsigned long flags;
	u16 lsr;

	spin_lock_irqsave(&port->lock, flags);
	// Uses the saving reader because this may be called while characters are arriving, and their
	// error bits must still reach the receive path.
	lsr = serial_lsr_in(up_to_u8250p(port));
	spin_unlock_irqrestore(&port->lock, flags);
	return (lsr & UART_LSR_BOTH_EMPTY) == UART_LSR_BOTH_EMPTY ? TIOCSER_TEMT : 0;
}

// Reading MSR clears its change bits, so the read goes through serial8250_modem_status(), which
// acts on them. Lines wired to GPIOs are merged in last.
unsigned int serial8250_do_get_mctrl(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int status = serial8250_modem_status(up), val = 0;

	if (status & UART_MSR_DCD)
		val |= TIOCM_CAR;
	if (status & UART_MSR_RI)
		val |= TIOCM_RNG;
	if (status & UART_MSR_DSR)
		val |= TIOCM_DSR;
	if (status & UART_MSR_CTS)
		val |= TIOCM_CTS;
	if (up->gpios)
		return mctrl_gpio_get(up->gpios, &val);
	return val;
}

static unsigned int serial8250_get_mctrl(struct uart_port *port)
{
	return port->get_mctrl ? port->get_mctrl(port) : serial8250_do_get_mctrl(port);
}

// up->mcr holds bits that must stay set whatever the caller asks for, such as automatic flow
// control.
void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	serial8250_out_MCR(up, (int)(tiocm_to_mcr(mctrl) | up->mcr));
}

static void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	// With RS-485 enabled RTS decides the direction of the line, and a change from outside could
	// turn it in the middle of a transmission.
	if (port->rs485.flags & SER_RS485_ENABLED)
		return;
	if (port->set_mctrl)
		port->set_mctrl(port, mctrl);
	else
		serial8250_do_set_mctrl(port, mctrl);
}

static void serial8250_throttle(struct uart_port *port)
{
	if (port->throttle)
		port->throttle(port);
}
static void serial8250_unthrottle(struct uart_port *port)
{
	if (port->unthrottle)
		port->unthrottle(port);
}

static void serial8250_stop_rx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	up->ier &= ~(UART_IER_RLSI | UART_IER_RDI);
	// serial8250_handle_irq() reads this cleared bit as "reception stopped" and, under automatic
	// flow control, leaves characters in the FIFO.
	port->read_status_mask &= ~UART_LSR_DR;
	serial_out(up, UART_IER, up->ier);
}

static void serial8250_enable_ms(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (up->bugs & UART_BUG_NOMSR)
		return;
	mctrl_gpio_enable_ms(up->gpios);
	up->ier |= UART_IER_MSI;
	serial_out(up, UART_IER, up->ier);
}

// A break_state of -1 starts the break and other values end it. The bit is kept in up->lcr, so
// code that rewrites LCR from that copy does not end a break by accident.
static void serial8250_break_ctl(struct uart_port *port, int break_state)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	if (break_state == -1)
		up->lcr |= UART_LCR_SBC;
	else
		up->lcr &= ~UART_LCR_SBC;
	serial_out(up, UART_LCR, up->lcr);
	spin_unlock_irqrestore(&port->lock, flags);
}

// Fills in only what is still 0, so values given by the port's owner win over the table. A type
// beyond the table uses row 0.
static void fill_from_table(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	const struct serial8250_config *c = &serial8250_port_type_table[port->type <= PORT_MAX_8250 ? port->type : 0];

	if (!port->fifosize)
		port->fifosize = c->fifo_size;
	if (!up->tx_loadsz)
		up->tx_loadsz = c->tx_loadsz;
	if (!up->capabilities)
		up->capabilities = c->flags;
}

static bool is_mem_iotype(const struct uart_port *port)
{
	// Relies on the numbering of the I/O styles: those from UPIO_MEM upwards count as memory
	// mapped.
	return port->iotype >= UPIO_MEM;
}

// Brings the chip from an unknown state to one ready for line settings: wake or reset where the
// type needs it, empty FIFOs, an interrupt handler, and then two tests for transmit interrupt
// faults. An error from the LSR check or from setup_irq() ends it early.
int serial8250_do_startup(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	unsigned char iir, iir1, lsr;
	int retval;

	fill_from_table(up);
	up->mcr = 0;
	set_io_if_changed(up);

	if (port->type == PORT_16C950) {
		spin_lock_irqsave(&port->lock, flags);
		up->acr = 0;
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(up, UART_EFR, UART_EFR_ECB);
		serial_out(up, UART_IER, 0);
		serial_out(up, UART_LCR, 0);
		serial_icr_write(up, UART_CSR, 0);
		// Writing CSR resets the chip, which also drops the enhanced mode set above, so that has
		// to be switched on a second time.
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(up, UART_EFR, UART_EFR_ECB);
		serial_out(up, UART_LCR, 0);
		spin_unlock_irqrestore(&port->lock, flags);
	}
	if (port->type == PORT_DA830) {
		spin_lock_irqsave(&port->lock, flags);
		serial_out(up, UART_IER, 0);
		serial_out(up, UART_DA830_PWREMU, 0);
		spin_unlock_irqrestore(&port->lock, flags);
		// The lock is released for the 10 ms wait so that interrupts are not held off that long.
		mdelay(10);
		serial_out(up, UART_DA830_PWREMU, 0x6001);
	}
	if (port->type == PORT_NPCM)
		serial_out(up, UART_SCR, 0xa0);

	serial8250_clear_fifos(up);
	// These four reads clear whatever could still be pending: line errors, received data, a
	// transmit interrupt and modem changes.
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);

	// An address with no chip behind it reads as all ones. LSR would then report data without end,
	// so the port is refused unless UPF_SKIP_PRESENCE is set.
	if (!(port->flags & UPF_SKIP_PRESENCE) && serial_in(up, UART_LSR) == 0xff) {
		if (printk_ratelimit())
			pr_info("LSR safety check engaged!\n");
		return -ENODEV;
	}

	if (port->type == PORT_16850) {
		unsigned char fctr;

		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		fctr = (unsigned char)(serial_in(up, 1) & 0x7f);
		serial_out(up, 1, fctr | 0x30);
		serial_out(up, 0, 96);
		serial_out(up, 1, fctr | 0xb0);
		serial_out(up, 0, 96);
		serial_out(up, UART_LCR, 0);
	}

	if ((port->type == PORT_ALTR_16550_F32 || port->type == PORT_ALTR_16550_F64 ||
	     port->type == PORT_ALTR_16550_F128) &&
	    port->fifosize > 1) {
		if (up->tx_loadsz < 2 || up->tx_loadsz > port->fifosize) {
			dev_err(port->dev, "TX FIFO Threshold errors, skipping\n");
		} else {
			serial_out(up, UART_ALTR_AFR, 1);
			// The interrupt is to come when this many bytes are left: a FIFO of 64 with a load
			// size of 48 gives 16, which leaves room for exactly one load.
			serial_out(up, UART_ALTR_TX_LOW, (int)(port->fifosize - up->tx_loadsz));
			port->handle_irq = serial8250_tx_threshold_handle_irq;
		}
	}

	if (port->irq && (port->flags & UPF_SHARE_IRQ))
		port->irqflags |= IRQREQ_SHARED;

	// The handler is installed before the tests below, which mask and unmask the interrupt line.
	retval = up->ops->setup_irq(up);
	if (retval)
		return retval;

	// The transmit interrupt is enabled twice with the transmitter empty, and a good chip reports
	// it both times. On a shared line a handler run for another device could read IIR and swallow
	// the result, so the line is masked meanwhile.
	if (port->irq && !(port->flags & UPF_NO_THRE_TEST)) {
		// A chip that does not raise THRE again when the interrupt is
		// re-enabled needs the backup timer.
		if (port->irqflags & IRQREQ_SHARED)
			disable_irq_nosync(port->irq);
		spin_lock_irqsave(&port->lock, flags);
		serial8250_wait_for_xmitr(up, UART_LSR_THRE);
		serial_out(up, UART_IER, UART_IER_THRI);
		// Reading a register back pushes a write out to a memory-mapped chip before the delay
		// starts.
		if (is_mem_iotype(port))
			serial_in(up, UART_LCR);
		udelay(1);
		iir1 = (unsigned char)serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		serial_out(up, UART_IER, UART_IER_THRI);
		if (is_mem_iotype(port))
			serial_in(up, UART_LCR);
		udelay(1);
		iir = (unsigned char)serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		spin_unlock_irqrestore(&port->lock, flags);
		if (port->irqflags & IRQREQ_SHARED)
			enable_irq(port->irq);
		// The fault shows as an interrupt reported the first time and missing the second.
		// UPF_BUG_THRE declares it without regard to the test.
		if ((!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT)) || (port->flags & UPF_BUG_THRE))
			up->bugs |= UART_BUG_THRE;
	}

	// Called after the test above, so UART_BUG_THRE has been decided by now.
	up->ops->setup_timer(up);

	serial_out(up, UART_LCR, UART_LCR_WLEN8);
	spin_lock_irqsave(&port->lock, flags);
	if (port->flags & UPF_FOURPORT) {
		if (!port->irq)
			port->mctrl |= TIOCM_OUT1;
	} else if (port->irq) {
		// On PC-style wiring OUT2 connects the chip's interrupt to the bus, so it is raised for a
		// port that uses one. Shutdown lowers it again.
		port->mctrl |= TIOCM_OUT2;
	}
	port->ops->set_mctrl(port, port->mctrl);

	if (!(port->quirks & UPQ_NO_TXEN_TEST)) {
		// Some chips do not raise THRE when the interrupt is enabled
		// with the transmitter already empty.
		serial_out(up, UART_IER, UART_IER_THRI);
		lsr = (unsigned char)serial_in(up, UART_LSR);
		iir = (unsigned char)serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		// An empty transmitter with no interrupt pending shows the fault. __start_tx() then loads
		// the first bytes itself.
		if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT))
			up->bugs |= UART_BUG_TXEN;
		else
			up->bugs &= ~UART_BUG_TXEN;
	}
	spin_unlock_irqrestore(&port->lock, flags);

	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	// Status gathered during the tests does not belong to the new session and would otherwise mark
	// its first character.
	up->lsr_saved_flags = 0;
	up->msr_saved_flags = 0;

	// Only the software copy is set here. The chip gets it in serial8250_do_set_termios(), before
	// which no receive interrupt can arrive with the line still unconfigured.
	up->ier = UART_IER_RLSI | UART_IER_RDI;
	if (port->flags & UPF_FOURPORT) {
		unsigned int icp = (port->iobase & 0xfe0) | 0x1f;
		out_8((volatile u8 *)(isa_io_base + icp), 0x80);
		pio_in_8((volatile u8 *)(isa_io_base + icp));
	}
	return 0;
}

static int serial8250_startup(struct uart_port *port)
{
	return port->startup ? port->startup(port) : serial8250_do_startup(port);
}

// Silences the chip before taking it apart: interrupts go off first, then any handler still
// running is waited for, and the handler is released last.
void serial8250_do_shutdown(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	up->ier = 0;
	serial_out(up, UART_IER, 0);
	spin_unlock_irqrestore(&port->lock, flags);

	// Done without the port lock, because the handler being waited for may itself need that lock
	// to finish.
	if (port->irq)
		synchronize_irq(port->irq);

	spin_lock_irqsave(&port->lock, flags);
	if (port->flags & UPF_FOURPORT) {
		pio_in_8((volatile u8 *)(isa_io_base + ((port->iobase & 0xfe0) | 0x1f)));
		port->mctrl |= TIOCM_OUT1;
	} else {
		port->mctrl &= ~TIOCM_OUT2;
	}
	port->ops->set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);

	// Ends a break that is still being sent, since otherwise the line would stay held after
	// closing.
	serial_out(up, UART_LCR, (int)(serial_in(up, UART_LCR) & ~UART_LCR_SBC));
	serial8250_clear_fifos(up);
	serial_in(up, UART_RX);
	up->ops->release_irq(up);
}

static void serial8250_shutdown(struct uart_port *port)
{
	if (port->shutdown)
		port->shutdown(port);
	else
		serial8250_do_shutdown(port);
}

/* ---- Line settings. ---- */

static unsigned char serial8250_compute_lcr(struct uart_8250_port *up, unsigned int c_cflag)
{
	unsigned char cval;

	switch (c_cflag & CSIZE) {
	case CS5: cval = 0; break;
	case CS6: cval = 1; break;
	case CS7: cval = 2; break;
	default: cval = 3; break;
	}
	if (c_cflag & CSTOPB)
		cval |= 0x04;
	if (c_cflag & PARENB)
		cval |= 0x08;
	if (!(c_cflag & PARODD))
		cval |= 0x10;
	if (c_cflag & CMSPAR)
		cval |= 0x20;
	(void)up;
	// For example, 8 bits without parity gives 0x13, and 7 bits with even parity gives 0x1a. The
	// even-parity bit is set whenever PARODD is clear and has no effect while parity is off.
	return cval;
}

static unsigned int serial8250_get_baud_rate(struct uart_port *port, struct ktermios *termios,
					     const struct ktermios *old)
{
	// Allows one percent above the exact maximum. A clock of 1843200 gives a limit of 116352, so a
	// request slightly over 115200 still passes. The lower limit follows from the largest divisor,
	// 65535.
	unsigned int tolerance = port->uartclk / 100;
	unsigned int min, max;

	if (port->flags & UPF_MAGIC_MULTIPLIER) {
		min = port->uartclk / 16 / 65535 / 2;
		max = (port->uartclk + tolerance) / 4;
	} else {
		min = port->uartclk / 16 / 65535;
		max = (port->uartclk + tolerance) / 16;
	}
	return uart_get_baud_rate(port, termios, old, min, max);
}

static unsigned int serial8250_get_divisor(struct uart_port *port, unsigned int baud, unsigned int *frac)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int quot;

	if (port->get_divisor)
		return port->get_divisor(port, baud, frac);
	// These two codes select speeds beyond a divisor of 1. With a clock of 1843200 the limits are
	// 307200 and 153600, so 460800 gets 0x8001 and 230400 gets 0x8002.
	if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud >= port->uartclk / 6)
		quot = 0x8001;
	else if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud >= port->uartclk / 12)
		quot = 0x8002;
	else if (port->type == PORT_NPCM)
		quot = (port->uartclk + (8 * baud + 1)) / (16 * baud + 2) - 2;
	else
		quot = uart_get_divisor(port, baud);
	// Avoids a low byte of 0, which such a chip handles wrongly: 256 becomes 257, an error of
	// under half a percent.
	if ((up->bugs & UART_BUG_QUOT) && (quot & 0xff) == 0)
		quot++;
	return quot;
}

// Leaves the divisor latch selected on return. The caller has to write up->lcr afterwards, or the
// data and IER offsets keep reaching the divisor; set_termios uses the gap to program the 16750's
// FIFO.
void serial8250_do_set_divisor(struct uart_port *port, unsigned int baud, unsigned int quot, unsigned int)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	(void)baud;
	if (up->capabilities & UART_NATSEMI)
		serial_out(up, UART_LCR, 0xe0);
	else
		serial_out(up, UART_LCR, up->lcr | UART_LCR_DLAB);
	serial_dl_write(up, quot);
}

static void serial8250_set_divisor(struct uart_port *port, unsigned int baud, unsigned int quot,
				   unsigned int quot_frac)
{
	if (port->set_divisor)
		port->set_divisor(port, baud, quot, quot_frac);
	else
		serial8250_do_set_divisor(port, baud, quot, quot_frac);
}

void serial8250_update_uartclk(struct uart_port *port, unsigned int uartclk)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	struct tty_port *tport = &port->state->port;
	struct tty_struct *tty = tty_port_tty_get(tport);

	// Without a terminal nothing runs at the old speed: only the clock changes.
	if (!tty) {
		mutex_lock(&tport->mutex);
		port->uartclk = uartclk;
		mutex_unlock(&tport->mutex);
		return;
	}
	// The termios lock is taken before the port mutex, and they are released in the opposite
	// order. Holding both keeps the line settings still while the divisor is worked out from them.
	down_write(&tty->termios_rwsem);
	mutex_lock(&tport->mutex);
	if (port->uartclk != uartclk) {
		port->uartclk = uartclk;
		// A port that is not running only records the clock, and its next set_termios computes a
		// divisor from it.
		if (tty_port_initialized(tport)) {
			// The line keeps its speed: the divisor follows the clock.
			struct ktermios *termios = &tty->termios;
			unsigned int frac = 0;
			unsigned int baud = serial8250_get_baud_rate(port, termios, nullptr);
			unsigned int quot = serial8250_get_divisor(port, baud, &frac);
			unsigned long flags;

			uart_update_timeout(port, termios->c_cflag, baud);
			spin_lock_irqsave(&port->lock, flags);
			serial8250_set_divisor(port, baud, quot, frac);
			// Closes the divisor latch that serial8250_set_divisor() left open.
			serial_out(up, UART_LCR, up->lcr);
			spin_unlock_irqrestore(&port->lock, flags);
		}
	}
	mutex_unlock(&tport->mutex);
	up_write(&tty->termios_rwsem);
	tty_kref_put(tty);
}

static bool wants_modem_status(struct uart_port *port, unsigned int cflag)
{
	// Changes on the modem lines matter for pulse timing on DCD, for CTS flow control, and for
	// noticing a lost carrier when CLOCAL is off.
	return (port->flags & UPF_HARDPPS_CD) || (cflag & CRTSCTS) || !(cflag & CLOCAL);
}

// Works out LCR, speed and divisor first and then programs the chip under the port lock. The
// termios may be changed on the way, so that the caller sees the settings actually in use.
void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios, const struct ktermios *old)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char cval;
	unsigned long flags;
	unsigned int baud, quot, frac = 0;

	// These chips know only 7 or 8 data bits, without parity or a second stop bit. Other requests
	// are changed in the termios itself, so 5 and 6 bits become 7.
	if (up->capabilities & UART_CAP_MINI) {
		termios->c_cflag &= ~(CSTOPB | PARENB | PARODD | CMSPAR);
		if ((termios->c_cflag & CSIZE) == CS5 || (termios->c_cflag & CSIZE) == CS6)
			termios->c_cflag = (termios->c_cflag & ~CSIZE) | CS7;
	}
	cval = serial8250_compute_lcr(up, termios->c_cflag);
	baud = serial8250_get_baud_rate(port, termios, old);
	quot = serial8250_get_divisor(port, baud, &frac);

	spin_lock_irqsave(&port->lock, flags);
	up->lcr = cval;
	// At low speeds the receive trigger drops to its lowest level. At 1200 baud eight characters
	// take about 67 ms, which is a long time to keep the first one waiting.
	if ((up->capabilities & UART_CAP_FIFO) && port->fifosize > 1 && baud < 2400)
		up->fcr &= ~UART_FCR_TRIGGER_MASK;
	if (up->capabilities & UART_CAP_AFE) {
		// Changes the copy only. The set_mctrl call near the end writes it to the chip together
		// with the modem lines.
		up->mcr &= ~UART_MCR_AFE;
		if (termios->c_cflag & CRTSCTS)
			up->mcr |= UART_MCR_AFE;
	}
	uart_update_timeout(port, termios->c_cflag, baud);

	// read_status_mask selects the conditions that get reported, and ignore_status_mask those
	// whose characters are dropped. Overruns are always in the first.
	port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
	if (termios->c_iflag & INPCK)
		port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
	if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
		port->read_status_mask |= UART_LSR_BI;
	port->ignore_status_mask = 0;
	if (termios->c_iflag & IGNPAR)
		port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
	if (termios->c_iflag & IGNBRK) {
		port->ignore_status_mask |= UART_LSR_BI;
		// Ignoring both parity errors and breaks amounts to asking for raw input, so overruns are
		// ignored as well.
		if (termios->c_iflag & IGNPAR)
			port->ignore_status_mask |= UART_LSR_OE;
	}
	// With CREAD off characters are still taken from the chip, but each one that arrives is marked
	// to be ignored.
	if (!(termios->c_cflag & CREAD))
		port->ignore_status_mask |= UART_LSR_DR;

	up->ier &= ~UART_IER_MSI;
	if (!(up->bugs & UART_BUG_NOMSR) && wants_modem_status(port, termios->c_cflag))
		up->ier |= UART_IER_MSI;
	if (up->capabilities & UART_CAP_UUE)
		up->ier |= UART_IER_UUE;
	if (up->capabilities & UART_CAP_RTOIE)
		up->ier |= UART_IER_RTOIE;
	// After a startup this write is what first enables the receive interrupts.
	serial_out(up, UART_IER, up->ier);

	if (up->capabilities & UART_CAP_EFR) {
		unsigned char efr = (termios->c_cflag & CRTSCTS) ? UART_EFR_CTS : 0;
		// The EFR is visible only in this LCR mode. LCR is not restored here because setting the
		// divisor changes it again straight away.
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(up, (port->flags & UPF_EXAR_EFR) ? UART_XR_EFR : UART_EFR, efr);
	}

	serial8250_set_divisor(port, baud, quot, frac);
	// The 16750 reads its 64-byte FIFO bit only with the divisor selected.
	if (port->type == PORT_16750)
		serial_out(up, UART_FCR, up->fcr);
	serial_out(up, UART_LCR, up->lcr);
	if (port->type != PORT_16750) {
		// The enable bit is written on its own first, so that the trigger bits go to a FIFO that
		// is already on.
		if (up->fcr & UART_FCR_ENABLE_FIFO)
			serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(up, UART_FCR, up->fcr);
	}
	port->ops->set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);

	// Reports the speed really set, which can differ from the one asked for. A rate of 0 is a
	// request to hang up and is left as it is.
	if (tty_termios_baud_rate(termios))
		tty_termios_encode_baud_rate(termios, baud, baud);
}

static void serial8250_set_termios(struct uart_port *port, struct ktermios *termios, const struct ktermios *old)
{
	if (port->set_termios)
		port->set_termios(port, termios, old);
	else
		serial8250_do_set_termios(port, termios, old);
}

void serial8250_do_set_ldisc(struct uart_port *port, struct ktermios *termios)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	// The PPS line discipline takes its pulses from DCD, so it needs modem status interrupts
	// whatever the termios says. On leaving it they go off only if nothing else wants them.
	if (termios->c_line == N_PPS) {
		port->flags |= UPF_HARDPPS_CD;
		spin_lock_irqsave(&port->lock, flags);
		serial8250_enable_ms(port);
		spin_unlock_irqrestore(&port->lock, flags);
	} else {
		port->flags &= ~UPF_HARDPPS_CD;
		if (!wants_modem_status(port, termios->c_cflag)) {
			spin_lock_irqsave(&port->lock, flags);
			if (!(up->bugs & UART_BUG_NOMSR)) {
				mctrl_gpio_disable_ms_no_sync(up->gpios);
				up->ier &= ~UART_IER_MSI;
				serial_out(up, UART_IER, up->ier);
			}
			spin_unlock_irqrestore(&port->lock, flags);
		}
	}
}

static void serial8250_set_ldisc(struct uart_port *port, struct ktermios *termios)
{
	if (port->set_ldisc)
		port->set_ldisc(port, termios);
	else
		serial8250_do_set_ldisc(port, termios);
}

void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int)
{
	struct uart_8250_port *p = up_to_u8250p(port);
	unsigned char lcr = 0, efr = 0;
	unsigned long flags;

	if (!(p->capabilities & UART_CAP_SLEEP))
		return;
	spin_lock_irqsave(&port->lock, flags);
	if (p->capabilities & UART_CAP_EFR) {
		lcr = (unsigned char)serial_in(p, UART_LCR);
		efr = (unsigned char)serial_in(p, UART_EFR);
		// The sleep bit of chips with an EFR can be written only in enhanced mode, so that mode is
		// opened for one IER write and the earlier EFR and LCR are put back.
		serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(p, UART_EFR, UART_EFR_ECB);
		serial_out(p, UART_LCR, 0);
	}
	// Replaces the whole register, so the interrupt enables are off until something writes up->ier
	// again.
	serial_out(p, UART_IER, state != 0 ? UART_IER_SLEEP : 0);
	if (p->capabilities & UART_CAP_EFR) {
		serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(p, UART_EFR, efr);
		serial_out(p, UART_LCR, lcr);
	}
	spin_unlock_irqrestore(&port->lock, flags);
}

static void serial8250_pm(struct uart_port *port, unsigned int state, unsigned int oldstate)
{
	if (port->pm)
		port->pm(port, state, oldstate);
	else
		serial8250_do_pm(port, state, oldstate);
}

static const char *serial8250_type(struct uart_port *port)
{
	if (port->type > PORT_MAX_8250)
		return "unknown";
	return serial8250_port_type_table[port->type].name;
}

static int serial8250_verify_port(struct uart_port *, struct serial_struct *ser)
{
	// An interrupt number of 0 is accepted and means a polled port.
	if (ser->irq < 0 || (unsigned int)ser->irq >= nr_irqs || ser->baud_base < 9600 ||
	    ser->type < PORT_UNKNOWN || ser->type > PORT_MAX_8250 || ser->type == PORT_CIRRUS ||
	    ser->type == PORT_STARTECH)
		return -EINVAL;
	return 0;
}

// Several of these slots only dispatch: they call the port's own hook if it is set and the
// matching serial8250_do_ function if not. A hook can therefore add to the default by calling that
// function itself.
const struct uart_ops serial8250_uart_ops = {
	.tx_empty = serial8250_tx_empty,
	.set_mctrl = serial8250_set_mctrl,
	.get_mctrl = serial8250_get_mctrl,
	.stop_tx = serial8250_stop_tx,
	.start_tx = serial8250_start_tx,
	.throttle = serial8250_throttle,
	.unthrottle = serial8250_unthrottle,
	.send_xchar = nullptr,
	.stop_rx = serial8250_stop_rx,
	.start_rx = nullptr,
	.enable_ms = serial8250_enable_ms,
	.break_ctl = serial8250_break_ctl,
	.startup = serial8250_startup,
	.shutdown = serial8250_shutdown,
	.flush_buffer = nullptr,
	.set_termios = serial8250_set_termios,
	.set_ldisc = serial8250_set_ldisc,
	.pm = serial8250_pm,
	.type = serial8250_type,
	.release_port = serial8250_release_port,
	.request_port = serial8250_request_port,
	.config_port = serial8250_config_port,
	.verify_port = serial8250_verify_port,
	.ioctl = nullptr,
};

void serial8250_init_port(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	spin_lock_init(&port->lock);
	port->ctrl_id = 0;
	port->pm = nullptr;
	port->ops = &serial8250_uart_ops;
	port->has_sysrq = 1;
	// Matches no I/O style, so the first set_io_if_changed() installs accessors in any case.
	up->cur_iotype = 0xff;
}

void serial8250_set_defaults(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	// A port of fixed type may never be probed, so its sizes and capabilities are taken from the
	// table now.
	if (port->flags & UPF_FIXED_TYPE)
		fill_from_table(up);
	set_io_from_upio(port);
	if (!port->handle_irq)
		port->handle_irq = serial8250_default_handle_irq;
}

/* ---- Receive trigger. ---- */

static int fcr_get_rxtrig_bytes(struct uart_8250_port *up)
{
	const struct serial8250_config *c = &serial8250_port_type_table[up->port.type];
	// The top two FCR bits index the row's levels. For a 16550A with FCR 0x81 the index is 2,
	// which is 8 characters.
	return c->rxtrig_bytes[(up->fcr & UART_FCR_TRIGGER_MASK) >> UART_FCR_R_TRIG_SHIFT];
}

static int bytes_to_fcr_rxtrig(struct uart_8250_port *up, unsigned char bytes)
{
	const struct serial8250_config *c = &serial8250_port_type_table[up->port.type];
	int i;

	// Rounds down to a level the chip has. With levels 1, 4, 8 and 14 a request for 10 gives 8, a
	// request for 0 gives 1, and 14 or more gives 14.
	for (i = 1; i < 4; i++)
		if (bytes < c->rxtrig_bytes[i])
			return (i - 1) << UART_FCR_R_TRIG_SHIFT;
	return 3 << UART_FCR_R_TRIG_SHIFT;
}

// Tells two refusals apart: -EINVAL for a port without a usable FIFO, -EOPNOTSUPP for a chip whose
// levels are not listed.
static int rxtrig_usable(struct uart_8250_port *up)
{
	if (!(up->capabilities & UART_CAP_FIFO) || up->port.fifosize <= 1 || up->port.type > PORT_MAX_8250)
		return -EINVAL;
	if (!serial8250_port_type_table[up->port.type].rxtrig_bytes[0])
		return -EOPNOTSUPP;
	return 0;
}

int serial8250_get_rx_trig_bytes(struct uart_8250_port *up)
{
	int ret = rxtrig_usable(up);
	return ret ? ret : fcr_get_rxtrig_bytes(up);
}

int serial8250_set_rx_trig_bytes(struct uart_8250_port *up, unsigned char bytes)
{
	int ret = rxtrig_usable(up);

	if (ret)
		return ret;
	// This throws away characters still waiting in the FIFOs. It also turns the FIFOs off, and the
	// FCR write below turns them on again with the new level.
	serial8250_clear_fifos(up);
	up->fcr = (u8)((up->fcr & ~UART_FCR_TRIGGER_MASK) | bytes_to_fcr_rxtrig(up, bytes));
	serial_out(up, UART_FCR, up->fcr);
	return 0;
}

/* ---- Polled console output. ---- */

static void serial8250_console_putchar(struct uart_port *port, unsigned char ch)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	serial8250_wait_for_xmitr(up, UART_LSR_THRE);
	serial_out(up, UART_TX, ch);
}

// Rebuilds divisor, LCR and modem lines after the chip has lost them. The speed comes from the
// console's saved settings or, without those, from the open terminal.
static void serial8250_console_restore(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	struct ktermios termios = {};
	unsigned int baud, quot, frac = 0;

	if (port->cons && port->cons->cflag) {
		termios.c_cflag = port->cons->cflag;
		termios.c_ispeed = port->cons->ispeed;
		termios.c_ospeed = port->cons->ospeed;
	} else if (port->state && port->state->port.tty) {
		termios = port->state->port.tty->termios;
	}
	baud = serial8250_get_baud_rate(port, &termios, nullptr);
	quot = serial8250_get_divisor(port, baud, &frac);
	serial8250_set_divisor(port, baud, quot, frac);
	serial_out(up, UART_LCR, up->lcr);
	serial8250_out_MCR(up, up->mcr | UART_MCR_DTR | UART_MCR_RTS);
}

static void serial8250_console_fifo_write(struct uart_8250_port *up, const char *s, unsigned int count)
{
	const char *end = s + count;
	bool cr_sent = false;

	while (s != end) {
		serial8250_wait_for_xmitr(up, UART_LSR_THRE);
		// An empty transmitter takes tx_loadsz bytes without further checks, and an added carriage
		// return uses one of these places. cr_sent outlives the batch, so a return in the last
		// place is followed by its newline in the next batch and not by a second return.
		for (unsigned int i = 0; i < up->tx_loadsz && s != end; i++) {
			if (*s == '\n' && !cr_sent) {
				serial_out(up, UART_TX, '\r');
				cr_sent = true;
			} else {
				serial_out(up, UART_TX, (u8)*s++);
				cr_sent = false;
			}
		}
	}
}

// Writes by polling, with the chip's interrupts masked for the duration, and puts IER back once
// the last byte has left.
void serial8250_console_output(struct uart_8250_port *up, const char *s, unsigned int count)
{
	struct uart_port *port = &up->port;
	unsigned long flags;
	unsigned int ier;
	bool use_fifo;

	spin_lock_irqsave(&port->lock, flags);
	ier = serial_in(up, UART_IER);
	// The unit-enable bit is kept where it exists, as clearing it would switch the UART off in the
	// middle of the message.
	serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);

	// The scratch register lost the canary: the chip was powered down
	// across a suspend and needs its line settings again.
	if (up->canary && up->canary != serial_in(up, UART_SCR)) {
		serial8250_console_restore(up);
		up->canary = 0;
	}

	// The FIFO path needs a running port, because set_termios is what programs the FIFO. Console
	// flow control rules it out, since CTS must be checked before each character.
	use_fifo = (up->capabilities & UART_CAP_FIFO) && !(up->capabilities & UART_CAP_MINI) &&
		   up->tx_loadsz > 1 && (up->fcr & UART_FCR_ENABLE_FIFO) && port->state &&
		   tty_port_initialized(&port->state->port) && !(port->flags & UPF_CONS_FLOW);
	if (use_fifo)
		serial8250_console_fifo_write(up, s, count);
	else
		uart_console_write(port, s, count, serial8250_console_putchar);

	// Waits for the shift register as well as the FIFO, so the message is fully out before
	// interrupts return.
	serial8250_wait_for_xmitr(up, UART_LSR_BOTH_EMPTY);
	serial_out(up, UART_IER, (int)ier);
	// Handles the modem changes that were collected while waiting for the transmitter.
	if (up->msr_saved_flags)
		serial8250_modem_status(up);
	spin_unlock_irqrestore(&port->lock, flags);
}

static unsigned int probe_baud(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char lcr = (unsigned char)serial_in(up, UART_LCR);
	unsigned int quot;

	// Opens the divisor latch just long enough to read it. With a clock of 1843200 a divisor of 12
	// gives 9600.
	serial_out(up, UART_LCR, lcr | UART_LCR_DLAB);
	quot = serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8;
	serial_out(up, UART_LCR, lcr);
	// A divisor latch that reads 0 gives no speed: keep the default.
	return quot ? port->uartclk / 16 / quot : 0;
}

// Options given by the user win, then the speed the chip already runs at if probing is allowed,
// and otherwise 9600 baud with 8 bits and no parity.
int serial8250_console_prepare(struct uart_8250_port *up, const char *options, bool probe)
{
	struct uart_port *port = &up->port;
	int baud = 9600, bits = 8, parity = 'n', flow = 'n';

	if (!port->iobase && !port->membase)
		return -ENODEV;
	if (options) {
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	} else if (probe) {
		unsigned int b = probe_baud(port);
		if (b)
			baud = (int)b;
	}
	return uart_set_options(port, port->cons, baud, parity, bits, flow);
}

int serial8250_console_release(struct uart_8250_port *) { return 0; }
