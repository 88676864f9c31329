/* SPDX-License-Identifier: LGPL-2.1-or-later */
#ifndef QOVA_INTERNAL_FILE_TEXT_H
#define QOVA_INTERNAL_FILE_TEXT_H

#include <string>

namespace qova {

/*
 * The text of path, read without following a link or waiting on a FIFO:
 * none (empty) when it holds no NUL byte, as every file the writer wrote,
 * so that a large rule file is not held in memory for it. False with errno
 * set when it cannot be read.
 */
bool TextWithNul(const char *path, std::string *text);

} // namespace qova

#endif
