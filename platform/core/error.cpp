/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The last error of each thread: code, source file and line. */
#include "standin.h"

namespace {
thread_local int err_code;
thread_local const char *err_file = "";
thread_local int err_line;
} // namespace

extern "C" {

void MOKUCErrSetEx(int code, const char *file, int line)
{
	err_code = code;
	/* callers pass string literals (their source names) */
	err_file = file ? file : "";
	err_line = line;
}

int MOKUCErrGet(void)
{
	return err_code;
}

const char *MOKUCErrorGetFile(void)
{
	return err_file;
}

int MOKUCErrorGetLine(void)
{
	return err_line;
}

}
