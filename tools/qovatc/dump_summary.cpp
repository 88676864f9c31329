#include "dump_summary.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace cli {
namespace {

constexpr size_t kBuffer = 64 * 1024;
constexpr std::string_view kRulePrefix = "-A POSTROUTING";
constexpr std::string_view kMarkWord = "--set-xmark";

/* The white space of a stream's word reading. */
bool Blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/*
 * The first "--set-xmark" in text at or after from, found by its 'x': a
 * byte the tables rarely hold, where nearly every word begins with '-'.
 */
size_t FindWord(std::string_view text, size_t from)
{
	constexpr size_t kX = 6; /* where the 'x' stands */
	const char *base = text.data();
	const size_t n = text.size();
	for (size_t at = from + kX; at < n;) {
		const void *hit = memchr(base + at, 'x', n - at);
		if (!hit)
			break;
		size_t h = static_cast<const char *>(hit) - base;
		if (h + kMarkWord.size() - kX <= n &&
		    memcmp(base + h - kX, kMarkWord.data(), kMarkWord.size()) == 0)
			return h - kX;
		at = h + 1;
	}
	return std::string_view::npos;
}

/*
 * The word after the first word "--set-xmark" of line, or empty; first is
 * where the first occurrence of the text in line stands, when known.
 */
std::string_view MarkOf(std::string_view line, size_t first = std::string_view::npos)
{
	const size_t n = line.size();
	/* the first occurrence that stands as a word of its own is the first such word */
	for (size_t at = first != std::string_view::npos ? first : FindWord(line, 0);
	     at != std::string_view::npos; at = FindWord(line, at + 1)) {
		size_t i = at + kMarkWord.size();
		if ((at > 0 && !Blank(line[at - 1])) || (i < n && !Blank(line[i])))
			continue;
		while (i < n && Blank(line[i]))
			i++;
		size_t next = i;
		while (i < n && !Blank(line[i]))
			i++;
		return line.substr(next, i - next);
	}
	return {};
}

/* atoi of word: plain digits read here, anything else by atoi itself. */
int Number(std::string_view word)
{
	if (word.size() <= 9 && std::all_of(word.begin(), word.end(),
					    [](char c) { return c >= '0' && c <= '9'; })) {
		int value = 0;
		for (char c : word)
			value = value * 10 + (c - '0');
		return value;
	}
	return atoi(std::string(word).c_str());
}

class Scanner {
public:
	explicit Scanner(RulesPerAdapter *per) : per_(per) {}

	/* mark: where the mark text first stands in line, when known */
	void Line(std::string_view line, size_t mark = std::string_view::npos)
	{
		if (!line.empty() && line[0] == '#') {
			std::string_view name = line.substr(1);
			while (!name.empty() && name.back() == ' ')
				name.remove_suffix(1);
			auto it = std::find_if(per_->begin(), per_->end(),
					       [&](const auto &p) { return p.first == name; });
			if (it == per_->end())
				it = per_->insert(per_->end(), {std::string(name), {}});
			block_ = it - per_->begin();
			return;
		}
		if (block_ < 0 || line.substr(0, kRulePrefix.size()) != kRulePrefix)
			return;
		std::string_view word = MarkOf(line, mark);
		if (word.empty())
			return;
		/* marks come in rising order: the end is nearly always the place */
		std::set<int> &marks = (*per_)[static_cast<size_t>(block_)].second;
		marks.insert(marks.end(), Number(word));
	}

	/*
	 * Every line of text (lines end at "\n", the last one may not) that can
	 * count: the block lines and the lines with the mark word, found by
	 * searching the text for them; the others are passed over unread.
	 */
	void Lines(std::string_view text)
	{
		const char *base = text.data();
		size_t pos = 0, n = text.size();
		/* each search's hit is kept until passed: the text is searched once */
		size_t block = 0, mark = 0;
		bool blockDue = true, markDue = true;
		while (pos < n) {
			if (blockDue || (block != kNone && block < pos)) {
				block = FindBlock(text, pos);
				blockDue = false;
			}
			if (markDue || (mark != kNone && mark < pos)) {
				mark = FindMark(text, pos);
				markDue = false;
			}
			if (block == kNone && mark == kNone)
				return;
			size_t start = block != kNone && (mark == kNone || block < mark) ? block : mark;
			if (start == mark) {
				const void *before = memrchr(base + pos, '\n', mark - pos);
				start = before ? static_cast<const char *>(before) - base + 1 : pos;
			}
			const void *nl = memchr(base + start, '\n', n - start);
			size_t end = nl ? static_cast<const char *>(nl) - base : n;
			Line(text.substr(start, end - start),
			     start == block ? kNone : mark - start);
			pos = end + 1;
		}
	}

private:
	static constexpr size_t kNone = std::string_view::npos;

	/* The first '#' at or after from (a line start) that begins a line, by the rare '#'. */
	static size_t FindBlock(std::string_view text, size_t from)
	{
		const char *base = text.data();
		for (size_t at = from; at < text.size();) {
			const void *hit = memchr(base + at, '#', text.size() - at);
			if (!hit)
				break;
			size_t h = static_cast<const char *>(hit) - base;
			if (h == from || base[h - 1] == '\n')
				return h;
			at = h + 1;
		}
		return kNone;
	}

	static size_t FindMark(std::string_view text, size_t from) { return FindWord(text, from); }

	RulesPerAdapter *per_;
	long block_ = -1; /* the current block's entry in per_ */
};

} // namespace

bool AddMangleMarks(const std::string &path, RulesPerAdapter *per)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	Scanner scan(per);
	std::string buf(kBuffer, '\0');
	size_t have = 0; /* bytes of an unfinished line at the front */
	bool ok = true;
	for (;;) {
		if (have == buf.size())
			buf.resize(buf.size() * 2); /* a line longer than the buffer */
		ssize_t n = read(fd, buf.data() + have, buf.size() - have);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			ok = false;
			break;
		}
		if (n == 0) {
			scan.Lines(std::string_view(buf.data(), have));
			break;
		}
		/* the complete lines now, the unfinished last one with the next read */
		size_t end = have + static_cast<size_t>(n), from = 0;
		if (const void *nl = memrchr(buf.data(), '\n', end)) {
			from = static_cast<const char *>(nl) - buf.data() + 1;
			scan.Lines(std::string_view(buf.data(), from - 1));
		}
		have = end - from;
		memmove(buf.data(), buf.data() + from, have);
	}
	close(fd);
	return ok;
}

} // namespace cli
