// The built-in compressors against the independent libraries: what each
// compresses, the reference decompresses, and the other way round (host
// zlib, liblzo2, and zstd's own one-shot calls); the formats' headers;
// the refusals at the capacity's edge and of corrupt input, with the
// length left alone; the extra zero byte a raw stream may need; the
// registrations with their unwinding; and set-up failures at every
// allocation.
#include <algorithm>
#include <map>

#include <zlib.h>
#include <zstd.h>

#include "crypto_fixture.h"
#include "lzo_ref.h"

#include <crypto/compress.h>
#include <crypto/scatterwalk.h>
#include <crypto/scompress.h>
#include <zelvo/lzo.h>
#include <zelvo/scatterlist.h>
#include <zelvo/vmalloc.h>

namespace {

using bytes = std::vector<u8>;

// Compressible text, zeros and noise.
bytes sample(const std::string &kind, size_t size)
{
	static const char *words[] = {"flash ", "erase ", "block ", "node ", "inode ", "journal ", "index ",
				      "0x1f2e3d ", "\n", "volume "};
	bytes out;
	u32 x = 0x9e3779b9;
	while (out.size() < size) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		if (kind == "zeros")
			out.push_back(0);
		else if (kind == "random")
			out.push_back((u8)(x >> 11));
		else
			for (const char *w = words[x % 10]; *w && out.size() < size; w++)
				out.push_back((u8)*w);
	}
	return out;
}

const char *const kinds[] = {"text", "zeros", "random"};
const size_t sizes[] = {1, 700, 4096, 65536, 131072};

struct compressors : crypto_test {
	void SetUp() override
	{
		crypto_test::SetUp();
		ASSERT_EQ(ref_lzo_init(), 0);
		ASSERT_EQ(crypto_deflate_start(), 0);
		ASSERT_EQ(crypto_lzo_start(), 0);
		ASSERT_EQ(crypto_lzorle_start(), 0);
		ASSERT_EQ(crypto_zstd_start(), 0);
	}
	void TearDown() override
	{
		for (auto &[name, tfm] : tfms_)
			crypto_destroy_tfm(tfm, tfm);
		crypto_zstd_stop();
		crypto_lzorle_stop();
		crypto_lzo_stop();
		crypto_deflate_stop();
		crypto_test::TearDown();
	}

	// One legacy transform per algorithm, kept for the test.
	struct crypto_comp *comp(const std::string &name)
	{
		auto it = tfms_.find(name);
		if (it != tfms_.end())
			return __crypto_comp_cast(it->second);
		struct crypto_tfm *tfm =
			crypto_alloc_base(name.c_str(), CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
		EXPECT_FALSE(IS_ERR(tfm)) << name << ": " << PTR_ERR(tfm);
		if (IS_ERR(tfm))
			return nullptr;
		tfms_[name] = tfm;
		return __crypto_comp_cast(tfm);
	}
	// Through the legacy interface into an exactly sized buffer; the
	// result, and the bytes with the length as the call left it.
	int run(const std::string &name, bool compress, const bytes &in, size_t cap, bytes *out)
	{
		struct crypto_comp *tfm = comp(name);
		if (!tfm)
			return -1000;
		bytes buf(cap);
		unsigned int len = (unsigned int)cap;
		int ret = compress ? crypto_comp_compress(tfm, in.data(), (unsigned int)in.size(), buf.data(), &len)
				   : crypto_comp_decompress(tfm, in.data(), (unsigned int)in.size(), buf.data(), &len);
		EXPECT_LE(len, cap);
		buf.resize(std::min((size_t)len, cap));
		*out = buf;
		if (ret)
			EXPECT_EQ(len, cap) << name << ": the length is left alone after a failure";
		return ret;
	}
	bytes squeeze(const std::string &name, const bytes &in)
	{
		bytes out;
		EXPECT_EQ(run(name, true, in, 2 * in.size() + 1024, &out), 0) << name;
		return out;
	}
	bytes expand(const std::string &name, const bytes &in, size_t size)
	{
		bytes out;
		EXPECT_EQ(run(name, false, in, size, &out), 0) << name;
		return out;
	}

