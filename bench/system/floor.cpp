/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The I/O floor of a dump: reads every input file the dump reads, once, and
 * writes files of the dump's output sizes the way any safe writer must
 * (temporary in the same directory, write, fsync, rename, fsync of the
 * directory). A dump cannot do less I/O than this.
 *   qovatc_bench_floor OUTDIR SIZE4 SIZE6 SIZECMD SIZERESET INPUT...
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* keeps the reads from being optimised away */
volatile unsigned sink;

bool ReadAll(const char *path, std::vector<char> *buf, unsigned *sum)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	for (;;) {
		ssize_t n = read(fd, buf->data(), buf->size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			close(fd);
			return false;
		}
		if (n == 0)
			break;
		/* touch what was read, as a parser would */
		for (ssize_t i = 0; i < n; i += 64)
			*sum += static_cast<unsigned char>((*buf)[static_cast<size_t>(i)]);
	}
	return close(fd) == 0;
}

bool WriteSized(const std::string &target, size_t size, const std::vector<char> &block)
{
	std::string tmp = target + ".tmp";
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	size_t done = 0;
	while (done < size) {
		size_t want = size - done < block.size() ? size - done : block.size();
		ssize_t n = write(fd, block.data(), want);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			close(fd);
			return false;
		}
		done += static_cast<size_t>(n);
	}
	if (fsync(fd) != 0 || close(fd) != 0)
		return false;
	return rename(tmp.c_str(), target.c_str()) == 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 6) {
		fprintf(stderr, "usage: %s OUTDIR SIZE4 SIZE6 SIZECMD SIZERESET INPUT...\n", argv[0]);
		return 2;
	}
	std::string dir = argv[1];
	std::vector<char> buf(64 * 1024, 'x');
	unsigned sum = 0;
	for (int i = 6; i < argc; i++)
		if (!ReadAll(argv[i], &buf, &sum)) {
			fprintf(stderr, "floor: cannot read %s: %s\n", argv[i], strerror(errno));
			return 1;
		}
	std::vector<char> block(64 * 1024, 'x');
	const char *names[] = {"tc_rules.dump", "tc_6_rules.dump", "tc_cmd.sh", "tc_cmd.sh.reset"};
	for (int i = 0; i < 4; i++) {
		size_t size = strtoull(argv[2 + i], nullptr, 10);
		if (size == 0)
			continue;
		if (!WriteSized(dir + "/" + names[i], size, block)) {
			fprintf(stderr, "floor: cannot write %s: %s\n", names[i], strerror(errno));
			return 1;
		}
	}
	int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (d < 0 || fsync(d) != 0) {
		fprintf(stderr, "floor: cannot sync %s: %s\n", dir.c_str(), strerror(errno));
		return 1;
	}
	close(d);
	sink = sum;
	return 0;
}
