/*
 * The QUICC Engine core: the register block, engine commands, the serial
 * numbers the engine's schedulers name threads by, the baud-rate
 * generators, clock names from the device tree and the upload of RISC
 * microcode from a QEF image.
 */
#include <soc/fsl/qe/qe.h>

#include <zelvo/bitmap.h>
#include <zelvo/crc32.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/kernel.h>
#include <zelvo/kstrtox.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <arch/reg.h>

// Brings the engine up and then serves drivers through the registers mapped at qe_immr. qe_reset
// maps them on its first run, rebuilds the serial numbers, resets the engine, then sets up MURAM
// and the SDMA buffer taken from it; until the mapping succeeds, commands, baud-rate set-up and
// uploads must not run. The base address and the generator clock are kept in statics once the
// device tree has supplied them. qe_upload_firmware fills the summary that qe_get_firmware_info
// hands out.
static DEFINE_SPINLOCK(qe_lock);
static DEFINE_SPINLOCK(snum_lock);

void *qe_immr;
static phys_addr_t qe_phys_base = (phys_addr_t)-1;

static inline volatile u32 *qe_reg32(unsigned long off) { return (volatile u32 *)((u8 *)qe_immr + off); }
static inline u32 qe_in32(unsigned long off) { return in_be32(qe_reg32(off)); }
static inline void qe_out32(unsigned long off, u32 v) { out_be32(qe_reg32(off), v); }

static struct device_node *qe_get_device_node(void)
{
	struct device_node *qe = of_find_compatible_node(nullptr, nullptr, "fsl,qe");

	if (qe)
		return qe;
	return of_find_node_by_type(nullptr, "qe");
}

// All ones marks an address not yet known and is also the result on failure; a failed lookup is
// tried again on the next call.
static phys_addr_t get_qe_base(void)
{
	struct device_node *qe;
	struct resource res;

	if (qe_phys_base != (phys_addr_t)-1)
		return qe_phys_base;
	qe = qe_get_device_node();
	if (!qe)
		return qe_phys_base;
	if (!of_address_to_resource(qe, 0, &res))
		qe_phys_base = res.start;
	of_node_put(qe);
	return qe_phys_base;
}

// Returns 1 once the engine has taken the command and 0 on a timeout, not an errno. For QE_RESET
// the device, protocol and input arguments are ignored.
int qe_issue_cmd(u32 cmd, u32 device, u8 mcn_protocol, u32 cmd_input)
{
	unsigned long flags;
	u8 mcn_shift = 0, dev_shift = 0;
	u32 val;

	spin_lock_irqsave(&qe_lock, flags);
	if (cmd == QE_RESET) {
		qe_out32(QE_CECR, cmd | QE_CR_BUSY);
	} else {
		if (cmd == QE_ASSIGN_PAGE) {
			dev_shift = QE_CR_SNUM_SHIFT;
		} else if (cmd == QE_ASSIGN_RISC) {
			dev_shift = QE_CR_SNUM_SHIFT;
			mcn_shift = QE_CR_MCN_RISC_ASSIGN_SHIFT;
		} else if (device == QE_CR_SUBBLOCK_USB) {
			mcn_shift = QE_CR_MCN_USB_SHIFT;
		} else {
			mcn_shift = QE_CR_MCN_NORMAL_SHIFT;
		}
		// The input goes in first, because the write to QE_CECR with the busy bit starts the
		// command.
		qe_out32(QE_CECDR, cmd_input);
		qe_out32(QE_CECR, cmd | QE_CR_BUSY | (device << dev_shift) | ((u32)mcn_protocol << mcn_shift));
	}

	// The engine takes a command within a few cycles; spin, don't sleep.
	for (int i = 0; i < 100001; i++) {
		val = qe_in32(QE_CECR);
		if (!(val & QE_CR_BUSY))
			break;
	}
	if (val & QE_CR_BUSY)
		val = qe_in32(QE_CECR);
	spin_unlock_irqrestore(&qe_lock, flags);
	return !(val & QE_CR_BUSY);
}

/* Serial numbers. */

static unsigned int snum_count = 28;
// Bits are indexes into snums, not serial numbers: bit i says that snums[i] is handed out.
static DECLARE_BITMAP(snum_used, QE_NUM_OF_SNUM);
static u8 snums[QE_NUM_OF_SNUM];

