/*
 * Makes a written file durable in two steps: the stream is flushed, fsynced and closed, then,
 * after the caller's rename, the directory entry is fsynced.
 */
#include "fileio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace qova {

bool FinishStream(FILE *fp)
{
	bool ok = fflush(fp) == 0 && !ferror(fp);
	int err = errno;
	if (ok && fsync(fileno(fp)) != 0) {
		ok = false;
		err = errno;
	}
	if (fclose(fp) != 0 && ok) {
		ok = false;
		err = errno;
	}
	if (!ok)
		errno = err ? err : EIO;
	return ok;
}

bool SyncParentDir(const char *path)
{
	std::string dir(path);
	size_t slash = dir.rfind('/');
	// "name" gives ".", "/x" gives "/", and "/a/b" is cut at index 2 to "/a".
	if (slash == std::string::npos)
		dir = ".";
	else if (slash == 0)
		dir = "/";
	else
		dir.resize(slash);
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = fsync(fd) == 0;
	int err = errno;
	close(fd);
	errno = err;
	return ok;
}

} // namespace qova
