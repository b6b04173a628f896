/*
 * QUICC Engine parallel I/O ports and the clock multiplexer of its UCCs
 * and TDM interfaces: per-pin direction, open drain and dedicated
 * function, a device's "pio-map", and the routing tables of the receive
 * and transmit clocks and syncs.
 */
#include <soc/fsl/qe/qe.h>

#include <zelvo/errno.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/irqflags.h>
#include <zelvo/kernel.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/printk.h>
#include <zelvo/spinlock.h>

// Programs two separate groups of registers. The checked pin functions work on the port array that
// par_io_init maps, and fail until it has run because par_io is still null. The multiplexer
// functions work at offsets from qe_immr, which must already be mapped: they find the small code
// for a clock or sync in static tables and then replace only the routing field concerned. Apart
// from the byte register in ucc_set_type, register writes go through clrsetbits, which keeps the
// neighbouring fields.
static struct qe_pio_regs *par_io;
static unsigned int num_par_io_ports;

int par_io_init(struct device_node *np)
{
	struct resource res;
	int ret;
	u32 num_ports;

	ret = of_address_to_resource(np, 0, &res);
	if (ret)
		return ret;
	par_io = (struct qe_pio_regs *)ioremap(res.start, resource_size(&res));
	if (!par_io)
		return -ENOMEM;
	// A missing property is not an error: the count keeps its value, initially 0, and with 0 the
	// checked pin functions refuse every port.
	if (!of_property_read_u32(np, "num-ports", &num_ports))
		num_par_io_ports = num_ports;
	return 0;
}

// Pin 0 is the most significant bit, so pin 5 gives 0x04000000.
static inline u32 pin_mask1(u8 pin) { return 0x80000000u >> pin; }
// The 2-bit field of a pin within the register of its half.
static inline u32 pin_mask2(u8 pin) { return 0x3u << (30 - 2 * (pin % 16)); }
// Pins 0 to 15 and 16 to 31 each fill one register, two bits a pin from the top. Pin 20 is the
// fifth of its half: the shift is 30 - 2 * 4 = 22 and the mask 0x00c00000.
static inline u32 pin_field(u8 pin, u32 v) { return v << (30 - 2 * (pin % 16)); }

// clr is applied before set, so a bit in both ends up set. To replace a field, pass its whole mask
// as clr and the shifted value as set.
static void clrsetbits(volatile u32 *reg, u32 clr, u32 set) { out_be32(reg, (in_be32(reg) & ~clr) | set); }

// Here par_io is the single port to change, not the file's port array. Neither it nor pin is
// checked; par_io_config_pin does that for its callers.
void __par_io_config_pin(struct qe_pio_regs *par_io, u8 pin, int dir, int open_drain, int assignment,
			 int has_irq)
{
	u32 mask1 = pin_mask1(pin), mask2 = pin_mask2(pin);
	volatile u32 *dirreg = pin < 16 ? &par_io->cpdir1 : &par_io->cpdir2;
	volatile u32 *parreg = pin < 16 ? &par_io->cppar1 : &par_io->cppar2;

	if (open_drain)
		clrsetbits(&par_io->cpodr, 0, mask1);
	else
		clrsetbits(&par_io->cpodr, mask1, 0);

	// Clearing the field first, in its own write, keeps the pin from
	// passing through a combination neither the old nor new value has.
	clrsetbits(dirreg, mask2, 0);
	// The mask confines dir to its own two bits: a dir of 5 would write 1 instead of spilling into
	// the neighbouring pin.
	clrsetbits(dirreg, 0, pin_field(pin, (u32)dir) & mask2);
	clrsetbits(parreg, mask2, 0);
	clrsetbits(parreg, 0, pin_field(pin, (u32)assignment) & mask2);
}

int par_io_config_pin(u8 port, u8 pin, int dir, int open_drain, int assignment, int has_irq)
{
	if (!par_io || port >= num_par_io_ports)
		return -EINVAL;
	// A pin above 31 would shift its masks onto another pin's fields.
	if (pin > 31)
		return -EINVAL;
	__par_io_config_pin(&par_io[port], pin, dir, open_drain, assignment, has_irq);
	return 0;
}

