/*
 * Installs a throwaway init script in /etc/init.d named after the test's process id, and removes
 * it in the destructor. The script appends each call with its working directory to a calls file in
 * the object's temporary folder, and keeps the daemon's pid in a pid file there.
 */
#include "tests/common/init_script_service.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/text.h"

namespace fs = std::filesystem;

InitScriptService::InitScriptService()
    : name_("orx-test-service-" + std::to_string(getpid())), script_(fs::path("/etc/init.d") / name_) {
  const std::string pidFile = (folder_.path() / "pid").string();
  const std::string log = (folder_.path() / "calls").string();
  // start does nothing while the recorded pid is alive, otherwise backgrounds a sleep and records
  // its pid; stop kills it and deletes the file; status exits 3 when not running; any other action
  // exits 3.
  std::ofstream(script_, std::ios::binary) << "#!/bin/sh\n"
                                              "pidfile='" + pidFile + "'\n"
                                              "running() { [ -f \"$pidfile\" ] && kill -0 \"$(cat \"$pidfile\")\" 2>/dev/null; }\n"
                                              "echo \"$1 $(pwd)\" >> '" + log + "'\n"
                                              "case \"$1\" in\n"
                                              "  start) running && exit 0; sleep 600 & echo $! > \"$pidfile\" ;;\n"
                                              "  stop) running && kill \"$(cat \"$pidfile\")\"; rm -f \"$pidfile\" ;;\n"
                                              "  status) running || exit 3 ;;\n"
                                              "  *) exit 3 ;;\n"
                                              "esac\n"
                                              "exit 0\n";
  fs::permissions(script_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

InitScriptService::~InitScriptService() {
  std::error_code ignored;
  fs::remove(script_, ignored);
}

bool InitScriptService::available() {
  // systemd is taken to run when /run/systemd/system exists; root is needed to write into
  // /etc/init.d.
  return geteuid() == 0 && access("/etc/init.d", W_OK) == 0 && access("/run/systemd/system", F_OK) != 0;
}

std::u16string InitScriptService::name() const { return fromUtf8(name_); }

uint32_t InitScriptService::daemon() const {
  return static_cast<uint32_t>(atoi(readFile(folder_.path() / "pid").c_str()));
}

std::string InitScriptService::calls() const { return readFile(folder_.path() / "calls"); }
