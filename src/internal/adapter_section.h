// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * The sections about the adapter as a whole ("ADAPTER..."), which every
 * rewrite of a rule file keeps: the writer's open copies them, as they
 * stand, to the top of the new file.
 */
#ifndef QOVA_INTERNAL_ADAPTER_SECTION_H
#define QOVA_INTERNAL_ADAPTER_SECTION_H

#include <cstdio>
#include <string>

namespace qova {

/*
 * The lines of every section of the file at path whose name begins with
 * "ADAPTER", as the platform's section reader finds headers, each line as it
 * stands (a last line given its line end). Empty when there is none or no
 * regular file; false when the file cannot be read.
 */
bool AdapterSectionsRead(const char *path, std::string *text);

/* Written to out; false after logging what failed. */
bool AdapterSectionsCopy(const char *path, FILE *out);

/*
 * For a stream just handed out by the writer's open, nothing written to it
 * yet: what open copied replaced by text (empty: no section at all).
 */
bool AdapterSectionsReplace(FILE *fp, const std::string &text);

} // namespace qova

#endif
