// The binary printf: a format assembled from the input's choice of
// directives (integers of every size and flag, widths and precisions from
// arguments, strings including the null and fault cases, pointer
// extensions rendered at packing and at printing time), its arguments
// packed with bprintf into a word buffer of the input's size, then
// rendered with bstr_printf into an output buffer of the input's size.
//
// Invariants: packing never writes past its buffer and reports the same
// size however small the buffer; a whole packed buffer renders exactly
// the text that snprintf makes of the same format and arguments, and into
// any output size, its terminated prefix with the full length returned.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz.h"

#include <zelvo/errno.h>
#include <zelvo/sprintf.h>

namespace {

// What a directive takes from the argument list: an int word, a 64-bit
// number (two words), a width or precision, a string, a pointer to bytes,
// an error pointer.
enum Arg : char { I = 'i', L = 'l', W = 'w', S = 's', P = 'p', E = 'e' };

struct Token {
	const char *text;
	const char *args;
};

const Token tokens[] = {
	{"abc", ""},    {" ", ""},        {"%%", ""},         {"\n", ""},        {"%d", "i"},       {"%i", "i"},
	{"%u", "i"},    {"%x", "i"},      {"%X", "i"},        {"%o", "i"},       {"%5d", "i"},      {"%-8x", "i"},
	{"%08u", "i"},  {"%+d", "i"},     {"% d", "i"},       {"%#x", "i"},      {"%#o", "i"},      {"%.3d", "i"},
	{"%hhd", "i"},  {"%hhu", "i"},    {"%hd", "i"},       {"%hu", "i"},      {"%ld", "i"},      {"%lu", "i"},
	{"%zd", "i"},   {"%zu", "i"},     {"%td", "i"},       {"%c", "i"},       {"%lld", "l"},     {"%llu", "l"},
	{"%llx", "l"},  {"%*d", "wi"},    {"%-*u", "wi"},     {"%.*d", "wi"},    {"%*.*x", "wwi"},  {"%s", "s"},
	{"%10s", "s"},  {"%-10s", "s"},   {"%.3s", "s"},      {"%.*s", "ws"},    {"%*s", "ws"},     {"%p", "p"},
	{"%px", "p"},   {"%pK", "p"},     {"%pI4", "p"},      {"%pi4", "p"},     {"%pI6", "p"},     {"%pI6c", "p"},
	{"%pM", "p"},   {"%pm", "p"},     {"%pMR", "p"},      {"%pU", "p"},      {"%pUb", "p"},     {"%pUL", "p"},
	{"%pE", "p"},   {"%ph", "p"},     {"%*ph", "wp"},     {"%phN", "p"},     {"%pe", "e"},      {"%ps", "p"},
	{"%10p", "p"},  {"%-20pI4", "p"}, {"%lX", "i"},       {"%hhx", "i"},
};

constexpr size_t MAX_WORDS = 48;
constexpr size_t MAX_TOKENS = 16;

struct Args {
	std::vector<u32> words;
	void word(u32 w)
	{
		if (words.size() < MAX_WORDS)
			words.push_back(w);
	}
};

int pack(u32 *bin, size_t size, const char *fmt, const std::vector<u32> &w)
{
	return bprintf(bin, size, fmt, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12],
		       w[13], w[14], w[15], w[16], w[17], w[18], w[19], w[20], w[21], w[22], w[23], w[24], w[25], w[26],
		       w[27], w[28], w[29], w[30], w[31], w[32], w[33], w[34], w[35], w[36], w[37], w[38], w[39], w[40],
		       w[41], w[42], w[43], w[44], w[45], w[46], w[47]);
}

int reference(char *buf, size_t size, const char *fmt, const std::vector<u32> &w)
{
	return snprintf(buf, size, fmt, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12],
			w[13], w[14], w[15], w[16], w[17], w[18], w[19], w[20], w[21], w[22], w[23], w[24], w[25], w[26],
			w[27], w[28], w[29], w[30], w[31], w[32], w[33], w[34], w[35], w[36], w[37], w[38], w[39], w[40],
			w[41], w[42], w[43], w[44], w[45], w[46], w[47]);
}

} // namespace

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3 || size > 4096)
		return 0;
	fuzz::Input in(data, size);
	size_t out_size = in.u8();
	size_t bin_words = in.u8() % 64;
	std::string choice = in.field(0xff, MAX_TOKENS);

	// Bytes the pointer directives read: enough for the widest (%*ph of 64).
	static u8 bytes[128];
	for (size_t i = 0; i < sizeof(bytes); i++)
		bytes[i] = in.u8();
	bytes[sizeof(bytes) - 1] = 0;
	// Strings the %s directives print, kept for the whole call.
	std::vector<std::unique_ptr<fuzz::Text>> strings;

	std::string fmt;
	Args a;
	for (char c : choice) {
		const Token &t = tokens[(u8)c % ARRAY_SIZE(tokens)];
		fmt += t.text;
		for (const char *k = t.args; *k; k++) {
			switch (*k) {
			case I:
				a.word(in.u32());
				break;
			case L:
				a.word(in.u32());
				a.word(in.u32());
				break;
			case W:
				a.word((u32)((int)in.u8() - 128));
				break;
			case S: {
				u8 kind = in.u8();
				if (kind < 16)
					a.word(0);
				else if (kind < 24)
					a.word(kind); // below 4096: printed as "(efault)"
				else if (kind < 32)
					a.word(0xfffff001u + kind);
				else {
					strings.emplace_back(new fuzz::Text(in.field(0, 64)));
					a.word((u32)(uintptr_t)strings.back()->str());
				}
				break;
			}
			case P:
				a.word((u32)(uintptr_t)bytes);
				break;
			case E:
				a.word((u32)-(int)(in.u8() % 140));
				break;
			}
		}
	}
	a.words.resize(MAX_WORDS);

	fuzz::Text f(fmt);
	int ref_len = reference(nullptr, 0, f.str(), a.words);
	fuzz_check(ref_len >= 0);
	fuzz::Bytes ref(nullptr, (size_t)ref_len + 1);
	fuzz_check(reference((char *)ref.data(), ref.len, f.str(), a.words) == ref_len);

	// Packed into a buffer of the input's size, and into one of the size it asks for.
	fuzz::Bytes small(nullptr, bin_words * 4);
	int need = pack((u32 *)small.data(), bin_words, f.str(), a.words);
	fuzz_check(need >= 0);
	fuzz::Bytes bin(nullptr, (size_t)need * 4);
	fuzz_check(pack((u32 *)bin.data(), (size_t)need, f.str(), a.words) == need, "packing asks for other sizes");

	fuzz::Bytes whole(nullptr, (size_t)ref_len + 1);
	int len = bstr_printf((char *)whole.data(), whole.len, f.str(), (const u32 *)bin.data());
	fuzz_check(len == ref_len && !memcmp(whole.data(), ref.data(), whole.len), "\"%s\": \"%s\" but snprintf gave \"%s\"",
		   fmt.c_str(), (const char *)whole.data(), (const char *)ref.data());

	fuzz::Bytes out(nullptr, out_size);
	len = bstr_printf((char *)out.data(), out.len, f.str(), (const u32 *)bin.data());
	fuzz_check(len == ref_len, "length %d into %zu bytes, %d in full", len, out_size, ref_len);
	if (out_size) {
		size_t kept = std::min(out_size - 1, (size_t)ref_len);
		fuzz_check(!memcmp(out.data(), ref.data(), kept) && out.data()[kept] == 0, "the cut text differs");
	}
	return 0;
}
