/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "fuzz_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qova::fuzz {

namespace {

std::string MakeRoot()
{
	const char *base = getenv("TMPDIR");
	std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qovatc-fuzz.XXXXXX";
	// mkdtemp replaces the X's in place, so it needs a writable buffer that ends in NUL.
	std::vector<char> buf(tmpl.begin(), tmpl.end());
	buf.push_back('\0');
	if (!mkdtemp(buf.data())) {
		perror("mkdtemp");
		abort();
	}
	std::string root = buf.data();
	setenv("QOVATC_ROOT", root.c_str(), 1);
	/* the fake system goes with the process */
	static struct Remover {
		std::string dir;
		// Runs at normal exit only: abort skips it, and the directory stays after a Fail.
		~Remover()
		{
			std::error_code ec;
			std::filesystem::remove_all(dir, ec);
		}
	} remover{root};
	return root;
}

} // namespace

const std::string &Root()
{
	static const std::string root = MakeRoot();
	return root;
}

void Put(const std::string &abs, const std::string *content)
{
	std::string path = Root() + abs;
	if (!content) {
		unlink(path.c_str());
		return;
	}
	// The error is not read here, as a missing directory makes the write below fail.
	std::error_code ec;
	std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << *content;
	if (!out.flush())
		Fail("the fake system can be written", path);
}

std::string Get(const std::string &path, bool *exists)
{
	std::ifstream in(path, std::ios::binary);
	if (exists)
		*exists = static_cast<bool>(in);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

std::vector<std::string> Parts(const uint8_t *data, size_t size, size_t n)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	std::vector<std::string> parts(1);
	for (size_t pos = 0; pos < text.size();) {
		size_t eol = text.find('\n', pos);
		size_t end = eol == std::string::npos ? text.size() : eol + 1;
		std::string line = text.substr(pos, end - pos);
		// Once n parts exist, further "%%" lines are kept as text of the last one.
		if (parts.size() < n && (line == "%%\n" || line == "%%"))
			parts.emplace_back();
		else
			parts.back() += line;
		pos = end;
	}
	parts.resize(n);
	return parts;
}

void Fail(const std::string &property, const std::string &details)
{
	fprintf(stderr, "\nPROPERTY BROKEN: %s\n%s\n", property.c_str(), details.c_str());
	fflush(stderr);
	abort();
}

bool Thorough()
{
	const char *v = getenv("QOVATC_FUZZ_THOROUGH");
	return v && *v == '1';
}

} // namespace qova::fuzz