int par_io_data_set(u8 port, u8 pin, u8 val)
{
	if (!par_io || port >= num_par_io_ports || pin > 31)
		return -EINVAL;
	if (val == 0)
		clrsetbits(&par_io[port].cpdata, pin_mask1(pin), 0);
	else
		clrsetbits(&par_io[port].cpdata, 0, pin_mask1(pin));
	return 0;
}

int par_io_of_config(struct device_node *np)
{
	struct device_node *pio;
	int pio_map_len;
	const __be32 *pio_map;

	if (!par_io) {
		pr_err("par_io not initialized\n");
		return -1;
	}
	pio = of_parse_phandle(np, "pio-handle", 0);
	if (!pio) {
		pr_err("pio-handle not available\n");
		return -1;
	}
	pio_map = (const __be32 *)of_get_property(pio, "pio-map", &pio_map_len);
	if (!pio_map) {
		pr_err("pio-map is not set!\n");
		of_node_put(pio);
		return -1;
	}
	// Converts bytes to 32-bit cells: 48 bytes become 12 cells, two entries of six. An empty map
	// passes the check below and configures nothing.
	pio_map_len /= (int)sizeof(unsigned int);
	if (pio_map_len % 6 != 0) {
		pr_err("pio-map format wrong!\n");
		of_node_put(pio);
		return -1;
	}
	for (; pio_map_len > 0; pio_map_len -= 6, pio_map += 6) {
		u8 port = (u8)be32_to_cpu(pio_map[0]);
		u8 pin = (u8)be32_to_cpu(pio_map[1]);
		int dir = (int)be32_to_cpu(pio_map[2]);
		int open_drain = (int)be32_to_cpu(pio_map[3]);
		int assignment = (int)be32_to_cpu(pio_map[4]);
		int has_irq = (int)be32_to_cpu(pio_map[5]);

		par_io_config_pin(port, pin, dir, open_drain, assignment, has_irq);
	}
	// pio_map points into this node's property, so the reference is dropped only after the last
	// entry has been read.
	of_node_put(pio);
	return 0;
}

/* The UCC and TDM multiplexer. */

static inline volatile u32 *qe_mux_reg(unsigned long off) { return (volatile u32 *)((u8 *)qe_immr + off); }

static DEFINE_SPINLOCK(cmxgcr_lock);

#define QE_CMXGCR_MII_ENET_MNG 0x00007000
#define QE_CMXGCR_MII_ENET_MNG_SHIFT 12

int ucc_set_qe_mux_mii_mng(unsigned int ucc_num)
{
	unsigned long flags;

	if (ucc_num > UCC_MAX_NUM - 1)
		return -EINVAL;
	spin_lock_irqsave(&cmxgcr_lock, flags);
	// The number goes straight into the field: UCC 5 is written as 0x00005000. The lock keeps two
	// callers from interleaving between the read and the write.
	clrsetbits(qe_mux_reg(QE_CMXGCR), QE_CMXGCR_MII_ENET_MNG, ucc_num << QE_CMXGCR_MII_ENET_MNG_SHIFT);
	spin_unlock_irqrestore(&cmxgcr_lock, flags);
	return 0;
}

// The extended mode register of each UCC, by number.
static const u16 ucc_guemr_offset[UCC_MAX_NUM] = {0x2090, 0x3090, 0x2290, 0x3290,
						  0x2490, 0x3490, 0x2690, 0x3690};

#define UCC_GUEMR_MODE_MASK 0x03
#define UCC_GUEMR_SET_RESERVED3 0x10

int ucc_set_type(unsigned int ucc_num, int speed)
{
	volatile u8 *guemr;

	if (ucc_num > UCC_MAX_NUM - 1)
		return -EINVAL;
	guemr = (volatile u8 *)qe_immr + ucc_guemr_offset[ucc_num];
	// Only the low two bits of speed are used. The reserved bit is set on each write, and the
	// remaining bits keep their value.
	out_8(guemr, (u8)((in_8(guemr) & ~UCC_GUEMR_MODE_MASK) | UCC_GUEMR_SET_RESERVED3 |
			  ((u32)speed & UCC_GUEMR_MODE_MASK)));
	return 0;
}

