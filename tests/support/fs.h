/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Temporary directories, files and a fake system root for tests. */
#ifndef QOVA_TEST_FS_H
#define QOVA_TEST_FS_H

#include <string>
#include <vector>

namespace qova::test {

/* A fresh directory under $TMPDIR, removed with everything in it. */
class TempDir {
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	const std::string &path() const { return path_; }
	std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

private:
	std::string path_;
};

/* Sets (or unsets, with nullptr) an environment variable for a scope. */
class ScopedEnv {
public:
	ScopedEnv(const char *name, const char *value);
	~ScopedEnv();
	ScopedEnv(const ScopedEnv &) = delete;
	ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
	std::string name_;
	bool had_;
	std::string old_;
};

/* A TempDir that is also $QOVATC_ROOT for its lifetime. */
class FakeRoot {
public:
	FakeRoot();
	const std::string &path() const { return dir_.path(); }
	/* rel is an absolute system path such as "/etc/tc/eth0.conf". */
	std::string operator/(const std::string &abs) const { return dir_.path() + abs; }
	void Write(const std::string &abs, const std::string &content) const;
	std::string Read(const std::string &abs) const;
	bool Exists(const std::string &abs) const;

private:
	TempDir dir_;
	ScopedEnv env_;
};

/* Creates parent directories as needed. */
void WriteFile(const std::string &path, const std::string &content, int mode = 0644);
/* Whole content; fails the test when the file cannot be read. */
std::string ReadFile(const std::string &path);
bool FileExists(const std::string &path);
void MakeDirs(const std::string &path);
/* Names in a directory, sorted, without "." and "..". */
std::vector<std::string> ListDir(const std::string &path);

} // namespace qova::test

#endif