// The first 28 are the 28-entry table; the 46-entry table continues it.
static const u8 snums_46[] = {
	0x04, 0x05, 0x0C, 0x0D, 0x14, 0x15, 0x1C, 0x1D, 0x24, 0x25, 0x2C, 0x2D, 0x34, 0x35, 0x88, 0x89,
	0x98, 0x99, 0xA8, 0xA9, 0xB8, 0xB9, 0xC8, 0xC9, 0xD8, 0xD9, 0xE8, 0xE9, 0x08, 0x09, 0x18, 0x19,
	0x28, 0x29, 0x38, 0x39, 0x48, 0x49, 0x58, 0x59, 0x68, 0x69, 0x78, 0x79, 0x80, 0x81,
};

static const u8 snums_76[] = {
	0x04, 0x05, 0x0C, 0x0D, 0x14, 0x15, 0x1C, 0x1D, 0x24, 0x25, 0x2C, 0x2D, 0x34, 0x35, 0x88, 0x89,
	0x98, 0x99, 0xA8, 0xA9, 0xB8, 0xB9, 0xC8, 0xC9, 0xD8, 0xD9, 0xE8, 0xE9, 0x44, 0x45, 0x4C, 0x4D,
	0x54, 0x55, 0x5C, 0x5D, 0x64, 0x65, 0x6C, 0x6D, 0x74, 0x75, 0x7C, 0x7D, 0x84, 0x85, 0x8C, 0x8D,
	0x94, 0x95, 0x9C, 0x9D, 0xA4, 0xA5, 0xAC, 0xAD, 0xB4, 0xB5, 0xBC, 0xBD, 0xC4, 0xC5, 0xCC, 0xCD,
	0xD4, 0xD5, 0xDC, 0xDD, 0xE4, 0xE5, 0xEC, 0xED, 0xF4, 0xF5, 0xFC, 0xFD,
};
static_assert(sizeof(snums_46) == 46 && sizeof(snums_76) == 76);

// An explicit list in the tree wins; otherwise a count picks one of the tables, and a missing
// count leaves 28. Each run clears the bitmap, so numbers handed out before a reset count as free
// again.
static void qe_snums_init(void)
{
	struct device_node *qe;
	const u8 *snum_init;
	int i;

	bitmap_zero(snum_used, QE_NUM_OF_SNUM);
	snum_count = 28;
	qe = qe_get_device_node();
	if (!qe)
		return;
	i = of_property_read_variable_u8_array(qe, "fsl,qe-snums", snums, 1, QE_NUM_OF_SNUM);
	if (i > 0) {
		of_node_put(qe);
		snum_count = (unsigned int)i;
		return;
	}
	of_property_read_u32(qe, "fsl,qe-num-snums", &snum_count);
	of_node_put(qe);

	if (snum_count == 76) {
		snum_init = snums_76;
	} else if (snum_count == 28 || snum_count == 46) {
		snum_init = snums_46;
	} else {
		pr_err("QE: unsupported value of fsl,qe-num-snums: %u\n", snum_count);
		return;
	}
	memcpy(snums, snum_init, snum_count);
}

// Hands out the first free entry, or -EBUSY when find_first_zero_bit returns snum_count because
// none is left. An entry put back is reused before later ones.
int qe_get_snum(void)
{
	unsigned long flags;
	int snum = -EBUSY;
	unsigned int i;

	spin_lock_irqsave(&snum_lock, flags);
	i = (unsigned int)find_first_zero_bit(snum_used, snum_count);
	if (i < snum_count) {
		__set_bit(i, snum_used);
		snum = snums[i];
	}
	spin_unlock_irqrestore(&snum_lock, flags);
	return snum;
}

void qe_put_snum(u8 snum)
{
	for (unsigned int i = 0; i < snum_count; i++) {
		if (snums[i] == snum) {
			__clear_bit(i, snum_used);
			return;
		}
	}
}

unsigned int qe_get_num_of_snums(void) { return snum_count; }

/* Reset. */

static s32 sdma_buf_offset = -ENOMEM;

