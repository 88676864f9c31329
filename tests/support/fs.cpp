/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qova::test {

TempDir::TempDir()
{
	const char *base = getenv("TMPDIR");
	std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qovatc-test-XXXXXX";
	// mkdtemp overwrites the X characters in place, so it needs a writable, terminated copy.
	std::vector<char> buf(tmpl.begin(), tmpl.end());
	buf.push_back('\0');
	if (!mkdtemp(buf.data()))
		ADD_FAILURE() << "mkdtemp: " << strerror(errno);
	path_ = buf.data();
}

TempDir::~TempDir()
{
	// The error_code overload reports failure without throwing, as a destructor must not throw.
	std::error_code ec;
	std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name)
{
	const char *old = getenv(name);
	// Kept apart from the value, so that a variable set to "" is restored as empty and not unset.
	had_ = old != nullptr;
	if (old)
		old_ = old;
	if (value)
		setenv(name, value, 1);
	else
		unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
	if (had_)
		setenv(name_.c_str(), old_.c_str(), 1);
	else
		unsetenv(name_.c_str());
}

// dir_ is declared before env_, so the path exists when the variable is set, and the variable is
// restored before the directory is removed.
FakeRoot::FakeRoot() : env_("QOVATC_ROOT", dir_.path().c_str()) {}

void FakeRoot::Write(const std::string &abs, const std::string &content) const
{
	WriteFile(*this / abs, content);
}

std::string FakeRoot::Read(const std::string &abs) const
{
	return ReadFile(*this / abs);
}

bool FakeRoot::Exists(const std::string &abs) const
{
	return FileExists(*this / abs);
}

void MakeDirs(const std::string &path)
{
	std::error_code ec;
	std::filesystem::create_directories(path, ec);
	if (ec)
		ADD_FAILURE() << "mkdir -p " << path << ": " << ec.message();
}

void WriteFile(const std::string &path, const std::string &content, int mode)
{
	size_t slash = path.rfind('/');
	// A slash at position 0 means the parent is "/", which needs no creating.
	if (slash != std::string::npos && slash > 0)
		MakeDirs(path.substr(0, slash));
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << content;
	// Closing before the test brings out errors that appear only when buffered data is flushed.
	out.close();
	if (!out)
		ADD_FAILURE() << "cannot write " << path;
	// Sets the exact mode, which the umask would otherwise narrow, also on a file that existed
	// before.
	chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		ADD_FAILURE() << "cannot read " << path;
		return std::string();
	}
	std::ostringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

bool FileExists(const std::string &path)
{
	struct stat st;
	// lstat does not follow links, so a dangling symlink counts as existing.
	return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string &path)
{
	std::vector<std::string> names;
	DIR *d = opendir(path.c_str());
	if (!d)
		return names;
	while (struct dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
			names.push_back(e->d_name);
	closedir(d);
	std::sort(names.begin(), names.end());
	return names;
}

} // namespace qova::test
