#pragma once

// The pixmap bytes the X server holds per client, from its X-Resource
// extension: what a software video surface's pictures cost in the server,
// where they are made by a connection of the surface's own.
// (Include after any header that X11's macros, such as Above or Status, would break.)

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace vantorel::test {

// The process a client of the server runs in, where the server can tell
// (local connections); nothing otherwise.
inline std::optional<pid_t> client_pid(Display* display, XID client) {
  XResClientIdSpec spec{client, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(display, 1, &spec, &count, &ids) != Success) return std::nullopt;
  std::optional<pid_t> pid;
  for (long i = 0; i < count; ++i) {
    const pid_t found = XResGetClientPid(&ids[i]);
    if (found > 0) pid = found;
  }
  XResClientIdsDestroy(count, ids);
  return pid;
}

// The pixmap bytes the X server holds for each client, by client (the base
// of its resource ids); with `of_process`, only that process's clients.
inline std::map<XID, unsigned long> pixmap_bytes(Display* display, std::optional<pid_t> of_process = std::nullopt) {
  std::map<XID, unsigned long> out;
  int client_count = 0;
  XResClient* clients = nullptr;
  if (!XResQueryClients(display, &client_count, &clients)) return out;
  for (int i = 0; i < client_count; ++i) {
    if (of_process && client_pid(display, clients[i].resource_base) != of_process) continue;
    unsigned long bytes = 0;
    if (XResQueryClientPixmapBytes(display, clients[i].resource_base, &bytes)) out[clients[i].resource_base] = bytes;
  }
  XFree(clients);
  return out;
}

// The pixmap bytes of the clients that `now` has and `before` had not.
inline unsigned long new_clients_pixmap_bytes(const std::map<XID, unsigned long>& before,
                                              const std::map<XID, unsigned long>& now) {
  unsigned long total = 0;
  for (const auto& [client, bytes] : now) {
    if (!before.contains(client)) total += bytes;
  }
  return total;
}

// The System V shared memory segments this process made that still exist
// (as the kernel lists them for this process's IPC namespace), and how many
// of them are not marked for removal: such a segment stays in the system
// after every process has let go of it.
struct OwnSegments {
  int held = 0;
  int unmarked = 0;
};
inline OwnSegments own_segments() {
  OwnSegments out;
  std::ifstream list("/proc/sysvipc/shm");
  std::string line;
  std::getline(list, line);  // the heading
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    long long key = 0;
    long long id = 0;
    std::string perms;
    unsigned long long size = 0;
    long long creator = 0;
    if (!(fields >> key >> id >> perms >> size >> creator) || creator != getpid()) continue;
    ++out.held;
    if ((std::stoul(perms, nullptr, 8) & 01000) == 0) ++out.unmarked;  // SHM_DEST
  }
  return out;
}

}  // namespace vantorel::test
