#pragma once
// The manifest of a share's files and settings, in the schema the updater reads.
#include <string>

class wHasher;

// The document "/GetHashes" serves (fromHttpShare true: files are fetched with "/GetFile"), or the one a
// publisher puts beside the files on a plain web server (false: files are fetched under "urlPrefix").
std::u16string buildManifest(const wHasher& hasher, bool fromHttpShare);
