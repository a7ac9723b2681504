// Whole files written so that a stop, a crash or a power cut leaves either the old content or the
// new, never a part: a temporary file beside the target, flushed to the disk, renamed over the
// target, and the folder's entry flushed too. Any thread may call these; two writers of one path
// must take turns themselves.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::os {

// Writes `content` as the whole of `path` (mode 0600: what it holds is the service's own). False,
// with the reason in `error`, when any step failed; `path` is then as it was.
bool WriteFileDurably(const std::filesystem::path& path, std::string_view content, std::string& error);

// Replaces `path` (a settings file people edit too) with `content` in one step: a temporary file
// beside it, flushed, renamed over it. The new file keeps the rights of the one it replaces (POSIX:
// its mode and, as root, its owner; a new file gets 0644 less the umask; Windows: those the folder
// gives). False with the reason in `error`; `path` is then as it was.
bool ReplaceEditableFile(const std::filesystem::path& path, std::string_view content, std::string& error);

// Removes `path` and flushes the removal to the disk. True when it is gone (or never existed).
bool RemoveFileDurably(const std::filesystem::path& path, std::string& error);

}  // namespace vantrel::os