// Needs the MURAM pool to exist, since a failed allocation panics here. The register takes an
// offset into MURAM, not a kernel address.
static void qe_sdma_init(void)
{
	// The emergency buffer is taken once; later resets reuse it.
	if (sdma_buf_offset < 0) {
		sdma_buf_offset = cpm_muram_alloc(512 * 2, 4096);
		if (sdma_buf_offset < 0)
			panic("sdma init failed!");
	}
	qe_out32(QE_SDEBCR, (u32)sdma_buf_offset & QE_SDEBCR_BASE_MASK);
	qe_out32(QE_SDMR, QE_SDMR_GLOBAL | (0x1 << QE_SDMR_CEN_SHIFT));
}

// May be called again: the mapping is kept and the rest is redone. With no engine node or a failed
// mapping it returns early and leaves qe_immr null.
void qe_reset(void)
{
	if (!qe_immr) {
		phys_addr_t base = get_qe_base();

		if (base == (phys_addr_t)-1)
			return;
		qe_immr = ioremap(base, QE_IMMAP_SIZE);
		if (!qe_immr)
			return;
	}
	qe_snums_init();
	qe_issue_cmd(QE_RESET, QE_CR_SUBBLOCK_INVALID, 0, 0);
	cpm_muram_init();
	qe_sdma_init();
}

int qe_boot_init(void)
{
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "fsl,qe");

	if (!np)
		return -ENODEV;
	qe_reset();
	of_node_put(np);
	return 0;
}
subsys_initcall(qe_boot_init);

/* Baud-rate generators. */

static unsigned int brg_clk;

// Zero means the clock isn't known, and the lookup is repeated next time.
unsigned int qe_get_brg_clk(void)
{
	struct device_node *qe;
	u32 brg;
	unsigned int mod;

	if (brg_clk)
		return brg_clk;
	qe = qe_get_device_node();
	if (!qe)
		return brg_clk;
	if (!of_property_read_u32(qe, "brg-frequency", &brg))
		brg_clk = brg;
	of_node_put(qe);

	// The tree often gives the frequency a few hertz off a round figure.
	mod = brg_clk % 1000;
	// 99999997 leaves 997 and becomes 100000000, 100000003 becomes 100000000 too, and 133333333
	// leaves 333 and stays as it is.
	if (mod < 5)
		brg_clk -= mod;
	else if (mod > 995)
		brg_clk += 1000 - mod;
	return brg_clk;
}

// With a 100000000 Hz clock, rate 9600 and multiplier 16, the divisor is 100000000 / 153600 = 651,
// rounded down, and the field gets 650. Rate 300 gives 20833, too large for the field, so the
// divide-by-16 stage is switched on and 1302 is left.
int qe_setbrg(enum qe_clock brg, unsigned int rate, unsigned int multiplier)
{
	u64 divisor;
	u32 div16 = 0, tempval;

	if (brg < QE_BRG1 || brg > QE_BRG16)
		return -EINVAL;
	if (!rate || !multiplier)
		return -EINVAL;
	// The product is 64 bits wide so it can't wrap; an unknown clock gives divisor 0 and ends in
	// -EINVAL.
	divisor = qe_get_brg_clk() / ((u64)rate * multiplier);
	if (divisor > QE_BRGC_DIVISOR_MAX + 1) {
		div16 = QE_BRGC_DIV16;
		divisor /= 16;
	}
	// The divider field holds 1 to 4096; anything else would spill into
	// the enable bit or wrap.
	if (!divisor || divisor > QE_BRGC_DIVISOR_MAX + 1)
		return -EINVAL;

	// MPC832x and MPC836x parts count odd dividers above 3 wrongly.
	u32 pvr = (u32)mfspr(SPRN_PVR) >> 16;
	// The step up stays in range: the largest odd divisor is 4095, which becomes 4096.
	if ((pvr == 0x8084 || pvr == 0x8083) && !div16 && (divisor & 1) && divisor > 3)
		divisor++;

	tempval = (((u32)divisor - 1) << QE_BRGC_DIVISOR_SHIFT) | QE_BRGC_ENABLE | div16;
	qe_out32(QE_BRGC(brg), tempval);
	return 0;
}

// Case is ignored. "none" is a valid answer of its own, while QE_CLK_DUMMY means the name wasn't
// understood.
enum qe_clock qe_clock_source(const char *source)
{
	unsigned int i;

