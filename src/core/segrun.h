// The segmented transfer engine of http, https and ftp downloads: one part file per download cut
// into byte ranges that parallel connection workers fetch through a Source, with the probe and
// the fresh start or the resume from the journal, the switch of a playlist address to a stream
// download, the supervisor with dynamic splitting and the adaptive connection limit, back-off
// and idle time-outs, the checks that every answer still belongs to the same file (validators
// and sampled content), the body reading through the speed limiters, the journal of written
// ranges, and the final step (length check, checksum, unique name, rename, server time). Also
// the helpers that the other engines share: diskErr, backoff and hashFile.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/httpsrc.h"
#include "core/manager.h"
#include "util/context.h"
#include "util/error.h"

namespace qlm::core {

// The runner of an http or ftp download over any source; under the manager lock, never blocks.
Result<std::shared_ptr<Runner>> newSegRunnerLocked(Manager& m, const std::shared_ptr<Item>& it,
                                                   std::shared_ptr<Source> src);

// The HTTP source of an item: its login (or the site login of the settings), user agent, a copy
// of its extra headers and a new client; under the manager lock.
std::shared_ptr<HttpSource> httpSourceForLocked(Manager& m, const Item& it);

// Whether an error means that the disk is full.
bool isNoSpace(const util::Error& e);

// The fatal transfer error of a failed step on a local file: `nospace` when the disk is full,
// else `disk` "<step>: <error>".
util::Error diskErr(std::string_view step, const util::Error& e);

// The wait before the n-th retry (n clamped to 1..7): base doubled per step up to 40 times the
// base, plus up to a quarter of random jitter; never less than the floor.
std::chrono::nanoseconds backoff(std::chrono::milliseconds base, int n,
                                 std::chrono::milliseconds floor);

// The lower-case hexadecimal digest of a file for "md5", "sha1", "sha256" or "sha512" (any
// case), read 1 MiB at a time with the context checked before each piece.
Result<std::string> hashFile(const util::Context& ctx, const std::string& path,
                             const std::string& algo);

}  // namespace qlm::core
