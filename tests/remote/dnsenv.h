// Name servers of the remote-delivery tests, inside the test's namespaces:
// nsd on 127.0.0.2:53 with the zones given (files in this folder), the
// scripted dns_peer.py on 127.0.0.3 and 127.0.0.4.
#ifndef REMOTE_DNSENV_H
#define REMOTE_DNSENV_H

#include "netns.h"

#include <arpa/inet.h>
#include <filesystem>

namespace dnsenv {

struct Servers {
    std::string dir;
    netns::Proc nsd, peer;
    std::string peer_log() const { return netns::slurp(dir + "/peer.log"); }
};

inline void add_addresses(std::initializer_list<const char *> ips)
{
    for (const char *ip : ips)
        (void)!system(("ip addr add " + std::string(ip) + "/8 dev lo 2>/dev/null").c_str());
}

// Starts both; true when nsd answers for probe (an A record of a zone).
inline bool start(Servers &s, const std::string &dir, std::initializer_list<const char *> zones)
{
    s.dir = dir;
    std::filesystem::create_directories(dir);
    add_addresses({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    std::string conf = "server:\n  ip-address: 127.0.0.2\n  port: 53\n  do-ip6: no\n  username: \"\"\n"
                       "  chroot: \"\"\n  zonesdir: \"" + dir + "\"\n  pidfile: \"" + dir + "/nsd.pid\"\n"
                       "  database: \"\"\n  zonelistfile: \"" + dir + "/nsd.zonelist\"\n"
                       "  xfrdfile: \"" + dir + "/nsd.xfrd\"\n  xfrdir: \"" + dir + "\"\n"
                       "  logfile: \"" + dir + "/nsd.log\"\n  server-count: 1\n"
                       "remote-control:\n  control-enable: no\n";
    for (const char *z : zones) {
        std::filesystem::copy_file(std::string(VALMORA_SOURCE_DIR) + "/tests/remote/" + z + ".zone",
                                   dir + "/" + z + ".zone", std::filesystem::copy_options::overwrite_existing);
        conf += std::string("zone:\n  name: \"") + z + "\"\n  zonefile: \"" + z + ".zone\"\n";
    }
    netns::spit(dir + "/nsd.conf", conf);
    s.nsd = netns::Proc({"nsd", "-d", "-c", dir + "/nsd.conf"}, dir + "/nsd.out");
    s.peer = netns::Proc({"/usr/bin/python3", std::string(VALMORA_SOURCE_DIR) + "/tests/remote/dns_peer.py",
                          dir + "/peer.log", "127.0.0.3", "127.0.0.4"},
                         dir + "/peer.out");
    if (!netns::wait_for([&] { return s.peer_log().find("ready") != std::string::npos; }))
        return false;
    // nsd is ready when its UDP port is taken.
    return netns::wait_for([] {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(53);
        inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
        bool taken = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0;
        close(fd);
        return taken;
    });
}

} // namespace dnsenv

#endif
