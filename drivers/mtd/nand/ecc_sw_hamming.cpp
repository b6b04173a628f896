// The software Hamming engine: 3 code bytes per 256- or 512-byte step that
// correct one flipped bit and detect two. The code is computed over 32-bit
// words with XOR accumulators and table look-ups, one pass over the step.
//
// Code format: line parities P(k,1) over the bytes whose address has bit k
// set and P(k,0) over the others; column parities C0..C5 over bit groups of
// every byte; every stored bit is the complement of its parity. The low
// line byte holds bits 2k/2k+1 = ~P(k,0)/~P(k,1) for k 0..3, the high one
// the same for k 4..7; the column byte holds ~C5..~C0 in bits 7..2 and
// ~P(8,1)/~P(8,0) in bits 1/0 for 512-byte steps (both 1 for 256).
#include <zelvo/mtd/nand.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace {

// A table of 256 entries, each given by its rule.
template <typename F> struct byte_table {
	u8 v[256];
	constexpr explicit byte_table(F f) : v{}
	{
		for (unsigned int i = 0; i < 256; i++)
			v[i] = f(i);
	}
};

constexpr unsigned int popcount8(unsigned int x)
{
	unsigned int n = 0;
	for (; x; x &= x - 1)
		n++;
	return n;
}

// 1 where the byte has an even number of set bits: a stored (complemented) parity.
constexpr auto inv_parity_rule = [](unsigned int x) -> u8 { return (popcount8(x) & 1) ^ 1; };
constexpr auto popcount_rule = [](unsigned int x) -> u8 { return (u8)popcount8(x); };
// Bits 1, 3, 5 and 7 gathered into bits 0-3: the "set" halves of the parity pairs.
constexpr auto addr_bits_rule = [](unsigned int x) -> u8 {
	return (u8)(((x >> 1) & 1) | ((x >> 2) & 2) | ((x >> 3) & 4) | ((x >> 4) & 8));
};

constexpr byte_table inv_parity(inv_parity_rule);
constexpr byte_table bit_count(popcount_rule);
constexpr byte_table addr_bits(addr_bits_rule);

static_assert(inv_parity.v[0] == 1 && inv_parity.v[1] == 0 && inv_parity.v[0xff] == 1);
static_assert(addr_bits.v[0xaa] == 0xf && addr_bits.v[0x55] == 0 && addr_bits.v[0x02] == 1);

// Byte j (in address order) of a word loaded from memory in the machine's own order.
constexpr unsigned int byte_shift(unsigned int j)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	return 24 - 8 * j;
#else
	return 8 * j;
#endif
}

inline u32 load_word(const u8 *p)
{
	u32 w;

	__builtin_memcpy(&w, p, sizeof(w));
	return w;
}

// The four bytes of a word XORed into one.
inline unsigned int fold(u32 x)
{
	x ^= x >> 16;
	x ^= x >> 8;
	return x & 0xff;
}

} // namespace

