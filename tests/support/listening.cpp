/*
 * Reads /proc to tell which TCP sockets given processes listen on and which processes descend from
 * another. ListenersOf takes the socket inodes from a process's descriptors and keeps the rows of
 * its network tables that carry them. Descendants maps parents to children in one pass, then walks
 * that map. The results are snapshots: processes and sockets can come and go between reads.
 */
#include "listening.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>

#include "process.h"

namespace testing_support {

namespace {

// The kernel prints an address as 32-bit words in host order, in hex.
std::string AddressFromHex(const std::string& hex) {
  unsigned char bytes[16] = {};
  size_t words = hex.size() / 8;
  for (size_t w = 0; w < words && w < 4; ++w) {
    uint32_t word = static_cast<uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
    // Taking the low byte first restores network order on a little-endian machine: 0100007F
    // becomes 127, 0, 0, 1.
    for (int b = 0; b < 4; ++b) bytes[w * 4 + b] = static_cast<unsigned char>(word >> (8 * b));
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(words == 1 ? AF_INET : AF_INET6, bytes, text, sizeof text);
  return text;
}

// Socket inodes that `pid` holds open.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return inodes;
  while (dirent* e = readdir(dir)) {
    char target[256];
    ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    // The entries "." and ".." are not links, so readlink fails on them and they are skipped.
    if (n <= 0) continue;
    std::string link(target, static_cast<size_t>(n));
    // The prefix is 8 characters and the bracket one more: "socket:[4321]" has 13, which leaves
    // the 4 of "4321".
    if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
  }
  closedir(dir);
  return inodes;
}

// The status line field `key` of `pid` ("PPid", "State").
std::string StatusField(pid_t pid, const std::string& key) {
  std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + ":", 0) == 0) {
      std::istringstream value(line.substr(key.size() + 1));
      std::string word;
      value >> word;
      return word;
    }
  }
  return "";
}

}  // namespace

// A zombie keeps its status entry until it is reaped, so the state decides; without a State line
// the process counts as gone.
bool Alive(pid_t pid) {
  std::string state = StatusField(pid, "State");
  return !state.empty() && state != "Z" && state != "X";
}

std::vector<Listener> ListenersOf(const std::vector<pid_t>& pids) {
  std::vector<Listener> found;
  for (pid_t pid : pids) {
    std::set<std::string> inodes = SocketInodes(pid);
    for (const char* table : {"tcp", "tcp6"}) {
      std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/net/" + table));
      std::string line;
      std::getline(lines, line);  // the heading
      while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        // 0A is LISTEN. The table covers the whole network namespace, so the inode picks out this
        // process's own sockets.
        if (state != "0A" || !inodes.count(inode)) continue;
        // The port is hex too: "0100007F:1F90" gives 8080.
        size_t colon = local.rfind(':');
        found.push_back({AddressFromHex(local.substr(0, colon)),
                         static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16)), pid});
      }
    }
  }
  return found;
}

std::vector<pid_t> Descendants(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
    // Names that are not numbers, such as "self", come out of atoi as 0.
    if (p <= 0 || !Alive(p)) continue;
    std::string ppid = StatusField(p, "PPid");
    if (!ppid.empty()) children[static_cast<pid_t>(std::stoi(ppid))].push_back(p);
  }
  closedir(proc);
  std::vector<pid_t> found;
  std::vector<pid_t> todo = {pid};
  // Children join both lists, so grandchildren are reached too; `pid` itself is left out.
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      found.push_back(c);
      todo.push_back(c);
    }
  }
  return found;
}

}  // namespace testing_support
