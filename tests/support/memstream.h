/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A stdio stream in memory whose text a test reads back. */
#ifndef QOVA_TEST_MEMSTREAM_H
#define QOVA_TEST_MEMSTREAM_H

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qova::test {

class MemStream {
public:
	MemStream() : fp_(open_memstream(&buf_, &len_)) {}
	~MemStream()
	{
		if (fp_)
			fclose(fp_);
		free(buf_);
	}
	MemStream(const MemStream &) = delete;
	MemStream &operator=(const MemStream &) = delete;
	FILE *get() const { return fp_; }
	std::string str()
	{
		fflush(fp_);
		return std::string(buf_, len_);
	}

private:
	char *buf_ = nullptr;
	size_t len_ = 0;
	FILE *fp_;
};

} // namespace qova::test

#endif