int ecc_sw_hamming_calculate(const u8 *buf, unsigned int step_size, u8 *code, bool sm_order)
{
	const bool big = step_size != 256;
	const unsigned int passes = big ? 8 : 4;
	// Words whose address has bit k set, k = 2..8: the XOR of each set.
	u32 r[9] = {};
	u32 all = 0;

	for (unsigned int p = 0; p < passes; p++, buf += 64) {
		u32 w[16];

		for (unsigned int i = 0; i < 16; i++)
			w[i] = load_word(buf + 4 * i);
		// Address bits 2..5 select words inside the 64 bytes of a pass.
		u32 odd = w[1] ^ w[3] ^ w[5] ^ w[7] ^ w[9] ^ w[11] ^ w[13] ^ w[15];
		u32 even = w[0] ^ w[2] ^ w[4] ^ w[6] ^ w[8] ^ w[10] ^ w[12] ^ w[14];
		u32 b3 = w[2] ^ w[3] ^ w[6] ^ w[7] ^ w[10] ^ w[11] ^ w[14] ^ w[15];
		u32 b4 = w[4] ^ w[5] ^ w[6] ^ w[7] ^ w[12] ^ w[13] ^ w[14] ^ w[15];
		u32 b5 = w[8] ^ w[9] ^ w[10] ^ w[11] ^ w[12] ^ w[13] ^ w[14] ^ w[15];
		u32 sum = odd ^ even;

		r[2] ^= odd;
		r[3] ^= b3;
		r[4] ^= b4;
		r[5] ^= b5;
		// The pass number is address bits 6, 7 and (512 bytes) 8.
		if (p & 1)
			r[6] ^= sum;
		if (p & 2)
			r[7] ^= sum;
		if (p & 4)
			r[8] ^= sum;
		all ^= sum;
	}

	const unsigned int cb = fold(all);
	// The parity of the whole step: a P(k,0) is P(k,1) XOR it.
	const unsigned int total = inv_parity.v[cb] ^ 1;
	// Complemented set-half parities ~P(k,1); address bits 0 and 1 lie inside a word.
	unsigned int np1[9];
	np1[0] = inv_parity.v[((all >> byte_shift(1)) ^ (all >> byte_shift(3))) & 0xff];
	np1[1] = inv_parity.v[((all >> byte_shift(2)) ^ (all >> byte_shift(3))) & 0xff];
	for (unsigned int k = 2; k < 9; k++)
		np1[k] = inv_parity.v[fold(r[k])];

	unsigned int lo = 0, hi = 0;
	for (unsigned int k = 0; k < 4; k++) {
		lo |= ((np1[k] ^ total) << (2 * k)) | (np1[k] << (2 * k + 1));
		hi |= ((np1[k + 4] ^ total) << (2 * k)) | (np1[k + 4] << (2 * k + 1));
	}
	unsigned int col = (unsigned int)inv_parity.v[cb & 0xf0] << 7 | (unsigned int)inv_parity.v[cb & 0x0f] << 6 |
			   (unsigned int)inv_parity.v[cb & 0xcc] << 5 | (unsigned int)inv_parity.v[cb & 0x33] << 4 |
			   (unsigned int)inv_parity.v[cb & 0xaa] << 3 | (unsigned int)inv_parity.v[cb & 0x55] << 2;
	col |= big ? (np1[8] << 1) | (np1[8] ^ total) : 3;

	code[0] = (u8)(sm_order ? lo : hi);
	code[1] = (u8)(sm_order ? hi : lo);
	code[2] = (u8)col;
	return 0;
}

int ecc_sw_hamming_correct(u8 *buf, const u8 *read_ecc, const u8 *calc_ecc, unsigned int step_size,
			   bool sm_order)
{
	const unsigned int eccsize_mult = step_size >> 8;
	unsigned int d0 = read_ecc[0] ^ calc_ecc[0];
	unsigned int d1 = read_ecc[1] ^ calc_ecc[1];
	const unsigned int d2 = read_ecc[2] ^ calc_ecc[2];
	const unsigned int dl = sm_order ? d0 : d1;
	const unsigned int dh = sm_order ? d1 : d0;

	if ((dl | dh | d2) == 0)
		return 0;

	// One flipped data bit flips exactly one parity of every pair.
	bool col_pairs = (eccsize_mult == 1 && ((d2 ^ (d2 >> 1)) & 0x54) == 0x54) ||
			 (eccsize_mult == 2 && ((d2 ^ (d2 >> 1)) & 0x55) == 0x55);
	if (((dl ^ (dl >> 1)) & 0x55) == 0x55 && ((dh ^ (dh >> 1)) & 0x55) == 0x55 && col_pairs) {
		unsigned int byte_addr = addr_bits.v[dl] + 16u * addr_bits.v[dh];

		if (eccsize_mult == 2)
			byte_addr += 256u * addr_bits.v[d2 & 3];
		unsigned int bit_addr = addr_bits.v[d2 >> 2];
		buf[byte_addr] ^= (u8)(1u << bit_addr);
		return 1;
	}
	// One bit of the stored code itself.
	if (bit_count.v[dl] + bit_count.v[dh] + bit_count.v[d2] == 1)
		return 1;

	pr_err("%s: uncorrectable ECC error\n", __func__);
	return -EBADMSG;
}

