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

constexpr size_t kBuffer = 256 * 1024;
constexpr std::string_view kRulePrefix = "-A POSTROUTING";
constexpr std::string_view kMarkWord = "--set-xmark";

/* The white space of a stream's word reading. */
bool Blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* The word after the first word "--set-xmark" of line, or empty. */
std::string_view MarkOf(std::string_view line)
{
	const size_t n = line.size();
	/* the first occurrence that stands as a word of its own is the first such word */
	for (size_t at = line.find(kMarkWord); at != std::string_view::npos;
	     at = line.find(kMarkWord, at + 1)) {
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

class Scanner {
public:
	explicit Scanner(RulesPerAdapter *per) : per_(per) {}

	void Line(std::string_view line)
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
		std::string_view mark = MarkOf(line);
		if (!mark.empty())
			(*per_)[static_cast<size_t>(block_)].second.insert(
				atoi(std::string(mark).c_str()));
	}

private:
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
			if (have > 0)
				scan.Line(std::string_view(buf.data(), have));
			break;
		}
		size_t end = have + static_cast<size_t>(n), from = 0;
		for (;;) {
			const void *nl = memchr(buf.data() + from, '\n', end - from);
			if (!nl)
				break;
			size_t at = static_cast<const char *>(nl) - buf.data();
			scan.Line(std::string_view(buf.data() + from, at - from));
			from = at + 1;
		}
		have = end - from;
		memmove(buf.data(), buf.data() + from, have);
	}
	close(fd);
	return ok;
}

} // namespace cli