// The routing register of a UCC and where its field group starts.
static void get_cmxucr_reg(unsigned int ucc_num, volatile u32 **cmxucr, unsigned int *reg_num,
			   unsigned int *shift)
{
	// Odd numbers add 2 and numbers above 3 add 1, so two UCCs share each register. UCC 5 gives m
	// = 3, hence reg_num 4, with shift 16; UCC 2 gives m = 0, hence reg_num 1, with shift 0.
	unsigned int m = 2 * (ucc_num & 1) + (ucc_num > 3 ? 1 : 0);

	*cmxucr = qe_mux_reg(QE_CMXUCR(m));
	*reg_num = m + 1;
	*shift = (ucc_num & 2) ? 0 : 16;
}

int ucc_mux_set_grant_tsa_bkpt(unsigned int ucc_num, int set, u32 mask)
{
	volatile u32 *cmxucr;
	unsigned int reg_num, shift;

	if (ucc_num > UCC_MAX_NUM - 1)
		return -EINVAL;
	get_cmxucr_reg(ucc_num, &cmxucr, &reg_num, &shift);
	// mask is given relative to the UCC's own half of the register, and the shift moves it there.
	if (set)
		clrsetbits(cmxucr, 0, mask << shift);
	else
		clrsetbits(cmxucr, mask << shift, 0);
	return 0;
}

// Codes 1 to 11 of each routing register, by clock.
static const u8 ucc_clk_routes[4][11] = {
	{QE_BRG1, QE_BRG2, QE_BRG7, QE_BRG8, QE_CLK9, QE_CLK10, QE_CLK11, QE_CLK12, QE_CLK15, QE_CLK16, 0},
	{QE_BRG5, QE_BRG6, QE_BRG7, QE_BRG8, QE_CLK13, QE_CLK14, QE_CLK19, QE_CLK20, QE_CLK15, QE_CLK16, 0},
	{QE_BRG9, QE_BRG10, QE_BRG15, QE_BRG16, QE_CLK3, QE_CLK4, QE_CLK17, QE_CLK18, QE_CLK7, QE_CLK8,
	 QE_CLK16},
	{QE_BRG13, QE_BRG14, QE_BRG15, QE_BRG16, QE_CLK5, QE_CLK6, QE_CLK21, QE_CLK22, QE_CLK7, QE_CLK8,
	 QE_CLK16},
};

static int ucc_get_clk_source(unsigned int reg_num, enum qe_clock clock)
{
	// Rejected before the search, so that it cannot be compared with the zero fillers ending the
	// two shorter rows.
	if (clock == QE_CLK_NONE)
		return -ENOENT;
	for (unsigned int i = 0; i < ARRAY_SIZE(ucc_clk_routes[0]); i++)
		if (ucc_clk_routes[reg_num - 1][i] == clock)
			return (int)i + 1;
	return -ENOENT;
}

int ucc_set_qe_mux_rxtx(unsigned int ucc_num, enum qe_clock clock, enum comm_dir mode)
{
	volatile u32 *cmxucr;
	unsigned int reg_num, shift;
	int source;

	if (ucc_num > UCC_MAX_NUM - 1)
		return -EINVAL;
	if (mode != COMM_DIR_RX && mode != COMM_DIR_TX)
		return -EINVAL;
	get_cmxucr_reg(ucc_num, &cmxucr, &reg_num, &shift);
	source = ucc_get_clk_source(reg_num, clock);
	if (source < 0)
		return -ENOENT;
	// In each group the transmit field is the low four bits and the receive field the next four.
	// UCC 0 receiving from QE_CLK9 has code 5 and shift 16 + 4 = 20, which writes 0x00500000.
	if (mode == COMM_DIR_RX)
		shift += 4;
	clrsetbits(cmxucr, 0xfu << shift, (u32)source << shift);
	return 0;
}

// TDM clock codes 6 and 7 by TDM and direction (receive, transmit).
static const u8 tdm_clk_dir[8][2][2] = {
	{{QE_CLK3, QE_CLK8}, {QE_CLK4, QE_CLK9}},     {{QE_CLK5, QE_CLK10}, {QE_CLK6, QE_CLK11}},
	{{QE_CLK7, QE_CLK12}, {QE_CLK8, QE_CLK13}},   {{QE_CLK9, QE_CLK14}, {QE_CLK10, QE_CLK15}},
	{{QE_CLK11, QE_CLK16}, {QE_CLK12, QE_CLK17}}, {{QE_CLK13, QE_CLK18}, {QE_CLK14, QE_CLK19}},
	{{QE_CLK15, QE_CLK20}, {QE_CLK16, QE_CLK21}}, {{QE_CLK17, QE_CLK22}, {QE_CLK18, QE_CLK3}},
};

