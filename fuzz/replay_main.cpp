/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The driver of a fuzz target without libFuzzer: runs the target once on
 * every file named, or found in the directories named, in name order, so
 * the corpus and the findings replay as an ordinary test with any compiler.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
	namespace fs = std::filesystem;
	std::vector<fs::path> files;
	for (int i = 1; i < argc; i++) {
		fs::path p(argv[i]);
		if (fs::is_directory(p)) {
			for (const auto &e : fs::directory_iterator(p))
				if (e.is_regular_file() && e.path().filename().string()[0] != '.')
					files.push_back(e.path());
		} else {
			files.push_back(p);
		}
	}
	std::sort(files.begin(), files.end());
	if (files.empty()) {
		fprintf(stderr, "no inputs\n");
		return 1;
	}
	for (const fs::path &f : files) {
		std::ifstream in(f, std::ios::binary);
		if (!in) {
			fprintf(stderr, "cannot read %s\n", f.c_str());
			return 1;
		}
		std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		fprintf(stderr, "%s\n", f.c_str());
		LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
	}
	printf("%zu inputs replayed\n", files.size());
	return 0;
}