	// Through an acomp transform over the algorithm's scomp record, in page lists.
	int acomp_run(const char *name, bool compress, const bytes &in, size_t cap, bytes *out)
	{
		struct crypto_acomp *tfm = crypto_alloc_acomp(name, 0, 0);
		EXPECT_FALSE(IS_ERR(tfm)) << name;
		if (IS_ERR(tfm))
			return -1000;
		struct acomp_request *req = acomp_request_alloc(tfm);
		EXPECT_NE(req, nullptr);
		struct scatterlist *src = sgl_alloc(in.size(), GFP_KERNEL, nullptr);
		scatterwalk_map_and_copy((void *)in.data(), src, 0, (unsigned int)in.size(), SCATTERWALK_TO_SG);
		acomp_request_set_data(req, src, nullptr, (unsigned int)in.size(), (unsigned int)cap);
		int ret = compress ? crypto_acomp_compress(req) : crypto_acomp_decompress(req);
		if (!ret) {
			out->resize(req->dlen);
			scatterwalk_map_and_copy(out->data(), req->dst, 0, req->dlen, SCATTERWALK_FROM_SG);
		}
		acomp_request_free(req);
		sgl_free(src);
		crypto_free_acomp(tfm);
		return ret;
	}

	std::map<std::string, struct crypto_tfm *> tfms_;
};

// Objects of the size-class caches (the vmalloc layer's own range records
// come and go with its free ranges: they are not counted).
size_t kmalloc_objects()
{
	size_t n = 0;
	for (struct kmem_cache *c : kmalloc_caches[KMALLOC_NORMAL])
		if (c)
			n += ktest_slab_cache_objects(c);
	return n;
}

// Host zlib over whole buffers: raw (negative bits) or zlib-wrapped.
int ref_inflate(const bytes &in, int wbits, size_t cap, bytes *out)
{
	z_stream s = {};
	if (inflateInit2(&s, wbits) != Z_OK)
		return Z_STREAM_ERROR;
	out->assign(cap, 0);
	s.next_in = (Bytef *)in.data();
	s.avail_in = (uInt)in.size();
	s.next_out = out->data();
	s.avail_out = (uInt)cap;
	int ret = inflate(&s, Z_FINISH);
	out->resize(s.total_out);
	inflateEnd(&s);
	return ret;
}

bytes ref_deflate(const bytes &in, int level, int wbits, int strategy = Z_DEFAULT_STRATEGY)
{
	z_stream s = {};
	EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, wbits, 8, strategy), Z_OK);
	bytes out(deflateBound(&s, (uLong)in.size()) + 16);
	s.next_in = (Bytef *)in.data();
	s.avail_in = (uInt)in.size();
	s.next_out = out.data();
	s.avail_out = (uInt)out.size();
	EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
	out.resize(s.total_out);
	deflateEnd(&s);
	return out;
}

} // namespace

TEST_F(compressors, exchange_streams_with_the_reference_libraries)
{
	static u8 wrkmem[1 << 17];
	ASSERT_GE(sizeof(wrkmem), ref_lzo1x_1_mem());
	for (const char *kind : kinds)
		for (size_t size : sizes) {
			SCOPED_TRACE(std::string(kind) + " " + std::to_string(size));
			bytes data = sample(kind, size), out;

			// LZO both ways with liblzo2; LZO-RLE through the one LZO routine.
			bytes lzo = squeeze("lzo", data);
			out.assign(size, 0);
			size_t len = size;
			EXPECT_EQ(ref_lzo1x_decompress_safe(lzo.data(), lzo.size(), out.data(), &len), 0);
			EXPECT_EQ(len, size);
			EXPECT_EQ(out, data);
			bytes ref(lzo1x_worst_compress(size));
			len = ref.size();
			ASSERT_EQ(ref_lzo1x_1_compress(data.data(), size, ref.data(), &len, wrkmem), 0);
			ref.resize(len);
			EXPECT_EQ(expand("lzo", ref, size), data);
			bytes rle = squeeze("lzo-rle", data);
			EXPECT_EQ(expand("lzo", rle, size), data) << "LZO-RLE through the LZO decompressor";
			EXPECT_EQ(expand("lzo-rle", rle, size), data);
			if (std::string(kind) == "zeros" && size > 700)
				EXPECT_LT(rle.size(), lzo.size()) << "zero runs are what the variant is for";

			// Raw deflate with host zlib, both ways.
			bytes raw = squeeze("deflate", data);
			EXPECT_EQ(ref_inflate(raw, -11, size, &out), Z_STREAM_END);
			EXPECT_EQ(out, data);
			EXPECT_EQ(expand("deflate", ref_deflate(data, 9, -11), size), data);

			// zstd with its own one-shot calls, both ways.
			bytes zst = squeeze("zstd", data);
			out.assign(size, 0);
			EXPECT_EQ(ZSTD_decompress(out.data(), size, zst.data(), zst.size()), size);
			EXPECT_EQ(out, data);
			ref.assign(ZSTD_compressBound(size), 0);
			size_t zlen = ZSTD_compress(ref.data(), ref.size(), data.data(), size, 19);
			ASSERT_FALSE(ZSTD_isError(zlen));
			ref.resize(zlen);
			EXPECT_EQ(expand("zstd", ref, size), data);

			// zlib-deflate, reached as scomp only, both ways. Noise of the
			// largest request size grows: its stream fits no request.
			bytes wrapped;
			bool fits = std::string(kind) != "random" || size < SCOMP_SCRATCH_SIZE;
			ASSERT_EQ(acomp_run("zlib-deflate", true, data, 0, &wrapped), fits ? 0 : -EINVAL);
			if (fits) {
				EXPECT_EQ(ref_inflate(wrapped, 15, size, &out), Z_STREAM_END);
				EXPECT_EQ(out, data);
			}
			if (fits) {
				EXPECT_EQ(acomp_run("zlib-deflate", false, ref_deflate(data, 6, 15), size, &out), 0);
				EXPECT_EQ(out, data);
			}
		}
}

