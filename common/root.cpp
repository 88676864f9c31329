/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "root.h"

#include <cstdlib>
#include <cstring>

namespace qova {

std::string RootDir()
{
	/* secure_getenv: a set-id program must not be pointed at another root */
	const char *root = secure_getenv("QOVATC_ROOT");
	if (!root || !*root)
		return std::string();
	std::string dir(root);
	while (dir.size() > 1 && dir.back() == '/')
		dir.pop_back();
	if (dir == "/")
		return std::string();
	return dir;
}

std::string RootPath(const char *abs)
{
	return RootDir() + abs;
}

bool RootPath(const char *abs, char *out, size_t size)
{
	std::string path = RootPath(abs);
	if (path.size() + 1 > size)
		return false;
	memcpy(out, path.c_str(), path.size() + 1);
	return true;
}

} // namespace qova
