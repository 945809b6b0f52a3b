#pragma once
#include <memory>

class wJsonObject;

// Compares the manifest's files with the files on disk and runs the update. Always returns true: a
// domain that served a well-formed manifest ends the search, whatever the update then does.
bool compare(const std::shared_ptr<wJsonObject>& manifest);
