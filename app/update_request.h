#pragma once
// The run's settings from the command-line argument, and the manifest request over the domains.
#include <string>
#include <string_view>

#include "app/round_robin.h"

extern wRoundRobin DomainList;
extern std::u16string PathAndQuery;
extern std::u16string ExtraArgument;

// Parses the decoded argument, fills the settings, logs them and fetches the manifest.
void runArgument(std::u16string_view text);
// Asks the domains in turn for the manifest until one serves it.
void get();
// Fetches and parses the manifest from one domain and runs the update with it; false moves on.
bool requestManifest(const std::u16string& domain);
