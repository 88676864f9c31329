/*
 * Output of the tables and scripts: texts and numbers put into a stream
 * piece by piece, without a format string to parse per line. The dump
 * writes hundreds of thousands of lines; each is the concatenation its
 * format would give.
 */
#ifndef QOVA_DUMP_OUT_H
#define QOVA_DUMP_OUT_H

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qova::out {

inline void Put(FILE *fp, const char *text)
{
	fputs_unlocked(text, fp);
}

inline void Put(FILE *fp, char c)
{
	putc_unlocked(c, fp);
}

/* As "%d" prints it. */
inline void Put(FILE *fp, int value)
{
	char buf[16];
	auto r = std::to_chars(buf, buf + sizeof buf, value);
	fwrite_unlocked(buf, 1, static_cast<size_t>(r.ptr - buf), fp);
}

template <class First, class... Rest> void Put(FILE *fp, First first, Rest... rest)
{
	Put(fp, first);
	Put(fp, rest...);
}

/*
 * Texts and numbers into a fixed buffer, cut to fit and always terminated:
 * what snprintf would leave there for the same pieces, without its format
 * parsing. size must be at least 1.
 */
class Cut {
public:
	Cut(char *out, size_t size) : out_(out), size_(size) { out_[0] = '\0'; }
	template <size_t N> explicit Cut(char (&out)[N]) : Cut(out, N) {}

	Cut &operator<<(const char *text)
	{
		size_t n = strlen(text);
		size_t room = size_ - 1 - len_;
		if (n > room)
			n = room;
		memcpy(out_ + len_, text, n);
		len_ += n;
		out_[len_] = '\0';
		return *this;
	}
	Cut &operator<<(char c)
	{
		const char text[2] = {c, '\0'};
		return *this << text;
	}
	Cut &operator<<(long long value)
	{
		char buf[24];
		auto r = std::to_chars(buf, buf + sizeof buf - 1, value);
		*r.ptr = '\0';
		return *this << static_cast<const char *>(buf);
	}

private:
	char *out_;
	size_t size_;
	size_t len_ = 0;
};

/* A stream's buffer, larger than the default: one write per this many bytes. */
constexpr size_t kStreamBuffer = 128 * 1024;

struct BufferFree {
	void operator()(char *p) const { free(p); }
};
using StreamBuffer = std::unique_ptr<char, BufferFree>;

/*
 * Gives fp (opened, nothing written yet) a large buffer held by buf, which
 * must outlive the stream. Without memory the stream keeps its own.
 */
inline void LargeBuffer(FILE *fp, StreamBuffer *buf)
{
	buf->reset(static_cast<char *>(malloc(kStreamBuffer)));
	if (*buf && setvbuf(fp, buf->get(), _IOFBF, kStreamBuffer) != 0)
		buf->reset();
}

} // namespace qova::out

#endif
