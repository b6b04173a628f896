// acomp and scomp: requests over an scomp algorithm with their limits and
// output lists, the shared scratch pair's life, request contexts, native
// acomp transforms, and the array registrations with their unwinding.
#include "crypto_fixture.h"

#include <crypto/compress.h>
#include <crypto/scatterwalk.h>
#include <crypto/scompress.h>
#include <zelvo/scatterlist.h>
#include <zelvo/vmalloc.h>

namespace {

// The test scomp algorithm copies its input, or produces out_len bytes.
struct tsc_control {
	// Arguments of the latest tsc_run call. A test that expects a refusal zeroes seen_slen first,
	// so a value still at 0 shows the algorithm was never reached.
	unsigned int seen_slen, seen_cap;
	void *seen_ctx;
	// Non-zero makes tsc_run return it at once, leaving the output and *dlen as they were.
	int result;
	// Negative means as many bytes as the input; 0 or more is the exact length to report, whatever
	// the input.
	int out_len;
	int alloc_result;
	int allocs, frees;
};
tsc_control tsc;

// Hands out the control record itself as the context, so tests can recognise it by address in
// seen_ctx. A forced failure is not counted in allocs.
void *tsc_alloc_ctx(struct crypto_scomp *tfm)
{
	if (tsc.alloc_result)
		return ERR_PTR(tsc.alloc_result);
	tsc.allocs++;
	return &tsc;
}

void tsc_free_ctx(struct crypto_scomp *tfm, void *ctx) { tsc.frees++; }

// Serves as both compress and decompress, so either direction can be driven through the same
// controls.
int tsc_run(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx)
{
	tsc.seen_slen = slen;
	tsc.seen_cap = *dlen;
	tsc.seen_ctx = ctx;
	if (tsc.result)
		return tsc.result;
	// With out_len 5000 and slen 64, the first 64 bytes are the input's and each later byte is its
	// index modulo 256. When n exceeds the capacity nothing is written, yet n is still reported
	// with a 0 return, which leaves it to the caller to notice the overrun.
	unsigned int n = tsc.out_len >= 0 ? (unsigned int)tsc.out_len : slen;
	if (n <= *dlen)
		for (unsigned int i = 0; i < n; i++)
			dst[i] = i < slen ? src[i] : (u8)i;
	*dlen = n;
	return 0;
}

// Wipes the whole record, so it is for records that are not registered. Priority stays 0, and a
// destroy hook must be set after this call, not before.
void tsc_fill(struct scomp_alg *alg, const char *driver)
{
	memset(alg, 0, sizeof(*alg));
	alg->alloc_ctx = tsc_alloc_ctx;
	alg->free_ctx = tsc_free_ctx;
	alg->compress = tsc_run;
	alg->decompress = tsc_run;
	strscpy(alg->base.name, "tsc", sizeof(alg->base.name));
	strscpy(alg->base.driver_name, driver, sizeof(alg->base.driver_name));
}

// Unregistration order, seen through each record's destroy.
std::vector<std::string> destroyed;
void note_destroy(struct crypto_alg *alg) { destroyed.push_back(alg->driver_name); }

// Keeps one scomp algorithm registered for the length of each test, and checks afterwards that the
// test gave back all its scomp transforms.
struct acomp : crypto_test {
	void SetUp() override
	{
		crypto_test::SetUp();
		tsc = {};
		// Clearing the record leaves out_len at 0, which would mean empty output; -1 restores
		// plain copying.
		tsc.out_len = -1;
		destroyed.clear();
		tsc_fill(&alg_, "tsc-scomp");
		ASSERT_EQ(crypto_register_scomp(&alg_), 0);
	}
	// The base teardown expects an empty registry, so everything registered here has to come off
	// before it runs.
	void TearDown() override
	{
		for (auto *l : lists_)
			sgl_free(l);
		// A test may have unregistered its record already, or its registration may have failed, so
		// only records still on the list are taken off.
		for (auto *a : tracked_)
			if (on_list(a))
				crypto_unregister_alg(a);
		crypto_unregister_scomp(&alg_);
		EXPECT_EQ(scomp_scratch_users, 0);
		EXPECT_EQ(scomp_scratch.src, nullptr);
		crypto_test::TearDown();
	}
	// A list of len bytes in single pages, holding data (or a pattern).
	struct scatterlist *list(unsigned int len, const std::vector<u8> *data = nullptr)
	{
		struct scatterlist *sg = sgl_alloc(len, GFP_KERNEL, nullptr);
		EXPECT_NE(sg, nullptr);
		// TearDown frees whatever is in lists_; a test that frees a list earlier must also remove
		// it from here.
		lists_.push_back(sg);
		// Given data must hold at least len bytes. The default pattern starts 1, 14, 27 and wraps
		// modulo 256.
		std::vector<u8> fill(len);
		for (unsigned int i = 0; i < len; i++)
			fill[i] = data ? (*data)[i] : (u8)(i * 13 + 1);
		scatterwalk_map_and_copy(fill.data(), sg, 0, len, SCATTERWALK_TO_SG);
		return sg;
	}
	static std::vector<u8> read(struct scatterlist *sg, unsigned int len)
	{
		std::vector<u8> out(len);
		scatterwalk_map_and_copy(out.data(), sg, 0, len, SCATTERWALK_FROM_SG);
		return out;
	}
	static unsigned int list_length(struct scatterlist *sg)
	{
		unsigned int n = 0;
		for (; sg; sg = sg_next(sg))
			n += sg->length;
		return n;
	}

