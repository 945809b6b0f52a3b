/*
 * Answers "--help" or "-h" with usage text and exit status 0. Any other invocation reports on
 * standard error that the service is unavailable, and exits with 1.
 */
#include <cstdio>
#include <cstring>

// The share host. For now it only describes itself.
int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::puts("OrxShare: serves this folder's files to LAN peers of OrxUpdater.\n"
              "Usage: OrxShare [--help]\n"
              "The share service is not available in this build yet.");
    return 0;
  }
  std::fputs("OrxShare: the share service is not available in this build yet; see --help.\n", stderr);
  return 1;
}
