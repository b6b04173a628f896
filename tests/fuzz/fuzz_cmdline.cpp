// Command-line text from the boot loader and option strings: the
// param[=value] tokenizer, integer lists with ranges, sizes with suffixes,
// option lists, argument vectors and the compressed-image lookup.
//
// Invariants: every token, value and cursor handed back lies inside the
// text, and each step moves on, so a walk ends; a list's counting pass
// and its filling pass agree; an argument vector holds exactly the text's
// words, each without whitespace, and is freed whole.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz.h"

#include <zelvo/cmdline.h>
#include <zelvo/ctype.h>
#include <zelvo/decompress.h>
#include <zelvo/gfp.h>

namespace {

bool inside(const char *p, const fuzz::Text &t) { return p >= t.buf.get() && p <= t.buf.get() + t.len; }

void tokens(const std::string &s)
{
	fuzz::Text t(s);
	char *args = t.str(), *param, *val;
	size_t steps = 0;

	args = skip_spaces(args);
	while (*args) {
		char *before = args;
		args = next_arg(args, &param, &val);
		fuzz_check(inside(args, t) && args > before, "the cursor must move on");
		fuzz_check(inside(param, t) && (!val || inside(val, t)));
		fuzz_check(++steps <= t.len + 1);
	}
}

void integers(const std::string &s)
{
	fuzz::Text t(s);
	int count[1];
	char *end = get_options(t.str(), 0, count);
	fuzz_check(inside(end, t));
	if (count[0] >= 0 && count[0] <= 4096) {
		std::vector<int> ints(count[0] + 1);
		fuzz::Text again(s);
		end = get_options(again.str(), (int)ints.size(), ints.data());
		fuzz_check(inside(end, again) && ints[0] == count[0], "counted %d, filled %d", count[0], ints[0]);
	}

	fuzz::Text one(s);
	char *cur = one.str();
	int v, steps = 0;
	for (int r; (r = get_option(&cur, &v)) == 2 && steps < 4096; steps++)
		fuzz_check(inside(cur, one));
	fuzz_check(inside(cur, one));

	char *mend;
	memparse(t.str(), &mend);
	fuzz_check(inside(mend, t));
}

void options(const std::string &list, const std::string &option)
{
	fuzz::Text l(list), o(option);
	bool found = option_list_contains(l.str(), o.str());
	if (option.find('\0') != std::string::npos || list.find('\0') != std::string::npos)
		return;
	// Independently: an item that starts where the text has not ended
	// begins with the option, followed by the end or a comma.
	bool want = false;
	for (size_t at = 0; at < list.size() && !want;) {
		size_t after = at + option.size();
		want = list.compare(at, option.size(), option) == 0 && (after == list.size() || list[after] == ',');
		size_t comma = list.find(',', at);
		if (comma == std::string::npos)
			break;
		at = comma + 1;
	}
	fuzz_check(found == want, "option list '%s' and '%s'", list.c_str(), option.c_str());
}

void vectors(const std::string &s)
{
	fuzz::Text t(s);
	int argc = -1;
	char **argv = argv_split(GFP_KERNEL, t.str(), &argc);
	fuzz_check(argv);

	std::vector<std::string> words;
	std::string w;
	for (size_t i = 0; i < s.size() && s[i]; i++) {
		if (isspace((unsigned char)s[i])) {
			if (!w.empty())
				words.push_back(w);
			w.clear();
		} else {
			w.push_back(s[i]);
		}
	}
	if (!w.empty())
		words.push_back(w);

	fuzz_check(argc == (int)words.size(), "%d words for %zu", argc, words.size());
	for (int i = 0; i < argc; i++)
		fuzz_check(argv[i] && words[i] == argv[i], "word %d", i);
	fuzz_check(!argv[argc]);
	argv_free(argv);
}

} // namespace

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 8192)
		return 0;
	fuzz::NoLeaks no_leaks;
	fuzz::Input in(data, size);
	std::string option = in.field('\n', 64);
	std::string text = in.rest();

	tokens(text);
	integers(text);
	options(text, option);
	vectors(text);

	const char *name = nullptr;
	fuzz::Bytes magic((const uint8_t *)text.data(), std::min(text.size(), (size_t)2));
	find_decompressor(magic.data(), (long)magic.len, &name);
	fuzz_check(magic.len == 2 || !name);
	return 0;
}