static struct nand_ecc_sw_hamming_conf *sw_hamming_conf(struct nand_device *nand)
{
	return (struct nand_ecc_sw_hamming_conf *)nand->ecc.ctx.priv;
}

int nand_ecc_sw_hamming_calculate(struct nand_device *nand, const u8 *buf, u8 *code)
{
	struct nand_ecc_sw_hamming_conf *conf = sw_hamming_conf(nand);

	return ecc_sw_hamming_calculate(buf, nand->ecc.ctx.conf.step_size, code, conf ? conf->sm_order : false);
}

int nand_ecc_sw_hamming_correct(struct nand_device *nand, u8 *buf, const u8 *read_ecc, const u8 *calc_ecc)
{
	struct nand_ecc_sw_hamming_conf *conf = sw_hamming_conf(nand);

	return ecc_sw_hamming_correct(buf, read_ecc, calc_ecc, nand->ecc.ctx.conf.step_size,
				      conf ? conf->sm_order : false);
}

int nand_ecc_sw_hamming_init_ctx(struct nand_device *nand)
{
	struct nand_ecc_props *conf = &nand->ecc.ctx.conf;
	struct mtd_info *mtd = &nand->mtd;

	if (!mtd->ooblayout) {
		mtd->ooblayout = nand_get_hamming_ooblayout(mtd->oobsize);
		if (!mtd->ooblayout)
			return -ENOTSUPP;
	}

	conf->engine_type = NAND_ECC_ENGINE_TYPE_SOFT;
	conf->algo = NAND_ECC_ALGO_HAMMING;
	conf->strength = 1;
	u32 step = nand->ecc.user_conf.step_size;
	conf->step_size = step == 256 || step == 512 ? step : 256;

	// The page's codes are gathered in OOB-size buffers: more steps than fit would overrun them.
	u32 nsteps = mtd->writesize / conf->step_size;
	if (nsteps * 3 > mtd->oobsize)
		return -ENOTSUPP;

	struct nand_ecc_sw_hamming_conf *engine_conf =
		(struct nand_ecc_sw_hamming_conf *)kzalloc(sizeof(*engine_conf), GFP_KERNEL);
	if (!engine_conf)
		return -ENOMEM;
	int ret = nand_ecc_init_req_tweaking(&engine_conf->req_ctx, nand);
	if (ret)
		goto free_conf;

	engine_conf->code_size = 3;
	engine_conf->calc_buf = (u8 *)kzalloc(mtd->oobsize, GFP_KERNEL);
	engine_conf->code_buf = (u8 *)kzalloc(mtd->oobsize, GFP_KERNEL);
	if (!engine_conf->calc_buf || !engine_conf->code_buf) {
		ret = -ENOMEM;
		goto free_bufs;
	}

	nand->ecc.ctx.priv = engine_conf;
	nand->ecc.ctx.nsteps = nsteps;
	nand->ecc.ctx.total = nsteps * engine_conf->code_size;
	return 0;

free_bufs:
	nand_ecc_cleanup_req_tweaking(&engine_conf->req_ctx);
	kfree(engine_conf->calc_buf);
	kfree(engine_conf->code_buf);
free_conf:
	kfree(engine_conf);
	return ret;
}

