#pragma once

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
inline const Error kErrExists = Error::New("file exists");
Result<void> CreateFileAtomic(const std::string& path, std::string_view data, std::string_view temp_prefix,
                              std::string_view temp_suffix, unsigned mode = 0600);

// Reads a whole file of at most `limit` bytes. A larger file gives an error
// that Is(kErrFileTooLarge); a missing one an error that Is(kErrNotExist).
inline const Error kErrFileTooLarge = Error::New("file too large");
inline const Error kErrNotExist = Error::New("no such file or directory");
Result<std::string> ReadFileLimited(const std::string& path, size_t limit);

}  // namespace qv