TEST_F(compressors, formats_and_how_each_is_reached)
{
	bytes data = sample("text", 4096), wrapped, out;
	// zlib-deflate: a zlib header for a 32 KiB window (level 3: the "fast" level bits).
	ASSERT_EQ(acomp_run("zlib-deflate", true, data, 0, &wrapped), 0);
	ASSERT_GE(wrapped.size(), 2u);
	EXPECT_EQ(wrapped[0], 0x78);
	EXPECT_EQ(wrapped[1], 0x5e);
	// deflate: no header, and no zlib reader takes it for one.
	bytes raw = squeeze("deflate", data);
	EXPECT_EQ(ref_inflate(raw, 15, data.size(), &out), Z_DATA_ERROR);
	// The acomp path over "deflate" speaks the same raw format.
	ASSERT_EQ(acomp_run("deflate", true, data, 0, &out), 0);
	EXPECT_EQ(out, raw);

	EXPECT_EQ(PTR_ERR(crypto_alloc_base("zlib-deflate", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK)), -ENOENT);
	struct crypto_acomp *a = crypto_alloc_acomp("deflate", 0, 0);
	ASSERT_FALSE(IS_ERR(a));
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_acomp_tfm(a)), "deflate-scomp");
	crypto_free_acomp(a);
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_comp_tfm(comp("deflate"))), "deflate-generic");

	// Registered legacy first, then scomp, in the start-up order (newest first on the list).
	std::vector<std::string> order;
	struct crypto_alg *q;
	list_for_each_entry(q, &crypto_alg_list, list)
		order.push_back(q->driver_name);
	EXPECT_EQ(order, (std::vector<std::string>{"zstd-scomp", "zstd-generic", "lzo-rle-scomp", "lzo-rle-generic",
						   "lzo-scomp", "lzo-generic", "zlib-deflate-scomp", "deflate-scomp",
						   "deflate-generic"}));
	list_for_each_entry(q, &crypto_alg_list, list) {
		EXPECT_EQ(q->priority, 0) << q->driver_name;
		EXPECT_EQ(q->flags & ~CRYPTO_ALG_TESTED, q->type ? CRYPTO_ALG_TYPE_SCOMPRESS : CRYPTO_ALG_TYPE_COMPRESS)
			<< q->driver_name;
	}
}

TEST_F(compressors, refusals_at_the_capacity_edge_and_of_corrupt_input)
{
	bytes data = sample("text", 20000), out;
	for (const char *name : {"lzo", "lzo-rle", "deflate", "zstd"}) {
		SCOPED_TRACE(name);
		bytes packed = squeeze(name, data);
		// LZO fits a buffer of exactly the stream's length (zlib and zstd
		// want a little room to spare); a byte less is refused, into a buffer
		// of exactly that size, so nothing is written past it.
		bool lzo = !strncmp(name, "lzo", 3);
		EXPECT_EQ(run(name, true, data, packed.size() + (lzo ? 0 : 64), &out), 0);
		EXPECT_EQ(out, packed);
		EXPECT_EQ(run(name, true, data, packed.size() - 1, &out), -EINVAL);
		EXPECT_EQ(run(name, false, packed, data.size(), &out), 0);
		EXPECT_EQ(run(name, false, packed, data.size() - 1, &out), -EINVAL);

		bytes corrupt = packed;
		for (size_t i = 0; i < corrupt.size(); i += 7)
			corrupt[i] ^= 0xa5;
		EXPECT_EQ(run(name, false, corrupt, data.size(), &out), -EINVAL);
		EXPECT_EQ(run(name, false, bytes(packed.begin(), packed.begin() + packed.size() / 2), data.size(), &out),
			  -EINVAL);
	}
}

