// Seams for tests of platform/text: they observe what a caller cannot see from outside.
#pragma once

#include <string>

namespace text::testhooks {

// Called by WriteFileAtomic right after it has created its temporary file, with the open
// descriptor and the temporary's path; nullptr (the default) turns it off. Not for production.
using TempFileHook = void (*)(int fd, const std::string& tempPath);
void SetTempFileHook(TempFileHook hook);

// Called by SyncFolder before it syncs, with the folder's path: a non-zero errno value is taken
// as what the folder's fsync answered (the folder is then not synced); nullptr (the default)
// turns it off. Not for production.
using FolderSyncHook = int (*)(const std::string& folder);
void SetFolderSyncHook(FolderSyncHook hook);

}  // namespace text::testhooks
