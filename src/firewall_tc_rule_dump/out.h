/* SPDX-License-Identifier: LGPL-2.1-or-later */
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
#include <string_view>

namespace qova::out {

/*
 * One line (or item, or run of lines) put together in a local buffer and
 * handed to the stream as the buffer fills and when it goes out of scope:
 * one call into the stream per line or more instead of one per piece.
 */
class Line {
public:
	explicit Line(FILE *fp) : fp_(fp) {}
	~Line() { Flush(); }
	Line(const Line &) = delete;
	Line &operator=(const Line &) = delete;

	Line &operator<<(const char *text) { return Append(text, strlen(text)); }
	/* texts of known length, such as the fixed pieces of a format */
	Line &operator<<(std::string_view text) { return Append(text.data(), text.size()); }
	Line &operator<<(char c) { return Append(&c, 1); }
	/* as "%d" prints it */
	Line &operator<<(int value)
	{
		char buf[16];
		auto r = std::to_chars(buf, buf + sizeof buf, value);
		return Append(buf, static_cast<size_t>(r.ptr - buf));
	}

	/* what was put so far into the stream, before anything else writes to it */
	void Flush()
	{
		if (len_)
			fwrite_unlocked(buf_, 1, len_, fp_);
		len_ = 0;
	}

private:
	Line &Append(const char *p, size_t n)
	{
		if (n > sizeof buf_ - len_) {
			Flush();
			if (n > sizeof buf_) {
				fwrite_unlocked(p, 1, n, fp_);
				return *this;
			}
		}
		memcpy(buf_ + len_, p, n);
		len_ += n;
		return *this;
	}

	FILE *fp_;
	size_t len_ = 0;
	char buf_[1024];
};

/* The pieces, texts, characters and ints, in order: what their format would print. */
template <class... Pieces> void Put(FILE *fp, const Pieces &...pieces)
{
	Line line(fp);
	(line << ... << pieces);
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

	Cut &operator<<(const char *text) { return *this << std::string_view(text); }
	Cut &operator<<(std::string_view text)
	{
		size_t n = text.size();
		size_t room = size_ - 1 - len_;
		if (n > room)
			n = room;
		memcpy(out_ + len_, text.data(), n);
		len_ += n;
		out_[len_] = '\0';
		return *this;
	}
	Cut &operator<<(char c) { return *this << std::string_view(&c, 1); }
	Cut &operator<<(long long value)
	{
		char buf[24];
		auto r = std::to_chars(buf, buf + sizeof buf, value);
		return *this << std::string_view(buf, static_cast<size_t>(r.ptr - buf));
	}

	/* the length of the text so far */
	size_t size() const { return len_; }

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
