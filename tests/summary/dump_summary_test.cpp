/*
 * The rules per adapter read from a mangle table in pieces, compared with a
 * plain reading of the whole text line by line and word by word, on drawn
 * tables with the lines that can mislead a search: the mark word inside
 * other words, after other prefixes, in block lines, at piece boundaries.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dump_summary.h"
#include "support/fs.h"

namespace {

using cli::RulesPerAdapter;

std::vector<std::string> Words(const std::string &line)
{
	std::vector<std::string> out;
	std::istringstream in(line);
	std::string w;
	while (in >> w)
		out.push_back(w);
	return out;
}

/* Blocks at "#" lines; per "-A POSTROUTING" line the word after the first "--set-xmark". */
RulesPerAdapter Plain(const std::string &text)
{
	RulesPerAdapter per;
	std::istringstream in(text);
	std::string line;
	long block = -1;
	while (std::getline(in, line)) {
		if (!line.empty() && line[0] == '#') {
			std::string name = line.substr(1);
			while (!name.empty() && name.back() == ' ')
				name.pop_back();
			block = -1;
			for (size_t i = 0; i < per.size(); i++)
				if (per[i].first == name)
					block = static_cast<long>(i);
			if (block < 0) {
				per.push_back({name, {}});
				block = static_cast<long>(per.size()) - 1;
			}
			continue;
		}
		if (line.rfind("-A POSTROUTING", 0) != 0 || block < 0)
			continue;
		std::vector<std::string> w = Words(line);
		for (size_t i = 0; i + 1 < w.size(); i++)
			if (w[i] == "--set-xmark") {
				per[static_cast<size_t>(block)].second.insert(atoi(w[i + 1].c_str()));
				break;
			}
	}
	return per;
}

RulesPerAdapter Streamed(const std::string &path)
{
	RulesPerAdapter per;
	EXPECT_TRUE(cli::AddMangleMarks(path, &per));
	return per;
}

TEST(DumpSummary, DrawnTablesReadAsTheWholeText)
{
	const std::vector<std::string> kinds = {
		"#eth0 ",
		"#eth1 ",
		"#eth0",
		"#lbr0 x --set-xmark 9",
		"-A POSTROUTING -o eth0 -p tcp --dport 80  -j MARK --set-xmark ",
		"-A POSTROUTING -o eth0 -p tcp  --dport 80 -j RETURN",
		"-A POSTROUTING -o eth0 x--set-xmark 7 -j MARK --set-xmark ",
		"-A POSTROUTING -o eth0 --set-xmarks 7 --set-xmark\t",
		"-A POSTROUTING --set-xmark",
		"-A PREROUTING -j MARK --set-xmark 5",
		" -A POSTROUTING -j MARK --set-xmark 6",
		"-A POSTROUTING -j MARK --set-xmark 0x1f",
		"-A POSTROUTING -j MARK --set-xmark 12\r",
		"*mangle",
		"COMMIT",
		"",
	};
	uint32_t seed = 2024;
	auto draw = [&](uint32_t n) {
		seed = seed * 1103515245u + 12345u;
		return (seed >> 16) % n;
	};
	qova::test::TempDir dir;
	const std::string path = dir / "tc_rules.dump";
	for (int round = 0; round < 40; round++) {
		std::string text;
		/* up to about 1.5 MB: several reads, lines across their ends */
		size_t lines = 1 + draw(round % 4 == 0 ? 30000 : 200);
		for (size_t i = 0; i < lines; i++) {
			std::string line = kinds[draw(static_cast<uint32_t>(kinds.size()))];
			if (line.back() == ' ' && line[0] == '-')
				line += std::to_string(100 + draw(5000));
			text += line;
			if (i + 1 < lines || draw(2))
				text += '\n';
		}
		if (round == 7) /* one line longer than a read */
			text += "-A POSTROUTING " + std::string(600 * 1024, 'x') +
				" --set-xmark 4242\n#eth9 \n-A POSTROUTING --set-xmark 1\n";
		std::ofstream(path, std::ios::binary) << text;
		SCOPED_TRACE("round " + std::to_string(round));
		RulesPerAdapter want = Plain(text);
		ASSERT_EQ(Streamed(path), want);
	}
}

TEST(DumpSummary, TablesAddUpInTheOrderTheAdaptersComeIn)
{
	qova::test::TempDir dir;
	std::ofstream(dir / "v4") << "#eth1 \n-A POSTROUTING -j MARK --set-xmark 101\n#eth0 \n";
	std::ofstream(dir / "v6") << "#eth0 \n-A POSTROUTING -j MARK --set-xmark 102\n"
				     "#eth1 \n-A POSTROUTING -j MARK --set-xmark 101\n";
	RulesPerAdapter per;
	ASSERT_TRUE(cli::AddMangleMarks(dir / "v4", &per));
	ASSERT_TRUE(cli::AddMangleMarks(dir / "v6", &per));
	EXPECT_EQ(per, (RulesPerAdapter{{"eth1", {101}}, {"eth0", {102}}}));
	EXPECT_FALSE(cli::AddMangleMarks(dir / "missing", &per));
}

} // namespace