TEST_F(compressors, a_raw_stream_short_of_its_end_of_block_is_finished_by_a_zero_byte)
{
	// Fixed-code streams end in the end-of-block code, seven zero bits; one
	// whose last byte holds nothing else is complete without that byte
	// but for the zero bits the inflater must look at.
	bytes data, stream;
	for (int n = 1; n < 200 && stream.empty(); n++) {
		bytes d = sample("text", (size_t)n);
		bytes s = ref_deflate(d, 6, -11, Z_FIXED);
		if (s.size() > 2 && s.back() == 0) {
			data = d;
			stream = s;
		}
	}
	ASSERT_FALSE(stream.empty());
	bytes cut(stream.begin(), stream.end() - 1), out;
	EXPECT_NE(ref_inflate(cut, -11, data.size() + 10, &out), Z_STREAM_END) << "the cut stream is incomplete";

	EXPECT_EQ(run("deflate", false, cut, data.size() + 10, &out), 0);
	EXPECT_EQ(out, data);
	// Without room left after the data, no zero byte is tried.
	EXPECT_EQ(run("deflate", false, cut, data.size(), &out), -EINVAL);
	// A stream missing more than zero bits does not reach its end with it.
	bytes shorter(stream.begin(), stream.end() - 2);
	EXPECT_EQ(run("deflate", false, shorter, data.size() + 10, &out), -EINVAL);
}

TEST_F(compressors, a_failed_registration_takes_the_legacy_record_off)
{
	crypto_zstd_stop();
	struct crypto_alg *squatter = add("other", "zstd-scomp");
	EXPECT_EQ(crypto_zstd_start(), -EEXIST);
	EXPECT_EQ(lookup("zstd-generic"), "-2") << "the legacy record went again";
	crypto_unregister_alg(squatter);

	squatter = add("other", "zstd-generic");
	EXPECT_EQ(crypto_zstd_start(), -EEXIST);
	EXPECT_EQ(lookup("zstd-scomp"), "-2") << "no scomp record after a failed legacy one";
	crypto_unregister_alg(squatter);
	ASSERT_EQ(crypto_zstd_start(), 0);
}

TEST_F(compressors, set_up_failures_leave_nothing)
{
	for (const char *name : {"lzo", "deflate", "zstd", "zlib-deflate"}) {
		SCOPED_TRACE(name);
		bool legacy = strcmp(name, "zlib-deflate");
		struct crypto_acomp *acomp = nullptr;
		if (!legacy) {
			acomp = crypto_alloc_acomp(name, 0, 0);
			ASSERT_FALSE(IS_ERR(acomp));
		}
		// Freed virtual ranges wait for a flush before they merge back.
		vm_unmap_aliases();
		unsigned long vpages = vmalloc_page_count_read();
		size_t objects = kmalloc_objects();
		int failures = 0;
		for (unsigned long n = 1;; n++) {
			void *made;
			{
				ScopedAllocFailure fail = ScopedAllocFailure::nth(n);
				if (legacy)
					made = crypto_alloc_base(name, CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
				else
					made = acomp_request_alloc(acomp) ?: ERR_PTR(-ENOMEM);
			}
			if (!IS_ERR(made)) {
				if (legacy)
					crypto_destroy_tfm(made, (struct crypto_tfm *)made);
				else
					acomp_request_free((struct acomp_request *)made);
				break;
			}
			failures++;
			EXPECT_EQ(PTR_ERR(made), -ENOMEM) << n;
			vm_unmap_aliases();
			EXPECT_EQ(vmalloc_page_count_read(), vpages) << n;
			EXPECT_EQ(kmalloc_objects(), objects) << n;
			ASSERT_LT(n, 2000u);
		}
		EXPECT_GE(failures, 1);
		EXPECT_EQ(vmalloc_page_count_read(), vpages);
		if (acomp)
			crypto_free_acomp(acomp);
	}
}
