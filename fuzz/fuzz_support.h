/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What the fuzz targets share: one fake system root per process, files
 * written into it, inputs cut into parts, and a failure that names the
 * broken property and stops the run (so libFuzzer keeps the input).
 */
#ifndef QOVA_FUZZ_SUPPORT_H
#define QOVA_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qova::fuzz {

/* The root of this process's fake system; $QOVATC_ROOT names it. */
const std::string &Root();

/* Writes (or, for nullptr, removes) a file under the root. */
void Put(const std::string &abs, const std::string *content);
std::string Get(const std::string &path, bool *exists = nullptr);

/* The input cut at lines that hold exactly "%%", at most n parts (the last keeps the rest). */
std::vector<std::string> Parts(const uint8_t *data, size_t size, size_t n);

/* Prints the property that broke, with the details, and aborts. */
[[noreturn]] void Fail(const std::string &property, const std::string &details);

/* True when the replay driver runs the slow checks too (the real consumers). */
bool Thorough();

} // namespace qova::fuzz

#endif
