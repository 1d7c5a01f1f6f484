#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// Creates `dir` and its missing parents with owner-only permissions (0700).
Result<void> MakeDirs(const std::string& dir);

// Replaces `path` with `data` so that readers see the old or the new content,
// never a mix: a temporary file named temp_prefix + random + temp_suffix in
// the same folder (mode `mode`) is written, flushed to disk and renamed over
// `path`. On failure the temporary file is removed and `path` is untouched.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, std::string_view temp_prefix,
                             std::string_view temp_suffix, unsigned mode = 0600);

// As WriteFileAtomic, but never replaces: when `path` already exists (even if
// another process created it a moment ago) the result Is(kErrExists) and the
// existing file is untouched. Either the whole new content appears or none.
inline const Error kErrExists = Error::Sentinel("file exists");
Result<void> CreateFileAtomic(const std::string& path, std::string_view data, std::string_view temp_prefix,
                              std::string_view temp_suffix, unsigned mode = 0600);

// A new, empty file named prefix + random + suffix in `dir`, with exactly
// `mode`; the caller owns (closes) the descriptor and removes the file.
struct TempFile {
  int fd = -1;
  std::string path;
};
Result<TempFile> CreateTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                unsigned mode);

// Reads a whole file of at most `limit` bytes. A larger file gives an error
// that Is(kErrFileTooLarge); a missing one an error that Is(kErrNotExist).
inline const Error kErrFileTooLarge = Error::Sentinel("file too large");
inline const Error kErrNotExist = Error::Sentinel("no such file or directory");
Result<std::string> ReadFileLimited(const std::string& path, size_t limit);

// Copies the bytes of `source` to `destination`, created or truncated, with
// exactly `mode`, and flushes it to disk. The first error of opening,
// copying, flushing or closing is returned; a failed copy may leave a partial
// destination.
Result<void> CopyFile(const std::string& source, const std::string& destination, unsigned mode);

// The SHA-256 digest (lower-case hexadecimal) and the size of a file's whole
// content, read in pieces.
struct FileDigest {
  std::string sha256;
  int64_t size = 0;
};
Result<FileDigest> HashFile(const std::string& path);

}  // namespace qv