	if (strcasecmp(source, "none") == 0)
		return QE_CLK_NONE;
	if (strcasecmp(source, "tsync_pin") == 0)
		return QE_TSYNC_PIN;
	if (strcasecmp(source, "rsync_pin") == 0)
		return QE_RSYNC_PIN;
	if (strncasecmp(source, "brg", 3) == 0) {
		// kstrtouint wants the whole rest to be a number, so "brg" and "brg7x" are refused; "brg7"
		// gives QE_BRG1 + 6.
		if (kstrtouint(source + 3, 10, &i) || i < 1 || i > 16)
			return QE_CLK_DUMMY;
		return (enum qe_clock)(QE_BRG1 - 1 + i);
	}
	if (strncasecmp(source, "clk", 3) == 0) {
		if (kstrtouint(source + 3, 10, &i) || i < 1 || i > 24)
			return QE_CLK_DUMMY;
		return (enum qe_clock)(QE_CLK1 - 1 + i);
	}
	return QE_CLK_DUMMY;
}

/* Microcode upload. */

static bool firmware_uploaded;
static struct qe_firmware_summary firmware_summary;

// A NUL-terminated copy of an identifier field that may fill its bytes.
static void qe_copy_id(char *dst, size_t dst_size, const u8 *src, size_t src_size)
{
	size_t n = 0;

	while (n < src_size && n + 1 < dst_size && src[n])
		n++;
	memcpy(dst, src, n);
	dst[n] = '\0';
}

// Relies on qe_upload_firmware having checked the offset, taken from the image's start, and the
// count, which is in 32-bit words.
static void qe_upload_microcode(const void *base, const struct qe_microcode_desc *ucode)
{
	const u8 *code = (const u8 *)base + get_unaligned_be32(&ucode->code_offset);
	u32 count = get_unaligned_be32(&ucode->count);
	char id[sizeof(ucode->id) + 1];

	qe_copy_id(id, sizeof(id), ucode->id, sizeof(ucode->id));
	if (ucode->major || ucode->minor || ucode->revision)
		pr_info("qe-firmware: uploading microcode '%s' version %u.%u.%u\n", id, ucode->major,
			ucode->minor, ucode->revision);
	else
		pr_info("qe-firmware: uploading microcode '%s'\n", id);

	// Auto-increment moves the address on after each word, so the loop can keep writing to one
	// data register.
	qe_out32(QE_IRAM_IADD,
		 get_unaligned_be32(&ucode->iram_offset) | QE_IRAM_IADD_AUTOINC | QE_IRAM_IADD_BASE);
	for (u32 i = 0; i < count; i++)
		qe_out32(QE_IRAM_IDATA, get_unaligned_be32(code + 4 * i));
	// Set last, so that the RAM is declared ready only with all the code in it.
	qe_out32(QE_IRAM_IREADY, QE_IRAM_READY);
}

