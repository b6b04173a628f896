// Runs a fuzz target without libFuzzer: every file named on the command
// line, and every file in every directory named, once each, in name order.
// This is how the host test tree replays the seed corpora as regressions.
// "--write-seeds DIR" instead has a target whose seeds come from the
// kernel's own code (its builders) write them into DIR.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// Seconds one input may take: an input that hangs fails the replay with
// its name, not at the test's time limit.
constexpr unsigned int input_seconds = 10;
const char *current_input;

void input_too_long(int)
{
	fprintf(stderr, "%s: still running after %u s\n", current_input, input_seconds);
	abort();
}

} // namespace
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" __attribute__((weak)) int fuzz_write_seeds(const char *dir);

int main(int argc, char **argv)
{
	namespace fs = std::filesystem;
	std::vector<fs::path> inputs;

	if (LLVMFuzzerInitialize)
		LLVMFuzzerInitialize(&argc, &argv);
	if (argc == 3 && std::string(argv[1]) == "--write-seeds") {
		if (!fuzz_write_seeds) {
			fprintf(stderr, "%s: writes no seeds of its own\n", argv[0]);
			return 2;
		}
		return fuzz_write_seeds(argv[2]) ? 1 : 0;
	}
	for (int i = 1; i < argc; i++) {
		fs::path p(argv[i]);
		if (fs::is_directory(p)) {
			for (const auto &e : fs::directory_iterator(p))
				if (e.is_regular_file())
					inputs.push_back(e.path());
		} else if (fs::is_regular_file(p)) {
			inputs.push_back(p);
		} else {
			fprintf(stderr, "%s: no such input\n", argv[i]);
			return 2;
		}
	}
	std::sort(inputs.begin(), inputs.end());
	if (inputs.empty()) {
		fprintf(stderr, "%s: no inputs\n", argv[0]);
		return 2;
	}
	for (const fs::path &p : inputs) {
		std::ifstream f(p, std::ios::binary);
		std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
		// Exactly sized, so that a read past the input is caught.
		uint8_t *copy = new uint8_t[bytes.size()];
		std::copy(bytes.begin(), bytes.end(), copy);
		std::string name = p.string();
		current_input = name.c_str();
		signal(SIGALRM, input_too_long);
		alarm(input_seconds);
		LLVMFuzzerTestOneInput(copy, bytes.size());
		alarm(0);
		delete[] copy;
	}
	printf("%zu inputs replayed\n", inputs.size());
	return 0;
}
