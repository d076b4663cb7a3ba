// Files that must never be left half-written: the atomic write that keeps the previous version
// as ".bak", the read that falls back to it, renames and deletes that retry while another
// program holds the file for a moment, and a move that falls back to copying.
#pragma once

#include <string>

#include "util/error.h"
#include "util/log.h"

namespace qlm::core {

using util::Result;

// Writes "<path>.tmp", flushes it to the disk, keeps the previous file as "<path>.bak" and
// renames the new file into place. A failure leaves the previous file and its backup whole and
// no ".tmp" behind.
Result<> writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode);

// The file's content, or its ".bak" copy when the file cannot be read or is empty.
Result<std::string> readFileWithBackup(const std::string& path);

// Moves a kept file that does not parse (why: the parser's message) to `aside`, so that the user
// keeps it and the next save cannot rotate it over a good backup; says in one log line which
// file went where and why, or why the move failed.
void moveAside(const std::string& path, const std::string& aside, std::string_view why,
               const util::Logf& logf);

// Up to 40 attempts with growing waits (about 8.8 s in all); a missing file ends at once.
Result<> renameRetry(const std::string& from, const std::string& to);
// Up to 20 attempts with growing waits (about 2.4 s in all); a missing file is success.
Result<> removeRetry(const std::string& path);
// Up to 4 attempts, 40 ms apart; a missing file ends at once.
Result<> renameRetryShort(const std::string& from, const std::string& to);
// Rename, else copy (never over an existing file) and delete the source.
Result<> moveFile(const std::string& from, const std::string& to);

}  // namespace qlm::core