	// Records a test registers itself, taken off at its end whatever happened.
	template <typename T> T *track(T *record)
	{
		// Only the address is kept, and it is used after the test body has returned, so the record
		// must be static or a fixture member. Tracking before registering means a failed assertion
		// still gets cleaned up.
		tracked_.push_back(&record->base);
		return record;
	}

	struct scomp_alg alg_;
	std::vector<struct scatterlist *> lists_;
	std::vector<struct crypto_alg *> tracked_;
};

} // namespace

TEST_F(acomp, request_limits_over_scomp)
{
	struct crypto_acomp *tfm = crypto_alloc_acomp("tsc", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	// Room for one pointer per request, matching the single working context that each request
	// carries.
	EXPECT_EQ(tfm->reqsize, sizeof(void *));
	struct acomp_request *req = acomp_request_alloc(tfm);
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(req->base.tfm, crypto_acomp_tfm(tfm));
	// The source is one byte longer than the scratch buffer, so the oversized request below is
	// refused for its length and not for lack of backing bytes.
	struct scatterlist *src = list(SCOMP_SCRATCH_SIZE + 1), *dst = list(SCOMP_SCRATCH_SIZE);

	// The source: at most 131072 bytes, at least one.
	acomp_request_set_data(req, src, dst, SCOMP_SCRATCH_SIZE, SCOMP_SCRATCH_SIZE);
	ASSERT_EQ(crypto_acomp_compress(req), 0);
	EXPECT_EQ(tsc.seen_slen, SCOMP_SCRATCH_SIZE);
	EXPECT_EQ(tsc.seen_ctx, &tsc) << "the request's working context";
	EXPECT_EQ(req->dlen, SCOMP_SCRATCH_SIZE);
	EXPECT_EQ(read(dst, SCOMP_SCRATCH_SIZE), read(src, SCOMP_SCRATCH_SIZE));
	struct {
		struct scatterlist *src, *dst;
		unsigned int slen, dlen;
		const char *why;
	} refused[] = {
		{src, dst, SCOMP_SCRATCH_SIZE + 1, 100, "a source over 131072 bytes"},
		{src, dst, 0, 100, "an empty source"},
		{nullptr, dst, 10, 100, "no source"},
		{src, dst, 10, 0, "a destination list without room"},
	};
	// Compress took the limit itself above; the refusals go through decompress, so both directions
	// are exercised.
	for (auto &r : refused) {
		tsc.seen_slen = 0;
		acomp_request_set_data(req, r.src, r.dst, r.slen, r.dlen);
		EXPECT_EQ(crypto_acomp_decompress(req), -EINVAL) << r.why;
		EXPECT_EQ(tsc.seen_slen, 0u) << r.why;
	}

	// A capacity over 131072 is cut to it before the algorithm runs, and
	// stays so when the algorithm fails.
	std::vector<u8> before = read(dst, 64);
	// tsc_run returns this error before it writes *dlen, so the value left in the request is the
	// cut capacity: 200000 becomes 131072.
	tsc.result = -EBADMSG;
	acomp_request_set_data(req, src, dst, 64, 200000);
	EXPECT_EQ(crypto_acomp_decompress(req), -EBADMSG);
	EXPECT_EQ(tsc.seen_cap, SCOMP_SCRATCH_SIZE);
	EXPECT_EQ(req->dlen, SCOMP_SCRATCH_SIZE);
	EXPECT_EQ(read(dst, 64), before) << "nothing copied out";
	tsc.result = 0;

	// A result longer than the caller's capacity is not copied.
	tsc.out_len = 101;
	// One byte too many: tsc_run itself returns 0 and reports 101 against a capacity of 100, so
	// the -ENOSPC comes from the layer above it.
	acomp_request_set_data(req, src, dst, 64, 100);
	EXPECT_EQ(crypto_acomp_compress(req), -ENOSPC);
	EXPECT_EQ(read(dst, 64), before);

	// No destination: a list of exactly the produced length, owned by the request.
	tsc.out_len = 5000;
	// The passed capacity of 0 is not a limit here: with no destination the algorithm is offered
	// the full scratch size.
	acomp_request_set_data(req, src, nullptr, 64, 0);
	EXPECT_TRUE(req->flags & ACOMP_REQUEST_OWNS_DST);
	ASSERT_EQ(crypto_acomp_compress(req), 0);
	EXPECT_EQ(tsc.seen_cap, SCOMP_SCRATCH_SIZE);
	EXPECT_EQ(req->dlen, 5000u);
	ASSERT_NE(req->dst, nullptr);
	EXPECT_EQ(list_length(req->dst), 5000u);
	std::vector<u8> out = read(req->dst, 5000), in = read(src, 64);
	EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
	// 4999 modulo 256 is 135, a byte from the generated tail, so the copy reached the very end of
	// the list.
	EXPECT_EQ(out[4999], (u8)4999);
	// The request is about to be reused with another destination, so the list it produced is
	// released while dst still points to it.
	sgl_free(req->dst);

	// An output list that cannot be had without sleeping.
	{
		// Fails just the allocations that carry __GFP_HIGH, as atomic ones do, so the output list
		// is what fails.
		ScopedAllocFailure fail = ScopedAllocFailure::with_flags(__GFP_HIGH);
		acomp_request_set_data(req, src, nullptr, 64, 0);
		EXPECT_EQ(crypto_acomp_compress(req), -ENOMEM);
		EXPECT_EQ(req->dst, nullptr);
	}
	// Supplying a destination clears the ownership flag. Otherwise freeing the request would also
	// free dst, which lists_ frees again in TearDown.
	acomp_request_set_data(req, src, dst, 64, 64);
	EXPECT_FALSE(req->flags & ACOMP_REQUEST_OWNS_DST);
	acomp_request_free(req);
	// The context belongs to the request and not to a single run: one free after all the
	// operations above.
	EXPECT_EQ(tsc.frees, 1);
	crypto_free_acomp(tfm);
}

TEST_F(acomp, requests_own_their_contexts_and_output_lists)
{
	struct crypto_acomp *tfm = crypto_alloc_acomp("tsc", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(tfm->dst_free, sgl_free);
	static struct scatterlist *freed;
	// A lambda that converts to a plain function pointer cannot capture, hence the static variable
	// for what it saw.
	tfm->dst_free = [](struct scatterlist *sg) {
		freed = sg;
		sgl_free(sg);
	};
	freed = nullptr;
	// Baseline taken with the transform alive but no request yet, so later counts show only what
	// requests leave behind.
	size_t objects = ktest_slab_live_objects();

	tsc.alloc_result = -ENOMEM;
	EXPECT_EQ(acomp_request_alloc(tfm), nullptr) << "no request without its working context";
	EXPECT_EQ(ktest_slab_live_objects(), objects);
	tsc.alloc_result = 0;
	{
		ScopedAllocFailure fail = ScopedAllocFailure::all();
		EXPECT_EQ(acomp_request_alloc(tfm), nullptr);
	}
	// The first failure happened inside the context allocator before it counted, and the second
	// never produced a context.
	EXPECT_EQ(tsc.allocs, 0);

	struct acomp_request *req = acomp_request_alloc(tfm);
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(tsc.allocs, 1);
	tsc.out_len = 3 * PAGE_SIZE;
	struct scatterlist *src = list(100);
	acomp_request_set_data(req, src, nullptr, 100, 0);
	ASSERT_EQ(crypto_acomp_compress(req), 0);
	struct scatterlist *out = req->dst;
	ASSERT_NE(out, nullptr);
	acomp_request_free(req);
	EXPECT_EQ(tsc.frees, 1);
	EXPECT_EQ(freed, out) << "the output list went with the request";

	// A list of the caller's own stays the caller's.
	tsc.out_len = -1;
	req = acomp_request_alloc(tfm);
	ASSERT_NE(req, nullptr);
	freed = nullptr;
	acomp_request_set_data(req, src, list(PAGE_SIZE), 100, PAGE_SIZE);
	ASSERT_EQ(crypto_acomp_compress(req), 0);
	acomp_request_free(req);
	EXPECT_EQ(freed, nullptr);
	EXPECT_EQ(tsc.frees, 2);
	// The lists' own tables would count as live objects, so they go before the comparison.
	// Clearing the vector keeps TearDown from freeing them twice.
	for (auto *l : lists_)
		sgl_free(l);
	lists_.clear();
	EXPECT_EQ(ktest_slab_live_objects(), objects);
	acomp_request_free(nullptr);
	crypto_free_acomp(tfm);
}

TEST_F(acomp, the_scratch_pair_lives_while_scomp_transforms_do)
{
	EXPECT_EQ(scomp_scratch.src, nullptr);
	struct crypto_acomp *a = crypto_alloc_acomp("tsc", 0, 0);
	ASSERT_FALSE(IS_ERR(a));
	EXPECT_EQ(scomp_scratch_users, 1);
	void *src = scomp_scratch.src, *dst = scomp_scratch.dst;
	ASSERT_NE(src, nullptr);
	ASSERT_NE(dst, nullptr);
	// Read after the first transform exists, so the pair's pages are already in the figure.
	unsigned long vpages = vmalloc_page_count_read();
	// Found by driver name this time; it is the same algorithm, so the same scratch pair applies.
	struct crypto_acomp *b = crypto_alloc_acomp("tsc-scomp", 0, 0);
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(scomp_scratch_users, 2);
	EXPECT_EQ(scomp_scratch.src, src) << "a second transform shares the pair";
	EXPECT_EQ(scomp_scratch.dst, dst);
	EXPECT_EQ(vmalloc_page_count_read(), vpages) << "and allocates no scratch";
	crypto_free_acomp(a);
	EXPECT_EQ(scomp_scratch.src, src) << "destroying all but the last keeps it";
	EXPECT_EQ(scomp_scratch_users, 1);
	crypto_free_acomp(b);
	EXPECT_EQ(scomp_scratch.src, nullptr);
	EXPECT_EQ(scomp_scratch.dst, nullptr);
	// The one reference left is the registration's; both transforms have dropped theirs.
	EXPECT_EQ(refcount_read(&alg_.base.refcnt), 1u);

	// Every allocation on the way failing in turn: nothing kept, the next
	// attempt tries again, and one finally gets the pair.
	unsigned long base = vmalloc_page_count_read();
	int failures = 0;
	struct crypto_acomp *t;
	// Fails the first allocation, then the second, and so on, until n is past the last one an
	// attempt makes and the transform succeeds. The inner scope ends the injection before the
	// checks run.
	for (unsigned long n = 1;; n++) {
		{
			ScopedAllocFailure fail = ScopedAllocFailure::nth(n);
			t = crypto_alloc_acomp("tsc", 0, 0);
		}
		if (!IS_ERR(t))
			break;
		failures++;
		EXPECT_EQ(PTR_ERR(t), -ENOMEM) << n;
		EXPECT_EQ(scomp_scratch_users, 0) << n;
		EXPECT_EQ(scomp_scratch.src, nullptr) << n;
		EXPECT_EQ(scomp_scratch.dst, nullptr) << n;
		EXPECT_EQ(vmalloc_page_count_read(), base) << "no half pair left: " << n;
		EXPECT_EQ(refcount_read(&alg_.base.refcnt), 1u) << n;
		// Stops the loop should creation keep failing for some reason other than the injected one.
		ASSERT_LT(n, 1000u);
	}
	EXPECT_GE(failures, 4) << "the transforms and both buffers";
	EXPECT_NE(scomp_scratch.dst, nullptr);
	crypto_free_acomp(t);
}

TEST_F(acomp, native_algorithms_and_the_type_lookups)
{
	static int inits, exits;
	// Statics survive a repeated run of the test in one process, so they are reset here.
	inits = exits = 0;
	static struct acomp_alg native;
	native = {};
	track(&native);
	// Different return values show which callback a request was sent to.
	native.compress = [](struct acomp_request *) { return 7; };
	native.decompress = [](struct acomp_request *) { return 8; };
	native.dst_free = sgl_free;
	native.init = [](struct crypto_acomp *) { return ++inits, 0; };
	native.exit = [](struct crypto_acomp *) { exits++; };
	native.reqsize = 40;
	strscpy(native.base.name, "tsc", sizeof(native.base.name));
	strscpy(native.base.driver_name, "tsc-native", sizeof(native.base.driver_name));
	// Beats the priority 0 that tsc_fill leaves on the scomp algorithm, so a lookup of the shared
	// name picks this one.
	native.base.priority = 300;
	// The type code is wrong on purpose: registration is expected to replace it and keep the async
	// bit.
	native.base.flags = CRYPTO_ALG_TYPE_COMPRESS | CRYPTO_ALG_ASYNC;
	ASSERT_EQ(crypto_register_acomp(&native), 0);
	EXPECT_EQ(native.base.flags & ~CRYPTO_ALG_TESTED, CRYPTO_ALG_TYPE_ACOMPRESS | CRYPTO_ALG_ASYNC)
		<< "the type code replaced, other bits kept";
	EXPECT_EQ(alg_.base.flags & CRYPTO_ALG_TYPE_MASK, CRYPTO_ALG_TYPE_SCOMPRESS);

	struct crypto_acomp *tfm = crypto_alloc_acomp("tsc", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(tfm->base.alg, &native.base) << "the better of the two";
	EXPECT_EQ(inits, 1);
	EXPECT_EQ(tfm->reqsize, 40u);
	EXPECT_EQ(scomp_scratch_users, 0) << "a native transform takes no scratch";
	struct acomp_request *req = acomp_request_alloc(tfm);
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(crypto_acomp_compress(req), 7);
	EXPECT_EQ(crypto_acomp_decompress(req), 8);
	EXPECT_EQ(tsc.allocs, 0);
	acomp_request_free(req);
	EXPECT_EQ(tsc.frees, 0);
	crypto_free_acomp(tfm);
	EXPECT_EQ(exits, 1);

	// The acomp lookup takes scomp algorithms too; the scomp type only its own.
	EXPECT_EQ(lookup("tsc-scomp", 0, 0), "tsc-scomp");
	EXPECT_EQ(crypto_type_has_alg("tsc-scomp", &crypto_acomp_type, 0, 0), 1);
	EXPECT_EQ(crypto_type_has_alg("tsc-native", &crypto_scomp_type, 0, 0), 0);
	EXPECT_EQ(crypto_type_has_alg("tsc-scomp", &crypto_scomp_type, 0, 0), 1);
	EXPECT_EQ(crypto_has_alg("tsc", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK), 0) << "neither is legacy";
	crypto_unregister_acomp(&native);
}

TEST_F(acomp, array_registrations_unwind_last_first)
{
	static struct scomp_alg scomps[3];
	for (auto &s : scomps)
		track(&s);
	tsc_fill(&scomps[0], "tsc-0");
	tsc_fill(&scomps[1], "tsc-1");
	// Repeats the first element's driver name, so registration fails only after two elements are
	// on the registry and have to be unwound.
	tsc_fill(&scomps[2], "tsc-0");
	for (auto &s : scomps)
		s.base.destroy = note_destroy;
	EXPECT_EQ(crypto_register_scomps(scomps, 3), -EEXIST) << "the third element's error";
	// The refused third element was never registered, so its destroy does not appear.
	EXPECT_EQ(destroyed, (std::vector<std::string>{"tsc-1", "tsc-0"}));
	EXPECT_FALSE(on_list(&scomps[0].base) || on_list(&scomps[1].base));
	EXPECT_EQ(crypto_register_scomps(scomps, 0), 0);

	// Refilling clears the destroy hook, so it is set again below.
	tsc_fill(&scomps[2], "tsc-2");
	scomps[2].base.destroy = note_destroy;
	destroyed.clear();
	ASSERT_EQ(crypto_register_scomps(scomps, 3), 0);
	crypto_unregister_scomps(scomps, 3);
	EXPECT_EQ(destroyed, (std::vector<std::string>{"tsc-2", "tsc-1", "tsc-0"}));

	static struct acomp_alg acomps[2];
	for (int i = 0; i < 2; i++) {
		acomps[i] = {};
		track(&acomps[i]);
		strscpy(acomps[i].base.name, "nat", sizeof(acomps[i].base.name));
		strscpy(acomps[i].base.driver_name, i ? "" : "nat-0", sizeof(acomps[i].base.driver_name));
		acomps[i].base.destroy = note_destroy;
	}
	destroyed.clear();
	EXPECT_EQ(crypto_register_acomps(acomps, 2), -EINVAL) << "a record without a driver name";
	// Only the first element had been registered, so it alone is destroyed.
	EXPECT_EQ(destroyed, std::vector<std::string>{"nat-0"});
}
