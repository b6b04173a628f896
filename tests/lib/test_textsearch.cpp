/*
 * Tests the text search registry and its front end with a toy algorithm in place of a real one.
 * Registering a set of operations makes it findable by name; preparing a search looks it up, may
 * ask for a module, takes a reference on the owner and calls the algorithm's init. Finding then
 * pulls text block by block through the config's callback, and destroying gives the reference
 * back. The toy functions and the module request hook record what happens in shared variables,
 * which the fixture resets before each test. Operations registered by a test must be unregistered
 * before it ends, as the registry keeps linking to them.
 */
#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/err.h>
#include <zelvo/module.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/textsearch.h>

// Module requests are replaced here (the library's loader stand-in is then
// not linked in), so that requests can be seen and answered. References go
// to a real module record.
namespace {
struct module toy_module;
// The count without the base reference: 0 when nobody uses the module, 1 while a single config
// holds it.
int module_refs() { return module_refcount(&toy_module); }
std::vector<std::string> requests;
void (*on_request)(const std::string &name);
} // namespace

// Records the formatted name, then lets the hook react, for instance by registering the algorithm.
// It returns -ENOENT even then, so a successful autoload shows that the caller looks the name up
// again and does not go by this result.
int __request_module(bool wait, const char *fmt, ...)
{
	char name[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	requests.push_back(name);
	if (on_request)
		on_request(name);
	return -ENOENT;
}

namespace {

// A plain search over the blocks the source hands out: the offset of the
// first match, or UINT32_MAX.
struct toy_config {
	// Must stay the first member: the toy functions cast between a pointer to this and a pointer
	// to the whole struct, which needs offset 0.
	struct textsearch_config conf;
	unsigned int len;
	char pattern[32];
};

bool fail_init;
int destroyed;

// The pattern must fit the 32 bytes of toy_config; the longest one used here has 6. On request it
// fails with an error pointer, not null, which is the form the caller tests for.
struct textsearch_config *toy_init(const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
	if (fail_init)
		return (struct textsearch_config *)ERR_PTR(-ENOMEM);
	toy_config *c = (toy_config *)kzalloc(sizeof(*c), gfp);
	c->len = len;
	memcpy(c->pattern, pattern, len);
	return &c->conf;
}

// Starts at the state's offset and asks for the next block until none is left. Blocks are searched
// one at a time, so a match has to lie within a single block.
unsigned int toy_find(struct textsearch_config *conf, struct textsearch_state *state)
{
	toy_config *c = (toy_config *)conf;
	const u8 *data;
	unsigned int consumed = state->offset, n;
	while ((n = conf->next_block(consumed, &data, conf, state)) != 0) {
		// Written as a sum because the values are unsigned: with a block shorter than the pattern,
		// n - len would wrap to a huge limit.
		for (unsigned int i = 0; i + c->len <= n; i++)
			if (!memcmp(data + i, c->pattern, c->len))
				return consumed + i;
		consumed += n;
	}
	return UINT32_MAX;
}

// Just counts the calls, so the tests can tell whether the hook was run.
void toy_destroy(struct textsearch_config *conf) { destroyed++; }
void *toy_pattern(struct textsearch_config *conf) { return ((toy_config *)conf)->pattern; }
unsigned int toy_len(struct textsearch_config *conf) { return ((toy_config *)conf)->len; }

struct textsearch_ops make_ops(const char *name)
{
	struct textsearch_ops o = {};
	o.name = name;
	o.init = toy_init;
	o.find = toy_find;
	o.destroy = toy_destroy;
	o.pattern_bytes = toy_pattern;
	o.pattern_length = toy_len;
	o.owner = &toy_module;
	return o;
}

class textsearch : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
	void SetUp() override
	{
		// The reference count and state are set afresh, so a reference left by a failed test does
		// not spoil the next one's counts.
		toy_module = {};
		toy_module.state = MODULE_STATE_LIVE;
		atomic_set(&toy_module.refcnt, 1); // the base reference of a loaded module
		requests.clear();
		on_request = nullptr;
		fail_init = false;
		destroyed = 0;
	}
};

} // namespace

TEST_F(textsearch, registry)
{
	struct textsearch_ops a = make_ops("toy"), dup = make_ops("toy"), other = make_ops("toy2");
	// Each entry lacks one required member: the name in the first, then find, init, pattern_bytes
	// and pattern_length.
	struct textsearch_ops bad[5] = { make_ops(nullptr), make_ops("x"), make_ops("x"), make_ops("x"),
					 make_ops("x") };
	bad[1].find = nullptr;
	bad[2].init = nullptr;
	bad[3].pattern_bytes = nullptr;
	bad[4].pattern_length = nullptr;
	for (auto &b : bad)
		EXPECT_EQ(textsearch_register(&b), -EINVAL);

	ASSERT_EQ(textsearch_register(&a), 0);
	EXPECT_EQ(textsearch_register(&dup), -EEXIST);
	// Registration refuses an equal name, but removal goes by the record itself, so the refused
	// duplicate cannot take out the first one.
	EXPECT_EQ(textsearch_unregister(&dup), -ENOENT) << "same name, different record";
	ASSERT_EQ(textsearch_register(&other), 0);

	struct textsearch_config *conf = textsearch_prepare("toy", "x", 1, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));
	EXPECT_EQ(conf->ops, &a) << "the first registration stays";
	EXPECT_EQ(module_refs(), 1) << "the module is pinned while the config lives";
	textsearch_destroy(conf);
	EXPECT_EQ(module_refs(), 0);
	EXPECT_EQ(destroyed, 1);

	EXPECT_EQ(textsearch_unregister(&a), 0);
	EXPECT_EQ(a.list.prev, (struct list_head *)0x122) << "the backward link is poisoned";
	EXPECT_EQ(a.list.next, &other.list) << "the forward link is kept for walkers";
	EXPECT_EQ(textsearch_unregister(&a), -ENOENT);
	// Both records live on this stack frame, so they must be off the list before the test returns.
	EXPECT_EQ(textsearch_unregister(&other), 0);
}