void nand_ecc_sw_hamming_cleanup_ctx(struct nand_device *nand)
{
	struct nand_ecc_sw_hamming_conf *engine_conf = sw_hamming_conf(nand);

	if (!engine_conf)
		return;
	nand_ecc_cleanup_req_tweaking(&engine_conf->req_ctx);
	kfree(engine_conf->calc_buf);
	kfree(engine_conf->code_buf);
	kfree(engine_conf);
}

static int nand_ecc_sw_hamming_prepare_io_req(struct nand_device *nand, struct nand_page_io_req *req)
{
	struct nand_ecc_sw_hamming_conf *engine_conf = sw_hamming_conf(nand);
	const struct nand_ecc_context *ctx = &nand->ecc.ctx;

	if (req->mode == MTD_OOB_MODE_RAW || !req->datalen)
		return 0;
	nand_ecc_tweak_req(&engine_conf->req_ctx, req);
	// A read is checked when it is finished; the request stays whole-page until then.
	if (req->type == NAND_PAGE_READ)
		return 0;

	const u8 *data = req->databuf;
	for (u32 i = 0; i < ctx->nsteps; i++, data += ctx->conf.step_size)
		nand_ecc_sw_hamming_calculate(nand, data, engine_conf->calc_buf + i * engine_conf->code_size);
	return mtd_ooblayout_set_eccbytes(&nand->mtd, engine_conf->calc_buf, req->oobbuf, 0, (int)ctx->total);
}

static int nand_ecc_sw_hamming_finish_io_req(struct nand_device *nand, struct nand_page_io_req *req)
{
	struct nand_ecc_sw_hamming_conf *engine_conf = sw_hamming_conf(nand);
	const struct nand_ecc_context *ctx = &nand->ecc.ctx;
	struct mtd_info *mtd = &nand->mtd;
	const u32 code_size = engine_conf->code_size;
	unsigned int max_bitflips = 0;

	if (req->mode == MTD_OOB_MODE_RAW || !req->datalen)
		return 0;
	if (req->type == NAND_PAGE_WRITE) {
		nand_ecc_restore_req(&engine_conf->req_ctx, req);
		return 0;
	}

	int ret = mtd_ooblayout_get_eccbytes(mtd, engine_conf->code_buf, req->oobbuf, 0, (int)ctx->total);
	if (ret)
		return ret;

	u8 *data = req->databuf;
	for (u32 i = 0; i < ctx->nsteps; i++)
		nand_ecc_sw_hamming_calculate(nand, data + i * ctx->conf.step_size,
					      engine_conf->calc_buf + i * code_size);

	for (u32 i = 0; i < ctx->nsteps; i++, data += ctx->conf.step_size) {
		int stat = nand_ecc_sw_hamming_correct(nand, data, engine_conf->code_buf + i * code_size,
						       engine_conf->calc_buf + i * code_size);
		if (stat < 0) {
			mtd->ecc_stats.failed++;
		} else {
			mtd->ecc_stats.corrected += (u32)stat;
			if ((unsigned int)stat > max_bitflips)
				max_bitflips = (unsigned int)stat;
		}
	}

	nand_ecc_restore_req(&engine_conf->req_ctx, req);
	return (int)max_bitflips;
}

static const struct nand_ecc_engine_ops nand_ecc_sw_hamming_engine_ops = {
	.init_ctx = nand_ecc_sw_hamming_init_ctx,
	.cleanup_ctx = nand_ecc_sw_hamming_cleanup_ctx,
	.prepare_io_req = nand_ecc_sw_hamming_prepare_io_req,
	.finish_io_req = nand_ecc_sw_hamming_finish_io_req,
};

static struct nand_ecc_engine nand_ecc_sw_hamming_engine = {
	.dev = nullptr,
	.node = {nullptr, nullptr},
	.ops = &nand_ecc_sw_hamming_engine_ops,
	.integration = 0,
	.priv = nullptr,
};

struct nand_ecc_engine *nand_ecc_sw_hamming_get_engine(void)
{
	return &nand_ecc_sw_hamming_engine;
}