// Looks up codes 1 to 5, which do not depend on direction; the zero entry leaves code 3 without a
// clock. A failure here is not final, since ucc_set_tdm_rxtx_clk then tries codes 6 and 7.
static int ucc_get_tdm_common_clk(unsigned int tdm_num, enum qe_clock clock)
{
	static const u8 low[] = {QE_BRG3, QE_BRG4, 0, QE_CLK1, QE_CLK2};
	static const u8 high[] = {QE_BRG12, QE_BRG13, 0, QE_CLK23, QE_CLK24};
	const u8 *table = tdm_num < 4 ? low : high;

	for (int i = 0; i < 5; i++)
		if (table[i] && table[i] == clock)
			return i + 1;
	return -EINVAL;
}

int ucc_set_tdm_rxtx_clk(unsigned int tdm_num, enum qe_clock clock, enum comm_dir mode)
{
	volatile u32 *reg;
	int source;
	unsigned int shift;

	if (tdm_num > 7 || (mode != COMM_DIR_RX && mode != COMM_DIR_TX))
		return -EINVAL;
	source = ucc_get_tdm_common_clk(tdm_num, clock);
	if (source < 0) {
		const u8 *codes = tdm_clk_dir[tdm_num][mode == COMM_DIR_RX ? 0 : 1];

		if (clock && codes[0] == clock)
			source = 6;
		else if (clock && codes[1] == clock)
			source = 7;
		else
			return -EINVAL;
	}
	// Each register holds four TDMs, receive fields in the upper half and transmit fields in the
	// lower. TDM 5 is the second one in QE_CMXSI1CR_H: shift 24 to receive, 8 to transmit.
	shift = (mode == COMM_DIR_RX ? 28 : 12) - 4 * (tdm_num % 4);
	reg = qe_mux_reg(tdm_num < 4 ? QE_CMXSI1CR_L : QE_CMXSI1CR_H);
	clrsetbits(reg, 0xfu << shift, (u32)source << shift);
	return 0;
}

// Code 0 is valid and selects the sync pin, so callers must test for a negative result. Each pin
// is accepted only for its own direction.
static int ucc_get_tdm_sync_source(unsigned int tdm_num, enum qe_clock clock, enum comm_dir mode)
{
	static const u8 sync_brgs[4][2] = {
		{QE_BRG9, QE_BRG10}, {QE_BRG9, QE_BRG11}, {QE_BRG13, QE_BRG14}, {QE_BRG13, QE_BRG15}};

	if (clock == QE_RSYNC_PIN && mode == COMM_DIR_RX)
		return 0;
	if (clock == QE_TSYNC_PIN && mode == COMM_DIR_TX)
		return 0;
	// Neighbouring TDMs share a row: TDM 6 and 7 both use row 3, where QE_BRG13 is code 1 and
	// QE_BRG15 code 2.
	if (clock && sync_brgs[tdm_num / 2][0] == clock)
		return 1;
	if (clock && sync_brgs[tdm_num / 2][1] == clock)
		return 2;
	return -EINVAL;
}

int ucc_set_tdm_rxtx_sync(unsigned int tdm_num, enum qe_clock clock, enum comm_dir mode)
{
	int source;
	unsigned int shift;

	if (tdm_num > 7 || (mode != COMM_DIR_RX && mode != COMM_DIR_TX))
		return -EINVAL;
	source = ucc_get_tdm_sync_source(tdm_num, clock, mode);
	if (source < 0)
		return -EINVAL;
	// All eight TDMs fit in one register at two bits per direction: TDM 3 receives at shift 24 and
	// transmits at shift 8.
	shift = (mode == COMM_DIR_RX ? 30 : 14) - 2 * tdm_num;
	clrsetbits(qe_mux_reg(QE_CMXSI1SYR), 0x3u << shift, (u32)source << shift);
	return 0;
}