TEST_F(textsearch, prepare_failures_and_autoload)
{
	EXPECT_EQ(PTR_ERR(textsearch_prepare("toy", "", 0, GFP_KERNEL, TEXTSEARCH_AUTOLOAD)), -EINVAL);
	EXPECT_TRUE(requests.empty()) << "an empty pattern fails before any lookup";

	// Without the autoload flag an unknown name fails at once; with it, one request for "ts_" plus
	// the name is made before giving up.
	EXPECT_EQ(PTR_ERR(textsearch_prepare("kmp", "ab", 2, GFP_KERNEL, 0)), -ENOENT);
	EXPECT_TRUE(requests.empty());
	EXPECT_EQ(PTR_ERR(textsearch_prepare("kmp", "ab", 2, GFP_KERNEL, TEXTSEARCH_AUTOLOAD)), -ENOENT);
	EXPECT_EQ(requests, std::vector<std::string>({ "ts_kmp" }));

	// A request that makes the algorithm appear: the second lookup finds it.
	static struct textsearch_ops loaded = make_ops("bm");
	// The hook is a plain function pointer, so the lambda cannot capture anything; it reaches the
	// record because that is static.
	on_request = [](const std::string &name) {
		if (name == "ts_bm")
			EXPECT_EQ(textsearch_register(&loaded), 0);
	};
	requests.clear();
	struct textsearch_config *conf = textsearch_prepare("bm", "ab", 2, GFP_KERNEL, TEXTSEARCH_AUTOLOAD);
	ASSERT_FALSE(IS_ERR(conf));
	EXPECT_EQ(requests.size(), 1u);
	textsearch_destroy(conf);

	// An init failure drops the reference it took.
	fail_init = true;
	EXPECT_EQ(PTR_ERR(textsearch_prepare("bm", "ab", 2, GFP_KERNEL, 0)), -ENOMEM);
	EXPECT_EQ(module_refs(), 0);
	fail_init = false;

	// A module that refuses references counts as not found.
	toy_module.state = MODULE_STATE_GOING;
	EXPECT_EQ(PTR_ERR(textsearch_prepare("bm", "ab", 2, GFP_KERNEL, 0)), -ENOENT);
	EXPECT_EQ(module_refs(), 0);
	toy_module.state = MODULE_STATE_LIVE;
	EXPECT_EQ(textsearch_unregister(&loaded), 0);
}

TEST_F(textsearch, find_continuous)
{
	struct textsearch_ops a = make_ops("toy");
	ASSERT_EQ(textsearch_register(&a), 0);
	struct textsearch_config *conf = textsearch_prepare("toy", "needle", 6, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));

	// Left uninitialised on purpose of the check below: the search has to set the offset itself.
	struct textsearch_state st;
	const char text[] = "haystack with a needle in it";
	// The size leaves out the terminator. "needle" starts after the 16 characters of "haystack
	// with a ".
	EXPECT_EQ(textsearch_find_continuous(conf, &st, text, sizeof(text) - 1), 16u);
	EXPECT_EQ(st.offset, 0u) << "each search starts at offset 0";
	EXPECT_EQ(textsearch_find_continuous(conf, &st, text, 10), UINT32_MAX);

	// The linear source hands out the rest of the buffer, then nothing.
	const u8 *data = nullptr;
	// The state still describes the last search, which was given 10 bytes: from position 4 there
	// are 6 left, and from position 10 none.
	EXPECT_EQ(conf->next_block(4, &data, conf, &st), 6u);
	EXPECT_EQ((const char *)data, text + 4);
	EXPECT_EQ(conf->next_block(10, &data, conf, &st), 0u);
	textsearch_destroy(conf);
	EXPECT_EQ(textsearch_unregister(&a), 0);

	// A config whose ops were never set is only freed.
	struct textsearch_config *bare = (struct textsearch_config *)kzalloc(sizeof(*bare), GFP_KERNEL);
	textsearch_destroy(bare);
	// Still 1 from the first config: the zeroed one has no operations, so no hook is called and no
	// reference dropped.
	EXPECT_EQ(destroyed, 1);
	EXPECT_EQ(module_refs(), 0);
}