// Checks the whole image before touching a register, so a refused image leaves the engine as it
// was.
int qe_upload_firmware(const struct qe_firmware_image *firmware)
{
	const struct qe_firmware_header *hdr;
	u64 calc_size;
	u32 length, crc;

	if (!firmware) {
		pr_err("qe-firmware: invalid pointer\n");
		return -EINVAL;
	}
	hdr = &firmware->header;
	length = get_unaligned_be32(&hdr->length);

	if (hdr->magic[0] != 'Q' || hdr->magic[1] != 'E' || hdr->magic[2] != 'F') {
		pr_err("qe-firmware: not a microcode\n");
		return -EPERM;
	}
	if (hdr->version != 1) {
		pr_err("qe-firmware: unsupported version\n");
		return -EPERM;
	}
	if (!hdr->count || hdr->count > 4) {
		pr_err("qe-firmware: invalid data\n");
		return -EINVAL;
	}

	// The image is outside input: its descriptors are read only once the
	// length says they are there, sizes are summed without wrapping, and
	// every descriptor's code must lie inside the image.
	calc_size = sizeof(*hdr) + (u64)hdr->count * sizeof(struct qe_microcode_desc);
	if ((u64)length < calc_size + 4) {
		pr_err("qe-firmware: invalid length\n");
		return -EPERM;
	}
	for (unsigned int i = 0; i < hdr->count; i++)
		calc_size += 4 * (u64)get_unaligned_be32(&firmware->microcode[i].count);
	// The length must match exactly: header, descriptors, four bytes for each code word and a
	// 4-byte CRC. Two descriptors with counts 100 and 50 add 600 bytes of code.
	if ((u64)length != calc_size + 4) {
		pr_err("qe-firmware: invalid length\n");
		return -EPERM;
	}
	for (unsigned int i = 0; i < hdr->count; i++) {
		const struct qe_microcode_desc *ucode = &firmware->microcode[i];
		u64 offset = get_unaligned_be32(&ucode->code_offset);

		// Offset 0 means the descriptor brings no code to load. The limit is calc_size and not
		// length, so code can't reach into the CRC.
		if (offset && offset + 4 * (u64)get_unaligned_be32(&ucode->count) > calc_size) {
			pr_err("qe-firmware: invalid length\n");
			return -EPERM;
		}
	}

	crc = get_unaligned_be32((const u8 *)firmware + calc_size);
	if (crc != crc32_le(0, firmware, (size_t)calc_size)) {
		pr_err("qe-firmware: firmware CRC is invalid\n");
		return -EIO;
	}

	if (!hdr->split) {
		volatile u16 *cercr = (volatile u16 *)((u8 *)qe_immr + QE_CERCR);

		out_be16(cercr, in_be16(cercr) | QE_CERCR_SHARED_IRAM);
	}

	memset(&firmware_summary, 0, sizeof(firmware_summary));
	qe_copy_id(firmware_summary.id, sizeof(firmware_summary.id), hdr->id, sizeof(hdr->id));
	if (get_unaligned_be16(&hdr->soc_model))
		pr_info("qe-firmware: firmware '%s' for %u V%u.%u\n", firmware_summary.id,
			get_unaligned_be16(&hdr->soc_model), hdr->soc_major, hdr->soc_minor);
	else
		pr_info("qe-firmware: firmware '%s'\n", firmware_summary.id);
	firmware_summary.extended_modes = get_unaligned_be64(hdr->extended_modes);
	for (int i = 0; i < 8; i++)
		firmware_summary.vtraps[i] = get_unaligned_be32(&hdr->vtraps[i]);

	for (unsigned int i = 0; i < hdr->count; i++) {
		const struct qe_microcode_desc *ucode = &firmware->microcode[i];

		if (get_unaligned_be32(&ucode->code_offset))
			qe_upload_microcode(firmware, ucode);
		// Traps and ECCR are written for slot i even if it brings no code; a zero trap leaves its
		// register as it is.
		for (unsigned int j = 0; j < 16; j++) {
			u32 trap = get_unaligned_be32(&ucode->traps[j]);

			if (trap)
				qe_out32(QE_RISC_TRAP(i, j), trap);
		}
		qe_out32(QE_RISC_ECCR(i), get_unaligned_be32(&ucode->eccr));
	}

	firmware_uploaded = true;
	return 0;
}

// Returns the shared static summary or null. The tree is searched once; a search that finds
// nothing stays null until an upload succeeds.
struct qe_firmware_summary *qe_get_firmware_info(void)
{
	static bool initialized;
	struct device_node *qe, *fw = nullptr;
	const char *sprop;

	if (firmware_uploaded)
		return &firmware_summary;
	if (initialized)
		return nullptr;
	initialized = true;

	qe = qe_get_device_node();
	if (!qe)
		return nullptr;
	fw = of_get_child_by_name(qe, "firmware");
	of_node_put(qe);
	if (!fw)
		return nullptr;

	// Firmware described in the tree counts as loaded, so later calls return at the first test.
	// Properties that are absent leave their fields zero.
	firmware_uploaded = true;
	sprop = (const char *)of_get_property(fw, "id", nullptr);
	if (sprop)
		strscpy(firmware_summary.id, sprop, sizeof(firmware_summary.id));
	of_property_read_u64(fw, "extended-modes", &firmware_summary.extended_modes);
	of_property_read_u32_array(fw, "virtual-traps", firmware_summary.vtraps, 8);
	of_node_put(fw);
	return &firmware_summary;
}

// One RISC is assumed when the node or the property is missing, because a failed read leaves the
// value alone.
unsigned int qe_get_num_of_risc(void)
{
	struct device_node *qe = qe_get_device_node();
	u32 num_of_risc = 1;

	if (!qe)
		return num_of_risc;
	of_property_read_u32(qe, "fsl,qe-num-riscs", &num_of_risc);
	of_node_put(qe);
	return num_of_risc;
}
